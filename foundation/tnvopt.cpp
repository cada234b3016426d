// Program start-up: response files, the option parser and usage texts.
#include "foundation/tnvopt.h"

#include <libintl.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "foundation/tnvalloc.h"
#include "foundation/tnvlog.h"

namespace tnv {

// Being weak, this empty record gives way at link time to a program's own definition. Without one
// there are no options and no flags, and initialize_program fills in only the name.
__attribute__((weak)) program_info_t program_info = {nullptr, nullptr, nullptr, 0, nullptr};

// A program may supply its own usage, but it must not return: initialize_program has already freed
// its option table when it calls it. This default ignores its argument and exits with status 1.
__attribute__((weak)) void usage(int) {
    default_usage();
    exit(1);
}

// ---------------------------------------------------------------- getopt

char *TNV_optarg = nullptr;
// Index of the next argv element to scan. Setting it to 0 makes the next call start a fresh scan;
// after the scan returns -1 it points at the first operand.
int TNV_optind = 1;
// Zero silences the messages on stderr; the return codes stay the same.
int TNV_opterr = 1;
// Tells what a failed call stumbled on: the letter of a short option, the val of a known long
// option, or 0 for an unknown or ambiguous long name.
int TNV_optopt = '?';

namespace {

// Chooses what an operand does to the scan: end it, be moved behind the options, or be handed back
// in place as code 1.
enum ordering_mode { REQUIRE_ORDER, PERMUTE, RETURN_IN_ORDER };

// Kept between calls, since each call returns a single option. There is one such record, so two
// scans cannot be interleaved.
struct scan_state {
    bool initialized = false;
    const char *nextchar = nullptr;  // position inside a group of short options
    ordering_mode ordering = PERMUTE;
    int first_nonopt = 1;            // the run of skipped operands
    int last_nonopt = 1;
} scan;

// Moves the skipped operands [first_nonopt, last_nonopt) behind the options
// scanned since, [last_nonopt, optind).
void exchange(char **argv) {
    // With argv {p, x, y, -a, -b}, first_nonopt 1, last_nonopt 3 and TNV_optind 5, the result is
    // {p, -a, -b, x, y} and the run becomes [3, 5). Both groups keep their inner order.
    std::rotate(argv + scan.first_nonopt, argv + scan.last_nonopt, argv + TNV_optind);
    scan.first_nonopt += TNV_optind - scan.last_nonopt;
    scan.last_nonopt = TNV_optind;
}

// A lone "-" or "+" counts as an operand. The plus form is an option only when long names are in
// use.
bool is_option_element(const char *arg, bool have_long) {
    if (arg[0] == '-' && arg[1] != '\0') return true;
    return have_long && arg[0] == '+' && arg[1] != '\0';
}

// Matches the name at scan.nextchar, where the caller has already skipped the prefix. Returns the
// option's val, 0 when it was stored through flag, '?' or ':' on an error, or -2 to let the caller
// try the same element as short options.
int long_option(int argc, char **argv, const char *optstring, const getopt_long_option *longopts,
                int *longindex, bool long_only, bool quiet) {
    const char *elem = argv[TNV_optind];
    bool dashdash = elem[0] == '-' && elem[1] == '-';
    const char *name = scan.nextchar;
    const char *nameend = name;
    while (*nameend && *nameend != '=') nameend++;
    size_t nlen = static_cast<size_t>(nameend - name);

    const getopt_long_option *found = nullptr;
    int indfound = -1;
    bool exact = false, ambiguous = false;
    // Any unique beginning of a name is accepted. Given verbose and verbatim, "verb" is ambiguous,
    // but a full-length match ends the search and wins even if shorter matches were seen before
    // it.
    for (int i = 0; longopts[i].name; i++) {
        if (strncmp(longopts[i].name, name, nlen) != 0) continue;
        if (strlen(longopts[i].name) == nlen) {
            found = &longopts[i];
            indfound = i;
            exact = true;
            break;
        }
        if (!found) {
            found = &longopts[i];
            indfound = i;
        } else {
            ambiguous = true;
        }
    }
    if (ambiguous && !exact) {
        if (!quiet) fprintf(stderr, "%s: option `%s' is ambiguous\n", argv[0], elem);
        // Clearing nextchar makes the next call begin at a new element instead of resuming inside
        // this one.
        scan.nextchar = nullptr;
        TNV_optind++;
        TNV_optopt = 0;
        return '?';
    }
    if (found) {
        TNV_optind++;
        if (*nameend) {
            // Any non-zero has_arg accepts "name=value", and "name=" gives an empty argument. Only
            // has_arg 1 goes on to take the following element when there is no '='.
            if (found->has_arg) {
                TNV_optarg = const_cast<char *>(nameend + 1);
            } else {
                if (!quiet) {
                    if (dashdash)
                        fprintf(stderr, "%s: option `--%s' doesn't allow an argument\n", argv[0], found->name);
                    else
                        fprintf(stderr, "%s: option `%c%s' doesn't allow an argument\n", argv[0], elem[0],
                                found->name);
                }
                scan.nextchar = nullptr;
                TNV_optopt = found->val;
                return '?';
            }
        } else if (found->has_arg == 1) {
            // TNV_optind has already moved past the option, so this is the element after it. It is
            // taken as the argument even when it starts with '-'.
            if (TNV_optind < argc) {
                TNV_optarg = argv[TNV_optind++];
            } else {
                if (!quiet) fprintf(stderr, "%s: option `%s' requires an argument\n", argv[0], elem);
                scan.nextchar = nullptr;
                TNV_optopt = found->val;
                // An option string starting with ':' lets the caller tell a missing argument from
                // an unknown option.
                return optstring[0] == ':' ? ':' : '?';
            }
        }
        scan.nextchar = nullptr;
        if (longindex) *longindex = indfound;
        if (found->flag) {
            *found->flag = found->val;
            return 0;
        }
        return found->val;
    }
    // No long option of that name: a single-dash element of the long-only
    // parser may still be a group of short options.
    if (!long_only || dashdash || elem[0] == '+' || !strchr(optstring, *scan.nextchar)) {
        if (!quiet) {
            if (dashdash)
                fprintf(stderr, "%s: unrecognized option `--%s'\n", argv[0], scan.nextchar);
            else
                fprintf(stderr, "%s: unrecognized option `%c%s'\n", argv[0], elem[0], scan.nextchar);
        }
        scan.nextchar = nullptr;
        TNV_optind++;
        TNV_optopt = 0;
        return '?';
    }
    return -2;  // fall back to short options
}

}  // namespace

// One engine behind the three public parsers. It returns the next option's code, or -1 at the end,
// and in PERMUTE mode reorders argv as it goes so that the operands end up last.
int TNV__getopt_internal(int argc, char **argv, const char *optstring, const getopt_long_option *longopts,
                         int *longindex, int long_only) {
    TNV_optarg = nullptr;
    // The ordering is settled here once per scan, so a later change of the option string's first
    // character or of POSIXLY_CORRECT has no effect until a restart.
    if (TNV_optind == 0 || !scan.initialized) {
        if (TNV_optind == 0) TNV_optind = 1;
        scan.first_nonopt = scan.last_nonopt = TNV_optind;
        scan.nextchar = nullptr;
        if (optstring[0] == '-')
            scan.ordering = RETURN_IN_ORDER;
        else if (optstring[0] == '+' || getenv("POSIXLY_CORRECT"))
            scan.ordering = REQUIRE_ORDER;
        else
            scan.ordering = PERMUTE;
        scan.initialized = true;
    }
    // Stripped on every call, as callers pass the full string each time and the prefix must not be
    // matched as an option letter.
    if (optstring[0] == '-' || optstring[0] == '+') optstring++;
    bool quiet = !TNV_opterr || optstring[0] == ':';
    bool have_long = longopts != nullptr;

    // Characters left in nextchar mean a group such as -abc is half read; only otherwise is a new
    // element examined.
    if (!scan.nextchar || !*scan.nextchar) {
        // The caller may have moved TNV_optind back between calls; the operand run must not reach
        // beyond it.
        if (scan.last_nonopt > TNV_optind) scan.last_nonopt = TNV_optind;
        if (scan.first_nonopt > TNV_optind) scan.first_nonopt = TNV_optind;
        // Options read since the last run of operands are first moved ahead of that run, then the
        // next operands are skipped and join it.
        if (scan.ordering == PERMUTE) {
            if (scan.first_nonopt != scan.last_nonopt && scan.last_nonopt != TNV_optind)
                exchange(argv);
            else if (scan.last_nonopt != TNV_optind)
                scan.first_nonopt = TNV_optind;
            while (TNV_optind < argc && !is_option_element(argv[TNV_optind], have_long)) TNV_optind++;
            scan.last_nonopt = TNV_optind;
        }
        // Everything after "--" is an operand. For {p, x, --, -y} the exchange gives {p, --, x,
        // -y}; the run is then stretched to argc, and TNV_optind finally becomes 2, the index of
        // x.
        if (TNV_optind < argc && strcmp(argv[TNV_optind], "--") == 0) {
            TNV_optind++;
            if (scan.first_nonopt != scan.last_nonopt && scan.last_nonopt != TNV_optind)
                exchange(argv);
            else if (scan.first_nonopt == scan.last_nonopt)
                scan.first_nonopt = TNV_optind;
            scan.last_nonopt = argc;
            TNV_optind = argc;
        }
        if (TNV_optind >= argc) {
            // Points the caller back at the operands that were skipped and gathered at the end.
            if (scan.first_nonopt != scan.last_nonopt) TNV_optind = scan.first_nonopt;
            return -1;
        }
        const char *elem = argv[TNV_optind];
        if (!is_option_element(elem, have_long)) {
            // TNV_optind stays on the operand, so the caller finds it there.
            if (scan.ordering == REQUIRE_ORDER) return -1;
            TNV_optarg = argv[TNV_optind++];
            return 1;
        }
        if (have_long) {
            bool try_long;
            if (elem[0] == '+') {
                scan.nextchar = elem + 1;
                try_long = true;
            } else if (elem[1] == '-') {
                scan.nextchar = elem + 2;
                try_long = true;
            } else {
                scan.nextchar = elem + 1;
                // Long names come first even for one letter: a short letter
                // answers only when no long name starts with it.
                try_long = long_only != 0;
            }
            if (try_long) {
                int r = long_option(argc, argv, optstring, longopts, longindex, long_only != 0, quiet);
                if (r != -2) return r;
            }
        } else {
            scan.nextchar = elem + 1;
        }
    }

    char c = *scan.nextchar++;
    // A ':' in the option string is syntax, so "-:" must not match it.
    const char *decl = c == ':' ? nullptr : strchr(optstring, c);
    // Must precede the argument handling below: after the last letter of an element, TNV_optind
    // has to name the following element, from which a separate argument is taken.
    if (*scan.nextchar == '\0') TNV_optind++;
    if (!decl) {
        if (!quiet) fprintf(stderr, "%s: illegal option -- %c\n", argv[0], c);
        TNV_optopt = static_cast<unsigned char>(c);
        return '?';
    }
    if (decl[1] == ':') {
        // Two colons make the argument optional, and it counts only when attached: "-ofile" yields
        // "file", while "-o file" leaves TNV_optarg NULL and file as an operand.
        if (decl[2] == ':') {
            if (*scan.nextchar) {
                TNV_optarg = const_cast<char *>(scan.nextchar);
                TNV_optind++;
            }
        } else if (*scan.nextchar) {
            // The rest of the element is the argument, not further letters. TNV_optind was not
            // advanced above, because characters remained, so it is advanced here.
            TNV_optarg = const_cast<char *>(scan.nextchar);
            TNV_optind++;
        } else if (TNV_optind >= argc) {
            if (!quiet) fprintf(stderr, "%s: option requires an argument -- %c\n", argv[0], c);
            TNV_optopt = static_cast<unsigned char>(c);
            scan.nextchar = nullptr;
            return optstring[0] == ':' ? ':' : '?';
        } else {
            TNV_optarg = argv[TNV_optind++];
        }
        scan.nextchar = nullptr;
    }
    return static_cast<unsigned char>(c);
}

// Without a long table, elements starting with '+' are operands.
int TNV_getopt(int argc, char **argv, const char *optstring) {
    return TNV__getopt_internal(argc, argv, optstring, nullptr, nullptr, 0);
}

int TNV_getopt_long(int argc, char **argv, const char *optstring, const getopt_long_option *longopts,
                    int *longindex) {
    return TNV__getopt_internal(argc, argv, optstring, longopts, longindex, 0);
}

// Here "-name" is tried as a long option before it is read as a group of letters.
int TNV_getopt_long_only(int argc, char **argv, const char *optstring, const getopt_long_option *longopts,
                         int *longindex) {
    return TNV__getopt_internal(argc, argv, optstring, longopts, longindex, 1);
}

// ---------------------------------------------------------- response files

int glob_argc = 0;
// The vector built by expand_argv, ended by a NULL. It mixes the caller's pointers with tokens of
// our own, so its elements must not be freed one by one.
char **glob_argv = nullptr;

namespace {

// Tokens read from response files: ours to free when the vector is rebuilt.
std::vector<char *> owned_tokens;
int glob_cap = 0;

// Grows early enough to keep a slot for the closing NULL: with 19 arguments in 20 slots, adding
// one raises the capacity to 40 first.
void glob_add(char *arg) {
    if (glob_argc + 1 >= glob_cap) {
        glob_cap += 20;
        glob_argv = static_cast<char **>(s_realloc(glob_argv, static_cast<size_t>(glob_cap) * sizeof(char *)));
    }
    glob_argv[glob_argc++] = arg;
    glob_argv[glob_argc] = nullptr;
}

// The wildcard hook: the shell has expanded wildcards already.
void wildcard_add(char *arg) { glob_add(arg); }

constexpr int TOKEN_MAX = 499;

bool separator(int c) { return c == ' ' || c == '\t' || c == '\n'; }

// One token of a response file into tok; false at end of file.
bool get_token(FILE *fp, std::string &tok) {
    tok.clear();
    int c;
    while ((c = getc(fp)) != EOF && separator(c)) {
    }
    if (c == EOF) return false;
    // Quotes count only at the start of a token and end at the same quote or at a newline; there
    // are no escapes. An empty pair gives an empty token, which is still returned as true.
    if (c == '\'' || c == '"') {
        int q = c;
        while ((c = getc(fp)) != EOF && c != q && c != '\n') {
            tok += static_cast<char>(c);
            if (tok.size() == TOKEN_MAX) break;  // the rest continues as further tokens
        }
        return true;
    }
    tok += static_cast<char>(c);
    // The size is tested before reading, so at the limit no character is taken from the file and
    // lost.
    while (tok.size() < TOKEN_MAX && (c = getc(fp)) != EOF) {
        if (separator(c)) break;
        tok += static_cast<char>(c);
    }
    return true;
}

}  // namespace

// Replaces *argc and *argv with a new vector. Tokens of an earlier expansion stay valid only if
// that expansion is what the caller passes in again; otherwise they are freed.
void expand_argv(int *argc, char ***argv, uint32_t flags) {
    char **old = glob_argv;
    std::vector<char *> old_tokens;
    old_tokens.swap(owned_tokens);
    // Old vector and tokens are held until the copy is done, because *argv may be that very
    // vector.
    bool reexpanding = old && *argv == old;
    glob_argv = nullptr;
    glob_argc = 0;
    glob_cap = 0;
    glob_cap = *argc + 20;
    glob_argv = static_cast<char **>(s_alloc(static_cast<size_t>(glob_cap), sizeof(char *)));

    int n = *argc;
    for (int i = 0; i < n; i++) {
        char *arg = (*argv)[i];
        // Only the last argument can name a response file. Its tokens are added as they stand, so
        // one starting with '@' does not open another file.
        if (i == n - 1 && (flags & PI_RESPFILE) && arg[0] == '@') {
            FILE *fp = fopen(arg + 1, "r");
            if (!fp) {
                logit(LOG_LVL_ERROR, "expandav", __LINE__, "unable to open response file %s", arg + 1);
                terminate(1);
                abort();
            }
            std::string tok;
            while (get_token(fp, tok)) {
                // tok is reused for the next token, so the vector needs a copy; owned_tokens
                // records it for a later release.
                char *t = s_strdup(tok.c_str());
                owned_tokens.push_back(t);
                glob_add(t);
            }
            fclose(fp);
        } else if (flags & PI_WILDCARD) {
            wildcard_add(arg);
        } else {
            glob_add(arg);
        }
    }
    if (reexpanding) {
        // The caller's vector was the previous expansion; its tokens are in
        // the new one, so they stay.
        owned_tokens.insert(owned_tokens.end(), old_tokens.begin(), old_tokens.end());
    } else {
        for (char *t : old_tokens) free(t);
    }
    free(old);
    *argc = glob_argc;
    *argv = glob_argv;
}

// ------------------------------------------------------------- start-up

namespace {

bool shown(const program_option &o) { return strcmp(o.name, "internal") != 0; }

// An empty text must not reach gettext, which answers an empty message id with the catalogue's
// header.
const char *help_text(const char *h) { return h && *h ? gettext(h) : ""; }

}  // namespace

// Expands argv, settles the program name, then parses the options in program_info.options and
// stores their values. Afterwards TNV_optind is the index of the first operand. A bad option ends
// in usage.
void initialize_program(int *argc, char ***argv) {
    if (program_info.flags & (PI_WILDCARD | PI_RESPFILE)) expand_argv(argc, argv, program_info.flags);
    if (!program_info.name && *argc > 0 && (*argv)[0]) {
        // "/usr/bin/tool" gives "tool". The name points into argv, so that string must stay alive.
        const char *slash = strrchr((*argv)[0], '/');
        program_info.name = slash ? slash + 1 : (*argv)[0];
    }
    program_option *opts = program_info.options;
    int count = 0;
    while (opts && opts[count].name) count++;

    int which = -1;
    // One entry more than there are options, for the null name that ends the search in
    // long_option.
    getopt_long_option *table =
        static_cast<getopt_long_option *>(s_alloc(static_cast<size_t>(count) + 1, sizeof(getopt_long_option)));
    std::string optstring;
    if ((program_info.flags & 0xF0) == PI_STOP_AT_OPERAND)
        optstring += '+';
    else if ((program_info.flags & 0xF0) == PI_RETURN_IN_ORDER)
        optstring += '-';
    for (int i = 0; i < count; i++) {
        table[i].name = opts[i].name;
        table[i].has_arg = opts[i].type == OPT_FLAG ? 0 : 1;
        // Every long option reports through which and returns 0, so its row number cannot be
        // mistaken for a letter's code.
        table[i].flag = &which;
        table[i].val = i;
        if (opts[i].letter) {
            optstring += opts[i].letter;
            if (opts[i].type != OPT_FLAG) optstring += ':';
        }
    }

    // The parser stays quiet because usage does the reporting; index 0 makes it start afresh even
    // after an earlier scan.
    TNV_opterr = 0;
    TNV_optind = 0;
    for (;;) {
        int c = TNV_getopt_long(*argc, *argv, optstring.c_str(), table, nullptr);
        if (c == -1) break;
        if (c == '?' || c == ':') {
            free(table);
            usage(1);
        }
        const program_option *o = nullptr;
        if (c == 0) {
            o = &opts[which];
        } else {
            // Compared as unsigned char, the way the parser returns it, so that letters above 127
            // match too.
            for (int i = 0; i < count && !o; i++)
                if (opts[i].letter && static_cast<unsigned char>(opts[i].letter) == c) o = &opts[i];
            if (!o) {
                free(table);
                usage(1);
            }
        }
        // An option with no place to store its value is accepted and ignored.
        if (!o->value && o->type != OPT_CALLBACK) continue;
        switch (o->type) {
        case OPT_FLAG: *static_cast<int *>(o->value) = 1; break;
        // Stores a pointer to the argument text, not a copy; it lives as long as the argument
        // vector's strings do.
        case OPT_STRING: *static_cast<char **>(o->value) = TNV_optarg; break;
        // atoi reports no errors: "12x" gives 12 and "x" gives 0.
        case OPT_INT: *static_cast<int *>(o->value) = atoi(TNV_optarg); break;
        case OPT_LONG: *static_cast<long *>(o->value) = atol(TNV_optarg); break;
        case OPT_CALLBACK:
            // For callbacks value holds the function itself. It gets the option's row and can read
            // the argument from TNV_optarg.
            if (o->value) reinterpret_cast<program_option_cb>(o->value)(o);
            break;
        default: break;
        }
    }
    free(table);
}

void default_usage(void) {
    const char *name = program_info.name ? program_info.name : "";
    const program_option *opts = program_info.options;
    fprintf(stderr, gettext("%s\nUsage:\n  %s"), program_info.banner ? program_info.banner : "", name);
    std::string block;
    // The option named internal stays out of sight, its letter included.
    for (int i = 0; opts && opts[i].name; i++)
        if (opts[i].letter && shown(opts[i])) block += opts[i].letter;
    if (!block.empty()) {
        block = "[-" + block + "]";
        fprintf(stderr, " %s", block.c_str());
    }
    size_t nlen = strlen(name);
    size_t column = block.empty() ? nlen + 1 : nlen + block.size() + 2;
    // The negative width left-justifies an empty string, which prints nlen + 2 spaces: 6 for a
    // four-letter name.
    auto line_break = [&]() {
        fprintf(stderr, "\n%*s", -static_cast<int>(nlen + 2), "");
        column = nlen + 2;
    };
    size_t longest = 0;
    for (int i = 0; opts && opts[i].name; i++) {
        if (!shown(opts[i])) continue;
        longest = std::max(longest, strlen(opts[i].name));
        std::string entry = std::string(" [+") + opts[i].name;
        if (opts[i].type == OPT_INT || opts[i].type == OPT_LONG)
            entry += " num";
        else if (opts[i].type == OPT_STRING || opts[i].type == OPT_CALLBACK)
            entry += " arg";
        entry += "]";
        // Tested before printing, so an entry such as " [+size num]" is moved whole to a new line
        // and never split.
        if (column + entry.size() > 78) line_break();
        fputs(entry.c_str(), stderr);
        column += entry.size();
    }
    const char *extra = program_info.extra;
    if (extra && *extra) {
        if (column + strlen(extra) + 1 > 78) line_break();
        fprintf(stderr, " %s", extra);
    }
    fputc('\n', stderr);
    for (int i = 0; opts && opts[i].name; i++) {
        if (!shown(opts[i])) continue;
        // Names are padded to the longest shown one plus 2, so the help texts line up.
        fprintf(stderr, "  +%-*s %s\n", static_cast<int>(longest + 2), opts[i].name, help_text(opts[i].help));
    }
}

// ---------------------------------------------------- argument strings

int build_argv_from_string(const char *text, unsigned *argc, char ***argv) {
    // NULL text is an error with a NULL vector. Empty or blank text succeeds with no arguments and
    // a vector holding just its closing NULL.
    if (!text) {
        *argc = 0;
        *argv = nullptr;
        return -1;
    }
    unsigned n = 0, cap = 10;
    char **vec = static_cast<char **>(s_alloc(cap, sizeof(char *)));
    const char *p = text;
    auto blank = [](char c) { return c == ' ' || c == '\t'; };
    while (blank(*p)) p++;
    std::string tok;  // grows as needed: option strings come from clients
    while (*p) {
        tok.clear();
        char quote = 0;
        // A blank ends the token only outside quotes, and quotes may open in mid-word: a"b c"d
        // becomes the single token "ab cd". An unclosed quote runs to the end of the text.
        while (*p && (quote || !blank(*p))) {
            if (*p == '\\') {
                // Backslash is handled before quotes, so it also escapes inside single ones.
                // Testing p[1] keeps the scan from stepping over the terminator; a final backslash
                // is dropped.
                if (p[1]) tok += p[1], p += 2;
                else p++;
            } else if (quote) {
                // Inside quotes the other kind of quote is ordinary text.
                if (*p == quote) quote = 0;
                else tok += *p;
                p++;
            } else if (*p == '\'' || *p == '"') {
                quote = *p++;
            } else {
                tok += *p++;
            }
        }
        // Keeps a slot for the NULL: with 9 tokens in 10 slots the vector grows to 15 before the
        // tenth is stored.
        if (n + 1 >= cap) {
            cap += 5;
            vec = static_cast<char **>(s_realloc(vec, cap * sizeof(char *)));
        }
        vec[n++] = s_strdup(tok.c_str());
        vec[n] = nullptr;
        while (blank(*p)) p++;
    }
    vec[n] = nullptr;
    *argc = n;
    *argv = vec;
    return 0;
}

// Meant for vectors from build_argv_from_string, where every string is a separate allocation and a
// NULL marks the end. A vector from expand_argv must not be passed, as it holds borrowed pointers.
void free_argv(char **argv) {
    if (!argv) return;
    for (char **p = argv; *p; p++) free(*p);
    free(argv);
}

}  // namespace tnv
