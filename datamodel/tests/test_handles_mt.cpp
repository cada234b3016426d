// Handle registry under several threads: register, validate and unregister
// interleave on one locked registry (also run under ThreadSanitizer).
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "datamodel/handles.h"

namespace tnv {
namespace {

// Only the registry and the atomic failure counter are shared; objs and mine belong to one thread.
// Workers count mismatches, and the main thread asserts on the total after the joins.
TEST(HandlesMT, RegisterValidateUnregister)
{
    HandleRegistry reg{};
    ASSERT_EQ(HandleInit(&reg, HANDLE_TAG_CURSOR), 0);
    HandleSpinlocking(&reg);
    constexpr int kThreads = 8;
    constexpr int kRounds = 2000;
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; t++) {
        threads.emplace_back([&, t] {
            std::vector<int> objs(16);
            std::vector<handle_t> mine;
            for (int i = 0; i < kRounds; i++) {
                handle_t h;
                if (HandleRegister(&reg, &h, &objs[i % 16]) != 0) {
                    failures++;
                    continue;
                }
                mine.push_back(h);
                if (HandleValidate(&reg, h) != &objs[i % 16])
                    failures++;
                // Right after the push a thread holds at most 9 handles; dropping the oldest
                // brings it back to 8.
                if (mine.size() > 8) {
                    HandleUnregister(&reg, mine.front());
                    mine.erase(mine.begin());
                }
                // Rounds 0, 97, 194 and so on walk every slot. The lock also covers the read of
                // capacity, because other threads are registering meanwhile.
                if (i % 97 == 0) {
                    HandleLock(&reg);
                    for (uint32_t s = 0; s < reg.capacity; s++)
                        (void)reg.slots[s].object;
                    HandleUnLock(&reg);
                }
            }
            for (handle_t h : mine) {
                if (!HandleValidate(&reg, h))
                    failures++;
                HandleUnregister(&reg, h);
            }
            (void)t;
        });
    }
    for (auto &th : threads)
        th.join();
    EXPECT_EQ(failures.load(), 0);
    // Each thread has unregistered what it still held, so no slot may stay in use.
    EXPECT_EQ(reg.freeSlots, reg.capacity);
    // Eight threads with 9 handles each need at most 72 slots at once; the rest of the bound
    // allows for one growth step.
    EXPECT_LE(reg.capacity, kThreads * 9 + HANDLE_STEP);
    HandleDone(&reg);
}

}  // namespace
}  // namespace tnv
