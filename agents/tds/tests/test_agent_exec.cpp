// Statements with parameters on the agent's cursors, in-process over db-lib
// against the TDS test server: the literals the server receives for each
// kind of value, re-execution with the saved parameters, the connection
// busy with another cursor's result, the statement cache's procedures and
// procedure calls with output parameters and a return status.
#include <clocale>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include <sybdb.h>

#include "agents/tds/s-conn.h"
#include "agents/tds/s-exec.h"
#include "agents/tds/s-fetch.h"
#include "agents/tds/s-glob.h"
#include "agents/tds/s-param.h"
#include "agents/tds/tests/agentrun.h"
#include "tnvnet/dbsvxdr.h"

using namespace agenttest;
using namespace tnv;

namespace {

// One parameter value: its C type, the precision that sizes its cell and
// the bytes of the cell (copied from the start of the cell).
struct Val {
    ctype_t type;
    uint32_t precision;
    std::string bytes;
    bool null = false;
};

template <class T> std::string Raw(const T &v) { return std::string(reinterpret_cast<const char *>(&v), sizeof v); }
Val I32(int32_t v) { return {CTYPE_SGN32, 4, Raw(v)}; }
Val F64(double v) { return {CTYPE_FLT64, 8, Raw(v)}; }
Val Chr(const std::string &s) { return {CTYPE_VCHR, static_cast<uint32_t>(s.size() + 1), s}; }
Val Bin(const std::string &b) { return {CTYPE_BIN, static_cast<uint32_t>(b.size()), b}; }
Val VBin(const std::string &b)
{
    uint16_t n = static_cast<uint16_t>(b.size());
    return {CTYPE_VBIN16, static_cast<uint32_t>(b.size() + 1), Raw(n) + b};
}
Val WChr(const std::wstring &w)
{
    return {CTYPE_WVCHR, static_cast<uint32_t>(w.size() + 1),
            std::string(reinterpret_cast<const char *>(w.c_str()), (w.size() + 1) * sizeof(wchar_t))};
}
Val Ts(int16_t y, uint16_t mo, uint16_t d, uint16_t h, uint16_t mi, uint16_t s, uint32_t ns)
{
    c_timestamp t{y, mo, d, h, mi, s, ns};
    return {CTYPE_TIMESTAMP, 0, Raw(t)};
}
Val Date(int16_t y, uint16_t m, uint16_t d)
{
    c_date v{y, m, d};
    return {CTYPE_DATE, 0, Raw(v)};
}
Val Null(ctype_t t) { return {t, 4, "", true}; }
// A counted text whose length word says n.
Val Counted(const std::string &s, uint32_t n) { return {CTYPE_VCHR32, static_cast<uint32_t>(s.size()), Raw(n) + s}; }

// rows x columns, every row with the first row's types.
Dataset *MakeSet(const std::vector<std::vector<Val>> &rows)
{
    auto *ds = static_cast<Dataset *>(std::calloc(1, sizeof(Dataset)));
    uint16_t n = static_cast<uint16_t>(rows.empty() ? 0 : rows[0].size());
    EXPECT_EQ(Dataset_Init(ds, n), TNV_OK);
    for (uint16_t c = 0; c < n; c++) {
        uint32_t p = 0;
        for (auto &r : rows)
            p = std::max(p, r[c].precision);
        ds->cols[c].type = rows[0][c].type;
        ds->cols[c].len = Dataset_SizeCol(rows[0][c].type, p);
    }
    ds->ncols = n;
    EXPECT_EQ(Dataset_AllocColumns(ds, static_cast<int32_t>(rows.size())), TNV_OK);
    ds->nrows = static_cast<int32_t>(rows.size());
    for (size_t r = 0; r < rows.size(); r++)
        for (uint16_t c = 0; c < n; c++) {
            const Val &v = rows[r][c];
            ds->cols[c].ind[r] = v.null ? IND_NULL : IND_VALUE;
            std::memcpy(Dataset_Cell(&ds->cols[c], static_cast<int32_t>(r)), v.bytes.data(),
                        std::min<size_t>(v.bytes.size(), ds->cols[c].len));
        }
    return ds;
}

Bindesc B(int32_t sql, uint32_t prec = 0, int16_t scale = 0, int16_t usage = 1, ctype_t ctype = 1)
{
    return Bindesc{sql, ctype, prec, scale, usage};
}

std::string g_dir;
handle_t g_server = 0;

class Exec : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        g_dir = make_dir("tnvtdsexec.");
        std::ofstream(g_dir + "/freetds.conf") << "[global]\n\ttds version = auto\n";
        setenv("FREETDSCONF", (g_dir + "/freetds.conf").c_str(), 1);
        setenv("HOME", g_dir.c_str(), 1);
        ASSERT_EQ(SYB_Server(nullptr, &g_server), TNV_OK);
    }
    static void TearDownTestSuite()
    {
        SYB_EndServer(g_server);
        remove_dir(g_dir);
    }
};

// A connection of the agent to srv; utf8 asks for the client's UTF-8 mode.
struct Conn {
    handle_t h = 0;
    SybConn *c = nullptr;
    int spid = 0;
    Conn(TdsServer &srv, const std::string &version, const std::string &more = "", bool utf8 = false)
    {
        std::string opts = to_server(srv.port, version) + " -C UTF-8" + more, db = "demo", user = "sa",
                    pw = "secret", so = "W\x7F\x01\x01";
        Connect args{};
        args.connectopts = opts.data();
        args.database = db.data();
        args.user = user.data();
        args.password = pw.data();
        args.serveropts = utf8 ? so.data() : nullptr;
        size_t before = srv.logins().size();
        EXPECT_EQ(SYB_Connect(g_server, &args, &h), TNV_OK);
        c = SybConnAcquire(h);
        EXPECT_NE(c, nullptr);
        auto logins = srv.logins();
        EXPECT_EQ(logins.size(), before + 1);
        for (auto &l : logins)
            spid = std::max(spid, l.first);
    }
    ~Conn()
    {
        if (c)
            SybConnRelease(c);
        SYB_EndConnect(h);
    }
    handle_t cursor()
    {
        handle_t k = 0;
        EXPECT_EQ(SYB_Cursor(h, &k), TNV_OK);
        return k;
    }
};

SybCursor *Rec(handle_t h) { return static_cast<SybCursor *>(HandleValidate(&crsHandles, h)); }

int RunSql(handle_t cur, const char *text)
{
    int rc = SYB_Prepare(cur, text);
    return rc == TNV_OK ? SYB_Execute(cur) : rc;
}

