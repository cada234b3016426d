// Version string and banner shared by every program's usage and version texts.
#include <cstdio>
#include <string>

#include "foundation/tnvopt.h"

namespace tnv {
extern const char tnv_version_text[];
const char tnv_version_text[] = "0.1";

std::string program_banner(const char *title) {
    char buf[512];
    std::snprintf(buf, sizeof buf, "%s\nVersion %s (%s), release 1\nCompiled for %s\n", title ? title : "",
                  tnv_version_text, __DATE__, "Linux x86-64");
    return buf;
}
}  // namespace tnv
