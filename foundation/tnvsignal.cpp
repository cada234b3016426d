// Signal names. Constant data (no lazy fill) because the agent names the
// signal that ends it from its handler path.
#include "foundation/tnvsignal.h"

#include <csignal>
#include <cstring>

namespace tnv {

// Linux has no SIGEMT, so that row is absent.
const sig_entry sig_table[] = {
    {SIGHUP, "HUP"},    {SIGINT, "INT"},       {SIGQUIT, "QUIT"}, {SIGILL, "ILL"},   {SIGTRAP, "TRAP"},
    {SIGABRT, "ABRT"},  {SIGABRT, "IOT"},      {SIGFPE, "FPE"},   {SIGKILL, "KILL"}, {SIGBUS, "BUS"},
    {SIGSEGV, "SEGV"},  {SIGSYS, "SYS"},       {SIGPIPE, "PIPE"}, {SIGALRM, "ALRM"}, {SIGTERM, "TERM"},
    {SIGUSR1, "USR1"},  {SIGUSR2, "USR2"},     {SIGCHLD, "CHLD"}, {SIGTSTP, "TSTP"}, {SIGTTIN, "TTIN"},
    {SIGTTOU, "TTOU"},  {SIGSTOP, "STOP"},     {SIGXCPU, "XCPU"}, {SIGXFSZ, "XFSZ"}, {SIGVTALRM, "VTALRM"},
    {SIGPROF, "PROF"},  {SIGWINCH, "WINCH"},   {SIGCONT, "CONT"}, {SIGURG, "URG"},   {SIGIO, "IO"},
};
const int sig_table_count = sizeof sig_table / sizeof sig_table[0];

const char *sig_abbrev(int number) {
    for (int i = 0; i < sig_table_count; i++)
        if (sig_table[i].number == number) return sig_table[i].name;
    return nullptr;
}

int sig_number(const char *name) {
    if (!name) return -1;
    if (strncmp(name, "SIG", 3) == 0) name += 3;
    for (int i = 0; i < sig_table_count; i++)
        if (strcmp(sig_table[i].name, name) == 0) return sig_table[i].number;
    return -1;
}

}  // namespace tnv
