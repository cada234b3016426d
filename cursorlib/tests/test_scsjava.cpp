// The Java entry points of the cursor library over a small back end of
// this test's own, which returns long values of the library's long types
// (the ODBC back end fetches its long columns as counted types, which are
// never held back): a static cursor's rowset holds a 70,000-byte value, a
// 100-byte one and a long wide value; prepare, execute and the procedure's
// output values run through the real library.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "cursorlib/scsframe.h"
#include "cursorlib/scsjava.h"
#include "cursorlib/tests/scs_test_stubs.h"
#include "datamodel/dataset.h"
#include "datamodel/errmsg.h"
#include "datamodel/errtable.h"

using namespace tnv;

namespace {

// Runs the Java entry points of the cursor library against a small back end whose slots are the
// functions below. The suite installs their table once through ScsTestInit, and each test then
// calls through drv.ops, so a call passes through the library before it reaches a slot. Slots and
// tests share the library's handle tables, and the slots log into calls and sets, which tests
// clear and compare to see what got through. A cursor must be prepared and executed before its
// rowset is fetched, and the long values held back from that rowset are read last, from the
// cursor.
struct TServer {
    ServerCommon common;
};
struct TConn {
    ConnCommon common;
};
// The common part stays first, because the library reaches the object through the handle as its
// common type, as the tests do with ConnCommon. TCursor_ zeroes the whole object, so a new cursor
// starts with type 0 and no rows served.
struct TCursor {
    CursorCommon common;
    ScsState scs;
    int32_t served;   // rows of the result handed out since the execute
};

// The long values are sized to need several pieces: 70,000 bytes in pieces of 32,768 take three,
// and 61,000 wide characters in pieces of 20,000 take four. The 100-byte value stays in the
// rowset.
constexpr uint32_t LONG_BYTES = 70000, SHORT_BYTES = 100, WIDE_CHARS = 61000;
constexpr int32_t RESULT_ROWS = 3;
constexpr int32_t MAX_ROWSET = 50;   // the back end lowers larger rowsets to this
std::vector<int> calls;              // slots reached, in order
std::vector<uint32_t> sets;          // SetDrvParameter identifiers, in order
// Raised by TCursor_ and lowered by TEndCursor, so a test can compare it before and after a
// failing call to find a cursor left open.
int openCursors = 0;

TCursor *Cur(handle_t h) { return static_cast<TCursor *>(HandleValidate(&crsHandles, h)); }

// The pattern depends on the position, so a misplaced piece shows: offset 32768 has remainder 8
// and must hold 'i', where a repeated first piece would bring 'a'. The wide values run from 0x3b1
// to 0x3c4, so none of them fits in one byte.
char LongChar(uint32_t i) { return static_cast<char>('a' + i % 26); }
wchar_t WideChar(uint32_t i) { return static_cast<wchar_t>(0x3b1 + i % 20); }

// Only the rowset size and the row count of a cursor are answered. Since the rowset size comes
// from what SetParam stored, the library reads back the lowered value and not the one asked for.
int GetParam(handle_t h, uint32_t id, void *buffer, int32_t, int16_t *retlen)
{
    // The handle is looked up as a cursor only when the identifier's class says it is one. With
    // any other class c stays null and the call ends in TNV_ERR_NOT_CAPABLE.
    TCursor *c = DrvParamClass(id) == DRVPARAM_CLASS_CURSOR ? Cur(h) : nullptr;
    int32_t v;
    if (c && id == SCS_PARAM_ROWSET_SIZE)
        v = c->scs.rowsetSize;
    else if (c && id == SCS_PARAM_ROW_COUNT)
        v = 7;
    else
        return TNV_ERR_NOT_CAPABLE;
    std::memcpy(buffer, &v, sizeof v);
    if (retlen)
        *retlen = 4;
    return TNV_OK;
}

// Both logs are written before the handle and the identifier are checked, so a refused call is
// recorded too.
int SetParam(handle_t h, uint32_t id, void *value)
{
    calls.push_back(1);
    sets.push_back(id);
    TCursor *c = Cur(h);
    if (!c)
        return TNV_ERR_INVALID_ARG;
    int32_t v = *static_cast<int32_t *>(value);
    switch (id) {
    case SCS_PARAM_CURSOR_TYPE: c->scs.cursorType = static_cast<uint32_t>(v); return TNV_OK;
    case SCS_PARAM_CONCURRENCY: c->scs.concurrency = v; return TNV_OK;
    case SCS_PARAM_ROWSET_SIZE:
        // A size above the limit is stored lowered and reported with TNV_ERR_OPTION_CHANGED: 80
        // becomes 50. The ExecuteJ test expects TNV_OK and 50 for this, so the code must not end
        // the execute.
        c->scs.rowsetSize = v > MAX_ROWSET ? MAX_ROWSET : v;
        return v > MAX_ROWSET ? TNV_ERR_OPTION_CHANGED : TNV_OK;
    default: return TNV_ERR_NOT_CAPABLE;
    }
}

int TServer_(Server *, handle_t *out)
{
    return HandleRegister(&srvHandles, out, std::calloc(1, sizeof(TServer)));
}

int TEndServer(handle_t h)
{
    // The object is fetched before the handle is unregistered, since afterwards the handle no
    // longer leads to the memory that has to be freed.
    void *s = HandleValidate(&srvHandles, h);
    HandleUnregister(&srvHandles, h);
    std::free(s);
    return TNV_OK;
}

int TConnect(handle_t, Connect *, handle_t *out)
{
    return HandleRegister(&conHandles, out, std::calloc(1, sizeof(TConn)));
}

int TEndConnect(handle_t h)
{
    auto *c = static_cast<TConn *>(HandleValidate(&conHandles, h));
    HandleUnregister(&conHandles, h);
    // Queued messages hang on the connection, so the queue is emptied while the object still
    // exists.
    FlushErrorMsgQ(c);
    std::free(c);
    return TNV_OK;
}

int TCursor_(handle_t, handle_t *out)
{
    openCursors++;
    return HandleRegister(&crsHandles, out, std::calloc(1, sizeof(TCursor)));
}

int TEndCursor(handle_t h)
{
    TCursor *c = Cur(h);
    if (!c)
        return TNV_ERR_INVALID_ARG;
    // Counted down only after the handle proved valid, so ending the same cursor twice cannot
    // upset the balance.
    openCursors--;
    HandleUnregister(&crsHandles, h);
    FlushErrorMsgQ(c);
    std::free(c);
    return TNV_OK;
}

// A statement naming "nosuch" fails as a server would refuse it.
int TPrepare(handle_t h, const char *sql)
{
    calls.push_back(11);
    TCursor *c = Cur(h);
    if (std::strstr(sql, "nosuch")) {
        // The message is queued on the cursor, yet the PrepareJ test looks for it on the
        // connection after the cursor has gone. The library has to carry it over before it ends
        // the cursor.
        SetTNVErrorMsg(c, TNV_ERR_SYNTAX);
        return TNV_ERR_SYNTAX;
    }
    c->common.flags |= CURSOR_PREPARED;
    return TNV_OK;
}

// The slot takes over the dataset: its contents are released first, then the heap block itself. A
// null dataset is accepted and ignored.
int TParameters(handle_t, Dataset *ds)
{
    if (ds) {
        Dataset_Done(ds);
        std::free(ds);
    }
    return TNV_OK;
}

int TExecute(handle_t h)
{
    calls.push_back(13);
    // A new execute starts the result again at its first row; without this, a second execute on
    // the same cursor would find no rows left.
    Cur(h)->served = 0;
    return TNV_OK;
}

// Builds a value of len units, counted in characters for the wide type and in bytes otherwise. One
// more zeroed unit ends the text but is not part of len. The block comes from calloc and passes to
// the cell that receives it.
void *LongValue(ctype_t type, uint32_t len)
{
    if (type == CTYPE_WLCHR) {
        auto *w = static_cast<wchar_t *>(std::calloc(len + 1, sizeof(wchar_t)));
        for (uint32_t i = 0; i < len; i++)
            w[i] = WideChar(i);
        return w;
    }
    auto *p = static_cast<char *>(std::calloc(len + 1, 1));
    for (uint32_t i = 0; i < len; i++)
        p[i] = LongChar(i);
    return p;
}

// Sets only the type and the size; both pointers stay null until Dataset_AllocColumns provides the
// storage. It must therefore run before a cell or an indicator is touched.
Coldata Column(ctype_t type, uint32_t precision) { return Coldata{type, Dataset_SizeCol(type, precision), nullptr, nullptr}; }

// The result (id, doc, wdoc): row 1 the long values, row 2 short ones, row
// 3 NULLs; 0 rows asked: the output values of a call (an integer, a fixed
// and a counted wide column).
int TFetch(handle_t h, uint16_t maxrows, Dataset *out)
{
    calls.push_back(19);
    TCursor *c = Cur(h);
    // Output values do not count as rows of the result, so this branch leaves served alone.
    if (maxrows == 0) {
        Dataset_Init(out, 3);
        out->ncols = 3;
        out->cols[0] = Column(CTYPE_SGN32, 4);
        out->cols[1] = Column(CTYPE_WCHR, 10);
        out->cols[2] = Column(CTYPE_WVCHR32, 12);
        Dataset_AllocColumns(out, 1);
        out->nrows = 1;
        return TNV_OK;
    }
    // What is left of the three rows, cut to maxrows. After two rows have been served a request
    // for 50 yields one, and the next request yields none.
    int32_t n = RESULT_ROWS - c->served;
    if (n > maxrows)
        n = maxrows;
    // The columns are described before the test for an empty result, so even a fetch without rows
    // tells the caller the layout.
    Dataset_Init(out, 3);
    out->ncols = 3;
    out->cols[0] = Column(CTYPE_SGN32, 4);
    out->cols[1] = Column(CTYPE_LCHR, 0);
    out->cols[2] = Column(CTYPE_WLCHR, 0);
    if (n <= 0)
        return TNV_OK;
    Dataset_AllocColumns(out, n);
    for (int32_t r = 0; r < n; r++) {
        // Counted from 0 over the whole result, while r counts within this fetch. The id column
        // therefore holds 0, 1 and 2.
        int32_t row = c->served + r;
        std::memcpy(Dataset_Cell(&out->cols[0], r), &row, 4);
        out->cols[0].ind[r] = IND_VALUE;
        // The last row gets only its id. Its long cells keep the indicators Dataset_AllocColumns
        // gave them, which the rowset test expects to read as IND_NULL.
        if (row == 2)
            continue;
        uint32_t len = row == 0 ? LONG_BYTES : SHORT_BYTES;
        *reinterpret_cast<c_lchr *>(Dataset_Cell(&out->cols[1], r)) =
            c_lchr{len, static_cast<char *>(LongValue(CTYPE_LCHR, len))};
        out->cols[1].ind[r] = IND_VALUE;
        uint32_t wlen = row == 0 ? WIDE_CHARS : 5;
        *reinterpret_cast<c_wlchr *>(Dataset_Cell(&out->cols[2], r)) =
            c_wlchr{wlen, static_cast<wchar_t *>(LongValue(CTYPE_WLCHR, wlen))};
        out->cols[2].ind[r] = IND_VALUE;
    }
    out->nrows = n;
    c->served += n;
    return TNV_OK;
}

// The descriptions are allocated with AllocColdesc and pass to the caller, who releases them with
// FreeColdesc.
int TDescribe(handle_t, uint16_t *count, Coldesc **descs)
{
    calls.push_back(15);
    *descs = AllocColdesc(3);
    *count = 3;
    const char *names[] = {"id", "doc", "wdoc"};
    const ctype_t types[] = {CTYPE_SGN32, CTYPE_LCHR, CTYPE_WLCHR};
    for (int i = 0; i < 3; i++) {
        std::snprintf((*descs)[i].label, sizeof(*descs)[i].label, "%s", names[i]);
        (*descs)[i].fetchType = types[i];
    }
    return TNV_OK;
}

int TDescribeParams(handle_t, uint16_t *count, Coldesc **descs)
{
    calls.push_back(16);
    *count = 0;
    *descs = nullptr;
    return TNV_OK;
}

// Succeeds without data and logs 40. That number alone tells the forward-only test that the call
// came through to the back end.
int TGetData(handle_t, int32_t, int32_t, uint32_t, void **data, uint32_t *length, ctype_t *, int32_t *)
{
    calls.push_back(40);
    *data = nullptr;
    *length = 0;
    return TNV_OK;
}

int TClose(handle_t) { return calls.push_back(20), TNV_OK; }

// Value initialisation leaves every slot not named here null, the Java entry points among them.
// Calls such as PrepareJ therefore work only once initialisation has pointed drv.ops at the
// library's own table.
DrvOps MakeOps()
{
    DrvOps t{};
    t.GetDrvParameter = GetParam;
    t.SetDrvParameter = SetParam;
    t.Server = TServer_;
    t.EndServer = TEndServer;
    t.Connect = TConnect;
    t.EndConnect = TEndConnect;
    t.Cursor = TCursor_;
    t.EndCursor = TEndCursor;
    t.Prepare = TPrepare;
    t.Parameters = TParameters;
    t.Execute = TExecute;
    t.DescribeColumns = TDescribe;
    t.DescribeParams = TDescribeParams;
    t.Fetch = TFetch;
    t.Close = TClose;
    t.GetData = TGetData;
    return t;
}

// The library keeps a pointer to the back end's table, not just its contents, so the table needs
// to live as long as the process.
DrvOps testOps = MakeOps();
DBI drv;

class Java : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        // Done once for the suite, because the first initialisation of a process decides which
        // table is kept.
        drv = DBI{DBI_MULTITHREAD, &testOps};
        ASSERT_EQ(ScsTestInit(&drv), TNV_OK);
    }

    void SetUp() override
    {
        Server a{};
        ASSERT_EQ(drv.ops->Server(&a, &server), TNV_OK);
        Connect c{};
        ASSERT_EQ(drv.ops->Connect(server, &c, &conn), TNV_OK);
        // Cleared after connecting, so the logs hold only what the test itself causes.
        calls.clear();
        sets.clear();
    }

    void TearDown() override
    {
        // The connection was opened on the server, so it ends first.
        EXPECT_EQ(drv.ops->EndConnect(conn), TNV_OK);
        EXPECT_EQ(drv.ops->EndServer(server), TNV_OK);
    }

    // A static read-only cursor whose rowset of rowset rows is fetched.
    handle_t Fetched(int32_t rowset, RowSet **rs)
    {
        handle_t h = 0;
        EXPECT_EQ(drv.ops->PrepareJ(conn, "select id, doc, wdoc from docs", SCS_READ_ONLY, SCS_STATIC, &h), TNV_OK);
        uint16_t nc = 0, np = 0;
        Coldesc *cols = nullptr, *params = nullptr;
        int32_t processed = -1;
        // The statement is null because PrepareJ has already prepared it. The rowset size goes in
        // by address and may come back lowered, but it is this function's own copy, so the
        // caller's value does not change.
        EXPECT_EQ(drv.ops->ExecuteJ(h, nullptr, nullptr, 0, nullptr, &rowset, &nc, &cols, &np, &params, &processed),
                  TNV_OK);
        FreeColdesc(cols, nc);
        FreeColdesc(params, np);
        int32_t fetched = 0, size = 0;
        EXPECT_EQ(drv.ops->ExtendedFetch2J(h, rs, 1, &fetched, &size, 2), TNV_OK);
        return h;
    }

    handle_t server = 0;
    handle_t conn = 0;
};

