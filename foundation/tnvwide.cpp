// Wide characters, UTF-8 and locale text: conversions, lengths, the
// copy-out rule and Unicode 3.2 case mapping.
#include "foundation/tnvwide.h"

#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace tnv {

namespace {

struct CaseEntry {
    uint32_t cp;
    int32_t delta;
};

#include "foundation/unicase_tables.inc"

// ---- the encoder and decoder of one character ---------------------------

// Writes the UTF-8 form of c into out (4 bytes of room); returns its length.
// No check for surrogates; code points past 0x1FFFFF become '?'.
int encode_one(uint32_t c, unsigned char *out) {
    if (c <= 0x7F) {
        out[0] = static_cast<unsigned char>(c);
        return 1;
    }
    if (c <= 0x7FF) {
        out[0] = static_cast<unsigned char>(0xC0 | (c >> 6));
        out[1] = static_cast<unsigned char>(0x80 | (c & 0x3F));
        return 2;
    }
    if (c <= 0xFFFF) {
        out[0] = static_cast<unsigned char>(0xE0 | (c >> 12));
        out[1] = static_cast<unsigned char>(0x80 | ((c >> 6) & 0x3F));
        out[2] = static_cast<unsigned char>(0x80 | (c & 0x3F));
        return 3;
    }
    if (c <= 0x1FFFFF) {
        out[0] = static_cast<unsigned char>(0xF0 | (c >> 18));
        out[1] = static_cast<unsigned char>(0x80 | ((c >> 12) & 0x3F));
        out[2] = static_cast<unsigned char>(0x80 | ((c >> 6) & 0x3F));
        out[3] = static_cast<unsigned char>(0x80 | (c & 0x3F));
        return 4;
    }
    out[0] = '?';
    return 1;
}

int encoded_len(uint32_t c) {
    if (c <= 0x7F) return 1;
    if (c <= 0x7FF) return 2;
    if (c <= 0xFFFF) return 3;
    if (c <= 0x1FFFFF) return 4;
    return 1;
}

// Decodes one character of the avail bytes at s. Returns its byte length,
// or 0 when s holds no complete, well-formed character there (a bad lead
// byte, a missing continuation byte, too few bytes, a NUL in more than one
// byte, or a value past U+10FFFF). Other overlong forms and surrogates are
// accepted as they are. A NUL never passes as a
// continuation byte, so NUL-terminated input is never read past its end.
int decode_one(const unsigned char *s, long avail, uint32_t *out) {
    if (avail <= 0) return 0;
    unsigned char b = s[0];
    int len;
    uint32_t c;
    if (b < 0x80) {
        *out = b;
        return 1;
    } else if ((b & 0xE0) == 0xC0) {
        len = 2;
        c = b & 0x1F;
    } else if ((b & 0xF0) == 0xE0) {
        len = 3;
        c = b & 0x0F;
    } else if ((b & 0xF8) == 0xF0) {
        len = 4;
        c = b & 0x07;
    } else {
        return 0;
    }
    for (int i = 1; i < len; i++) {
        if (i >= avail || (s[i] & 0xC0) != 0x80) return 0;
        c = (c << 6) | (s[i] & 0x3F);
    }
    // A NUL spelt in several bytes would end the text early wherever it is
    // turned into a C string, and a value past U+10FFFF has no narrow form:
    // both are taken as bytes that are not UTF-8.
    if (c == 0 || c > 0x10FFFF) return 0;
    *out = c;
    return len;
}

// Length in characters of a wide string of n characters (-3: terminated).
long wide_count(const wchar_t *w, int n) {
    if (n == TNV_NTS) return static_cast<long>(wcslen(w));
    return n < 0 ? -1 : n;
}

// Encodes up to n characters into at most size bytes (buf NULL: measures
// only, size ignored). Returns the bytes; *taken gets the characters.
long encode_run(const wchar_t *w, long n, char *buf, long size, long *taken) {
    long bytes = 0, i = 0;
    unsigned char tmp[4];
    for (; i < n; i++) {
        uint32_t c = static_cast<uint32_t>(w[i]);
        if (buf == nullptr) {
            bytes += encoded_len(c);
            continue;
        }
        int len = encode_one(c, tmp);
        if (bytes + len > size) break;
        memcpy(buf + bytes, tmp, len);
        bytes += len;
    }
    if (taken) *taken = i;
    return bytes;
}

// Decodes at most len bytes (len < 0: up to the terminator) into at most n
// characters (wide NULL: counts only). Returns the characters; *used gets
// the bytes.
long decode_run(const char *u8, long len, wchar_t *wide, long n, long *used) {
    const unsigned char *s = reinterpret_cast<const unsigned char *>(u8);
    bool nts = len < 0;
    long pos = 0, chars = 0;
    while (chars < n) {
        if (nts && s[pos] == 0) break;
        uint32_t c;
        int k = decode_one(s + pos, nts ? 4 : len - pos, &c);
        if (k == 0) break;
        if (wide) wide[chars] = static_cast<wchar_t>(c);
        chars++;
        pos += k;
    }
    if (used) *used = pos;
    return chars;
}

// The largest length the 16-bit field holds. Copies are cut so that the
// length reported is the length written; a full length beyond it (the "2"
// forms) is reported as this value with the truncation code, never wrapped
// into a small or negative number a caller would size a buffer from.
constexpr long OUTLEN_MAX = INT16_MAX;

int clamp_size(int size) { return size > OUTLEN_MAX + 1 ? static_cast<int>(OUTLEN_MAX + 1) : size; }

// Stores len; -1 when it had to be clamped, else rc.
int put_outlen(int16_t *outlen, long len, int rc = 0) {
    bool over = len > OUTLEN_MAX;
    if (outlen) *outlen = static_cast<int16_t>(over ? OUTLEN_MAX : len);
    return over ? -1 : rc;
}

// The locale conversions report failure as (size_t)-1.
constexpr size_t CONV_FAIL = static_cast<size_t>(-1);

// Heap copy of the first n bytes of text, terminated (an embedded NUL ends
// it earlier), so that mbstowcs never reads past n bytes.
char *bounded_copy(const char *text, int n) {
    size_t len = strnlen(text, static_cast<size_t>(n));
    char *copy = static_cast<char *>(malloc(len + 1));
    if (copy == nullptr) return nullptr;
    memcpy(copy, text, len);
    copy[len] = 0;
    return copy;
}

// Heap terminated copy of n wide characters (or up to the terminator).
wchar_t *bounded_wcopy(const wchar_t *wide, int n) {
    size_t len = n == TNV_NTS ? wcslen(wide) : wcsnlen(wide, static_cast<size_t>(n));
    wchar_t *copy = static_cast<wchar_t *>(malloc((len + 1) * sizeof(wchar_t)));
    if (copy == nullptr) return nullptr;
    wmemcpy(copy, wide, len);
    copy[len] = 0;
    return copy;
}

wchar_t map_case(const CaseEntry *table, size_t count, wchar_t ch) {
    uint32_t c = static_cast<uint32_t>(ch);
    size_t lo = 0, hi = count;
    while (lo < hi) {
        size_t mid = lo + (hi - lo) / 2;
        if (table[mid].cp == c) return static_cast<wchar_t>(static_cast<int32_t>(c) + table[mid].delta);
        if (table[mid].cp < c)
            lo = mid + 1;
        else
            hi = mid;
    }
    return ch;
}

// Maps each character and copies every byte that is not UTF-8 through as it
// is, so a name with a stray byte stays the same name rather than a shorter
// one. The result is cut at a character (or stray byte) boundary.
char *utf8_map(char *buf, int size, wchar_t (*fn)(wchar_t)) {
    if (buf == nullptr || size <= 0) return buf;
    size_t len = strnlen(buf, static_cast<size_t>(size));
    char *copy = static_cast<char *>(malloc(len + 1));
    if (copy == nullptr) return buf;
    memcpy(copy, buf, len);
    copy[len] = 0;
    const unsigned char *s = reinterpret_cast<const unsigned char *>(copy);
    long room = size - 1, bytes = 0;
    unsigned char tmp[4];
    for (size_t pos = 0; pos < len;) {
        uint32_t c;
        int k = decode_one(s + pos, static_cast<long>(len - pos), &c);
        int n;
        if (k == 0) {
            tmp[0] = s[pos];
            n = 1;
            k = 1;
        } else {
            n = encode_one(static_cast<uint32_t>(fn(static_cast<wchar_t>(c))), tmp);
        }
        if (bytes + n > room) break;
        memcpy(buf + bytes, tmp, static_cast<size_t>(n));
        bytes += n;
        pos += static_cast<size_t>(k);
    }
    buf[bytes] = 0;
    free(copy);
    return buf;
}

}  // namespace

