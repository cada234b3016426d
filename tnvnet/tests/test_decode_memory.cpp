// What decoding costs in memory, seen by a counting allocator: this program
// is linked with malloc, calloc, realloc and free wrapped (CMakeLists.txt),
// so every block the runtime and the records allocate is counted, under
// AddressSanitizer too. Hostile calls and replies go through a real server
// and real clients of this process, over TCP and UDP, and must be refused
// with a small peak; valid data whose memory far exceeds its wire bytes
// (NULL cells of wide columns) must still decode.

#include <gtest/gtest.h>

#include <atomic>
#include <malloc.h>
#include <thread>

#include "dbsv_test_util.h"
#include "net_test_util.h"
#include "tnvnet/dbsvprocs.h"

using namespace tnvtest;
using dbsvtest::Bytes;

// ---- the counting allocator -------------------------------------------

namespace {

std::atomic<bool> counting{false};
std::atomic<int64_t> live_bytes{0};
std::atomic<int64_t> peak_bytes{0};

void note_alloc(void *p)
{
    if (!p || !counting.load(std::memory_order_relaxed))
        return;
    int64_t now = live_bytes += static_cast<int64_t>(malloc_usable_size(p));
    int64_t peak = peak_bytes.load(std::memory_order_relaxed);
    while (now > peak && !peak_bytes.compare_exchange_weak(peak, now)) {
    }
}

void note_free(void *p)
{
    if (p && counting.load(std::memory_order_relaxed))
        live_bytes -= static_cast<int64_t>(malloc_usable_size(p));
}

// Counts from zero while it lives. Blocks that existed before and are freed
// meanwhile only lower the figures.
struct Measure {
    Measure()
    {
        live_bytes = 0;
        peak_bytes = 0;
        counting = true;
    }
    ~Measure() { counting = false; }
    int64_t peak() const { return peak_bytes; }
    int64_t live() const { return live_bytes; }
};

}  // namespace

extern "C" {
void *__real_malloc(size_t);
void *__real_calloc(size_t, size_t);
void *__real_realloc(void *, size_t);
void __real_free(void *);

void *__wrap_malloc(size_t n)
{
    void *p = __real_malloc(n);
    note_alloc(p);
    return p;
}
void *__wrap_calloc(size_t n, size_t size)
{
    void *p = __real_calloc(n, size);
    note_alloc(p);
    return p;
}
void *__wrap_realloc(void *old, size_t n)
{
    note_free(old);
    void *p = __real_realloc(old, n);
    note_alloc(p ? p : old);
    return p;
}
void __wrap_free(void *p)
{
    note_free(p);
    __real_free(p);
}
}

