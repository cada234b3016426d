// Test support: the test program (tnvtest.x) written with this runtime's
// XDR routines, a dispatcher for it, and servers run in forked children so
// each has the process-wide server state to itself.
#pragma once

#include <arpa/inet.h>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include "tnvnet/bsd/clnt.h"
#include "tnvnet/bsd/svc.h"
#include "tnvnet/bsd/xdr.h"
#include "testsupport/testchild.h"

namespace tnvtest {

using namespace tnv;

constexpr uint32_t PROG = 0x2000F00D;
// Procedure numbers handled by dispatch below; any other number ends in its "no such procedure"
// answer.
enum : uint32_t { P_NULL = 0, P_ECHO = 1, P_SUM = 2, P_BLOB = 3, P_MIX = 4, P_SLOW = 5, P_BIG = 6, P_WHOAMI = 7 };

struct intlist {
    uint32_t len;
    int32_t *val;
};
struct blob {
    uint32_t len;
    char *val;
};
struct pair {
    int32_t a, b;
};
// The fields stand in wire order and cover integers of both widths, a bool, both floating types, a
// bounded string, fixed bytes, a counted array and an optional record, so one call exercises them
// together.
struct mixrec {
    int32_t i;
    uint32_t u;
    int16_t s;
    uint16_t us;
    int32_t b;
    float f;
    double d;
    char *name;
    char fixed[5];
    intlist list;
    pair *opt;
};

// No count limit of its own; the element step is the 4 bytes of an int32_t. Decoding into a null
// val allocates the array, which the free mode releases.
inline int xdr_intlist(TNVRPC_xdr_stream *x, intlist *l)
{
    return TNVRPC_xdr_array(x, reinterpret_cast<char **>(&l->val), &l->len, UINT32_MAX, sizeof(int32_t),
                            TNVRPC_routine<TNVRPC_xdr_int>);
}
inline int xdr_blob(TNVRPC_xdr_stream *x, blob *b) { return TNVRPC_xdr_bytes(x, &b->val, &b->len, UINT32_MAX); }
inline int xdr_pair(TNVRPC_xdr_stream *x, pair *p) { return TNVRPC_xdr_int(x, &p->a) && TNVRPC_xdr_int(x, &p->b); }
inline int xdr_mixrec(TNVRPC_xdr_stream *x, mixrec *m)
{
    // name may hold at most 40 bytes. s and us take 4 bytes each on the wire, fixed is padded from
    // 5 to 8, and opt is preceded by a flag that says whether a pair follows.
    return TNVRPC_xdr_int(x, &m->i) && TNVRPC_xdr_u_int(x, &m->u) && TNVRPC_xdr_short(x, &m->s) &&
           TNVRPC_xdr_u_short(x, &m->us) && TNVRPC_xdr_bool(x, &m->b) && TNVRPC_xdr_float(x, &m->f) &&
           TNVRPC_xdr_double(x, &m->d) && TNVRPC_xdr_string(x, &m->name, 40) && TNVRPC_xdr_opaque(x, m->fixed, 5) &&
           xdr_intlist(x, &m->list) &&
           TNVRPC_xdr_pointer(x, reinterpret_cast<char **>(&m->opt), sizeof(pair), TNVRPC_routine<xdr_pair>);
}
inline int xdr_string_any(TNVRPC_xdr_stream *x, char **s) { return TNVRPC_xdr_string(x, s, UINT32_MAX); }

// The dispatcher of the test program on this runtime (versions 1 and 2).
inline void dispatch(TNVRPC_svc_request *rq, TNVRPC_svc_transport *x)
{
    // Each case sends one answer, a reply or an error, and returns. Leaving the switch means the
    // number was not handled, so a new case that ends in break would answer twice.
    switch (rq->proc) {
    case P_NULL:
        TNVRPC_svc_sendreply(x, TNVRPC_xdr_void, nullptr);
        return;
    case P_ECHO: {
        // Null makes the decoder allocate the string.
        char *s = nullptr;
        if (!TNVRPC_svc_getargs(x, TNVRPC_routine<xdr_string_any>, &s)) {
            TNVRPC_svcerr_decode(x);
        } else {
            TNVRPC_svc_sendreply(x, TNVRPC_routine<xdr_string_any>, &s);
        }
        // Runs after a failed decode as well, since part of the argument may have been allocated
        // by then.
        TNVRPC_svc_freeargs(x, TNVRPC_routine<xdr_string_any>, &s);
        return;
    }
    case P_SUM: {
        intlist l = {0, nullptr};
        if (!TNVRPC_svc_getargs(x, TNVRPC_routine<xdr_intlist>, &l)) {
            TNVRPC_svcerr_decode(x);
        } else {
            int32_t sum = 0;
            for (uint32_t i = 0; i < l.len; i++)
                sum += l.val[i];
            TNVRPC_svc_sendreply(x, TNVRPC_routine<TNVRPC_xdr_int>, &sum);
        }
        TNVRPC_svc_freeargs(x, TNVRPC_routine<xdr_intlist>, &l);
        return;
    }
    case P_BLOB: {
        blob b = {0, nullptr};
        if (!TNVRPC_svc_getargs(x, TNVRPC_routine<xdr_blob>, &b))
            TNVRPC_svcerr_decode(x);
        else
            TNVRPC_svc_sendreply(x, TNVRPC_routine<xdr_blob>, &b);
        TNVRPC_svc_freeargs(x, TNVRPC_routine<xdr_blob>, &b);
        return;
    }
    case P_MIX: {
        mixrec m;
        // The name, list and opt pointers must be null before decoding, both for allocation and
        // for the free below.
        std::memset(&m, 0, sizeof m);
        if (!TNVRPC_svc_getargs(x, TNVRPC_routine<xdr_mixrec>, &m)) {
            TNVRPC_svcerr_decode(x);
        } else {
            // The changes let a client tell the server's work from an echo: i + 1, u doubled, s -
            // 1, b negated. The other fields return as they came.
            m.i += 1;
            m.u *= 2;
            m.s -= 1;
            m.b = !m.b;
            TNVRPC_svc_sendreply(x, TNVRPC_routine<xdr_mixrec>, &m);
        }
        TNVRPC_svc_freeargs(x, TNVRPC_routine<xdr_mixrec>, &m);
        return;
    }
    case P_SLOW: {
        int32_t ms = 0;
        if (!TNVRPC_svc_getargs(x, TNVRPC_routine<TNVRPC_xdr_int>, &ms)) {
            TNVRPC_svcerr_decode(x);
            // An int owns no heap memory, so this case has nothing to free on either path.
            return;
        }
        // Sleeps in the serving thread: the child handles no other call until the time is over.
        usleep(static_cast<useconds_t>(ms) * 1000);
        TNVRPC_svc_sendreply(x, TNVRPC_routine<TNVRPC_xdr_int>, &ms);
        return;
    }
    case P_WHOAMI: {
        // The caller's AUTH_UNIX machine name, "-" for any other credential.
        auto *p = static_cast<TNVRPC_authunix_parms *>(rq->clntcred);
        char *name = p ? p->aup_machname : const_cast<char *>("-");
        TNVRPC_svc_sendreply(x, TNVRPC_routine<xdr_string_any>, &name);
        return;
    }
    case P_BIG: {
        uint32_t n = 0;
        // At most 64 MiB (67108864 bytes) are produced; a larger request is answered like an
        // undecodable one.
        if (!TNVRPC_svc_getargs(x, TNVRPC_routine<TNVRPC_xdr_u_int>, &n) || n > (64u << 20)) {
            TNVRPC_svcerr_decode(x);
            return;
        }
        // A request for 0 bytes still allocates one, so val is not null because of the size.
        blob b = {n, static_cast<char *>(calloc(1, n ? n : 1))};
        TNVRPC_svc_sendreply(x, TNVRPC_routine<xdr_blob>, &b);
        free(b.val);
        return;
    }
    }
    TNVRPC_svcerr_noproc(x);
}

// Address and port go in network byte order. Port 0 asks the system to choose a port at bind.
inline sockaddr_in loopback(uint16_t port)
{
    sockaddr_in a;
    std::memset(&a, 0, sizeof a);
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    return a;
}

// A socket bound to 127.0.0.1 on a port the system picks.
inline int bound_socket(int type, uint16_t *port)
{
    int s = socket(AF_INET, type, 0);
    sockaddr_in a = loopback(0);
    if (s < 0 || bind(s, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0)
        return -1;
    socklen_t len = sizeof a;
    // Binding used port 0, so the port actually chosen has to be read back.
    getsockname(s, reinterpret_cast<sockaddr *>(&a), &len);
    *port = ntohs(a.sin_port);
    // Datagram sockets do not listen; a stream socket queues connections from here on, even before
    // the child enters its loop.
    if (type == SOCK_STREAM)
        listen(s, 16);
    return s;
}

// A server in a forked child: setup registers transports and returns the
// line to hand back (ports); the child then runs the main loop. Lines the
// child writes to report_fd later (hook reports) are read with next_line.
struct ChildServer {
    // -1 marks "no child" here and "no pipe" below; stop returns both to that state.
    pid_t pid = -1;
    int from_child = -1;
    std::string first;

    // Reads one byte at a time, so what follows the newline stays in the pipe for the next call.
    // The time-out starts anew for each byte. On time-out or end of the pipe a partial line is
    // returned as it is, and a marker text when nothing had arrived.
    std::string next_line(int timeout_ms = 5000)
    {
        std::string line;
        char c;
        while (true) {
            pollfd p = {from_child, POLLIN, 0};
            if (poll(&p, 1, timeout_ms) <= 0)
                return line.empty() ? "<timeout>" : line;
            if (read(from_child, &c, 1) != 1)
                return line.empty() ? "<eof>" : line;
            if (c == '\n')
                return line;
            line += c;
        }
    }

    void stop()
    {
        if (pid > 0) {
            kill(pid, SIGKILL);
            // Collects the killed child, which would otherwise remain as a zombie.
            waitpid(pid, nullptr, 0);
            // Without the resets here and below, the destructor running after an explicit stop
            // would signal a pid or close a descriptor that may belong to something else by then.
            pid = -1;
        }
        if (from_child >= 0)
            close(from_child);
        from_child = -1;
    }
    ~ChildServer() { stop(); }
};

// Set in the child alone; the parent's copy stays -1.
inline int child_report_fd = -1;

inline void child_report(const std::string &s)
{
    std::string l = s + "\n";
    if (write(child_report_fd, l.data(), l.size()) < 0) {
    }
}

inline void start_child(ChildServer &cs, const std::function<std::string()> &setup)
{
    int p[2];
    if (pipe(p) != 0)
        abort();
    // Text still buffered at the fork would be copied into the child and could be printed twice.
    fflush(nullptr);
    pid_t pid = tnvtest::fork_child();
    if (pid == 0) {
        close(p[0]);
        child_report_fd = p[1];
        // The line goes out after setup, so once start_child has returned a line with ports, the
        // sockets behind them exist.
        child_report(setup());
        TNVRPC_svc_run();
        // Reached when the loop returns. _exit skips the exit handlers and the buffers inherited
        // from the test process.
        _exit(3);
    }
    // With its own write end open, the parent would not see the end of the pipe after the child's
    // death, and next_line would wait for its time-out.
    close(p[1]);
    cs.pid = pid;
    cs.from_child = p[0];
    cs.first = cs.next_line(10000);
}

// Child setup: the test program on a TCP and a UDP transport.
inline std::string serve_test_program(uint32_t sendsz = 0, uint32_t recvsz = 0)
{
    uint16_t tport = 0, uport = 0;
    int ts = bound_socket(SOCK_STREAM, &tport);
    int us = bound_socket(SOCK_DGRAM, &uport);
    // The buffer sizes apply to TCP alone; the UDP transport takes none.
    TNVRPC_svc_transport *t = TNVRPC_svctcp_create(ts, sendsz, recvsz);
    TNVRPC_svc_transport *u = TNVRPC_svcudp_create(us);
    if (!t || !u)
        return "setup failed";
    for (uint32_t v : {1u, 2u}) {
        TNVRPC_svc_register(t, PROG, v, dispatch, 0);
        TNVRPC_svc_register(u, PROG, v, dispatch, 0);
    }
    // TCP first, the order in which ports_of reads them.
    return std::to_string(tport) + " " + std::to_string(uport);
}

inline void ports_of(const ChildServer &cs, uint16_t *tcp, uint16_t *udp)
{
    // Text without numbers, such as "setup failed", leaves both ports 0.
    unsigned a = 0, b = 0;
    sscanf(cs.first.c_str(), "%u %u", &a, &b);
    *tcp = static_cast<uint16_t>(a);
    *udp = static_cast<uint16_t>(b);
}

inline timeval secs(long s) { return timeval{s, 0}; }

} // namespace tnvtest
