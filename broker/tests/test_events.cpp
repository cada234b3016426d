// Timers with an injected clock, and self-pipe events and signals through
// the real RPC main loop (in child processes, since the loop never returns).
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include "broker/callout.h"
#include "broker/pipevt.h"
#include "broker/tests/rbtest.h"

using namespace tnv;
using tnvtest::LogCapture;

namespace {

// Drives the callout table with a settable time and a recording alarm function, then runs pipe
// events, signals and one real alarm through the RPC main loop. In the first group a test installs
// callbacks, moves fake_now with tick(), and compares what record() noted and which alarm was
// asked for last. In the second group the work is done in an EXPECT_EXIT child, whose status
// carries the result: 0 is success and other numbers tell where it failed.
int64_t fake_now;
int64_t fake_clock() { return fake_now; }
std::vector<unsigned> alarms;
// Takes the place of alarm(): notes the seconds asked for, where 0 means cancel, and answers that
// no earlier alarm was pending.
unsigned fake_alarm(unsigned s) {
    alarms.push_back(s);
    return 0;
}

struct Fired {
    std::vector<std::pair<int64_t, int32_t>> runs;  // (time, elapsed)
    // What record() returns to the table: 0 keeps the timer, non-zero drops it.
    int answer = 0;
};
// Stores the fake time beside the elapsed seconds it was given, so a test can check both when a
// callback ran and how long it was told it had waited.
int record(int32_t elapsed, void *arg) {
    auto *f = static_cast<Fired *>(arg);
    f->runs.push_back({fake_now, elapsed});
    return f->answer;
}

class Callouts : public ::testing::Test {
protected:
    // The fakes go in before the reset, so the reset already works on them. The second clear drops
    // whatever alarm calls the reset made.
    void SetUp() override {
        fake_now = 1000;
        alarms.clear();
        callout_set_clock(fake_clock);
        callout_set_alarm(fake_alarm);
        callout_reset();
        alarms.clear();
    }
    // The table is emptied while the fakes are still in place, so the reset cannot touch the real
    // alarm.
    void TearDown() override {
        callout_reset();
        callout_set_clock(nullptr);
        callout_set_alarm(nullptr);
    }
    // What the alarm event does when SIGALRM arrives at time t.
    void tick(int64_t t) {
        fake_now = t;
        callout_sigalrm(nullptr, 0);
    }
};

}  // namespace

// Linger is due at 1060, 1120 and 1180, watchdog at 1090 and 1180. Each alarm covers the gap to
// the nearest due time: 30, 30, then 60 from 1120 to 1180, where both run and each is told its own
// interval.
TEST_F(Callouts, TwoTicksEachToldItsOwnElapsedTime) {
    Fired linger, watchdog;
    int a = callout_install(record, 60, &linger);
    int b = callout_install(record, 90, &watchdog);
    EXPECT_EQ(0, a);
    EXPECT_EQ(1, b);
    EXPECT_EQ(60u, alarms.back());
    tick(1060);
    EXPECT_EQ(30u, alarms.back());  // 90 - 60
    tick(1090);
    EXPECT_EQ(30u, alarms.back());
    tick(1120);
    EXPECT_EQ(60u, alarms.back());
    tick(1180);
    using R = std::vector<std::pair<int64_t, int32_t>>;
    EXPECT_EQ((R{{1060, 60}, {1120, 60}, {1180, 60}}), linger.runs);
    EXPECT_EQ((R{{1090, 90}, {1180, 90}}), watchdog.runs);
}

TEST_F(Callouts, LateAlarmTellsTheWholeTime) {
    Fired f;
    callout_install(record, 60, &f);
    tick(1075);  // the alarm came 15 seconds late
    ASSERT_EQ(1u, f.runs.size());
    EXPECT_EQ(75, f.runs[0].second);
    // The next interval counts from the run at 1075, not from the due time of 1060, so the alarm
    // is 60 and not 45.
    EXPECT_EQ(60u, alarms.back());
}

// At 1050 the first timer has 10 seconds left, so the alarm is shortened to 10. At 1060 the later
// timer has used 10 of its 60 seconds, which leaves 50; it runs at 1110 and is told 60, not 110.
TEST_F(Callouts, InstallLaterIsNotChargedForEarlierTime) {
    Fired first, later;
    callout_install(record, 60, &first);
    fake_now = 1050;
    callout_install(record, 60, &later);
    EXPECT_EQ(10u, alarms.back());
    tick(1060);
    EXPECT_EQ(1u, first.runs.size());
    EXPECT_TRUE(later.runs.empty());
    EXPECT_EQ(50u, alarms.back());
    tick(1110);
    ASSERT_EQ(1u, later.runs.size());
    EXPECT_EQ(60, later.runs[0].second);
}