// Sets up a comma-decimal numeric locale for the process, made from the
// system's locale sources when none is installed; false when neither works.
bool CommaLocale()
{
    if (std::setlocale(LC_NUMERIC, "de_DE.UTF-8"))
        return true;
    std::string loc = g_dir + "/locales";
    std::string cmd = "mkdir -p '" + loc + "' && localedef -i de_DE -f UTF-8 '" + loc +
                      "/de_DE.UTF-8' >/dev/null 2>&1";
    if (std::system(cmd.c_str()) != 0)
        return false;
    setenv("LOCPATH", loc.c_str(), 1);
    return std::setlocale(LC_NUMERIC, "de_DE.UTF-8") != nullptr;
}

struct LiteralCase {
    const char *text;
    std::vector<Val> values;
    std::vector<Bindesc> binds;
    int32_t code;
    const char *received;  // the batch, or "" when nothing may be sent
};

TEST_F(Exec, LiteralsAsTheServerReceivesThem)
{
    const std::vector<LiteralCase> cases = {
        {"select * from lt where a = ? and b = ?", {I32(5), Chr("O'Brien")}, {}, TNV_OK,
         "select * from lt where a = 5 and b = N'O''Brien'"},
        {"select ?", {Null(CTYPE_SGN32)}, {}, TNV_OK, "select NULL"},
        {"select ?", {Bin("\xab")}, {}, TNV_OK, "select 0xab"},
        {"select ?", {VBin("")}, {}, TNV_OK, "select 0x"},
        // A value bound as a number must be one; bound as binary, hex digits.
        {"select ?", {Chr("1,234.5")}, {B(2, 10, 1)}, TNV_OK, "select 1234.5"},
        {"select ?", {Chr(" -12.5e3 ")}, {B(8)}, TNV_OK, "select -12.5e3"},
        {"select ?", {Chr("1 or 1=1")}, {B(4)}, TNV_ERR_CAST_VALUE, ""},
        {"select ?", {Chr("1); drop table lt --")}, {B(3, 10, 2)}, TNV_ERR_CAST_VALUE, ""},
        {"select ?", {Chr("")}, {B(4)}, TNV_ERR_CAST_VALUE, ""},
        {"select ?", {Chr("0A1b")}, {B(-3)}, TNV_OK, "select 0x0a1b"},
        {"select ?", {Chr("12' or '1")}, {B(-2)}, TNV_ERR_CAST_VALUE, ""},
        {"select ?", {Chr("it's")}, {B(93)}, TNV_OK, "select N'it''s'"},
        // Floats in the C locale whatever the process's; NaN has no literal.
        {"select ?", {F64(1234.5)}, {}, TNV_OK, "select 1234.5"},
        {"select ?", {F64(1234.5)}, {B(2, 10, 2)}, TNV_OK, "select 1234.50"},
        {"select ?", {F64(NAN)}, {}, TNV_ERR_NUMERIC_RANGE, ""},
        {"select ?", {F64(-INFINITY)}, {}, TNV_ERR_NUMERIC_RANGE, ""},
        {"select ?", {Ts(2004, 1, 5, 10, 11, 12, 123456789)}, {}, TNV_OK, "select '20040105 10:11:12.123'"},
        {"select ?", {Date(2004, 1, 5)}, {}, TNV_OK, "select '20040105'"},
        {"select ?", {WChr(L"\u03a9mega \u2603")}, {}, TNV_OK, "select N'\xce\xa9mega \xe2\x98\x83'"},
        {"select ? + 1", {}, {}, TNV_ERR_PARAM_COUNT, ""},
        // A NUL would end the statement inside the literal; a length word
        // beyond the cell reads no further than the cell (and meets its
        // padding).
        {"select ?", {Counted(std::string("a\0b", 3), 3)}, {}, TNV_ERR_CAST_VALUE, ""},
        {"select ?", {Counted("abc", 0xFFFFFFFFu)}, {}, TNV_ERR_CAST_VALUE, ""},
    };
    bool comma = CommaLocale();
    TdsServer srv("mssql");
    Conn k(srv, "7.4", " -O 0", true);
    handle_t cur = k.cursor();
    ASSERT_EQ(RunSql(cur, "create table lt (a int, b varchar(20))"), TNV_OK);
    for (const LiteralCase &lc : cases) {
        SCOPED_TRACE(lc.received);
        ASSERT_EQ(SYB_Prepare(cur, lc.text), TNV_OK);
        if (!lc.values.empty())
            ASSERT_EQ(SYB_Parameters(cur, MakeSet({lc.values})), TNV_OK);
        else
            ASSERT_EQ(SYB_Parameters(cur, nullptr), TNV_OK);
        std::vector<Bindesc> b = lc.binds;
        ASSERT_EQ(SYB_Bind(cur, static_cast<uint16_t>(b.size()), b.data()), TNV_OK);
        size_t seen = srv.batches(k.spid).size();
        EXPECT_EQ(SYB_Execute(cur), lc.code);
        auto batches = srv.batches(k.spid);
        if (*lc.received) {
            ASSERT_EQ(batches.size(), seen + 1);
            EXPECT_EQ(batches.back(), lc.received);
        } else {
            EXPECT_EQ(batches.size(), seen);
        }
        EXPECT_EQ(SYB_Close(cur), TNV_OK);
    }
    if (comma)
        std::setlocale(LC_NUMERIC, "C");
    EXPECT_TRUE(comma) << "no comma-decimal locale: the float cases ran in the C locale";
    EXPECT_EQ(SYB_EndCursor(cur), TNV_OK);
}

// The N prefix goes only where the server reads it.
TEST_F(Exec, NationalPrefixByVersion)
{
    struct V { const char *identity, *version, *want; };
    const V versions[] = {{"mssql", "7.4", "select N'O''Brien'"},
                          {"ase125", "5.0", "select N'O''Brien'"},
                          {"mssql", "4.2", "select 'O''Brien'"}};
    for (const V &v : versions) {
        SCOPED_TRACE(v.version);
        TdsServer srv(v.identity);
        Conn k(srv, v.version, " -O 0");
        handle_t cur = k.cursor();
        ASSERT_EQ(SYB_Prepare(cur, "select ?"), TNV_OK);
        ASSERT_EQ(SYB_Parameters(cur, MakeSet({{Chr("O'Brien")}})), TNV_OK);
        EXPECT_EQ(SYB_Execute(cur), TNV_OK);
        EXPECT_EQ(srv.batches(k.spid).back(), v.want);
        EXPECT_EQ(SYB_EndCursor(cur), TNV_OK);
    }
}

