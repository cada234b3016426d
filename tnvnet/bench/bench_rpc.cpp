// This runtime against libtirpc, both sides in one run: null-procedure round
// trips over TCP and UDP loopback (each server a child process), and XDR
// encode/decode of a mix of integers, strings and opaque data through memory
// and record streams with the same buffer sizes. Scrambled rows compare with
// this runtime's own plain rows. A ratio above 1 means this runtime is faster.

#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <csignal>
#include <cstdio>
#include <sched.h>
#include <cstring>
#include <map>
#include <string>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "tnvnet/bsd/clnt.h"
#include "tnvnet/bsd/svc.h"
#include "tnvnet/bsd/xdr.h"

#ifndef TNV_NO_TIRPC
#include <rpc/rpc.h>
#endif

namespace {

// Builds one fixed set of items, times both runtimes on it, and prints the fastest times with
// their ratio. main forks the servers first, because the clients connect to the ports that the
// start functions return. It then registers the timed functions by name; Collector keeps the best
// time under each name, and main looks the names up again to fill the table. Encode runs read
// items, decode runs write sink, and the memory runs share membuf. TNVRPC__xdr_crypt is shared
// state too: code that wants scrambling sets it before it creates the encoding stream, the server
// or the client.
constexpr uint32_t PROG = 0x2000F00E;
constexpr uint32_t RECSZ = 4000;     // record buffers of both runtimes
constexpr uint32_t UDPSZ = 8800;
constexpr int ITEMS = 1000;

// ---- the data mix ----------------------------------------------------------

struct Item {
    int32_t i;
    uint32_t u;
    int16_t s;
    int32_t b;
    char str[64];
    char op[32];
    double d;
};

// The values vary with k, so the set holds negative and positive numbers, both truth values and
// two string lengths. For k = 1 the item has i = -293, s = -499, b = 1, the string
// item-00000001-abc and d = 0.25.
std::vector<Item> make_items()
{
    std::vector<Item> v(ITEMS);
    for (int k = 0; k < ITEMS; k++) {
        Item &it = v[static_cast<size_t>(k)];
        it.i = k * 7 - 300;
        it.u = 0x9e3779b9u * static_cast<uint32_t>(k);
        it.s = static_cast<int16_t>(k - 500);
        it.b = k & 1;
        // When k is divisible by 3 the text has 25 characters, otherwise 17, so both stay under
        // the limit of 63 given to the string routines.
        snprintf(it.str, sizeof it.str, "item-%08d-%s", k, k % 3 ? "abc" : "longer text");
        for (int j = 0; j < 32; j++)
            it.op[j] = static_cast<char>(k + j);
        it.d = k * 0.25;
    }
    return v;
}

std::vector<Item> items = make_items();
std::vector<Item> sink(ITEMS);

// The stream's op decides the direction, so encode and decode share one field order. The first
// failing field ends the walk with 0. tirpc_items has to keep the same order and limits, or the
// two sides would time different work.
int ours_items(tnv::TNVRPC_xdr_stream *x, std::vector<Item> &v)
{
    using namespace tnv;
    for (Item &it : v) {
        // The string routine takes the address of a pointer, so a local points at the item's own
        // array. The limit of 63 leaves one of its 64 bytes for the terminator.
        char *sp = it.str;
        if (!TNVRPC_xdr_int(x, &it.i) || !TNVRPC_xdr_u_int(x, &it.u) || !TNVRPC_xdr_short(x, &it.s) ||
            !TNVRPC_xdr_bool(x, &it.b) || !TNVRPC_xdr_string(x, &sp, 63) || !TNVRPC_xdr_opaque(x, it.op, 32) ||
            !TNVRPC_xdr_double(x, &it.d))
            return 0;
    }
    return 1;
}

// Holds the whole set: in standard XDR an item takes 80 bytes with the short string and 88 with
// the long one, so 666 and 334 of them need 82672 of these 262144 bytes.
std::vector<char> membuf(256 * 1024);

void BM_ours_mem_encode(benchmark::State &st)
{
    for (auto _ : st) {
        tnv::TNVRPC_xdr_stream x;
        tnv::TNVRPC_xdrmem_create(&x, membuf.data(), static_cast<uint32_t>(membuf.size()), tnv::TNVRPC_XDR_ENCODE);
        if (!ours_items(&x, items))
            st.SkipWithError("encode");
        benchmark::DoNotOptimize(membuf.data());
    }
}

void BM_ours_mem_decode(benchmark::State &st)
{
    tnv::TNVRPC_xdr_stream x;
    // One untimed encode fills membuf with this runtime's own output, so the decode does not
    // depend on which benchmark ran before it.
    tnv::TNVRPC_xdrmem_create(&x, membuf.data(), static_cast<uint32_t>(membuf.size()), tnv::TNVRPC_XDR_ENCODE);
    ours_items(&x, items);
    for (auto _ : st) {
        tnv::TNVRPC_xdrmem_create(&x, membuf.data(), static_cast<uint32_t>(membuf.size()), tnv::TNVRPC_XDR_DECODE);
        if (!ours_items(&x, sink))
            st.SkipWithError("decode");
        benchmark::DoNotOptimize(sink.data());
    }
}

// Record stream ends: a sink that takes every fragment, and a source that
// serves one pre-encoded record again and again.
struct Source {
    std::vector<char> data;
    size_t pos = 0;
};

int sink_write(void *, char *, int len) { return len; }

// Hands out at most the bytes left before the end and then starts over, so a read never spans two
// copies of the record. With 672 bytes left and len 4000 it returns 672, and the next read begins
// at offset 0.
int source_read(void *h, char *buf, int len)
{
    auto *s = static_cast<Source *>(h);
    size_t n = std::min(static_cast<size_t>(len), s->data.size() - s->pos);
    std::memcpy(buf, s->data.data() + s->pos, n);
    s->pos += n;
    if (s->pos == s->data.size())
        s->pos = 0;
    return static_cast<int>(n);
}

struct Capture {
    std::vector<char> data;
};

int capture_write(void *h, char *buf, int len)
{
    auto *c = static_cast<Capture *>(h);
    // Appends, because a record longer than the send buffer of RECSZ bytes arrives here in several
    // pieces.
    c->data.insert(c->data.end(), buf, buf + len);
    return len;
}

std::vector<char> encoded_record(int crypt)
{
    Capture c;
    tnv::TNVRPC__xdr_crypt = crypt;
    tnv::TNVRPC_xdr_stream x;
    tnv::TNVRPC_xdrrec_create(&x, RECSZ, RECSZ, &c, nullptr, capture_write);
    ours_items(&x, items);
    // Pushes the tail of the record out to capture_write; without it c.data would miss what is
    // still in the stream's buffer.
    tnv::TNVRPC_xdrrec_endofrecord(&x, 1);
    tnv::TNVRPC_xdr_destroy(&x);
    tnv::TNVRPC__xdr_crypt = 0;
    return c.data;
}

void ours_rec_encode(benchmark::State &st, int crypt)
{
    tnv::TNVRPC__xdr_crypt = crypt;
    tnv::TNVRPC_xdr_stream x;
    tnv::TNVRPC_xdrrec_create(&x, RECSZ, RECSZ, nullptr, nullptr, sink_write);
    x.op = tnv::TNVRPC_XDR_ENCODE;
    for (auto _ : st) {
        if (!ours_items(&x, items) || !tnv::TNVRPC_xdrrec_endofrecord(&x, 1))
            st.SkipWithError("encode");
    }
    tnv::TNVRPC_xdr_destroy(&x);
    tnv::TNVRPC__xdr_crypt = 0;
}

void ours_rec_decode(benchmark::State &st, int crypt)
{
    Source src;
    src.data = encoded_record(crypt);
    tnv::TNVRPC_xdr_stream x;
    tnv::TNVRPC_xdrrec_create(&x, RECSZ, RECSZ, &src, source_read, nullptr);
    x.op = tnv::TNVRPC_XDR_DECODE;
    for (auto _ : st) {
        // Each pass has to move to the start of a record before it reads the first field; the
        // source then serves the same record again.
        if (!tnv::TNVRPC_xdrrec_skiprecord(&x) || !ours_items(&x, sink))
            st.SkipWithError("decode");
        benchmark::DoNotOptimize(sink.data());
    }
    tnv::TNVRPC_xdr_destroy(&x);
}

void BM_ours_rec_encode(benchmark::State &st) { ours_rec_encode(st, 0); }
void BM_ours_rec_decode(benchmark::State &st) { ours_rec_decode(st, 0); }
void BM_ours_rec_encode_scrambled(benchmark::State &st) { ours_rec_encode(st, 1); }
void BM_ours_rec_decode_scrambled(benchmark::State &st) { ours_rec_decode(st, 1); }

// ---- round trips -------------------------------------------------------------

sockaddr_in loopback(uint16_t port)
{
    sockaddr_in a;
    std::memset(&a, 0, sizeof a);
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    return a;
}

// Port 0 lets the kernel pick a free port, and getsockname reads it back for the clients. A TCP
// socket already listens here, in the parent, so a connect that comes before the child is ready
// waits in the backlog.
int bound(int type, uint16_t *port)
{
    int s = socket(AF_INET, type, 0);
    sockaddr_in a = loopback(0);
    bind(s, reinterpret_cast<sockaddr *>(&a), sizeof a);
    socklen_t len = sizeof a;
    getsockname(s, reinterpret_cast<sockaddr *>(&a), &len);
    *port = ntohs(a.sin_port);
    if (type == SOCK_STREAM)
        listen(s, 16);
    return s;
}

std::vector<pid_t> children;

// Round trips depend on where the processes run: a wake-up across cores
// costs more than the whole call, and where the scheduler happens to put
// each server child would decide the ratio. The client and every server
// share one CPU, the same for both runtimes, so a round trip measures the
// work of the two runtimes and their system calls.
// Server children inherit the affinity of the process that forks them.
void pin_to_one_cpu()
{
    cpu_set_t set;
    if (sched_getaffinity(0, sizeof set, &set) != 0)
        return;
    // Takes the highest CPU this process may use: with only 2 and 3 allowed, it picks 3. If the
    // allowed set cannot be read, the process stays unpinned.
    for (int c = CPU_SETSIZE - 1; c >= 0; c--)   // the last one: CPU 0 takes more interrupts
        if (CPU_ISSET(c, &set)) {
            CPU_ZERO(&set);
            CPU_SET(c, &set);
            sched_setaffinity(0, sizeof set, &set);
            // The search has to end here, since set now holds the chosen CPU and no longer the
            // allowed ones.
            return;
        }
}

void ours_null(tnv::TNVRPC_svc_request *, tnv::TNVRPC_svc_transport *x)
{
    tnv::TNVRPC_svc_sendreply(x, tnv::TNVRPC_xdr_void, nullptr);
}

struct Ports {
    uint16_t tcp = 0, udp = 0;
};

// Opens both sockets before the fork, so the parent knows their ports, and serves them from the
// child. The scrambling switch changes only in the child's copy of memory.
Ports start_ours(int crypt)
{
    Ports p;
    int ts = bound(SOCK_STREAM, &p.tcp), us = bound(SOCK_DGRAM, &p.udp);
    pid_t pid = fork();
    if (pid == 0) {
        tnv::TNVRPC__xdr_crypt = crypt;
        tnv::TNVRPC_svc_transport *t = tnv::TNVRPC_svctcp_create(ts, RECSZ, RECSZ);
        tnv::TNVRPC_svc_transport *u = tnv::TNVRPC_svcudp_bufcreate(us, UDPSZ, UDPSZ);
        tnv::TNVRPC_svc_register(t, PROG, 1, ours_null, 0);
        tnv::TNVRPC_svc_register(u, PROG, 1, ours_null, 0);
        tnv::TNVRPC_svc_run();
        // Reached only if the service loop returns. _exit skips the exit handlers and the stdio
        // buffers copied from the parent.
        _exit(1);
    }
    // The child keeps its own descriptors. Closing these copies also stops servers forked later
    // from inheriting the sockets.
    close(ts);
    close(us);
    children.push_back(pid);
    return p;
}

Ports ours_plain, ours_scrambled;

// Creating and destroying the client stay outside the timed loop, so a TCP run measures calls over
// one open connection. The address carries a real port, so TNVRPC_clnttcp_create does not ask a
// port mapper.
void ours_roundtrip(benchmark::State &st, bool udp, int crypt)
{
    Ports &p = crypt ? ours_scrambled : ours_plain;
    sockaddr_in a = loopback(udp ? p.udp : p.tcp);
    int s = -1;
    tnv::TNVRPC__xdr_crypt = crypt;
    timeval t = {25, 0};
    tnv::TNVRPC_clnt_handle *h = udp ? tnv::TNVRPC_clntudp_bufcreate(&a, PROG, 1, t, &s, UDPSZ, UDPSZ)
                                     : tnv::TNVRPC_clnttcp_create(&a, PROG, 1, &s, RECSZ, RECSZ);
    if (!h) {
        st.SkipWithError("client");
        return;
    }
    for (auto _ : st)
        if (tnv::TNVRPC_clnt_call(h, 0, tnv::TNVRPC_xdr_void, nullptr, tnv::TNVRPC_xdr_void, nullptr, t) !=
            tnv::TNVRPC_RPC_SUCCESS) {
            // Ends the run at the first failure, as repeating the call could cost a 25 second
            // time-out in every iteration.
            st.SkipWithError("call");
            break;
        }
    tnv::TNVRPC_clnt_destroy(h);
    tnv::TNVRPC__xdr_crypt = 0;
}

void BM_ours_null_tcp(benchmark::State &st) { ours_roundtrip(st, false, 0); }
void BM_ours_null_udp(benchmark::State &st) { ours_roundtrip(st, true, 0); }
void BM_ours_null_tcp_scrambled(benchmark::State &st) { ours_roundtrip(st, false, 1); }

#ifndef TNV_NO_TIRPC

// The libtirpc counterpart of ours_items. s and b go through locals of the library's own types and
// are copied back after each item, which stores the result on decode and the same value on encode.
bool_t tirpc_items(XDR *x, std::vector<Item> &v)
{
    for (Item &it : v) {
        char *sp = it.str;
        short s = it.s;
        bool_t b = it.b;
        if (!xdr_int(x, &it.i) || !xdr_u_int(x, &it.u) || !xdr_short(x, &s) || !xdr_bool(x, &b) ||
            !xdr_string(x, &sp, 63) || !xdr_opaque(x, it.op, 32) || !xdr_double(x, &it.d))
            return FALSE;
        it.s = s;
        it.b = b;
    }
    return TRUE;
}

void BM_tirpc_mem_encode(benchmark::State &st)
{
    for (auto _ : st) {
        XDR x;
        xdrmem_create(&x, membuf.data(), static_cast<u_int>(membuf.size()), XDR_ENCODE);
        if (!tirpc_items(&x, items))
            st.SkipWithError("encode");
        benchmark::DoNotOptimize(membuf.data());
    }
}

void BM_tirpc_mem_decode(benchmark::State &st)
{
    XDR x;
    xdrmem_create(&x, membuf.data(), static_cast<u_int>(membuf.size()), XDR_ENCODE);
    tirpc_items(&x, items);
    for (auto _ : st) {
        xdrmem_create(&x, membuf.data(), static_cast<u_int>(membuf.size()), XDR_DECODE);
        if (!tirpc_items(&x, sink))
            st.SkipWithError("decode");
        benchmark::DoNotOptimize(sink.data());
    }
}

int tsink_write(void *, void *, int len) { return len; }
int tsource_read(void *h, void *buf, int len) { return source_read(h, static_cast<char *>(buf), len); }

void BM_tirpc_rec_encode(benchmark::State &st)
{
    XDR x;
    xdrrec_create(&x, RECSZ, RECSZ, nullptr, nullptr, tsink_write);
    x.x_op = XDR_ENCODE;
    for (auto _ : st)
        if (!tirpc_items(&x, items) || !xdrrec_endofrecord(&x, TRUE))
            st.SkipWithError("encode");
    xdr_destroy(&x);
}

void BM_tirpc_rec_decode(benchmark::State &st)
{
    Source src;
    // The record comes from this runtime's encoder with scrambling off, so libtirpc reads the same
    // bytes as the plain row of this runtime. That works only while the plain format stays
    // standard record-marked XDR.
    src.data = encoded_record(0);
    XDR x;
    xdrrec_create(&x, RECSZ, RECSZ, &src, tsource_read, nullptr);
    x.x_op = XDR_DECODE;
    for (auto _ : st) {
        if (!xdrrec_skiprecord(&x) || !tirpc_items(&x, sink))
            st.SkipWithError("decode");
        benchmark::DoNotOptimize(sink.data());
    }
    xdr_destroy(&x);
}

// libtirpc declares xdr_void without parameters; its own idiom is the cast.
const xdrproc_t tirpc_void = reinterpret_cast<xdrproc_t>(reinterpret_cast<void (*)()>(xdr_void));

void tirpc_null(struct svc_req *, SVCXPRT *x) { svc_sendreply(x, tirpc_void, nullptr); }

Ports tirpc_ports;

Ports start_tirpc()
{
    Ports p;
    int ts = bound(SOCK_STREAM, &p.tcp), us = bound(SOCK_DGRAM, &p.udp);
    pid_t pid = fork();
    if (pid == 0) {
        SVCXPRT *t = svctcp_create(ts, RECSZ, RECSZ);
        SVCXPRT *u = svcudp_bufcreate(us, UDPSZ, UDPSZ);
        // Protocol 0 keeps svc_register from announcing the service to the port mapper; the client
        // gets its port from tirpc_ports.
        svc_register(t, PROG, 1, tirpc_null, 0);
        svc_register(u, PROG, 1, tirpc_null, 0);
        svc_run();
        _exit(1);
    }
    close(ts);
    close(us);
    children.push_back(pid);
    return p;
}

void tirpc_roundtrip(benchmark::State &st, bool udp)
{
    sockaddr_in a = loopback(udp ? tirpc_ports.udp : tirpc_ports.tcp);
    int s = RPC_ANYSOCK;
    timeval t = {25, 0};
    CLIENT *c = udp ? clntudp_bufcreate(&a, PROG, 1, t, &s, UDPSZ, UDPSZ) : clnttcp_create(&a, PROG, 1, &s, RECSZ, RECSZ);
    if (!c) {
        st.SkipWithError("client");
        return;
    }
    for (auto _ : st)
        if (clnt_call(c, 0, tirpc_void, nullptr, tirpc_void, nullptr, t) != RPC_SUCCESS) {
            st.SkipWithError("call");
            break;
        }
    clnt_destroy(c);
}

void BM_tirpc_null_tcp(benchmark::State &st) { tirpc_roundtrip(st, false); }
void BM_tirpc_null_udp(benchmark::State &st) { tirpc_roundtrip(st, true); }

#endif

// Collects each run's time per iteration for the ratio table.
class Collector : public benchmark::ConsoleReporter {
public:
    std::map<std::string, double> ns;
    void ReportRuns(const std::vector<Run> &runs) override
    {
        // On a shared machine the least disturbed repetition is the best
        // estimate of each side's speed: the row takes the minimum.
        for (const Run &r : runs) {
            // Failed runs give no usable time, and aggregates such as the mean or median are not
            // measured runs of their own.
            if (r.error_occurred || r.run_type != Run::RT_Iteration)
                continue;
            std::string name = r.run_name.function_name;
            double t = r.GetAdjustedRealTime();
            auto it = ns.find(name);
            // Repetitions of 120, 105 and 110 ns leave 105 in the map.
            if (it == ns.end() || t < it->second)
                ns[name] = t;
        }
        ConsoleReporter::ReportRuns(runs);
    }
};

} // namespace

