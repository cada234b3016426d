// Wire records of the agent program: golden byte vectors, the column header
// rewrite of every cell type, round trips of every record, and hostile
// inputs that receivers must refuse without crashing or leaking.

#include <functional>

#include "dbsv_test_util.h"
#include "tnvnet/dbsvprocs.h"
#include "tnvnet/mapsxdr.h"

using namespace dbsvtest;

namespace {

// One vector: make builds and encodes a record, want holds the expected bytes in hex. A null want
// marks the control request of type 7, whose long expected value is built by the loop of the test.
struct Golden {
    const char *name;
    std::function<Bytes()> make;
    const char *want;
};

// Encoding reads the text without changing it, so the cast lets a literal stand where the routine
// wants a char *. A null s is passed on, because null has a wire form of its own.
Bytes string_of(const char *s)
{
    char *p = const_cast<char *>(s);
    return encode_with(TNVXDR_String, &p);
}

// A data set of one column and one row; fill (when given) sets the cell,
// otherwise it stays NULL.
Bytes one_cell(ctype_t type, uint32_t width, void (*fill)(unsigned char *cell))
{
    Dataset ds;
    one_column(&ds, type, width, 1);
    // Clearing the indicator is what turns the cell into a value. Without fill the column header
    // and the NULL indicator are sent, but no cell data.
    if (fill) {
        fill(Dataset_Cell(&ds.cols[0], 0));
        ds.cols[0].ind[0] = 0;
    }
    Bytes b = encode_with(TNVXDR_Dataset, &ds);
    // b is a copy of the encoded bytes, so the data set and its cells can go before it is
    // returned.
    Dataset_Done(&ds);
    return b;
}

// Compares encoded records with fixed bytes. A round trip would not notice if encoder and decoder
// changed in the same way; these vectors do.
TEST(DbsvRecords, GoldenVectors)
{
    // The string count includes the terminator, though the terminator itself is not sent: null is
    // 0, "" is 1, and "ab" is 3 followed by 61 62 and two bytes of padding.
    std::vector<Golden> cases = {
        {"String null", [] { return string_of(nullptr); }, "00000000"},
        {"String empty", [] { return string_of(""); }, "00000001"},
        {"String ab", [] { return string_of("ab"); }, "00000003 61620000"},
        {"paramval kind 2 -1",
         [] {
             // The kind goes out first and tells the receiver which member of the union follows.
             paramval v{PARAMVAL_INT, {}};
             v.value.i = -1;
             return encode_with(TNVXDR_paramval, &v);
         },
         "00000002 FFFFFFFF"},
        {"scale -1 as its 16-bit pattern",
         [] {
             // The negative scale is not sign-extended to 32 bits: -1 gives 0000FFFF, not
             // FFFFFFFF. A receiver has to read the low 16 bits as a signed number.
             scale_t s = -1;
             return encode_with(TNVXDR_scale_t, &s);
         },
         "0000FFFF"},
        {"vchr8 width 11 abc sent as lchr",
         [] {
             // The first byte of the cell is its length. On the wire the type becomes 15 (0F)
             // while the width 11 stays (0B); then come indicator 0, length 3 and the text with
             // one byte of padding.
             return one_cell(CTYPE_VCHR8, 11, [](unsigned char *cell) {
                 cell[0] = 3;
                 std::memcpy(cell + 1, "abc", 3);
             });
         },
         "00000001 00000001 0000000F 0000000B 00000000 00000003 61626300"},
        {"wchr of 3 characters",
         [] {
             // Width 12 holds 3 wide characters of 4 bytes, so the header says 3. They take 1 + 2
             // + 1 = 4 bytes of UTF-8. The last is a zero character, which counts as data in a
             // fixed-width cell.
             return one_cell(CTYPE_WCHR, 12, [](unsigned char *cell) {
                 wmemcpy(reinterpret_cast<wchar_t *>(cell), L"a\u00E9\0", 3);
             });
         },
         "00000001 00000001 00000018 00000003 00000000 00000004 61C3A900"},
        {"wchr beyond 1FFFFF and a lone surrogate",
         [] {
             // 200000 is beyond the codec's range and goes out as a question mark (3F). The lone
             // surrogate D800 is encoded in three bytes, ED A0 80. Together that is 4 bytes and no
             // padding.
             return one_cell(CTYPE_WCHR, 8, [](unsigned char *cell) {
                 const wchar_t w[2] = {static_cast<wchar_t>(0x200000), static_cast<wchar_t>(0xD800)};
                 std::memcpy(cell, w, sizeof w);
             });
         },
         "00000001 00000001 00000018 00000002 00000000 00000004 3FEDA080"},
        {"wvchr32 width 44 sent as wlchr of 10, NULL cell", [] { return one_cell(CTYPE_WVCHR32, 44, nullptr); },
         "00000001 00000001 0000001A 0000000A FFFFFFFF"},
        {"long column header carries 8", [] { return one_cell(CTYPE_LBIN, sizeof(c_lbin), nullptr); },
         "00000001 00000001 00000010 00000008 FFFFFFFF"},
        {"Dataset 3 columns 0 rows",
         [] {
             // Dataset_AllocColumns is not called. With zero rows the routine writes the two
             // counts and leaves out the column headers, although types and widths are set.
             Dataset ds;
             Dataset_Init(&ds, 3);
             for (int c = 0; c < 3; c++) {
                 ds.cols[c].type = CTYPE_SGN32;
                 ds.cols[c].len = 4;
             }
             ds.ncols = 3;
             Bytes b = encode_with(TNVXDR_Dataset, &ds);
             Dataset_Done(&ds);
             return b;
         },
         "00000003 00000000"},
        {"datasetres of zero rows",
         [] {
             // cols stays null while ncols is 2, so the encoder must not touch a column when there
             // are no rows.
             datasetres r{};
             r.ds.ncols = 2;
             return encode_with(TNVXDR_datasetres, &r);
         },
         "00000000 00000002 00000000"},
        {"getdatares wide value",
         [] {
             // The record counts bytes of wide characters, the wire UTF-8 bytes and characters.
             // The 8 bytes of data become 5, padded to 8, and the total of 8 bytes is sent as 2
             // characters.
             wchar_t w[2] = {0xE9, 0x20AC};
             getdatares r{0, 8, reinterpret_cast<char *>(w), CTYPE_WCHR, 8};
             return encode_with(TNVXDR_getdatares, &r);
         },
         "00000000 00000005 C3A9E282 AC000000 00000018 00000002"},
        {"getdatares NULL keeps -1",
         [] {
             // The total of -1 has to bypass the division by 4 that wide values get. Integer
             // division would make it 0, and the NULL would arrive as an empty value.
             getdatares r{0, 0, nullptr, CTYPE_WCHR, -1};
             return encode_with(TNVXDR_getdatares, &r);
         },
         "00000000 00000000 00000018 FFFFFFFF"},
        {"call_connect without Connect",
         [] {
             // The handle is followed by the flag of the optional record; 0 says that none
             // follows.
             call_connect c{0x11223344, nullptr};
             return encode_with(TNVXDR_call_connect, &c);
         },
         "11223344 00000000"},
        {"Connect's local string never travels",
         [] {
             // The x of the local string (78) occurs nowhere in the expected bytes. readonly 5 is
             // sent as 1, because a bool has two values on the wire.
             Connect c{};
             c.local = const_cast<char *>("x");
             c.readonly = 5;
             c.client = 0xBEEF;
             return encode_with(TNVXDR_Connect, &c);
         },
         "00000000 00000000 00000000 00000000 00000000 00000000 00000001 00000000 00000000 0000BEEF 00000000 "
         "00000000"},
        {"MapCall empty and null password",
         [] {
             // The fifth word is the user, 1 for an empty string, and the sixth the password, 0
             // for null. readonly 2 becomes 1, while client keeps the bit above its low 16 and
             // goes out as 00010002.
             MapCall m{};
             m.user = const_cast<char *>("");
             m.readonly = 2;
             m.client = 0x10002;
             m.processid = 77;
             return encode_with(TNVXDR_MapCall, &m);
         },
         "00000000 00000000 00000000 00000000 00000001 00000000 00000001 00010002 00000000 00000000 00000000 "
         "0000004D"},
        {"MapCall empty password",
         [] {
             // Counterpart of the case above: the sixth word is now 1, so a receiver can tell an
             // empty password from a missing one.
             MapCall m{};
             m.password = const_cast<char *>("");
             return encode_with(TNVXDR_MapCall, &m);
         },
         "00000000 00000000 00000000 00000000 00000000 00000001 00000000 00000000 00000000 00000000 00000000 "
         "00000000"},
        {"control request of type 7",
         [] {
             // 7 is neither getinfo nor shutdown, so the data arm is sent, here full of zeros.
             mapsv_control_request r{};
             r.type = 7;
             return encode_with(TNVXDR_mapsv_control_request, &r);
         },
         nullptr},
        {"getinfo reply, two agents of 0 and 3 connections",
         [] {
             // Static arrays and a literal will do, because this record is encoded and not run
             // through the free mode, which would try to free them.
             static dbconn_info conns[3] = {};
             for (uint32_t i = 0; i < 3; i++)
                 conns[i].id = 10 + i;
             static dbserv_info agents[2] = {};
             agents[0].id = 1;
             agents[1].id = 2;
             agents[1].nconns = 3;
             // The count here drives the encoding of the list; nconns above is a separate word of
             // the agent. An agent takes 8 words, a connection 11. With 3 words in front and 3
             // behind, the vector has 3 + 8 + 8 + 33 + 3 = 55 words.
             agents[1].conns = {3, conns};
             mapsv_control_reply r{};
             r.type = MAPSVCTL_GETINFO;
             r.u.getinfo.agents = {2, agents};
             r.u.getinfo.version = const_cast<char *>("v");
             return encode_with(TNVXDR_mapsv_control_reply, &r);
         },
         "00000001 00000000 00000002"
         " 00000001 00000000 00000000 00000000 00000000 00000000 00000000 00000000"
         " 00000002 00000000 00000000 00000003 00000000 00000000 00000000 00000003"
         " 0000000A 00000000 00000000 00000000 00000000 00000000 00000000 00000000 00000000 00000000 00000000"
         " 0000000B 00000000 00000000 00000000 00000000 00000000 00000000 00000000 00000000 00000000 00000000"
         " 0000000C 00000000 00000000 00000000 00000000 00000000 00000000 00000000 00000000 00000000 00000000"
         " 00000002 76000000 00000000"},
    };
    for (auto &c : cases) {
        Bytes got = c.make();
        // The wanted text goes through hex and tohex, which brings it into the same grouping as
        // the result, however the vector was spaced.
        if (c.want)
            EXPECT_EQ(tohex(got), tohex(hex(c.want))) << c.name;
        else {
            Bytes want = hex("00000007");
            // The type word is followed by 512 characters of 4 bytes; resize fills them with
            // zeros.
            want.resize(4 + 2048);
            EXPECT_EQ(tohex(got), tohex(want)) << c.name;
        }
    }
}

// Gives vectors of the test above, and a few more, to the decoders. The variables are reused, and
// decode_with zeroes its record, so each result is freed before the next decode.
TEST(DbsvRecords, GoldenReceivers)
{
    // vchr8 "abc": a type-15 column of the long-cell width holding "abc\0".
    Dataset ds;
    ASSERT_TRUE(decode_with(TNVXDR_Dataset, hex("00000001 00000001 0000000F 0000000B 00000000 00000003 61626300"), &ds));
    // The sender's short variable column arrives as a long one. The 11 of the header is not kept
    // as the width; the column takes the size of the long cell struct.
    EXPECT_EQ(ds.cols[0].type, CTYPE_LCHR);
    EXPECT_EQ(ds.cols[0].len, sizeof(c_lchr));
    auto *l = reinterpret_cast<c_lchr *>(Dataset_Cell(&ds.cols[0], 0));
    ASSERT_EQ(l->len, 3u);
    // The length of 3 does not count the terminator this comparison relies on; the decoder adds
    // it.
    EXPECT_STREQ(l->data, "abc");
    free_with(TNVXDR_Dataset, &ds);

    // wchr of 3 characters: width 12.
    ASSERT_TRUE(decode_with(TNVXDR_Dataset, hex("00000001 00000001 00000018 00000003 00000000 00000004 61C3A900"), &ds));
    // The header counts characters: 3 times the 4 bytes of a wchar_t.
    EXPECT_EQ(ds.cols[0].len, 12u);
    auto *w = reinterpret_cast<wchar_t *>(Dataset_Cell(&ds.cols[0], 0));
    EXPECT_EQ(w[0], L'a');
    EXPECT_EQ(w[1], 0xE9);
    EXPECT_EQ(w[2], 0);
    free_with(TNVXDR_Dataset, &ds);

    // 3 columns and 0 rows: the counts alone, no storage.
    ASSERT_TRUE(decode_with(TNVXDR_Dataset, hex("00000003 00000000"), &ds));
    EXPECT_EQ(ds.ncols, 3);
    EXPECT_EQ(ds.nrows, 0);
    // A receiver therefore has to look at nrows before it touches a column.
    EXPECT_EQ(ds.cols, nullptr);
    free_with(TNVXDR_Dataset, &ds);

    getdatares g;
    ASSERT_TRUE(decode_with(TNVXDR_getdatares, hex("00000000 00000005 C3A9E282 AC000000 00000018 00000002"), &g));
    // The 5 bytes of UTF-8 become two characters of 4 bytes. The check of index 2 below finds a
    // terminator behind them that len does not count.
    ASSERT_EQ(g.len, 8u);
    EXPECT_EQ(reinterpret_cast<wchar_t *>(g.data)[0], 0xE9);
    EXPECT_EQ(reinterpret_cast<wchar_t *>(g.data)[1], 0x20AC);
    EXPECT_EQ(reinterpret_cast<wchar_t *>(g.data)[2], 0);
    // The 2 characters on the wire are turned back into 8 bytes. The -1 of the next vector must
    // not be multiplied in the same way.
    EXPECT_EQ(g.total, 8);
    free_with(TNVXDR_getdatares, &g);
    ASSERT_TRUE(decode_with(TNVXDR_getdatares, hex("00000000 00000000 00000018 FFFFFFFF"), &g));
    EXPECT_EQ(g.total, -1);
    EXPECT_EQ(g.len, 0u);
    free_with(TNVXDR_getdatares, &g);

    // A decoded Connect has no local string, whatever was sent.
    Connect c;
    // The seventh word is readonly. The ninth is the password's count, 3, followed by "ab" with
    // its padding, and then comes client as 0000BEEF.
    Bytes b = hex("00000000 00000000 00000000 00000000 00000000 00000000 00000001 00000000 00000003 61620000 "
                  "0000BEEF 00000000 00000000");
    ASSERT_TRUE(decode_with(TNVXDR_Connect, b, &c));
    EXPECT_EQ(c.local, nullptr);
    EXPECT_STREQ(c.password, "ab");
    EXPECT_EQ(c.readonly, 1);
    free_with(TNVXDR_Connect, &c);

    scale_t s;
    // Reading the word as a plain 32-bit number would give 65535.
    ASSERT_TRUE(decode_with(TNVXDR_scale_t, hex("0000FFFF"), &s));
    EXPECT_EQ(s, -1);

    // A control request of an unknown type keeps its 512 characters.
    mapsv_control_request rq;
    Bytes body = hex("00000007");
    body.resize(4 + 2048);
    // XDR is big-endian, so a character sits in the last byte of its 4-byte unit: index 7 is the
    // first character after the type word.
    body[4 + 3] = 'q';
    ASSERT_TRUE(decode_with(TNVXDR_mapsv_control_request, body, &rq));
    EXPECT_EQ(rq.type, 7);
    // No free follows, as the data arm lies inside the record and owns no heap memory.
    EXPECT_EQ(rq.u.data[0], 'q');
}

// Checks what senders do at the limits of a record: refuse it, cut it, or shorten a text without
// splitting a character.
TEST(DbsvRecords, LimitsOfErrInfoOpTableAndLabels)
{
    // Eleven messages are one more than an ErrInfo may carry.
    char *msgs[11];
    for (int i = 0; i < 11; i++)
        msgs[i] = const_cast<char *>("m");
    ErrInfo e{42, 11, msgs};
    bool ok = true;
    // ok is passed because the refusal is the expected result; without it encode_with would report
    // a failure.
    encode_with(TNVXDR_ErrInfo, &e, &ok);
    EXPECT_FALSE(ok) << "ErrInfo of 11 messages";

    // The reply sends the first 10 and leaves the record's count alone.
    errinfores r{0, e};
    // The same ErrInfo that was refused on its own is cut to 10 messages inside a reply. The count
    // must be 11 again afterwards, since the free mode releases as many messages as it says.
    Bytes b = encode_with(TNVXDR_errinfores, &r);
    EXPECT_EQ(r.info.count, 11u);
    errinfores back;
    ASSERT_TRUE(decode_with(TNVXDR_errinfores, b, &back));
    EXPECT_EQ(back.info.count, 10u);
    EXPECT_EQ(back.info.nativeError, 42);
    free_with(TNVXDR_errinfores, &back);
    // A server's result of 11 heap messages: sent as 10, freed all 11.
    auto **heap = static_cast<char **>(calloc(11, sizeof(char *)));
    for (int i = 0; i < 11; i++)
        heap[i] = dup("m");
    errinfores hr{0, ErrInfo{42, 11, heap}};
    // Heap messages give the same bytes as the literals did. The free that follows has to reach
    // the eleventh message too, although it was not sent; otherwise it would leak.
    EXPECT_EQ(encode_with(TNVXDR_errinfores, &hr), b);
    free_with(TNVXDR_errinfores, &hr);

    // Version 2 is refused in both directions, by the encoder here and by the decoder below. The
    // filled table further down uses version 1.
    OpTable t{2, 0, nullptr};
    encode_with(TNVXDR_OpTable, &t, &ok);
    EXPECT_FALSE(ok) << "OpTable version 2 sent";
    EXPECT_FALSE(decode_with(TNVXDR_OpTable, hex("00000002 00000000"), &t));
    free_with(TNVXDR_OpTable, &t);

    // Labels are cut to 40 bytes at a character boundary.
    Coldesc d{};
    std::string lab(38, 'x');
    lab += "\u20AC\u20AC";   // 3-byte characters at 38..43
    // Copies 43 of the 44 bytes, so the label ends inside its second euro sign. The zeroed
    // descriptor supplies the terminator.
    std::memcpy(d.label, lab.c_str(), 43);
    b = encode_with(TNVXDR_Coldesc, &d);
    // The first euro sign would end at byte 41, past the limit of 40, so it is dropped whole and
    // 38 bytes remain. b[3] is the low byte of the leading length word.
    EXPECT_EQ(b[3], 38);
    Coldesc dd;
    ASSERT_TRUE(decode_with(TNVXDR_Coldesc, b, &dd));
    EXPECT_EQ(std::string(dd.label), std::string(38, 'x'));
    free_with(TNVXDR_Coldesc, &dd);
}

// ---- every cell type through the header rewrite ---------------------------

struct CellCase {
    ctype_t type;
    // Given in bytes, also for wide types. The variable types include their length prefix or
    // terminator in it.
    uint32_t width;         // the sender's element width
    ctype_t sent_type;      // the header on the wire, which is also the
    uint32_t sent_prec;     // type of the receiver's column
    // For a type rewritten to a long one this is the size of the cell struct, whatever width the
    // sender had.
    uint32_t recv_width;
    // Null where the type has no contents to set.
    void (*fill)(unsigned char *cell, uint32_t width);
};

// Width 5 gives A0 to A4. The top bit is set in each byte, so treating them as text or as signed
// numbers would show.
void put_bytes(unsigned char *cell, uint32_t width)
{
    for (uint32_t i = 0; i < width; i++)
        cell[i] = static_cast<unsigned char>(0xA0 + i);
}
template <class T, long long V>
void put(unsigned char *cell, uint32_t)
{
    // V is converted to the cell's type, so one integer parameter serves floating types as well:
    // put<float, -2> stores -2.0. The memcpy avoids assuming an alignment of the cell.
    T v = static_cast<T>(V);
    std::memcpy(cell, &v, sizeof v);
}
void put_date(unsigned char *cell, uint32_t)
{
    // The negative year checks that the field keeps its sign.
    c_date d = {-44, 3, 15};
    std::memcpy(cell, &d, sizeof d);
}
void put_time(unsigned char *cell, uint32_t)
{
    c_time t = {23, 59, 58};
    std::memcpy(cell, &t, sizeof t);
}
void put_ts(unsigned char *cell, uint32_t)
{
    // The largest fraction of nine digits, which needs 30 bits and would not fit a 16-bit field
    // like the others.
    c_timestamp t = {1999, 12, 31, 23, 59, 59, 999999999};
    std::memcpy(cell, &t, sizeof t);
}
void put_lchr(unsigned char *cell, uint32_t)
{
    auto *l = reinterpret_cast<c_lchr *>(cell);
    // On the heap, because Dataset_Done releases the long cells of the data set.
    l->data = strdup("long text");
    l->len = 9;
}
void put_lbin(unsigned char *cell, uint32_t)
{
    auto *l = reinterpret_cast<c_lbin *>(cell);
    l->data = static_cast<uint8_t *>(malloc(5));
    // A zero byte comes first, so code that looked for a terminator instead of using len would
    // send nothing.
    std::memcpy(l->data, "\0\1\2\3\4", 5);
    l->len = 5;
}
void put_vchr(unsigned char *cell, uint32_t) { std::strcpy(reinterpret_cast<char *>(cell), "var"); }
template <class L>
void put_var(unsigned char *cell, uint32_t)
{
    // A variable cell is a length of type L directly followed by the data: at offset 1 for
    // uint8_t, 2 for uint16_t, 4 for uint32_t. The 4 data bytes contain a zero, so the length must
    // decide how much is sent.
    L n = 4;
    std::memcpy(cell, &n, sizeof n);
    std::memcpy(cell + sizeof n, "vb\0z", 4);
}
void put_wchr(unsigned char *cell, uint32_t width)
{
    auto *w = reinterpret_cast<wchar_t *>(cell);
    // Alternates characters of 3 and 4 UTF-8 bytes. Width 12 gives 3 + 4 + 3 = 10 bytes for 3
    // characters, so mixing up the two counts would show.
    for (uint32_t i = 0; i < width / 4; i++)
        w[i] = static_cast<wchar_t>(i % 2 ? 0x10FFFF : 0x4E2D);
}
void put_wvchr(unsigned char *cell, uint32_t) { wcscpy(reinterpret_cast<wchar_t *>(cell), L"w\u00E9\u20AC"); }
void put_wlchr(unsigned char *cell, uint32_t)
{
    auto *l = reinterpret_cast<c_wlchr *>(cell);
    // Room for three characters and the terminator, which len leaves out. The first character
    // takes one element, since wchar_t is 4 bytes wide here.
    l->data = static_cast<wchar_t *>(malloc(4 * sizeof(wchar_t)));
    wcscpy(l->data, L"\U0001F600ok");
    l->len = 3;
}
void put_wvchr32(unsigned char *cell, uint32_t)
{
    auto *c = reinterpret_cast<c_wvchr32 *>(cell);
    // Counts characters, not bytes. The cell is read by this count and gets no terminator.
    c->len = 2;
    c->data[0] = 0xD800;   // a lone surrogate passes the lenient codec
    c->data[1] = L'x';
}

// Sends each type once as a value and once as NULL, checks the header that results, decodes it and
// sends it again. The table is the reference for how a sender's type and width appear to a
// receiver.
TEST(DbsvRecords, EveryCellTypeThroughTheHeaderRewrite)
{
    const uint32_t L = sizeof(c_lchr);   // a long cell in memory
    // Precision follows from the width. Narrow types send it in bytes and wchr of 12 sends 12 / 4
    // = 3 characters. wvchr of 28 sends 7, terminator included, but wvchr32 of 28 sends (28 - 4) /
    // 4 = 6, because its count takes 4 bytes. Long types send 8.
    const CellCase cases[] = {
        {CTYPE_NONE, 1, CTYPE_NONE, 1, 1, nullptr},
        {CTYPE_CHR, 5, CTYPE_CHR, 5, 5, put_bytes},
        {CTYPE_BIT, 1, CTYPE_BIT, 1, 1, put<uint8_t, 1>},
        {CTYPE_SGN8, 1, CTYPE_SGN8, 1, 1, put<int8_t, -7>},
        {CTYPE_SGN16, 2, CTYPE_SGN16, 2, 2, put<int16_t, -300>},
        {CTYPE_SGN32, 4, CTYPE_SGN32, 4, 4, put<int32_t, -70000>},
        {CTYPE_UNS8, 1, CTYPE_UNS8, 1, 1, put<uint8_t, 250>},
        {CTYPE_UNS16, 2, CTYPE_UNS16, 2, 2, put<uint16_t, 65000>},
        {CTYPE_UNS32, 4, CTYPE_UNS32, 4, 4, put<uint32_t, 4000000000LL>},
        {CTYPE_FLT32, 4, CTYPE_FLT32, 4, 4, put<float, -2>},
        {CTYPE_FLT64, 8, CTYPE_FLT64, 8, 8, put<double, 12345>},
        {CTYPE_DATE, 6, CTYPE_DATE, 6, 6, put_date},
        {CTYPE_TIME, 6, CTYPE_TIME, 6, 6, put_time},
        {CTYPE_TIMESTAMP, 16, CTYPE_TIMESTAMP, 16, 16, put_ts},
        {CTYPE_BIN, 7, CTYPE_BIN, 7, 7, put_bytes},
        {CTYPE_LCHR, L, CTYPE_LCHR, 8, L, put_lchr},
        {CTYPE_LBIN, L, CTYPE_LBIN, 8, L, put_lbin},
        {CTYPE_VCHR, 11, CTYPE_LCHR, 11, L, put_vchr},
        {CTYPE_VCHR8, 11, CTYPE_LCHR, 11, L, put_var<uint8_t>},
        {CTYPE_VCHR16, 12, CTYPE_LCHR, 12, L, put_var<uint16_t>},
        {CTYPE_VCHR32, 16, CTYPE_LCHR, 16, L, put_var<uint32_t>},
        {CTYPE_VBIN8, 11, CTYPE_LBIN, 11, L, put_var<uint8_t>},
        {CTYPE_VBIN16, 12, CTYPE_LBIN, 12, L, put_var<uint16_t>},
        {CTYPE_VBIN32, 16, CTYPE_LBIN, 16, L, put_var<uint32_t>},
        {CTYPE_WCHR, 12, CTYPE_WCHR, 3, 12, put_wchr},
        {CTYPE_WVCHR, 28, CTYPE_WLCHR, 7, L, put_wvchr},
        {CTYPE_WLCHR, L, CTYPE_WLCHR, 8, L, put_wlchr},
        {CTYPE_WVCHR32, 28, CTYPE_WLCHR, 6, L, put_wvchr32},
    };
    for (const CellCase &c : cases) {
        // Names the type in the message when a check inside the loop fails.
        SCOPED_TRACE(c.type);
        Dataset ds;
        one_column(&ds, c.type, c.width, 2);   // row 0 a value, row 1 NULL
        if (c.fill)
            c.fill(Dataset_Cell(&ds.cols[0], 0), c.width);
        // Applies without a fill too, so a value cell of CTYPE_NONE is covered as well.
        ds.cols[0].ind[0] = 0;
        Bytes sent = encode_with(TNVXDR_Dataset, &ds);
        ASSERT_GE(sent.size(), 16u);
        // The column and row counts take the first 8 bytes; the type and precision words of the
        // one column follow.
        Bytes header(sent.begin() + 8, sent.begin() + 16);
        Bytes want(8, 0);
        // Types and precisions in the table are below 256, so the low byte of each big-endian word
        // is enough.
        want[3] = static_cast<unsigned char>(c.sent_type);
        want[7] = static_cast<unsigned char>(c.sent_prec);
        EXPECT_EQ(tohex(header), tohex(want)) << "column header";
        Dataset back;
        ASSERT_TRUE(decode_with(TNVXDR_Dataset, sent, &back));
        EXPECT_EQ(back.cols[0].type, c.sent_type);
        EXPECT_EQ(back.cols[0].len, c.recv_width);
        EXPECT_EQ(back.cols[0].ind[1], IND_NULL);
        // The receiver sends the same cells again; only the header's
        // precision may differ (the rewritten types carry 8 from it).
        Bytes again = encode_with(TNVXDR_Dataset, &back);
        ASSERT_EQ(again.size(), sent.size());
        // Bytes 12 to 15 are the precision word. It is copied over from the first encoding so that
        // the comparison covers the rest: type, indicators, lengths and data.
        for (size_t i : {12, 13, 14, 15})
            again[i] = sent[i];
        EXPECT_EQ(tohex(again), tohex(sent));
        // back and ds own separate cells. The decoded set goes back through its XDR routine, the
        // built one through Dataset_Done.
        free_with(TNVXDR_Dataset, &back);
        Dataset_Done(&ds);
    }
}

// ---- round trips of every record ------------------------------------------

template <class T>
Bytes reencode(int (*r)(TNVRPC_xdr_stream *, T *), const Bytes &a)
{
    // The record comes from the heap already zeroed, so one function serves records of any size
    // without running a constructor.
    T *back = static_cast<T *>(calloc(1, sizeof(T)));
    EXPECT_TRUE(decode_with(r, a, back));
    Bytes b = encode_with(r, back);
    // First the contents, then the record itself; free_with does not release the latter.
    free_with(r, back);
    free(back);
    return b;
}

// Encodes, decodes, encodes again: equal bytes mean every field survived.
// Variable-length columns come back as long columns, whose header carries
// 8 instead of the sender's width: each mixed data set in the record may
// differ in those two header words (sets), and the second trip is exact.
template <class T>
void round_trip(int (*r)(TNVRPC_xdr_stream *, T *), T *rec, const char *name, int sets = 0)
{
    SCOPED_TRACE(name);
    Bytes a = encode_with(r, rec);
    Bytes b = reencode(r, a);
    // Required before the loop below, which indexes both byte strings with the size of a.
    ASSERT_EQ(a.size(), b.size());
    if (sets == 0) {
        EXPECT_EQ(tohex(a), tohex(b));
    } else {
        int words = 0;
        // Counts the 4-byte words that differ. A mixed data set has two columns that change to
        // long types, vchr and wvchr, hence two words for each set. A damaged value would push the
        // count over the limit in most cases, and the exact check below covers the second trip.
        for (size_t i = 0; i + 4 <= a.size(); i += 4)
            words += std::memcmp(&a[i], &b[i], 4) != 0;
        EXPECT_LE(words, 2 * sets);
    }
    // After one trip the variable columns are long already and send 8, so encoding must now be
    // stable to the byte.
    EXPECT_EQ(tohex(b), tohex(reencode(r, b)));
}

TEST(DbsvRecords, EveryProcedureRecordZeroedRoundTrips)
{
    // Null strings, absent optional records, empty arrays and data sets.
#define TNV_ZERO(num, name, A, xa, R, xr)                      \
    {                                                          \
        union {                                                \
            A a;                                               \
            R r;                                               \
        } u;                                                   \
        std::memset(static_cast<void *>(&u), 0, sizeof u);    \
        round_trip(xa, &u.a, #name " argument");               \
        std::memset(static_cast<void *>(&u), 0, sizeof u);    \
        if (std::string(#R) == "getoptableres")                \
            continue;                                          \
        round_trip(xr, &u.r, #name " result");                 \
    }
    for (int once = 0; once < 1; once++) {
        TNV_DBSV_PROCS(TNV_ZERO)
    }
#undef TNV_ZERO
    // getoptableres has its own zero (no table) round trip too.
    getoptableres g{};
    round_trip(TNVXDR_getoptableres, &g, "getoptableres");
}

Dataset *heap_mixed(int32_t rows)
{
    // The struct itself is on the heap too: it hangs off a pointer in the request, and the free
    // mode releases both it and its cells.
    auto *ds = static_cast<Dataset *>(calloc(1, sizeof(Dataset)));
    mixed_dataset(ds, rows);
    return ds;
}

Coldesc_array coldescs_of(uint32_t n)
{
    // The array comes from AllocColdesc because the receiving side's free has to match how it was
    // made. The fields are set to negative numbers and to values above 127, which a wrong width or
    // sign would change.
    Coldesc *d = AllocColdesc(n);
    for (uint32_t i = 0; i < n; i++) {
        snprintf(d[i].label, sizeof d[i].label, "col%u", i);
        d[i].qualifierName = dup("cat");
        d[i].tableName = dup("t");
        // The decoder makes separate strings of the two, so the sharing exists in the built record
        // and not in the decoded one.
        d[i].columnName = d[i].tableName;   // shared: freed once
        d[i].dbType = -5;
        d[i].sqlType = 12;
        d[i].nullable = COLDESC_WRITABLE | 1;
        d[i].precision = 255;
        d[i].scale = -2;
        d[i].display = 300;
        d[i].fetchType = CTYPE_WVCHR;
        d[i].fetchLength = 255;
    }
    return {n, d};
}

Bindesc_array binds_of(uint32_t n)
{
    Bindesc *b = AllocBindesc(n);
    // The length 100 + i differs from element to element, so a list in the wrong order or with a
    // repeated element shows.
    for (uint32_t i = 0; i < n; i++)
        b[i] = Bindesc{-9, CTYPE_WCHR, 100 + i, -1, 4};
    return {n, b};
}

RowSet *rowset_of(int32_t n)
{
    auto *rs = static_cast<RowSet *>(calloc(1, sizeof(RowSet)));
    RS_Alloc(rs, n);
    // RS_Alloc supplies the row set's data set, which is then laid out and filled with the mixed
    // columns.
    mixed_dataset(rs->ds, n);
    // One status differs from the rest, so the statuses cannot be lost unnoticed. It also means
    // that n must be at least 1.
    rs->rowStatus[0] = ROW_UPDATED;
    return rs;
}

template <class A, class T>
A array_of(std::initializer_list<T> v)
{
    // An empty list still allocates one element and so does not depend on what calloc returns for
    // a count of 0.
    T *p = static_cast<T *>(calloc(v.size() ? v.size() : 1, sizeof(T)));
    std::copy(v.begin(), v.end(), p);
    return A{static_cast<uint32_t>(v.size()), p};
}

// Round trip of a filled record that the routine also frees (the records'
// memory is heap memory here, as in a server's result).
template <class T>
void filled(int (*r)(TNVRPC_xdr_stream *, T *), T rec, const char *name, int sets = 0)
{
    round_trip(r, &rec, name, sets);
    // rec is a copy whose pointers are those of the caller, so the caller's record must not be
    // used or freed after this.
    free_with(r, &rec);
}

// Values that a field of the wrong width or sign would not carry.
constexpr handle_t H = 0x81828384;
// The two bytes differ and the top bit is set, so a swapped or sign-extended value is not the same
// number.
constexpr uint16_t U16 = 0x9192;

// Builds each record with values in its fields and hands it to filled. A last argument of 1 stands
// where the record contains a mixed data set, whose two variable columns come back with other
// header words.
TEST(DbsvRecords, FilledRecordsRoundTrip)
{
    filled(TNVXDR_call_setdrvparameter, call_setdrvparameter{7, 0x21000001, {PARAMVAL_TEXT, {dup("v")}}},
           "setdrvparameter");
    {
        auto *c = static_cast<Connect *>(calloc(1, sizeof(Connect)));
        c->host = dup("h");
        c->serveropts = dup("so");
        c->domain = dup("jdbc");
        c->database = dup("db");
        c->resolved = dup("rdb");
        // Empty strings appear among filled ones on purpose: they must come back as empty and not
        // as null, and the second encoding would show the difference as 1 against 0.
        c->connectopts = dup("");
        c->readonly = 1;
        c->user = dup("u");
        c->password = dup("secret");
        c->client = 9;
        c->string = dup("s");
        c->reserved = 3;
        filled(TNVXDR_call_connect, call_connect{5, c}, "connect");
    }
    // From here on handles are small numbers; the block of remaining records further down uses H
    // to check the full width.
    filled(TNVXDR_call_setcursorname, call_setcursorname{1, dup("SQL_CUR1")}, "setcursorname");
    filled(TNVXDR_call_parameters, call_parameters{1, heap_mixed(5)}, "parameters", 1);
    filled(TNVXDR_call_bind, call_bind{1, binds_of(3)}, "bind");
    filled(TNVXDR_call_setpos, call_setpos{1, -2, 3, 1, heap_mixed(2), array_of<uns16_array, uint16_t>({1, 2})},
           "setpos", 1);
    {
        // Three elements hold two characters and the terminator. The record counts 8 bytes, and
        // the free in filled releases w.
        wchar_t *w = static_cast<wchar_t *>(malloc(3 * sizeof(wchar_t)));
        wcscpy(w, L"\u00E9\u20AC");
        filled(TNVXDR_call_putdata, call_putdata{1, CTYPE_WCHR, 0, 8, reinterpret_cast<char *>(w)}, "putdata wide");
        // The type decides how the bytes travel: binary data goes out as 3 bytes unchanged, the
        // wide value above as UTF-8.
        filled(TNVXDR_call_putdata, call_putdata{1, CTYPE_BIN, 0, 3, dup("abc")}, "putdata bytes");
    }
    {
        // calloc leaves the names that are not set as null, so the record mixes text, an empty
        // string and nulls.
        auto *dd = static_cast<DDForeignKeys *>(calloc(1, sizeof(DDForeignKeys)));
        dd->pkcatalog = dup("a");
        dd->fktable = dup("");
        filled(TNVXDR_call_foreignkeys, call_foreignkeys{1, dd}, "foreignkeys");
        auto *sc = static_cast<DDSpecialColumns *>(calloc(1, sizeof(DDSpecialColumns)));
        *sc = DDSpecialColumns{dup("c"), nullptr, dup("t"), 1, 2, 3};
        filled(TNVXDR_call_specialcolumns, call_specialcolumns{1, sc}, "specialcolumns");
        auto *st = static_cast<DDStatistics *>(calloc(1, sizeof(DDStatistics)));
        *st = DDStatistics{nullptr, dup("s"), dup("t"), 1, 0};
        filled(TNVXDR_call_statistics, call_statistics{1, st}, "statistics");
        auto *tb = static_cast<DDTables *>(calloc(1, sizeof(DDTables)));
        *tb = DDTables{dup("%"), dup("%"), dup("T%"), dup("'TABLE','VIEW'")};
        filled(TNVXDR_call_tables, call_tables{1, tb}, "tables");
    }
    // The last bookmark is above 2147483647 and would turn negative in a signed field.
    filled(TNVXDR_call_bulkoperations,
           call_bulkoperations{1, 4, array_of<bookmark_array, bookmark_t>({1, 9, 4000000000u}), 3, heap_mixed(3),
                               array_of<uns16_array, uint16_t>({0, 1}), 0},
           "bulkoperations", 1);
    filled(TNVXDR_call_executej, call_executej{1, dup("select 1"), heap_mixed(1), binds_of(2), 50}, "executej", 1);
    {
        auto *b = static_cast<Batch *>(calloc(2, sizeof(Batch)));
        b[0] = Batch{dup("insert"), binds_of(1), heap_mixed(2)};
        // The second entry has no statement, no bindings and no data set, so the optional parts
        // are sent as absent next to a full entry. One mixed set is in the batch, hence the 1.
        b[1] = Batch{nullptr, {0, nullptr}, nullptr};
        filled(TNVXDR_call_executebatch, call_executebatch{1, {2, b}}, "executebatch", 1);
    }
    filled(TNVXDR_call_savepoint, call_savepoint{1, 2, dup("sp1")}, "savepoint");
    {
        auto *bx = static_cast<BindescX *>(calloc(2, sizeof(BindescX)));
        bx[0] = BindescX{Bindesc{4, CTYPE_SGN32, 10, 0, 1}, dup("@p1")};
        // The second of the two descriptors stays zeroed with a null name.
        filled(xdr_call_execute2x, call_execute2x{1, dup("exec p ?"), heap_mixed(1), {2, bx}}, "execute2x", 1);
    }

    filled(TNVXDR_getdrvparameterres, getdrvparameterres{0, {PARAMVAL_INT, {}}}, "getdrvparameterres");
    {
        auto **m = static_cast<char **>(calloc(2, sizeof(char *)));
        m[0] = dup("[tarnvale] first");
        // An empty message between others must not end the list or become null.
        m[1] = dup("");
        filled(TNVXDR_errinfores, errinfores{0, ErrInfo{102, 2, m}}, "errinfores");
    }
    filled(TNVXDR_connectres, connectres{3, 0, dup("line 1\nline 2")}, "connectres");
    filled(TNVXDR_cursorname, cursorname{0, dup("c1")}, "cursorname");
    filled(TNVXDR_coldescres, coldescres{0, coldescs_of(3)}, "coldescres");
    filled(TNVXDR_nativesqlres, nativesqlres{0, dup("{fn now()}")}, "nativesqlres");
    {
        datasetres r{};
        // The data set is embedded in the result and not behind a pointer. Its 20 rows are enough
        // for each column to hold both values and NULLs.
        mixed_dataset(&r.ds, 20);
        filled(TNVXDR_datasetres, r, "datasetres", 1);
    }
    {
        auto *t = static_cast<OpTable *>(calloc(1, sizeof(OpTable)));
        t->version = 1;
        t->count = 2;
        t->rows = static_cast<ParameterConversion *>(calloc(2, sizeof(ParameterConversion)));
        t->rows[0] = ParameterConversion{12, 255, 3};
        // A negative number in the type field checks that the table's entries keep their sign and
        // are not limited to the known cell types.
        t->rows[1] = ParameterConversion{static_cast<ctype_t>(-9), 4000, 0};
        filled(TNVXDR_getoptableres, getoptableres{0, t}, "getoptableres");
    }
    filled(TNVXDR_xfetchres, xfetchres{0, rowset_of(4), 4, -1}, "xfetchres", 1);
    // A list of one element, next to the empty and longer ones in other records.
    filled(TNVXDR_paramdatares, paramdatares{0, 2, 1, array_of<uns16_array, uint16_t>({5})}, "paramdatares");
    filled(TNVXDR_bulkopres, bulkopres{0, array_of<uns16_array, uint16_t>({0, 4}), 2, rowset_of(2)}, "bulkopres", 1);
    filled(TNVXDR_executejres, executejres{0, 20, coldescs_of(2), coldescs_of(1), 7}, "executejres");
    {
        fetchprocjres r{0, coldescs_of(2), {}};
        // values lies inside the record, so it is filled in place; the row's NULL falls on column
        // 3.
        mixed_dataset(&r.values, 1);
        filled(TNVXDR_fetchprocjres, r, "fetchprocjres", 1);
    }
    filled(TNVXDR_executebatchres, executebatchres{0, array_of<sgn32_array, int32_t>({1, -3, 0})}, "executebatchres");
    {
        // One attribute of each kind: string, signed, unsigned and double. The kind picks the
        // union member, so it must agree with the member that is set. Only the string owns heap
        // memory, and the free mode has to look at the kind to know that.
        auto *a = static_cast<ColAttrib *>(calloc(4, sizeof(ColAttrib)));
        a[0].column = 1;
        a[0].attr = 6;
        a[0].kind = COLATTR_STRING;
        a[0].value.s = dup("name");
        a[1].kind = COLATTR_INT32;
        a[1].value.i = -4;
        a[2].kind = COLATTR_UINT32;
        // Above the signed range, so it would differ if sent through the signed arm.
        a[2].value.u = 4000000000u;
        a[3].kind = COLATTR_DOUBLE;
        a[3].value.d = 2.5;
        // The second descriptor list is empty, while the attribute list holds 4 entries and its
        // count is also a field of its own.
        filled(TNVXDR_executej2res, executej2res{0, 1, coldescs_of(1), coldescs_of(0), 0, 4, {4, a}}, "executej2res");
    }
    {
        Request rq{dup("select ?"), dup("select @P1"), 0, 1, 0, REQ_SELECT, REQ_HAS_MARKERS};
        filled(TNVXDR_Request, rq, "Request");
    }

    // The remaining records, every field away from zero.
    filled(TNVXDR_call_getdrvparameter, call_getdrvparameter{H, 0x21000002}, "getdrvparameter");
    filled(TNVXDR_call_prepare, call_prepare{H, dup("select * from t where a = ?")}, "prepare");
    filled(TNVXDR_call_nativesql, call_nativesql{H, dup("{call p(?)}")}, "nativesql");
    // 0xA1A2 and H have the top bit of their width set, like most numbers in this block.
    filled(TNVXDR_call_executen, call_executen{H, U16, 0xA1A2}, "executen");
    filled(TNVXDR_call_fetch, call_fetch{H, 0xFFFE}, "fetch");
    filled(TNVXDR_call_getoptable, call_getoptable{H, U16}, "getoptable");
    filled(TNVXDR_call_extendedfetch, call_extendedfetch{H, -70000001}, "extendedfetch");
    // One value is negative and the other close to the largest positive one, so both ends of the
    // signed range are touched.
    filled(TNVXDR_call_extendedfetch2, call_extendedfetch2{H, -5, 0x7FFFFFF0}, "extendedfetch2");
    filled(TNVXDR_call_getdata, call_getdata{H, 3, -1, 0xFFFFFFF0u}, "getdata");
    {
        auto *cp = static_cast<DDColumnPrivileges *>(calloc(1, sizeof(DDColumnPrivileges)));
        *cp = DDColumnPrivileges{dup("cat"), dup("dbo"), dup("t"), dup("c%")};
        filled(TNVXDR_call_columnprivileges, call_columnprivileges{H, cp}, "columnprivileges");
        auto *co = static_cast<DDColumns *>(calloc(1, sizeof(DDColumns)));
        *co = DDColumns{nullptr, dup(""), dup("t"), dup("%")};
        // A null catalog next to an empty schema: the two mean different things to the receiver
        // and must stay apart.
        filled(TNVXDR_call_columns, call_columns{H, co}, "columns");
        auto *pk = static_cast<DDPrimaryKeys *>(calloc(1, sizeof(DDPrimaryKeys)));
        *pk = DDPrimaryKeys{dup("cat"), nullptr, dup("t")};
        filled(TNVXDR_call_primarykeys, call_primarykeys{H, pk}, "primarykeys");
        auto *pc = static_cast<DDProcedureColumns *>(calloc(1, sizeof(DDProcedureColumns)));
        *pc = DDProcedureColumns{dup("cat"), dup("dbo"), dup("sp_who"), dup("@loginame")};
        filled(TNVXDR_call_procedurecolumns, call_procedurecolumns{H, pc}, "procedurecolumns");
        auto *pr = static_cast<DDProcedures *>(calloc(1, sizeof(DDProcedures)));
        *pr = DDProcedures{dup("cat"), dup("dbo"), dup("sp%")};
        filled(TNVXDR_call_procedures, call_procedures{H, pr}, "procedures");
        auto *tp = static_cast<DDTablePrivileges *>(calloc(1, sizeof(DDTablePrivileges)));
        *tp = DDTablePrivileges{dup("cat"), dup("dbo"), dup("t")};
        filled(TNVXDR_call_tableprivileges, call_tableprivileges{H, tp}, "tableprivileges");
    }
    // Close to the lower end of a 16-bit signed number.
    filled(TNVXDR_call_typeinfo, call_typeinfo{H, -32000}, "typeinfo");
    filled(TNVXDR_call_execute2, call_execute2{H, dup("update t set a = ?"), heap_mixed(3), binds_of(1)}, "execute2", 1);
    filled(TNVXDR_call_preparej, call_preparej{H, dup("select a from t"), 1008, -1004}, "preparej");
    filled(TNVXDR_call_executej2, call_executej2{H, dup("select 2"), heap_mixed(2), binds_of(3), -7}, "executej2", 1);
    filled(TNVXDR_Server, Server{dup("charset=utf8"), dup("sybase")}, "Server");
    filled(TNVXDR_handleres, handleres{0x7FFFFFFF, H}, "handleres");
    filled(TNVXDR_executenres, executenres{-3, 0xFFFF}, "executenres");
    // Six elements of 16 bits, the last with its top bit set.
    filled(TNVXDR_setposres, setposres{0, array_of<uns16_array, uint16_t>({0, 1, 2, 3, 4, U16})}, "setposres");
    {
        char *v = static_cast<char *>(malloc(5));
        // Five bytes with a zero in the middle, copied by length. A string routine would stop
        // after "ab". The total of 100000 is larger than the piece sent and does not fit 16 bits.
        std::memcpy(v, "ab\0cd", 5);
        filled(TNVXDR_getdatares, getdatares{0, 5, v, CTYPE_BIN, 100000}, "getdatares bytes");
    }
    filled(TNVXDR_preparejres, preparejres{0, H}, "preparejres");
    {
        auto *a = static_cast<ColAttrib *>(calloc(2, sizeof(ColAttrib)));
        a[0] = ColAttrib{};
        a[0].column = U16;
        a[0].attr = -2;
        a[0].kind = COLATTR_STRING;
        a[0].value.s = dup("");
        a[1].column = 2;
        a[1].attr = 1011;
        a[1].kind = COLATTR_DOUBLE;
        // Negative zero equals 0.0 in a comparison of numbers, but its sign bit shows in the byte
        // comparison of the round trip.
        a[1].value.d = -0.0;
        filled(TNVXDR_colattribsres, colattribsres{0, 2, 2, coldescs_of(2), {2, a}}, "colattribsres");
    }

    // Broker records.
    filled(TNVXDR_MapCall,
           MapCall{dup("sqlserver"), dup("pubs"), dup("a=b"), dup(""), dup("sa"), dup("pw"), 1, 0x1234, dup("java"),
                   dup("app"), dup("host"), 4242},
           "MapCall");
    // A rejection: status 53 with a message, while port and handles are zero.
    filled(TNVXDR_MapReply, MapReply{53, dup("refused"), 0, 0, 0, 0}, "MapReply rejected");
    // Port and handles have their top bits set, and the two handles differ, so an exchange of the
    // pair would show in the values.
    filled(TNVXDR_MapReply, MapReply{0, nullptr, 0xFFFE, H, 0x91929394, 1}, "MapReply");
    filled(TNVXDR_MapLog, MapLog{-2, dup("log text")}, "MapLog");
    {
        mapsv_control_request rq{};
        rq.type = MAPSVCTL_SHUTDOWN;
        rq.u.shutdown = mapsv_shutdown_request{0, MAPSV_REINIT, dup("wardenkeeper")};
        filled(TNVXDR_mapsv_control_request, rq, "shutdown request");
        // filled has freed the requester string, so rq still holds a dead pointer. Clearing the
        // record before the next arm is set removes it.
        rq = {};
        rq.type = MAPSVCTL_GETINFO;
        rq.u.getinfo = mapsv_getinfo_request{0, MAPSV_INFO_AGENTS | MAPSV_INFO_CONNS};
        // This arm has no strings; the free pass goes by the type and must leave the two numbers
        // alone.
        filled(TNVXDR_mapsv_control_request, rq, "getinfo request");
        mapsv_control_reply rp{};
        rp.type = MAPSVCTL_SHUTDOWN;
        rp.u.shutdown = mapsv_shutdown_reply{0, 0, dup("done")};
        filled(TNVXDR_mapsv_control_reply, rp, "shutdown reply");
        auto *conns = static_cast<dbconn_info *>(calloc(2, sizeof(dbconn_info)));
        // The second connection stays zeroed, so the list holds one full and one empty element.
        conns[0] = dbconn_info{7, dup("d"), dup("db"), dup("co"), dup("u"), dup("os"), dup("app"), dup("m"), 99, 1,
                               1700000000u};
        auto *agents = static_cast<dbserv_info *>(calloc(1, sizeof(dbserv_info)));
        // nconns and the list's count are both 2, set by hand, as the routines do not derive one
        // from the other.
        agents[0] = dbserv_info{1, dup("sybase"), 321, 2, 0, 4001, 0, {2, conns}};
        rp = {};
        rp.type = MAPSVCTL_GETINFO;
        // Three levels of heap memory hang off this reply: the agents, their connections and the
        // strings of both. One free pass releases them, going from the type to the arm and down
        // the lists.
        rp.u.getinfo = mapsv_getinfo_reply{0, {1, agents}, dup("tnvrqb 1.0"), 0};
        filled(TNVXDR_mapsv_control_reply, rp, "getinfo reply");
    }
}

// ---- hostile inputs --------------------------------------------------------

struct Hostile {
    const char *name;
    const char *bytes;
    // try_decode is instantiated with record and routine, which gives decoders of different
    // records this one signature.
    int (*decode)(const Bytes &);   // 1 when the routine accepted the bytes
};

template <class T, int (*R)(TNVRPC_xdr_stream *, T *)>
int try_decode(const Bytes &b)
{
    // Not initialised here because decode_with zeroes it first.
    T rec;
    bool ok = decode_with(R, b, &rec);
    // Runs after a refusal as well. A decoder that stopped halfway must leave a record the free
    // mode can handle: pointers either null or valid, and counts that match what was allocated.
    free_with(R, &rec);
    return ok;
}

// A vchr8 column of width 300 whose cell claims 256 bytes.
std::string long_vchr8()
{
    // The column's width 300 (12C) has room for the length byte and 256 bytes, and the loop
    // supplies all 256. What remains to refuse is the length itself: 256 (100) does not fit the
    // one-byte prefix, whose largest value is 255, and would be stored as 0.
    std::string h = "00000001 00000001 00000012 0000012C 00000000 00000100";
    for (int i = 0; i < 64; i++)
        h += " 61616161";
    return h;
}

TEST(DbsvRecords, HostileInputsAreRefused)
{
    // Static, as the table keeps a pointer into this text.
    static const std::string vchr8_overflow = long_vchr8();
    auto ds = try_decode<Dataset, TNVXDR_Dataset>;
    auto gd = try_decode<getdatares, TNVXDR_getdatares>;
    // Most entries break a single rule. For the type-24 width, 40000001 characters times 4 is
    // 100000004, which wraps to 4 in 32 bits; the wide total 40000000 wraps to 0 in the same way.
    // The narrow cell puts 4 bytes into a terminated column of 4. The wide cell has 5 bytes for
    // one character, which can take 4 at most. Large counts must fail without first allocating
    // what they claim.
    const Hostile cases[] = {
        {"type-5 column of width 1", "00000001 00000001 00000005 00000001 00000000 00000001", ds},
        {"timestamp column of width 8", "00000001 00000001 0000000D 00000008 FFFFFFFF", ds},
        {"vchr16 column of width 1", "00000001 00000001 00000013 00000001 FFFFFFFF", ds},
        {"wvchr column of width 3", "00000001 00000001 00000019 00000003 FFFFFFFF", ds},
        {"negative rows", "00000001 FFFFFFFF", ds},
        {"rows beyond the bytes", "00000001 7FFFFFFF 00000005 00000004 00000000", ds},
        {"huge width", "00000001 00000001 00000001 7FFFFFFF FFFFFFFF", ds},
        {"type-24 width overflowing 32 bits", "00000001 00000001 00000018 40000001 FFFFFFFF", ds},
        {"type above 27 in a value cell", "00000001 00000001 0000001C 00000004 00000000 00000000", ds},
        {"vchr8 length beyond its 8-bit prefix", vchr8_overflow.c_str(), ds},
        {"narrow cell longer than its column", "00000001 00000001 00000011 00000004 00000000 00000004 61626364", ds},
        {"long cell longer than the bytes", "00000001 00000001 0000000F 00000008 00000000 7FFFFFF0 61626364", ds},
        {"wide cell of more than 4 bytes a character", "00000001 00000001 00000018 00000001 00000000 00000005 6161616161000000", ds},
        {"wvchr count without room for its 0", "00000001 00000001 00000019 00000008 00000000 00000002 00000002 61620000", ds},
        {"wlchr count beyond the bytes", "00000001 00000001 0000001A 00000008 00000000 7FFFFFFF 00000000", ds},
        {"truncated cell", "00000001 00000002 00000005 00000004 00000000 00000001 00000000", ds},
        {"truncated header", "00000001 00000001 00000005", ds},
        {"negative string count", "FFFFFFFE", try_decode<char *, TNVXDR_String>},
        {"string longer than the bytes", "00000009 61626300", try_decode<char *, TNVXDR_String>},
        {"paramval of kind 3", "00000003 00000000", try_decode<paramval, TNVXDR_paramval>},
        {"colattrib of kind 9", "00000001 00000002 00000009 00000000", try_decode<ColAttrib, TNVXDR_ColAttrib>},
        {"ErrInfo of 11 messages", "00000001 0000000B 00000001 00000001 00000001 00000001 00000001 00000001 00000001 "
                                   "00000001 00000001 00000001 00000001", try_decode<ErrInfo, TNVXDR_ErrInfo>},
        {"label of 41 bytes", "00000029 61616161", try_decode<Coldesc, TNVXDR_Coldesc>},
        {"RowSet of negative rows", "FFFFFFFF", try_decode<RowSet, TNVXDR_RowSet>},
        {"RowSet without its statuses", "00000001 00000001 00000001 00000005 00000004 00000000 00000007", try_decode<RowSet, TNVXDR_RowSet>},
        {"array count beyond the bytes", "00000000 7FFFFFFF", try_decode<coldescres, TNVXDR_coldescres>},
        {"Connect cut in its middle", "00000001 00000001 00000003 6162", try_decode<call_connect, TNVXDR_call_connect>},
        {"wide total overflowing", "00000000 00000000 00000018 40000000", gd},
        {"control shutdown cut", "00000002 00000000", try_decode<mapsv_control_request, TNVXDR_mapsv_control_request>},
        {"unknown control type cut", "00000009 00000000", try_decode<mapsv_control_request, TNVXDR_mapsv_control_request>},
        {"MapCall with a negative string count", "00000000 FFFFFFFF", try_decode<MapCall, TNVXDR_MapCall>},
        {"MapCall cut before its process id", "00000000 00000000 00000000 00000000 00000000 00000000 00000001 "
                                              "00000000 00000000 00000000 00000000", try_decode<MapCall, TNVXDR_MapCall>},
        {"65535 columns of one row in a few bytes", "0000FFFF 00000001 00000005 00000004 00000000 00000001", ds},
        {"OpTable rows beyond the bytes", "00000001 7FFFFFFF 00000001", try_decode<OpTable, TNVXDR_OpTable>},
        {"getdata bytes beyond the record", "00000000 7FFFFFFF 61626364", gd},
        {"putdata wide bytes beyond the record", "00000001 00000018 00000000 00001000 C3A9",
         try_decode<call_putdata, TNVXDR_call_putdata>},
        {"batch count beyond the bytes", "00000001 7FFFFFFF 00000000", try_decode<call_executebatch, TNVXDR_call_executebatch>},
        {"colattrib string cut", "00000001 00000002 00000000 00000010 61620000", try_decode<ColAttrib, TNVXDR_ColAttrib>},
        {"row set whose data set is cut", "00000002 00000001 00000002 00000005 00000004 00000000",
         try_decode<xfetchres, TNVXDR_xfetchres>},
        {"getinfo agent list beyond the bytes", "00000001 00000000 10000000", try_decode<mapsv_control_reply, TNVXDR_mapsv_control_reply>},
    };
    // A refusal alone is the check: nothing is asserted about how far the decoder got.
    for (const Hostile &h : cases)
        EXPECT_FALSE(h.decode(hex(h.bytes))) << h.name;

    // What real senders send stays accepted: a wider fixed column is
    // normalised, a long column's width is ignored.
    Dataset d;
    // A 32-bit integer column announced with width 16 (10). The value FFFFFFFE is still read as
    // one number, -2.
    ASSERT_TRUE(decode_with(TNVXDR_Dataset, hex("00000001 00000001 00000005 00000010 00000000 FFFFFFFE"), &d));
    // The column gets the width its type has in memory, so later code can rely on it for the step
    // between cells.
    EXPECT_EQ(d.cols[0].len, 4u);
    EXPECT_EQ(*reinterpret_cast<int32_t *>(Dataset_Cell(&d.cols[0], 0)), -2);
    free_with(TNVXDR_Dataset, &d);
    // The long column announces width 0 and carries a single byte, 41, with three of padding.
    ASSERT_TRUE(decode_with(TNVXDR_Dataset, hex("00000001 00000001 00000010 00000000 00000000 00000001 41000000"), &d));
    EXPECT_EQ(d.cols[0].len, sizeof(c_lbin));
    free_with(TNVXDR_Dataset, &d);
}

TEST(DbsvRecords, WideCellsStopAtBadUtf8AndStraddleChunks)
{
    // FF inside the UTF-8 data: the characters before it, then the next
    // cell is read correctly.
    Dataset d;
    // Two rows of a wlchr column. Each value is an indicator, a character count, a byte count and
    // the padded data. Row 0 claims 3 characters in 3 bytes, of which the second is FF.
    Bytes b = hex("00000001 00000002 0000001A 00000008"
                  " 00000000 00000003 00000003 61FF6200"
                  " 00000000 00000001 00000001 7A000000");
    ASSERT_TRUE(decode_with(TNVXDR_Dataset, b, &d));
    auto *c0 = reinterpret_cast<c_wlchr *>(Dataset_Cell(&d.cols[0], 0));
    auto *c1 = reinterpret_cast<c_wlchr *>(Dataset_Cell(&d.cols[0], 1));
    EXPECT_EQ(c0->data[0], L'a');
    // Conversion stops at FF, so the b behind it is lost. All 3 bytes and the padding must still
    // be consumed, or the reading of row 1 would start in the wrong place.
    EXPECT_EQ(c0->data[1], 0);
    EXPECT_EQ(c1->len, 1u);
    EXPECT_EQ(c1->data[0], L'z');
    free_with(TNVXDR_Dataset, &d);

    // 600 bytes of UTF-8 with a 3-byte character straddling byte 512.
    std::vector<wchar_t> w(511, L'a');
    w.push_back(0x20AC);                 // bytes 511..513
    // Fills up to 598 characters: 511 + 86 letters of one byte and one character of three make 600
    // bytes.
    while (w.size() < 598)
        w.push_back(L'b');
    Dataset s;
    one_column(&s, CTYPE_WLCHR, Dataset_SizeCol(CTYPE_WLCHR, 0), 1);
    auto *l = reinterpret_cast<c_wlchr *>(Dataset_Cell(&s.cols[0], 0));
    l->len = static_cast<uint32_t>(w.size());
    // No room for a terminator: the encoder has to go by len.
    l->data = static_cast<wchar_t *>(malloc(w.size() * sizeof(wchar_t)));
    wmemcpy(l->data, w.data(), w.size());
    s.cols[0].ind[0] = 0;
    b = encode_with(TNVXDR_Dataset, &s);
    // The byte count is the word at offset 24, after the two counts, type, precision, indicator
    // and character count. 600 is 0258, so its two low bytes are enough.
    EXPECT_EQ(b[24 + 3] | b[24 + 2] << 8, 600);
    ASSERT_TRUE(decode_with(TNVXDR_Dataset, b, &d));
    auto *r = reinterpret_cast<c_wlchr *>(Dataset_Cell(&d.cols[0], 0));
    // Characters, not bytes: 598 against the 600 on the wire.
    ASSERT_EQ(r->len, w.size());
    EXPECT_EQ(0, wmemcmp(r->data, w.data(), w.size()));
    free_with(TNVXDR_Dataset, &d);
    Dataset_Done(&s);
}

}  // namespace
