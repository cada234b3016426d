// Data sets over record streams with 4000-byte buffers on a socketpair, so
// cells (long, wide, and a wide chunk straddling its 512-byte boundary)
// cross fragment boundaries, with fragment scrambling off and on.

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <thread>
#include <unistd.h>

#include "dbsv_test_util.h"
#include "tnvnet/dbsvcall.h"

using namespace dbsvtest;

namespace {

int fd_read(void *h, char *buf, int len)
{
    ssize_t n = read(*static_cast<int *>(h), buf, static_cast<size_t>(len));
    return n > 0 ? static_cast<int>(n) : -1;
}

int fd_write(void *h, char *buf, int len)
{
    size_t done = 0;
    while (done < static_cast<size_t>(len)) {
        ssize_t n = write(*static_cast<int *>(h), buf + done, static_cast<size_t>(len) - done);
        if (n <= 0)
            return -1;
        done += static_cast<size_t>(n);
    }
    return len;
}

// A result of a mixed data set with two extra columns: a long binary cell
// of 10,000 bytes and a wide long cell whose UTF-8 form has a 3-byte
// character on bytes 511 to 513.
void big_result(datasetres *r)
{
    std::memset(r, 0, sizeof *r);
    r->status = 0;
    Dataset *ds = &r->ds;
    mixed_dataset(ds, 300);
    Dataset_ColAdd(ds, ds->ncols, CTYPE_LBIN, Dataset_SizeCol(CTYPE_LBIN, 0));
    Dataset_ColAdd(ds, ds->ncols, CTYPE_WLCHR, Dataset_SizeCol(CTYPE_WLCHR, 0));
    Coldata *bin = &ds->cols[ds->ncols - 2];
    Coldata *wl = &ds->cols[ds->ncols - 1];
    for (int32_t row = 0; row < ds->nrows; row += 7) {
        auto *b = reinterpret_cast<c_lbin *>(Dataset_Cell(bin, row));
        b->len = 10000;
        b->data = static_cast<uint8_t *>(malloc(b->len));
        for (uint32_t i = 0; i < b->len; i++)
            b->data[i] = static_cast<uint8_t>(i ^ row);
        bin->ind[row] = 0;
        auto *w = reinterpret_cast<c_wlchr *>(Dataset_Cell(wl, row));
        w->len = 598;
        w->data = static_cast<wchar_t *>(malloc(w->len * sizeof(wchar_t)));
        for (uint32_t i = 0; i < w->len; i++)
            w->data[i] = i == 511 ? 0x20AC : static_cast<wchar_t>('a' + (i + row) % 26);
        wl->ind[row] = 0;
    }
}

class RecordStreams : public ::testing::TestWithParam<int> {};

TEST_P(RecordStreams, DataSetCrossesFragments)
{
    int fd[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fd), 0);
    datasetres sent;
    big_result(&sent);
    Bytes want = encode_with(TNVXDR_datasetres, &sent, nullptr, 8u << 20);

    TNVRPC__xdr_crypt = GetParam();
    std::thread writer([&] {
        TNVRPC_xdr_stream x;
        int h = fd[0];
        ASSERT_TRUE(TNVRPC_xdrrec_create(&x, 4000, 4000, &h, fd_read, fd_write));
        x.op = TNVRPC_XDR_ENCODE;
        EXPECT_TRUE(TNVXDR_datasetres(&x, &sent));
        EXPECT_TRUE(TNVRPC_xdrrec_endofrecord(&x, 1));
        TNVRPC_xdr_destroy(&x);
    });
    TNVRPC_xdr_stream x;
    int h = fd[1];
    ASSERT_TRUE(TNVRPC_xdrrec_create(&x, 4000, 4000, &h, fd_read, fd_write));
    x.op = TNVRPC_XDR_DECODE;
    datasetres got{};
    EXPECT_TRUE(TNVRPC_xdrrec_skiprecord(&x));
    EXPECT_TRUE(TNVXDR_datasetres(&x, &got));
    EXPECT_TRUE(TNVRPC_xdrrec_eof(&x));
    TNVRPC_xdr_destroy(&x);
    writer.join();
    TNVRPC__xdr_crypt = 0;

