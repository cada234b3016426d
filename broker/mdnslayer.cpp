// The responder interface over libavahi-core: an AvahiPoll of our own that
// a select loop drives, one entry group per service, and the translation of
// group states into status codes.
#include "broker/mdnslayer.h"

#include <avahi-common/alternative.h>
#include <avahi-common/domain.h>
#include <avahi-common/error.h>
#include <avahi-common/malloc.h>
#include <avahi-common/strlst.h>
#include <avahi-common/watch.h>
#include <avahi-core/core.h>
#include <avahi-core/log.h>
#include <avahi-core/publish.h>

#include <arpa/inet.h>

#include <cstdlib>
#include <cstring>

#include "foundation/tnvalloc.h"
#include "foundation/tnvlog.h"

namespace tnv {

// One descriptor the responder asked to have watched. Records are pushed at the head of the core's
// list and only sweep unlinks them, so a walk over the list keeps its place while callbacks add or
// free watches.
struct mDNS_watch {
    mDNS *m;
    int fd;
    AvahiWatchEvent events;
    // Holds the events being delivered while the callback runs; mDNSPosixProcessFDSet sets it
    // before the call and clears it after.
    AvahiWatchEvent revents;
    AvahiWatchCallback callback;
    void *userdata;
    bool dead;
    mDNS_watch *next;
};

// One timer, run once per arming: mDNSPosixProcessFDSet disarms it before its callback, and
// timeout_update arms it again.
struct mDNS_timeout {
    mDNS *m;
    bool enabled;
    // Absolute wall-clock time, compared with gettimeofday; read only while enabled is set.
    timeval when;
    AvahiTimeoutCallback callback;
    void *userdata;
    bool dead;
    mDNS_timeout *next;
};

}  // namespace tnv

// The poll adapter's handles are the layer's records.
struct AvahiWatch : tnv::mDNS_watch {};
// Avahi leaves both handle types opaque for the poll implementation to define at global scope.
// They add no fields, so a list record casts straight to the handle passed back in callbacks.
struct AvahiTimeout : tnv::mDNS_timeout {};

