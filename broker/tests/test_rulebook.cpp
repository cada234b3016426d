// The rulebook model: field and rule matching, reuse rules, aliases, program
// sections shared between rules and included rulebooks, the trace file, and
// where the rulebook is found.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "broker/rulebook/rulebook.h"
#include "broker/tests/rbtest.h"
#include "foundation/tnvalloc.h"
#include "foundation/tnvstr.h"

using namespace tnv;
using tnvtest::LogCapture;
using tnvtest::TempDir;

namespace {

// The fields solve_mapping reads, in the broker's request layout.
struct TestCall {
    // The order and types of these members must follow that layout, because solve_mapping() and
    // solve_mapping_free() are only given the addresses of such objects.
    char *domain;
    char *database;
    char *connectopts;
    char *serveropts;
    char *user;
    char *password;
    int readonly;
    uint32_t clientvalue;
    char *opsys;
    char *application;
    char *machine;
    uint32_t processid;
};

// Puts rulebook text through a real file and the real parser into the global config_lists, where
// the tests look at the result. As the lists are global, TearDown() has to empty them, or the next
// test would start with rules left over from this one.
class Model : public ::testing::Test {
protected:
    // May be called again within a test: the old image is freed, and the 0 passed to
    // initialize_configuration() makes the model start afresh. The linger argument is the default
    // for sections that give no LingerTimeout.
    void load(const std::string &text, int32_t linger = 0) {
        std::string path = dir.write("rb.ini", text);
        TNV_Cfg_done(image);
        // Cleared at once, so that TearDown() does not free the old image a second time if the
        // ASSERT below leaves early.
        image = nullptr;
        ASSERT_EQ(0, TNV_Cfg_init(&image, path.c_str()));
        initialize_configuration(image, 0, linger);
    }
    // Adds a second rulebook to the lists that load() has filled, so call load() first. The image
    // is freed before returning, which means the model must hold its own copies of the strings
    // that tests read afterwards.
    void include(const std::string &text, int32_t linger = 0) {
        std::string path = dir.write("inc.ini", text);
        TNV_Cfg *inc = nullptr;
        ASSERT_EQ(0, TNV_Cfg_init(&inc, path.c_str()));
        initialize_configuration(inc, 1, linger);
        TNV_Cfg_done(inc);
    }
    void TearDown() override {
        // The model is taken down before the image it was built from.
        done_configuration();
        TNV_Cfg_done(image);
    }
    // Finds a section whatever the case of its name, and answers null if there is none. Tests
    // about sections that may be absent need to check that before using the result.
    server_program *program(const char *section) {
        // TNV_list_next() keeps its place in this cursor; null makes it begin at the head of the
        // list.
        list_node *cur = nullptr;
        while (auto *p = static_cast<server_program *>(TNV_list_next(config_lists[CONFIG_SERVER_PROGRAMS], &cur)))
            if (stricmp(p->section, section) == 0)
                return p;
        return nullptr;
    }
    TempDir dir;
    TNV_Cfg *image = nullptr;
};

}  // namespace

// A pattern is a row of fields parted by ":". One call compares the first field with one value and
// answers where the next field starts, so "*:b:c" leaves "b:c".
TEST(MapfieldMatch, Cases) {
    struct {
        const char *pattern;
        const char *value;
        const char *rest;  // nullptr: no match
    } cases[] = {
        {"", "anything", ""},          // an ended pattern matches everything
        {"*", "x", ""},
        {"*:b:c", "x", "b:c"},
        {"*:b", "", "b"},
        {"odbc:b", "ODBC", "b"},       // case-insensitive
        {"OdBc", "odbc", ""},
        {"odbc", "odbcx", nullptr},    // the value must be used up
        {"odbcx:", "odbc", nullptr},   // the field must end there
        {":b", "", "b"},               // an empty field matches only an empty value
        {":b", "x", nullptr},
        {"a*:b", "a*", "b"},           // '*' inside a field is an ordinary character
        {"a*:b", "ab", nullptr},
        {"**:b", "x", nullptr},
        {"ro", "ro", ""},
        {"ro", "rw", nullptr},
        {"x", nullptr, nullptr},       // a null value counts as ""
        {":", nullptr, ""},
    };
    for (const auto &c : cases) {
        const char *rest = mapfield_match(c.pattern, c.value);
        // Null means no match, while "" means a match that used up the whole pattern, so the two
        // must be told apart.
        if (!c.rest)
            EXPECT_EQ(nullptr, rest) << c.pattern << " / " << (c.value ? c.value : "(null)");
        else {
            ASSERT_NE(nullptr, rest) << c.pattern << " / " << (c.value ? c.value : "(null)");
            EXPECT_STREQ(c.rest, rest) << c.pattern;
        }
    }
}

