// The agent's results as an independent client sees them: the real tdsagent
// and the TDS test server as child processes, every call an RPC of the
// agent program. Odd and hostile call orders, values at the limits of their
// types at TDS 4.2, 5.0 and 7.4 under both identities, and batches that mix
// results, row counts, messages and errors.
#include <sys/resource.h>

#include <cwchar>

#include "agents/tds/tests/agentrun.h"
#include "foundation/tnvwide.h"

using namespace agenttest;
using namespace tnv;

namespace {

// A client of the agent with the cursor calls.
class Session {
public:
    // wide: the client's server options ask for UTF-8 mode (wide cells).
    Session(uint16_t port, int srvPort, const std::string &version, const std::string &extra = "", bool wide = false)
        : c(port)
    {
        handle_t server = 0;
        if (!c.ok() || c.server(&server) != TNV_OK)
            return;
        std::vector<std::string> keep = {to_server(srvPort, version) + extra, "demo", "sa", "secret", "odbc",
                                         "127.0.0.1", wide ? "W\x7F\x01\x01" : ""};
        Connect a{};
        a.connectopts = keep[0].data();
        a.database = keep[1].data();
        a.user = keep[2].data();
        a.password = keep[3].data();
        a.domain = keep[4].data();
        a.host = keep[5].data();
        a.serveropts = keep[6].data();
        call_connect args{server, &a};
        connectres r{};
        if (dbsv_connect_2_call(c.handle(), &args, &r) != 0)
            return;
        status = r.status;
        conn = r.connection;
        TNVRPC_xdr_free(TNVRPC_routine<TNVXDR_connectres>, &r);
    }
    handle_t Cursor()
    {
        handleres r{};
        if (dbsv_cursor_2_call(c.handle(), &conn, &r) != 0)
            return 0;
        return r.status == TNV_OK ? r.handle : 0;
    }
    int32_t Call(uint32_t proc, handle_t h)
    {
        errcode_t rc = -1;
        int st = -1;
        switch (proc) {
        case DBSV_PROC_execute: st = dbsv_execute_2_call(c.handle(), &h, &rc); break;
        case DBSV_PROC_moreresults: st = dbsv_moreresults_2_call(c.handle(), &h, &rc); break;
        case DBSV_PROC_close: st = dbsv_close_2_call(c.handle(), &h, &rc); break;
        case DBSV_PROC_endcursor: st = dbsv_endcursor_2_call(c.handle(), &h, &rc); break;
        default: break;
        }
        return st == 0 ? rc : -1;
    }
    int32_t Prepare(handle_t cur, const std::string &sql)
    {
        std::string keep = sql;
        call_prepare a{cur, keep.data()};
        errcode_t rc = -1;
        return dbsv_prepare_2_call(c.handle(), &a, &rc) == 0 ? rc : -1;
    }
    int32_t Run(handle_t cur, const std::string &sql)
    {
        int32_t rc = Prepare(cur, sql);
        return rc == TNV_OK ? Call(DBSV_PROC_execute, cur) : rc;
    }
    // Fetch of n rows: the status, the rows as text (cells joined by '|').
    int32_t Fetch(handle_t cur, uint16_t n, std::vector<std::string> *rows)
    {
        call_fetch a{cur, n};
        datasetres r{};
        if (dbsv_fetch_2_call(c.handle(), &a, &r) != 0)
            return -1;
        rows->clear();
        for (int32_t i = 0; i < r.ds.nrows; i++) {
            std::string row;
            for (uint16_t k = 0; k < r.ds.ncols; k++)
                row += (k ? "|" : "") + CellText(r.ds.cols[k], i);
            rows->push_back(row);
        }
        int32_t st = r.status;
        TNVRPC_xdr_free(TNVRPC_routine<TNVXDR_datasetres>, &r);
        return st;
    }
    int32_t Describe(handle_t cur, std::vector<Coldesc> *cols)
    {
        coldescres r{};
        if (dbsv_describecolumns_2_call(c.handle(), &cur, &r) != 0)
            return -1;
        cols->clear();
        for (uint32_t i = 0; i < r.cols.len; i++) {
            Coldesc d = r.cols.val[i];
            d.qualifierName = d.ownerName = d.tableName = d.columnName = nullptr;
            cols->push_back(d);
        }
        int32_t st = r.status;
        TNVRPC_xdr_free(TNVRPC_routine<TNVXDR_coldescres>, &r);
        return st;
    }
    int32_t GetData(handle_t cur, int32_t column, int32_t row)
    {
        call_getdata a{cur, column, row, 100};
        getdatares r{};
        if (dbsv_getdata_2_call(c.handle(), &a, &r) != 0)
            return -1;
        int32_t st = r.status;
        TNVRPC_xdr_free(TNVRPC_routine<TNVXDR_getdatares>, &r);
        return st;
    }
    std::string Errors(handle_t h)
    {
        std::vector<std::string> lines;
        c.errinfo(h, &lines);
        std::string all;
        for (auto &l : lines)
            all += l + "\n";
        return all;
    }

