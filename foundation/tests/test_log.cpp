// Log lines: prefixes by option, date banners with an injected clock, the
// %F %L %m directives, levels, channels, targets and their files.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "foundation/tnvlog.h"
#include "foundation/tnvopt.h"

using namespace tnv;

namespace {

// The time the log sees once fake_clock is installed; tests move it by assignment.
time_t fake_now;
time_t fake_clock() { return fake_now; }

// struct tm counts years from 1900 and months from 0, so 2026 and 3 become 126 and 2. timegm reads
// the fields as UTC whatever TZ says.
time_t utc(int y, int mon, int d, int h, int mi, int s) {
    struct tm tm {};
    tm.tm_year = y - 1900;
    tm.tm_mon = mon - 1;
    tm.tm_mday = d;
    tm.tm_hour = h;
    tm.tm_min = mi;
    tm.tm_sec = s;
    return timegm(&tm);
}

struct captured {
    int level;
    std::string text;
};
// Two separate sinks, so that one message can be compared as two targets receive it.
std::vector<captured> lines_a, lines_b;
void emit_a(log_target *, int level, const char *text) { lines_a.push_back({level, text}); }
void emit_b(log_target *, int level, const char *text) { lines_b.push_back({level, text}); }

class Log : public testing::Test {
  protected:
    // TZ is set before tzset so that the expected times hold on a machine in any zone. The sinks
    // are globals and would otherwise carry lines over from the test before.
    void SetUp() override {
        setenv("TZ", "UTC", 1);
        tzset();
        fake_now = utc(2026, 3, 5, 14, 7, 9);  // a Thursday
        log_set_clock(fake_clock);
        lines_a.clear();
        lines_b.clear();
        program_info.name = "tlog";
    }
    // Targets are global state: one left open would go on receiving the messages of later tests.
    void TearDown() override {
        log_close_all();
        log_set_clock(nullptr);
    }
    static std::vector<std::string> texts(const std::vector<captured> &v) {
        std::vector<std::string> t;
        for (auto &c : v) t.push_back(c.text);
        return t;
    }
};

}  // namespace

TEST_F(Log, PrefixLayouts) {
    struct {
        uint32_t options;
        const char *file;
        const char *line;
    } cases[] = {
        {0x1E, "mod", "03/05/2026 14:07:09 ERROR tlog (mod:12): text 42\n"},
        {0x03, "mod", "14:07:09 text 42\n"},
        {0x02, "mod", "03/05/2026 14:07:09 text 42\n"},
        {0x10, nullptr, "text 42\n"},
        {0x10, "mod", "(mod:12): text 42\n"},
        {0x04, "mod", "ERROR: text 42\n"},
        {0x08, "mod", "tlog: text 42\n"},
        {0x00, "mod", "text 42\n"},
        {0x06, "mod", "03/05/2026 14:07:09 ERROR: text 42\n"},
    };
    // Each option bit adds one part: 0x02 the time, 0x04 the level, 0x08 the program name, 0x10
    // the source. 0x1E is all four. With 0x01 added to the time, the date moves to a banner and
    // the line keeps only the hour. A null file drops the source part.
    for (auto &c : cases) {
        lines_a.clear();
        // A fresh target for each case, so that only one listens and a banner is due again.
        log_target *t = log_open_callback(emit_a, nullptr, 7, ~0u, c.options);
        logit(3, c.file, 12, "text %d", 42);
        log_close(t);
        // The banner arrives as a callback of its own, so 0x03 gives two entries and the message
        // is the last one.
        ASSERT_EQ(lines_a.size(), c.options & 1 ? 2u : 1u) << c.options;
        EXPECT_EQ(lines_a.back().text, c.line) << "options " << c.options;
        EXPECT_EQ(lines_a.back().level, 3);
    }
}

