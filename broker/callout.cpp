// The callout table: interval timers on top of alarm and the alarm event.
#include "broker/callout.h"

#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>

#include "broker/pipevt.h"
#include "foundation/tnvalloc.h"
#include "foundation/tnvlog.h"

namespace tnv {

namespace {

const char MODULE[] = "callout";

struct callout {
    bool inuse;
    bool fresh;        // installed by a callback during this update: not counted down yet
    uint32_t gen;      // changes with every install into the slot
    int32_t interval;
    int32_t remaining;
    int64_t last_run;  // when the callback last ran, or the install time
    callout_fn callback;
    void *arg;
};

callout table[CALLOUT_SLOTS];
bool have_last_update;
int64_t last_update;
bool updating;
TNVRPC_svc_transport *alarm_event;
volatile sig_atomic_t alarm_fd = -1;
void (*alarm_handler)(int) = callout_defhandler;
bool stopped;

int64_t monotonic_seconds() {
    struct timespec ts;
    ::clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec;
}
int64_t (*clock_fn)(void) = monotonic_seconds;
unsigned (*alarm_fn)(unsigned) = ::alarm;

void set_sigalrm(void (*handler)(int)) {
    struct sigaction sa;
    std::memset(&sa, 0, sizeof sa);
    sa.sa_handler = handler ? handler : SIG_IGN;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    ::sigaction(SIGALRM, &sa, nullptr);
}

void rearm() {
    if (updating)
        return;  // the running update arms when it is done
    int32_t next = callout_update();
    if (next < 0 || stopped || !alarm_handler) {
        set_sigalrm(nullptr);
        alarm_fn(0);
        return;
    }
    set_sigalrm(alarm_handler);
    // alarm(0) would cancel instead of firing at once.
    alarm_fn(static_cast<unsigned>(next > 0 ? next : 1));
}

}  // namespace

void callout_defhandler(int) {
    int saved = errno;
    int fd = alarm_fd;
    if (fd >= 0) {
        unsigned char byte = 0;
        ssize_t n = ::write(fd, &byte, 1);
        (void)n;
    }
    errno = saved;
}

void callout_sigalrm(void *, int) {
    rearm();
}

int32_t callout_update(void) {
    int64_t now = clock_fn();
    int64_t elapsed = have_last_update ? now - last_update : 0;
    if (elapsed < 0)
        elapsed = 0;
    last_update = now;
    have_last_update = true;

    updating = true;
    for (auto &c : table) {
        if (!c.inuse || c.fresh)
            continue;
        c.remaining -= static_cast<int32_t>(elapsed);
        if (c.remaining > 0)
            continue;
        int32_t own = static_cast<int32_t>(now - c.last_run);
        c.last_run = now;
        uint32_t gen = c.gen;
        int keep = c.callback ? c.callback(own, c.arg) : -1;
        if (c.gen != gen || !c.inuse)
            continue;  // the callback removed (or replaced) its own timer
        if (keep != 0)
            c.inuse = false;
        else
            c.remaining = c.interval;
    }
    updating = false;

    int32_t next = -1;
    for (auto &c : table) {
        c.fresh = false;
        if (c.inuse && (next < 0 || c.remaining < next))
            next = c.remaining;
    }
    return next;
}

int callout_install(callout_fn callback, int32_t interval, void *arg) {
    if (!alarm_event) {
        alarm_event = svcevent_create(callout_sigalrm, nullptr);
        if (!alarm_event) {
            // Without the event an alarm could only be served inside the
            // signal handler, which must not do that work: give up.
            logit(LOG_LVL_ERROR, MODULE, __LINE__, "unable to create alarm event (%m)");
            terminate(1);
            return -1;
        }
        alarm_fd = static_cast<svcevent *>(alarm_event->p1)->writefd;
    }
    // Bring the running timers up to date first, so the new one is not
    // charged with time that passed before it existed. This runs the due
    // callbacks, which may install timers themselves, so the free slot is
    // chosen only afterwards.
    if (!updating)
        callout_update();
    for (int slot = 0; slot < CALLOUT_SLOTS; slot++) {
        if (table[slot].inuse)
            continue;
        callout &c = table[slot];
        c.inuse = true;
        c.gen++;
        c.fresh = updating;
        c.interval = interval;
        c.remaining = interval;
        c.last_run = clock_fn();
        c.callback = callback;
        c.arg = arg;
        rearm();
        return slot;
    }
    logit(LOG_LVL_DEBUG, MODULE, __LINE__, "unable to install interval timer");
    rearm();  // the catch-up may have dropped or run timers
    return -1;
}

int callout_remove(int slot) {
    if (slot < 0 || slot >= CALLOUT_SLOTS)
        return -1;
    table[slot].inuse = false;
    rearm();
    return 0;
}

void callout_sethandler(void (*handler)(int)) {
    alarm_handler = handler;
    stopped = handler == nullptr;
    rearm();
}

void callout_set_clock(int64_t (*now)(void)) {
    clock_fn = now ? now : monotonic_seconds;
}

void callout_set_alarm(unsigned (*set_alarm)(unsigned)) {
    alarm_fn = set_alarm ? set_alarm : ::alarm;
}

void callout_reset(void) {
    for (auto &c : table) {
        uint32_t gen = c.gen;
        c = callout{};
        c.gen = gen + 1;
    }
    have_last_update = false;
    last_update = 0;
    alarm_handler = callout_defhandler;
    stopped = false;
    set_sigalrm(nullptr);
    alarm_fn(0);
}

}  // namespace tnv
