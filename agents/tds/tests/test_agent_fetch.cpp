// Results of the agent's cursors, in-process over db-lib against the TDS
// test server at TDS 4.2, 5.0 and 7.4 under the Microsoft and Sybase
// identities: every server type fetched in batches with NULLs, several
// results through MoreResults, describe without execute, column attributes,
// Close and EndCursor in the middle of a result, and a row that fails.
#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cwchar>

#include "agents/tds/s-conn.h"
#include "agents/tds/s-drv.h"
#include "agents/tds/s-exec.h"
#include "agents/tds/s-fetch.h"
#include "agents/tds/s-glob.h"
#include "agents/tds/tests/agentrun.h"
#include "datamodel/colattr.h"
#include "tnvnet/dbsvcall.h"

using namespace agenttest;
using namespace tnv;

namespace {

struct Version {
    const char *identity;
    const char *version;
};
const Version versions[] = {{"mssql", "7.4"}, {"mssql", "5.0"}, {"mssql", "4.2"},
                            {"ase125", "7.4"}, {"ase125", "5.0"}, {"ase125", "4.2"}};

std::string Trace(const Version &v) { return std::string(v.identity) + " TDS " + v.version; }

std::string Utf8(const wchar_t *w, size_t n)
{
    std::string s;
    for (size_t i = 0; i < n; i++) {
        uint32_t c = static_cast<uint32_t>(w[i]);
        if (c < 0x80) {
            s += static_cast<char>(c);
        } else if (c < 0x800) {
            s += static_cast<char>(0xC0 | c >> 6);
            s += static_cast<char>(0x80 | (c & 0x3F));
        } else {
            s += static_cast<char>(0xE0 | c >> 12);
            s += static_cast<char>(0x80 | (c >> 6 & 0x3F));
            s += static_cast<char>(0x80 | (c & 0x3F));
        }
    }
    return s;
}

// A cell as text: numbers as the server would print them, dates as
// yyyy-mm-dd hh:mm:ss.fffffffff, bytes in hex, NULL as "NULL".
std::string CellText(const Dataset &ds, uint16_t c, int32_t r)
{
    const Coldata &col = ds.cols[c];
    if (col.ind[r] == IND_NULL)
        return "NULL";
    const unsigned char *cell = Dataset_Cell(&col, r);
    char b[128];
    auto hex = [](const unsigned char *p, size_t n) {
        std::string s = "0x";
        for (size_t i = 0; i < n; i++) {
            char h[3];
            std::snprintf(h, sizeof h, "%02x", p[i]);
            s += h;
        }
        return s;
    };
    switch (col.type) {
    case CTYPE_CHR: return std::string(reinterpret_cast<const char *>(cell), col.len);
    case CTYPE_BIT:
    case CTYPE_UNS8: return std::to_string(cell[0]);
    case CTYPE_SGN16: {
        int16_t v;
        std::memcpy(&v, cell, 2);
        return std::to_string(v);
    }
    case CTYPE_SGN32: {
        int32_t v;
        std::memcpy(&v, cell, 4);
        return std::to_string(v);
    }
    case CTYPE_FLT32: {
        float v;
        std::memcpy(&v, cell, 4);
        std::snprintf(b, sizeof b, "%g", v);
        return b;
    }
    case CTYPE_FLT64: {
        double v;
        std::memcpy(&v, cell, 8);
        std::snprintf(b, sizeof b, "%.15g", v);
        return b;
    }
    case CTYPE_DATE: {
        c_date v;
        std::memcpy(&v, cell, sizeof v);
        std::snprintf(b, sizeof b, "%04d-%02u-%02u", v.year, v.month, v.day);
        return b;
    }
    case CTYPE_TIME: {
        c_time v;
        std::memcpy(&v, cell, sizeof v);
        std::snprintf(b, sizeof b, "%02u:%02u:%02u", v.hour, v.minute, v.second);
        return b;
    }
    case CTYPE_TIMESTAMP: {
        c_timestamp v;
        std::memcpy(&v, cell, sizeof v);
        std::snprintf(b, sizeof b, "%04d-%02u-%02u %02u:%02u:%02u.%09u", v.year, v.month, v.day, v.hour, v.minute,
                      v.second, v.fraction);
        return b;
    }
    case CTYPE_BIN: return hex(cell, col.len);
    case CTYPE_VCHR: return reinterpret_cast<const char *>(cell);
    case CTYPE_VCHR16: {
        uint16_t n;
        std::memcpy(&n, cell, 2);
        return std::string(reinterpret_cast<const char *>(cell + 2), n);
    }
    case CTYPE_VBIN16: {
        uint16_t n;
        std::memcpy(&n, cell, 2);
        return hex(cell + 2, n);
    }
    case CTYPE_LCHR: {
        c_lchr v;
        std::memcpy(&v, cell, sizeof v);
        return std::string(v.data, v.len);
    }
    case CTYPE_LBIN: {
        c_lbin v;
        std::memcpy(&v, cell, sizeof v);
        return hex(v.data, v.len);
    }
    case CTYPE_WCHR: return Utf8(reinterpret_cast<const wchar_t *>(cell), col.len / 4) + "|";
    case CTYPE_WVCHR: return Utf8(reinterpret_cast<const wchar_t *>(cell), wcslen(reinterpret_cast<const wchar_t *>(cell)));
    case CTYPE_WLCHR: {
        c_wlchr v;
        std::memcpy(&v, cell, sizeof v);
        return Utf8(v.data, v.len);
    }
    default: return "?type " + std::to_string(col.type);
    }
}

// One column of the fetch table: its declaration, the literal of row i
// (NULL every third row where the column allows it), and what comes back.
struct Col {
    const char *decl;
    bool nullable;
    std::string (*literal)(int i);
    std::string (*expect)(int i);
};

std::string Num(double v, const char *f)
{
    char b[64];
    std::snprintf(b, sizeof b, f, v);
    return b;
}

const Col columns[] = {
    {"int not null", false, [](int i) { return std::to_string(i); }, [](int i) { return std::to_string(i); }},
    {"tinyint null", true, [](int i) { return std::to_string(200 + i); }, [](int i) { return std::to_string(200 + i); }},
    {"smallint null", true, [](int i) { return std::to_string(-30000 + i); },
     [](int i) { return std::to_string(-30000 + i); }},
    {"int null", true, [](int i) { return std::to_string(2147483600 + i); },
     [](int i) { return std::to_string(2147483600 + i); }},
    {"bigint null", true, [](int i) { return std::to_string(9000000000000000000LL + i); },
     [](int i) { return std::to_string(9000000000000000000LL + i); }},
    {"real null", true, [](int i) { return Num(i + 0.5, "%.1f"); }, [](int i) { return Num(i + 0.5, "%g"); }},
    {"float null", true, [](int i) { return Num(i * 1000.125, "%.3f"); },
     [](int i) { return Num(i * 1000.125, "%.15g"); }},
    {"decimal(12,4) null", true, [](int i) { return "12345" + std::to_string(i) + ".6789"; },
     [](int i) { return "12345" + std::to_string(i) + ".6789"; }},
    {"numeric(20,0) null", true, [](int i) { return "12345678901234567" + std::to_string(i); },
     [](int i) { return "12345678901234567" + std::to_string(i); }},
    {"money null", true, [](int i) { return "2233720368" + std::to_string(i) + ".5807"; },
     [](int i) { return "2233720368" + std::to_string(i) + ".5807"; }},
    {"smallmoney null", true, [](int i) { return "2147" + std::to_string(i) + ".25"; },
     [](int i) { return "2147" + std::to_string(i) + ".2500"; }},
    {"datetime null", true, [](int i) { return "'2026-12-1" + std::to_string(i) + " 23:59:58.997'"; },
     [](int i) { return "2026-12-1" + std::to_string(i) + " 23:59:58.997000000"; }},
    {"smalldatetime null", true, [](int i) { return "'2001-02-1" + std::to_string(i) + " 10:20:00'"; },
     [](int i) { return "2001-02-1" + std::to_string(i) + " 10:20:00.000000000"; }},
    {"char(6) null", true, [](int i) { return "'c" + std::to_string(i) + "'"; },
     [](int i) { return "c" + std::to_string(i) + "    "; }},
    {"varchar(20) null", true, [](int i) { return "'O''Brien " + std::to_string(i) + "  '"; },
     [](int i) { return "O'Brien " + std::to_string(i) + "  "; }},
    {"binary(4) null", true, [](int i) { return "0x0102030" + std::to_string(i); },
     [](int i) { return "0x0102030" + std::to_string(i); }},
    {"varbinary(8) null", true, [](int i) { return "0xab00" + std::string(i % 2 ? "ff" : ""); },
     [](int i) { return "0xab00" + std::string(i % 2 ? "ff" : ""); }},
    {"bit not null", false, [](int i) { return std::to_string(i % 2); }, [](int i) { return std::to_string(i % 2); }},
    {"text null", true, [](int i) { return "'" + std::string(static_cast<size_t>(300 + i), 't') + "'"; },
     [](int i) { return std::string(static_cast<size_t>(300 + i), 't'); }},
    {"image null", true, [](int i) { return "0x" + std::string(static_cast<size_t>(2 * (i + 1)), 'e'); },
     [](int i) { return "0x" + std::string(static_cast<size_t>(2 * (i + 1)), 'e'); }},
};
constexpr int NCOLS = sizeof columns / sizeof columns[0];

class Fetching : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        dir = private_freetds("tnvtdsfetch.");
        ASSERT_EQ(SYB_Server(nullptr, &server), TNV_OK);
        DBI drv{};
        ASSERT_EQ(DRV_Init(&drv), TNV_OK);
        ops = drv.ops;
    }
    static void TearDownTestSuite()
    {
        SYB_EndServer(server);
        remove_dir(dir);
    }
    // A connection to srv at version v, in the agent's UTF-8 mode (wide
    // cells) when utf8.
    handle_t Open(const TdsServer &srv, const Version &v, bool utf8 = false)
    {
        std::string opts = to_server(srv.port, v.version) + " -C UTF-8", db = "demo", user = "sa", pw = "secret";
        std::string so = "W\x7f\x01\x01";
        Connect args{};
        if (utf8)
            args.serveropts = so.data();
        args.connectopts = opts.data();
        args.database = db.data();
        args.user = user.data();
        args.password = pw.data();
        handle_t h = 0;
        EXPECT_EQ(SYB_Connect(server, &args, &h), TNV_OK);
        return h;
    }
    static int Run(handle_t cur, const std::string &sql)
    {
        int rc = SYB_Prepare(cur, sql.c_str());
        return rc == TNV_OK ? SYB_Execute(cur) : rc;
    }
    static SybCursor *Rec(handle_t h) { return static_cast<SybCursor *>(HandleValidate(&crsHandles, h)); }
    static std::string dir;
    static handle_t server;
    static DrvOps *ops;
};
std::string Fetching::dir;
handle_t Fetching::server;
DrvOps *Fetching::ops;

