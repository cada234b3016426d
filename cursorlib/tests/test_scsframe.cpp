// The cursor library's frame over a small back end of this test's own: a
// real driver table with registries, records that begin with the common
// heads, and driver parameters answered from a table the test sets. Every
// call that reaches the back end is logged by slot, so the tests see what
// the library adds and what it passes through.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "cursorlib/scsframe.h"
#include "cursorlib/sqltmpl.h"
#include "cursorlib/tests/scs_test_stubs.h"
#include "datamodel/alist.h"
#include "datamodel/dataset.h"
#include "datamodel/errmsg.h"
#include "datamodel/errtable.h"
#include "foundation/tnvhash.h"

using namespace tnv;

namespace {

// ---- the test back end ---------------------------------------------------

struct TServer {
    ServerCommon common;
    ErrMsgHeader err;
};
// FlushErrorMsgQ takes the record's own address for the message header, so the common head has to
// stay the first member here and in TCursor.
struct TConn {
    ConnCommon common;
};
struct TCursor {
    CursorCommon common;
    ScsState scs;
    // Owned by the record: TParameters frees the old set when a new one arrives, and TEndCursor
    // frees the last.
    Dataset *params;
};

std::vector<int> calls;                      // slots reached, in order
std::vector<uint32_t> asked;                 // GetDrvParameter identifiers, in order
std::map<uint32_t, int32_t> intAnswers;      // answered integer parameters
std::map<uint32_t, std::string> textAnswers; // answered text parameters
// While this is set, a text parameter gets 'x' over its whole length, with no terminator and no
// returned length.
bool textFillsBuffer = false;
// A text parameter with this value succeeds with the buffer and the returned length left as they
// were.
const std::string SILENT = "(writes nothing)";                // a text answer that fills the buffer unterminated
std::vector<std::pair<uint32_t, int32_t>> sets;  // SetDrvParameter calls
int32_t deferOnCursor = 0;                   // deferLongData the back end sets

// Answers from the two maps. An identifier that is in neither gives TNV_ERR_NOT_CAPABLE, which is
// how a test says that the data source does not report something. The call is logged before
// anything is looked up, so refused questions show in asked as well.
int GetParam(handle_t, uint32_t id, void *buffer, int32_t length, int16_t *retlen)
{
    calls.push_back(0);
    asked.push_back(id);
    if (DrvParamKind(id) == DRVPARAM_KIND_TEXT) {
        if (textFillsBuffer) {
            std::memset(buffer, 'x', static_cast<size_t>(length));
            return TNV_OK;
        }
        auto t = textAnswers.find(id);
        if (t == textAnswers.end())
            return TNV_ERR_NOT_CAPABLE;
        if (t->second == SILENT)
            return TNV_OK;  // success without writing anything
        return StrCopyOut(t->second.c_str(), static_cast<char *>(buffer), length, retlen) == 0 ? TNV_OK
                                                                                                  : TNV_ERR_TRUNCATED;
    }
    auto a = intAnswers.find(id);
    if (a == intAnswers.end())
        return TNV_ERR_NOT_CAPABLE;
    std::memcpy(buffer, &a->second, 4);
    if (retlen)
        *retlen = 4;
    return TNV_OK;
}

int SetParam(handle_t, uint32_t id, void *value)
{
    calls.push_back(1);
    // The number is copied out, because the pointer may lead to a variable of the caller that is
    // gone when the test looks at sets.
    sets.emplace_back(id, *static_cast<int32_t *>(value));
    return TNV_OK;
}

int TServer_(Server *, handle_t *out)
{
    calls.push_back(3);
    // calloc gives null list and queue pointers, which the frame and the message functions can
    // start from.
    auto *s = static_cast<TServer *>(std::calloc(1, sizeof(TServer)));
    return HandleRegister(&srvHandles, out, s);
}

int TEndServer(handle_t h)
{
    calls.push_back(4);
    void *s = HandleValidate(&srvHandles, h);
    if (!s)
        return TNV_ERR_INVALID_ARG;
    // The handle is taken out of the registry before the memory goes, so it cannot lead to a freed
    // record. The connection and cursor slots keep the same order.
    HandleUnregister(&srvHandles, h);
    std::free(s);
    return TNV_OK;
}

int TConnect(handle_t server, Connect *, handle_t *out)
{
    calls.push_back(5);
    if (!HandleValidate(&srvHandles, server))
        return TNV_ERR_INVALID_ARG;
    auto *c = static_cast<TConn *>(std::calloc(1, sizeof(TConn)));
    return HandleRegister(&conHandles, out, c);
}

int TEndConnect(handle_t h)
{
    calls.push_back(6);
    auto *c = static_cast<TConn *>(HandleValidate(&conHandles, h));
    if (!c)
        return TNV_ERR_INVALID_ARG;
    HandleUnregister(&conHandles, h);
    // The messages hang on the record and have to be freed while its queue pointer can still be
    // read.
    FlushErrorMsgQ(c);
    std::free(c);
    return TNV_OK;
}

int TCursor_(handle_t conn, handle_t *out)
{
    calls.push_back(7);
    if (!HandleValidate(&conHandles, conn))
        return TNV_ERR_INVALID_ARG;
    auto *c = static_cast<TCursor *>(std::calloc(1, sizeof(TCursor)));
    // Set before the library fills the rest of the state; CursorStartsFromTheBackEndsAnswers
    // checks that the value is still there afterwards.
    c->scs.deferLongData = deferOnCursor;
    return HandleRegister(&crsHandles, out, c);
}

int TEndCursor(handle_t h)
{
    calls.push_back(8);
    auto *c = static_cast<TCursor *>(HandleValidate(&crsHandles, h));
    if (!c)
        return TNV_ERR_INVALID_ARG;
    HandleUnregister(&crsHandles, h);
    FlushErrorMsgQ(c);
    if (c->params) {
        Dataset_Done(c->params);
        std::free(c->params);
    }
    std::free(c);
    return TNV_OK;
}

// Null for an unregistered handle. TPrepare and TParameters use the result unchecked and so rely
// on the library to refuse such a handle before it calls them.
TCursor *Cur(handle_t h) { return static_cast<TCursor *>(HandleValidate(&crsHandles, h)); }

int TPrepare(handle_t h, const char *)
{
    calls.push_back(11);
    // This marks the back end's common head; the library keeps its own SCS_PREPARED in the cursor
    // state.
    Cur(h)->common.flags |= CURSOR_PREPARED;
    return TNV_OK;
}

int TParameters(handle_t h, Dataset *ds)
{
    calls.push_back(12);
    TCursor *c = Cur(h);
    // The back end takes over the set it is given. The old one is emptied by Dataset_Done and then
    // freed itself, so a caller must pass a set from calloc or malloc and leave it alone
    // afterwards.
    if (c->params) {
        Dataset_Done(c->params);
        std::free(c->params);
    }
    c->params = ds;
    return TNV_OK;
}

int TExecute(handle_t) { return calls.push_back(13), TNV_OK; }
int TBind(handle_t, uint16_t, Bindesc *) { return calls.push_back(18), TNV_OK; }
// Succeeds without writing to the dataset, so a caller that passed an empty one finds no rows in
// it. The scrollable fetch below turns that into TNV_ERR_NO_DATA.
int TFetch(handle_t, uint16_t, Dataset *) { return calls.push_back(19), TNV_OK; }
int TClose(handle_t) { return calls.push_back(20), TNV_OK; }
int TMoreResults(handle_t) { return calls.push_back(24), TNV_OK; }
int TDDTables(handle_t, DDTables *) { return calls.push_back(34), TNV_OK; }
int TDDTypeInfo(handle_t, int16_t) { return calls.push_back(35), TNV_OK; }
// Slots the library leaves to the back end.
int TErrInfo(handle_t, ErrInfo *) { return calls.push_back(2), TNV_OK; }
int TCommit(handle_t) { return calls.push_back(21), TNV_OK; }

DrvOps MakeOps()
{
    // The empty braces set the slots not named here to null, so the table test also meets slots
    // that the back end does not fill.
    DrvOps t{};
    t.GetDrvParameter = GetParam;
    t.SetDrvParameter = SetParam;
    t.ErrInfo = TErrInfo;
    t.Server = TServer_;
    t.EndServer = TEndServer;
    t.Connect = TConnect;
    t.EndConnect = TEndConnect;
    t.Cursor = TCursor_;
    t.EndCursor = TEndCursor;
    t.Prepare = TPrepare;
    t.Parameters = TParameters;
    t.Execute = TExecute;
    t.Bind = TBind;
    t.Fetch = TFetch;
    t.Close = TClose;
    t.Commit = TCommit;
    t.MoreResults = TMoreResults;
    t.DDTables = TDDTables;
    t.DDTypeInfo = TDDTypeInfo;
    return t;
}

// Two ways lead to the back end once the frame is installed: drv.ops then points at the library's
// table, while g_DBI.ops still points here. A test uses the first to go through the library and
// the second to go around it.
DrvOps testOps = MakeOps();
DBI drv;

using Slot = void (*)();
// Reads the table as an array of function pointers in slot order, which holds as long as DrvOps
// has no other members. The pointers are cast to one type for comparison and must not be called
// through it. The index has to be below DRVOPS_SLOTS.
Slot SlotOf(const DrvOps &t, int i) { return reinterpret_cast<const Slot *>(&t)[i]; }

class Frame : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        // Runs once for the suite, because the frame installs itself over the first table it is
        // given and keeps it, as the first test shows.
        drv = DBI{DBI_MULTITHREAD, &testOps};
        ASSERT_EQ(ScsTestInit(&drv), TNV_OK);
    }

    void SetUp() override
    {
        // The answers are cleared before the server and connection are opened, so nothing left by
        // an earlier test can influence them.
        intAnswers.clear();
        textAnswers.clear();
        textFillsBuffer = false;
        deferOnCursor = 0;
        Server args{};
        ASSERT_EQ(drv.ops->Server(&args, &server), TNV_OK);
        Connect c{};
        ASSERT_EQ(drv.ops->Connect(server, &c, &conn), TNV_OK);
        // The logs are cleared last, which keeps the fixture's own calls out of what a test
        // compares.
        calls.clear();
        asked.clear();
        sets.clear();
    }

    void TearDown() override
    {
        // Both ends have to succeed, so a test must leave the fixture's connection and server
        // open. The connection goes first because it belongs to the server.
        EXPECT_EQ(drv.ops->EndConnect(conn), TNV_OK);
        EXPECT_EQ(drv.ops->EndServer(server), TNV_OK);
    }

    handle_t NewCursor()
    {
        handle_t h = 0;
        EXPECT_EQ(drv.ops->Cursor(conn, &h), TNV_OK);
        // Opening a cursor reaches the back end and asks it for parameters; clearing the logs lets
        // a test compare calls from its first statement on.
        calls.clear();
        asked.clear();
        return h;
    }

    handle_t server = 0;
    handle_t conn = 0;
};

