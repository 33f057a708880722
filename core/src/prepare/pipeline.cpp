/*
 * Prepares a structure for one force-field family and reports on it. prepare runs its stages in a
 * fixed order: it optionally strips hydrogens, then rebuilds missing atoms from templates and
 * drops the hydrogens that step added, then places hydrogens by mode. It then builds a topology
 * and sorts the unassigned atoms into verdict flags. If asked, it minimises and writes the
 * coordinates back through apply_coords_to_pdb. Last come the clash scan, the structure
 * inspection, the chain-geometry check and the missing-atom count. The Family specialisations
 * choose the minimiser and topology builder for each parameter type, and the two public
 * prepare_structure overloads instantiate prepare for each.
 */
#include "core/prepare/pipeline.hpp"

#include <algorithm>
#include <string>
#include <string_view>
#include <unordered_set>

#include "core/forcefield/minimize.hpp"
#include "core/hydrogens/add_hydrogens.hpp"
#include "core/hydrogens/reconstruct.hpp"
#include "core/prepare/checks.hpp"
#include "core/prepare/clash.hpp"

namespace core::prep {

namespace {

// Deuterium counts as hydrogen.
bool is_hydrogen(const brelix::Atom& a) {
    const auto s = a.element_symbol();
    return s == "H" || s == "D";
}

// Returns the text before the first ':', or the whole entry if it has none, because find then
// yields npos.
std::string_view residue_part(std::string_view entry) {
    return entry.substr(0, entry.find(':'));
}

// Reconstruction appends template atoms, hydrogens included, to the first conformer of each
// residue. Its hydrogens carry template names that the placers do not know, so they are
// dropped and the placers protonate afresh; hydrogens the input had stay.
struct ReconstructionMark {
    std::vector<std::vector<std::size_t>> sizes;  // first-conformer atom counts per residue

    // Must be built before reconstruct_from_templates runs, so the recorded counts mark where the
    // appended atoms begin.
    explicit ReconstructionMark(const std::vector<brelix::Model>& models) {
        if (models.empty()) return;
        for (const brelix::Chain& c : models.front().chains) {
            auto& s = sizes.emplace_back();
            for (const brelix::Residue& r : c.residues)
                s.push_back(r.conformers.empty() ? 0 : r.conformers.front().atoms.size());
        }
    }

