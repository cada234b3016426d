// The serializer's primitives, cell encodings and the two file forms.
#include "datamodel/cellio.h"
#include "datamodel/srlz.h"

#include <sys/stat.h>
#include <sys/types.h>

#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <type_traits>
#include <vector>

#include "datamodel/dataset.h"

namespace tnv {

namespace {

// Moves typed values and whole data sets between memory and stdio streams, with the same functions
// serving both directions, chosen by the stream's op. Io carries the stream and a byte budget;
// io_cell writes or reads an indicator and, for a present value, dispatches on the column type to
// the narrow, counted, prefixed or long encodings. Dataset_Srlz stores column after column in one
// pass. The cache form stores row after row and keeps an 8-byte offset per row in a second file,
// so a reader can start at any row and an append needs only the ends of both files and the header
// count. Public functions return 1 for success and 0 for failure, and a failed data set read
// releases what it had built.
constexpr uint64_t UNKNOWN = UINT64_MAX;

// A stream with the bytes a reader may still consume: the rest of a regular
// file, or unknown for pipes and the like (the named limits still apply).
struct Io {
    srlz_t *s;
    // Matters only for reading. UNKNOWN is the largest 64-bit value, so the test in bytes() lets
    // every size through, and it is never counted down.
    uint64_t avail;

    bool reading() const { return s->op == SRLZ_READ; }