// ---- the table --------------------------------------------------------------

TEST_F(Frame, SecondInitKeepsTablesAndPointsAtThem)
{
    // The second table is completely empty, so if it were installed this copy would differ from
    // nw_ops in the final comparison. The caller's DBI is still pointed at the library, and the
    // back end and flags of the first call stay in g_DBI.
    DrvOps before = nw_ops;
    DrvOps other{};
    DBI second{0, &other};
    EXPECT_EQ(SCs_InitDRV(&second), TNV_OK);
    EXPECT_EQ(second.ops, &nw_ops);
    EXPECT_EQ(drv.ops, &nw_ops);
    EXPECT_EQ(g_DBI.ops, &testOps);
    EXPECT_EQ(g_DBI.flags, DBI_MULTITHREAD);
    EXPECT_EQ(std::memcmp(&before, &nw_ops, sizeof nw_ops), 0);
}

TEST_F(Frame, LibraryAndBackEndSlots)
{
    // The slots the library serves itself, by number. A slot that moves between library and back
    // end needs a change here and in the two counts below.
    const std::map<int, Slot> library = {
        {0, Slot(SCs_GetDrvParameter)}, {5, Slot(SCs_Connect)},       {6, Slot(SCs_EndConnect)},
        {7, Slot(SCs_Cursor)},          {8, Slot(SCs_EndCursor)},      {11, Slot(SCs_Prepare)},
        {12, Slot(SCs_Parameters)},     {13, Slot(SCs_Execute)},       {18, Slot(SCs_Bind)},
        {19, Slot(SCs_Fetch)},          {20, Slot(SCs_Close)},         {24, Slot(SCs_MoreResults)},
        {25, Slot(SCs_DDColumnPrivileges)}, {26, Slot(SCs_DDColumns)}, {27, Slot(SCs_DDForeignKeys)},
        {28, Slot(SCs_DDPrimaryKeys)},  {29, Slot(SCs_DDProcedureColumns)}, {30, Slot(SCs_DDProcedures)},
        {31, Slot(SCs_DDSpecialColumns)}, {32, Slot(SCs_DDStatistics)}, {33, Slot(SCs_DDTablePrivileges)},
        {34, Slot(SCs_DDTables)},       {35, Slot(SCs_DDTypeInfo)},    {36, Slot(SCs_ExtendedFetch)},
        {37, Slot(SCs_SetPos)},         {41, Slot(SCs_ExtendedFetch2)}, {42, Slot(SCs_BulkOperations)},
        {43, Slot(SCs_Execute2)},       {44, Slot(SCs_ExecuteJ)},      {45, Slot(SCs_PrepareJ)},
        {46, Slot(SCs_FetchProcJ)},     {47, Slot(SCs_ExtendedFetch2J)}, {48, Slot(SCs_GetDataJ)},
        {49, Slot(SCs_ExecuteBatchJ)},  {52, Slot(SCs_ExecuteJ2)},
    };
    ASSERT_EQ(library.size(), 35u);
    int own = 0;
    for (int i = 0; i < DRVOPS_SLOTS; i++) {
        auto l = library.find(i);
        if (l != library.end()) {
            EXPECT_EQ(SlotOf(nw_ops, i), l->second) << "slot " << i;
            EXPECT_NE(SlotOf(nw_ops, i), nullptr) << "slot " << i;
        } else {
            // Filled or empty, the back end's own pointer.
            EXPECT_EQ(SlotOf(nw_ops, i), SlotOf(testOps, i)) << "slot " << i;
            own++;
        }
    }
    // The 35 library slots and these 20 make up the 55 of the table. The back end leaves most of
    // the 20 empty, and an empty slot must stay empty.
    EXPECT_EQ(own, 20);
    for (int i = 0; i < SCS_LIBRARY_SLOTS; i++)
        EXPECT_TRUE(library.count(scsLibrarySlots[i])) << scsLibrarySlots[i];
}

// ---- capability string --------------------------------------------------