    static std::string Hex(const unsigned char *p, size_t n)
    {
        std::string s = "0x";
        for (size_t i = 0; i < n; i++) {
            char h[3];
            std::snprintf(h, sizeof h, "%02x", p[i]);
            s += h;
        }
        return s;
    }
    static std::string Utf8(const wchar_t *w, size_t n)
    {
        std::string s;
        for (size_t i = 0; i < n; i++) {
            uint32_t u = static_cast<uint32_t>(w[i]);
            if (u < 0x80) {
                s += static_cast<char>(u);
            } else if (u < 0x800) {
                s += static_cast<char>(0xC0 | u >> 6);
                s += static_cast<char>(0x80 | (u & 0x3F));
            } else if (u < 0x10000) {
                s += static_cast<char>(0xE0 | u >> 12);
                s += static_cast<char>(0x80 | (u >> 6 & 0x3F));
                s += static_cast<char>(0x80 | (u & 0x3F));
            } else {
                s += static_cast<char>(0xF0 | u >> 18);
                s += static_cast<char>(0x80 | (u >> 12 & 0x3F));
                s += static_cast<char>(0x80 | (u >> 6 & 0x3F));
                s += static_cast<char>(0x80 | (u & 0x3F));
            }
        }
        return s;
    }
    // A cell as text: numbers as printed, dates as yyyy-mm-dd hh:mm:ss.fff,
    // bytes in hex, long values as their length and first and last bytes.
    static std::string CellText(const Coldata &col, int32_t r)
    {
        if (col.ind[r] == IND_NULL)
            return "NULL";
        const unsigned char *cell = Dataset_Cell(&col, r);
        char b[160];
        auto longText = [](const std::string &s) {
            if (s.size() <= 64)
                return s;
            return std::to_string(s.size()) + ":" + s.substr(0, 4) + ".." + s.substr(s.size() - 4);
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
            std::snprintf(b, sizeof b, "%.7g", v);
            return b;
        }
        case CTYPE_FLT64: {
            double v;
            std::memcpy(&v, cell, 8);
            std::snprintf(b, sizeof b, "%.17g", v);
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
            std::snprintf(b, sizeof b, "%04d-%02u-%02u %02u:%02u:%02u.%03u", v.year, v.month, v.day, v.hour,
                          v.minute, v.second, v.fraction / 1000000);
            return b;
        }
        case CTYPE_BIN: return Hex(cell, col.len);
        case CTYPE_VCHR: return reinterpret_cast<const char *>(cell);
        case CTYPE_VCHR16: {
            uint16_t n;
            std::memcpy(&n, cell, 2);
            return longText(std::string(reinterpret_cast<const char *>(cell + 2), n));
        }
        case CTYPE_VBIN16: {
            uint16_t n;
            std::memcpy(&n, cell, 2);
            return longText(Hex(cell + 2, n));
        }
        case CTYPE_LCHR: {
            c_lchr v;
            std::memcpy(&v, cell, sizeof v);
            return longText(std::string(v.data, v.len));
        }
        case CTYPE_LBIN: {
            c_lbin v;
            std::memcpy(&v, cell, sizeof v);
            return longText(Hex(v.data, v.len));
        }
        case CTYPE_WCHR: return Utf8(reinterpret_cast<const wchar_t *>(cell), col.len / sizeof(wchar_t));
        case CTYPE_WVCHR: {
            auto *w = reinterpret_cast<const wchar_t *>(cell);
            return longText(Utf8(w, wcsnlen(w, col.len / sizeof(wchar_t))));
        }
        case CTYPE_WLCHR: {
            c_wlchr v;
            std::memcpy(&v, cell, sizeof v);
            return longText(Utf8(v.data, v.len));
        }
        case CTYPE_WVCHR32: {
            uint32_t n;
            std::memcpy(&n, cell, 4);
            return longText(Utf8(reinterpret_cast<const wchar_t *>(cell + 4), n));
        }
        default: return "?type " + std::to_string(col.type);
        }
    }

