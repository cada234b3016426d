// One ini image shared by threads: every operation takes the image's lock,
// so concurrent look-ups and edits neither race nor lose an edit.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "foundation/tnvcfg.h"

namespace {

// Three writers each count a key of their own up to 300 in one image, committing on the way, while
// three readers look up a key that nobody changes. After the joins the file is loaded again, so
// the final check covers both the edits and the commits that ran between them.
TEST(CfgThreads, SharedImage) {
    char tmpl[] = "/tmp/tnv_cfg_mt_XXXXXX";
    int fd = mkstemp(tmpl);
    ASSERT_GE(fd, 0);
    const char text[] = "[counters]\nbase = 7\n";
    ASSERT_EQ(write(fd, text, sizeof text - 1), static_cast<ssize_t>(sizeof text - 1));
    close(fd);
    tnv::TNV_Cfg *cfg = nullptr;
    ASSERT_EQ(tnv::TNV_Cfg_init(&cfg, tmpl), 0);

    constexpr int kWriters = 3, kReaders = 3, kRounds = 300;
    std::vector<std::thread> threads;
    for (int w = 0; w < kWriters; w++) {
        threads.emplace_back([cfg, w] {
            std::string key = "w" + std::to_string(w);
            for (int i = 1; i <= kRounds; i++) {
                std::string value = std::to_string(i);
                EXPECT_EQ(tnv::TNV_Cfg_write(cfg, "counters", key.c_str(), value.c_str()), 0);
                if (i % 100 == 0) {
                    EXPECT_EQ(tnv::TNV_Cfg_commit(cfg), 0);
                }
            }
        });
    }
    for (int r = 0; r < kReaders; r++) {
        threads.emplace_back([cfg] {
            for (int i = 0; i < kRounds; i++) {
                int32_t n = 0;
                EXPECT_EQ(tnv::TNV_Cfg_getlong(cfg, "counters", "base", &n), 0);
                EXPECT_EQ(n, 7);
                // The cursor is part of the image, so readers move each other's position and no
                // order of entries can be expected here.
                tnv::TNV_Cfg_rewind(cfg);
                while (tnv::TNV_Cfg_nextentry(cfg) == 0) {
                }
            }
        });
    }
    for (auto &t : threads) t.join();
    ASSERT_EQ(tnv::TNV_Cfg_commit(cfg), 0);
    tnv::TNV_Cfg_done(cfg);

    ASSERT_EQ(tnv::TNV_Cfg_init(&cfg, tmpl), 0);
    for (int w = 0; w < kWriters; w++) {
        int32_t n = 0;
        std::string key = "w" + std::to_string(w);
        EXPECT_EQ(tnv::TNV_Cfg_getlong(cfg, "counters", key.c_str(), &n), 0);
        // Each key has one writer, whose last value is 300; a smaller number or a missing key
        // means a lost edit.
        EXPECT_EQ(n, kRounds);
    }
    tnv::TNV_Cfg_done(cfg);
    unlink(tmpl);
}

}  // namespace
