// Regular expressions: a compiler to a small node program and a
// backtracking matcher, with a step budget because subjects (aliases, user
// and host names) come from clients.
//
// The program is a magic byte followed by nodes. A node is an opcode byte,
// a 16-bit offset to the next node (0: none; loop-back nodes point
// backwards) and, for literal runs and sets, a NUL-terminated operand.
// Alternatives are chains of BRANCH nodes whose operand is the alternative
// and whose next is the following BRANCH; every alternative's tail points
// at the node after the whole construct.
#include "foundation/tnvregex.h"

#include <cctype>
#include <cstdint>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <vector>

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

// A choice left behind, or a group span to put back when the path that set
// it fails. The matcher's backtracking lives in a heap stack of these, so a
// looped group over a long subject costs memory in proportion to the
// subject (a few frames a character), never C stack. Positions are offsets
// into the subject and nodes offsets into the program, to keep frames small.
struct Frame {
    enum Kind : uint8_t { ALT, GIVEBACK, OLD_START, OLD_END };
    uint32_t input;  // ALT: where it starts; GIVEBACK: the current end of the run;
                     // OLD_*: the span's previous end point plus 1, 0 for none
    uint32_t low;    // GIVEBACK: the shortest run's end
    uint16_t node;   // ALT: the next BRANCH to try; GIVEBACK: the STAR or PLUS
    Kind kind;
    uint8_t no;      // OLD_START, OLD_END: the group
};

// Memory for the failure marks: past this the matcher goes without them and
// the step budget alone bounds the work.
constexpr size_t MEMO_MAX_BITS = size_t{1} << 25;
// Frame positions are 32-bit.
constexpr size_t MAX_SUBJECT = UINT32_MAX - 1;

inline bool is_word(char c) {
    unsigned char u = static_cast<unsigned char>(c);
    return isalnum(u) || u == '_';
}

struct Matcher {
    const char *program;  // the magic byte
    const char *bol;
    size_t length = 0;    // the subject's
    const char **start;
    const char **end;
    long steps = 0;
    bool over = false;  // the budget ran out
    std::vector<Frame> stack;

    // Without back-references, whether the rest of the program can match
    // from a node at a position depends on nothing else: so a choice point
    // reached a second time at the same position can only fail again, and
    // is cut off. This keeps looped groups tried from every start position
    // linear instead of quadratic, and exponential patterns polynomial.
    // choice_of maps a program offset to its choice number plus 1 (0: not
    // marked); seen holds one bit per (choice, position).
    std::vector<uint16_t> choice_of;
    std::vector<uint64_t> seen;

    bool spend(long n) {
        steps += n;
        if (steps > REG_STEP_BUDGET) over = true;
        return !over;
    }

    uint32_t pos(const char *p) const { return static_cast<uint32_t>(p - bol); }
    uint16_t offset(const char *node) const { return static_cast<uint16_t>(node - program); }
    void push(Frame::Kind kind, const char *node, const char *input, const char *low) {
        stack.push_back({pos(input), low ? pos(low) : 0, offset(node), kind, 0});
    }
    void push_old(Frame::Kind kind, int no, const char *old) {
        stack.push_back({old ? pos(old) + 1 : 0, 0, 0, kind, static_cast<uint8_t>(no)});
    }
    const char *old_of(const Frame &f) const { return f.input ? bol + f.input - 1 : nullptr; }

    void find_choices();
    bool first_visit(const char *node, const char *at);
    size_t repeat(const char *p, const char *at);
    bool attempt(const char *s);
    bool run(const char *scan, const char *input);
};

inline bool is_choice(const char *p) {
    unsigned char op = op_of(p);
    if (op == STAR || op == PLUS) return true;
    const char *n = next_node(p);
    return op == BRANCH && n != nullptr && op_of(n) == BRANCH;
}

// Walks the program's nodes in storage order (an operand string follows
// its node) and numbers the choice points.
void Matcher::find_choices() {
    const char *p = program + 1;
    size_t count = 0;
    for (;;) {
        unsigned char op = op_of(p);
        if (is_choice(p)) count++;
        if (op == END) break;
        p += 3;
        if (op == EXACTLY || op == ANYOF || op == ANYBUT) p += strlen(p) + 1;
    }
    size_t size = static_cast<size_t>(p - program) + 3;
    if (count == 0 || count > MEMO_MAX_BITS / (length + 1)) return;
    choice_of.assign(size, 0);
    uint16_t number = 0;
    for (p = program + 1; p < program + size;) {
        unsigned char op = op_of(p);
        if (is_choice(p)) choice_of[offset(p)] = ++number;
        p += 3;
        if (op == EXACTLY || op == ANYOF || op == ANYBUT) p += strlen(p) + 1;
    }
    seen.assign((count * (length + 1) + 63) / 64, 0);
}

// False when this choice point was already tried at this position.
bool Matcher::first_visit(const char *node, const char *at) {
    if (choice_of.empty()) return true;
    size_t number = choice_of[offset(node)];
    if (number == 0) return true;
    size_t bit = (number - 1) * (length + 1) + pos(at);
    uint64_t mask = uint64_t{1} << (bit % 64);
    if (seen[bit / 64] & mask) return false;
    seen[bit / 64] |= mask;
    return true;
}

bool Matcher::attempt(const char *s) {
    for (int i = 0; i < NSUBEXP; i++) start[i] = end[i] = nullptr;
    stack.clear();
    return run(program + 1, s);
}

// Characters at `at` that the simple operand node p matches.
size_t Matcher::repeat(const char *p, const char *at) {
    const char *scan = at;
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
    return static_cast<size_t>(scan - at);
}

