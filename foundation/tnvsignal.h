// Signal names without their SIG prefix.
//
// The table is constant data, so both lookups are safe anywhere, signal
// handlers included.
#pragma once

namespace tnv {

struct sig_entry {
    int number;
    const char *name;
};

extern const sig_entry sig_table[];
extern const int sig_table_count;

// The name of a signal number (first row wins: 6 gives "ABRT"), NULL if
// unknown.
const char *sig_abbrev(int number);
// A signal number by name, with or without "SIG" (case-sensitive); -1 if
// unknown.
int sig_number(const char *name);

}  // namespace tnv
