// MD5 message digest (RFC 1321), used by the ini image to detect changes.
#include "foundation/tnvmd5.h"

#include <cstring>

namespace tnv {

namespace {

// The shift counts come from S and run from 4 to 23, so neither shift reaches 0 or 32; a 32-bit
// shift by 32 would be undefined.
inline uint32_t rotl(uint32_t x, int n) { return (x << n) | (x >> (32 - n)); }

// Works bit by bit as a selector: where x has a 1 the result takes y's bit, elsewhere z's.
inline uint32_t F(uint32_t x, uint32_t y, uint32_t z) { return (x & y) | (~x & z); }
inline uint32_t G(uint32_t x, uint32_t y, uint32_t z) { return (x & z) | (y & ~z); }
inline uint32_t H(uint32_t x, uint32_t y, uint32_t z) { return x ^ y ^ z; }
inline uint32_t I(uint32_t x, uint32_t y, uint32_t z) { return y ^ (x | ~z); }

// Per-step shift amounts and constants (floor(abs(sin(i + 1)) * 2^32)).
constexpr int S[64] = {7, 12, 17, 22, 7, 12, 17, 22, 7, 12, 17, 22, 7, 12, 17, 22,
                       5, 9,  14, 20, 5, 9,  14, 20, 5, 9,  14, 20, 5, 9,  14, 20,
                       4, 11, 16, 23, 4, 11, 16, 23, 4, 11, 16, 23, 4, 11, 16, 23,
                       6, 10, 15, 21, 6, 10, 15, 21, 6, 10, 15, 21, 6, 10, 15, 21};

constexpr uint32_t T[64] = {
    0xd76aa478, 0xe8c7b756, 0x242070db, 0xc1bdceee, 0xf57c0faf, 0x4787c62a, 0xa8304613, 0xfd469501,
    0x698098d8, 0x8b44f7af, 0xffff5bb1, 0x895cd7be, 0x6b901122, 0xfd987193, 0xa679438e, 0x49b40821,
    0xf61e2562, 0xc040b340, 0x265e5a51, 0xe9b6c7aa, 0xd62f105d, 0x02441453, 0xd8a1e681, 0xe7d3fbc8,
    0x21e1cde6, 0xc33707d6, 0xf4d50d87, 0x455a14ed, 0xa9e3e905, 0xfcefa3f8, 0x676f02d9, 0x8d2a4c8a,
    0xfffa3942, 0x8771f681, 0x6d9d6122, 0xfde5380c, 0xa4beea44, 0x4bdecfa9, 0xf6bb4b60, 0xbebfbc70,
    0x289b7ec6, 0xeaa127fa, 0xd4ef3085, 0x04881d05, 0xd9d4d039, 0xe6db99e5, 0x1fa27cf8, 0xc4ac5665,
    0xf4292244, 0x432aff97, 0xab9423a7, 0xfc93a039, 0x655b59c3, 0x8f0ccc92, 0xffeff47d, 0x85845dd1,
    0x6fa87e4f, 0xfe2ce6e0, 0xa3014314, 0x4e0811a1, 0xf7537e82, 0xbd3af235, 0x2ad7d2bb, 0xeb86d391};

// Folds one 64-byte block into state. Words are put together low byte first by shifts, so the
// digest is the same on hosts of either byte order and block needs no alignment.
void transform(uint32_t state[4], const uint8_t block[64]) {
    uint32_t x[16];
    for (int i = 0; i < 16; i++)
        x[i] = static_cast<uint32_t>(block[i * 4]) | static_cast<uint32_t>(block[i * 4 + 1]) << 8 |
               static_cast<uint32_t>(block[i * 4 + 2]) << 16 | static_cast<uint32_t>(block[i * 4 + 3]) << 24;
    uint32_t a = state[0], b = state[1], c = state[2], d = state[3];
    for (int i = 0; i < 64; i++) {
        uint32_t f;
        int k;
        // Each group of 16 steps reads all 16 words once, in its own order. Step 17, for instance,
        // takes word (5 * 17 + 1) % 16 = 6.
        switch (i / 16) {
        case 0:
            f = F(b, c, d);
            k = i;
            break;
        case 1:
            f = G(b, c, d);
            k = (5 * i + 1) % 16;
            break;
        case 2:
            f = H(b, c, d);
            k = (3 * i + 5) % 16;
            break;
        default:
            f = I(b, c, d);
            k = (7 * i) % 16;
            break;
        }
        uint32_t tmp = d;
        d = c;
        c = b;
        b = b + rotl(a + f + x[k] + T[i], S[i]);
        a = tmp;
    }
    // Adding to the old state, not replacing it, chains this block to the ones before.
    state[0] += a;
    state[1] += b;
    state[2] += c;
    state[3] += d;
}

}  // namespace

void TNV_MD5Init(TNV_MD5_CTX *ctx) {
    ctx->state[0] = 0x67452301;
    ctx->state[1] = 0xefcdab89;
    ctx->state[2] = 0x98badcfe;
    ctx->state[3] = 0x10325476;
    ctx->count = 0;
    memset(ctx->buffer, 0, sizeof ctx->buffer);
}

void TNV_MD5Update(TNV_MD5_CTX *ctx, const void *data, size_t len) {
    const uint8_t *in = static_cast<const uint8_t *>(data);
    // The count modulo 64 is also the fill of the buffer. With 10 bytes held and 70 arriving, 54
    // complete the block, which is hashed, and the other 16 wait in the buffer.
    size_t have = static_cast<size_t>(ctx->count % 64);
    ctx->count += len;
    if (have) {
        size_t take = 64 - have < len ? 64 - have : len;
        memcpy(ctx->buffer + have, in, take);
        in += take;
        len -= take;
        if (have + take < 64) return;
        transform(ctx->state, ctx->buffer);
    }
    for (; len >= 64; in += 64, len -= 64) transform(ctx->state, in);
    if (len) memcpy(ctx->buffer, in, len);
}

void TNV_MD5Final(uint8_t digest[16], TNV_MD5_CTX *ctx) {
    // Taken before padding, because the Update calls below advance count as well.
    uint64_t bits = ctx->count * 8;
    uint8_t pad[72] = {0x80};
    size_t have = static_cast<size_t>(ctx->count % 64);
    // Padding stops 8 bytes short of a block end, leaving room for the length. With 3 bytes held
    // it adds 53 (3 + 53 + 8 = 64); with 60 held it adds 60 and spills into a second block (128).
    size_t padlen = have < 56 ? 56 - have : 120 - have;
    TNV_MD5Update(ctx, pad, padlen);
    uint8_t lenbytes[8];
    for (int i = 0; i < 8; i++) lenbytes[i] = static_cast<uint8_t>(bits >> (8 * i));
    TNV_MD5Update(ctx, lenbytes, 8);
    for (int i = 0; i < 4; i++)
        for (int j = 0; j < 4; j++) digest[i * 4 + j] = static_cast<uint8_t>(ctx->state[i] >> (8 * j));
    // A wiped context has lost its starting state, so it needs TNV_MD5Init before it can hash
    // again.
    memset(ctx, 0, sizeof *ctx);
}

}  // namespace tnv