    Client c;
    int32_t status = -1;
    handle_t conn = 0;
};

struct Version {
    const char *identity;
    const char *version;
};
const Version versions[] = {{"mssql", "7.4"}, {"mssql", "5.0"}, {"mssql", "4.2"},
                            {"ase125", "7.4"}, {"ase125", "5.0"}, {"ase125", "4.2"}};

std::string Trace(const Version &v) { return std::string(v.identity) + " TDS " + v.version; }

// Values at the limits of their types, stored in a table of two columns
// and read back: the declaration, the two values, the row as text.
struct Limit {
    const char *decl;
    const char *values;
    const char *row;
    const char *oldRow;  // at TDS 4.2 and 5.0, when it differs
};
const Limit limits[] = {
    {"bigint", "-9223372036854775808, 9223372036854775807", "-9223372036854775808|9223372036854775807"},
    // The test server holds exact numerics in a double: these values are
    // exact there and still take every character of the widest text.
    {"decimal(38,0)", "-99999999999999997748809823456034029568, 1",
     "-99999999999999997748809823456034029568|1"},
    {"decimal(38,38)", "-0.5, 0.25",
     "-0.50000000000000000000000000000000000000|0.25000000000000000000000000000000000000"},
    {"decimal(38,37)", "-9.5, 0", "-9.5000000000000000000000000000000000000|0.0000000000000000000000000000000000000"},
    {"money", "-922337203685477.5, 922337203685477.5", "-922337203685477.5000|922337203685477.5000"},
    {"smallmoney", "-214748.3648, -0.0001", "-214748.3648|-0.0001"},
    {"datetime", "'1753-01-01 00:00:00.000', '9999-12-31 23:59:59.997'",
     "1753-01-01 00:00:00.000|9999-12-31 23:59:59.997"},
    {"smalldatetime", "'1900-01-01 00:00', '2079-06-06 23:59'", "1900-01-01 00:00:00.000|2079-06-06 23:59:00.000"},
    {"int", "-2147483648, 2147483647", "-2147483648|2147483647"},
    {"smallint", "-32768, 32767", "-32768|32767"},
    {"tinyint", "0, 255", "0|255"},
    {"float", "-1.7976931348623157e308, 2.2250738585072014e-308", "-1.7976931348623157e+308|2.2250738585072014e-308"},
    {"real", "-3.4028235e38, 1.1754944e-38", "-3.402823e+38|1.175494e-38"},
    // Below TDS 7 an empty value cannot travel: servers send one blank or
    // one zero byte, and NULL stays NULL.
    {"varchar(10)", "'', NULL", "|NULL", " |NULL"},
    {"varbinary(4)", "0x, NULL", "0x|NULL", "0x00|NULL"},
};

class Outside : public ::testing::Test {};

TEST_F(Outside, ValuesAtTheirLimits)
{
    for (const Version &v : versions) {
        SCOPED_TRACE(Trace(v));
        TdsServer srv(v.identity);
        Agent agent;
        Session s(agent.port, srv.port, v.version);
        ASSERT_EQ(s.status, TNV_OK);
        handle_t cur = s.Cursor();
        ASSERT_NE(cur, 0);
        int t = 0;
        for (const Limit &l : limits) {
            SCOPED_TRACE(l.decl);
            std::string name = "lt" + std::to_string(t++);
            ASSERT_EQ(s.Run(cur, "create table " + name + " (a " + l.decl + " null, b " + l.decl + " null)"), TNV_OK);
            int32_t rc = s.Run(cur, "insert into " + name + " values (" + l.values + ")");
            if (rc == TNV_OK)
                rc = s.Run(cur, "select a, b from " + name);
            EXPECT_EQ(rc, TNV_OK) << s.Errors(cur) << s.Errors(s.conn);
            if (rc != TNV_OK)
                continue;
            std::vector<std::string> rows;
            EXPECT_EQ(s.Fetch(cur, 5, &rows), TNV_OK);
            ASSERT_EQ(rows.size(), 1u);
            bool old = std::string(v.version) != "7.4";
            EXPECT_EQ(rows[0], old && l.oldRow ? l.oldRow : l.row);
        }
    }
}