    // Only atoms past each residue's recorded count are inspected, and only hydrogens among them
    // are erased. Input atoms and rebuilt heavy atoms stay. std::min guards a residue that now has
    // fewer atoms than recorded. Chains or residues beyond the recorded shape are left untouched.
    void drop_added_hydrogens(std::vector<brelix::Model>& models) const {
        if (models.empty()) return;
        auto& chains = models.front().chains;
        for (std::size_t ci = 0; ci < chains.size() && ci < sizes.size(); ++ci)
            for (std::size_t ri = 0; ri < chains[ci].residues.size() && ri < sizes[ci].size(); ++ri) {
                auto& confs = chains[ci].residues[ri].conformers;
                if (confs.empty()) continue;
                auto& atoms = confs.front().atoms;
                const auto tail = atoms.begin() + static_cast<std::ptrdiff_t>(
                                                      std::min(sizes[ci][ri], atoms.size()));
                atoms.erase(std::remove_if(tail, atoms.end(), is_hydrogen), atoms.end());
            }
    }
};

// Looks only at primary atoms of the first model, matching what the placers and topology work on.
bool has_any_hydrogen(const std::vector<brelix::Model>& models) {
    if (models.empty()) return false;
    for (const brelix::Atom& a : brelix::PrimaryAtoms(&models.front()))
        if (is_hydrogen(a)) return true;
    return false;
}

// Names of the first model's amino-acid residues, "UNK" for a residue whose conformers
// disagree on the name.
std::unordered_set<std::string> polymer_names(const std::vector<brelix::Model>& models) {
    std::unordered_set<std::string> out;
    if (models.empty()) return out;
    for (const brelix::Chain& c : models.front().chains)
        for (const brelix::Residue& r : c.residues) {
            if (r.conformers.empty() || !brelix::is_amino_acid_name(r.conformers.front().name))
                continue;
            const std::string* name = brelix::common_residue_name(r);
            out.insert(name ? *name : std::string("UNK"));
        }
    return out;
}

// What differs between the two force-field families.
template <class Params>
struct Family;

template <>
struct Family<ff::Charmm19Params> {
    // The minimiser and topology entry points are compile-time function pointers, so run_minimizer
    // and prepare pick them without branching on the parameter type.
    static constexpr auto lbfgs = &ff::lbfgs_charmm19;
    static constexpr auto cg = &ff::conjugate_gradient_charmm19;
    static constexpr auto sd = &ff::steepest_descent_charmm19;
    static constexpr auto topology = &ff::build_topology_charmm19;
    // A polar-hydrogen force field: with solvation entries present, the placers must not add
    // the carbon hydrogens it has no types for.
    static bool polar_only(const ff::Charmm19Params& p) { return !p.eef1.empty(); }
};

template <>
struct Family<ff::ForceFieldParams> {
    static constexpr auto lbfgs = &ff::lbfgs_amber96;
    static constexpr auto cg = &ff::conjugate_gradient_amber96;
    static constexpr auto sd = &ff::steepest_descent_amber96;
    static constexpr auto topology = &ff::build_topology_amber96;
    static bool polar_only(const ff::ForceFieldParams&) { return false; }
};

template <class Params>
ff::MinimizeResult run_minimizer(const std::vector<ff::Vec3>& x, const ff::Topology& top,
                                 const Params& p, const PrepareOptions& o,
                                 const ff::FrozenMask& mask) {
    using F = Family<Params>;
    // Lbfgs and ConjugateGradient map to their functions; any other method falls through to
    // steepest descent.
    const auto method = o.minimize_method == ff::MinimizeMethod::Lbfgs             ? F::lbfgs
                        : o.minimize_method == ff::MinimizeMethod::ConjugateGradient ? F::cg
                                                                                    : F::sd;
    return method(x, top, p, o.minimize_steps, mask, o.gradient_tolerance);
}

template <class Params>
PrepareReport prepare(brelix::PDB& pdb, const PrepareOptions& o, const Params& params) {
    PrepareReport rep;
    auto& models = pdb.models;

    if (o.strip_hydrogens) remove_hydrogens(models);
    // Reconstruction runs after any stripping, so with strip_hydrogens its template positions meet
    // a hydrogen-free structure.
    if (o.reconstruct) {
        const ReconstructionMark mark(models);
        rep.atoms_reconstructed = hyd::reconstruct_from_templates(models).heavy_added;
        mark.drop_added_hydrogens(models);
    }

    hyd::HydrogenCounts h;
    // All combines amide and side-chain placement and sums both counts. The polar_only flag keeps
    // CHARMM19 with solvation entries from getting carbon hydrogens.
    if (o.hydrogens == HydrogenMode::All) {
        const auto amide = hyd::add_amide_hydrogens(models);
        const auto side = hyd::add_sidechain_hydrogens(models, Family<Params>::polar_only(params));
        h = {amide.added + side.added, amide.skipped + side.skipped};
    } else if (o.hydrogens == HydrogenMode::Backbone) {
        h = hyd::add_amide_hydrogens(models);
    } else if (o.hydrogens == HydrogenMode::General) {
        h = hyd::add_general_hydrogens(models, o.include_water);
    }
    rep.hydrogens_added = h.added;
    rep.hydrogens_skipped = h.skipped;

    // Built only after every atom edit, so each topology atom's source indexes the final atom
    // layout. apply_coords_to_pdb relies on that.
    const ff::Topology top = Family<Params>::topology(models, params);

    std::uint64_t n_nonwater = 0;
    for (const auto& a : top.atoms)
        if (!ff::is_water_residue(a.residue_name)) ++n_nonwater;
    rep.n_unassigned_atoms = top.unassigned_atoms.size();
    const auto polymer = polymer_names(models);
    std::uint64_t n_polymer_unassigned = 0;
    for (const std::string& entry : top.unassigned_atoms) {
        const std::string_view res = residue_part(entry);
        if (ff::is_water_residue(res)) continue;
        ++rep.n_unassigned_nonwater;
        // Unassigned atoms in amino-acid or nucleic residues count as polymer gaps; others are
        // cofactors or ligands.
        if (polymer.count(std::string(res)) || is_nucleic_residue(res)) ++n_polymer_unassigned;
    }
    // Set when more than half the non-water atoms lack types. Example: 100 non-water atoms with 51
    // unassigned gives 100 < 102.
    rep.skipped_no_protein = n_nonwater > 0 && n_nonwater < 2 * rep.n_unassigned_nonwater;
    // Needs more than 10 untyped polymer atoms and more than 2% of the non-water atoms. With 1000
    // non-water atoms, 21 qualify (1050 > 1000) but 20 do not.
    rep.incomplete_ff = !rep.skipped_no_protein && n_polymer_unassigned > 10 &&
                        50 * n_polymer_unassigned > n_nonwater;
    // Only reported when neither stronger verdict holds and some unassigned non-water atoms lie
    // outside polymer residues.
    rep.untyped_cofactors = !rep.skipped_no_protein && !rep.incomplete_ff &&
                            n_polymer_unassigned < rep.n_unassigned_nonwater;

    const bool has_hydrogens = rep.hydrogens_added > 0 || has_any_hydrogen(models);
    std::vector<ff::Vec3> coords = ff::topology_positions(top);

    // Minimisation is skipped when the structure is mostly untyped or has no hydrogens at all.
    if (o.minimize && !rep.skipped_no_protein && has_hydrogens) {
        const ff::FrozenMask mask =
            o.constrain_heavy ? ff::heavy_atoms_frozen(top) : ff::FrozenMask(top.atoms.size(), 0);
        ff::MinimizeResult r = run_minimizer(coords, top, params, o, mask);
        // Written back before the report is filled. The later move of coords makes the clash scan
        // see minimised positions.
        apply_coords_to_pdb(models, r.coordinates, top);
        rep.minimizer_status = std::string(ff::status_word(r.status));
        rep.converged = r.converged;
        // A run the minimiser declined leaves minimized and heavy_relaxed false even though its
        // status word is recorded.
        rep.minimized = r.status != ff::MinimizeStatus::NotRun;
        rep.heavy_relaxed = rep.minimized && !o.constrain_heavy;
        rep.minimizer_steps = r.steps;
        rep.initial_energy = r.initial_energy;
        rep.final_energy = r.final_energy.total;
        rep.components = r.final_energy;
        coords = std::move(r.coordinates);
    }

    std::vector<double> flat;
    flat.reserve(3 * coords.size());
    // Flattens each Vec3 into consecutive x, y, z, the layout find_heavy_atom_clashes reads at 3 *
    // atom.
    for (const auto& p : coords) flat.insert(flat.end(), p.begin(), p.end());
    const ClashReport clash = find_heavy_atom_clashes(flat, top);
    rep.clash_residue_indices = clash.clash_residue_indices;
    rep.n_heavy_clashes = clash.n_heavy_clashes;
    rep.n_heavy_atoms = clash.n_heavy_atoms;
    rep.max_heavy_overlap = clash.max_heavy_overlap;
    // Tells readers the clash count left out residues whose bonds were inferred from distance.
    rep.clash_count_inferred = !top.distance_bonded_residues.empty();

    // The inspections run on the structure after all edits, so they describe the prepared result.
    const StructureInspection ins = inspect_structure(models);
    rep.n_models = ins.n_models;
    rep.has_altlocs = ins.has_altlocs;
    rep.has_insertion_codes = ins.has_insertion_codes;
    rep.has_nonstandard_residues = ins.has_nonstandard_residues;
    rep.has_metals = ins.has_metals;

    ChainGeometryReport geo = check_chain_geometry(models);
    rep.n_chain_gaps = geo.n_chain_gaps;
    rep.n_chirality_outliers = geo.n_chirality_outliers;
    rep.chirality_residue_indices = std::move(geo.chirality_residue_indices);

    rep.n_missing_heavy_atoms = count_missing_heavy_atoms(models);
    return rep;
}

}  // namespace

// Matching is exact and case-sensitive; any other text gives nullopt.
std::optional<HydrogenMode> parse_hydrogen_mode(std::string_view t) {
    if (t == "all") return HydrogenMode::All;
    if (t == "backbone") return HydrogenMode::Backbone;
    if (t == "general") return HydrogenMode::General;
    if (t == "none") return HydrogenMode::None;
    return std::nullopt;
}

void apply_coords_to_pdb(std::vector<brelix::Model>& models,
                         const std::vector<ff::Vec3>& coordinates, const ff::Topology& topology) {
    // The length check throws before any atom moves. A bad source index or refused position later
    // throws after earlier atoms were already updated.
    if (coordinates.size() != topology.atoms.size())
        throw PrepareError("apply_coords_to_pdb: coord array length (" +
                           std::to_string(coordinates.size()) + ") != atom count (" +
                           std::to_string(topology.atoms.size()) + ")");
    for (std::size_t i = 0; i < coordinates.size(); ++i) {
        const ff::AtomSource& s = topology.atoms[i].source;
        brelix::Atom* atom = nullptr;
        // Every source index (chain, residue, conformer, atom) is bounds-checked against the first
        // model. Any miss leaves atom null and throws.
        if (!models.empty() && s.chain < models.front().chains.size()) {
            auto& residues = models.front().chains[s.chain].residues;
            if (s.residue < residues.size() && s.conformer < residues[s.residue].conformers.size()) {
                auto& atoms = residues[s.residue].conformers[s.conformer].atoms;
                if (s.atom < atoms.size()) atom = &atoms[s.atom];
            }
        }
        if (!atom)
            throw PrepareError("apply_coords_to_pdb: topology atom " + std::to_string(i) +
                               " has no source atom in the structure");
        const ff::Vec3& p = coordinates[i];
        // atom_set_pos returns a message when it refuses a position and an empty optional when it
        // accepts it.
        if (auto refused = brelix::atom_set_pos(*atom, p[0], p[1], p[2]))
            throw PrepareError("apply_coords_to_pdb: invalid coordinates (NaN/Inf) " + *refused);
    }
}

PrepareReport prepare_structure(brelix::PDB& pdb, const PrepareOptions& options,
                                const ff::Charmm19Params& params) {
    return prepare(pdb, options, params);
}

PrepareReport prepare_structure(brelix::PDB& pdb, const PrepareOptions& options,
                                const ff::ForceFieldParams& params) {
    return prepare(pdb, options, params);
}

}  // namespace core::prep
