// Records and C value types: element widths, making and releasing columns,
// data sets and descriptions, narrow copy-out, text to C dates and times,
// and the debug dump of a data set.
#include "datamodel/cellio.h"
#include "datamodel/records.h"

#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <cwchar>

#include "datamodel/errtable.h"
#include "foundation/tnvsecret.h"

namespace tnv {

namespace {

// raw is the unrounded byte count, kept in 64 bits so that 4 * p + 4 cannot wrap before
// Dataset_SizeCol checks it; align is the boundary every cell of the type must start on.
struct Width { uint64_t raw; uint32_t align; };

// p counts characters or bytes and matters only for the types whose width depends on it: with p =
// 10 a CTYPE_WCHR cell takes 40 bytes, while a CTYPE_SGN32 cell takes 4 for any p.
Width raw_width(ctype_t type, uint64_t p)
{
    switch (type) {
    case CTYPE_NONE: return {1, 1};
    case CTYPE_CHR: return {p, 1};
    case CTYPE_BIT:
    case CTYPE_SGN8:
    case CTYPE_UNS8: return {1, 1};
    case CTYPE_SGN16:
    case CTYPE_UNS16: return {2, 2};
    case CTYPE_SGN32:
    case CTYPE_UNS32:
    case CTYPE_FLT32: return {4, 4};
    case CTYPE_FLT64: return {8, 8};
    case CTYPE_DATE: return {sizeof(c_date), alignof(c_date)};
    case CTYPE_TIME: return {sizeof(c_time), alignof(c_time)};
    case CTYPE_TIMESTAMP: return {sizeof(c_timestamp), alignof(c_timestamp)};
    case CTYPE_BIN: return {p, 1};
    // Long cells are {length; pointer}: their width is the record's size.
    case CTYPE_LCHR: return {sizeof(c_lchr), alignof(c_lchr)};
    case CTYPE_LBIN: return {sizeof(c_lbin), alignof(c_lbin)};
    case CTYPE_WLCHR: return {sizeof(c_wlchr), alignof(c_wlchr)};
    // Variable types need room beyond their p characters: CTYPE_VCHR and CTYPE_WVCHR for a
    // terminator, the numbered ones for a length header in front of the data. dump_cell reads
    // cells by the same layout, so the two must change together.
    case CTYPE_VCHR: return {p + 1, 1};
    case CTYPE_VCHR8: return {p + 1, 1};
    case CTYPE_VCHR16: return {p + 2, 2};
    case CTYPE_VCHR32: return {p + 4, 4};
    case CTYPE_VBIN8: return {p + 1, 1};
    case CTYPE_VBIN16: return {p + 2, 2};
    case CTYPE_VBIN32: return {p + 4, 4};
    case CTYPE_WCHR: return {4 * p, 4};
    case CTYPE_WVCHR: return {4 * p + 4, 4};
    case CTYPE_WVCHR32: return {4 * p + 4, 4};
    default: return {p, 1};
    }
}

// Every long type is read through c_lbin here, so the long cell records must keep their length and
// pointer in the same places. Cells never filled hold null from calloc, which free accepts.
void free_long_cells(Coldata *col, int32_t rows)
{
    if (!col->data || !ctype_is_long(col->type))
        return;
    for (int32_t r = 0; r < rows; r++) {
        auto *cell = reinterpret_cast<c_lbin *>(Dataset_Cell(col, r));
        std::free(cell->data);
        cell->data = nullptr;
        cell->len = 0;
    }
}

}  // namespace

// The result becomes Coldata.len, the distance from one row's cell to the next, so it has to be a
// multiple of the alignment or the second row would be misaligned. The capped value for huge
// precisions is rounded down for the same reason.
uint32_t Dataset_SizeCol(ctype_t type, precision_t precision)
{
    Width w = raw_width(type, precision);
    // Rounds up to the alignment: CTYPE_VCHR16 with precision 5 has raw 7 and align 2, giving (7 +
    // 1) / 2 * 2 = 8.
    uint64_t width = (w.raw + w.align - 1) / w.align * w.align;
    // A precision that cannot fit 32 bits gives a width no allocation
    // satisfies, never one that wrapped to something small.
    if (width > UINT32_MAX)
        return UINT32_MAX / w.align * w.align;
    return static_cast<uint32_t>(width);
}

// col->len must be set before the call. Existing pointers are overwritten, not freed, so the
// column must not own buffers yet. Zero rows succeeds and leaves both pointers null.
int Coldata_Init(Coldata *col, int32_t rows)
{
    if (!col || rows < 0)
        return TNV_ERR_GENERAL;
    col->data = nullptr;
    col->ind = nullptr;
    if (rows == 0)
        return TNV_OK;
    // The extra byte keeps the request above zero when len is 0, since calloc may answer a zero
    // size with null and that would look like lack of memory. Three rows of 8 bytes ask for 25.
    uint64_t bytes = static_cast<uint64_t>(rows) * col->len + 1;
    if (bytes > SIZE_MAX / 2)
        return TNV_ERR_MEMORY;
    // Zeroed memory is required, not just tidy: Coldata_Done frees the pointer in each long cell,
    // including cells that were never filled.
    void *data = std::calloc(1, static_cast<size_t>(bytes));
    auto *ind = static_cast<indicator_t *>(std::malloc(static_cast<size_t>(rows) * sizeof(indicator_t)));
    // One allocation may have succeeded without the other; both are released so that a failed
    // column owns nothing.
    if (!data || !ind) {
        std::free(data);
        std::free(ind);
        return TNV_ERR_MEMORY;
    }
    for (int32_t r = 0; r < rows; r++)
        ind[r] = IND_NULL;
    col->data = data;
    col->ind = ind;
    return TNV_OK;
}

// rows must be the count the column was allocated with, because that many long cells are visited.
// Their data goes first, as the pointers to it live in the array freed next. A second call finds
// null pointers and does nothing.
void Coldata_Done(Coldata *col, int32_t rows)
{
    if (!col)
        return;
    free_long_cells(col, rows);
    std::free(col->data);
    std::free(col->ind);
    col->data = nullptr;
    col->ind = nullptr;
}

// Overwrites ds without releasing it, so a data set in use needs Dataset_Done first. Only
// ncols_alloc is set; the caller fills in each column's type and len, then ncols, before
// Dataset_AllocColumns.
int Dataset_Init(Dataset *ds, uint16_t ncols)
{
    if (!ds)
        return TNV_ERR_GENERAL;
    std::memset(ds, 0, sizeof *ds);
    if (ncols > 0) {
        ds->cols = static_cast<Coldata *>(std::calloc(ncols, sizeof(Coldata)));
        if (!ds->cols)
            return TNV_ERR_MEMORY;
    }
    ds->ncols_alloc = ncols;
    return TNV_OK;
}

// Allocates the first ncols columns, whose type and len must already be set. The number of filled
// rows, nrows, is left alone.
int Dataset_AllocColumns(Dataset *ds, int32_t rows)
{
    if (!ds || ds->ncols > ds->ncols_alloc)
        return TNV_ERR_MEMORY;
    for (uint16_t c = 0; c < ds->ncols; c++) {
        int rc = Coldata_Init(&ds->cols[c], rows);
        if (rc != TNV_OK) {
            // Undoes the columns before the failing one, which has cleaned up after itself: a
            // failure at column 2 releases 1, then 0. At c = 0 the test fails at once, and the
            // wrapped counter is not used again.
            while (c-- > 0)
                Coldata_Done(&ds->cols[c], rows);
            return rc;
        }
    }
    // Recorded only on success; Dataset_Done takes from it how many long cells each column has.
    ds->nrows_alloc = rows;
    return TNV_OK;
}

// Goes by ncols_alloc rather than ncols, so columns beyond the visible ones are released too. The
// Dataset struct itself stays with the caller, and the final clearing makes a repeated call
// harmless.
void Dataset_Done(Dataset *ds)
{
    if (!ds)
        return;
    if (ds->cols)
        for (uint16_t c = 0; c < ds->ncols_alloc; c++)
            Coldata_Done(&ds->cols[c], ds->nrows_alloc);
    std::free(ds->cols);
    std::memset(ds, 0, sizeof *ds);
}

int AllocDataset(const Coldesc *coldescs, uint16_t n, int32_t rows, Dataset *ds)
{
    if (!ds || (n > 0 && !coldescs))
        return TNV_ERR_GENERAL;
    int rc = Dataset_Init(ds, n);
    if (rc != TNV_OK)
        return rc;
    // Widths come before Dataset_AllocColumns, which multiplies them by the row count. They follow
    // the fetch type and length of each description.
    for (uint16_t i = 0; i < n; i++) {
        ds->cols[i].type = coldescs[i].fetchType;
        ds->cols[i].len = Dataset_SizeCol(coldescs[i].fetchType, coldescs[i].fetchLength);
    }
    ds->ncols = n;
    rc = Dataset_AllocColumns(ds, rows);
    if (rc != TNV_OK)
        Dataset_Done(ds);
    return rc;
}

// A count of 0 still allocates one element, so a null result can only mean lack of memory. The
// names start as null, which FreeColdesc relies on.
Coldesc *AllocColdesc(uint32_t n)
{
    return static_cast<Coldesc *>(std::calloc(n ? n : 1, sizeof(Coldesc)));
}

Bindesc *AllocBindesc(uint32_t n)
{
    return static_cast<Bindesc *>(std::calloc(n ? n : 1, sizeof(Bindesc)));
}

// n must not exceed the allocated count. Shared names are recognised only within one element, so
// two elements must not point to the same string.
void FreeColdesc(Coldesc *array, uint32_t n)
{
    if (!array)
        return;
    for (uint32_t i = 0; i < n; i++) {
        char **names[4] = {&array[i].qualifierName, &array[i].ownerName, &array[i].tableName,
                           &array[i].columnName};
        // Back ends may point two names at one string; each is freed once.
        for (int k = 0; k < 4; k++) {
            char *p = *names[k];
            if (!p)
                continue;
            for (int j = k + 1; j < 4; j++)
                if (*names[j] == p)
                    *names[j] = nullptr;
            std::free(p);
            *names[k] = nullptr;
        }
    }
    std::free(array);
}

// Releases what the record points to, not the record, and clears the pointers so that a repeated
// call is harmless.
void Request_Done(Request *req)
{
    if (!req)
        return;
    std::free(req->text);
    std::free(req->native);
    req->text = nullptr;
    req->native = nullptr;
}

void Server_Done(Server *srv)
{
    if (!srv)
        return;
    std::free(srv->serveropts);
    std::free(srv->domain);
    srv->serveropts = nullptr;
    srv->domain = nullptr;
}

// Unlike FreeColdesc, this does not look for shared pointers: each string must be a separate
// allocation. The two strings that can hold a password go through secret_free instead of free.
void Connect_Done(Connect *con)
{
    if (!con)
        return;
    // Connection options may carry a password too ("PWD=...").
    secret_free(con->password);
    con->password = nullptr;
    secret_free(con->connectopts);
    con->connectopts = nullptr;
    char **strings[] = {&con->host, &con->serveropts, &con->domain, &con->database, &con->resolved,
                        &con->user, &con->string, &con->local};
    for (char **s : strings) {
        std::free(*s);
        *s = nullptr;
    }
}

// Each message is its own allocation and is freed before the array that points to it; count must
// match the array's entries.
void ErrInfo_Done(ErrInfo *err)
{
    if (!err)
        return;
    if (err->messages)
        for (uint32_t i = 0; i < err->count; i++)
            std::free(err->messages[i]);
    std::free(err->messages);
    err->messages = nullptr;
    err->count = 0;
}

namespace {

// Bytes of the longest prefix of src, at most limit bytes, that ends on a
// character boundary of the current locale.
size_t cut_at_char(const char *src, size_t limit)
{
    std::mbstate_t st{};
    size_t pos = 0;
    while (pos < limit) {
        // mbrlen sees only the bytes left before the limit, so a character crossing it is reported
        // as incomplete. In a UTF-8 locale, "aé" is 3 bytes; with limit 2 the result is 1.
        size_t n = std::mbrlen(src + pos, limit - pos, &st);
        if (n == static_cast<size_t>(-2))
            break;  // the next character does not fit
        if (n == static_cast<size_t>(-1)) {
            // The conversion state is undefined after an error, so it is reset before scanning
            // goes on.
            st = std::mbstate_t{};
            n = 1;  // an invalid byte counts as one character
        }
        if (n == 0)
            break;
        pos += n;
    }
    return pos;
}

// The largest length the 16-bit field holds: copies are cut there so the
// length reported is the length written, and a longer full length (the "2"
// form) is reported as this value with the truncation code, never wrapped.
constexpr size_t OUTLEN_MAX = INT16_MAX;

// Stores len (clamped); -1 when it had to be clamped, else rc.
int put_outlen(int16_t *outlen, size_t len, int rc)
{
    // A length of 40000 is stored as 32767 and returns -1. The clamping counts even when outlen is
    // null and nothing is stored.
    bool over = len > OUTLEN_MAX;
    if (outlen)
        *outlen = static_cast<int16_t>(over ? OUTLEN_MAX : len);
    return over ? -1 : rc;
}

// Returns 0 when the whole text was delivered and -1 otherwise. For "hello" and size 4, buf
// receives "hel" and the length is 3, or 5 with full_length. A null src leaves buf untouched.
int copy_out(const char *src, char *buf, int size, int16_t *outlen, bool full_length)
{
    if (!src)
        return put_outlen(outlen, 0, -1);
    size_t len = std::strlen(src);
    // Without a buffer the full-length form is a length query and succeeds; the plain form has
    // delivered nothing and fails.
    if (!buf)
        return full_length ? put_outlen(outlen, len, 0) : put_outlen(outlen, 0, -1);
    // Leaves room for at most 32767 bytes and the terminator, so the number of bytes copied always
    // fits outlen.
    if (size > static_cast<int>(OUTLEN_MAX) + 1)
        size = static_cast<int>(OUTLEN_MAX) + 1;
    if (size > 0 && len < static_cast<size_t>(size)) {
        std::memcpy(buf, src, len + 1);
        return put_outlen(outlen, len, 0);
    }
    // Not even a terminator fits here, so buf must not be written.
    if (size <= 0)
        return put_outlen(outlen, full_length ? len : 0, -1);
    size_t k = cut_at_char(src, static_cast<size_t>(size) - 1);
    std::memcpy(buf, src, k);
    buf[k] = '\0';
    return put_outlen(outlen, full_length ? len : k, -1);
}

// Splits the next token off *p at the first of the delimiters; NULL when
// nothing is left.
char *next_token(char **p, const char *delims)
{
    char *s = *p;
    if (!s)
        return nullptr;
    // Runs of delimiters count as one, so "2024--05" yields 2024 and 05, and empty fields are not
    // reported.
    s += std::strspn(s, delims);
    if (!*s) {
        *p = nullptr;
        return nullptr;
    }
    char *end = s + std::strcspn(s, delims);
    if (*end) {
        *end = '\0';
        *p = end + 1;
    } else {
        *p = nullptr;
    }
    return s;
}

// Only the opening quote needs removing: a closing one stays on the last token, where number
// parsing stops at it.
char *skip_quote(char *text)
{
    return (text && *text == '\'') ? text + 1 : text;
}

}  // namespace

int StrCopyOut(const char *src, char *buf, int size, int16_t *outlen)
{
    return copy_out(src, buf, size, outlen, false);
}

int StrCopyOut2(const char *src, char *buf, int size, int16_t *outlen)
{
    return copy_out(src, buf, size, outlen, true);
}

// Cuts text up in place, so it must be writable. "'2024-05-07'" gives 2024, 5 and 7; parts that
// are missing or not numeric stay 0, and ranges are not checked.
void CharToCDate(c_date *date, char *text)
{
    if (!date)
        return;
    *date = c_date{};
    char *p = skip_quote(text);
    char *t;
    if (!(t = next_token(&p, "-/")))
        return;
    date->year = static_cast<int16_t>(std::atoi(t));
    if (!(t = next_token(&p, "-/")))
        return;
    date->month = static_cast<uint16_t>(std::atoi(t));
    if (!(t = next_token(&p, "-/")))
        return;
    date->day = static_cast<uint16_t>(std::atoi(t));
}

// Works as CharToCDate does and also modifies text: "12:30" gives hour 12, minute 30 and second 0.
void CharToCTime(c_time *time, char *text)
{
    if (!time)
        return;
    *time = c_time{};
    char *p = skip_quote(text);
    char *t;
    if (!(t = next_token(&p, ":")))
        return;
    time->hour = static_cast<uint16_t>(std::atoi(t));
    if (!(t = next_token(&p, ":")))
        return;
    time->minute = static_cast<uint16_t>(std::atoi(t));
    if (!(t = next_token(&p, ":")))
        return;
    time->second = static_cast<uint16_t>(std::atoi(t));
}

void CharToCTimestamp(c_timestamp *ts, char *text)
{
    if (!ts)
        return;
    *ts = c_timestamp{};
    char *p = skip_quote(text);
    // fields and delims run in parallel: delims[i] ends the token stored in fields[i]. In
    // "2024-05-07 10:20:30.123" the space ends the day, colons end hour and minute, and the point
    // ends the second. Parsing stops at the first missing part, leaving the rest 0.
    uint16_t *fields[] = {&ts->month, &ts->day, &ts->hour, &ts->minute, &ts->second};
    const char *delims[] = {"-/", "-/ ", ":", ":", "."};
    char *t = next_token(&p, "-/");
    if (!t)
        return;
    ts->year = static_cast<int16_t>(std::atoi(t));
    for (int i = 0; i < 5; i++) {
        if (!(t = next_token(&p, delims[i])))
            return;
        *fields[i] = static_cast<uint16_t>(std::atoi(t));
    }
    if ((t = next_token(&p, ".")))
        ts->fraction = static_cast<uint32_t>(std::strtoul(t, nullptr, 10));
}

namespace {

// Prints at most 60 bytes, with ".." when more follow. With n = 0 p is not read, so dump_cell can
// pass the null pointer of an empty long cell.
void dump_bytes(FILE *f, const char *label, const uint8_t *p, size_t n)
{
    std::fprintf(f, "%s: ", label);
    for (size_t i = 0; i < n && i < 60; i++)
        std::fprintf(f, "%02X ", p[i]);
    if (n > 60)
        std::fputs("..", f);
    std::fputc('\n', f);
}

void dump_wide(FILE *f, const char *label, const wchar_t *p, size_t n)
{
    std::fprintf(f, "%s: ", label);
    for (size_t i = 0; i < n && i < 30; i++)
        std::fprintf(f, "%04X ", static_cast<unsigned>(p[i]));
    if (n > 30)
        std::fputs("..", f);
    std::fputc('\n', f);
}

// The bound matters for a cell filled to the end without a terminator, where the scan would
// otherwise run into the next row.
size_t wide_len(const unsigned char *cell, size_t maxchars)
{
    const auto *w = reinterpret_cast<const wchar_t *>(cell);
    size_t n = 0;
    while (n < maxchars && w[n] != 0)
        n++;
    return n;
}

using cell::load;

// Expects a cell that holds a value; Dataset_Dump filters out the others. Lengths found inside
// fixed-width cells are limited by the column width, so a wrong one cannot lead outside the cell.
void dump_cell(FILE *f, const Coldata *c, const unsigned char *cell)
{
    uint32_t w = c->len;
    switch (c->type) {
    case CTYPE_CHR:
        // A CTYPE_CHR cell has no room for a terminator, so the width has to bound the print.
        std::fprintf(f, "chr: %.*s\n", static_cast<int>(w), reinterpret_cast<const char *>(cell));
        break;
    case CTYPE_BIT: std::fprintf(f, "bit: %c\n", *cell ? 'T' : 'F'); break;
    case CTYPE_SGN8: std::fprintf(f, "sgn8: %d\n", load<int8_t>(cell)); break;
    case CTYPE_SGN16: std::fprintf(f, "sgn16: %d\n", load<int16_t>(cell)); break;
    case CTYPE_SGN32: std::fprintf(f, "sgn32: %d\n", load<int32_t>(cell)); break;
    case CTYPE_UNS8: std::fprintf(f, "uns8: %u\n", load<uint8_t>(cell)); break;
    case CTYPE_UNS16: std::fprintf(f, "uns16: %u\n", load<uint16_t>(cell)); break;
    case CTYPE_UNS32: std::fprintf(f, "uns32: %u\n", load<uint32_t>(cell)); break;
    case CTYPE_FLT32: std::fprintf(f, "flt32: %g\n", load<float>(cell)); break;
    case CTYPE_FLT64: std::fprintf(f, "flt64: %g\n", load<double>(cell)); break;
    case CTYPE_DATE: {
        auto d = load<c_date>(cell);
        std::fprintf(f, "date: %04u-%02u-%02u\n", static_cast<unsigned>(d.year), d.month, d.day);
        break;
    }
    case CTYPE_TIME: {
        auto t = load<c_time>(cell);
        std::fprintf(f, "time: %02u:%02u:%02u\n", t.hour, t.minute, t.second);
        break;
    }
    case CTYPE_TIMESTAMP: {
        auto t = load<c_timestamp>(cell);
        std::fprintf(f, "timestamp: %04u-%02u-%02u %02u:%02u:%02u.%lu\n", static_cast<unsigned>(t.year), t.month,
                     t.day, t.hour, t.minute, t.second, static_cast<unsigned long>(t.fraction));
        break;
    }
    case CTYPE_BIN: dump_bytes(f, "bin", cell, w); break;
    case CTYPE_LCHR: {
        auto l = load<c_lchr>(cell);
        std::fprintf(f, "lchr: %.*s\n", l.data ? static_cast<int>(l.len) : 0, l.data ? l.data : "");
        break;
    }
    case CTYPE_LBIN: {
        auto l = load<c_lbin>(cell);
        dump_bytes(f, "lbin", l.data, l.data ? l.len : 0);
        break;
    }
    case CTYPE_VCHR: {
        const char *s = reinterpret_cast<const char *>(cell);
        std::fprintf(f, "vchr: %.*s\n", static_cast<int>(strnlen(s, w)), s);
        break;
    }
    case CTYPE_VCHR8:
    case CTYPE_VCHR16:
    case CTYPE_VCHR32:
    case CTYPE_VBIN8:
    case CTYPE_VBIN16:
    case CTYPE_VBIN32: {
        uint32_t n, hdr;
        switch (c->type) {
        case CTYPE_VCHR8: case CTYPE_VBIN8: n = *cell; hdr = 1; break;
        case CTYPE_VCHR16: case CTYPE_VBIN16: n = load<uint16_t>(cell); hdr = 2; break;
        default: n = load<uint32_t>(cell); hdr = 4; break;
        }
        // The stored length may exceed the cell: a vchr8 column of width 11 with a length byte of
        // 200 prints 10 characters. The subtraction needs w to be at least hdr, which widths from
        // Dataset_SizeCol satisfy.
        if (n > w - hdr)
            n = w - hdr;
        static const char *labels[] = {"vchr8", "vchr16", "vchr32", "bin8", "bin16", "bin32"};
        // The index and the comparison below both depend on the six type constants being
        // consecutive, in the order of labels.
        const char *label = labels[c->type - CTYPE_VCHR8];
        if (c->type <= CTYPE_VCHR32)
            std::fprintf(f, "%s: %.*s\n", label, static_cast<int>(n), reinterpret_cast<const char *>(cell + hdr));
        else
            dump_bytes(f, label, cell + hdr, n);
        break;
    }
    case CTYPE_WCHR:
        // Widths are in bytes and wide characters take 4 each. This type has no terminator, so the
        // full width is shown, padding included.
        dump_wide(f, "wchr", reinterpret_cast<const wchar_t *>(cell), w / 4);
        break;
    case CTYPE_WVCHR:
        dump_wide(f, "wvchr", reinterpret_cast<const wchar_t *>(cell), wide_len(cell, w / 4));
        break;
    case CTYPE_WLCHR: {
        auto l = load<c_wlchr>(cell);
        dump_wide(f, "wlchr", l.data, l.data ? l.len : 0);
        break;
    }
    case CTYPE_WVCHR32: {
        uint32_t n = load<uint32_t>(cell);
        // The same limit in characters: a width of 44 leaves 40 bytes after the count, so at most
        // 10 are printed.
        if (n > (w - 4) / 4)
            n = (w - 4) / 4;
        dump_wide(f, "wvchr32", reinterpret_cast<const wchar_t *>(cell + 4), n);
        break;
    }
    default: std::fprintf(f, "Unknown type (%d)\n", static_cast<int>(c->type)); break;
    }
}

}  // namespace

// coldescs may be null; otherwise it needs an entry for each of the ncols columns. Only the nrows
// filled rows are printed, not all those allocated.
void Dataset_Dump(const Dataset *ds, const Coldesc *coldescs, FILE *stream)
{
    if (!ds || !stream || !ds->cols)
        return;
    for (int32_t r = 0; r < ds->nrows; r++) {
        std::fprintf(stream, "Row %u\n", static_cast<unsigned>(r));
        for (uint16_t c = 0; c < ds->ncols; c++) {
            const Coldata *col = &ds->cols[c];
            if (coldescs)
                std::fprintf(stream, "%s: ", coldescs[c].label);
            // The indicator decides before the cell is touched; a column without buffers prints
            // NULL as well.
            if (!col->data || !col->ind || col->ind[r] != IND_VALUE) {
                std::fputs("NULL\n", stream);
                continue;
            }
            dump_cell(stream, col, Dataset_Cell(col, r));
        }
    }
}

}  // namespace tnv