TEST_F(Frame, CapabilityString)
{
    // Behind "001.003:" come the digits d1 to d10. d6 is 1 in every row and d7 is the commit
    // behaviour. In the second row mask 0x40 sets d1 to d5 and d10, and with behaviour 2 and d8
    // set the result is 1111112101. In the third row the terminator room of 7 becomes the digit 1.
    // A behaviour of 12 takes two places, so that string has eleven digits.
    struct Case {
        std::map<uint32_t, int32_t> answers;
        const char *text;
    };
    const Case cases[] = {
        // support mask answered: d1-d5 and d10 follow it, the single digits are not asked
        {{{SCS_PARAM_SUPPORT_MASK, 0}, {SCS_PARAM_CAP_D1, 1}}, "001.003:0000010000"},
        {{{SCS_PARAM_SUPPORT_MASK, 0x40}, {SCS_PARAM_COMMIT_BEHAVIOUR, 2}, {SCS_PARAM_CAP_D8, 1}},
         "001.003:1111112101"},
        // no mask: each digit asked; d10 is 0
        {{{SCS_PARAM_CAP_D1, 1}, {SCS_PARAM_CAP_D2, 0}, {SCS_PARAM_TERMINATOR_ROOM, 7}, {SCS_PARAM_CAP_D4, 0},
          {SCS_PARAM_CAP_D5, 1}, {SCS_PARAM_COMMIT_BEHAVIOUR, 1}, {SCS_PARAM_CAP_D9, 1}},
         "001.003:1010111010"},
        {{}, "001.003:0000010000"},
        // the commit behaviour is written as a number
        {{{SCS_PARAM_COMMIT_BEHAVIOUR, 12}}, "001.003:00000112000"},
    };
    for (const Case &c : cases) {
        intAnswers = c.answers;
        asked.clear();
        sets.clear();
        char buf[64] = {};
        int16_t rl = 0;
        EXPECT_EQ(drv.ops->GetDrvParameter(conn, SCS_PARAM_CAPABILITIES, buf, sizeof buf, &rl), TNV_OK);
        EXPECT_STREQ(buf, c.text);
        EXPECT_EQ(rl, static_cast<int16_t>(std::strlen(c.text)));
        // The library announces its level to the back end before it asks its questions.
        ASSERT_FALSE(sets.empty());
        EXPECT_EQ(sets[0], std::make_pair(uint32_t(SCS_PARAM_CAP_LEVEL), int32_t(3)));
        ASSERT_GE(asked.size(), 2u);
        // The order is fixed: first the probe, then the mask, whose answer decides whether the
        // single digits are asked at all. The first row answers d1 with 1, yet its string has 0
        // there because the mask came first.
        EXPECT_EQ(asked[0], SCS_PARAM_CAP_PROBE);
        EXPECT_EQ(asked[1], SCS_PARAM_SUPPORT_MASK);
        bool maskAnswered = c.answers.count(SCS_PARAM_SUPPORT_MASK);
        bool askedD1 = std::find(asked.begin(), asked.end(), SCS_PARAM_CAP_D1) != asked.end();
        EXPECT_EQ(askedD1, !maskAnswered) << c.text;
    }
    // Cut to the caller's buffer, still success.
    char small[9] = {};
    int16_t rl = 0;
    // Nine bytes hold the eight characters of the prefix and the NUL. The result is TNV_OK,
    // whereas SC_GetInfo reports a cut text as truncated.
    EXPECT_EQ(drv.ops->GetDrvParameter(conn, SCS_PARAM_CAPABILITIES, small, sizeof small, &rl), TNV_OK);
    EXPECT_STREQ(small, "001.003:");
    // An unregistered connection is refused before the back end is asked,
    // for identifiers the back end would answer too.
    asked.clear();
    intAnswers[SCS_PARAM_MARKER_LIMIT] = 9;
    int32_t v = 0;
    for (uint32_t id : {uint32_t(SCS_PARAM_CAPABILITIES), uint32_t(SCS_PARAM_MARKER_LIMIT)})
        EXPECT_EQ(drv.ops->GetDrvParameter(conn + 1, id, &v, 4, &rl), TNV_ERR_INVALID_ARG);
    EXPECT_TRUE(asked.empty());
}

// ---- SQLGetInfo answers ---------------------------------------------------

TEST_F(Frame, GetInfo)
{
    // An information type is asked as a driver parameter: its number is added to the integer or
    // the text base. Types 28 and 93 are integers here, 17 and 47 are texts.
    intAnswers[SCS_PARAM_GETINFO_INT + 28] = 4;
    textAnswers[SCS_PARAM_GETINFO_TEXT + 17] = "PostgreSQL";
    textAnswers[SCS_PARAM_GETINFO_TEXT + 47] = "";
    // "PostgreSQL" has 10 characters and so needs a length of 11. With 10 the caller gets
    // "PostgreSQ" and TNV_ERR_TRUNCATED, and the returned length is still the full 10. An integer
    // needs four bytes, and a length of 2 is refused with the variable unchanged. Types 1 and 23
    // are not served and have a code of their own.
    struct Case {
        uint32_t type;
        int32_t length;
        int rc;
        const char *text;   // text types
        int32_t value;      // integer types
        int16_t retlen;
    };
    const Case cases[] = {
        {28, 4, TNV_OK, nullptr, 4, 4},
        {28, 2, TNV_ERR_INVALID_ARG, nullptr, -1, -1},
        {93, 4, TNV_ERR_NOT_CAPABLE, nullptr, -1, -1},   // not answered: the back end's code
        {17, 63, TNV_OK, "PostgreSQL", 0, 10},
        {17, 11, TNV_OK, "PostgreSQL", 0, 10},
        {17, 10, TNV_ERR_TRUNCATED, "PostgreSQ", 0, 10},
        {17, 5, TNV_ERR_TRUNCATED, "Post", 0, 10},
        {47, 8, TNV_OK, "", 0, 0},
        {1, 63, TNV_ERR_OPTION_TYPE, nullptr, -1, -1},
        {23, 4, TNV_ERR_OPTION_TYPE, nullptr, -1, -1},
    };
    for (const Case &c : cases) {
        char buf[64];
        // The fill makes a write past the given length visible. The lengths of the text rows go up
        // to 63, so the byte looked at afterwards is still inside the array.
        std::memset(buf, '#', sizeof buf);
        int32_t iv = -1;
        int16_t rl = -1;
        void *out = c.text ? static_cast<void *>(buf) : static_cast<void *>(&iv);
        EXPECT_EQ(SC_GetInfo(&g_DBI, conn, c.type, out, c.length, &rl), c.rc) << c.type << "/" << c.length;
        EXPECT_EQ(rl, c.retlen) << c.type << "/" << c.length;
        if (c.text) {
            EXPECT_EQ(std::string(buf), c.text);
            EXPECT_EQ(buf[c.length], '#');  // nothing written past the caller's length
        } else if (c.rc != TNV_ERR_OPTION_TYPE) {
            EXPECT_EQ(iv, c.value) << c.type;
        }
    }
    // A back end that answers without writing: an empty text, not garbage.
    textAnswers[SCS_PARAM_GETINFO_TEXT + 29] = SILENT;
    {
        // The old content has to disappear although the back end wrote nothing, so the library
        // cannot rely on it to terminate the text.
        char q[8] = "#######";
        int16_t rl = -1;
        EXPECT_EQ(SC_GetInfo(&g_DBI, conn, 29, q, sizeof q, &rl), TNV_OK);
        EXPECT_STREQ(q, "");
        EXPECT_EQ(rl, 0);
    }
    // A back end that fills its buffer without a terminator.
    textFillsBuffer = true;
    // The back end fills the whole length it is given, so 255 characters in an array of 300 show
    // that it wrote to a smaller buffer of the library's, which the library terminated before
    // copying.
    char buf[300];
    int16_t rl = 0;
    EXPECT_EQ(SC_GetInfo(&g_DBI, conn, 11, buf, sizeof buf, &rl), TNV_OK);
    EXPECT_EQ(rl, 255);
    EXPECT_EQ(std::strlen(buf), 255u);
}

