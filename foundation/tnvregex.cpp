// Regular expressions: a compiler to a small node program and a
// backtracking matcher, with a step and depth budget because subjects
// (aliases, user and host names) come from clients.
//
// The program is a magic byte followed by nodes. A node is an opcode byte,
// a 16-bit offset to the next node (0: none; loop-back nodes point
// backwards) and, for literal runs and sets, a NUL-terminated operand.
// Alternatives are chains of BRANCH nodes whose operand is the alternative
// and whose next is the following BRANCH; every alternative's tail points
// at the node after the whole construct.
#include "foundation/tnvregex.h"

#include <cctype>
#include <cstddef>
#include <cstdlib>
#include <cstring>

#include "foundation/tnvlog.h"

namespace tnv {

namespace {

constexpr unsigned char MAGIC = 0234;
constexpr long MAX_PROGRAM = 32767;

enum : unsigned char {
    END = 0,      // end of program
    BOL = 1,      // beginning of subject
    EOL = 2,      // end of subject
    ANY = 3,      // any character
    ANYOF = 4,    // any of the operand's characters
    ANYBUT = 5,   // any character but the operand's
    BRANCH = 6,   // operand: this alternative; next: the following one
    BACK = 7,     // loop back (next points backwards)
    EXACTLY = 8,  // operand: a literal run
    NOTHING = 9,  // matches the empty string
    STAR = 10,    // simple operand, zero or more
    PLUS = 11,    // simple operand, one or more
    WORDA = 12,   // word start
    WORDZ = 13,   // word end
    OPEN = 20,    // OPEN + n: group n starts (1..9)
    CLOSE = 30,   // CLOSE + n: group n ends
};

// Flags of compiled pieces.
constexpr int WORST = 0;     // nothing known
constexpr int HASWIDTH = 1;  // never matches the empty string
constexpr int SIMPLE = 2;    // one character wide, fit for STAR and PLUS
constexpr int SPSTART = 4;   // starts with * or +

constexpr const char META[] = "^$.[()|?+*\\\n";

inline bool is_mult(char c) { return c == '*' || c == '+' || c == '?'; }
inline unsigned char op_of(const char *p) { return static_cast<unsigned char>(p[0]); }
inline char *operand(char *p) { return p + 3; }
inline const char *operand(const char *p) { return p + 3; }

inline int next_offset(const char *p) {
    return (static_cast<unsigned char>(p[1]) << 8) | static_cast<unsigned char>(p[2]);
}

const char *next_node(const char *p) {
    int off = next_offset(p);
    if (off == 0) return nullptr;
    return op_of(p) == BACK ? p - off : p + off;
}

char *next_node(char *p) { return const_cast<char *>(next_node(static_cast<const char *>(p))); }

char *program_of(regexp *r) { return reinterpret_cast<char *>(r) + offsetof(regexp, program); }
const char *program_of(const regexp *r) { return reinterpret_cast<const char *>(r) + offsetof(regexp, program); }

// ---- compiler --------------------------------------------------------------

// Node pointers of the sizing pass point at this scratch byte; nothing
// through them is ever read or written.
char size_dummy[3];

struct Compiler {
    const char *parse;
    int npar = 1;
    char *code = nullptr;  // emit position; nullptr during the sizing pass
    long size = 0;
    bool failed = false;

    char *fail(const char *msg) {
        if (!failed) regerror(msg);
        failed = true;
        return nullptr;
    }

    char *node(unsigned char op) {
        if (code == nullptr) {
            size += 3;
            return size_dummy;
        }
        char *ret = code;
        code[0] = static_cast<char>(op);
        code[1] = 0;
        code[2] = 0;
        code += 3;
        return ret;
    }

    void byte(char b) {
        if (code == nullptr)
            size++;
        else
            *code++ = b;
    }

    // Inserts a node before opnd, moving the operand up.
    void insert(unsigned char op, char *opnd) {
        if (code == nullptr) {
            size += 3;
            return;
        }
        memmove(opnd + 3, opnd, static_cast<size_t>(code - opnd));
        code += 3;
        opnd[0] = static_cast<char>(op);
        opnd[1] = 0;
        opnd[2] = 0;
    }

