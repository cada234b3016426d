// admshell as a real program: scripts run under a link's name, the profile
// commands on real ini files, logmsg, cryptpw against known answers, os,
// include along TCLINCLUDE, [incr Tcl], and the broker command against a
// live broker with the stand-in agent.
#include "broker/tests/brokerrun.h"

#include <pwd.h>
#include <sys/stat.h>

#include <memory>

#include "tools/admshell/admshell.h"
#include "tools/common/tests/procrun.h"

using tnvtest::BrokerClient;
using tnvtest::BrokerRun;
using tnvtest::contains;
using tooltest::TempDir;
using Result = tooltest::Run;

namespace {

// Runs a script file with admshell under its own name.
Result tcl(const TempDir &dir, const std::string &script, std::vector<std::string> env = {}) {
    // The child's working directory is dir, so scripts can use relative names such as a.ini. A
    // second call with the same dir overwrites script.tcl, which is fine because the run before it
    // has ended.
    tooltest::write_file(dir / "script.tcl", script);
    return tooltest::run({ADMSHELL_PATH, dir / "script.tcl"}, env, "", dir.path());
}

// The name admshell is started under picks the script: bin/myscript runs bin/myscript.tcl, and
// other.sh looks for other.tcl.
TEST(Admshell, ScriptRunsUnderALinkName) {
    TempDir dir;
    ASSERT_EQ(mkdir((dir / "bin").c_str(), 0755), 0);
    ASSERT_EQ(symlink(ADMSHELL_PATH, (dir / "bin/myscript").c_str()), 0);
    tooltest::write_file(dir / "bin/myscript.tcl",
                         "puts \"argv0=$argv0 argc=$argc argv=$argv interactive=$tcl_interactive\"\n"
                         "puts [cryptpw x]\n");
    // Tcl's argv is a list, so the single argument "b c" shows up in braces and argc is 2. The
    // cryptpw line that follows is not part of this text, so the checks below compare only the
    // start of the output.
    const std::string expected = "argv0=" + (dir / "bin/myscript") + " argc=2 argv=a {b c} interactive=0\n";
    // Started by its path.
    Result r = tooltest::run({dir / "bin/myscript", "a", "b c"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out.rfind(expected, 0), 0u) << r.out;
    // Found along PATH from another directory: the script next to the link
    // is run, not one in the current directory.
    tooltest::write_file(dir / "myscript.tcl", "puts wrong\n");
    // The empty entry between the two colons of PATH means the current directory, here dir, which
    // holds a decoy myscript.tcl but no program myscript. The search therefore goes on to bin, and
    // argv0 must come out as the full path there although the program was started by its bare
    // name.
    r = tooltest::run({"myscript", "a", "b c"}, {"PATH=/nonexistent::" + (dir / "bin") + ":/usr/bin:/bin"}, "",
                      dir.path());
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out.rfind(expected, 0), 0u) << r.out;

    // A script that fails, and a link without a script.
    tooltest::write_file(dir / "bin/myscript.tcl", "puts before\nerror {went wrong}\n");
    // What the script printed before the error still reaches standard output; the error itself
    // goes to standard error and makes the exit status 1.
    r = tooltest::run({dir / "bin/myscript"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "before\n");
    EXPECT_EQ(r.err, "script error: went wrong\ninstallation failed\n");
    ASSERT_EQ(symlink(ADMSHELL_PATH, (dir / "bin/other.sh").c_str()), 0);
    r = tooltest::run({dir / "bin/other.sh"});
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(contains(r.err, "script error: couldn't read file \"" + (dir / "bin/other.tcl") + "\"")) << r.err;
}

TEST(Admshell, ProfileSubcommands) {
    TempDir dir;
    // The file mixes spacings, a trailing comment and an indented line after Key2, so the
    // comparison after the commit shows what a rewrite keeps. Key2=Two comes back as "Key2 = Two"
    // though nobody wrote to it, the indented line stays, New lands before the blank line that
    // ends its section, and Second keeps its header after losing its only key.
    tooltest::write_file(dir / "a.ini",
                         "; top comment\n[First]\nKey1 = one   ; note\nKey2=Two\n  continued\nkey3 = Three\n\n"
                         "[Second]\nalpha=A\n");
    // The readall call must empty the array first: stale is missing from the names printed. Its
    // -lower changes the values (Two becomes two) and leaves the key names alone, whereas keys
    // -lower changes the names. Writing alpha without a value deletes it. The first refresh
    // answers 0 because the script's own commit is no outside change. The wait of 1100 ms puts the
    // append into a later second, so even a file time in whole seconds differs, and the second
    // refresh answers 1 and makes the added key readable.
    Result r = tcl(dir, R"TCL(
profile p a.ini
puts [p sections]
puts [p sections -lower f*]
puts [p keys First]
puts [p keys -lower First k*]
puts "<[p keys Missing]>"
puts [p read First Key2]
puts [p read First nokey dflt]
catch {p read First nokey} e; puts $e
set arr(stale) 1
p readall -lower arr First
puts "[lsort [array names arr]] $arr(Key2)"
catch {p readall arr Nope} e; puts $e
catch {p readall -upper arr First} e; puts $e
p write First Key1 uno
p write First New new
p write Second alpha
p write Third x 3
p commit
puts [p refresh]
after 1100
set f [open a.ini a]; puts $f "added = 1"; close $f
puts [p refresh]
puts [p read Third added]
catch {p bogus} e; puts $e
catch {p} e; puts $e
catch {p keys} e; puts $e
catch {p sections -lower a b} e; puts $e
catch {p read x} e; puts $e
catch {p write} e; puts $e
catch {p commit now} e; puts $e
catch {p refresh now} e; puts $e
catch {p close now} e; puts $e
p close
catch {p sections} e; puts $e
catch {profile q /nonexistent/x.ini} e; puts $e
puts [profile q new.ini w]
puts "<[q sections]>"
catch {profile} e; puts $e
)TCL");
    EXPECT_EQ(r.status, 0) << r.err;
    // One line for each puts, in script order. The line "Key1 Key2 key3 two" is three array names
    // followed by the value of arr(Key2). After close the command p itself is gone, so Tcl answers
    // with its own "invalid command name".
    EXPECT_EQ(r.out,
              "First Second\n"
              "first\n"
              "Key1 Key2 key3\n"
              "key1 key2 key3\n"
              "<>\n"
              "Two\n"
              "dflt\n"
              "cannot find key 'nokey' in section 'First'.\n"
              "Key1 Key2 key3 two\n"
              "cannot find section 'Nope'.\n"
              "wrong # args: should be \"readall ?-lower? varName section\"\n"
              "0\n"
              "1\n"
              "1\n"
              "wrong # args: should be keys, sections, read, readall, write, commit, refresh, close\n"
              "wrong # args: should be keys, sections, read, readall, write, commit, refresh, close\n"
              "wrong # args: should be \"keys ?-lower? section ?searchSpec?\"\n"
              "wrong # args: should be \"sections ?-lower? ?searchSpec?\"\n"
              "wrong # args: should be \"read section key ?default?\"\n"
              "wrong # args: should be \"write section ?key ?value??\"\n"
              "wrong # args: should be \"commit\"\n"
              "wrong # args: should be \"refresh\"\n"
              "wrong # args: should be \"close\"\n"
              "invalid command name \"p\"\n"
              "cannot open inifile '/nonexistent/x.ini'.\n"
              "q\n"
              "<>\n"
              "wrong # args: should be \"name varName fileName ?mode?\"\n");
    // The commit kept the comments and the rest of the layout.
    EXPECT_EQ(tooltest::read_file(dir / "a.ini"),
              "; top comment\n[First]\nKey1 = uno\t; note\nKey2 = Two\n  continued\nkey3 = Three\nNew  = new\n\n"
              "[Second]\n\n[Third]\nx = 3\nadded = 1\n");
    // Opened with mode w but never written to or committed, so it holds no text.
    EXPECT_TRUE(tooltest::read_file(dir / "new.ini").empty());
}

TEST(Admshell, ProfileCommitThatFailsSaysSo) {
    // The file's directory is gone by the time of the commit (root may
    // write anywhere else).
    TempDir dir;
    ASSERT_EQ(mkdir((dir / "sub").c_str(), 0755), 0);
    tooltest::write_file(dir / "sub/a.ini", "[S]\nk=v\n");
    // The profile is read before its folder is deleted, so only the commit can fail. The read
    // afterwards still gives w: a failed commit keeps the changes in memory.
    Result r = tcl(dir, "profile p sub/a.ini\nfile delete -force sub\np write S k w\n"
                        "puts [catch {p commit} e]\nputs $e\nputs [p read S k]\n");
    EXPECT_EQ(r.out, "1\ncommit failed\nw\n") << r.err;
}

TEST(Admshell, LogmsgLevels) {
    TempDir dir;
    // With one argument the whole of it is the message; with two the first is the level, as a name
    // in either case or as a number. An unknown name is an error and logs nothing.
    Result r = tcl(dir, R"TCL(
logmsg "plain"
logmsg ERR "an error"
logmsg warning "a warning"
logmsg 9 "level nine"
puts [catch {logmsg verbose x} e]; puts $e
puts [catch {logmsg} e]; puts $e
puts [catch {logmsg a b c} e]; puts $e
)TCL");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out,
              "1\ninvalid logmsg level \"verbose\". should be [ALERT|CRIT|ERR|WARNING|NOTICE|INFO|DEBUG]\n"
              "1\nwrong # args: should be ?level? message\n1\nwrong # args: should be ?level? message\n");
    // The messages arrive on standard error without their level, and the caught errors went to
    // standard output, so the two streams can be compared apart.
    EXPECT_EQ(r.err, "plain\nan error\na warning\nlevel nine\n");
}

TEST(Admshell, CryptpwKnownAnswers) {
    // Worked out from the algorithm by tests/data/cryptpw_answers.py.
    const std::pair<std::string, std::string> answers[] = {
        {"", "psKCbqPTL9YFC.ohEeYOR"},      {"?", "psKCbqPTL9YFC.ohEeYOR"},
        {"a", "AyklN3v/c2KGdcLNJro68"},     {"hello", "efIAGTVmCF5n5sth7QuC/"},
        {"secret", "DcVKLD2GPSCWyoio0C5UA"}, {"Admin 42", "MGLBV3zj0NIX8fW60gWrE"},
        {"wardenkeeper", "HkagIR0YxV9ZfPd.j4lvF"}, {"\xc3\xbf\xc3\xa9", "rnnf9B6ohZIWp766gSHvb"},
        {std::string(300, 'x'), "0bVyxEG3LDcdxueWrj92a"},
    };
    std::string script = "fconfigure stdout -encoding utf-8\n";
    // The braces keep "Admin 42" one word and turn the empty password into an empty argument
    // instead of none. A new password with an unbalanced brace would break the script here.
    for (auto &a : answers)
        script += "puts [cryptpw {" + a.first + "}]\n";
    script += "puts [catch {cryptpw} e]; puts $e\n";
    TempDir dir;
    tooltest::write_file(dir / "script.tcl", script);
    // Tcl takes the encoding of a script file from the locale, so a UTF-8 one is needed for the
    // non-ASCII password to be read as the characters it was written as.
    Result r = tooltest::run({ADMSHELL_PATH, dir / "script.tcl"}, {"LANG=C.UTF-8", "LC_ALL=C.UTF-8"});
    std::string expected;
    for (auto &a : answers)
        expected += a.second + "\n";
    expected += "1\nwrong # args: should be \"cryptpw string\"\n";
    EXPECT_EQ(r.out, expected) << r.err;
}

TEST(Admshell, OsCommand) {
    TempDir dir;
    // TMPDIR points into the scratch folder, so the files that tempname leaves behind, two of them
    // here, vanish with it. The second call must give another name while the first file still
    // exists.
    Result r = tcl(dir, R"TCL(
puts [os type]
puts [os username]
set t [os tempname]
puts [string match $env(TMPDIR)/tnvcfg* $t]
puts [file exists $t]
puts [file attributes $t -permissions]
puts [expr {$t ne [os tempname]}]
puts [catch {os type extra} e]; puts $e
puts [catch {os} e]; puts $e
puts [catch {os frob} e]; puts $e
)TCL",
                   {"TMPDIR=" + dir.path()});
    EXPECT_EQ(r.status, 0) << r.err;
    // The same lookup by user id as the expected answer, with "unknown" for an id that has no
    // passwd entry.
    struct passwd *pw = getpwuid(getuid());
    EXPECT_EQ(r.out, std::string("linux\n") + (pw ? pw->pw_name : "unknown") +
                         "\n1\n1\n00600\n1\n1\nwrong # args: none expected\n1\nwrong # args: should be tempname, "
                         "type, username\n1\nwrong # args: should be tempname, type, username\n");
}

