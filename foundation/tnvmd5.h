// MD5 message digest (RFC 1321).
//
// The ini image uses it to tell a real change of a file from a new time
// stamp; it is not used for anything that needs a secure hash.
//
// A context belongs to its caller and is used by one thread at a time;
// different contexts may be used from different threads.
#pragma once

#include <cstddef>
#include <cstdint>

namespace tnv {

struct TNV_MD5_CTX {
    uint32_t state[4];   // A, B, C, D
    uint64_t count;      // bytes hashed so far
    uint8_t buffer[64];  // input not yet hashed
};

void TNV_MD5Init(TNV_MD5_CTX *ctx);
void TNV_MD5Update(TNV_MD5_CTX *ctx, const void *data, size_t len);
// Writes the 16-byte digest and wipes the context.
void TNV_MD5Final(uint8_t digest[16], TNV_MD5_CTX *ctx);

}  // namespace tnv
