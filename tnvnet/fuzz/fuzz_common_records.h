// Shared pieces of the protocol-record fuzz targets: decode outside bytes
// with a routine on a memory stream, and again as a TCP byte stream through
// a record stream (whose limits differ), then free what was decoded. A
// record that decoded is encoded again and must decode again.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "tnvnet/bsd/xdr.h"

namespace fuzzrecords {

using namespace tnv;

struct Feed {
    const uint8_t *data;
    size_t size;
    size_t pos;
};

inline int feed_read(void *h, char *buf, int len)
{
    auto *f = static_cast<Feed *>(h);
    if (f->pos >= f->size)
        return -1;
    size_t n = f->size - f->pos;
    if (n > static_cast<size_t>(len))
        n = static_cast<size_t>(len);
    std::memcpy(buf, f->data + f->pos, n);
    f->pos += n;
    return static_cast<int>(n);
}

inline int feed_write(void *, char *, int len) { return len; }

// Decodes, checks that a decoded record survives a second trip, frees.
inline void run(TNVRPC_xdr_routine r, size_t recsize, const uint8_t *data, size_t size)
{
    std::vector<char> buf(data, data + size);
    std::vector<unsigned char> rec(recsize, 0);
    TNVRPC_xdr_stream x;
    TNVRPC_xdrmem_create(&x, buf.data(), static_cast<uint32_t>(buf.size()), TNVRPC_XDR_DECODE);
    const uint64_t budget = x.budget;
    if (r(&x, rec.data())) {
        std::vector<char> out(size * 8 + 4096);
        TNVRPC_xdr_stream e;
        TNVRPC_xdrmem_create(&e, out.data(), static_cast<uint32_t>(out.size()), TNVRPC_XDR_ENCODE);
        if (r(&e, rec.data())) {
            std::vector<unsigned char> again(recsize, 0);
            TNVRPC_xdr_stream d;
            TNVRPC_xdrmem_create(&d, out.data(), TNVRPC_xdr_getpos(&e), TNVRPC_XDR_DECODE);
            // A datagram's budget follows its size, and the input may have
            // carried bytes that the record does not use: the second trip
            // gets the memory the first one had.
            d.budget = budget;
            if (!r(&d, again.data()))
                abort();   // what we sent, we must be able to read
            TNVRPC_xdr_free(r, again.data());
        }
    }
    TNVRPC_xdr_free(r, rec.data());

    Feed f{data, size, 0};
    TNVRPC_xdr_stream s;
    if (!TNVRPC_xdrrec_create(&s, 4000, 4000, &f, feed_read, feed_write))
        return;
    s.op = TNVRPC_XDR_DECODE;
    std::fill(rec.begin(), rec.end(), 0);
    if (TNVRPC_xdrrec_skiprecord(&s))
        r(&s, rec.data());
    TNVRPC_xdr_free(r, rec.data());
    TNVRPC_xdr_destroy(&s);
}

// One routine of a table, picked by the first byte, runs on the rest.
struct Entry {
    TNVRPC_xdr_routine routine;
    size_t size;
};

template <size_t N>
void run_one_of(const Entry (&table)[N], const uint8_t *data, size_t size)
{
    if (size < 1)
        return;
    const Entry &e = table[data[0] % N];
    run(e.routine, e.size, data + 1, size - 1);
}

}  // namespace fuzzrecords