// ---- option negotiation -----------------------------------------------------

TEST_F(Frame, IsSupported)
{
    constexpr int32_t TYPE = 6, CONC = 7;
    // In the row with mask 5 and value 2, the bits are read-only and row versions. Lock would need
    // bit 2, so its surrogate 3 with bit 4 is taken and the code says the option changed. With
    // mask 1 no surrogate fits either, and the value asked for stays as it was. A value outside
    // the map, such as 5, has neither bit nor surrogate.
    struct Case {
        int32_t option;
        int32_t mask;       // -1: not reported
        int32_t asked;
        int rc;
        int32_t value;
    };
    const Case cases[] = {
        // concurrency: bits 1 read-only, 2 lock, 4 row versions, 8 values
        {CONC, 1, 1, TNV_OK, 1},
        {CONC, 1, 2, TNV_ERR_NOT_CAPABLE, 2},
        {CONC, 1, 3, TNV_ERR_NOT_CAPABLE, 3},
        {CONC, 1, 4, TNV_ERR_NOT_CAPABLE, 4},
        {CONC, 5, 2, TNV_ERR_OPTION_CHANGED, 3},
        {CONC, 5, 3, TNV_OK, 3},
        {CONC, 5, 4, TNV_ERR_OPTION_CHANGED, 3},
        {CONC, 9, 2, TNV_ERR_OPTION_CHANGED, 4},
        {CONC, 9, 3, TNV_ERR_OPTION_CHANGED, 4},
        {CONC, 3, 4, TNV_ERR_NOT_CAPABLE, 4},   // values tries row versions only
        {CONC, 11, 4, TNV_OK, 4},
        {CONC, 15, 5, TNV_ERR_NOT_CAPABLE, 5},  // not in the map
        // cursor type: bits 1 forward-only, 2 keyset, 4 dynamic, 16 static
        {TYPE, 1, 0, TNV_OK, 0},
        {TYPE, 1, 1, TNV_ERR_NOT_CAPABLE, 1},
        {TYPE, 1, 2, TNV_ERR_NOT_CAPABLE, 2},
        {TYPE, 1, 3, TNV_ERR_NOT_CAPABLE, 3},
        {TYPE, 17, 1, TNV_ERR_OPTION_CHANGED, 3},
        {TYPE, 17, 2, TNV_ERR_OPTION_CHANGED, 3},
        {TYPE, 17, 3, TNV_OK, 3},
        {TYPE, 3, 2, TNV_ERR_OPTION_CHANGED, 1},
        {TYPE, 3, 3, TNV_ERR_OPTION_CHANGED, 1},
        {TYPE, 16, 0, TNV_ERR_NOT_CAPABLE, 0},  // forward-only has no surrogate
        {TYPE, 7, 2, TNV_OK, 2},
        {TYPE, 31, 4, TNV_ERR_NOT_CAPABLE, 4},
        // a data source that does not report its masks gets what was asked
        {CONC, -1, 4, TNV_OK, 4},
        {TYPE, -1, 2, TNV_OK, 2},
        {TYPE, -1, 9, TNV_OK, 9},
        // options without negotiation
        {9, 0, 5, TNV_OK, 5},
    };
    // The negotiation reads the mask through the cursor's connection, so it needs a real cursor
    // and not just an empty state.
    handle_t h = NewCursor();
    ScsState *s = &Cur(h)->scs;
    for (const Case &c : cases) {
        intAnswers.clear();
        // A mask of -1 leaves the answer out, so the back end says it is not capable and the value
        // asked for is accepted. Information type 44 holds the cursor types, 43 the concurrencies.
        if (c.mask >= 0)
            intAnswers[SCS_PARAM_GETINFO_INT + (c.option == TYPE ? 44 : 43)] = c.mask;
        int32_t v = c.asked;
        int rc = IsSupported(s, c.option, &v);
        EXPECT_EQ(rc, c.rc) << "option " << c.option << " mask " << c.mask << " asked " << c.asked;
        EXPECT_EQ(v, c.value) << "option " << c.option << " mask " << c.mask << " asked " << c.asked;
    }
    EXPECT_EQ(drv.ops->EndCursor(h), TNV_OK);
}

// ---- row position -----------------------------------------------------------

TEST_F(Frame, RowPositionSet)
{
    // With a result size of -1 the size is unknown and 100000 is accepted; with a size of 10 row
    // 10 is the last one allowed. Rows 0 and -3 also move the start of the rowset, -2 and positive
    // rows leave it. A refused row changes neither field.
    struct Case {
        int32_t resultSize, row;
        int rc;
        int32_t current, start;  // after the call, from 5 and 4
    };
    const Case cases[] = {
        {-1, 0, TNV_OK, 0, 0},       {-1, -3, TNV_OK, -3, -3},   {-1, -2, TNV_OK, -2, 4},
        {-1, -1, TNV_ERR_ROW_VALUE, 5, 4}, {-1, -7, TNV_ERR_ROW_VALUE, 5, 4},
        {-1, 100000, TNV_OK, 100000, 4}, {10, 10, TNV_OK, 10, 4},  {10, 11, TNV_ERR_ROW_VALUE, 5, 4},
        {10, 0, TNV_OK, 0, 0},       {0, 1, TNV_ERR_ROW_VALUE, 5, 4},
    };
    ScsState s{};
    for (const Case &c : cases) {
        s.resultSize = c.resultSize;
        // The fields start from 5 and 4 in each round, values no accepted row produces, so an
        // unchanged field can be told from a written one.
        s.currentRow = 5;
        s.rowsetStart = 4;
        EXPECT_EQ(SC_RowPositionSet(&s, c.row), c.rc) << c.resultSize << "/" << c.row;
        EXPECT_EQ(s.currentRow, c.current) << c.resultSize << "/" << c.row;
        EXPECT_EQ(s.rowsetStart, c.start) << c.resultSize << "/" << c.row;
    }
    SC_Reset(&s);
    EXPECT_EQ(s.resultSize, -1);
    EXPECT_EQ(s.currentRow, 0);
    EXPECT_EQ(s.rowsetStart, 0);
}

// ---- identifiers -----------------------------------------------------------