// Each row of the parameter set is one execution; executing again resends
// the saved parameters.
TEST_F(Exec, ReExecutionResendsSavedParameters)
{
    TdsServer srv("mssql");
    Conn k(srv, "7.4", " -O 0");
    handle_t cur = k.cursor();
    ASSERT_EQ(RunSql(cur, "create table rt (a int, b varchar(10))"), TNV_OK);
    ASSERT_EQ(SYB_Prepare(cur, "insert into rt values (?, ?)"), TNV_OK);
    ASSERT_EQ(SYB_Parameters(cur, MakeSet({{I32(1), Chr("x")}, {I32(2), Null(CTYPE_VCHR)}})), TNV_OK);
    const std::vector<std::string> want = {"insert into rt values (1, N'x')", "insert into rt values (2, NULL)"};
    for (int round = 0; round < 2; round++) {
        size_t seen = srv.batches(k.spid).size();
        EXPECT_EQ(SYB_Execute(cur), TNV_OK);
        EXPECT_EQ(Rec(cur)->rowsAffected, 2);
        auto b = srv.batches(k.spid);
        ASSERT_GE(b.size(), seen + 2);
        EXPECT_EQ(std::vector<std::string>(b.end() - 2, b.end()), want);
    }
    ASSERT_EQ(RunSql(cur, "select count(*) from rt"), TNV_OK);
    EXPECT_EQ(SYB_EndCursor(cur), TNV_OK);
}

// While one cursor's result is pending, another cursor's execution and the
// connection's own batches answer 98 and leave that result alone.
TEST_F(Exec, PendingResultOfAnotherCursorIsKept)
{
    TdsServer srv("mssql");
    Conn k(srv, "7.4", " -O 0");
    handle_t a = k.cursor(), b = k.cursor();
    ASSERT_EQ(RunSql(a, "create table pt (a int)"), TNV_OK);
    ASSERT_EQ(RunSql(a, "insert into pt values (1)"), TNV_OK);
    ASSERT_EQ(RunSql(a, "select a from pt"), TNV_OK);
    size_t seen = srv.batches(k.spid).size();
    // A call's parameters are read from the catalog, which waits too.
    EXPECT_EQ(SYB_Prepare(b, "{call pq(?, 12.50)}"), TNV_ERR_CONNECTION_BUSY);
    ASSERT_EQ(SYB_Prepare(b, "insert into pt values (?)"), TNV_OK);
    ASSERT_EQ(SYB_Parameters(b, MakeSet({{I32(2)}})), TNV_OK);
    EXPECT_EQ(SYB_Execute(b), TNV_ERR_CONNECTION_BUSY);
    EXPECT_EQ(SYB_SavepointJ(k.h, 0, "s1"), TNV_ERR_CONNECTION_BUSY);
    EXPECT_EQ(srv.batches(k.spid).size(), seen);
    // The first cursor's row is still there to be read.
    EXPECT_TRUE(k.c->state & SYBC_RESULTS_PENDING);
    ASSERT_EQ(dbnextrow(k.c->dbproc), REG_ROW);
    EXPECT_EQ(*reinterpret_cast<DBINT *>(dbdata(k.c->dbproc, 1)), 1);
    EXPECT_EQ(SYB_Close(a), TNV_OK);
    EXPECT_EQ(SYB_Execute(b), TNV_OK);
    EXPECT_EQ(srv.batches(k.spid).back(), "insert into pt values (2)");
    EXPECT_EQ(SYB_EndCursor(a), TNV_OK);
    EXPECT_EQ(SYB_EndCursor(b), TNV_OK);
}

// Lines of the request log of kind rpc.
std::vector<std::string> RpcLines(const TdsServer &srv)
{
    std::vector<std::string> out;
    std::istringstream in(read_file(srv.dir + "/requests.log"));
    std::string line;
    while (std::getline(in, line))
        if (line.find("\"kind\":\"rpc\"") != std::string::npos)
            out.push_back(line);
    return out;
}

size_t CountContaining(const std::vector<std::string> &v, const std::string &s)
{
    return static_cast<size_t>(std::count_if(v.begin(), v.end(), [&](const std::string &x) {
        return x.find(s) != std::string::npos;
    }));
}

}  // namespace

namespace {

struct CacheVersion {
    const char *identity, *version;
    bool temporary;   // '#' procedures of the session
    bool rpc;         // the call travels as an RPC (else as an EXEC batch)
};
const CacheVersion cacheVersions[] = {
    {"mssql", "7.4", true, true}, {"ase125", "5.0", false, true}, {"mssql", "4.2", true, false}};

// The same prepared INSERT executed twice: one procedure made, called twice.
TEST_F(Exec, CachedInsertIsCreatedOnceAndCalledTwice)
{
    for (const CacheVersion &v : cacheVersions) {
        SCOPED_TRACE(std::string(v.identity) + " " + v.version);
        TdsServer srv(v.identity);
        Conn k(srv, v.version);
        handle_t cur = k.cursor();
        ASSERT_EQ(RunSql(cur, "create table ct (a int, b varchar(10))"), TNV_OK);
        ASSERT_EQ(SYB_Prepare(cur, "insert into ct values (?, ?)"), TNV_OK);
        ASSERT_EQ(SYB_Parameters(cur, MakeSet({{I32(1), Chr("x")}})), TNV_OK);
        std::vector<Bindesc> binds = {B(4, 10, 0, 1, 4), B(12, 10, 0, 1, 1)};
        ASSERT_EQ(SYB_Bind(cur, 2, binds.data()), TNV_OK);
        EXPECT_EQ(SYB_Execute(cur), TNV_OK);
        EXPECT_EQ(Rec(cur)->rowsAffected, 1);
        EXPECT_EQ(SYB_Execute(cur), TNV_OK);
        EXPECT_EQ(Rec(cur)->rowsAffected, 1);
        std::string name = std::string(v.temporary ? "#" : "") + sp_cache_prefix(k.c->cache) + ";1";
        auto batches = srv.batches(k.spid);
        EXPECT_EQ(CountContaining(batches, "CREATE PROCEDURE " + name + "\n"), 1u);
        EXPECT_EQ(CountContaining(batches, "@P000 INTEGER\n,@P001 "), 1u);
        auto rpcs = RpcLines(srv);
        EXPECT_EQ(CountContaining(rpcs, "\"name\":\"" + name + "\""), v.rpc ? 2u : 0u);
        // db-lib sends a 4.2 call as a language batch, and the saved
        // parameters again at the second execution.
        EXPECT_EQ(CountContaining(batches, "EXEC " + name + " 1,'x'"), v.rpc ? 0u : 2u);
        if (v.rpc) {
            EXPECT_EQ(CountContaining(rpcs, "\"value\":\"x\""), 2u);
            // varchar goes as nvarchar at 7.x (db-lib's choice), as varchar before.
            EXPECT_NE(rpcs.back().find(std::string("\"type\":") + (v.version[0] == '7' ? "231" : "39")),
                      std::string::npos)
                << rpcs.back();
        }
        ASSERT_EQ(RunSql(cur, "select count(*) from ct"), TNV_OK);
        EXPECT_EQ(SYB_EndCursor(cur), TNV_OK);
    }
}

}  // namespace

