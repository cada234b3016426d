#!/usr/bin/env python3
# Works out the known answers of cryptpw, written apart from the C++ code:
# the key schedule of a 256-byte permutation, 16 output bytes read from it,
# their 128 bits regrouped six at a time into the crypt alphabet.
import sys

ALPHABET = "./0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz"


def cryptpw(text: bytes) -> str:
    key = text or b"?"
    s = list(range(256))
    j = 0
    for i in range(256):
        j = (j + s[i] + key[i % len(key)]) % 256
        s[i], s[j] = s[j], s[i]
    out = [s[(2 * s[k + 1]) % 256] for k in range(16)]
    bits = [(out[n // 8] >> (n % 8)) & 1 for n in range(128)]
    groups = [0] * 22
    for n, b in enumerate(bits):
        groups[n // 6] |= b << (n % 6)
    return "".join(ALPHABET[g] for g in groups[:21])


if __name__ == "__main__":
    for word in sys.argv[1:]:
        print(f'{{"{word}", "{cryptpw(word.encode())}"}},')
