// Logging from several threads: whole lines, and a forked child that logs
// while other threads of its parent were logging.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "foundation/tnvlog.h"
#include "testsupport/testchild.h"

using namespace tnv;

TEST(LogThreads, LinesStayWhole) {
    char tmpl[] = "/tmp/tnvlogmtXXXXXX";
    int fd = mkstemp(tmpl);
    ASSERT_GE(fd, 0);
    close(fd);
    log_target *t = log_open_file(tmpl, 7, ~0u, 0x1E);
    // A second target sharing the stream's writes doubles the interleaving chances.
    FILE *again = fopen(tmpl, "a");
    log_target *t2 = log_open_fp(again, 7, ~0u, 0x04);
    ASSERT_NE(t, nullptr);
    const int threads = 8, per = 1000;
    std::vector<std::thread> pool;
    for (int i = 0; i < threads; i++)
        pool.emplace_back([i] {
            for (int k = 0; k < per; k++) logit(6, "worker", i, "thread %d line %d %s", i, k, "padding-padding-padding");
        });
    for (auto &th : pool) th.join();
    log_close(t);
    log_close(t2);
    FILE *f = fopen(tmpl, "r");
    char line[2048];
    std::map<int, int> next;
    int count = 0;
    while (fgets(line, sizeof line, f)) {
        int ti, k;
        const char *body = strstr(line, "thread ");
        ASSERT_NE(body, nullptr) << line;
        ASSERT_EQ(sscanf(body, "thread %d line %d padding-padding-padding\n", &ti, &k), 2) << line;
        ASSERT_EQ(line[strlen(line) - 1], '\n');
        count++;
    }
    fclose(f);
    EXPECT_EQ(count, 2 * threads * per);
    unlink(tmpl);
}

TEST(LogThreads, ForkedChildCanLog) {
    int pipefd[2];
    ASSERT_EQ(pipe(pipefd), 0);
    FILE *w = fdopen(pipefd[1], "w");
    log_target *t = log_open_fp(w, 7, ~0u, 0);
    std::atomic<bool> stop{false};
    std::vector<std::thread> pool;
    for (int i = 0; i < 3; i++)
        pool.emplace_back([&] {
            while (!stop) logit(7, "busy", 1, "noise");
        });
    // Drain the pipe so that writers never block.
    std::thread reader([&] {
        char buf[4096];
        while (read(pipefd[0], buf, sizeof buf) > 0) {
        }
    });
    for (int i = 0; i < 30; i++) {
        pid_t pid = tnvtest::fork_child();
        if (pid == 0) {
            alarm(10);  // a deadlocked child fails the test instead of hanging it
            logit(3, "child", 1, "child %d", i);
            _exit(0);
        }
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        ASSERT_TRUE(WIFEXITED(status)) << "child " << i << " did not exit (deadlock?)";
        EXPECT_EQ(WEXITSTATUS(status), 0);
    }
    stop = true;
    for (auto &th : pool) th.join();
    log_close(t);
    reader.join();
    close(pipefd[0]);
}
