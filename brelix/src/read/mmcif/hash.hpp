// Hashing with a per-process random seed, so that crafted input cannot force collisions.
#pragma once

#include <cstdint>
#include <cstring>
#include <random>
#include <string_view>

namespace brelix::mmcif {

// Computed once per process on first call, as a function-local static, by combining two 32-bit
// draws from std::random_device and a fixed constant.
inline std::uint64_t hash_seed() {
    static const std::uint64_t seed = [] {
        std::random_device rd;
        return (static_cast<std::uint64_t>(rd()) << 32) ^ rd() ^ 0x9E3779B97F4A7C15ull;
    }();
    return seed;
}

// Takes the full 128-bit product of a and b and XORs its two halves, so high input bits also reach
// the low result bits; relies on the __int128 extension.
inline std::uint64_t hash_mix(std::uint64_t a, std::uint64_t b) {
    const unsigned __int128 r = static_cast<unsigned __int128>(a) * b;
    return static_cast<std::uint64_t>(r) ^ static_cast<std::uint64_t>(r >> 64);
}

// is_transparent lets the containers that pair this with std::equal_to<> look up std::string keys
// with a string_view without building a string.
struct SeededHash {
    using is_transparent = void;
    std::uint64_t seed = hash_seed();

    std::size_t operator()(std::uint64_t k) const {
        return hash_mix(k ^ seed, 0xBF58476D1CE4E5B9ull);
    }
    std::size_t operator()(std::string_view s) const {
        // The length enters the start state and the final mix, so a tail padded with zero bytes
        // does not match a longer string that really ends in zero bytes.
        std::uint64_t h = seed ^ (s.size() * 0x9E3779B97F4A7C15ull);
        std::size_t i = 0;
        // Whole 8-byte words are read with memcpy, which allows unaligned input and uses the
        // machine's byte order.
        for (; i + 8 <= s.size(); i += 8) {
            std::uint64_t w;
            std::memcpy(&w, s.data() + i, 8);
            h = hash_mix(h ^ w, 0xA0761D6478BD642Full);
        }
        std::uint64_t w = 0;
        // The last 0 to 7 bytes go into a zeroed word; for an 11-byte string, one word is mixed in
        // the loop and 3 bytes here.
        if (i < s.size()) std::memcpy(&w, s.data() + i, s.size() - i);
        return hash_mix(h ^ w ^ (s.size() - i), 0xE7037ED1A0B428DBull);
    }
};

}  // namespace brelix::mmcif
