// Logging targets and the one formatting path every message takes.
//
// The lock keeps each line and date banner whole across threads. It is held
// with every signal blocked, so a handler that interrupts a logging thread
// can never find the lock taken by the thread it interrupted, and it is
// re-made in a forked child, where the thread that held it no longer exists.
#include "foundation/tnvlog.h"

#include <fcntl.h>
#include <libintl.h>
#include <pthread.h>
#include <signal.h>
#include <syslog.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "foundation/tnvopt.h"

namespace tnv {

const char *const loglevels[8] = {"EMERG", "ALERT", "CRIT", "ERROR", "WARNING", "NOTICE", "INFO", "DEBUG"};

namespace {

constexpr size_t LOG_BUFSIZE = 1024;

// Static head of the circular target list.
log_target _head = {&_head, &_head, {}, 0, 0, 0, 0, nullptr, nullptr, nullptr};
std::atomic<bool> opened_ever{false};
time_t (*log_clock)(void) = nullptr;

// Per level, the union of the channel bits of every target: a message that
// no target takes is dropped without taking the lock. Rebuilt under the
// lock whenever a mask changes or a target goes; it may only over-admit.
std::atomic<uint32_t> any_mask[8];

pthread_mutex_t log_mutex;
pthread_once_t log_once = PTHREAD_ONCE_INIT;

void make_mutex() {
    pthread_mutexattr_t a;
    pthread_mutexattr_init(&a);
    // An emit callback that itself logs must not deadlock its own thread.
    pthread_mutexattr_settype(&a, PTHREAD_MUTEX_RECURSIVE);
    pthread_mutex_init(&log_mutex, &a);
    pthread_mutexattr_destroy(&a);
}

void before_fork() { pthread_mutex_lock(&log_mutex); }
void after_fork_parent() { pthread_mutex_unlock(&log_mutex); }
void after_fork_child() { make_mutex(); }

void init_once() {
    make_mutex();
    pthread_atfork(before_fork, after_fork_parent, after_fork_child);
}

class log_lock {
  public:
    log_lock() {
        pthread_once(&log_once, init_once);
        sigset_t all;
        sigfillset(&all);
        pthread_sigmask(SIG_BLOCK, &all, &old_);
        pthread_mutex_lock(&log_mutex);
    }
    ~log_lock() {
        pthread_mutex_unlock(&log_mutex);
        pthread_sigmask(SIG_SETMASK, &old_, nullptr);
    }
    log_lock(const log_lock &) = delete;
    log_lock &operator=(const log_lock &) = delete;

