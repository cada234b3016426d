// Runs the bridge's Java test programs on the real JVM, one group of cases
// per source, with -Xcheck:jni; and checks that the library exports the
// native methods and nothing else.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <string>

#include "drv_odbc/tests/odbc_env.h"

namespace {

using tnv::odbctest::GetSource;

std::string run(const std::string &cmd, int *status)
{
    std::string out;
    FILE *p = popen(cmd.c_str(), "r");
    if (!p) {
        *status = -1;
        return out;
    }
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0)
        out.append(buf, n);
    *status = pclose(p);
    return out;
}

// Under the sanitizer build the library needs the ASan runtime first in
// the JVM's process, and the JVM's own use of SIGSEGV must reach it.
std::string sanitizer_prefix()
{
#if TNV_JDBC_SANITIZED
    int st = 0;
    std::string asan = run("gcc -print-file-name=libasan.so", &st);
    while (!asan.empty() && (asan.back() == '\n' || asan.back() == ' '))
        asan.pop_back();
    return "LD_PRELOAD=" + asan +
           " ASAN_OPTIONS=handle_segv=0:allow_user_segv_handler=1:detect_leaks=0:abort_on_error=1"
           " UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 ";
#else
    return "";
#endif
}

struct Group {
    const char *name;
    const char *source;
    bool serial;  // the test build whose back end is not thread-safe
    const char *program = "BridgeTest";
};

void PrintTo(const Group &g, std::ostream *os) { *os << g.program << " " << g.name << "/" << g.source; }

class JavaGroup : public ::testing::TestWithParam<Group> {};

TEST_P(JavaGroup, AllCasesPass)
{
    const Group &g = GetParam();
    const auto &src = GetSource(g.source);  // private ODBC files and databases, inherited by the JVM
    if (src.pg) {
        setenv("TNV_PG_USER", src.user.c_str(), 1);
        setenv("TNV_PG_PASSWORD", src.password.c_str(), 1);
    }
    // The sanitizer build reads fewer rows in the large fetch.
    std::string cmd = sanitizer_prefix() + TNV_JAVA + (TNV_JDBC_SANITIZED ? " -Dtnv.bigrows=20000 -Dtnv.sanitized=true" : "") +
                      " -Xcheck:jni -Xss4m" +
                      // The checker measures the process's memory: a heap
                      // resident from the start keeps Java's own growth out
                      // of the figures.
                      std::string(std::strcmp(g.program, "OutsideCheck") == 0 ? " -Xms256m -Xmx256m -XX:+AlwaysPreTouch" : "") +
                      " -Djava.library.path=" +
                      std::string(g.serial ? TNV_JDBC_SERIAL_LIBDIR : TNV_JDBC_LIBDIR) +
                      " -cp " TNV_JDBC_CLASSES " tarnvale.jdbc2." + g.program + " " + g.name + " " + g.source +
                      " </dev/null 2>&1";
    int status = 0;
    std::string out = run(cmd, &status);
    if (std::getenv("TNV_JDBC_VERBOSE"))
        std::fputs(out.c_str(), stdout);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << out;
    // -Xcheck:jni mostly only warns.
    EXPECT_EQ(std::string::npos, out.find("WARNING in native method")) << out;
    EXPECT_EQ(std::string::npos, out.find("exceeds capacity")) << "local references: " << out;
    EXPECT_NE(std::string::npos, out.find("all cases passed")) << out;
}

const Group kGroups[] = {
    {"handles", "sqlite", false},     {"handles", "pg", false},
    {"connect", "sqlite", false},     {"connect", "pg", false},
    {"drvparams", "sqlite", false},   {"drvparams", "pg", false},
    {"statements", "sqlite", false},  {"statements", "pg", false},
    {"bigfetch", "sqlite", false},    {"bigfetch", "pg", false},
    {"encoding", "sqlite", false},    {"encoding", "pg", false},
    {"scroll", "sqlite", false},      {"scroll", "pg", false},
    {"setpos", "sqlite", false},      {"setpos", "pg", false},
    {"longdata", "sqlite", false},    {"longdata", "pg", false},
    {"catalog", "sqlite", false},     {"catalog", "pg", false},
    {"transactions", "sqlite", false}, {"transactions", "pg", false},
    {"threads", "sqlite", false},     {"threads", "pg", false},
    {"hostile", "sqlite", false},     {"hostile", "pg", false},
    {"procedure", "pg", false},
    {"gate", "sqlite", true},         {"gate", "pg", true},
};

std::string GroupName(const ::testing::TestParamInfo<Group> &i)
{
    return std::string(i.param.name) + "_" + i.param.source;
}

INSTANTIATE_TEST_SUITE_P(Bridge, JavaGroup, ::testing::ValuesIn(kGroups), GroupName);

// The checker that drives the native methods from outside with odd and
// hostile arguments and values at their limits.
const Group kOutside[] = {
    {"handles", "sqlite", false, "OutsideCheck"},      {"handles", "pg", false, "OutsideCheck"},
    {"connect", "sqlite", false, "OutsideCheck"},      {"connect", "pg", false, "OutsideCheck"},
    {"drvparams", "sqlite", false, "OutsideCheck"},    {"drvparams", "pg", false, "OutsideCheck"},
    {"statements", "sqlite", false, "OutsideCheck"},   {"statements", "pg", false, "OutsideCheck"},
    {"values", "sqlite", false, "OutsideCheck"},       {"values", "pg", false, "OutsideCheck"},
    {"scroll", "sqlite", false, "OutsideCheck"},       {"scroll", "pg", false, "OutsideCheck"},
    {"setpos", "sqlite", false, "OutsideCheck"},       {"setpos", "pg", false, "OutsideCheck"},
    {"longdata", "sqlite", false, "OutsideCheck"},     {"longdata", "pg", false, "OutsideCheck"},
    {"catalog", "sqlite", false, "OutsideCheck"},      {"catalog", "pg", false, "OutsideCheck"},
    {"transactions", "sqlite", false, "OutsideCheck"}, {"transactions", "pg", false, "OutsideCheck"},
    {"threads", "sqlite", false, "OutsideCheck"},      {"threads", "pg", false, "OutsideCheck"},
    {"leaks", "sqlite", false, "OutsideCheck"},        {"leaks", "pg", false, "OutsideCheck"},
};

INSTANTIATE_TEST_SUITE_P(OutsideJava, JavaGroup, ::testing::ValuesIn(kOutside), GroupName);

// The library's dynamic symbol table holds the 44 native methods and no
// other definition (the version node aside).
TEST(Exports, OnlyTheNativeMethods)
{
    int status = 0;
    std::string out = run("nm -D --defined-only " TNV_JDBC_LIB " 2>&1", &status);
    ASSERT_EQ(0, status) << out;
    std::istringstream lines(out);
    std::string line;
    int natives = 0;
    const std::string prefix = "Java_tarnvale_jdbc2_CApi__1";
    while (std::getline(lines, line)) {
        std::istringstream f(line);
        std::string addr, type, name;
        f >> addr >> type >> name;
        if (type == "A")
            continue;
        EXPECT_EQ(0u, name.rfind(prefix, 0)) << "exported: " << line;
        natives += name.rfind(prefix, 0) == 0;
    }
    EXPECT_EQ(44, natives) << out;
}

}  // namespace
