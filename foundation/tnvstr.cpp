// Text utilities, file names and the private environment copy.
#include "foundation/tnvstr.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>

#include "foundation/tnvalloc.h"

extern char **environ;

namespace tnv {

namespace {

int up(char c) { return toupper(static_cast<unsigned char>(c)); }
bool space(char c) { return isspace(static_cast<unsigned char>(c)) != 0; }

// Heap copy of n bytes plus a terminator; NULL when memory is short.
char *copy_n(const char *s, size_t n) {
    char *p = static_cast<char *>(malloc(n + 1));
    if (!p) return nullptr;
    if (n) memcpy(p, s, n);
    p[n] = '\0';
    return p;
}

size_t text_length(const char *s, int len) {
    if (!s) return 0;
    return len < 0 ? strlen(s) : strnlen(s, static_cast<size_t>(len));
}

}  // namespace

int stricmp(const char *a, const char *b) {
    for (; *a; a++, b++) {
        int d = up(*a) - up(*b);
        if (d) return d;
    }
    return *b ? -1 : 0;
}

int strnicmp(const char *a, const char *b, size_t n) {
    for (size_t i = 0; i < n; i++) {
        if (!a[i]) return b[i] ? -1 : 0;
        int d = up(a[i]) - up(b[i]);
        if (d) return d;
    }
    return 0;
}

char *strindex(const char *s, const char *sub) {
    size_t n = strlen(sub);
    if (n == 0) return const_cast<char *>(s + strlen(s));
    for (const char *p = s; *p; p++)
        if (strnicmp(sub, p, n) == 0) return const_cast<char *>(p);
    return nullptr;
}

char *strexpect(const char *keyword, const char *s) {
    while (space(*s)) s++;
    size_t n = strlen(keyword);
    for (size_t i = 0; i < n; i++)
        if (!s[i] || up(s[i]) != up(keyword[i])) return nullptr;
    s += n;
    if (!*s) return const_cast<char *>(s);
    if (!space(*s)) return nullptr;
    while (space(*s)) s++;
    return const_cast<char *>(s);
}

char *strupr(char *s) {
    for (char *p = s; *p; p++) *p = static_cast<char>(up(*p));
    return s;
}

char *strlwr(char *s) {
    for (char *p = s; *p; p++) *p = static_cast<char>(tolower(static_cast<unsigned char>(*p)));
    return s;
}

char *ltrim(char *s) {
    while (space(*s)) s++;
    return s;
}

const char *ltrim(const char *s) {
    while (space(*s)) s++;
    return s;
}

char *rtrim(char *s) {
    if (!s) return nullptr;
    size_t n = strlen(s);
    while (n > 0 && space(s[n - 1])) n--;
    s[n] = '\0';
    return n ? s + n - 1 : nullptr;
}

char *stpcpy(char *dst, const char *src) {
    size_t n = strlen(src);
    memcpy(dst, src, n + 1);
    return dst + n;
}

int StrCopyIn(char **dst, const char *src, int len) {
    if (!src) {
        *dst = copy_n("", 0);
        return 0;
    }
    *dst = copy_n(src, len < 0 ? strlen(src) : static_cast<size_t>(len));
    return 0;
}

// Heap copy of the n bytes at s with every doubled q made single again.
char *copy_undoubled(const char *s, size_t n, char q) {
    char *p = static_cast<char *>(malloc(n + 1));
    if (!p) return nullptr;
    size_t o = 0;
    for (size_t i = 0; i < n; i++) {
        p[o++] = s[i];
        if (s[i] == q && i + 1 < n && s[i + 1] == q) i++;
    }
    p[o] = '\0';
    return p;
}

int StrCopyInUQ(char **dst, const char *src, int len) {
    if (!src) return StrCopyIn(dst, src, len);
    size_t n = len < 0 ? strlen(src) : static_cast<size_t>(len);
    if (n >= 2 && (src[0] == '\'' || src[0] == '"') && src[n - 1] == src[0]) {
        *dst = copy_undoubled(src + 1, n - 2, src[0]);
        return 0;
    }
    *dst = copy_n(src, n);
    return 0;
}

// The quote character inside is doubled, so the quoted text ends only where
// it was meant to.
char *strquote(const char *s, int len, char q) {
    size_t n = text_length(s, len);
    if (q == ' ') return copy_n(s ? s : "", n);
    size_t inner = 0;
    for (size_t i = 0; i < n; i++) inner += s[i] == q ? 2 : 1;
    char *p = static_cast<char *>(malloc(inner + 3));
    if (!p) return nullptr;
    size_t o = 0;
    p[o++] = q;
    for (size_t i = 0; i < n; i++) {
        p[o++] = s[i];
        if (s[i] == q) p[o++] = q;
    }
    p[o++] = q;
    p[o] = '\0';
    return p;
}

char *strunquote(const char *s, int len, char q) {
    size_t n = text_length(s, len);
    if (!s) return copy_n("", 0);
    if (q != ' ' && n >= 2 && s[0] == q && s[n - 1] == q) return copy_undoubled(s + 1, n - 2, q);
    return copy_n(s, n);
}

char *strinsert(char *buf, const char *s) {
    size_t n = strlen(s);
    memmove(buf + n, buf, strlen(buf) + 1);
    memcpy(buf, s, n);
    return buf;
}

char *quotelist(const char *list) {
    if (!list || !*list) return copy_n("", 0);
    if (*list == '%') return copy_n("%", 1);
    std::string out;
    const char *p = list;
    for (;;) {
        while (space(*p)) p++;
        const char *start = p;
        while (*p && *p != ',') p++;
        const char *end = p;
        while (end > start && space(end[-1])) end--;
        if (!out.empty()) out += ',';
        // A quote inside an entry is doubled: the entry stays one SQL value
        // whatever it holds.
        out += '\'';
        for (const char *c = start; c < end; c++) {
            out += *c;
            if (*c == '\'') out += '\'';
        }
        out += '\'';
        if (!*p) break;
        p++;
    }
    return copy_n(out.data(), out.size());
}

int cslnumentries(const char *list) {
    if (!list || !*list) return 0;
    int n = 1;
    for (const char *p = list; *p; p++)
        if (*p == ',') n++;
    return n;
}

char *cslentry(const char *list, int n) {
    if (!list || !*list || n <= 0) return nullptr;
    const char *p = list;
    for (int i = 1; i < n; i++) {
        p = strchr(p, ',');
        if (!p) return nullptr;
        p++;
    }
    while (space(*p)) p++;
    const char *end = strchr(p, ',');
    if (!end) end = p + strlen(p);
    while (end > p && space(end[-1])) end--;
    size_t len = static_cast<size_t>(end - p);
    char *r = static_cast<char *>(s_alloc(len + 1, 1));
    memcpy(r, p, len);
    return r;
}

int csllookup(const char *list, const char *name) {
    if (!list || !name || !*list) return 0;
    size_t n = strlen(name);
    const char *p = list;
    for (int i = 1;; i++) {
        while (space(*p)) p++;
        if (strncmp(p, name, n) == 0 && (p[n] == ',' || p[n] == '\0')) return i;
        p = strchr(p, ',');
        if (!p) return 0;
        p++;
    }
}

char *fnqualify(const char *path) {
    struct stat st;
    if (!path || stat(path, &st) != 0) return nullptr;
    char resolved[PATH_MAX];
    std::string result;
    if (S_ISDIR(st.st_mode)) {
        if (!realpath(path, resolved)) return nullptr;
        result = resolved;
    } else {
        // Resolve only the directory: the file keeps the name it was given,
        // even when it is a symbolic link.
        const char *slash = strrchr(path, '/');
        std::string dir = slash ? std::string(path, static_cast<size_t>(slash - path) + 1) + "." : ".";
        if (!realpath(dir.c_str(), resolved)) return nullptr;
        result = resolved;
        if (result.empty() || result.back() != '/') result += '/';
        result += slash ? slash + 1 : path;
    }
    if (result.size() >= TNV_MAXPATH) return nullptr;
    return copy_n(result.data(), result.size());
}

char *fnsearch(const char *name, const char *dirlist) {
    static thread_local char buf[TNV_MAXPATH];
    if (!name || !dirlist) return nullptr;
    size_t nlen = strlen(name);
    const char *p = dirlist;
    for (;;) {
        const char *end = strchr(p, ':');
        size_t dlen = end ? static_cast<size_t>(end - p) : strlen(p);
        // A candidate that does not fit is refused rather than cut: a cut
        // name could name some other file.
        if (dlen + 1 + nlen < sizeof buf) {
            memcpy(buf, p, dlen);
            buf[dlen] = '/';
            memcpy(buf + dlen + 1, name, nlen + 1);
            if (access(buf, F_OK) == 0) return buf;
        }
        if (!end) return nullptr;
        p = end + 1;
    }
}

char *setext(const char *name, const char *ext, int mode) {
    static thread_local char buf[TNV_MAXPATH];
    if (!name) return nullptr;
    if (!ext) ext = "";
    const char *comp = strrchr(name, '/');
    comp = comp ? comp + 1 : name;
    const char *dot = strrchr(comp, '.');
    if (dot == comp) dot = nullptr;  // a hidden-file name has no extension
    size_t stem = dot ? static_cast<size_t>(dot - name) : strlen(name);
    bool add = mode == 1 || (mode == 2 && !dot);
    if (mode == 2 && dot) stem = strlen(name);
    size_t elen = add ? strlen(ext) + 1 : 0;
    if (stem + elen >= sizeof buf) return nullptr;
    memcpy(buf, name, stem);
    if (add) {
        buf[stem] = '.';
        memcpy(buf + stem + 1, ext, elen - 1);
    }
    buf[stem + elen] = '\0';
    return buf;
}

char *fntodos(char *buf) {
    for (char *p = buf; *p; p++)
        if (*p == '/') *p = '\\';
    return buf;
}

char *fnundos(char *buf) {
    for (char *p = buf; *p; p++)
        if (*p == '\\') *p = '/';
    return buf;
}

int getLine(FILE *stream, char **line, size_t *size) {
    char *buf = *line;
    size_t cap = buf ? *size : 0;
    size_t n = 0;
    auto fail = [&]() {
        free(buf);
        *line = nullptr;
        *size = 0;
        return 0;
    };
    if (!buf || cap == 0) {
        cap = 80;
        buf = static_cast<char *>(malloc(cap));
        if (!buf) return fail();
    }
    int c;
    while ((c = getc(stream)) != EOF) {
        if (n + 2 > cap) {
            char *nb = static_cast<char *>(realloc(buf, cap + 80));
            if (!nb) return fail();
            buf = nb;
            cap += 80;
        }
        buf[n++] = static_cast<char>(c);
        if (c == '\n') break;
    }
    if (ferror(stream) || n == 0) return fail();
    buf[n] = '\0';
    *line = buf;
    *size = cap;
    return 1;
}

namespace {

// The environment array we made and the strings we put into it. libc may
// edit the array behind our back: unsetenv shifts it in place, setenv may
// store its own strings into it or replace the array. So the count is taken
// from the array on every call, and only strings we made are ever freed.
char **env_array = nullptr;
size_t env_cap = 0;
char **env_owned = nullptr;  // our strings, unordered, env_owned_count of them
size_t env_owned_count = 0;
size_t env_owned_cap = 0;

bool owned(const char *p, size_t *at) {
    for (size_t i = 0; i < env_owned_count; i++)
        if (env_owned[i] == p) {
            if (at) *at = i;
            return true;
        }
    return false;
}

bool remember(char *p) {
    if (env_owned_count == env_owned_cap) {
        size_t cap = env_owned_cap + 32;
        char **arr = static_cast<char **>(realloc(env_owned, cap * sizeof(char *)));
        if (!arr) return false;
        env_owned = arr;
        env_owned_cap = cap;
    }
    env_owned[env_owned_count++] = p;
    return true;
}

// Frees p when we made it; a string of libc or of the original environment
// stays.
void release(char *p) {
    size_t at;
    if (!owned(p, &at)) return;
    free(p);
    env_owned[at] = env_owned[--env_owned_count];
}

size_t env_length(char **arr) {
    size_t n = 0;
    while (arr && arr[n]) n++;
    return n;
}

// Copies the current environment into an array of our own, then drops the
// array and strings made before (the copy no longer refers to them).
bool adopt_environment() {
    size_t n = env_length(environ);
    size_t cap = n + 16;
    char **arr = static_cast<char **>(calloc(cap, sizeof(char *)));
    char **own = static_cast<char **>(calloc(cap, sizeof(char *)));
    if (!arr || !own) {
        free(arr);
        free(own);
        return false;
    }
    for (size_t i = 0; i < n; i++) {
        arr[i] = strdup(environ[i]);
        own[i] = arr[i];
        if (!arr[i]) {
            while (i > 0) free(arr[--i]);
            free(arr);
            free(own);
            return false;
        }
    }
    for (size_t i = 0; i < env_owned_count; i++) free(env_owned[i]);
    free(env_owned);
    free(env_array);
    env_owned = own;
    env_owned_count = n;
    env_owned_cap = cap;
    env_array = arr;
    env_cap = cap;
    environ = env_array;
    return true;
}

}  // namespace

int make_env(const char *name, const char *value) {
    // Copy on first use (and again if someone replaced environ since), so
    // that entries can be freed when they are replaced or removed.
    if (!env_array || environ != env_array) {
        if (!adopt_environment()) return -1;
    }
    size_t env_count = env_length(env_array);
    size_t nlen = strlen(name);
    size_t at = env_count;
    for (size_t i = 0; i < env_count; i++) {
        if (strncmp(env_array[i], name, nlen) == 0 && env_array[i][nlen] == '=') {
            at = i;
            break;
        }
    }
    if (!value || !*value) {
        if (at == env_count) return 0;
        release(env_array[at]);
        memmove(env_array + at, env_array + at + 1, (env_count - at) * sizeof(char *));
        return 0;
    }
    char entry[1024];
    snprintf(entry, sizeof entry, "%s=%s", name, value);
    char *copy = strdup(entry);
    if (!copy) return -1;
    if (!remember(copy)) {
        free(copy);
        return -1;
    }
    if (at < env_count) {
        release(env_array[at]);
        env_array[at] = copy;
        return 0;
    }
    if (env_count + 1 >= env_cap) {
        char **arr = static_cast<char **>(realloc(env_array, (env_cap + 16) * sizeof(char *)));
        if (!arr) {
            release(copy);
            return -1;
        }
        env_array = arr;
        env_cap += 16;
        environ = env_array;
    }
    env_array[env_count++] = copy;
    env_array[env_count] = nullptr;
    return 0;
}

}  // namespace tnv