// k x n + 1 rows of every type, fetched n at a time: every value (and every
// NULL) arrives intact, the last batch is short, the cursor knows the end
// as soon as the last row has gone, and a later Fetch answers no rows.
TEST_F(Fetching, EveryTypeInBatches)
{
    constexpr int n = 3, k = 3, rows = k * n + 1;
    for (const Version &v : versions) {
        SCOPED_TRACE(Trace(v));
        TdsServer srv(v.identity);
        handle_t h = Open(srv, v), cur = 0;
        ASSERT_EQ(SYB_Cursor(h, &cur), TNV_OK);
        std::string create = "create table ft (";
        for (int c = 0; c < NCOLS; c++)
            create += (c ? ", c" : "c") + std::to_string(c) + " " + columns[c].decl;
        ASSERT_EQ(Run(cur, create + ")"), TNV_OK);
        for (int i = 0; i < rows; i++) {
            std::string ins = "insert into ft values (";
            for (int c = 0; c < NCOLS; c++)
                ins += (c ? ", " : "") + (columns[c].nullable && i % 3 == 2 ? std::string("NULL") : columns[c].literal(i));
            ASSERT_EQ(Run(cur, ins + ")"), TNV_OK) << ins;
        }
        ASSERT_EQ(Run(cur, "select * from ft order by c0"), TNV_OK);
        int got = 0;
        for (int batch = 0; batch <= k + 1; batch++) {
            SCOPED_TRACE("batch " + std::to_string(batch));
            Dataset out{};
            ASSERT_EQ(SYB_Fetch(cur, n, &out), TNV_OK);
            int want = batch < k ? n : batch == k ? 1 : 0;
            ASSERT_EQ(out.nrows, want);
            if (want) {
                ASSERT_EQ(out.ncols, NCOLS);
            }
            for (int32_t r = 0; r < out.nrows; r++, got++)
                for (uint16_t c = 0; c < NCOLS; c++) {
                    std::string expect = columns[c].nullable && got % 3 == 2 ? "NULL" : columns[c].expect(got);
                    std::string cell = CellText(out, c, r);
                    // Fixed text is padded to the column's width in bytes, which a
                    // Sybase server in UTF-8 makes three times the characters.
                    if (std::strncmp(columns[c].decl, "char", 4) == 0 && cell.size() > expect.size() &&
                        cell.find_first_not_of(' ', expect.size()) == std::string::npos)
                        cell.resize(expect.size());
                    EXPECT_EQ(cell, expect) << "row " << got << " column " << columns[c].decl;
                }
            // The end is known with the last row, before anyone asks again.
            EXPECT_EQ((Rec(cur)->common.flags & SYBS_EXHAUSTED) != 0, batch >= k);
            Dataset_Done(&out);
        }
        EXPECT_EQ(got, rows);
        EXPECT_EQ(Rec(cur)->rowsAffected, rows);
        // The connection is free again: another cursor runs at once.
        handle_t other = 0;
        ASSERT_EQ(SYB_Cursor(h, &other), TNV_OK);
        EXPECT_EQ(Run(other, "select count(*) from ft"), TNV_OK);
        EXPECT_EQ(SYB_EndCursor(other), TNV_OK);
        EXPECT_EQ(SYB_EndCursor(cur), TNV_OK);
        EXPECT_EQ(SYB_EndConnect(h), TNV_OK);
    }
}