TEST(Admshell, IncludeAndFnsearch) {
    TempDir dir;
    ASSERT_EQ(mkdir((dir / "lib1").c_str(), 0755), 0);
    ASSERT_EQ(mkdir((dir / "lib2").c_str(), 0755), 0);
    // The helper in lib2 includes a file that is only in lib1, so a nested include has to search
    // all of TCLINCLUDE again, not just the folder of the including file. Its last command sets
    // done to 1, and that result is what include returns and the script prints.
    tooltest::write_file(dir / "lib2/helpers.tcl", "proc twice {x} { return $x$x }\ninclude more.tcl\nset done 1\n");
    tooltest::write_file(dir / "lib1/more.tcl", "set more yes\n");
    Result r = tcl(dir, R"TCL(
puts [include helpers.tcl]
puts "[twice ab] $more"
puts [catch {include nothere.tcl} e]; puts $e
puts [catch {include} e]; puts $e
puts [fnsearch more.tcl lib2:lib1]
puts [fnsearch none.tcl lib2:lib1 fallback]
puts [catch {fnsearch none.tcl lib2} e]; puts $e
puts [catch {fnsearch x} e]; puts $e
puts [itcl::class Counter { variable n 0; method incr {} { return [::incr n] } }]
Counter c
c incr
puts [c incr]
)TCL",
                   {"TCLINCLUDE=" + (dir / "lib1") + ":" + (dir / "lib2")});
    EXPECT_EQ(r.status, 0) << r.err;
    // The search path given to fnsearch was relative, and so is its answer, lib1/more.tcl. The
    // empty line near the end is the result of itcl::class, and 2 is the counter after its second
    // incr.
    EXPECT_EQ(r.out, "1\nabab yes\n1\nunable to include nothere.tcl\n1\nwrong # args: should be \"include fileName\"\n"
                     "lib1/more.tcl\nfallback\n1\nunable to locate the file none.tcl\n1\n"
                     "wrong # args: should be \"fnsearch fileName searchPath ?default?\"\n\n2\n");
}