// ---- wide to UTF-8 -------------------------------------------------------

int calc_len_for_utf8(const wchar_t *wide, int n) {
    if (wide == nullptr) return 0;
    long count = wide_count(wide, n);
    if (count < 0) return 0;
    return static_cast<int>(encode_run(wide, count, nullptr, 0, nullptr));
}

int wcstoutf8(const wchar_t *wide, char *buf, int size) {
    if (wide == nullptr || buf == nullptr || size <= 0) return 0;
    return static_cast<int>(encode_run(wide, static_cast<long>(wcslen(wide)), buf, size, nullptr));
}

int wcsntoutf8(const wchar_t *wide, char *buf, int n, int size, int *consumed) {
    long taken = 0, bytes = 0;
    if (wide != nullptr && buf != nullptr && size > 0) {
        long count = wide_count(wide, n);
        if (count > 0) bytes = encode_run(wide, count, buf, size, &taken);
    }
    if (consumed) *consumed = static_cast<int>(taken);
    return static_cast<int>(bytes);
}

char *SQL_WtoU8(const wchar_t *wide, int n) {
    if (wide == nullptr) return nullptr;
    long count = wide_count(wide, n);
    if (count < 0) return nullptr;
    long len = encode_run(wide, count, nullptr, 0, nullptr);
    char *out = static_cast<char *>(malloc(static_cast<size_t>(len) + 1));
    if (out == nullptr) return nullptr;
    long bytes = encode_run(wide, count, out, len, nullptr);
    out[bytes] = 0;
    return out;
}