enum Op { RUN, PREP, FETCH, MORE, DESC, CLOSE, END, ERRS };
enum Cur { A, B };

// One step of a walk over results. RUN prepares and executes text; PREP only
// prepares it; FETCH asks for n rows and wants `rows` of them, the first
// cell of the first row as `text` when given; MORE wants `code` and, when
// rows is not -2, that many rows affected; DESC wants `rows` columns, the
// first labelled `text`, and `sent` as the batch the server received;
// ERRS wants a message containing `text` on the connection's queue.
struct Step {
    Cur cur;
    Op op;
    const char *text;
    int32_t code;
    int32_t n;
    int32_t rows;
    const char *sent;
};

const Step walk[] = {
    {A, RUN, "create table dt (a int not null, b varchar(10) null)", TNV_OK, 0, -2, nullptr},
    {A, RUN, "insert into dt values (1, '1') insert into dt values (2, '2') insert into dt values (3, '3') "
             "insert into dt values (4, '4') insert into dt values (5, 'x') insert into dt values (6, '6')",
     TNV_OK, 0, -2, nullptr},
    // Before any execution: 22, or 98 while another cursor holds the connection.
    {B, FETCH, nullptr, TNV_ERR_SEQUENCE, 5, 0, nullptr},
    {B, MORE, nullptr, TNV_ERR_SEQUENCE, 0, -2, nullptr},
    // Several results and their row counts.
    {A, RUN, "select a from dt where a < 3 update dt set a = a where a > 4 select count(*) from dt", TNV_OK, 0, -2,
     nullptr},
    {B, FETCH, nullptr, TNV_ERR_CONNECTION_BUSY, 5, 0, nullptr},
    {B, MORE, nullptr, TNV_ERR_CONNECTION_BUSY, 0, -2, nullptr},
    {A, FETCH, "1", TNV_OK, 5, 2, nullptr},
    {A, FETCH, nullptr, TNV_OK, 5, 0, nullptr},
    {A, MORE, nullptr, TNV_OK, 0, 2, nullptr},
    {A, DESC, nullptr, TNV_OK, 0, 0, nullptr},
    {A, FETCH, nullptr, TNV_OK, 5, 0, nullptr},
    {A, MORE, nullptr, TNV_OK, 0, -2, nullptr},
    {A, DESC, "EXPR_1", TNV_OK, 0, 1, nullptr},
    {A, FETCH, "6", TNV_OK, 5, 1, nullptr},
    {A, MORE, nullptr, TNV_ERR_NO_MORE_RESULTS, 0, -2, nullptr},
    {A, MORE, nullptr, TNV_ERR_NO_MORE_RESULTS, 0, -2, nullptr},
    // The rest of a result is skipped by MoreResults.
    {A, RUN, "select a from dt select b from dt where a = 2", TNV_OK, 0, -2, nullptr},
    {A, FETCH, "1", TNV_OK, 2, 2, nullptr},
    {A, MORE, nullptr, TNV_OK, 0, -2, nullptr},
    {A, FETCH, "2", TNV_OK, 5, 1, nullptr},
    {A, MORE, nullptr, TNV_ERR_NO_MORE_RESULTS, 0, -2, nullptr},
    // A PRINT between results is a warning, as Execute answers it.
    {A, RUN, "select a from dt where a = 1 print 'between' select b from dt where a = 3", TNV_OK, 0, -2, nullptr},
    {A, FETCH, "1", TNV_OK, 5, 1, nullptr},
    {A, MORE, nullptr, TNV_ERR_WITH_WARNING, 0, -2, nullptr},
    {A, FETCH, "3", TNV_OK, 5, 1, nullptr},
    {A, MORE, nullptr, TNV_ERR_NO_MORE_RESULTS, 0, -2, nullptr},
    // Close and EndCursor in the middle of a result free the connection.
    {A, RUN, "select a from dt", TNV_OK, 0, -2, nullptr},
    {A, FETCH, "1", TNV_OK, 2, 2, nullptr},
    {A, CLOSE, nullptr, TNV_OK, 0, -2, nullptr},
    {A, FETCH, nullptr, TNV_ERR_SEQUENCE, 2, 0, nullptr},
    {B, RUN, "select a from dt", TNV_OK, 0, -2, nullptr},
    {B, FETCH, "1", TNV_OK, 2, 2, nullptr},
    {B, END, nullptr, TNV_OK, 0, -2, nullptr},
    {A, RUN, "select a from dt where a > 5", TNV_OK, 0, -2, nullptr},
    {A, FETCH, "6", TNV_OK, 2, 1, nullptr},
    // A row that fails: the rows before it arrive, the failure comes next.
    {A, RUN, "select convert(int, b) from dt", TNV_OK, 0, -2, nullptr},
    {A, FETCH, "1", TNV_OK, 3, 3, nullptr},
    {A, FETCH, "4", TNV_OK, 3, 1, nullptr},
    {A, FETCH, nullptr, TNV_ERR_SYNTAX, 3, 0, nullptr},
    {A, ERRS, "x", TNV_OK, 0, -2, nullptr},
    {A, FETCH, nullptr, TNV_OK, 3, 0, nullptr},
    // A first row that fails is the execution's failure.
    {A, RUN, "select convert(int, b) from dt where a > 4", TNV_ERR_SYNTAX, 0, -2, nullptr},
    {A, FETCH, nullptr, TNV_ERR_SEQUENCE, 3, 0, nullptr},
    {A, RUN, "select b from dt where a = 6", TNV_OK, 0, -2, nullptr},
    {A, FETCH, "6", TNV_OK, 3, 1, nullptr},
    // Described without being executed: cut at the statement's own WHERE,
    // its markers sent as values.
    {A, PREP, "select a, b from dt where a = ? and b = 'where'", TNV_OK, 0, -2, nullptr},
    {A, DESC, "a", TNV_OK, 0, 2, "SET FMTONLY ON select a, b from dt  SET FMTONLY OFF"},
    {A, PREP, "select (select max(a) from dt where a > 1) as m, ? as p from dt where b = ?", TNV_OK, 0, -2, nullptr},
    {A, DESC, "m", TNV_OK, 0, 2, "SET FMTONLY ON select (select max(a) from dt where a > 1) as m, NULL as p from dt  "
                                 "SET FMTONLY OFF"},
    {A, PREP, "select b from dt", TNV_OK, 0, -2, nullptr},
    {A, DESC, "b", TNV_OK, 0, 1, "SET FMTONLY ON select b from dt SET FMTONLY OFF"},
    {A, PREP, "select nosuch from dt where a = ?", TNV_OK, 0, -2, nullptr},
    {A, DESC, nullptr, TNV_ERR_SYNTAX, 0, 0, "SET FMTONLY ON select nosuch from dt  SET FMTONLY OFF"},
    {A, ERRS, "Statement(s) could not be prepared", TNV_OK, 0, -2, nullptr},
    {A, PREP, "delete from dt where a = ?", TNV_OK, 0, -2, nullptr},
    {A, DESC, nullptr, TNV_OK, 0, 0, nullptr},
};