TEST_F(Log, OneBannerPerDay) {
    log_open_callback(emit_a, nullptr, 7, ~0u, LOGOPT_BANNER | LOGOPT_TIME);
    log_open_callback(emit_b, nullptr, 7, ~0u, LOGOPT_TIME);
    logit(6, "m", 1, "first");
    // One hour later is still March 5, so no second banner is due.
    fake_now += 3600;
    logit(6, "m", 1, "same day");
    // One second past midnight. The new banner comes with the first message of the day, not with
    // the one after it.
    fake_now = utc(2026, 3, 6, 0, 0, 1);
    logit(6, "m", 1, "next day");
    logit(6, "m", 1, "again");
    EXPECT_EQ(texts(lines_a), (std::vector<std::string>{"\n\t\tThu Mar 05 2026\n", "14:07:09 first\n",
                                                         "15:07:09 same day\n", "\n\t\tFri Mar 06 2026\n",
                                                         "00:00:01 next day\n", "00:00:01 again\n"}));
    // Without the banner option each line carries its full date.
    EXPECT_EQ(texts(lines_b), (std::vector<std::string>{"03/05/2026 14:07:09 first\n", "03/05/2026 15:07:09 same day\n",
                                                         "03/06/2026 00:00:01 next day\n", "03/06/2026 00:00:01 again\n"}));
}

TEST_F(Log, Directives) {
    log_open_callback(emit_a, nullptr, 7, ~0u, 0);
    struct {
        int err;
        const char *file;
        const char *format;
        const char *line;
    } cases[] = {
        {ENOENT, "m", "open: %m", "open: No such file or directory\n"},
        {5000, "m", "odd: %m", "odd: error 5000\n"},
        {0, "s-conn", "%F line %L: %s", "s-conn line 77: arg\n"},
        {0, "50%s%n", "[%F]", "[50%s%n]\n"},  // an inserted text is never a directive
        {0, "m", "first line\nsecond line", "first line\n"},
        {0, "m", "100%% done", "100% done\n"},
        {0, nullptr, "no file: %F.", "no file: .\n"},
        {0, "m", "trailing %", "trailing %\n"},
    };
    for (auto &c : cases) {
        lines_a.clear();
        // Set right before the call because %m reads it. 5000 has no system text and comes out as
        // a number.
        errno = c.err;
        // The extra argument serves the %s case; formats without a conversion ignore it, as printf
        // allows. The file name "50%s%n" must come out as it is, since reading it again as a
        // format would fetch arguments that were not passed.
        logit(4, c.file, 77, c.format, "arg");
        EXPECT_EQ(errno, c.err) << "errno kept";
        ASSERT_EQ(lines_a.size(), 1u);
        EXPECT_EQ(lines_a[0].text, c.line) << c.format;
    }
}

// A client text with a line end cannot forge a line of its own: control
// characters of inserted texts are written escaped, and only the message's
// own newline ends it.
TEST_F(Log, ControlCharactersOfInsertedTextsAreEscaped) {
    log_open_callback(emit_a, nullptr, 7, ~0u, 0);
    struct {
        const char *arg, *line;
    } cases[] = {
        {"alice\r\n06:00:00 request broker started by root", "user alice\\r\\n06:00:00 request broker started by root\n"},
        {"a\nb", "user a\\nb\n"},
        {"bell\a esc\x1b del\x7f", "user bell\\x07 esc\\x1B del\\x7F\n"},
        {"tab\tkept", "user tab\tkept\n"},
        {"caf\xC3\xA9", "user caf\xC3\xA9\n"},
        {"error text\n", "user error text\n"},  // a text's own line end is dropped
    };
    // Carriage return and newline get short escapes, and other control characters two uppercase
    // hex digits, so byte 7 becomes \x07. Tabs and bytes from 0x80 up pass unchanged, which keeps
    // UTF-8 readable.
    for (auto &c : cases) {
        lines_a.clear();
        logit(6, "m", 1, "user %s", c.arg);
        ASSERT_EQ(lines_a.size(), 1u);
        std::string text = lines_a[0].text;
        EXPECT_EQ(text, c.line) << c.arg;
        // The first newline found is also the last character, so there is exactly one.
        EXPECT_EQ(text.find('\n'), text.size() - 1) << c.arg;
    }
    // Escapes that do not fit cut the line, which keeps its one newline.
    lines_a.clear();
    // Each newline takes two characters once escaped, so 2000 of them need 4000, far more than the
    // 1023 a line may hold.
    std::string many(2000, '\n');
    logit(6, "m", 1, "%sx", many.c_str());
    ASSERT_EQ(lines_a.size(), 1u);
    EXPECT_LE(lines_a[0].text.size(), 1023u);
    EXPECT_EQ(lines_a[0].text.find('\n'), lines_a[0].text.size() - 1);
}