    // Sets the next pointer of the last node of p's chain to val.
    void tail(char *p, char *val) {
        if (code == nullptr) return;
        char *scan = p;
        for (char *n; (n = next_node(scan)) != nullptr;) scan = n;
        long off = op_of(scan) == BACK ? scan - val : val - scan;
        scan[1] = static_cast<char>((off >> 8) & 0xFF);
        scan[2] = static_cast<char>(off & 0xFF);
    }

    // tail() on the operand of a BRANCH; nothing for other nodes.
    void optail(char *p, char *val) {
        if (code == nullptr || p == nullptr || op_of(p) != BRANCH) return;
        tail(operand(p), val);
    }

    char *reg(bool paren, int *flagp);
    char *branch(int *flagp);
    char *piece(int *flagp);
    char *atom(int *flagp);
};

// An expression or a parenthesised group: alternatives joined by branches.
char *Compiler::reg(bool paren, int *flagp) {
    char *ret = nullptr;
    int parno = 0;
    int flags;
    *flagp = HASWIDTH;
    if (paren) {
        if (npar >= NSUBEXP) return fail("too many ()");
        parno = npar++;
        ret = node(static_cast<unsigned char>(OPEN + parno));
    }
    char *br = branch(&flags);
    if (br == nullptr) return nullptr;
    if (ret != nullptr)
        tail(ret, br);
    else
        ret = br;
    if (!(flags & HASWIDTH)) *flagp &= ~HASWIDTH;
    *flagp |= flags & SPSTART;
    while (*parse == '|' || *parse == '\n') {
        parse++;
        br = branch(&flags);
        if (br == nullptr) return nullptr;
        tail(ret, br);
        if (!(flags & HASWIDTH)) *flagp &= ~HASWIDTH;
        *flagp |= flags & SPSTART;
    }
    char *ender = node(paren ? static_cast<unsigned char>(CLOSE + parno) : static_cast<unsigned char>(END));
    tail(ret, ender);
    if (code != nullptr)
        for (char *b = ret; b != nullptr; b = next_node(b)) optail(b, ender);
    if (paren) {
        if (*parse++ != ')') return fail("unmatched ()");
    } else if (*parse != 0) {
        return fail(*parse == ')' ? "unmatched ()" : "junk on end");
    }
    return ret;
}

// One alternative: a chain of pieces.
char *Compiler::branch(int *flagp) {
    *flagp = WORST;
    char *ret = node(BRANCH);
    char *chain = nullptr;
    while (*parse != 0 && *parse != '|' && *parse != '\n' && *parse != ')') {
        int flags;
        char *latest = piece(&flags);
        if (latest == nullptr) return nullptr;
        *flagp |= flags & HASWIDTH;
        if (chain == nullptr)
            *flagp |= flags & SPSTART;
        else
            tail(chain, latest);
        chain = latest;
    }
    if (chain == nullptr) node(NOTHING);
    return ret;
}

// An atom with an optional repetition. Simple atoms take STAR and PLUS
// nodes; others are built from branches and loop-backs:
//   x*  ->  BRANCH(x BACK) | BRANCH(NOTHING)
//   x+  ->  x BRANCH(BACK to x) | BRANCH(NOTHING)
//   x?  ->  BRANCH(x) | BRANCH(NOTHING)
char *Compiler::piece(int *flagp) {
    int flags;
    char *ret = atom(&flags);
    if (ret == nullptr) return nullptr;
    char op = *parse;
    if (!is_mult(op)) {
        *flagp = flags;
        return ret;
    }
    if (!(flags & HASWIDTH) && op != '?') return fail("*+ operand could be empty");
    *flagp = op != '+' ? (WORST | SPSTART) : (WORST | HASWIDTH);
    if (op == '*' && (flags & SIMPLE)) {
        insert(STAR, ret);
    } else if (op == '*') {
        insert(BRANCH, ret);
        optail(ret, node(BACK));
        optail(ret, ret);
        tail(ret, node(BRANCH));
        tail(ret, node(NOTHING));
    } else if (op == '+' && (flags & SIMPLE)) {
        insert(PLUS, ret);
    } else if (op == '+') {
        char *next = node(BRANCH);
        tail(ret, next);
        tail(node(BACK), ret);
        tail(next, node(BRANCH));
        tail(ret, node(NOTHING));
    } else {
        insert(BRANCH, ret);
        tail(ret, node(BRANCH));
        char *next = node(NOTHING);
        tail(ret, next);
        optail(ret, next);
    }
    parse++;
    if (is_mult(*parse)) return fail("nested *?+");
    return ret;
}

char *Compiler::atom(int *flagp) {
    char *ret;
    *flagp = WORST;
    switch (*parse++) {
    case '^':
        ret = node(BOL);
        break;
    case '$':
        ret = node(EOL);
        break;
    case '.':
        ret = node(ANY);
        *flagp |= HASWIDTH | SIMPLE;
        break;
    case '[': {
        if (*parse == '^') {
            ret = node(ANYBUT);
            parse++;
        } else {
            ret = node(ANYOF);
        }
        if (*parse == ']' || *parse == '-') byte(*parse++);
        while (*parse != 0 && *parse != ']') {
            if (*parse != '-') {
                byte(*parse++);
                continue;
            }
            parse++;
            if (*parse == ']' || *parse == 0) {
                byte('-');
                continue;
            }
            // A range of byte values; its start is already in the set. An end
            // one below the start adds nothing, lower is an error.
            int from = static_cast<unsigned char>(parse[-2]);
            int to = static_cast<unsigned char>(parse[0]);
            if (to < from - 1) return fail("invalid [] range");
            for (int c = from + 1; c <= to; c++) byte(static_cast<char>(c));
            parse++;
        }
        byte(0);
        if (*parse != ']') return fail("unmatched []");
        parse++;
        *flagp |= HASWIDTH | SIMPLE;
        break;
    }
    case '(': {
        int flags;
        ret = reg(true, &flags);
        if (ret == nullptr) return nullptr;
        *flagp |= flags & (HASWIDTH | SPSTART);
        break;
    }
    case 0:
    case '|':
    case '\n':
    case ')':
        return fail("internal urp");  // branch() stops before these
    case '?':
    case '+':
    case '*':
        return fail("?+* follows nothing");
    case '\\':
        if (*parse == 0) return fail("trailing \\");
        if (*parse == '<') {
            ret = node(WORDA);
        } else if (*parse == '>') {
            ret = node(WORDZ);
        } else {
            ret = node(EXACTLY);
            byte(*parse);
            byte(0);
            *flagp |= HASWIDTH | SIMPLE;
        }
        parse++;
        break;
    default: {
        // A run of ordinary characters; its last character stands alone
        // when a repetition follows, so the operator applies to it only.
        parse--;
        size_t len = strcspn(parse, META);
        if (len == 0) return fail("internal urp");
        if (len > 1 && is_mult(parse[len])) len--;
        *flagp |= HASWIDTH;
        if (len == 1) *flagp |= SIMPLE;
        ret = node(EXACTLY);
        for (size_t i = 0; i < len; i++) byte(*parse++);
        byte(0);
        break;
    }
    }
    return ret;
}

// ---- matcher ---------------------------------------------------------------

struct Matcher {
    const char *input;
    const char *bol;
    const char **start;
    const char **end;
    long steps = 0;
    int depth = 0;
    bool over = false;  // the budget ran out

