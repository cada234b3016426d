// Response files and argument strings, both of which come from outside
// (a file named on the command line; a client's connect options).
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "foundation/tnvopt.h"

using namespace tnv;

namespace {

// Gives each input to two argument splitters, first as a response file on a made-up command line,
// then as one string, and aborts if a resulting vector breaks its rules. The memory file is made
// once and refilled on each call.
int memfd = -1;
std::string path;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (memfd < 0) {
        memfd = memfd_create("respfile", 0);
        if (memfd < 0) abort();
        path = "@/proc/self/fd/" + std::to_string(memfd);
    }
    // Truncating first keeps the tail of a longer earlier input out of a shorter one.
    if (ftruncate(memfd, 0) != 0 || pwrite(memfd, data, size, 0) != static_cast<ssize_t>(size)) abort();

    char prog[] = "fuzz";
    char *args[] = {prog, path.data(), nullptr};
    int argc = 2;
    char **argv = args;
    expand_argv(&argc, &argv, PI_RESPFILE);
    if (argc < 1 || argv[argc] != nullptr || strcmp(argv[0], "fuzz") != 0) abort();
    for (int i = 1; i < argc; i++)
        if (strlen(argv[i]) > 499) abort();

    std::string text(reinterpret_cast<const char *>(data), size);
    unsigned n = 0;
    char **vec = nullptr;
    // The string ends at its first NUL here, while the file above holds every input byte.
    if (build_argv_from_string(text.c_str(), &n, &vec) != 0) abort();
    if (vec[n] != nullptr) abort();
    free_argv(vec);
    return 0;
}
