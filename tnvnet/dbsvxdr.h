// XDR routines shared by the broker program (version 1) and the agent
// program (version 2): the scalar types, the protocols' own string, and the
// records that carry columns and rows (Dataset and its Coldata cells of every
// C value type, Coldesc, Bindesc, ErrInfo, RowSet, OpTable), the parameter
// value, the column attribute and the Request, Server and Connect records.
//
// Three rules set this protocol apart from plain XDR: TNVXDR_String counts
// the terminating NUL (0 is a null pointer); 8- and 16-bit values travel as
// 4-byte units, so variable-length cells with short length prefixes go out as
// the long types and the sender rewrites the column header; wide characters
// travel as UTF-8 with a byte count.
//
// Ownership: decoding allocates (malloc/calloc) every string, array, optional
// record, data set column and long cell; the caller releases them by running
// the same routine in free mode (TNVRPC_xdr_free), also after a failed decode,
// which leaves what it got so far allocated and consistent. Free mode never
// releases the record itself, only its contents.
//
// Receivers check every header and length before they allocate: see the
// limits below, and charge what they allocate to the stream's budget of the
// record being decoded (TNVRPC_XDR_RECORD_BUDGET, xdr.h), so that all the
// data sets, columns and long cells of one call or reply share one figure.
// A refused record makes the routine fail.
//
// Threads: the routines keep no state; a stream and its records belong to
// one thread at a time.
#pragma once

#include <cstdint>

#include "datamodel/colattr.h"
#include "datamodel/dataset.h"
#include "datamodel/records.h"
#include "tnvnet/bsd/xdr.h"

