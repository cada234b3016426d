// Logging: levels 0..7 (the syslog severities), channel masks and targets.
//
// A message goes to every open target whose mask admits it; each target adds
// its own prefix (options below) and hands one finished line to its emit
// callback. Formats pass through gettext and may use three directives of our
// own besides printf's: %F (the file argument), %L (the line number) and %m
// (the system text of errno as it was on entry).
//
// Threads: logmsg, logit and the level shortcuts may be called from any
// thread; a lock (held with signals blocked, reset in a forked child) keeps
// every line and date banner whole. Open and close targets from one thread
// (start-up and shutdown). Signal handlers must not log.
//
// Ownership: targets are made by the log_open_* functions and released by
// log_close / log_close_all; a FILE given to log_open_fp belongs to the
// target from then on (log_close closes it).
#pragma once

#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <ctime>

namespace tnv {

enum {
    LOG_LVL_EMERG = 0,
    LOG_LVL_ALERT = 1,
    LOG_LVL_CRIT = 2,
    LOG_LVL_ERROR = 3,
    LOG_LVL_WARNING = 4,
    LOG_LVL_NOTICE = 5,
    LOG_LVL_INFO = 6,
    LOG_LVL_DEBUG = 7,
};

// Target options.
enum : uint32_t {
    LOGOPT_BANNER = 0x01,   // date banner on a day change; with LOGOPT_TIME, time only
    LOGOPT_TIME = 0x02,     // time stamp prefix
    LOGOPT_LEVEL = 0x04,    // level name prefix
    LOGOPT_PROGRAM = 0x08,  // program name prefix
    LOGOPT_SOURCE = 0x10,   // "(file:line)" prefix
};

extern const char *const loglevels[8];

struct log_target;
typedef void (*log_emit_fn)(log_target *target, int level, const char *text);
typedef void (*log_close_fn)(log_target *target);

struct log_target {
    log_target *next;
    log_target *prev;
    uint32_t mask[8];  // per level, the channel bits admitted
    uint32_t options;
    uint32_t month;    // date of the last banner (0: none yet)
    uint32_t day;
    uint32_t year;
    log_emit_fn emit;
    log_close_fn close;
    FILE *fp;          // stream and file targets
};

// One {name, bits} row for log_parse_mask.
struct log_mask_name {
    const char *name;
    uint32_t bits;
};

int logmsg(int level, const char *file, int line, uint32_t channels, const char *format, ...);
int logmsg_ap(int level, const char *file, int line, uint32_t channels, const char *format, va_list ap);
// logmsg with channels 1: the call the whole system uses, with the calling
// module's name as file.
int logit(int level, const char *file, int line, const char *format, ...);
int log_error(const char *format, ...);
int log_warning(const char *format, ...);
int log_info(const char *format, ...);
int log_debug(const char *format, ...);

log_target *log_open_fp(FILE *fp, int level, uint32_t channels, uint32_t options);
// Appends to path; never follows a symbolic link; a new file gets mode 0600.
log_target *log_open_file(const char *path, int level, uint32_t channels, uint32_t options);
log_target *log_open_syslog(const char *ident, int logopt, int facility, int level, uint32_t channels,
                            uint32_t options);
log_target *log_open_callback(log_emit_fn emit, log_close_fn close, int level, uint32_t channels,
                              uint32_t options);

int log_set_mask(log_target *target, int level, uint32_t bits);
int log_set_level(log_target *target, int level);
int log_close(log_target *target);
int log_close_all(void);
int log_parse_mask(const char *text, const log_mask_name *table, int count, uint32_t *mask);
int log_flush_all(void);

// Test hook: the clock that stamps messages (NULL restores time()).
void log_set_clock(time_t (*clock)(void));

}  // namespace tnv
