// Memory pools: chunk take-over, alignment, mpl_free marks, and a random
// sequence of operations checked against a simple model (run under ASan, a
// use of a released chunk shows up at once).
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "foundation/mpl.h"
#include "foundation/tnvlog.h"

using namespace tnv;

namespace {

// Stands for the start of a chunk's header. The pool's chunk pointer is cast to it, so the order
// and types of the fields must match those in the pool code.
struct chunk_view {
    chunk_view *prev;
    char *end;
};

// Follows prev from the current chunk to the oldest; a pool without a chunk gives 0.
int chunk_count(const mpl_pool &p) {
    int n = 0;
    for (auto *c = static_cast<const chunk_view *>(p.chunk); c; c = c->prev) n++;
    return n;
}

bool aligned(const void *p) { return reinterpret_cast<uintptr_t>(p) % 16 == 0; }

// The growing object lies between base and next, and limit is the end of the current chunk. A
// failing ASSERT leaves only this helper, so the calling test goes on.
void check_invariant(const mpl_pool &p) {
    if (!p.chunk) return;
    ASSERT_LE(p.base, p.next);
    ASSERT_LE(p.next, p.limit);
    ASSERT_EQ(p.limit, static_cast<const chunk_view *>(p.chunk)->end);
}

}  // namespace

TEST(Mpl, EmptyPoolHasNoChunk) {
    mpl_pool p;
    mpl_init(&p);
    EXPECT_EQ(p.chunk, nullptr);
    EXPECT_EQ(p.base, nullptr);
    // Destroying a pool that never took a chunk must work too.
    mpl_destroy(&p);
    EXPECT_EQ(p.chunk, nullptr);
}

TEST(Mpl, AllocThenFinishStartsNextObjectSixteenLater) {
    mpl_pool p;
    mpl_init(&p);
    char *a = static_cast<char *>(mpl_alloc(&p, 5));
    EXPECT_EQ(mpl_finish(&p), a);
    char *b = static_cast<char *>(mpl_getmem(&p, 1));
    // The 5 bytes are rounded up to 16, which is where the next object begins.
    EXPECT_EQ(b, a + 16);
    EXPECT_TRUE(aligned(a));
    EXPECT_TRUE(aligned(b));
    mpl_destroy(&p);
}

TEST(Mpl, GrowDoesNotRoundFinish2ReportsLength) {
    mpl_pool p;
    mpl_init(&p);
    char *x = static_cast<char *>(mpl_grow(&p, "abc", 3));
    char *y = static_cast<char *>(mpl_grow(&p, "de", 2));
    // Appended bytes follow each other without a gap, as the parts of one object must.
    EXPECT_EQ(y, x + 3);
    EXPECT_EQ(mpl_object_size(&p), 5u);
    size_t len = 0;
    char *obj = static_cast<char *>(mpl_finish2(&p, &len));
    EXPECT_EQ(len, 5u);
    EXPECT_EQ(std::string(obj, 5), "abcde");
    // Only finishing rounds up: the reported length stays 5 while the next object starts at 16.
    EXPECT_EQ(p.base, obj + 16);
    mpl_destroy(&p);
}

TEST(Mpl, SoleObjectMovingToLargerChunkFreesOldChunk) {
    mpl_pool p;
    mpl_init(&p);
    std::string expect;
    // The object outgrows its chunk on the way and has to move. It is alone there, so the old
    // chunk is released and the count never reaches 2. Its address may change with each append,
    // which is why the bytes are compared only after the finish.
    for (int i = 0; i < 6000; i++) {
        char c = static_cast<char>('a' + i % 26);
        mpl_grow(&p, &c, 1);
        expect += c;
        ASSERT_EQ(chunk_count(p), 1) << "at byte " << i;
    }
    size_t len;
    char *obj = static_cast<char *>(mpl_finish2(&p, &len));
    ASSERT_EQ(std::string(obj, len), expect);
    mpl_destroy(&p);
}

TEST(Mpl, ObjectMovingAwayFromClosedOnesKeepsTheirChunk) {
    mpl_pool p;
    mpl_init(&p);
    char *first = static_cast<char *>(mpl_getmem(&p, 100));
    memset(first, 'x', 100);
    std::vector<char> big(5000, 'y');
    mpl_grow(&p, big.data(), big.size());
    // The closed object cannot move, as the caller holds its address, so its chunk stays behind
    // the new one.
    EXPECT_EQ(chunk_count(p), 2);
    EXPECT_EQ(std::string(first, 100), std::string(100, 'x'));
    EXPECT_EQ(std::string(p.base, 5000), std::string(5000, 'y'));
    mpl_destroy(&p);
}