TEST(Admshell, EmbeddingEntryRunsAScriptInItsOwnInterpreter) {
    // This test uses Tcl inside the test process instead of starting admshell, so the library has
    // to be initialised here before the first interpreter is made.
    Tcl_FindExecutable(nullptr);
    TempDir dir;
    std::string out = dir / "out.txt";
    EXPECT_EQ(execute_tcl("page", nullptr, ("set f [open " + out + " w]; puts $f [cryptpw a]; close $f").c_str()), 0);
    EXPECT_EQ(tooltest::read_file(out), "AyklN3v/c2KGdcLNJro68\n");
    // Started only now, so that the captured text belongs to the failing script alone.
    testing::internal::CaptureStderr();
    EXPECT_EQ(execute_tcl("page", nullptr, "set x 1\nerror boom"), -1);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "script error on page(2): boom\n");
}

// The broker command against a live broker.
class AdmshellBroker : public ::testing::Test {
public:
    // TestBody is pure virtual in the gtest base class. The empty body lets AdmshellReinit create
    // this fixture as an ordinary object; each TEST_F overrides it with its own.
    void TestBody() override {}
    BrokerRun b;
    TempDir dir;
    // Keeps the clients, and with them their connections, until the test ends. Members are
    // destroyed in reverse order, so the clients go before the broker b does.
    std::vector<std::unique_ptr<BrokerClient>> clients;

