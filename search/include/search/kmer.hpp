// K-mer codes and the in-memory k-mer index (offsets table plus postings, counting-sort layout).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace search {

inline constexpr std::size_t kMaxPosition = 65535;

struct KmerEncoder {
    std::vector<std::uint64_t> powers;
    std::size_t kmer_size = 0;
    std::uint64_t table_size = 0;
    std::uint32_t alphabet_size = 0;

    std::uint64_t code_at(const std::uint8_t* window) const {
        std::uint64_t c = 0;
        for (std::size_t j = 0; j < kmer_size; ++j) c += window[j] * powers[j];
        return c;
    }
};

// Throws std::logic_error for kmer_size 0, alphabet_size < 2 or a table size beyond 64 bits.
KmerEncoder new_kmer_encoder(std::uint32_t alphabet_size, std::size_t kmer_size);

// Calls f(start, code) for every window of `codes` free of `skip_code`, in ascending start.
template <class F>
void for_each_kmer(std::span<const std::uint8_t> codes, const KmerEncoder& enc,
                   std::uint8_t skip_code, F&& f) {
    const std::size_t k = enc.kmer_size;
    if (codes.size() < k) return;
    std::size_t last_skip = SIZE_MAX;  // most recent skip position seen, or none
    for (std::size_t i = 0; i + 1 < k; ++i)
        if (codes[i] == skip_code) last_skip = i;
    for (std::size_t p = 0; p + k <= codes.size(); ++p) {
        if (codes[p + k - 1] == skip_code) last_skip = p + k - 1;
        if (last_skip != SIZE_MAX && last_skip >= p) continue;
        f(p, enc.code_at(codes.data() + p));
    }
}

struct KmerIndex {
    KmerEncoder encoder;
    std::vector<std::uint64_t> offsets;  // table_size + 1
    std::vector<std::uint32_t> ids;      // posting target ids
    std::vector<std::uint16_t> positions;
};

struct IndexTarget {
    std::uint32_t id;
    std::vector<std::uint8_t> codes;  // k-mer alphabet codes
};

// A target whose last window starts beyond 65535.
struct PositionOverflow {
    std::size_t position;
    std::uint32_t id;
};

// Two passes (count, fill) so the postings are allocated once. Returns the overflow instead
// of an index when a target is too long.
std::pair<KmerIndex, std::optional<PositionOverflow>> build_kmer_index(
    KmerEncoder encoder, std::span<const IndexTarget> targets, std::uint8_t skip_code);

}  // namespace search
