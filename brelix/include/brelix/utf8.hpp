// UTF-8 validation (strict: no overlong forms, surrogates or code points above U+10FFFF)
// and lossy conversion for texts cut out of fixed columns.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

namespace brelix {

// Length of the valid UTF-8 sequence at s[i], or 0 when it is invalid.
inline std::size_t utf8_sequence_length(const unsigned char* s, std::size_t i, std::size_t n) {
    unsigned char c = s[i];
    auto cont = [&](std::size_t k) { return i + k < n && (s[i + k] & 0xC0) == 0x80; };
    if (c < 0x80) return 1;
    if (c >= 0xC2 && c <= 0xDF) return cont(1) ? 2 : 0;
    if (c >= 0xE0 && c <= 0xEF) {
        if (i + 1 >= n) return 0;
        unsigned char d = s[i + 1];
        if (c == 0xE0 && (d < 0xA0 || d > 0xBF)) return 0;
        if (c == 0xED && (d < 0x80 || d > 0x9F)) return 0;
        if ((d & 0xC0) != 0x80) return 0;
        return cont(2) ? 3 : 0;
    }
    if (c >= 0xF0 && c <= 0xF4) {
        if (i + 1 >= n) return 0;
        unsigned char d = s[i + 1];
        if (c == 0xF0 && (d < 0x90 || d > 0xBF)) return 0;
        if (c == 0xF4 && (d < 0x80 || d > 0x8F)) return 0;
        if ((d & 0xC0) != 0x80) return 0;
        return cont(2) && cont(3) ? 4 : 0;
    }
    return 0;
}

inline bool is_valid_utf8(std::string_view text) {
    const auto* s = reinterpret_cast<const unsigned char*>(text.data());
    const std::size_t n = text.size();
    std::size_t i = 0;
    while (i < n) {
        // Plain ASCII runs go eight bytes at a time.
        while (i + 8 <= n) {
            std::uint64_t w;
            std::memcpy(&w, s + i, 8);
            if (w & 0x8080808080808080ULL) break;
            i += 8;
        }
        if (i >= n) break;
        std::size_t len = utf8_sequence_length(s, i, n);
        if (len == 0) return false;
        i += len;
    }
    return true;
}

// The text with every invalid sequence replaced by U+FFFD.
inline std::string utf8_lossy(std::string_view text) {
    const auto* s = reinterpret_cast<const unsigned char*>(text.data());
    const std::size_t n = text.size();
    std::string out;
    out.reserve(n);
    for (std::size_t i = 0; i < n;) {
        std::size_t len = utf8_sequence_length(s, i, n);
        if (len == 0) {
            out += "\xEF\xBF\xBD";
            ++i;
        } else {
            out.append(text.substr(i, len));
            i += len;
        }
    }
    return out;
}

}  // namespace brelix