    void start(const std::string &security = "", const std::string &more = "") {
        b.write_rulebook(b.standard("[Mapping Rules]\n*:*:*:*:*:*:* = accept Agent\n\n" +
                                        tnvtest::agent_section("Agent") + more,
                                    security));
        ASSERT_TRUE(b.start({"+loglevel", "7"})) << b.stderr_text();
    }
    // TNVPORTS holds the UDP port first, then the TCP port. Without a config the entry is the bare
    // word TNVCONFIG, which put_env takes as an order to unset the variable, so one inherited from
    // the caller cannot slip in.
    std::vector<std::string> env(bool with_config = true) const {
        std::vector<std::string> e = {"TNVPORTS=" + std::to_string(b.udp_port()) + " " + std::to_string(b.tcp_port())};
        e.push_back(with_config ? "TNVCONFIG=" + b.rulebook() : "TNVCONFIG");
        return e;
    }
    // Maps a new client as the given user. The rpc field tells whether the call itself went
    // through, status whether the broker granted it, so both must be 0.
    void connect(const char *user) {
        clients.push_back(std::make_unique<BrokerClient>(tnv::VSA_PROTO_TCP, b.tcp_port()));
        BrokerClient::Map m;
        m.user = user;
        auto r = clients.back()->map(m);
        ASSERT_EQ(r.rpc, 0);
        ASSERT_EQ(r.status, 0) << r.message;
    }
    Result run(const std::string &script, bool with_config = true) { return tcl(dir, script, env(with_config)); }
};

