// The 20-state structural alphabet: each amino-acid residue gets a state from the backbone
// geometry around it and around its spatially nearest residue; and the diagonal rescoring of
// targets by state and amino-acid strings.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "brelix/model.hpp"

namespace align {

using Vec3 = std::array<double, 3>;

struct AlphabetResidue {
    std::string chain_id;
    std::string residue_name;  // "UNK" when the conformers disagree
    std::int32_t serial_number = 0;
    std::optional<std::string> insertion_code;
    std::size_t model = 0;  // position of the residue's model in the structure
    Vec3 n, ca, c, cb;      // NaN where the atom is absent
};

struct AlphabetEncoding {
    std::vector<std::uint8_t> states;   // 0..19; 2 where no state
    std::vector<std::int32_t> partners;  // -1 for none
    std::vector<double> features;        // N x 10, row-major; 0 where not computed
    std::vector<bool> valid;
};

inline constexpr std::string_view kStateLetters = "ACDEFGHIKLMNPQRSTVWY";

// Every amino-acid residue of every model, chain and residue, in order.
std::vector<AlphabetResidue> collect_alphabet_residues(const std::vector<brelix::Model>& models);

Vec3 approx_cbeta_position(const Vec3& ca, const Vec3& n, const Vec3& c);

// Residues of different models never see each other: each model is encoded on its own, so an
// ensemble encodes like its single models.
AlphabetEncoding encode_structural_alphabet(const std::vector<AlphabetResidue>& residues);

// Best ungapped diagonal segment of (state + amino-acid) substitution scores, divided by the
// longer length; 0 when either side is empty.
double diagonal_rescore_one(std::string_view query_alphabet, std::string_view query_aa,
                            std::string_view target_alphabet, std::string_view target_aa);

}  // namespace align
