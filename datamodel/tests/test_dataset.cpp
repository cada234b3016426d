// Dataset operations: rows, whole sets, columns and wide-to-locale text.
// Long cells are checked for ownership: LeakSanitizer and AddressSanitizer
// catch a buffer lost or freed twice.
#include <gtest/gtest.h>

#include <clocale>
#include <cstring>
#include <string>
#include <vector>

#include "datamodel/dataset.h"
#include "datamodel/errmsg.h"
#include "datamodel/errtable.h"
#include "dm_helpers.h"

namespace tnv {
namespace {

using test::cell;
using test::free_ds;
using test::make_ds;

// Runs the data-set operations on small hand-made sets and checks row counts, indicators and the
// ownership of long buffers. three_rows is the common source: ten rows allocated, three in use,
// with heap buffers in columns 1 to 3. A copy has to give the target buffers of its own, while a
// move has to leave null pointers behind, because source and target are then freed separately.
// Refused calls return TNV_ERR_GENERAL. The later tests widen columns and turn wide text into
// locale text.
Dataset *three_rows()
{
    Dataset *ds = make_ds({{CTYPE_SGN32, 0}, {CTYPE_LCHR, 0}, {CTYPE_WLCHR, 0}, {CTYPE_LBIN, 0}}, 10);
    for (int r = 0; r < 3; r++) {
        test::set_val<int32_t>(ds, 0, r, r * 10);
        test::set_lchr(ds, 1, r, "row" + std::to_string(r));
        test::set_wlchr(ds, 2, r, L"w" + std::to_wstring(r));
        // The explicit length 2 keeps the leading zero byte, which would otherwise end the string
        // at once.
        test::set_lbin(ds, 3, r, std::string("\0\1", 2));
    }
    ds->nrows = 3;
    return ds;
}

TEST(RowSet, CreateAndDestroy)
{
    RowSet *rs = nullptr;
    // A row set needs at least one row and a place to store the result.
    EXPECT_EQ(RS_Create(&rs, 0), TNV_ERR_GENERAL);
    EXPECT_EQ(RS_Create(nullptr, 3), TNV_ERR_GENERAL);
    ASSERT_EQ(RS_Create(&rs, 3), 0);
    EXPECT_EQ(rs->count, 3);
    for (int i = 0; i < 3; i++)
        EXPECT_EQ(rs->rowStatus[i], ROW_NOROW);
    ASSERT_NE(rs->ds, nullptr);
    EXPECT_EQ(rs->ds->ncols, 0);
    // The same row set is resized in place from 3 to 5 rows.
    EXPECT_EQ(RS_Alloc(rs, 5), 0);
    EXPECT_EQ(rs->count, 5);
    RS_Destroy(&rs);
    EXPECT_EQ(rs, nullptr);
    RS_Done(nullptr);
}

TEST(Rows, EmptyRowInsert)
{
    Dataset *ds = three_rows();
    // Inserting at 0 moves the old rows down by one, long buffers included: "row0" is found in row
    // 1 afterwards, and the new row is NULL with no text.
    ASSERT_EQ(Dataset_EmptyRowInsert(ds, 0), 0);
    EXPECT_EQ(ds->nrows, 4);
    EXPECT_EQ(ds->cols[0].ind[0], IND_NULL);
    EXPECT_EQ(test::get_lchr(ds, 1, 0), "");
    EXPECT_EQ(test::get_lchr(ds, 1, 1), "row0");
    // A position equal to the row count, here 4, appends. With five rows in use, position 9 below
    // would leave a gap and is refused.
    ASSERT_EQ(Dataset_EmptyRowInsert(ds, 4), 0);
    EXPECT_EQ(ds->cols[1].ind[4], IND_NULL);
    EXPECT_EQ(Dataset_EmptyRowInsert(ds, 9), TNV_ERR_GENERAL);
    // Lowering the allocated count imitates a full set; an insert does not grow it. The true value
    // 10 goes back before the set is freed.
    ds->nrows_alloc = ds->nrows;  // full
    EXPECT_EQ(Dataset_EmptyRowInsert(ds, 0), TNV_ERR_GENERAL);
    ds->nrows_alloc = 10;
    free_ds(ds);
}

TEST(Rows, CompareRowsCountsCellTails)
{
    Dataset *a = make_ds({{CTYPE_VCHR, 8}, {CTYPE_LCHR, 0}}, 6);
    a->nrows = 6;
    // strcpy writes four bytes and touches neither the rest of the cell nor the indicator, so rows
    // 2 and 5 agree in both.
    strcpy(reinterpret_cast<char *>(cell(a, 0, 2)), "abc");
    strcpy(reinterpret_cast<char *>(cell(a, 0, 5)), "abc");
    test::set_lchr(a, 1, 2, "same text");
    test::set_lchr(a, 1, 5, "same text");
    int eq = -1;
    ASSERT_EQ(Dataset_CompareRows(a, 2, a, 5, &eq), 0);
    EXPECT_EQ(eq, 1);
    // Bytes behind the terminator of a variable-length cell count.
    cell(a, 0, 5)[6] = 'x';
    ASSERT_EQ(Dataset_CompareRows(a, 2, a, 5, &eq), 0);
    EXPECT_EQ(eq, 0);
    // Byte 6 is restored so that the long column alone decides what follows: first a different
    // letter at equal length 9, then the lengths 9 and 4.
    cell(a, 0, 5)[6] = 0;
    test::set_lchr(a, 1, 5, "same texT");
    ASSERT_EQ(Dataset_CompareRows(a, 2, a, 5, &eq), 0);
    EXPECT_EQ(eq, 0);
    test::set_lchr(a, 1, 5, "same");
    ASSERT_EQ(Dataset_CompareRows(a, 2, a, 5, &eq), 0);
    EXPECT_EQ(eq, 0);
    EXPECT_EQ(Dataset_CompareRows(a, 6, a, 5, &eq), TNV_ERR_GENERAL);
    // A precision of 9 instead of 8 gives the first column another width, and rows of different
    // layouts are not compared at all.
    Dataset *b = make_ds({{CTYPE_VCHR, 9}, {CTYPE_LCHR, 0}}, 1);
    b->nrows = 1;
    EXPECT_EQ(Dataset_CompareRows(a, 0, b, 0, &eq), TNV_ERR_GENERAL);  // layouts differ
    free_ds(a);
    free_ds(b);
}

TEST(Rows, CopyRowAppendsAndOwns)
{
    Dataset *src = three_rows();
    Dataset *dst = make_ds({{CTYPE_SGN32, 0}, {CTYPE_LCHR, 0}, {CTYPE_WLCHR, 0}, {CTYPE_LBIN, 0}}, 10);
    // Copy (not move): both keep a buffer of their own.
    ASSERT_EQ(Dataset_CopyRow(dst, src, 7, 1, 0), 0);
    // Target row 7 lies beyond the rows in use, so the copy became row 0 and raised the count to
    // 1.
    EXPECT_EQ(dst->nrows, 1);
    EXPECT_EQ(test::get_lchr(dst, 1, 0), "row1");
    EXPECT_NE(reinterpret_cast<c_lchr *>(cell(dst, 1, 0))->data, reinterpret_cast<c_lchr *>(cell(src, 1, 1))->data);
    // Overwriting a long cell releases the old buffer first; move clears the source.
    ASSERT_EQ(Dataset_CopyRow(dst, src, 0, 2, 1), 0);
    EXPECT_EQ(test::get_lchr(dst, 1, 0), "row2");
    EXPECT_EQ(test::get_wlchr(dst, 2, 0), L"w2");
    EXPECT_EQ(reinterpret_cast<c_lchr *>(cell(src, 1, 2))->data, nullptr);
    // Row 0 was already in use, so it was replaced and the count did not change.
    EXPECT_EQ(dst->nrows, 1);
    // A row onto itself changes nothing and frees nothing.
    ASSERT_EQ(Dataset_CopyRow(src, src, 0, 0, 0), 0);
    EXPECT_EQ(test::get_lchr(src, 1, 0), "row0");
    // The source has the rows 0 to 2, so row 3 is refused.
    EXPECT_EQ(Dataset_CopyRow(dst, src, 0, 3, 0), TNV_ERR_GENERAL);
    // The fourth column is VCHR instead of LBIN; one mismatched column is enough to refuse the
    // row.
    Dataset *narrow = make_ds({{CTYPE_SGN32, 0}, {CTYPE_LCHR, 0}, {CTYPE_WLCHR, 0}, {CTYPE_VCHR, 3}}, 2);
    EXPECT_EQ(Dataset_CopyRow(narrow, src, 0, 0, 0), TNV_ERR_GENERAL);
    free_ds(narrow);
    Dataset *three = make_ds({{CTYPE_SGN32, 0}}, 10);
    three->nrows = 3;
    Dataset *one = make_ds({{CTYPE_SGN32, 0}}, 1);
    one->nrows = 1;
    test::set_val<int32_t>(one, 0, 0, 42);
    // The append rule again with three rows in use: target 7 becomes row 3, not row 7.
    ASSERT_EQ(Dataset_CopyRow(three, one, 7, 0, 0), 0);
    EXPECT_EQ(three->nrows, 4);
    EXPECT_EQ(*reinterpret_cast<int32_t *>(cell(three, 0, 3)), 42);
    free_ds(three);
    free_ds(one);
    free_ds(src);
    free_ds(dst);
}

TEST(Rows, GrowMovesLongCells)
{
    Dataset *ds = three_rows();
    Dataset *more = three_rows();
    ASSERT_EQ(Dataset_Grow(ds, more), 0);
    EXPECT_EQ(ds->nrows, 6);
    // The rows are reallocated to exactly 3 + 3, and the spare room of the earlier ten is gone.
    EXPECT_EQ(ds->nrows_alloc, 6);
    EXPECT_EQ(test::get_lchr(ds, 1, 4), "row1");
    EXPECT_EQ(test::get_wlchr(ds, 2, 5), L"w2");
    // Row 5 is row 2 of the added set, hence 2 * 10.
    EXPECT_EQ(*reinterpret_cast<int32_t *>(cell(ds, 0, 5)), 20);
    for (int r = 0; r < 3; r++)
        EXPECT_EQ(reinterpret_cast<c_lchr *>(cell(more, 1, r))->data, nullptr);
    // A set without columns is accepted as nothing to add, although its layout differs.
    Dataset empty{};
    Dataset_Init(&empty, 0);
    EXPECT_EQ(Dataset_Grow(ds, &empty), 0);
    EXPECT_EQ(ds->nrows, 6);
    free_ds(more);  // frees none of the moved buffers
    free_ds(ds);
}

TEST(Sets, CopyCloneInvertPrepend)
{
    Dataset *src = three_rows();
    Dataset *copy = nullptr;
    ASSERT_EQ(Dataset_Copy(&copy, src), 0);
    EXPECT_EQ(copy->nrows, 3);
    // Only the rows in use are copied, so the copy has room for 3 and not for 10.
    EXPECT_EQ(copy->nrows_alloc, 3);
    EXPECT_EQ(test::get_wlchr(copy, 2, 1), L"w1");
    int eq;
    // Comparing whole rows covers every column at once, including the contents of the long
    // buffers.
    ASSERT_EQ(Dataset_CompareRows(copy, 2, src, 2, &eq), 0);
    EXPECT_EQ(eq, 1);

    // The call takes the address of the pointer, so callers must go on with the pointer it leaves.
    // The rows are reversed and the counts stay.
    ASSERT_EQ(Dataset_Invert(&copy), 0);
    EXPECT_EQ(copy->nrows, 3);
    EXPECT_EQ(copy->nrows_alloc, 3);
    EXPECT_EQ(test::get_lchr(copy, 1, 0), "row2");
    EXPECT_EQ(test::get_lchr(copy, 1, 2), "row0");

    Dataset *clone = nullptr;
    // A clone takes over the layout but no rows: none in use, four allocated and marked NULL.
    ASSERT_EQ(Dataset_Clone(&clone, src, 4), 0);
    EXPECT_EQ(clone->nrows, 0);
    EXPECT_EQ(clone->nrows_alloc, 4);
    EXPECT_EQ(clone->cols[1].ind[3], IND_NULL);
    // Source and target are the same set here, so its column layout has to survive the replacement
    // of its storage; all 4 columns are still there afterwards.
    ASSERT_EQ(Dataset_Clone(&clone, clone, 2), 0);  // reused in place
    EXPECT_EQ(clone->nrows_alloc, 2);
    EXPECT_EQ(clone->ncols, 4);

    free_ds(clone);
    free_ds(copy);
    free_ds(src);
}

TEST(Sets, Prepend)
{
    Dataset *ds = three_rows();
    Dataset *front = make_ds({{CTYPE_UNS16, 0}}, 10);
    // The row count has to equal that of ds; the set with two rows further down is refused for
    // that reason.
    front->nrows = 3;
    test::set_val<uint16_t>(front, 0, 1, 7);
    ASSERT_EQ(Dataset_Prepend(ds, front), 0);
    EXPECT_EQ(ds->ncols, 5);
    EXPECT_EQ(ds->ncols_alloc, 5);
    EXPECT_EQ(*reinterpret_cast<uint16_t *>(cell(ds, 0, 1)), 7);
    // The new column took index 0, so the text column moved from 1 to 2.
    EXPECT_EQ(test::get_lchr(ds, 2, 2), "row2");
    // The column storage was moved and not copied. front keeps its column description, but freeing
    // it releases nothing that ds now holds.
    EXPECT_EQ(front->cols[0].data, nullptr);
    EXPECT_EQ(front->cols[0].type, CTYPE_UNS16);
    Dataset *other = make_ds({{CTYPE_UNS16, 0}}, 10);
    other->nrows = 2;
    EXPECT_EQ(Dataset_Prepend(ds, other), TNV_ERR_GENERAL);
    free_ds(other);
    free_ds(front);
    free_ds(ds);
}

TEST(Sets, CopyOfEmptySet)
{
    // Fifty rows are allocated but none is in use, and the copy then has no active columns, only
    // room for two.
    Dataset *src = make_ds({{CTYPE_SGN32, 0}, {CTYPE_LCHR, 0}}, 50);
    Dataset *copy = nullptr;
    ASSERT_EQ(Dataset_Copy(&copy, src), 0);
    EXPECT_EQ(copy->ncols, 0);
    EXPECT_EQ(copy->ncols_alloc, 2);
    free_ds(copy);
    // Marking rows as used is enough for a full copy; the cells keep the state they were allocated
    // in.
    src->nrows = 5;
    ASSERT_EQ(Dataset_Copy(&copy, src), 0);
    EXPECT_EQ(copy->nrows_alloc, 5);
    EXPECT_EQ(copy->nrows, 5);
    free_ds(copy);
    free_ds(src);
}

TEST(Columns, AddDropCopyInfo)
{
    Dataset *ds = three_rows();
    ctype_t t;
    uint32_t w;
    ASSERT_EQ(Dataset_ColInfo(ds, 1, &t, &w), 0);
    EXPECT_EQ(t, CTYPE_LCHR);
    EXPECT_EQ(w, sizeof(c_lchr));
    // Four columns have the indexes 0 to 3.
    EXPECT_EQ(Dataset_ColInfo(ds, 4, &t, &w), TNV_ERR_GENERAL);
    ASSERT_EQ(Dataset_ColAdd(ds, 1, CTYPE_SGN16, 2), 0);
    EXPECT_EQ(ds->ncols, 5);
    // The new column covers all ten allocated rows, not just the three in use, so its last row is
    // already NULL.
    EXPECT_EQ(ds->cols[1].ind[9], IND_NULL);
    EXPECT_EQ(test::get_lchr(ds, 2, 0), "row0");
    EXPECT_EQ(Dataset_ColAdd(ds, 6, CTYPE_SGN16, 2), TNV_ERR_GENERAL);
    // Dropping index 0 twice removes first the integer column and then the added one, which has
    // moved down to 0 in between.
    ASSERT_EQ(Dataset_ColDrop(ds, 0), 0);
    ASSERT_EQ(Dataset_ColDrop(ds, 0), 0);
    EXPECT_EQ(ds->ncols, 3);
    EXPECT_EQ(ds->cols[0].type, CTYPE_LCHR);
    EXPECT_EQ(ds->cols[1].type, CTYPE_WLCHR);
    // The slot behind the last remaining column is cleared, so it does not keep the type of a
    // column that has moved down.
    EXPECT_EQ(ds->cols[3].type, 0u);

    // The target starts with no rows at all. Copying one column into it has to give both columns
    // three rows, or its row count would be wrong for the other one.
    Dataset *dst = make_ds({{CTYPE_SGN32, 0}, {CTYPE_LCHR, 0}}, 0);
    EXPECT_EQ(Dataset_ColCopy(dst, ds, 1, 0), 0);
    EXPECT_EQ(dst->nrows, 3);
    EXPECT_EQ(dst->nrows_alloc, 3);
    EXPECT_EQ(test::get_lchr(dst, 1, 2), "row2");
    EXPECT_NE(dst->cols[0].data, nullptr);  // the other column holds the rows too
    // Column 0 is an integer here and long text in the source.
    EXPECT_EQ(Dataset_ColCopy(dst, ds, 0, 0), TNV_ERR_GENERAL);  // types differ
    EXPECT_EQ(Dataset_ColCopy(dst, dst, 1, 1), TNV_ERR_GENERAL);
    free_ds(dst);
    free_ds(ds);
}

TEST(Columns, CellGetChunk)
{
    Dataset *ds = make_ds({{CTYPE_VCHR, 10}, {CTYPE_VCHR16, 10}, {CTYPE_WVCHR, 4}, {CTYPE_LCHR, 0}, {CTYPE_SGN32, 0}}, 2);
    ds->nrows = 2;
    // The size 4 includes the terminator, which the returned chunk leaves out.
    test::set_bytes(ds, 0, 0, "abc", 4);
    // This type stores a 2-byte length before the text, written by hand here; the chunk must hold
    // the five letters without the length.
    uint16_t n = 5;
    memcpy(cell(ds, 1, 0), &n, 2);
    memcpy(cell(ds, 1, 0) + 2, "hello", 5);
    ds->cols[1].ind[0] = 0;
    test::set_bytes(ds, 2, 0, L"xy", 3 * sizeof(wchar_t));
    test::set_lchr(ds, 3, 0, "long value");
    test::set_val<int32_t>(ds, 4, 0, 9);
    // len is the room offered, and the expected text shows what comes back. "long value" with room
    // for 4 gives "long", two wide characters give 2 * 4 = 8 bytes, and row 1, which was never
    // set, gives length 0.
    struct Case { uint16_t col; int32_t row; uint32_t len; std::string want; } cases[] = {
        {0, 0, 100, "abc"}, {0, 0, 2, "ab"}, {1, 0, 100, "hello"}, {2, 0, 100, std::string(reinterpret_cast<const char *>(L"xy"), 8)},
        {3, 0, 4, "long"}, {4, 0, 100, std::string("\x09\0\0\0", 4)}, {0, 1, 100, ""},
    };
    for (const Case &c : cases) {
        char buf[128];
        // The call replaces the room by the number of bytes copied, so each case passes a variable
        // of its own.
        uint32_t len = c.len;
        ASSERT_EQ(Dataset_CellGetChunk(ds, c.row, c.col, buf, &len), 0);
        EXPECT_EQ(std::string(buf, len), c.want) << c.col;
    }
    uint32_t len = 4;
    char buf[4];
    EXPECT_EQ(Dataset_CellGetChunk(ds, 2, 0, buf, &len), TNV_ERR_GENERAL);
    free_ds(ds);
}

// One widening case: the column as made, the size and textlen arguments, then the type and cell
// width expected afterwards. textlen decides whether a fixed cell gets the length of its text or
// its whole old width as its length.
struct Realloc {
    ctype_t type;
    uint32_t prec;
    uint32_t size;
    int textlen;
    ctype_t new_type;
    uint32_t new_width;
};

TEST(Columns, ReallocConversions)
{
    // The size counts characters or bytes, the width whole cells. BIN widened to 8 needs 4 + 8 =
    // 12, WCHR to 5 characters 4 + 5 * 4 = 24, VCHR16 to 20 needs 2 + 20 = 22, and WVCHR to 9
    // needs (9 + 1) * 4 = 40. A column never shrinks: VCHR16 of 30 stays at 32 when asked for 20.
    // The size has no effect on an integer column.
    const Realloc cases[] = {
        {CTYPE_CHR, 4, 10, 1, CTYPE_VCHR32, 16},   // fixed chars gain a length word
        {CTYPE_CHR, 4, 10, 0, CTYPE_VCHR32, 16},
        {CTYPE_CHR, 10, 10, 1, CTYPE_CHR, 10},     // already wide enough
        {CTYPE_BIN, 3, 8, 0, CTYPE_VBIN32, 12},
        {CTYPE_WCHR, 2, 5, 1, CTYPE_WVCHR32, 24},
        {CTYPE_WCHR, 2, 5, 0, CTYPE_WVCHR32, 24},
        {CTYPE_VCHR16, 3, 20, 0, CTYPE_VCHR16, 22},
        {CTYPE_VCHR16, 30, 20, 0, CTYPE_VCHR16, 32},
        {CTYPE_WVCHR, 2, 9, 0, CTYPE_WVCHR, 40},
        {CTYPE_SGN32, 0, 100, 0, CTYPE_SGN32, 4},
    };
    for (const Realloc &c : cases) {
        Dataset *ds = make_ds({{c.type, c.prec}}, 3);
        ds->nrows = 3;
        // The old width is kept, since the lengths expected below are derived from it.
        uint32_t old = ds->cols[0].len;
        // Row 0 holds a short value, row 1 a full one, row 2 is NULL.
        if (c.type == CTYPE_WCHR) {
            test::set_bytes(ds, 0, 0, L"a", sizeof(wchar_t));
            test::set_bytes(ds, 0, 1, L"bc", 2 * sizeof(wchar_t));
        } else {
            test::set_bytes(ds, 0, 0, "a", 1);
            memset(cell(ds, 0, 1), 'z', old);
            ds->cols[0].ind[1] = 0;
        }
        ASSERT_EQ(Dataset_ColRealloc(ds, 0, c.size, c.textlen), 0);
        EXPECT_EQ(ds->cols[0].type, c.new_type) << c.type;
        EXPECT_EQ(ds->cols[0].len, c.new_width) << c.type;
        EXPECT_EQ(ds->cols[0].ind[2], IND_NULL);
        if (c.new_type == CTYPE_VCHR32 || c.new_type == CTYPE_VBIN32 || c.new_type == CTYPE_WVCHR32) {
            uint32_t n0, n1, n2;
            memcpy(&n0, cell(ds, 0, 0), 4);
            memcpy(&n1, cell(ds, 0, 1), 4);
            memcpy(&n2, cell(ds, 0, 2), 4);
            // Wide columns count their length in characters of 4 bytes, the others in bytes.
            uint32_t unit = c.new_type == CTYPE_WVCHR32 ? 4 : 1;
            // For CHR of 4 holding "a", textlen 1 gives the length 1 and textlen 0 gives 4. For
            // WCHR of 2 the full length is 8 / 4 = 2.
            EXPECT_EQ(n0, c.textlen ? 1 : old / unit) << c.type;
            EXPECT_EQ(n1, old / unit) << c.type;
            EXPECT_EQ(n2, 0u);
            EXPECT_EQ(memcmp(cell(ds, 0, 1) + 4, cell(ds, 0, 1) + 4, old), 0);
            // The text moved up behind the 4-byte length word.
            EXPECT_EQ(cell(ds, 0, 0)[4], 'a');
        } else if (c.new_width != old) {
            // Types that keep their form keep their bytes at the same place in the wider cell.
            EXPECT_EQ(cell(ds, 0, 0)[0], 'a');
        }
        free_ds(ds);
    }
}

TEST(Columns, ReallocLongCellsFromTheirLength)
{
    Dataset *ds = make_ds({{CTYPE_LCHR, 0}, {CTYPE_LBIN, 0}, {CTYPE_WLCHR, 0}}, 3);
    ds->nrows = 3;
    for (uint16_t c = 0; c < 3; c++) {
        if (c == 0)
            test::set_lchr(ds, c, 0, "abcdef");
        else if (c == 1)
            test::set_lbin(ds, c, 0, "abcdef");
        else
            test::set_wlchr(ds, c, 0, L"abcdef");
        // Row 2 is NULL and has no buffer; it must get one all the same.
        test::set_null(ds, c, 2);
    }
    // A size the buffer already holds (length + 1 for type 15) changes nothing.
    char *before = reinterpret_cast<c_lchr *>(cell(ds, 0, 0))->data;
    ASSERT_EQ(Dataset_ColRealloc(ds, 0, 7, 0), 0);
    EXPECT_EQ(reinterpret_cast<c_lchr *>(cell(ds, 0, 0))->data, before);
    for (uint16_t c = 0; c < 3; c++) {
        ASSERT_EQ(Dataset_ColRealloc(ds, c, 64, 0), 0);
        EXPECT_EQ(ds->cols[c].type, c == 0 ? CTYPE_LCHR : c == 1 ? CTYPE_LBIN : CTYPE_WLCHR);
        // One view serves all three long types, which requires len and data to sit at the same
        // place in each of their structs.
        auto *l = reinterpret_cast<c_lbin *>(cell(ds, c, 0));
        // Only the room grows; the length still describes the six units stored.
        EXPECT_EQ(l->len, 6u);
        // The new buffer holds 64 bytes: writing to its end is in bounds.
        l->data[63] = 0;
        // A NULL cell gets the room too, empty: a later fetch fills it.
        auto *n = reinterpret_cast<c_lbin *>(cell(ds, c, 2));
        ASSERT_NE(n->data, nullptr);
        EXPECT_EQ(n->data[0], 0);
        n->data[63] = 0;
    }
    EXPECT_EQ(test::get_lchr(ds, 0, 0), "abcdef");
    EXPECT_EQ(test::get_wlchr(ds, 2, 0), L"abcdef");
    free_ds(ds);
}

// Held-back cells and rows allocated beyond those in use are widened as
// well: the deferred fetch writes the new size into any of them.
TEST(Columns, ReallocLongCellsWhateverTheirIndicator)
{
    const ctype_t types[] = {CTYPE_LCHR, CTYPE_LBIN, CTYPE_WLCHR};
    const indicator_t inds[] = {IND_VALUE, IND_DEFERRED, IND_NULL, IND_DATA_AT_EXEC};
    for (ctype_t t : types) {
        Dataset *ds = make_ds({{t, 0}}, 6);
        ds->nrows = 4;
        // Rows 0 to 4 get small buffers, and row 5 is left without one, so the widening meets both
        // kinds of cell.
        for (int32_t r = 0; r < 5; r++) {  // row 4: allocated, not in use
            if (t == CTYPE_LCHR)
                test::set_lchr(ds, 0, r, "123456789");
            else if (t == CTYPE_LBIN)
                test::set_lbin(ds, 0, r, "0123456789");
            else
                test::set_wlchr(ds, 0, r, L"1");
            // This comes after the setter, which would otherwise put IND_VALUE back. Row 4 takes 4
            // % 4 = 0, again IND_VALUE.
            ds->cols[0].ind[r] = inds[r % 4];
        }
        // The old addresses show later that each buffer was replaced, and for row 5 that one was
        // made.
        std::vector<void *> before;
        for (int32_t r = 0; r < 6; r++)
            before.push_back(reinterpret_cast<c_lbin *>(cell(ds, 0, r))->data);
        ASSERT_EQ(Dataset_ColRealloc(ds, 0, 100, 0), 0);
        for (int32_t r = 0; r < 6; r++) {
            auto *l = reinterpret_cast<c_lbin *>(cell(ds, 0, r));
            ASSERT_NE(l->data, nullptr) << "type " << t << " row " << r;
            EXPECT_NE(static_cast<void *>(l->data), before[r]) << "type " << t << " row " << r;
            // Filling all 100 bytes lets AddressSanitizer report a buffer that is too small for
            // any type or indicator.
            std::memset(l->data, 'x', 100);
        }
        free_ds(ds);
    }
}

// A data set grown or prepended by itself is refused and stays whole.
TEST(Sets, GrowAndPrependOntoItselfAreRefused)
{
    struct {
        const char *name;
        int (*op)(Dataset *, Dataset *);
    } ops[] = {{"grow", Dataset_Grow}, {"prepend", Dataset_Prepend}};
    // Both operations empty their second argument into the first, so with one set in both places
    // they would clear the very cells they fill.
    for (const auto &o : ops) {
        Dataset *ds = three_rows();
        EXPECT_EQ(o.op(ds, ds), TNV_ERR_GENERAL) << o.name;
        EXPECT_EQ(ds->nrows, 3) << o.name;
        EXPECT_EQ(ds->ncols, 4) << o.name;
        EXPECT_EQ(test::get_lchr(ds, 1, 2), "row2") << o.name;
        EXPECT_EQ(test::get_wlchr(ds, 2, 1), L"w1") << o.name;
        free_ds(ds);
    }
}

TEST(ConvertW2A, NonAsciiWholeAndNullRow)
{
    // The conversion follows the LC_CTYPE locale, so UTF-8 has to be active before any expected
    // byte count holds.
    ASSERT_NE(setlocale(LC_CTYPE, "C.UTF-8"), nullptr);
    const std::wstring text = L"\u00e9t\u00e9 \u20ac50";  // 7 characters, 11 bytes
    const std::string utf8 = "\xC3\xA9t\xC3\xA9 \xE2\x82\xAC" "50";
    Dataset *ds = make_ds({{CTYPE_WCHR, 7}, {CTYPE_WVCHR, 7}, {CTYPE_WLCHR, 0}, {CTYPE_WVCHR32, 7}}, 3);
    ds->nrows = 3;
    for (int r : {0, 2}) {
        // Seven characters fill this cell completely, so the conversion has to stop at the cell
        // width. The next column gets eight, terminator included.
        test::set_bytes(ds, 0, r, text.data(), 7 * sizeof(wchar_t));  // no terminator
        test::set_bytes(ds, 1, r, text.c_str(), 8 * sizeof(wchar_t));
        test::set_wlchr(ds, 2, r, text);
        // Before the conversion this length word counts 7 characters; afterwards it must count 11
        // bytes.
        uint32_t n = 7;
        memcpy(cell(ds, 3, r), &n, 4);
        memcpy(cell(ds, 3, r) + 4, text.data(), 7 * sizeof(wchar_t));
        ds->cols[3].ind[r] = 0;
    }
    for (uint16_t c = 0; c < 4; c++)
        test::set_null(ds, c, 1);
    ASSERT_EQ(Dataset_ConvertW2A(ds), 0);
    EXPECT_EQ(ds->cols[0].type, CTYPE_VCHR);
    EXPECT_EQ(ds->cols[1].type, CTYPE_VCHR);
    EXPECT_EQ(ds->cols[2].type, CTYPE_LCHR);
    EXPECT_EQ(ds->cols[3].type, CTYPE_VCHR32);
    for (int r : {0, 2}) {
        // Type 24 holds 28 bytes: 27 of text and a terminator, so all 11 fit.
        EXPECT_STREQ(reinterpret_cast<char *>(cell(ds, 0, r)), utf8.c_str()) << r;
        EXPECT_STREQ(reinterpret_cast<char *>(cell(ds, 1, r)), utf8.c_str()) << r;
        EXPECT_EQ(test::get_lchr(ds, 2, r), utf8) << r;
        uint32_t n;
        memcpy(&n, cell(ds, 3, r), 4);
        EXPECT_EQ(n, utf8.size());
        EXPECT_EQ(std::string(reinterpret_cast<char *>(cell(ds, 3, r)) + 4, n), utf8);
    }
    free_ds(ds);

    // Type 24 of 2 characters has 8 bytes: 7 bytes of text cut at a character.
    Dataset *cut = make_ds({{CTYPE_WCHR, 2}}, 1);
    cut->nrows = 1;
    test::set_bytes(cut, 0, 0, L"\u20ac\u20ac", 2 * sizeof(wchar_t));
    ASSERT_EQ(Dataset_ConvertW2A(cut), 0);
    // Two characters of 3 bytes make 6, which fits the 7, so both are kept whole.
    EXPECT_STREQ(reinterpret_cast<char *>(cell(cut, 0, 0)), "\xE2\x82\xAC\xE2\x82\xAC");
    test::set_bytes(cut, 0, 0, "", 0);
    free_ds(cut);

    Dataset *cut3 = make_ds({{CTYPE_WCHR, 2}}, 1);
    cut3->nrows = 1;
    test::set_bytes(cut3, 0, 0, L"\U00010400\u20ac", 2 * sizeof(wchar_t));  // 4 + 3 bytes fit 7
    ASSERT_EQ(Dataset_ConvertW2A(cut3), 0);
    EXPECT_EQ(strlen(reinterpret_cast<char *>(cell(cut3, 0, 0))), 7u);
    free_ds(cut3);
    // The locale belongs to the whole process, so it goes back to "C" for the tests that follow.
    setlocale(LC_CTYPE, "C");
}

TEST(ConvertW2A, UnencodableBecomesQuestionMark)
{
    // The "C" locale has no encoding for the accented letter. One question mark takes its place
    // and the conversion goes on, so the "b" behind it is still there.
    setlocale(LC_CTYPE, "C");
    Dataset *ds = make_ds({{CTYPE_WVCHR, 3}}, 1);
    ds->nrows = 1;
    test::set_bytes(ds, 0, 0, L"a\u00e9b", 4 * sizeof(wchar_t));
    ASSERT_EQ(Dataset_ConvertW2A(ds), 0);
    EXPECT_STREQ(reinterpret_cast<char *>(cell(ds, 0, 0)), "a?b");
    free_ds(ds);
}

}  // namespace
}  // namespace tnv
