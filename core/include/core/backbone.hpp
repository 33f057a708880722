// Backbone residues: the common input of the DSSP assignment and the backbone hydrogen bonds.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include "brelix/model.hpp"

namespace core {

using Vec3 = std::array<double, 3>;

struct BackboneResidue {
    Vec3 n{};
    Vec3 ca{};
    Vec3 c{};
    Vec3 o{};
    Vec3 h{};  // (0, 0, 0) unless has_h
    std::uint64_t chain_index = 0;  // position of the chain among all chains of the first model
    std::uint8_t has_h = 0;         // may donate a hydrogen bond
    std::uint8_t h_missing = 0;     // non-proline without "H"/"HN": the hydrogen is placed
};

// One entry per amino-acid residue of the first model that has N, CA, C and O, in chain and
// residue order, with amide hydrogens placed where the file has none.
std::vector<BackboneResidue> extract_backbone(const brelix::PDB& structure);

}  // namespace core
