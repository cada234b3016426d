// Regular expressions: matches and group spans, error texts through the
// log, regsub, looped groups over long names, and the match budget on long
// subjects and pathological patterns under a small stack.
#include "foundation/tnvregex.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "foundation/tnvlog.h"

namespace {

std::vector<std::string> g_lines;

void capture(tnv::log_target *, int, const char *text) { g_lines.emplace_back(text); }

// Collects the log lines of one test.
class Regex : public ::testing::Test {
  protected:
    void SetUp() override {
        g_lines.clear();
        target_ = tnv::log_open_callback(capture, nullptr, tnv::LOG_LVL_DEBUG, 0xFFFFFFFF, 0);
        ASSERT_NE(target_, nullptr);
    }
    void TearDown() override { tnv::log_close(target_); }
    tnv::log_target *target_ = nullptr;
};

// "s-e" for the whole match and each group 1..groups, "-" for a group that
// did not take part; "no" when there is no match, "too complex" when the
// budget ran out.
std::string spans(const char *pattern, const char *subject, int groups) {
    tnv::regexp *r = tnv::regcomp(pattern);
    if (r == nullptr) return "compile error";
    std::string out;
    bool too_complex = true;
    int rc = tnv::regexec(r, subject, &too_complex);
    if (too_complex) {
        out = rc == 0 ? "too complex" : "too complex, yet matched";
    } else if (rc == 0) {
        out = "no";
    } else {
        for (int i = 0; i <= groups; i++) {
            if (i) out += ' ';
            if (r->start[i] == nullptr || r->end[i] == nullptr)
                out += '-';
            else
                out += std::to_string(r->start[i] - subject) + "-" + std::to_string(r->end[i] - subject);
        }
    }
    free(r);
    return out;
}

TEST_F(Regex, MatchesAndGroupSpans) {
    struct Case {
        const char *pattern;
        const char *subject;
        int groups;
        const char *spans;
    } cases[] = {
        {"ab|cd", "xcd", 0, "1-3"},
        {"ab\ncd", "xcd", 0, "1-3"},
        {"a*", "bbb", 0, "0-0"},
        {"", "abc", 0, "0-0"},
        {"b*", "abb", 0, "0-0"},         // leftmost wins, even when empty
        {"a.c", "xxabc", 0, "2-5"},
        {"[a-]", "x-", 0, "1-2"},
        {"[]]", "a]", 0, "1-2"},
        {"[^]a]", "]ab", 0, "2-3"},
        {"[b-a]", "ab", 0, "1-2"},        // end one below start adds nothing
        {"[a-ce-g]+", "xdbfgh", 0, "2-5"},
        {"[^a-c]+", "abcdef", 0, "3-6"},
        {"\\<cat\\>", "a cat", 0, "2-5"},
        {"\\<cat\\>", "concatenate", 0, "no"},
        {"\\<cat", "cat", 0, "0-3"},
        {"cat\\>", "tomcat", 0, "3-6"},
        {"^abc", "abcabc", 0, "0-3"},
        {"^abc", "xabc", 0, "no"},
        {"x|^abc", "zabc", 0, "no"},
        {"a^b", "a^b", 0, "no"},          // '^' is the start of the subject anywhere
        {"c$", "abcc", 0, "3-4"},
        {"a$", "ab", 0, "no"},
        {"\\.\\$\\*", "a.$*", 0, "1-4"},
        {"a?b", "b", 0, "0-1"},
        {"a?b", "aab", 0, "1-3"},
        {"a+b", "xaaab", 0, "1-5"},
        {"[0-9]+$", "abc123", 0, "3-6"},
        {"ab*c", "abbbc", 0, "0-5"},
        {"(a)b", "ab", 1, "0-2 0-1"},
        {"(a)|b", "b", 1, "0-1 -"},
        {"()", "x", 1, "0-0 0-0"},
        {"(a|b)*c", "abac", 1, "0-4 2-3"},    // the last iteration's span
        {"x(a|(b))*", "xba", 2, "0-3 2-3 1-2"},
        {"(ab)+", "xababy", 1, "1-5 3-5"},
        {"(a*)b", "aab", 1, "0-3 0-2"},
        {"(a+|b)*", "ab", 1, "0-2 1-2"},
        {"((a)(b))c", "abc", 3, "0-3 0-2 0-1 1-2"},
        {"(.*)-(.*)", "key-value", 2, "0-9 0-3 4-9"},
        {"a|b|c", "xyzc", 0, "3-4"},
        {"(h|hello)world", "helloworld", 1, "0-10 0-5"},
    };
    for (const auto &c : cases) EXPECT_EQ(spans(c.pattern, c.subject, c.groups), c.spans) << c.pattern;
    EXPECT_TRUE(g_lines.empty());
}

TEST_F(Regex, CompiledHints) {
    tnv::regexp *r = tnv::regcomp("abc*d");
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->first, 'a');
    EXPECT_EQ(r->anchored, 0);
    free(r);
    r = tnv::regcomp("^ab");
    EXPECT_EQ(r->anchored, 1);
    EXPECT_EQ(r->first, 0);
    free(r);
    r = tnv::regcomp("x*hello[0-9]y");
    ASSERT_NE(r->must, nullptr);
    EXPECT_EQ(std::string(r->must, r->mustlen), "hello");
    EXPECT_EQ(tnv::regexec(r, "xxhello1"), 0);
    EXPECT_EQ(tnv::regexec(r, "xxhello1y"), 1);
    free(r);
    r = tnv::regcomp("a|b");
    EXPECT_EQ(r->first, 0);
    EXPECT_EQ(r->must, nullptr);
    free(r);
}