// Long values: an 8000-byte varchar at 7.4, text and image past 64 KiB at
// every version, each read back whole.
TEST_F(Outside, LongValues)
{
    const std::string text(70000, 'y'), image(2 * 70001, 'e'), wide(8000, 'x');
    for (const Version &v : versions) {
        SCOPED_TRACE(Trace(v));
        bool seven = std::string(v.version) == "7.4";
        TdsServer srv(v.identity);
        Agent agent;
        Session s(agent.port, srv.port, v.version);
        ASSERT_EQ(s.status, TNV_OK);
        handle_t cur = s.Cursor();
        ASSERT_EQ(s.Run(cur, seven ? "create table lv (v varchar(8000) null, t text null, i image null)"
                                   : "create table lv (v varchar(255) null, t text null, i image null)"),
                  TNV_OK);
        std::string v1 = seven ? wide : std::string(255, 'x');
        ASSERT_EQ(s.Run(cur, "insert into lv values ('" + v1 + "', '" + text + "', 0x" + image + ")"), TNV_OK)
            << s.Errors(cur);
        ASSERT_EQ(s.Run(cur, "insert into lv values (NULL, NULL, NULL)"), TNV_OK);
        ASSERT_EQ(s.Run(cur, "select v, t, i from lv"), TNV_OK) << s.Errors(cur);
        std::vector<std::string> rows;
        ASSERT_EQ(s.Fetch(cur, 10, &rows), TNV_OK);
        ASSERT_EQ(rows.size(), 2u);
        std::string x = std::to_string(v1.size()) + ":xxxx..xxxx";
        EXPECT_EQ(rows[0], x + "|70000:yyyy..yyyy|140004:0xee..eeee");
        EXPECT_EQ(rows[1], "NULL|NULL|NULL");
    }
}

// Text outside the BMP at TDS 7.4 in UTF-8 mode: a national literal, and
// national columns of every kind, each character whole in its wide cell.
TEST_F(Outside, WideTextOutsideTheBmp)
{
    const std::string smile = "\xF0\x9F\x98\x80", e = "\xC3\xA9";
    for (const char *identity : {"mssql", "ase125"}) {
        SCOPED_TRACE(identity);
        TdsServer srv(identity);
        Agent agent;
        Session s(agent.port, srv.port, "7.4", " -C UTF-8", true);
        ASSERT_EQ(s.status, TNV_OK);
        handle_t cur = s.Cursor();
        struct Case {
            std::string select, row;
        } cases[] = {
            {"select N'" + smile + "'", smile},
            {"select N'" + smile + e + "', N'" + e + "'", smile + e + "|" + e},
            {"select n, c, t, v from u", smile + e + "|" + smile + " |" + smile + "x" + smile + "|" + e + e},
        };
        ASSERT_EQ(s.Run(cur, "create table u (n nvarchar(4) null, c nchar(3) null, t ntext null, v varchar(6) null)"),
                  TNV_OK);
        ASSERT_EQ(s.Run(cur, "insert into u values (N'" + smile + e + "', N'" + smile + "', N'" + smile + "x" + smile +
                                 "', '" + e + e + "')"),
                  TNV_OK);
        for (const Case &c : cases) {
            SCOPED_TRACE(c.select);
            ASSERT_EQ(s.Run(cur, c.select), TNV_OK) << s.Errors(s.conn);
            std::vector<std::string> rows;
            EXPECT_EQ(s.Fetch(cur, 5, &rows), TNV_OK) << s.Errors(s.conn);
            ASSERT_EQ(rows.size(), 1u);
            EXPECT_EQ(rows[0], c.row);
        }
    }
}