TEST_F(Fetching, ResultsWalk)
{
    for (const Version &v : versions) {
        SCOPED_TRACE(Trace(v));
        TdsServer srv(v.identity);
        handle_t h = Open(srv, v);
        int spid = srv.logins().begin()->first;
        handle_t cur[2] = {0, 0};
        ASSERT_EQ(SYB_Cursor(h, &cur[A]), TNV_OK);
        ASSERT_EQ(SYB_Cursor(h, &cur[B]), TNV_OK);
        for (size_t i = 0; i < sizeof walk / sizeof walk[0]; i++) {
            const Step &s = walk[i];
            SCOPED_TRACE("step " + std::to_string(i) + (s.text ? std::string(" ") + s.text : ""));
            handle_t ch = cur[s.cur];
            size_t seen = srv.batches(spid).size();
            switch (s.op) {
            case RUN: EXPECT_EQ(Run(ch, s.text), s.code); break;
            case PREP: EXPECT_EQ(SYB_Prepare(ch, s.text), s.code); break;
            case FETCH: {
                Dataset out{};
                EXPECT_EQ(SYB_Fetch(ch, static_cast<uint16_t>(s.n), &out), s.code);
                EXPECT_EQ(out.nrows, s.rows);
                if (s.text && out.nrows > 0) {
                    EXPECT_EQ(CellText(out, 0, 0), s.text);
                }
                Dataset_Done(&out);
                break;
            }
            case MORE:
                EXPECT_EQ(SYB_MoreResults(ch), s.code);
                if (s.rows != -2) {
                    EXPECT_EQ(Rec(ch)->rowsAffected, s.rows);
                }
                break;
            case DESC: {
                uint16_t n = 99;
                Coldesc *d = nullptr;
                EXPECT_EQ(SYB_DescribeColumns(ch, &n, &d), s.code);
                if (s.code == TNV_OK) {
                    EXPECT_EQ(n, s.rows);
                    if (s.text && n > 0 && d) {
                        EXPECT_STREQ(d[0].label, s.text);
                    }
                }
                FreeColdesc(d, n);
                if (s.sent) {
                    auto b = srv.batches(spid);
                    ASSERT_GT(b.size(), seen);
                    EXPECT_EQ(b.back(), s.sent);
                }
                break;
            }
            case CLOSE: EXPECT_EQ(SYB_Close(ch), s.code); break;
            case END:
                EXPECT_EQ(SYB_EndCursor(ch), s.code);
                ASSERT_EQ(SYB_Cursor(h, &cur[s.cur]), TNV_OK);
                break;
            case ERRS: {
                ErrInfo info{};
                std::string all;
                for (handle_t q : {ch, h}) {
                    EXPECT_EQ(SYB_ErrInfo(q, &info), TNV_OK);
                    for (uint32_t m = 0; m < info.count; m++)
                        all += std::string(info.messages[m] ? info.messages[m] : "") + "\n";
                    ErrInfo_Done(&info);
                }
                EXPECT_NE(all.find(s.text), std::string::npos) << all;
                break;
            }
            }
        }
        EXPECT_EQ(SYB_EndCursor(cur[A]), TNV_OK);
        EXPECT_EQ(SYB_EndCursor(cur[B]), TNV_OK);
        EXPECT_EQ(SYB_EndConnect(h), TNV_OK);
    }
}

