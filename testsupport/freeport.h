// A loopback port for a server that a test starts later and that binds the
// port itself (a broker from its rulebook, a PostgreSQL cluster).
//
// Asking the kernel for port 0 hands out a port from the ephemeral range,
// the same range every outgoing connection of every other test running at
// the same time takes its source port from: between the test closing its
// probe socket and the server binding, a client elsewhere may take the port
// and the server fails with "Address already in use". So the port is drawn
// at random from below the ephemeral range, where no connect lands, and is
// checked free for both TCP and UDP.
//
// Header-only and system headers only, like testchild.h.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <fstream>
#include <random>

namespace tnvtest {

inline bool port_bindable(int type, uint16_t port)
{
    int s = socket(AF_INET, type, 0);
    if (s < 0)
        return false;
    int one = 1;
    // A listener of a finished test may linger in TIME_WAIT: the server
    // sets SO_REUSEADDR too, so that is no obstacle.
    setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in sin{};
    sin.sin_family = AF_INET;
    sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    sin.sin_port = htons(port);
    bool ok = bind(s, reinterpret_cast<sockaddr *>(&sin), sizeof sin) == 0;
    close(s);
    return ok;
}

// A port free for TCP and UDP on 127.0.0.1, outside the ephemeral range;
// 0 when none was found.
inline uint16_t free_port()
{
    unsigned low = 32768;
    std::ifstream range("/proc/sys/net/ipv4/ip_local_port_range");
    if (!(range >> low) || low < 12000)
        low = 32768;
    constexpr unsigned kFirst = 10000;
    static std::mt19937 gen(std::random_device{}());
    std::uniform_int_distribution<unsigned> pick(kFirst, low - 1);
    for (int tries = 0; tries < 200; tries++) {
        auto p = static_cast<uint16_t>(pick(gen));
        if (port_bindable(SOCK_STREAM, p) && port_bindable(SOCK_DGRAM, p))
            return p;
    }
    return 0;
}

}  // namespace tnvtest
