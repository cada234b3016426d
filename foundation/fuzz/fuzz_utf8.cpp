// Fuzzes the UTF-8 decoder and encoder, the copy-out forms and the case
// mapping on arbitrary bytes and arbitrary wide characters.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "foundation/tnvwide.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size > 1 << 16) return 0;
    const char *bytes = reinterpret_cast<const char *>(data);
    int len = static_cast<int>(size);

    // Counted decoding never runs past its count nor splits a character.
    std::vector<wchar_t> wide(size + 1);
    int used = -1;
    int chars = tnv::utf8ntowcs(bytes, wide.data(), len, len + 1, &used);
    if (used < 0 || used > len || chars > used) __builtin_trap();
    wide[chars] = 0;
    if (used > 0 && bytes[0] != 0 && tnv::utf8_len(bytes, used) != chars) __builtin_trap();

    // The decoded characters encode to the length calc_len_for_utf8 says.
    int need = tnv::calc_len_for_utf8(wide.data(), chars);
    std::vector<char> enc(static_cast<size_t>(need) + 1);
    int consumed = -1;
    int wrote = tnv::wcsntoutf8(wide.data(), enc.data(), chars, need, &consumed);
    if (wrote != need || consumed != chars) __builtin_trap();

    // NUL-terminated forms on a terminated copy.
    std::vector<char> text(data, data + size);
    text.push_back(0);
    wchar_t *dup = tnv::strdup_U8toW(text.data());
    free(dup);
    wchar_t *sql = tnv::SQL_U8toW(bytes, len);
    free(sql);
    int16_t outlen;
    int count = size ? data[0] % 32 : 0;
    std::vector<wchar_t> small(count + 1);
    tnv::StrCopyOut_U8toW(text.data(), small.data(), count, &outlen);
    tnv::StrCopyOut2_U8toW(text.data(), size % 2 ? nullptr : small.data(), count, &outlen);

    // The same bytes taken as wide characters (any 32-bit values).
    std::vector<wchar_t> w(size / sizeof(wchar_t) + 1);
    memcpy(w.data(), data, size / sizeof(wchar_t) * sizeof(wchar_t));
    w.back() = 0;
    for (auto &c : w)
        if (c == 0) c = 1;
    w.back() = 0;
    std::vector<char> out(static_cast<size_t>(count) + 1);
    if (tnv::StrCopyOut_WtoU8(w.data(), out.data(), count, &outlen) == 0 && outlen >= count) __builtin_trap();
    char *u8 = tnv::strdup_WtoU8(w.data());
    free(u8);

    // Case mapping in place with a size that may cut.
    std::vector<char> buf(text);
    int cut = static_cast<int>(buf.size()) - static_cast<int>(size % 3);
    tnv::utf8_upper(buf.data(), cut > 0 ? cut : 1);
    buf = text;
    tnv::utf8_lower(buf.data(), static_cast<int>(buf.size()));
    return 0;
}
