// Reductions of a structure to one conformer per residue and to one model.
#pragma once

#include <cstddef>
#include <cstdint>

#include "brelix/model.hpp"

namespace core::hyd {

// Keeps one conformer per residue in every model (the highest mean occupancy, ties to the
// later one; or the first) and clears its alternative location. Returns the residues changed.
std::size_t collapse_altlocs(brelix::PDB& pdb, bool by_occupancy);

// Keeps only the model at `index` when there are several and the index is valid.
bool select_model(brelix::PDB& pdb, std::uint64_t index);

}  // namespace core::hyd
