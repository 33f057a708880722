/*
 * Builds the k-mer encoder's power table and a posting index that maps each k-mer code to a list
 * of (target id, start position) pairs. The index is built in two passes over the targets. The
 * first counts windows per code and turns the counts into offsets with a prefix sum. The second
 * fills ids and positions through per-code cursors, so a code's postings appear in target order
 * and, within a target, in start order.
 */
#include "search/kmer.hpp"

#include <optional>
#include <vector>

namespace search {

// powers[j] is alphabet_size^j for j below kmer_size, and table_size is alphabet_size^kmer_size.
// For example, base 21 and k = 3 give powers 1, 21, 441 and a table of 9261; any overflow throws.
KmerEncoder new_kmer_encoder(std::uint32_t alphabet_size, std::size_t kmer_size) {
    if (kmer_size < 1) throw std::logic_error("kmer_size must be >= 1");
    if (alphabet_size < 2) throw std::logic_error("alphabet_size must be >= 2");
    KmerEncoder e;
    e.kmer_size = kmer_size;
    e.alphabet_size = alphabet_size;
    e.powers.reserve(kmer_size);
    e.powers.push_back(1);
    auto mul = [](std::uint64_t a, std::uint64_t b) {
        std::uint64_t r;
        if (__builtin_mul_overflow(a, b, &r)) throw std::logic_error("alphabet_size^kmer_size overflow");
        return r;
    };
    for (std::size_t j = 1; j < kmer_size; ++j) e.powers.push_back(mul(e.powers.back(), alphabet_size));
    e.table_size = mul(e.powers.back(), alphabet_size);
    return e;
}

// If any target's last k-mer start L - k exceeds kMaxPosition, it returns an empty index and the
// first such target. Targets shorter than k add no postings.
std::pair<KmerIndex, std::optional<PositionOverflow>> build_kmer_index(
    KmerEncoder encoder, std::span<const IndexTarget> targets, std::uint8_t skip_code) {
    const std::size_t k = encoder.kmer_size;
    for (const auto& t : targets) {
        const std::size_t L = t.codes.size();
        if (L >= k && L - k > kMaxPosition) return {KmerIndex{}, PositionOverflow{L - k, t.id}};
    }
    KmerIndex index;
    const std::uint64_t table = encoder.table_size;
    index.offsets.assign(table + 1, 0);
    // The table is far larger than the caches and each window hits a random counter: the
    // windows of one target are coded first so their counters can be prefetched ahead.
    constexpr std::size_t kAhead = 16;
    std::vector<std::uint64_t> codes;
    std::vector<std::uint16_t> starts;
    auto windows_of = [&](const IndexTarget& t) {
        codes.clear();
        starts.clear();
        for_each_kmer(t.codes, encoder, skip_code, [&](std::size_t p, std::uint64_t code) {
            codes.push_back(code);
            // The start fits uint16 because of the length check above.
            starts.push_back(static_cast<std::uint16_t>(p));
        });
    };
    for (const auto& t : targets) {
        windows_of(t);
        for (std::size_t w = 0; w < codes.size(); ++w) {
            if (w + kAhead < codes.size()) __builtin_prefetch(&index.offsets[codes[w + kAhead]], 1);
            ++index.offsets[codes[w]];
        }
    }
    // Exclusive prefix sum: counts 2, 0, 3 become offsets 0, 2, 2, with offsets[table] = 5.
    std::uint64_t total = 0;
    for (std::uint64_t c = 0; c < table; ++c) {
        const std::uint64_t n = index.offsets[c];
        index.offsets[c] = total;
        total += n;
    }
    index.offsets[table] = total;
    index.ids.resize(total);
    index.positions.resize(total);
    // Each cursor starts at its code's offset and ends at the next code's offset once all its
    // postings are placed.
    std::vector<std::uint64_t> cursor(index.offsets.begin(), index.offsets.end() - 1);
    for (const auto& t : targets) {
        // The windows are recomputed exactly as in the counting pass, so each code fills exactly
        // the slots it counted.
        windows_of(t);
        for (std::size_t w = 0; w < codes.size(); ++w) {
            if (w + kAhead < codes.size()) __builtin_prefetch(&cursor[codes[w + kAhead]], 1);
            if (w + kAhead / 2 < codes.size()) {
                const std::uint64_t soon = cursor[codes[w + kAhead / 2]];
                __builtin_prefetch(&index.ids[soon], 1);
                __builtin_prefetch(&index.positions[soon], 1);
            }
            const std::uint64_t at = cursor[codes[w]]++;
            index.ids[at] = t.id;
            index.positions[at] = starts[w];
        }
    }
    index.encoder = std::move(encoder);
    return {std::move(index), std::nullopt};
}

}  // namespace search
