// The keystream of the optional fragment scrambling (the DataEncryption
// setting). This is obfuscation, not encryption: it keeps record bodies from
// being read casually off the network and authenticates nothing. Every
// program of the system must use exactly this stream, because peers decode
// each other's fragments; it is defined here and nowhere else.
//
// State: one 32-bit word, started from the fragment's seed word (sent in the
// clear right after the record mark). For each body byte in order the byte is
// XOR-ed with the state's high byte, then the state takes one linear
// congruential step: state = state * 1103515245 + 12345 (mod 2^32).
//
// Writers draw every fragment's seed from a per-stream counter mixed through
// a 32-bit hash (see tnvrpc_scramble_seed); readers never depend on how a
// seed was drawn.
//
// All of this is pure and may be called from any thread.
#pragma once

#include <cstddef>
#include <cstdint>

namespace tnv {

inline constexpr uint32_t TNVRPC_SCRAMBLE_MUL = 1103515245u;
inline constexpr uint32_t TNVRPC_SCRAMBLE_ADD = 12345u;

// The state after k steps from s is mul * s + add.
struct tnvrpc_scramble_jump {
    uint32_t mul, add;
};
constexpr tnvrpc_scramble_jump tnvrpc_scramble_jump_of(int k)
{
    uint32_t m = 1, a = 0;
    for (int i = 0; i < k; i++) {
        m = m * TNVRPC_SCRAMBLE_MUL;
        a = a * TNVRPC_SCRAMBLE_MUL + TNVRPC_SCRAMBLE_ADD;
    }
    return {m, a};
}

// The keystream by its definition, one byte and one step at a time. Returns
// the state for the byte after the n bytes.
inline uint32_t tnvrpc_scramble_serial(uint32_t state, unsigned char *p, size_t n)
{
    for (size_t i = 0; i < n; i++) {
        p[i] ^= static_cast<unsigned char>(state >> 24);
        state = state * TNVRPC_SCRAMBLE_MUL + TNVRPC_SCRAMBLE_ADD;
    }
    return state;
}

// The same stream computed many bytes at a time (interleaved copies of the
// state, each jumping ahead with tnvrpc_scramble_jump_of); bytes in, bytes
// out and the returned state are exactly those of tnvrpc_scramble_serial.
uint32_t tnvrpc_scramble(uint32_t state, unsigned char *p, size_t n);

// The state after n bytes without touching any data.
inline uint32_t tnvrpc_scramble_skip(uint32_t state, size_t n)
{
    for (size_t i = 0; i < n; i++)
        state = state * TNVRPC_SCRAMBLE_MUL + TNVRPC_SCRAMBLE_ADD;
    return state;
}

// Seed word of a writer's next fragment from its running counter.
inline uint32_t tnvrpc_scramble_seed(uint32_t counter)
{
    uint32_t z = counter + 0x9e3779b9u;
    z = (z ^ (z >> 16)) * 0x85ebca6bu;
    z = (z ^ (z >> 13)) * 0xc2b2ae35u;
    return z ^ (z >> 16);
}

} // namespace tnv
