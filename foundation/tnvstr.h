// Text utilities: case-insensitive comparison and search, trimming, keyword
// matching, quoting, comma-separated lists, file names, lines and a private
// editable copy of the process environment.
//
// "Space" is the locale's isspace, upper-casing the locale's toupper. A
// length of -3 means a NUL-terminated string.
//
// Ownership: StrCopyIn, StrCopyInUQ, strquote, strunquote, quotelist,
// cslentry, fnqualify and getLine hand back heap blocks that the caller
// frees with free(). fnsearch and setext return a buffer of the calling
// thread, valid until that thread's next call of the same function.
// Everything else works in place on the caller's buffers.
//
// Threads: all functions may be called from several threads, except
// make_env, which edits the process environment and must be serialised by
// its callers (start-up code, or one thread at a time).
#pragma once

#include <cstddef>
#include <cstdio>

namespace tnv {

// Longest file name produced by fnqualify, fnsearch and setext, terminator
// included.
constexpr size_t TNV_MAXPATH = 1024;

int stricmp(const char *a, const char *b);
int strnicmp(const char *a, const char *b, size_t n);
// First case-insensitive occurrence of sub in s; an empty sub matches at the
// terminator of s.
char *strindex(const char *s, const char *sub);
// Matches keyword (case-insensitively) after leading spaces of s. NULL when
// it does not match or is followed by a non-space; the end of s when the
// keyword ends s; otherwise the position after the spaces that follow it.
char *strexpect(const char *keyword, const char *s);

char *strupr(char *s);
char *strlwr(char *s);
char *ltrim(char *s);
const char *ltrim(const char *s);
// Cuts trailing spaces; the last kept character, or NULL for NULL, empty or
// all-space text.
char *rtrim(char *s);
// Copies src with its terminator; returns the address of the terminator.
char *stpcpy(char *dst, const char *src);

// Heap copy of len bytes (-3: the whole string) plus a terminator in *dst;
// a NULL src copies an empty string. Returns 0.
int StrCopyIn(char **dst, const char *src, int len);
// As StrCopyIn, dropping one pair of matching outer quotes (' or ") and
// making each doubled quote of that kind inside single again.
int StrCopyInUQ(char **dst, const char *src, int len);
// q + the first len characters of s, each q among them doubled, + q (len < 0:
// the whole string); q ' ' means no quoting.
char *strquote(const char *s, int len, char q);
// Copy of s without its outer q quotes when it has them, each doubled q
// inside made single again.
char *strunquote(const char *s, int len, char q);
// Inserts s in front of the string in buf (buf must have room); returns buf.
char *strinsert(char *buf, const char *s);
// "a, b" -> "'a','b'" (a quoted SQL value list, quotes inside an entry
// doubled); "%..." -> "%".
char *quotelist(const char *list);

// Comma-separated lists; entries are numbered from 1.
int cslnumentries(const char *list);
char *cslentry(const char *list, int n);
int csllookup(const char *list, const char *name);

// Absolute path of an existing file or directory (heap), NULL on failure.
// Never changes the working directory; the last component of a file is kept
// as written, so a symbolic link keeps its own name.
char *fnqualify(const char *path);
// First dir/name along a ':'-separated directory list that exists; NULL when
// none does or the result would not fit TNV_MAXPATH.
char *fnsearch(const char *name, const char *dirlist);
// name with its extension stripped (mode 0), replaced or added (1) or added
// when missing (2); NULL when the result would not fit TNV_MAXPATH.
char *setext(const char *name, const char *ext, int mode);
char *fntodos(char *buf);
char *fnundos(char *buf);

// Reads one line (newline kept) into *line, a heap buffer of *size bytes
// that grows as needed. 1 with a line; 0 at end of file, on a stream error or
// when memory is short (the buffer is then freed and *line NULL).
int getLine(FILE *stream, char **line, size_t *size);

// Sets (non-empty value) or removes (NULL or empty value) a variable of the
// process environment. 0, or -1 when memory runs out.
int make_env(const char *name, const char *value);

}  // namespace tnv
