// Detached threads and bounded semaphores.
#include <gtest/gtest.h>

#include <pthread.h>
#include <unistd.h>

#include <atomic>

#include "foundation/tnvthread.h"

using namespace tnv;

// Tests the semaphore count first as plain state and then as the means of waking and awaiting
// detached threads. Such threads cannot be joined, so whoever starts one passes a struct from its
// own stack and waits on a semaphore inside it before the struct goes away. A thread therefore
// signals only after its last write to that struct. Short sleeps serve to show that something has
// not happened.
TEST(Sema, SignalAtMaximumIsLost) {
    TNV_sema s;
    // The arguments are the initial count and the maximum.
    ASSERT_EQ(TNV_sema_init(&s, 0, 1), 0);
    EXPECT_EQ(TNV_sema_signal(&s), 0);
    EXPECT_EQ(TNV_sema_signal(&s), 0);
    EXPECT_EQ(s.count, 1);
    EXPECT_EQ(TNV_sema_wait(&s), 0);
    EXPECT_EQ(s.count, 0);

    // The second wait blocks until the next signal.
    struct ctx {
        TNV_sema *s;
        std::atomic<bool> passed{false};
        TNV_sema done;
    } c;
    c.s = &s;
    TNV_sema_init(&c.done, 0, 1);
    ASSERT_NE(TNV_thread_create(
                  [](void *p) -> void * {
                      auto *c = static_cast<ctx *>(p);
                      TNV_sema_wait(c->s);
                      c->passed = true;
                      TNV_sema_signal(&c->done);
                      return nullptr;
                  },
                  0, &c),
              0u);
    // Gives the thread time to reach its wait. A slow start cannot fail the check, because passed
    // stays false until the signal below.
    usleep(50 * 1000);
    EXPECT_FALSE(c.passed);
    TNV_sema_signal(&s);
    TNV_sema_wait(&c.done);
    EXPECT_TRUE(c.passed);
    TNV_sema_done(&c.done);
    TNV_sema_done(&s);
}

TEST(Sema, InitialCountPassesWithoutBlocking) {
    TNV_sema s;
    ASSERT_EQ(TNV_sema_init(&s, 2, 5), 0);
    EXPECT_EQ(TNV_sema_wait(&s), 0);
    EXPECT_EQ(TNV_sema_wait(&s), 0);
    EXPECT_EQ(s.count, 0);
    // Ten signals from zero stop at the maximum of 5; the other five are dropped.
    for (int i = 0; i < 10; i++) TNV_sema_signal(&s);
    EXPECT_EQ(s.count, 5);
    TNV_sema_done(&s);
}

TEST(Sema, ProducersAndConsumers) {
    struct ctx {
        TNV_sema items, finished;
        std::atomic<int> consumed{0};
    } c;
    // The maximum lies far above the 4 * 500 = 2000 signals sent. A dropped signal would leave a
    // consumer waiting forever.
    TNV_sema_init(&c.items, 0, 1000000);
    TNV_sema_init(&c.finished, 0, 100);
    const int threads = 4, per = 500;
    for (int i = 0; i < threads; i++)
        TNV_thread_create(
            [](void *p) -> void * {
                auto *c = static_cast<ctx *>(p);
                // per is a compile-time constant, so the lambda needs no capture and still
                // converts to a plain function pointer.
                for (int k = 0; k < per; k++) {
                    TNV_sema_wait(&c->items);
                    c->consumed++;
                }
                TNV_sema_signal(&c->finished);
                return nullptr;
            },
            0, &c);
    for (int k = 0; k < threads * per; k++) TNV_sema_signal(&c.items);
    for (int i = 0; i < threads; i++) TNV_sema_wait(&c.finished);
    EXPECT_EQ(c.consumed, threads * per);
    TNV_sema_done(&c.items);
    TNV_sema_done(&c.finished);
}

namespace {

struct stack_probe {
    TNV_sema done;
    size_t size = 0;
    bool detached = false;
};

void *probe(void *p) {
    auto *s = static_cast<stack_probe *>(p);
    pthread_attr_t a;
    // Reads the attributes the running thread really has, not those requested. The call
    // initialises the object, which is destroyed below.
    pthread_getattr_np(pthread_self(), &a);
    pthread_attr_getstacksize(&a, &s->size);
    int state;
    pthread_attr_getdetachstate(&a, &state);
    s->detached = state == PTHREAD_CREATE_DETACHED;
    pthread_attr_destroy(&a);
    // Must come last: run_probe may return as soon as it wakes, and the struct lives on its stack.
    TNV_sema_signal(&s->done);
    return nullptr;
}

size_t run_probe(size_t stacksize) {
    stack_probe s;
    TNV_sema_init(&s.done, 0, 1);
    EXPECT_NE(TNV_thread_create(probe, stacksize, &s), 0u);
    TNV_sema_wait(&s.done);
    TNV_sema_done(&s.done);
    EXPECT_TRUE(s.detached);
    return s.size;
}

}  // namespace

TEST(Thread, StackSizeZeroAlwaysMeansDefault) {
    size_t deflt = run_probe(0);
    EXPECT_GT(deflt, 0u);
    size_t big = 16 * deflt;  // far larger, so the C library never reuses its cached stack for a default one
    EXPECT_GE(run_probe(big), big);
    // After a thread with a large stack, 0 and a refused size are the default again.
    EXPECT_EQ(run_probe(0), deflt);
    EXPECT_EQ(run_probe(1), deflt);
}

TEST(Thread, ExitEndsTheThread) {
    struct ctx {
        TNV_sema done;
        bool after = false;
    } c;
    TNV_sema_init(&c.done, 0, 1);
    TNV_thread_create(
        [](void *p) -> void * {
            auto *c = static_cast<ctx *>(p);
            TNV_sema_signal(&c->done);
            TNV_thread_exit(nullptr);
            // Reached only if TNV_thread_exit returned.
            c->after = true;
            return nullptr;
        },
        0, &c);
    TNV_sema_wait(&c.done);
    usleep(20 * 1000);
    EXPECT_FALSE(c.after);
    TNV_sema_done(&c.done);
}