TEST_F(Log, LongLinesKeepTheirNewline) {
    log_open_callback(emit_a, nullptr, 7, ~0u, 0x1E);
    std::string big(3000, 'x');
    logit(3, "mod", 1, "%s", big.c_str());
    ASSERT_EQ(lines_a.size(), 1u);
    // Prefix and text together are cut to 1023 characters, and the newline is the last of them.
    EXPECT_EQ(lines_a[0].text.size(), 1023u);
    EXPECT_EQ(lines_a[0].text.back(), '\n');
    lines_a.clear();
    // Here the length comes from the format itself and not from an inserted argument.
    std::string bigfmt(2000, 'y');
    logit(3, "mod", 1, bigfmt.c_str());
    ASSERT_EQ(lines_a.size(), 1u);
    EXPECT_EQ(lines_a[0].text.back(), '\n');
    EXPECT_LE(lines_a[0].text.size(), 1023u);
    // A program name that fills the whole line buffer leaves room for the
    // newline all the same.
    std::string longname(2000, 'p');
    // Only the pointer is stored, so the string must live until the name is put back. That happens
    // before the ASSERT below, which could leave the test early.
    program_info.name = longname.c_str();
    lines_a.clear();
    logit(3, "mod", 1, "short");
    program_info.name = "tlog";
    ASSERT_EQ(lines_a.size(), 1u);
    EXPECT_EQ(lines_a[0].text.size(), 1023u);
    EXPECT_EQ(lines_a[0].text.back(), '\n');
}

TEST_F(Log, LevelsAreClamped) {
    log_open_callback(emit_a, nullptr, 7, ~0u, LOGOPT_LEVEL);
    // Levels run from 0 to 7: 9 becomes 7 and -4 becomes 0, both in the printed name and in the
    // level handed to the callback.
    logit(9, "m", 1, "high");
    logit(-4, "m", 1, "low");
    log_debug("dbg");
    log_error("err %d", 1);
    EXPECT_EQ(texts(lines_a), (std::vector<std::string>{"DEBUG: high\n", "EMERG: low\n", "DEBUG: dbg\n", "ERROR: err 1\n"}));
    EXPECT_EQ(lines_a[0].level, 7);
    EXPECT_EQ(lines_a[1].level, 0);
}

TEST_F(Log, ChannelsAndLevels) {
    // Target a takes channel bit 1 at every level, target b channel bit 2 up to level 4.
    log_target *a = log_open_callback(emit_a, nullptr, 7, 1, 0);
    log_target *b = log_open_callback(emit_b, nullptr, 4, 2, 0);
    logmsg(3, "m", 1, 2, "to b");
    logmsg(3, "m", 1, 1, "to a");
    logmsg(6, "m", 1, 2, "b below its level");
    // Channel 0 reaches every target and passes the level as well: b stops at 4 and still gets
    // this message of level 7.
    logmsg(7, "m", 1, 0, "everyone");
    EXPECT_EQ(texts(lines_a), (std::vector<std::string>{"to a\n", "everyone\n"}));
    EXPECT_EQ(texts(lines_b), (std::vector<std::string>{"to b\n", "everyone\n"}));
    // Sets whole masks: all channels up to level 2 and none above, so the earlier limit of a to
    // channel 1 is gone.
    log_set_level(a, 2);
    for (int i = 0; i < 8; i++) EXPECT_EQ(a->mask[i], i <= 2 ? ~0u : 0u);
    // Level 99 counts as 7, so bit 4 joins every mask: 2 | 4 = 6 up to level 4, and 4 alone above,
    // where b had nothing.
    log_set_mask(b, 99, 4);
    for (int i = 0; i < 8; i++) EXPECT_EQ(b->mask[i], i <= 4 ? 6u : 4u);
    // Level -1 counts as 0. Bit 4 stays in mask 0 only, and bit 2 keeps its old range up to level
    // 4.
    log_set_mask(b, -1, 4);
    EXPECT_EQ(b->mask[0], 6u);
    EXPECT_EQ(b->mask[1], 2u);
    EXPECT_EQ(b->mask[7], 0u);
}

