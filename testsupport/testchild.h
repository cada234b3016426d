// Child processes of a test program. A test that starts a server, an agent
// or a broker must not leave it behind: not when the test returns early on
// a failed assertion, and not when the test program itself is killed (a
// crash, a timeout of the test runner). A survivor holding the runner's
// output pipe keeps the whole run waiting for an end of file that never
// comes.
//
//   fork_child()         fork; the child is killed when the test dies.
//   output_to(path)      in the child: standard input from /dev/null,
//                        standard output and error appended to path.
//   ChildGuard           owns a child pid; kills and reaps it when it goes.
//   adopt_orphans()      makes the test the parent of grandchildren whose own
//                        parent died (agents of a killed broker, a daemon).
//   kill_adopted()       kills and reaps the adopted session leaders.
//   owner_mark()         "TNV_TEST_OWNER=<pid>", for the environment of a
//                        child whose descendants may leave the process tree.
//   sweep_marked_at_exit()  once the test program has gone, however it
//                        ended, every process carrying its mark is killed.
//
// Header-only and system headers only, so any test or test library can use
// it.
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <string>
#include <vector>

namespace tnvtest {

// The child side of fork_child, async-signal-safe. The death signal follows
// the thread that forked, so fork from the test's main thread (or one that
// lives as long as the child should). A parent that died before prctl took
// effect would never send the signal: its pid, recorded before fork, is
// compared with the new parent's.
inline void die_with_parent(pid_t parent)
{
    if (prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || getppid() != parent)
        _exit(127);
}

// fork() for tests: the child dies with the test program.
inline pid_t fork_child()
{
    pid_t parent = getpid();
    pid_t pid = fork();
    if (pid == 0)
        die_with_parent(parent);
    return pid;
}

// In the child after fork (async-signal-safe): nothing it writes reaches
// the test runner's pipe, and a process it daemonises keeps nothing of it.
inline void output_to(const char *path)
{
    int nul = open("/dev/null", O_RDONLY);
    if (nul >= 0 && nul != 0) {
        dup2(nul, 0);
        close(nul);
    }
    int fd = open(path, O_WRONLY | O_CREAT | O_APPEND, 0600);
    if (fd < 0)
        fd = open("/dev/null", O_WRONLY);
    if (fd >= 0) {
        dup2(fd, 1);
        dup2(fd, 2);
        if (fd > 2)
            close(fd);
    }
}

// Kills (SIGKILL unless told otherwise) and reaps; the exit status, 128 +
// signal number after a signal, or -1 when there was nothing to wait for.
inline int kill_and_reap(pid_t pid, int sig = SIGKILL)
{
    if (pid <= 0)
        return -1;
    kill(pid, sig);
    int st = 0;
    pid_t r;
    while ((r = waitpid(pid, &st, 0)) < 0 && errno == EINTR) {
    }
    if (r != pid)
        return -1;
    return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
}

// One child owned by a scope: killed and reaped when the scope ends, so an
// assertion that returns early leaves nothing running.
class ChildGuard {
public:
    ChildGuard() = default;
    explicit ChildGuard(pid_t pid) : pid_(pid) {}
    ~ChildGuard() { stop(); }
    ChildGuard(const ChildGuard &) = delete;
    ChildGuard &operator=(const ChildGuard &) = delete;
    ChildGuard(ChildGuard &&o) noexcept : pid_(o.release()) {}
    ChildGuard &operator=(ChildGuard &&o) noexcept
    {
        if (this != &o) {
            stop();
            pid_ = o.release();
        }
        return *this;
    }
    pid_t pid() const { return pid_; }
    // The child is someone else's to reap now (it was waited for).
    pid_t release()
    {
        pid_t p = pid_;
        pid_ = -1;
        return p;
    }
    int stop(int sig = SIGKILL) { return kill_and_reap(release(), sig); }

private:
    pid_t pid_ = -1;
};

// Orphaned descendants are re-parented to the test program instead of to
// init, where kill_adopted can find them. Stays set for the process's life.
inline void adopt_orphans() { prctl(PR_SET_CHILD_SUBREAPER, 1); }

// The direct children of this process, of every thread.
inline std::vector<pid_t> children()
{
    std::vector<pid_t> out;
    DIR *d = opendir("/proc/self/task");
    if (!d)
        return out;
    while (dirent *e = readdir(d)) {
        if (e->d_name[0] == '.')
            continue;
        std::ifstream in(std::string("/proc/self/task/") + e->d_name + "/children");
        pid_t p;
        while (in >> p)
            out.push_back(p);
    }
    closedir(d);
    return out;
}

// Kills and reaps every child that leads its own session and is not among
// keep: a test forks its own children into its session, so these are the
// adopted ones (a broker's agents, a daemon) whose parent is gone.
inline void kill_adopted(const std::vector<pid_t> &keep = {})
{
    for (pid_t p : children()) {
        bool kept = false;
        for (pid_t k : keep)
            kept = kept || k == p;
        if (!kept && getsid(p) == p)
            kill_and_reap(p);
    }
}

// A broker hands its environment to its agents, and they lead sessions of
// their own: when the test program is killed the broker dies with it, but
// its agents are nobody's children any more. The mark in their environment
// is what finds them.
inline std::string owner_mark() { return "TNV_TEST_OWNER=" + std::to_string(getpid()); }

// Starts (once per test program) a small shell that waits for the program to
// go and then kills every process whose environment carries its mark. It
// keeps no descriptor of the test, so it never holds the runner's pipe, and
// waits on the process, not on the thread that started it.
inline void sweep_marked_at_exit()
{
    static const pid_t sweeper = [] {
        std::string owner = std::to_string(getpid());
        pid_t pid = fork();
        if (pid == 0) {
            output_to("/dev/null");
            close_range(3, ~0U, 0);
            static const char script[] =
                "while kill -0 \"$1\" 2>/dev/null; do sleep 1; done; "
                "for f in $(grep -lzx \"TNV_TEST_OWNER=$1\" /proc/[0-9]*/environ 2>/dev/null); do "
                "p=${f#/proc/}; kill -9 \"${p%/environ}\" 2>/dev/null; done";
            execl("/bin/sh", "sh", "-c", script, "sh", owner.c_str(), static_cast<char *>(nullptr));
            _exit(127);
        }
        return pid;
    }();
    (void)sweeper;
}

}  // namespace tnvtest