int main(int argc, char **argv)
{
    // Set before the forks, so the servers inherit it: writing to a connection closed by the other
    // end then fails with an error instead of ending the process.
    signal(SIGPIPE, SIG_IGN);
    pin_to_one_cpu();
    ours_plain = start_ours(0);
    ours_scrambled = start_ours(1);
#ifndef TNV_NO_TIRPC
    tirpc_ports = start_tirpc();
#endif
    // Gives the children a fifth of a second to create their transports before the first timed
    // call.
    usleep(200000);

    // ours and other have to match the registered names exactly, because the table finds the times
    // by name.
    struct Row {
        const char *label, *ours, *other;
    };
    std::vector<Row> rows = {
        {"null round trip, TCP", "BM_ours_null_tcp", "BM_tirpc_null_tcp"},
        {"null round trip, UDP", "BM_ours_null_udp", "BM_tirpc_null_udp"},
        {"XDR encode, memory", "BM_ours_mem_encode", "BM_tirpc_mem_encode"},
        {"XDR decode, memory", "BM_ours_mem_decode", "BM_tirpc_mem_decode"},
        {"XDR encode, record", "BM_ours_rec_encode", "BM_tirpc_rec_encode"},
        {"XDR decode, record", "BM_ours_rec_decode", "BM_tirpc_rec_decode"},
        {"null round trip, TCP scrambled (vs own plain)", "BM_ours_null_tcp_scrambled", "BM_ours_null_tcp"},
        {"XDR encode, record scrambled (vs own plain)", "BM_ours_rec_encode_scrambled", "BM_ours_rec_encode"},
        {"XDR decode, record scrambled (vs own plain)", "BM_ours_rec_decode_scrambled", "BM_ours_rec_decode"},
    };
    benchmark::RegisterBenchmark("BM_ours_null_tcp", BM_ours_null_tcp);
    benchmark::RegisterBenchmark("BM_ours_null_udp", BM_ours_null_udp);
    benchmark::RegisterBenchmark("BM_ours_null_tcp_scrambled", BM_ours_null_tcp_scrambled);
    benchmark::RegisterBenchmark("BM_ours_mem_encode", BM_ours_mem_encode);
    benchmark::RegisterBenchmark("BM_ours_mem_decode", BM_ours_mem_decode);
    benchmark::RegisterBenchmark("BM_ours_rec_encode", BM_ours_rec_encode);
    benchmark::RegisterBenchmark("BM_ours_rec_decode", BM_ours_rec_decode);
    benchmark::RegisterBenchmark("BM_ours_rec_encode_scrambled", BM_ours_rec_encode_scrambled);
    benchmark::RegisterBenchmark("BM_ours_rec_decode_scrambled", BM_ours_rec_decode_scrambled);
#ifndef TNV_NO_TIRPC
    benchmark::RegisterBenchmark("BM_tirpc_null_tcp", BM_tirpc_null_tcp);
    benchmark::RegisterBenchmark("BM_tirpc_null_udp", BM_tirpc_null_udp);
    benchmark::RegisterBenchmark("BM_tirpc_mem_encode", BM_tirpc_mem_encode);
    benchmark::RegisterBenchmark("BM_tirpc_mem_decode", BM_tirpc_mem_decode);
    benchmark::RegisterBenchmark("BM_tirpc_rec_encode", BM_tirpc_rec_encode);
    benchmark::RegisterBenchmark("BM_tirpc_rec_decode", BM_tirpc_rec_decode);
#endif
    // Loopback figures are noisy on a shared machine: seven repetitions in
    // random interleaving, so a burst of load does not fall on one side only
    // (both overridable on the command line).
    std::vector<char *> args(argv, argv + argc);
    bool reps = false;
    for (int i = 1; i < argc; i++)
        reps = reps || std::strncmp(argv[i], "--benchmark_repetitions", 23) == 0;
    static char rep_arg[] = "--benchmark_repetitions=7", mix_arg[] = "--benchmark_enable_random_interleaving=true";
    // A repetition count on the command line drops both defaults, the interleaving as well.
    if (!reps) {
        args.push_back(rep_arg);
        args.push_back(mix_arg);
    }
    int nargs = static_cast<int>(args.size());
    args.push_back(nullptr);
    benchmark::Initialize(&nargs, args.data());
    Collector rep;
    benchmark::RunSpecifiedBenchmarks(&rep);

    printf("\n%-48s %14s %14s %8s\n", "row (fastest repetition)", "this (ns/op)", "other (ns/op)", "ratio");
    for (const Row &r : rows) {
        auto a = rep.ns.find(r.ours), b = rep.ns.find(r.other);
        // A side without a time drops the row, as after a failed run, with a command-line filter
        // or in a build with TNV_NO_TIRPC.
        if (a == rep.ns.end() || b == rep.ns.end())
            continue;
        // The ratio is the other time over this one: 150 ns against 100 ns prints 1.50. In a
        // scrambled row, 100 ns plain against 125 ns scrambled prints 0.80.
        printf("%-48s %14.1f %14.1f %8.2f\n", r.label, a->second, b->second, b->second / a->second);
    }
    for (pid_t p : children) {
        kill(p, SIGKILL);
        waitpid(p, nullptr, 0);
    }
    benchmark::Shutdown();
    return 0;
}