char *strdup_WtoU8(const wchar_t *wide) { return SQL_WtoU8(wide, TNV_NTS); }

int StrCopyOut_WtoU8(const wchar_t *wide, char *buf, int size, int16_t *outlen) {
    if (wide == nullptr || buf == nullptr) {
        put_outlen(outlen, 0);
        return -1;
    }
    size = clamp_size(size);
    long count = static_cast<long>(wcslen(wide));
    long full = encode_run(wide, count, nullptr, 0, nullptr);
    if (full + 1 <= size) {
        encode_run(wide, count, buf, full, nullptr);
        buf[full] = 0;
        put_outlen(outlen, full);
        return 0;
    }
    if (size <= 0) {
        put_outlen(outlen, 0);
        return -1;
    }
    long bytes = encode_run(wide, count, buf, size - 1, nullptr);
    buf[bytes] = 0;
    put_outlen(outlen, bytes);
    return -1;
}

// ---- UTF-8 to wide -------------------------------------------------------

int utf8_len(const char *utf8, int n) {
    if (utf8 == nullptr || utf8[0] == 0) return 0;
    size_t len;
    if (n == TNV_NTS)
        len = strlen(utf8);
    else if (n < 0)
        return 0;
    else
        len = static_cast<size_t>(n);
    int chars = 0;
    for (size_t i = 0; i < len; i++)
        if ((static_cast<unsigned char>(utf8[i]) & 0xC0) != 0x80) chars++;
    return chars;
}

int utf8towcs(const char *utf8, wchar_t *wide, int n) {
    if (utf8 == nullptr || wide == nullptr || n <= 0) return 0;
    return static_cast<int>(decode_run(utf8, -1, wide, n, nullptr));
}

