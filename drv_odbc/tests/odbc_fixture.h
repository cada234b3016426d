// A connection to one test source through the host's table (the cursor
// library in front of the back end), with small helpers for the tests.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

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

class OdbcTest : public ::testing::TestWithParam<std::string> {
protected:
    const Source *src = nullptr;
    DrvOps *ops = nullptr;
    handle_t srv = 0;
    handle_t con = 0;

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
