// The connect-option string of a client's connect on arbitrary text: never a
// crash or a leak, and the values stay in their ranges (packet size not
// negative, prepare mode 0 to 2).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "agents/tds/s-conn.h"

using namespace tnv;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    char *text = static_cast<char *>(malloc(size + 1));
    memcpy(text, data, size);
    text[size] = '\0';
    auto *c = static_cast<SybConn *>(calloc(1, sizeof(SybConn)));
    c->prepareMode = 1;
    SybParseConnectOptions(c, text);
    if (c->packetSize < 0 || c->prepareMode < 0 || c->prepareMode > 2)
        abort();
    FreeConnect(c);
    free(text);
    return 0;
}
