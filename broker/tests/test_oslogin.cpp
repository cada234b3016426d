// Operating-system login against fixture account files, and taking on a
// user in a forked child.
#include <crypt.h>
#include <grp.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "broker/auth.h"
#include "broker/oslogin.h"
#include "broker/tests/rbtest.h"
#include "testsupport/testchild.h"

using namespace tnv;
using tnvtest::LogCapture;
using tnvtest::TempDir;

namespace {

// Checks logins against passwd, shadow and shells files written to a temporary directory, and
// checks taking on a user in forked children, because a process that has given up root cannot get
// it back. hash() makes real crypt hashes of known passwords; SetUp() builds the files around them
// and points the login code at them, and TearDown() clears that setting before the directory is
// removed. Tests that need other files set their own paths after SetUp().
std::string hash(const char *prefix, const char *password) {
    char salt[CRYPT_GENSALT_OUTPUT_SIZE];
    // No random bytes are passed, so the library draws the salt itself and the hashes differ from
    // run to run; nothing may compare them with fixed text.
    EXPECT_NE(nullptr, crypt_gensalt_rn(prefix, 0, nullptr, 0, salt, sizeof salt)) << prefix;
    const char *h = crypt(password, salt);
    EXPECT_NE(nullptr, h);
    // crypt() returns storage that its next call overwrites, so the hash is copied into a string
    // here.
    return h ? h : "";
}

class OsLogin : public ::testing::Test {
protected:
    void SetUp() override {
        des = hash("", "despw");
        sha = hash("$6$", "shapw");
        yes = hash("$y$", "yespw");
        // A traditional DES hash has 13 characters, two of salt and eleven of hash. Another length
        // would mean that the empty prefix had chosen a different method.
        ASSERT_EQ(13u, des.size());
        // An "x" in the second field means that the hash is in the shadow file. The account
        // noshadow has no line there, and plain carries its hash here as well, for the test that
        // runs without a shadow file.
        passwd = dir.write("passwd",
                           "des:x:2001:2001::/home/des:/bin/bash\n"
                           "sha:x:2002:2002::/home/sha:/bin/bash\n"
                           "yes:x:2003:2003::/home/yes:/bin/sh\n"
                           "locked:x:2004:2004::/:/bin/bash\n"
                           "empty:x:2005:2005::/:/bin/bash\n"
                           "noshell:x:2006:2006::/:/usr/sbin/nologin\n"
                           "defshell:x:2007:2007::/:\n"
                           "noshadow:x:2008:2008::/:/bin/bash\n"
                           "plain:" + sha + ":2009:2009::/:/bin/bash\n");
        // The "!" before a good hash makes a string no password can produce, which is how an
        // account is locked. The account named empty has no hash at all and must be refused even
        // with an empty password.
        shadow = dir.write("shadow",
                           "des:" + des + ":19000:0:99999:7:::\n"
                           "sha:" + sha + ":19000:0:99999:7:::\n"
                           "yes:" + yes + ":19000:0:99999:7:::\n"
                           "locked:!" + sha + ":19000:0:99999:7:::\n"
                           "empty::19000:0:99999:7:::\n"
                           "noshell:" + sha + ":19000:0:99999:7:::\n"
                           "defshell:" + sha + ":19000:0:99999:7:::\n"
                           "plain:" + sha + ":19000:0:99999:7:::\n");
        // Holds a comment, a blank line, leading blanks and a last line without a newline, which
        // the reader has to cope with. The shell of noshell is not listed.
        shells = dir.write("shells", "# shells\n\n/bin/sh\n  /bin/bash\n/usr/bin/zsh");
        oslogin_set_account_files(passwd.c_str(), shadow.c_str(), shells.c_str());
    }
    void TearDown() override { oslogin_set_account_files(nullptr, nullptr, nullptr); }

    TempDir dir;
    std::string des, sha, yes, passwd, shadow, shells;
};

}  // namespace