    // The received set, sent again, is the same bytes but for the headers
    // of the variable columns (they came back as long columns).
    Bytes again = encode_with(TNVXDR_datasetres, &got, nullptr, 8u << 20);
    ASSERT_EQ(again.size(), want.size());
    auto *w = reinterpret_cast<c_wlchr *>(Dataset_Cell(&got.ds.cols[got.ds.ncols - 1], 0));
    ASSERT_EQ(w->len, 598u);
    EXPECT_EQ(w->data[511], 0x20AC);
    EXPECT_EQ(w->data[512], static_cast<wchar_t>('a' + 512 % 26));
    size_t differ = 0;
    for (size_t i = 0; i < want.size(); i++)
        differ += want[i] != again[i];
    EXPECT_LE(differ, 8u) << "only two header words may differ";

    free_with(TNVXDR_datasetres, &got);
    free_with(TNVXDR_datasetres, &sent);
    close(fd[0]);
    close(fd[1]);
}

// On a record stream the receiver cannot compare a declared count with the
// bytes left; the named caps refuse what no result set needs, before any
// allocation of that size. Each case's words are what the decoder reads
// before it refuses: the filler behind them must still be unread.
TEST_P(RecordStreams, DeclaredSizesAreCapped)
{
    struct Case {
        const char *name;
        std::vector<uint32_t> words;
        int (*decode)(TNVRPC_xdr_stream *);
    };
    auto dataset = [](TNVRPC_xdr_stream *x) {
        Dataset d{};
        int ok = TNVXDR_Dataset(x, &d);
        TNVRPC_xdr_free(TNVRPC_routine<TNVXDR_Dataset>, &d);
        return ok;
    };
    auto string = [](TNVRPC_xdr_stream *x) {
        char *s = nullptr;
        int ok = TNVXDR_String(x, &s);
        TNVRPC_xdr_free(TNVRPC_routine<TNVXDR_String>, &s);
        return ok;
    };
    const uint32_t rows_over = static_cast<uint32_t>(TNVXDR_MAX_ROWS) + 1;
    const Case cases[] = {
        {"rows above the cap", {1, rows_over}, +dataset},
        {"long cell above the cap", {1, 1, CTYPE_LBIN, 8, 0, TNVXDR_MAX_LONG + 1}, +dataset},
        {"wide long cell above the cap", {1, 1, CTYPE_WLCHR, 8, 0, TNVXDR_MAX_LONG}, +dataset},
        {"column above the cap", {1, 1 << 20, CTYPE_CHR, 200}, +dataset},
        {"string above the cap", {TNVRPC_XDR_MAX_STRING + 2}, +string},
    };
    TNVRPC__xdr_crypt = GetParam();
    for (const Case &c : cases) {
        int fd[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fd), 0);
        TNVRPC_xdr_stream out, in;
        int w = fd[0], r = fd[1];
        ASSERT_TRUE(TNVRPC_xdrrec_create(&out, 4000, 4000, &w, fd_read, fd_write));
        out.op = TNVRPC_XDR_ENCODE;
        for (uint32_t v : c.words)
            TNVXDR_uns32(&out, &v);
        // Some bytes behind the header, so a refusal is not just the end.
        for (uint32_t k = 0; k < 64; k++)
            TNVXDR_uns32(&out, &k);
        ASSERT_TRUE(TNVRPC_xdrrec_endofrecord(&out, 1));
        ASSERT_TRUE(TNVRPC_xdrrec_create(&in, 4000, 4000, &r, fd_read, fd_write));
        in.op = TNVRPC_XDR_DECODE;
        ASSERT_TRUE(TNVRPC_xdrrec_skiprecord(&in));
        EXPECT_FALSE(c.decode(&in)) << c.name;
        uint32_t next[2] = {9, 9};
        EXPECT_TRUE(TNVXDR_uns32(&in, &next[0]) && TNVXDR_uns32(&in, &next[1]));
        EXPECT_EQ(next[0], 0u) << c.name << ": refused at its header";
        EXPECT_EQ(next[1], 1u) << c.name;
        TNVRPC_xdr_destroy(&out);
        TNVRPC_xdr_destroy(&in);
        close(fd[0]);
        close(fd[1]);
    }
    TNVRPC__xdr_crypt = 0;
}

INSTANTIATE_TEST_SUITE_P(Scrambling, RecordStreams, ::testing::Values(0, 1),
                         [](const auto &i) { return i.param ? "scrambled" : "plain"; });

}  // namespace
