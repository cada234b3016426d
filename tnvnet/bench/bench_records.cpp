// Encode and decode of a fetch result (datasetres) of 100,000 rows of mixed
// columns: integers, fixed and variable text, fixed, variable and long wide
// text, binary, timestamps, doubles, and one NULL in seven cells. Through
// memory streams, and over a loopback TCP connection through record streams
// of the runtime's default 4000-byte buffers, plain and scrambled (the
// sender encodes on its own thread while the receiver decodes).
//
// Figures: rows/s, bytes/s (bytes of the encoded record) and allocations
// per row. Allocations are counted per thread by this program's own malloc
// family, which forwards to glibc. Encoding must not allocate at all (wide
// text goes through a stack buffer); decoding allocates each non-NULL long
// cell's own buffer (the variable columns arrive as long columns) plus a
// few blocks per column. The wide-text encode stops with an error when it
// allocates.

#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "tnvnet/dbsvcall.h"

// ---- allocation counter ----------------------------------------------------

namespace {
// Builds two large result sets once, then times how fast they are encoded and decoded in memory
// and across a socket pair, counting heap allocations on the way. The replaced malloc family bumps
// this per-thread counter, and each benchmark reads it just before and after the measured call, so
// set-up and clean-up stay out of the figure. fixture supplies the shared data to every benchmark,
// and report turns the totals into rates and per-row numbers. The socket benchmark runs its sender
// on a second thread and keeps the two threads' counts apart.
thread_local uint64_t t_allocs = 0;
}

extern "C" {
// glibc's own entry points. The replacements below must forward to these, since calling malloc by
// name would recurse.
void *__libc_malloc(size_t);
void *__libc_calloc(size_t, size_t);
void *__libc_realloc(void *, size_t);
void __libc_free(void *);

void *malloc(size_t n)
{
    t_allocs++;
    return __libc_malloc(n);
}
void *calloc(size_t n, size_t k)
{
    t_allocs++;
    return __libc_calloc(n, k);
}
void *realloc(void *p, size_t n)
{
    // Counts as one allocation even when the block grows in place.
    t_allocs++;
    return __libc_realloc(p, n);
}
void free(void *p) { __libc_free(p); }
}

