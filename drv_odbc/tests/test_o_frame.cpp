// The cursor library in front of the ODBC back end. This process hands the
// library a recording table around the back end's own before DRV_Init runs,
// so every call the library makes to the back end is seen: forward-only
// work must reach it exactly as the host asked for it, nothing added or
// left out. Cursor types and concurrencies are negotiated against the
// masks the back end reports, in a second process for CURSOR_SENSITIVITY=D
// (read once, at the first server).
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <mutex>
#include <regex>
#include <string>
#include <vector>

#include "cursorlib/scsframe.h"
#include "cursorlib/sqltmpl.h"
#include "datamodel/dataset.h"
#include "drv_odbc/tests/odbc_fixture.h"
#include "testsupport/testchild.h"

namespace tnv::odbctest {
namespace {

// ---- the recording table -----------------------------------------------------

std::mutex logLock;
std::vector<int> callLog;
bool recording = false;

using Slot = void (*)();
Slot SlotOf(const DrvOps &t, int i) { return reinterpret_cast<const Slot *>(&t)[i]; }

template <int I, typename F>
struct Fwd;
template <int I, typename R, typename... A>
struct Fwd<I, R (*)(A...)> {
    static R call(A... a)
    {
        {
            std::lock_guard<std::mutex> g(logLock);
            if (recording)
                callLog.push_back(I);
        }
        return reinterpret_cast<R (*)(A...)>(SlotOf(odbc_ops, I))(a...);
    }
};

DrvOps recordingOps;

#define TNV_WRAP(n, member)                                                                      \
    if (odbc_ops.member)                                                                         \
        recordingOps.member = Fwd<n, decltype(DrvOps::member)>::call;
void BuildRecordingOps()
{
    TNV_WRAP(0, GetDrvParameter) TNV_WRAP(1, SetDrvParameter) TNV_WRAP(2, ErrInfo) TNV_WRAP(3, Server)
    TNV_WRAP(4, EndServer) TNV_WRAP(5, Connect) TNV_WRAP(6, EndConnect) TNV_WRAP(7, Cursor)
    TNV_WRAP(8, EndCursor) TNV_WRAP(9, GetCursorName) TNV_WRAP(10, SetCursorName) TNV_WRAP(11, Prepare)
    TNV_WRAP(12, Parameters) TNV_WRAP(13, Execute) TNV_WRAP(14, ExecuteN) TNV_WRAP(15, DescribeColumns)
    TNV_WRAP(16, DescribeParams) TNV_WRAP(17, NativeSQL) TNV_WRAP(18, Bind) TNV_WRAP(19, Fetch)
    TNV_WRAP(20, Close) TNV_WRAP(21, Commit) TNV_WRAP(22, Rollback) TNV_WRAP(23, GetOpTable)
    TNV_WRAP(24, MoreResults) TNV_WRAP(25, DDColumnPrivileges) TNV_WRAP(26, DDColumns)
    TNV_WRAP(27, DDForeignKeys) TNV_WRAP(28, DDPrimaryKeys) TNV_WRAP(29, DDProcedureColumns)
    TNV_WRAP(30, DDProcedures) TNV_WRAP(31, DDSpecialColumns) TNV_WRAP(32, DDStatistics)
    TNV_WRAP(33, DDTablePrivileges) TNV_WRAP(34, DDTables) TNV_WRAP(35, DDTypeInfo)
    TNV_WRAP(36, ExtendedFetch) TNV_WRAP(37, SetPos) TNV_WRAP(38, ParamData) TNV_WRAP(39, PutData)
    TNV_WRAP(40, GetData) TNV_WRAP(41, ExtendedFetch2) TNV_WRAP(42, BulkOperations) TNV_WRAP(43, Execute2)
    TNV_WRAP(44, ExecuteJ) TNV_WRAP(45, PrepareJ) TNV_WRAP(46, FetchProcJ) TNV_WRAP(47, ExtendedFetch2J)
    TNV_WRAP(48, GetDataJ) TNV_WRAP(49, ExecuteBatchJ) TNV_WRAP(50, SavepointJ) TNV_WRAP(51, ColAttributes)
    TNV_WRAP(52, ExecuteJ2) TNV_WRAP(53, Cancel) TNV_WRAP(54, Execute2X)
}
#undef TNV_WRAP

// The first SCs_InitDRV of the process gets the recording table; the
// back end's DRV_Init that follows finds the library set up.
void InstallRecording()
{
    static std::once_flag once;
    std::call_once(once, [] {
        BuildRecordingOps();
        DBI first{DBI_MULTITHREAD, &recordingOps};
        ASSERT_EQ(TNV_OK, SCs_InitDRV(&first));
        ASSERT_EQ(&nw_ops, first.ops);
    });
}

std::vector<int> Take()
{
    std::lock_guard<std::mutex> g(logLock);
    std::vector<int> out;
    out.swap(callLog);
    recording = false;
    return out;
}

void Record()
{
    std::lock_guard<std::mutex> g(logLock);
    callLog.clear();
    recording = true;
}

class Frame : public OdbcTest {
protected:
    void SetUp() override
    {
        InstallRecording();
        OdbcTest::SetUp();
    }
};

TEST_P(Frame, LibraryIsFirstInLineAndKeepsTheBackEndsSlots)
{
    ASSERT_EQ(&recordingOps, g_DBI.ops);
    EXPECT_EQ(&nw_ops, Drv().ops);
    std::vector<bool> library(DRVOPS_SLOTS, false);
    for (int i = 0; i < SCS_LIBRARY_SLOTS; i++)
        library[scsLibrarySlots[i]] = true;
    for (int i = 0; i < DRVOPS_SLOTS; i++) {
        if (library[i])
            EXPECT_NE(nullptr, SlotOf(nw_ops, i)) << "slot " << i;
        else
            EXPECT_EQ(SlotOf(recordingOps, i), SlotOf(nw_ops, i)) << "slot " << i;
    }
}

// The rows of one cursor, fetched two at a time.
struct Fetched {
    uint16_t ncols = 0;
    std::vector<Dataset> blocks;
    ~Fetched()
    {
        for (Dataset &d : blocks)
            Dataset_Done(&d);
    }
};

void RunSelect(DrvOps &t, handle_t con, const std::string &sql, Fetched &out)
{
    handle_t cur = 0;
    ASSERT_EQ(TNV_OK, t.Cursor(con, &cur));
    ASSERT_EQ(TNV_OK, t.Prepare(cur, sql.c_str()));
    ASSERT_EQ(TNV_OK, t.Execute(cur));
    Coldesc *cols = nullptr;
    ASSERT_EQ(TNV_OK, t.DescribeColumns(cur, &out.ncols, &cols));
    FreeColdesc(cols, out.ncols);
    for (int i = 0; i < 10; i++) {
        Dataset ds{};
        int rc = t.Fetch(cur, 2, &ds);
        if (rc != TNV_OK || ds.nrows == 0) {
            Dataset_Done(&ds);
            break;
        }
        out.blocks.push_back(ds);
    }
    EXPECT_EQ(TNV_OK, t.Close(cur));
    EXPECT_EQ(TNV_OK, t.EndCursor(cur));
}

TEST_P(Frame, ForwardOnlySelectMakesTheBackEndsCallsOnly)
{
    handle_t setup = NewCursor();
    std::string table = Create(setup, "frame_pass", "id INTEGER, name VARCHAR(20), amount DECIMAL(9,2)");
    Exec(setup, "INSERT INTO " + table + " VALUES (1, 'one', 1.50)");
    Exec(setup, "INSERT INTO " + table + " VALUES (2, NULL, 2.25)");
    Exec(setup, "INSERT INTO " + table + " VALUES (3, 'three', NULL)");
    EXPECT_EQ(TNV_OK, ops->EndCursor(setup));
    const std::string sql = "SELECT id, name, amount FROM " + table + " ORDER BY id";

    // Through the library: from Prepare on, the calls the host made.
    handle_t cur = 0;
    ASSERT_EQ(TNV_OK, ops->Cursor(con, &cur));
    Record();
    ASSERT_EQ(TNV_OK, ops->Prepare(cur, sql.c_str()));
    ASSERT_EQ(TNV_OK, ops->Execute(cur)) << Errors(cur);
    uint16_t ncols = 0;
    Coldesc *cols = nullptr;
    ASSERT_EQ(TNV_OK, ops->DescribeColumns(cur, &ncols, &cols));
    FreeColdesc(cols, ncols);
    Fetched wrapped;
    for (int i = 0; i < 10; i++) {
        Dataset ds{};
        int rc = ops->Fetch(cur, 2, &ds);
        if (rc != TNV_OK || ds.nrows == 0) {
            Dataset_Done(&ds);
            break;
        }
        wrapped.blocks.push_back(ds);
    }
    EXPECT_EQ(TNV_OK, ops->Close(cur));
    EXPECT_EQ(TNV_OK, ops->EndCursor(cur));
    std::vector<int> expected = {11, 13, 15};
    for (size_t i = 0; i <= wrapped.blocks.size(); i++)
        expected.push_back(19);  // the last Fetch finds no rows
    expected.push_back(20);
    expected.push_back(8);
    EXPECT_EQ(expected, Take());

    // The back end alone, on the same connection, gives the same rows and
    // makes no call through the table itself.
    Fetched direct;
    Record();
    RunSelect(odbc_ops, con, sql, direct);
    EXPECT_TRUE(Take().empty());
    ASSERT_EQ(3u, ncols);
    EXPECT_EQ(ncols, direct.ncols);
    ASSERT_EQ(direct.blocks.size(), wrapped.blocks.size());
    int32_t rows = 0;
    for (size_t b = 0; b < direct.blocks.size(); b++) {
        ASSERT_EQ(direct.blocks[b].nrows, wrapped.blocks[b].nrows);
        for (int32_t r = 0; r < direct.blocks[b].nrows; r++, rows++) {
            int equal = 0;
            ASSERT_EQ(TNV_OK, Dataset_CompareRows(&direct.blocks[b], r, &wrapped.blocks[b], r, &equal));
            EXPECT_TRUE(equal) << "block " << b << " row " << r;
        }
    }
    EXPECT_EQ(3, rows);
}

TEST_P(Frame, CapabilityStringFromTheSupportMask)
{
    char text[64] = {};
    int16_t len = 0;
    ASSERT_EQ(TNV_OK, ops->GetDrvParameter(con, SCS_PARAM_CAPABILITIES, text, sizeof text, &len));
    // Mask answered: d1-d5 and d10 set, d6 1, d7 the commit behaviour, d8
    // and d9 not answered by this back end.
    EXPECT_TRUE(std::regex_match(text, std::regex("001\\.003:111111[0-9]+001"))) << text;
    EXPECT_EQ(static_cast<int16_t>(std::strlen(text)), len);
}

// Expected answers of IsSupported for the masks the back end reports.
struct Negotiation {
    int32_t option, asked;
    int rc;
    int32_t value;
};

void CheckNegotiation(ScsState *s, const std::vector<Negotiation> &cases)
{
    for (const Negotiation &n : cases) {
        int32_t v = n.asked;
        EXPECT_EQ(n.rc, IsSupported(s, n.option, &v)) << "option " << n.option << " value " << n.asked;
        EXPECT_EQ(n.value, v) << "option " << n.option << " value " << n.asked;
    }
}

TEST_P(Frame, IsSupportedAgainstTheBackEndsMasks)
{
    handle_t cur = NewCursor();
    ScsState *s = ScsStateOf(HandleValidate(&crsHandles, cur));
    int32_t scroll = 0, lock = 0;
    int16_t len = 0;
    ASSERT_EQ(TNV_OK, SC_GetInfo(s->dbi, con, 44, &scroll, 4, &len));
    ASSERT_EQ(TNV_OK, SC_GetInfo(s->dbi, con, 43, &lock, 4, &len));
    // Read-only, lock and values; row versions fall back to values.
    EXPECT_EQ(11, lock);
    const bool sensitivityD = std::getenv("CURSOR_SENSITIVITY") && std::getenv("CURSOR_SENSITIVITY")[0] == 'D';
    EXPECT_EQ(sensitivityD ? 19 : 31, scroll);
    std::vector<Negotiation> cases = {
        {7, 1, TNV_OK, 1}, {7, 2, TNV_OK, 2}, {7, 3, TNV_ERR_OPTION_CHANGED, 4}, {7, 4, TNV_OK, 4},
        {6, 0, TNV_OK, 0}, {6, 1, TNV_OK, 1}, {6, 3, TNV_OK, 3},
    };
    // Without dynamic cursors a dynamic request becomes keyset-driven.
    cases.push_back(sensitivityD ? Negotiation{6, 2, TNV_ERR_OPTION_CHANGED, 1} : Negotiation{6, 2, TNV_OK, 2});
    CheckNegotiation(s, cases);
    EXPECT_EQ(TNV_OK, ops->EndCursor(cur));
}

// The same negotiation in a process whose first server saw
// CURSOR_SENSITIVITY=D.
TEST(FrameSensitivity, NoDynamicCursorsUnderD)
{
    if (std::getenv("CURSOR_SENSITIVITY"))
        GTEST_SKIP() << "this is the child";
    char self[4096] = {};
    ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    ASSERT_GT(n, 0);
    pid_t pid = tnvtest::fork_child();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        setenv("CURSOR_SENSITIVITY", "D", 1);
        execl(self, self, "--gtest_filter=*IsSupportedAgainstTheBackEndsMasks*", static_cast<char *>(nullptr));
        _exit(127);
    }
    int status = 0;
    ASSERT_EQ(pid, waitpid(pid, &status, 0));
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(0, WEXITSTATUS(status));
}

TNV_BOTH_SOURCES(Frame);

}  // namespace
}  // namespace tnv::odbctest
