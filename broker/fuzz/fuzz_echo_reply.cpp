// Datagrams of the watchdog's raw socket: whatever arrives from the network.
#include <cstddef>
#include <cstdint>

#include "broker/pinger.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    tnv::ping_reply reply;
    uint16_t id = size >= 2 ? static_cast<uint16_t>(data[0] << 8 | data[1]) : 0;
    tnv::ping_parse_reply(data, size, id, &reply);
    return 0;
}