int utf8ntowcs(const char *utf8, wchar_t *wide, int len, int n, int *consumed) {
    long used = 0, chars = 0;
    if (utf8 != nullptr && wide != nullptr && n > 0 && (len >= 0 || len == TNV_NTS))
        chars = decode_run(utf8, len == TNV_NTS ? -1 : len, wide, n, &used);
    if (consumed) *consumed = static_cast<int>(used);
    return static_cast<int>(chars);
}

wchar_t *SQL_U8toW(const char *utf8, int n) {
    if (utf8 == nullptr || (n < 0 && n != TNV_NTS)) return nullptr;
    long len = n == TNV_NTS ? -1 : n;
    // Every character takes at least one byte, so the byte count bounds it.
    long room = n == TNV_NTS ? static_cast<long>(strlen(utf8)) : n;
    wchar_t *out = static_cast<wchar_t *>(malloc((static_cast<size_t>(room) + 1) * sizeof(wchar_t)));
    if (out == nullptr) return nullptr;
    long chars = decode_run(utf8, len, out, room, nullptr);
    out[chars] = 0;
    return out;
}

wchar_t *strdup_U8toW(const char *utf8) { return SQL_U8toW(utf8, TNV_NTS); }

wchar_t *strcpy_U8toW(wchar_t *wide, const char *utf8) {
    if (wide == nullptr) return wide;
    long chars = utf8 ? decode_run(utf8, -1, wide, LONG_MAX, nullptr) : 0;
    wide[chars] = 0;
    return wide;
}

wchar_t *strncpy_U8toW(wchar_t *wide, const char *utf8, int count) {
    if (wide == nullptr || count <= 0) return wide;
    long chars = utf8 ? decode_run(utf8, -1, wide, count - 1, nullptr) : 0;
    wide[chars] = 0;
    return wide;
}

namespace {

int copyout_u8tow(const char *utf8, wchar_t *wide, int count, int16_t *outlen, bool two) {
    if (utf8 == nullptr || (wide == nullptr && !two)) {
        put_outlen(outlen, 0);
        return -1;
    }
    long full = decode_run(utf8, -1, nullptr, LONG_MAX, nullptr);
    if (wide == nullptr) return put_outlen(outlen, full);
    count = clamp_size(count);
    if (full + 1 <= count) {
        decode_run(utf8, -1, wide, full, nullptr);
        wide[full] = 0;
        return put_outlen(outlen, full);
    }
    if (count <= 0) return put_outlen(outlen, two ? full : 0, -1);
    long chars = decode_run(utf8, -1, wide, count - 1, nullptr);
    wide[chars] = 0;
    return put_outlen(outlen, two ? full : chars, -1);
}

int copyout_wide(const wchar_t *src, wchar_t *dst, int count, int16_t *outlen, bool two) {
    if (src == nullptr || (dst == nullptr && !two)) {
        put_outlen(outlen, 0);
        return -1;
    }
    long full = static_cast<long>(wcslen(src));
    if (dst == nullptr) return put_outlen(outlen, full);
    count = clamp_size(count);
    if (full + 1 <= count) {
        wmemcpy(dst, src, static_cast<size_t>(full) + 1);
        return put_outlen(outlen, full);
    }
    if (count <= 0) return put_outlen(outlen, two ? full : 0, -1);
    wmemcpy(dst, src, static_cast<size_t>(count) - 1);
    dst[count - 1] = 0;
    return put_outlen(outlen, two ? full : count - 1, -1);
}

}  // namespace

int StrCopyOut_U8toW(const char *utf8, wchar_t *wide, int count, int16_t *outlen) {
    return copyout_u8tow(utf8, wide, count, outlen, false);
}

int StrCopyOut2_U8toW(const char *utf8, wchar_t *wide, int count, int16_t *outlen) {
    return copyout_u8tow(utf8, wide, count, outlen, true);
}

int wStrCopyOut(const wchar_t *src, wchar_t *dst, int count, int16_t *outlen) {
    return copyout_wide(src, dst, count, outlen, false);
}