// Rules are tried from the top and the first that fits is taken, so the order of these lines is
// part of the test. The first field is the domain, the second the database, the sixth the
// application and the seventh ro or rw.
TEST_F(Model, RuleMatching) {
    load("[Mapping Rules]\n"
         "odbc::*:*:*:*:* = accept Agent\n"
         "pers:*:*:*:*:*:* = accept Persistent\n"
         "*:*:*:*:*:*:ro = accept agent\n"
         "sybase:*:*:*:*:*:rw = reject read-write is refused\n"
         "wrong:*:*:*:*:*:* = maybe\n"
         "*:*:*:*:*:app:rw:extra:fields = reject eight fields\n"
         "* = reject catch all\n"
         "[Persistent Services]\n"
         "svc = Persistent\n"
         "[Agent]\n"
         "Program = tdsagent\n"
         "[Persistent]\n"
         "Program = pagent\n");
    struct {
        const char *domain, *database, *machine, *application;
        int readonly;
        const char *rule;  // key of the rule taken; nullptr: none
    } cases[] = {
        {"ODBC", "", "m", "a", 0, "odbc::*:*:*:*:*"},
        {"odbc", "db", "m", "a", 1, "*:*:*:*:*:*:ro"},    // database not empty
        {"odbc", "db", "m", "a", 0, "*"},                  // catch all
        {"pers", "", "m", "a", 0, "*"},                    // persistent's rule skipped
        {"sybase", "x", "m", "a", 1, "*:*:*:*:*:*:ro"},
        {"sybase", "x", "m", "a", 0, "sybase:*:*:*:*:*:rw"},
        {"wrong", "x", "m", "a", 0, "wrong:*:*:*:*:*:*"},
        {"other", "x", "m", "app", 0, "*:*:*:*:*:app:rw:extra:fields"},
    };
    for (const auto &c : cases) {
        // Zeroed, so the strings not set below are null, as in a request that leaves them out.
        TestCall call{};
        call.domain = const_cast<char *>(c.domain);
        call.database = const_cast<char *>(c.database);
        call.machine = const_cast<char *>(c.machine);
        call.application = const_cast<char *>(c.application);
        call.readonly = c.readonly;
        call.password = const_cast<char *>("secret");
        call.processid = 77;
        // Left uninitialised: solve_mapping() has to set whatever solve_mapping_free() will
        // release.
        TestCall resolved;
        mapping_rule *r = solve_mapping(&call, &resolved);
        ASSERT_NE(nullptr, r) << c.domain;
        // The key shows which rule was taken. "wrong" stops at its own rule although "maybe" is no
        // known action, "pers" passes over its rule because that section is a persistent service,
        // and the fields after the seventh do not keep "app" from matching.
        EXPECT_STREQ(c.rule, r->key) << c.domain << "/" << c.database << "/" << c.readonly;
        EXPECT_EQ(77u, resolved.processid);
        EXPECT_STREQ("secret", resolved.password);
        // The resolved strings are copies with their own memory. The call itself points at
        // literals, which must not be freed.
        EXPECT_NE(call.password, resolved.password);
        EXPECT_STREQ("", resolved.user);  // null user resolves to ""
        EXPECT_EQ(nullptr, resolved.connectopts);
        solve_mapping_free(&resolved);
    }
    // Rules are stored in rulebook order and counted from 0, so 3 is the sybase rule. Its text is
    // what follows the word "reject".
    mapping_rule *rule = static_cast<mapping_rule *>(TNV_list_nth(config_lists[CONFIG_MAPPING_RULES], 3));
    EXPECT_EQ('R', rule->action);
    EXPECT_STREQ("read-write is refused", rule->text);
    rule = static_cast<mapping_rule *>(TNV_list_nth(config_lists[CONFIG_MAPPING_RULES], 4));
    // A rule with an unknown action is kept with its whole right-hand side as text, and with no
    // program to start.
    EXPECT_EQ('W', rule->action);
    EXPECT_STREQ("maybe", rule->text);
    EXPECT_EQ(nullptr, rule->program);
    // Two rules naming Agent and agent share one program section.
    auto *r0 = static_cast<mapping_rule *>(TNV_list_nth(config_lists[CONFIG_MAPPING_RULES], 0));
    auto *r2 = static_cast<mapping_rule *>(TNV_list_nth(config_lists[CONFIG_MAPPING_RULES], 2));
    EXPECT_EQ(r0->program, r2->program);
    // The accept rules name Agent, Persistent and agent, which makes two sections when case is
    // ignored.
    EXPECT_EQ(2, TNV_list_length(config_lists[CONFIG_SERVER_PROGRAMS]));
    // The flag comes from the entry under [Persistent Services], not from a key in the section
    // itself.
    EXPECT_TRUE(program("Persistent")->flags & SP_PERSISTENT);
}

