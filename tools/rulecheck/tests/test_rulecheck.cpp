// rulecheck on real rulebooks: the program runs from a link beside each
// rulebook, since it looks for the rulebook next to its own name.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "tools/common/tests/procrun.h"

using tooltest::TempDir;

namespace {

// Runs the real program on small rulebooks and compares its whole standard output with the
// expected findings. GOOD_RULES and GOOD_AGENT together form a rulebook without findings, and the
// table rows combine or vary them so that just the findings under test appear. Each row gets a
// fresh directory holding the rulebook under the fixed name tnvrqb.ini and a symbolic link to the
// program. A second test leaves the rulebook out and expects status 1.
const std::string GOOD_RULES = "[Mapping Rules]\n*:*:*:*:*:*:*=accept Agent\n\n";
// It ends inside section [Agent], so a row can append keys such as ReUse= or Directory= to that
// section.
const std::string GOOD_AGENT = "[Agent]\nProgram=/bin/true\n";

struct Case {
    const char *name;
    std::string rulebook;
    std::string expected;  // the whole output; @DIR@ stands for the rulebook's folder
};

std::string with_dir(std::string text, const std::string &dir) {
    // The search restarts at the beginning after each replacement, so dir must not itself contain
    // @DIR@, or the loop would not end.
    for (size_t at; (at = text.find("@DIR@")) != std::string::npos;)
        text.replace(at, 5, dir);
    return text;
}

TEST(Rulecheck, EachFaultGivesItsMessage) {
    // The number in brackets is the position within the section: sales=s is the first alias and
    // compiles, so ab(c is reported as [2]. Rule keys are compared without regard to case, which
    // is why odbc makes ODBC unreachable.
    const Case cases[] = {
        {"clean", GOOD_RULES + GOOD_AGENT, ""},
        {"unusable directory", "[Request Broker]\nBinaryDirectory=/nonexistent/tnv\n\n" + GOOD_RULES + GOOD_AGENT,
         "\n** Section [Request Broker]\n   Unable to use BinaryDirectory /nonexistent/tnv (No such file or "
         "directory)\n"},
        {"bad protocol", "[Request Broker]\nProtocols=TCP, DECNET\n\n" + GOOD_RULES + GOOD_AGENT,
         "\n** Section [Request Broker]\n   Unknown protocol 'DECNET'\n"},
        {"alias that does not compile", "[Database Aliases]\nsales=s\nab(c=x\n\n" + GOOD_RULES + GOOD_AGENT,
         "\n** Unable to compile alias rule in [Database Aliases]\n   [2] ab(c\n   regexp: unmatched ()\n"},
        {"unreachable rule",
         "[Mapping Rules]\nodbc:*:*:*:*:*:*=accept Agent\nODBC:*:*:*:*:*:*=reject never\n\n" + GOOD_AGENT,
         "\n** Mapping rule\n   [1] odbc:*:*:*:*:*:*\n   Makes the rule\n   [2] ODBC:*:*:*:*:*:*\n   "
         "unreachable\n"},
        {"rules to exchange", "[Mapping Rules]\n*:*:*:*:*:*:*=accept Agent\nodbc:*:*:*:*:*:*=reject no\n\n" + GOOD_AGENT,
         "\n** You should exchange the following mapping rules\n   [1] *:*:*:*:*:*:*\n   [2] odbc:*:*:*:*:*:*\n"},
        {"specific rule first", "[Mapping Rules]\nodbc:*:*:*:*:*:*=reject no\n*:*:*:*:*:*:*=accept Agent\n\n" + GOOD_AGENT,
         ""},
        {"rule without a program", "[Mapping Rules]\n*:*:*:*:*:*:*=accept Nothing\n\n[Nothing]\nDirectory=/\n",
         "\n** There is no server program defined for mapping rule\n   [1] *:*:*:*:*:*:* accept Nothing\n"
         "\n** Missing Program variable in section [Nothing]\n"},
        {"invalid action", "[Mapping Rules]\n*:*:*:*:*:*:*=allow Agent\n\n" + GOOD_AGENT,
         "\n** Invalid action for mapping rule\n   [1] *:*:*:*:*:*:* allow Agent\n   you should specify accept or "
         "reject\n"},
        {"bad reuse rule", GOOD_RULES + GOOD_AGENT + "ReUse=ifsame user upto 0\n",
         "\n** Section [Agent]\n   ReUse rule is invalid: 'ifsame user upto 0'\n"},
        {"program not executable", GOOD_RULES + "[Agent]\nProgram=@DIR@/plain.txt\n",
         "\n** Section [Agent]\n   Program '@DIR@/plain.txt' is not executable\n"},
        {"directory that is a file", GOOD_RULES + GOOD_AGENT + "Directory=/bin/true\n",
         "\n** Section [Agent]\n   Directory '/bin/true' is not a directory\n"},
        {"missing environment section", GOOD_RULES + GOOD_AGENT + "Environment=Sales\n",
         "\n** Section [Agent]\n   Unable to locate section [Environment Sales]\n"},
        {"no mapping rules", GOOD_AGENT, "\n** There are no mapping rules defined\n"},
        {"bad uid range", "[Security]\nValidUidRange=100\n\n" + GOOD_RULES + GOOD_AGENT,
         "\n** Section [Security]\n   Invalid value(s) for ValidUidRange\n"},
        {"missing included rulebook", "[Security]\nIncludeRulebook=/nonexistent/more.ini\n\n" + GOOD_RULES + GOOD_AGENT,
         "\n** Section [Security]\n   Unable to use IncludeRulebook '/nonexistent/more.ini' (No such file or "
         "directory)\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        tooltest::write_file(dir / "tnvrqb.ini", with_dir(c.rulebook, dir.path()));
        tooltest::write_file(dir / "plain.txt", "not a program\n");
        // Without any execute bit the file is no program even for root, which the row with
        // @DIR@/plain.txt relies on.
        chmod((dir / "plain.txt").c_str(), 0644);
        ASSERT_EQ(symlink(RULECHECK_PATH, (dir / "rulecheck").c_str()), 0);
        tooltest::Run r = tooltest::run({dir / "rulecheck"});
        // Findings do not change the exit status; the rows with faults expect 0 as well.
        EXPECT_EQ(r.status, 0) << r.err;
        // The comparison is exact, so an additional finding fails the row too.
        EXPECT_EQ(r.out, with_dir(c.expected, dir.path()));
    }
}

TEST(Rulecheck, MissingRulebookEndsWithStatusOne) {
    TempDir dir;
    ASSERT_EQ(symlink(RULECHECK_PATH, (dir / "rulecheck").c_str()), 0);
    // The operand does not choose the rulebook: the message must still name tnvrqb.ini beside the
    // link.
    tooltest::Run r = tooltest::run({dir / "rulecheck", "ignored.ini"});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("unable to find the configuration file " + (dir / "tnvrqb.ini")), std::string::npos)
        << r.err;
}

}  // namespace