TEST_F(Regex, ErrorTexts) {
    struct Case {
        std::string pattern;
        const char *message;
    } cases[] = {
        {"(a*)*", "*+ operand could be empty"},
        {"(a|)+", "*+ operand could be empty"},
        {"a**", "nested *?+"},
        {"a?+", "nested *?+"},
        {"*a", "?+* follows nothing"},
        {"a|+", "?+* follows nothing"},
        {"(ab", "unmatched ()"},
        {"ab)", "unmatched ()"},
        {"[ab", "unmatched []"},
        {"[", "unmatched []"},
        {"[z-a]", "invalid [] range"},
        {"[c-a]", "invalid [] range"},
        {"ab\\", "trailing \\"},
        {"(a)(b)(c)(d)(e)(f)(g)(h)(i)(j)", "too many ()"},
        {std::string(40000, 'a'), "regexp too big"},
    };
    for (const auto &c : cases) {
        g_lines.clear();
        EXPECT_EQ(tnv::regcomp(c.pattern.c_str()), nullptr) << c.pattern;
        ASSERT_EQ(g_lines.size(), 1u) << c.pattern;
        EXPECT_EQ(g_lines[0], std::string("regexp: ") + c.message + "\n");
    }
    g_lines.clear();
    EXPECT_EQ(tnv::regcomp(nullptr), nullptr);
    ASSERT_EQ(g_lines.size(), 1u);
    EXPECT_EQ(g_lines[0], "regexp: NULL argument\n");

    // Nine groups are fine.
    tnv::regexp *r = tnv::regcomp("(a)(b)(c)(d)(e)(f)(g)(h)(i)");
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(tnv::regexec(r, "abcdefghi"), 1);
    EXPECT_EQ(r->end[9] - r->start[9], 1);

    g_lines.clear();
    EXPECT_EQ(tnv::regexec(nullptr, "x"), 0);
    EXPECT_EQ(tnv::regexec(r, nullptr), 0);
    char saved = r->program[0];
    r->program[0] = 0;
    EXPECT_EQ(tnv::regexec(r, "x"), 0);
    char out[16];
    tnv::regsub(r, "&", out);
    r->program[0] = saved;
    tnv::regsub(nullptr, "&", out);
    tnv::regsub(r, nullptr, out);
    free(r);
    std::vector<std::string> want = {"regexp: NULL parameter\n", "regexp: NULL parameter\n",
                                     "regexp: corrupted program\n", "regexp: damaged regexp fed to regsub\n",
                                     "regexp: NULL parm to regsub\n", "regexp: NULL parm to regsub\n"};
    EXPECT_EQ(g_lines, want);
}

