// Residue coding, the built-in substitution matrix and the reduced alphabet of the k-mer stage.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace search {

inline constexpr std::size_t kAlphabetSize = 21;
inline constexpr std::uint8_t kUnknownCode = 20;

struct ResidueAlphabet {
    std::array<char, kAlphabetSize> letters{};
    std::array<std::uint8_t, 256> byte_map{};
    std::size_t size() const { return letters.size(); }
    std::uint8_t unknown_code() const { return byte_map[static_cast<unsigned char>('X')]; }
};

ResidueAlphabet default_alphabet();

// Codes of `text`; TAB, LF, FF, CR and space are dropped, every other byte is mapped.
std::vector<std::uint8_t> encode_sequence(const ResidueAlphabet& alphabet, std::string_view text);

struct SubstitutionMatrix {
    std::string name;
    ResidueAlphabet alphabet;
    std::vector<float> scores;  // 21 x 21 half-bit scores, row-major by residue code
    std::optional<std::vector<float>> background;
    std::optional<float> lambda;
    std::size_t size() const { return alphabet.size(); }
};

// Parses the built-in BLOSUM62 text; a broken text throws std::logic_error.
SubstitutionMatrix parse_blosum62();

// s * bit_factor in float, rounded half away from zero, clamped to the signed byte range.
std::vector<std::int8_t> quantize_scores(std::span<const float> scores, float bit_factor);
std::vector<std::int32_t> widen_scores(std::span<const std::int8_t> bytes);

struct ReducedAlphabet {
    std::vector<std::uint8_t> full_to_reduced;
    std::size_t full_size = 0;
    std::size_t reduced_size = 0;
    std::optional<std::uint8_t> unknown;
};

// Average-linkage merging of residue classes until `reduce_to` remain; the unknown residue
// never merges. None for reduce_to 0, 1 or above the matrix size, or a bad unknown index.
std::optional<ReducedAlphabet> build_reduced_alphabet(const SubstitutionMatrix& matrix,
                                                      std::size_t reduce_to,
                                                      std::size_t unknown_full_idx);

// Codes below full_size go through the mapping, others are copied.
void map_to_reduced(const ReducedAlphabet& reduced, std::span<std::uint8_t> codes);

// The reduced alphabet in the form the .kmi file stores it.
struct ReducerSection {
    std::uint32_t full_size = 0;
    std::uint32_t reduced_size = 0;
    std::uint8_t unknown_marker = 0;
    std::uint8_t unknown_index = 0;
    std::vector<std::uint8_t> mapping;
};
std::optional<ReducerSection> reducer_section_of(const std::optional<ReducedAlphabet>& reduced);

}  // namespace search