int wStrCopyOut2(const wchar_t *src, wchar_t *dst, int count, int16_t *outlen) {
    return copyout_wide(src, dst, count, outlen, true);
}

// ---- locale text ---------------------------------------------------------

wchar_t *SQL_A2W(const char *text, int n) {
    if (text == nullptr || (n < 0 && n != TNV_NTS)) return nullptr;
    char *copy = n == TNV_NTS ? nullptr : bounded_copy(text, n);
    if (n != TNV_NTS && copy == nullptr) return nullptr;
    const char *src = copy ? copy : text;
    wchar_t *out = nullptr;
    size_t need = mbstowcs(nullptr, src, 0);
    if (need != CONV_FAIL) {
        out = static_cast<wchar_t *>(malloc((need + 1) * sizeof(wchar_t)));
        if (out && mbstowcs(out, src, need + 1) == CONV_FAIL) {
            free(out);
            out = nullptr;
        }
    }
    free(copy);
    return out;
}

char *SQL_W2A(const wchar_t *wide, int n) {
    if (wide == nullptr || (n < 0 && n != TNV_NTS)) return nullptr;
    wchar_t *copy = n == TNV_NTS ? nullptr : bounded_wcopy(wide, n);
    if (n != TNV_NTS && copy == nullptr) return nullptr;
    const wchar_t *src = copy ? copy : wide;
    char *out = nullptr;
    // Measured first: the buffer holds the whole text however many bytes
    // its characters take, so a value is never stored cut.
    size_t need = wcstombs(nullptr, src, 0);
    if (need != CONV_FAIL) {
        out = static_cast<char *>(malloc(need + 1));
        if (out && wcstombs(out, src, need + 1) == CONV_FAIL) {
            free(out);
            out = nullptr;
        }
    }
    free(copy);
    return out;
}

char *strdup_W2A(const wchar_t *wide) { return SQL_W2A(wide, TNV_NTS); }

char *strncpy_AtoU8(char *buf, const char *text, int size) {
    if (buf == nullptr || size <= 0) return nullptr;
    buf[0] = 0;
    if (text == nullptr) return nullptr;
    wchar_t *w = SQL_A2W(text, TNV_NTS);
    if (w == nullptr) return nullptr;
    long bytes = encode_run(w, static_cast<long>(wcslen(w)), buf, size - 1, nullptr);
    buf[bytes] = 0;
    free(w);
    return buf;
}

int strcpy_A2W(wchar_t *wide, const char *text) {
    if (wide == nullptr || text == nullptr) return -1;
    // Measured first: glibc computes the end of the output from the count,
    // so an "unbounded" count would overflow that pointer.
    size_t r = mbstowcs(nullptr, text, 0);
    if (r != CONV_FAIL) r = mbstowcs(wide, text, r + 1);
    if (r == CONV_FAIL) {
        wide[0] = 0;
        return -1;
    }
    return static_cast<int>(r);
}

int strncpy_A2W(wchar_t *wide, const char *text, int max) {
    if (wide == nullptr || text == nullptr || max < 0) return -1;
    size_t r = mbstowcs(wide, text, static_cast<size_t>(max));
    if (r == CONV_FAIL) {
        if (max > 0) wide[0] = 0;
        return -1;
    }
    return static_cast<int>(r);
}

int strncpy_W2A(char *buf, const wchar_t *wide, int max) {
    if (buf == nullptr || wide == nullptr || max < 0) return -1;
    size_t r = wcstombs(buf, wide, static_cast<size_t>(max));
    if (r == CONV_FAIL) {
        if (max > 0) buf[0] = 0;
        return -1;
    }
    return static_cast<int>(r);
}

