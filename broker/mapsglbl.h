// The broker daemon's process state and its life: options, the [Request
// Broker] section, the log, the listeners of program 300272 version 1,
// signals through a self-pipe event, reload of the rulebook and the orderly
// end.
//
// Ownership: every global here belongs to the broker's main thread and lives
// until terminate. Paths (f_logfile, f_config) point into the argument vector
// or the rulebook path string, which live as long as the process; f_homedir
// and rulebook_path are heap copies kept for the process's life.
//
// Threads: main thread only. The signal handlers installed here write one
// byte to a self-pipe and do nothing else.
#pragma once

#include <cstdint>
#include <string>

#include "datamodel/handles.h"
#include "foundation/tnvlog.h"
#include "tnvnet/bsd/svc.h"
#include "tnvnet/vsa.h"

namespace tnv {

// Option values.
extern int f_foreground;
extern int f_debug;
extern int f_version;
extern int f_loglevel;
extern const char *f_logfile;
extern const char *f_config;

extern int isup;
extern log_target *stderr_log;
extern char *f_homedir;
extern char *rulebook_path;   // absolute rulebook path (TNVCONFIG)
extern int f_hostname_resolv;
extern int32_t keepmax;       // [Request Broker] LingerTimeout

// protocol_flags bits.
constexpr uint16_t PROTO_TCP = 1;
constexpr uint16_t PROTO_SPX = 2;
constexpr uint16_t PROTO_DECNET = 4;
extern uint16_t protocol_flags;
extern uint32_t limit_agents;

// The broker's listeners and their ports (host order, 0 when not open).
extern TNVRPC_svc_transport *udp_xprt;
extern TNVRPC_svc_transport *tcp_xprt;
extern uint16_t udp_port;
extern uint16_t tcp_port;

// The map-handle registry: broker handles name dbconn records.
extern HandleRegistry map_handles;

// The version banner ("Tarnvale Request Broker" and two more lines).
const char *broker_banner(void);

void initialize_locale(const char *domain);
// Applies [Environment <name>] to the process environment; 0, or -1 when
// the section is missing.
int read_environment_settings(const char *name);

// Options, rulebook, [Request Broker], log, security check, handle
// registry. Failures end the program with status 1.
void initialize_global(int argc, char **argv);
// The whole program after initialize_global: listeners, signals, daemon,
// persistent services, main loop. Never returns.
[[noreturn]] void broker_main(int argc, char **argv);

// An environment value as the DEBUG lines echo it: password values masked
// (masked_passwords), the whole value when the variable names a password.
std::string masked_environment_value(const char *key, const char *value);

int svc_install(void);
void svc_remove(void);
// Reload after SIGHUP or a reinit request.
void rulebook_changed(void);
// The body of the program's terminate hook: ends the on-demand agents,
// removes the listeners and exits.
[[noreturn]] void broker_terminate(int status);

// Test hook values, read once at start from the environment of a broker
// that is not set-id: TNVRQB_TEST_TICK (seconds between linger ticks,
// default 60) and TNVRQB_TEST_ESCALATE (seconds after a first stop signal
// before SIGKILL, default 10).
extern int32_t linger_tick_seconds;
extern int32_t kill_escalation_seconds;

}  // namespace tnv
