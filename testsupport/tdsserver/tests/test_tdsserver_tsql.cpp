// The tdstestserver program as a child process: it reports the port it
// picked, serves FreeTDS's tsql at two TDS versions, records requests to its
// log file and honours a fault given on its command line.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

#include "testsupport/testchild.h"

namespace {

class ChildServer {
 public:
  explicit ChildServer(const std::vector<std::string>& extra) {
    char tmpl[] = "/tmp/tnvtsql.XXXXXX";
    dir = mkdtemp(tmpl);
    int out[2];
    if (pipe(out) != 0) return;
    std::string errpath = dir + "/stderr.txt";
    pid = tnvtest::fork_child();
    if (pid == 0) {
      tnvtest::output_to(errpath.c_str());
      dup2(out[1], 1);
      close(out[0]);
      close(out[1]);
      std::vector<std::string> args = {TDSTESTSERVER, "-p", "0", "-d", dir, "-l", dir + "/requests.log",
                                       "-u", "sa:secret", "-D", "demo db"};
      for (std::string a : extra) {
        size_t at = a.find("@DIR@");
        if (at != std::string::npos) a.replace(at, 5, dir);
        args.push_back(a);
      }
      std::vector<char*> argv;
      for (auto& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      execv(argv[0], argv.data());
      _exit(127);
    }
    close(out[1]);
    FILE* f = fdopen(out[0], "r");
    char line[64] = {0};
    if (f && fgets(line, sizeof line, f)) sscanf(line, "port %d", &port);
    if (f) fclose(f);
    std::ofstream conf(dir + "/freetds.conf");
    conf << "[global]\n\tclient charset = UTF-8\n";
    for (const char* v : {"5.0", "7.4"})
      conf << "[v" << v << "]\n\thost = 127.0.0.1\n\tport = " << port << "\n\ttds version = " << v << "\n";
  }
  ~ChildServer() {
    tnvtest::kill_and_reap(pid, SIGTERM);
    std::string cmd = "rm -rf '" + dir + "'";
    if (system(cmd.c_str()) != 0) fprintf(stderr, "cannot remove %s\n", dir.c_str());
  }
  // Runs tsql with the given input and returns what it printed.
  std::string tsql(const std::string& version, const std::string& input) {
    std::string in = dir + "/in.sql";
    std::ofstream(in) << input;
    std::string cmd = "FREETDSCONF='" + dir + "/freetds.conf' timeout 20 tsql -S v" + version +
                      " -U sa -P secret < '" + in + "' 2>&1";
    FILE* p = popen(cmd.c_str(), "r");
    std::string out;
    char buf[4096];
    size_t n;
    while (p && (n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    if (p) pclose(p);
    return out;
  }
  std::string dir;
  pid_t pid = -1;
  int port = 0;
};

TEST(TdsTestServerProgram, ServesTsqlAtTwoVersions) {
  ChildServer s({"--fail", "select 99=8180"});
  ASSERT_GT(s.port, 0);
  for (const char* v : {"7.4", "5.0"}) {
    std::string out = s.tsql(v, "select 40 + 2 as answer, 'h\xc3\xa9' as t\ngo\nuse [demo db]\ngo\nselect db_name()\ngo\n");
    EXPECT_NE(out.find("answer"), std::string::npos) << out;
    EXPECT_NE(out.find("42\th\xc3\xa9"), std::string::npos) << out;
    EXPECT_NE(out.find("demo db"), std::string::npos) << out;
  }
  std::string out = s.tsql("7.4", "select 99\ngo\nselect 100\ngo\n");
  EXPECT_NE(out.find("Msg 8180"), std::string::npos) << out;
  EXPECT_NE(out.find("100"), std::string::npos) << out;
  std::ifstream log(s.dir + "/requests.log");
  std::stringstream all;
  all << log.rdbuf();
  EXPECT_NE(all.str().find("\"kind\":\"batch\",\"text\":\"select 40 + 2 as answer, 'h\xc3\xa9' as t\\n\""),
            std::string::npos)
      << all.str();
}

// One database file in place of a folder, and a version list that leaves
// out 5.0.
TEST(TdsTestServerProgram, ServesOneFileAtTheListedVersions) {
  ChildServer s({"-d", "@DIR@/one.sqlite", "-V", "7.1,7.4", "--default-db", "demo"});
  ASSERT_GT(s.port, 0);
  std::string out = s.tsql("7.4", "create table t1 (a int not null)\ngo\ninsert t1 values (5)\ngo\n"
                                  "select a * 2 as doubled, db_name() from t1\ngo\n");
  EXPECT_NE(out.find("10\tdemo"), std::string::npos) << out;
  EXPECT_EQ(access((s.dir + "/one.sqlite").c_str(), F_OK), 0);
  out = s.tsql("5.0", "select 1\ngo\n");
  EXPECT_EQ(out.find("doubled"), std::string::npos);
  EXPECT_NE(out.find("There was a problem connecting to the server"), std::string::npos) << out;
}

TEST(TdsTestServerProgram, RefusesBadOptions) {
  std::string cmd = std::string(TDSTESTSERVER) + " --identity nosuch >/dev/null 2>&1";
  int st = system(cmd.c_str());
  EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 2);
  cmd = std::string(TDSTESTSERVER) + " --port 99999 >/dev/null 2>&1";
  st = system(cmd.c_str());
  EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 2);
}

}  // namespace
