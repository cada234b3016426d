// Command lines: the option parser, program start-up with response files
// and usage texts (golden output of this program re-run as a small demo
// program in a child process), and splitting of argument strings.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "foundation/tnvopt.h"
#include "testsupport/testchild.h"

// Exercises the command-line code in two ways. For whole-program behaviour, run_demo starts this
// same binary again with TNV_OPTDEMO set; a global constructor there sees the variable, runs
// demo_main and exits before main, and the parent compares exit status, stdout and stderr. For
// details of the scanner, scan calls the getopt functions inside the test process and folds their
// results into one string. The scanner keeps its state in globals such as TNV_optind and
// TNV_optarg, so each in-process scan has to reset TNV_optind first, while each child starts with
// fresh values.
extern char **environ;

// ------------------------------------------------------------ demo program
//
// When TNV_OPTDEMO is set, this test program is the demo program: it parses
// its command line with initialize_program and prints what it got.

namespace tnv {
// Empty until demo_main assigns the whole struct, which has to happen before default_usage or
// initialize_program is called.
program_info_t program_info = {nullptr, nullptr, nullptr, 0, nullptr};
}

using namespace tnv;

namespace {

// The log level starts at -1 so the printed summary tells "never given" from level 0, which is a
// valid setting.
int demo_debug, demo_loglevel = -1;
char *demo_logfile, *demo_internal;
long demo_size;

// The argument arrives in the global TNV_optarg, not as a parameter. Callbacks run while
// initialize_program parses, so their lines come out before the name= summary line.
void demo_callback(const program_option *o) { printf("callback %s(%s)\n", o->name, TNV_optarg); }

// The entry with the null name ends the table. A letter of 0, as for size, means the option has
// only its long form. BadOptionsGiveUsage expects the letters in table order as [-dlfcv], without
// the i of internal, although -i does parse.
program_option demo_options[] = {
    {"debug", 'd', OPT_FLAG, &demo_debug, "run in the foreground and log to the console"},
    {"loglevel", 'l', OPT_INT, &demo_loglevel, "log level, 0 to 7"},
    {"logfile", 'f', OPT_STRING, &demo_logfile, "log file name"},
    {"size", 0, OPT_LONG, &demo_size, "cache size in bytes"},
    {"callback", 'c', OPT_CALLBACK, reinterpret_cast<void *>(demo_callback), "called with its argument"},
    {"internal", 'i', OPT_STRING, &demo_internal, "inherited descriptors"},
    {"verbose", 'v', OPT_FLAG, nullptr, "accepted and stored nowhere"},
    {nullptr, 0, 0, nullptr, nullptr},
};

// Used only to print a usage text, never to parse, so the null destinations are not written. No
// entry has a short letter, and one name is long enough to test the column layout.
program_option plain_options[] = {
    {"alpha", 0, OPT_FLAG, nullptr, "first"},
    {"beta-with-a-long-name", 0, OPT_STRING, nullptr, "second"},
    {"gamma", 0, OPT_INT, nullptr, "third"},
    {nullptr, 0, 0, nullptr, nullptr},
};

// The two usage modes print and return 0 without looking at the arguments; every other mode string
// goes on to real parsing.
int demo_main(int argc, char **argv, const char *mode) {
    if (strcmp(mode, "usage") == 0) {
        program_info = {"optdemo", "Tarnvale demo program 0.1\nbuilt for the tests", "[configfile]", PI_RESPFILE,
                        demo_options};
        default_usage();
        return 0;
    }
    if (strcmp(mode, "usage2") == 0) {
        program_info = {"plain", "Plain 1.0", "[a very long extra text that cannot fit on the line any more]", 0,
                        plain_options};
        default_usage();
        return 0;
    }
    // The name is left null on purpose: the tests expect "optdemo" in the output, taken from the
    // last path component of argv[0], /some/dir/optdemo.
    program_info = {nullptr, "Tarnvale demo program 0.1", "[configfile]", PI_RESPFILE, demo_options};
    // Both are passed by address because a response file adds arguments, so the code below must
    // use the updated values. A bad option or an unreadable response file ends the process in here
    // with status 1, and the summary is then never printed.
    initialize_program(&argc, &argv);
    printf("name=%s debug=%d loglevel=%d logfile=%s size=%ld internal=%s\n", program_info.name, demo_debug,
           demo_loglevel, demo_logfile ? demo_logfile : "-", demo_size, demo_internal ? demo_internal : "-");
    // By now options have been moved ahead of operands, so "a -d b" leaves a and b from TNV_optind
    // onwards.
    for (int i = TNV_optind; i < argc; i++) printf("operand [%s]\n", argv[i]);
    return 0;
}

// The constructor of the global object does the work during static initialisation, so in demo mode
// the test framework never starts. Keep the object below the option tables: objects in one source
// file are initialised in order of definition, and demo_main needs the tables ready.
struct demo_hook {
    demo_hook() {
        const char *mode = getenv("TNV_OPTDEMO");
        if (!mode) return;
        // A constructor is not handed argc and argv, so the arguments are read back from the
        // kernel, which stores them one after another, each ended by a NUL byte.
        std::ifstream in("/proc/self/cmdline", std::ios::binary);
        std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        std::vector<char *> args;
        // Stepping by length plus one keeps empty arguments: the bytes a, NUL, NUL, b, NUL give
        // "a", "" and "b" at offsets 0, 2 and 3. The copies are writable and live until the
        // process exits.
        for (size_t i = 0; i < all.size(); i += strlen(all.c_str() + i) + 1) args.push_back(strdup(all.c_str() + i));
        args.push_back(nullptr);
        fflush(stdout);
        // The count leaves out the closing null pointer. Calling exit both keeps main from running
        // and flushes stdio, without which the printed lines might not reach the redirected file.
        exit(demo_main(static_cast<int>(args.size() - 1), args.data(), mode));
    }
} hook;

// The status is the exit code, 127 if the exec failed, or -1 if the child did not exit normally,
// for example when a signal killed it.
struct run_result {
    int status;
    std::string out, err;
};

// A file that cannot be opened reads as an empty string, so a missing golden file shows up as a
// text mismatch.
std::string slurp(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// Output is collected in temporary files instead of pipes, so the child can write any amount
// without the parent having to drain it meanwhile. The argument and environment arrays are
// finished before the fork, leaving the child only descriptor changes and the exec.
run_result run_demo(const std::vector<std::string> &args, const char *mode = "run",
                    const std::vector<std::string> &extra_env = {}) {
    char outp[] = "/tmp/tnvoptoutXXXXXX", errp[] = "/tmp/tnvopterrXXXXXX";
    int ofd = mkstemp(outp), efd = mkstemp(errp);
    std::vector<std::string> env_s = {std::string("TNV_OPTDEMO=") + mode};
    // A POSIXLY_CORRECT inherited from the developer's shell would stop parsing at the first
    // operand and break the cases that mix operands and options. A test that wants it passes it
    // through extra_env.
    for (char **e = environ; *e; e++)
        if (strncmp(*e, "POSIXLY_CORRECT=", 16) != 0) env_s.push_back(*e);
    for (auto &e : extra_env) env_s.push_back(e);
    std::vector<char *> argv = {const_cast<char *>("/some/dir/optdemo")}, envp;
    for (auto &a : args) argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);
    // Pointers are taken only once env_s is complete, since a later push_back could move the
    // strings and leave them dangling.
    for (auto &e : env_s) envp.push_back(const_cast<char *>(e.c_str()));
    envp.push_back(nullptr);
    pid_t pid = tnvtest::fork_child();
    if (pid == 0) {
        dup2(ofd, 1);
        dup2(efd, 2);
        // The path picks the running binary, while argv[0] is free to be the made-up name from
        // which the program name is derived.
        execve("/proc/self/exe", argv.data(), envp.data());
        // _exit skips the exit handlers and stdio buffers copied from the parent, which would
        // otherwise run or be written twice.
        _exit(127);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    close(ofd);
    close(efd);
    // The files are read after waitpid, when the child can no longer be writing to them.
    run_result r{WIFEXITED(status) ? WEXITSTATUS(status) : -1, slurp(outp), slurp(errp)};
    unlink(outp);
    unlink(errp);
    return r;
}

// Builds the summary line demo_main prints; the defaults are what it shows for options that were
// not given, with "-" standing for a null string.
std::string parsed(int debug, int loglevel, const char *logfile = "-", long size = 0, const char *internal = "-") {
    char buf[512];
    snprintf(buf, sizeof buf, "name=optdemo debug=%d loglevel=%d logfile=%s size=%ld internal=%s\n", debug, loglevel,
             logfile, size, internal);
    return buf;
}

// mkstemp fills in the template in place, so the returned path is the real file name. The caller
// has to unlink it.
std::string write_file(const std::string &text) {
    char path[] = "/tmp/tnvrespXXXXXX";
    int fd = mkstemp(path);
    EXPECT_EQ(write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    close(fd);
    return path;
}

}  // namespace

TEST(OptDemo, UsageTextGolden) {
    // Usage goes to stderr, so stdout must stay empty. Asked for directly it exits 0, unlike the
    // status 1 after a bad option.
    for (auto [mode, file] : {std::pair{"usage", "opt_usage.txt"}, {"usage2", "opt_usage2.txt"}}) {
        run_result r = run_demo({}, mode);
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, slurp(std::string(TNV_SOURCE_DIR) + "/foundation/tests/data/" + file)) << mode;
    }
}

TEST(OptDemo, ParsesOptions) {
    // Some rows pin less obvious rules: in "-dl 3" the flag d is followed by l, which takes the
    // next argument; a lone "+" or "-" is an operand; 9000000000 does not fit in 32 bits; and an @
    // argument that is not the last one stays an ordinary operand.
    struct {
        std::vector<std::string> args;
        std::string out;
    } cases[] = {
        {{"+loglevel", "7"}, parsed(0, 7)},
        {{"--loglevel", "7"}, parsed(0, 7)},
        {{"+loglevel=7"}, parsed(0, 7)},
        {{"-l", "7"}, parsed(0, 7)},
        {{"-l7"}, parsed(0, 7)},
        {{"+logl", "7"}, parsed(0, 7)},  // a unique prefix
        {{"-dl", "3", "-f", "x.log"}, parsed(1, 3, "x.log")},
        {{"a", "-d", "b"}, parsed(1, -1) + "operand [a]\noperand [b]\n"},
        {{"+", "-", "-d"}, parsed(1, -1) + "operand [+]\noperand [-]\n"},
        {{"-d", "--", "-l", "3"}, parsed(1, -1) + "operand [-l]\noperand [3]\n"},
        {{"x", "--", "-d"}, parsed(0, -1) + "operand [x]\noperand [-d]\n"},
        {{"+size", "9000000000"}, parsed(0, -1, "-", 9000000000L)},
        {{"+internal", "tcp=3,udp=4"}, parsed(0, -1, "-", 0, "tcp=3,udp=4")},
        {{"-i", "tcp=5"}, parsed(0, -1, "-", 0, "tcp=5")},
        {{"-c", "arg1", "+callback=arg2"}, "callback callback(arg1)\ncallback callback(arg2)\n" + parsed(0, -1)},
        {{"-v", "+verbose"}, parsed(0, -1)},
        {{"@notlast", "-d"}, parsed(1, -1) + "operand [@notlast]\n"},
    };
    for (auto &c : cases) {
        run_result r = run_demo(c.args);
        std::string joined;
        for (auto &a : c.args) joined += a + " ";
        EXPECT_EQ(r.status, 0) << joined << r.err;
        EXPECT_EQ(r.out, c.out) << joined;
        EXPECT_EQ(r.err, "") << joined;
    }
}

TEST(OptDemo, PosixlyCorrectStopsAtFirstOperand) {
    run_result r = run_demo({"a", "-d"}, "run", {"POSIXLY_CORRECT=1"});
    EXPECT_EQ(r.out, parsed(0, -1) + "operand [a]\noperand [-d]\n");
}

TEST(OptDemo, BadOptionsGiveUsage) {
    // Only the start of the usage text is compared here, as the golden files cover the rest.
    std::string usage_start = "Tarnvale demo program 0.1\nUsage:\n  optdemo [-dlfcv]";
    std::vector<std::string> cases[] = {
        {"+log", "7"},  // ambiguous: loglevel and logfile
        {"-x"},         {"+nosuch"}, {"--nosuch"}, {"-l"}, {"+loglevel"}, {"+debug=1"}, {"--debug=1"},
    };
    for (auto &args : cases) {
        run_result r = run_demo(args);
        EXPECT_EQ(r.status, 1) << args[0];
        EXPECT_EQ(r.out, "") << args[0];
        EXPECT_EQ(r.err.compare(0, usage_start.size(), usage_start), 0) << args[0] << ":\n" << r.err;
    }
}

TEST(OptDemo, ResponseFiles) {
    // One token over the length limit is split, not rejected: 600 characters come out as operands
    // of 499 and 101. Other rows show that a quote inside a token is ordinary text and that a
    // backslash is kept, unlike in build_argv_from_string.
    std::string longtok(600, 'L');
    struct {
        std::string text;
        std::string out;
    } cases[] = {
        {"'a b' \"c\" d", parsed(0, -1) + "operand [a b]\noperand [c]\noperand [d]\n"},
        {"-l 5\n\t-d  x\n", parsed(1, 5) + "operand [x]\n"},
        {"''  \"\" e", parsed(0, -1) + "operand []\noperand []\noperand [e]\n"},
        {"it's \"un'closed\nnext", parsed(0, -1) + "operand [it's]\noperand [un'closed]\noperand [next]\n"},
        {"\"to the end", parsed(0, -1) + "operand [to the end]\n"},
        {"no\\escape", parsed(0, -1) + "operand [no\\escape]\n"},
        {longtok, parsed(0, -1) + "operand [" + std::string(499, 'L') + "]\noperand [" + std::string(101, 'L') + "]\n"},
        {"", parsed(0, -1)},
    };
    for (auto &c : cases) {
        std::string path = write_file(c.text);
        run_result r = run_demo({"first", "@" + path});
        EXPECT_EQ(r.status, 0) << c.text;
        // Each row holds the summary line followed by the file's operands. The operand "first"
        // precedes the response file, so its line is spliced in right after the first newline.
        EXPECT_EQ(r.out, c.out.substr(0, c.out.find('\n') + 1) + "operand [first]\n" +
                             c.out.substr(c.out.find('\n') + 1))
            << c.text;
        unlink(path.c_str());
    }
    run_result r = run_demo({"@/nonexistent/resp"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "unable to open response file /nonexistent/resp\n");
}

// --------------------------------------------------------- in-process parser

namespace {

// Owns the strings and the pointer array into them. A copy's pointers would still refer to the
// source object's strings, so use it in place.
struct argvec {
    std::vector<std::string> store;
    std::vector<char *> ptrs;
    explicit argvec(std::vector<std::string> a) : store(std::move(a)) {
        // The program name goes in before any pointer is taken, because the insertion moves the
        // strings.
        store.insert(store.begin(), "prog");
        for (auto &s : store) ptrs.push_back(s.data());
        ptrs.push_back(nullptr);
    }
    int argc() const { return static_cast<int>(store.size()); }
    char **argv() { return ptrs.data(); }
};

// Every result of a scan as text: "a", "b=arg", "?(x)" or "1=operand".
std::string scan(std::vector<std::string> args, const char *optstring, const getopt_long_option *longopts = nullptr,
                 bool long_only = false, std::string *err = nullptr) {
    argvec v(std::move(args));
    // Zero, not one, tells the scanner to start over and drop what it remembers from the previous
    // scan.
    TNV_optind = 0;
    // Messages are switched on only when the caller asks for them, and then captured for
    // comparison.
    TNV_opterr = err != nullptr;
    if (err) testing::internal::CaptureStderr();
    std::string out;
    int idx = -1;
    for (;;) {
        int c = long_only ? TNV_getopt_long_only(v.argc(), v.argv(), optstring, longopts, &idx)
                          : TNV__getopt_internal(v.argc(), v.argv(), optstring, longopts, &idx, 0);
        if (c == -1) break;
        if (!out.empty()) out += ' ';
        // A ':' reports a missing argument when optstring starts with a colon. TNV_optopt is 0
        // when no single letter applies, as for an unknown long option, and prints as "0". Code 1
        // is an operand returned in place, under a leading '-' in optstring. Codes below 32 print
        // as numbers, so a long option that stores through its flag pointer shows as "0".
        if (c == '?' || c == ':')
            out += std::string(1, static_cast<char>(c)) + "(" +
                   (TNV_optopt ? std::string(1, static_cast<char>(TNV_optopt)) : std::string("0")) + ")";
        else if (c == 1)
            out += "1=" + std::string(TNV_optarg);
        else
            out += (c < 32 ? std::to_string(c) : std::string(1, static_cast<char>(c))) +
                   (TNV_optarg ? "=" + std::string(TNV_optarg) : "");
    }
    // What follows the bar is left unscanned from TNV_optind on, in its order after any
    // rearranging.
    out += " |";
    for (int i = TNV_optind; i < v.argc(); i++) out += " " + std::string(v.argv()[i]);
    if (err) *err = testing::internal::GetCapturedStderr();
    return out;
}

}  // namespace

TEST(Getopt, ShortOptions) {
    struct {
        std::vector<std::string> args;
        const char *optstring;
        const char *expect;
    } cases[] = {
        {{"-a", "-b", "x"}, "ab:", "a b=x |"},
        {{"-abx", "y"}, "ab:", "a b=x | y"},
        {{"a1", "-a", "a2", "-b", "v", "a3"}, "ab:", "a b=v | a1 a2 a3"},
        {{"a1", "-a", "a2"}, "+ab:", " | a1 -a a2"},
        {{"a1", "-a", "a2"}, "-ab:", "1=a1 a 1=a2 |"},
        {{"-c", "-cval", "x"}, "c::", "c c=val | x"},
        {{"-b"}, ":ab:", ":(b) |"},
        {{"-b"}, "ab:", "?(b) |"},
        {{"-z", "-a"}, "a", "?(z) a |"},
        {{"-a", "--", "-b"}, "ab", "a | -b"},
        {{"-", "-a"}, "a", "a | -"},
        {{"+a"}, "a", " | +a"},  // '+' starts options only for the long parser
    };
    for (auto &c : cases) {
        std::string joined;
        for (auto &a : c.args) joined += a + " ";
        EXPECT_EQ(scan(c.args, c.optstring), c.expect) << joined << " / " << c.optstring;
    }
}

TEST(Getopt, LongOptions) {
    int flag = 0;
    // The verbose entry has a flag pointer, so a match stores 'V' there and returns 0. The names
    // color and colour part at the fifth letter, which makes "--colo" the longest ambiguous
    // prefix.
    const getopt_long_option opts[] = {
        {"verbose", 0, &flag, 'V'}, {"level", 1, nullptr, 'l'}, {"color", 2, nullptr, 'c'},
        {"colour", 2, nullptr, 'C'}, {nullptr, 0, nullptr, 0},
    };
    struct {
        std::vector<std::string> args;
        const char *expect;
    } cases[] = {
        {{"--level", "3", "x"}, "l=3 | x"},
        {{"+level=4"}, "l=4 |"},
        {{"--lev=5"}, "l=5 |"},
        {{"--color"}, "c |"},
        {{"--color=red"}, "c=red |"},
        {{"--colo"}, "?(0) |"},
        {{"--col", "x"}, "?(0) | x"},
        {{"--verbose"}, "0 |"},
        {{"--verbose=1"}, "?(V) |"},
        {{"--level"}, "?(l) |"},
        {{"--nope", "-v"}, "?(0) v |"},
        {{"x", "+verbose", "y"}, "0 | x y"},
    };
    for (auto &c : cases) {
        std::string joined;
        for (auto &a : c.args) joined += a + " ";
        EXPECT_EQ(scan(c.args, "v", opts), c.expect) << joined;
    }
    // The rows above have already set the flag, so it is cleared to show that this one scan stores
    // it.
    flag = 0;
    scan({"--verbose"}, "", opts);
    EXPECT_EQ(flag, 'V');
}

TEST(Getopt, LongOnly) {
    // The short letters passed below are "anx", and a and n also begin long names, so the rows
    // show which reading wins.
    const getopt_long_option opts[] = {{"name", 1, nullptr, 'n'},
                                       {"all", 0, nullptr, 'A'},
                                       {"also", 0, nullptr, 'S'},
                                       {nullptr, 0, nullptr, 0}};
    struct {
        std::vector<std::string> args;
        const char *expect;
    } cases[] = {
        {{"-name", "x", "-all"}, "n=x A |"},
        {{"-n", "x"}, "n=x |"},     // a long name wins a single letter
        {{"-a"}, "?(0) |"},         // two long names start with it: ambiguous, not the short letter
        {{"-als"}, "S |"},
        {{"-x"}, "x |"},            // no long name starts with it: the short letter
        {{"-xa"}, "x a |"},         // no long match: falls back to short options
        {{"--xa"}, "?(0) |"},       // never with a double dash
        {{"-zz"}, "?(0) |"},
    };
    for (auto &c : cases) EXPECT_EQ(scan(c.args, "anx", opts, true), c.expect) << c.args[0];
}

TEST(Getopt, Messages) {
    // The names level and lexical share "le" to provoke the ambiguity message. The rows also check
    // that a message repeats the prefix the user typed, "+" or "--".
    const getopt_long_option opts[] = {{"level", 1, nullptr, 'l'}, {"lexical", 0, nullptr, 'x'},
                                       {"quiet", 0, nullptr, 'q'}, {nullptr, 0, nullptr, 0}};
    struct {
        std::vector<std::string> args;
        const char *err;
    } cases[] = {
        {{"--le"}, "prog: option `--le' is ambiguous\n"},
        {{"--quiet=1"}, "prog: option `--quiet' doesn't allow an argument\n"},
        {{"+quiet=1"}, "prog: option `+quiet' doesn't allow an argument\n"},
        {{"--level"}, "prog: option `--level' requires an argument\n"},
        {{"--what"}, "prog: unrecognized option `--what'\n"},
        {{"+what"}, "prog: unrecognized option `+what'\n"},
        {{"-z"}, "prog: illegal option -- z\n"},
        {{"-b"}, "prog: option requires an argument -- b\n"},
    };
    for (auto &c : cases) {
        std::string err;
        scan(c.args, "ab:", opts, false, &err);
        EXPECT_EQ(err, c.err) << c.args[0];
    }
    // Silent with TNV_opterr 0.
    EXPECT_EQ(scan({"-z"}, "a"), "?(z) |");
}

TEST(Getopt, SecondScanAfterReset) {
    EXPECT_EQ(scan({"-a", "x"}, "a"), "a | x");
    EXPECT_EQ(scan({"y", "-a"}, "a"), "a | y");
    char *none[] = {nullptr};
    // With a count of 0 and only a null pointer in the vector there is not even a program name,
    // and the scan must end at once.
    TNV_optind = 0;
    EXPECT_EQ(TNV_getopt(0, none, "a"), -1);
}

TEST(BuildArgv, Tokens) {
    // Quotes may sit inside a token and vanish, so x''y gives xy, while a pair standing alone
    // gives an empty token. A backslash outside quotes takes the next character literally and is
    // dropped at the end of the text; an unclosed quote runs to the end.
    struct {
        const char *text;
        std::vector<std::string> tokens;
    } cases[] = {
        {"  a 'b c' d\\ e", {"a", "b c", "d e"}},
        {"", {}},
        {" \t ", {}},
        {"x''y", {"xy"}},
        {"'' \"\"", {"", ""}},
        {"\"it's\" 'say \"hi\"'", {"it's", "say \"hi\""}},
        {"a\\\"b", {"a\"b"}},
        {"tail\\", {"tail"}},
        {"'open quote", {"open quote"}},
        {"-U sa -P 'se cret'\t-S host", {"-U", "sa", "-P", "se cret", "-S", "host"}},
    };
    for (auto &c : cases) {
        // Starts at a wrong count so that a call which fails to set it is noticed, notably for the
        // empty texts that must give 0.
        unsigned argc = 99;
        char **argv = nullptr;
        ASSERT_EQ(build_argv_from_string(c.text, &argc, &argv), 0);
        ASSERT_EQ(argc, c.tokens.size()) << c.text;
        for (unsigned i = 0; i < argc; i++) EXPECT_EQ(argv[i], c.tokens[i]) << c.text;
        EXPECT_EQ(argv[argc], nullptr);
        free_argv(argv);
    }
    // Tokens and vectors far beyond their initial sizes.
    std::string big(5000, 'q'), many;
    for (int i = 0; i < 100; i++) many += "t" + std::to_string(i) + " ";
    unsigned argc;
    char **argv;
    ASSERT_EQ(build_argv_from_string((big + " x").c_str(), &argc, &argv), 0);
    ASSERT_EQ(argc, 2u);
    EXPECT_EQ(argv[0], big);
    free_argv(argv);
    ASSERT_EQ(build_argv_from_string(many.c_str(), &argc, &argv), 0);
    ASSERT_EQ(argc, 100u);
    EXPECT_STREQ(argv[99], "t99");
    free_argv(argv);
    // Both outputs hold junk beforehand, to prove that a null text resets them as well as
    // returning -1. The fake pointer is never followed.
    argc = 5;
    argv = reinterpret_cast<char **>(1);
    EXPECT_EQ(build_argv_from_string(nullptr, &argc, &argv), -1);
    EXPECT_EQ(argc, 0u);
    EXPECT_EQ(argv, nullptr);
    free_argv(nullptr);
}

TEST(Banner, TitleVersionAndTarget) {
    std::string b = tnv::program_banner("Tarnvale Rulebook Checker");
    const std::string head = "Tarnvale Rulebook Checker\nVersion 0.1 (";
    EXPECT_EQ(b.compare(0, head.size(), head), 0) << b;
    // The text between the parentheses is not compared, so only what surrounds it is fixed. A null
    // title below leaves an empty first line; 9 is the length of the newline plus "Version ".
    EXPECT_NE(b.find("), release 1\nCompiled for Linux x86-64\n"), std::string::npos) << b;
    EXPECT_EQ(tnv::program_banner(nullptr).compare(0, 9, "\nVersion "), 0);
}
