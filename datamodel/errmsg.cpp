// Error-message queues: appending and queuing by table code. Building and
// flushing messages is the back end's (ErrMsgCreate, FlushErrorMsgQ).
#include "datamodel/errmsg.h"

namespace tnv {

void QErrorMsg(void *record, ErrMsg *message)
{
    if (!record || !message)
        return;
    auto *h = static_cast<ErrMsgHeader *>(record);
    ErrMsg **tail = &h->queue;
    while (*tail)
        tail = &(*tail)->next;
    *tail = message;
}

void SetTNVErrorMsg(void *record, int32_t code)
{
    if (!record)
        return;
    auto *h = static_cast<ErrMsgHeader *>(record);
    if (h->keep == 0)
        FlushErrorMsgQ(record);
    QErrorMsg(record, ErrMsgCreate(code));
}

}  // namespace tnv
