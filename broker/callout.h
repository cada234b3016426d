// Interval timers (callouts) of the broker, driven by alarm and the alarm
// self-pipe event: at most five timers, the alarm always set to the nearest
// remaining time. Each callback is told the seconds since its own last run
// (or its install), on a monotonic clock, so a wall-clock step neither fires
// timers early nor late.
//
// Ownership: the table is the module's; callers own their callback
// arguments.
// Threads: main thread only. The SIGALRM handler (callout_defhandler) only
// writes a byte to the alarm event.
#pragma once

#include <cstdint>

namespace tnv {

constexpr int CALLOUT_SLOTS = 5;

// Returns 0 to keep the timer, non-zero to drop it.
typedef int (*callout_fn)(int32_t elapsed, void *arg);

// Slot number, or -1 when no slot is free. The first install makes the
// alarm event; when it cannot be made the program ends (terminate(1)).
int callout_install(callout_fn callback, int32_t interval, void *arg);
// 0, or -1 for a slot outside 0..4.
int callout_remove(int slot);
// Runs the timers that are due; the seconds until the next one, or -1 when
// none is in use.
int32_t callout_update(void);
// Sets the SIGALRM handler that re-arming installs and re-arms; NULL stops
// the alarm for good (the end of the broker).
void callout_sethandler(void (*handler)(int));
// The alarm event's handler: re-arms.
void callout_sigalrm(void *arg, int value);
// The SIGALRM handler: raises the alarm event.
void callout_defhandler(int signo);

// Test hooks: the clock (seconds, monotonic) and the alarm call; NULL
// restores CLOCK_MONOTONIC and alarm(2). callout_reset empties the table.
void callout_set_clock(int64_t (*now)(void));
void callout_set_alarm(unsigned (*set_alarm)(unsigned seconds));
void callout_reset(void);

}  // namespace tnv
