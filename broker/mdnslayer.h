// A small multicast DNS responder interface over libavahi-core (the
// embeddable responder: no daemon, no D-Bus). It offers what the service
// announcement needs: a core record, service registration and withdrawal
// with a status callback, a select-style event loop for one thread, the
// label and name conversions, and the platform lock.
//
// Status callback codes: 0 registered, mStatus_NameConflict (-65548) when
// another host holds the name, mStatus_MemFree (-65792) once a withdrawn
// service record may be freed, any other negative code for a failure.
// mStatus_MemFree for mDNS_DeregisterService is delivered later from
// mDNSPosixProcessFDSet (never inside the deregistration), so a caller may
// deregister while walking its own list of records.
//
// Ownership: the caller owns the mDNS core and every ServiceRecordSet; a
// record given to mDNS_RegisterService must stay until its MemFree status
// (or a failed registration). mDNS_Close withdraws and frees the responder
// (delivering MemFree for each registered record at once); mDNS_Dispose
// then releases the core's lock once no thread uses the core any more.
//
// Threads: every call but the conversions, mDNS_Init and mDNS_Dispose is
// made with the platform lock held (mDNSPlatformLock); callbacks run with
// it held. The loop thread releases it only around its select.
#pragma once

#include <pthread.h>
#include <sys/select.h>
#include <sys/time.h>

#include <cstddef>
#include <cstdint>

struct AvahiServer;
struct AvahiSEntryGroup;
struct AvahiPoll;

namespace tnv {

typedef int32_t mStatus;
constexpr mStatus mStatus_NoError = 0;
constexpr mStatus mStatus_UnknownErr = -65537;
constexpr mStatus mStatus_NoMemoryErr = -65539;
constexpr mStatus mStatus_BadParamErr = -65540;
constexpr mStatus mStatus_NameConflict = -65548;
constexpr mStatus mStatus_MemFree = -65792;

constexpr size_t MAX_DOMAIN_LABEL = 63;
constexpr size_t MAX_DOMAIN_NAME = 255;

// A length byte and up to 63 bytes.
struct domainlabel {
    uint8_t c[MAX_DOMAIN_LABEL + 1];
};
// Labels in wire form, ending with the empty label.
struct domainname {
    uint8_t c[MAX_DOMAIN_NAME + 1];
};

struct mDNS;
struct ServiceRecordSet;
struct mDNS_watch;
struct mDNS_timeout;

typedef void (*mDNSServiceCallback)(mDNS *m, ServiceRecordSet *sr, mStatus result);

struct ServiceRecordSet {
    void *ServiceContext;
    // The layer's own part.
    mDNSServiceCallback callback;
    mDNS *m;
    AvahiSEntryGroup *group;  // made once the responder runs
    char name[MAX_DOMAIN_LABEL + 1];
    char *type;
    char *domain;
    uint16_t port;            // host order
    uint8_t *txt;
    size_t txtlen;
    ServiceRecordSet *next;   // registered records, or records waiting for MemFree
};

struct mDNS_PlatformSupport {
    pthread_mutex_t lock;
    bool lock_made;
};

struct mDNS {
    mDNS_PlatformSupport *p;
    AvahiServer *server;
    AvahiPoll *poll;
    mDNS_watch *watches;
    mDNS_timeout *timeouts;
    ServiceRecordSet *registered;
    ServiceRecordSet *freed;      // withdrawn, MemFree not yet delivered
    bool running;                 // the responder's own host records stand
    bool advertise;
    bool closed;
};

// advertise: publish the host's addresses. cache and callback are not
// used (this responder keeps its own cache); pass null and 0. The responder
// goes on the network with the first registration.
mStatus mDNS_Init(mDNS *m, mDNS_PlatformSupport *p, void *cache, uint32_t cachesize, bool advertise,
                  void (*callback)(mDNS *, mStatus), void *context);
// Withdraws every service, delivers their MemFree and frees the responder.
void mDNS_Close(mDNS *m);
// Releases the lock (no thread may use the core afterwards).
void mDNS_Dispose(mDNS *m);

// host must be null (this host); port in network order; txt the TXT
// record data (length-prefixed strings), txtlen its length.
mStatus mDNS_RegisterService(mDNS *m, ServiceRecordSet *sr, const domainlabel *name, const domainname *type,
                             const domainname *domain, const domainname *host, uint16_t port, const uint8_t *txt,
                             uint16_t txtlen, mDNSServiceCallback callback, void *context);
mStatus mDNS_DeregisterService(mDNS *m, ServiceRecordSet *sr);

// Adds the descriptors the responder waits on to readfds (raising *nfds)
// and shortens *timeout to its next due work.
void mDNSPosixGetFDSet(mDNS *m, int *nfds, fd_set *readfds, struct timeval *timeout);
// Handles the ready descriptors and the work that is due.
void mDNSPosixProcessFDSet(mDNS *m, fd_set *readfds);

void mDNSPlatformLock(const mDNS *m);
void mDNSPlatformUnlock(const mDNS *m);

// Null when the text does not fit (a label: 63 bytes; a name: each label
// 63 bytes, 255 in all, written with dots, "\." for a dot in a label).
domainlabel *ConvertCStringToDomainLabel(const char *text, domainlabel *label);
domainname *ConvertCStringToDomainName(const char *text, domainname *name);

}  // namespace tnv