TEST_F(OsLogin, Cases) {
    struct {
        const char *name;
        const char *password;
        int rc;
        // Also the gid expected, as the fixture accounts have equal user and group numbers.
        uid_t uid;
        const char *message;
    } cases[] = {
        {"des", "despw", 0, 2001, "OpsysLogin(des) verified"},
        {"sha", "shapw", 0, 2002, "OpsysLogin(sha) verified"},
        {"yes", "yespw", 0, 2003, "OpsysLogin(yes) verified"},
        {"des", "despwX", -1, 0, "unsuccessful login attempt for des"},
        {"sha", "wrong", -1, 0, "unsuccessful login attempt for sha"},
        {"sha", "", -1, 0, "unsuccessful login attempt for sha"},
        {"yes", "YESPW", -1, 0, "unsuccessful login attempt for yes"},
        {"locked", "shapw", -1, 0, "unsuccessful login attempt for locked"},
        {"empty", "", -1, 0, "unsuccessful login attempt for empty"},
        {"empty", "x", -1, 0, "unsuccessful login attempt for empty"},
        {"noshadow", "", -1, 0, "unsuccessful login attempt for noshadow"},  // "*": no password fits
        {"noshell", "shapw", -1, 0, "pseudoaccount login rejected for noshell"},
        {"defshell", "shapw", 0, 2007, "OpsysLogin(defshell) verified"},  // empty shell is /bin/sh
        {"nobody-here", "x", -1, 0, "no user entry nobody-here in password file"},
        {"sha", nullptr, -1, 0, "unsuccessful login attempt for sha"},
        {nullptr, "shapw", -1, 0, "unsuccessful login attempt for (none)"},
    };
    for (const auto &c : cases) {
        // A new capture for each case, so a message from an earlier one cannot satisfy the check.
        LogCapture log;
        uid_t uid = 0;
        gid_t gid = 0;
        EXPECT_EQ(c.rc, opsys_login(c.name, c.password, &uid, &gid)) << (c.name ? c.name : "(null)");
        if (c.rc == 0) {
            EXPECT_EQ(c.uid, uid);
            EXPECT_EQ(c.uid, gid);
        }
        EXPECT_TRUE(log.contains(c.message)) << c.message;
        if (!c.name || !c.password) {  // refused before any look-up
            EXPECT_FALSE(log.contains("no user entry"));
        }
        // A good password must not appear even as part of a wrong one: logging the attempt
        // "despwX" would show "despw".
        for (const auto &l : log.lines())
            for (const char *secret : {"despw", "shapw", "yespw"})
                EXPECT_EQ(std::string::npos, l.find(secret)) << l;
    }
}

TEST_F(OsLogin, FilesAbsentOrUnlisted) {
    uid_t uid;
    gid_t gid;
    // Without a shadow file the password entry's own field is the hash.
    oslogin_set_account_files(passwd.c_str(), dir.file("no-shadow").c_str(), shells.c_str());
    EXPECT_EQ(0, opsys_login("plain", "shapw", &uid, &gid));
    EXPECT_EQ(-1, opsys_login("sha", "shapw", &uid, &gid));  // "x" matches nothing
    // Without a shells file the shell check is passed.
    oslogin_set_account_files(passwd.c_str(), shadow.c_str(), dir.file("no-shells").c_str());
    // The same login is refused in Cases, so it is the missing shells file that lets it through.
    EXPECT_EQ(0, opsys_login("noshell", "shapw", &uid, &gid));
    // A shells file that does not list the shell refuses although the password is right.
    std::string only_zsh = dir.write("zsh-only", "/usr/bin/zsh\n");
    oslogin_set_account_files(passwd.c_str(), shadow.c_str(), only_zsh.c_str());
    EXPECT_EQ(-1, opsys_login("sha", "shapw", &uid, &gid));
}

TEST_F(OsLogin, OpenAndCloseUser) {
    auth_user user{};
    // The structure starts zeroed, and a refused login must leave it marked as not opened.
    EXPECT_EQ(-1, auth_open_user("sha", "nope", &user));
    EXPECT_EQ(0, user.opened);
    ASSERT_EQ(0, auth_open_user("sha", "shapw", &user));
    EXPECT_EQ(1, user.opened);
    EXPECT_STREQ("sha", user.name);
    EXPECT_EQ(2002u, user.uid);
    EXPECT_EQ(2002u, user.gid);
    // The primary group comes first in the list; further groups may follow it.
    ASSERT_GE(user.ngroups, 1);
    EXPECT_EQ(2002u, user.groups[0]);
    auth_close_user(&user);
    EXPECT_EQ(0, user.opened);
    EXPECT_EQ(nullptr, user.name);
    // Closing clears the mark that impersonation checks, so a closed user gets its own error code
    // and no ids are switched.
    EXPECT_EQ(AUTH_IMPERSONATE_NOT_OPENED, auth_impersonate_user(&user));
}

