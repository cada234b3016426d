// The cells of the Java Dataset layout, without the Java virtual machine.
//
// A Java Dataset row holds one cell per column: a flag byte (0 value
// present, 0xFF NULL, 0xFE value at execution; the low byte of the
// indicator) and then the value in big-endian 4-byte units by fetch type.
// Nothing the Java object says (offsets, widths, counts, lengths inside a
// cell) is trusted: every check is made against the real length of the
// byte array in 64-bit arithmetic, and a value that does not fit the room
// of its cell is refused, never cut.
//
// Codes: 0, 15 (an inconsistent layout or a value that does not fit), 16 (a
// column too large to allocate). Threads: no state.
#pragma once

#include <cstdint>

#include "datamodel/records.h"

namespace tnv::jdbc {

void put32(unsigned char *p, uint32_t v);
uint32_t get32(const unsigned char *p);
bool is_bytes_ctype(ctype_t t);
bool is_wide_ctype(ctype_t t);
// Bytes of the length word of a counted cell (the value follows it).
uint32_t prefix_of(ctype_t t);
// Bytes a cell of a byte type can hold (a terminator kept for 1 and 17).
uint64_t byte_room(ctype_t t, uint64_t width);
// Characters a wide cell can hold (4 bytes each).
uint64_t wide_room(ctype_t t, uint64_t width);
void set_prefix(unsigned char *cell, ctype_t t, uint32_t n);
int store_bytes(ctype_t t, unsigned char *cell, uint32_t width, const void *src, uint64_t n);
int store_utf8(ctype_t t, unsigned char *cell, uint32_t width, const char *src, uint64_t n);
uint32_t align_of(ctype_t t);
// Bytes of a Java cell that do not depend on the value.
uint64_t java_fixed(int32_t ft, int32_t xdr);
// Can a cell of C type ct hold a value of Java fetch type ft?
bool compatible(int32_t ft, ctype_t ct);
// A long fetch type over a counted column (20 for 15, 23 for 16, 27 for 26).
bool long_accepts(int32_t ft, ctype_t ct);

// What the Java Dataset says of one column toward the data model.
struct JavaColumn {
    int32_t ctype;
    int32_t sendWidth;
    int32_t xdrWidth;
    int32_t offset;
    int32_t fetchType;
    int32_t rowWidth;
};

// The column's layout over rows rows of datalen bytes; *width the element
// width of the data-model column; *unknownType for a fetch type above 27.
int CheckJavaColumn(const JavaColumn &c, int32_t rows, uint64_t datalen, uint32_t *width, bool *unknownType);
// Row i of a checked column into col (type, width and buffers set);
// *longValue when the value is a long one the caller reads from longdata.
int CellFromJava(const JavaColumn &c, const unsigned char *data, uint64_t datalen, int32_t rows, int32_t i,
                 Coldata *col, bool *longValue);
// One value of fetch type ft (the column's C type, or its long form; long
// values excluded) into the Java cell at p of room bytes; false when it
// does not fit, with *unknown for a type without a Java form.
bool CellToJava(int32_t ft, const Coldata *col, const unsigned char *cell, unsigned char *p, uint64_t room,
                bool *unknown);

}  // namespace tnv::jdbc