namespace {

const CacheVersion callVersions[] = {
    {"mssql", "4.2", true, false}, {"mssql", "7.4", true, true}, {"ase125", "5.0", false, true}};

int32_t FetchOneInt(handle_t cur);

int32_t IntCell(const Dataset *ds, int col)
{
    int32_t v = 0;
    std::memcpy(&v, Dataset_Cell(&ds->cols[col], 0), sizeof v);
    return v;
}

// {? = call p(?, ?)}: a result set, then an output parameter and the return
// status, which come first in the output values.
TEST_F(Exec, ProcedureCallWithResultOutputAndReturnStatus)
{
    for (const CacheVersion &v : callVersions) {
        SCOPED_TRACE(std::string(v.identity) + " " + v.version);
        TdsServer srv(v.identity);
        Conn k(srv, v.version);
        handle_t cur = k.cursor();
        ASSERT_EQ(RunSql(cur, "create procedure pc @a int, @b int output as select @a * 2 as x "
                              "select @b = @a + 1 return 7"),
                  TNV_OK);
        ASSERT_EQ(SYB_Prepare(cur, "{? = call pc(?, ?)}"), TNV_OK);
        ASSERT_EQ(SYB_Parameters(cur, MakeSet({{I32(20)}})), TNV_OK);
        std::vector<Bindesc> b = {B(4, 10, 0, 4, 4), B(4, 10, 0, 1, 4), B(4, 10, 0, 4, 4)};
        ASSERT_EQ(SYB_Bind(cur, 3, b.data()), TNV_OK);
        ASSERT_EQ(SYB_Execute(cur), TNV_OK);
        SybCursor *r = Rec(cur);
        EXPECT_EQ(FetchOneInt(cur), 40);
        // After the last result, once: the output values, status first.
        ASSERT_EQ(SYB_MoreResults(cur), TNV_ERR_OUTPUT_PARAMS);
        EXPECT_EQ(r->retStatus, 7);
        ASSERT_GE(r->ncols, 2);
        EXPECT_EQ(std::string(r->cols[0].label), "EXPR_0");
        Dataset out{};
        ASSERT_EQ(SYB_Fetch(cur, 0, &out), TNV_OK);
        ASSERT_EQ(out.ncols, 2);
        EXPECT_EQ(IntCell(&out, 0), 7);
        EXPECT_EQ(IntCell(&out, 1), 21);
        Dataset_Done(&out);
        EXPECT_EQ(SYB_MoreResults(cur), TNV_ERR_NO_MORE_RESULTS);
        EXPECT_FALSE(k.c->state & SYBC_RESULTS_PENDING);
        if (v.rpc) {
            auto rpcs = RpcLines(srv);
            ASSERT_FALSE(rpcs.empty());
            EXPECT_NE(rpcs.back().find("\"name\":\"pc\""), std::string::npos) << rpcs.back();
            EXPECT_NE(rpcs.back().find("\"status\":1"), std::string::npos) << rpcs.back();
        }
        EXPECT_EQ(SYB_EndCursor(cur), TNV_OK);
    }
}

}  // namespace

namespace {

// Prepares the INSERT of the cache tests with one row of parameters.
void PrepareInsert(handle_t cur, int32_t a)
{
    ASSERT_EQ(SYB_Prepare(cur, "insert into ct values (?, ?)"), TNV_OK);
    ASSERT_EQ(SYB_Parameters(cur, MakeSet({{I32(a), Chr("x")}})), TNV_OK);
    std::vector<Bindesc> b = {B(4, 10, 0, 1, 4), B(12, 10, 0, 1, 1)};
    ASSERT_EQ(SYB_Bind(cur, 2, b.data()), TNV_OK);
}

// A temporary procedure made inside a rolled-back transaction is gone: the
// next execution makes it again under the next number. At TDS 4.2 the
// agent's transaction begins after the procedure is made, which keeps it.
TEST_F(Exec, RollbackPurgesCachedProcedures)
{
    const CacheVersion versions[] = {{"mssql", "4.2", true, false}, {"mssql", "7.4", true, true}};
    for (const CacheVersion &v : versions) {
        bool remade = v.rpc;
        SCOPED_TRACE(v.version);
        TdsServer srv(v.identity);
        Conn k(srv, v.version);
        handle_t cur = k.cursor();
        ASSERT_EQ(RunSql(cur, "create table ct (a int, b varchar(10))"), TNV_OK);
        ASSERT_EQ(TransactConnect(k.c, SYB_TXN_AUTOCOMMIT_OFF), TNV_OK);
        PrepareInsert(cur, 1);
        std::string p = std::string("CREATE PROCEDURE #") + sp_cache_prefix(k.c->cache);
        EXPECT_EQ(SYB_Execute(cur), TNV_OK);
        EXPECT_EQ(SYB_Execute(cur), TNV_OK);
        EXPECT_EQ(SYB_Rollback(k.h), TNV_OK);
        EXPECT_EQ(SYB_Execute(cur), TNV_OK);
        EXPECT_EQ(SYB_Commit(k.h), TNV_OK);
        EXPECT_EQ(SYB_Execute(cur), TNV_OK);
        auto batches = srv.batches(k.spid);
        EXPECT_EQ(CountContaining(batches, p + ";1\n"), 1u);
        EXPECT_EQ(CountContaining(batches, p + ";2\n"), remade ? 1u : 0u);
        EXPECT_EQ(CountContaining(batches, p + ";3\n"), 0u);
        EXPECT_EQ(SYB_EndCursor(cur), TNV_OK);
    }
}

// Numbered procedures of Sybase servers are database-wide: two connections
// opened at once keep prefixes of their own, and the end of one drops only
// its own group.
TEST_F(Exec, SybaseConnectionsKeepTheirProceduresApart)
{
    for (const char *version : {"4.2", "5.0"}) {
        SCOPED_TRACE(version);
        TdsServer srv("ase125");
        auto one = std::make_unique<Conn>(srv, version);
        Conn two(srv, version);
        std::string p1 = sp_cache_prefix(one->c->cache), p2 = sp_cache_prefix(two.c->cache);
        EXPECT_EQ(p1.size(), 25u);
        EXPECT_EQ(p1.rfind("TNV", 0), 0u);
        EXPECT_NE(p1, p2);
        handle_t c1 = one->cursor(), c2 = two.cursor();
        ASSERT_EQ(RunSql(c1, "create table ct (a int, b varchar(10))"), TNV_OK);
        PrepareInsert(c1, 1);
        PrepareInsert(c2, 2);
        EXPECT_EQ(SYB_Execute(c1), TNV_OK);
        EXPECT_EQ(SYB_Execute(c2), TNV_OK);
        int spid1 = one->spid;
        EXPECT_EQ(SYB_EndCursor(c1), TNV_OK);
        one.reset();
        EXPECT_EQ(CountContaining(srv.batches(spid1), "DROP PROC " + p1), 1u);
        EXPECT_EQ(SYB_Execute(c2), TNV_OK);
        EXPECT_EQ(CountContaining(srv.batches(two.spid), "CREATE PROCEDURE " + p2 + ";1\n"), 1u);
        ASSERT_EQ(RunSql(c2, "select count(*) from ct"), TNV_OK);
        EXPECT_EQ(SYB_EndCursor(c2), TNV_OK);
    }
}

// A server that makes no procedures inside a transaction: the statement
// runs as text, and the refused creation is not tried again.
TEST_F(Exec, SybaseInTransactionFallsBackToText)
{
    TdsServer srv("ase125");
    Conn k(srv, "5.0");
    handle_t cur = k.cursor();
    ASSERT_EQ(RunSql(cur, "create table ct (a int, b varchar(10))"), TNV_OK);
    ASSERT_EQ(TransactConnect(k.c, SYB_TXN_AUTOCOMMIT_OFF), TNV_OK);
    PrepareInsert(cur, 1);
    EXPECT_EQ(SYB_Execute(cur), TNV_OK);
    EXPECT_EQ(SYB_Execute(cur), TNV_OK);
    EXPECT_EQ(Rec(cur)->rowsAffected, 1);
    auto batches = srv.batches(k.spid);
    EXPECT_EQ(CountContaining(batches, "CREATE PROCEDURE"), 1u);
    EXPECT_EQ(std::count(batches.begin(), batches.end(), "insert into ct values (1, N'x')"), 2);
    EXPECT_EQ(SYB_Commit(k.h), TNV_OK);
    EXPECT_EQ(SYB_EndCursor(cur), TNV_OK);
}

}  // namespace

