/*
 * Checks the search front end: text to residue codes, the built-in BLOSUM62 table, int8 rounding
 * of scores, reduced alphabets, and k-mer codes and a bucketed k-mer index. Codes follow the order
 * ACDEFGHIKLMNPQRSTVWYX, with X (20) for anything unknown. The k-mer tests skip windows containing
 * 12, the unknown class of the 13-class reduction.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "search/alphabet.hpp"
#include "search/kmer.hpp"

using namespace search;

namespace {

using Codes = std::vector<std::uint8_t>;

// Space, newline, tab, carriage return and form feed are dropped, but vertical tab becomes 20.
// Lowercase letters map like uppercase, and B, Z and J fold to D (2), E (3) and L (9). Every other
// character becomes 20, including each non-ASCII byte.
TEST(SearchAlphabet, EncodeSkipsOnlyFiveBlanks) {
    const auto a = default_alphabet();
    EXPECT_EQ(encode_sequence(a, "ac gt\n"), (Codes{0, 1, 5, 16}));
    EXPECT_EQ(encode_sequence(a, "BZJOU*x-"), (Codes{2, 3, 9, 20, 20, 20, 20, 20}));
    EXPECT_EQ(encode_sequence(a, "A\vC"), (Codes{0, 20, 1}));
    EXPECT_EQ(encode_sequence(a, "A\xc3\xa9\t\r\f"), (Codes{0, 20, 20}));
    EXPECT_TRUE(encode_sequence(a, "").empty());
}

// Scores form a symmetric 21 x 21 row-major table, with entry (r, c) at scores[21 * r + c]. Code
// 18 is W, so 10.5040 is the W-W score.
TEST(SearchAlphabet, BuiltInMatrix) {
    const auto m = parse_blosum62();
    ASSERT_EQ(m.scores.size(), 441u);
    ASSERT_TRUE(m.background && m.lambda);
    EXPECT_EQ(m.background->size(), 20u);
    EXPECT_FLOAT_EQ(*m.lambda, 0.34657f);
    EXPECT_FLOAT_EQ(m.scores[21 * 18 + 18], 10.5040f);
    for (int r = 0; r < 21; ++r)
        for (int c = 0; c < 21; ++c) EXPECT_EQ(m.scores[21 * r + c], m.scores[21 * c + r]);
}

// Each score is multiplied by the scale, rounded half away from zero and clamped to int8. W-W:
// 10.504 x 2 = 21.008 gives 21, while x 100 saturates at 127, and W-D saturates at -128. A scale
// of 0 zeroes every entry.
TEST(SearchAlphabet, Quantize) {
    const auto m = parse_blosum62();
    auto at = [](const std::vector<std::int8_t>& q, int r, int c) { return int(q[21 * r + c]); };
    const auto q2 = quantize_scores(m.scores, 2.0f);
    EXPECT_EQ(at(q2, 0, 0), 8);
    EXPECT_EQ(at(q2, 1, 1), 17);
    EXPECT_EQ(at(q2, 6, 6), 15);
    EXPECT_EQ(at(q2, 18, 18), 21);
    EXPECT_EQ(at(q2, 0, 15), 2);
    EXPECT_EQ(at(q2, 18, 2), -8);
    for (int i = 0; i < 21; ++i) EXPECT_EQ(at(q2, 20, i), -2);
    const auto q100 = quantize_scores(m.scores, 100.0f);
    EXPECT_EQ(at(q100, 18, 18), 127);
    EXPECT_EQ(at(q100, 18, 2), -128);
    for (auto v : quantize_scores(m.scores, 0.0f)) EXPECT_EQ(v, 0);
    EXPECT_EQ(quantize_scores(std::vector<float>{0.5f, -0.5f, 1.49f}, 1.0f),
              (std::vector<std::int8_t>{1, -1, 1}));
}

// Classes as strings of letters, in reduced-code order.
std::vector<std::string> classes_of(const ReducedAlphabet& r) {
    const std::string letters = "ACDEFGHIKLMNPQRSTVWYX";
    std::vector<std::string> out(r.reduced_size);
    for (std::size_t u = 0; u < 21; ++u) out[r.full_to_reduced[u]] += letters[u];
    return out;
}

struct ReduceCase {
    std::size_t reduce_to;
    std::vector<std::string> classes;
};

class Reduce : public ::testing::TestWithParam<ReduceCase> {};

// Reducing to 21 keeps every letter alone, 20 merges only F and Y, and 2 puts all twenty amino
// acids in one class. In every case X keeps its own class as the last code, which is also
// `unknown`.
TEST_P(Reduce, Classes) {
    const auto r = build_reduced_alphabet(parse_blosum62(), GetParam().reduce_to, 20);
    ASSERT_TRUE(r);
    EXPECT_EQ(classes_of(*r), GetParam().classes);
    EXPECT_EQ(r->unknown, r->reduced_size - 1);
    EXPECT_EQ(classes_of(*r).back(), "X");
}

INSTANTIATE_TEST_SUITE_P(
    SearchAlphabet, Reduce,
    ::testing::Values(
        ReduceCase{13, {"A", "C", "DN", "EQ", "FWY", "G", "H", "IV", "KR", "LM", "P", "ST", "X"}},
        ReduceCase{10, {"AST", "C", "DN", "EKQR", "FWY", "G", "H", "ILMV", "P", "X"}},
        ReduceCase{20, {"A", "C", "D", "E", "FY", "G", "H", "I", "K", "L", "M", "N", "P", "Q",
                        "R", "S", "T", "V", "W", "X"}},
        ReduceCase{2, {"ACDEFGHIKLMNPQRSTVWY", "X"}},
        ReduceCase{21, {"A", "C", "D", "E", "F", "G", "H", "I", "K", "L", "M", "N", "P", "Q",
                        "R", "S", "T", "V", "W", "Y", "X"}}));

TEST(SearchAlphabet, ReduceRefusesBadSizes) {
    const auto m = parse_blosum62();
    // Sizes 0, 1 and 22 are refused, and so is 21 as the third argument.
    for (std::size_t n : {0u, 1u, 22u}) EXPECT_FALSE(build_reduced_alphabet(m, n, 20)) << n;
    EXPECT_FALSE(build_reduced_alphabet(m, 13, 21));
    auto r = *build_reduced_alphabet(m, 13, 20);
    Codes v{0, 20, 25};
    // Rewrites codes in place: X (20) goes to the unknown class 12, and the out-of-range 25 is
    // left unchanged.
    map_to_reduced(r, v);
    EXPECT_EQ(v, (Codes{0, 12, 25}));
}

TEST(SearchKmer, EncoderAndWindows) {
    // The table has alphabet^k slots, so 13^3 = 2197. Codes are read least significant first: {1,
    // 2, 3} gives 1 + 2*13 + 3*169 = 534. k = 0, an alphabet of 1, and 21^15 slots (more than
    // 2^64) all throw.
    const auto e = new_kmer_encoder(13, 3);
    EXPECT_EQ(e.table_size, 2197u);
    const Codes w{1, 2, 3};
    EXPECT_EQ(e.code_at(w.data()), 534u);
    EXPECT_EQ(new_kmer_encoder(7, 1).table_size, 7u);
    EXPECT_THROW(new_kmer_encoder(13, 0), std::logic_error);
    EXPECT_THROW(new_kmer_encoder(1, 3), std::logic_error);
    EXPECT_THROW(new_kmer_encoder(21, 15), std::logic_error);

    // In {2,2,12,2,2} only windows 0 and 3 avoid code 12, and each encodes as 2 + 2*13 = 28. A
    // sequence shorter than k yields nothing.
    const auto e2 = new_kmer_encoder(13, 2);
    std::vector<std::pair<std::size_t, std::uint64_t>> got;
    const Codes dnxdn{2, 2, 12, 2, 2};
    for_each_kmer(dnxdn, e2, 12, [&](std::size_t p, std::uint64_t c) { got.emplace_back(p, c); });
    EXPECT_EQ(got, (std::vector<std::pair<std::size_t, std::uint64_t>>{{0, 28}, {3, 28}}));
    got.clear();
    for_each_kmer(Codes{1}, e2, 12, [&](std::size_t p, std::uint64_t c) { got.emplace_back(p, c); });
    EXPECT_TRUE(got.empty());
}

// With alphabet 4 and k = 2, the pair (1,2) encodes as 9. Target 7 holds it at positions 0 and 2
// and target 3 at position 0, listed in target order. Target 9 is shorter than k. The offsets
// slice ids and positions by code, and the last offset is the total of 4 entries.
TEST(SearchKmer, IndexBucketsAndLengthLimit) {
    const std::vector<IndexTarget> targets{{7, {1, 2, 1, 2}}, {3, {1, 2}}, {9, {0}}};
    auto [idx, overflow] = build_kmer_index(new_kmer_encoder(4, 2), targets, 3);
    ASSERT_FALSE(overflow);
    const std::uint64_t code12 = 1 + 2 * 4;
    const auto b = idx.offsets[code12], e = idx.offsets[code12 + 1];
    ASSERT_EQ(e - b, 3u);
    EXPECT_EQ(std::vector<std::uint32_t>(idx.ids.begin() + b, idx.ids.begin() + e),
              (std::vector<std::uint32_t>{7, 7, 3}));
    EXPECT_EQ(std::vector<std::uint16_t>(idx.positions.begin() + b, idx.positions.begin() + e),
              (std::vector<std::uint16_t>{0, 2, 0}));
    EXPECT_EQ(idx.offsets.back(), 4u);

    // Positions are 16-bit. A target of k + 65535 codes ends with a window at 65535, which fits.
    // One more code puts a window at 65536, and the result reports that position and target id 2.
    // With no targets, all 64 buckets and the end offset are zero.
    const std::size_t k = 3;
    const std::vector<IndexTarget> ok{{1, Codes(k + 65535, 0)}};
    auto [idx2, ov2] = build_kmer_index(new_kmer_encoder(4, k), ok, 3);
    EXPECT_FALSE(ov2);
    EXPECT_EQ(idx2.positions.back(), 65535);
    const std::vector<IndexTarget> bad{{1, Codes(5, 0)}, {2, Codes(k + 65536, 0)}};
    auto [idx3, ov3] = build_kmer_index(new_kmer_encoder(4, k), bad, 3);
    ASSERT_TRUE(ov3);
    EXPECT_EQ(ov3->position, 65536u);
    EXPECT_EQ(ov3->id, 2u);
    auto [idx4, ov4] = build_kmer_index(new_kmer_encoder(4, k), {}, 3);
    EXPECT_EQ(idx4.offsets, std::vector<std::uint64_t>(65, 0));
}

}  // namespace