namespace {

constexpr int64_t MiB = 1 << 20;
constexpr int64_t SMALL = 2 * MiB;
constexpr uint32_t WIDE = 64u << 20;    // the widest column a peer may declare
constexpr uint32_t CANNED_PROG = 0x20000777;

// ---- wire images ------------------------------------------------------

struct Wire {
    Bytes b;
    Wire &u(uint32_t v)
    {
        for (int s = 24; s >= 0; s -= 8)
            b.push_back(static_cast<unsigned char>(v >> s));
        return *this;
    }
    Wire &add(const Wire &w)
    {
        b.insert(b.end(), w.b.begin(), w.b.end());
        return *this;
    }
};

// A data set of ncols columns of one type and width whose every cell is NULL:
// 4 bytes a cell on the wire, width bytes in memory.
Wire null_cells(uint32_t ncols, uint32_t rows, ctype_t type, uint32_t width)
{
    Wire w;
    w.u(ncols).u(rows);
    for (uint32_t c = 0; c < ncols; c++) {
        w.u(type).u(width);
        for (uint32_t r = 0; r < rows; r++)
            w.u(0xFFFFFFFF);
    }
    return w;
}

// A wide long column whose every cell announces the most characters a cell
// may have, then a UTF-8 byte count of 0: 12 bytes a row.
Wire wide_long_cells(uint32_t rows)
{
    Wire w;
    w.u(1).u(rows).u(CTYPE_WLCHR).u(8);
    for (uint32_t r = 0; r < rows; r++)
        w.u(0).u(TNVXDR_MAX_LONG / 4 - 1).u(0);
    return w;
}

Wire parameters(const Wire &ds) { return Wire().u(1).u(1).add(ds); }

// executebatch with entries batch entries, each an empty text, no binds and
// its own data set.
Wire batch(uint32_t entries, const Wire &ds)
{
    Wire w;
    w.u(1).u(entries);
    for (uint32_t e = 0; e < entries; e++)
        w.u(1).u(0).u(1).add(ds);
    return w;
}

Wire fetch_result(const Wire &ds) { return Wire().u(0).add(ds); }

// ---- an in-process server ---------------------------------------------

int raw_bytes(TNVRPC_xdr_stream *x, Bytes *b)
{
    return TNVRPC_xdr_opaque(x, reinterpret_cast<char *>(b->data()), static_cast<uint32_t>(b->size()));
}

// The agent program's records decoded as its dispatcher decodes them; a
// call that decodes is answered with a zeroed result.
void decoding_dispatch(TNVRPC_svc_request *rq, TNVRPC_svc_transport *x)
{
    const dbsv_proc *p = dbsv_proc_find(rq->proc);
    if (!p) {
        TNVRPC_svcerr_noproc(x);
        return;
    }
    dbsv_2_argument arg;
    dbsv_2_result res;
    std::memset(static_cast<void *>(&arg), 0, sizeof arg);
    std::memset(static_cast<void *>(&res), 0, sizeof res);
    int ok = TNVRPC_svc_getargs(x, p->xdr_arg, &arg);
    TNVRPC_svc_freeargs(x, p->xdr_arg, &arg);
    if (!ok)
        TNVRPC_svcerr_decode(x);
    else
        TNVRPC_svc_sendreply(x, p->xdr_res, &res);
}

// Answers every call with the bytes of canned_reply as its result.
Bytes canned_reply;
void canned_dispatch(TNVRPC_svc_request *, TNVRPC_svc_transport *x)
{
    TNVRPC_svc_sendreply(x, TNVRPC_routine<raw_bytes>, &canned_reply);
}

struct Ports {
    uint16_t tcp = 0, udp = 0;
};

const Ports &server()
{
    static Ports ports = [] {
        Ports p;
        int ts = bound_socket(SOCK_STREAM, &p.tcp);
        int us = bound_socket(SOCK_DGRAM, &p.udp);
        TNVRPC_svc_transport *t = TNVRPC_svctcp_create(ts, 0, 0);
        TNVRPC_svc_transport *u = TNVRPC_svcudp_bufcreate(us, 60000, 60000);
        if (!t || !u)
            abort();
        for (TNVRPC_svc_transport *x : {t, u}) {
            TNVRPC_svc_register(x, DBSVPROG, DBSVVERS, decoding_dispatch, 0);
            TNVRPC_svc_register(x, CANNED_PROG, 1, canned_dispatch, 0);
        }
        std::thread([] { TNVRPC_svc_run(); }).detach();
        return p;
    }();
    return ports;
}

enum Transport { TCP, UDP };

TNVRPC_clnt_handle *client(Transport t, uint32_t prog, uint32_t vers)
{
    const Ports &p = server();
    int sock = -1;
    TNVRPC_clnt_handle *c;
    if (t == TCP) {
        sockaddr_in a = loopback(p.tcp);
        c = TNVRPC_clnttcp_create(&a, prog, vers, &sock, 0, 0);
    } else {
        sockaddr_in a = loopback(p.udp);
        c = TNVRPC_clntudp_bufcreate(&a, prog, vers, secs(1), &sock, 60000, 60000);
    }
    return c;
}

// A call whose argument is the given bytes (sent), or a call answered with
// them as a data set result (received).
enum Side { CALL, REPLY };

int32_t exchange(TNVRPC_clnt_handle *c, Side side, uint32_t proc, Bytes &wire)
{
    if (side == CALL)
        return TNVRPC_clnt_call(c, proc, TNVRPC_routine<raw_bytes>, &wire, nullptr, nullptr, secs(20));
    canned_reply = wire;
    datasetres res;
    std::memset(&res, 0, sizeof res);
    int32_t st = TNVRPC_clnt_call(c, 1, nullptr, nullptr, TNVRPC_routine<TNVXDR_datasetres>, &res, secs(20));
    TNVRPC_xdr_free(TNVRPC_routine<TNVXDR_datasetres>, &res);
    return st;
}

TEST(DecodeMemory, HostileRecordsAreRefusedWithASmallPeak)
{
    {
        // The counter sees what the runtime allocates, or every bound
        // below would hold trivially.
        Bytes wire = null_cells(1, 1000, CTYPE_CHR, 1000).b;
        Dataset ds{};
        Measure m;
        ASSERT_TRUE(dbsvtest::decode_with(TNVXDR_Dataset, wire, &ds));
        EXPECT_GE(m.peak(), 1000 * 1000);
        dbsvtest::free_with(TNVXDR_Dataset, &ds);
    }
    struct Case {
        const char *name;
        Side side;
        Transport transport;
        uint32_t proc;
        Wire wire;
        bool refused;
        int64_t peak_max;
    };
    const Wire wide_nulls = null_cells(3, 1, CTYPE_CHR, WIDE);   // 56 bytes, 192 MiB
    const Case cases[] = {
        {"wide long cells asking 64 MiB from 12 bytes", CALL, TCP, DBSV_PROC_parameters,
         parameters(wide_long_cells(100)), true, SMALL},
        {"wide long cells asking 64 MiB from 12 bytes", CALL, UDP, DBSV_PROC_parameters,
         parameters(wide_long_cells(100)), true, SMALL},
        {"a reply of wide long cells asking 64 MiB from 12 bytes", REPLY, TCP, 0,
         fetch_result(wide_long_cells(100)), true, SMALL},
        {"a reply of wide long cells asking 64 MiB from 12 bytes", REPLY, UDP, 0,
         fetch_result(wide_long_cells(100)), true, SMALL},
        // A datagram's budget follows its size; a record stream's admits it.
        {"a 56-byte data set of wide NULL cells", CALL, UDP, DBSV_PROC_parameters, parameters(wide_nulls), true,
         SMALL},
        {"a 56-byte data set of wide NULL cells", CALL, TCP, DBSV_PROC_parameters, parameters(wide_nulls), false,
         3 * WIDE + SMALL},
        {"a reply of wide NULL cells", REPLY, UDP, 0, fetch_result(wide_nulls), true, SMALL},
        {"a reply of wide NULL cells", REPLY, TCP, 0, fetch_result(wide_nulls), false, 3 * WIDE + SMALL},
        // Every data set of a call draws on the call's one budget.
        {"executebatch of 240 data sets of wide NULL cells", CALL, UDP, DBSV_PROC_executebatchj,
         batch(240, wide_nulls), true, SMALL},
        {"executebatch of 64 data sets of wide NULL cells", CALL, TCP, DBSV_PROC_executebatchj,
         batch(64, wide_nulls), true, static_cast<int64_t>(TNVRPC_XDR_RECORD_BUDGET) + SMALL},
        // A NULL cell is 4 bytes on the wire whatever its width: valid data.
        {"ten NULL char(8000) cells", CALL, UDP, DBSV_PROC_parameters, parameters(null_cells(1, 10, CTYPE_CHR, 8000)),
         false, SMALL},
        {"ten NULL char(8000) cells", CALL, TCP, DBSV_PROC_parameters, parameters(null_cells(1, 10, CTYPE_CHR, 8000)),
         false, SMALL},
        {"a thousand NULL char(8000) cells", CALL, UDP, DBSV_PROC_parameters,
         parameters(null_cells(1, 1000, CTYPE_CHR, 8000)), false, 8 * MiB + SMALL},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.name) + (c.transport == TCP ? " over TCP" : " over UDP"));
        TNVRPC_clnt_handle *h =
            c.side == CALL ? client(c.transport, DBSVPROG, DBSVVERS) : client(c.transport, CANNED_PROG, 1);
        ASSERT_NE(h, nullptr);
        Bytes wire = c.wire.b;
        int32_t status;
        int64_t peak;
        {
            Measure m;
            status = exchange(h, c.side, c.proc, wire);
            peak = m.peak();
        }
        int32_t refusal = c.side == CALL ? TNVRPC_RPC_CANTDECODEARGS : TNVRPC_RPC_CANTDECODERES;
        EXPECT_EQ(status, c.refused ? refusal : TNVRPC_RPC_SUCCESS);
        EXPECT_LE(peak, c.peak_max) << wire.size() << " bytes on the wire";
        TNVRPC_clnt_destroy(h);
    }
}

