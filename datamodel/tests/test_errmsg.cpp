// Error-message queues with the keep flag off and on, and the system error
// table checked row by row against an independent copy of its rows.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <set>

#include "datamodel/errmsg.h"
#include "datamodel/errtable.h"

namespace tnv {

// This test program is the back end: it supplies the two queue operations
// the way the agent does (SQLSTATE points into the table).
ErrMsg *ErrMsgCreate(int32_t code)
{
    // Codes without a row, such as 78, give null before anything is allocated. This check also
    // means the text copied below comes from a row that exists.
    if (!ErrTable_HasRow(code))
        return nullptr;
    // The zeroed block matters twice: next starts as null, so a new message ends its queue, and
    // the last byte of text is already the terminator. It must come from the malloc family because
    // FlushErrorMsgQ releases it with free.
    auto *m = static_cast<ErrMsg *>(calloc(1, sizeof(ErrMsg)));
    if (!m)
        return nullptr;
    // strncpy adds no terminator when the source fills the limit. Copying at most size - 1 bytes
    // leaves the final zero from calloc in place, so a long message is cut short but still ends
    // properly.
    strncpy(m->text, ErrTable_Message(code), sizeof m->text - 1);
    // The pointer is borrowed from the table, not copied. The cast only fits the field's non-const
    // type: the string must not be written through or freed, and flushing a message leaves it
    // alone.
    m->SQLSTATE = const_cast<char *>(ErrTable_SQLSTATE(code));
    return m;
}

// Empties the queue of whatever record is passed and leaves its head null, so a second flush finds
// nothing to do. The record itself is not freed.
void FlushErrorMsgQ(void *record)
{
    if (!record)
        return;
    // The cast holds only when the ErrMsgHeader is the first member of the record, as it is in
    // Record below.
    auto *h = static_cast<ErrMsgHeader *>(record);
    // Pops from the head until the queue is empty. The head moves on to next before the free,
    // since next lives inside the block being released.
    while (ErrMsg *m = h->queue) {
        h->queue = m->next;
        free(m);
    }
}

namespace {

// The expected values for one code: the SQLSTATE and the message text, both compared as strings.
struct Row { int code; const char *state; const char *text; };
// Codes rise but are not contiguous: 78, 152 and 154 to 157 have no row. The code is the only key,
// because SQLSTATEs repeat: 01004 belongs to 19 and 109, and 08004 to 53, 158 and 159. A row added
// to or removed from the table needs the same change here, and in the count that EveryRow expects.
const Row kRows[] = {
    {1, "IM001", "Driver does not support this function"},
    {2, "IM002", "Data source not found and no default driver specified"},
    {3, "IM003", "Driver specified by data source could not be loaded"},
    {4, "IM004", "Driver's SQLAllocEnv failed"},
    {5, "IM005", "Driver's SQLAllocConnect failed"},
    {6, "IM006", "Driver's SQLSetConnectOption failed"},
    {7, "IM007", "No data source specified"},
    {8, "IM009", "Unable to load translation DLL"},
    {9, "42S01", "Base table or view already exists"},
    {10, "42S02", "Table or view not found"},
    {11, "42S11", "Index already exists"},
    {12, "42S12", "Index not found"},
    {13, "42S21", "Column already exists"},
    {14, "42S22", "Column not found"},
    {15, "S1000", "General error"},
    {16, "S1001", "Memory allocation failure"},
    {17, "S1002", "Invalid column number"},
    {18, "S1003", "Program type out of range"},
    {19, "01004", "Data was truncated"},
    {20, "S1008", "Operation cancelled"},
    {21, "S1009", "Invalid argument value"},
    {22, "S1010", "Function sequence error"},
    {23, "S1012", "Invalid transaction operation code"},
    {24, "S1015", "No cursor name available"},
    {25, "S1090", "Invalid string or buffer length"},
    {26, "S1091", "Descriptor type out of range"},
    {27, "S1092", "Option type out of range"},
    {28, "S1093", "Invalid parameter number"},
    {29, "S1094", "Invalid scale value"},
    {30, "S1095", "Function type out of range"},
    {31, "S1096", "Information type out of range"},
    {32, "S1098", "Scope type out of range"},
    {33, "S1099", "Nullable type out of range"},
    {34, "S1100", "Uniqueness option type out of range"},
    {35, "S1101", "Accuracy option type out of range"},
    {36, "S1102", "Table type out of range"},
    {37, "S1103", "Direction option out of range"},
    {38, "S1106", "Fetch type out of range"},
    {39, "S1107", "Row value out of range"},
    {40, "S1108", "Concurrency option out of range"},
    {41, "S1109", "Invalid cursor position"},
    {42, "S1110", "Invalid driver completion"},
    {43, "S1C00", "Driver not capable"},
    {44, "S1DE0", "No data at execution values pending"},
    {45, "S1T00", "Timeout expired"},
    {46, "01006", "Privilege not revoked"},
    {47, "01S00", "Invalid connection string attribute"},
    {48, "07001", "Wrong number of parameters"},
    {49, "07006", "Restricted datatype attribute violation"},
    {50, "08001", "Unable to connect to data source"},
    {51, "08002", "Connection in use"},
    {52, "08003", "Connection not open"},
    {53, "08004", "Connection rejected by data source"},
    {54, "08S01", "Communication link failure"},
    {55, "21S01", "Insert value list does not match column list"},
    {56, "21S02", "Degree of derived table does not match column list"},
    {57, "22001", "String data right truncation"},
    {58, "22003", "Numeric value out of range"},
    {59, "22005", "Error in assignment"},
    {60, "22008", "Date overflow"},
    {61, "22012", "Division by zero"},
    {62, "22026", "String length mismatch"},
    {63, "23000", "Integrity violation"},
    {64, "24000", "Invalid cursor state"},
    {65, "25000", "Invalid transaction state"},
    {66, "28000", "Invalid authorization specification"},
    {67, "34000", "Invalid cursor name"},
    {68, "37000", "Syntax error or access"},
    {69, "3C000", "Duplicate cursor name"},
    {70, "40001", "Serialization failure"},
    {71, "42000", "Access violation"},
    {72, "70100", "Operation aborted"},
    {73, "IM901", "No more results"},
    {74, "IM902", "Datasource completed operation with warning"},
    {75, "01S02", "Option Value Changed"},
    {76, "IM903", "Client Installation Problem Detected. ReInstall."},
    {77, "IM904", "Specified Dynamic Interface Library Unavailable"},
    {79, "01S05", "SQLCancel closed the statement"},
    {80, "IM906", "Agent has output parameter values"},
    {81, "01S01", "Error in row"},
    {82, "IM907", "No data found"},
    {83, "IM908", "Invalid keyset size"},
    {84, "IM909", "No key columns found for table referenced by scrollable cursor."},
    {85, "IM910", "Attempt to fetch before start of result set."},
    {86, "IM911", "Attempt to fetch beyond end of result set."},
    {87, "IM912", "Result set was created by a join condition."},
    {88, "IM913", "SELECT statement contains a GROUP BY clause."},
    {89, "IM914", "SELECT statement contains a UNION clause."},
    {90, "IM915", "Result set was not generated by a SELECT statement."},
    {91, "01S03", "No rows updated or deleted."},
    {92, "01S04", "More than one row updated or deleted."},
    {93, "S1011", "Operation invalid at this time."},
    {94, "S1111", "Invalid bookmark value."},
    {95, "IM916", "Only SELECT statements are allowed during a read-only connection."},
    {96, "IM917", "Parameter arrays are not supported with positioned requests."},
    {97, "IM918", "Duplicate table name. Require owner qualifier to resolve."},
    {98, "IM921", "Connection is busy with results for another hstmt."},
    {99, "IM919", "Ordering on an expression is not supported."},
    {100, "07009", "Invalid descriptor index"},
    {101, "IM920", "Too many updates by other users occurred whilst fetching keyset."},
    {102, "IM922", "Agent needs DATA_AT_EXEC data."},
    {103, "IM923", "SELECT statement contains a scalar aggregate."},
    {104, "01S07", "Fractional truncation"},
    {105, "01000", "General warning"},
    {106, "01001", "Cursor operation conflict"},
    {107, "01002", "Disconnect error"},
    {108, "01003", "NULL value eliminated in set function"},
    {109, "01004", "String data, right truncated"},
    {110, "01007", "Privilege not granted"},
    {111, "01S06", "Attempt to fetch before the resultset returned the first rowset"},
    {112, "01S08", "Error saving File DSN"},
    {113, "01S09", "Invalid keyword"},
    {114, "07002", "COUNT field incorrect"},
    {115, "07005", "Prepared statement not a cursor-specification"},
    {116, "07S01", "Invalid use of default parameter"},
    {117, "08007", "Connection failure during transaction"},
    {118, "22002", "Indicator variable required but not supplied"},
    {119, "22007", "Invalid datetime format"},
    {120, "22015", "Interval field overflow"},
    {121, "22018", "Invalid character value for cast specification"},
    {122, "22019", "Invalid escape character"},
    {123, "22025", "Invalid escape sequence"},
    {124, "25S01", "Transaction state"},
    {125, "25S02", "Transaction is still active"},
    {126, "25S03", "Transaction is rolled back"},
    {127, "3D000", "Invalid catalog name"},
    {128, "3F000", "Invalid schema name"},
    {129, "40003", "Statement completion unknown"},
    {130, "S1013", "Memory management error"},
    {131, "S1014", "Limit on the number of handles exceeded"},
    {132, "S1016", "Cannot modify an implementation row descriptor"},
    {133, "S1017", "Invalid use of an automatically allocated descriptor handle"},
    {134, "S1018", "Server declined cancel request"},
    {135, "S1019", "Non-character and non-binary data sent in pieces"},
    {136, "S1020", "Attempt to concatenate a NULL value"},
    {137, "S1021", "Inconsistent descriptor information"},
    {138, "S1024", "Invalid Attribute value"},
    {139, "S1097", "Column type out of range"},
    {140, "S1104", "Invalid precision or scale value"},
    {141, "S1T01", "Connection timeout expired"},
    {142, "IM008", "Dialog failed"},
    {143, "IM010", "Data source name too long"},
    {144, "IM011", "Driver name too long"},
    {145, "IM012", "DRIVER keyword syntax error"},
    {146, "IM013", "Trace file error"},
    {147, "IM014", "Invalid name of File DSN"},
    {148, "IM015", "Corrupt file data source"},
    {149, "IM924", "Bulk operations are not supported on this cursor type"},
    {150, "IM925", "Bookmark refers to row outside the current rowset"},
    {151, "IM926", "Check that the table TNVRVC exists"},
    {153, "IM928", "Outer joins on a scrollable cursor require a static cursor"},
    {158, "08004", "Application access is denied"},
    {159, "08004", "Exceeded maximum number of allowed connections"},
    {160, "IM929", "SQLMoreResults on a scrollable cursor requires a static or forward-only cursor"},
    {161, "IM930", "SQLMoreResults on a scrollable cursor requires read-only concurrency"},
    {162, "S1000", "Only DDL and DML command can be executed"},
    {163, "S1004", "SQL data type out of range"},
    {164, "IM931", "Invalid character in hex literal"},
    {165, "42000", "Statement(s) could not be prepared"},
};

// Checks the table in both directions: each row listed above must be found with its exact strings,
// and each code in the scanned range that is not listed must be refused. An extra row in the table
// therefore fails as surely as a missing one.
TEST(ErrTable, EveryRow)
{
    // Collects the listed codes, both to count the distinct ones and to tell the second loop which
    // codes to skip.
    std::set<int> seen;
    for (const Row &r : kRows) {
        seen.insert(r.code);
        // EXPECT_STREQ accepts a null pointer and reports a mismatch, so a missing row fails with
        // its code printed instead of crashing the run.
        EXPECT_STREQ(ErrTable_SQLSTATE(r.code), r.state) << r.code;
        EXPECT_STREQ(ErrTable_Message(r.code), r.text) << r.code;
    }
    // Codes 1 to 165 less the six gaps make 159. A code listed twice would shrink the set and fail
    // here.
    EXPECT_EQ(seen.size(), 159u);
    // Starts at -1 and ends one past the highest code, so negative, zero, the gaps inside the
    // range and the first code beyond it are all tried.
    for (int code = -1; code <= TNV_ERR_MAXCODE + 1; code++) {
        if (seen.count(code))
            continue;
        EXPECT_FALSE(ErrTable_HasRow(code)) << code;
        EXPECT_EQ(ErrTable_SQLSTATE(code), nullptr);
    }
    // Ties the named constant to its row by text, the same string as code 151 above.
    EXPECT_STREQ(ErrTable_Message(TNV_ERR_RVC_TABLE), "Check that the table TNVRVC exists");
    // Checked at compile time: renumbering one of these constants stops the build rather than
    // failing a test.
    static_assert(TNV_ERR_GENERAL == 15 && TNV_ERR_MEMORY == 16 && TNV_ERR_INVALID_ARG == 21 && TNV_ERR_NOT_CAPABLE == 43);
}

// A sample owner of an error queue. The header has to stay first, because the queue functions get
// the record as a bare pointer and look for the header at its start.
struct Record {
    ErrMsgHeader hdr;
    int32_t other;
};

// Queues the same two errors with the flag at 0 and at 1. With 0 the second error replaces the
// first; with 1 both stay, in the order they were raised.
TEST(ErrQueue, KeepFlag)
{
    for (int keep : {0, 1}) {
        // The inner braces set the keep flag and then an empty queue, so each pass starts with no
        // messages.
        Record rec{{keep, nullptr}, 0};
        SetTNVErrorMsg(&rec, TNV_ERR_GENERAL);
        SetTNVErrorMsg(&rec, TNV_ERR_INVALID_ARG);
        if (keep)
            SetTNVErrorMsg(&rec, 78);  // no row: nothing is queued
        // An ASSERT, because the lines below dereference the head; a null queue ends the test
        // here.
        ASSERT_NE(rec.hdr.queue, nullptr);
        if (keep == 0) {
            // Only the later error, code 21 with S1009, is left, and nothing follows it.
            EXPECT_STREQ(rec.hdr.queue->SQLSTATE, "S1009");
            EXPECT_EQ(rec.hdr.queue->next, nullptr);
        } else {
            // The first error, code 15 with S1000, stays at the head and the second is linked
            // behind it. The null after that shows that code 78 added no third entry.
            EXPECT_STREQ(rec.hdr.queue->SQLSTATE, "S1000");
            ASSERT_NE(rec.hdr.queue->next, nullptr);
            EXPECT_STREQ(rec.hdr.queue->next->text, "Invalid argument value");
            EXPECT_EQ(rec.hdr.queue->next->next, nullptr);
        }
        // The record is on the stack but its messages are on the heap, so the flush has to come
        // before the record goes out of scope.
        FlushErrorMsgQ(&rec);
        EXPECT_EQ(rec.hdr.queue, nullptr);
    }
    // With no record there is nowhere to queue the error; the call only has to return.
    SetTNVErrorMsg(nullptr, TNV_ERR_GENERAL);
    Record rec{{1, nullptr}, 0};
    // A null message, or a null record, must be ignored even with the keep flag on. The queue
    // stays empty, so this record needs no flush.
    QErrorMsg(&rec, nullptr);
    QErrorMsg(nullptr, nullptr);
    EXPECT_EQ(rec.hdr.queue, nullptr);
}

}  // namespace
}  // namespace tnv
