// Agent processes: the listening socket of a new agent, starting on-demand
// agents and persistent services, signalling them, and the child-death
// event that reaps them.
//
// Everything a start needs (the executable path, the argument vector built
// word by word, the environment vector, the account with its groups) is
// made in the parent before fork; the child only resets its signals and
// makes async-signal-safe calls. A failing step in the child is reported
// back over a close-on-exec status pipe and logged by the parent, which then
// reaps the child itself, so a failed start never leaves a process behind.
//
// Ownership: proc_start returns plain numbers; the argument and environment
// vectors are the module's and freed before it returns.
// Threads: main thread only; the SIGCHLD handler writes one byte to the
// child event.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

#include "broker/auth.h"
#include "broker/rulebook/rulebook.h"
#include "tnvnet/vsa.h"

namespace tnv {

// A listening socket for a new agent within PortLow..PortHigh, or -1.
int get_child_port(uint32_t protocol, vsaddr *addr);

// Starts an on-demand agent of program running as user (NULL: the broker's
// own user). 0 with the agent's ports and pid, or -1 (logged).
int proc_start(const server_program *program, uint16_t *tcpport, uint16_t *spxport, char *dntport,
               pid_t *pid, const auth_user *user);
// Starts a persistent service; 0 with its pid, or -1.
int persistent_start(const server_program *program, pid_t *pid, const auth_user *user);

void proc_stop(pid_t pid);
void proc_kill(pid_t pid);

// Child-death handling: the SIGCHLD handler and the reaper event.
int proc_init(void);
void proc_done(void);
// Collects every finished child without blocking and reports each to
// dbserver_died.
void proc_reap(void);

// The pieces of a start, exposed for tests of the vectors: the argument
// vector of an agent (section name, "+debug" in debug mode, the CommandLine
// words, "+internal" and internal) and its environment (the current one,
// then TNV_OPSYS_LOGIN for OpsysLogin programs, then the program's
// environment section in order, an empty value removing the variable, then
// TNVPORTS when tnvports is given).
std::vector<std::string> proc_build_argv(const server_program *program, const char *internal);
std::vector<std::string> proc_build_env(const server_program *program, int opsys_login,
                                        const char *tnvports);

}  // namespace tnv
