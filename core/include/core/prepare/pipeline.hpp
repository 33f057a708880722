// The preparation pipeline of one structure: hydrogens stripped, missing atoms rebuilt from
// residue templates, hydrogens placed, a topology built, hydrogens (optionally heavy atoms)
// minimised and written back, then the clash and structure checks run on the result.
#pragma once

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "brelix/model.hpp"
#include "core/forcefield/energy.hpp"
#include "core/forcefield/minimize.hpp"
#include "core/forcefield/params.hpp"
#include "core/forcefield/topology.hpp"

namespace core::prep {

enum class HydrogenMode { All, Backbone, General, None };
// "all", "backbone", "general", "none" (exact); none for any other text.
std::optional<HydrogenMode> parse_hydrogen_mode(std::string_view text);
inline constexpr std::string_view kHydrogenModeNames = "'all', 'backbone', 'general' or 'none'";

struct PrepareOptions {
    HydrogenMode hydrogens = HydrogenMode::All;
    ff::MinimizeMethod minimize_method = ff::MinimizeMethod::Lbfgs;
    std::uint64_t minimize_steps = 500;
    double gradient_tolerance = 1.0;  // kcal/mol/A
    bool reconstruct = true;
    bool include_water = false;  // "general" mode only
    bool minimize = true;
    bool strip_hydrogens = true;
    bool constrain_heavy = true;
};

struct PrepareReport {
    std::string minimizer_status;  // "" when no minimisation ran
    std::vector<std::uint64_t> clash_residue_indices;
    std::vector<std::uint64_t> chirality_residue_indices;
    std::uint64_t atoms_reconstructed = 0;
    std::uint64_t hydrogens_added = 0;
    std::uint64_t hydrogens_skipped = 0;
    std::uint64_t n_unassigned_atoms = 0;
    std::uint64_t n_unassigned_nonwater = 0;
    double initial_energy = 0;
    double final_energy = 0;
    ff::EnergyTerms components;  // final; `total` is final_energy
    std::uint64_t minimizer_steps = 0;
    std::uint64_t n_heavy_clashes = 0;
    std::uint64_t n_heavy_atoms = 0;
    double max_heavy_overlap = 0;
    std::uint64_t n_models = 0;
    std::uint64_t n_missing_heavy_atoms = 0;
    std::uint64_t n_chain_gaps = 0;
    std::uint64_t n_chirality_outliers = 0;
    bool skipped_no_protein = false;
    bool incomplete_ff = false;
    bool untyped_cofactors = false;
    bool converged = false;
    bool minimized = false;
    bool heavy_relaxed = false;
    bool clash_count_inferred = false;
    bool has_altlocs = false;
    bool has_insertion_codes = false;
    bool has_nonstandard_residues = false;
    bool has_metals = false;
};

// A broken invariant of the coordinate write-back.
struct PrepareError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// Prepares the structure in place. Data problems never fail: they show in the report. Throws
// PrepareError only when the write-back finds its invariants broken.
PrepareReport prepare_structure(brelix::PDB& pdb, const PrepareOptions& options,
                                const ff::Charmm19Params& params);
PrepareReport prepare_structure(brelix::PDB& pdb, const PrepareOptions& options,
                                const ff::ForceFieldParams& params);

// Writes one position per topology atom back onto the atom of the first model it was built
// from.
void apply_coords_to_pdb(std::vector<brelix::Model>& models,
                         const std::vector<ff::Vec3>& coordinates, const ff::Topology& topology);

}  // namespace core::prep
