// The fixture of the tests that drive the cursor library in front of the
// agent in-process, over db-lib against the TDS test server (one per
// identity a test is run with): two connections (the second for changes
// made behind a cursor's back), a table scroll_t, cursors of every model,
// fetches and whole walks, and rows as text ("~" for NULL).
#pragma once

#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "agents/tds/s-conn.h"
#include "agents/tds/s-drv.h"
#include "agents/tds/s-exec.h"
#include "agents/tds/tests/agentrun.h"
#include "cursorlib/scsframe.h"
#include "datamodel/dataset.h"

namespace scrolltest {

using namespace agenttest;
using namespace tnv;

constexpr uint32_t CURSOR_TYPE = 0x32030006, CONCURRENCY = 0x32030007, KEYSET_SIZE = 0x32030008,
                   ROWSET_SIZE = 0x32030009, CAP_D4 = 0x22010008;
constexpr uint32_t KEYSET = 1, DYNAMIC = 2, STATIC = 3;
constexpr int32_t READ_ONLY = 1, LOCK = 2, VALUES = 4;

inline std::string CellText(const Coldata &c, int32_t r)
{
    if (c.ind && c.ind[r] == IND_NULL)
        return "~";
    const unsigned char *p = Dataset_Cell(&c, r);
    switch (c.type) {
    case CTYPE_SGN32: { int32_t v; std::memcpy(&v, p, 4); return std::to_string(v); }
    case CTYPE_SGN16: { int16_t v; std::memcpy(&v, p, 2); return std::to_string(v); }
    case CTYPE_SGN8: return std::to_string(static_cast<int8_t>(p[0]));
    case CTYPE_VCHR: return std::string(reinterpret_cast<const char *>(p), strnlen(reinterpret_cast<const char *>(p), c.len));
    case CTYPE_VCHR16: { uint16_t n; std::memcpy(&n, p, 2); return std::string(reinterpret_cast<const char *>(p + 2), n); }
    case CTYPE_VCHR32: { uint32_t n; std::memcpy(&n, p, 4); return std::string(reinterpret_cast<const char *>(p + 4), n); }
    default: return "?type" + std::to_string(c.type);
    }
}

inline std::vector<std::string> Rows(const Dataset *ds)
{
    std::vector<std::string> out;
    for (int32_t r = 0; ds && r < ds->nrows; r++) {
        std::string row;
        for (uint16_t c = 0; c < ds->ncols; c++)
            row += (c ? "|" : "") + CellText(ds->cols[c], r);
        out.push_back(row);
    }
    return out;
}

struct Got {
    int rc = 0;
    std::vector<std::string> rows;
    std::vector<uint16_t> status;
    int32_t result = -1;
};

struct Identity {
    const char *name, *version;
};

inline void PrintTo(const Identity &i, std::ostream *os) { *os << i.name << " at " << i.version; }

inline std::string g_dir;
inline DrvOps *ops = nullptr;

class ScrollFixture : public ::testing::TestWithParam<Identity> {
protected:
    static void SetUpTestSuite()
    {
        g_dir = make_dir("tnvtdsscroll.");
        std::ofstream(g_dir + "/freetds.conf") << "[global]\n\ttds version = auto\n";
        setenv("FREETDSCONF", (g_dir + "/freetds.conf").c_str(), 1);
        setenv("HOME", g_dir.c_str(), 1);
        DBI drv{};
        ASSERT_EQ(TNV_OK, DRV_Init(&drv));
        ops = drv.ops;
    }
    static void TearDownTestSuite() { remove_dir(g_dir); }

    void SetUp() override
    {
        srv_ = std::make_unique<TdsServer>(GetParam().name);
        ASSERT_GT(srv_->port, 0);
        ASSERT_EQ(TNV_OK, ops->Server(nullptr, &server));
        con = Open();
        ASSERT_NE(0u, con);
        other = Open();
        ASSERT_NE(0u, other);
        // Asking for this capability lets the connection offer dynamic cursors.
        int32_t v = 0;
        int16_t rl = 0;
        ASSERT_EQ(TNV_OK, ops->GetDrvParameter(con, CAP_D4, &v, sizeof v, &rl));
        Exec("CREATE TABLE scroll_t (id int NOT NULL PRIMARY KEY, name varchar(20) NULL, code int NULL UNIQUE, "
             "v int NULL)");
    }
    void TearDown() override
    {
        if (other)
            ops->EndConnect(other);
        if (con)
            ops->EndConnect(con);
        if (server)
            ops->EndServer(server);
        srv_.reset();
    }

    handle_t Open()
    {
        std::string opts = to_server(srv_->port, GetParam().version), db = "demo", user = "sa", pw = "secret";
        Connect args{};
        args.connectopts = opts.data();
        args.database = db.data();
        args.user = user.data();
        args.password = pw.data();
        handle_t h = 0;
        EXPECT_EQ(TNV_OK, ops->Connect(server, &args, &h)) << Errors(server);
        return h;
    }