// Setting one channel's level leaves the other channels' bits where they were.
TEST_F(Log, SetMaskMovesOnlyItsBits) {
    struct step {
        int level;
        uint32_t bits;
        uint32_t want[8];
    };
    const step steps[] = {
        {3, 0x2, {~0u, ~0u, ~0u, ~0u, 0xFFFFFFFDu, 0xFFFFFFFDu, 0xFFFFFFFDu, 0xFFFFFFFDu}},
        {5, 0x2, {~0u, ~0u, ~0u, ~0u, ~0u, ~0u, 0xFFFFFFFDu, 0xFFFFFFFDu}},
        {0, 0x11, {~0u, 0xFFFFFFEEu, 0xFFFFFFEEu, 0xFFFFFFEEu, 0xFFFFFFEEu, 0xFFFFFFEEu, 0xFFFFFFECu,
                   0xFFFFFFECu}},
        {7, 0x10, {~0u, 0xFFFFFFFEu, 0xFFFFFFFEu, 0xFFFFFFFEu, 0xFFFFFFFEu, 0xFFFFFFFEu, 0xFFFFFFFCu,
                   0xFFFFFFFCu}},
    };
    log_target *t = log_open_callback(emit_a, nullptr, 7, ~0u, 0);
    // The steps build on each other, so their order matters. Step one takes bit 2 out of masks 4
    // to 7 and step two puts it back in 4 and 5. Step three clears 0x11 from 1 to 7, which gives
    // 0xEE at the low end, or 0xEC where bit 2 is also missing. Step four restores 0x10 alone.
    for (const step &s : steps) {
        log_set_mask(t, s.level, s.bits);
        for (int i = 0; i < 8; i++) EXPECT_EQ(t->mask[i], s.want[i]) << "level " << s.level << " mask " << i;
    }
}

TEST_F(Log, NewestTargetFirst) {
    // Static because a lambda with captures does not convert to a plain function pointer. It keeps
    // its value when the test is repeated, hence the clear.
    static std::string order;
    order.clear();
    log_open_callback([](log_target *, int, const char *) { order += '1'; }, nullptr, 7, ~0u, 0);
    log_open_callback([](log_target *, int, const char *) { order += '2'; }, nullptr, 7, ~0u, 0);
    logit(3, "m", 1, "x");
    EXPECT_EQ(order, "21");
}

TEST_F(Log, CloseRunsCallbackAndSilences) {
    static int closed = 0;
    closed = 0;
    log_target *t = log_open_callback(emit_a, [](log_target *) { closed++; }, 7, ~0u, 0);
    log_open_callback(emit_b, [](log_target *) { closed++; }, 7, ~0u, 0);
    log_close(t);
    EXPECT_EQ(closed, 1);
    // Runs the callback of the target still open. The one closed before is not called again, so
    // the count is 2 and not 3.
    log_close_all();
    EXPECT_EQ(closed, 2);
    // Once targets have existed, closing the last one means silence; the fallback to stderr holds
    // only before the first is opened.
    testing::internal::CaptureStderr();
    logit(3, "m", 1, "nobody hears this");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_TRUE(lines_a.empty());
    EXPECT_EQ(log_flush_all(), 0);
}