TEST_F(Callouts, OneShotSixthTimerAndEmptyTable) {
    Fired once;
    once.answer = 1;
    int slot = callout_install(record, 5, &once);
    tick(1005);
    tick(1010);
    EXPECT_EQ(1u, once.runs.size());  // a non-zero answer drops the timer
    EXPECT_EQ(0u, alarms.back());     // nothing left: alarm cancelled
    // A null new action makes sigaction() only read the current handler.
    struct sigaction sa;
    sigaction(SIGALRM, nullptr, &sa);
    EXPECT_EQ(SIG_IGN, sa.sa_handler);
    EXPECT_EQ(-1, callout_update());

    LogCapture log;
    Fired keep[CALLOUT_SLOTS];
    for (int i = 0; i < CALLOUT_SLOTS; i++)
        EXPECT_EQ(i, callout_install(record, 100 + i, &keep[i]));
    sigaction(SIGALRM, nullptr, &sa);
    EXPECT_EQ(callout_defhandler, sa.sa_handler);
    EXPECT_EQ(-1, callout_install(record, 10, &once));
    EXPECT_TRUE(log.contains("unable to install interval timer"));
    for (int i = 0; i < CALLOUT_SLOTS; i++)
        EXPECT_EQ(0, callout_remove(i));
    // Neither number names an installed timer at this point, so both removals are refused.
    EXPECT_EQ(-1, callout_remove(5));
    EXPECT_EQ(-1, callout_remove(-1));
    EXPECT_EQ(0u, alarms.back());
    (void)slot;
}

// The clock steps from 1000 back to 900. The callback is not run with -100 seconds, and the alarm
// is set to a full 60, not to the 160 seconds up to the old due time.
TEST_F(Callouts, ClockGoingBackFiresNothing) {
    Fired f;
    callout_install(record, 60, &f);
    tick(900);
    EXPECT_TRUE(f.runs.empty());
    EXPECT_EQ(60u, alarms.back());
}

TEST_F(Callouts, HandlerNullStopsTheAlarm) {
    Fired f;
    callout_install(record, 60, &f);
    callout_sethandler(nullptr);
    EXPECT_EQ(0u, alarms.back());
    struct sigaction sa;
    sigaction(SIGALRM, nullptr, &sa);
    EXPECT_EQ(SIG_IGN, sa.sa_handler);
}

namespace {

// Filled by count() inside the loop. When calls reaches expect, the finish event is set, and its
// handler checks the values and ends the child.
struct Counter {
    int calls = 0;
    std::vector<int> values;
    int expect = 0;
    TNVRPC_svc_transport *finish = nullptr;
};

void count(void *arg, int value) {
    auto *c = static_cast<Counter *>(arg);
    c->calls++;
    c->values.push_back(value);
    // Equality sets finish once only. With expect left at 0 it is never set, since calls is
    // already 1 here.
    if (c->calls == c->expect)
        svcevent_set(c->finish);
}

}  // namespace

class EventLoop : public ::testing::Test {
protected:
    // This style starts the test program afresh for the child instead of running the statement
    // straight after a fork.
    void SetUp() override { ::testing::FLAGS_gtest_death_test_style = "threadsafe"; }
};

TEST_F(EventLoop, OneHandlerCallPerByte) {
    EXPECT_EXIT(
        {
            static Counter c;
            c.expect = 5;
            TNVRPC_svc_transport *ev = svcevent_create(count, &c);
            c.finish = svcevent_create(
                [](void *arg, int) {
                    auto *cc = static_cast<Counter *>(arg);
                    // The five wake-ups are queued before the loop starts and none may be merged.
                    // A plain set arrives as 0, a raise as its own value.
                    _exit(cc->calls == 5 && cc->values == std::vector<int>{0, 0, 0, 42, 0} ? 0 : 10 + cc->calls);
                },
                &c);
            if (!ev || !c.finish)
                _exit(2);
            for (int i = 0; i < 3; i++)
                svcevent_set(ev);
            svcevent_raise(ev, 42);
            svcevent_set(ev);
            TNVRPC_svc_run();
            _exit(3);
        },
        ::testing::ExitedWithCode(0), "");
}