TEST(DecodeMemory, EveryRecordGetsTheWholeBudget)
{
    // Three records of 192 MiB each on one connection: together above the
    // budget of one, so a budget carried over from the record before would
    // refuse the third.
    Bytes wire = parameters(null_cells(3, 1, CTYPE_CHR, WIDE)).b;
    Bytes reply = fetch_result(null_cells(3, 1, CTYPE_CHR, WIDE)).b;
    ASSERT_GT(3ull * 3 * WIDE, TNVRPC_XDR_RECORD_BUDGET);
    TNVRPC_clnt_handle *calls = client(TCP, DBSVPROG, DBSVVERS);
    TNVRPC_clnt_handle *replies = client(TCP, CANNED_PROG, 1);
    ASSERT_NE(calls, nullptr);
    ASSERT_NE(replies, nullptr);
    for (int i = 0; i < 3; i++) {
        EXPECT_EQ(exchange(calls, CALL, DBSV_PROC_parameters, wire), TNVRPC_RPC_SUCCESS) << "call " << i;
        EXPECT_EQ(exchange(replies, REPLY, 0, reply), TNVRPC_RPC_SUCCESS) << "reply " << i;
    }
    TNVRPC_clnt_destroy(calls);
    TNVRPC_clnt_destroy(replies);
}