TEST(Ident, CaseConvert)
{
    // A name is folded first, by the quoted case if it came in quotes and by the identifier case
    // if not. It is then quoted when this is allowed, unless the quotes would undo the folding:
    // AbC folded to ABC stays bare where quoted names fold to lower. With identifier case 3
    // nothing is folded and abc stays bare too. A letter without a one-letter capital, here C3 9F,
    // is kept.
    struct Case {
        const char *in;
        char quote;
        uint32_t quotedCase, identCase;
        bool utf8, mayQuote;
        const char *out;
    };
    const Case cases[] = {
        {"\"MixEd\"", '"', 3, 1, false, true, "\"MixEd\""},
        {"abc", '"', 3, 1, false, true, "\"ABC\""},
        {"abc", '"', 4, 3, false, true, "abc"},
        {"AbC", '"', 1, 2, false, true, "abc"},        // lower with quoted upper: bare
        {"AbC", '"', 2, 1, false, true, "ABC"},        // upper with quoted lower: bare
        {"AbC", '"', 4, 2, false, true, "\"abc\""},
        {"AbC", 0, 4, 1, false, true, "ABC"},          // no quote character
        {"AbC", '"', 4, 1, false, false, "ABC"},       // quoting not allowed
        {"\"q\"", '"', 2, 1, false, false, "q"},       // quoted, lower, written bare
        {"`x y`", '`', 1, 3, false, true, "`X Y`"},
        {"stra\xc3\x9f" "e", '"', 4, 1, true, false, "STRA\xc3\x9f" "E"},
        {"\xc3\xa9t\xc3\xa9", '"', 4, 1, true, false, "\xc3\x89T\xc3\x89"},
        {"", '"', 4, 1, false, true, ""},
    };
    for (const Case &c : cases) {
        char buf[SCS_IDENT_SIZE] = {};
        std::snprintf(buf, sizeof buf, "%s", c.in);
        // The name is changed in the caller's buffer, which has to be SCS_IDENT_SIZE bytes long
        // because quotes can be added; the same pointer comes back.
        EXPECT_EQ(DBIdentCaseConvert(buf, c.quote, c.quotedCase, c.identCase, c.utf8, c.mayQuote), buf);
        EXPECT_STREQ(buf, c.out) << c.in;
    }
    EXPECT_EQ(DBIdentCaseConvert(nullptr, '"', 4, 1, false, true), nullptr);

    // The longest name that fits its quotes, and one byte more.
    for (size_t n : {506u, 507u, 508u}) {
        // 506 letters and two quotes are 508 characters, or 509 bytes with the NUL. One letter
        // more does not fit, and then the name is left entirely as it was: it is not cut, and not
        // put in upper case either.
        char buf[SCS_IDENT_SIZE];
        std::string name(n, 'a');
        std::memcpy(buf, name.c_str(), n + 1);
        DBIdentCaseConvert(buf, '"', 4, 1, false, true);
        if (n == 506)
            EXPECT_EQ(std::string(buf), "\"" + std::string(n, 'A') + "\"");
        else
            EXPECT_EQ(std::string(buf), name);
    }
}

TEST(Ident, CanQuote)
{
    // ROWID and ROWNUM are pseudocolumns in Oracle. Both the column and the system name are
    // searched for the word without regard to case, so my_rownum on "ORACLE 19" counts as well. A
    // null column cannot be quoted.
    struct Case {
        const char *column, *dbms;
        int result;
    };
    const Case cases[] = {
        {"ROWID", "Oracle", 0},        {"my_rownum", "ORACLE 19", 0}, {"ROWID", "PostgreSQL", 1},
        {"name", "Oracle", 1},         {"name", "SQLite", 1},         {nullptr, "Oracle", 0},
    };
    for (const Case &c : cases)
        EXPECT_EQ(DBIdentCanQuote(c.column, c.dbms), c.result) << (c.column ? c.column : "(null)");
}

TEST(Ident, FindByName)
{
    ColumnRef cols[3] = {};
    const char *names[3][3] = {{"id", "t1", "o1"}, {"id", "t2", "o2"}, {"name", "t2", "o2"}};
    for (int i = 0; i < 3; i++) {
        scr_setname(cols[i].column, SCR_NAME_SIZE, names[i][0]);
        scr_setname(cols[i].table, SCR_NAME_SIZE, names[i][1]);
        scr_setname(cols[i].owner, SCR_NAME_SIZE, names[i][2]);
    }
    // An empty table or owner in the key matches any, and the first fitting column wins, so "id"
    // alone gives column 0. The parts given have to fit the same column: t1 with o2 finds nothing,
    // although each occurs. Upper and lower case are different here.
    struct Case {
        const char *column, *table, *owner;
        int32_t index;  // -1: none
    };
    const Case cases[] = {
        {"id", "", "", 0}, {"id", "t2", "", 1}, {"id", "", "o2", 1}, {"id", "t1", "o2", -1},
        {"ID", "", "", -1}, {"name", "", "", 2}, {"x", "", "", -1},
    };
    for (const Case &c : cases) {
        ColumnRef key{};
        scr_setname(key.column, SCR_NAME_SIZE, c.column);
        scr_setname(key.table, SCR_NAME_SIZE, c.table);
        scr_setname(key.owner, SCR_NAME_SIZE, c.owner);
        int32_t index = -1;
        ColumnRef *r = ColDesc_FindByName(cols, 3, &key, &index);
        EXPECT_EQ(r ? r - cols : -1, c.index) << c.column << "." << c.table << "." << c.owner;
        EXPECT_EQ(index, c.index);
    }
    EXPECT_EQ(ColDesc_FindByName(cols, 3, nullptr, nullptr), nullptr);
}

// ---- connections and cursors --------------------------------------------------

TEST_F(Frame, ConnectKeepsCopiesUntilEndConnect)
{
    // The arguments are local arrays, so the test can tell by address whether the connection node
    // holds copies or the caller's own pointers.
    char pwd[] = "s3cret";
    char opts[] = "DSN=x;PWD=s3cret";
    char user[] = "alice";
    Connect args{};
    args.user = user;
    args.password = pwd;
    args.connectopts = opts;
    args.readonly = 1;
    args.client = 7;
    handle_t c2 = 0;
    ASSERT_EQ(drv.ops->Connect(server, &args, &c2), TNV_OK);
    auto *srv = static_cast<TServer *>(HandleValidate(&srvHandles, server));
    ASSERT_NE(srv->common.connections, nullptr);
    // New connections are added at the end of the server's list.
    ScsConnNode *n = srv->common.connections->next;  // the fixture's connection is first
    ASSERT_NE(n, nullptr);
    EXPECT_EQ(n->connection, c2);
    EXPECT_NE(n->args->password, pwd);
    EXPECT_STREQ(n->args->password, "s3cret");
    EXPECT_STREQ(n->args->connectopts, opts);
    EXPECT_STREQ(n->args->user, "alice");
    EXPECT_EQ(n->args->host, nullptr);
    EXPECT_EQ(n->args->readonly, 1);
    EXPECT_EQ(n->args->client, 7);
    auto *cc = static_cast<TConn *>(HandleValidate(&conHandles, c2));
    EXPECT_EQ(cc->common.server, server);
    ASSERT_NE(cc->common.keyColumns, nullptr);
    // A cache entry is freed with the connection.
    alist *keys = alist_Alloc(sizeof(ColumnRef));
    uint8_t digest[16] = {1};
    // The table now owns the list; the test does not free it, and EndConnect has to.
    TNV_htadd(cc->common.keyColumns, digest, keys);

    EXPECT_EQ(drv.ops->EndConnect(c2), TNV_OK);
    EXPECT_EQ(srv->common.connections->next, nullptr);
    EXPECT_EQ(srv->common.connections->connection, conn);
    EXPECT_EQ(drv.ops->EndConnect(c2), TNV_ERR_INVALID_ARG);
}