// Types one identity and version carry: the SQL type the description
// gives and the value as fetched.
struct TypeCase {
    bool utf8;
    const char *identity;
    const char *version;
    const char *decl;
    const char *literal;
    int32_t sqlType;
    const char *text;
};
const TypeCase typeCases[] = {
    {false, "ase125", "5.0", "date null", "'2026-03-04'", 9, "2026-03-04"},
    {false, "ase125", "5.0", "time null", "'12:34:56'", 10, "12:34:56"},
    {false, "ase125", "5.0", "bigint null", "-9000000000000000001", -5, "-9000000000000000001"},
    {false, "mssql", "7.4", "date null", "'2026-03-04'", 11, "2026-03-04 00:00:00.000000000"},
    {false, "mssql", "7.4", "uniqueidentifier null", "'6F9619FF-8B86-D011-B42D-00C04FC964FF'", -11,
     "6F9619FF-8B86-D011-B42D-00C04FC964FF"},
    {false, "mssql", "7.4", "nvarchar(10) null", "N'abc '", 12, "abc "},
    {false, "mssql", "4.2", "bigint null", "9000000000000000001", 2, "9000000000000000001"},
    {false, "mssql", "4.2", "varbinary(3) null", "0x00ff", -3, "0x00ff"},
    {false, "ase125", "4.2", "varchar(3) null", "''", 12, " "},  // Sybase keeps '' as one blank
    {false, "mssql", "7.4", "varchar(3) null", "''", 12, ""},
    // UTF-8 mode: wide cells.
    {true, "mssql", "7.4", "nvarchar(10) null", "N'Grüße '", -9, "Grüße "},
    {true, "mssql", "7.4", "text null", "'Straße'", -10, "Straße"},
    {true, "ase125", "5.0", "varchar(10) null", "'Grüße'", -9, "Grüße"},
};

