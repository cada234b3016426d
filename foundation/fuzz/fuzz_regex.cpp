// Fuzzes the regular-expression compiler and matcher: the input is a
// pattern, a NUL, then a subject (and a substitution source after a second
// NUL). Compilation errors and the match budget are fine; crashes, hangs
// and reads out of bounds are not.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "foundation/tnvlog.h"
#include "foundation/tnvregex.h"

namespace {

void quiet(tnv::log_target *, int, const char *) {}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static tnv::log_target *sink = tnv::log_open_callback(quiet, nullptr, tnv::LOG_LVL_DEBUG, 0xFFFFFFFF, 0);
    (void)sink;
    if (size > 1 << 14) return 0;
    std::string in(reinterpret_cast<const char *>(data), size);
    size_t a = in.find('\0');
    std::string pattern = in.substr(0, a);
    std::string subject = a == std::string::npos ? pattern : in.substr(a + 1);
    std::string source = "&-\\1\\9\\\\";
    size_t b = subject.find('\0');
    if (b != std::string::npos) {
        source = subject.substr(b + 1, 64);
        subject.resize(b);
        source = source.substr(0, source.find('\0'));
    }
    tnv::regexp *r = tnv::regcomp(pattern.c_str());
    if (r == nullptr) return 0;
    bool too_complex = false;
    int rc = tnv::regexec(r, subject.c_str(), &too_complex);
    if (rc != 0 && rc != 1) __builtin_trap();
    if (too_complex) {
        // Out of budget: no match, and nothing of an earlier one left.
        if (rc != 0) __builtin_trap();
        for (int i = 0; i < tnv::NSUBEXP; i++)
            if (r->start[i] != nullptr || r->end[i] != nullptr) __builtin_trap();
    }
    if (rc == 1) {
        for (int i = 0; i < tnv::NSUBEXP; i++) {
            if ((r->start[i] == nullptr) != (r->end[i] == nullptr) && i == 0) __builtin_trap();
            if (r->start[i] && r->end[i] &&
                (r->start[i] < subject.c_str() || r->end[i] > subject.c_str() + subject.size()))
                __builtin_trap();
        }
        // Each source character expands to at most the whole subject.
        std::vector<char> dest((source.size() + 1) * (subject.size() + 1) + 1);
        tnv::regsub(r, source.c_str(), dest.data());
    }
    free(r);
    return 0;
}
