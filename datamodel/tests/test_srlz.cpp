// The serializer: every C type through the single-file (column) form and the
// cache (row) form, the primitive encodings, and hostile files refused.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "datamodel/srlz.h"
#include "dm_helpers.h"

namespace tnv {
namespace {

using test::cell;
using test::free_ds;

// One column of every type 0..27; row 0 and 2 hold values, row 1 is NULL,
// row 3 holds empty or zero values.
Dataset *all_types()
{
    // The column index equals the type number throughout, so column 18 below is also type 18.
    Dataset *ds = static_cast<Dataset *>(calloc(1, sizeof(Dataset)));
    Dataset_Init(ds, 28);
    for (uint16_t t = 0; t <= 27; t++) {
        ds->cols[t].type = t;
        // The width comes from precision 6: type 1 gets 6 bytes, type 17 gets 7 with its
        // terminator, and type 24 gets 24.
        ds->cols[t].len = Dataset_SizeCol(t, 6);
    }
    ds->ncols = 28;
    Dataset_AllocColumns(ds, 4);
    ds->nrows = 4;
    for (int r : {0, 2, 3}) {
        bool empty = r == 3;
        // Most numbers are scaled by k, which is 1, 3 and 4 for the three rows, so mixed-up rows
        // do not compare equal.
        int k = r + 1;
        for (uint16_t t = 0; t <= 27; t++)
            ds->cols[t].ind[r] = IND_VALUE;
        test::set_bytes(ds, 1, r, empty ? "" : "abcdef", empty ? 0 : 6);
        test::set_val<uint8_t>(ds, 2, r, 1);
        test::set_val<int8_t>(ds, 3, r, static_cast<int8_t>(-5 * k));
        test::set_val<int16_t>(ds, 4, r, static_cast<int16_t>(-300 * k));
        test::set_val<int32_t>(ds, 5, r, -70000 * k);
        // 250, 65000 and 4000000000 lie above the signed maximum of their widths, so a reader that
        // treated them as signed would be noticed.
        test::set_val<uint8_t>(ds, 6, r, static_cast<uint8_t>(250));
        test::set_val<uint16_t>(ds, 7, r, static_cast<uint16_t>(65000));
        test::set_val<uint32_t>(ds, 8, r, 4000000000u);
        test::set_val<float>(ds, 9, r, 1.5f * k);
        test::set_val<double>(ds, 10, r, -2.25 * k);
        test::set_val(ds, 11, r, c_date{static_cast<int16_t>(-44), 3, 15});
        test::set_val(ds, 12, r, c_time{23, 59, static_cast<uint16_t>(k)});
        test::set_val(ds, 13, r, c_timestamp{2004, 7, 22, 10, 11, 12, 500000u});
        // The zero bytes inside would cut the value short if it were handled as a string.
        test::set_bytes(ds, 14, r, "\x00\x01\x02\xff\xfe\x7f", 6);
        test::set_lchr(ds, 15, r, empty ? "" : "long text " + std::to_string(r));
        test::set_lbin(ds, 16, r, empty ? "" : std::string("\0bin\xff", 5));
        // The count includes the terminator: 4 letters and 1, or the terminator alone for the
        // empty row.
        test::set_bytes(ds, 17, r, empty ? "" : "vchr", empty ? 1 : 5);
        // These are the length prefixes, 1, 2 and 4 bytes wide, that put writes in front of the
        // bytes. An empty row gets a prefix of 0 and nothing else.
        uint8_t n8 = empty ? 0 : 3;
        uint16_t n16 = empty ? 0 : 4;
        uint32_t n32 = empty ? 0 : 6;
        // Bytes behind a value's length do not travel: empty rows have none.
        auto put = [&](uint16_t col, const void *len, size_t hdr, const void *p, size_t n) {
            memcpy(cell(ds, col, r), len, hdr);
            if (!empty)
                memcpy(cell(ds, col, r) + hdr, p, n);
        };
        put(18, &n8, 1, "v8x", 3);
        put(19, &n16, 2, "v16x", 4);
        put(20, &n32, 4, "v32xyz", 6);
        put(21, &n8, 1, "\0\1\2", 3);
        put(22, &n16, 2, "\3\4\5\6", 4);
        put(23, &n32, 4, "\7\0\7\0\7\0", 6);
        test::set_bytes(ds, 24, r, L"wide!!", 6 * sizeof(wchar_t));
        // With a 4-byte wchar_t, 12 bytes are two characters and the terminator, and 4 bytes the
        // terminator alone.
        test::set_bytes(ds, 25, r, empty ? L"" : L"w\u20ac", empty ? 4 : 12);
        test::set_wlchr(ds, 26, r, empty ? L"" : L"long wide \u00e9");
        put(27, &n32, 4, L"wvchr3", 6 * sizeof(wchar_t));
    }
    for (uint16_t t = 0; t <= 27; t++)
        ds->cols[t].ind[1] = IND_NULL;
    ds->cols[5].ind[2] = IND_DEFERRED;  // the indicator alone travels
    // The value set in the loop is wiped because it does not travel; otherwise the cell could not
    // equal the one read back.
    memset(cell(ds, 5, 2), 0, 4);
    return ds;
}

// Types, widths and indicators are compared first, then whole rows through Dataset_CompareRows,
// which knows how to compare long values.
void expect_same(Dataset *a, Dataset *b)
{
    ASSERT_EQ(a->ncols, b->ncols);
    ASSERT_EQ(a->nrows, b->nrows);
    for (uint16_t c = 0; c < a->ncols; c++) {
        EXPECT_EQ(a->cols[c].type, b->cols[c].type);
        EXPECT_EQ(a->cols[c].len, b->cols[c].len) << c;
        for (int32_t r = 0; r < a->nrows; r++)
            EXPECT_EQ(a->cols[c].ind[r], b->cols[c].ind[r]) << c << " " << r;
    }
    for (int32_t r = 0; r < a->nrows; r++) {
        int eq = 0;
        ASSERT_EQ(Dataset_CompareRows(a, r, b, r, &eq), 0);
        EXPECT_EQ(eq, 1) << "row " << r;
        // Runs only when a row differs, to name the column at fault. Long columns are left out
        // because their cells hold pointers, which differ between two datasets even for equal
        // values.
        for (uint16_t c = 0; c < a->ncols && !eq; c++)
            if (!ctype_is_long(a->cols[c].type)) {
                EXPECT_EQ(memcmp(cell(a, c, r), cell(b, c, r), a->cols[c].len), 0) << "column " << c << " row " << r;
            }
    }
}

TEST(Srlz, ColumnFormRoundTripsEveryType)
{
    Dataset *ds = all_types();
    FILE *f = tmpfile();
    ASSERT_EQ(Dataset_Srlz(SRLZ_WRITE, f, ds), 1);
    // The stream was just written; C requires repositioning before it is read, and reading must
    // start at the header.
    rewind(f);
    Dataset back{};
    ASSERT_EQ(Dataset_Srlz(SRLZ_READ, f, &back), 1);
    expect_same(ds, &back);
    EXPECT_EQ(test::get_lchr(&back, 15, 2), "long text 2");
    EXPECT_EQ(reinterpret_cast<c_lbin *>(cell(&back, 16, 3))->data, nullptr);  // no buffer for length 0
    EXPECT_NE(reinterpret_cast<c_lchr *>(cell(&back, 15, 3))->data, nullptr);   // "" with its terminator
    // A NULL cell reads back zeroed.
    for (uint32_t i = 0; i < back.cols[13].len; i++)
        EXPECT_EQ(cell(&back, 13, 1)[i], 0);
    Dataset again{};
    rewind(f);
    ASSERT_EQ(Dataset_Srlz(SRLZ_READ, f, &back), 0);  // target must be empty
    Dataset_Done(&back);
    Dataset_Done(&again);
    fclose(f);
    free_ds(ds);
}

TEST(Srlz, RowFormSubsetAndAppend)
{
    Dataset *ds = all_types();
    FILE *data = tmpfile(), *index = tmpfile();
    ASSERT_EQ(Dataset_SrlzSubset(SRLZ_WRITE, data, index, ds, 0, 0), 1);
    // The append adds the same 4 rows again, so the file holds 8 and row 4 is the first appended
    // one.
    ASSERT_EQ(Dataset_SrlzAppend(data, index, ds), 1);
    uint16_t ncols;
    int32_t total;
    ASSERT_EQ(Dataset_SrlzTotal(data, &ncols, &total), 1);
    EXPECT_EQ(ncols, 28);
    EXPECT_EQ(total, 8);
    // The long columns carry width 8 in the file header.
    uint32_t head[2];
    // The header is two words, the column and row counts, followed by a type and a width word for
    // each column. Column 15 therefore starts at 8 + 8 * 15 = 128.
    fseek(data, 8 + 8 * 15, SEEK_SET);
    ASSERT_EQ(fread(head, 4, 2, data), 2u);
    EXPECT_EQ(head[0], 15u);
    EXPECT_EQ(head[1], 8u);
    Dataset back{};
    // The last two arguments are the first row and the row count. A count of 0 means all the rest,
    // here rows 4 to 7.
    ASSERT_EQ(Dataset_SrlzSubset(SRLZ_READ, data, index, &back, 4, 0), 1);
    expect_same(ds, &back);
    Dataset_Done(&back);
    ASSERT_EQ(Dataset_SrlzSubset(SRLZ_READ, data, index, &back, 6, 1), 1);
    EXPECT_EQ(back.nrows, 1);
    int eq;
    // Row 6 of the file is row 6 - 4 = 2 of the appended set.
    ASSERT_EQ(Dataset_CompareRows(&back, 0, ds, 2, &eq), 0);
    EXPECT_EQ(eq, 1);
    Dataset_Done(&back);
    EXPECT_EQ(Dataset_SrlzSubset(SRLZ_READ, data, index, &back, 8, 0), 0);
    // An index entry that points past the data file, or into its header, is refused.
    for (uint64_t bogus : {uint64_t{1} << 40, uint64_t{4}}) {
        // The index holds one 8-byte offset for each row, so the entry of row 5 is at byte 40.
        // Offset 4 lies inside the data header, which is 8 + 8 * 28 = 232 bytes long.
        fseek(index, 8 * 5, SEEK_SET);
        fwrite(&bogus, 8, 1, index);
        fflush(index);
        EXPECT_EQ(Dataset_SrlzSubset(SRLZ_READ, data, index, &back, 5, 0), 0);
        // A refused read leaves the target empty, so the next read can use it again.
        EXPECT_EQ(back.cols, nullptr);
    }
    EXPECT_EQ(Dataset_SrlzSubset(SRLZ_WRITE, data, index, ds, 4, 0), 0);
    EXPECT_EQ(Dataset_SrlzSubset(2, data, index, ds, 0, 0), 0);
    fclose(data);
    fclose(index);
    free_ds(ds);
}

TEST(Srlz, VchrFormsDiffer)
{
    // Column form: a counted string; row form: the whole element.
    Dataset *ds = test::make_ds({{CTYPE_VCHR, 7}}, 1);
    ds->nrows = 1;
    // The 8 bytes fill the cell: "ab", its terminator, four more letters and the literal's own
    // terminator.
    test::set_bytes(ds, 0, 0, "ab\0zzzz", 8);
    FILE *f = tmpfile();
    ASSERT_EQ(Dataset_Srlz(SRLZ_WRITE, f, ds), 1);
    // File header 8, column header 8, indicator 4, length 4 and the two letters make 26 bytes;
    // what lies behind the terminator is not written.
    EXPECT_EQ(ftell(f), 8 + 8 + 4 + 4 + 2);
    FILE *data = tmpfile(), *index = tmpfile();
    ASSERT_EQ(Dataset_SrlzSubset(SRLZ_WRITE, data, index, ds, 0, 0), 1);
    Dataset back{};
    ASSERT_EQ(Dataset_SrlzSubset(SRLZ_READ, data, index, &back, 0, 0), 1);
    EXPECT_EQ(memcmp(cell(&back, 0, 0), "ab\0zzzz", 8), 0);
    Dataset_Done(&back);
    fclose(f);
    fclose(data);
    fclose(index);
    free_ds(ds);
}

// Each small integer travels as a 4-byte word. Signed values are sign-extended, so -2 becomes
// 0xFFFFFFFE, while the unsigned 200 stays 200 although its top bit is set.
TEST(Srlz, Primitives)
{
    FILE *f = tmpfile();
    srlz_t w{SRLZ_WRITE, f};
    int8_t s8 = -2;
    uint8_t u8 = 200;
    int16_t s16 = -3;
    uint16_t u16 = 65535;
    indicator_t ind = IND_NULL;
    ASSERT_TRUE(srlz_sgn8(&w, &s8) && srlz_uns8(&w, &u8) && srlz_sgn16(&w, &s16) && srlz_uns16(&w, &u16) &&
                srlz_indicator_t(&w, &ind));
    char text[8] = "hey";
    ASSERT_EQ(srlz_string(&w, text, sizeof text), 1);
    fflush(f);
    rewind(f);
    uint32_t raw[5];
    ASSERT_EQ(fread(raw, 4, 5, f), 5u);
    EXPECT_EQ(raw[0], 0xFFFFFFFEu);
    EXPECT_EQ(raw[1], 200u);
    EXPECT_EQ(raw[2], 0xFFFFFFFDu);
    EXPECT_EQ(raw[3], 65535u);
    EXPECT_EQ(raw[4], 0xFFFFFFFFu);
    // The raw read took exactly the five integers, so the reader starts at the string.
    srlz_t r{SRLZ_READ, f};
    char small[3];
    EXPECT_EQ(srlz_string(&r, small, sizeof small), 0);  // "hey" does not fit 3 with its terminator
    srlz_t bad{7, f};
    EXPECT_EQ(srlz_uns8(&bad, &u8), 0);
    fclose(f);
}

// Gives a real vector where auto would otherwise deduce an initializer_list from the braces.
std::vector<uint32_t> words(std::initializer_list<uint32_t> w) { return w; }

// Words followed by n zero words.
std::vector<uint32_t> padded(std::initializer_list<uint32_t> w, size_t n)
{
    std::vector<uint32_t> v(w);
    v.resize(v.size() + n);
    return v;
}

TEST(Srlz, HostileFilesAreRefused)
{
    // The words are the column count, the row count, a type and a width for each column, then an
    // indicator and a value for each cell. In the first vchr8 case one cell of width 4 claims 9
    // bytes. The padded cases supply all the bytes they claim, 300 of 400 and 66000 of 66000, in a
    // cell wide enough, so only the limit of the prefix (255 or 65535) can refuse them.
    struct Case { const char *what; std::vector<uint32_t> w; } cases[] = {
        {"truncated header", {1}},
        {"too many columns", {70000, 1}},
        {"negative rows", {1, 0xFFFFFFFF}},
        {"rows beyond the file", {1, 1000000, 5, 4, 0, 1}},
        {"unknown type", {1, 1, 28, 4, 0, 0}},
        {"odd width of a 16-bit varchar", {1, 1, 19, 3, 0, 0}},
        {"wide width not a multiple of 4", {1, 1, 24, 6, 0, 0}},
        {"width too small for the prefix", {1, 1, 20, 3, 0, 0}},
        {"huge width", {1, 1, 14, 0xFFFFFFF0, 0}},
        {"vchr8 longer than its cell", {1, 1, 18, 4, 0, 9, 0, 0, 0}},
        {"vchr8 longer than its one-byte prefix", padded({1, 1, 18, 400, 0, 300}, 100)},
        {"vbin16 longer than its two-byte prefix", padded({1, 1, 22, 70000, 0, 66000}, 16500)},
        {"counted string longer than its cell", {1, 1, 17, 4, 0, 4, 0x41414141}},
        {"long value beyond the file", {1, 1, 15, 8, 0, 0x7FFFFFFF, 0}},
        {"indicator out of range", {1, 1, 5, 4, 0x10000}},
        {"cell missing", {1, 2, 5, 4, 0, 7}},
    };
    for (const Case &c : cases) {
        FILE *f = tmpfile();
        fwrite(c.w.data(), 4, c.w.size(), f);
        rewind(f);
        Dataset ds{};
        EXPECT_EQ(Dataset_Srlz(SRLZ_READ, f, &ds), 0) << c.what;
        EXPECT_EQ(ds.cols, nullptr) << c.what;
        fclose(f);
    }
    // A fixed type with a larger width is read back with its own width.
    FILE *f = tmpfile();
    // Type 5 claims width 64, but the file has a single value word. The read succeeds only if the
    // type's own 4 bytes are used.
    auto w = words({1, 1, 5, 64, 0, 42});
    fwrite(w.data(), 4, w.size(), f);
    rewind(f);
    Dataset ds{};
    ASSERT_EQ(Dataset_Srlz(SRLZ_READ, f, &ds), 1);
    EXPECT_EQ(ds.cols[0].len, 4u);
    EXPECT_EQ(*reinterpret_cast<int32_t *>(cell(&ds, 0, 0)), 42);
    Dataset_Done(&ds);
    fclose(f);
}

}  // namespace
}  // namespace tnv
