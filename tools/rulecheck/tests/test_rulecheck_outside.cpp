// rulecheck checked from outside on hostile rulebooks: lines that are not
// ini lines, binary bytes, huge lines and files, alias expressions that are
// invalid or would backtrack without end, repeated keys and rules, odd
// includes. Each must be read as the broker reads it and give exactly its
// findings, with status 0; a CPU-time limit turns a loop into a signal.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "tools/common/tests/procrun.h"

using tooltest::TempDir;

namespace {

// Gives the program malformed, oversized and self-including rulebooks and compares the output in
// full. GOOD is a complete rulebook without findings, so rows place their odd text before or after
// it and expect just what that text causes. Each row runs in its own directory, whose path is
// filled in on both the input and the expected side. The last test covers two failures that end
// with status 1: an option that is not known, and a rulebook that cannot be read.
const std::string GOOD = "[Mapping Rules]\n*:*:*:*:*:*:*=accept Agent\n\n[Agent]\nProgram=/bin/true\n";

// Builds n rules that differ in their first field, odbc0, odbc1 and so on. The row that uses it
// expects no finding, so odbc1 must not be taken to cover odbc10 although it is its prefix.
std::string many_rules(int n) {
    std::string s = "[Mapping Rules]\n";
    for (int i = 0; i < n; i++)
        s += "odbc" + std::to_string(i) + ":*:*:*:*:*:*=accept Agent\n";
    return s + "\n[Agent]\nProgram=/bin/true\n";
}

TEST(RulecheckOutside, HostileRulebooks) {
    // Two rows share this text. A rulebook that includes itself contributes its single rule once
    // more, as [2], and is not followed further.
    const std::string unreachable =
        "\n** Mapping rule\n   [1] *:*:*:*:*:*:*\n   Makes the rule\n   [2] *:*:*:*:*:*:*\n   unreachable\n";
    // The binary row passes an explicit length because its text contains a null byte, at which a
    // plain literal would end. Protocols=, splits into two empty names and so gives two findings.
    // A repeated Program keeps its first value, /bin/true, so /nonexistent is not reported,
    // whereas both IncludeRulebook lines are tried. Of the two backtracking aliases only (a*)*b is
    // refused; (a|aa)+$ compiles.
    struct Case {
        const char *name;
        std::string rulebook;
        std::string expected;  // the whole output; @DIR@ is the rulebook's folder
    } cases[] = {
        {"a section header without its bracket", "[Request Broker\nProtocols=DECNET\n" + GOOD, ""},
        {"binary bytes", GOOD + std::string("\x01\x02\xff\xfe=\x00zz\n[\x7f\x80]\n\xc3\x28=\x01\n", 20), ""},
        {"an alias of a megabyte", GOOD + "[Database Aliases]\n" + std::string(1 << 20, 'x') + "=y\n",
         "\n** Unable to compile alias rule in [Database Aliases]\n   [1] " + std::string(1 << 20, 'x') +
             "\n   regexp: regexp too big\n"},
        {"a rule key of a megabyte",
         "[Mapping Rules]\n*:*:*:*:*:*:*=accept Agent\n" + std::string(1 << 20, 'q') + ":*:*:*:*:*:*=reject no\n"
         "\n[Agent]\nProgram=/bin/true\n",
         "\n** You should exchange the following mapping rules\n   [1] *:*:*:*:*:*:*\n   [2] " +
             std::string(1 << 20, 'q') + ":*:*:*:*:*:*\n"},
        {"three thousand rules", many_rules(3000), ""},
        {"aliases that do not compile", GOOD + "[Database Aliases]\n(((=x\n" + std::string(5000, '(') + "a" +
                                            std::string(5000, ')') + "=y\n\\=z\n",
         "\n** Unable to compile alias rule in [Database Aliases]\n   [1] (((\n   regexp: unmatched ()\n"
         "\n** Unable to compile alias rule in [Database Aliases]\n   [2] " + std::string(5000, '(') + "a" +
             std::string(5000, ')') + "\n   regexp: too many ()\n"
         "\n** Unable to compile alias rule in [Database Aliases]\n   [3] \\\n   regexp: trailing \\\n"},
        {"aliases that would backtrack without end", GOOD + "[User Aliases]\n(a*)*b=x\n(a|aa)+$=y\n",
         "\n** Unable to compile alias rule in [User Aliases]\n   [1] (a*)*b\n   regexp: *+ operand could be empty\n"},
        {"a rule repeated", "[Mapping Rules]\n*:*:*:*:*:*:*=accept Agent\n*:*:*:*:*:*:*=accept Agent\n\n[Agent]\n"
                            "Program=/bin/true\nProgram=/nonexistent\n",
         unreachable},
        {"the rulebook includes itself", "[Security]\nIncludeRulebook=@DIR@/tnvrqb.ini\n\n" + GOOD, unreachable},
        {"includes of a folder and of nothing", "[Security]\nIncludeRulebook=/\nIncludeRulebook=\n\n" + GOOD,
         "\n** Section [Security]\n   Unable to use IncludeRulebook '/' (Is a directory)\n"
         "\n** Section [Security]\n   Unable to use IncludeRulebook '' (No such file or directory)\n"},
        {"empty protocol entries", "[Request Broker]\nProtocols=,\n\n" + GOOD,
         "\n** Section [Request Broker]\n   Unknown protocol ''\n\n** Section [Request Broker]\n   Unknown protocol ''\n"},
        {"devices that are none", "[Protocol TCP]\nUDPDevice=/dev/null\nTCPDevice=/\nRAWDevice=/nonexistent\n\n" + GOOD,
         "\n** Section [Protocol TCP]\n   The value for TCPDevice (/) refers to a non character device\n"
         "\n** Section [Protocol TCP]\n   Unable to locate /nonexistent (No such file or directory)\n"},
        {"a reuse rule without its number", GOOD + "ReUse=upto\n", "\n** Section [Agent]\n   ReUse rule is invalid: 'upto'\n"},
        {"an empty file", "", "\n** There are no mapping rules defined\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        std::string text = c.rulebook, expected = c.expected;
        for (std::string *s : {&text, &expected})
            for (size_t at; (at = s->find("@DIR@")) != std::string::npos;)
                s->replace(at, 5, dir.path());
        tooltest::write_file(dir / "tnvrqb.ini", text);
        ASSERT_EQ(symlink(RULECHECK_PATH, (dir / "rulecheck").c_str()), 0);
        // The limit counts seconds of processor time. After -- the -z is an operand and has no
        // effect, whereas the test below passes it as an option and gets the usage text.
        tooltest::Run r = tooltest::run({"/usr/bin/prlimit", "--cpu=20", dir / "rulecheck", "--", "", "-z"});
        EXPECT_EQ(r.status, 0) << r.err;
        // EXPECT_EQ would print both strings in full, and some are over a megabyte; here a failure
        // shows the first 3000 characters.
        EXPECT_TRUE(r.out == expected) << r.out.substr(0, 3000);
    }
}

TEST(RulecheckOutside, AnUnknownOptionOrAnUnreadableRulebookEndsWithStatusOne) {
    TempDir dir;
    // A directory under the rulebook's name exists but cannot be read as a file, whichever user
    // runs the test.
    ASSERT_EQ(mkdir((dir / "tnvrqb.ini").c_str(), 0755), 0);
    ASSERT_EQ(symlink(RULECHECK_PATH, (dir / "rulecheck").c_str()), 0);
    // The usage text is expected although the rulebook is unusable too, so the option has to be
    // rejected first.
    tooltest::Run r = tooltest::run({dir / "rulecheck", "-z"});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("Usage:\n  rulecheck [configfile]"), std::string::npos) << r.err;
    r = tooltest::run({dir / "rulecheck"});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("unable to use the configuration file " + (dir / "tnvrqb.ini") + " (Is a directory)"),
              std::string::npos)
        << r.err;
}

}  // namespace