int StrCopyOut_A2W(const char *text, wchar_t *wide, int count, int16_t *outlen) {
    if (text == nullptr || wide == nullptr) {
        put_outlen(outlen, 0);
        return -1;
    }
    count = clamp_size(count);
    size_t full = mbstowcs(nullptr, text, 0);
    if (full == CONV_FAIL) {
        if (count > 0) wide[0] = 0;
        put_outlen(outlen, 0);
        return -1;
    }
    if (full + 1 <= static_cast<size_t>(count > 0 ? count : 0)) {
        mbstowcs(wide, text, full + 1);
        put_outlen(outlen, static_cast<long>(full));
        return 0;
    }
    if (count <= 0) {
        put_outlen(outlen, 0);
        return -1;
    }
    size_t got = mbstowcs(wide, text, static_cast<size_t>(count) - 1);
    if (got == CONV_FAIL) got = 0;
    wide[got] = 0;
    put_outlen(outlen, static_cast<long>(got));
    return -1;
}

// ---- case mapping ------------------------------------------------------

wchar_t _towupper(wchar_t ch) { return map_case(to_up, sizeof to_up / sizeof to_up[0], ch); }

wchar_t _towlower(wchar_t ch) { return map_case(to_lw, sizeof to_lw / sizeof to_lw[0], ch); }

char *utf8_upper(char *buf, int size) { return utf8_map(buf, size, _towupper); }

char *utf8_lower(char *buf, int size) { return utf8_map(buf, size, _towlower); }

// ---- 16-bit code units ---------------------------------------------------

int ucs2len(const uint16_t *ucs2) {
    if (ucs2 == nullptr) return 0;
    int n = 0;
    while (ucs2[n]) n++;
    return n;
}

int ucs2_calc_len_for_utf8(const uint16_t *ucs2, int n) {
    if (ucs2 == nullptr) return 0;
    if (n == TNV_NTS) n = ucs2len(ucs2);
    int bytes = 0;
    for (int i = 0; i < n; i++) bytes += encoded_len(ucs2[i]);
    return bytes;
}

int ucs2toutf8(const uint16_t *ucs2, char *buf, int n, int size) {
    if (ucs2 == nullptr || buf == nullptr || size <= 0) return 0;
    if (n == TNV_NTS) n = ucs2len(ucs2);
    int bytes = 0;
    unsigned char tmp[4];
    for (int i = 0; i < n; i++) {
        int len = encode_one(ucs2[i], tmp);
        if (bytes + len > size) break;
        memcpy(buf + bytes, tmp, len);
        bytes += len;
    }
    return bytes;
}

int StrCopyOut_UCS2toU8(const uint16_t *ucs2, char *buf, int size, int16_t *outlen) {
    if (ucs2 == nullptr || buf == nullptr) {
        put_outlen(outlen, 0);
        return -1;
    }
    size = clamp_size(size);
    int full = ucs2_calc_len_for_utf8(ucs2, TNV_NTS);
    if (full + 1 <= size) {
        ucs2toutf8(ucs2, buf, TNV_NTS, full);
        buf[full] = 0;
        put_outlen(outlen, full);
        return 0;
    }
    if (size <= 0) {
        put_outlen(outlen, 0);
        return -1;
    }
    int bytes = ucs2toutf8(ucs2, buf, TNV_NTS, size - 1);
    buf[bytes] = 0;
    put_outlen(outlen, bytes);
    return -1;
}

int utf8toucs2(const char *utf8, uint16_t *ucs2, int n) {
    if (utf8 == nullptr || ucs2 == nullptr || n <= 0) return 0;
    const unsigned char *s = reinterpret_cast<const unsigned char *>(utf8);
    int chars = 0;
    long pos = 0;
    while (chars < n && s[pos]) {
        uint32_t c;
        int k = decode_one(s + pos, 4, &c);
        if (k == 0) break;
        ucs2[chars++] = static_cast<uint16_t>(c);
        pos += k;
    }
    return chars;
}

uint16_t *strdup_U8toUCS2(const char *utf8) {
    if (utf8 == nullptr) return nullptr;
    size_t room = strlen(utf8);
    uint16_t *out = static_cast<uint16_t *>(malloc((room + 1) * sizeof(uint16_t)));
    if (out == nullptr) return nullptr;
    int chars = utf8toucs2(utf8, out, static_cast<int>(room));
    out[chars] = 0;
    return out;
}

}  // namespace tnv
