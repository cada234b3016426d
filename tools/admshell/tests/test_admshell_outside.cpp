// admshell checked from outside: its commands with wrong argument counts,
// odd words and values, ini names the file could not give back, and the
// broker command facing no broker and a peer that answers garbage. Each
// case is one command run under catch; its code and result are compared.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tools/common/tests/garbagepeer.h"
#include "tools/common/tests/procrun.h"

using tooltest::TempDir;

namespace {

struct Case {
    std::string command;   // Tcl text, run under catch
    std::string expected;  // "code result"
};

// Runs every command in one interpreter; one output line per command.
void walk(const std::vector<Case> &cases, const std::vector<std::string> &env = {}) {
    TempDir dir;
    std::string script = "profile p " + (dir / "p.ini") + " w\n";
    for (const Case &c : cases)
        script += "puts [list [catch {" + c.command + "} r] $r]\n";
    tooltest::write_file(dir / "s.tcl", script);
    tooltest::Run r =
        tooltest::run({"/usr/bin/prlimit", "--cpu=20", ADMSHELL_PATH, dir / "s.tcl"}, env, "", dir.path());
    ASSERT_EQ(r.status, 0) << r.err;
    size_t at = 0;
    for (const Case &c : cases) {
        size_t end = r.out.find('\n', at);
        std::string line = r.out.substr(at, end == std::string::npos ? std::string::npos : end - at);
        at = end == std::string::npos ? r.out.size() : end + 1;
        std::string expected = c.expected;
        if (size_t mark = expected.find('@'); mark != std::string::npos)
            expected.replace(mark, 1, dir / "p.ini");
        EXPECT_EQ(line, expected) << c.command;
    }
}

const std::string USAGE = "1 {wrong # args: should be ";

TEST(AdmshellOutside, WrongArgumentsAndOddWords) {
    walk({
        {"profile", USAGE + "\"name varName fileName ?mode?\"}"},
        {"profile q", USAGE + "\"name varName fileName ?mode?\"}"},
        {"profile q /nonexistent/q.ini", "1 {cannot open inifile '/nonexistent/q.ini'.}"},
        {"profile q /nonexistent/q.ini w", "1 {cannot open inifile '/nonexistent/q.ini'.}"},
        {"p", USAGE + "keys, sections, read, readall, write, commit, refresh, close}"},
        {"p KEYS s", USAGE + "keys, sections, read, readall, write, commit, refresh, close}"},
        {"p keys -lower", USAGE + "\"keys ?-lower? section ?searchSpec?\"}"},
        {"p keys s a b", USAGE + "\"keys ?-lower? section ?searchSpec?\"}"},
        {"p keys nosuch", "0 {}"},
        {"p sections -lower a b", USAGE + "\"sections ?-lower? ?searchSpec?\"}"},
        {"p read s", USAGE + "\"read section key ?default?\"}"},
        {"p read s k d e", USAGE + "\"read section key ?default?\"}"},
        {"p read {} {}", "1 {cannot find key '' in section ''.}"},
        {"p read s k {}", "0 {}"},
        {"p readall -upper v s", USAGE + "\"readall ?-lower? varName section\"}"},
        {"p readall v", USAGE + "\"readall ?-lower? varName section\"}"},
        {"p readall v nosuch", "1 {cannot find section 'nosuch'.}"},
        {"p write", USAGE + "\"write section ?key ?value??\"}"},
        {"p write s k v x", USAGE + "\"write section ?key ?value??\"}"},
        {"p commit now", USAGE + "\"commit\"}"},
        {"p refresh now", USAGE + "\"refresh\"}"},
        {"p close now", USAGE + "\"close\"}"},
        {"logmsg", USAGE + "?level? message}"},
        {"logmsg 1 2 3", USAGE + "?level? message}"},
        {"logmsg verbose x",
         "1 {invalid logmsg level \"verbose\". should be [ALERT|CRIT|ERR|WARNING|NOTICE|INFO|DEBUG]}"},
        {"logmsg {} x", "1 {invalid logmsg level \"\". should be [ALERT|CRIT|ERR|WARNING|NOTICE|INFO|DEBUG]}"},
        {"logmsg -3 x", "1 {invalid logmsg level \"-3\". should be [ALERT|CRIT|ERR|WARNING|NOTICE|INFO|DEBUG]}"},
        {"logmsg 99999999999999999999 x", "0 {}"},
        {"logmsg debug {%s%n%x}", "0 {}"},
        {"include", USAGE + "\"include fileName\"}"},
        {"include a b", USAGE + "\"include fileName\"}"},
        {"include {}", "1 {unable to include }"},
        {"include nosuch.tcl", "1 {unable to include nosuch.tcl}"},
        {"include /", "1 {unable to include /}"},
        {"fnsearch a", USAGE + "\"fnsearch fileName searchPath ?default?\"}"},
        {"fnsearch a b c d", USAGE + "\"fnsearch fileName searchPath ?default?\"}"},
        {"fnsearch nosuch {} fallback", "0 fallback"},
        {"fnsearch nosuch ::: ", "1 {unable to locate the file nosuch}"},
        {"cryptpw", USAGE + "\"cryptpw string\"}"},
        {"cryptpw a b", USAGE + "\"cryptpw string\"}"},
        {"string length [cryptpw [string repeat \\xff 100000]]", "0 21"},
        {"os", USAGE + "tempname, type, username}"},
        {"os {}", USAGE + "tempname, type, username}"},
        {"os TYPE", USAGE + "tempname, type, username}"},
        {"os username now", "1 {wrong # args: none expected}"},
        {"os tempname now", "1 {wrong # args: none expected}"},
        {"broker", USAGE + "\"broker command\"}"},
        {"broker Version", USAGE + "\"broker command\"}"},
        {"broker killagent", USAGE + "\"broker killagent PID\"}"},
        {"broker killagent 1 2", USAGE + "\"broker killagent PID\"}"},
        {"broker killagent 0", "1 {}"},
        {"broker killagent abc", "1 {}"},
        {"broker killagent {}", "1 {}"},
    });
}

// Names that the file cannot give back as written are refused, so that a
// commit never writes a line the next read takes for another section, key
// or comment; what was written reads back the same after a commit.
TEST(AdmshellOutside, IniNamesThatCannotBeWrittenBack) {
    walk({
        {"p write {s]x} k v", "1 {cannot update '@'.}"},
        {"p write {} k v", "1 {cannot update '@'.}"},
        {"p write { s} k v", "1 {cannot update '@'.}"},
        {"p write s a=b v", "1 {cannot update '@'.}"},
        {"p write s {;k} v", "1 {cannot update '@'.}"},
        {"p write s {[k} v", "1 {cannot update '@'.}"},
        {"p write s {} v", "1 {cannot update '@'.}"},
        {"p write s {k } v", "1 {cannot update '@'.}"},
        {"p write s k \"v\\n\\[x\\]\"", "1 {cannot update '@'.}"},
        {"p write {s t} {k-1.x} {v=w;}", "0 {}"},
        {"p commit", "0 {}"},
        {"p refresh", "0 0"},
        {"p sections", "0 {{s t}}"},
        {"p keys {s t}", "0 k-1.x"},
        {"p read {s t} k-1.x", "0 {v=w;}"},
    });
}

// A commit onto what is not a plain file fails and leaves it in place: a
// character device made like /dev/null (only root may make one).
TEST(AdmshellOutside, CommitNeverReplacesADevice) {
    TempDir dir;
    if (mknod((dir / "null").c_str(), S_IFCHR | 0666, makedev(1, 3)) != 0)
        GTEST_SKIP() << "making a device needs root";
    walk({
        {"profile d " + (dir / "null"), "0 d"},
        {"d write s k v", "0 {}"},
        {"d commit", "1 {commit failed}"},
    });
    struct stat st;
    ASSERT_EQ(stat((dir / "null").c_str(), &st), 0);
    EXPECT_TRUE(S_ISCHR(st.st_mode));
}

// A named pipe without a writer reads as an empty file instead of waiting
// for one for ever.
TEST(AdmshellOutside, ProfileOfAPipeWithoutAWriter) {
    TempDir dir;
    ASSERT_EQ(mkfifo((dir / "pipe").c_str(), 0600), 0);
    walk({
        {"profile f " + (dir / "pipe"), "0 f"},
        {"f sections", "0 {}"},
    });
}

// No broker on the port, and a peer that answers garbage: each call fails
// with its message, and the interpreter goes on.
TEST(AdmshellOutside, BrokerCommandWithoutABroker) {
    int closed_port;
    {
        tooltest::GarbagePeer gone;
        closed_port = gone.port();
    }
    tooltest::GarbagePeer peer;
    ASSERT_NE(peer.port(), 0);
    const std::vector<Case> calls = {
        {"broker connections", "@"}, {"broker version", "@"}, {"broker reinit", "@"}, {"broker killagent 5", "1 {}"},
        {"string length [cryptpw still]", "0 21"},
    };
    for (auto [port, failure] : {std::pair{closed_port, "1 {RPC: Remote system error}"},
                                 std::pair{peer.port(), "1 {RPC: Unable to receive}"}}) {
        SCOPED_TRACE(port);
        std::vector<Case> cases = calls;
        for (Case &c : cases)
            if (c.expected == "@")
                c.expected = failure;
        walk(cases, {"TNVPORTS=60001 " + std::to_string(port)});
    }
    EXPECT_EQ(peer.accepted(), 4);  // killagent asks for the list first
}

}  // namespace