    bool spend(long n) {
        steps += n;
        if (steps > REG_STEP_BUDGET) over = true;
        return !over;
    }

    bool match(const char *prog);
    size_t repeat(const char *p);
    bool attempt(const char *prog, const char *s);
};

inline bool is_word(char c) {
    unsigned char u = static_cast<unsigned char>(c);
    return isalnum(u) || u == '_';
}

bool Matcher::attempt(const char *prog, const char *s) {
    input = s;
    for (int i = 0; i < NSUBEXP; i++) start[i] = end[i] = nullptr;
    if (match(prog + 1)) {
        start[0] = s;
        end[0] = input;
        return true;
    }
    return false;
}

// Characters at input that the simple operand node p matches; advances input.
size_t Matcher::repeat(const char *p) {
    const char *scan = input;
    const char *opnd = operand(p);
    switch (op_of(p)) {
    case ANY:
        scan += strlen(scan);
        break;
    case EXACTLY:
        while (*opnd == *scan) scan++;
        break;
    case ANYOF:
        while (*scan != 0 && strchr(opnd, *scan) != nullptr) scan++;
        break;
    case ANYBUT:
        while (*scan != 0 && strchr(opnd, *scan) == nullptr) scan++;
        break;
    default:
        regerror("internal foulup");
        return 0;
    }
    size_t count = static_cast<size_t>(scan - input);
    input = scan;
    return count;
}

// Matches the node chain at scan against input. Recursion happens only
// where backtracking needs it (branches, groups, repetitions); its depth
// and the total work are bounded by the budget.
bool Matcher::match(const char *scan) {
    if (over) return false;
    if (++depth > REG_DEPTH_BUDGET) {
        over = true;
        depth--;
        return false;
    }
    struct Leave {
        int &d;
        ~Leave() { d--; }
    } leave{depth};

    while (scan != nullptr) {
        if (!spend(1)) return false;
        const char *next = next_node(scan);
        unsigned char op = op_of(scan);
        switch (op) {
        case BOL:
            if (input != bol) return false;
            break;
        case EOL:
            if (*input != 0) return false;
            break;
        case WORDA:
            if (!is_word(*input)) return false;
            if (input > bol && is_word(input[-1])) return false;
            break;
        case WORDZ:
            if (is_word(*input)) return false;
            break;
        case ANY:
            if (*input == 0) return false;
            input++;
            break;
        case EXACTLY: {
            const char *opnd = operand(scan);
            if (*opnd != *input) return false;
            size_t len = strlen(opnd);
            if (len > 1 && strncmp(opnd, input, len) != 0) return false;
            input += len;
            break;
        }
        case ANYOF:
            if (*input == 0 || strchr(operand(scan), *input) == nullptr) return false;
            input++;
            break;
        case ANYBUT:
            if (*input == 0 || strchr(operand(scan), *input) != nullptr) return false;
            input++;
            break;
        case NOTHING:
        case BACK:
            break;
        case BRANCH: {
            if (next == nullptr || op_of(next) != BRANCH) {
                next = operand(scan);  // one alternative: no choice to remember
                break;
            }
            do {
                const char *save = input;
                if (match(operand(scan))) return true;
                if (over) return false;
                input = save;
                scan = next_node(scan);
            } while (scan != nullptr && op_of(scan) == BRANCH);
            return false;
        }
        case STAR:
        case PLUS: {
            // Take as many as possible, then give them back one at a time,
            // skipping positions where the next literal cannot start.
            char nextch = next != nullptr && op_of(next) == EXACTLY ? *operand(next) : 0;
            size_t min = op == STAR ? 0 : 1;
            const char *save = input;
            size_t count = repeat(operand(scan));
            for (;;) {
                if (count < min) return false;
                if (nextch == 0 || *input == nextch) {
                    if (match(next)) return true;
                    if (over) return false;
                }
                if (count == 0 || !spend(1)) return false;
                count--;
                input = save + count;
            }
        }
        case END:
            return true;
        default:
            if (op > OPEN && op < OPEN + NSUBEXP) {
                int no = op - OPEN;
                const char *save = input;
                if (!match(next)) return false;
                // The innermost (last) recording of a group wins.
                if (start[no] == nullptr) start[no] = save;
                return true;
            }
            if (op > CLOSE && op < CLOSE + NSUBEXP) {
                int no = op - CLOSE;
                const char *save = input;
                if (!match(next)) return false;
                if (end[no] == nullptr) end[no] = save;
                return true;
            }
            regerror("memory corruption");
            return false;
        }
        scan = next;
    }
    // The chain ran out without reaching END.
    regerror("corrupted pointers");
    return false;
}

}  // namespace

void regerror(const char *message) {
    logit(LOG_LVL_NOTICE, "regerror", __LINE__, "regexp: %s", message);
}

regexp *regcomp(const char *pattern) {
    if (pattern == nullptr) {
        regerror("NULL argument");
        return nullptr;
    }
    // First pass: measure only.
    Compiler c;
    c.parse = pattern;
    c.byte(static_cast<char>(MAGIC));
    int flags;
    if (c.reg(false, &flags) == nullptr) return nullptr;
    if (c.size >= MAX_PROGRAM) {
        regerror("regexp too big");
        return nullptr;
    }
    regexp *r = static_cast<regexp *>(calloc(1, offsetof(regexp, program) + static_cast<size_t>(c.size) + 1));
    if (r == nullptr) {
        regerror("out of space");
        return nullptr;
    }
    // Second pass: emit.
    Compiler e;
    e.parse = pattern;
    e.code = program_of(r);
    e.byte(static_cast<char>(MAGIC));
    if (e.reg(false, &flags) == nullptr) {
        free(r);
        return nullptr;
    }

    char *scan = program_of(r) + 1;  // the first BRANCH
    if (op_of(next_node(scan)) == END) {  // a single alternative
        scan = operand(scan);
        if (op_of(scan) == EXACTLY)
            r->first = *operand(scan);
        else if (op_of(scan) == BOL)
            r->anchored = 1;
        // A match that may be long starts with a repetition: record the
        // longest literal of the top-level chain so that regexec can reject
        // a subject lacking it without trying every position.
        if (flags & SPSTART) {
            const char *longest = nullptr;
            size_t len = 0;
            for (; scan != nullptr; scan = next_node(scan)) {
                if (op_of(scan) == EXACTLY && strlen(operand(scan)) >= len) {
                    longest = operand(scan);
                    len = strlen(longest);
                }
            }
            r->must = longest;
            r->mustlen = static_cast<int32_t>(len);
        }
    }
    return r;
}

int regexec(regexp *prog, const char *subject) {
    if (prog == nullptr || subject == nullptr) {
        regerror("NULL parameter");
        return 0;
    }
    const char *program = program_of(prog);
    if (static_cast<unsigned char>(program[0]) != MAGIC) {
        regerror("corrupted program");
        return 0;
    }
    if (prog->must != nullptr && strstr(subject, prog->must) == nullptr) return 0;

    Matcher m;
    m.bol = subject;
    m.start = prog->start;
    m.end = prog->end;
    bool found = false;
    if (prog->anchored) {
        found = m.attempt(program, subject);
    } else if (prog->first != 0) {
        for (const char *s = subject; !found && !m.over && (s = strchr(s, prog->first)) != nullptr; s++)
            found = m.attempt(program, s);
    } else {
        const char *s = subject;
        do {
            found = m.attempt(program, s);
        } while (!found && !m.over && *s++ != 0);
    }
    if (m.over) {
        regerror("match too complex");
        return 0;
    }
    return found ? 1 : 0;
}

void regsub(const regexp *prog, const char *source, char *dest) {
    if (prog == nullptr || source == nullptr || dest == nullptr) {
        regerror("NULL parm to regsub");
        return;
    }
    if (static_cast<unsigned char>(program_of(prog)[0]) != MAGIC) {
        regerror("damaged regexp fed to regsub");
        return;
    }
    const char *src = source;
    char *dst = dest;
    char c;
    while ((c = *src++) != 0) {
        int no;
        if (c == '&')
            no = 0;
        else if (c == '\\' && *src >= '0' && *src <= '9')
            no = *src++ - '0';
        else
            no = -1;
        if (no < 0) {
            if (c == '\\' && (*src == '\\' || *src == '&')) c = *src++;
            *dst++ = c;
        } else if (prog->start[no] != nullptr && prog->end[no] != nullptr) {
            size_t len = static_cast<size_t>(prog->end[no] - prog->start[no]);
            memcpy(dst, prog->start[no], len);
            // A NUL inside the span means the subject changed under us.
            if (memchr(dst, 0, len) != nullptr) {
                regerror("damaged match string");
                return;
            }
            dst += len;
        }
    }
    *dst = 0;
}

}  // namespace tnv
