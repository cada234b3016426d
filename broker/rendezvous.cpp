// DNS service announcement: the responder's thread, registering the
// [Zero Config] entries, withdrawing them on reload and at the end.
#include "broker/rendezvous.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/select.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>

#include "broker/mapsglbl.h"
#include "broker/mdnslayer.h"
#include "broker/rulebook/rulebook.h"
#include "foundation/tnvalloc.h"
#include "foundation/tnvlist.h"
#include "foundation/tnvlog.h"
#include "foundation/tnvthread.h"

namespace tnv {

// Runs a multicast DNS responder on its own thread and keeps the configured services registered
// with it. The main thread registers or withdraws services under the platform lock and then writes
// a byte to a pipe, which gets the thread out of select to work out its next deadline. One
// semaphore carries two signals: the thread is up, and the thread has left its loop. Start
// consumes the first and stop the second, so each must be waited for exactly once. A service's
// memory passes to the status callback once its registration has succeeded.
rendezvous_state *rendezvous = nullptr;

namespace {

const char MODULE[] = "rendezvous";

const char SERVICE_TYPE[] = "_tnvrqb._tcp.";
const char SERVICE_DOMAIN[] = "local.";
// Starting timeout in seconds for each round; the responder lowers it when it has something due
// sooner.
constexpr long WAIT_FOREVER = 1073741823L;

struct rendezvous_service {
    ServiceRecordSet rs;  // first: the status callback gets its address
    char *name;
    rendezvous_service *next;
    uint32_t id;
};

}  // namespace

struct rendezvous_state {
    mDNS core;
    mDNS_PlatformSupport platform;
    uint32_t next_id;
    // Touched by the main thread's calls alone; the status callback frees a service without
    // unlinking it, so the list is dropped whenever services are withdrawn.
    rendezvous_service *services;  // newest first
    int wake_read;
    int wake_write;
    // Signalled by the thread once at start and once at exit.
    TNV_sema sema;
    bool thread_started;
    std::atomic<int> running;
    std::atomic<int> stop;
};

namespace {

void wake(rendezvous_state *st) {
    unsigned char byte = 0;
    // A full pipe already holds a wake-up.
    ssize_t n = ::write(st->wake_write, &byte, 1);
    (void)n;
}

void service_status(mDNS *, ServiceRecordSet *sr, mStatus result) {
    // Valid because rs is the first member, so both addresses are the same.
    auto *svc = reinterpret_cast<rendezvous_service *>(sr);
    switch (result) {
    case mStatus_NoError:
        logit(LOG_LVL_DEBUG, MODULE, __LINE__, "rendezvous registration %s", svc->name);
        break;
    case mStatus_NameConflict:
        logit(LOG_LVL_WARNING, MODULE, __LINE__, "** rendezvous name conflict on %s", svc->name);
        break;
    // The responder has let go of the record set, which lies inside this structure, so the whole
    // block can go now and not earlier.
    case mStatus_MemFree:
        std::free(svc->name);
        std::free(svc);
        break;
    default:
        logit(LOG_LVL_ERROR, MODULE, __LINE__, "rendezvous registration %s failed (code %d)", svc->name,
              static_cast<int>(result));
        break;
    }
}

void *announcement_thread(void *arg) {
    auto *st = static_cast<rendezvous_state *>(arg);
    logit(LOG_LVL_DEBUG, MODULE, __LINE__, "rendezvous thread started");
    st->running = 1;
    // Releases start_rendezvous, which waits before it publishes the entries.
    TNV_sema_signal(&st->sema);
    // The lock is held for the whole loop except around select, so the main thread can change
    // registrations while this thread sleeps.
    mDNSPlatformLock(&st->core);
    while (true) {
        fd_set readfds;
        FD_ZERO(&readfds);
        int nfds = 0;
        timeval timeout{WAIT_FOREVER, 0};
        mDNSPosixGetFDSet(&st->core, &nfds, &readfds, &timeout);
        // A stop request waits until nothing is due soon. With 0 seconds left the loop goes on and
        // does the pending work; with 2 or more it ends. Leaving at once could drop withdrawals
        // still to be sent.
        if (st->stop && timeout.tv_sec > 1)
            break;
        FD_SET(st->wake_read, &readfds);
        // select wants the highest descriptor plus one, and the responder's count does not include
        // the pipe.
        if (st->wake_read + 1 > nfds)
            nfds = st->wake_read + 1;
        mDNSPlatformUnlock(&st->core);
        int n = ::select(nfds, &readfds, nullptr, nullptr, &timeout);
        // Taking the lock may overwrite errno, so it is kept first.
        int saved = errno;
        mDNSPlatformLock(&st->core);
        if (n < 0) {
            if (saved == EINTR)
                continue;
            break;
        }
        if (n > 0 && FD_ISSET(st->wake_read, &readfds)) {
            unsigned char byte;
            // One byte is taken per round; further bytes make the next select return at once. The
            // pipe is non-blocking, so this read cannot stall while the lock is held.
            ssize_t r = ::read(st->wake_read, &byte, 1);
            if (r < 0 && errno != EAGAIN && errno != EINTR) {
                logit(LOG_LVL_ERROR, MODULE, __LINE__, "rendezvous failure");
                break;
            }
            // Back to the top, because the main thread's change may have brought the next deadline
            // forward. Sockets that were ready as well are still ready in the next select.
            continue;
        }
        mDNSPosixProcessFDSet(&st->core, &readfds);
    }
    // Each way out of the loop arrives here with the lock held.
    mDNSPlatformUnlock(&st->core);
    logit(LOG_LVL_DEBUG, MODULE, __LINE__, "rendezvous thread stopped");
    // After the signal the state may be gone: nothing of it is touched.
    st->running = 0;
    TNV_sema_signal(&st->sema);
    return nullptr;
}

int register_entry(rendezvous_state *st, const zeroconfig_entry *z) {
    const char *name = z->name ? z->name : "";
    domainlabel label;
    domainname type, domain;
    if (!ConvertCStringToDomainLabel(name, &label) || !ConvertCStringToDomainName(SERVICE_TYPE, &type) ||
        !ConvertCStringToDomainName(SERVICE_DOMAIN, &domain)) {
        logit(LOG_LVL_ERROR, MODULE, __LINE__, "rendezvous registration %s failed (code %d)", name,
              static_cast<int>(mStatus_BadParamErr));
        return -1;
    }
    uint8_t txt[RENDEZVOUS_MAX_TXT + 1];
    size_t txtlen = rendezvous_txt(name, z->attributes ? z->attributes : "", txt);
    auto *svc = static_cast<rendezvous_service *>(s_alloc(1, sizeof(rendezvous_service)));
    // Set before registering, since the status callback prints the name.
    svc->name = s_strdup(name);
    mDNSPlatformLock(&st->core);
    mStatus r = mDNS_RegisterService(&st->core, &svc->rs, &label, &type, &domain, nullptr, htons(tcp_port), txt,
                                     static_cast<uint16_t>(txtlen), service_status, st);
    // From here on the callback frees the service. After a failure it was not taken over, so it is
    // freed below.
    if (r == mStatus_NoError) {
        svc->id = st->next_id++;
        svc->next = st->services;
        st->services = svc;
    }
    mDNSPlatformUnlock(&st->core);
    if (r != mStatus_NoError) {
        logit(LOG_LVL_ERROR, MODULE, __LINE__, "rendezvous registration %s failed (code %d)", name,
              static_cast<int>(r));
        std::free(svc->name);
        std::free(svc);
        return -1;
    }
    return 0;
}

void publish_all(rendezvous_state *st) {
    TNV_list *entries = config_lists[CONFIG_ZERO_CONFIG];
    list_node *cur = nullptr;
    if (entries)
        while (auto *z = static_cast<zeroconfig_entry *>(TNV_list_next(entries, &cur))) {
            if (!z->normalised)
                zeroconfig_reparse_dsn(z);
            // The result is ignored: a failing entry is logged and the others are still announced.
            register_entry(st, z);
        }
    // One wake-up after the whole batch is enough, as the thread looks at all pending work.
    wake(st);
}

// Requires that the thread has ended or was never started, because it uses the pipe and the
// responder without further checks.
void free_state(rendezvous_state *st) {
    if (st->wake_read >= 0)
        ::close(st->wake_read);
    if (st->wake_write >= 0)
        ::close(st->wake_write);
    mDNS_Dispose(&st->core);
    // The state was built by placement new in s_alloc memory, so it is destroyed by hand and then
    // freed.
    st->~rendezvous_state();
    std::free(st);
}

}  // namespace

size_t rendezvous_txt(const char *name, const char *text, uint8_t *out) {
    size_t len = std::strlen(text);
    if (len > RENDEZVOUS_MAX_TXT) {
        logit(LOG_LVL_ERROR, MODULE, __LINE__, "the rendezvous registration for %s is too long (max. %d)", name,
              static_cast<int>(RENDEZVOUS_MAX_TXT + 1));
        len = RENDEZVOUS_MAX_TXT;
    }
    // The length prefix is a single byte, hence the limit of 255. The text "a=1" becomes the bytes
    // 3, 'a', '=', '1' and the result is 4; an empty text gives one zero byte and the result 1.
    out[0] = static_cast<uint8_t>(len);
    std::memcpy(out + 1, text, len);
    return len + 1;
}

rendezvous_state *start_rendezvous(void) {
    void *mem = s_alloc(1, sizeof(rendezvous_state));
    auto *st = new (mem) rendezvous_state();
    st->next_id = 1;
    // Marks both ends as not open, so free_state skips them if the pipe cannot be made.
    st->wake_read = st->wake_write = -1;
    if (mDNS_Init(&st->core, &st->platform, nullptr, 0, true, nullptr, nullptr) != mStatus_NoError) {
        st->~rendezvous_state();
        std::free(st);
        return nullptr;
    }
    int fds[2];
    if (::pipe2(fds, O_NONBLOCK | O_CLOEXEC) != 0) {
        mDNSPlatformLock(&st->core);
        mDNS_Close(&st->core);
        mDNSPlatformUnlock(&st->core);
        free_state(st);
        return nullptr;
    }
    st->wake_read = fds[0];
    st->wake_write = fds[1];
    TNV_sema_init(&st->sema, 0, 1);
    // The thread starts with every signal blocked, so the broker's signals
    // always reach the main thread and its event pipes.
    sigset_t all, saved;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &saved);
    pthread_t thread = TNV_thread_create(announcement_thread, 0, st);
    // The new thread has inherited the full mask at creation; the caller gets its own back even if
    // creation failed.
    pthread_sigmask(SIG_SETMASK, &saved, nullptr);
    if (!thread) {
        logit(LOG_LVL_ERROR, MODULE, __LINE__, "unable to start the rendezvous thread (%m)");
        mDNSPlatformLock(&st->core);
        mDNS_Close(&st->core);
        mDNSPlatformUnlock(&st->core);
        TNV_sema_done(&st->sema);
        free_state(st);
        return nullptr;
    }
    st->thread_started = true;
    // Consumes the start signal. Left in the semaphore, it would satisfy the wait in
    // stop_rendezvous too early and the state would be freed under a running thread.
    TNV_sema_wait(&st->sema);
    publish_all(st);
    return st;
}