// ---- cells --------------------------------------------------------------

template <class T>
bool decode_cell(int (*r)(TNVRPC_xdr_stream *, T *), const Bytes &wire, T *cell)
{
    Bytes copy = wire;
    TNVRPC_xdr_stream x;
    TNVRPC_xdrmem_create(&x, reinterpret_cast<char *>(copy.data()), static_cast<uint32_t>(copy.size()),
                         TNVRPC_XDR_DECODE);
    return r(&x, cell) && TNVRPC_xdr_getpos(&x) == copy.size();
}

TEST(DecodeMemory, LongCellsReplaceTheBufferTheyHeld)
{
    // A cell that already holds a buffer (of 3 bytes or characters) gets a
    // new one for 5; the old one is released, never written past nor lost.
    const Bytes narrow = dbsvtest::hex("00000005 68656C6C 6F000000");
    const Bytes wide = dbsvtest::hex("00000005 00000005 68656C6C 6F000000");
    struct Case {
        const char *name;
        bool (*run)(const Bytes &);
        const Bytes &wire;
    };
    const Case cases[] = {
        {"long text", [](const Bytes &w) {
             c_lchr c{3, static_cast<char *>(malloc(4))};
             bool ok = decode_cell(TNVXDR_c_lchr, w, &c) && c.len == 5 && std::strcmp(c.data, "hello") == 0;
             TNVRPC_xdr_free(TNVRPC_routine<TNVXDR_c_lchr>, &c);
             return ok;
         }, narrow},
        {"long binary", [](const Bytes &w) {
             c_lbin c{3, static_cast<uint8_t *>(malloc(3))};
             bool ok = decode_cell(TNVXDR_c_lbin, w, &c) && c.len == 5 && std::memcmp(c.data, "hello", 5) == 0;
             TNVRPC_xdr_free(TNVRPC_routine<TNVXDR_c_lbin>, &c);
             return ok;
         }, narrow},
        {"long wide text", [](const Bytes &w) {
             c_wlchr c{3, static_cast<wchar_t *>(malloc(4 * sizeof(wchar_t)))};
             bool ok = decode_cell(TNVXDR_c_wlchr, w, &c) && c.len == 5 && std::wcscmp(c.data, L"hello") == 0;
             TNVRPC_xdr_free(TNVRPC_routine<TNVXDR_c_wlchr>, &c);
             return ok;
         }, wide},
    };
    for (const Case &c : cases) {
        Measure m;
        EXPECT_TRUE(c.run(c.wire)) << c.name;
        EXPECT_EQ(m.live(), 0) << c.name << ": a buffer was lost";
    }
}

TEST(DecodeMemory, WideLongCellCountMustFitItsBytes)
{
    // Every character takes one to four UTF-8 bytes.
    struct Case {
        const char *name;
        const char *wire;
        bool ok;
    };
    const Case cases[] = {
        {"5 characters in 5 bytes", "00000005 00000005 68656C6C 6F000000", true},
        {"2 characters in 5 bytes", "00000002 00000005 C3A9E282 AC000000", true},
        {"no characters", "00000000 00000000", true},
        {"5 characters in 3 bytes", "00000005 00000003 68656C00", false},
        {"16M characters in no bytes", "00FFFFFF 00000000", false},
        {"1 character in 5 bytes", "00000001 00000005 68656C6C 6F000000", false},
    };
    for (const Case &c : cases) {
        c_wlchr cell{0, nullptr};
        int64_t peak;
        bool ok;
        {
            Measure m;
            ok = decode_cell(TNVXDR_c_wlchr, dbsvtest::hex(c.wire), &cell);
            peak = m.peak();
        }
        EXPECT_EQ(ok, c.ok) << c.name;
        EXPECT_LT(peak, 4096) << c.name;
        TNVRPC_xdr_free(TNVRPC_routine<TNVXDR_c_wlchr>, &cell);
    }
}

