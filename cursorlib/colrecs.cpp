// Release and filling of the analysis entries.
#include "cursorlib/colrecs.h"

#include <cstdlib>
#include <cstring>

namespace tnv {

void TableDescDestroy(void *td)
{
    TableDesc *t = static_cast<TableDesc *>(td);
    if (!t)
        return;
    std::free(t->qualifier);
    std::free(t->owner);
    std::free(t->table);
    std::free(t->correlation);
    t->qualifier = t->owner = t->table = t->correlation = nullptr;
}

void scr_setname(char *dst, int size, const char *src, int32_t len)
{
    if (!src)
        src = "";
    size_t n = len < 0 ? std::strlen(src) : static_cast<size_t>(len);
    if (n > static_cast<size_t>(size - 1))
        n = static_cast<size_t>(size - 1);
    std::memcpy(dst, src, n);
    dst[n] = '\0';
}

}  // namespace tnv
