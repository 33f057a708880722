// Hydrogen placement on the first model of a structure, in place: backbone amide hydrogens,
// side-chain and terminal hydrogens from per-residue rule tables, and hydrogens of every
// other residue from bonds and bond orders perceived from distances. Each engine computes all
// positions from the unchanged structure first and inserts the atoms afterwards, so results
// never depend on the order of residues; a second call adds nothing.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "brelix/model.hpp"
#include "core/hydrogens/geometry.hpp"

namespace core::hyd {

struct HydrogenCounts {
    std::size_t added = 0;
    std::size_t skipped = 0;  // residues that received nothing (rules of each engine)
};

// Backbone "H" on every amino acid that follows a bonded amino acid (not PRO).
HydrogenCounts add_amide_hydrogens(std::vector<brelix::Model>& models);

// Alpha, side-chain and chain-terminal hydrogens of the twenty standard amino acids and of
// HID, HIE and HIP; a HIS without a ring N-H takes one, HD1 or HE2, by its surroundings.
// polar_only keeps only hydrogens on N, O and S and drops the carboxyl-terminal HXT.
HydrogenCounts add_sidechain_hydrogens(std::vector<brelix::Model>& models, bool polar_only);

// Both engines above, then every residue that is neither an amino acid nor (unless
// include_water) a water, from perceived bonds and valences.
HydrogenCounts add_general_hydrogens(std::vector<brelix::Model>& models, bool include_water);

// Positions of the atoms named "H" in the primary conformers of the first model's amino
// acids, flattened x, y, z.
std::vector<double> amide_hydrogen_coordinates(const std::vector<brelix::Model>& models);

}  // namespace core::hyd
