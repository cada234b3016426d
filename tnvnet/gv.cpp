// The numbered global settings and their one reader.

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "foundation/tnvcfg.h"
#include "tnvnet/gv.h"

namespace tnv {

// Keeps the settings in one shared table whose rows hold a default and, after gv_init, the text
// found in the file. gv_get_value finds a row by number, chooses its text, normalises it by the
// row's type and converts it to the form the caller asked for. The row with id 0 ends every scan,
// so it must stay last.
cfgent cfgents[] = {
    {GV_UDPDEVICE, "Protocol TCP", "UDPDevice", GV_TYPE_STRING, nullptr, nullptr},
    {GV_TCPDEVICE, "Protocol TCP", "TCPDevice", GV_TYPE_STRING, nullptr, nullptr},
    {GV_ICMPDEVICE, "Protocol TCP", "ICMPDevice", GV_TYPE_STRING, nullptr, nullptr},
    {GV_BROKERPORT, "Protocol TCP", "BrokerPort", GV_TYPE_NUMBER, "60001", nullptr},
    {GV_IPADDRESS, "Protocol TCP", "IPAddress", GV_TYPE_STRING, nullptr, nullptr},
    {GV_PORTLOW, "Protocol TCP", "PortLow", GV_TYPE_NUMBER, "0", nullptr},
    {GV_PORTHIGH, "Protocol TCP", "PortHigh", GV_TYPE_NUMBER, "60000", nullptr},
    {GV_LISTEN, "Protocol TCP", "Listen", GV_TYPE_NUMBER, "5000", nullptr},
    // A string row read as a number: no hexadecimal form.
    {GV_RECEIVETIMEOUT, "Communications", "ReceiveTimeout", GV_TYPE_STRING, "120", nullptr},
    {GV_RETRYTIMEOUT, "Communications", "RetryTimeout", GV_TYPE_NUMBER, "5", nullptr},
    {GV_BROKERTIMEOUT, "Communications", "BrokerTimeout", GV_TYPE_NUMBER, "30", nullptr},
    {GV_SENDSIZE, "Communications", "SendSize", GV_TYPE_NUMBER, "0", nullptr},
    {GV_RECEIVESIZE, "Communications", "ReceiveSize", GV_TYPE_NUMBER, "0", nullptr},
    {GV_SHOWERRORS, "Communications", "ShowErrors", GV_TYPE_BOOLEAN, "Yes", nullptr},
    {GV_DATAENCRYPTION, "Communications", "DataEncryption", GV_TYPE_BOOLEAN, "No", nullptr},
    {GV_INIFILE, "VORQ", "INIFile", GV_TYPE_STRING, "/etc/vorq.ini", nullptr},
    {GV_SHOWLOADUNLOAD, "VORQ", "ShowLoadUnload", GV_TYPE_BOOLEAN, "No", nullptr},
    {GV_DEBUGFILE, "VORQ", "DebugFile", GV_TYPE_STRING, nullptr, nullptr},
    {0, nullptr, nullptr, 0, nullptr, nullptr},
};

void gv_done()
{
    for (cfgent *e = cfgents; e->id; e++) {
        free(e->value);
        e->value = nullptr;
    }
}

int gv_init(const char *path)
{
    // Dropping the earlier values first keeps a second load from leaking them, and a key absent
    // from the new file falls back to its default.
    gv_done();
    TNV_Cfg *cfg = nullptr;
    if (path == nullptr || TNV_Cfg_init(&cfg, path) != 0 || cfg == nullptr)
        return 0;
    for (cfgent *e = cfgents; e->id; e++) {
        const char *v = nullptr;
        // The copy belongs to the table, so it outlives cfg and gv_done can free it.
        if (TNV_Cfg_getstring(cfg, e->section, e->key, &v) == 0 && v != nullptr)
            e->value = strdup(v);
    }
    TNV_Cfg_done(cfg);
    return 0;
}

int gv_get_value(uint16_t id, void *dst, int want, size_t len)
{
    if (dst == nullptr)
        return -1;
    const char *text = nullptr;
    // Declared outside the loop because text may still point into it in the switch below.
    char conv[32];
    for (const cfgent *e = cfgents; e->id; e++) {
        if (e->id != id)
            continue;
        // An empty value counts as unset and gives the default.
        text = e->value && *e->value ? e->value : e->dflt;
        if (e->type == GV_TYPE_NUMBER && text && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
            // 0x1F becomes the text 31; left alone, the base 10 strtol below would stop at the x
            // and give 0.
            snprintf(conv, sizeof conv, "%lu", strtoul(text + 2, nullptr, 16) & 0xffffffffUL);
            text = conv;
        } else if (e->type == GV_TYPE_BOOLEAN) {
            // Only the first character counts, so Yes, y and 1 are on, and a missing text is off.
            bool on = text && (text[0] == 'Y' || text[0] == 'y' || text[0] == '1');
            text = on ? "1" : "0";
        }
        break;
    }
    switch (want) {
    case GV_WANT_STRING:
        *static_cast<char **>(dst) = text ? strdup(text) : nullptr;
        return 0;
    case GV_WANT_INT: {
        long n = strtol(text ? text : "0", nullptr, 10);
        // The number is narrowed to len bytes: 60001 with len 2 keeps its bit pattern, so a
        // uint16_t destination reads it back whole.
        switch (len) {
        case 1:
            *static_cast<int8_t *>(dst) = static_cast<int8_t>(n);
            return 0;
        case 2:
            *static_cast<int16_t *>(dst) = static_cast<int16_t>(n);
            return 0;
        case 4:
            *static_cast<int32_t *>(dst) = static_cast<int32_t>(n);
            return 0;
        }
        return -1;
    }
    case GV_WANT_BUFFER: {
        if (len == 0)
            return 0;
        char *d = static_cast<char *>(dst);
        const char *t = text ? text : "";
        // With len 4 the text 5000 is cut to 500 plus its NUL.
        size_t n = strnlen(t, len - 1);
        std::memcpy(d, t, n);
        d[n] = 0;
        d[len - 1] = 0;
        return 0;
    }
    }
    return -1;
}

} // namespace tnv
