// Records and C value types: widths, making and releasing columns, copy-out,
// text to dates and times, the debug dump.
#include <gtest/gtest.h>

#include <clocale>
#include <cstdio>
#include <cstring>
#include <string>

#include "datamodel/errtable.h"
#include "datamodel/records.h"
#include "dm_helpers.h"

namespace tnv {
namespace {

// The width depends on the type and, for sized types, on the precision p. Fixed types ignore p:
// type 13 gives 16 for both 0 and 99.
TEST(SizeCol, EveryType)
{
    const size_t L = sizeof(c_lchr);
    // Some widths include a terminator or a length prefix. Type 17 with p 10 needs 10 + 1 = 11,
    // type 19 with p 3 needs 2 + 3 = 5 rounded up to 6, and type 25 with p 10 needs (10 + 1) * 4 =
    // 44. The unknown type 99 just gives p.
    struct Case { ctype_t type; uint32_t p; uint32_t width; } cases[] = {
        {0, 9, 1}, {1, 7, 7}, {2, 9, 1}, {3, 9, 1}, {4, 9, 2}, {5, 9, 4}, {6, 9, 1}, {7, 9, 2},
        {8, 9, 4}, {9, 9, 4}, {10, 9, 8}, {11, 9, 6}, {12, 9, 6}, {13, 0, 16}, {13, 99, 16},
        {14, 5, 5}, {15, 100, static_cast<uint32_t>(L)}, {16, 100, static_cast<uint32_t>(L)},
        {17, 10, 11}, {18, 10, 11}, {19, 3, 6}, {20, 3, 8}, {21, 10, 11}, {22, 3, 6}, {23, 3, 8},
        {24, 3, 12}, {25, 10, 44}, {26, 100, static_cast<uint32_t>(L)}, {27, 3, 16}, {99, 5, 5},
    };
    for (const Case &c : cases)
        EXPECT_EQ(Dataset_SizeCol(c.type, c.p), c.width) << "type " << c.type << " p " << c.p;
    // The table takes L from the struct itself, so it would follow a change of size; this line
    // pins the size.
    EXPECT_EQ(sizeof(c_lchr), 16u);
    // A precision beyond 32 bits of width saturates instead of wrapping.
    EXPECT_GE(Dataset_SizeCol(CTYPE_WVCHR, 0x40000000u), 0xFFFFFFF0u);
}

TEST(Coldata, ZeroRowsAndIndicators)
{
    Coldata c{CTYPE_SGN32, 4, nullptr, nullptr};
    // Zero rows is a success without buffers, and Done must accept that state.
    ASSERT_EQ(Coldata_Init(&c, 0), 0);
    EXPECT_EQ(c.data, nullptr);
    EXPECT_EQ(c.ind, nullptr);
    Coldata_Done(&c, 0);
    ASSERT_EQ(Coldata_Init(&c, 3), 0);
    for (int r = 0; r < 3; r++)
        EXPECT_EQ(c.ind[r], IND_NULL);
    Coldata_Done(&c, 3);
    // Done releases the buffers but leaves type and length, which is why the same column could be
    // initialised again above.
    EXPECT_EQ(c.type, CTYPE_SGN32);
    EXPECT_EQ(c.len, 4u);
    EXPECT_EQ(Coldata_Init(&c, -1), TNV_ERR_GENERAL);
}

TEST(Dataset, AllocFromDescriptionsAndLongCells)
{
    Coldesc *d = AllocColdesc(2);
    d[0].fetchType = CTYPE_LCHR;
    d[0].fetchLength = 100;
    d[1].fetchType = CTYPE_VCHR16;
    d[1].fetchLength = 3;
    Dataset ds{};
    ASSERT_EQ(AllocDataset(d, 2, 4, &ds), 0);
    EXPECT_EQ(ds.ncols, 2);
    EXPECT_EQ(ds.nrows_alloc, 4);
    EXPECT_EQ(ds.cols[0].len, sizeof(c_lchr));
    // A two-byte prefix and 3 bytes make 5, rounded up to 6. The long column above has the size of
    // its descriptor struct, whatever its fetchLength of 100.
    EXPECT_EQ(ds.cols[1].len, 6u);
    test::set_lchr(&ds, 0, 3, "long value");
    Dataset_Done(&ds);  // frees the long buffer (LeakSanitizer checks)
    EXPECT_EQ(ds.cols, nullptr);
    d[0].tableName = strdup("t");
    d[0].columnName = strdup("c");
    d[1].ownerName = strdup("o");
    // FreeColdesc has to notice that both fields hold the same pointer and free it once.
    d[1].qualifierName = d[1].ownerName;  // one string under two names
    FreeColdesc(d, 2);
    FreeColdesc(nullptr, 3);
    // A count of zero still gives a pointer that can be passed to FreeBindesc.
    Bindesc *b = AllocBindesc(0);
    EXPECT_NE(b, nullptr);
    FreeBindesc(b);
}

// The Done functions free the strings they find, so every string here comes from strdup and the
// message array from calloc. Pointers are expected to be null afterwards, and the message count
// zero.
TEST(Records, DoneFunctions)
{
    Request req{strdup("select 1"), strdup("select 1"), 0, 0, 0, 1, 0};
    Request_Done(&req);
    EXPECT_EQ(req.text, nullptr);
    Connect con{};
    con.host = strdup("h");
    con.password = strdup("secret");
    con.local = strdup("l");
    Connect_Done(&con);
    EXPECT_EQ(con.password, nullptr);
    ErrInfo err{0, 2, static_cast<char **>(calloc(2, sizeof(char *)))};
    err.messages[0] = strdup("a");
    err.messages[1] = strdup("b");
    ErrInfo_Done(&err);
    EXPECT_EQ(err.count, 0u);
    Server srv{strdup("x"), nullptr};
    Server_Done(&srv);
}

// Both forms run over the same table. The size includes the terminator, so "hello" needs 6. With
// size 5 both write "hell" and return -1, but StrCopyOut reports the 4 bytes written and
// StrCopyOut2 the full 5.
TEST(StrCopyOut, Rule)
{
    struct Case { const char *src; int size; bool null_buf; int rc; int16_t len; int16_t len2; const char *out; } cases[] = {
        {"hello", 6, false, 0, 5, 5, "hello"},
        {"hello", 5, false, -1, 4, 5, "hell"},
        {"hello", 1, false, -1, 0, 5, ""},
        {"hello", 0, false, -1, 0, 5, nullptr},
        {"hello", 10, true, -1, 0, 5, nullptr},
        {nullptr, 10, false, -1, 0, 0, nullptr},
    };
    for (const Case &c : cases) {
        for (int form = 0; form < 2; form++) {
            char buf[16] = "";
            // A value that no case expects, so a length left unwritten shows up.
            int16_t len = -99;
            int rc = form ? StrCopyOut2(c.src, c.null_buf ? nullptr : buf, c.size, &len)
                          : StrCopyOut(c.src, c.null_buf ? nullptr : buf, c.size, &len);
            // For StrCopyOut2 a null buffer with a source is a question about the length and
            // succeeds. A null source fails in both forms.
            int want = (form && c.null_buf && c.src) ? 0 : c.rc;
            EXPECT_EQ(rc, want) << c.size << " form " << form;
            EXPECT_EQ(len, form ? c.len2 : c.len) << c.size << " form " << form;
            if (c.out && !c.null_buf) {
                EXPECT_STREQ(buf, c.out);
            }
        }
    }
}

// A length beyond the 16-bit field is clamped with the truncation code,
// never wrapped into a negative or small number.
TEST(StrCopyOut, LengthsBeyondTheFieldClamp)
{
    // The buffer has room for all 40000 characters, so the cut at 32767 can only come from the
    // 16-bit length. That is also why the pure length question, the third case, returns -1 here.
    const std::string big(40000, 'a');
    std::string buf(65535, '#');
    struct {
        int form;
        bool null_buf;
        int rc;
    } cases[] = {{0, false, -1}, {1, false, -1}, {1, true, -1}};
    for (const auto &c : cases) {
        int16_t len = -99;
        char *b = c.null_buf ? nullptr : buf.data();
        int rc = c.form ? StrCopyOut2(big.c_str(), b, 65535, &len) : StrCopyOut(big.c_str(), b, 65535, &len);
        EXPECT_EQ(rc, c.rc) << c.form << c.null_buf;
        EXPECT_EQ(len, INT16_MAX) << c.form << c.null_buf;
        if (b)
            EXPECT_EQ(std::strlen(b), static_cast<size_t>(INT16_MAX));  // the length told is the length written
    }
}

TEST(StrCopyOut, CutsAtCharacterBoundary)
{
    // Where a character ends depends on LC_CTYPE, so the test needs a UTF-8 locale.
    ASSERT_NE(setlocale(LC_CTYPE, "C.UTF-8"), nullptr);
    const char *euros = "\xE2\x82\xAC\xE2\x82\xAC\xE2\x82\xAC";  // three euro signs
    char buf[10];
    int16_t len;
    // Size 9 leaves 8 bytes for text. Two euro signs take 6 and the third would need 9, so the
    // copy stops at 6 instead of splitting it. Size 10 holds all 9 bytes and the terminator.
    EXPECT_EQ(StrCopyOut(euros, buf, 9, &len), -1);
    EXPECT_EQ(len, 6);
    EXPECT_STREQ(buf, "\xE2\x82\xAC\xE2\x82\xAC");
    EXPECT_EQ(StrCopyOut(euros, buf, 10, &len), 0);
    EXPECT_EQ(len, 9);
    // The locale belongs to the whole process, so it is put back for the tests that follow.
    setlocale(LC_CTYPE, "C");
}

TEST(CharToC, DatesAndTimes)
{
    char t1[] = "'2004-07-22 10:11:12.5'";
    c_timestamp ts;
    CharToCTimestamp(&ts, t1);
    EXPECT_EQ(ts.year, 2004);
    EXPECT_EQ(ts.month, 7);
    EXPECT_EQ(ts.day, 22);
    EXPECT_EQ(ts.hour, 10);
    EXPECT_EQ(ts.minute, 11);
    EXPECT_EQ(ts.second, 12);
    // The fraction is the number as written: ".5" gives 5 and is not scaled to a unit.
    EXPECT_EQ(ts.fraction, 5u);
    char t2[] = "1999/12/31";
    CharToCTimestamp(&ts, t2);
    // ts still holds the first result, so the zeros below show that a missing time part is
    // overwritten and not left at 10:11:12.
    EXPECT_EQ(ts.day, 31);
    EXPECT_EQ(ts.hour, 0);
    EXPECT_EQ(ts.fraction, 0u);
    // A leading quote without a closing one is accepted, as are slashes and a one-digit month.
    char d1[] = "'1969/7/20";
    c_date d;
    CharToCDate(&d, d1);
    EXPECT_EQ(d.year, 1969);
    EXPECT_EQ(d.month, 7);
    EXPECT_EQ(d.day, 20);
    char tm[] = "23:5";
    c_time t;
    CharToCTime(&t, tm);
    EXPECT_EQ(t.hour, 23);
    EXPECT_EQ(t.minute, 5);
    EXPECT_EQ(t.second, 0);
}

std::string dump(const Dataset *ds, const Coldesc *d)
{
    char *buf = nullptr;
    size_t n = 0;
    FILE *f = open_memstream(&buf, &n);
    Dataset_Dump(ds, d, f);
    // The stream sets buf and n reliably only once it is flushed or closed, so the string is built
    // after this. The buffer then belongs to the caller.
    fclose(f);
    std::string s(buf, n);
    free(buf);
    return s;
}

TEST(Dump, Lines)
{
    // The fifth column never gets a value, so it supplies the NULL line.
    Dataset *ds = test::make_ds({{CTYPE_BIN, 100}, {CTYPE_DATE, 0}, {CTYPE_BIT, 0}, {CTYPE_TIMESTAMP, 0}, {CTYPE_SGN32, 0}}, 1);
    ds->nrows = 1;
    unsigned char bytes[100];
    for (int i = 0; i < 100; i++)
        bytes[i] = static_cast<unsigned char>(i);
    test::set_bytes(ds, 0, 0, bytes, 100);
    test::set_val(ds, 1, 0, c_date{2004, 7, 22});
    test::set_val<uint8_t>(ds, 2, 0, 1);
    test::set_val(ds, 3, 0, c_timestamp{2004, 7, 22, 10, 11, 12, 5});
    std::string s = dump(ds, nullptr);
    std::string hex;
    char b[8];
    // Of the 100 bytes only the first 60 are printed, followed by two dots.
    for (int i = 0; i < 60; i++) {
        snprintf(b, sizeof b, "%02X ", i);
        hex += b;
    }
    EXPECT_EQ(s, "Row 0\nbin: " + hex + "..\ndate: 2004-07-22\nbit: T\ntimestamp: 2004-07-22 10:11:12.5\nNULL\n");
    Coldesc *d = AllocColdesc(5);
    strcpy(d[4].label, "id");
    EXPECT_NE(dump(ds, d).find("id: NULL\n"), std::string::npos);
    FreeColdesc(d, 5);
    // The type is changed to an unknown number and the indicator moved off NULL, so that the dump
    // reports the type and not a NULL.
    ds->cols[4].type = 77;
    ds->cols[4].ind[0] = 0;
    EXPECT_NE(dump(ds, nullptr).find("Unknown type (77)\n"), std::string::npos);
    test::free_ds(ds);
}

}  // namespace
}  // namespace tnv