namespace {

// A procedure name goes whole (a cut name could call another procedure);
// only a name longer than the wire carries is refused, with nothing sent.
TEST_F(Exec, ProcedureNameIsNeverCut)
{
    const std::string longPart(60, 'p'), tooLong(300, 'q');
    struct NameCase {
        const char *identity, *version;
        std::string call, sent;
        int32_t code;
    };
    const NameCase cases[] = {
        {"mssql", "7.4", "{call [demo].[dbo].[" + longPart + " x](?)}", "[demo].[dbo].[" + longPart + " x]",
         TNV_ERR_SYNTAX},
        {"ase125", "5.0", "{call " + longPart + "(?)}", longPart, TNV_ERR_SYNTAX},
        {"ase125", "5.0", "{call " + tooLong + "(?)}", "", TNV_ERR_STRING_LENGTH},
    };
    for (const NameCase &nc : cases) {
        SCOPED_TRACE(nc.call);
        TdsServer srv(nc.identity);
        Conn k(srv, nc.version);
        handle_t cur = k.cursor();
        ASSERT_EQ(SYB_Prepare(cur, nc.call.c_str()), TNV_OK);
        ASSERT_EQ(SYB_Parameters(cur, MakeSet({{I32(1)}})), TNV_OK);
        std::vector<Bindesc> b = {B(4, 10, 0, 1, 4)};
        ASSERT_EQ(SYB_Bind(cur, 1, b.data()), TNV_OK);
        // No such procedure on the server: what matters is the name sent.
        EXPECT_EQ(SYB_Execute(cur), nc.code);
        auto rpcs = RpcLines(srv);
        if (nc.sent.empty()) {
            EXPECT_TRUE(rpcs.empty());
        } else {
            ASSERT_EQ(rpcs.size(), 1u);
            EXPECT_NE(rpcs[0].find("\"name\":\"" + nc.sent + "\""), std::string::npos) << rpcs[0];
        }
        EXPECT_EQ(SYB_EndCursor(cur), TNV_OK);
    }
}

}  // namespace

namespace {

// Execute2 and Execute2X prepare, take the parameters and binds and
// execute in one call; Execute2X's named binds name the RPC parameters.
TEST_F(Exec, CombinedExecutesPrepareBindAndExecute)
{
    TdsServer srv("mssql");
    Conn k(srv, "7.4", " -O 0");
    handle_t cur = k.cursor();
    std::vector<Bindesc> b = {B(4, 10, 0, 1, 4)};
    EXPECT_EQ(SYB_Execute2(cur, "select ?", MakeSet({{Chr("12")}}), 1, b.data()), TNV_OK);
    EXPECT_EQ(srv.batches(k.spid).back(), "select 12");
    EXPECT_EQ(SYB_Close(cur), TNV_OK);
    // A set given with a statement that does not prepare is still taken.
    EXPECT_EQ(SYB_Execute2(cur, "select {d '2004-01-05'", MakeSet({{I32(1)}}), 0, nullptr), TNV_ERR_ESCAPE_SEQUENCE);
    EXPECT_EQ(SYB_Parameters(0x12345678, MakeSet({{I32(1)}})), TNV_ERR_INVALID_ARG);
    std::string a = "@a", bn = "@b";
    BindescX named[2] = {{B(4, 10, 0, 1, 4), a.data()}, {B(12, 10, 0, 1, 1), bn.data()}};
    EXPECT_EQ(SYB_Execute2X(cur, "{call pn(?, ?)}", MakeSet({{I32(1), Chr("x")}}), 2,
                            reinterpret_cast<Bindesc *>(named)),
              TNV_ERR_SYNTAX);  // no such procedure: the names are what counts
    auto rpcs = RpcLines(srv);
    ASSERT_EQ(rpcs.size(), 1u);
    EXPECT_NE(rpcs[0].find("\"name\":\"@a\""), std::string::npos) << rpcs[0];
    EXPECT_NE(rpcs[0].find("\"name\":\"@b\""), std::string::npos) << rpcs[0];
    EXPECT_EQ(SYB_EndCursor(cur), TNV_OK);
}

}  // namespace