TEST_F(Frame, CursorStartsFromTheBackEndsAnswers)
{
    // The first row shows the values used when the back end answers nothing. The second shows what
    // is changed on the way in: a terminator room of 5 becomes 1, and an answer of 0 for type 92
    // sets noQualifiers. In the third a quote character of one blank means that there is none and
    // becomes 0.
    struct Case {
        std::map<uint32_t, int32_t> ints;
        std::map<uint32_t, std::string> texts;
        char quote;
        uint32_t identCase, quotedCase;
        int32_t markerLimit, terminatorRoom, utf8, noQualifiers;
        const char *user, *dbms;
    };
    const Case cases[] = {
        {{}, {}, 0, 1, 4, 255, 0, 0, 0, nullptr, nullptr},
        {{{SCS_PARAM_MARKER_LIMIT, 32767}, {SCS_PARAM_TERMINATOR_ROOM, 5}, {SCS_PARAM_UTF8, 1},
          {SCS_PARAM_GETINFO_INT + 28, 2}, {SCS_PARAM_GETINFO_INT + 93, 3}, {SCS_PARAM_GETINFO_INT + 92, 0}},
         {{SCS_PARAM_GETINFO_TEXT + 29, "\""}, {SCS_PARAM_GETINFO_TEXT + 47, "bob"},
          {SCS_PARAM_GETINFO_TEXT + 17, "SQLite"}},
         '"', 2, 3, 32767, 1, 1, 1, "bob", "SQLite"},
        {{{SCS_PARAM_GETINFO_INT + 92, 15}}, {{SCS_PARAM_GETINFO_TEXT + 29, " "}}, 0, 1, 4, 255, 0, 0, 0, nullptr,
         nullptr},
    };
    for (const Case &c : cases) {
        intAnswers = c.ints;
        textAnswers = c.texts;
        deferOnCursor = 1;
        handle_t h = 0;
        ASSERT_EQ(drv.ops->Cursor(conn, &h), TNV_OK);
        // A reference into the cursor's record, valid until EndCursor frees it.
        const ScsState &s = Cur(h)->scs;
        EXPECT_EQ(s.quoteChar, c.quote);
        EXPECT_EQ(s.identCase, c.identCase);
        EXPECT_EQ(s.quotedIdentCase, c.quotedCase);
        EXPECT_EQ(s.markerLimit, c.markerLimit);
        EXPECT_EQ(s.terminatorRoom, c.terminatorRoom);
        EXPECT_EQ(s.utf8, c.utf8);
        EXPECT_EQ(s.noQualifiers, c.noQualifiers);
        EXPECT_STREQ(s.userName, c.user);
        EXPECT_STREQ(s.dbmsName, c.dbms);
        EXPECT_EQ(s.deferLongData, 1);  // as the back end set it
        EXPECT_EQ(s.rowsetSize, 1);
        EXPECT_EQ(s.resultSize, -1);
        EXPECT_EQ(s.rowsAffected, -1);
        EXPECT_EQ(s.windowState, -6);
        EXPECT_EQ(s.retrieveData, 1);
        EXPECT_EQ(s.updateColumns, 1);
        EXPECT_EQ(s.concurrency, SCS_READ_ONLY);
        EXPECT_EQ(s.cursor, h);
        EXPECT_EQ(s.connection, conn);
        EXPECT_EQ(s.dbi, &g_DBI);
        EXPECT_EQ(s.owner, Cur(h));
        EXPECT_NE(s.keyset, nullptr);
        EXPECT_NE(s.snapshot, nullptr);
        EXPECT_NE(s.deferred, nullptr);
        EXPECT_EQ(drv.ops->EndCursor(h), TNV_OK);
        EXPECT_EQ(drv.ops->EndCursor(h), TNV_ERR_INVALID_ARG);
    }
}

// ---- statements -------------------------------------------------------------

Dataset *OneColumnSet()
{
    // Allocated with calloc because the receiver frees the set itself after Dataset_Done.
    // Ownership goes with the call to Parameters or Execute2.
    auto *ds = static_cast<Dataset *>(std::calloc(1, sizeof(Dataset)));
    Dataset_Init(ds, 1);
    ds->cols[0].type = CTYPE_SGN32;
    ds->cols[0].len = 4;
    Dataset_AllocColumns(ds, 1);
    ds->ncols = 1;
    ds->nrows = 1;
    return ds;
}

TEST_F(Frame, ForwardOnlyStatementsPassThrough)
{
    handle_t h = NewCursor();
    Bindesc bind{4, CTYPE_SGN32, 10, 0, 1};
    Dataset out{};
    EXPECT_EQ(drv.ops->Prepare(h, "select 1"), TNV_OK);
    EXPECT_EQ(drv.ops->Parameters(h, OneColumnSet()), TNV_OK);
    EXPECT_EQ(drv.ops->Bind(h, 1, &bind), TNV_OK);
    EXPECT_EQ(drv.ops->Execute(h), TNV_OK);
    EXPECT_EQ(drv.ops->Fetch(h, 10, &out), TNV_OK);
    EXPECT_EQ(drv.ops->MoreResults(h), TNV_OK);
    EXPECT_EQ(drv.ops->Close(h), TNV_OK);
    // With a statement text, Execute2 does the work of four calls: prepare, parameters, bind and
    // execute. With a null text it executes what is already prepared.
    EXPECT_EQ(drv.ops->Execute2(h, "select 2", OneColumnSet(), 1, &bind), TNV_OK);
    EXPECT_EQ(drv.ops->Execute2(h, nullptr, nullptr, 0, nullptr), TNV_OK);
    // The first seven slots are the single calls in the order made. Then 11, 12, 18, 13 come from
    // the first Execute2 and the last 13 from the second.
    EXPECT_EQ(calls, (std::vector<int>{11, 12, 18, 13, 19, 24, 20, 11, 12, 18, 13, 13}));
    const ScsState &s = Cur(h)->scs;
    EXPECT_EQ(s.nuserBinds, 1);
    EXPECT_EQ(s.flags, SCS_PREPARED | SCS_CLOSED);
    EXPECT_EQ(s.rowsAffected, -1);
    EXPECT_EQ(drv.ops->EndCursor(h), TNV_OK);
}

TEST_F(Frame, StatementRefusals)
{
    // Execute before any prepare: the back end is not reached.
    handle_t h = NewCursor();
    // The refusal also leaves a message on the cursor, under the SQLSTATE for a call out of
    // sequence.
    EXPECT_EQ(drv.ops->Execute(h), TNV_ERR_SEQUENCE);
    auto *rec = Cur(h);
    ASSERT_NE(rec->common.err.queue, nullptr);
    EXPECT_STREQ(rec->common.err.queue->SQLSTATE, "S1010");
    // More results on a forward-only cursor that is not read-only.
    rec->scs.concurrency = SCS_LOCK;
    EXPECT_EQ(drv.ops->MoreResults(h), TNV_ERR_NO_MORE_RESULTS);
    rec->scs.concurrency = SCS_READ_ONLY;
    // A SELECT asked to carry base-column information needs the analysis.
    rec->scs.baseColumnInfo = 1;
    // The leading blanks do not hide the SELECT. The UPDATE after it is let through with the same
    // setting.
    EXPECT_EQ(drv.ops->Prepare(h, "  select a from t"), TNV_ERR_NOT_CAPABLE);
    EXPECT_EQ(drv.ops->Prepare(h, "update t set a = 1"), TNV_OK);
    // The log covers everything since the cursor was opened, so the execute, the further results
    // and the SELECT were all refused without reaching the back end.
    EXPECT_EQ(calls, std::vector<int>{11});
    EXPECT_EQ(drv.ops->EndCursor(h), TNV_OK);

    // A cursor type the library does not know: execute and the scrollable
    // fetch answer 43, and the statement is never executed as another
    // model.
    h = NewCursor();
    rec = Cur(h);
    rec->scs.cursorType = 7;
    calls.clear();
    EXPECT_EQ(drv.ops->Prepare(h, "select a from t"), TNV_OK);
    // Makes sure the cursor counts as prepared, so that the refusal comes from the cursor type and
    // not from the order of the calls.
    rec->common.flags |= CURSOR_PREPARED;
    EXPECT_EQ(drv.ops->Execute(h), TNV_ERR_NOT_CAPABLE);
    RowSet *rs = nullptr;
    int32_t n = 0, size = 0;
    EXPECT_EQ(drv.ops->ExtendedFetch2(h, &rs, 1, &n, &size, 1), TNV_ERR_NOT_CAPABLE);
    EXPECT_EQ(rs, nullptr);
    // The prepare may be in the log, but an execute may not.
    for (int slot : calls)
        EXPECT_NE(slot, 13);
    ASSERT_NE(rec->common.err.queue, nullptr);
    EXPECT_STREQ(rec->common.err.queue->SQLSTATE, "S1C00");
    EXPECT_EQ(drv.ops->EndCursor(h), TNV_OK);
}

