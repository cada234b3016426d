// [Security]: the name-pattern checks, ValidUidRange, included rulebooks and
// the trace, the uid range check of OpsysLogin programs and the connection
// limit.
#include <unistd.h>

#include <cstring>

#include <string>

#include "broker/auth.h"
#include "broker/tests/rbtest.h"

using namespace tnv;
using tnvtest::LogCapture;
using tnvtest::TempDir;

namespace {

class Security : public ::testing::Test {
protected:
    void load(const std::string &text) {
        std::string path = dir.write("rb.ini", text);
        TNV_Cfg_done(config);
        config = nullptr;
        ASSERT_EQ(0, TNV_Cfg_init(&config, path.c_str()));
        initialize_configuration(config, 0, 0);
    }
    void TearDown() override {
        done_configuration();
        TNV_Cfg_done(config);
        config = nullptr;
        valid_uid_low = 0;
        valid_uid_high = 99999999;
    }
    TempDir dir;
};

}  // namespace

TEST_F(Security, CheckSecurity) {
    load("[Security]\n"
         "StartupBy = !root, .*\n"
         "ShutdownBy = Admin\n"
         "ShutdownFrom = .*\n"
         "Alternatives = alice|bob\n"
         "Blanks = carol,  dave\n"
         "Partial = ali\n"
         "Broken = (broken, erin\n"
         "DenyFirst = .*, !root\n"
         "Hosts = 10\\.0\\.0\\..*, !10\\.1\\..*, host[0-9]+\\.example\\.com\n"
         "Empty =\n"
         "EightGroups = (a)(b)(c)(d)(e)(f)(g)(h)\n"
         "NineGroups = (a)(b)(c)(d)(e)(f)(g)(h)(i), x\n");
    struct {
        const char *key;
        const char *name;
        int allowed;
    } cases[] = {
        {"StartupBy", "root", 0},        // the denying entry comes first
        {"StartupBy", "alice", 1},
        {"DenyFirst", "root", 1},        // .* first lets root in too
        {"ShutdownBy", "ADMIN", 1},      // both sides lower-cased
        {"ShutdownBy", "admins", 0},
        {"Alternatives", "alice", 1},    // each entry matches the whole name
        {"Alternatives", "bob", 1},
        {"Alternatives", "alicex", 0},
        {"Alternatives", "xbob", 0},
        {"Alternatives", "alice|bob", 0},
        {"Blanks", "dave", 1},           // blanks around an entry are trimmed
        {"Blanks", " dave", 0},
        {"Partial", "alice", 0},
        {"Partial", "ali", 1},
        {"Broken", "erin", 1},           // an entry that does not compile is skipped
        {"Hosts", "10.0.0.7", 1},
        {"Hosts", "10.1.0.7", 0},
        {"Hosts", "host12.example.com", 1},
        {"Hosts", "host12.example.com.evil", 0},
        {"Hosts", "10.0.0.7.evil.net", 1},   // the administrator's .* allows it
        {"Empty", "", 0},
        {"Empty", "x", 0},
        {"Missing", "alice", 0},         // no key: nobody
        // The anchoring group is one of the nine an expression may have:
        // an entry with nine of its own no longer compiles and is skipped.
        {"EightGroups", "abcdefgh", 1},
        {"NineGroups", "abcdefghi", 0},
        {"NineGroups", "x", 1},
    };
    for (const auto &c : cases) {
        std::string name = c.name;
        EXPECT_EQ(c.allowed, check_security(c.key, name.data())) << c.key << " / " << c.name;
    }
    char upper[] = "ALICE";
    check_security("StartupBy", upper);
    EXPECT_STREQ("alice", upper);  // lower-cased in place
    EXPECT_EQ(0, check_security("StartupBy", nullptr));
}

// A host name of exactly n characters under the given suffix.
std::string long_host(size_t n, const std::string &suffix) {
    std::string s;
    while (s.size() + 5 + suffix.size() <= n)
        s += "a-b1.";
    s.insert(0, n - suffix.size() - s.size(), 'x');
    return s + suffix;
}