TEST_F(Fetching, TypesOfOneVersion)
{
    for (const TypeCase &t : typeCases) {
        SCOPED_TRACE(std::string(t.identity) + " TDS " + t.version + " " + t.decl);
        TdsServer srv(t.identity);
        handle_t h = Open(srv, Version{t.identity, t.version}, t.utf8), cur = 0;
        ASSERT_EQ(SYB_Cursor(h, &cur), TNV_OK);
        ASSERT_EQ(Run(cur, std::string("create table tc (v ") + t.decl + ")"), TNV_OK);
        ASSERT_EQ(Run(cur, std::string("insert into tc values (") + t.literal + ")"), TNV_OK);
        ASSERT_EQ(Run(cur, "select v from tc"), TNV_OK);
        uint16_t n = 0;
        Coldesc *d = nullptr;
        ASSERT_EQ(SYB_DescribeColumns(cur, &n, &d), TNV_OK);
        ASSERT_EQ(n, 1);
        EXPECT_EQ(d[0].sqlType, t.sqlType);
        FreeColdesc(d, n);
        Dataset out{};
        ASSERT_EQ(SYB_Fetch(cur, 5, &out), TNV_OK);
        ASSERT_EQ(out.nrows, 1);
        EXPECT_EQ(CellText(out, 0, 0), t.text);
        Dataset_Done(&out);
        EXPECT_EQ(SYB_EndCursor(cur), TNV_OK);
        EXPECT_EQ(SYB_EndConnect(h), TNV_OK);
    }
}