TEST_F(EventLoop, SignalsBackToBackAreBothHandled) {
    EXPECT_EXIT(
        {
            static Counter c;
            c.expect = 3;
            TNVRPC_svc_transport *ev = svcevent_create(count, &c);
            c.finish = svcevent_create(
                [](void *arg, int) {
                    auto *cc = static_cast<Counter *>(arg);
                    // A process that sends itself an unblocked signal gets it before kill()
                    // returns, so the second SIGTERM is not merged with the first and the order is
                    // fixed.
                    _exit(cc->values == std::vector<int>{SIGTERM, SIGHUP, SIGTERM} ? 0 : 10 + cc->calls);
                },
                &c);
            if (svcevent_catch_signal(ev, SIGTERM) != 0 || svcevent_catch_signal(ev, SIGHUP) != 0)
                _exit(2);
            errno = 1234;
            kill(getpid(), SIGTERM);
            kill(getpid(), SIGHUP);
            kill(getpid(), SIGTERM);
            if (errno != 1234)
                _exit(4);  // the handler keeps errno
            TNVRPC_svc_run();
            _exit(3);
        },
        ::testing::ExitedWithCode(0), "");
}

// By default SIGUSR1 would end the child, so status 0 also shows that the signal stays caught
// after its event is gone.
TEST_F(EventLoop, DestroyedEventIgnoresItsSignal) {
    EXPECT_EXIT(
        {
            static Counter c;
            TNVRPC_svc_transport *ev = svcevent_create(count, &c);
            svcevent_catch_signal(ev, SIGUSR1);
            svcevent_destroy(ev);
            kill(getpid(), SIGUSR1);  // caught, but goes nowhere
            _exit(c.calls == 0 && svcevent_set(nullptr) == -1 ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

namespace {
int64_t started;
int real_tick(int32_t elapsed, void *) {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    // Both times are cut to whole seconds, so the difference can be almost a second off; the range
    // 1 to 3 leaves room for that and for a slow machine.
    int64_t waited = ts.tv_sec - started;
    _exit(elapsed == 1 && waited >= 1 && waited <= 3 ? 0 : 10 + elapsed);
}
}  // namespace

TEST_F(EventLoop, RealAlarmThroughTheMainLoop) {
    EXPECT_EXIT(
        {
            struct timespec ts;
            clock_gettime(CLOCK_MONOTONIC, &ts);
            started = ts.tv_sec;
            if (callout_install(real_tick, 1, nullptr) != 0)
                _exit(2);
            TNVRPC_svc_run();
            _exit(3);
        },
        ::testing::ExitedWithCode(0), "");
}

namespace {
int replaced_runs;
int replacement(int32_t, void *) {
    replaced_runs++;
    return 0;
}
// Frees its own slot while the table is still running it, then puts another callback there. The
// table must act on the answer 1 only for the timer that gave it.
int replace_self(int32_t, void *arg) {
    int slot = *static_cast<int *>(arg);
    callout_remove(slot);
    // Reinstalled into the same slot; the non-zero answer must not drop it.
    EXPECT_EQ(slot, callout_install(replacement, 10, nullptr));
    return 1;
}
}  // namespace

TEST_F(Callouts, CallbackReplacingItsOwnTimer) {
    static int slot;
    // The slot goes in by address because its number is known only after the install returns.
    slot = callout_install(replace_self, 5, &slot);
    tick(1005);
    EXPECT_EQ(10u, alarms.back());
    tick(1015);
    EXPECT_EQ(1, replaced_runs);
}

namespace {
Fired installed_by_callback;
int install_another(int32_t, void *) {
    callout_install(record, 30, &installed_by_callback);
    return 1;  // one shot
}
}  // namespace

TEST_F(Callouts, InstallWhoseCatchUpRunsACallbackThatInstalls) {
    // An install first brings the table up to date; a callback that runs
    // then and installs a timer of its own must not lose it to the install
    // that made it run.
    installed_by_callback = Fired{};
    Fired outer;
    EXPECT_EQ(0, callout_install(install_another, 10, nullptr));
    fake_now = 1010;  // due, but no alarm event yet
    // The first timer is due at 1010, so this install runs install_another(), whose timer falls
    // due at 1040. The timer installed here is due at 1050, and the two need separate slots.
    int slot = callout_install(record, 40, &outer);
    EXPECT_NE(-1, slot);
    tick(1040);
    tick(1050);
    ASSERT_EQ(1u, installed_by_callback.runs.size());
    EXPECT_EQ(1040, installed_by_callback.runs[0].first);
    ASSERT_EQ(1u, outer.runs.size());
    EXPECT_EQ(1050, outer.runs[0].first);
}