namespace tnv {

// Limits of what a peer may declare for a data set. Memory streams are also
// bounded by their bytes left (every row of every column carries at least a
// 4-byte indicator). Generous enough for result sets of millions of rows;
// what all data sets of a record hold together is bounded by its budget.
inline constexpr int32_t TNVXDR_MAX_ROWS = 4 << 20;                  // rows of one data set
inline constexpr uint64_t TNVXDR_MAX_COLUMN_BYTES = 128ull << 20;    // cells and indicators of one column
inline constexpr uint32_t TNVXDR_MAX_WIDTH = TNVRPC_XDR_MAX_CELL;    // element width of one column
inline constexpr uint32_t TNVXDR_MAX_LONG = TNVRPC_XDR_MAX_CELL;     // bytes of one long cell
inline constexpr uint32_t TNVXDR_LABEL_MAX = 40;                     // label bytes that travel
inline constexpr uint32_t TNVXDR_ERRINFO_MAX = 10;                   // messages of one ErrInfo

// Scalar types of the records (see records.h for the rest).
using sqltype_t = int32_t;
using dbtype_t = int16_t;
using scale_t = int16_t;
using nullable_t = uint32_t;
using attrType_t = int32_t;
using colAttribKey_t = int32_t;

// Scalars.
int TNVXDR_sgn8(TNVRPC_xdr_stream *, int8_t *);
int TNVXDR_uns8(TNVRPC_xdr_stream *, uint8_t *);
int TNVXDR_sgn16(TNVRPC_xdr_stream *, int16_t *);
int TNVXDR_uns16(TNVRPC_xdr_stream *, uint16_t *);
int TNVXDR_sgn32(TNVRPC_xdr_stream *, int32_t *);
int TNVXDR_uns32(TNVRPC_xdr_stream *, uint32_t *);
int TNVXDR_flt32(TNVRPC_xdr_stream *, float *);
int TNVXDR_flt64(TNVRPC_xdr_stream *, double *);
int TNVXDR_handle_t(TNVRPC_xdr_stream *, handle_t *);
int TNVXDR_errcode_t(TNVRPC_xdr_stream *, errcode_t *);
int TNVXDR_ctype_t(TNVRPC_xdr_stream *, ctype_t *);
int TNVXDR_sqltype_t(TNVRPC_xdr_stream *, sqltype_t *);
int TNVXDR_dbtype_t(TNVRPC_xdr_stream *, dbtype_t *);
int TNVXDR_precision_t(TNVRPC_xdr_stream *, precision_t *);
int TNVXDR_scale_t(TNVRPC_xdr_stream *, scale_t *);
int TNVXDR_indicator_t(TNVRPC_xdr_stream *, indicator_t *);
int TNVXDR_bookmark_t(TNVRPC_xdr_stream *, bookmark_t *);
int TNVXDR_nullable_t(TNVRPC_xdr_stream *, nullable_t *);
int TNVXDR_savePntCmd_t(TNVRPC_xdr_stream *, savePntCmd_t *);
int TNVXDR_attrType_t(TNVRPC_xdr_stream *, attrType_t *);
int TNVXDR_colAttribKey_t(TNVRPC_xdr_stream *, colAttribKey_t *);

// Strings. TNVXDR_String: sgn32 count (0 null, else length + 1), the text
// without its NUL, padded. TNVXDR_secret is the same on the wire and wipes
// the text before free mode releases it (passwords). TNVXDR_localString
// never travels: encoding writes nothing, decoding sets it null.
int TNVXDR_String(TNVRPC_xdr_stream *, char **);
int TNVXDR_secret(TNVRPC_xdr_stream *, char **);
int TNVXDR_localString(TNVRPC_xdr_stream *, char **);
// The standard XDR string without maximum; a null pointer is sent as the
// empty string rather than failing the whole record.
int TNVXDR_xdrstring(TNVRPC_xdr_stream *, char **);

// Cell records.
int TNVXDR_c_date(TNVRPC_xdr_stream *, c_date *);
int TNVXDR_c_time(TNVRPC_xdr_stream *, c_time *);
int TNVXDR_c_timestamp(TNVRPC_xdr_stream *, c_timestamp *);
// Long cells (their buffers on the heap). Decoding always allocates a new
// buffer and releases the one the cell held, so a cell must hold a valid
// pointer or null (a zeroed cell, as Coldata_Init makes them). A wide long
// cell reads the UTF-8 byte count behind its character count before it
// allocates and refuses a character count above it.
int TNVXDR_c_lchr(TNVRPC_xdr_stream *, c_lchr *);
int TNVXDR_c_lbin(TNVRPC_xdr_stream *, c_lbin *);
int TNVXDR_c_wlchr(TNVRPC_xdr_stream *, c_wlchr *);
// Variable cells held in the column: width is the column's element width
// (the length prefix included), which bounds what a decode may store. All
// travel as a 4-byte length, the bytes, padding; a length beyond the cell's
// room, or beyond what its prefix can hold, fails. Free mode has nothing to
// release.
int TNVXDR_c_vchr8(TNVRPC_xdr_stream *, c_vchr8 *, uint32_t width);
int TNVXDR_c_vchr16(TNVRPC_xdr_stream *, c_vchr16 *, uint32_t width);
int TNVXDR_c_vchr32(TNVRPC_xdr_stream *, c_vchr32 *, uint32_t width);
int TNVXDR_c_vbin8(TNVRPC_xdr_stream *, c_vbin8 *, uint32_t width);
int TNVXDR_c_vbin16(TNVRPC_xdr_stream *, c_vbin16 *, uint32_t width);
int TNVXDR_c_vbin32(TNVRPC_xdr_stream *, c_vbin32 *, uint32_t width);
// Variable wide cells: uns32 character count, then TNVXDR_c_wchr of them.
// TNVXDR_c_wvchr is NUL-terminated text in width bytes (room for the 0 is
// kept); TNVXDR_c_wvchr32 a 4-byte count and (width - 4) / 4 characters.
int TNVXDR_c_wvchr(TNVRPC_xdr_stream *, wchar_t *, uint32_t width);
int TNVXDR_c_wvchr32(TNVRPC_xdr_stream *, c_wvchr32 *, uint32_t width);

// The shared wide-character transfer of count 4-byte characters: uns32
// UTF-8 byte count, the bytes, padding. Encoding converts through a stack
// buffer in chunks that never split a character (no allocation); decoding
// stores at most count characters, stops converting at the first byte that
// is not UTF-8 and skips the rest of the announced bytes. A byte count
// above 4 x count is refused. *stored (may be null) gets the characters
// written by a decode.
int TNVXDR_c_wchr(TNVRPC_xdr_stream *, wchar_t *wide, uint32_t count, uint32_t *stored = nullptr);

// Columns and data sets. Decoding a Coldata reads its header, checks and
// normalises the width (long types get sizeof their cell, type 24 four
// bytes a character, fixed types their own size; a width below a type's
// size is refused) and allocates the column with Coldata_Init.
int TNVXDR_Coldata(TNVRPC_xdr_stream *, Coldata *col, int32_t rows);
int TNVXDR_Dataset(TNVRPC_xdr_stream *, Dataset *);
// The header a sender puts on the wire for a column (type, precision).
void TNVXDR_coldata_header(const Coldata *col, ctype_t *type, precision_t *precision);
// The in-memory width a receiver gives a header; 0 when it refuses it.
int TNVXDR_coldata_width(ctype_t type, precision_t precision, uint32_t *width);

// Descriptions and errors.
int TNVXDR_Coldesc(TNVRPC_xdr_stream *, Coldesc *);
int TNVXDR_Bindesc(TNVRPC_xdr_stream *, Bindesc *);
// At most 10 messages; more fail the routine (senders encode a view of the
// first 10, see TNVXDR_errinfores).
int TNVXDR_ErrInfo(TNVRPC_xdr_stream *, ErrInfo *);
// Cuts a label to at most max bytes without splitting a UTF-8 character;
// returns the bytes kept.
uint32_t TNVXDR_label_cut(const char *label, uint32_t len, uint32_t max);

// The element of the execute2x argument.
struct BindescX {
    Bindesc desc;
    char *name;
};
int xdr_BindescX(TNVRPC_xdr_stream *, BindescX *);

// One row of a parameter conversion table. The meaning belongs to the
// driver that fills it (the agent puts SQL type codes into type).
struct ParameterConversion {
    ctype_t type;
    precision_t precision;
    uint32_t flags;
};
struct OpTable {
    uint16_t version;      // 1, in both directions
    uint32_t count;
    ParameterConversion *rows;
};
inline constexpr uint16_t OPTABLE_VERSION = 1;
int TNVXDR_ParameterConversion(TNVRPC_xdr_stream *, ParameterConversion *);
int TNVXDR_OpTable(TNVRPC_xdr_stream *, OpTable *);

int TNVXDR_RowSet(TNVRPC_xdr_stream *, RowSet *);

// A driver parameter value: kind 0 none, 1 text, 2 integer.
enum : int16_t { PARAMVAL_NONE = 0, PARAMVAL_TEXT = 1, PARAMVAL_INT = 2 };
struct paramval {
    int16_t kind;
    union {
        char *s;
        int32_t i;
    } value;
};
int TNVXDR_paramval(TNVRPC_xdr_stream *, paramval *);

// Column attributes: TNVXDR_colattrib is the value (kind, then the value).
int TNVXDR_colattrib(TNVRPC_xdr_stream *, ColAttrib *);
int TNVXDR_ColAttrib(TNVRPC_xdr_stream *, ColAttrib *);

int TNVXDR_Request(TNVRPC_xdr_stream *, Request *);
int TNVXDR_Server(TNVRPC_xdr_stream *, Server *);
int TNVXDR_Connect(TNVRPC_xdr_stream *, Connect *);

}  // namespace tnv
