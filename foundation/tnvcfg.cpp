// Ini-file image: parse, look-up, iteration, edits, merge and the atomic
// write-back in the canonical layout.
//
// Parsed entries point into the image's own copy of the file text (line
// ends and cut points are overwritten by terminators), so a loaded file
// costs one text buffer and one entry array; only edited and merged entries
// own heap copies (the CFG_OWN_* bits say which).
#include "foundation/tnvcfg.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdarg>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include "foundation/tnvmd5.h"
#include "foundation/tnvstr.h"

namespace tnv {

namespace {

// Entries allocated beyond what the first parse needs, so that a few edits
// do not move the array.
constexpr uint32_t SPARE_ENTRIES = 204;

enum Kind { K_SECTION = 1, K_KEY = 2, K_VALUE = 3, K_COMMENT = 4, K_KEPT = 5 };

inline bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\f'; }
inline bool is_eol(char c) { return c == '\n' || c == '\r' || c == '\x1a'; }

bool has_line_end(const char *s) { return s != nullptr && strpbrk(s, "\n\r\x1a") != nullptr; }

Kind kind_of(const cfg_entry &e) {
    if (e.flags & CFG_KEPT) return K_KEPT;
    if (e.section) return K_SECTION;
    if (e.key) return K_KEY;
    if (e.value) return K_VALUE;
    return K_COMMENT;
}

// A comment that belongs to what follows it: empty, or beginning with a
// blank or ';' (a separator line); one beginning with a letter is taken as
// a remark on what precedes it.
bool soft_comment(const cfg_entry &e) {
    if (kind_of(e) != K_COMMENT) return false;
    const char *c = e.comment ? e.comment : "";
    return c[0] == 0 || is_blank(c[0]) || c[0] == ';';
}

bool same_name(const char *a, const char *b) { return a != nullptr && b != nullptr && stricmp(a, b) == 0; }

void free_entry(cfg_entry &e) {
    if (e.flags & CFG_OWN_SECTION) free(e.section);
    if (e.flags & CFG_OWN_KEY) free(e.key);
    if (e.flags & CFG_OWN_VALUE) free(e.value);
    if (e.flags & CFG_OWN_COMMENT) free(e.comment);
    e = cfg_entry{};
}

// Makes an entry owning copies of the given strings.
bool make_entry(cfg_entry *e, const char *section, const char *key, const char *value, const char *comment) {
    *e = cfg_entry{};
    struct Field {
        const char *src;
        char **dst;
        uint16_t bit;
    } fields[] = {{section, &e->section, CFG_OWN_SECTION},
                  {key, &e->key, CFG_OWN_KEY},
                  {value, &e->value, CFG_OWN_VALUE},
                  {comment, &e->comment, CFG_OWN_COMMENT}};
    for (const Field &f : fields) {
        if (f.src == nullptr) continue;
        *f.dst = strdup(f.src);
        if (*f.dst == nullptr) {
            free_entry(*e);
            return false;
        }
        e->flags |= f.bit;
    }
    return true;
}

bool copy_entry(cfg_entry *dst, const cfg_entry &src) {
    if (!make_entry(dst, src.section, src.key, src.value, src.comment)) return false;
    dst->flags |= src.flags & CFG_KEPT;
    return true;
}

// Room for extra more entries: grows by half the capacity plus what is needed.
bool reserve(TNV_Cfg *cfg, uint32_t extra) {
    if (static_cast<uint64_t>(cfg->count) + extra <= cfg->capacity) return true;
    uint64_t cap = static_cast<uint64_t>(cfg->capacity) + cfg->capacity / 2 + extra;
    if (cap > UINT32_MAX / 2) return false;
    void *p = realloc(cfg->entries, cap * sizeof(cfg_entry));
    if (p == nullptr) return false;
    cfg->entries = static_cast<cfg_entry *>(p);
    cfg->capacity = static_cast<uint32_t>(cap);
    return true;
}

// Moves n entries into the array at pos (taking over their strings).
bool insert_at(TNV_Cfg *cfg, uint32_t pos, const cfg_entry *items, uint32_t n) {
    if (!reserve(cfg, n)) return false;
    memmove(cfg->entries + pos + n, cfg->entries + pos, (cfg->count - pos) * sizeof(cfg_entry));
    memcpy(cfg->entries + pos, items, n * sizeof(cfg_entry));
    cfg->count += n;
    return true;
}

void remove_at(TNV_Cfg *cfg, uint32_t pos, uint32_t n) {
    for (uint32_t i = pos; i < pos + n; i++) free_entry(cfg->entries[i]);
    memmove(cfg->entries + pos, cfg->entries + pos + n, (cfg->count - pos - n) * sizeof(cfg_entry));
    cfg->count -= n;
}

// Iteration state points into the entries: forget it after any change.
void reset_cursor(TNV_Cfg *cfg) {
    cfg->cursor = 0;
    cfg->cur_section = cfg->cur_key = cfg->cur_value = nullptr;
    cfg->flags &= static_cast<uint16_t>(~(CFG_AT_END | CFG_KIND_MASK));
}

void free_image(TNV_Cfg *cfg) {
    for (uint32_t i = 0; i < cfg->count; i++) free_entry(cfg->entries[i]);
    free(cfg->entries);
    free(cfg->text);
    cfg->entries = nullptr;
    cfg->text = nullptr;
    cfg->count = cfg->capacity = 0;
    cfg->dirty = 0;
    cfg->flags &= static_cast<uint16_t>(~CFG_PARSED);
    reset_cursor(cfg);
}

// ---- parsing -------------------------------------------------------------

// One line [s, end) whose end is already terminated; its pieces are cut by
// terminators written into the text.
void parse_line(TNV_Cfg *cfg, char *s, char *end) {
    char *line = s;
    bool indented = is_blank(*s);
    while (s < end && is_blank(*s)) s++;
    if (s == end) return;
    cfg_entry e{};
    // A line that means nothing here may still mean something to the person
    // who wrote it: a commit writes it back as it was.
    cfg_entry kept{};
    kept.comment = line;
    kept.flags = CFG_KEPT;
    if (*s == '[') {
        char *name = s + 1;
        while (name < end && is_blank(*name)) name++;
        char *close = static_cast<char *>(memchr(name, ']', static_cast<size_t>(end - name)));
        char *ne = close;
        while (ne != nullptr && ne > name && is_blank(ne[-1])) ne--;
        if (close == nullptr || ne == name) {
            cfg->entries[cfg->count++] = kept;
            return;
        }
        char *after = close + 1;
        while (after < end && is_blank(*after)) after++;
        if (after < end && *after == ';') e.comment = after + 1;
        *ne = 0;
        e.section = name;
    } else if (*s == ';') {
        e.comment = s + 1;
    } else {
        char *v = s;
        if (!indented) {
            char *eq = static_cast<char *>(memchr(s, '=', static_cast<size_t>(end - s)));
            if (eq == nullptr) {
                cfg->entries[cfg->count++] = kept;
                return;
            }
            char *ke = eq;
            while (ke > s && is_blank(ke[-1])) ke--;
            v = eq + 1;
            while (v < end && is_blank(*v)) v++;
            *ke = 0;
            e.key = s;
        }
        // Outside quotes, a ';' that stands first or after a blank starts
        // the comment; a ';' inside quotes or glued to text is value.
        char quote = 0;
        char *p = v;
        for (; p < end; p++) {
            if (quote) {
                if (*p == quote) quote = 0;
            } else if (*p == '\'' || *p == '"') {
                quote = *p;
            } else if (*p == ';' && (p == v || is_blank(p[-1]))) {
                e.comment = p + 1;
                break;
            }
        }
        if (e.comment) {
            char *ve = p;
            while (ve > v && is_blank(ve[-1])) ve--;
            *ve = 0;
        }
        e.value = v;
    }
    cfg->entries[cfg->count++] = e;
}

bool parse(TNV_Cfg *cfg) {
    char *t = cfg->text;
    size_t n = cfg->size;
    uint64_t lines = 1;
    for (size_t i = 0; i < n; i++)
        if (is_eol(t[i])) lines++;
    uint64_t cap = lines + SPARE_ENTRIES;
    if (cap > UINT32_MAX / 2) return false;
    cfg->entries = static_cast<cfg_entry *>(calloc(cap, sizeof(cfg_entry)));
    if (cfg->entries == nullptr) return false;
    cfg->capacity = static_cast<uint32_t>(cap);
    cfg->count = 0;
    // Editors may put a byte-order mark in front of a UTF-8 file; it is not
    // part of the first line.
    size_t pos = n >= 3 && memcmp(t, "\xEF\xBB\xBF", 3) == 0 ? 3 : 0;
    while (pos < n) {
        size_t b = pos;
        while (pos < n && !is_eol(t[pos])) pos++;
        size_t e = pos;
        if (pos < n) {
            // Trailing blanks go, except on a last line without a line end.
            t[pos++] = 0;
            while (e > b && is_blank(t[e - 1])) e--;
            t[e] = 0;
        }
        if (e > b) parse_line(cfg, t + b, t + e);
    }
    cfg->flags |= CFG_PARSED;
    return true;
}

// Reads the whole file; -1 on error, else 0 with the text and its length.
int read_file(const char *path, const struct stat &st, char **text) {
    if (static_cast<uint64_t>(st.st_size) >= UINT32_MAX) return -1;  // sizes are kept in 32 bits
    size_t size = static_cast<size_t>(st.st_size);
    // Without a writer a pipe's open would wait for ever; not blocking, it
    // reads as an empty file (regular files ignore the flag).
    int fd = open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return -1;
    char *buf = static_cast<char *>(malloc(size + 1));
    if (buf == nullptr) {
        close(fd);
        return -1;
    }
    size_t got = 0;
    while (got < size) {
        ssize_t r = read(fd, buf + got, size - got);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) break;
        got += static_cast<size_t>(r);
    }
    close(fd);
    if (got != size) {
        free(buf);
        return -1;
    }
    buf[size] = 0;
    *text = buf;
    return 0;
}

int refresh_locked(TNV_Cfg *cfg) {
    struct stat st;
    if (stat(cfg->path, &st) != 0) return -1;
    if (cfg->dirty) free_image(cfg);  // uncommitted edits are lost
    bool loaded = (cfg->flags & CFG_PARSED) != 0;
    if (loaded && static_cast<uint64_t>(st.st_size) == cfg->size &&
        static_cast<uint32_t>(st.st_mtime) == cfg->mtime)
        return 0;
    char *text = nullptr;
    if (read_file(cfg->path, st, &text) != 0) return -1;
    uint8_t digest[16];
    TNV_MD5_CTX ctx;
    TNV_MD5Init(&ctx);
    TNV_MD5Update(&ctx, text, static_cast<size_t>(st.st_size));
    TNV_MD5Final(digest, &ctx);
    if (loaded && memcmp(digest, cfg->digest, sizeof digest) == 0) {
        free(text);
        return 0;
    }
    free_image(cfg);
    cfg->text = text;
    cfg->size = static_cast<uint32_t>(st.st_size);
    cfg->mtime = static_cast<uint32_t>(st.st_mtime);
    memcpy(cfg->digest, digest, sizeof digest);
    if (!parse(cfg)) {
        free_image(cfg);
        return -1;
    }
    return 1;
}

// ---- look-up -------------------------------------------------------------

// Index of the first header named section, or -1.
long find_section(const TNV_Cfg *cfg, const char *section) {
    for (uint32_t i = 0; i < cfg->count; i++)
        if (same_name(cfg->entries[i].section, section)) return i;
    return -1;
}

// Index of the header after the section that starts at hdr (or count).
uint32_t section_end(const TNV_Cfg *cfg, uint32_t hdr) {
    uint32_t i = hdr + 1;
    while (i < cfg->count && cfg->entries[i].section == nullptr) i++;
    return i;
}

// Index of the first key line named key in [from, to), or -1.
long find_key(const TNV_Cfg *cfg, uint32_t from, uint32_t to, const char *key) {
    for (uint32_t i = from; i < to; i++)
        if (kind_of(cfg->entries[i]) == K_KEY && same_name(cfg->entries[i].key, key)) return i;
    return -1;
}

void set_current(TNV_Cfg *cfg, uint32_t i) {
    const cfg_entry &e = cfg->entries[i];
    Kind k = kind_of(e);
    if (k == K_SECTION) {
        cfg->cur_section = e.section;
        cfg->cur_key = cfg->cur_value = nullptr;
    } else {
        cfg->cur_key = e.key;
        cfg->cur_value = e.value;
    }
    cfg->cursor = i + 1;
    cfg->flags = static_cast<uint16_t>((cfg->flags & ~CFG_KIND_MASK) | k);
}

int find_locked(TNV_Cfg *cfg, const char *section, const char *key) {
    reset_cursor(cfg);
    if (section == nullptr) return -1;
    long hdr = find_section(cfg, section);
    if (hdr < 0) return -1;
    set_current(cfg, static_cast<uint32_t>(hdr));
    if (key == nullptr) return 0;
    long k = find_key(cfg, static_cast<uint32_t>(hdr) + 1, section_end(cfg, static_cast<uint32_t>(hdr)), key);
    if (k < 0) return -1;
    set_current(cfg, static_cast<uint32_t>(k));
    return 0;
}

// Decimal or 0x-hexadecimal with an optional sign, stopping at the first
// other character; wraps silently like the C conversions it replaces.
uint32_t parse_number(const char *s) {
    if (s == nullptr) return 0;
    while (isspace(static_cast<unsigned char>(*s))) s++;
    bool neg = false;
    if (*s == '+' || *s == '-') neg = *s++ == '-';
    uint32_t v = 0;
    if (s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
        for (s += 2; isxdigit(static_cast<unsigned char>(*s)); s++) {
            int d = isdigit(static_cast<unsigned char>(*s)) ? *s - '0' : (tolower(static_cast<unsigned char>(*s)) - 'a' + 10);
            v = v * 16 + static_cast<uint32_t>(d);
        }
    } else {
        for (; isdigit(static_cast<unsigned char>(*s)); s++) v = v * 10 + static_cast<uint32_t>(*s - '0');
    }
    return neg ? 0u - v : v;
}

// ---- edits ---------------------------------------------------------------

// First index of the run of soft comments that ends just before pos (pos
// when there is none); never goes below the first entry.
uint32_t soft_run_start(const TNV_Cfg *cfg, uint32_t pos) {
    while (pos > 0 && soft_comment(cfg->entries[pos - 1])) pos--;
    return pos;
}

int write_locked(TNV_Cfg *cfg, const char *section, const char *key, const char *value) {
    if (section == nullptr) return -1;
    if (has_line_end(section) || has_line_end(key) || has_line_end(value)) return -1;
    long hdr = find_section(cfg, section);
    if (hdr < 0) {
        if (key == nullptr || value == nullptr) return 0;
        cfg_entry add[2];
        if (!make_entry(&add[0], section, nullptr, nullptr, nullptr)) return -1;
        if (!make_entry(&add[1], nullptr, key, value, nullptr)) {
            free_entry(add[0]);
            return -1;
        }
        if (!insert_at(cfg, cfg->count, add, 2)) {
            free_entry(add[0]);
            free_entry(add[1]);
            return -1;
        }
        cfg->dirty = 1;
        return 0;
    }
    uint32_t h = static_cast<uint32_t>(hdr);
    uint32_t end = section_end(cfg, h);
    if (key == nullptr) {
        // The section's header with the separator comments above it, down to
        // the separator comments above the next header (they belong to it).
        uint32_t from = soft_run_start(cfg, h);
        uint32_t to = end < cfg->count ? soft_run_start(cfg, end) : end;
        if (to <= h) to = h + 1;
        remove_at(cfg, from, to - from);
        cfg->dirty = 1;
        return 0;
    }
    long k = find_key(cfg, h + 1, end, key);
    if (value == nullptr) {
        if (k < 0) return 0;
        uint32_t from = soft_run_start(cfg, static_cast<uint32_t>(k));
        if (from <= h) from = h + 1;
        remove_at(cfg, from, static_cast<uint32_t>(k) + 1 - from);
        cfg->dirty = 1;
        return 0;
    }
    if (k >= 0) {
        cfg_entry &e = cfg->entries[k];
        if (e.value != nullptr && strcmp(e.value, value) == 0) return 0;
        char *copy = strdup(value);
        if (copy == nullptr) return -1;
        if (e.flags & CFG_OWN_VALUE) free(e.value);
        e.value = copy;
        e.flags |= CFG_OWN_VALUE;
        cfg->dirty = 1;
        return 0;
    }
    cfg_entry add;
    if (!make_entry(&add, nullptr, key, value, nullptr)) return -1;
    if (!insert_at(cfg, end, &add, 1)) {
        free_entry(add);
        return -1;
    }
    cfg->dirty = 1;
    return 0;
}

// Copies of entries [from, to) of other, appended to items.
bool copy_range(const TNV_Cfg *other, uint32_t from, uint32_t to, cfg_entry *items, uint32_t *n) {
    for (uint32_t i = from; i < to; i++) {
        if (kind_of(other->entries[i]) == K_KEPT) continue;  // belongs to the other file alone
        if (!copy_entry(&items[*n], other->entries[i])) return false;
        (*n)++;
    }
    return true;
}

void free_items(cfg_entry *items, uint32_t n) {
    for (uint32_t i = 0; i < n; i++) free_entry(items[i]);
    free(items);
}

// Merges the section of src that starts at header sh (a snapshot of the
// other image) into cfg.
bool merge_section(TNV_Cfg *cfg, const TNV_Cfg *src, uint32_t sh) {
    uint32_t send = section_end(src, sh);
    long hdr = find_section(cfg, src->entries[sh].section);
    if (hdr < 0) {
        cfg_entry *items = static_cast<cfg_entry *>(calloc(send - sh, sizeof(cfg_entry)));
        uint32_t n = 0;
        if (items == nullptr) return false;
        if (!copy_range(src, sh, send, items, &n) || !insert_at(cfg, cfg->count, items, n)) {
            free_items(items, n);
            return false;
        }
        free(items);
        return true;
    }
    // Each key line of src with the non-key lines below it replaces the
    // same group of this section, or is appended to the section.
    uint32_t i = sh + 1;
    while (i < send && kind_of(src->entries[i]) != K_KEY) i++;
    while (i < send) {
        uint32_t gend = i + 1;
        while (gend < send && kind_of(src->entries[gend]) != K_KEY) gend++;
        cfg_entry *items = static_cast<cfg_entry *>(calloc(gend - i, sizeof(cfg_entry)));
        uint32_t n = 0;
        if (items == nullptr) return false;
        if (!copy_range(src, i, gend, items, &n)) {
            free_items(items, n);
            return false;
        }
        uint32_t h = static_cast<uint32_t>(hdr);
        uint32_t end = section_end(cfg, h);
        long k = find_key(cfg, h + 1, end, src->entries[i].key);
        uint32_t at = end;
        if (k >= 0) {
            uint32_t kend = static_cast<uint32_t>(k) + 1;
            while (kend < end && kind_of(cfg->entries[kend]) != K_KEY) kend++;
            if (!reserve(cfg, n)) {
                free_items(items, n);
                return false;
            }
            // The replaced lines go; kept lines among them stay, behind the
            // new ones.
            uint32_t w = static_cast<uint32_t>(k);
            for (uint32_t r = w; r < kend; r++) {
                if (kind_of(cfg->entries[r]) == K_KEPT)
                    cfg->entries[w++] = cfg->entries[r];
                else
                    free_entry(cfg->entries[r]);
            }
            memmove(cfg->entries + w, cfg->entries + kend, (cfg->count - kend) * sizeof(cfg_entry));
            cfg->count -= kend - w;
            at = static_cast<uint32_t>(k);
        }
        if (!insert_at(cfg, at, items, n)) {
            free_items(items, n);
            return false;
        }
        free(items);
        i = gend;
    }
    return true;
}

// ---- commit --------------------------------------------------------------

void append_fmt(std::string &out, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
void append_fmt(std::string &out, const char *fmt, ...) {
    va_list ap, ap2;
    va_start(ap, fmt);
    va_copy(ap2, ap);
    char small[256];
    int n = vsnprintf(small, sizeof small, fmt, ap);
    va_end(ap);
    if (n < 0) {
        va_end(ap2);
        return;
    }
    if (static_cast<size_t>(n) < sizeof small) {
        out.append(small, static_cast<size_t>(n));
    } else {
        // Long lines are written whole, never cut to a buffer.
        size_t at = out.size();
        out.resize(at + static_cast<size_t>(n) + 1);
        vsnprintf(&out[at], static_cast<size_t>(n) + 1, fmt, ap2);
        out.resize(at + static_cast<size_t>(n));
    }
    va_end(ap2);
}

// The canonical layout of the image.
void layout(const TNV_Cfg *cfg, std::string &out) {
    bool header_written = false;
    bool block_separated = false;  // a comment block above the next header got the blank line
    int width = 0;
    for (uint32_t i = 0; i < cfg->count; i++) {
        const cfg_entry &e = cfg->entries[i];
        switch (kind_of(e)) {
        case K_SECTION: {
            if (header_written && !block_separated) out += '\n';
            block_separated = false;
            append_fmt(out, "[%s]", e.section);
            if (e.comment) append_fmt(out, "\t;%s", e.comment);
            header_written = true;
            size_t w = 0;
            for (uint32_t j = i + 1; j < cfg->count && cfg->entries[j].section == nullptr; j++)
                if (cfg->entries[j].key) w = std::max(w, strlen(cfg->entries[j].key));
            width = static_cast<int>(std::min<size_t>(w, INT_MAX));
            break;
        }
        case K_KEY:
            if (width > 0)
                append_fmt(out, "%-*.*s = %s", width, width, e.key, e.value);
            else
                append_fmt(out, "%s = %s", e.key, e.value);
            if (e.comment) append_fmt(out, "\t;%s", e.comment);
            break;
        case K_VALUE:
            append_fmt(out, "  %s", e.value);
            if (e.comment) append_fmt(out, "\t;%s", e.comment);
            break;
        case K_KEPT:
            out += e.comment;
            break;
        case K_COMMENT: {
            // A separator comment followed by a header (before any key or
            // value line) takes the header's blank line: it stays with the
            // header below it.
            if (header_written && !block_separated && soft_comment(e)) {
                uint32_t j = i + 1;
                while (j < cfg->count && kind_of(cfg->entries[j]) == K_COMMENT) j++;
                if (j < cfg->count && kind_of(cfg->entries[j]) == K_SECTION) {
                    out += '\n';
                    block_separated = true;
                }
            }
            append_fmt(out, ";%s", e.comment ? e.comment : "");
            break;
        }
        }
        out += '\n';
    }
}

// The process's umask, read without changing it (umask() would race with
// other threads).
mode_t current_umask() {
    FILE *f = fopen("/proc/self/status", "re");
    mode_t mask = 022;
    if (f == nullptr) return mask;
    char line[256];
    while (fgets(line, sizeof line, f)) {
        unsigned m;
        if (sscanf(line, "Umask: %o", &m) == 1) {
            mask = static_cast<mode_t>(m);
            break;
        }
    }
    fclose(f);
    return mask;
}

bool write_all(int fd, const char *p, size_t n) {
    while (n > 0) {
        ssize_t w = write(fd, p, n);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) return false;
        p += w;
        n -= static_cast<size_t>(w);
    }
    return true;
}

// The file that path finally names, following symbolic links (also to a
// target that does not exist yet), so that a commit replaces the target
// and keeps the link.
bool resolve_links(const char *path, std::string *out) {
    try {
        std::string t = path;
        for (int depth = 0; depth < 40; depth++) {
            struct stat lst;
            if (lstat(t.c_str(), &lst) != 0 || !S_ISLNK(lst.st_mode)) {
                *out = t;
                return true;
            }
            char buf[PATH_MAX];
            ssize_t n = readlink(t.c_str(), buf, sizeof buf - 1);
            if (n < 0) return false;
            buf[n] = 0;
            size_t slash = t.rfind('/');
            if (buf[0] == '/' || slash == std::string::npos)
                t = buf;
            else
                t = t.substr(0, slash + 1) + buf;
        }
        return false;  // a loop of links
    } catch (...) {
        return false;
    }
}

// Replaces the file's real target by a temporary file holding text,
// written beside it and renamed over it.
int replace_file(const char *path, const std::string &text) {
    std::string target;
    if (!resolve_links(path, &target)) return -1;
    struct stat st;
    bool exists = stat(target.c_str(), &st) == 0;
    // A device, pipe or folder is never replaced by a file: renamed over
    // /dev/null, a commit would leave a plain file in its place.
    if (exists && !S_ISREG(st.st_mode)) return -1;
    if (exists && faccessat(AT_FDCWD, target.c_str(), W_OK, AT_EACCESS) != 0) return -1;

    std::string tmp;
    try {
        size_t slash = target.rfind('/');
        std::string dir = slash == std::string::npos ? "." : target.substr(0, slash + 1);
        std::string base = slash == std::string::npos ? target : target.substr(slash + 1);
        tmp = dir + (slash == std::string::npos ? "/." : ".") + base + ".XXXXXX";
    } catch (...) {
        return -1;
    }
    int fd = mkostemp(&tmp[0], O_CLOEXEC);
    if (fd < 0) return -1;
    bool ok = true;
    if (exists) {
        ok = fchmod(fd, st.st_mode & 07777) == 0;
        if (ok && geteuid() == 0) ok = fchown(fd, st.st_uid, st.st_gid) == 0;
    } else {
        ok = fchmod(fd, 0666 & ~current_umask()) == 0;
    }
    ok = ok && write_all(fd, text.data(), text.size()) && fsync(fd) == 0;
    if (close(fd) != 0) ok = false;
    if (ok && rename(tmp.c_str(), target.c_str()) != 0) ok = false;
    if (!ok) {
        unlink(tmp.c_str());
        return -1;
    }
    return 0;
}

int commit_locked(TNV_Cfg *cfg) {
    if (!cfg->dirty) return 0;
    std::string text;
    try {
        layout(cfg, text);
    } catch (...) {
        return -1;
    }
    if (replace_file(cfg->path, text) != 0) return -1;
    TNV_MD5_CTX ctx;
    TNV_MD5Init(&ctx);
    TNV_MD5Update(&ctx, text.data(), text.size());
    TNV_MD5Final(cfg->digest, &ctx);
    cfg->dirty = 0;
    return 0;
}

// Holds the image's lock for one public operation.
class Locked {
  public:
    explicit Locked(TNV_Cfg *cfg) : cfg_(cfg) { pthread_mutex_lock(&cfg_->lock); }
    ~Locked() { pthread_mutex_unlock(&cfg_->lock); }
    bool parsed() const { return (cfg_->flags & CFG_PARSED) != 0; }
    Locked(const Locked &) = delete;
    Locked &operator=(const Locked &) = delete;