TEST_F(Model, NoRuleMatches) {
    load("[Mapping Rules]\nodbc:*:*:*:*:*:* = accept A\n");
    TestCall call{};
    call.domain = const_cast<char *>("sybase");
    TestCall resolved;
    EXPECT_EQ(nullptr, solve_mapping(&call, &resolved));
    // The resolved request is filled in even when no rule matches, so it still has to be freed.
    solve_mapping_free(&resolved);
}

TEST_F(Model, UnknownActionIsLogged) {
    LogCapture log;
    // "acceptable" begins with "accept", so the action must be compared as a whole word and not as
    // a prefix.
    load("[Mapping Rules]\nk:*:*:*:*:*:* = acceptable Agent\n");
    EXPECT_TRUE(log.contains("illegal action 'acceptable Agent' for rule k:*:*:*:*:*:*"));
}

TEST_F(Model, AliasesAnchoringAndFirstMatch) {
    LogCapture log;
    // The order matters here too: "sqlserver" fits both ^sql and s, and "oras" fits both ora and
    // s; in each case the earlier line must win.
    load("[Domain Aliases]\n"
         "(broken = never\n"
         "^sql = mssql\n"
         "ora = oracle\n"
         "s = first-s\n"
         "[User Aliases]\n"
         "^bob$ = robert\n");
    const TNV_list *domains = config_lists[CONFIG_DOMAIN_ALIASES];
    EXPECT_EQ(4, TNV_list_length(domains));  // the broken alias stays, never matching
    // The unclosed parenthesis cannot be compiled, which leaves the entry without a program for
    // its pattern. Matching has to step over such an entry.
    EXPECT_EQ(nullptr, static_cast<alias_entry *>(TNV_list_first(domains))->prog);
    struct {
        const TNV_list *list;
        const char *value;
        const char *want;
    } cases[] = {
        {domains, "sqlserver", "mssql"},
        {domains, "mysql", "first-s"},     // ^sql only at the start; s matches later
        {domains, "myoracle", "oracle"},   // unanchored: anywhere
        {domains, "oras", "oracle"},       // first matching alias wins
        {domains, "db2", "db2"},           // no alias: copy of the value
        {domains, nullptr, ""},
        {domains, "(broken", "(broken"},
        {config_lists[CONFIG_USER_ALIASES], "bob", "robert"},
        {config_lists[CONFIG_USER_ALIASES], "bobby", "bobby"},
        {config_lists[CONFIG_OPSYS_ALIASES], "linux", "linux"},  // empty section
    };
    for (const auto &c : cases) {
        // A match replaces the whole value, not just the part that fits: "myoracle" becomes
        // "oracle", where replacing only "ora" would give "myoraclecle".
        char *got = solve_alias(c.list, c.value);
        EXPECT_STREQ(c.want, got) << (c.value ? c.value : "(null)");
        // The result belongs to the caller even when no alias fits, since it is then a copy of the
        // value.
        free(got);
    }
}

