// The agent's server object (module "s-serv"): one per process, opened by
// the broker before its first connect and use-counted, so later Server
// calls share it; the last EndServer ends db-lib and the registries.
#include <sybdb.h>

#include <cctype>
#include <clocale>
#include <cstdlib>
#include <cstring>
#include <strings.h>

#include "agents/tds/s-conn.h"
#include "agents/tds/s-glob.h"
#include "foundation/tnvlog.h"

namespace tnv {

namespace {

const char *const MODULE = "s-serv";

// Held for the whole of an open or a close, so a second caller waits until dbinit or dbexit has
// finished and never sees a count, handle and object that disagree.
pthread_mutex_t serverLock = PTHREAD_MUTEX_INITIALIZER;
int useCount = 0;
handle_t serverHandle = 0;
SybServer *serverObject = nullptr;

// Returns '\0' for a variable that is unset or empty, which matches none of the letters tested
// below. The cast to unsigned char is needed because toupper is undefined for negative char
// values.
char FirstUpper(const char *name)
{
    const char *v = std::getenv(name);
    return v && *v ? static_cast<char>(toupper(static_cast<unsigned char>(*v))) : '\0';
}

}  // namespace

// Only the call that finds the count at 0 initializes db-lib and reads the environment; later
// calls just raise the count and get the same handle, so a changed variable takes effect only
// after a full close and reopen.
int SYB_Server(Server *args, handle_t *out)
{
    (void)args;
    if (!out)
        return TNV_ERR_INVALID_ARG;
    pthread_mutex_lock(&serverLock);
    if (useCount > 0) {
        useCount++;
        *out = serverHandle;
        pthread_mutex_unlock(&serverLock);
        return TNV_OK;
    }
    int rc = TNV_OK;
    if (HandleInit(&srvHandles, HANDLE_TAG_SERVER) != 0 || HandleInit(&conHandles, HANDLE_TAG_CONNECTION) != 0 ||
        HandleInit(&crsHandles, HANDLE_TAG_CURSOR) != 0) {
        rc = TNV_ERR_GENERAL;
    } else if (dbinit() == FAIL) {
        logit(LOG_LVL_ERROR, MODULE, __LINE__, "dbinit() failed");
        rc = TNV_ERR_CONNECTION_REJECTED;
    }
    if (rc != TNV_OK) {
        pthread_mutex_unlock(&serverLock);
        return rc;
    }
    InstallMessageHandlers();
    auto *srv = static_cast<SybServer *>(std::calloc(1, sizeof(SybServer)));
    if (!srv) {
        pthread_mutex_unlock(&serverLock);
        return TNV_ERR_MEMORY;
    }
    pthread_mutex_init(&srv->mutex, nullptr);
    HandleSpinlocking(&srvHandles);
    HandleSpinlocking(&conHandles);
    HandleSpinlocking(&crsHandles);
    if (HandleRegister(&srvHandles, &serverHandle, srv) != 0) {
        pthread_mutex_destroy(&srv->mutex);
        std::free(srv);
        pthread_mutex_unlock(&serverLock);
        return TNV_ERR_GENERAL;
    }
    serverObject = srv;
    // Set only once registration has succeeded: every failure above leaves the count at 0, so the
    // next call runs the whole initialization again.
    useCount = 1;
    char s = FirstUpper("CURSOR_SENSITIVITY");
    // Only the first letter counts, in either case: "dynamic" gives 2, "h" gives 1, anything else
    // or no value gives 0.
    f_useRVC = s == 'D' ? 2 : s == 'H' ? 1 : 0;
    f_useSP = FirstUpper("SQLSERVER_CATALOG") == 'Y';
    char q = FirstUpper("NO_QUOTED_IDENTIFIERS");
    f_noQuotedIdents = q == 'T' || q == 'Y';
    *out = serverHandle;
    pthread_mutex_unlock(&serverLock);
    return TNV_OK;
}

int SYB_EndServer(handle_t server)
{
    pthread_mutex_lock(&serverLock);
    auto *srv = static_cast<SybServer *>(HandleValidate(&srvHandles, server));
    if (!srv || useCount == 0) {
        pthread_mutex_unlock(&serverLock);
        return TNV_ERR_INVALID_ARG;
    }
    // Three opens need three ends: the first two only lower the count to 2 and 1, and the third
    // tears everything down.
    if (--useCount == 0) {
        // Connections the broker did not end keep their DBPROCESS until
        // dbexit closes them; their records go with the registries.
        dbexit();
        HandleUnregister(&srvHandles, server);
        HandleDone(&crsHandles);
        HandleDone(&conHandles);
        HandleDone(&srvHandles);
        // Taken while serverLock is held, so code needing both locks must take them in this order
        // or risk a deadlock.
        pthread_mutex_lock(&srv_mtx);
        FlushErrorMsgQ(&pendingError);
        pthread_mutex_unlock(&srv_mtx);
        pthread_mutex_destroy(&srv->mutex);
        std::free(srv);
        serverObject = nullptr;
        serverHandle = 0;
    }
    pthread_mutex_unlock(&serverLock);
    return TNV_OK;
}

}  // namespace tnv