// The largest batch the record carries, asked of a wide result, by an
// agent whose address space is limited: the rows arrive, since the agent
// sets aside what the batch can hold, not the batch size times the
// declared width (eight varchar(8000) columns: 4 GiB for 65535 rows).
TEST_F(Outside, HugeBatchOfAWideResult)
{
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "AddressSanitizer needs an unlimited address space";
#endif
    TdsServer srv("mssql");
    Agent agent;
    Session s(agent.port, srv.port, "7.4");
    ASSERT_EQ(s.status, TNV_OK);
    rlimit limit{1u << 30, 1u << 30};
    ASSERT_EQ(prlimit(agent.pid, RLIMIT_AS, &limit, nullptr), 0);
    handle_t cur = s.Cursor();
    std::string create = "create table wide (", insert = "insert into wide values (", x(8000, 'x');
    for (int c = 0; c < 8; c++) {
        create += std::string(c ? ", " : "") + "c" + std::to_string(c) + " varchar(8000) null";
        insert += std::string(c ? ", " : "") + "'" + x + "'";
    }
    ASSERT_EQ(s.Run(cur, create + ")"), TNV_OK);
    for (int r = 0; r < 3; r++)
        ASSERT_EQ(s.Run(cur, insert + ")"), TNV_OK);
    ASSERT_EQ(s.Run(cur, "select * from wide"), TNV_OK);
    std::vector<std::string> rows;
    EXPECT_EQ(s.Fetch(cur, 65535, &rows), TNV_OK) << s.Errors(cur);
    ASSERT_EQ(rows.size(), 3u);
    EXPECT_EQ(rows[2].substr(0, 16), "8000:xxxx..xxxx|");
    EXPECT_EQ(s.Fetch(cur, 65535, &rows), TNV_OK);
    EXPECT_EQ(rows.size(), 0u);
}