TEST(Mpl, ExactFitTakesNewChunk) {
    mpl_pool p;
    mpl_init(&p);
    mpl_grow(&p, "a", 1);
    // Exactly the bytes left in the chunk. Filling it to the brim must lead to a larger one, so
    // that next stays below limit after an append.
    size_t room = static_cast<size_t>(p.limit - p.next);
    std::vector<char> fill(room, 'z');
    mpl_grow(&p, fill.data(), fill.size());
    EXPECT_LT(p.next, p.limit);
    mpl_destroy(&p);
}

TEST(Mpl, FreeMarks) {
    mpl_pool p;
    mpl_init(&p);
    void *first = mpl_getmem(&p, 10);
    for (int i = 0; i < 50; i++) mpl_getmem(&p, 1000);
    EXPECT_GT(chunk_count(p), 1);
    // The first object: everything after it goes, its own chunk stays.
    mpl_free(&p, first);
    EXPECT_EQ(chunk_count(p), 1);
    // The freed address becomes the start of the next object, so a mark can be used again and
    // again.
    EXPECT_EQ(p.base, first);
    EXPECT_EQ(p.next, first);
    // NULL drops only the unfinished object.
    void *a = mpl_getmem(&p, 32);
    mpl_grow(&p, "pending", 7);
    mpl_free(&p, nullptr);
    EXPECT_EQ(p.next, p.base);
    // The finished 32 bytes stay, and 32 is already a multiple of 16, so no padding follows them.
    EXPECT_EQ(p.base, static_cast<char *>(a) + 32);
    // A pointer of no chunk empties the pool.
    int outside;
    mpl_free(&p, &outside);
    EXPECT_EQ(p.chunk, nullptr);
    EXPECT_EQ(chunk_count(p), 0);
    mpl_getmem(&p, 8);  // usable again
    mpl_destroy(&p);
}

// An empty object used as a mark, finished where a chunk starts: growing
// past that chunk must not drop it, and freeing the mark must keep what
// came before it (here an object in the first chunk).
TEST(Mpl, EmptyObjectAtChunkStartIsAMark) {
    mpl_pool p;
    mpl_init(&p);
    char *live = static_cast<char *>(mpl_getmem(&p, 64));
    memset(live, 'L', 64);
    std::vector<char> big(5000, 'b');
    mpl_grow(&p, big.data(), big.size());  // into a second chunk
    ASSERT_EQ(chunk_count(p), 2);
    char *first_of_b = static_cast<char *>(mpl_finish(&p));
    // Takes the pool back to the start of the second chunk with nothing in it. The finish that
    // follows closes an object of no bytes at that very address.
    mpl_free(&p, first_of_b);  // back to the second chunk's start
    char *mark = static_cast<char *>(mpl_finish(&p));
    std::vector<char> bigger(20000, 'c');
    // The second chunk now holds no bytes, yet the mark points into it. Were it released as the
    // chunk of a sole moving object, freeing the mark would find no chunk and empty the whole
    // pool, live object included.
    mpl_grow(&p, bigger.data(), bigger.size());  // past the second chunk
    mpl_finish(&p);
    mpl_free(&p, mark);
    ASSERT_NE(p.chunk, nullptr);
    EXPECT_EQ(p.base, mark);
    EXPECT_EQ(std::string(live, 64), std::string(64, 'L'));
    // The third chunk is gone; the first and the marked second remain.
    EXPECT_EQ(chunk_count(p), 2);
    mpl_destroy(&p);
}

TEST(Mpl, NewchunkForByteAppenders) {
    mpl_pool p;
    mpl_init(&p);
    std::string expect;
    for (int i = 0; i < 10000; i++) {
        // Writing through next skips the pool's own check, so a chunk with a free byte must be
        // there first. The call may move the object, so next and base have to be read again after
        // it.
        if (!p.chunk || p.next >= p.limit) mpl_newchunk(&p, 1);
        *p.next++ = static_cast<char>(i);
        expect += static_cast<char>(i);
    }
    EXPECT_EQ(std::string(p.base, mpl_object_size(&p)), expect);
    mpl_destroy(&p);
}