  private:
    TNV_Cfg *cfg_;
};

}  // namespace

int TNV_Cfg_init(TNV_Cfg **cfg, const char *path) { return TNV_Cfg_init2(cfg, path, 0); }

int TNV_Cfg_init2(TNV_Cfg **cfg, const char *path, int create) {
    if (cfg == nullptr) return -1;
    *cfg = nullptr;
    if (path == nullptr) return -1;
    TNV_Cfg *c = static_cast<TNV_Cfg *>(calloc(1, sizeof(TNV_Cfg)));
    if (c == nullptr) return -1;
    c->path = strdup(path);
    if (c->path == nullptr) {
        free(c);
        return -1;
    }
    pthread_mutex_init(&c->lock, nullptr);
    if (create && access(path, F_OK) != 0) {
        FILE *f = fopen(path, "a");
        if (f != nullptr) fclose(f);
    }
    if (TNV_Cfg_refresh(c) < 0) {
        TNV_Cfg_done(c);
        return -1;
    }
    *cfg = c;
    return 0;
}

void TNV_Cfg_done(TNV_Cfg *cfg) {
    if (cfg == nullptr) return;
    free_image(cfg);
    free(cfg->path);
    pthread_mutex_destroy(&cfg->lock);
    free(cfg);
}

int TNV_Cfg_refresh(TNV_Cfg *cfg) {
    if (cfg == nullptr) return -1;
    Locked l(cfg);
    return refresh_locked(cfg);
}