template <class T, int (*F)(TNVRPC_xdr_stream *, T *, uint32_t)>
int cell_fn(TNVRPC_xdr_stream *x, unsigned char *p, uint32_t width)
{
    return F(x, reinterpret_cast<T *>(p), width);
}

// The variable cells held in a column, each through its own routine: the
// width is the element width, prefix included.
TEST(DecodeMemory, VariableCellRoutines)
{
    using Fn = int (*)(TNVRPC_xdr_stream *, unsigned char *, uint32_t);
    struct Case {
        const char *name;
        Fn fn;
        uint32_t width;
        const char *wire;
        bool ok;
        const char *cell;   // the cell's bytes after a decode that succeeded
    };
    const Case cases[] = {
        {"vchr8 abc", cell_fn<c_vchr8, TNVXDR_c_vchr8>, 11, "00000003 61626300", true, "03616263"},
        {"vchr8 past its room", cell_fn<c_vchr8, TNVXDR_c_vchr8>, 4, "00000004 61626364", false, nullptr},
        {"vchr8 past its prefix", cell_fn<c_vchr8, TNVXDR_c_vchr8>, 300, "00000100", false, nullptr},
        {"vchr16 abc", cell_fn<c_vchr16, TNVXDR_c_vchr16>, 8, "00000003 61626300", true, "0300616263"},
        {"vchr16 past its room", cell_fn<c_vchr16, TNVXDR_c_vchr16>, 4, "00000003 61626300", false, nullptr},
        {"vchr32 abcd", cell_fn<c_vchr32, TNVXDR_c_vchr32>, 8, "00000004 61626364", true, "0400000061626364"},
        {"vbin8 bytes", cell_fn<c_vbin8, TNVXDR_c_vbin8>, 4, "00000002 FF000000", true, "02FF00"},
        {"vbin16 bytes", cell_fn<c_vbin16, TNVXDR_c_vbin16>, 4, "00000002 FF000000", true, "0200FF00"},
        {"vbin32 past its room", cell_fn<c_vbin32, TNVXDR_c_vbin32>, 8, "00000005 0102030405000000", false,
         nullptr},
        {"wvchr two characters", cell_fn<wchar_t, TNVXDR_c_wvchr>, 12, "00000002 00000005 C3A9E282 AC000000",
         true, "E9000000 AC200000 00000000"},
        {"wvchr no room for the 0", cell_fn<wchar_t, TNVXDR_c_wvchr>, 8, "00000002 00000002 61620000", false,
         nullptr},
        {"wvchr32 two characters", cell_fn<c_wvchr32, TNVXDR_c_wvchr32>, 12, "00000002 00000002 61620000", true,
         "02000000 61000000 62000000"},
        {"wvchr32 past its room", cell_fn<c_wvchr32, TNVXDR_c_wvchr32>, 12, "00000003 00000003 61626300", false,
         nullptr},
    };
    for (const Case &c : cases) {
        std::vector<unsigned char> cell(c.width, 0);
        Bytes wire = dbsvtest::hex(c.wire);
        TNVRPC_xdr_stream x;
        TNVRPC_xdrmem_create(&x, reinterpret_cast<char *>(wire.data()), static_cast<uint32_t>(wire.size()),
                             TNVRPC_XDR_DECODE);
        int ok = c.fn(&x, cell.data(), c.width);
        EXPECT_EQ(ok != 0, c.ok) << c.name;
        if (!ok || !c.ok)
            continue;
        Bytes want = dbsvtest::hex(c.cell);
        EXPECT_EQ(dbsvtest::tohex(Bytes(cell.begin(), cell.begin() + want.size())), dbsvtest::tohex(want)) << c.name;
        // What was decoded goes out as it came.
        std::vector<char> out(64);
        TNVRPC_xdr_stream e;
        TNVRPC_xdrmem_create(&e, out.data(), static_cast<uint32_t>(out.size()), TNVRPC_XDR_ENCODE);
        ASSERT_TRUE(c.fn(&e, cell.data(), c.width)) << c.name;
        EXPECT_EQ(dbsvtest::tohex(Bytes(out.begin(), out.begin() + TNVRPC_xdr_getpos(&e))), dbsvtest::tohex(wire))
            << c.name;
    }
}

}  // namespace
