// The cells of the Java Dataset layout, without the Java virtual machine:
// the checks of a column's layout against the real length of its bytes and
// the copy of one cell either way. Kept apart from JNI so that a fuzz target
// drives the same code with hostile layouts.
#include "jdbcbridge/jcells.h"

#include <cstring>
#include <cwchar>

#include "datamodel/errtable.h"
#include "foundation/tnvwide.h"

namespace tnv::jdbc {

namespace {

// The largest element width a Java Dataset may ask for: far above any
// column the back ends describe, far below what would wrap a row count.
constexpr int64_t MAX_SEND_WIDTH = 64 * 1024 * 1024;

// Wide characters to UTF-8 behind a unit 1 holding the byte count.
bool put_wide(unsigned char *p, uint64_t room, const wchar_t *w, uint64_t chars)
{
    if (room < 5 || chars > INT32_MAX)
        return false;
    uint64_t size = room - 5;
    if (size > INT32_MAX)
        size = INT32_MAX;
    int consumed = 0;
    int n = wcsntoutf8(w, reinterpret_cast<char *>(p + 5), static_cast<int>(chars), static_cast<int>(size), &consumed);
    if (static_cast<uint64_t>(consumed) < chars)
        return false;
    put32(p + 1, static_cast<uint32_t>(n));
    return true;
}

uint64_t wide_len(const wchar_t *w, uint64_t max)
{
    uint64_t n = 0;
    while (n < max && w[n] != 0)
        n++;
    return n;
}

}  // namespace

void put32(unsigned char *p, uint32_t v)
{
    p[0] = static_cast<unsigned char>(v >> 24);
    p[1] = static_cast<unsigned char>(v >> 16);
    p[2] = static_cast<unsigned char>(v >> 8);
    p[3] = static_cast<unsigned char>(v);
}

uint32_t get32(const unsigned char *p)
{
    return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 |
           static_cast<uint32_t>(p[2]) << 8 | p[3];
}

bool is_bytes_ctype(ctype_t t) { return t == CTYPE_CHR || t == CTYPE_BIN || (t >= CTYPE_VCHR && t <= CTYPE_VBIN32); }
bool is_wide_ctype(ctype_t t) { return t == CTYPE_WCHR || t == CTYPE_WVCHR || t == CTYPE_WVCHR32; }

// Prefix bytes of a counted cell (the value follows them).
uint32_t prefix_of(ctype_t t)
{
    switch (t) {
    case CTYPE_VCHR8: case CTYPE_VBIN8: return 1;
    case CTYPE_VCHR16: case CTYPE_VBIN16: return 2;
    case CTYPE_VCHR32: case CTYPE_VBIN32: case CTYPE_WVCHR32: return 4;
    default: return 0;
    }
}

// Bytes a cell of a byte type can hold: a terminator is kept for the
// NUL-terminated types, the largest count a prefix can say bounds the rest.
uint64_t byte_room(ctype_t t, uint64_t width)
{
    uint32_t pre = prefix_of(t);
    if (t == CTYPE_CHR || t == CTYPE_VCHR)
        return width ? width - 1 : 0;
    if (width < pre)
        return 0;
    uint64_t room = width - pre;
    if (pre == 1 && room > 0xFF)
        room = 0xFF;
    if (pre == 2 && room > 0xFFFF)
        room = 0xFFFF;
    return room;
}

// Characters a wide cell can hold (4 bytes each; 24 and 25 keep a
// terminator, 27 holds a count first).
uint64_t wide_room(ctype_t t, uint64_t width)
{
    if (t == CTYPE_WVCHR32)
        return width >= 4 ? (width - 4) / 4 : 0;
    return width >= 4 ? width / 4 - 1 : 0;
}

void set_prefix(unsigned char *cell, ctype_t t, uint32_t n)
{
    switch (prefix_of(t)) {
    case 1: cell[0] = static_cast<unsigned char>(n); break;
    case 2: { uint16_t v = static_cast<uint16_t>(n); std::memcpy(cell, &v, 2); break; }
    case 4: std::memcpy(cell, &n, 4); break;
    default: break;
    }
}

// n bytes into a cell of a byte type; a value that does not fit is refused.
int store_bytes(ctype_t t, unsigned char *cell, uint32_t width, const void *src, uint64_t n)
{
    if (n > byte_room(t, width))
        return TNV_ERR_GENERAL;
    // A NUL-terminated cell would end the value at a NUL inside it: cut
    // short, never refused, so refuse it here.
    if (t == CTYPE_VCHR && n && std::memchr(src, 0, static_cast<size_t>(n)))
        return TNV_ERR_GENERAL;
    uint32_t pre = prefix_of(t);
    if (n)
        std::memcpy(cell + pre, src, static_cast<size_t>(n));
    set_prefix(cell, t, static_cast<uint32_t>(n));
    return TNV_OK;
}

// n bytes of UTF-8 decoded into a wide cell; text that does not fit or is
// not UTF-8 is refused.
int store_utf8(ctype_t t, unsigned char *cell, uint32_t width, const char *src, uint64_t n)
{
    uint64_t room = wide_room(t, width);
    if (n > INT32_MAX || room > INT32_MAX)
        return TNV_ERR_GENERAL;
    uint32_t pre = t == CTYPE_WVCHR32 ? 4 : 0;
    auto *wide = reinterpret_cast<wchar_t *>(cell + pre);
    int consumed = 0;
    int chars = n ? utf8ntowcs(src, wide, static_cast<int>(n), static_cast<int>(room), &consumed) : 0;
    if (static_cast<uint64_t>(consumed) != n)
        return TNV_ERR_GENERAL;
    if (t == CTYPE_WVCHR && wide_len(wide, static_cast<uint64_t>(chars)) != static_cast<uint64_t>(chars))
        return TNV_ERR_GENERAL;  // a NUL inside, as above
    if (pre)
        set_prefix(cell, t, static_cast<uint32_t>(chars));
    return TNV_OK;
}

// Natural alignment of a cell, so that the back ends may bind cells as
// their C structures.
uint32_t align_of(ctype_t t)
{
    switch (t) {
    case CTYPE_SGN16: case CTYPE_UNS16: case CTYPE_DATE: case CTYPE_TIME: case CTYPE_VCHR16: case CTYPE_VBIN16:
        return 2;
    case CTYPE_SGN32: case CTYPE_UNS32: case CTYPE_FLT32: case CTYPE_TIMESTAMP: case CTYPE_VCHR32:
    case CTYPE_VBIN32: case CTYPE_WCHR: case CTYPE_WVCHR: case CTYPE_WVCHR32:
        return 4;
    case CTYPE_FLT64: return 8;
    default: return 1;
    }
}

// Bytes of a Java cell that do not depend on the value: the flag and the
// fixed units (the counted types add their n bytes, checked per cell).
uint64_t java_fixed(int32_t ft, int32_t xdr)
{
    switch (ft) {
    case 0: return 1;
    case CTYPE_CHR: case CTYPE_BIN: return 1 + static_cast<uint64_t>(xdr);
    case CTYPE_FLT64: return 9;
    case CTYPE_DATE: case CTYPE_TIME: return 13;
    case CTYPE_TIMESTAMP: return 29;
    case CTYPE_LCHR: case CTYPE_LBIN: case CTYPE_WLCHR: return 1;
    default: return 5;
    }
}

// Is a value of Java fetch type ft storable in a cell of C type ct?
bool compatible(int32_t ft, ctype_t ct)
{
    if (ft == 0)
        return true;
    auto t = static_cast<ctype_t>(ft);
    if (t == CTYPE_CHR || t == CTYPE_BIN || t == CTYPE_LCHR || t == CTYPE_LBIN || (t >= CTYPE_VCHR && t <= CTYPE_VBIN32))
        return is_bytes_ctype(ct);
    if (t == CTYPE_WCHR || t == CTYPE_WVCHR || t == CTYPE_WLCHR || t == CTYPE_WVCHR32)
        return is_wide_ctype(ct);
    return static_cast<ctype_t>(ft) == ct;
}

bool long_accepts(int32_t ft, ctype_t ct)
{
    return (ft == CTYPE_LCHR && ct == CTYPE_VCHR32) || (ft == CTYPE_LBIN && ct == CTYPE_VBIN32) ||
           (ft == CTYPE_WLCHR && ct == CTYPE_WVCHR32);
}

bool CellToJava(int32_t ft, const Coldata *col, const unsigned char *cell, unsigned char *p, uint64_t room, bool *unknown)
{
    auto need = [&](uint64_t n) { return n <= room; };
    auto u = [&](int k, uint32_t v) { put32(p + 1 + 4 * (k - 1), v); };
    switch (ft) {
    case CTYPE_CHR:
    case CTYPE_BIN:
        if (!need(1 + static_cast<uint64_t>(col->len)))
            return false;
        std::memcpy(p + 1, cell, col->len);
        return true;
    case CTYPE_BIT:
    case CTYPE_UNS8: if (!need(5)) return false; u(1, cell[0]); return true;
    case CTYPE_SGN8: if (!need(5)) return false; u(1, static_cast<uint32_t>(static_cast<int8_t>(cell[0]))); return true;
    case CTYPE_SGN16: {
        if (!need(5)) return false;
        int16_t v; std::memcpy(&v, cell, 2); u(1, static_cast<uint32_t>(static_cast<int32_t>(v))); return true;
    }
    case CTYPE_UNS16: {
        if (!need(5)) return false;
        uint16_t v; std::memcpy(&v, cell, 2); u(1, v); return true;
    }
    case CTYPE_SGN32:
    case CTYPE_UNS32:
    case CTYPE_FLT32: {
        if (!need(5)) return false;
        uint32_t v; std::memcpy(&v, cell, 4); u(1, v); return true;
    }
    case CTYPE_FLT64: {
        if (!need(9)) return false;
        uint64_t v; std::memcpy(&v, cell, 8);
        u(1, static_cast<uint32_t>(v >> 32)); u(2, static_cast<uint32_t>(v)); return true;
    }
    case CTYPE_DATE: {
        if (!need(13)) return false;
        c_date d; std::memcpy(&d, cell, sizeof d);
        u(1, static_cast<uint32_t>(static_cast<int32_t>(d.year))); u(2, d.month); u(3, d.day); return true;
    }
    case CTYPE_TIME: {
        if (!need(13)) return false;
        c_time t; std::memcpy(&t, cell, sizeof t);
        u(1, t.hour); u(2, t.minute); u(3, t.second); return true;
    }
    case CTYPE_TIMESTAMP: {
        if (!need(29)) return false;
        c_timestamp t; std::memcpy(&t, cell, sizeof t);
        u(1, static_cast<uint32_t>(static_cast<int32_t>(t.year))); u(2, t.month); u(3, t.day);
        u(4, t.hour); u(5, t.minute); u(6, t.second); u(7, t.fraction); return true;
    }
    case CTYPE_VCHR:
    case CTYPE_VCHR8: case CTYPE_VCHR16: case CTYPE_VCHR32:
    case CTYPE_VBIN8: case CTYPE_VBIN16: case CTYPE_VBIN32: {
        uint32_t pre = prefix_of(col->type);
        uint64_t max = col->len > pre ? col->len - pre : 0;
        uint64_t n = 0;
        if (pre == 0) {
            n = strnlen(reinterpret_cast<const char *>(cell), col->len);
        } else if (pre == 1) {
            n = cell[0];
        } else if (pre == 2) {
            uint16_t v; std::memcpy(&v, cell, 2); n = v;
        } else {
            uint32_t v; std::memcpy(&v, cell, 4); n = v;
        }
        if (n > max)
            n = max;
        if (!need(5 + n))
            return false;
        u(1, static_cast<uint32_t>(n));
        std::memcpy(p + 5, cell + pre, static_cast<size_t>(n));
        return true;
    }
    case CTYPE_WCHR:
        return put_wide(p, room, reinterpret_cast<const wchar_t *>(cell),
                        wide_len(reinterpret_cast<const wchar_t *>(cell), col->len / 4));
    case CTYPE_WVCHR:
        return put_wide(p, room, reinterpret_cast<const wchar_t *>(cell),
                        wide_len(reinterpret_cast<const wchar_t *>(cell), col->len / 4));
    case CTYPE_WVCHR32: {
        uint32_t n; std::memcpy(&n, cell, 4);
        uint64_t max = col->len >= 4 ? (col->len - 4) / 4 : 0;
        return put_wide(p, room, reinterpret_cast<const wchar_t *>(cell + 4), n < max ? n : max);
    }
    default:
        *unknown = true;
        return false;
    }
}


int CheckJavaColumn(const JavaColumn &c, int32_t rows, uint64_t datalen, uint32_t *width, bool *unknownType)
{
    *width = 0;
    *unknownType = false;
    if (c.sendWidth == -1)
        return TNV_ERR_GENERAL;
    if (c.fetchType > static_cast<int32_t>(CTYPE_MAX)) {
        *unknownType = true;
        return TNV_ERR_GENERAL;
    }
    // A long C type's cell holds a length and a pointer: a copy would
    // overwrite the pointer, so long values arrive in cells of byte or wide
    // types.
    auto type = static_cast<ctype_t>(c.ctype);
    if (c.ctype <= 0 || c.ctype > static_cast<int32_t>(CTYPE_MAX) || ctype_is_long(type) || c.fetchType < 0 ||
        !compatible(c.fetchType, type))
        return TNV_ERR_GENERAL;
    if (rows < 1 || c.sendWidth <= 0 || c.sendWidth > MAX_SEND_WIDTH || c.xdrWidth < 0 || c.offset < 0 ||
        c.rowWidth < 0)
        return TNV_ERR_GENERAL;
    uint64_t w = type == CTYPE_WCHR ? 4 * static_cast<uint64_t>(c.sendWidth) : static_cast<uint64_t>(c.sendWidth);
    if (w % align_of(type) != 0 || w < Dataset_SizeCol(type, 0))
        return TNV_ERR_GENERAL;
    uint64_t fixed = java_fixed(c.fetchType, c.xdrWidth);
    if (rows > 1 && static_cast<uint64_t>(c.rowWidth) < fixed)
        return TNV_ERR_GENERAL;
    uint64_t last = static_cast<uint64_t>(rows - 1) * static_cast<uint64_t>(c.rowWidth) + static_cast<uint64_t>(c.offset);
    if (last + fixed > datalen)
        return TNV_ERR_GENERAL;
    if (static_cast<uint64_t>(rows) * w + 1 > (uint64_t{1} << 31))
        return TNV_ERR_MEMORY;
    *width = static_cast<uint32_t>(w);
    return TNV_OK;
}

int CellFromJava(const JavaColumn &c, const unsigned char *data, uint64_t datalen, int32_t rows, int32_t i,
                 Coldata *col, bool *longValue)
{
    *longValue = false;
    uint64_t at = static_cast<uint64_t>(i) * static_cast<uint64_t>(c.rowWidth) + static_cast<uint64_t>(c.offset);
    const unsigned char *p = data + at;
    auto flag = static_cast<int8_t>(p[0]);
    col->ind[i] = flag;
    if (flag != 0)
        return TNV_OK;
    const auto type = col->type;
    unsigned char *cell = Dataset_Cell(col, i);
    const unsigned char *u = p + 1;  // unit 1
    auto unit = [&](int k) { return get32(u + 4 * (k - 1)); };
    auto low16 = [&](int k) { return static_cast<uint16_t>(unit(k)); };
    switch (c.fetchType) {
    case 0: return TNV_OK;
    case CTYPE_CHR:
    case CTYPE_BIN: return store_bytes(type, cell, col->len, u, static_cast<uint64_t>(c.xdrWidth));
    case CTYPE_BIT:
    case CTYPE_SGN8:
    case CTYPE_UNS8: cell[0] = static_cast<unsigned char>(unit(1)); return TNV_OK;
    case CTYPE_SGN16:
    case CTYPE_UNS16: { uint16_t v = low16(1); std::memcpy(cell, &v, 2); return TNV_OK; }
    case CTYPE_SGN32:
    case CTYPE_UNS32:
    case CTYPE_FLT32: { uint32_t v = unit(1); std::memcpy(cell, &v, 4); return TNV_OK; }
    case CTYPE_FLT64: {
        uint64_t v = static_cast<uint64_t>(unit(1)) << 32 | unit(2);
        std::memcpy(cell, &v, 8);
        return TNV_OK;
    }
    case CTYPE_DATE:
    case CTYPE_TIME: {
        uint16_t v[3] = {low16(1), low16(2), low16(3)};
        std::memcpy(cell, v, sizeof v);
        return TNV_OK;
    }
    case CTYPE_TIMESTAMP: {
        c_timestamp ts{static_cast<int16_t>(low16(1)), low16(2), low16(3), low16(4), low16(5), low16(6), unit(7)};
        std::memcpy(cell, &ts, sizeof ts);
        return TNV_OK;
    }
    case CTYPE_LCHR:
    case CTYPE_LBIN:
    case CTYPE_WLCHR: *longValue = true; return TNV_OK;
    default: {  // 17-25, 27: unit 1 is the byte count
        uint32_t n = unit(1);
        if (at + 5 + static_cast<uint64_t>(n) > datalen ||
            (rows > 1 && 5 + static_cast<uint64_t>(n) > static_cast<uint64_t>(c.rowWidth)))
            return TNV_ERR_GENERAL;
        return is_wide_ctype(type) ? store_utf8(type, cell, col->len, reinterpret_cast<const char *>(u + 4), n)
                                   : store_bytes(type, cell, col->len, u + 4, n);
    }
    }
}

}  // namespace tnv::jdbc