  private:
    sigset_t old_;
};

int clamp_level(int level) { return level < 0 ? 0 : (level > 7 ? 7 : level); }

// Caller holds the lock.
void rebuild_summary(const log_target *extra) {
    for (int i = 0; i < 8; i++) {
        uint32_t m = extra ? extra->mask[i] : 0;
        for (const log_target *t = _head.next; t != &_head; t = t->next) m |= t->mask[i];
        any_mask[i].store(m, std::memory_order_relaxed);
    }
}

// Appends text to out with every '%' doubled, so inserted texts (a file
// name, an errno text) never become printf directives. Stops before the
// room runs out, never splitting a doubled '%'.
size_t put_escaped(char *out, size_t pos, size_t room, const char *text) {
    for (const char *p = text; *p; p++) {
        size_t need = *p == '%' ? 2 : 1;
        if (pos + need > room) break;
        out[pos++] = *p;
        if (*p == '%') out[pos++] = '%';
    }
    return pos;
}

// The translated format up to its end or first newline, %F, %L and %m
// expanded, a newline appended. At most LOG_BUFSIZE - 2 characters are kept.
void expand_format(const char *format, const char *file, int line, int saved_errno, char *out) {
    const size_t room = LOG_BUFSIZE - 2;
    size_t pos = 0;
    for (const char *p = format; *p && *p != '\n' && pos < room; p++) {
        if (*p != '%') {
            out[pos++] = *p;
            continue;
        }
        char d = p[1];
        if (d == 'F') {
            pos = put_escaped(out, pos, room, file ? file : "");
            p++;
        } else if (d == 'L') {
            char num[16];
            snprintf(num, sizeof num, "%d", line);
            pos = put_escaped(out, pos, room, num);
            p++;
        } else if (d == 'm') {
            // strerrordesc_np tells whether the number is one of the system's
            // messages; strerror_r gives its text in the current locale.
            char num[256];
            const char *text;
            if (saved_errno >= 0 && strerrordesc_np(saved_errno)) {
                text = strerror_r(saved_errno, num, sizeof num);
            } else {
                snprintf(num, sizeof num, "error %d", saved_errno);
                text = num;
            }
            pos = put_escaped(out, pos, room, text);
            p++;
        } else if (d == '\0' || d == '\n') {
            // A lone '%' at the end would be an incomplete directive.
            if (pos + 2 > room) break;
            out[pos++] = '%';
            out[pos++] = '%';
        } else {
            if (pos + 2 > room) break;
            out[pos++] = '%';
            out[pos++] = d;
            p++;
        }
    }
    out[pos++] = '\n';
    out[pos] = '\0';
}

// vsnprintf that keeps the line's newline when the text is cut.
void format_line(char *buf, size_t size, const char *fmt, va_list ap) {
    int n = vsnprintf(buf, size, fmt, ap);
    if (n < 0) {
        buf[0] = '\n';
        buf[1] = '\0';
    } else if (static_cast<size_t>(n) >= size) {
        buf[size - 2] = '\n';
        buf[size - 1] = '\0';
    }
}

// The texts a format inserts (client names, options, peer messages) may hold
// control characters; written raw, a CR or LF would start a forged log line.
// So the finished message keeps only its own final newline: line ends at the
// end of the message (an error text that ends in one) are dropped, any other
// control character but a tab is written as \r, \n or \xNN. The text is
// cut, keeping its newline, where the escapes would not fit.
void escape_controls(char *msg, size_t size) {
    size_t len = strlen(msg);
    if (len > 0 && msg[len - 1] == '\n') len--;
    while (len > 0 && (msg[len - 1] == '\n' || msg[len - 1] == '\r')) len--;
    bool clean = true;
    for (size_t i = 0; i < len; i++) {
        unsigned char c = static_cast<unsigned char>(msg[i]);
        if ((c < 0x20 && c != '\t') || c == 0x7F) clean = false;
    }
    if (clean) {
        msg[len] = '\n';
        msg[len + 1] = '\0';
        return;
    }
    char out[LOG_BUFSIZE];
    size_t room = (size < sizeof out ? size : sizeof out) - 2, pos = 0;
    for (size_t i = 0; i < len; i++) {
        unsigned char c = static_cast<unsigned char>(msg[i]);
        char esc[5];
        size_t n = 0;
        if (c == '\n') {
            memcpy(esc, "\\n", 2);
            n = 2;
        } else if (c == '\r') {
            memcpy(esc, "\\r", 2);
            n = 2;
        } else if ((c < 0x20 && c != '\t') || c == 0x7F) {
            snprintf(esc, sizeof esc, "\\x%02X", c);
            n = 4;
        } else {
            esc[0] = static_cast<char>(c);
            n = 1;
        }
        if (pos + n > room) break;
        memcpy(out + pos, esc, n);
        pos += n;
    }
    out[pos++] = '\n';
    out[pos] = '\0';
    memcpy(msg, out, pos + 1);
}

size_t build_prefix(const log_target *t, int level, const char *file, int line, const struct tm &tm, char *buf,
                    size_t size) {
    size_t pos = 0;
    auto add = [&](int n) {
        if (n > 0) pos = pos + static_cast<size_t>(n) >= size ? size - 1 : pos + static_cast<size_t>(n);
    };
    unsigned hh = static_cast<unsigned>(tm.tm_hour), mi = static_cast<unsigned>(tm.tm_min),
             ss = static_cast<unsigned>(tm.tm_sec);
    if (t->options & LOGOPT_TIME) {
        if (t->options & LOGOPT_BANNER)
            add(snprintf(buf + pos, size - pos, "%02u:%02u:%02u ", hh, mi, ss));
        else
            add(snprintf(buf + pos, size - pos, "%02u/%02u/%04u %02u:%02u:%02u ",
                         static_cast<unsigned>(tm.tm_mon + 1), static_cast<unsigned>(tm.tm_mday),
                         static_cast<unsigned>(tm.tm_year + 1900), hh, mi, ss));
    }
    if (t->options & LOGOPT_LEVEL) add(snprintf(buf + pos, size - pos, "%s ", loglevels[level]));
    if ((t->options & LOGOPT_PROGRAM) && program_info.name)
        add(snprintf(buf + pos, size - pos, "%s ", program_info.name));
    if ((t->options & LOGOPT_SOURCE) && file) add(snprintf(buf + pos, size - pos, "(%s:%d) ", file, line));
    if (pos > 0 && (t->options & (LOGOPT_LEVEL | LOGOPT_PROGRAM | LOGOPT_SOURCE)) && buf[pos - 1] == ' ' &&
        pos + 1 < size) {
        buf[pos - 1] = ':';
        buf[pos++] = ' ';
        buf[pos] = '\0';
    }
    return pos;
}

void emit_banner_if_new_day(log_target *t, int level, const struct tm &tm) {
    if (!(t->options & LOGOPT_BANNER)) return;
    uint32_t mon = static_cast<uint32_t>(tm.tm_mon + 1), day = static_cast<uint32_t>(tm.tm_mday),
             year = static_cast<uint32_t>(tm.tm_year + 1900);
    if (t->month == mon && t->day == day && t->year == year) return;
    char banner[64];
    if (strftime(banner, sizeof banner, "\n\t\t%a %b %d %Y\n", &tm) > 0 && t->emit) t->emit(t, level, banner);
    t->month = mon;
    t->day = day;
    t->year = year;
}

void fp_emit(log_target *t, int, const char *text) {
    if (!t->fp) return;
    fputs(text, t->fp);
    fflush(t->fp);
}

void fp_close(log_target *t) {
    if (t->fp) fclose(t->fp);
    t->fp = nullptr;
}

void syslog_emit(log_target *, int level, const char *text) { syslog(level, "%s", text); }
void syslog_close(log_target *) { closelog(); }

}  // namespace

int logmsg_ap(int level, const char *file, int line, uint32_t channels, const char *format, va_list ap) {
    int saved_errno = errno;
    level = clamp_level(level);
    // Channels 0 reach every target whatever its masks, so only others
    // can be dropped early.
    if (channels != 0 && opened_ever.load(std::memory_order_acquire) &&
        (channels & any_mask[level].load(std::memory_order_relaxed)) == 0) {
        errno = saved_errno;
        return 0;
    }
    log_lock lock;
    if (!opened_ever.load(std::memory_order_relaxed)) {
        char fmt[LOG_BUFSIZE], early[LOG_BUFSIZE];
        expand_format(gettext(format), file, line, saved_errno, fmt);
        format_line(early, sizeof early, fmt, ap);
        escape_controls(early, sizeof early);
        fputs(early, stderr);
        errno = saved_errno;
        return 0;
    }
    bool formatted = false;
    char msg[LOG_BUFSIZE];
    struct tm tm {};
    for (log_target *t = _head.next; t != &_head; t = t->next) {
        if (channels != 0 && (channels & t->mask[level]) == 0) continue;
        if (!formatted) {
            char fmt[LOG_BUFSIZE];
            expand_format(gettext(format), file, line, saved_errno, fmt);
            format_line(msg, sizeof msg, fmt, ap);
            escape_controls(msg, sizeof msg);
            time_t now = log_clock ? log_clock() : time(nullptr);
            localtime_r(&now, &tm);
            formatted = true;
        }
        emit_banner_if_new_day(t, level, tm);
        char linebuf[LOG_BUFSIZE];
        size_t pos = build_prefix(t, level, file, line, tm, linebuf, sizeof linebuf);
        size_t mlen = strlen(msg);
        if (pos + mlen + 1 > sizeof linebuf) {
            // Cut the message but keep its newline; a prefix that filled the
            // buffer (a very long program name) gives way to it.
            if (pos > sizeof linebuf - 2) pos = sizeof linebuf - 2;
            size_t keep = sizeof linebuf - pos - 2;
            memcpy(linebuf + pos, msg, keep);
            linebuf[pos + keep] = '\n';
            linebuf[pos + keep + 1] = '\0';
        } else {
            memcpy(linebuf + pos, msg, mlen + 1);
        }
        if (t->emit) t->emit(t, level, linebuf);
    }
    errno = saved_errno;
    return 0;
}

int logmsg(int level, const char *file, int line, uint32_t channels, const char *format, ...) {
    va_list ap;
    va_start(ap, format);
    logmsg_ap(level, file, line, channels, format, ap);
    va_end(ap);
    return 0;
}

int logit(int level, const char *file, int line, const char *format, ...) {
    va_list ap;
    va_start(ap, format);
    logmsg_ap(level, file, line, 1, format, ap);
    va_end(ap);
    return 0;
}

#define TNV_LOG_SHORTCUT(fn, lvl)                                \
    int fn(const char *format, ...) {                            \
        va_list ap;                                              \
        va_start(ap, format);                                    \
        logmsg_ap(lvl, nullptr, 0, 1, format, ap);               \
        va_end(ap);                                              \
        return 0;                                                \
    }
TNV_LOG_SHORTCUT(log_error, LOG_LVL_ERROR)
TNV_LOG_SHORTCUT(log_warning, LOG_LVL_WARNING)
TNV_LOG_SHORTCUT(log_info, LOG_LVL_INFO)
TNV_LOG_SHORTCUT(log_debug, LOG_LVL_DEBUG)
#undef TNV_LOG_SHORTCUT

log_target *log_open_callback(log_emit_fn emit, log_close_fn close, int level, uint32_t channels,
                              uint32_t options) {
    log_target *t = static_cast<log_target *>(calloc(1, sizeof(log_target)));
    if (!t) return nullptr;
    t->emit = emit;
    t->close = close;
    t->options = options;
    log_set_mask(t, level, channels);
    log_lock lock;
    t->next = _head.next;
    t->prev = &_head;
    _head.next->prev = t;
    _head.next = t;
    rebuild_summary(nullptr);
    opened_ever.store(true, std::memory_order_release);
    return t;
}

log_target *log_open_fp(FILE *fp, int level, uint32_t channels, uint32_t options) {
    log_target *t = log_open_callback(fp_emit, fp_close, level, channels, options);
    if (t) t->fp = fp;
    return t;
}

log_target *log_open_file(const char *path, int level, uint32_t channels, uint32_t options) {
    // A planted symbolic link must not redirect the log; others may not read it.
    int fd = open(path, O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return nullptr;
    FILE *fp = fdopen(fd, "a");
    if (!fp) {
        close(fd);
        return nullptr;
    }
    log_target *t = log_open_fp(fp, level, channels, options);
    if (!t) fclose(fp);
    return t;
}

log_target *log_open_syslog(const char *ident, int logopt, int facility, int level, uint32_t channels,
                            uint32_t options) {
    openlog(ident, logopt, facility);
    return log_open_callback(syslog_emit, syslog_close, level, channels, options);
}

int log_set_mask(log_target *target, int level, uint32_t bits) {
    level = clamp_level(level);
    log_lock lock;
    // Other channels keep their levels: only the given bits move.
    for (int i = 0; i < 8; i++) {
        if (i <= level)
            target->mask[i] |= bits;
        else
            target->mask[i] &= ~bits;
    }
    rebuild_summary(target);
    return 0;
}

int log_set_level(log_target *target, int level) { return log_set_mask(target, level, 0xFFFFFFFFu); }

int log_close(log_target *target) {
    if (!target || target == &_head) return 0;
    log_lock lock;
    if (target->close) target->close(target);
    target->prev->next = target->next;
    target->next->prev = target->prev;
    free(target);
    rebuild_summary(nullptr);
    return 0;
}

int log_close_all(void) {
    log_lock lock;
    while (_head.next != &_head) log_close(_head.next);
    return 0;
}

int log_parse_mask(const char *text, const log_mask_name *table, int count, uint32_t *mask) {
    *mask = 0;
    if (!text || !*text) return 0;
    const char *p = text;
    for (;;) {
        char name[LOG_BUFSIZE];
        size_t n = 0;
        while (*p && *p != ',') {
            if (n < sizeof name - 1) name[n++] = *p;
            p++;
        }
        name[n] = '\0';
        int i = 0;
        while (i < count && strcmp(table[i].name, name) != 0) i++;
        if (i == count) return -1;
        *mask |= table[i].bits;
        if (!*p) return 0;
        p++;
    }
}

int log_flush_all(void) { return 0; }

void log_set_clock(time_t (*clock)(void)) {
    log_lock lock;
    log_clock = clock;
}

}  // namespace tnv