// Aliases over long client values: a looped group matches as written, and
// an alias that runs out of match budget refuses the request, because the
// value it left alone could pass an accept rule its replacement would not.
TEST_F(Model, AliasesOverLongValues) {
    // The second alias has four loops that can share out a run of letters in very many ways. A
    // long run without the final 0 makes the matcher try them until the budget is gone, while
    // "abc" is short enough to fail in time.
    load("[Database Aliases]\n"
         "^([a-z0-9-]+\\.)*untrusted\\.net$ = reject\n"
         "^[a-z]*[a-z]*[a-z]*[a-z]*0$ = costly\n"
         "[Mapping Rules]\n"
         "*:reject:*:*:*:*:* = reject go away\n"
         "*:*:*:*:*:*:* = accept Agent\n"
         "[Agent]\nProgram = agent\n");
    // Builds a host name of exactly n characters: groups of "a-b1." while one more still fits
    // before the 13 characters of the ending, then x's in front to fill the gap. For 251 that is
    // 47 groups (235), 3 x's and 13. n must be at least 13, because the subtraction is unsigned.
    auto host = [](size_t n) {
        std::string s;
        while (s.size() + 5 + 13 <= n)
            s += "a-b1.";
        s.insert(0, n - 13 - s.size(), 'x');
        return s + "untrusted.net";
    };
    const std::string costly(1000, 'a');
    struct {
        std::string value;
        const char *alias;  // the resolved value; nullptr: the value itself
        bool too_complex;
        const char *rule;   // key of the rule taken; nullptr: none
    } cases[] = {
        {host(251), "reject", false, "*:reject:*:*:*:*:*"},
        {host(4096), "reject", false, "*:reject:*:*:*:*:*"},
        {"ab0", "costly", false, "*:*:*:*:*:*:*"},
        {"abc", nullptr, false, "*:*:*:*:*:*:*"},
        {costly, nullptr, true, nullptr},
    };
    for (const auto &c : cases) {
        // Names the case by its length, since the values run to thousands of characters.
        SCOPED_TRACE(std::to_string(c.value.size()) + " characters");
        LogCapture log;
        // Starts as the opposite of the expected answer, so a call that leaves it unset fails the
        // check. The same is done before solve_mapping() below.
        bool too_complex = !c.too_complex;
        char *got = solve_alias(config_lists[CONFIG_DATABASE_ALIASES], c.value.c_str(), &too_complex);
        // The costly value comes back unchanged, just as "abc" does, so only the flag tells a
        // match that was given up from one that failed.
        EXPECT_EQ(c.alias ? std::string(c.alias) : c.value, got);
        free(got);
        EXPECT_EQ(c.too_complex, too_complex);
        // Comparing the two truth values also checks that the message stays away in the cases that
        // are not too complex.
        EXPECT_EQ(c.too_complex, log.contains("alias ^[a-z]*[a-z]*[a-z]*[a-z]*0$ is too complex to match, request refused"));

        TestCall call{};
        call.domain = const_cast<char *>("odbc");
        call.database = const_cast<char *>(c.value.c_str());
        TestCall resolved;
        too_complex = !c.too_complex;
        mapping_rule *r = solve_mapping(&call, &resolved, &too_complex);
        EXPECT_EQ(c.too_complex, too_complex);
        if (c.rule) {
            ASSERT_NE(nullptr, r);
            EXPECT_STREQ(c.rule, r->key);
        } else {
            // The rule made of seven stars would fit this request, so null here comes from the
            // alias and not from the lack of a rule.
            EXPECT_EQ(nullptr, r);
        }
        solve_mapping_free(&resolved);
        // Without the out-value the answer is still no rule.
        if (c.too_complex) {
            EXPECT_EQ(nullptr, solve_mapping(&call, &resolved));
            solve_mapping_free(&resolved);
        }
    }
}