// What an entry cannot decide refuses the request: a deny entry that does
// not compile, and any entry that runs out of match budget. Neither may
// hand the decision to a later entry such as ".*".
TEST_F(Security, UndecidedEntriesRefuse) {
    load("[Security]\n"
         "LoopedDeny = !([a-z0-9-]+\\.)*untrusted\\.net, .*\n"
         "LoopedDenyAlt = !([a-z0-9]|-|\\.)*\\.untrusted\\.net, .*\n"
         "NineGroupsDeny = !(a)(b)(c)(d)(e)(f)(g)(h)(i), .*\n"
         "NineGroupsAllow = (a)(b)(c)(d)(e)(f)(g)(h)(i), .*\n"
         "CostlyDeny = ![a-z]*[a-z]*[a-z]*[a-z]*0, .*\n"
         "CostlyAllow = [a-z]*[a-z]*[a-z]*[a-z]*0, !.*\n");
    const std::string refused_complex = "is too complex to match, request refused";
    const std::string refused_compile = "does not compile, request refused";
    struct {
        const char *key;
        std::string name;
        int allowed;
        std::string logged;  // "" for no refusal line
    } cases[] = {
        {"LoopedDeny", long_host(251, "untrusted.net"), 0, ""},
        {"LoopedDeny", long_host(4096, "untrusted.net"), 0, ""},
        {"LoopedDeny", long_host(251, "trusted.net"), 1, ""},
        {"LoopedDeny", "UNTRUSTED.NET", 0, ""},
        {"LoopedDenyAlt", long_host(251, "untrusted.net"), 0, ""},
        {"LoopedDenyAlt", long_host(4096, "untrusted.net"), 0, ""},
        {"LoopedDenyAlt", long_host(251, "untrusted.network"), 1, ""},
        {"NineGroupsDeny", "x", 0, refused_compile},
        {"NineGroupsDeny", "abcdefghi", 0, refused_compile},
        {"NineGroupsAllow", "x", 1, ""},  // a plain entry that does not compile is skipped
        {"CostlyDeny", "ab0", 0, ""},
        {"CostlyDeny", "abc", 1, ""},
        {"CostlyDeny", std::string(1000, 'a'), 0, refused_complex},
        {"CostlyAllow", "ab0", 1, ""},
        {"CostlyAllow", std::string(1000, 'a'), 0, refused_complex},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.key) + " / " + std::to_string(c.name.size()) + " characters");
        LogCapture log;
        std::string name = c.name;
        EXPECT_EQ(c.allowed, check_security(c.key, name.data()));
        if (c.logged.empty()) {
            EXPECT_FALSE(log.contains("request refused"));
        } else {
            EXPECT_TRUE(log.contains(std::string(c.key) + ": entry "));
            EXPECT_TRUE(log.contains(c.logged));
        }
    }
    // ShutdownFrom tries two names an entry at a time: the dotted address
    // running the budget out refuses though the host name would be allowed.
    std::string dotted(1000, 'a');
    const char *names[] = {dotted.c_str(), "host0"};
    EXPECT_EQ(0, check_security_any("CostlyAllow", names, 2));
}

TEST_F(Security, NoSecuritySection) {
    load("[Request Broker]\n");
    char name[] = "root";
    EXPECT_EQ(0, check_security("StartupBy", name));
    auth_init3(0);  // nothing happens
    EXPECT_EQ(0, valid_uid_low);
    EXPECT_EQ(99999999, valid_uid_high);
}

TEST_F(Security, ValidUidRange) {
    struct {
        const char *value;  // nullptr: no key
        int32_t low, high;
        bool warns;
    } cases[] = {
        {"100,200", 100, 200, false},
        {" 10 , 20 ", 10, 20, false},
        {nullptr, 10, 20, false},   // without the key the previous range stays
        {"1,2,3", -1, -1, true},
        {nullptr, -1, -1, false},   // ...also a disabled one
        {"5", -1, -1, true},
        {"0,99999999", 0, 99999999, false},
        {"", -1, -1, true},
    };
    for (const auto &c : cases) {
        LogCapture log;
        load(c.value ? std::string("[Security]\nValidUidRange = ") + c.value + "\n" : "[Security]\nX = y\n");
        auth_init3(0);
        EXPECT_EQ(c.low, valid_uid_low) << (c.value ? c.value : "(none)");
        EXPECT_EQ(c.high, valid_uid_high) << (c.value ? c.value : "(none)");
        EXPECT_EQ(c.warns, log.contains("warning: invalid 'ValidUidRange' parameter"));
        EXPECT_EQ(c.warns, log.contains("  OpSysLogin will be disabled"));
    }
}

TEST_F(Security, VerifyMapping) {
    server_program plain{}, oslogin{};
    oslogin.flags = SP_OPSYS_LOGIN;
    auth_user user{};
    struct {
        const server_program *program;
        int32_t low, high;
        uid_t uid;
        int rc;
    } cases[] = {
        {&plain, 500, 600, 0, 0},           // not an OpsysLogin program
        {&oslogin, 500, 600, 500, 0},
        {&oslogin, 500, 600, 600, 0},
        {&oslogin, 500, 600, 499, -1},
        {&oslogin, 500, 600, 601, -1},
        {&oslogin, -1, -1, 0, -1},          // disabled: every request fails
        {&oslogin, -1, -1, 1000, -1},
        {&oslogin, 0, 99999999, 1000, 0},
    };
    for (const auto &c : cases) {
        LogCapture log;
        valid_uid_low = c.low;
        valid_uid_high = c.high;
        user.uid = c.uid;
        EXPECT_EQ(c.rc, auth_verify_mapping(c.program, "someone", &user)) << c.uid;
        if (c.rc) {
            EXPECT_TRUE(log.contains("requested uid for someone is not in the range [" +
                                     std::to_string(c.low) + ".." + std::to_string(c.high) + "]"));
        }
    }
}