namespace {

int32_t FetchOneInt(handle_t cur)
{
    Dataset out{};
    int rc = SYB_Fetch(cur, 10, &out);
    int32_t v = -1;
    if (rc == TNV_OK && out.nrows == 1 && out.ncols == 1)
        std::memcpy(&v, Dataset_Cell(&out.cols[0], 0), sizeof v);
    else
        ADD_FAILURE() << "fetch answered " << rc << " with " << out.nrows << " rows";
    Dataset_Done(&out);
    return v;
}

// A SELECT with three parameter rows: the first row's result, then one
// result per row through MoreResults, then 73. As text each row is a batch
// of its own; as a cached procedure one call answers all three.
TEST_F(Exec, SelectWalksItsParameterRows)
{
    struct V { const char *version, *opts; size_t textBatches; };
    const V versions[] = {{"7.4", " -O 0", 3}, {"4.2", " -O 1", 0}};
    for (const V &v : versions) {
        SCOPED_TRACE(std::string(v.version) + v.opts);
        TdsServer srv("mssql");
        Conn k(srv, v.version, v.opts);
        handle_t cur = k.cursor();
        ASSERT_EQ(SYB_Prepare(cur, "select ? + 10"), TNV_OK);
        ASSERT_EQ(SYB_Parameters(cur, MakeSet({{I32(1)}, {I32(2)}, {I32(3)}})), TNV_OK);
        std::vector<Bindesc> b = {B(4, 10, 0, 1, 4)};
        ASSERT_EQ(SYB_Bind(cur, 1, b.data()), TNV_OK);
        ASSERT_EQ(SYB_Execute(cur), TNV_OK);
        EXPECT_EQ(FetchOneInt(cur), 11);
        EXPECT_EQ(SYB_MoreResults(cur), TNV_OK);
        EXPECT_EQ(FetchOneInt(cur), 12);
        EXPECT_EQ(SYB_MoreResults(cur), TNV_OK);
        EXPECT_EQ(FetchOneInt(cur), 13);
        EXPECT_EQ(SYB_MoreResults(cur), TNV_ERR_NO_MORE_RESULTS);
        auto batches = srv.batches(k.spid);
        EXPECT_EQ(CountContaining(batches, "select 1 + 10") + CountContaining(batches, "select 2 + 10") +
                      CountContaining(batches, "select 3 + 10"),
                  v.textBatches);
        EXPECT_FALSE(k.c->state & SYBC_RESULTS_PENDING);
        EXPECT_EQ(SYB_EndCursor(cur), TNV_OK);
    }
}

}  // namespace

namespace {

// A call without markers goes as text; its rows are fetched as a SELECT's.
TEST_F(Exec, CallWithoutMarkersKeepsItsRows)
{
    TdsServer srv("mssql");
    Conn k(srv, "7.4");
    handle_t cur = k.cursor();
    ASSERT_EQ(RunSql(cur, "create procedure pr @a int as select @a + 1"), TNV_OK);
    ASSERT_EQ(RunSql(cur, "{call pr(4)}"), TNV_OK);
    EXPECT_EQ(FetchOneInt(cur), 5);
    EXPECT_EQ(SYB_MoreResults(cur), TNV_ERR_NO_MORE_RESULTS);
    EXPECT_EQ(SYB_EndCursor(cur), TNV_OK);
}

}  // namespace

namespace {

struct WireCase {
    Val value;
    Bindesc bind;
    const char *declared;  // the procedure's parameter type
    const char *sent;      // "type":N,...,"value":... as the server logged it
};

// Parameters of a cached statement as the server receives them at 7.4:
// NUMERIC values (db-lib refuses a length of -1 for them; the server logs a
// NULL as -1), varchar as nvarchar.
TEST_F(Exec, CachedParametersOnTheWire)
{
    const WireCase cases[] = {
        {Chr("12.50"), B(2, 10, 2), "NUMERIC(10,2)", "\"type\":108,\"length\":6,\"value\":\"12.50\""},
        {Null(CTYPE_VCHR), B(3, 10, 2), "NUMERIC(10,2)", "\"type\":108,\"length\":-1,\"value\":\"\""},
        {Chr("O'Brien"), B(12, 20), "VARCHAR(4000)", "\"type\":231,\"length\":14,\"value\":\"O'Brien\""},
        {I32(5), B(4, 10, 0, 1, 4), "INTEGER", "\"type\":38,\"length\":4,\"value\":\"5\""},
        {F64(2.5), B(8, 15, 0, 1, 8), "FLOAT", "\"type\":109,\"length\":8,\"value\":\"2.5\""},
    };
    TdsServer srv("mssql");
    Conn k(srv, "7.4");
    handle_t cur = k.cursor();
    for (const WireCase &w : cases) {
        SCOPED_TRACE(w.declared);
        ASSERT_EQ(SYB_Prepare(cur, "select ?"), TNV_OK);
        ASSERT_EQ(SYB_Parameters(cur, MakeSet({{w.value}})), TNV_OK);
        Bindesc b = w.bind;
        ASSERT_EQ(SYB_Bind(cur, 1, &b), TNV_OK);
        EXPECT_EQ(SYB_Execute(cur), TNV_OK);
        EXPECT_EQ(SYB_Close(cur), TNV_OK);
        EXPECT_NE(srv.batches(k.spid).back().find(std::string("@P000 ") + w.declared + "\n"), std::string::npos)
            << srv.batches(k.spid).back();
        auto rpcs = RpcLines(srv);
        ASSERT_FALSE(rpcs.empty());
        EXPECT_NE(rpcs.back().find(w.sent), std::string::npos) << rpcs.back();
    }
    EXPECT_EQ(SYB_EndCursor(cur), TNV_OK);
}

}  // namespace

namespace {

// An input/output date goes as a datetime where the server has no date
// type, and comes back as one.
TEST_F(Exec, InOutDateTravelsAsDatetime)
{
    for (const char *version : {"7.4", "5.0"}) {
        SCOPED_TRACE(version);
        TdsServer srv(version[0] == '5' ? "ase125" : "mssql");
        Conn k(srv, version);
        handle_t cur = k.cursor();
        ASSERT_EQ(RunSql(cur, "create procedure pd @d datetime output as select @d = @d"), TNV_OK);
        ASSERT_EQ(SYB_Prepare(cur, "{call pd(?)}"), TNV_OK);
        ASSERT_EQ(SYB_Parameters(cur, MakeSet({{Date(2004, 1, 5)}})), TNV_OK);
        std::vector<Bindesc> b = {B(9, 10, 0, 2, 9)};
        ASSERT_EQ(SYB_Bind(cur, 1, b.data()), TNV_OK);
        EXPECT_EQ(SYB_Execute(cur), TNV_ERR_OUTPUT_PARAMS);
        auto rpcs = RpcLines(srv);
        ASSERT_FALSE(rpcs.empty());
        EXPECT_NE(rpcs.back().find("\"status\":1,\"type\":111,"), std::string::npos) << rpcs.back();
        Dataset out{};
        ASSERT_EQ(SYB_Fetch(cur, 0, &out), TNV_OK);
        ASSERT_EQ(out.ncols, 1);
        ASSERT_EQ(out.cols[0].type, CTYPE_TIMESTAMP);
        auto *ts = reinterpret_cast<c_timestamp *>(Dataset_Cell(&out.cols[0], 0));
        EXPECT_EQ(ts->year, 2004);
        EXPECT_EQ(ts->month, 1);
        EXPECT_EQ(ts->day, 5);
        EXPECT_EQ(ts->hour, 0);
        Dataset_Done(&out);
        EXPECT_EQ(SYB_EndCursor(cur), TNV_OK);
    }
}

}  // namespace