    std::string Errors(handle_t h)
    {
        ErrInfo e{};
        std::string out;
        if (ops->ErrInfo(h, &e) == TNV_OK)
            for (uint32_t i = 0; i < e.count; i++)
                out += std::string(e.messages[i] ? e.messages[i] : "") + "\n";
        ErrInfo_Done(&e);
        return out;
    }

    // A statement on the second connection, straight to the agent's own
    // operations (a plain db-lib connection, no cursor library between).
    void Exec(const std::string &sql, handle_t on = 0)
    {
        handle_t cur = 0;
        ASSERT_EQ(TNV_OK, SYB_Cursor(on ? on : other, &cur));
        int rc = SYB_Prepare(cur, sql.c_str());
        if (rc == TNV_OK)
            rc = SYB_Execute(cur);
        EXPECT_EQ(TNV_OK, rc) << sql << "\n" << Errors(cur);
        SYB_EndCursor(cur);
    }

    // scroll_t: a primary key, a nullable unique column, a nullable sort
    // column with duplicates.
    void Fill(int n)
    {
        std::string sql = "DELETE FROM scroll_t";
        for (int x = 1; x <= n; x++) {
            std::string code = x % 2 == 0 ? "NULL" : std::to_string(x);
            std::string v = x % 4 == 0 ? "NULL" : std::to_string(x % 3);
            sql += " INSERT INTO scroll_t VALUES (" + std::to_string(x) + ", 'n" + std::to_string(x) + "', " + code +
                   ", " + v + ")";
        }
        Exec(sql);
    }

    handle_t Cur(uint32_t type, int32_t rowset, int32_t conc = READ_ONLY, int32_t keyset = 0)
    {
        handle_t cur = 0;
        EXPECT_EQ(TNV_OK, ops->Cursor(con, &cur)) << Errors(con);
        EXPECT_EQ(TNV_OK, ops->SetDrvParameter(cur, CURSOR_TYPE, &type)) << Errors(cur);
        EXPECT_EQ(TNV_OK, ops->SetDrvParameter(cur, CONCURRENCY, &conc)) << Errors(cur);
        EXPECT_EQ(TNV_OK, ops->SetDrvParameter(cur, ROWSET_SIZE, &rowset)) << Errors(cur);
        if (keyset) {
            EXPECT_EQ(TNV_OK, ops->SetDrvParameter(cur, KEYSET_SIZE, &keyset)) << Errors(cur);
        }
        return cur;
    }

    // A plain read on the first connection, or on another one (a TDS
    // connection is busy while a result of one of its cursors is pending).
    std::vector<std::string> Plain(const std::string &sql, handle_t on = 0)
    {
        handle_t cur = 0;
        EXPECT_EQ(TNV_OK, ops->Cursor(on ? on : con, &cur));
        std::vector<std::string> out;
        EXPECT_EQ(TNV_OK, ops->Prepare(cur, sql.c_str())) << Errors(cur);
        EXPECT_EQ(TNV_OK, ops->Execute(cur)) << Errors(cur);
        for (;;) {
            Dataset ds{};
            int rc = ops->Fetch(cur, 100, &ds);
            auto r = Rows(&ds);
            out.insert(out.end(), r.begin(), r.end());
            Dataset_Done(&ds);
            if (rc != TNV_OK || r.empty())
                break;
        }
        ops->EndCursor(cur);
        return out;
    }

    void Run(handle_t cur, const std::string &sql)
    {
        ASSERT_EQ(TNV_OK, ops->Prepare(cur, sql.c_str())) << sql << "\n" << Errors(cur);
        ASSERT_EQ(TNV_OK, ops->Execute(cur)) << sql << "\n" << Errors(cur);
    }

    Got Fetch(handle_t cur, uint16_t type, int32_t row = 0)
    {
        Got g;
        RowSet *rs = nullptr;
        int32_t fetched = 0;
        g.rc = ops->ExtendedFetch2(cur, &rs, row, &fetched, &g.result, type);
        if (rs) {
            g.rows = Rows(rs->ds);
            g.status.assign(rs->rowStatus, rs->rowStatus + rs->count);
            RS_Destroy(&rs);
        }
        return g;
    }

    // The whole result in order: keyset-driven and static cursors by
    // absolute rowsets, mixed and dynamic ones by NEXT; *endrc the answer
    // past the end.
    std::vector<std::string> Walk(handle_t cur, bool absolute, int32_t rowset, int *endrc)
    {
        std::vector<std::string> all;
        for (int32_t at = 1; at < 100000; at += rowset) {
            Got g = absolute ? Fetch(cur, 1, at) : Fetch(cur, 1);
            if (g.rc != TNV_OK) {
                *endrc = g.rc;
                break;
            }
            for (size_t r = 0; r < g.rows.size(); r++)
                if (g.status[r] != ROW_NOROW)
                    all.push_back(g.rows[r]);
        }
        return all;
    }

    std::unique_ptr<TdsServer> srv_;
    handle_t server = 0, con = 0, other = 0;
};

}  // namespace scrolltest
