// Signal names.
#include <gtest/gtest.h>

#include <csignal>
#include <cstring>

#include "foundation/tnvsignal.h"

using namespace tnv;

// Checks the signal table in both directions: a name, with or without one SIG prefix, gives its
// number, and a number gives its short name. Lookup by name is case-sensitive and answers -1 for
// what it cannot find, while lookup by number answers a null pointer.
TEST(Signal, Table) {
    EXPECT_EQ(sig_table_count, 30);  // Linux has no EMT
    struct {
        const char *name;
        int number;
    } cases[] = {
        {"HUP", SIGHUP},   {"INT", SIGINT},   {"TERM", SIGTERM},   {"SIGTERM", SIGTERM}, {"KILL", SIGKILL},
        {"IOT", SIGABRT},  {"ABRT", SIGABRT}, {"CHLD", SIGCHLD},   {"SIGIO", SIGIO},     {"WINCH", SIGWINCH},
        {"term", -1},      {"EMT", -1},       {"SIGSIGTERM", -1},  {"", -1},             {"SIG", -1},
    };
    for (auto &c : cases) EXPECT_EQ(sig_number(c.name), c.number) << c.name;
    EXPECT_EQ(sig_number(nullptr), -1);
    EXPECT_STREQ(sig_abbrev(SIGABRT), "ABRT");  // the first row of a number wins
    EXPECT_STREQ(sig_abbrev(SIGTERM), "TERM");
    EXPECT_STREQ(sig_abbrev(SIGSEGV), "SEGV");
    EXPECT_EQ(sig_abbrev(0), nullptr);
    // Real-time signals are valid but have no row.
    EXPECT_EQ(sig_abbrev(SIGRTMIN + 1), nullptr);
    // Every row names its own number back.
    for (int i = 0; i < sig_table_count; i++) EXPECT_EQ(sig_number(sig_table[i].name), sig_table[i].number);
}
