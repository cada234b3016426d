// The numbered global settings: a fixed table of rulebook keys with their
// defaults, loaded from an ini file by gv_init and read by number with
// gv_get_value.
//
// Ownership: the table owns the values it read; gv_get_value with want 1
// hands out a malloc'ed copy that the caller frees.
//
// Threads: none of this is locked. Load and read the settings on the main
// thread before serving threads start.
#pragma once

#include <cstddef>
#include <cstdint>

namespace tnv {

enum : uint16_t {
    GV_UDPDEVICE = 258,
    GV_TCPDEVICE = 257,
    GV_ICMPDEVICE = 261,
    GV_BROKERPORT = 259,
    GV_IPADDRESS = 260,
    GV_PORTLOW = 262,
    GV_PORTHIGH = 263,
    GV_LISTEN = 264,
    GV_RECEIVETIMEOUT = 4097,
    GV_RETRYTIMEOUT = 4098,
    GV_BROKERTIMEOUT = 4099,
    GV_SENDSIZE = 4100,
    GV_RECEIVESIZE = 4101,
    GV_SHOWERRORS = 4104,
    GV_DATAENCRYPTION = 4105,
    GV_INIFILE = 8195,
    GV_SHOWLOADUNLOAD = 8194,
    GV_DEBUGFILE = 8193,
};

enum : uint16_t { GV_TYPE_STRING = 1, GV_TYPE_NUMBER = 2, GV_TYPE_BOOLEAN = 3 };

// How gv_get_value delivers a value.
enum : int { GV_WANT_STRING = 1, GV_WANT_INT = 2, GV_WANT_BUFFER = 4 };

struct cfgent {
    uint16_t id;
    const char *section;
    const char *key;
    uint16_t type;
    const char *dflt;
    char *value;            // read from the file, owned by the table
};

extern cfgent cfgents[];    // ended by a row with id 0

int gv_init(const char *path);
void gv_done();
// want 1: *(char **)dst = a new copy or NULL; want 2: a 1-, 2- or 4-byte
// integer by len; want 4: at most len bytes with dst[len-1] = NUL (len 0
// writes nothing). -1 for a null dst, another want, or want 2 with another
// len; else 0.
int gv_get_value(uint16_t id, void *dst, int want, size_t len);

} // namespace tnv
