// Regular expressions with the Eighth Edition regexp(3) interface: a small
// backtracking engine for rulebook aliases and the broker's security checks
// of user and host names.
//
// Syntax: alternatives separated by '|' or a newline; '(' ')' groups (at
// most 9 capture); '*', '+', '?'; '.'; '^' and '$'; sets '[...]' and
// '[^...]' with byte ranges; '\<' and '\>' word edges; a backslash makes any
// other character literal. Matching is case-sensitive and finds the leftmost
// match.
//
// These names live in namespace tnv on purpose: they must never bind to
// libc's POSIX regcomp/regexec of the same names.
//
// Ownership: regcomp returns one heap block that the caller releases with
// free(). start/end point into the subject of the last successful regexec.
//
// Budget: subjects come from clients, so a match has a step and a recursion
// depth budget; past either, regexec reports "match too complex" through
// regerror and answers 0 (no match) instead of running for seconds or off
// the stack. The depth budget keeps a match within about 200 KiB of stack
// even in an unoptimised build.
//
// Threads: compilation and matching keep their state on the caller's
// stack, so different expressions may be used from different threads; one
// compiled expression is used by one thread at a time (regexec writes its
// start and end).
#pragma once

#include <cstdint>

namespace tnv {

constexpr int NSUBEXP = 10;

struct regexp {
    const char *start[NSUBEXP];  // [0] whole match, [1..9] groups; NULL: no part
    const char *end[NSUBEXP];
    char first;                  // character every match begins with, or 0
    char anchored;               // 1 when the expression begins with '^'
    const char *must;            // literal every match contains, or NULL
    int32_t mustlen;
    char program[1];             // magic byte, then the nodes (allocated beyond)
};

// Returns the compiled expression (free() it), or NULL after regerror.
regexp *regcomp(const char *pattern);
// 1 when prog matches somewhere in subject (start and end set), else 0.
int regexec(regexp *prog, const char *subject);
// Copies source to dest, replacing '&' by the last match and "\0".."\9" by
// the groups; "\&" and "\\" give the character itself. dest must be large
// enough.
void regsub(const regexp *prog, const char *source, char *dest);
// Logs "regexp: <message>" at NOTICE from module "regerror".
void regerror(const char *message);

// The match budget: steps (node visits) and nested backtracking levels of
// one regexec call.
constexpr long REG_STEP_BUDGET = 1000000;
constexpr int REG_DEPTH_BUDGET = 1000;

}  // namespace tnv