int TNV_Cfg_rewind(TNV_Cfg *cfg) {
    if (cfg == nullptr) return -1;
    Locked l(cfg);
    if (!l.parsed()) return -1;
    reset_cursor(cfg);
    return 0;
}

int TNV_Cfg_nextentry(TNV_Cfg *cfg) {
    if (cfg == nullptr) return -1;
    Locked l(cfg);
    if (!l.parsed() || (cfg->flags & CFG_AT_END)) return -1;
    for (uint32_t i = cfg->cursor; i < cfg->count; i++) {
        Kind k = kind_of(cfg->entries[i]);
        if (k == K_COMMENT || k == K_KEPT) continue;
        set_current(cfg, i);
        return 0;
    }
    cfg->cursor = cfg->count;
    cfg->flags = static_cast<uint16_t>((cfg->flags & ~CFG_KIND_MASK) | CFG_AT_END);
    return -1;
}

int TNV_Cfg_find(TNV_Cfg *cfg, const char *section, const char *key) {
    if (cfg == nullptr) return -1;
    Locked l(cfg);
    if (!l.parsed()) return -1;
    return find_locked(cfg, section, key);
}

bool TNV_Cfg_keylines(TNV_Cfg *cfg, const char *section, std::vector<std::pair<std::string, std::string>> *out) {
    if (TNV_Cfg_find(cfg, section, nullptr) != 0) return false;
    while (TNV_Cfg_nextentry(cfg) == 0) {
        int kind = cfg->flags & CFG_KIND_MASK;
        if (kind == CFG_KIND_SECTION) break;
        if (kind == CFG_KIND_KEY && cfg->cur_key) out->emplace_back(cfg->cur_key, cfg->cur_value ? cfg->cur_value : "");
    }
    return true;
}