// What the test server answers and the agent passes on: decimals as text
// keep every digit, a bit refuses NULL where the wire cannot carry one, and
// a client's own SET ROWCOUNT does not outlive its statement; the column
// attributes of a described result.
TEST_F(Fetching, ServerAnswersAndAttributes)
{
    for (const Version &v : versions) {
        SCOPED_TRACE(Trace(v));
        TdsServer srv(v.identity);
        handle_t h = Open(srv, v), cur = 0;
        int spid = srv.logins().begin()->first;
        ASSERT_EQ(SYB_Cursor(h, &cur), TNV_OK);
        struct Text {
            const char *select;
            const char *value;
        };
        const Text texts[] = {{"select convert(varchar(40), 12345.6789)", "12345.6789"},
                              {"select str(12345.6789, 12, 4)", "  12345.6789"},
                              {"select convert(varchar(40), convert(decimal(10,2), 2.5))", "2.50"}};
        for (const Text &t : texts) {
            SCOPED_TRACE(t.select);
            ASSERT_EQ(Run(cur, t.select), TNV_OK);
            Dataset out{};
            ASSERT_EQ(SYB_Fetch(cur, 2, &out), TNV_OK);
            ASSERT_EQ(out.nrows, 1);
            EXPECT_EQ(CellText(out, 0, 0), t.value);
            Dataset_Done(&out);
        }
        ASSERT_EQ(Run(cur, "create table bt (a int not null, b bit null, c varchar(5) null)"), TNV_OK);
        bool nullBits = std::string(v.identity) == "mssql" && std::string(v.version) == "7.4";
        EXPECT_EQ(Run(cur, "insert into bt values (1, NULL, 'x')"), nullBits ? TNV_OK : TNV_ERR_SYNTAX);
        ASSERT_EQ(Run(cur, "insert into bt values (2, 1, 'y') insert into bt values (3, 0, 'z')"), TNV_OK);
        ASSERT_EQ(Run(cur, "set rowcount 1"), TNV_OK);
        ASSERT_EQ(Run(cur, "select a from bt"), TNV_OK);
        auto b = srv.batches(spid);
        ASSERT_GE(b.size(), 2u);
        EXPECT_EQ(b[b.size() - 2], "set rowcount 0");
        Dataset out{};
        ASSERT_EQ(SYB_Fetch(cur, 5, &out), TNV_OK);
        EXPECT_EQ(out.nrows, nullBits ? 3 : 2);
        Dataset_Done(&out);
        size_t sent = srv.batches(spid).size();
        ASSERT_EQ(Run(cur, "select a from bt"), TNV_OK);
        EXPECT_EQ(srv.batches(spid).size(), sent + 1);  // the session has no limit now
        // Attributes: case-sensitive text, nothing deleted or left to the
        // cursor library, every entry of a column the result has.
        ASSERT_EQ(SYB_Prepare(cur, "select a, c from bt"), TNV_OK);
        uint16_t ncols = 0, nattrs = 0;
        Coldesc *cols = nullptr;
        ColAttrib *attrs = nullptr;
        EXPECT_EQ(SYB_ColAttributes(cur, &ncols, nullptr, &cols, &attrs), TNV_ERR_INVALID_ARG);
        ASSERT_EQ(SYB_ColAttributes(cur, &ncols, &nattrs, &cols, &attrs), TNV_OK);
        ASSERT_EQ(ncols, 2);
        EXPECT_STREQ(cols[1].label, "c");
        bool caseSensitiveC = false, caseSensitiveA = false;
        for (uint16_t i = 0; i < nattrs; i++) {
            EXPECT_GE(attrs[i].attr, 0);
            EXPECT_NE(attrs[i].attr == 1053 && attrs[i].column > 0, true);
            EXPECT_LE(attrs[i].column, 2);
            if (attrs[i].attr == 12 && attrs[i].column == 2)
                caseSensitiveC = attrs[i].value.i == 1;
            if (attrs[i].attr == 12 && attrs[i].column == 1)
                caseSensitiveA = true;
        }
        EXPECT_TRUE(caseSensitiveC);
        EXPECT_FALSE(caseSensitiveA);
        FreeColdesc(cols, ncols);
        std::free(attrs);
        EXPECT_EQ(SYB_GetData(cur, 1, 1, 0, nullptr, nullptr, nullptr, nullptr), TNV_ERR_NOT_CAPABLE);
        EXPECT_EQ(SYB_Cancel(cur), TNV_OK);
        EXPECT_EQ(SYB_EndCursor(cur), TNV_OK);
        EXPECT_EQ(SYB_Cancel(cur), TNV_ERR_INVALID_ARG);
        EXPECT_EQ(SYB_EndConnect(h), TNV_OK);
    }
}