namespace {

using namespace tnv;

constexpr int32_t ROWS = 100000;
constexpr uint32_t RECSZ = 4000;

// ---- the data --------------------------------------------------------------

struct Col {
    ctype_t type;
    uint32_t precision;
};

const Col mixed_cols[] = {
    {CTYPE_SGN32, 0}, {CTYPE_CHR, 12},  {CTYPE_VCHR, 40},      {CTYPE_WCHR, 8},   {CTYPE_WVCHR, 30},
    {CTYPE_LBIN, 0},  {CTYPE_VBIN16, 32}, {CTYPE_TIMESTAMP, 0}, {CTYPE_FLT64, 0}, {CTYPE_WLCHR, 0},
};
const Col wide_cols[] = {{CTYPE_WCHR, 16}, {CTYPE_WVCHR, 40}, {CTYPE_WLCHR, 0}, {CTYPE_WVCHR32, 40}};

const wchar_t wtext[] = L"gr\u00FC\u00DFe \u20AC \u65E5\u672C \U0001F600 text";

// Expects a cell already allocated by Dataset_AllocColumns. Values depend on r where the type
// allows, so neighbouring rows differ but every run encodes the same bytes.
void fill_cell(Coldata *col, int32_t r)
{
    unsigned char *cell = Dataset_Cell(col, r);
    switch (col->type) {
    case CTYPE_SGN32: {
        // Row 99,999 gives 791,892,076, well inside int32_t. The product would overflow from row
        // 271,182, which limits how far ROWS can be raised.
        int32_t v = r * 7919 - 5;
        std::memcpy(cell, &v, 4);
        break;
    }
    case CTYPE_CHR:
        // Exactly the column's 12 characters, with no terminator copied.
        std::memcpy(cell, "fixed-text-1", 12);
        break;
    case CTYPE_VCHR:
        snprintf(reinterpret_cast<char *>(cell), col->len, "row %d of the result", r);
        break;
    case CTYPE_WCHR: {
        auto *w = reinterpret_cast<wchar_t *>(cell);
        // Fills the whole cell by cycling through wtext from a position that shifts with the row.
        // The text has 17 characters without its terminator, so row 18 starts at index 1. The
        // divisions by 4 rely on a four-byte wchar_t.
        for (uint32_t i = 0; i < col->len / 4; i++)
            w[i] = wtext[(i + static_cast<uint32_t>(r)) % (sizeof wtext / sizeof wtext[0] - 1)];
        break;
    }
    case CTYPE_WVCHR:
        // The limit stops one character short of the cell's end, and wcsncpy pads a shorter text
        // with zeros up to that limit.
        wcsncpy(reinterpret_cast<wchar_t *>(cell), wtext, col->len / 4 - 1);
        break;
    case CTYPE_WVCHR32: {
        auto *c = reinterpret_cast<c_wvchr32 *>(cell);
        // The length is explicit, 17 characters here, so the terminator is not copied.
        c->len = static_cast<uint32_t>(wcslen(wtext));
        wmemcpy(c->data, wtext, c->len);
        break;
    }
    case CTYPE_WLCHR: {
        auto *l = reinterpret_cast<c_wlchr *>(cell);
        l->len = static_cast<uint32_t>(wcslen(wtext));
        // A long cell holds a pointer to its own heap buffer instead of the text itself. One extra
        // character is allocated for the terminator that wcscpy writes, though len leaves it out.
        l->data = static_cast<wchar_t *>(std::malloc((l->len + 1) * sizeof(wchar_t)));
        wcscpy(l->data, wtext);
        break;
    }
    case CTYPE_LBIN: {
        auto *l = reinterpret_cast<c_lbin *>(cell);
        // Lengths run from 16 to 20 bytes; row 7 gets 18.
        l->len = 16 + static_cast<uint32_t>(r % 5);
        l->data = static_cast<uint8_t *>(std::malloc(l->len));
        for (uint32_t i = 0; i < l->len; i++)
            l->data[i] = static_cast<uint8_t>(i * 31 + static_cast<uint32_t>(r));
        break;
    }
    case CTYPE_VBIN16: {
        // A two-byte length followed by the data. Lengths run from 8 to 27, within the column's
        // 32; row 25 gets 13.
        uint16_t n = static_cast<uint16_t>(8 + r % 20);
        std::memcpy(cell, &n, 2);
        for (uint16_t i = 0; i < n; i++)
            cell[2 + i] = static_cast<unsigned char>(i ^ r);
        break;
    }
    case CTYPE_TIMESTAMP: {
        c_timestamp t = {2024, 2, 29, 23, 59, static_cast<uint16_t>(r % 60), 123456789};
        std::memcpy(cell, &t, sizeof t);
        break;
    }
    case CTYPE_FLT64: {
        // Steps of a quarter are exact in binary. Row 0 is -3.5 and row 14 is 0.
        double d = r * 0.25 - 3.5;
        std::memcpy(cell, &d, 8);
        break;
    }
    default:
        break;
    }
}

// N comes from the column table, so the column count cannot drift from it. Types and lengths are
// filled in before Dataset_AllocColumns, which is given nothing but the dataset and the row count
// to size its buffers from.
template <size_t N>
void make_result(datasetres *res, const Col (&cols)[N], int32_t rows, bool nulls)
{
    std::memset(res, 0, sizeof *res);
    Dataset *ds = &res->ds;
    Dataset_Init(ds, static_cast<uint16_t>(N));
    for (size_t c = 0; c < N; c++) {
        ds->cols[c].type = cols[c].type;
        ds->cols[c].len = Dataset_SizeCol(cols[c].type, cols[c].precision);
    }
    ds->ncols = static_cast<uint16_t>(N);
    Dataset_AllocColumns(ds, rows);
    ds->nrows = rows;
    for (int32_t r = 0; r < rows; r++)
        for (size_t c = 0; c < N; c++) {
            // Skipped cells keep the indicator that Dataset_AllocColumns left. The NULLs move
            // diagonally: row 0 has one in column 3, row 4 in column 6, and row 3 in columns 0 and
            // 7.
            if (nulls && (static_cast<size_t>(r) + c) % 7 == 3)
                continue;
            ds->cols[c].ind[r] = 0;
            fill_cell(&ds->cols[c], r);
        }
}

// Walks the structure with its own XDR routine in free mode, so the long cells' buffers go along
// with the columns.
void free_result(datasetres *r) { TNVRPC_xdr_free(TNVRPC_routine<TNVXDR_datasetres>, r); }

struct Fixture {
    datasetres mixed{}, wide{};
    std::vector<char> wire;   // the mixed result, encoded
    Fixture()
    {
        make_result(&mixed, mixed_cols, ROWS, true);
        make_result(&wide, wide_cols, ROWS, false);
        // 64 MiB, or about 671 bytes a row, is a generous upper bound; the vector is cut to the
        // encoded size afterwards. That size is what the decode and socket benchmarks report as
        // bytes.
        wire.resize(64u << 20);
        TNVRPC_xdr_stream x;
        TNVRPC_xdrmem_create(&x, wire.data(), static_cast<uint32_t>(wire.size()), TNVRPC_XDR_ENCODE);
        if (!TNVXDR_datasetres(&x, &mixed)) {
            std::fprintf(stderr, "bench_records: the mixed result does not encode\n");
            std::abort();
        }
        wire.resize(TNVRPC_xdr_getpos(&x));
    }
};

Fixture &fixture()
{
    // Built on the first call and shared from then on. Benchmarks fetch it before their timing
    // loop, so building it is neither timed nor counted.
    static Fixture f;
    return f;
}

// bytes is for one iteration, while allocs is the total over all of them. With 2 iterations,
// 600,000 allocations come out as 600,000 / 200,000 = 3 per row.
void report(benchmark::State &st, uint64_t bytes, uint64_t allocs, const char *name = "allocs/row")
{
    double rows = static_cast<double>(ROWS) * static_cast<double>(st.iterations());
    st.counters["rows/s"] = benchmark::Counter(rows, benchmark::Counter::kIsRate);
    st.SetBytesProcessed(static_cast<int64_t>(bytes * st.iterations()));
    st.counters["bytes/row"] = static_cast<double>(bytes) / ROWS;
    st.counters[name] = static_cast<double>(allocs) / rows;
}

// ---- memory streams --------------------------------------------------------

void encode_memory(benchmark::State &st, datasetres *res)
{
    Fixture &f = fixture();
    // Sized from the mixed result even when the wide one is encoded, so the wide encoding has to
    // fit in three times that size or the benchmark stops with an error.
    std::vector<char> buf(f.wire.size() * 3);
    uint32_t bytes = 0;
    uint64_t allocs = 0;
    for (auto _ : st) {
        TNVRPC_xdr_stream x;
        TNVRPC_xdrmem_create(&x, buf.data(), static_cast<uint32_t>(buf.size()), TNVRPC_XDR_ENCODE);
        uint64_t a0 = t_allocs;
        int ok = TNVXDR_datasetres(&x, res);
        allocs += t_allocs - a0;
        if (!ok) {
            st.SkipWithError("encode failed");
            return;
        }
        bytes = TNVRPC_xdr_getpos(&x);
        benchmark::DoNotOptimize(buf.data());
    }
    report(st, bytes, allocs);
}

void BM_EncodeMemory(benchmark::State &st) { encode_memory(st, &fixture().mixed); }

void BM_EncodeWideMemory(benchmark::State &st)
{
    encode_memory(st, &fixture().wide);
    // encode_memory has already stored the average through report, so a single allocation in any
    // iteration makes it positive. If encoding failed earlier, the counter was never set and reads
    // as 0, leaving the first error in place.
    if (st.counters["allocs/row"] > 0)
        st.SkipWithError("encoding wide text allocated");
}

void BM_DecodeMemory(benchmark::State &st)
{
    Fixture &f = fixture();
    uint64_t allocs = 0;
    for (auto _ : st) {
        // Starts zeroed in each iteration, so the decoder has to allocate everything afresh and
        // the count does not depend on the previous round.
        datasetres got{};
        TNVRPC_xdr_stream x;
        TNVRPC_xdrmem_create(&x, f.wire.data(), static_cast<uint32_t>(f.wire.size()), TNVRPC_XDR_DECODE);
        uint64_t a0 = t_allocs;
        int ok = TNVXDR_datasetres(&x, &got) && got.ds.nrows == ROWS;
        allocs += t_allocs - a0;
        // Freeing is kept out of the timing, and happens before ok is checked so that a partly
        // decoded result is released as well.
        st.PauseTiming();
        free_result(&got);
        st.ResumeTiming();
        if (!ok) {
            st.SkipWithError("decode failed");
            return;
        }
    }
    report(st, f.wire.size(), allocs);
}

// ---- loopback TCP ----------------------------------------------------------

int fd_read(void *h, char *buf, int len)
{
    ssize_t n = read(*static_cast<int *>(h), buf, static_cast<size_t>(len));
    return n > 0 ? static_cast<int>(n) : -1;
}

// send may take only part of the buffer, so it loops until all of it is gone; the return value is
// either len or -1. MSG_NOSIGNAL turns a closed peer into an error instead of a SIGPIPE that would
// kill the benchmark.
int fd_write(void *h, char *buf, int len)
{
    size_t done = 0;
    while (done < static_cast<size_t>(len)) {
        ssize_t n = send(*static_cast<int *>(h), buf + done, static_cast<size_t>(len) - done, MSG_NOSIGNAL);
        if (n <= 0)
            return -1;
        done += static_cast<size_t>(n);
    }
    return len;
}

// A connected pair of loopback TCP sockets.
bool tcp_pair(int *a, int *b)
{
    int ls = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sin{};
    sin.sin_family = AF_INET;
    sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof sin;
    if (ls < 0 || bind(ls, reinterpret_cast<sockaddr *>(&sin), len) != 0 || listen(ls, 1) != 0 ||
        getsockname(ls, reinterpret_cast<sockaddr *>(&sin), &len) != 0)
        return false;
    *a = socket(AF_INET, SOCK_STREAM, 0);
    if (*a < 0 || connect(*a, reinterpret_cast<sockaddr *>(&sin), sizeof sin) != 0)
        return false;
    *b = accept(ls, nullptr, nullptr);
    close(ls);
    int one = 1;
    // Set on the sending end, so the last short piece of a record is not held back waiting for an
    // acknowledgement.
    setsockopt(*a, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return *b >= 0;
}

void BM_TcpLoopback(benchmark::State &st)
{
    Fixture &f = fixture();
    // A process-wide switch, taken from the benchmark's argument, that covers both streams. It
    // goes back to 0 at the end so that later benchmarks run unscrambled.
    TNVRPC__xdr_crypt = static_cast<int>(st.range(0));
    int s[2];
    if (!tcp_pair(&s[0], &s[1])) {
        st.SkipWithError("no loopback connection");
        return;
    }
    TNVRPC_xdr_stream out, in;
    TNVRPC_xdrrec_create(&out, RECSZ, RECSZ, &s[0], fd_read, fd_write);
    TNVRPC_xdrrec_create(&in, RECSZ, RECSZ, &s[1], fd_read, fd_write);
    out.op = TNVRPC_XDR_ENCODE;
    in.op = TNVRPC_XDR_DECODE;
    uint64_t recv_allocs = 0;
    std::atomic<uint64_t> send_allocs{0};
    std::atomic<bool> sent_ok{true};
    for (auto _ : st) {
        // Sending needs its own thread: with nobody reading, send would block once the socket
        // buffers were full. The counter is per thread, so a0 here and the one below measure
        // separate things.
        std::thread sender([&] {
            uint64_t a0 = t_allocs;
            bool ok = TNVXDR_datasetres(&out, &f.mixed) && TNVRPC_xdrrec_endofrecord(&out, 1);
            send_allocs += t_allocs - a0;
            if (!ok)
                sent_ok = false;
        });
        datasetres got{};
        uint64_t a0 = t_allocs;
        // The streams outlive an iteration, so skiprecord moves the reader to the start of the
        // next record before decoding.
        int ok = TNVRPC_xdrrec_skiprecord(&in) && TNVXDR_datasetres(&in, &got) && got.ds.nrows == ROWS;
        recv_allocs += t_allocs - a0;
        // Joined before sent_ok is examined and before the next round reuses the output stream.
        sender.join();
        st.PauseTiming();
        free_result(&got);
        st.ResumeTiming();
        if (!ok || !sent_ok) {
            st.SkipWithError("transfer failed");
            break;
        }
    }
    // The streams hold pointers to the entries of s, so they are destroyed while the descriptors
    // are still open.
    TNVRPC_xdr_destroy(&out);
    TNVRPC_xdr_destroy(&in);
    close(s[0]);
    close(s[1]);
    TNVRPC__xdr_crypt = 0;
    report(st, f.wire.size(), recv_allocs, "recv allocs/row");
    st.counters["send allocs/row"] =
        static_cast<double>(send_allocs.load()) / (static_cast<double>(ROWS) * static_cast<double>(st.iterations()));
}

}  // namespace

BENCHMARK(BM_EncodeMemory)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_EncodeWideMemory)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DecodeMemory)->Unit(benchmark::kMillisecond);
// Rated by wall-clock time, as the main thread's CPU time would leave out the work of the sender.
BENCHMARK(BM_TcpLoopback)->ArgName("scrambled")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();

BENCHMARK_MAIN();