TEST_F(Security, IncludeAndTrace) {
    std::string inc = dir.write("inc.ini",
                                "[Mapping Rules]\n"
                                "b:*:*:*:*:*:* = accept Agent\n"
                                "[Agent]\n"
                                "Program = included\n");
    std::string trace1 = dir.file("trace1"), trace2 = dir.file("trace2");
    LogCapture log;
    load("[Mapping Rules]\n"
         "a:*:*:*:*:*:* = accept Agent\n"
         "[Agent]\n"
         "Program = main\n"
         "Password = hidden\n"
         "[Security]\n"
         "TraceRulebook = " + trace1 + "\n"
         "IncludeRulebook = " + inc + "\n"
         "TraceRulebook = " + trace2 + "\n");
    auth_init3(0);
    EXPECT_TRUE(log.contains("including rulebook " + inc));
    EXPECT_EQ(2, TNV_list_length(config_lists[CONFIG_MAPPING_RULES]));
    // The later trace key wins; the model written includes the included rules.
    EXPECT_NE(0, access(trace1.c_str(), F_OK));
    std::string text = tnvtest::read_file(trace2);
    EXPECT_NE(std::string::npos, text.find("b:*:*:*:*:*:* = accept Agent"));
    EXPECT_NE(std::string::npos, text.find("Program = main"));
    EXPECT_EQ(std::string::npos, text.find("hidden"));
}

TEST_F(Security, MissingIncludeEndsTheProgram) {
    ::testing::FLAGS_gtest_death_test_style = "threadsafe";
    load("[Security]\nIncludeRulebook = " + dir.file("absent.ini") + "\n");
    EXPECT_EXIT(
        {
            auth_init3(0);
            _exit(3);
        },
        ::testing::ExitedWithCode(1), "unable to include rulebook .*absent.ini");
}

TEST(ConnectionLimit, CountsInAndOut) {
    char machine[] = "client";
    limit_connects = 2;
    EXPECT_EQ(machine, user_hashname(machine));
    user_add(nullptr);
    user_add(nullptr);
    EXPECT_EQ(nullptr, user_hashname(machine));  // the third is refused
    user_remove(nullptr);
    EXPECT_EQ(machine, user_hashname(machine));
    user_remove(nullptr);
    user_remove(nullptr);  // never below 0
    EXPECT_EQ(0u, user_count());
    limit_connects = 0;
    for (int i = 0; i < 5; i++)
        user_add(nullptr);
    EXPECT_EQ(machine, user_hashname(machine));  // 0: no limit
    for (int i = 0; i < 5; i++)
        user_remove(nullptr);
}

TEST(Cslvalue, Entries) {
    EXPECT_EQ(10, cslvalue("10, 20", 1));
    EXPECT_EQ(20, cslvalue("10, 20", 2));
    EXPECT_EQ(0, cslvalue("10, 20", 3));
    EXPECT_EQ(0, cslvalue(nullptr, 1));
    EXPECT_EQ(-5, cslvalue(" -5 ", 1));
}

TEST(SecurityBlock, CarriesItsTag) {
    EXPECT_EQ(0, std::memcmp(const_cast<const char *>(tnvrqb_security.tag), "#(SEC!)#", 8));
    EXPECT_EQ(0, tnvrqb_security.switches);
}

TEST(StartupIds, PlainProcessKeepsItsIds) {
    const char *configfile = "given.ini";
    auth_init1(nullptr, &configfile);
    EXPECT_EQ(getuid(), tnvrqb_user.uid);
    EXPECT_EQ(getgid(), tnvrqb_user.gid);
    EXPECT_STREQ("given.ini", configfile);  // not set-id: the option stands
    ASSERT_NE(nullptr, tnvrqb_user.name);
    char *name = get_username();
    if (name) {
        EXPECT_STREQ(name, tnvrqb_user.name);
    }
    free(name);
    auth_init2();
    EXPECT_EQ(1, tnvrqb_user.opened);
    EXPECT_GE(tnvrqb_user.ngroups, 1);
    EXPECT_EQ(AUTH_IMPERSONATE_OK, auth_impersonate_user(&tnvrqb_user));  // already that user
}

namespace {
[[noreturn]] void play_setuid_program() {
    if (setresgid(65534, 0, 0) != 0 || setresuid(65534, 0, 0) != 0)
        _exit(2);
    const char *configfile = nullptr;
    auth_init1(nullptr, &configfile);
    uid_t ids[3];
    gid_t gids[3];
    getresuid(&ids[0], &ids[1], &ids[2]);
    getresgid(&gids[0], &gids[1], &gids[2]);
    for (int i = 0; i < 3; i++)
        if (ids[i] != 65534 || gids[i] != 65534)
            _exit(3);
    _exit(tnvrqb_user.uid == 65534 && configfile == nullptr ? 0 : 4);
}
}  // namespace

TEST(StartupIds, SetIdWithoutSetupDropsEveryId) {
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to play a set-uid program";
    ::testing::FLAGS_gtest_death_test_style = "threadsafe";
    // A real user 65534 running a program that is set-uid and set-gid root,
    // without the security set-up: every id, the saved ones too, goes back.
    EXPECT_EXIT(play_setuid_program(), ::testing::ExitedWithCode(0),
                "In order to be able to run this program setuid(.|\n)*have been reset to 65534 and 65534");
}