TEST_F(AdmshellBroker, ConnectionsVersionAndUsage) {
    // No client has mapped yet, so the first list of connections must be empty.
    start();
    Result r = run(R"TCL(
puts "<[broker connections]>"
puts [string match "Tarnvale Request Broker\nVersion *" [broker version]]
puts [catch {broker} e]; puts $e
puts [catch {broker frob} e]; puts $e
puts [catch {broker killagent} e]; puts $e
puts [catch {broker killagent 1 2} e]; puts $e
)TCL");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "<>\n1\n1\nwrong # args: should be \"broker command\"\n1\nwrong # args: should be \"broker "
                     "command\"\n1\nwrong # args: should be \"broker killagent PID\"\n1\nwrong # args: should be "
                     "\"broker killagent PID\"\n");

    connect("alice");
    connect("bob");
    std::vector<BrokerClient::Agent> agents;
    // The expected lines are built from the broker's own answer, since process ids and connection
    // ids differ from run to run.
    ASSERT_EQ(clients.front()->getinfo(tnv::MAPSV_INFO_AGENTS | tnv::MAPSV_INFO_CONNS, &agents), 0);
    ASSERT_FALSE(agents.empty());
    // Prints the length of each entry and then selected elements; elements 2 and 7 are left out.
    // With pid 4711 and connection id 2, bob's line would be "9|4711|odbc|linux|app|db1|bob|2".
    r = run("foreach c [broker connections] { puts [llength $c]|[lindex $c 0]|[lindex $c 1]|[lindex $c 3]|"
            "[lindex $c 4]|[lindex $c 5]|[lindex $c 6]|[lindex $c 8] }\n");
    EXPECT_EQ(r.status, 0) << r.err;
    std::string expected;
    for (auto &a : agents)
        for (size_t i = 0; i < a.conn_ids.size(); i++) {
            // The user is a field between bars in the connection text. Only alice and bob are
            // connected, so whatever is not bob is alice.
            std::string user = contains(a.conn_text[i], "|bob|") ? "bob" : "alice";
            expected += "9|" + std::to_string(a.pid) + "|odbc|linux|app|db1|" + user + "|" +
                        std::to_string(a.conn_ids[i]) + "\n";
        }
    // The order is compared as well: agents as the broker lists them, and within each agent its
    // connections in order.
    EXPECT_EQ(r.out, expected);
}