TEST_F(Log, ParseMask) {
    const log_mask_name table[] = {{"sql", 1}, {"rpc", 2}, {"auth", 4}};
    uint32_t mask = 99;
    // The bits of the names are joined: 1 | 4 = 5. The old value 99 must not shine through.
    EXPECT_EQ(log_parse_mask("sql,auth", table, 3, &mask), 0);
    EXPECT_EQ(mask, 5u);
    EXPECT_EQ(log_parse_mask("rpc", table, 3, &mask), 0);
    EXPECT_EQ(mask, 2u);
    // Names match exactly, with case and blanks counted, so "SQL" and " sql" are both unknown.
    EXPECT_EQ(log_parse_mask("rpc,SQL", table, 3, &mask), -1);
    EXPECT_EQ(log_parse_mask("rpc, sql", table, 3, &mask), -1);
    // An empty list is valid and sets the mask to 0 instead of leaving the 2 from before.
    EXPECT_EQ(log_parse_mask("", table, 3, &mask), 0);
    EXPECT_EQ(mask, 0u);
}

TEST_F(Log, FileTargets) {
    char tmpl[] = "/tmp/tnvlogXXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    std::string dir = tmpl, path = dir + "/a.log", link = dir + "/link.log", victim = dir + "/victim";
    // With no umask, the mode checked below can come only from the log's own open call.
    mode_t old = umask(0);
    log_target *t = log_open_file(path.c_str(), 7, ~0u, 0);
    umask(old);
    ASSERT_NE(t, nullptr);
    logit(3, "m", 1, "one");
    log_close(t);
    // Opening the same path again appends, so the first line must still be there at the end.
    t = log_open_file(path.c_str(), 7, ~0u, 0);
    logit(3, "m", 1, "two");
    log_close(t);
    struct stat st;
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    FILE *f = fopen(path.c_str(), "r");
    char buf[64] = {};
    fread(buf, 1, sizeof buf - 1, f);
    fclose(f);
    EXPECT_STREQ(buf, "one\ntwo\n");
    // A planted symbolic link is not followed.
    ASSERT_EQ(symlink(victim.c_str(), link.c_str()), 0);
    EXPECT_EQ(log_open_file(link.c_str(), 7, ~0u, 0), nullptr);
    // The link's goal must not have been created either.
    EXPECT_NE(access(victim.c_str(), F_OK), 0);
    EXPECT_EQ(log_open_file((dir + "/no/such/dir").c_str(), 7, ~0u, 0), nullptr);
    std::string cmd = "rm -rf " + dir;
    ASSERT_EQ(system(cmd.c_str()), 0);
}

TEST_F(Log, StreamTargetWithoutFileWritesNothing) {
    // A null stream still gives a target that can be logged to and closed.
    log_target *t = log_open_fp(nullptr, 7, ~0u, 0);
    ASSERT_NE(t, nullptr);
    logit(3, "m", 1, "void");
    log_close(t);
}

TEST(LogDeathTest, BeforeAnyTargetMessagesGoToStderr) {
    // The threadsafe style starts the program again for this test alone. A plain fork could
    // inherit a process in which targets had already been opened and closed, where the message
    // would be dropped.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            errno = ENOENT;
            logit(3, "mod", 5, "plain %s at %F:%L: %m", "text");
            exit(0);
        },
        testing::ExitedWithCode(0), "^plain text at mod:5: No such file or directory\n$");
}

TEST_F(Log, SyslogTarget) {
    // LOG_PERROR copies each message to stderr, where the test can see it.
    testing::internal::CaptureStderr();
    log_target *t = log_open_syslog("tnvtest", LOG_PERROR, LOG_USER, 7, ~0u, LOGOPT_LEVEL);
    ASSERT_NE(t, nullptr);
    logit(3, "m", 1, "to syslog %d", 7);
    log_close(t);
    std::string err = testing::internal::GetCapturedStderr();
    // Searched for in parts, because the C library decides the rest of the line's layout.
    EXPECT_NE(err.find("tnvtest"), std::string::npos) << err;
    EXPECT_NE(err.find("ERROR: to syslog 7"), std::string::npos) << err;
}
