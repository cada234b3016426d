// The fragment keystream of scramble.h, 64 bytes per step: two blocks of
// four vectors of eight interleaved states, each advanced 64 steps at once.
// An AVX2 build of the loop is chosen at run time where the processor has it.

#include <cstring>

#include "tnvnet/bsd/scramble.h"

namespace tnv {

namespace {

typedef uint32_t v8u __attribute__((vector_size(32)));

constexpr tnvrpc_scramble_jump J64 = tnvrpc_scramble_jump_of(64);

// The jumps from a start state to byte 4j + r of the first block (vector r)
// and of the second block (vector 4 + r), so both blocks start in a few
// vector steps instead of 64 serial ones.
struct lane_jumps {
    alignas(32) uint32_t mul[8][8];
    alignas(32) uint32_t add[8][8];
};
constexpr lane_jumps make_lane_jumps()
{
    lane_jumps l{};
    for (int b = 0; b < 2; b++)
        for (int r = 0; r < 4; r++)
            for (int j = 0; j < 8; j++) {
                tnvrpc_scramble_jump k = tnvrpc_scramble_jump_of(32 * b + 4 * j + r);
                l.mul[4 * b + r][j] = k.mul;
                l.add[4 * b + r][j] = k.add;
            }
    return l;
}
constexpr lane_jumps LANES = make_lane_jumps();

// s[r][j] holds the state of byte 4j + r of the current 32-byte block, so
// the four key bytes of lane j form the little-endian word of bytes 4j to
// 4j + 3, and a block is one 32-byte XOR. Two blocks are in flight (t is the
// block 32 bytes on), so their chains of multiplies overlap; the last part
// block takes its key bytes from one more vector step, and its next state is
// the state of the first byte it did not use.
#define TNVRPC_SCRAMBLE_BODY                                                                              \
    size_t i = 0;                                                                                         \
    if (__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__ && n >= 16) {                                           \
        v8u s[4], t[4];                                                                                   \
        for (int r = 0; r < 4; r++) {                                                                     \
            v8u m, a;                                                                                     \
            std::memcpy(&m, LANES.mul[r], 32);                                                            \
            std::memcpy(&a, LANES.add[r], 32);                                                            \
            s[r] = m * state + a;                                                                         \
            std::memcpy(&m, LANES.mul[4 + r], 32);                                                        \
            std::memcpy(&a, LANES.add[4 + r], 32);                                                        \
            t[r] = m * state + a;                                                                         \
        }                                                                                                 \
        for (;;) {                                                                                        \
            v8u k = (s[0] >> 24) | ((s[1] >> 24) << 8) | ((s[2] >> 24) << 16) | (s[3] & 0xff000000u);     \
            size_t left = n - i;                                                                          \
            if (left < 32) {                                                                              \
                unsigned char kb[32];                                                                     \
                std::memcpy(kb, &k, 32);                                                                  \
                for (size_t m = 0; m < left; m++)                                                         \
                    p[i + m] ^= kb[m];                                                                    \
                return s[left % 4][left / 4];                                                             \
            }                                                                                             \
            v8u w;                                                                                        \
            std::memcpy(&w, p + i, 32);                                                                   \
            w ^= k;                                                                                       \
            std::memcpy(p + i, &w, 32);                                                                   \
            i += 32;                                                                                      \
            if (left - 32 < 32) {                                                                         \
                for (int r = 0; r < 4; r++)                                                               \
                    s[r] = t[r];                                                                          \
                continue;                                                                                 \
            }                                                                                             \
            v8u l = (t[0] >> 24) | ((t[1] >> 24) << 8) | ((t[2] >> 24) << 16) | (t[3] & 0xff000000u);     \
            std::memcpy(&w, p + i, 32);                                                                   \
            w ^= l;                                                                                       \
            std::memcpy(p + i, &w, 32);                                                                   \
            i += 32;                                                                                      \
            for (int r = 0; r < 4; r++) {                                                                 \
                s[r] = s[r] * J64.mul + J64.add;                                                          \
                t[r] = t[r] * J64.mul + J64.add;                                                          \
            }                                                                                             \
        }                                                                                                 \
    }                                                                                                     \
    return tnvrpc_scramble_serial(state, p + i, n - i);

__attribute__((target("avx2"))) uint32_t scramble_avx2(uint32_t state, unsigned char *p, size_t n)
{
    TNVRPC_SCRAMBLE_BODY
}

uint32_t scramble_generic(uint32_t state, unsigned char *p, size_t n) { TNVRPC_SCRAMBLE_BODY }

#undef TNVRPC_SCRAMBLE_BODY

using scramble_fn = uint32_t (*)(uint32_t, unsigned char *, size_t);

scramble_fn pick()
{
#if defined(__x86_64__)
    __builtin_cpu_init();
    if (__builtin_cpu_supports("avx2"))
        return scramble_avx2;
#endif
    return scramble_generic;
}

} // namespace

uint32_t tnvrpc_scramble(uint32_t state, unsigned char *p, size_t n)
{
    static const scramble_fn fn = pick();
    return fn(state, p, n);
}

} // namespace tnv
