// Wide text: UTF-8 against glibc's iconv for every scalar value, the
// copy-out rule of every form, locale failures and Unicode 3.2 casing.
#include "foundation/tnvwide.h"

#include <gtest/gtest.h>
#include <iconv.h>

#include <clocale>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

namespace {

// Checks the wide-text conversions against iconv and against tables of expected results, including
// malformed input, counted input and output buffers that are too small. Copy-out functions with
// different signatures are wrapped as Form entries so that one loop can apply the same sizes to
// all of them. Tests of locale-dependent conversions hold a Locale object for their duration.
// CaseEntry stands before the include because the case tables there are made of it. The code
// relies on a 32-bit wchar_t.
struct CaseEntry {
    uint32_t cp;
    int32_t delta;
};
#include "foundation/unicase_tables.inc"

using tnv::TNV_NTS;

// Switches LC_CTYPE for one test and back.
class Locale {
  public:
    // A null name only asks for the current locale. The answer is copied before the second call,
    // which may overwrite the string it points to. If the requested locale is unavailable nothing
    // changes and ok() is false, so tests assert it first.
    explicit Locale(const char *name) {
        const char *old = setlocale(LC_CTYPE, nullptr);
        saved_ = old ? old : "C";
        ok_ = setlocale(LC_CTYPE, name) != nullptr;
    }
    // The locale is shared by the whole process, so leaving it changed would affect later tests.
    ~Locale() { setlocale(LC_CTYPE, saved_.c_str()); }
    bool ok() const { return ok_; }