int TNV_Cfg_getstring(TNV_Cfg *cfg, const char *section, const char *key, const char **value) {
    if (cfg == nullptr) return -1;
    Locked l(cfg);
    if (!l.parsed() || find_locked(cfg, section, key) != 0) return -1;
    if (value) *value = cfg->cur_value;
    return 0;
}

int TNV_Cfg_getlong(TNV_Cfg *cfg, const char *section, const char *key, int32_t *n) {
    if (cfg == nullptr) return -1;
    Locked l(cfg);
    if (!l.parsed() || find_locked(cfg, section, key) != 0) return -1;
    if (n) *n = static_cast<int32_t>(parse_number(cfg->cur_value));
    return 0;
}

int TNV_Cfg_getshort(TNV_Cfg *cfg, const char *section, const char *key, int16_t *n) {
    if (cfg == nullptr) return -1;
    Locked l(cfg);
    if (!l.parsed() || find_locked(cfg, section, key) != 0) return -1;
    if (n) *n = static_cast<int16_t>(parse_number(cfg->cur_value) & 0xFFFF);
    return 0;
}

int TNV_Cfg_write(TNV_Cfg *cfg, const char *section, const char *key, const char *value) {
    if (cfg == nullptr) return -1;
    Locked l(cfg);
    if (!l.parsed()) return -1;
    reset_cursor(cfg);
    return write_locked(cfg, section, key, value);
}

