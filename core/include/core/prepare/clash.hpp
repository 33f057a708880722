// Heavy-atom clashes of a typed structure: non-bonded heavy-atom pairs closer than the sum of
// their van der Waals radii less 0.4 A.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "core/forcefield/topology.hpp"

namespace core::prep {

struct ClashReport {
    std::vector<std::uint64_t> clash_residue_indices;  // ascending, each once
    std::uint64_t n_heavy_clashes = 0;
    std::uint64_t n_heavy_atoms = 0;
    double max_heavy_overlap = 0.0;  // A
};

// `coordinates` holds x, y, z per topology atom in topology order; a shorter array is a
// broken invariant (std::logic_error). Atoms of residues whose bonds were inferred from
// distances take no part: their bonding is a guess.
ClashReport find_heavy_atom_clashes(std::span<const double> coordinates,
                                    const ff::Topology& topology);

}  // namespace core::prep
