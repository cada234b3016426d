// The fragment keystream of scramble.h, 32 bytes per step: four vectors of
// eight interleaved states, each advanced 32 steps at once. An AVX2 build of
// the loop is chosen at run time where the processor has it.

#include <cstring>

#include "tnvnet/bsd/scramble.h"

namespace tnv {

namespace {

typedef uint32_t v8u __attribute__((vector_size(32)));

constexpr tnvrpc_scramble_jump J32 = tnvrpc_scramble_jump_of(32);

// s[r][j] holds the state of byte 4j + r of the current 32-byte block, so
// the four key bytes of lane j form the little-endian word of bytes 4j to
// 4j + 3, and a block is one 32-byte XOR.
#define TNVRPC_SCRAMBLE_BODY                                                                              \
    size_t i = 0;                                                                                         \
    if (__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__ && n >= 64) {                                           \
        v8u s[4];                                                                                         \
        uint32_t st = state;                                                                              \
        for (int j = 0; j < 8; j++)                                                                       \
            for (int r = 0; r < 4; r++) {                                                                 \
                s[r][j] = st;                                                                             \
                st = st * TNVRPC_SCRAMBLE_MUL + TNVRPC_SCRAMBLE_ADD;                                      \
            }                                                                                             \
        for (; i + 32 <= n; i += 32) {                                                                    \
            v8u k = (s[0] >> 24) | ((s[1] >> 24) << 8) | ((s[2] >> 24) << 16) | (s[3] & 0xff000000u);     \
            v8u w;                                                                                        \
            std::memcpy(&w, p + i, 32);                                                                   \
            w ^= k;                                                                                       \
            std::memcpy(p + i, &w, 32);                                                                   \
            for (int r = 0; r < 4; r++)                                                                   \
                s[r] = s[r] * J32.mul + J32.add;                                                          \
        }                                                                                                 \
        state = s[0][0];                                                                                  \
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