// A random sequence of pool operations against a model: every closed
// object keeps its bytes until it is released, every object is 16-aligned,
// the growing object holds exactly what was appended.
TEST(Mpl, RandomSequenceMatchesModel) {
    // A fixed seed repeats the same sequence in each run, so a failing step can be reached again.
    std::mt19937 rng(12345);
    for (int round = 0; round < 20; round++) {
        mpl_pool p;
        mpl_init(&p);
        struct obj {
            char *addr;
            std::string bytes;
        };
        // The model: closed objects in the order they were finished, each with its address and
        // expected bytes, and beside them the bytes of the unfinished one.
        std::vector<obj> closed;
        std::string growing;
        for (int step = 0; step < 2000; step++) {
            int op = static_cast<int>(rng() % 100);
            if (op < 40) {
                // One append in three may reach 5999 bytes and force a new chunk; the others stay
                // below 40. Zero bytes are allowed.
                size_t n = rng() % 3 == 0 ? rng() % 6000 : rng() % 40;
                std::string data(n, '\0');
                for (auto &c : data) c = static_cast<char>(rng());
                char *at = static_cast<char *>(mpl_grow(&p, data.data(), n));
                ASSERT_EQ(at, p.next - n);
                growing += data;
            } else if (op < 55) {
                size_t n = rng() % 200;
                size_t before = growing.size();
                char *at = static_cast<char *>(mpl_alloc(&p, n));
                // The new room starts where the growing object ended, even when that is not a
                // multiple of 16.
                ASSERT_EQ(at, p.base + before);
                std::string fill(n, static_cast<char>('A' + n % 26));
                memcpy(at, fill.data(), n);
                growing += fill;
                size_t now = mpl_object_size(&p);
                ASSERT_GE(now, growing.size());
                // The end is rounded up, not the request: 3 bytes grown and 5 allocated make 8,
                // which becomes 16 with 8 bytes of padding.
                ASSERT_LT(now - growing.size(), 16u);
                ASSERT_TRUE(aligned(p.next));
                // The padding now belongs to the object, so the model takes over whatever bytes it
                // holds.
                growing.append(p.base + growing.size(), now - growing.size());  // padding
            } else if (op < 80) {
                size_t len;
                char *addr = static_cast<char *>(mpl_finish2(&p, &len));
                ASSERT_TRUE(aligned(addr));
                ASSERT_EQ(len, growing.size());
                // An empty object is a mark: freeing it releases only what
                // came after it.
                closed.push_back({addr, growing});
                growing.clear();
                ASSERT_TRUE(aligned(p.base));
            } else if (op < 88) {
                size_t n = rng() % 100;
                size_t before = growing.size();
                char *addr = static_cast<char *>(mpl_getmem(&p, n));
                ASSERT_TRUE(aligned(addr));
                std::string fill(n, static_cast<char>('0' + n % 10));
                // getmem closes the growing object together with the new bytes and returns the
                // start of the whole, so the fill goes behind what was there.
                memcpy(addr + before, fill.data(), n);
                closed.push_back({addr, growing + fill});
                growing.clear();
            } else if (op < 92) {
                mpl_free(&p, nullptr);
                growing.clear();
            } else if (op < 97 && !closed.empty()) {
                size_t k = rng() % closed.size();
                mpl_free(&p, closed[k].addr);
                // Releasing object k releases all that were closed after it, and objects 0 to k-1
                // must survive. With k = 0 the model is empty.
                closed.resize(k);
                growing.clear();
                ASSERT_EQ(p.base, p.next);
            } else if (op < 99) {
                // May move the growing object but not change it, so the model stays as it is.
                // Steps 92 to 96 also end up here while nothing is closed.
                mpl_newchunk(&p, rng() % 10000);
            } else {  // NOLINT
                // The same pool is used on without another init.
                mpl_destroy(&p);
                closed.clear();
                growing.clear();
            }
            check_invariant(p);
            if (p.chunk) {
                ASSERT_EQ(mpl_object_size(&p), growing.size()) << "step " << step << " op " << op;
                ASSERT_TRUE(memcmp(p.base, growing.data(), growing.size()) == 0) << "step " << step << " op " << op;
            }
            // Every closed object is compared after every step, so damage shows at the step that
            // caused it.
            for (size_t i = 0; i < closed.size(); i++)
                ASSERT_TRUE(memcmp(closed[i].addr, closed[i].bytes.data(), closed[i].bytes.size()) == 0)
                    << "object " << i << " of " << closed.size() << " step " << step << " op " << op;
        }
        mpl_destroy(&p);
    }
}

TEST(MplDeathTest, ExhaustionLogsAndTerminates) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The request is larger than any allocation can be. The child's log goes to stderr, where the
    // pattern is matched; its digits stand for a source line that may change. The process must end
    // with status 1 instead of returning null to the caller.
    EXPECT_EXIT(
        {
            log_open_fp(stderr, 7, ~0u, LOGOPT_SOURCE | LOGOPT_LEVEL);
            mpl_pool p;
            mpl_init(&p);
            mpl_alloc(&p, SIZE_MAX / 2 + 10);
        },
        testing::ExitedWithCode(1), "ERROR \\(mpl:[0-9]+\\): out of memory");
}
