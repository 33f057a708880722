// Diagonal rescoring: ungapped local segments over every diagonal, each aligned position
// scored by a structural-state and an amino-acid substitution score.
#include <algorithm>
#include <array>
#include <cstdint>

#include "align/alphabet.hpp"

namespace align {

namespace {

// Structural-state substitution scores, states in letter order ACDEFGHIKLMNPQRSTVWY.
constexpr std::int16_t kStateScores[20][20] = {
    {  6,  -3,   1,   2,   3,  -2,  -2,  -7,  -3,  -3, -10,  -5,  -1,   1,  -4,  -7,  -5,  -6,   0,  -2},
    { -3,   6,  -2,  -8,  -5,  -4,  -4, -12, -13,   1, -14,   0,   0,   1,  -1,   0,  -8,   1,  -7,  -9},
    {  1,  -2,   4,  -3,   0,   1,   1,  -3,  -5,  -4,  -5,  -2,   1,  -1,  -1,  -4,  -2,  -3,  -2,  -2},
    {  2,  -8,  -3,   9,  -2,  -7,  -4, -12, -10,  -7, -17,  -8,  -6,  -3,  -8, -10, -10, -13,  -6,  -3},
    {  3,  -5,   0,  -2,   7,  -3,  -3,  -5,   1,  -3,  -9,  -5,  -2,   2,  -5,  -8,  -3,  -7,   4,  -4},
    { -2,  -4,   1,  -7,  -3,   6,   3,   0,  -7,  -7,  -1,  -2,  -2,  -4,   3,  -3,   4,  -6,  -4,  -2},
    { -2,  -4,   1,  -4,  -3,   3,   6,  -4,  -7,  -6,  -6,   0,  -1,  -3,   1,  -3,  -1,  -5,  -5,   3},
    { -7, -12,  -3, -12,  -5,   0,  -4,   8,  -5, -11,   7,  -7,  -6,  -6,  -3,  -9,   6, -12,  -5,  -8},
    { -3, -13,  -5, -10,   1,  -7,  -7,  -5,   9, -11,  -8, -12,  -6,  -5,  -9, -14,  -5, -15,   5,  -8},
    { -3,   1,  -4,  -7,  -3,  -7,  -6, -11, -11,   6, -16,  -3,  -2,   2,  -4,  -4,  -9,   0,  -8,  -9},
    {-10, -14,  -5, -17,  -9,  -1,  -6,   7,  -8, -16,  10,  -9,  -9, -10,  -5, -10,   3, -16,  -6,  -9},
    { -5,   0,  -2,  -8,  -5,  -2,   0,  -7, -12,  -3,  -9,   7,   0,  -2,   2,   3,  -4,   0,  -8,  -5},
    { -1,   0,   1,  -6,  -2,  -2,  -1,  -6,  -6,  -2,  -9,   0,   4,   0,   0,  -2,  -4,   0,  -4,  -5},
    {  1,   1,  -1,  -3,   2,  -4,  -3,  -6,  -5,   2, -10,  -2,   0,   5,  -2,  -4,  -5,  -1,  -2,  -5},
    { -4,  -1,  -1,  -8,  -5,   3,   1,  -3,  -9,  -4,  -5,   2,   0,  -2,   6,   2,   0,  -1,  -6,  -3},
    { -7,   0,  -4, -10,  -8,  -3,  -3,  -9, -14,  -4, -10,   3,  -2,  -4,   2,   6,  -6,   0, -11,  -9},
    { -5,  -8,  -2, -10,  -3,   4,  -1,   6,  -5,  -9,   3,  -4,  -4,  -5,   0,  -6,   8,  -9,  -5,  -5},
    { -6,   1,  -3, -13,  -7,  -6,  -5, -12, -15,   0, -16,   0,   0,  -1,  -1,   0,  -9,   3, -10, -11},
    {  0,  -7,  -2,  -6,   4,  -4,  -5,  -5,   5,  -8,  -6,  -8,  -4,  -2,  -6, -11,  -5, -10,   8,  -6},
    { -2,  -9,  -2,  -3,  -4,  -2,   3,  -8,  -8,  -9,  -9,  -5,  -5,  -5,  -3,  -9,  -5, -11,  -6,   9}};

// BLOSUM62 in the order ARNDCQEGHILKMFPSTWYV.
constexpr std::int16_t kAminoScores[20][20] = {
    { 4, -1, -2, -2,  0, -1, -1,  0, -2, -1, -1, -1, -1, -2, -1,  1,  0, -3, -2,  0},
    {-1,  5,  0, -2, -3,  1,  0, -2,  0, -3, -2,  2, -1, -3, -2, -1, -1, -3, -2, -3},
    {-2,  0,  6,  1, -3,  0,  0,  0,  1, -3, -3,  0, -2, -3, -2,  1,  0, -4, -2, -3},
    {-2, -2,  1,  6, -3,  0,  2, -1, -1, -3, -4, -1, -3, -3, -1,  0, -1, -4, -3, -3},
    { 0, -3, -3, -3,  9, -3, -4, -3, -3, -1, -1, -3, -1, -2, -3, -1, -1, -2, -2, -1},
    {-1,  1,  0,  0, -3,  5,  2, -2,  0, -3, -2,  1,  0, -3, -1,  0, -1, -2, -1, -2},
    {-1,  0,  0,  2, -4,  2,  5, -2,  0, -3, -3,  1, -2, -3, -1,  0, -1, -3, -2, -2},
    { 0, -2,  0, -1, -3, -2, -2,  6, -2, -4, -4, -2, -3, -3, -2,  0, -2, -2, -3, -3},
    {-2,  0,  1, -1, -3,  0,  0, -2,  8, -3, -3, -1, -2, -1, -2, -1, -2, -2,  2, -3},
    {-1, -3, -3, -3, -1, -3, -3, -4, -3,  4,  2, -3,  1,  0, -3, -2, -1, -3, -1,  3},
    {-1, -2, -3, -4, -1, -2, -3, -4, -3,  2,  4, -2,  2,  0, -3, -2, -1, -2, -1,  1},
    {-1,  2,  0, -1, -3,  1,  1, -2, -1, -3, -2,  5, -1, -3, -1,  0, -1, -3, -2, -2},
    {-1, -1, -2, -3, -1,  0, -2, -3, -2,  1,  2, -1,  5,  0, -2, -1, -1, -1, -1,  1},
    {-2, -3, -3, -3, -2, -3, -3, -3, -1,  0,  0, -3,  0,  6, -4, -2, -2,  1,  3, -1},
    {-1, -2, -2, -1, -3, -1, -1, -2, -2, -3, -3, -1, -2, -4,  7, -1, -1, -4, -3, -2},
    { 1, -1,  1,  0, -1,  0,  0,  0, -1, -2, -2,  0, -1, -2, -1,  4,  1, -3, -2, -2},
    { 0, -1,  0, -1, -1, -1, -1, -2, -2, -1, -1, -1, -1, -2, -1,  1,  5, -2, -2,  0},
    {-3, -3, -4, -4, -2, -2, -3, -2, -2, -3, -2, -3, -1,  1, -4, -3, -2, 11,  2, -3},
    {-2, -2, -2, -3, -2, -1, -2, -3,  2, -1, -1, -2, -1,  3, -3, -2, -2,  2,  7, -1},
    { 0, -3, -3, -3, -1, -2, -2, -3, -3,  3,  1, -2,  1, -1, -2, -2,  0, -3, -1,  4}};

// Byte -> index 0..19, 20 for anything else; lower-case letters fold to upper case.
constexpr std::array<std::uint8_t, 256> letter_map(const char* letters) {
    // The map starts with every byte at 20, so digits, punctuation, gaps and non-ASCII bytes all
    // land on the all-zero row and column added by widen.
    std::array<std::uint8_t, 256> m{};
    for (auto& v : m) v = 20;
    // A letter repeated in the string keeps the index of its last occurrence, because the later
    // write overwrites the earlier one.
    for (std::uint8_t i = 0; i < 20; ++i) {
        auto up = static_cast<unsigned char>(letters[i]);
        m[up] = i;
        // Adding 'a' - 'A' (32) to an upper-case letter gives its lower-case byte, so 'c' and 'C'
        // get the same index.
        m[up + ('a' - 'A')] = i;
    }
    return m;
}
// The structural states and the amino acids use different letter orders, so each has its own map
// and the same byte can give different indices.
constexpr auto kStateIndex = letter_map("ACDEFGHIKLMNPQRSTVWY");
constexpr auto kAminoIndex = letter_map("ARNDCQEGHILKMFPSTWYV");

// Index 20 scores 0 against everything.
constexpr std::array<std::array<std::int32_t, 21>, 21> widen(const std::int16_t (&m)[20][20]) {
    // Value-initialisation zeroes every cell, so row 20 and column 20 stay 0 and only the 20x20
    // block is copied in.
    std::array<std::array<std::int32_t, 21>, 21> w{};
    for (int a = 0; a < 20; ++a)
        for (int b = 0; b < 20; ++b) w[a][b] = m[a][b];
    return w;
}
// Both tables are built at compile time, and int32 cells keep the sum of two scores from being
// done in int16.
constexpr auto kState = widen(kStateScores);
constexpr auto kAmino = widen(kAminoScores);

}  // namespace

// Both score tables are applied to the same position pair k, l, so the two strings of one protein
// are read in parallel.
double diagonal_rescore_one(std::string_view query_alphabet, std::string_view query_aa,
                            std::string_view target_alphabet, std::string_view target_aa) {
    // Only the length both strings share is used, so a longer alphabet or amino-acid string has
    // its tail ignored.
    const std::size_t q = std::min(query_alphabet.size(), query_aa.size());
    const std::size_t t = std::min(target_alphabet.size(), target_aa.size());
    // Returning here also avoids the division by max(q, t) at the end when both lengths are 0.
    if (q == 0 || t == 0) return 0.0;
    auto idx = [](const std::array<std::uint8_t, 256>& map, std::string_view s, std::size_t i) {
        return map[static_cast<unsigned char>(s[i])];
    };
    // best never drops below 0, so the result is 0 or more.
    std::int64_t best = 0;
    // Diagonal offset delta = k - l runs from 1 - t to q - 1.
    for (std::int64_t delta = 1 - static_cast<std::int64_t>(t); delta < static_cast<std::int64_t>(q); ++delta) {
        // Exactly one of k and l starts at 0. With q = 3 and t = 2, delta runs -1, 0, 1, 2: delta
        // -1 starts at k 0 and l 1 with 1 step, delta 0 at k 0 and l 0 with 2 steps, and delta 2
        // at k 2 and l 0 with 1 step.
        std::size_t k = delta > 0 ? static_cast<std::size_t>(delta) : 0;
        std::size_t l = delta < 0 ? static_cast<std::size_t>(-delta) : 0;
        // Each diagonal stops at whichever string ends first, so k < q and l < t hold inside the
        // inner loop.
        const std::size_t steps = std::min(q - k, t - l);
        // The running segment restarts on each diagonal, so segments never span two offsets.
        std::int64_t run = 0;
        for (std::size_t s = 0; s < steps; ++s, ++k, ++l) {
            run += kState[idx(kStateIndex, query_alphabet, k)][idx(kStateIndex, target_alphabet, l)] +
                   kAmino[idx(kAminoIndex, query_aa, k)][idx(kAminoIndex, target_aa, l)];
            // Resetting a negative run to 0 starts a new segment at the next position, so a poor
            // prefix never drags down a later high-scoring stretch.
            if (run < 0) run = 0;
            // best is the highest segment score on any diagonal and is checked after every
            // position, so a segment ending mid-diagonal still counts.
            best = std::max(best, run);
        }
    }
    // Dividing by the longer length gives a per-position score. With best 30, q 10 and t 15, the
    // result is 30 / 15 = 2.0.
    return static_cast<double>(best) / static_cast<double>(std::max(q, t));
}

}  // namespace align