TEST_F(Regex, Substitution) {
    tnv::regexp *r = tnv::regcomp("(a)b");
    ASSERT_NE(r, nullptr);
    ASSERT_EQ(tnv::regexec(r, "ab"), 1);
    struct Case {
        const char *source;
        const char *result;
    } cases[] = {
        {"&-\\1", "ab-a"},
        {"\\&\\\\x\\y", "&\\x\\y"},
        {"[\\0|\\2]", "[ab|]"},  // a group that did not take part gives nothing
        {"", ""},
        {"trailing\\", "trailing\\"},
    };
    for (const auto &c : cases) {
        char out[64];
        tnv::regsub(r, c.source, out);
        EXPECT_STREQ(out, c.result) << c.source;
    }
    // A subject changed under the match.
    char subject[] = "xaby";
    ASSERT_EQ(tnv::regexec(r, subject), 1);
    subject[1] = 0;
    g_lines.clear();
    char out[64];
    tnv::regsub(r, "&", out);
    ASSERT_EQ(g_lines.size(), 1u);
    EXPECT_EQ(g_lines[0], "regexp: damaged match string\n");
    free(r);
}

// Runs fn on a thread with a small stack.
template <typename Fn>
void on_small_stack(size_t stack, Fn fn) {
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    ASSERT_EQ(pthread_attr_setstacksize(&attr, stack), 0);
    pthread_t t;
    auto trampoline = [](void *arg) -> void * {
        (*static_cast<Fn *>(arg))();
        return nullptr;
    };
    ASSERT_EQ(pthread_create(&t, &attr, trampoline, &fn), 0);
    pthread_join(t, nullptr);
    pthread_attr_destroy(&attr);
}

#if defined(__SANITIZE_ADDRESS__)
constexpr size_t kSmallStack = 1 << 20;  // instrumented frames are larger
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr size_t kSmallStack = 1 << 20;
#else
constexpr size_t kSmallStack = 256 << 10;
#endif
#else
constexpr size_t kSmallStack = 256 << 10;
#endif

// A host name of exactly n characters: labels of the given text, the first
// one padded, then the suffix.
std::string host_name(size_t n, const std::string &label, const std::string &suffix) {
    std::string s;
    while (s.size() + label.size() + suffix.size() <= n) s += label;
    s.insert(0, n - suffix.size() - s.size(), 'x');
    return s + suffix;
}

// Looped groups over names of hundreds and thousands of characters (a pass
// a character or a label) are answered exactly, well inside the budget and
// without C stack to speak of.
TEST_F(Regex, LoopedGroupsOverLongNames) {
    const char *example = "^([a-z0-9]+\\.)*example\\.com$";
    const char *untrusted = "^(([a-z0-9-]+\\.)*untrusted\\.net)$";
    const char *untrusted_alt = "^(([a-z0-9]|-|\\.)*\\.untrusted\\.net)$";
    struct Case {
        const char *pattern;
        std::string subject;
        std::string spans;
    };
    std::vector<Case> cases;
    for (size_t n : {255, 4096}) {
        std::string whole = "0-" + std::to_string(n);
        std::string ab;
        while (ab.size() + 1 < n) ab += ab.size() % 2 ? 'b' : 'a';
        cases.push_back({"(a|b)*c", ab + "c", whole});
        cases.push_back({"^(a|b)*c$", ab + "a", "no"});
        // Only the last character can start a match: every earlier start
        // position loops to the 'x' and fails.
        cases.push_back({"(a|b)*c", std::string(n - 2, 'a') + "xc", std::to_string(n - 1) + "-" + std::to_string(n)});
        cases.push_back({example, host_name(n, "web01.", "example.com"), whole});
        cases.push_back({example, host_name(n, "web01.", "example.org"), "no"});
        cases.push_back({example, host_name(n, "web-01.", "example.com"), "no"});
        cases.push_back({untrusted, host_name(n - 4, "a-b1.", "untrusted.net"), "0-" + std::to_string(n - 4)});
        cases.push_back({untrusted, host_name(n, "a-b1.", "untrusted.net.org"), "no"});
        cases.push_back({untrusted_alt, host_name(n - 4, "a-b1.", "untrusted.net"), "0-" + std::to_string(n - 4)});
        cases.push_back({untrusted_alt, host_name(n, "a-b1.", "untrusted.nett"), "no"});
    }
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.pattern) + " on " + std::to_string(c.subject.size()) + " characters");
        std::string got;
        on_small_stack(kSmallStack, [&] { got = spans(c.pattern, c.subject.c_str(), 0); });
        EXPECT_EQ(got, c.spans);
    }
    EXPECT_TRUE(g_lines.empty());
}