namespace tnv {

namespace {

const char MODULE[] = "mdnslayer";

// No timer of the responder lies further ahead than this (seconds).
constexpr long FAR_AHEAD = 1073741823L;

// Turns the responder's log levels into the broker's; a level without a case of its own is logged
// as debug. The text goes through "%s", so a percent sign in it is not read as a format.
void responder_log(AvahiLogLevel level, const char *text) {
    int l = LOG_LVL_DEBUG;
    switch (level) {
    case AVAHI_LOG_ERROR: l = LOG_LVL_ERROR; break;
    case AVAHI_LOG_WARN: l = LOG_LVL_WARNING; break;
    case AVAHI_LOG_NOTICE: l = LOG_LVL_NOTICE; break;
    case AVAHI_LOG_INFO: l = LOG_LVL_INFO; break;
    default: l = LOG_LVL_DEBUG; break;
    }
    logit(l, MODULE, __LINE__, "%s", text);
}

// Relies on mDNS_Init having stored the core in the poll's userdata.
mDNS *core_of(const AvahiPoll *api) { return static_cast<mDNS *>(api->userdata); }

AvahiWatch *watch_new(const AvahiPoll *api, int fd, AvahiWatchEvent event, AvahiWatchCallback callback,
                      void *userdata) {
    mDNS *m = core_of(api);
    auto *w = static_cast<AvahiWatch *>(s_alloc(1, sizeof(AvahiWatch)));
    w->m = m;
    w->fd = fd;
    w->events = event;
    w->callback = callback;
    w->userdata = userdata;
    w->next = m->watches;
    m->watches = w;
    // The record is still linked and returned, so the responder holds a valid handle; both select
    // functions skip descriptors from FD_SETSIZE up.
    if (fd >= FD_SETSIZE)
        logit(LOG_LVL_ERROR, MODULE, __LINE__, "descriptor %d is beyond the select set; it is not watched", fd);
    return w;
}

// Takes effect when mDNSPosixGetFDSet next builds the set, and also for a watch the current
// processing walk has yet to reach.
void watch_update(AvahiWatch *w, AvahiWatchEvent event) { w->events = event; }

AvahiWatchEvent watch_get_events(AvahiWatch *w) { return w->revents; }

// Freed for good at the next sweep: a callback may free the watch it runs for.
void watch_free(AvahiWatch *w) { w->dead = true; }

// A null tv makes a timer that exists but stays idle until timeout_update gives it a time.
AvahiTimeout *timeout_new(const AvahiPoll *api, const timeval *tv, AvahiTimeoutCallback callback, void *userdata) {
    mDNS *m = core_of(api);
    auto *t = static_cast<AvahiTimeout *>(s_alloc(1, sizeof(AvahiTimeout)));
    t->m = m;
    t->enabled = tv != nullptr;
    if (tv)
        t->when = *tv;
    t->callback = callback;
    t->userdata = userdata;
    t->next = m->timeouts;
    m->timeouts = t;
    return t;
}

void timeout_update(AvahiTimeout *t, const timeval *tv) {
    t->enabled = tv != nullptr;
    if (tv)
        t->when = *tv;
}

// Only marks the record, as watch_free does, because a timer may be freed from its own callback
// while the list is being walked. Clearing enabled also keeps it from firing before the sweep.
void timeout_free(AvahiTimeout *t) {
    t->dead = true;
    t->enabled = false;
}

// Unlinks and frees dead records, or every record when all is set. It must not run while a list is
// being walked, so the loop functions call it before their walks begin or after they end.
void sweep(mDNS *m, bool all) {
    // pw points at the link leading to the current record, so removing the head needs no special
    // case. After a removal pw stays put, since its link already names the next record.
    for (mDNS_watch **pw = &m->watches; *pw;) {
        mDNS_watch *w = *pw;
        if (all || w->dead) {
            *pw = w->next;
            std::free(static_cast<AvahiWatch *>(w));
        } else {
            pw = &w->next;
        }
    }
    for (mDNS_timeout **pt = &m->timeouts; *pt;) {
        mDNS_timeout *t = *pt;
        if (all || t->dead) {
            *pt = t->next;
            std::free(static_cast<AvahiTimeout *>(t));
        } else {
            pt = &t->next;
        }
    }
}

// A time equal to now counts as due: with now at 10.500000, a timer for 10.500000 fires and one
// for 10.500001 waits.
bool due(const timeval &when, const timeval &now) {
    return when.tv_sec < now.tv_sec || (when.tv_sec == now.tv_sec && when.tv_usec <= now.tv_usec);
}

// The callback may free the record on mStatus_MemFree, so callers unlink and release it first and
// do not touch it afterwards.
void report(ServiceRecordSet *sr, mStatus status) {
    if (sr->callback)
        sr->callback(sr->m, sr, status);
}

// Runs when the responder changes a group's state; the record was handed over as userdata in
// publish. A collision is only reported: no new service name is chosen here, unlike the host name
// in server_changed. States such as uncommitted or registering are passed over, so a reset group
// causes no status.
void group_changed(AvahiServer *, AvahiSEntryGroup *, AvahiEntryGroupState state, void *userdata) {
    auto *sr = static_cast<ServiceRecordSet *>(userdata);
    switch (state) {
    case AVAHI_ENTRY_GROUP_ESTABLISHED:
        report(sr, mStatus_NoError);
        break;
    case AVAHI_ENTRY_GROUP_COLLISION:
        report(sr, mStatus_NameConflict);
        break;
    case AVAHI_ENTRY_GROUP_FAILURE:
        report(sr, mStatus_UnknownErr);
        break;
    default:
        break;
    }
}

// Adds the service's records to the responder; only done while the
// responder's own host records stand, so they point at an established name.
void publish(ServiceRecordSet *sr) {
    mDNS *m = sr->m;
    // The group is made once and kept across resets, so a return to the running state fills the
    // same group again.
    if (!sr->group)
        sr->group = avahi_s_entry_group_new(m->server, group_changed, sr);
    if (!sr->group) {
        report(sr, mStatus_NoMemoryErr);
        return;
    }
    // A group that already has entries is committed or on its way; adding the service again would
    // duplicate its records.
    if (!avahi_s_entry_group_is_empty(sr->group))
        return;
    AvahiStringList *txt = nullptr;
    // Turns the length-prefixed strings into Avahi's list form. With txtlen 0 the list stays null
    // and the service gets an empty TXT record.
    if (sr->txtlen && avahi_string_list_parse(sr->txt, sr->txtlen, &txt) < 0) {
        report(sr, mStatus_BadParamErr);
        return;
    }
    // The null host makes the service point at this responder's own host name, and
    // AVAHI_PROTO_INET keeps it to IPv4.
    int r = avahi_server_add_service_strlst(m->server, sr->group, AVAHI_IF_UNSPEC, AVAHI_PROTO_INET,
                                            static_cast<AvahiPublishFlags>(0), sr->name, sr->type, sr->domain,
                                            nullptr, sr->port, txt);
    // The responder works from its own copy, so the list goes back whether or not the add
    // succeeded.
    avahi_string_list_free(txt);
    if (r >= 0)
        r = avahi_s_entry_group_commit(sr->group);
    if (r < 0) {
        // Drops whatever was added before the failure. The group is empty again, so the next
        // running state can retry instead of stopping at the emptiness test.
        avahi_s_entry_group_reset(sr->group);
        report(sr, r == AVAHI_ERR_COLLISION ? mStatus_NameConflict : mStatus_UnknownErr);
    }
}

// Tracks whether the host records stand and keeps the services in step: they are published on
// RUNNING, and withdrawn by a group reset while the host name is in doubt. Resets leave the
// records in the registered list, which is what lets the next RUNNING bring them back.
void server_changed(AvahiServer *s, AvahiServerState state, void *userdata) {
    mDNS *m = static_cast<mDNS *>(userdata);
    if (!m->server)
        m->server = s;  // the first call comes from inside avahi_server_new
    switch (state) {
    case AVAHI_SERVER_RUNNING:
        m->running = true;
        for (ServiceRecordSet *sr = m->registered; sr; sr = sr->next)
            publish(sr);
        break;
    case AVAHI_SERVER_COLLISION: {
        // Another host holds our host name: take the next free one; the
        // services come back once it stands.
        m->running = false;
        for (ServiceRecordSet *sr = m->registered; sr; sr = sr->next)
            if (sr->group)
                avahi_s_entry_group_reset(sr->group);
        // Avahi derives the next name by counting up, so "foo" becomes "foo-2" and then "foo-3".
        // The returned string is Avahi's and goes back through avahi_free.
        char *next = avahi_alternative_host_name(avahi_server_get_host_name(s));
        if (next) {
            logit(LOG_LVL_WARNING, MODULE, __LINE__, "host name conflict, now using %s", next);
            avahi_server_set_host_name(s, next);
            avahi_free(next);
        }
        break;
    }
    case AVAHI_SERVER_REGISTERING:
        m->running = false;
        // Service records name the host as their target, so they are taken down while that name is
        // being probed again.
        for (ServiceRecordSet *sr = m->registered; sr; sr = sr->next)
            if (sr->group)
                avahi_s_entry_group_reset(sr->group);
        break;
    case AVAHI_SERVER_FAILURE:
        m->running = false;
        logit(LOG_LVL_ERROR, MODULE, __LINE__, "the responder failed (%s)",
              avahi_strerror(avahi_server_errno(s)));
        break;
    default:
        break;
    }
}

// The name in dotted text with the responder's escapes; null when it does
// not fit.
char *name_text(const domainname *n) {
    // Escaping can turn one byte into four characters, a backslash and three digits, hence the
    // factor of four.
    char out[4 * MAX_DOMAIN_NAME + 2];
    size_t used = 0;
    const uint8_t *p = n->c;
    const uint8_t *end = n->c + sizeof n->c;
    // Each turn reads a length byte and its label: 5 "_http" 4 "_tcp" 0 comes out as "_http._tcp".
    // The length is checked against the label limit and the array's end before any byte of the
    // label is read.
    while (p < end && *p) {
        size_t len = *p;
        if (len > MAX_DOMAIN_LABEL || p + 1 + len > end)
            return nullptr;
        char label[4 * MAX_DOMAIN_LABEL + 1];
        char *w = label;
        size_t room = sizeof label;
        // Moves w forward as it writes, so the result is read from label, not from w.
        if (!avahi_escape_label(reinterpret_cast<const char *>(p + 1), len, &w, &room))
            return nullptr;
        size_t l = std::strlen(label);
        // The 2 leaves room for the joining dot and the final null byte.
        if (used + l + 2 > sizeof out)
            return nullptr;
        if (used)
            out[used++] = '.';
        std::memcpy(out + used, label, l);
        used += l;
        p += 1 + len;
    }
    out[used] = '\0';
    return s_strdup(out);
}

// Frees the copies made at registration, not the record itself, which is the caller's. Pointers
// are cleared, so a second call does no harm.
void release(ServiceRecordSet *sr) {
    std::free(sr->type);
    std::free(sr->domain);
    std::free(sr->txt);
    sr->type = sr->domain = nullptr;
    sr->txt = nullptr;
}

}  // namespace

namespace {

// The responder itself starts with the first registration, so a broker
// that announces nothing sends nothing to the network.
mStatus start_server(mDNS *m) {
    // Later registrations share the responder that the first one started.
    if (m->server)
        return mStatus_NoError;
    if (m->closed)
        return mStatus_BadParamErr;
    AvahiServerConfig config;
    avahi_server_config_init(&config);
    config.use_ipv4 = 1;
    config.use_ipv6 = 0;
    // Without advertise no address records are published for the host; the services still are.
    config.publish_addresses = m->advertise ? 1 : 0;
    config.publish_hinfo = 0;
    config.publish_workstation = 0;
    config.publish_aaaa_on_ipv4 = 0;
    config.publish_a_on_ipv6 = 0;
    config.publish_domain = 0;
    config.enable_wide_area = 0;
    // Lets another multicast DNS responder on the same machine share the port.
    config.disallow_other_stacks = 0;
    int error = 0;
    // server_changed may already run inside this call. No record is linked for the first
    // registration yet, so mDNS_RegisterService checks running itself afterwards.
    AvahiServer *s = avahi_server_new(m->poll, &config, server_changed, m, &error);
    avahi_server_config_free(&config);
    if (!s) {
        logit(LOG_LVL_ERROR, MODULE, __LINE__, "unable to start the responder (%s)", avahi_strerror(error));
        m->server = nullptr;  // the state callback may have seen the server that failed
        // The failed server gave up its watches and timers, which only marked them dead; this
        // frees them.
        sweep(m, false);
        return mStatus_UnknownErr;
    }
    m->server = s;
    return mStatus_NoError;
}

}  // namespace

// Clears both structures, so it must not be used on a core that is in use. It opens no sockets; p
// is kept by pointer and must last until mDNS_Dispose.
mStatus mDNS_Init(mDNS *m, mDNS_PlatformSupport *p, void *, uint32_t, bool advertise, void (*)(mDNS *, mStatus),
                  void *) {
    std::memset(m, 0, sizeof *m);
    std::memset(p, 0, sizeof *p);
    m->p = p;
    m->advertise = advertise;
    if (pthread_mutex_init(&p->lock, nullptr) != 0)
        return mStatus_UnknownErr;
    p->lock_made = true;
    // Avahi keeps one log function for the whole process, not one per core.
    avahi_set_log_function(responder_log);
    m->poll = static_cast<AvahiPoll *>(s_alloc(1, sizeof(AvahiPoll)));
    m->poll->userdata = m;
    m->poll->watch_new = watch_new;
    m->poll->watch_update = watch_update;
    m->poll->watch_get_events = watch_get_events;
    m->poll->watch_free = watch_free;
    m->poll->timeout_new = timeout_new;
    m->poll->timeout_update = timeout_update;
    m->poll->timeout_free = timeout_free;

    return mStatus_NoError;
}

void mDNS_Close(mDNS *m) {
    // Set first, so a callback run from here cannot register a service and start the responder
    // again.
    m->closed = true;
    if (!m->server)
        return;
    // Groups are freed while the server they belong to still exists. The records then join any
    // that were already waiting for MemFree, and the loop below serves both.
    while (ServiceRecordSet *sr = m->registered) {
        m->registered = sr->next;
        if (sr->group) {
            avahi_s_entry_group_free(sr->group);
            sr->group = nullptr;
        }
        sr->next = m->freed;
        m->freed = sr;
    }
    avahi_server_free(m->server);
    m->server = nullptr;
    m->running = false;
    // Each record is popped before its callback, which may free it. The server is gone by now, so
    // callbacks see a closed core.
    while (ServiceRecordSet *sr = m->freed) {
        m->freed = sr->next;
        release(sr);
        report(sr, mStatus_MemFree);
    }
    sweep(m, true);
}

// Call after mDNS_Close: the server uses the poll table freed here.
void mDNS_Dispose(mDNS *m) {
    sweep(m, true);
    std::free(m->poll);
    m->poll = nullptr;
    if (m->p && m->p->lock_made) {
        pthread_mutex_destroy(&m->p->lock);
        m->p->lock_made = false;
    }
}

// Checks and copies its input, starts the responder if need be, links the record and publishes it
// once the host records stand. On a failure return the callback has not run and the record is the
// caller's again. After linking, problems arrive through the callback, possibly before this
// function returns.
mStatus mDNS_RegisterService(mDNS *m, ServiceRecordSet *sr, const domainlabel *name, const domainname *type,
                             const domainname *domain, const domainname *host, uint16_t port, const uint8_t *txt,
                             uint16_t txtlen, mDNSServiceCallback callback, void *context) {
    if (m->closed || !sr || !name || !type || !domain || host || name->c[0] > MAX_DOMAIN_LABEL)
        return mStatus_BadParamErr;
    // Overwrites the links and pointers, so a record still registered or waiting for MemFree must
    // not be passed in.
    std::memset(sr, 0, sizeof *sr);
    std::memcpy(sr->name, name->c + 1, name->c[0]);
    // A full label of 63 bytes puts the null at index 63, the last byte of name.
    sr->name[name->c[0]] = '\0';
    sr->type = name_text(type);
    sr->domain = name_text(domain);
    if (!sr->type || !sr->domain || !avahi_is_valid_service_name(sr->name) ||
        !avahi_is_valid_service_type_strict(sr->type) || !avahi_is_valid_domain_name(sr->domain)) {
        release(sr);
        return mStatus_BadParamErr;
    }
    if (mStatus r = start_server(m); r != mStatus_NoError) {
        release(sr);
        return r;
    }
    sr->m = m;
    sr->ServiceContext = context;
    sr->callback = callback;
    sr->port = ntohs(port);
    if (txtlen) {
        sr->txt = static_cast<uint8_t *>(s_alloc(1, txtlen));
        std::memcpy(sr->txt, txt, txtlen);
        sr->txtlen = txtlen;
    }
    sr->next = m->registered;
    m->registered = sr;
    // If the host records do not stand yet, server_changed publishes the record on RUNNING.
    if (m->running)
        publish(sr);
    return mStatus_NoError;
}

// A record not in the registered list, such as one already withdrawn, gets mStatus_BadParamErr.
mStatus mDNS_DeregisterService(mDNS *m, ServiceRecordSet *sr) {
    ServiceRecordSet **link = &m->registered;
    while (*link && *link != sr)
        link = &(*link)->next;
    if (!*link)
        return mStatus_BadParamErr;
    *link = sr->next;
    if (sr->group) {
        avahi_s_entry_group_free(sr->group);  // says goodbye for its records
        sr->group = nullptr;
    }
    // The next field now serves the freed list, so a caller walking records must not follow it
    // after this call.
    sr->next = m->freed;
    m->freed = sr;
    return mStatus_NoError;
}

void mDNSPosixGetFDSet(mDNS *m, int *nfds, fd_set *readfds, timeval *timeout) {
    sweep(m, false);
    // Only read events are waited for. The range test matters because FD_SET on a larger
    // descriptor would write outside the set.
    for (mDNS_watch *w = m->watches; w; w = w->next)
        if ((w->events & AVAHI_WATCH_IN) && w->fd >= 0 && w->fd < FD_SETSIZE) {
            FD_SET(w->fd, readfds);
            if (w->fd + 1 > *nfds)
                *nfds = w->fd + 1;
        }
    timeval now;
    gettimeofday(&now, nullptr);
    timeval next{FAR_AHEAD, 0};
    bool any = false;
    for (mDNS_timeout *t = m->timeouts; t; t = t->next) {
        if (!t->enabled || t->dead)
            continue;
        timeval left{0, 0};
        // A timer already due keeps left at zero, so select returns at once.
        if (!due(t->when, now)) {
            left.tv_sec = t->when.tv_sec - now.tv_sec;
            left.tv_usec = t->when.tv_usec - now.tv_usec;
            // Borrows a second: from 10.900000 to 12.100000 the raw difference is 2 s and -800000
            // us, which becomes 1 s and 200000 us.
            if (left.tv_usec < 0) {
                left.tv_sec--;
                left.tv_usec += 1000000;
            }
        }
        if (!any || left.tv_sec < next.tv_sec || (left.tv_sec == next.tv_sec && left.tv_usec < next.tv_usec))
            next = left;
        any = true;
    }
    // Withdrawn records wait for their MemFree, so the loop must not sleep before delivering it.
    if (m->freed)
        next = timeval{0, 0};
    // The caller's timeout is only ever shortened, so its own deadlines hold.
    if (next.tv_sec < timeout->tv_sec || (next.tv_sec == timeout->tv_sec && next.tv_usec < timeout->tv_usec))
        *timeout = next;
}

// Serves descriptors, then timers, then pending MemFree statuses, and sweeps last, when no walk
// still needs the dead records' links. The set must be the one select returned, since a watch is
// served if its bit is set.
void mDNSPosixProcessFDSet(mDNS *m, fd_set *readfds) {
    for (mDNS_watch *w = m->watches; w; w = w->next) {
        if (w->dead || !(w->events & AVAHI_WATCH_IN) || w->fd < 0 || w->fd >= FD_SETSIZE || !FD_ISSET(w->fd, readfds))
            continue;
        w->revents = AVAHI_WATCH_IN;
        w->callback(static_cast<AvahiWatch *>(w), w->fd, AVAHI_WATCH_IN, w->userdata);
        w->revents = static_cast<AvahiWatchEvent>(0);
    }
    // Timers that fall due while others run wait for the next turn, so one
    // turn always ends.
    timeval now;
    gettimeofday(&now, nullptr);
    for (mDNS_timeout *t = m->timeouts; t; t = t->next) {
        if (t->dead || !t->enabled || !due(t->when, now))
            continue;
        // Disarmed before the call, because the callback may arm the timer again; clearing it
        // afterwards would lose that.
        t->enabled = false;
        t->callback(static_cast<AvahiTimeout *>(t), t->userdata);
    }
    // Takes the head afresh each time, so records withdrawn by a callback are delivered in this
    // turn too.
    while (ServiceRecordSet *sr = m->freed) {
        m->freed = sr->next;
        release(sr);
        report(sr, mStatus_MemFree);
    }
    sweep(m, false);
}

// The mutex has default attributes and is not recursive: a callback, which runs with it held, must
// not lock it again.
void mDNSPlatformLock(const mDNS *m) { pthread_mutex_lock(&m->p->lock); }

void mDNSPlatformUnlock(const mDNS *m) { pthread_mutex_unlock(&m->p->lock); }

// Dots and backslashes are taken as plain bytes, since the text is a single label. Empty text
// gives a label of length 0.
domainlabel *ConvertCStringToDomainLabel(const char *text, domainlabel *label) {
    size_t len = text ? std::strlen(text) : 0;
    if (!text || len > MAX_DOMAIN_LABEL)
        return nullptr;
    label->c[0] = static_cast<uint8_t>(len);
    std::memcpy(label->c + 1, text, len);
    return label;
}

// Leaves a byte free for each label's length and fills it in once the label ends. "_http._tcp"
// puts 5 at index 0, 4 at index 6 and the closing 0 at index 11. A trailing dot changes nothing,
// and empty text gives just the closing 0. On a null return, name may be partly written.
domainname *ConvertCStringToDomainName(const char *text, domainname *name) {
    if (!text)
        return nullptr;
    size_t at = 0;  // start of the label being written
    const char *s = text;
    while (*s) {
        size_t len = 0;
        while (*s && *s != '.') {
            char c = *s++;
            // A backslash makes the next byte literal, so "\." stays inside the label; one at the
            // very end is kept as itself.
            if (c == '\\' && *s)
                c = *s++;
            // The last byte a label may fill is index 254, which leaves index 255 for the closing
            // zero.
            if (len >= MAX_DOMAIN_LABEL || at + 1 + len + 1 >= sizeof name->c)
                return nullptr;
            name->c[at + 1 + len++] = static_cast<uint8_t>(c);
        }
        if (len == 0)
            return nullptr;  // an empty label inside the name
        name->c[at] = static_cast<uint8_t>(len);
        at += 1 + len;
        if (*s == '.')
            s++;
    }
    name->c[at] = 0;
    return name;
}

}  // namespace tnv