// Words may be parted by blanks, tabs, commas or semicolons and written in any case. The table
// holds two kinds of complaint: a mix that excludes itself is logged but kept with result 0, while
// a bad word or argument gives -1.
TEST_F(Model, ReuseOptions) {
    struct {
        const char *text;
        int rc;
        uint32_t flags;
        // Sixteen bits wide, so 65535 is the largest count it can hold; "upto 65536" must be
        // refused and not wrap round to 0.
        uint16_t upto;
        const char *message;  // "" for none
    } cases[] = {
        {"always", 0, REUSE_ALWAYS, 0, ""},
        {"NEVER", 0, REUSE_NEVER, 0, ""},
        {"ifreadonly", 0, REUSE_IFREADONLY, 0, ""},
        {"ifsame database", 0, REUSE_IFSAME_DATABASE, 0, ""},
        {"ifother process", 0, REUSE_IFOTHER_PROCESS, 0, ""},
        {"IfSame User, ifother opsys", 0, REUSE_IFSAME_USER | REUSE_IFOTHER_OPSYS, 0, ""},
        {"ifsame;application\tifsame machine", 0, REUSE_IFSAME_APPLICATION | REUSE_IFSAME_MACHINE, 0, ""},
        {"ifsame options ifother options", 0, REUSE_IFSAME_OPTIONS | REUSE_IFOTHER_OPTIONS, 0, ""},
        {"upto 3", 0, REUSE_UPTO, 3, ""},
        {"always upto 3", 0, REUSE_ALWAYS | REUSE_UPTO, 3, ""},
        {"always ifreadonly", 0, REUSE_ALWAYS | REUSE_IFREADONLY, 0,
         "reuse rule `always' is mutually exclusive with other options (S)"},
        {"never ifsame user", 0, REUSE_NEVER | REUSE_IFSAME_USER, 0,
         "reuse rule `never' is mutually exclusive with other options (S)"},
        {"never upto 2", 0, REUSE_NEVER | REUSE_UPTO, 2,
         "reuse rule `never' is mutually exclusive with other options (S)"},
        {"", 0, 0, 0, ""},
        {"ifsame", -1, 0, 0, "missing argument for reuse rule in section S (token ifsame)"},
        {"ifother bogus", -1, 0, 0, "missing argument for reuse rule in section S (token ifother)"},
        {"ifsame always", -1, 0, 0, "missing argument for reuse rule in section S (token ifsame)"},
        {"upto 0", -1, 0, 0, "missing argument for reuse rule in section S (token upto)"},
        {"upto", -1, 0, 0, "missing argument for reuse rule in section S (token upto)"},
        {"upto 65536", -1, 0, 0, "missing argument for reuse rule in section S (token upto)"},
        {"sometimes", -1, 0, 0, "illegal keyword for reuse rule in section S (token sometimes)"},
        {"always database", -1, 0, 0, "illegal keyword for reuse rule in section S (token database)"},
    };
    for (const auto &c : cases) {
        LogCapture log;
        server_program p{};
        // Needed for the messages, which name the section. It is a literal and p is a plain local,
        // so nothing frees it.
        p.section = const_cast<char *>("S");
        EXPECT_EQ(c.rc, parse_reuse_options(&p, c.text)) << c.text;
        // A failure drops what was read before it: "always database" fails at its second word and
        // leaves no flags, not REUSE_ALWAYS.
        EXPECT_EQ(c.flags, p.reuse) << c.text;
        EXPECT_EQ(c.upto, p.upto) << c.text;
        if (*c.message) {
            // One complaint per text: the reader must not go on to report further words or repeat
            // itself.
            EXPECT_EQ(1u, log.lines().size()) << c.text;
            EXPECT_TRUE(log.contains(c.message)) << c.text;
        } else {
            EXPECT_TRUE(log.lines().empty()) << c.text << ": " << (log.lines().empty() ? "" : log.lines()[0]);
        }
    }
}