namespace {

// Runs fn in a forked child and returns its exit status (or 100 + signal).
template <class Fn>
int in_child(Fn fn) {
    pid_t pid = tnvtest::fork_child();
    // _exit() skips the exit handlers and buffered output inherited from the test program. A
    // failed EXPECT in the child would not reach the parent, so fn reports by number.
    if (pid == 0)
        _exit(fn());
    int status = 0;
    waitpid(pid, &status, 0);
    // A child ended by signal 11, for example, gives 111, apart from the small numbers the
    // callbacks return.
    return WIFEXITED(status) ? WEXITSTATUS(status) : 100 + WTERMSIG(status);
}

}  // namespace

TEST(Impersonate, SelfChangesNothing) {
    auth_user self{};
    ASSERT_EQ(0, auth_fill_user(&self, "self", getuid(), getgid()));
    int status = in_child([&] {
        // With size 0 getgroups() only counts the groups and writes nothing.
        int before = getgroups(0, nullptr);
        if (auth_impersonate_user(&self) != AUTH_IMPERSONATE_OK)
            return 1;
        if (getuid() != self.uid || getgid() != self.gid || getgroups(0, nullptr) != before)
            return 2;
        return 0;
    });
    EXPECT_EQ(0, status);
    auth_close_user(&self);
}

TEST_F(OsLogin, RootTakesOnAnAccount) {
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root";
    std::string pw = dir.write("passwd2", "tnvtest:x:65534:65534::/:/bin/sh\n");
    std::string sh = dir.write("shadow2", "tnvtest:" + sha + ":19000:0:99999:7:::\n");
    oslogin_set_account_files(pw.c_str(), sh.c_str(), shells.c_str());
    auth_user user{};
    ASSERT_EQ(0, auth_open_user("tnvtest", "shapw", &user));
    // Copied and sorted, because the kernel need not return the groups in the order they were set.
    std::vector<gid_t> want(user.groups, user.groups + user.ngroups);
    std::sort(want.begin(), want.end());
    int status = in_child([&] {
        if (auth_impersonate_user(&user) != AUTH_IMPERSONATE_OK)
            return 1;
        if (getuid() != 65534 || geteuid() != 65534)
            return 2;
        if (getgid() != 65534 || getegid() != 65534)
            return 3;
        std::vector<gid_t> got(static_cast<size_t>(getgroups(0, nullptr)));
        getgroups(static_cast<int>(got.size()), got.data());
        std::sort(got.begin(), got.end());
        if (got != want)
            return 4;
        // This would succeed if the saved user id were still 0, which getuid() and geteuid() do
        // not show.
        if (setuid(0) == 0)  // no way back
            return 5;
        return 0;
    });
    EXPECT_EQ(0, status);

    // A child that can no longer switch reports the failed step.
    auth_user root{};
    ASSERT_EQ(0, auth_fill_user(&root, "root", 0, 0));
    status = in_child([&] {
        if (auth_impersonate_user(&user) != AUTH_IMPERSONATE_OK)
            return 1;
        int rc = auth_impersonate_user(&root);
        // After the first switch the child is no longer root, so changing the groups is the step
        // that gets refused. Another code is turned into a distinct exit status: -2, say, would
        // give 12.
        return rc == AUTH_IMPERSONATE_SETGROUPS ? 0 : 10 - rc;
    });
    EXPECT_EQ(0, status);
    char buf[80];
    // The text is built from the code and the user alone; no switch is tried here.
    EXPECT_STREQ("unable to set gid to 0", auth_impersonate_text(AUTH_IMPERSONATE_SETGID, &root, buf, sizeof buf));
    auth_close_user(&user);
    auth_close_user(&root);
}
