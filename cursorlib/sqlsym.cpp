// Process-wide state of the SQL scanner: its input, the symbol table, the
// echo of the scanned text and the results of the last parse.
#include "cursorlib/sqlscan.h"

#include <cstdlib>
#include <cstring>

#include "cursorlib/parsetree.h"
#include "foundation/tnvalloc.h"

namespace tnv {

pt_node *pt_root = nullptr;
char *st_parsed = nullptr;
char *st_errmsg = nullptr;

namespace {

BST *st_table = nullptr;

const char *st_in_start = nullptr;
const char *st_in_pos = nullptr;
const char *st_in_end = nullptr;

char st_echo[ST_ECHO_SIZE];
size_t st_echo_len = 0;

// Quoted names (double quotes or brackets) and literals keep their case.
int has_quote(const char *s)
{
    return std::strchr(s, '\'') != nullptr || std::strchr(s, '"') != nullptr || std::strchr(s, '[') != nullptr;
}

int ascii_fold(unsigned char c)
{
    return (c >= 'a' && c <= 'z') ? c - 'a' + 'A' : c;
}

}  // namespace

// Folding never changes a quote, so two texts that fold equal either both
// hold a quote (and are then ordered exactly) or neither does: the order
// stays total.
int symblComp(const void *data, const void *key)
{
    const char *a = static_cast<const symbl *>(data)->text;
    const char *b = static_cast<const symbl *>(key)->text;
    const unsigned char *p = reinterpret_cast<const unsigned char *>(a);
    const unsigned char *q = reinterpret_cast<const unsigned char *>(b);
    for (;; ++p, ++q) {
        int d = ascii_fold(*p) - ascii_fold(*q);
        if (d != 0)
            return d;
        if (*p == '\0')
            break;
    }
    if (has_quote(a))
        return std::strcmp(a, b);
    return 0;
}

int symblClone(void **slot, const void *source)
{
    symbl *s = static_cast<symbl *>(s_alloc(1, sizeof(symbl)));
    s->text = s_strdup(static_cast<const symbl *>(source)->text);
    *slot = s;
    return 1;
}

void symblDestroy(void *data)
{
    symbl *s = static_cast<symbl *>(data);
    std::free(s->text);
    s->text = nullptr;
}

int TNV_st_alloc()
{
    TNV_st_free();
    st_table = BST_create(symblComp, symblClone, symblDestroy);
    return st_table != nullptr;
}

void TNV_st_free()
{
    if (st_table)
        BST_destroy(st_table);
    st_table = nullptr;
}

symbl *st_lookup(const char *text)
{
    if (!st_table)
        return nullptr;
    symbl key{const_cast<char *>(text)};
    BSTnode *n = BST_insert(st_table, &key);
    return n ? static_cast<symbl *>(n->data) : nullptr;
}

void st_setinput(const char *start, const char *end)
{
    st_in_start = start;
    st_in_pos = start;
    st_in_end = end;
    st_echo_reset();
}

int st_yyinput(char *buf, int size)
{
    if (!st_in_pos || st_in_pos >= st_in_end || size <= 0)
        return 0;
    size_t n = static_cast<size_t>(st_in_end - st_in_pos);
    if (n > static_cast<size_t>(size))
        n = static_cast<size_t>(size);
    std::memcpy(buf, st_in_pos, n);
    st_in_pos += n;
    return static_cast<int>(n);
}

void st_echo_reset()
{
    st_echo_len = 0;
    st_echo[0] = '\0';
}

void st_echo_add(const char *text, size_t n)
{
    size_t room = ST_ECHO_SIZE - 1 - st_echo_len;
    if (n > room)
        n = room;
    std::memcpy(st_echo + st_echo_len, text, n);
    st_echo_len += n;
    st_echo[st_echo_len] = '\0';
}

void st_echo_blank()
{
    st_echo_add(" ", 1);
}

void scsql_error(const char *message)
{
    if (st_errmsg)
        return;
    char *p = static_cast<char *>(s_alloc(st_echo_len + 2, 1));
    std::memcpy(p, st_echo, st_echo_len);
    p[st_echo_len] = '^';
    p[st_echo_len + 1] = '\0';
    std::free(st_parsed);
    st_parsed = p;
    st_errmsg = s_strdup(message);
}

}  // namespace tnv