TEST_F(AdmshellBroker, KillagentDropsTheConnection) {
    start();
    connect("alice");
    std::vector<BrokerClient::Agent> agents;
    ASSERT_EQ(clients.front()->getinfo(tnv::MAPSV_INFO_AGENTS | tnv::MAPSV_INFO_CONNS, &agents), 0);
    ASSERT_EQ(agents.size(), 1u);
    ASSERT_EQ(agents[0].conn_ids.size(), 1u);
    // killagent takes this connection id, although its usage text calls the argument PID.
    uint32_t id = agents[0].conn_ids[0];
    // 0 and abc are refused as numbers, while 7777 is a proper number that no connection has. In
    // all three cases the Tcl result stays empty and the reason goes to standard error.
    Result r = run(R"TCL(
foreach arg {0 abc 7777} { puts "[catch {broker killagent $arg} e]<$e>" }
)TCL");
    EXPECT_EQ(r.out, "1<>\n1<>\n1<>\n");
    EXPECT_TRUE(contains(r.err, "Invalid number '0'\nkill_database_agent (self, 0) returned -1\n")) << r.err;
    EXPECT_TRUE(contains(r.err, "Invalid number 'abc'\n")) << r.err;
    EXPECT_TRUE(contains(r.err, "There is no connection with connid 7777 running.\n")) << r.err;

    r = run("puts \"[catch {broker killagent " + std::to_string(id) + "} e]<$e>\"\n");
    EXPECT_EQ(r.out, "0<>\n") << r.err;
    // The probe asks for the list without ever mapping, so it adds no connection of its own that
    // would keep the list from emptying.
    BrokerClient probe(tnv::VSA_PROTO_TCP, b.tcp_port());
    // The command may return before the broker's list has changed, so the list is polled. Either
    // form counts as done: no agent at all, or a first agent without connections.
    EXPECT_TRUE(tnvtest::wait_for([&] {
        std::vector<BrokerClient::Agent> now;
        probe.getinfo(tnv::MAPSV_INFO_AGENTS | tnv::MAPSV_INFO_CONNS, &now);
        return now.empty() || now[0].conn_ids.empty();
    }));
}

// Broker and admshell must agree on the requester name. With neither side configured both use the
// default and the reload works; when the broker expects keeper2 but admshell has no TNVCONFIG to
// learn that from, it is refused.
TEST(AdmshellReinit, UsesTheBrokersRequesterSetting) {
    // Nobody passes the [Security] checks: only the requester name that the
    // broker's ReinitRequester setting names lets a reload through.
    const std::string refused = "1<You are not authorized to initiate shutdown>\n";
    struct Case {
        const char *name;
        std::string setting;  // [Security] line of the broker's rulebook
        bool with_config;     // TNVCONFIG names that rulebook
        std::string out;
    } cases[] = {
        {"default name", "", false, "0<>\n"},
        {"setting read from TNVCONFIG", "ReinitRequester=keeper2\n", true, "0<>\n"},
        {"setting unknown without TNVCONFIG", "ReinitRequester=keeper2\n", false, refused},
        {"shortcut turned off", "ReinitRequester=\n", true, refused},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // A fixture made by hand gives each case its own broker and rulebook, both gone at the end
        // of the pass.
        AdmshellBroker t;
        t.start("StartupBy=.*\n" + c.setting);
        Result r = t.run("puts \"[catch {broker reinit} e]<$e>\"\n", c.with_config);
        EXPECT_EQ(r.out, c.out) << r.err;
        // A refusal shows up twice, as the Tcl result compared above and as a message on standard
        // error.
        if (c.out == refused) {
            EXPECT_TRUE(contains(r.err, "Unable to perform a reconfiguration (You are not authorized")) << r.err;
        }
    }
}

TEST(AdmshellReinit, UnreachableBroker) {
    // The object is needed only for a TCP port number on which no broker was started.
    BrokerRun b;  // never started
    TempDir dir;
    Result r = tcl(dir, "puts \"[catch {broker connections} e]<$e>\"\n",
                   {"TNVPORTS=1 " + std::to_string(b.tcp_port())});
    EXPECT_EQ(r.out, "1<RPC: Remote system error>\n") << r.err;
    // The port is joined to the address with a dot, as in 127.0.0.1.4000 for port 4000.
    EXPECT_TRUE(contains(r.err, "unable to contact tnvrqb on 127.0.0.1." + std::to_string(b.tcp_port()))) << r.err;
}

}  // namespace