// Reads a long cell through c_lbin whatever its character type, relying on the long types sharing
// a layout of length and pointer. Column and row count from 0.
const c_lbin *LongCell(const RowSet *rs, uint16_t col, int32_t row)
{
    return reinterpret_cast<const c_lbin *>(Dataset_Cell(&rs->ds->cols[col], row));
}

// The rowset shows the value over the limit as held back and keeps the
// others; GetDataJ hands each held-back value out in pieces, starting
// again whenever it turns to another cell.
TEST_F(Java, HeldBackValuesComeInPieces)
{
    RowSet *rs = nullptr;
    handle_t h = Fetched(3, &rs);
    ASSERT_NE(rs, nullptr);
    ASSERT_EQ(rs->ds->nrows, 3);
    // Columns in the dataset count from 0 and those of GetDataJ from 1: doc is cols[1] here and
    // column 2 in the cases below.
    const indicator_t *doc = rs->ds->cols[1].ind, *wdoc = rs->ds->cols[2].ind;
    EXPECT_EQ(doc[0], IND_DEFERRED);
    EXPECT_EQ(LongCell(rs, 1, 0)->len, 0u);
    EXPECT_EQ(LongCell(rs, 1, 0)->data, nullptr);
    EXPECT_EQ(doc[1], IND_VALUE);
    EXPECT_EQ(LongCell(rs, 1, 1)->len, SHORT_BYTES);
    EXPECT_EQ(doc[2], IND_NULL);
    EXPECT_EQ(wdoc[0], IND_DEFERRED);
    EXPECT_EQ(wdoc[1], IND_VALUE);
    // Destroyed before any piece is read, which shows that held-back values belong to the cursor
    // and not to the rowset handed out.
    RS_Destroy(&rs);

    // Both fields are in bytes, for wide values too, and the remainder includes the piece being
    // delivered: 70000, then 70000 - 32768 = 37232, then 4464. A wide piece of 20,000 characters
    // is 80,000 bytes with a four-byte wchar_t.
    struct Piece {
        uint32_t length;
        int32_t remainder;
    };
    struct Case {
        const char *name;
        int32_t column, row;
        uint32_t pieceSize;
        int rc;
        std::vector<Piece> pieces;   // then one more call: remainder 0, no data
        ctype_t type;
    };
    // The order matters, as all cases share one cursor. The third returns to the cell of the first
    // after the wide cell was read, and must begin at 70000 again.
    const Case cases[] = {
        {"long characters", 2, 1, 32768, TNV_OK, {{32768, 70000}, {32768, 37232}, {4464, 4464}}, CTYPE_CHR},
        {"long wide characters, pieces of characters", 3, 1, 20000, TNV_OK,
         {{80000, 244000}, {80000, 164000}, {80000, 84000}, {4000, 4000}}, CTYPE_WCHR},
        {"the first cell again starts over", 2, 1, 60000, TNV_OK, {{60000, 70000}, {10000, 10000}}, CTYPE_CHR},
        {"a value that travelled in the rowset", 2, 2, 100, TNV_ERR_NO_DATA, {}, 0},
        {"a NULL", 2, 3, 100, TNV_ERR_NO_DATA, {}, 0},
        {"a column that is not long", 1, 1, 100, TNV_ERR_NO_DATA, {}, 0},
        {"column 0", 0, 1, 100, TNV_ERR_INVALID_ARG, {}, 0},
        {"beyond the columns", 4, 1, 100, TNV_ERR_INVALID_ARG, {}, 0},
        {"beyond the rows", 2, 4, 100, TNV_ERR_INVALID_ARG, {}, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::string bytes;
        // Runs once more than there are pieces, so the call after the last one is checked as well.
        for (size_t i = 0; i <= c.pieces.size(); i++) {
            // The outputs start with values no correct answer leaves in place, so an output the
            // library forgets to set makes the test fail.
            void *data = reinterpret_cast<void *>(1);
            uint32_t length = 9;
            ctype_t type = 0;
            int32_t remainder = 9;
            int rc = drv.ops->GetDataJ(h, c.column, c.row, c.pieceSize, &data, &length, &type, &remainder);
            if (c.rc != TNV_OK) {
                EXPECT_EQ(rc, c.rc);
                EXPECT_EQ(data, nullptr);
                EXPECT_EQ(remainder, -4);
                break;
            }
            ASSERT_EQ(rc, TNV_OK);
            // The end of a held-back value is a success with nothing in it, unlike a cell that was
            // never held back, which gives TNV_ERR_NO_DATA.
            if (i == c.pieces.size()) {
                EXPECT_EQ(remainder, 0);
                EXPECT_EQ(data, nullptr);
                EXPECT_EQ(length, 0u);
                break;
            }
            EXPECT_EQ(length, c.pieces[i].length);
            EXPECT_EQ(remainder, c.pieces[i].remainder);
            EXPECT_EQ(type, c.type);
            ASSERT_NE(data, nullptr);
            // Each piece is the caller's to free, so it is copied before that.
            bytes.append(static_cast<char *>(data), length);
            std::free(data);
        }
        // Failing cases brought no bytes, and the 60,000-byte case is there for the restart, which
        // its lengths and remainders already show.
        if (c.rc != TNV_OK || (c.type == CTYPE_CHR && c.pieceSize == 60000))
            continue;
        // Every byte of the value arrived, in order.
        if (c.type == CTYPE_CHR) {
            ASSERT_EQ(bytes.size(), LONG_BYTES);
            for (uint32_t i = 0; i < LONG_BYTES; i++)
                ASSERT_EQ(bytes[i], LongChar(i)) << i;
        } else {
            ASSERT_EQ(bytes.size(), WIDE_CHARS * sizeof(wchar_t));
            for (uint32_t i = 0; i < WIDE_CHARS; i++) {
                wchar_t w;
                // Copied out because the byte string promises no alignment for wchar_t.
                std::memcpy(&w, bytes.data() + i * sizeof w, sizeof w);
                ASSERT_EQ(w, WideChar(i)) << i;
            }
        }
    }

    // The next rowset forgets the held-back values of the one before.
    int32_t fetched = 0, size = 0;
    EXPECT_EQ(drv.ops->ExtendedFetch2J(h, &rs, 3, &fetched, &size, 5), TNV_OK);
    ASSERT_EQ(fetched, 1);
    RS_Destroy(&rs);
    void *data = nullptr;
    uint32_t length = 0;
    ctype_t type = 0;
    int32_t remainder = 0;
    // Column 2, row 1 was held back in the first rowset and could be read then. Now the same
    // position belongs to the new rowset, so the old value must not appear.
    EXPECT_EQ(drv.ops->GetDataJ(h, 2, 1, 10, &data, &length, &type, &remainder), TNV_ERR_NO_DATA);
    EXPECT_EQ(drv.ops->EndCursor(h), TNV_OK);
}

// A forward-only cursor's get-data goes to the back end unchanged.
TEST_F(Java, ForwardOnlyGetDataGoesToTheBackEnd)
{
    handle_t h = 0;
    // Cursor type 0 leaves the cursor forward-only, and the null statement creates it without a
    // prepare.
    ASSERT_EQ(drv.ops->PrepareJ(conn, nullptr, SCS_LOCK, 0, &h), TNV_OK);
    void *data = nullptr;
    uint32_t length = 0;
    ctype_t type = 0;
    int32_t remainder = 0;
    calls.clear();
    EXPECT_EQ(drv.ops->GetDataJ(h, 2, 1, 10, &data, &length, &type, &remainder), TNV_OK);
    EXPECT_EQ(calls, std::vector<int>{40});
    EXPECT_EQ(drv.ops->EndCursor(h), TNV_OK);
}

// PrepareJ sets the model only for a cursor type other than 0; a failed
// prepare leaves no cursor and its message on the connection.
TEST_F(Java, PrepareOnANewCursor)
{
    struct Case {
        const char *name;
        const char *sql;
        int32_t concurrency, type;
        int rc;
        std::vector<uint32_t> sets;
    };
    const Case cases[] = {
        {"type 0 ignores the concurrency", "select id from docs", SCS_LOCK, 0, TNV_OK, {}},
        {"no statement", nullptr, SCS_LOCK, 0, TNV_OK, {}},
        {"static, read-only", "select id from docs", SCS_READ_ONLY, SCS_STATIC, TNV_OK,
         {SCS_PARAM_CURSOR_TYPE, SCS_PARAM_CONCURRENCY}},
        {"a prepare the server refuses", "select id from nosuch", SCS_READ_ONLY, SCS_STATIC, TNV_ERR_SYNTAX,
         {SCS_PARAM_CURSOR_TYPE, SCS_PARAM_CONCURRENCY}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        int before = openCursors;
        sets.clear();
        // Messages left by an earlier case would spoil both checks of the queue below.
        FlushErrorMsgQ(HandleValidate(&conHandles, conn));
        // Preset so that a failing call has to write 0 itself.
        handle_t h = 99;
        EXPECT_EQ(drv.ops->PrepareJ(conn, c.sql, c.concurrency, c.type, &h), c.rc);
        EXPECT_EQ(sets, c.sets);
        auto *cc = static_cast<ConnCommon *>(HandleValidate(&conHandles, conn));
        if (c.rc != TNV_OK) {
            EXPECT_EQ(h, 0u);
            EXPECT_EQ(openCursors, before);
            ASSERT_NE(cc->err.queue, nullptr);
            EXPECT_STREQ(cc->err.queue->SQLSTATE, ErrTable_SQLSTATE(TNV_ERR_SYNTAX));
            continue;
        }
        EXPECT_EQ(cc->err.queue, nullptr);
        ASSERT_NE(Cur(h), nullptr);
        EXPECT_EQ(Cur(h)->scs.cursorType, static_cast<uint32_t>(c.type));
        EXPECT_EQ(drv.ops->EndCursor(h), TNV_OK);
    }
    // No connection was opened under this handle, and the output pointer is null too, so the call
    // has to refuse without writing through it.
    EXPECT_EQ(drv.ops->PrepareJ(conn + 1, "select 1", 1, 0, nullptr), TNV_ERR_INVALID_ARG);
}

// ExecuteJ hands back the rowset size the back end really set, the
// descriptions and the rows processed.
TEST_F(Java, ExecuteReportsTheRowsetSizeSet)
{
    handle_t h = 0;
    ASSERT_EQ(drv.ops->PrepareJ(conn, nullptr, SCS_READ_ONLY, SCS_STATIC, &h), TNV_OK);
    // One size on each side of the limit: 10 is kept and 80 comes back as 50. Both run on the same
    // cursor, so executing again with a new statement is covered too.
    for (int32_t asked : {10, 80}) {
        SCOPED_TRACE(asked);
        int32_t size = asked, processed = -1;
        uint16_t nc = 0, np = 9;
        Coldesc *cols = nullptr, *params = nullptr;
        EXPECT_EQ(drv.ops->ExecuteJ(h, "select id, doc, wdoc from docs", nullptr, 0, nullptr, &size, &nc, &cols, &np,
                                    &params, &processed),
                  TNV_OK);
        EXPECT_EQ(size, asked > MAX_ROWSET ? MAX_ROWSET : asked);
        EXPECT_EQ(nc, 3);
        ASSERT_NE(cols, nullptr);
        EXPECT_STREQ(cols[1].label, "doc");
        EXPECT_EQ(np, 0);
        EXPECT_GE(processed, 0);
        FreeColdesc(cols, nc);
    }
    // A prepare that fails hands nothing back.
    int32_t size = 5, processed = -1;
    uint16_t nc = 9, np = 9;
    // Preset to junk, since a caller that frees whatever it got back would otherwise free a stale
    // pointer.
    Coldesc *cols = reinterpret_cast<Coldesc *>(1), *params = reinterpret_cast<Coldesc *>(1);
    EXPECT_EQ(drv.ops->ExecuteJ(h, "select id from nosuch", nullptr, 0, nullptr, &size, &nc, &cols, &np, &params,
                                &processed),
              TNV_ERR_SYNTAX);
    EXPECT_EQ(cols, nullptr);
    EXPECT_EQ(params, nullptr);
    EXPECT_EQ(nc, 0);
    // A failed prepare inside ExecuteJ leaves the cursor open, unlike one inside PrepareJ, so it
    // still has to be ended.
    EXPECT_EQ(drv.ops->EndCursor(h), TNV_OK);
}

// The output values' descriptions give wide widths in characters.
TEST_F(Java, OutputValueWidthsOfWideColumns)
{
    handle_t h = 0;
    ASSERT_EQ(drv.ops->PrepareJ(conn, nullptr, SCS_READ_ONLY, 0, &h), TNV_OK);
    uint16_t n = 0;
    Coldesc *d = nullptr;
    Dataset out{};
    ASSERT_EQ(drv.ops->FetchProcJ(h, &n, &d, &out), TNV_OK);
    ASSERT_EQ(n, 3);
    ASSERT_NE(d, nullptr);
    const ctype_t types[] = {CTYPE_SGN32, CTYPE_WCHR, CTYPE_WVCHR32};
    // A fetched column carries only the size Dataset_SizeCol computed, so the library has to work
    // back from it to 10 and 12 characters.
    const uint32_t widths[] = {4, 10, 12};
    for (int i = 0; i < 3; i++) {
        EXPECT_EQ(d[i].fetchType, types[i]) << i;
        EXPECT_EQ(d[i].fetchLength, widths[i]) << i;
    }
    FreeColdesc(d, n);
    Dataset_Done(&out);
    EXPECT_EQ(drv.ops->EndCursor(h), TNV_OK);
}

// Leading blanks and opening brackets are skipped, as are the "?" and "=" before a call, and case
// is ignored. The word must match whole, so "selected" and "callp" give 0, as do empty and null
// texts.
TEST(JavaTokens, FirstTokenDecides)
{
    struct Case {
        const char *text;
        int select, call;
    };
    const Case cases[] = {
        {"SELECT 1", 1, 0},       {"  (select a from t)", 1, 0}, {"\n\tSeLeCt\n*", 1, 0},
        {"selected", 0, 0},       {"insert into t select 1", 0, 0}, {"{call p(?)}", 0, 1},
        {"{?= CALL p(?)}", 0, 1}, {"call", 0, 1},                {"callp", 0, 0},
        {"", 0, 0},               {nullptr, 0, 0},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(checkSelect(c.text), c.select) << (c.text ? c.text : "(null)");
        EXPECT_EQ(checkCallProc(c.text), c.call) << (c.text ? c.text : "(null)");
    }
}

}  // namespace
