// Analysis of arbitrary statement text: parse, flags, entries and every
// edit must end without a crash, a hang or a leak, whatever the bytes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "cursorlib/scr.h"
#include "datamodel/alist.h"

using namespace tnv;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size > 16384)
        return 0;
    std::string sql(reinterpret_cast<const char *>(data), size);
    SCR r;
    SCR_Init(&r);
    int keepq = size & 1;
    if (SCR_AnalyseSQL(&r, sql.c_str(), 0, keepq) == 0 && r.kind == 69) {
        alist *al = nullptr;
        if (SCR_TablesGet(&r, &al, keepq) == 0) {
            // The names as the catalog calls and comparisons take them.
            for (uint32_t i = 0; i < al->count; ++i) {
                auto *t = static_cast<TableDesc *>(alist_At(al, i));
                std::free(scr_IdentUnquote(t->table, '"'));
                DBIdentMatch(t->table, t->owner, '"', 1, 2, keepq);
            }
            alist_Dealloc(&al, TableDescDestroy);
        }
        if (SCR_SelectColsGet(&r, &al) == 0)
            alist_Dealloc(&al, nullptr);
        if (SCR_OrderingColsGet(&r, &al) == 0) {
            SCR_RelabelNumericOrdrCols(&r, al);
            alist_Dealloc(&al, nullptr);
        }
        SCR_InvertSortOrder(&r);
        SCR_TagWhereClause(&r);
        SCR_TagOrderByClause(&r);
        SCR_TagSelectList(&r);
        SCR_SelectColsGet(&r, &al);
        if (al)
            alist_Dealloc(&al, nullptr);
    }
    SCR_Destroy(&r);
    return 0;
}
