// MD5 against the test suite of RFC 1321, whole and fed in pieces.
#include "foundation/tnvmd5.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// Feeds the text in slices of at most piece bytes: 10 bytes in pieces of 7 go in as 7 and 3. An
// empty text makes no update at all, so its digest comes from init and final alone. The piece must
// not be 0, or the loop would never advance.
std::string digest_hex(const std::string &text, size_t piece) {
    tnv::TNV_MD5_CTX ctx;
    tnv::TNV_MD5Init(&ctx);
    for (size_t pos = 0; pos < text.size(); pos += piece)
        tnv::TNV_MD5Update(&ctx, text.data() + pos, std::min(piece, text.size() - pos));
    uint8_t d[16];
    tnv::TNV_MD5Final(d, &ctx);
    std::string out;
    // Two digits and the terminator. The padded format keeps leading zeros, so byte 12 gives "0c".
    char b[3];
    for (uint8_t c : d) {
        snprintf(b, sizeof b, "%02x", c);
        out += b;
    }
    return out;
}

TEST(Md5, Rfc1321Vectors) {
    struct Case {
        std::string text;
        const char *digest;
    } cases[] = {
        {"", "d41d8cd98f00b204e9800998ecf8427e"},
        {"a", "0cc175b9c0f1b6a831c399e269772661"},
        {"abc", "900150983cd24fb0d6963f7d28e17f72"},
        {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
        {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
        {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789",
         "d174ab98d277d9f5a5611c2c9f419d9f"},
        {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
         "57edf4a22be3c955ac49da2e2107b67a"},
        // Padding edges: 55, 56 and 64 bytes.
        {std::string(55, 'a'), "ef1772b6dff9a122358552954ad0df65"},
        {std::string(56, 'a'), "3b0c8ac703f828b04c6c197006d17218"},
        {std::string(64, 'a'), "014842d480b571495a4a0363793f7367"},
        {std::string(1000000, 'a'), "7707d6ae4e027c70eea2a935c2296f21"},
    };
    for (const auto &c : cases) {
        // Single bytes and sevens leave blocks part filled between calls, 64 matches the block
        // size, and 100000 takes all but the longest text at once.
        for (size_t piece : {size_t{1}, size_t{7}, size_t{64}, size_t{100000}}) {
            // Skips only the million-byte text, which would need a million calls.
            if (piece == 1 && c.text.size() > 1000) continue;
            EXPECT_EQ(digest_hex(c.text, piece), c.digest) << c.text.size() << " bytes, pieces of " << piece;
        }
    }
}

}  // namespace
