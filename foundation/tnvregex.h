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
// Budget: subjects come from clients, so one regexec call has a step
// budget (node visits and give-backs of a repetition). Past it regexec
// reports "match too complex" through regerror, answers 0 and sets its
// too_complex out-value: a 0 then means "not known", and a caller that
// decides access on a match (a deny entry, an alias in front of a reject
// rule) must refuse rather than take it as "no match". Backtracking state is
// kept on the heap, so no subject length runs off the C stack; its size
// grows with the steps taken and is bounded by the budget.
//
// Threads: compilation and matching keep their state in the call, so
// different expressions may be used from different threads; one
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
// *too_complex (when given) is set to whether the budget ran out; the
// answer is then 0 and every start and end NULL.
int regexec(regexp *prog, const char *subject, bool *too_complex = nullptr);
// Copies source to dest, replacing '&' by the last match and "\0".."\9" by
// the groups; "\&" and "\\" give the character itself. dest must be large
// enough.
void regsub(const regexp *prog, const char *source, char *dest);
// Logs "regexp: <message>" at NOTICE from module "regerror".
void regerror(const char *message);

// Steps of one regexec call, about 8 ms of one core at the most. A looped
// group over a name costs about ten steps a character (a 4 KiB name under
// "^(([a-z0-9]|-|\.)*\.untrusted\.net)$" takes under 30,000), and a
// failed start position is cut short by the matcher's failure marks, so
// real patterns stay far inside it even on 64 KiB values; what runs out is
// a pattern with several unbounded repetitions over thousands of
// characters.
constexpr long REG_STEP_BUDGET = 1000000;

}  // namespace tnv