// Calls in odd orders on two cursors A and B of one connection, and on
// handles that are not the caller's.
enum Op { RUN, PREP, EXEC, FETCH, MORE, DESC, GETDATA, CLOSE, END, NEWCUR, ERRS };
enum Who { A, B, NONE };
struct Step {
    Who who;
    Op op;
    const char *sql;
    int32_t code;
    int32_t n;        // rows asked for, or the GetData column
    int32_t rows;     // rows (or columns) wanted; -1 not checked
    const char *first;  // the first row as text
};
// ERRS wants sql among the messages of the cursor and its connection.
const Step steps[] = {
    {NONE, FETCH, nullptr, TNV_ERR_INVALID_ARG, 5, 0, nullptr},
    {NONE, MORE, nullptr, TNV_ERR_INVALID_ARG, 0, -1, nullptr},
    {NONE, DESC, nullptr, TNV_ERR_INVALID_ARG, 0, -1, nullptr},
    {A, FETCH, nullptr, TNV_ERR_SEQUENCE, 5, 0, nullptr},
    {A, MORE, nullptr, TNV_ERR_SEQUENCE, 0, -1, nullptr},
    {A, DESC, nullptr, TNV_OK, 0, 0, nullptr},
    {A, EXEC, nullptr, TNV_ERR_SEQUENCE, 0, -1, nullptr},
    {A, RUN, "create table co (a int not null, b varchar(10) null)", TNV_OK, 0, -1, nullptr},
    {A, DESC, nullptr, TNV_OK, 0, 0, nullptr},
    {A, FETCH, nullptr, TNV_OK, 5, 0, nullptr},
    {A, MORE, nullptr, TNV_ERR_NO_MORE_RESULTS, 0, -1, nullptr},
    {A, RUN, "insert into co values (1, 'a') insert into co values (2, NULL) insert into co values (3, 'c')", TNV_OK,
     0, -1, nullptr},
    {A, PREP, "insert into co values (9, 'z')", TNV_OK, 0, -1, nullptr},
    {A, DESC, nullptr, TNV_OK, 0, 0, nullptr},
    // Described without running: a text that ends in a comment leaves the
    // session running statements, not describing them.
    {A, PREP, "select a, b from co -- the last word", TNV_OK, 0, -1, nullptr},
    {A, DESC, nullptr, TNV_OK, 0, 2, nullptr},
    {B, RUN, "select a from co where a = 3", TNV_OK, 0, -1, nullptr},
    {B, FETCH, nullptr, TNV_OK, 5, 1, "3"},
    // Batch sizes 0, 1 and the largest the record carries.
    {A, RUN, "select a, b from co order by a", TNV_OK, 0, -1, nullptr},
    {A, FETCH, nullptr, TNV_OK, 0, 0, nullptr},
    {A, FETCH, nullptr, TNV_OK, 1, 1, "1|a"},
    {A, GETDATA, nullptr, TNV_ERR_NOT_CAPABLE, 0, -1, nullptr},
    {A, GETDATA, nullptr, TNV_ERR_NOT_CAPABLE, 1, -1, nullptr},
    {A, GETDATA, nullptr, TNV_ERR_NOT_CAPABLE, 99, -1, nullptr},
    // B ran a statement before: that gives it no claim on A's rows, which
    // neither its execution nor its Close may discard.
    {B, RUN, "select 1", TNV_ERR_CONNECTION_BUSY, 0, -1, nullptr},
    {B, FETCH, nullptr, TNV_ERR_CONNECTION_BUSY, 5, 0, nullptr},
    {B, CLOSE, nullptr, TNV_OK, 0, -1, nullptr},
    {A, FETCH, nullptr, TNV_OK, 65535, 2, "2|NULL"},
    {A, FETCH, nullptr, TNV_OK, 65535, 0, nullptr},
    {A, FETCH, nullptr, TNV_OK, 1, 0, nullptr},
    {A, MORE, nullptr, TNV_ERR_NO_MORE_RESULTS, 0, -1, nullptr},
    {A, MORE, nullptr, TNV_ERR_NO_MORE_RESULTS, 0, -1, nullptr},
    {A, FETCH, nullptr, TNV_OK, 5, 0, nullptr},
    // The statement runs again from its start.
    {A, EXEC, nullptr, TNV_OK, 0, -1, nullptr},
    {A, FETCH, nullptr, TNV_OK, 2, 2, "1|a"},
    // Close in the middle frees the connection for the other cursor.
    {A, CLOSE, nullptr, TNV_OK, 0, -1, nullptr},
    {A, CLOSE, nullptr, TNV_OK, 0, -1, nullptr},
    {A, FETCH, nullptr, TNV_ERR_SEQUENCE, 5, 0, nullptr},
    {B, RUN, "select count(*) from co", TNV_OK, 0, -1, nullptr},
    {B, FETCH, nullptr, TNV_OK, 5, 1, "3"},
    // Results, a row count, a message and an error in one batch.
    {A, RUN, "select a from co where a = 1 insert into co values (4, 'd') print 'midway' "
             "select a from co where a = 2 select 1/0 select a from co where a = 3",
     TNV_OK, 0, -1, nullptr},
    {A, FETCH, nullptr, TNV_OK, 5, 1, "1"},
    {A, MORE, nullptr, TNV_OK, 0, -1, nullptr},
    {A, FETCH, nullptr, TNV_OK, 5, 0, nullptr},
    {A, MORE, nullptr, TNV_ERR_WITH_WARNING, 0, -1, nullptr},
    {A, FETCH, nullptr, TNV_OK, 5, 1, "2"},
    // The error of a statement after a result read to its end arrives
    // with that end, before MoreResults asks for it: it is still this
    // result's failure, and the batch goes on after it.
    {A, MORE, nullptr, TNV_ERR_SYNTAX, 0, -1, nullptr},
    {A, ERRS, "Divide by zero", TNV_OK, 0, -1, nullptr},
    {A, FETCH, nullptr, TNV_OK, 5, 0, nullptr},
    {A, MORE, nullptr, TNV_OK, 0, -1, nullptr},
    {A, FETCH, nullptr, TNV_OK, 5, 1, "3"},
    {A, MORE, nullptr, TNV_ERR_NO_MORE_RESULTS, 0, -1, nullptr},
    {B, RUN, "select count(*) from co", TNV_OK, 0, -1, nullptr},
    {B, FETCH, nullptr, TNV_OK, 5, 1, "4"},
    // EndCursor in the middle of a result, then the connection serves again.
    {A, RUN, "select a from co", TNV_OK, 0, -1, nullptr},
    {A, FETCH, nullptr, TNV_OK, 1, 1, "1"},
    {A, END, nullptr, TNV_OK, 0, -1, nullptr},
    {A, END, nullptr, TNV_ERR_INVALID_ARG, 0, -1, nullptr},
    {A, FETCH, nullptr, TNV_ERR_INVALID_ARG, 5, 0, nullptr},
    {B, RUN, "select a from co where a = 4", TNV_OK, 0, -1, nullptr},
    {B, FETCH, nullptr, TNV_OK, 5, 1, "4"},
    {A, NEWCUR, nullptr, TNV_OK, 0, -1, nullptr},
    {A, RUN, "select b from co where a = 3", TNV_OK, 0, -1, nullptr},
    {A, FETCH, nullptr, TNV_OK, 5, 1, "c"},
};