    bool bytes(void *p, size_t n)
    {
        // Zero length succeeds before p is looked at, so an empty long cell can pass its null data
        // pointer here.
        if (n == 0)
            return true;
        // A stream belongs to one thread: the unlocked forms save a lock
        // per item, which is most of the cost of small fields.
        if (s->op == SRLZ_WRITE)
            return fwrite_unlocked(p, 1, n, s->fp) == n;
        if (s->op != SRLZ_READ || n > avail)
            return false;
        if (fread_unlocked(p, 1, n, s->fp) != n)
            return false;
        if (avail != UNKNOWN)
            avail -= n;
        return true;
    }
    // Asked before allocating for a size taken from the file, so a bogus length is refused without
    // first reserving memory for it.
    bool can_read(uint64_t n) const { return avail == UNKNOWN || n <= avail; }
};

bool valid_op(const srlz_t *s)
{
    return s && s->fp && (s->op == SRLZ_WRITE || s->op == SRLZ_READ);
}

// Pipes, sockets and failed queries give UNKNOWN, not 0, because 0 would make every later read
// fail.
uint64_t bytes_left(FILE *fp)
{
    struct stat st;
    if (fstat(fileno(fp), &st) != 0 || !S_ISREG(st.st_mode))
        return UNKNOWN;
    off_t pos = ftello(fp);
    if (pos < 0)
        return UNKNOWN;
    // A position past the end (a seek to a bogus offset) leaves nothing.
    return pos >= st.st_size ? 0 : static_cast<uint64_t>(st.st_size - pos);
}

bool io_u32(Io &io, uint32_t *v) { return io.bytes(v, 4); }
bool io_i32(Io &io, int32_t *v) { return io.bytes(v, 4); }

// Narrow integers travel as 32 bits and read back as their low bits.
template <class T>
bool io_narrow(Io &io, T *v)
{
    // Reading keeps the low bits without a range check: a stored 300 read into a uint8_t gives 44.
    // An int8_t of -2 travels as 0xFFFFFFFE and comes back as -2.
    if (io.reading()) {
        uint32_t w;
        if (!io_u32(io, &w))
            return false;
        *v = static_cast<T>(w);
        return true;
    }
    // Zero-extended when unsigned, sign-extended when signed.
    uint32_t w = static_cast<uint32_t>(static_cast<int64_t>(*v));
    if constexpr (std::is_unsigned_v<T>)
        w = static_cast<uint32_t>(*v);
    return io_u32(io, &w);
}

using cell::load;
using cell::store;

// The value passes through a local copy, so one path serves both directions. On writing, the store
// puts back the value just loaded; on a failed read the cell keeps its old content.
template <class T>
bool io_field(Io &io, unsigned char *p)
{
    T v = load<T>(p);
    if (!io_narrow(io, &v))
        return false;
    store(p, v);
    return true;
}

bool io_date(Io &io, c_date *d)
{
    return io_narrow(io, &d->year) && io_narrow(io, &d->month) && io_narrow(io, &d->day);
}

bool io_time(Io &io, c_time *t)
{
    return io_narrow(io, &t->hour) && io_narrow(io, &t->minute) && io_narrow(io, &t->second);
}

bool io_timestamp(Io &io, c_timestamp *t)
{
    return io_narrow(io, &t->year) && io_narrow(io, &t->month) && io_narrow(io, &t->day) &&
           io_narrow(io, &t->hour) && io_narrow(io, &t->minute) && io_narrow(io, &t->second) &&
           io_u32(io, &t->fraction);
}

// A long value: u32 length, then the buffer's bytes (4 per character for
// type 26). Reading makes the buffer the cell owns.
bool io_long(Io &io, ctype_t type, c_lbin *cell)
{
    uint64_t unit = type == CTYPE_WLCHR ? sizeof(wchar_t) : 1;
    // A null buffer is written as length 0 whatever len says, so a reader never expects bytes that
    // were not sent.
    if (!io.reading()) {
        uint32_t len = cell->data ? cell->len : 0;
        return io_u32(io, &len) && io.bytes(cell->data, static_cast<size_t>(len * unit));
    }
    uint32_t len;
    if (!io_u32(io, &len))
        return false;
    // The product is 64-bit, so a large character count times 4 cannot wrap to a small size and
    // slip under the limit.
    uint64_t bytes = len * unit;
    // A cell that already has a buffer is refused, since replacing the pointer would leak it.
    // Callers must therefore pass an empty cell when reading.
    if (bytes > SRLZ_MAX_LONG_CELL || !io.can_read(bytes) || cell->data)
        return false;
    cell->len = len;
    // Empty binary keeps a null pointer. Empty text goes on to get a buffer holding just its
    // terminator.
    if (type == CTYPE_LBIN && len == 0)
        return true;
    // One extra zeroed unit terminates text: 5 narrow characters take 6 bytes, 5 wide ones take
    // 24. The terminator is not part of len and is not written to the stream.
    uint64_t alloc = bytes + (type == CTYPE_LCHR ? 1 : type == CTYPE_WLCHR ? sizeof(wchar_t) : 0);
    auto *p = static_cast<uint8_t *>(std::calloc(1, static_cast<size_t>(alloc)));
    if (!p)
        return false;
    // The buffer is attached to the cell only after a complete read, so a short read frees it here
    // and leaves data null for the later release of the data set.
    if (!io.bytes(p, static_cast<size_t>(bytes))) {
        std::free(p);
        return false;
    }
    cell->data = p;
    return true;
}

// A counted run of units (1 or 4 bytes) into a buffer of cap units, the
// last of which receives the terminator on reading.
bool io_counted(Io &io, unsigned char *buf, uint32_t cap, uint32_t unit)
{
    // Without this test cap - 1 would wrap to the largest 32-bit value and the scans below would
    // run far past the buffer.
    if (cap == 0)
        return false;
    if (!io.reading()) {
        // The scan stops one unit before the end, so an unterminated buffer is cut instead of
        // overrun: with cap 5, the five characters "hello" go out as length 4 and "hell".
        uint32_t n = 0;
        if (unit == 1)
            n = static_cast<uint32_t>(strnlen(reinterpret_cast<const char *>(buf), cap - 1));
        else
            while (n < cap - 1 && load<wchar_t>(buf + static_cast<size_t>(n) * unit) != 0)
                n++;
        return io_u32(io, &n) && io.bytes(buf, static_cast<size_t>(n) * unit);
    }
    // At most cap - 1 units are accepted, which keeps the last place free for the terminator
    // stored after them.
    uint32_t n;
    if (!io_u32(io, &n) || n > cap - 1)
        return false;
    if (!io.bytes(buf, static_cast<size_t>(n) * unit))
        return false;
    std::memset(buf + static_cast<size_t>(n) * unit, 0, unit);
    return true;
}

// A length-prefixed variable cell: the length word travels as 32 bits, then
// that many units of the cell after the prefix.
bool io_prefixed(Io &io, unsigned char *cell, uint32_t width, uint32_t hdr, uint32_t unit)
{
    uint64_t len;
    switch (hdr) {
    case 1: len = cell[0]; break;
    case 2: len = load<uint16_t>(cell); break;
    default: len = load<uint32_t>(cell); break;
    }
    // Whole units that fit behind the prefix: a wide cell 16 bytes wide with a 4-byte prefix holds
    // (16 - 4) / 4 = 3 characters. The width must be at least hdr, which io_colhead checks for
    // columns read from a file.
    uint64_t cap = (width - hdr) / unit;
    if (!io.reading()) {
        // A length word larger than the cell is cut to its capacity, so writing never reads into
        // the next row's cell.
        uint32_t n = static_cast<uint32_t>(len < cap ? len : cap);
        return io_u32(io, &n) && io.bytes(cell + hdr, static_cast<size_t>(n) * unit);
    }
    // The length must fit its cell and its own prefix: a 300 read into a
    // one-byte prefix would leave the cell saying 44.
    uint64_t prefix_max = hdr == 1 ? UINT8_MAX : hdr == 2 ? UINT16_MAX : UINT32_MAX;
    uint32_t n;
    if (!io_u32(io, &n) || n > cap || n > prefix_max)
        return false;
    switch (hdr) {
    case 1: cell[0] = static_cast<uint8_t>(n); break;
    case 2: store<uint16_t>(cell, static_cast<uint16_t>(n)); break;
    default: store<uint32_t>(cell, n); break;
    }
    return io.bytes(cell + hdr, static_cast<size_t>(n) * unit);
}

enum Form { COLUMN_FORM, ROW_FORM };

// One cell: the indicator, then the value when the indicator is 0.
bool io_cell(Io &io, Coldata *c, int32_t row, Form form)
{
    // The 16-bit indicator travels as 32 bits. On writing this local holds the value to send; on
    // reading it is overwritten and then narrowed back.
    int32_t ind = c->ind[row];
    if (!io_i32(io, &ind))
        return false;
    if (io.reading()) {
        // Checked before narrowing, because 65536 would otherwise become 0 and turn the cell into
        // one with a value, shifting everything read after it.
        if (ind < INT16_MIN || ind > INT16_MAX)
            return false;
        c->ind[row] = static_cast<indicator_t>(ind);
    }
    // A null or deferred cell has no value bytes, so it takes just 4 bytes in the file. Reader and
    // writer must agree on this or the stream loses its place.
    if (ind != IND_VALUE)
        return true;
    unsigned char *cell = Dataset_Cell(c, row);
    uint32_t w = c->len;
    switch (c->type) {
    case CTYPE_NONE: return true;
    case CTYPE_CHR:
    case CTYPE_BIN:
    case CTYPE_WCHR: return io.bytes(cell, w);
    case CTYPE_BIT:
    case CTYPE_UNS8: return io_field<uint8_t>(io, cell);
    case CTYPE_SGN8: return io_field<int8_t>(io, cell);
    case CTYPE_SGN16: return io_field<int16_t>(io, cell);
    case CTYPE_UNS16: return io_field<uint16_t>(io, cell);
    case CTYPE_SGN32:
    case CTYPE_UNS32:
    case CTYPE_FLT32: return io.bytes(cell, 4);
    case CTYPE_FLT64: return io.bytes(cell, 8);
    case CTYPE_DATE: {
        c_date d = load<c_date>(cell);
        if (!io_date(io, &d))
            return false;
        store(cell, d);
        return true;
    }
    case CTYPE_TIME: {
        c_time t = load<c_time>(cell);
        if (!io_time(io, &t))
            return false;
        store(cell, t);
        return true;
    }
    case CTYPE_TIMESTAMP: {
        c_timestamp t = load<c_timestamp>(cell);
        if (!io_timestamp(io, &t))
            return false;
        store(cell, t);
        return true;
    }
    case CTYPE_LCHR:
    case CTYPE_LBIN:
    // The three long records share one layout, a 32-bit length followed by a pointer, so io_long
    // can handle all of them as c_lbin and takes the unit size from the type.
    case CTYPE_WLCHR: return io_long(io, c->type, reinterpret_cast<c_lbin *>(cell));
    // The row form stores the full cell width and the column form only the used characters. "abc"
    // in a 21-byte cell takes 21 bytes as a row value, but 4 + 3 = 7 as a column value.
    case CTYPE_VCHR:
        return form == ROW_FORM ? io.bytes(cell, w) : io_counted(io, cell, w, 1);
    case CTYPE_WVCHR:
        return form == ROW_FORM ? io.bytes(cell, w) : io_counted(io, cell, w / sizeof(wchar_t), sizeof(wchar_t));
    case CTYPE_VCHR8:
    case CTYPE_VBIN8: return io_prefixed(io, cell, w, 1, 1);
    case CTYPE_VCHR16:
    case CTYPE_VBIN16: return io_prefixed(io, cell, w, 2, 1);
    case CTYPE_VCHR32:
    case CTYPE_VBIN32: return io_prefixed(io, cell, w, 4, 1);
    case CTYPE_WVCHR32: return io_prefixed(io, cell, w, 4, sizeof(wchar_t));
    default: return false;
    }
}

bool is_scalar(ctype_t t)
{
    return t == CTYPE_NONE || (t >= CTYPE_BIT && t <= CTYPE_TIMESTAMP);
}

// Cells lie at row times width, so the width must be a multiple of the alignment or later rows
// become misaligned. A VCHR16 column of width 7 would put row 1 at an odd address, and io_colhead
// refuses it.
uint32_t align_of(ctype_t t)
{
    switch (t) {
    case CTYPE_SGN16: case CTYPE_UNS16: case CTYPE_DATE: case CTYPE_TIME:
    case CTYPE_VCHR16: case CTYPE_VBIN16:
        return 2;
    case CTYPE_SGN32: case CTYPE_UNS32: case CTYPE_FLT32: case CTYPE_TIMESTAMP:
    case CTYPE_VCHR32: case CTYPE_VBIN32: case CTYPE_WCHR: case CTYPE_WVCHR: case CTYPE_WVCHR32:
        return 4;
    case CTYPE_FLT64:
        return 8;
    default:
        return 1;
    }
}

// A column header: type and width. Long columns carry 8 in the file and
// their record size in memory; any other width must be one that the type
// can have, so that every cell is aligned and holds its prefix.
bool io_colhead(Io &io, Coldata *c)
{
    if (!io.reading()) {
        uint32_t type = c->type;
        uint32_t width = ctype_is_long(c->type) ? LONG_CELL_FILE_WIDTH : c->len;
        return type <= CTYPE_MAX && io_u32(io, &type) && io_u32(io, &width);
    }
    uint32_t type, width;
    if (!io_u32(io, &type) || !io_u32(io, &width) || type > CTYPE_MAX)
        return false;
    // The width in the file is ignored for these types. A long column is stored as 8 but needs
    // room for its in-memory record, so taking the file's figure would make the cells overlap.
    if (ctype_is_long(type) || is_scalar(type)) {
        // A scalar's value encoding does not depend on the width.
        width = Dataset_SizeCol(type, 0);
    } else if (width < Dataset_SizeCol(type, 0) || width % align_of(type) != 0 || width > SRLZ_MAX_WIDTH) {
        return false;
    }
    c->type = type;
    c->len = width;
    return true;
}

bool flush_ok(FILE *fp)
{
    // Buffered writes can fail as late as the flush, and ferror also reports an earlier failure on
    // this stream. Success is therefore reported only after both are checked.
    return std::fflush(fp) == 0 && !std::ferror(fp);
}

// Room for the cells of rows x ncols with the given widths, checked before
// anything is allocated: each cell costs at least its 4-byte indicator in
// the file, and the data set as a whole stays within the named limit.
bool plausible(const Io &io, const Coldata *cols, uint16_t ncols, int64_t rows)
{
    if (rows < 0)
        return false;
    if (!io.can_read(static_cast<uint64_t>(rows) * ncols * 4))
        return false;
    // With 100 rows and columns of width 4 and 8, this adds 100 * 6 and 100 * 10, giving 1600
    // bytes. The buffers of long cells are not included; io_long limits each one separately.
    uint64_t bytes = 0;
    for (uint16_t c = 0; c < ncols; c++)
        bytes += static_cast<uint64_t>(rows) * (cols[c].len + sizeof(indicator_t));
    return bytes <= SRLZ_MAX_DATASET_BYTES;
}

bool seek(FILE *fp, uint64_t off)
{
    // Offsets read from the index are unsigned 64-bit, so one that would turn negative as an off_t
    // is refused before the cast.
    return off <= static_cast<uint64_t>(INT64_MAX) && fseeko(fp, static_cast<off_t>(off), SEEK_SET) == 0;
}

bool write_row(Io &data, Io &index, Dataset *ds, int32_t r)
{
    // The offset is taken before any cell is written, so the index entry points at the row's first
    // indicator. Rows differ in length because of null and long cells, which is why a position
    // cannot be computed from the row number.
    off_t pos = ftello(data.s->fp);
    if (pos < 0)
        return false;
    uint64_t off = static_cast<uint64_t>(pos);
    if (!index.bytes(&off, sizeof off))
        return false;
    for (uint16_t c = 0; c < ds->ncols; c++)
        if (!io_cell(data, &ds->cols[c], r, ROW_FORM))
            return false;
    return true;
}

// Rewinds first, so it works from any position, and leaves the stream at byte 8, where the column
// headers begin. The outputs are set only on success.
bool read_cache_header(FILE *data, uint16_t *ncols, int32_t *total)
{
    srlz_t s{SRLZ_READ, data};
    if (!seek(data, 0))
        return false;
    Io io{&s, bytes_left(data)};
    uint32_t n;
    int32_t t;
    if (!io_u32(io, &n) || !io_i32(io, &t) || n > UINT16_MAX || t < 0)
        return false;
    *ncols = static_cast<uint16_t>(n);
    *total = t;
    return true;
}

// Overwrites the first 8 bytes in place and leaves the position there, so whoever adds rows next
// must seek to the end again.
bool write_cache_total(FILE *data, uint16_t ncols, int32_t total)
{
    srlz_t s{SRLZ_WRITE, data};
    Io io{&s, UNKNOWN};
    uint32_t n = ncols;
    return seek(data, 0) && io_u32(io, &n) && io_i32(io, &total);
}

}  // namespace

// These single-value functions need no byte budget, since a short stream already fails in fread.
// The Io is built before the checks but only stores the pointer; valid_op comes first in the
// chain, so a null stream is never dereferenced.
int srlz_uns8(srlz_t *s, uint8_t *v) { Io io{s, UNKNOWN}; return valid_op(s) && v && io_narrow(io, v); }
int srlz_sgn8(srlz_t *s, int8_t *v) { Io io{s, UNKNOWN}; return valid_op(s) && v && io_narrow(io, v); }
int srlz_uns16(srlz_t *s, uint16_t *v) { Io io{s, UNKNOWN}; return valid_op(s) && v && io_narrow(io, v); }
int srlz_sgn16(srlz_t *s, int16_t *v) { Io io{s, UNKNOWN}; return valid_op(s) && v && io_narrow(io, v); }
int srlz_uns32(srlz_t *s, uint32_t *v) { Io io{s, UNKNOWN}; return valid_op(s) && v && io.bytes(v, 4); }
int srlz_sgn32(srlz_t *s, int32_t *v) { Io io{s, UNKNOWN}; return valid_op(s) && v && io.bytes(v, 4); }
int srlz_flt32(srlz_t *s, float *v) { Io io{s, UNKNOWN}; return valid_op(s) && v && io.bytes(v, 4); }
int srlz_flt64(srlz_t *s, double *v) { Io io{s, UNKNOWN}; return valid_op(s) && v && io.bytes(v, 8); }
int srlz_ctype_t(srlz_t *s, ctype_t *v) { return srlz_uns32(s, v); }
int srlz_precision_t(srlz_t *s, precision_t *v) { return srlz_uns32(s, v); }

int srlz_indicator_t(srlz_t *s, indicator_t *v)
{
    Io io{s, UNKNOWN};
    return valid_op(s) && v && io_narrow(io, v);
}

// cap counts the terminator's place too. A longer string in the stream fails instead of being cut.
int srlz_string(srlz_t *s, char *buf, uint32_t cap)
{
    Io io{s, UNKNOWN};
    return valid_op(s) && buf && io_counted(io, reinterpret_cast<unsigned char *>(buf), cap, 1);
}

// cap and the stored length count wchar_t units, not bytes.
int srlz_wstring(srlz_t *s, wchar_t *buf, uint32_t cap)
{
    Io io{s, UNKNOWN};
    return valid_op(s) && buf && io_counted(io, reinterpret_cast<unsigned char *>(buf), cap, sizeof(wchar_t));
}

int srlz_c_date(srlz_t *s, c_date *v) { Io io{s, UNKNOWN}; return valid_op(s) && v && io_date(io, v); }
int srlz_c_time(srlz_t *s, c_time *v) { Io io{s, UNKNOWN}; return valid_op(s) && v && io_time(io, v); }
int srlz_c_timestamp(srlz_t *s, c_timestamp *v) { Io io{s, UNKNOWN}; return valid_op(s) && v && io_timestamp(io, v); }

// Unlike the fixed-size values, a long one allocates by a length from the stream, so a read first
// finds out how much the file still holds. After a successful read the caller owns the buffer.
int srlz_c_lchr(srlz_t *s, c_lchr *v)
{
    Io io{s, valid_op(s) && s->op == SRLZ_READ ? bytes_left(s->fp) : UNKNOWN};
    return valid_op(s) && v && io_long(io, CTYPE_LCHR, reinterpret_cast<c_lbin *>(v));
}

int srlz_c_lbin(srlz_t *s, c_lbin *v)
{
    Io io{s, valid_op(s) && s->op == SRLZ_READ ? bytes_left(s->fp) : UNKNOWN};
    return valid_op(s) && v && io_long(io, CTYPE_LBIN, v);
}

int srlz_c_wlchr(srlz_t *s, c_wlchr *v)
{
    Io io{s, valid_op(s) && s->op == SRLZ_READ ? bytes_left(s->fp) : UNKNOWN};
    return valid_op(s) && v && io_long(io, CTYPE_WLCHR, reinterpret_cast<c_lbin *>(v));
}

int Dataset_Srlz(int32_t op, FILE *file, Dataset *ds)
{
    srlz_t s{op, file};
    if (!valid_op(&s) || !ds)
        return 0;
    if (op == SRLZ_WRITE) {
        Io io{&s, UNKNOWN};
        uint32_t ncols = ds->ncols;
        int32_t nrows = ds->nrows;
        if (!io_u32(io, &ncols) || !io_i32(io, &nrows))
            return 0;
        // Without rows no column headers are written, so an empty result keeps only its two
        // counts; reading it back gives a data set with no columns.
        if (ncols > 0 && nrows > 0) {
            for (uint16_t c = 0; c < ds->ncols; c++) {
                if (!io_colhead(io, &ds->cols[c]))
                    return 0;
                for (int32_t r = 0; r < ds->nrows; r++)
                    if (!io_cell(io, &ds->cols[c], r, COLUMN_FORM))
                        return 0;
            }
        }
        return flush_ok(file) ? 1 : 0;
    }

    // Reading requires an empty data set, because Dataset_Init below sets up a fresh column array
    // and existing cells would lose their owner.
    if (ds->ncols != 0 || ds->cols)
        return 0;
    Io io{&s, bytes_left(file)};
    uint32_t ncols;
    int32_t nrows;
    if (!io_u32(io, &ncols) || !io_i32(io, &nrows) || ncols > UINT16_MAX || nrows < 0)
        return 0;
    if (ncols == 0 || nrows == 0)
        return Dataset_Init(ds, 0) == 0 ? 1 : 0;
    // The least size the counts allow: 4 bytes of indicator per cell and 8 bytes of header per
    // column. For 1000 rows of 3 columns that is 12000 + 24 = 12024 bytes, and a shorter file is
    // refused before any allocation.
    if (!io.can_read(static_cast<uint64_t>(nrows) * ncols * 4 + static_cast<uint64_t>(ncols) * 8))
        return 0;
    if (Dataset_Init(ds, static_cast<uint16_t>(ncols)) != 0)
        return 0;
    ds->nrows_alloc = nrows;
    uint64_t bytes = 0;
    bool ok = true;
    for (uint16_t c = 0; c < ncols && ok; c++) {
        Coldata *col = &ds->cols[c];
        ok = io_colhead(io, col);
        if (!ok)
            break;
        // Widths become known one column at a time here, so the total is checked before each
        // column is allocated.
        bytes += static_cast<uint64_t>(nrows) * (col->len + sizeof(indicator_t));
        ok = bytes <= SRLZ_MAX_DATASET_BYTES && Coldata_Init(col, nrows) == 0;
        // The column got its type and width but no cells, so it is cleared and stays outside
        // ds->ncols when the data set is released.
        if (!ok) {
            *col = Coldata{};
            break;
        }
        // Counted before its cells are read, so that a failure partway through makes Dataset_Done
        // release this column and any long buffers already attached to it.
        ds->ncols = static_cast<uint16_t>(c + 1);
        for (int32_t r = 0; r < nrows && ok; r++)
            ok = io_cell(io, col, r, COLUMN_FORM);
    }
    if (!ok) {
        Dataset_Done(ds);
        return 0;
    }
    ds->nrows = nrows;
    return 1;
}

int Dataset_SrlzTotal(FILE *data, uint16_t *ncols, int32_t *total)
{
    if (!data || !ncols || !total)
        return 0;
    return read_cache_header(data, ncols, total) ? 1 : 0;
}

// Handles up to max rows from row first, or all the rest when max is 0 or less: with 10 rows,
// first 4 and max 3 it takes rows 4, 5 and 6. Reading finds row r at index entry r, so when
// writing a new cache the index must start out empty.
int Dataset_SrlzSubset(int32_t op, FILE *data, FILE *index, Dataset *ds, int32_t first, int32_t max)
{
    if (!data || !index || !ds || first < 0 || (op != SRLZ_WRITE && op != SRLZ_READ))
        return 0;
    if (op == SRLZ_WRITE) {
        if (ds->ncols == 0 || !ds->cols || first >= ds->nrows)
            return 0;
        int32_t n = ds->nrows - first;
        if (max > 0 && n > max)
            n = max;
        srlz_t sd{SRLZ_WRITE, data}, si{SRLZ_WRITE, index};
        Io d{&sd, UNKNOWN}, x{&si, UNKNOWN};
        uint32_t ncols = ds->ncols;
        int32_t zero = 0;
        // The count starts as 0 and gets its real value after the last row, so a failure while
        // writing rows returns before the header claims any.
        if (!seek(data, 0) || !io_u32(d, &ncols) || !io_i32(d, &zero))
            return 0;
        for (uint16_t c = 0; c < ds->ncols; c++)
            if (!io_colhead(d, &ds->cols[c]))
                return 0;
        if (fseeko(data, 0, SEEK_END) != 0 || fseeko(index, 0, SEEK_END) != 0)
            return 0;
        for (int32_t r = first; r < first + n; r++)
            if (!write_row(d, x, ds, r))
                return 0;
        if (!write_cache_total(data, ds->ncols, n))
            return 0;
        return flush_ok(data) && flush_ok(index) ? 1 : 0;
    }

    if (ds->ncols != 0 || ds->cols)
        return 0;
    uint16_t ncols;
    int32_t total;
    if (!read_cache_header(data, &ncols, &total) || ncols == 0 || first >= total)
        return 0;
    int32_t n = total - first;
    if (max > 0 && n > max)
        n = max;
    srlz_t sd{SRLZ_READ, data}, si{SRLZ_READ, index};
    // The header read left the stream at byte 8, so the column headers follow directly. The budget
    // is measured again from there.
    Io d{&sd, bytes_left(data)};
    std::vector<Coldata> heads(ncols);
    for (uint16_t c = 0; c < ncols; c++)
        if (!io_colhead(d, &heads[c]))
            return 0;
    // The first byte a row can occupy: 8 for the counts and 8 per column, so 32 for three columns.
    // An index offset below it would decode headers as cells.
    uint64_t rows_start = 8 + 8ull * ncols;
    uint64_t off;
    // Index entries are 8 bytes each, so row 5 is found at byte 40. Only this one entry is needed,
    // since the following rows are read in sequence.
    if (!seek(index, 8ull * static_cast<uint64_t>(first)))
        return 0;
    Io x{&si, bytes_left(index)};
    if (!x.bytes(&off, sizeof off) || off < rows_start || !seek(data, off))
        return 0;
    // The seek moved the stream without going through Io, so the budget must be taken anew before
    // plausible and the cell reads use it.
    d.avail = bytes_left(data);
    if (!plausible(d, heads.data(), ncols, n))
        return 0;
    if (Dataset_Init(ds, ncols) != 0)
        return 0;
    for (uint16_t c = 0; c < ncols; c++)
        ds->cols[c] = heads[c];
    ds->ncols = ncols;
    if (Dataset_AllocColumns(ds, n) != 0) {
        // The column heads are cleared before the release, so Dataset_Done finds no cells to walk
        // in columns whose allocation failed.
        for (uint16_t c = 0; c < ncols; c++)
            ds->cols[c] = Coldata{};
        Dataset_Done(ds);
        return 0;
    }
    for (int32_t r = 0; r < n; r++) {
        for (uint16_t c = 0; c < ncols; c++) {
            if (!io_cell(d, &ds->cols[c], r, ROW_FORM)) {
                Dataset_Done(ds);
                return 0;
            }
        }
    }
    // The row count is set last; on the failure paths above it never covers rows that were not
    // read.
    ds->nrows = n;
    return 1;
}

// Adds all rows of ds to an existing cache. They are encoded with ds's own columns but later
// decoded with the headers in the file, so types and widths must match those the cache was created
// with. With no rows to add it succeeds without touching either file.
int Dataset_SrlzAppend(FILE *data, FILE *index, Dataset *ds)
{
    if (!data || !index || !ds)
        return 0;
    if (ds->nrows <= 0)
        return 1;
    uint16_t ncols;
    int32_t total;
    if (!read_cache_header(data, &ncols, &total) || ncols != ds->ncols || !ds->cols)
        return 0;
    // Added in 64 bits, so the sum itself cannot overflow before it is compared with the largest
    // 32-bit count.
    if (static_cast<int64_t>(total) + ds->nrows > INT32_MAX)
        return 0;
    srlz_t sd{SRLZ_WRITE, data}, si{SRLZ_WRITE, index};
    Io d{&sd, UNKNOWN}, x{&si, UNKNOWN};
    // Rows and offsets go at the ends of their files. The seek on data is also what C requires
    // between the header read and the first write on the same stream.
    if (fseeko(data, 0, SEEK_END) != 0 || fseeko(index, 0, SEEK_END) != 0)
        return 0;
    for (int32_t r = 0; r < ds->nrows; r++)
        if (!write_row(d, x, ds, r))
            return 0;
    // The count is raised only after every row is written, so a row that fails returns with the
    // old total still in the header.
    if (!write_cache_total(data, ds->ncols, total + ds->nrows))
        return 0;
    return flush_ok(data) && flush_ok(index) ? 1 : 0;
}

}  // namespace tnv
