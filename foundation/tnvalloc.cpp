// Never-failing allocators: callers never test their results, so exhaustion
// is fatal here, after one log line.
#include "foundation/tnvalloc.h"

#include <cstdlib>
#include <cstring>

#include "foundation/tnvlog.h"

namespace tnv {

__attribute__((weak)) void terminate(int status) { exit(status); }

namespace {

[[noreturn]] void out_of_memory(const char *text) {
    logit(LOG_LVL_ERROR, "utalloc", __LINE__, "%s", text);
    terminate(1);
    abort();  // an overriding terminate returned: still never hand out NULL
}

}  // namespace

void *s_alloc(size_t count, size_t size) {
    if (count == 0 || size == 0) count = size = 1;
    void *p = calloc(count, size);
    if (!p) out_of_memory("s_alloc: out of memory");
    return p;
}

void *s_realloc(void *ptr, size_t size) {
    // realloc(p, 0) may free p and return NULL, which would read as
    // exhaustion; keep a one-byte block instead.
    if (size == 0) size = 1;
    void *p = realloc(ptr, size);
    if (!p) out_of_memory("s_realloc: out of memory");
    return p;
}

char *s_strdup(const char *s) {
    size_t n = strlen(s) + 1;
    char *p = static_cast<char *>(s_alloc(n, 1));
    memcpy(p, s, n);
    return p;
}

}  // namespace tnv
