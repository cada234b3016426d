// Wide characters, UTF-8 and locale text.
//
// Text lives in three encodings: wide characters in memory (wchar_t, 4 bytes,
// Unicode code points), UTF-8 on the wire and toward Java, and the locale's
// multibyte encoding (LC_CTYPE, through mbstowcs/wcstombs) at narrow
// interfaces. A length or count of -3 (TNV_NTS) means "NUL-terminated".
//
// Ownership: the strdup_* and SQL_* functions return heap blocks (malloc)
// that belong to the caller and are released with free(); they return NULL
// for NULL input, a bad length, no memory, or (locale forms) text that the
// locale cannot convert. Every other function writes into caller buffers.
//
// Copy-out rule (the StrCopyOut* and wStrCopyOut* forms): sizes are in the
// output's units (bytes for UTF-8 and locale text, characters for wide
// text) and below 65536; the length goes back as a 16-bit value.
//   - NULL source or NULL buffer: -1 (the "2" forms accept a NULL buffer:
//     outlen gets the full length and the result is 0);
//   - the value and its terminator fit: copied, terminated, outlen = length,
//     result 0;
//   - otherwise size 0: -1 and nothing written; else what fits in size - 1
//     units without splitting a character, a terminator, outlen = units
//     written, result -1. The "2" forms always report the full length.
//   - a length never wraps: a copy stops at 32767 units (the largest length
//     the field holds), and a longer full length is reported as 32767 with
//     result -1.
// A locale conversion that fails yields an empty terminated string (when
// there is room), outlen 0 and -1.
//
// Threads: every function is reentrant. The locale forms depend on the
// process's LC_CTYPE, which is set once at start-up.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cwchar>

namespace tnv {

constexpr int TNV_NTS = -3;

// ---- wide to UTF-8 -------------------------------------------------------

// UTF-8 byte length of n characters (-3: up to the terminator).
int calc_len_for_utf8(const wchar_t *wide, int n);
// Encodes a NUL-terminated wide string into at most size bytes, never
// splitting a character; returns the bytes written (no terminator).
int wcstoutf8(const wchar_t *wide, char *buf, int size);
// Encodes at most n characters into at most size bytes; *consumed (when not
// NULL) receives the characters taken. Returns the bytes written.
int wcsntoutf8(const wchar_t *wide, char *buf, int n, int size, int *consumed);
char *strdup_WtoU8(const wchar_t *wide);
char *SQL_WtoU8(const wchar_t *wide, int n);
int StrCopyOut_WtoU8(const wchar_t *wide, char *buf, int size, int16_t *outlen);

// ---- UTF-8 to wide -------------------------------------------------------

// Characters in n bytes (-3: up to NUL): every non-continuation byte counts.
// The decoders below stop before bytes that are not UTF-8, which include a
// NUL spelt in more than one byte and values past U+10FFFF.
int utf8_len(const char *utf8, int n);
// Decodes a NUL-terminated string into at most n characters; returns the
// characters written (no terminator).
int utf8towcs(const char *utf8, wchar_t *wide, int n);
// Decodes at most len bytes into at most n characters, never a partial
// character; *consumed (when not NULL) receives the bytes used.
int utf8ntowcs(const char *utf8, wchar_t *wide, int len, int n, int *consumed);
wchar_t *strdup_U8toW(const char *utf8);
wchar_t *SQL_U8toW(const char *utf8, int n);
// Decodes all of utf8 and terminates; returns wide.
wchar_t *strcpy_U8toW(wchar_t *wide, const char *utf8);
// At most count - 1 characters and a terminator when the whole does not fit
// (count 0: nothing written); returns wide.
wchar_t *strncpy_U8toW(wchar_t *wide, const char *utf8, int count);
int StrCopyOut_U8toW(const char *utf8, wchar_t *wide, int count, int16_t *outlen);
int StrCopyOut2_U8toW(const char *utf8, wchar_t *wide, int count, int16_t *outlen);

// ---- locale text (LC_CTYPE) ----------------------------------------------

// Heap wide copy of n bytes (-3: NUL-terminated); never reads past n bytes.
wchar_t *SQL_A2W(const char *text, int n);
// Heap locale copy of n characters (-3: NUL-terminated), sized for the whole
// converted text.
char *SQL_W2A(const wchar_t *wide, int n);
char *strdup_W2A(const wchar_t *wide);
// Locale text to UTF-8 in size bytes, cut at a character boundary and
// terminated. Returns buf, or NULL when the text cannot be converted (buf
// then holds an empty string when size > 0).
char *strncpy_AtoU8(char *buf, const char *text, int size);
// Conversions into caller buffers. They return the units converted (without
// the terminator) or -1 when the locale cannot convert the text. The
// strncpy forms write at most max units (characters for wide output, bytes
// for locale output) and terminate only when the whole fits.
int strcpy_A2W(wchar_t *wide, const char *text);
int strncpy_A2W(wchar_t *wide, const char *text, int max);
int strncpy_W2A(char *buf, const wchar_t *wide, int max);
int StrCopyOut_A2W(const char *text, wchar_t *wide, int count, int16_t *outlen);

// ---- wide copies -------------------------------------------------------

int wStrCopyOut(const wchar_t *src, wchar_t *dst, int count, int16_t *outlen);
int wStrCopyOut2(const wchar_t *src, wchar_t *dst, int count, int16_t *outlen);

// ---- case mapping (simple mappings of Unicode 3.2) ---------------------

wchar_t _towupper(wchar_t ch);
wchar_t _towlower(wchar_t ch);
// Map every character of the UTF-8 string in buf and encode it back into at
// most size - 1 bytes with a terminator, copying bytes that are not UTF-8
// through unchanged; return buf (unchanged when memory for the temporary
// copy is short).
char *utf8_upper(char *buf, int size);
char *utf8_lower(char *buf, int size);

// ---- 16-bit code units (UCS-2) -------------------------------------------

int ucs2_calc_len_for_utf8(const uint16_t *ucs2, int n);
// Encodes at most n units (-3: up to the terminator) into at most size
// bytes, never splitting a character; returns the bytes written.
int ucs2toutf8(const uint16_t *ucs2, char *buf, int n, int size);
int StrCopyOut_UCS2toU8(const uint16_t *ucs2, char *buf, int size, int16_t *outlen);
// Decodes a NUL-terminated UTF-8 string into at most n units (keeping the
// low 16 bits of larger code points); returns the units written.
int utf8toucs2(const char *utf8, uint16_t *ucs2, int n);
uint16_t *strdup_U8toUCS2(const char *utf8);
int ucs2len(const uint16_t *ucs2);

}  // namespace tnv