TEST_F(Model, ProgramSections) {
    LogCapture log;
    // The rules come first because a section is looked at only when something names it. The last
    // argument, 30, is the default linger time that the checks below tell apart from a given one.
    load("[Mapping Rules]\n"
         "a:*:*:*:*:*:* = accept Full\n"
         "b:*:*:*:*:*:* = accept OsLogin\n"
         "c:*:*:*:*:*:* = accept NoProgram\n"
         "d:*:*:*:*:*:* = accept Missing\n"
         "e:*:*:*:*:*:* = accept BadReuse\n"
         "[Full]\n"
         "Program = tdsagent\n"
         "Directory = /tmp\n"
         "Environment = Env\n"
         "CommandLine = -x\n"
         "ServerOptions = so\n"
         "Database = db\n"
         "ConnectOptions = co\n"
         "UserID = uid\n"
         "Password = pw\n"
         "Host = h\n"
         "ServerType = st\n"
         "ReUse = ifsame database\n"
         "ReadOnly = YES\n"
         "LingerTimeout = 120\n"
         "[OsLogin]\n"
         "Program = p\n"
         "OpsysLogin = yes\n"
         "ReadOnly = no\n"
         "[NoProgram]\n"
         "Directory = /\n"
         "[BadReuse]\n"
         "Program = p\n"
         "OpsysLogin = Yes\n"
         "ReUse = ifsame\n"
         "[Full]\n"
         "Program = second-section-ignored\n",
         30);
    server_program *full = program("Full");
    ASSERT_NE(nullptr, full);
    // The text holds two sections named Full; the first one counts, and the Program of the second
    // is not used.
    EXPECT_STREQ("tdsagent", full->Program);
    EXPECT_STREQ("/tmp", full->Directory);
    EXPECT_STREQ("Env", full->Environment);
    EXPECT_STREQ("-x", full->CommandLine);
    EXPECT_STREQ("so", full->ServerOptions);
    EXPECT_STREQ("db", full->Database);
    EXPECT_STREQ("co", full->ConnectOptions);
    EXPECT_STREQ("uid", full->UserID);
    EXPECT_STREQ("pw", full->Password);
    EXPECT_STREQ("h", full->Host);
    EXPECT_STREQ("st", full->ServerType);
    EXPECT_EQ(REUSE_IFSAME_DATABASE, full->reuse);
    // One bit says that the key was given and the other that it said yes, so "no" can be told from
    // a missing key. "YES" also shows that case does not matter.
    EXPECT_EQ(SP_READONLY_GIVEN | SP_READONLY_YES, full->flags);
    EXPECT_EQ(120, full->LingerTimeout);

    server_program *os = program("OsLogin");
    // "ReadOnly = no" sets only the bit for a given key.
    EXPECT_EQ(SP_OPSYS_LOGIN | SP_READONLY_GIVEN, os->flags);
    EXPECT_EQ(REUSE_IFSAME_USER, os->reuse);  // no ReUse key: "ifsame user" alone
    EXPECT_EQ(30, os->LingerTimeout);         // the broker's default

    server_program *noprog = program("NoProgram");
    // A section without Program is reported but stays in the list with its other keys, so code
    // that starts a program must expect null here.
    EXPECT_EQ(nullptr, noprog->Program);
    EXPECT_STREQ("/", noprog->Directory);
    EXPECT_TRUE(log.contains("missing Program in section NoProgram"));

    server_program *missing = program("Missing");  // no such section: only the name
    ASSERT_NE(nullptr, missing);
    EXPECT_EQ(nullptr, missing->Program);
    // Not 30: the default is applied while a section is read, and here there was none to read.
    EXPECT_EQ(0, missing->LingerTimeout);

    server_program *bad = program("BadReuse");
    EXPECT_EQ(REUSE_IFSAME_USER, bad->reuse);  // invalid rule gives 0, OpsysLogin adds its bit
}

// An included rulebook adds to the lists but does not redefine a section that is already known.
// The name "agent" finds the main rulebook's Agent, so the Program given for it in the included
// text is passed over.
TEST_F(Model, IncludedRulebookReusesSections) {
    load("[Mapping Rules]\n"
         "a:*:*:*:*:*:* = accept Agent\n"
         "[Persistent Services]\n"
         "main = Agent\n"
         "[Agent]\n"
         "Program = main-agent\n");
    include("[Mapping Rules]\n"
            "b:*:*:*:*:*:* = accept agent\n"
            "c:*:*:*:*:*:* = accept Other\n"
            "[Domain Aliases]\n"
            "x = y\n"
            "[Agent]\n"
            "Program = included-agent\n"
            "[Other]\n"
            "Program = other\n");
    ASSERT_EQ(3, TNV_list_length(config_lists[CONFIG_MAPPING_RULES]));
    // Included rules are appended after those of the main rulebook, so on a request that fits both
    // the main rule is met first.
    auto *a = static_cast<mapping_rule *>(TNV_list_nth(config_lists[CONFIG_MAPPING_RULES], 0));
    auto *b = static_cast<mapping_rule *>(TNV_list_nth(config_lists[CONFIG_MAPPING_RULES], 1));
    auto *c = static_cast<mapping_rule *>(TNV_list_nth(config_lists[CONFIG_MAPPING_RULES], 2));
    EXPECT_EQ(a->program, b->program);
    EXPECT_STREQ("main-agent", b->program->Program);
    // This string came from the included image, which include() has already freed, so it has to be
    // a copy.
    EXPECT_STREQ("other", c->program->Program);
    // Agent, shared by both rulebooks, and Other.
    EXPECT_EQ(2, TNV_list_length(config_lists[CONFIG_SERVER_PROGRAMS]));
    EXPECT_EQ(1, TNV_list_length(config_lists[CONFIG_DOMAIN_ALIASES]));
    EXPECT_EQ(1, TNV_list_length(config_lists[CONFIG_PERSISTENT_SERVICES]));

    // A reload (include 0) starts from scratch.
    load("[Mapping Rules]\nz:*:*:*:*:*:* = reject no\n");
    EXPECT_EQ(1, TNV_list_length(config_lists[CONFIG_MAPPING_RULES]));
    // The one rule left is a reject, which names no section, so the list of programs is empty.
    EXPECT_EQ(0, TNV_list_length(config_lists[CONFIG_SERVER_PROGRAMS]));
    EXPECT_EQ(0, TNV_list_length(config_lists[CONFIG_DOMAIN_ALIASES]));
}

