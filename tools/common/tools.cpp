// Banner, locale, login name and the broker control client of the tools.
#include "tools/common/tools.h"

#include <libintl.h>
#include <pwd.h>
#include <unistd.h>

#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>

#include "foundation/tnvalloc.h"
#include "foundation/tnvopt.h"

namespace tnv {

// Shared helpers of the tools: a banner cached per title, locale set-up, a login name looked up by
// real user id, and a client for broker control calls. A BrokerControl needs connect before call;
// getinfo and shutdown only fill a request and hand it to call, which replaces the stored reply
// and drops the client on failure.
const char *tool_banner(const char *title) {
    // One banner per title; the tools ask for their own only.
    static std::map<std::string, std::string> made;
    std::string &b = made[title];
    if (b.empty())
        b = program_banner(title);
    return b.c_str();
}

void tool_locale(void) {
    setlocale(LC_CTYPE, "");
    setlocale(LC_MESSAGES, "");
    const char *dir = secure_getenv("TNV_LOCALEDIR");
    bindtextdomain("tarnvale", dir && *dir ? dir : "/usr/share/locale");
    textdomain("tarnvale");
}

std::string real_login_name(void) {
    struct passwd pw, *found = nullptr;
    char buf[4096];
    // A user without an entry gives 0 with found left null, so both are tested. The name lies in
    // buf and is copied into the result before buf goes.
    if (getpwuid_r(getuid(), &pw, buf, sizeof buf, &found) == 0 && found && found->pw_name)
        return found->pw_name;
    return "";
}

BrokerControl::~BrokerControl() { disconnect(); }

int32_t BrokerControl::connect(vsaddr *addr) {
    disconnect();
    int sock = -1;
    client_ = clntvsa_create(addr, MAPSVPROG, MAPSVVERS, &sock);
    // A null client with a zero status must not read as success, so it becomes a system error.
    if (!client_)
        return TNVRPC__rpc_createerr.cf_stat ? TNVRPC__rpc_createerr.cf_stat : TNVRPC_RPC_SYSTEMERROR;
    return 0;
}

void BrokerControl::free_reply() {
    if (have_reply_)
        TNVRPC_xdr_free(TNVRPC_routine<TNVXDR_mapsv_control_reply>, &reply_);
    reply_ = mapsv_control_reply{};
    have_reply_ = false;
}

void BrokerControl::disconnect() {
    free_reply();
    if (client_)
        TNVRPC_clnt_destroy(client_);
    client_ = nullptr;
}

int32_t BrokerControl::call(mapsv_control_request *request) {
    free_reply();
    // A failed call leaves no client, so later calls end here until connect succeeds again.
    if (!client_)
        return TNVRPC_RPC_CANTSEND;  // nothing to send on
    int32_t st = mapsv_control_1_call(client_, request, &reply_);
    if (st == 0) {
        have_reply_ = true;
    } else {
        // Whatever a failed decode left behind is released as well.
        TNVRPC_xdr_free(TNVRPC_routine<TNVXDR_mapsv_control_reply>, &reply_);
        reply_ = mapsv_control_reply{};
        TNVRPC_clnt_destroy(client_);
        client_ = nullptr;
    }
    return st;
}

int32_t BrokerControl::getinfo() {
    mapsv_control_request rq{};
    rq.type = MAPSVCTL_GETINFO;
    rq.u.getinfo.target = 0;
    rq.u.getinfo.flags = MAPSV_INFO_VERSION | MAPSV_INFO_AGENTS | MAPSV_INFO_CONNS;
    return call(&rq);
}

int32_t BrokerControl::shutdown(uint32_t target, uint16_t mode, const char *requester) {
    mapsv_control_request rq{};
    rq.type = MAPSVCTL_SHUTDOWN;
    rq.u.shutdown.target = target;
    rq.u.shutdown.mode = mode;
    std::string keep = requester ? requester : "";
    // The request holds a bare pointer, so keep must live until call returns; a null requester is
    // sent as an empty text.
    rq.u.shutdown.requester = keep.data();
    return call(&rq);
}

}  // namespace tnv
