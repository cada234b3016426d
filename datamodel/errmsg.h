// Error-message queues of servers, connections and cursors.
//
// Every failure is reported twice: as a result code (a row of the system
// error table, errtable.h) and as messages queued on the record concerned,
// which a client collects later through the ErrInfo operation. A record with
// a queue begins with an ErrMsgHeader: its keep flag, then the queue head
// (oldest message first). While the keep flag is 0, the next message queued
// by SetTNVErrorMsg first empties the queue; otherwise messages accumulate.
//
// ErrMsgCreate and FlushErrorMsgQ are supplied by each back end under these
// names (the agent points SQLSTATE into its table, the bridge owns a copy);
// SetTNVErrorMsg calls them, so a program that uses it must define both.
//
// Threads: a queue is changed by the thread that works on its record; a
// server record's queue is guarded by that record's own mutex.
#pragma once

#include <cstdint>

#include "datamodel/errtable.h"
#include "datamodel/records.h"

namespace tnv {

struct ErrMsgHeader {
    int32_t keep;
    ErrMsg *queue;
};

// Appends message at the tail of the record's queue (its next pointer is
// left as the caller set it). A null record or message changes nothing.
void QErrorMsg(void *record, ErrMsg *message);
// Queues the message of table code on record (see the keep flag above). A
// message that cannot be built is dropped.
void SetTNVErrorMsg(void *record, int32_t code);

// Supplied by the back end.
ErrMsg *ErrMsgCreate(int32_t code);
void FlushErrorMsgQ(void *record);

}  // namespace tnv
