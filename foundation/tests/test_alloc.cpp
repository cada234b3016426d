// Never-failing allocators: zero sizes, and the fatal path (log line, exit 1).
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstring>

#include "foundation/tnvalloc.h"
#include "foundation/tnvlog.h"

// Under ASan a refused allocation must come back as NULL, as it does from
// the system allocator, so that the fatal path can be tested.
extern "C" const char *__asan_default_options() { return "allocator_may_return_null=1"; }

// This program supplies its own fatal-exit hook, as the broker and the agent do.
void tnv::terminate(int status) {
    fprintf(stderr, "custom terminate %d\n", status);
    exit(status + 40);
}

using namespace tnv;

TEST(Alloc, ZeroSizesGiveOneZeroedByte) {
    for (auto [count, size] : {std::pair<size_t, size_t>{0, 8}, {8, 0}, {0, 0}}) {
        unsigned char *p = static_cast<unsigned char *>(s_alloc(count, size));
        ASSERT_NE(p, nullptr);
        EXPECT_EQ(p[0], 0);
        free(p);
    }
}

TEST(Alloc, ZeroFilled) {
    unsigned char *p = static_cast<unsigned char *>(s_alloc(100, 7));
    for (int i = 0; i < 700; i++) ASSERT_EQ(p[i], 0);
    free(p);
}

TEST(Alloc, ReallocToZeroKeepsABlock) {
    char *p = static_cast<char *>(s_alloc(10, 1));
    p = static_cast<char *>(s_realloc(p, 0));
    ASSERT_NE(p, nullptr);
    p = static_cast<char *>(s_realloc(p, 64));
    memset(p, 1, 64);
    free(p);
    char *q = static_cast<char *>(s_realloc(nullptr, 16));
    ASSERT_NE(q, nullptr);
    free(q);
}

TEST(Alloc, Strdup) {
    char *p = s_strdup("hello");
    EXPECT_STREQ(p, "hello");
    free(p);
    p = s_strdup("");
    EXPECT_STREQ(p, "");
    free(p);
}

TEST(AllocDeathTest, ExhaustionLogsAndTerminates) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            log_open_fp(stderr, 7, ~0u, LOGOPT_SOURCE | LOGOPT_LEVEL);
            s_alloc(SIZE_MAX / 2, 4);
        },
        testing::ExitedWithCode(41), "ERROR \\(utalloc:[0-9]+\\): s_alloc: out of memory\ncustom terminate 1");
    EXPECT_EXIT(
        {
            log_open_fp(stderr, 7, ~0u, LOGOPT_SOURCE | LOGOPT_LEVEL);
            void *p = s_alloc(1, 1);
            s_realloc(p, SIZE_MAX - 64);
        },
        testing::ExitedWithCode(41), "ERROR \\(utalloc:[0-9]+\\): s_realloc: out of memory\ncustom terminate 1");
}
