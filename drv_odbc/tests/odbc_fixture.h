// A connection to one test source through the host's table (the cursor
// library in front of the back end), with small helpers for the tests.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "datamodel/dataset.h"
#include "datamodel/errtable.h"
#include "drv_odbc/drv_odbc.h"
#include "drv_odbc/tests/odbc_env.h"

namespace tnv::odbctest {

inline char *dup(const std::string &s) { return strdup(s.c_str()); }

// A Connect record for the source's data-source name; the caller releases
// it with Connect_Done.
inline Connect DsnConnect(const Source &src, const std::string &password)
{
    Connect c{};
    c.database = dup(src.dsn);
    if (!src.user.empty())
        c.user = dup(src.user);
    if (!password.empty())
        c.password = dup(password);
    return c;
}

// One fetched cell as text: "~" for NULL, the value for the integer, double
// (whole part) and character forms the tests read.
inline std::string Cell(const Coldata &c, int32_t r)
{
    if (c.ind && c.ind[r] == IND_NULL)
        return "~";
    const unsigned char *p = Dataset_Cell(&c, r);
    switch (c.type) {
    case CTYPE_SGN32: { int32_t v; std::memcpy(&v, p, 4); return std::to_string(v); }
    case CTYPE_FLT64: { double v; std::memcpy(&v, p, 8); return std::to_string(static_cast<long long>(v)); }
    case CTYPE_VCHR: return std::string(reinterpret_cast<const char *>(p), strnlen(reinterpret_cast<const char *>(p), c.len));
    case CTYPE_VCHR32: { uint32_t n; std::memcpy(&n, p, 4); return std::string(reinterpret_cast<const char *>(p + 4), n); }
    default: return "?type" + std::to_string(c.type);
    }
}

class OdbcTest : public ::testing::TestWithParam<std::string> {
protected:
    const Source *src = nullptr;
    DrvOps *ops = nullptr;
    handle_t srv = 0;
    handle_t con = 0;
    handle_t con2 = 0;  // the second connection, once ConnectSecond opened it

    void SetUp() override
    {
        src = &GetSource(GetParam());
        ops = Drv().ops;
        ASSERT_EQ(TNV_OK, ops->Server(nullptr, &srv));
        Connect c = DsnConnect(*src, src->password);
        int rc = ops->Connect(srv, &c, &con);
        Connect_Done(&c);
        ASSERT_EQ(TNV_OK, rc) << Errors(srv);
    }

    void TearDown() override
    {
        if (con2) {
            EXPECT_EQ(TNV_OK, ops->EndConnect(con2));
        }
        if (con) {
            EXPECT_EQ(TNV_OK, ops->EndConnect(con));
        }
        if (srv) {
            EXPECT_EQ(TNV_OK, ops->EndServer(srv));
        }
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

    handle_t NewCursor()
    {
        handle_t cur = 0;
        EXPECT_EQ(TNV_OK, ops->Cursor(con, &cur)) << Errors(con);
        return cur;
    }

    int Run(handle_t cur, const std::string &sql)
    {
        int rc = ops->Prepare(cur, sql.c_str());
        if (rc == TNV_OK)
            rc = ops->Execute(cur);
        return rc;
    }

    void Exec(handle_t cur, const std::string &sql) { ASSERT_EQ(TNV_OK, Run(cur, sql)) << sql << "\n" << Errors(cur); }

    // A second connection to the same source, for changes the first one's
    // cursors see from outside; TearDown ends it.
    void ConnectSecond()
    {
        Connect c = DsnConnect(*src, src->password);
        int rc = ops->Connect(srv, &c, &con2);
        Connect_Done(&c);
        ASSERT_EQ(TNV_OK, rc) << Errors(srv);
    }

    // A statement, or a query's rows, on the second connection.
    std::vector<std::string> Other(const std::string &sql)
    {
        handle_t cur = 0;
        EXPECT_EQ(TNV_OK, ops->Cursor(con2, &cur));
        std::vector<std::string> out;
        if (Run(cur, sql) == TNV_OK && sql.rfind("SELECT", 0) == 0) {
            Dataset ds{};
            if (ops->Fetch(cur, 100, &ds) == TNV_OK)
                for (int32_t r = 0; r < ds.nrows; r++) {
                    std::string row;
                    for (uint16_t c = 0; c < ds.ncols; c++)
                        row += (c ? "|" : "") + Cell(ds.cols[c], r);
                    out.push_back(row);
                }
            Dataset_Done(&ds);
        }
        ops->EndCursor(cur);
        return out;
    }

    // Table names of this process's own database or file; SQLite keeps its
    // file per process too.
    std::string Create(handle_t cur, const std::string &name, const std::string &columns)
    {
        Run(cur, "DROP TABLE " + name);
        Exec(cur, "CREATE TABLE " + name + " (" + columns + ")");
        return name;
    }
};

inline std::string SourceName(const ::testing::TestParamInfo<std::string> &i) { return i.param; }

#define TNV_BOTH_SOURCES(suite) \
    INSTANTIATE_TEST_SUITE_P(Sources, suite, ::testing::Values("sqlite", "pg"), ::tnv::odbctest::SourceName)

}  // namespace tnv::odbctest
