// Records that carry statements, column descriptions, row data and errors
// between the client protocol, the cursor library and the database back ends,
// and the table of C value types that fixes how a value sits in a data cell.
//
// Ownership: a Dataset owns its Coldata entries and their cells (long cells
// own their heap buffer); the Dataset record itself belongs to its holder.
// Coldesc owns its four name strings, Request its two texts, Server and
// Connect their strings, ErrInfo its messages. The *_Done functions release
// contents, never the record.
//
// Return codes: 0 success, 15 bad argument or state, 16 out of memory (rows
// of the system error table). Allocation failures leave nothing allocated by
// the failing call, so the record stays safe to release.
//
// Threads: nothing here is shared; a record is used by one thread at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cwchar>

#include "foundation/tnvwide.h"  // TNV_NTS and the wide copy-out forms

namespace tnv {

using ctype_t = uint32_t;
using precision_t = uint32_t;
using indicator_t = int16_t;
using handle_t = uint32_t;
using errcode_t = int32_t;
using bookmark_t = uint32_t;
using savePntCmd_t = int32_t;   // savepoint command (an enumeration on the wire)

// C value type codes.
enum : ctype_t {
    CTYPE_NONE = 0,
    CTYPE_CHR = 1,
    CTYPE_BIT = 2,
    CTYPE_SGN8 = 3,
    CTYPE_SGN16 = 4,
    CTYPE_SGN32 = 5,
    CTYPE_UNS8 = 6,
    CTYPE_UNS16 = 7,
    CTYPE_UNS32 = 8,
    CTYPE_FLT32 = 9,
    CTYPE_FLT64 = 10,
    CTYPE_DATE = 11,
    CTYPE_TIME = 12,
    CTYPE_TIMESTAMP = 13,
    CTYPE_BIN = 14,
    CTYPE_LCHR = 15,
    CTYPE_LBIN = 16,
    CTYPE_VCHR = 17,
    CTYPE_VCHR8 = 18,
    CTYPE_VCHR16 = 19,
    CTYPE_VCHR32 = 20,
    CTYPE_VBIN8 = 21,
    CTYPE_VBIN16 = 22,
    CTYPE_VBIN32 = 23,
    CTYPE_WCHR = 24,
    CTYPE_WVCHR = 25,
    CTYPE_WLCHR = 26,
    CTYPE_WVCHR32 = 27,
    CTYPE_MAX = 27
};

// Indicator values.
enum : indicator_t {
    IND_VALUE = 0,
    IND_NULL = -1,
    IND_DATA_AT_EXEC = -2,
    IND_DEFERRED = -3
};

// Cell layouts. The variable types hold their characters or bytes right
// after the length word, inside the cell (the element width leaves room).
struct c_date { int16_t year; uint16_t month; uint16_t day; };
struct c_time { uint16_t hour; uint16_t minute; uint16_t second; };
struct c_timestamp {
    int16_t year;
    uint16_t month, day, hour, minute, second;
    uint32_t fraction;
};
// Long cells own a heap buffer. Their in-memory width is sizeof the record
// (16 bytes on LP64); file and wire formats still carry the width 8.
struct c_lchr { uint32_t len; char *data; };
struct c_lbin { uint32_t len; uint8_t *data; };
struct c_wlchr { uint32_t len; wchar_t *data; };  // len counts characters
struct c_vchr8 { uint8_t len; char data[]; };
struct c_vchr16 { uint16_t len; char data[]; };
struct c_vchr32 { uint32_t len; char data[]; };
struct c_vbin8 { uint8_t len; uint8_t data[]; };
struct c_vbin16 { uint16_t len; uint8_t data[]; };
struct c_vbin32 { uint32_t len; uint8_t data[]; };
struct c_wvchr32 { uint32_t len; wchar_t data[]; };

// The width that file formats give long columns.
constexpr uint32_t LONG_CELL_FILE_WIDTH = 8;

inline bool ctype_is_long(ctype_t t) { return t == CTYPE_LCHR || t == CTYPE_LBIN || t == CTYPE_WLCHR; }

// One column of a data set: rows x len bytes of cells (+1), one indicator
// per row allocated.
struct Coldata {
    ctype_t type;
    uint32_t len;      // element width (Dataset_SizeCol)
    indicator_t *ind;
    void *data;
};

// Column-major rows.
struct Dataset {
    uint16_t ncols_alloc;
    int32_t nrows_alloc;
    uint16_t ncols;
    int32_t nrows;
    Coldata *cols;
};

inline unsigned char *Dataset_Cell(const Coldata *c, int32_t row)
{
    return static_cast<unsigned char *>(c->data) + static_cast<size_t>(row) * c->len;
}

// Nullability word of Coldesc: low 4 bits ODBC nullability, bits 4-7
// updatability.
enum : uint32_t { COLDESC_READONLY = 0x10, COLDESC_WRITABLE = 0x20, COLDESC_UPDATE_UNKNOWN = 0x30 };

struct Coldesc {
    char label[44];        // NUL-terminated, at most 40 characters travel
    char *qualifierName;   // base catalog, schema, table and column names
    char *ownerName;
    char *tableName;
    char *columnName;
    int16_t dbType;        // the server's native type code
    int32_t sqlType;
    uint32_t nullable;
    int32_t precision;
    int16_t scale;
    int32_t display;
    ctype_t fetchType;
    uint32_t fetchLength;  // precision given to Dataset_SizeCol
};

struct Bindesc {
    int32_t sqlType;
    ctype_t cType;
    uint32_t precision;
    int16_t scale;
    int16_t usage;         // parameter direction
};

// One queued message of a handle's error-message queue.
struct ErrMsg {
    ErrMsg *next;
    int32_t nativeError;
    char text[2048];
    char *SQLSTATE;        // owned or not as the back end decides
};

// Errors of one handle, collected from its queue.
struct ErrInfo {
    int32_t nativeError;
    uint32_t count;
    char **messages;       // heap strings, one per message
};

// Request flags.
enum : uint16_t {
    REQ_HAS_MARKERS = 2,
    REQ_PROC_CALL = 4,
    REQ_CALL_FORM = 8
};
// Request kinds.
enum : uint16_t { REQ_SELECT = 1, REQ_DML = 2, REQ_OTHER = 3 };

// The prepared statement a cursor keeps.
struct Request {
    char *text;            // the statement as given
    char *native;          // after escape translation
    uint16_t reserved1;    // 0 (the agent's procedure calls count output parameters here)
    uint16_t markers;      // count of parameter markers
    uint16_t reserved2;    // 0 (the agent's procedure calls count in/out parameters here)
    uint16_t kind;
    uint16_t flags;
};

// Arguments of the agent's server procedure.
struct Server {
    char *serveropts;
    char *domain;
};

// Arguments of the agent's connect procedure.
struct Connect {
    char *host;
    char *serveropts;
    char *domain;          // "jdbc" for Java clients
    char *database;
    char *resolved;        // database after aliases
    char *connectopts;
    int32_t readonly;
    char *user;
    char *password;
    uint16_t client;       // low 16 bits of the map request's number
    char *string;          // not filled by the broker
    uint16_t reserved;     // 0 from the broker
    char *local;           // never travels
};

// Data sets.
int Coldata_Init(Coldata *col, int32_t rows);
void Coldata_Done(Coldata *col, int32_t rows);
int Dataset_Init(Dataset *ds, uint16_t ncols);
int Dataset_AllocColumns(Dataset *ds, int32_t rows);
void Dataset_Done(Dataset *ds);
uint32_t Dataset_SizeCol(ctype_t type, precision_t precision);
int AllocDataset(const Coldesc *coldescs, uint16_t n, int32_t rows, Dataset *ds);
// Debug print of every row.
void Dataset_Dump(const Dataset *ds, const Coldesc *coldescs, FILE *stream);

// Descriptions.
Coldesc *AllocColdesc(uint32_t n);
Bindesc *AllocBindesc(uint32_t n);
void FreeColdesc(Coldesc *array, uint32_t n);
inline void FreeBindesc(Bindesc *array) { ::free(array); }

// Record contents.
void Request_Done(Request *req);
void Server_Done(Server *srv);
void Connect_Done(Connect *con);  // password and connection options are wiped before they are freed
void ErrInfo_Done(ErrInfo *err);

// Copy-out rule for narrow text, counting bytes and cutting only at a
// character boundary of the current locale: 0 when the value and its
// terminator fit; -1 when it was cut or source or buffer is NULL (outlen 0
// then, as for a size of 0). The "2" form accepts a NULL buffer and always
// reports the full length. A length never wraps: copies stop at 32767
// bytes, and a longer full length is reported as 32767 with -1.
int StrCopyOut(const char *src, char *buf, int size, int16_t *outlen);
int StrCopyOut2(const char *src, char *buf, int size, int16_t *outlen);

// Text to C values, in place (the text is cut into tokens).
void CharToCDate(c_date *date, char *text);
void CharToCTime(c_time *time, char *text);
void CharToCTimestamp(c_timestamp *ts, char *text);

}  // namespace tnv