// The run's end nearest below or at `from`, no lower than `low`, where the
// literal that follows (if any) can start; NULL when there is none.
inline const char *giveback_point(const char *from, const char *low, char nextch, Matcher &m) {
    for (const char *p = from;; p--) {
        if (nextch == 0 || *p == nextch) return p;
        if (p == low || !m.spend(1)) return nullptr;
    }
}

inline char literal_after(const char *node) {
    const char *next = next_node(node);
    return next != nullptr && op_of(next) == EXACTLY ? *operand(next) : 0;
}

// Matches the node chain at scan against input, leftmost alternative
// first; on success start[0] is left to the caller and end[0] is set.
bool Matcher::run(const char *scan, const char *input) {
    const char *origin = input;
    for (;;) {
        bool ok = true;
        while (ok) {
            if (scan == nullptr) {
                // The chain ran out without reaching END.
                regerror("corrupted pointers");
                return false;
            }
            if (!spend(1)) return false;
            const char *next = next_node(scan);
            unsigned char op = op_of(scan);
            switch (op) {
            case BOL:
                ok = input == bol;
                break;
            case EOL:
                ok = *input == 0;
                break;
            case WORDA:
                ok = is_word(*input) && !(input > bol && is_word(input[-1]));
                break;
            case WORDZ:
                ok = !is_word(*input);
                break;
            case ANY:
                ok = *input != 0;
                input++;
                break;
            case EXACTLY: {
                const char *opnd = operand(scan);
                size_t len = strlen(opnd);
                ok = *opnd == *input && (len == 1 || strncmp(opnd, input, len) == 0);
                input += len;
                break;
            }
            case ANYOF:
                ok = *input != 0 && strchr(operand(scan), *input) != nullptr;
                input++;
                break;
            case ANYBUT:
                ok = *input != 0 && strchr(operand(scan), *input) == nullptr;
                input++;
                break;
            case NOTHING:
            case BACK:
                break;
            case BRANCH:
                if (next != nullptr && op_of(next) == BRANCH) {
                    if (!first_visit(scan, input)) {
                        ok = false;
                        break;
                    }
                    push(Frame::ALT, next, input, nullptr);
                }
                next = operand(scan);
                break;
            case STAR:
            case PLUS: {
                // Take as many as possible, then give them back one at a time,
                // skipping positions where the next literal cannot start.
                if (!first_visit(scan, input)) {
                    ok = false;
                    break;
                }
                const char *low = input + (op == STAR ? 0 : 1);
                const char *high = input + repeat(operand(scan), input);
                if (high < low) {
                    ok = false;
                    break;
                }
                const char *at = giveback_point(high, low, literal_after(scan), *this);
                if (at == nullptr) {
                    ok = false;
                    break;
                }
                push(Frame::GIVEBACK, scan, at, low);
                input = at;
                break;
            }
            case END:
                end[0] = input;
                start[0] = origin;
                return true;
            default:
                if (op > OPEN && op < OPEN + NSUBEXP) {
                    int no = op - OPEN;
                    // The last recording on the successful path wins: a
                    // looped group reports its last iteration.
                    push_old(Frame::OLD_START, no, start[no]);
                    start[no] = input;
                } else if (op > CLOSE && op < CLOSE + NSUBEXP) {
                    int no = op - CLOSE;
                    push_old(Frame::OLD_END, no, end[no]);
                    end[no] = input;
                } else {
                    regerror("memory corruption");
                    return false;
                }
                break;
            }
            if (ok) scan = next;
        }
        if (over) return false;

        // Back to the latest choice, undoing the group spans set since.
        for (;;) {
            if (stack.empty()) return false;
            Frame f = stack.back();
            stack.pop_back();
            const char *node = program + f.node;
            if (f.kind == Frame::OLD_START) {
                start[f.no] = old_of(f);
            } else if (f.kind == Frame::OLD_END) {
                end[f.no] = old_of(f);
            } else if (f.kind == Frame::ALT) {
                const char *following = next_node(node);
                if (following != nullptr && op_of(following) == BRANCH)
                    push(Frame::ALT, following, bol + f.input, nullptr);
                scan = operand(node);
                input = bol + f.input;
                break;
            } else {
                if (f.input == f.low) continue;
                if (!spend(1)) return false;
                const char *at = giveback_point(bol + f.input - 1, bol + f.low, literal_after(node), *this);
                if (at == nullptr) {
                    if (over) return false;
                    continue;
                }
                push(Frame::GIVEBACK, node, at, bol + f.low);
                scan = next_node(node);
                input = at;
                break;
            }
        }
        if (over) return false;
    }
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

int regexec(regexp *prog, const char *subject, bool *too_complex) {
    if (too_complex != nullptr) *too_complex = false;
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
    m.program = program;
    m.bol = subject;
    m.length = strlen(subject);
    if (m.length > MAX_SUBJECT) {
        regerror("match too complex");
        if (too_complex != nullptr) *too_complex = true;
        return 0;
    }
    m.start = prog->start;
    m.end = prog->end;
    m.find_choices();
    bool found = false;
    if (prog->anchored) {
        found = m.attempt(subject);
    } else if (prog->first != 0) {
        for (const char *s = subject; !found && !m.over && (s = strchr(s, prog->first)) != nullptr; s++)
            found = m.attempt(s);
    } else {
        const char *s = subject;
        do {
            found = m.attempt(s);
        } while (!found && !m.over && *s++ != 0);
    }
    if (m.over) {
        regerror("match too complex");
        for (int i = 0; i < NSUBEXP; i++) prog->start[i] = prog->end[i] = nullptr;
        if (too_complex != nullptr) *too_complex = true;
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