TEST_F(Outside, CallOrders)
{
    for (const Version &v : versions) {
        SCOPED_TRACE(Trace(v));
        TdsServer srv(v.identity);
        Agent agent;
        Session s(agent.port, srv.port, v.version);
        ASSERT_EQ(s.status, TNV_OK);
        handle_t cur[3] = {s.Cursor(), s.Cursor(), 0x7fff1234};
        ASSERT_NE(cur[A], 0);
        ASSERT_NE(cur[B], 0);
        for (size_t i = 0; i < sizeof steps / sizeof steps[0]; i++) {
            const Step &st = steps[i];
            SCOPED_TRACE("step " + std::to_string(i) + (st.sql && st.op != ERRS ? std::string(" ") + st.sql : ""));
            handle_t h = cur[st.who];
            int32_t rc = 0;
            std::vector<std::string> rows;
            std::vector<Coldesc> cols;
            switch (st.op) {
            case RUN: rc = s.Run(h, st.sql); break;
            case PREP: rc = s.Prepare(h, st.sql); break;
            case EXEC: rc = s.Call(DBSV_PROC_execute, h); break;
            case FETCH: rc = s.Fetch(h, static_cast<uint16_t>(st.n), &rows); break;
            case MORE: rc = s.Call(DBSV_PROC_moreresults, h); break;
            case DESC: rc = s.Describe(h, &cols); break;
            case GETDATA: rc = s.GetData(h, st.n, 1); break;
            case CLOSE: rc = s.Call(DBSV_PROC_close, h); break;
            case END: rc = s.Call(DBSV_PROC_endcursor, h); break;
            case ERRS: {
                std::string all = s.Errors(h) + s.Errors(s.conn);
                EXPECT_NE(all.find(st.sql), std::string::npos) << all;
                break;
            }
            case NEWCUR:
                cur[st.who] = s.Cursor();
                rc = cur[st.who] ? TNV_OK : -1;
                break;
            }
            EXPECT_EQ(rc, st.code) << s.Errors(h) << s.Errors(s.conn);
            if (st.rows >= 0)
                EXPECT_EQ(st.op == DESC ? cols.size() : rows.size(), static_cast<size_t>(st.rows));
            if (st.first && !rows.empty())
                EXPECT_EQ(rows[0], st.first);
        }
        // Another client may not use this connection's cursor.
        Client other(agent.port, "127.0.0.2");
        call_fetch a{cur[B], 5};
        datasetres r{};
        ASSERT_EQ(dbsv_fetch_2_call(other.handle(), &a, &r), 0);
        EXPECT_EQ(r.status, TNV_ERR_INVALID_ARG);
        TNVRPC_xdr_free(TNVRPC_routine<TNVXDR_datasetres>, &r);
        // Rows left open when the connection ends: its cursors go with it.
        ASSERT_EQ(s.Run(cur[B], "select a from co"), TNV_OK);
        std::vector<std::string> rows;
        ASSERT_EQ(s.Fetch(cur[B], 1, &rows), TNV_OK);
        EXPECT_EQ(s.c.endconnect(s.conn), TNV_OK);
        EXPECT_EQ(s.Fetch(cur[B], 1, &rows), TNV_ERR_INVALID_ARG);
        EXPECT_EQ(s.Call(DBSV_PROC_moreresults, cur[B]), TNV_ERR_INVALID_ARG);
        EXPECT_EQ(s.Call(DBSV_PROC_endcursor, cur[A]), TNV_ERR_INVALID_ARG);
    }
}

}  // namespace
