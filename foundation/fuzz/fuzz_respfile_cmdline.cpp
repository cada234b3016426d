// The option parser over arbitrary command lines (the vectors a response
// file expands to): arguments are the input split at NUL bytes; the first
// byte picks the parser and its ordering mode.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "foundation/tnvopt.h"

using namespace tnv;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 1) return 0;
    int mode = data[0];
    std::vector<std::string> args = {"prog"};
    std::string cur;
    for (size_t i = 1; i < size; i++) {
        if (data[i] == 0) {
            args.push_back(cur);
            cur.clear();
        } else {
            cur += static_cast<char>(data[i]);
        }
    }
    args.push_back(cur);
    if (args.size() > 200) return 0;
    std::vector<char *> argv;
    for (auto &a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<char *> before(argv);
    int argc = static_cast<int>(args.size());

    static const getopt_long_option longopts[] = {
        {"loglevel", 1, nullptr, 'l'}, {"logfile", 1, nullptr, 'f'}, {"debug", 0, nullptr, 'd'},
        {"opt", 2, nullptr, 'o'},      {"internal", 1, nullptr, 'i'}, {nullptr, 0, nullptr, 0},
    };
    static const char *optstrings[] = {"dl:f:o::", "+dl:f:", "-dl:", ":dl:f:"};
    const char *optstring = optstrings[mode & 3];
    TNV_optind = 0;
    TNV_opterr = 0;
    for (int steps = 0;; steps++) {
        int idx = -1;
        int c;
        switch ((mode >> 2) & 3) {
        case 0: c = TNV_getopt(argc, argv.data(), optstring); break;
        case 1: c = TNV_getopt_long(argc, argv.data(), optstring, longopts, &idx); break;
        default: c = TNV_getopt_long_only(argc, argv.data(), optstring, longopts, &idx); break;
        }
        if (c == -1) break;
        if (TNV_optind < 1 || TNV_optind > argc) abort();
        if (steps > static_cast<int>(size) + argc + 4) abort();  // every call consumes input
    }
    if (TNV_optind < 1 || TNV_optind > argc) abort();
    // Permutation only reorders the vector.
    std::vector<char *> after(argv);
    std::sort(before.begin(), before.end());
    std::sort(after.begin(), after.end());
    if (before != after) abort();
    if (argv[0] != args[0].data()) abort();
    return 0;
}
