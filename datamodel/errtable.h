// The system error table: codes 0 to 165, each with a five-character
// SQLSTATE and an English message text (code 0 is success and has none;
// codes 78, 152 and 154 to 157 are not used). Result codes throughout the
// data model, the cursor library and the back ends are rows of this table,
// and the protocol carries them as errcode_t.
//
// The rows live once, in errtable.inc; the names below and the accessors are
// generated from it, as are the back ends' own copies. The table is constant
// data: any thread may read it. Message texts are the untranslated English;
// whoever builds a message passes them through the message catalogue.
#pragma once

#include <array>
#include <cstdint>

namespace tnv {

enum : int32_t {
    TNV_OK = 0,
#define TNV_ERRROW(code, name, state, text) TNV_ERR_##name = code,
#include "datamodel/errtable.inc"
#undef TNV_ERRROW
};

constexpr int32_t TNV_ERR_MAXCODE = 165;

struct ErrTableRow {
    const char *sqlstate;  // NULL for a code without a row
    const char *message;
};

// Rows indexed by code, 0 to TNV_ERR_MAXCODE.
inline constexpr std::array<ErrTableRow, TNV_ERR_MAXCODE + 1> tnvErrTable = [] {
    std::array<ErrTableRow, TNV_ERR_MAXCODE + 1> t{};
#define TNV_ERRROW(code, name, state, text) t[code] = ErrTableRow{state, text};
#include "datamodel/errtable.inc"
#undef TNV_ERRROW
    return t;
}();

// 1 when the code has a message (1 to 165 less the unused codes).
constexpr int ErrTable_HasRow(int32_t code)
{
    return code > 0 && code <= TNV_ERR_MAXCODE && tnvErrTable[code].sqlstate != nullptr;
}
// The row's SQLSTATE, or NULL for 0, an unused code or one out of range.
constexpr const char *ErrTable_SQLSTATE(int32_t code)
{
    return ErrTable_HasRow(code) ? tnvErrTable[code].sqlstate : nullptr;
}
// The row's message text, or NULL as above.
constexpr const char *ErrTable_Message(int32_t code)
{
    return ErrTable_HasRow(code) ? tnvErrTable[code].message : nullptr;
}

}  // namespace tnv
