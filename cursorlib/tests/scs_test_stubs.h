// What a test program over the cursor library supplies in place of a
// driver's globals: the three handle registries and an error queue whose
// messages come from the system error table. Include it in exactly one
// file of the test program.
#pragma once

#include <cstdio>
#include <cstdlib>

#include "cursorlib/scsframe.h"
#include "datamodel/errmsg.h"
#include "datamodel/errtable.h"

namespace tnv {

HandleRegistry srvHandles;
HandleRegistry conHandles;
HandleRegistry crsHandles;

ErrMsg *ErrMsgCreate(int32_t code)
{
    auto *m = static_cast<ErrMsg *>(std::calloc(1, sizeof(ErrMsg)));
    if (!m)
        return nullptr;
    if (const char *text = ErrTable_Message(code))
        std::snprintf(m->text, sizeof m->text, "%s", text);
    m->SQLSTATE = const_cast<char *>(ErrTable_SQLSTATE(code));
    return m;
}

void FlushErrorMsgQ(void *record)
{
    if (!record)
        return;
    auto *h = static_cast<ErrMsgHeader *>(record);
    while (ErrMsg *m = h->queue) {
        h->queue = m->next;
        std::free(m);
    }
}

// The registries a test's back end hands out its handles from, then the
// library's frame over the test's table; once per test program.
inline int ScsTestInit(DBI *drv)
{
    HandleInit(&srvHandles, HANDLE_TAG_SERVER);
    HandleInit(&conHandles, HANDLE_TAG_CONNECTION);
    HandleInit(&crsHandles, HANDLE_TAG_CURSOR);
    return SCs_InitDRV(drv);
}

}  // namespace tnv