TEST_F(Frame, SlotsNotServedYetAnswerNotCapable)
{
    handle_t h = NewCursor();
    // The output variables start with values other than null and zero, so it shows when a refused
    // call clears them.
    RowSet *rs = reinterpret_cast<RowSet *>(1);
    int32_t n = -1, size = -1;
    uint16_t *status = reinterpret_cast<uint16_t *>(1);
    uint16_t u = 9;
    Coldesc *cols = nullptr;
    void *data = nullptr;
    uint32_t len = 0;
    ctype_t type = 0;
    handle_t nc = 9;
    // Comes from calloc because it is handed to SetPos together with the dataset; the test uses
    // neither again.
    auto *columns = static_cast<uint16_t *>(std::calloc(1, sizeof(uint16_t)));
    struct Case {
        const char *name;
        int rc;
    };
    // SetPos is served; before a prepare through the library it answers 64.
    EXPECT_EQ(drv.ops->SetPos(h, 1, 2, 0, &status, &n, OneColumnSet(), columns), TNV_ERR_CURSOR_STATE);
    EXPECT_EQ(status, nullptr);
    // Bulk operations too: an add is refused at once, a delete before a
    // prepare through the library answers 64.
    bookmark_t mark = 1;
    EXPECT_EQ(drv.ops->BulkOperations(h, 4, &mark, 1, nullptr, nullptr, 0, &status, &u, &rs), TNV_ERR_GENERAL);
    EXPECT_EQ(drv.ops->BulkOperations(h, 6, &mark, 1, nullptr, nullptr, 0, &status, &u, &rs), TNV_ERR_CURSOR_STATE);
    EXPECT_EQ(status, nullptr);
    EXPECT_EQ(rs, nullptr);
    // The Java slots are the library's own: on an unregistered handle they
    // answer 21 and hand nothing back, without reaching the back end.
    const Case cases[] = {
        {"ExecuteJ", drv.ops->ExecuteJ(h + 1, "select 1", OneColumnSet(), 0, nullptr, &n, &u, &cols, &u, &cols, &n)},
        {"PrepareJ", drv.ops->PrepareJ(conn + 1, "select 1", 1, 0, &nc)},
        {"FetchProcJ", drv.ops->FetchProcJ(h + 1, &u, &cols, nullptr)},
        {"GetDataJ", drv.ops->GetDataJ(h + 1, 1, 1, 10, &data, &len, &type, &n)},
        {"ExecuteBatchJ", drv.ops->ExecuteBatchJ(h + 1, 0, nullptr, &u, nullptr)},
        {"ExecuteJ2", drv.ops->ExecuteJ2(h + 1, "select 1", OneColumnSet(), 0, nullptr, &n, &u, &cols, &u, &cols,
                                         &u, nullptr, &n)},
    };
    // The calls were made in the order written while the array was being filled. What is left here
    // is to compare their codes.
    for (const Case &c : cases)
        EXPECT_EQ(c.rc, TNV_ERR_INVALID_ARG) << c.name;
    EXPECT_EQ(cols, nullptr);
    EXPECT_EQ(rs, nullptr);
    EXPECT_EQ(status, nullptr);
    EXPECT_EQ(nc, 0u);
    EXPECT_TRUE(calls.empty());
    // The scrollable fetch of a forward-only cursor reads the back end's
    // Fetch; an empty result answers "no data".
    rs = reinterpret_cast<RowSet *>(1);
    // The back end's Fetch reports success but leaves the dataset empty, so the library answers
    // with no data and a null rowset.
    EXPECT_EQ(drv.ops->ExtendedFetch2(h, &rs, 1, &n, &size, 1), TNV_ERR_NO_DATA);
    EXPECT_EQ(rs, nullptr);
    EXPECT_EQ(calls, std::vector<int>{19});
    // And 21 for an unregistered handle, as every library slot.
    EXPECT_EQ(drv.ops->ExtendedFetch(h + 1, &rs, 1, &n, &size), TNV_ERR_INVALID_ARG);
    EXPECT_EQ(drv.ops->PrepareJ(conn + 1, "select 1", 1, 0, &nc), TNV_ERR_INVALID_ARG);
    EXPECT_EQ(drv.ops->Prepare(h + 1, "select 1"), TNV_ERR_INVALID_ARG);
    EXPECT_EQ(drv.ops->DDTables(h + 1, nullptr), TNV_ERR_INVALID_ARG);
    EXPECT_EQ(drv.ops->EndCursor(h), TNV_OK);
}

TEST_F(Frame, CatalogCallMakesScrollableCursorStatic)
{
    // Keyset and dynamic cursors become static and read-only. A forward-only cursor is not
    // changed, and one that is static already keeps even its concurrency.
    struct Case {
        uint32_t type;
        int32_t concurrency;
        uint32_t typeAfter;
        int32_t concurrencyAfter;
    };
    const Case cases[] = {
        {SCS_FORWARD_ONLY, SCS_LOCK, SCS_FORWARD_ONLY, SCS_LOCK},
        {SCS_KEYSET, SCS_LOCK, SCS_STATIC, SCS_READ_ONLY},
        {SCS_DYNAMIC, SCS_VALUES, SCS_STATIC, SCS_READ_ONLY},
        {SCS_STATIC, SCS_VALUES, SCS_STATIC, SCS_VALUES},
    };
    for (const Case &c : cases) {
        handle_t h = NewCursor();
        ScsState &s = Cur(h)->scs;
        s.cursorType = c.type;
        s.concurrency = c.concurrency;
        EXPECT_EQ(drv.ops->DDTables(h, nullptr), TNV_OK);
        // The second catalog call meets the type the first one left, so it also shows that the
        // change is not made twice.
        EXPECT_EQ(drv.ops->DDTypeInfo(h, 0), TNV_OK);
        EXPECT_EQ(s.cursorType, c.typeAfter);
        EXPECT_EQ(s.concurrency, c.concurrencyAfter);
        EXPECT_EQ(calls, (std::vector<int>{34, 35}));
        EXPECT_EQ(drv.ops->EndCursor(h), TNV_OK);
    }
}