void reinit_rendezvous(rendezvous_state *st) {
    if (!st)
        return;
    mDNSPlatformLock(&st->core);
    // The records are freed later, from the thread (memory-free status).
    for (rendezvous_service *svc = st->services; svc; svc = svc->next)
        mDNS_DeregisterService(&st->core, &svc->rs);
    st->services = nullptr;
    // Released before publishing, because register_entry takes the lock itself for each entry.
    mDNSPlatformUnlock(&st->core);
    publish_all(st);
}

int stop_rendezvous(rendezvous_state *st) {
    if (!st)
        return -1;
    // Closed whether or not there are entries: the responder holds sockets
    // and memory of its own.
    mDNSPlatformLock(&st->core);
    // Comes before the stop flag: an idle thread that saw the flag first could leave before the
    // work caused by closing is done.
    mDNS_Close(&st->core);
    st->services = nullptr;
    mDNSPlatformUnlock(&st->core);
    if (st->thread_started) {
        // The thread signals once, when it has left its loop; waiting for
        // that signal (not for the running flag) keeps the state alive
        // until the thread no longer needs it.
        st->stop = 1;
        wake(st);
        TNV_sema_wait(&st->sema);
    }
    TNV_sema_done(&st->sema);
    free_state(st);
    return 0;
}

}  // namespace tnv
