// Password values of attribute texts (connection strings, connect options,
// zero-configuration entries) as every log, trace and reply shows them.
#include <gtest/gtest.h>

#include <string>

#include "foundation/tnvsecret.h"

using namespace tnv;

namespace {

TEST(MaskedPasswords, Cases) {
    struct {
        const char *in, *out;
    } cases[] = {
        {"DSN=x;PWD=s", "DSN=x;PWD=****"},
        {"Password=s;UID=u", "Password=****;UID=u"},
        {" pwd = s ", " pwd =****"},
        {"Options={PWD=a;b};PWD=c", "Options={PWD=****;b};PWD=****"},
        {"Options={x={PWD=a}}", "Options={x={PWD=****}}"},
        {"a={a={a={a={a={a={a={a={a={a=s}}}}}}}}}", "a={a={a={a={a={a={a={a={a={****}}}}}}}}}"},
        {"\"PWD=s\"", "\"PWD=****\""},
        {"\"UID=u;PWD=s", "\"UID=u;PWD=****"},
        {"NoEquals;Password", "NoEquals;Password"},
        {"", ""},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(c.out, masked_passwords(c.in)) << c.in;
    }
    // Quotes nest like braces: a long run of them is cut off at the same
    // depth rather than recursing once per pair.
    std::string quotes(200000, '"');
    EXPECT_EQ(std::string(9, '"') + "****" + std::string(9, '"'), masked_passwords(quotes.c_str()));
}

}  // namespace