namespace {

// The whole road: parameters and binds travel to the agent program in one
// execute2, pass the cursor library, become a cached procedure's RPC, and
// the row comes back through fetch.
TEST(ExecRoad, ParametersThroughTheAgentProgram)
{
    TdsServer srv("mssql");
    Agent agent;
    Client cl(agent.port);
    handle_t server = 0;
    ASSERT_EQ(cl.server(&server), TNV_OK);
    auto conn = cl.connect(server, to_server(srv.port, "7.4"));
    ASSERT_EQ(conn.status, TNV_OK) << conn.message;
    handle_t ch = conn.connection;
    handleres cur{};
    ASSERT_EQ(dbsv_cursor_2_call(cl.handle(), &ch, &cur), 0);
    ASSERT_EQ(cur.status, TNV_OK);
    std::string sql = "select ? + 1";
    Bindesc b = B(4, 10, 0, 1, 4);
    call_execute2 a{};
    a.cursor = cur.handle;
    a.sql = sql.data();
    a.params = MakeSet({{I32(41)}});
    a.binds = Bindesc_array{1, &b};
    errcode_t rc = -1;
    ASSERT_EQ(dbsv_execute2_2_call(cl.handle(), &a, &rc), 0);
    Dataset_Done(a.params);
    std::free(a.params);
    EXPECT_EQ(rc, TNV_OK);
    call_fetch f{cur.handle, 10};
    datasetres rows{};
    ASSERT_EQ(dbsv_fetch_2_call(cl.handle(), &f, &rows), 0);
    EXPECT_EQ(rows.status, TNV_OK);
    ASSERT_EQ(rows.ds.nrows, 1);
    EXPECT_EQ(IntCell(&rows.ds, 0), 42);
    TNVRPC_xdr_free(TNVRPC_routine<TNVXDR_datasetres>, &rows);
    auto rpcs = RpcLines(srv);
    ASSERT_EQ(rpcs.size(), 1u);
    EXPECT_NE(rpcs[0].find("\"value\":\"41\""), std::string::npos) << rpcs[0];
    errcode_t end = -1;
    EXPECT_EQ(dbsv_endcursor_2_call(cl.handle(), &cur.handle, &end), 0);
    EXPECT_EQ(end, TNV_OK);
}

}  // namespace

namespace {

// Literal arguments of a call with markers go as RPC parameters of their
// own: text unquoted, a date escape in the form read alike everywhere, NULL
// without a value.
TEST_F(Exec, CallLiteralsGoAsParameters)
{
    TdsServer srv("mssql");
    Conn k(srv, "7.4");
    handle_t cur = k.cursor();
    ASSERT_EQ(RunSql(cur, "create procedure pl @a int, @b varchar(20), @d datetime, @n int as select @a"), TNV_OK);
    ASSERT_EQ(SYB_Prepare(cur, "{call pl(?, 'O''Brien', {d '2004-01-05'}, NULL)}"), TNV_OK);
    ASSERT_EQ(SYB_Parameters(cur, MakeSet({{I32(7)}})), TNV_OK);
    std::vector<Bindesc> b = {B(4, 10, 0, 1, 4)};
    ASSERT_EQ(SYB_Bind(cur, 1, b.data()), TNV_OK);
    EXPECT_EQ(SYB_Execute(cur), TNV_OK);
    EXPECT_EQ(FetchOneInt(cur), 7);
    auto rpcs = RpcLines(srv);
    ASSERT_EQ(rpcs.size(), 1u);
    for (const char *want : {"\"value\":\"7\"", "\"value\":\"O'Brien\"", "\"value\":\"20040105\"", "\"length\":-1"})
        EXPECT_NE(rpcs[0].find(want), std::string::npos) << want << " in " << rpcs[0];
    EXPECT_EQ(SYB_EndCursor(cur), TNV_OK);
}

}  // namespace

namespace {

// A date parameter has no declared type in the procedure text: the server
// refuses the procedure once, and the statement runs as text from then on,
// without the refusal's messages.
TEST_F(Exec, RefusedProcedureFallsBackToTextForGood)
{
    TdsServer srv("mssql");
    Conn k(srv, "7.4");
    handle_t cur = k.cursor();
    ASSERT_EQ(SYB_Prepare(cur, "select ?"), TNV_OK);
    ASSERT_EQ(SYB_Parameters(cur, MakeSet({{Date(2004, 1, 5)}})), TNV_OK);
    for (int i = 0; i < 2; i++) {
        EXPECT_EQ(SYB_Execute(cur), TNV_OK);
        EXPECT_EQ(SYB_Close(cur), TNV_OK);
    }
    auto batches = srv.batches(k.spid);
    EXPECT_EQ(CountContaining(batches, "@P000 UNKNOWN"), 1u);
    EXPECT_EQ(std::count(batches.begin(), batches.end(), "select '20040105'"), 2);
    EXPECT_TRUE(RpcLines(srv).empty());
    ErrInfo info{};
    EXPECT_EQ(SYB_ErrInfo(k.h, &info), TNV_OK);
    EXPECT_EQ(info.count, 0u);
    ErrInfo_Done(&info);
    EXPECT_EQ(SYB_EndCursor(cur), TNV_OK);
}

}  // namespace