TEST_F(Model, TraceIsGoldenAndHoldsNoPassword) {
    // Passwords stand here in several forms: as PWD in a quoted connection string, as lower-case
    // password in an unquoted one, inside the braces of another option, and as a section's own
    // key. The ReUse line excludes itself, but such a mix is kept, so the dump has all of its
    // flags to print.
    load("[Domain Aliases]\n"
         "^sql = mssql\n"
         "[Database Aliases]\n"
         "[User Aliases]\n"
         "bob = robert\n"
         "[Persistent Services]\n"
         "monitor = Monitor\n"
         "[Zero Config]\n"
         "Sales = \"DSN=sales;UID=sa;PWD=topsecret;Options={a;PWD=b}\"\n"
         "HR = Database=hr;password=hrsecret;Host=h\n"
         "[Mapping Rules]\n"
         "odbc:*:*:*:*:*:* = accept Agent\n"
         "*:*:*:*:*:*:rw = reject read-only only\n"
         "* = whatever\n"
         "[Agent]\n"
         "Program = tdsagent\n"
         "Environment = Env\n"
         "Directory = /tmp\n"
         "CommandLine = -x\n"
         "ServerOptions = so\n"
         "Database = db\n"
         "ConnectOptions = co\n"
         "UserID = sa\n"
         "Password = agentsecret\n"
         "Host = h\n"
         "ServerType = sybase\n"
         "OpsysLogin = yes\n"
         "ReadOnly = no\n"
         "ReUse = ifsame database ifother process ifreadonly always upto 4 never\n"
         "LingerTimeout = 90\n"
         "[Monitor]\n"
         "Program = monitor\n");
    std::string trace = dir.file("trace.txt");
    dump_configuration(trace.c_str());
    std::string got = tnvtest::read_file(trace);
    std::string want = tnvtest::read_file(std::string(TNV_SOURCE_DIR) + "/broker/tests/data/trace.golden");
    // The comparison is exact, so a change to the layout of the dump needs the golden file changed
    // with it. read_file() gives an empty string for a missing file, so a lost golden file shows
    // up as a difference.
    EXPECT_EQ(want, got);
    for (const char *secret : {"topsecret", "agentsecret", "hrsecret", "PWD=b"})
        EXPECT_EQ(std::string::npos, got.find(secret)) << secret;
    struct stat st;
    ASSERT_EQ(0, stat(trace.c_str(), &st));
    // The mask removes the file type bits. Only the owner may read or write the trace.
    EXPECT_EQ(0600u, st.st_mode & 0777);

    // A planted symbolic link is not followed.
    std::string victim = dir.write("victim", "untouched");
    std::string link = dir.file("trace-link");
    ASSERT_EQ(0, symlink(victim.c_str(), link.c_str()));
    dump_configuration(link.c_str());
    EXPECT_EQ("untouched", tnvtest::read_file(victim));
}

// Locating the rulebook ends the program on failure, so each case runs in a
// child process.
class Locate : public ::testing::Test {
protected:
    void SetUp() override {
        ::testing::FLAGS_gtest_death_test_style = "threadsafe";
        // A directory for each place the search may look in. p1 never gets a rulebook, so it
        // serves as the place where the search finds nothing.
        mkdir(dir.file("bin").c_str(), 0755);
        mkdir(dir.file("p1").c_str(), 0755);
        mkdir(dir.file("p2").c_str(), 0755);
        mkdir(dir.file("cwd").c_str(), 0755);
    }
    TempDir dir;
};