TEST_F(Regex, BudgetOnLongSubjectsAndPathologicalPatterns) {
    std::string abab;
    for (int i = 0; i < 50000; i++) abab += "ab";
    struct Case {
        const char *pattern;
        std::string subject;
        int result;
        bool over;  // the budget is exhausted (logged and reported)
    } cases[] = {
        // Long subjects with patterns of linear cost match normally.
        {"a*$", std::string(1 << 20, 'a'), 1, false},
        {".*z", std::string(1 << 20, 'a') + "z", 1, false},
        {"[xy]", std::string(200000, 'a') + "y", 1, false},
        {"needle", std::string(1 << 20, 'a') + "needle", 1, false},
        {"(ab)*c", "ababc", 1, false},
        {"(a|b)*c", std::string(100000, 'a') + "c", 1, false},
        {"(ab)*$", abab, 1, false},
        // Patterns that backtrack exponentially: a choice tried again at
        // the same position is cut off, so they are answered.
        {"(a+)+b", std::string(40, 'a'), 0, false},
        {"(a|aa)*[cd]", std::string(60, 'a'), 0, false},
        {"((a*)*|b)*c", std::string(30, 'a'), 0, false},  // rejected at compile time
        // Several unbounded repetitions over thousands of characters still
        // cost the square of the length: the budget cuts them off.
        {"^([a-z]*[a-z]*[a-z]*0)$", std::string(4096, 'a'), 0, true},
        {"(a+)+b", std::string(4096, 'a'), 0, true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.pattern);
        g_lines.clear();
        int result = -1;
        bool too_complex = !c.over;
        on_small_stack(kSmallStack, [&] {
            tnv::regexp *r = tnv::regcomp(c.pattern);
            if (r != nullptr) {
                result = tnv::regexec(r, c.subject.c_str(), &too_complex);
                free(r);
            } else {
                result = 0;
                too_complex = false;
            }
        });
        EXPECT_EQ(result, c.result);
        EXPECT_EQ(too_complex, c.over);
        bool logged = !g_lines.empty() && g_lines.back() == "regexp: match too complex\n";
        EXPECT_EQ(logged, c.over);
    }
}

// An exhausted budget answers 0, never a value that reads as a match, and
// leaves no span of an earlier match behind; the next call starts afresh.
TEST_F(Regex, ExhaustedBudgetIsNoMatchReportedApart) {
    tnv::regexp *r = tnv::regcomp("^([a-z]*[a-z]*[a-z]*0)$");
    ASSERT_NE(r, nullptr);
    bool too_complex = true;
    EXPECT_EQ(tnv::regexec(r, "ab0", &too_complex), 1);
    EXPECT_FALSE(too_complex);
    std::string hard(4096, 'a');
    EXPECT_EQ(tnv::regexec(r, hard.c_str(), &too_complex), 0);
    EXPECT_TRUE(too_complex);
    for (int i = 0; i < tnv::NSUBEXP; i++) {
        EXPECT_EQ(r->start[i], nullptr) << i;
        EXPECT_EQ(r->end[i], nullptr) << i;
    }
    EXPECT_EQ(tnv::regexec(r, hard.c_str()), 0);  // the out-value is optional
    EXPECT_EQ(tnv::regexec(r, "abc0", &too_complex), 1);
    EXPECT_FALSE(too_complex);
    EXPECT_EQ(tnv::regexec(r, "abc", &too_complex), 0);
    EXPECT_FALSE(too_complex);
    free(r);
}

}  // namespace