  private:
    std::string saved_;
    bool ok_;
};

// Makes bytes comparable and readable in failure messages. The loop takes unsigned char because a
// negative char would be widened to eight digits, while b holds two and the terminator. A C string
// passed in ends at its first NUL.
std::string hex(const std::string &s) {
    std::string out;
    char b[4];
    for (unsigned char c : s) {
        snprintf(b, sizeof b, "%02X", c);
        out += b;
    }
    return out;
}

// Encodes one code point through the terminated form. Eight bytes are ample for the longest
// sequence of four and its terminator.
std::string enc(uint32_t cp) {
    wchar_t w[2] = {static_cast<wchar_t>(cp), 0};
    char buf[8];
    int n = tnv::wcstoutf8(w, buf, sizeof buf);
    return std::string(buf, n);
}

TEST(Utf8, MatchesIconvForEveryScalarValue) {
    // Every scalar value (no NUL, no surrogates) in one string, converted by
    // glibc and by us.
    std::vector<wchar_t> all;
    // NUL would end the terminated input early, and iconv refuses surrogates. That leaves
    // 1,112,063 characters.
    for (uint32_t cp = 1; cp <= 0x10FFFF; cp++)
        if (cp < 0xD800 || cp > 0xDFFF) all.push_back(static_cast<wchar_t>(cp));
    all.push_back(0);

    // The target comes first. Naming the byte order keeps iconv from looking for a byte order
    // mark.
    iconv_t cd = iconv_open("UTF-8", "UTF-32LE");
    ASSERT_NE(cd, reinterpret_cast<iconv_t>(-1));
    // No character needs more than four bytes, so the output cannot run out.
    std::string ref(all.size() * 4, '\0');
    char *in = reinterpret_cast<char *>(all.data());
    // The terminator is left out, so the reference has no trailing NUL.
    size_t inleft = (all.size() - 1) * sizeof(wchar_t);
    char *out = ref.data();
    size_t outleft = ref.size();
    ASSERT_NE(iconv(cd, &in, &inleft, &out, &outleft), static_cast<size_t>(-1));
    iconv_close(cd);
    // iconv has reduced outleft by what it wrote. The expected total is 127 * 1 + 1920 * 2 + 61440
    // * 3 + 1048576 * 4 = 4382591 bytes.
    ref.resize(ref.size() - outleft);

    int len = tnv::calc_len_for_utf8(all.data(), TNV_NTS);
    ASSERT_EQ(static_cast<size_t>(len), ref.size());
    std::string mine(len + 1, '\0');
    // The size passed includes the terminator, while the returned length does not.
    ASSERT_EQ(tnv::wcstoutf8(all.data(), mine.data(), len + 1), len);
    mine.resize(len);
    // Compared inside ASSERT_TRUE so that a failure does not print megabytes of text.
    ASSERT_TRUE(mine == ref) << "encoder differs from iconv";

    std::vector<wchar_t> back(all.size());
    int chars = tnv::utf8towcs(ref.c_str(), back.data(), static_cast<int>(back.size()));
    ASSERT_EQ(static_cast<size_t>(chars), all.size() - 1);
    // all ends with a terminator, so the decoded copy needs one before the two can be equal.
    back[chars] = 0;
    ASSERT_TRUE(back == all) << "decoder differs from iconv";
    EXPECT_EQ(tnv::utf8_len(ref.c_str(), TNV_NTS), chars);
}

TEST(Utf8, EncoderEdges) {
    // Surrogates and values above 0x10FFFF are encoded by bit pattern, without a check. Four bytes
    // carry 21 bits, so 0x1FFFFF is the last value that fits, and anything larger becomes one
    // question mark (3F).
    struct Case {
        uint32_t cp;
        const char *hex;
    } cases[] = {
        {0x7F, "7F"},          {0x80, "C280"},         {0x7FF, "DFBF"},     {0x800, "E0A080"},
        {0x20AC, "E282AC"},    {0xD800, "EDA080"},     {0xFFFF, "EFBFBF"},  {0x10400, "F0909080"},
        {0x1FFFFF, "F7BFBFBF"}, {0x200000, "3F"},      {0xFFFFFFFF, "3F"},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(hex(enc(c.cp)), c.hex) << std::hex << c.cp;
        wchar_t w[2] = {static_cast<wchar_t>(c.cp), 0};
        // Two hex digits stand for one byte. The length calculation must agree with the encoder
        // even for replaced values, or buffers sized by it would not match.
        EXPECT_EQ(tnv::calc_len_for_utf8(w, 1), static_cast<int>(strlen(c.hex) / 2));
    }
    // Encoding never splits a character: three euro signs in 8 bytes give 2.
    const wchar_t *euros = L"\u20AC\u20AC\u20AC";
    char buf[16];
    int consumed = -1;
    // The limits are 3 characters and 8 bytes. Two signs take 6 bytes and a third would need 9, so
    // consumed tells the caller where to continue.
    EXPECT_EQ(tnv::wcsntoutf8(euros, buf, 3, 8, &consumed), 6);
    EXPECT_EQ(consumed, 2);
    EXPECT_EQ(tnv::wcsntoutf8(euros, buf, 1, 16, &consumed), 3);
    EXPECT_EQ(consumed, 1);
    // This form counts the terminator in its size: 4 bytes remain for text, enough for one sign.
    EXPECT_EQ(tnv::wcstoutf8(euros, buf, 5), 3);
}

TEST(Utf8, DecoderEdges) {
    // Decoding stops before the first bad or incomplete sequence and keeps what came earlier; used
    // is the number of bytes behind that output. The overlong pair C1 81 decodes to (1 << 6) | 1 =
    // 0x41, the letter A. In the case with 5 bytes the second euro sign has only two of its three,
    // so 3 bytes are used.
    struct Case {
        const char *in;
        int len;  // bytes offered (-3: terminated)
        std::vector<uint32_t> out;
        int used;
    } cases[] = {
        {"\xC3\x41", TNV_NTS, {}, 0},                        // missing continuation
        {"a\xC3\x41", TNV_NTS, {'a'}, 1},
        {"ab\x80z", TNV_NTS, {'a', 'b'}, 2},                  // stray continuation byte
        {"a\xF8\x88\x80\x80\x80", TNV_NTS, {'a'}, 1},        // 11111xxx lead
        {"\xC1\x81x", TNV_NTS, {'A', 'x'}, 3},                // overlong accepted as is
        {"a\xC0\x80x", TNV_NTS, {'a'}, 1},                   // but never a NUL in two bytes,
        {"a\xE0\x80\x80x", TNV_NTS, {'a'}, 1},               // three
        {"a\xF0\x80\x80\x80x", TNV_NTS, {'a'}, 1},           // or four
        {"a\xC0\x80x", 4, {'a'}, 1},
        {"\xF4\x8F\xBF\xBF", TNV_NTS, {0x10FFFF}, 4},         // the last code point
        {"a\xF4\x90\x80\x80", TNV_NTS, {'a'}, 1},            // past it
        {"a\xF7\xBF\xBF\xBF", 5, {'a'}, 1},
        {"\xED\xA0\x80", TNV_NTS, {0xD800}, 3},               // surrogate accepted
        {"\xE2\x82\xAC\xE2\x82\xAC", 5, {0x20AC}, 3},         // partial char at the end
        {"\xF0\x90\x90\x80", 4, {0x10400}, 4},
        {"a\0b", 3, {'a', 0, 'b'}, 3},                        // counted input keeps NULs
    };
    for (const auto &c : cases) {
        wchar_t w[16];
        int used = -1;
        int n = tnv::utf8ntowcs(c.in, w, c.len, 16, &used);
        // Built from the returned count, because the output may itself contain NULs.
        std::vector<uint32_t> got(w, w + n);
        EXPECT_EQ(got, c.out) << hex(c.in);
        EXPECT_EQ(used, c.used) << hex(c.in);
    }
    wchar_t w[4];
    int used;
    // Here the output limit of 4 ends the conversion, and used points at the first byte not yet
    // converted.
    EXPECT_EQ(tnv::utf8ntowcs("abcdef", w, 6, 4, &used), 4);
    EXPECT_EQ(used, 4);

    EXPECT_EQ(tnv::utf8_len("a\xC3\xA9", TNV_NTS), 2);
    // The count ends after the lead byte, which still counts as a character.
    EXPECT_EQ(tnv::utf8_len("a\xC3\xA9", 2), 2);
    EXPECT_EQ(tnv::utf8_len("", TNV_NTS), 0);
    // utf8_len stops at a NUL even within its count, unlike the counted decoder above.
    EXPECT_EQ(tnv::utf8_len("\0abc", 4), 0);
    EXPECT_EQ(tnv::utf8_len(nullptr, TNV_NTS), 0);
}

TEST(Utf8, HeapCopies) {
    char *u = tnv::strdup_WtoU8(L"x\u20ACy");
    ASSERT_NE(u, nullptr);
    EXPECT_STREQ(u, "x\xE2\x82\xAC" "y");
    free(u);
    // The count is in wide characters, not bytes: two of them give four bytes.
    u = tnv::SQL_WtoU8(L"x\u20ACy", 2);
    EXPECT_STREQ(u, "x\xE2\x82\xAC");
    free(u);
    EXPECT_EQ(tnv::strdup_WtoU8(nullptr), nullptr);
    // Negative lengths other than TNV_NTS are refused with a null pointer.
    EXPECT_EQ(tnv::SQL_WtoU8(L"x", -2), nullptr);

    wchar_t *w = tnv::strdup_U8toW("x\xE2\x82\xAC");
    EXPECT_STREQ(w, L"x\u20AC");
    free(w);
    // A counted copy never reads past its count (an unterminated block).
    char *block = static_cast<char *>(malloc(4));
    memcpy(block, "ab\xC3\xA9", 4);
    w = tnv::SQL_U8toW(block, 4);
    EXPECT_STREQ(w, L"ab\u00E9");
    free(w);
    // The count cuts the last character in half, so it is dropped whole.
    w = tnv::SQL_U8toW(block, 3);
    EXPECT_STREQ(w, L"ab");
    free(w);
    free(block);
    EXPECT_EQ(tnv::strdup_U8toW(nullptr), nullptr);

    wchar_t buf[8];
    EXPECT_STREQ(tnv::strcpy_U8toW(buf, "h\xC3\xA9"), L"h\u00E9");
    // The filler shows which elements a call wrote; the size given to strncpy_U8toW includes the
    // terminator.
    wmemset(buf, L'#', 8);
    tnv::strncpy_U8toW(buf, "abcdef", 4);
    EXPECT_STREQ(buf, L"abc");
    wmemset(buf, L'#', 8);
    tnv::strncpy_U8toW(buf, "ab", 4);
    EXPECT_STREQ(buf, L"ab");
    wmemset(buf, L'#', 8);
    // With size 0 there is no room even for a terminator, so nothing is written.
    tnv::strncpy_U8toW(buf, "ab", 0);
    EXPECT_EQ(buf[0], L'#');
}

// One copy-out form, driven through a byte buffer: call(buffer or NULL, size,
// &outlen) -> result; show(buffer) gives the output as code points.
struct Form {
    const char *name;
    // These forms report the full length even when the text is cut, and accept a null buffer to
    // measure it.
    bool two;
    int unit;                 // bytes per output unit
    int full;                 // full length of the source in output units
    int cut;                  // units that fit in full - 1 units (a boundary)
    // The buffer is untyped so that byte and wide forms share one signature; each lambda casts it
    // back. Sizes are in output units, not bytes.
    std::function<int(void *, int, int16_t *)> call;
    std::function<int(void *, int, int16_t *)> call_null_src;
};

std::vector<Form> forms() {
    // Sources: three euro signs (3 characters, 9 UTF-8 bytes) where the
    // output counts bytes, "abc" where it counts characters.
    static const wchar_t euros[] = L"\u20AC\u20AC\u20AC";
    // The same three signs in every source encoding: 9 units when the output is UTF-8, 3 when it
    // is wide. The arrays are static because the lambdas use them without capture, after this
    // function has returned.
    static const char euros8[] = "\xE2\x82\xAC\xE2\x82\xAC\xE2\x82\xAC";
    static const uint16_t euros16[] = {0x20AC, 0x20AC, 0x20AC, 0};
    return {
        {"StrCopyOut_WtoU8", false, 1, 9, 6,
         [](void *b, int n, int16_t *o) { return tnv::StrCopyOut_WtoU8(euros, static_cast<char *>(b), n, o); },
         [](void *b, int n, int16_t *o) { return tnv::StrCopyOut_WtoU8(nullptr, static_cast<char *>(b), n, o); }},
        {"StrCopyOut_UCS2toU8", false, 1, 9, 6,
         [](void *b, int n, int16_t *o) { return tnv::StrCopyOut_UCS2toU8(euros16, static_cast<char *>(b), n, o); },
         [](void *b, int n, int16_t *o) { return tnv::StrCopyOut_UCS2toU8(nullptr, static_cast<char *>(b), n, o); }},
        {"StrCopyOut_U8toW", false, 4, 3, 2,
         [](void *b, int n, int16_t *o) { return tnv::StrCopyOut_U8toW(euros8, static_cast<wchar_t *>(b), n, o); },
         [](void *b, int n, int16_t *o) { return tnv::StrCopyOut_U8toW(nullptr, static_cast<wchar_t *>(b), n, o); }},
        {"StrCopyOut2_U8toW", true, 4, 3, 2,
         [](void *b, int n, int16_t *o) { return tnv::StrCopyOut2_U8toW(euros8, static_cast<wchar_t *>(b), n, o); },
         [](void *b, int n, int16_t *o) { return tnv::StrCopyOut2_U8toW(nullptr, static_cast<wchar_t *>(b), n, o); }},
        {"StrCopyOut_A2W", false, 4, 3, 2,
         [](void *b, int n, int16_t *o) { return tnv::StrCopyOut_A2W(euros8, static_cast<wchar_t *>(b), n, o); },
         [](void *b, int n, int16_t *o) { return tnv::StrCopyOut_A2W(nullptr, static_cast<wchar_t *>(b), n, o); }},
        {"wStrCopyOut", false, 4, 3, 2,
         [](void *b, int n, int16_t *o) { return tnv::wStrCopyOut(euros, static_cast<wchar_t *>(b), n, o); },
         [](void *b, int n, int16_t *o) { return tnv::wStrCopyOut(nullptr, static_cast<wchar_t *>(b), n, o); }},
        {"wStrCopyOut2", true, 4, 3, 2,
         [](void *b, int n, int16_t *o) { return tnv::wStrCopyOut2(euros, static_cast<wchar_t *>(b), n, o); },
         [](void *b, int n, int16_t *o) { return tnv::wStrCopyOut2(nullptr, static_cast<wchar_t *>(b), n, o); }},
    };
}

// Reads unit i of the buffer.
uint32_t unit_at(const unsigned char *buf, int unit, int i) {
    if (unit == 1) return buf[i];
    uint32_t v;
    // Copied rather than cast, since a byte array promises neither the alignment nor the type of a
    // wide character.
    memcpy(&v, buf + i * 4, 4);
    return v;
}

TEST(CopyOut, EveryFormAtEverySize) {
    Locale loc("C.UTF-8");
    ASSERT_TRUE(loc.ok());
    for (const Form &f : forms()) {
        SCOPED_TRACE(f.name);
        // Sizes include the terminator. For a byte form full is 9, so size 9 leaves 8 bytes for
        // text and two whole signs (6 bytes) fit. For a wide form full is 3, and size 3 leaves
        // room for 2 characters.
        struct Size {
            int size;
            int rc;
            int outlen;   // for the non-"2" forms
            int written;  // units before the terminator, -1: nothing written
        } sizes[] = {
            {f.full + 1, 0, f.full, f.full},  // exact
            {f.full + 5, 0, f.full, f.full},  // room to spare
            {f.full, -1, f.cut, f.cut},       // exact - 1: cut at a boundary
            {1, -1, 0, 0},                    // room for the terminator only
            {0, -1, 0, -1},                   // nothing
        };
        for (const Size &s : sizes) {
            SCOPED_TRACE(s.size);
            unsigned char buf[64];
            // The fill byte is nonzero and occurs in none of the expected outputs, so untouched
            // memory can be told from written memory.
            memset(buf, 0xEE, sizeof buf);
            // An unlikely starting value, so a form that fails to set the length is noticed.
            int16_t outlen = 12345;
            int rc = f.call(buf, s.size, &outlen);
            EXPECT_EQ(rc, s.rc);
            // The forms marked two give the full length in every row, even for size 0.
            EXPECT_EQ(outlen, f.two ? f.full : s.outlen);
            if (s.written < 0) {
                EXPECT_EQ(buf[0], 0xEE);
            } else {
                EXPECT_EQ(unit_at(buf, f.unit, s.written), 0u) << "terminator";
                for (int i = 0; i < s.written; i++) EXPECT_NE(unit_at(buf, f.unit, i), 0u);
                // First byte after the terminator: with 2 wide characters written it is byte (2 +
                // 1) * 4 = 12.
                EXPECT_EQ(buf[(s.written + 1) * f.unit], 0xEE) << "wrote past the terminator";
            }
        }
        int16_t outlen = 12345;
        if (f.two) {
            // Only measures: success and the full length, with nothing written.
            EXPECT_EQ(f.call(nullptr, 10, &outlen), 0);
            EXPECT_EQ(outlen, f.full);
        } else {
            EXPECT_EQ(f.call(nullptr, 10, &outlen), -1);
        }
        unsigned char buf[64];
        // A null source is an error in every form, even with a usable buffer.
        EXPECT_EQ(f.call_null_src(buf, 10, &outlen), -1);
    }
}

// Lengths beyond the 16-bit field: every form clamps with the truncation
// code, and the length it reports is the length it wrote.
TEST(CopyOut, LengthsBeyondTheFieldClamp) {
    Locale loc("C.UTF-8");
    ASSERT_TRUE(loc.ok());
    // 70000 is beyond both 32767 and 65535. Stored in 16 bits without a clamp it would appear as
    // 70000 - 65536 = 4464.
    static const std::string narrow(70000, 'a');
    static const std::wstring wide(70000, L'a');
    static const std::vector<uint16_t> ucs2 = [] {
        std::vector<uint16_t> v(70000, 'a');
        v.push_back(0);
        return v;
    }();
    struct {
        const char *name;
        bool null_buf;
        std::function<int(void *, int, int16_t *)> call;
    } cases[] = {
        {"StrCopyOut_WtoU8", false,
         [](void *b, int n, int16_t *o) { return tnv::StrCopyOut_WtoU8(wide.c_str(), static_cast<char *>(b), n, o); }},
        {"StrCopyOut_UCS2toU8", false,
         [](void *b, int n, int16_t *o) { return tnv::StrCopyOut_UCS2toU8(ucs2.data(), static_cast<char *>(b), n, o); }},
        {"StrCopyOut_U8toW", false,
         [](void *b, int n, int16_t *o) { return tnv::StrCopyOut_U8toW(narrow.c_str(), static_cast<wchar_t *>(b), n, o); }},
        {"StrCopyOut2_U8toW", false,
         [](void *b, int n, int16_t *o) { return tnv::StrCopyOut2_U8toW(narrow.c_str(), static_cast<wchar_t *>(b), n, o); }},
        {"StrCopyOut2_U8toW", true,
         [](void *, int n, int16_t *o) { return tnv::StrCopyOut2_U8toW(narrow.c_str(), nullptr, n, o); }},
        {"StrCopyOut_A2W", false,
         [](void *b, int n, int16_t *o) { return tnv::StrCopyOut_A2W(narrow.c_str(), static_cast<wchar_t *>(b), n, o); }},
        {"wStrCopyOut", false,
         [](void *b, int n, int16_t *o) { return tnv::wStrCopyOut(wide.c_str(), static_cast<wchar_t *>(b), n, o); }},
        {"wStrCopyOut2", true,
         [](void *, int n, int16_t *o) { return tnv::wStrCopyOut2(wide.c_str(), nullptr, n, o); }},
    };
    // Both sizes exceed 32767, so the clamp at the length field, not the buffer, has to limit the
    // result. Either would turn negative if it were narrowed to 16 bits.
    for (int size : {40001, 65535}) {
        for (const auto &c : cases) {
            // Large enough for the biggest size in wide characters, and so for the byte forms too.
            std::vector<wchar_t> buf(65536, L'#');
            int16_t outlen = 0;
            EXPECT_EQ(c.call(c.null_buf ? nullptr : buf.data(), size, &outlen), -1) << c.name << " " << size;
            EXPECT_EQ(outlen, INT16_MAX) << c.name << " " << size;
        }
    }
}

TEST(CopyOut, EuroSignsIntoNineAndTenBytes) {
    char buf[16];
    int16_t len;
    // Nine bytes would hold the text but not its terminator, so the last sign is dropped.
    EXPECT_EQ(tnv::StrCopyOut_WtoU8(L"\u20AC\u20AC\u20AC", buf, 9, &len), -1);
    EXPECT_EQ(len, 6);
    EXPECT_STREQ(buf, "\xE2\x82\xAC\xE2\x82\xAC");
    EXPECT_EQ(tnv::StrCopyOut_WtoU8(L"\u20AC\u20AC\u20AC", buf, 10, &len), 0);
    EXPECT_EQ(len, 9);
}

TEST(Locale, FailuresAreVisibleInTheCLocale) {
    Locale loc("C");
    ASSERT_TRUE(loc.ok());
    // The accented letter cannot be converted in this locale. Failure gives a null pointer instead
    // of the part that did convert.
    EXPECT_EQ(tnv::SQL_A2W("caf\xE9", TNV_NTS), nullptr);
    EXPECT_EQ(tnv::SQL_A2W("caf\xE9", 4), nullptr);
    EXPECT_EQ(tnv::SQL_W2A(L"caf\u00E9", TNV_NTS), nullptr);
    EXPECT_EQ(tnv::strdup_W2A(L"caf\u00E9"), nullptr);

    wchar_t w[8] = {L'#', L'#'};
    int16_t len = 99;
    // On failure the copy-out form also empties the buffer and zeroes the length, so a caller that
    // ignores the code sees an empty text and no leftovers.
    EXPECT_EQ(tnv::StrCopyOut_A2W("caf\xE9", w, 8, &len), -1);
    EXPECT_EQ(len, 0);
    EXPECT_EQ(w[0], 0);

    char b[8] = "#######";
    // The failing copy reports a null pointer here, whereas the forms below report -1.
    EXPECT_EQ(tnv::strncpy_AtoU8(b, "caf\xE9", 8), nullptr);
    EXPECT_STREQ(b, "");
    EXPECT_EQ(tnv::strcpy_A2W(w, "\xE9"), -1);
    EXPECT_EQ(tnv::strncpy_A2W(w, "\xE9", 8), -1);
    EXPECT_EQ(tnv::strncpy_W2A(b, L"\u00E9", 8), -1);

    // ASCII converts in the C locale.
    wchar_t *ok = tnv::SQL_A2W("plain", TNV_NTS);
    EXPECT_STREQ(ok, L"plain");
    free(ok);
}

TEST(Locale, ConversionsInUtf8) {
    Locale loc("C.UTF-8");
    ASSERT_TRUE(loc.ok());
    // Sized for the whole text: three 2-byte characters are not cut at 3 + 1.
    char *a = tnv::SQL_W2A(L"\u00E9\u00E9\u00E9", 3);
    ASSERT_NE(a, nullptr);
    EXPECT_STREQ(a, "\xC3\xA9\xC3\xA9\xC3\xA9");
    free(a);
    // The count is in wide characters, so two of them give four bytes.
    a = tnv::SQL_W2A(L"\u00E9\u00E9\u00E9", 2);
    EXPECT_STREQ(a, "\xC3\xA9\xC3\xA9");
    free(a);
    a = tnv::strdup_W2A(L"x\u20AC");
    EXPECT_STREQ(a, "x\xE2\x82\xAC");
    free(a);
    EXPECT_EQ(tnv::SQL_W2A(nullptr, 1), nullptr);
    EXPECT_EQ(tnv::SQL_W2A(L"x", -1), nullptr);

    // A counted copy never reads past its count.
    char *block = static_cast<char *>(malloc(3));
    memcpy(block, "a\xC3\xA9", 3);
    wchar_t *w = tnv::SQL_A2W(block, 3);
    EXPECT_STREQ(w, L"a\u00E9");
    free(w);
    free(block);
    EXPECT_EQ(tnv::SQL_A2W("x", -1), nullptr);
    EXPECT_EQ(tnv::SQL_A2W(nullptr, 1), nullptr);

    char u8[8];
    // Six bytes less the terminator leave five, enough for two 2-byte characters.
    EXPECT_EQ(tnv::strncpy_AtoU8(u8, "\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9", 6), u8);
    EXPECT_STREQ(u8, "\xC3\xA9\xC3\xA9");

    wchar_t wb[4];
    wmemset(wb, L'#', 4);
    // As with wcsncpy, a text that fills the buffer gets no terminator; the caller has to compare
    // the result with the size.
    EXPECT_EQ(tnv::strncpy_A2W(wb, "abcd", 4), 4);
    EXPECT_EQ(wb[3], L'd');  // whole did not fit with its terminator: none
    EXPECT_EQ(tnv::strncpy_A2W(wb, "ab", 4), 2);
    EXPECT_STREQ(wb, L"ab");
    char nb[4];
    memset(nb, '#', 4);
    // The letter a and one accented letter take 3 bytes. The next needs 2 and only 1 is left.
    EXPECT_EQ(tnv::strncpy_W2A(nb, L"a\u00E9\u00E9", 4), 3);  // never half a character
    EXPECT_EQ(tnv::strcpy_A2W(wb, "\xC3\xA9"), 1);
    EXPECT_STREQ(wb, L"\u00E9");
}

TEST(CaseTables, CountsOrderAndLookups) {
    constexpr size_t nup = sizeof to_up / sizeof to_up[0];
    constexpr size_t nlw = sizeof to_lw / sizeof to_lw[0];
    EXPECT_EQ(nup, 759u);
    EXPECT_EQ(nlw, 749u);
    EXPECT_EQ(to_up[0].cp, 0x61u);
    EXPECT_EQ(to_lw[0].cp, 0x41u);
    EXPECT_EQ(to_up[nup - 1].cp, 0x1044Du);  // Deseret had 38 letters in 3.2
    EXPECT_EQ(to_lw[nlw - 1].cp, 0x10425u);
    for (size_t i = 0; i < nup; i++) {
        if (i) {
            // Strictly ascending, so no code point has two rows.
            EXPECT_LT(to_up[i - 1].cp, to_up[i].cp);
        }
        // delta is signed and the sum is unsigned, so a negative delta wraps to the right value:
        // 0x61 with -32 gives 0x41.
        EXPECT_EQ(static_cast<uint32_t>(tnv::_towupper(to_up[i].cp)), to_up[i].cp + to_up[i].delta);
    }
    for (size_t i = 0; i < nlw; i++) {
        if (i) {
            EXPECT_LT(to_lw[i - 1].cp, to_lw[i].cp);
        }
        EXPECT_EQ(static_cast<uint32_t>(tnv::_towlower(to_lw[i].cp)), to_lw[i].cp + to_lw[i].delta);
    }
    // Mappings need not run both ways: U+212A becomes k in lower case, yet has no other upper
    // case. Code points without a row, including zero and the last one, come back unchanged.
    struct Case {
        uint32_t cp, up, lw;
    } cases[] = {
        {'a', 'A', 'a'},         {'Z', 'Z', 'z'},          {0x131, 'I', 0x131},
        {0x212A, 0x212A, 'k'},   {0x212B, 0x212B, 0xE5},   {0x3F2, 0x3A3, 0x3F2},
        {0x10D0, 0x10D0, 0x10D0}, // Georgian: Mtavruli capitals came after 3.2
        {0x13A0, 0x13A0, 0x13A0}, // Cherokee: small letters came after 3.2
        {0x10400, 0x10400, 0x10428}, {0x1044D, 0x10425, 0x1044D}, {0x1044F, 0x1044F, 0x1044F},
        {0x10450, 0x10450, 0x10450}, {0x10FFFF, 0x10FFFF, 0x10FFFF}, {0, 0, 0},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(static_cast<uint32_t>(tnv::_towupper(c.cp)), c.up) << std::hex << c.cp;
        EXPECT_EQ(static_cast<uint32_t>(tnv::_towlower(c.cp)), c.lw) << std::hex << c.cp;
    }
    // A negative value matches no row and must come back as it is.
    EXPECT_EQ(tnv::_towupper(static_cast<wchar_t>(-5)), static_cast<wchar_t>(-5));
}

TEST(CaseTables, Utf8UpperLower) {
    // The size covers the terminator, so 1 leaves an empty text and 6 leaves room for two 2-byte
    // letters. Literals are split where a letter such as E or c would otherwise be read as part of
    // the hex escape before it.
    struct Case {
        bool upper;
        const char *in;
        int size;
        const char *out;
    } cases[] = {
        {true, "abc_\xC4\xB1x", 16, "ABC_IX"},         // dotless i (2 bytes) -> I (1)
        {false, "\xE2\x84\xAA" "ELVIN", 16, "kelvin"},  // KELVIN SIGN -> k
        {true, "\xC3\xA9\xC3\xA9\xC3\xA9", 6, "\xC3\x89\xC3\x89"},  // never half a character
        {true, "abc", 1, ""},
        {true, "\xC3\x9F", 8, "\xC3\x9F"},             // sharp s has no simple upper case
        {true, "ab\xFF" "cd", 8, "AB\xFF" "CD"},         // a bad byte is copied through
        {true, "caf\xE9_col", 16, "CAF\xE9_COL"},        // a Latin-1 byte is not UTF-8
        {false, "X\xC3" "Y", 16, "x\xC3" "y"},           // a lead byte without its continuation
        {false, "A\xC0\x80" "B", 16, "a\xC0\x80" "b"},   // an overlong NUL stays bytes
        {true, "\x80\x80" "a", 3, "\x80\x80"},          // cut at the size, byte by byte
        {true, "\xE9\xC3\xA9", 3, "\xE9"},              // never half a character after a stray byte
    };
    for (const auto &c : cases) {
        char buf[32];
        // The conversion works in place, so it needs a writable copy. The dotless i case shrinks
        // from 7 to 6 bytes.
        strcpy(buf, c.in);
        char *r = c.upper ? tnv::utf8_upper(buf, c.size) : tnv::utf8_lower(buf, c.size);
        EXPECT_EQ(r, buf);
        EXPECT_EQ(hex(buf), hex(c.out)) << hex(c.in);
    }
}

TEST(Ucs2, Forms) {
    // 0xFFFF is an ordinary unit here; only 0 ends the text.
    const uint16_t s[] = {'a', 0x20AC, 0xFFFF, 0};
    EXPECT_EQ(tnv::ucs2len(s), 3);
    // One byte for the letter and three for each of the other units: 1 + 3 + 3 = 7.
    EXPECT_EQ(tnv::ucs2_calc_len_for_utf8(s, TNV_NTS), 7);
    EXPECT_EQ(tnv::ucs2_calc_len_for_utf8(s, 2), 4);
    char buf[8];
    // The third unit would bring the output to 7 bytes, over the limit of 6, so it is left out
    // whole.
    EXPECT_EQ(tnv::ucs2toutf8(s, buf, TNV_NTS, 6), 4);
    uint16_t *u = tnv::strdup_U8toUCS2("a\xF0\x90\x90\x80z");
    ASSERT_NE(u, nullptr);
    EXPECT_EQ(u[0], 'a');
    EXPECT_EQ(u[1], 0x0400);  // low 16 bits of U+10400
    EXPECT_EQ(u[2], 'z');
    EXPECT_EQ(u[3], 0);
    free(u);
    uint16_t out[2];
    // The limit of 2 is filled with characters, leaving no room for a terminator.
    EXPECT_EQ(tnv::utf8toucs2("abc", out, 2), 2);
}

}  // namespace