// Through the real agent, where the next batch is read after each reply:
// batches of changing sizes still give every row once and in order, the end
// of a result comes after its last row, a failing row after the rows before
// it, and the connection is free for another cursor when a result is done.
struct RpcStep {
    const char *text;   // RUN this; NULL: FETCH n
    uint16_t n;
    int32_t code;
    int32_t rows;       // rows the FETCH gives
    int32_t first;      // value of the first row's first column, -1 not checked
};
const RpcStep rpcSteps[] = {
    {"select a from rt order by a", 0, TNV_OK, 0, -1},
    {nullptr, 4, TNV_OK, 4, 1},
    {nullptr, 4, TNV_OK, 4, 5},   // read after the last reply
    {nullptr, 2, TNV_OK, 2, 9},   // a smaller batch takes part of one read ahead
    {nullptr, 3, TNV_OK, 3, 11},  // the rest of it, and on from the server
    {nullptr, 10, TNV_OK, 10, 14},
    {nullptr, 10, TNV_OK, 0, -1},
    {"select a from rt where a <= 8 order by a", 0, TNV_OK, 0, -1},
    {nullptr, 4, TNV_OK, 4, 1},
    {nullptr, 4, TNV_OK, 4, 5},
    {nullptr, 4, TNV_OK, 0, -1},
    // A row that fails: the rows before it first, in whichever batch.
    {"select convert(int, b) from rt", 0, TNV_OK, 0, -1},
    {nullptr, 3, TNV_OK, 3, 1},
    {nullptr, 3, TNV_OK, 3, 4},
    {nullptr, 3, TNV_OK, 3, 7},
    {nullptr, 3, TNV_OK, 3, 10},
    {nullptr, 3, TNV_OK, 2, 13},
    {nullptr, 3, TNV_ERR_SYNTAX, 0, -1},
    {"select count(*) from rt", 0, TNV_OK, 0, -1},
    {nullptr, 3, TNV_OK, 1, 23},
};

TEST(FetchThroughAgent, BatchesReadAfterTheReply)
{
    for (const char *version : {"7.4", "5.0"}) {
        SCOPED_TRACE(std::string("TDS ") + version);
        TdsServer srv(std::string(version) == "5.0" ? "ase125" : "mssql");
        Agent agent;
        handle_t server = 0;
        Client c(agent.port);
        ASSERT_EQ(c.server(&server), TNV_OK);
        auto r = c.connect(server, to_server(srv.port, version));
        ASSERT_EQ(r.status, TNV_OK);
        handleres cr{};
        ASSERT_EQ(dbsv_cursor_2_call(c.handle(), &r.connection, &cr), 0);
        ASSERT_EQ(cr.status, TNV_OK);
        handle_t cursor = cr.handle;
        auto run = [&](std::string sql) {
            call_prepare pa{cursor, sql.data()};
            errcode_t rc = -1;
            if (dbsv_prepare_2_call(c.handle(), &pa, &rc) != 0 || rc != TNV_OK)
                return rc;
            return dbsv_execute_2_call(c.handle(), &cursor, &rc) == 0 ? rc : -1;
        };
        ASSERT_EQ(run("create table rt (a int not null, b varchar(5) not null)"), TNV_OK);
        std::string ins;
        for (int i = 1; i <= 23; i++)
            ins += "insert into rt values (" + std::to_string(i) + ", '" + (i == 15 ? std::string("x") : std::to_string(i)) +
                   "') ";
        ASSERT_EQ(run(ins), TNV_OK);
        for (size_t i = 0; i < sizeof rpcSteps / sizeof rpcSteps[0]; i++) {
            const RpcStep &s = rpcSteps[i];
            SCOPED_TRACE("step " + std::to_string(i) + (s.text ? std::string(" ") + s.text : ""));
            if (s.text) {
                EXPECT_EQ(run(s.text), s.code);
                continue;
            }
            call_fetch fa{cursor, s.n};
            datasetres fr{};
            ASSERT_EQ(dbsv_fetch_2_call(c.handle(), &fa, &fr), 0);
            EXPECT_EQ(fr.status, s.code);
            EXPECT_EQ(fr.ds.nrows, s.rows);
            for (int32_t k = 0; k < fr.ds.nrows && s.first >= 0; k++)
                EXPECT_EQ(CellText(fr.ds, 0, k), std::to_string(s.first + k));
            TNVRPC_xdr_free(TNVRPC_routine<TNVXDR_datasetres>, &fr);
        }
        errcode_t rc = -1;
        EXPECT_EQ(dbsv_endcursor_2_call(c.handle(), &cursor, &rc), 0);
        EXPECT_EQ(rc, TNV_OK);
        EXPECT_EQ(c.endconnect(r.connection), TNV_OK);
    }
}

}  // namespace
