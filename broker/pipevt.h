// Self-pipe events: a pipe whose read end is a pseudo-transport of the RPC
// main loop. Writing one byte to the pipe wakes the loop, which reads the
// byte and runs the event's handler like any request. Signals reach the
// broker this way: the signal handler writes one byte, the signal number,
// and does nothing else, so two different signals raised before the loop
// runs are both seen.
//
// Ownership: svcevent_create returns a transport that belongs to the caller
// and is released with svcevent_destroy (or by the dispatcher through its
// destroy operation). A handler must not destroy its own event.
//
// Threads: create, destroy, svcevent_set and svcevent_setarg are for the
// main thread (the transport table is the main thread's). svcevent_raise is
// async-signal-safe: it neither logs nor allocates and keeps errno.
#pragma once

#include "tnvnet/bsd/svc.h"

namespace tnv {

// value is the byte that was written: 0 from svcevent_set, the signal
// number for a signal bound with svcevent_catch_signal.
typedef void (*svcevent_handler)(void *arg, int value);

struct svcevent {
    int readfd;
    int writefd;   // non-blocking
    svcevent_handler handler;
    void *arg;
};

// A registered event transport, or NULL when the pipe cannot be made.
TNVRPC_svc_transport *svcevent_create(svcevent_handler handler, void *arg);
// Raises the event (byte 0): 0, or -1 for a NULL event or a failed write
// (logged as "event_set failed").
int svcevent_set(TNVRPC_svc_transport *event);
// Raises the event with a byte of the caller's choosing, from anywhere, a
// signal handler included. 0 or -1; nothing is logged.
int svcevent_raise(TNVRPC_svc_transport *event, unsigned char value);
int svcevent_setarg(TNVRPC_svc_transport *event, void *arg);
// Unregisters the event, closes both ends and frees it; signals bound to
// it are then no longer delivered anywhere (their handler does nothing).
void svcevent_destroy(TNVRPC_svc_transport *event);

// Installs a handler for signo that writes the signal number to the event
// (SA_RESTART, the handler stays installed). 0, or -1 for a NULL event or a
// signal that cannot be caught.
int svcevent_catch_signal(TNVRPC_svc_transport *event, int signo);

// Writes a fixed text to standard error with write(2): the one thing a
// fatal-signal handler may still do.
void svcevent_write_stderr(const char *text);
// The same to any descriptor (the log file's, from a fatal-signal handler).
void svcevent_write_fd(int fd, const char *text);

}  // namespace tnv
