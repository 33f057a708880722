#include "search/kmer.hpp"

#include <optional>

namespace search {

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
    for (const auto& t : targets)
        for_each_kmer(t.codes, encoder, skip_code,
                      [&](std::size_t, std::uint64_t code) { ++index.offsets[code]; });
    std::uint64_t total = 0;
    for (std::uint64_t c = 0; c < table; ++c) {
        const std::uint64_t n = index.offsets[c];
        index.offsets[c] = total;
        total += n;
    }
    index.offsets[table] = total;
    index.ids.resize(total);
    index.positions.resize(total);
    std::vector<std::uint64_t> cursor(index.offsets.begin(), index.offsets.end() - 1);
    for (const auto& t : targets)
        for_each_kmer(t.codes, encoder, skip_code, [&](std::size_t p, std::uint64_t code) {
            const std::uint64_t at = cursor[code]++;
            index.ids[at] = t.id;
            index.positions[at] = static_cast<std::uint16_t>(p);
        });
    index.encoder = std::move(encoder);
    return {std::move(index), std::nullopt};
}

}  // namespace search