TEST_F(Frame, RowCountOfCursor)
{
    intAnswers[SCS_PARAM_ROW_COUNT] = 17;
    handle_t h = NewCursor();
    ScsState &s = Cur(h)->scs;
    // A forward-only cursor and one without an analysed statement (kind -1) ask the back end,
    // which answers 17. A scrollable SELECT is answered by the library: rowsAffected if it is
    // known, here 3, and the size of the result, here 9, when it is -1.
    struct Case {
        uint32_t type;
        int32_t kind, affected, resultSize, answer;
        bool backEnd;
    };
    const Case cases[] = {
        {SCS_FORWARD_ONLY, SCS_KIND_SELECT, 3, 9, 17, true},
        {SCS_KEYSET, -1, 3, 9, 17, true},
        {SCS_KEYSET, SCS_KIND_SELECT, 3, 9, 3, false},
        {SCS_STATIC, SCS_KIND_SELECT, -1, 9, 9, false},
    };
    for (const Case &c : cases) {
        s.cursorType = c.type;
        s.analysis1.kind = c.kind;
        s.rowsAffected = c.affected;
        s.resultSize = c.resultSize;
        asked.clear();
        int32_t v = 0;
        int16_t rl = 0;
        EXPECT_EQ(drv.ops->GetDrvParameter(h, SCS_PARAM_ROW_COUNT, &v, 4, &rl), TNV_OK);
        EXPECT_EQ(v, c.answer);
        EXPECT_EQ(rl, 4);
        EXPECT_EQ(!asked.empty(), c.backEnd);
    }
    // The kind was set by hand without an analysis behind it, so it goes back to its starting
    // value before the cursor is closed.
    s.analysis1.kind = -1;
    EXPECT_EQ(drv.ops->EndCursor(h), TNV_OK);
}

TEST_F(Frame, SelectConstraints)
{
    // The markers left after the user's binds, divided by the key columns and rounded down, give
    // the rows of a chunk. With limit 255 and 2 key columns that is 127, so 300 rows need three
    // chunks and the last has 300 - 254 = 46. A rowset that fits one chunk lowers the row count to
    // its own size, 10 in the first row. With 8 markers for 9 key columns not even one row fits,
    // and the call is refused.
    struct Case {
        int32_t markerLimit;
        uint16_t userBinds;
        int32_t keyColumns, rowsetSize;
        int rc;
        int32_t chunks, last, rows;
    };
    const Case cases[] = {
        {255, 0, 1, 10, TNV_OK, 1, 10, 10},
        {255, 0, 2, 300, TNV_OK, 3, 46, 127},   // 127 rows a chunk: 127, 127, 46
        {10, 1, 3, 6, TNV_OK, 2, 3, 3},         // 9 markers: 3 rows of 3 keys
        {10, 1, 3, 5, TNV_OK, 2, 2, 3},
        {10, 0, 10, 4, TNV_OK, 4, 1, 1},
        {10, 2, 9, 4, TNV_ERR_NOT_CAPABLE, 0, 0, 0},  // fewer markers than key columns
        {255, 0, 0, 4, TNV_ERR_NOT_CAPABLE, 0, 0, 0}, // no key column
        {2, 5, 1, 4, TNV_ERR_NOT_CAPABLE, 0, 0, 0},   // the user's binds exceed the limit
    };
    handle_t h = NewCursor();
    TCursor *rec = Cur(h);
    ScsState &s = rec->scs;
    Bindesc binds[5] = {};
    for (const Case &c : cases) {
        s.markerLimit = c.markerLimit;
        s.nuserBinds = c.userBinds;
        s.userBinds = c.userBinds ? binds : nullptr;
        s.rowsetSize = c.rowsetSize;
        int32_t chunks = 0, last = 0, rows = 0;
        EXPECT_EQ(scs_p_GetSelectConstraints(&s, c.keyColumns, &chunks, &last, &rows), c.rc)
            << c.markerLimit << "/" << c.keyColumns;
        EXPECT_EQ(chunks, c.chunks);
        EXPECT_EQ(last, c.last);
        EXPECT_EQ(rows, c.rows);
        if (c.rc != TNV_OK) {
            ASSERT_NE(rec->common.err.queue, nullptr);
            EXPECT_STREQ(rec->common.err.queue->text, "The statement carries too many parameters for a keyset");
        }
    }
    // The binds are an array on this function's stack, so the cursor must not hold them any more
    // when it is closed.
    s.userBinds = nullptr;
    s.nuserBinds = 0;
    EXPECT_EQ(drv.ops->EndCursor(h), TNV_OK);
}

// ---- messages between records ----------------------------------------------

TEST_F(Frame, MessagesMoveBetweenCursors)
{
    // Auxiliary cursors are the back end's own, without library state.
    handle_t a = 0, b = 0;
    // Opened around the library, so the state in these two records is still zero and belongs to no
    // list of the library's.
    ASSERT_EQ(g_DBI.ops->Cursor(conn, &a), TNV_OK);
    ASSERT_EQ(g_DBI.ops->Cursor(conn, &b), TNV_OK);
    handle_t owner = NewCursor();
    StackErrorMsgs(a, 1);
    EXPECT_EQ(Cur(a)->common.err.keep, 1);
    // With keep set by StackErrorMsgs, the second message is added behind this one, so two
    // messages wait on the first cursor.
    SetTNVErrorMsg(Cur(a), TNV_ERR_GENERAL);
    SetTNVErrorMsg(Cur(a), TNV_ERR_ERROR_IN_ROW);
    SetTNVErrorMsg(Cur(b), TNV_ERR_TRUNCATED);
    ScsState &s = Cur(owner)->scs;
    // From here on the owner is responsible for both cursors; closing it closes them, and the test
    // must not do so itself.
    s.aux1 = a;
    s.aux2 = b;
    GetAuxCursorErrors(&s);
    std::vector<std::string> states;
    for (ErrMsg *m = Cur(owner)->common.err.queue; m; m = m->next)
        states.emplace_back(m->SQLSTATE);
    // The messages of aux1 come before those of aux2, and each cursor's keep their order. They are
    // moved and not copied, so both source queues are empty afterwards.
    EXPECT_EQ(states, (std::vector<std::string>{"S1000", "01S01", "01004"}));
    EXPECT_EQ(Cur(a)->common.err.queue, nullptr);
    EXPECT_EQ(Cur(b)->common.err.queue, nullptr);
    // The trailing "01S01" is dropped only when it is last.
    PatchErrorMsgQ(Cur(owner));
    // The last message is "01004", so "01S01" in the middle stays and three are left.
    EXPECT_NE(Cur(owner)->common.err.queue->next->next, nullptr);
    SetTNVErrorMsg(Cur(a), TNV_ERR_ERROR_IN_ROW);
    PatchErrorMsgQ(Cur(a));
    EXPECT_EQ(Cur(a)->common.err.queue, nullptr);
    // A library message of its own text, under the table's SQLSTATE.
    ScsQueueMessage(Cur(b), TNV_ERR_NOT_CAPABLE, "too many");
    EXPECT_STREQ(Cur(b)->common.err.queue->text, "too many");
    EXPECT_STREQ(Cur(b)->common.err.queue->SQLSTATE, "S1C00");
    // Ending the cursor ends its auxiliary cursors through the back end.
    calls.clear();
    EXPECT_EQ(drv.ops->EndCursor(owner), TNV_OK);
    // Two of the entries are for the auxiliary cursors and one is for the owner. The log does not
    // tell which came first.
    EXPECT_EQ(calls, (std::vector<int>{8, 8, 8}));
    EXPECT_EQ(HandleValidate(&crsHandles, a), nullptr);
    EXPECT_EQ(HandleValidate(&crsHandles, b), nullptr);
}

}  // namespace