namespace {
// Runs in the child and ends it. A non-null config shows that the file was also read in, not just
// found. A wrong answer gives 3, which differs from the 1 that open_tnvrqb_ini() itself ends with
// on failure.
[[noreturn]] void expect_path(const char *argv0, const char *path, const std::string &want) {
    char *got = open_tnvrqb_ini(argv0, path);
    bool ok = got && want == got && config != nullptr;
    _exit(ok ? 0 : 3);
}
}  // namespace

TEST_F(Locate, Cases) {
    // The files exist in several places at once, so each success below shows which place comes
    // first and not merely that a file was found.
    dir.write("given.ini", "[Request Broker]\n");
    dir.write("bin/tnvrqb.ini", "[Request Broker]\n");
    dir.write("p2/tnvrqb.ini", "[Request Broker]\n");
    dir.write("cwd/tnvrqb.ini", "[Request Broker]\n");
    std::string d = dir.path();

    // An explicit path is used as given.
    EXPECT_EXIT(expect_path("tnvrqb", (d + "/given.ini").c_str(), d + "/given.ini"),
                ::testing::ExitedWithCode(0), "");
    // Beside argv[0] when it has a directory part, without any search.
    EXPECT_EXIT(expect_path((d + "/bin/tnvrqb").c_str(), nullptr, d + "/bin/tnvrqb.ini"),
                ::testing::ExitedWithCode(0), "");
    // A bare name: along PATH first, then the current directory.
    EXPECT_EXIT(
        {
            setenv("PATH", (d + "/p1:" + d + "/p2").c_str(), 1);
            chdir((d + "/cwd").c_str());
            expect_path("tnvrqb", nullptr, d + "/p2/tnvrqb.ini");
        },
        ::testing::ExitedWithCode(0), "");
    // Now PATH leads only to p1, which holds no rulebook, so the search goes on to the current
    // directory. The changes to PATH and directory are made in the child and do not reach the next
    // case.
    EXPECT_EXIT(
        {
            setenv("PATH", (d + "/p1").c_str(), 1);
            chdir((d + "/cwd").c_str());
            expect_path("tnvrqb", nullptr, d + "/cwd/tnvrqb.ini");
        },
        ::testing::ExitedWithCode(0), "");
    // Failures end the program with status 1 and their message.
    EXPECT_EXIT(
        {
            setenv("PATH", (d + "/p1").c_str(), 1);
            chdir((d + "/p1").c_str());
            open_tnvrqb_ini("tnvrqb", nullptr);
            _exit(3);
        },
        ::testing::ExitedWithCode(1), "unable to find the configuration file tnvrqb.ini in PATH");
    // The failing side of the argv[0] case: the message names the one full path that was tried and
    // says nothing of PATH.
    EXPECT_EXIT(
        {
            open_tnvrqb_ini((d + "/p1/tnvrqb").c_str(), nullptr);
            _exit(3);
        },
        ::testing::ExitedWithCode(1), "unable to find the configuration file .*/p1/tnvrqb.ini");
    // The expected text stops at the opening parenthesis, which leaves the reason inside it free
    // to vary.
    EXPECT_EXIT(
        {
            open_tnvrqb_ini("tnvrqb", d.c_str());  // a directory is no rulebook
            _exit(3);
        },
        ::testing::ExitedWithCode(1), "unable to use the configuration file .*\\(");
}

// A missing key gives the built-in name, and so does the same key under another section. A key
// with nothing after the "=" gives an empty string, so "not set" and "set to nothing" must stay
// distinct.
TEST_F(Model, ReinitRequesterOfAnImage) {
    struct Case {
        const char *text;
        const char *want;
    } cases[] = {
        {"[Mapping Rules]\n", "wardenkeeper"},
        {"[Security]\nReinitRequester = operator\n", "operator"},
        {"[Security]\nReinitRequester =\n", ""},  // the shortcut turned off
        {"[Other]\nReinitRequester = elsewhere\n", "wardenkeeper"},
    };
    for (const Case &c : cases) {
        // Each load replaces the image, so no setting from the case before is left over.
        load(c.text);
        EXPECT_EQ(c.want, reinit_requester(image)) << c.text;
    }
    // Without an image the built-in name is the answer too.
    EXPECT_EQ("wardenkeeper", reinit_requester(nullptr));
}
