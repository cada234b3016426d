// Command line and program start-up: the program_info record, option
// tables, response files, the option parser, usage texts and splitting of a
// command-line string into an argument vector.
//
// Hooks: program_info, usage and terminate have weak default definitions in
// the library (an all-zero record; default_usage then exit(1); exit). A
// program defines `tnv::program_info_t tnv::program_info`, `void
// tnv::usage(int)` and `void tnv::terminate(int)` to supply its own.
//
// Threads: the getopt state, glob_argc/glob_argv and program_info are
// process-wide and unlocked; parse from one thread at a time.
// build_argv_from_string and free_argv may be called from any thread.
//
// Ownership: build_argv_from_string's vector and strings belong to the
// caller (free_argv). glob_argv belongs to the library; strings that came
// from the original argv are not copied.
#pragma once

#include <cstdint>
#include <string>

namespace tnv {

// Option types.
enum : uint32_t {
    OPT_FLAG = 0,      // no argument; int 1 stored
    OPT_STRING = 1,    // char * into argv stored
    OPT_INT = 2,       // int (atoi) stored
    OPT_LONG = 3,      // long (atol) stored
    OPT_CALLBACK = 4,  // value is a program_option_cb, called with the option
};

// program_info flags.
enum : uint32_t {
    PI_WILDCARD = 0x01,     // pass every argument through the wildcard hook
    PI_RESPFILE = 0x02,     // a last argument "@file" names a response file
    PI_STOP_AT_OPERAND = 0x10,
    PI_RETURN_IN_ORDER = 0x20,
};

struct program_option {
    const char *name;  // long name (+name); NULL ends the table
    char letter;       // short option letter, 0 for none
    uint32_t type;
    void *value;       // where the value goes; NULL: parse but store nothing
    const char *help;  // one-line help (translated when printed)
};

typedef void (*program_option_cb)(const program_option *option);

struct program_info_t {
    const char *name;    // NULL: set from argv[0] by initialize_program
    const char *banner;  // printed first by default_usage
    const char *extra;   // extra synopsis text, "" for none
    uint32_t flags;
    program_option *options;
};

extern program_info_t program_info;

// The banner every program prints first in its usage and version texts:
// "<title>\nVersion <version> (<build date>), release 1\nCompiled for ...\n".
std::string program_banner(const char *title);

struct getopt_long_option {
    const char *name;
    int has_arg;  // 0 none, 1 required, 2 optional
    int *flag;
    int val;
};

extern char *TNV_optarg;
extern int TNV_optind;
extern int TNV_opterr;
extern int TNV_optopt;

int TNV_getopt(int argc, char **argv, const char *optstring);
int TNV_getopt_long(int argc, char **argv, const char *optstring, const getopt_long_option *longopts,
                    int *longindex);
int TNV_getopt_long_only(int argc, char **argv, const char *optstring,
                         const getopt_long_option *longopts, int *longindex);
int TNV__getopt_internal(int argc, char **argv, const char *optstring,
                         const getopt_long_option *longopts, int *longindex, int long_only);

// The start-up sequence: response file, program name, options.
void initialize_program(int *argc, char ***argv);
// Called for a bad option; must not return.
[[noreturn]] void usage(int code);
void default_usage(void);

extern int glob_argc;
extern char **glob_argv;
void expand_argv(int *argc, char ***argv, uint32_t flags);

// 0, or -1 for a NULL text (argc 0, argv NULL).
int build_argv_from_string(const char *text, unsigned *argc, char ***argv);
void free_argv(char **argv);

}  // namespace tnv