namespace {

// A procedure call's parameters are described from the catalog: the
// markers get the procedure's names and types, and a literal argument goes
// as the type its parameter is declared with (12.50 as NUMERIC(5,2), not as
// text). An unknown procedure keeps the generic descriptions and fails only
// when it runs.
struct ProcParamCase {
    const char *call;
    std::vector<Val> values;
    std::vector<Bindesc> binds;
    int32_t code;
    // Name (nullptr: not looked at; the servers name the return value
    // differently) and SQL type of each marker.
    std::vector<std::pair<const char *, int32_t>> described;
    std::vector<std::string> rpc;  // in the RPC record at 7.4 and 5.0
    const char *batch42;           // the batch db-lib writes for the call at 4.2
};

TEST_F(Exec, ProcedureParametersFromTheCatalog)
{
    const std::string lit = "\"status\":0,\"type\":108,\"length\":4,\"value\":\"12.50\"";
    const std::vector<ProcParamCase> cases = {
        {"{call pp(?, 12.50, ?, {ts '2004-01-05 10:11:12'}, ?, ?)}",
         {I32(5), Chr("abc"), Chr("x")},
         {B(4, 10, 0, 1, 4), B(12, 20, 0, 1, 1), B(4, 10, 0, 4, 4), B(12, 10, 0, 2, 1)},
         TNV_ERR_OUTPUT_PARAMS,
         {{"@i", 4}, {"@v", 12}, {"@o", 4}, {"@io", 12}},
         {"\"status\":0,\"type\":38,\"length\":4,\"value\":\"5\"", lit, "\"value\":\"20040105 10:11:12.000\"",
          "\"status\":1,\"type\":38,\"length\":4,\"value\":\"0\""},
         "DECLARE @P1 INT SET @P1=0 DECLARE @P2 VARCHAR(255) SET @P2='x' "
         "EXEC pp 5,12.50,'abc','20040105 10:11:12.000',@P1 OUTPUT,@P2 OUTPUT"},
        {"{? = call pp(?, 12.50, ?, {ts '2004-01-05 10:11:12'}, ?, ?)}",
         {I32(5), Chr("abc"), Chr("x")},
         {B(4, 10, 0, 4, 4), B(4, 10, 0, 1, 4), B(12, 20, 0, 1, 1), B(4, 10, 0, 4, 4), B(12, 10, 0, 2, 1)},
         TNV_ERR_OUTPUT_PARAMS,
         {{nullptr, 4}, {"@i", 4}, {"@v", 12}, {"@o", 4}, {"@io", 12}},
         {lit, "\"status\":1,\"type\":38,\"length\":4,\"value\":\"0\""},
         "EXEC pp 5,12.50,'abc','20040105 10:11:12.000',@P1 OUTPUT,@P2 OUTPUT"},
        {"{call pp(?, ?, ?, {ts '2004-01-05 10:11:12'}, ?, ?)}",
         {I32(5), Chr("12.50"), Chr("abc"), Chr("x")},
         {B(4, 10, 0, 1, 4), B(2, 5, 2, 1, 1), B(12, 20, 0, 1, 1), B(4, 10, 0, 4, 4), B(12, 10, 0, 2, 1)},
         TNV_ERR_OUTPUT_PARAMS,
         {{"@i", 4}, {"@n", 2}, {"@v", 12}, {"@o", 4}, {"@io", 12}},
         {},
         "EXEC pp 5,12.50,'abc','20040105 10:11:12.000',@P1 OUTPUT,@P2 OUTPUT"},
        {"{call nosuch(?)}", {I32(1)}, {B(4, 10, 0, 1, 4)}, TNV_ERR_SYNTAX, {{"", 12}}, {"\"name\":\"nosuch\""},
         "EXEC nosuch 1"},
        {"{call [p q](?, 12.50)}", {I32(1)}, {B(4, 10, 0, 1, 4)}, TNV_OK, {{"@a", 4}}, {"\"name\":\"[p q]\"", lit},
         "EXEC [p q] 1,12.50"},
    };
    struct V { const char *identity, *version; bool utf8; };
    const V versions[] = {
        {"mssql", "7.4", false}, {"mssql", "7.4", true}, {"mssql", "4.2", false}, {"ase125", "5.0", false},
        {"ase125", "5.0", true}, {"ase125", "4.2", false}};
    for (const V &v : versions) {
        TdsServer srv(v.identity);
        Conn k(srv, v.version, "", v.utf8);
        // What the cursor library asks at every connect.
        k.c->procResults = 1;
        handle_t cur = k.cursor();
        ASSERT_EQ(RunSql(cur, "create procedure pp @i int, @n numeric(5,2), @v varchar(20), @d datetime, "
                              "@o int output, @io varchar(10) output as select @o = @i + 1 "
                              "select @io = @io + 'y' return 3"),
                  TNV_OK);
        ASSERT_EQ(RunSql(cur, "create procedure [p q] @a int, @n numeric(5,2) as select @a"), TNV_OK);
        for (const ProcParamCase &pc : cases) {
            SCOPED_TRACE(std::string(v.identity) + " " + v.version + (v.utf8 ? " utf8 " : " ") + pc.call);
            ASSERT_EQ(SYB_Prepare(cur, pc.call), TNV_OK);
            uint16_t n = 0;
            Coldesc *d = nullptr;
            ASSERT_EQ(SYB_DescribeParams(cur, &n, &d), TNV_OK);
            ASSERT_EQ(n, pc.described.size());
            for (uint16_t i = 0; i < n; i++) {
                if (pc.described[i].first) {
                    EXPECT_EQ(std::string(d[i].columnName ? d[i].columnName : ""), pc.described[i].first) << i;
                }
                // A described character parameter is wide in UTF-8 mode;
                // the generic description stays varchar.
                bool generic = pc.described[i].first && !*pc.described[i].first;
                int32_t want = pc.described[i].second == 12 && v.utf8 && !generic ? -9 : pc.described[i].second;
                EXPECT_EQ(d[i].sqlType, want) << i;
            }
            FreeColdesc(d, n);
            ASSERT_EQ(SYB_Parameters(cur, MakeSet({pc.values})), TNV_OK);
            std::vector<Bindesc> b = pc.binds;
            ASSERT_EQ(SYB_Bind(cur, static_cast<uint16_t>(b.size()), b.data()), TNV_OK);
            EXPECT_EQ(SYB_Execute(cur), pc.code);
            if (v.version[0] == '4') {
                EXPECT_NE(srv.batches(k.spid).back().find(pc.batch42), std::string::npos)
                    << srv.batches(k.spid).back();
            } else {
                auto rpcs = RpcLines(srv);
                ASSERT_FALSE(rpcs.empty());
                for (const std::string &want : pc.rpc)
                    EXPECT_NE(rpcs.back().find(want), std::string::npos) << want << " in " << rpcs.back();
            }
            EXPECT_EQ(SYB_Close(cur), TNV_OK);
        }
        // The bracketed name reached the catalog as a quoted literal.
        EXPECT_EQ(CountContaining(srv.batches(k.spid), "'p q'"), 1u);
        EXPECT_EQ(SYB_EndCursor(cur), TNV_OK);
    }
}

}  // namespace
