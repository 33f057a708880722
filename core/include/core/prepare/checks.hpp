// Structure checks of the preparation pipeline: hydrogen removal, missing heavy atoms of the
// standard residues, structure-level flags, chain gaps and alpha-carbon chirality. All but
// remove_hydrogens read the first model only.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "brelix/model.hpp"

namespace core::prep {

// Drops every atom whose element is H or D from every model, keeping empty conformers and
// residues; atoms without element stay whatever their names.
void remove_hydrogens(std::vector<brelix::Model>& models);

// Template heavy atoms absent from the primary conformers of templated amino acids.
std::uint64_t count_missing_heavy_atoms(const std::vector<brelix::Model>& models);

bool is_nucleic_residue(std::string_view name);

// Whether any of the atoms is a metal (is_metal_element: K, NA, MG, CA, ZN, FE, ...).
bool has_metal_atom(std::span<const brelix::Atom> atoms);

struct StructureInspection {
    std::uint64_t n_models = 0;
    bool has_altlocs = false;
    bool has_insertion_codes = false;
    bool has_nonstandard_residues = false;
    bool has_metals = false;
};
StructureInspection inspect_structure(const std::vector<brelix::Model>& models);

struct ChainGeometryReport {
    std::uint64_t n_chain_gaps = 0;  // C(i-1)-N(i) over 2.5 A between amino acids
    std::uint64_t n_chirality_outliers = 0;
    std::vector<std::uint64_t> chirality_residue_indices;  // ascending
};
ChainGeometryReport check_chain_geometry(const std::vector<brelix::Model>& models);

}  // namespace core::prep