int TNV_Cfg_storeentry(TNV_Cfg *cfg, const char *section, const char *key, const char *value,
                       const char *comment, int copy) {
    if (cfg == nullptr) return -1;
    Locked l(cfg);
    if (!l.parsed()) return -1;
    if (has_line_end(section) || has_line_end(key) || has_line_end(value) || has_line_end(comment)) return -1;
    cfg_entry e{};
    if (copy) {
        if (!make_entry(&e, section, key, value, comment)) return -1;
    } else {
        e.section = const_cast<char *>(section);
        e.key = const_cast<char *>(key);
        e.value = const_cast<char *>(value);
        e.comment = const_cast<char *>(comment);
    }
    if (!insert_at(cfg, cfg->count, &e, 1)) {
        free_entry(e);
        return -1;
    }
    reset_cursor(cfg);
    cfg->dirty = 1;
    return 0;
}

int cfg_merge(TNV_Cfg *cfg, TNV_Cfg *other) {
    if (cfg == nullptr || other == nullptr) return -1;
    // A private snapshot of the other image, so that only one lock is held
    // at a time (and an image may be merged into itself).
    TNV_Cfg snap{};
    {
        Locked lo(other);
        if (!lo.parsed()) return -1;
        snap.entries = static_cast<cfg_entry *>(calloc(other->count ? other->count : 1, sizeof(cfg_entry)));
        if (snap.entries == nullptr) return -1;
        for (uint32_t i = 0; i < other->count; i++) {
            if (!copy_entry(&snap.entries[i], other->entries[i])) {
                free_items(snap.entries, snap.count);
                return -1;
            }
            snap.count++;
        }
    }
    int rc = 0;
    {
        Locked l(cfg);
        if (!l.parsed()) {
            rc = -1;
        } else {
            reset_cursor(cfg);
            for (uint32_t i = 0; i < snap.count && rc == 0; i = section_end(&snap, i)) {
                if (snap.entries[i].section == nullptr) continue;  // lines before the first header
                if (!merge_section(cfg, &snap, i)) rc = -1;
            }
            cfg->dirty = 1;
        }
    }
    free_items(snap.entries, snap.count);
    return rc;
}

int TNV_Cfg_commit(TNV_Cfg *cfg) {
    if (cfg == nullptr) return -1;
    Locked l(cfg);
    if (!l.parsed()) return -1;
    return commit_locked(cfg);
}

}  // namespace tnv
