// The dataset cache fed by a small driver operation table of this test:
// results below, at and above the spill threshold, windows at the start,
// middle and end, and failures of the fetch and of the spill files.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "datamodel/dsc.h"
#include "datamodel/errtable.h"
#include "datamodel/srlz.h"
#include "dm_helpers.h"

namespace tnv {
namespace {

using test::cell;

// The result behind a cursor handle: rows 0..rows-1 with values that follow
// from the row number.
struct Result {
    int32_t rows;
    int32_t next;
    int fail_at;   // the fetch that answers TNV_ERR_GENERAL (0: none)
    int fetches;
};
Result g_result;

void fill_row(Dataset *ds, int32_t r, int32_t value)
{
    test::set_val<int32_t>(ds, 0, r, value);
    test::set_lchr(ds, 1, r, "row " + std::to_string(value));
    std::string v = "v" + std::to_string(value % 1000);
    test::set_bytes(ds, 2, r, v.c_str(), v.size() + 1);
    if (value % 7 == 0)
        test::set_null(ds, 3, r);
    else
        test::set_val<double>(ds, 3, r, value * 0.5);
    test::set_wlchr(ds, 4, r, L"w" + std::to_wstring(value));
}

int test_fetch(handle_t, uint16_t max, Dataset *out)
{
    Result &res = g_result;
    if (++res.fetches == res.fail_at)
        return TNV_ERR_GENERAL;
    Coldesc d[5]{};
    d[0].fetchType = CTYPE_SGN32;
    d[1].fetchType = CTYPE_LCHR;
    d[2].fetchType = CTYPE_VCHR;
    d[2].fetchLength = 12;
    d[3].fetchType = CTYPE_FLT64;
    d[4].fetchType = CTYPE_WLCHR;
    int rc = AllocDataset(d, 5, max, out);
    if (rc)
        return rc;
    while (out->nrows < max && res.next < res.rows) {
        fill_row(out, out->nrows, res.next++);
        out->nrows++;
    }
    return 0;
}

DrvOps g_ops{};
DBI g_dbi{DBI_MULTITHREAD, &g_ops};

void check_row(Dataset *ds, int32_t r, int32_t value)
{
    ASSERT_LT(r, ds->nrows);
    EXPECT_EQ(*reinterpret_cast<int32_t *>(cell(ds, 0, r)), value);
    EXPECT_EQ(test::get_lchr(ds, 1, r), "row " + std::to_string(value));
    EXPECT_STREQ(reinterpret_cast<char *>(cell(ds, 2, r)), ("v" + std::to_string(value % 1000)).c_str());
    EXPECT_EQ(ds->cols[3].ind[r], value % 7 == 0 ? IND_NULL : IND_VALUE);
    EXPECT_EQ(test::get_wlchr(ds, 4, r), L"w" + std::to_wstring(value));
}

class Cache : public ::testing::Test {
protected:
    void SetUp() override
    {
        g_ops.Fetch = test_fetch;
        DSC_Init(&dsc);
        ASSERT_EQ(DSC_Open(&dsc), 0);
    }
    void TearDown() override
    {
        Dataset_Done(&ds);
        DSC_Close(&dsc);
    }
    void fill(int32_t rows, int fail_at = 0)
    {
        g_result = Result{rows, 0, fail_at, 0};
        rc = DSC_Fill(&dsc, &g_dbi, 1, &ds, &total);
    }
    DSC dsc{};
    Dataset ds{};
    int32_t total = -1;
    int rc = -1;
};

TEST_F(Cache, ThresholdSizes)
{
    struct Case { int32_t rows; uint32_t state; } cases[] = {
        {0, DSC_OPEN}, {4999, DSC_OPEN}, {5000, DSC_OPEN}, {5001, DSC_SPILLED}, {12345, DSC_SPILLED},
    };
    for (const Case &c : cases) {
        Dataset_Done(&ds);
        DSC_Close(&dsc);
        ASSERT_EQ(DSC_Open(&dsc), 0);
        fill(c.rows);
        ASSERT_EQ(rc, 0) << c.rows;
        EXPECT_EQ(total, c.rows);
        EXPECT_EQ(dsc.state, c.state) << c.rows;
        if (c.state == DSC_OPEN) {
            EXPECT_EQ(ds.nrows, c.rows);
            if (c.rows) {
                check_row(&ds, 0, 0);
                check_row(&ds, c.rows - 1, c.rows - 1);
            }
            long size;
            fseek(dsc.data, 0, SEEK_END);
            size = ftell(dsc.data);
            EXPECT_EQ(size, 0) << "nothing written for " << c.rows;
        } else {
            EXPECT_EQ(ds.nrows, 0);
            EXPECT_EQ(ds.cols, nullptr);
            uint16_t ncols;
            int32_t stored;
            ASSERT_EQ(Dataset_SrlzTotal(dsc.data, &ncols, &stored), 1);
            EXPECT_EQ(stored, c.rows);
        }
    }
}

TEST_F(Cache, Windows)
{
    fill(12345);
    ASSERT_EQ(rc, 0);
    int32_t start = -1;
    struct Case { int32_t row, n, start, rows; } cases[] = {
        {10, 10, 0, 5000},          // clamped at the start
        {6000, 10, 3505, 5000},     // the block sits in the middle of the window
        {6100, 10, 3505, 5000},     // already inside: nothing read
        {12340, 10, 9845, 2500},    // the end: fewer rows than a window
        {12340, 20, 9845, 2500},    // runs past the end: served to the last row
        {100, 3000, 0, 6000},       // a block of 3000 doubles the window
    };
    for (const Case &c : cases) {
        ASSERT_EQ(DSC_SyncWindowPos(&dsc, c.row, c.n, &start, &ds), 0) << c.row;
        EXPECT_EQ(start, c.start) << c.row;
        EXPECT_EQ(ds.nrows, c.rows) << c.row;
        for (int32_t r = c.row; r < c.row + c.n && r < 12345; r++)
            check_row(&ds, r - start, r);
    }
    EXPECT_EQ(DSC_SyncWindowPos(&dsc, 12345, 1, &start, &ds), TNV_ERR_GENERAL);
    EXPECT_EQ(DSC_SyncWindowPos(&dsc, -1, 1, &start, &ds), TNV_ERR_GENERAL);
}

TEST_F(Cache, EveryRowReadsBack)
{
    fill(5001);
    ASSERT_EQ(rc, 0);
    int32_t start = -1;
    for (int32_t row = 0; row < 5001; row += 250) {
        ASSERT_EQ(DSC_SyncWindowPos(&dsc, row, 250, &start, &ds), 0);
        for (int32_t r = row; r < row + 250 && r < 5001; r++)
            check_row(&ds, r - start, r);
    }
}

TEST_F(Cache, FetchFailureIsPassedOn)
{
    fill(12345, 40);  // fails after 39 batches: 7800 rows in the files
    EXPECT_EQ(rc, TNV_ERR_GENERAL);
    EXPECT_EQ(total, 7800);
    EXPECT_EQ(dsc.state, DSC_SPILLED);
    fill(100);
    EXPECT_EQ(rc, TNV_ERR_GENERAL);  // a cache is filled once per opening
}

TEST_F(Cache, ShortWriteIsAFailure)
{
    FILE *full = fopen("/dev/full", "w+");
    if (!full)
        GTEST_SKIP() << "no /dev/full";
    fclose(dsc.data);
    dsc.data = full;
    fill(6000);
    EXPECT_EQ(rc, TNV_ERR_GENERAL);
    EXPECT_EQ(dsc.state, DSC_OPEN);
    EXPECT_GT(ds.nrows, 5000);  // the rows stay where they were
}

TEST(CacheArgs, StateAndArguments)
{
    DSC dsc;
    DSC_Init(&dsc);
    EXPECT_EQ(dsc.window, 5000u);
    Dataset ds{};
    int32_t total, start = -1;
    EXPECT_EQ(DSC_Fill(&dsc, &g_dbi, 1, &ds, &total), TNV_ERR_GENERAL);  // not open
    EXPECT_EQ(DSC_SyncWindowPos(&dsc, 0, 1, &start, &ds), TNV_ERR_GENERAL);
    ASSERT_EQ(DSC_Open(&dsc), 0);
    EXPECT_EQ(DSC_Fill(&dsc, &g_dbi, 1, nullptr, &total), TNV_ERR_GENERAL);
    EXPECT_EQ(DSC_SyncWindowPos(&dsc, 0, 1, &start, &ds), TNV_ERR_GENERAL);  // nothing spilled
    DrvOps empty{};
    DBI none{0, &empty};
    EXPECT_EQ(DSC_Fill(&dsc, &none, 1, &ds, &total), TNV_ERR_GENERAL);
    DSC_Close(&dsc);
    EXPECT_EQ(dsc.state, DSC_CLOSED);
}

}  // namespace
}  // namespace tnv
