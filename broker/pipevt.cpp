// Self-pipe events and the signal handlers that raise them.
#include "broker/pipevt.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>

#include "foundation/tnvalloc.h"
#include "foundation/tnvlog.h"

namespace tnv {

namespace {

// Turns a pipe into an event source for the RPC main loop and lets signals feed it.
// svcevent_create ties the pipe to a transport through p1; a written byte makes the read end
// ready, and event_recv hands its value to the handler. svcevent_catch_signal files the write end
// under the signal's number, where on_signal finds it, so the real work runs in the main loop and
// not in signal context.
const char MODULE[] = "pipevt";

// Write end of the event each signal is bound to; -1 for none. Read by the
// signal handler, so plain ints written whole.
volatile sig_atomic_t signal_fd[NSIG];
bool signal_fd_ready;

// Static storage starts as zeros, and 0 is a valid descriptor, so the table must be set to -1
// before its first use, and only once so that later calls keep the bindings.
void init_signal_fds() {
    if (signal_fd_ready)
        return;
    for (auto &fd : signal_fd)
        fd = -1;
    signal_fd_ready = true;
}

void on_signal(int signo) {
    // The signal may land between a failed call and the test of its errno, so the write must not
    // leave a trace there.
    int saved = errno;
    int fd = (signo > 0 && signo < NSIG) ? signal_fd[signo] : -1;
    if (fd >= 0) {
        unsigned char byte = static_cast<unsigned char>(signo);
        ssize_t n = ::write(fd, &byte, 1);
        (void)n;
    }
    errno = saved;
}

svcevent *event_of(TNVRPC_svc_transport *t) {
    return static_cast<svcevent *>(t->p1);
}

// Takes one byte per call; further bytes stay in the pipe and keep it readable.
int event_recv(TNVRPC_svc_transport *t, TNVRPC_msg *) {
    svcevent *ev = event_of(t);
    unsigned char byte;
    ssize_t n;
    do {
        n = ::read(ev->readfd, &byte, 1);
    } while (n < 0 && errno == EINTR);
    if (n != 1) {
        // A wake-up without a byte (another reader got it) is not an error.
        if (n < 0 && errno != EAGAIN)
            logit(LOG_LVL_ERROR, MODULE, __LINE__, "event_recv failed (%m)");
        return 0;
    }
    if (ev->handler)
        ev->handler(ev->arg, byte);
    return 0;  // never a request to dispatch
}

int event_stat(TNVRPC_svc_transport *) {
    return TNVRPC_XPRT_IDLE;
}

int event_args(TNVRPC_svc_transport *, TNVRPC_xdr_routine, void *) {
    return 0;
}

int event_reply(TNVRPC_svc_transport *, TNVRPC_msg *) {
    return 0;
}

void event_destroy(TNVRPC_svc_transport *t) {
    svcevent *ev = event_of(t);
    TNVRPC_xprt_unregister(t);
    init_signal_fds();
    // Bindings go before the descriptors are closed, or a late signal could write into an
    // unrelated file that reused the number. Several signals may share one event, so the whole
    // table is searched.
    for (auto &fd : signal_fd)
        if (fd == ev->writefd)
            fd = -1;
    ::close(ev->readfd);
    ::close(ev->writefd);
    std::free(ev);
    std::free(t);
}

const TNVRPC_svc_ops event_ops = {event_recv, event_stat, event_args, event_reply, event_args, event_destroy};

}  // namespace

TNVRPC_svc_transport *svcevent_create(svcevent_handler handler, void *arg) {
    int fds[2];
    // Non-blocking at both ends: a full pipe cannot hang a signal handler, and an empty one cannot
    // hang the main loop.
    if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0)
        return nullptr;
    auto *ev = static_cast<svcevent *>(s_alloc(1, sizeof(svcevent)));
    ev->readfd = fds[0];
    ev->writefd = fds[1];
    ev->handler = handler;
    ev->arg = arg;
    auto *t = static_cast<TNVRPC_svc_transport *>(s_alloc(1, sizeof(TNVRPC_svc_transport)));
    t->sock = fds[0];
    t->ops = &event_ops;
    t->p1 = ev;
    TNVRPC_xprt_register(t);
    return t;
}

int svcevent_raise(TNVRPC_svc_transport *event, unsigned char value) {
    if (!event)
        return -1;
    int saved = errno;
    ssize_t n = ::write(event_of(event)->writefd, &value, 1);
    int rc = n == 1 ? 0 : -1;
    // After a failure errno keeps the write's error, which svcevent_set logs with %m.
    if (rc == 0)
        errno = saved;
    return rc;
}

int svcevent_set(TNVRPC_svc_transport *event) {
    if (!event)
        return -1;
    if (svcevent_raise(event, 0) != 0) {
        logit(LOG_LVL_ERROR, MODULE, __LINE__, "event_set failed (%m)");
        return -1;
    }
    return 0;
}

int svcevent_setarg(TNVRPC_svc_transport *event, void *arg) {
    if (!event)
        return -1;
    // Also applies to bytes already waiting in the pipe, since arg is read only when the handler
    // is called.
    event_of(event)->arg = arg;
    return 0;
}

void svcevent_destroy(TNVRPC_svc_transport *event) {
    if (event)
        event->ops->destroy(event);
}

int svcevent_catch_signal(TNVRPC_svc_transport *event, int signo) {
    if (!event || signo <= 0 || signo >= NSIG)
        return -1;
    init_signal_fds();
    // Bound before sigaction, so that the very first signal finds its pipe. A signal has one slot:
    // binding it to a second event takes it from the first.
    signal_fd[signo] = event_of(event)->writefd;
    struct sigaction sa;
    std::memset(&sa, 0, sizeof sa);
    sa.sa_handler = on_signal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    if (::sigaction(signo, &sa, nullptr) != 0) {
        signal_fd[signo] = -1;
        return -1;
    }
    return 0;
}

void svcevent_write_stderr(const char *text) { svcevent_write_fd(2, text); }

void svcevent_write_fd(int fd, const char *text) {
    int saved = errno;
    size_t len = std::strlen(text);
    // Continues after a short write: if 4 of 10 bytes go out, the next call sends the other 6.
    // Errors other than EINTR end it silently.
    while (len > 0) {
        ssize_t n = ::write(fd, text, len);
        if (n <= 0) {
            if (n < 0 && errno == EINTR)
                continue;
            break;
        }
        text += n;
        len -= static_cast<size_t>(n);
    }
    errno = saved;
}

}  // namespace tnv
