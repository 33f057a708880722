// Module py_forcefield: force-field topologies (energies, minimisation and dynamics join
// this module in the registration order of the module initialiser).
#include <string>
#include <vector>

#include <cmath>
#include <cstdio>
#include <optional>
#include <variant>

#include "brelix/read.hpp"
#include "diagnostics/cancel.hpp"
#include "core/forcefield/energy.hpp"
#include "core/forcefield/md.hpp"
#include "core/forcefield/minimize.hpp"
#include "np.hpp"
#include "core/forcefield/params.hpp"
#include "core/forcefield/topology.hpp"
#include "modules.hpp"
#include "parallel.hpp"
#include "pdb_object.hpp"

namespace cc {

namespace {

namespace ff = core::ff;

constexpr const char* kUnknownForceFieldEnergy =
    "Unknown force field '{}'. Use 'charmm19_eef1', 'amber96', 'amber96_obc' (aliases: "
    "'amber96+obc', 'amber96_obc2'), or 'amber96_obc_cutoff'.";
constexpr const char* kUnknownForceField =
    "Unknown force field '{}'. Use 'amber96', 'amber96_obc' (aliases: 'amber96+obc', "
    "'amber96_obc2'), 'amber96_obc_cutoff', or 'charmm19_eef1'.";

// Returns the pattern with its first "{}" replaced by value; later "{}" stay as written, and a
// pattern without one comes back unchanged. For example, fill("Unknown force field '{}'.",
// "gromos") gives "Unknown force field 'gromos'.".
std::string fill(std::string_view pattern, std::string_view value) {
    std::string out(pattern);
    auto at = out.find("{}");
    if (at != std::string::npos) out.replace(at, 2, value);
    return out;
}

// Runs a force-field computation and returns the failure's message text instead of
// throwing (MemoryError, pending Python errors and a stop request pass through).
template <class F>
std::optional<std::string> ff_failure(F&& f) {
    // Out-of-memory, a pending Python error and a cancellation are rethrown so they keep their own
    // Python meaning. Every other exception, including non-standard ones, becomes its message
    // string, so callers can turn it into a ValueError or RuntimeError of their choice.
    try {
        std::forward<F>(f)();
        return std::nullopt;
    } catch (const std::bad_alloc&) {
        throw;
    } catch (const PyError&) {
        throw;
    } catch (const diagnostics::Cancelled&) {
        throw;
    } catch (const std::exception& e) {
        std::string detail = e.what();
        // An empty what() would give the user an empty detail, so the same fallback text as the
        // catch-all is used.
        if (detail.empty()) detail = "internal panic with no message";
        return detail;
    } catch (...) {
        return std::string("internal panic with no message");
    }
}

// Marked noreturn so callers such as ff_guard can dereference their result right after the call
// without a separate empty check.
[[noreturn]] void raise_ff_failure(const char* name, const std::string& detail) {
    raise_value(std::string(name) +
                ": force-field computation failed on this input. This usually means the "
                "structure contains a residue or atom the force field has no parameters "
                "for. Details: " + detail);
}

// Runs a force-field computation; a failure inside it becomes the ValueError
// "{name}: force-field computation failed on this input. ..." (MemoryError stays).
template <class F>
auto ff_guard(const char* name, F&& f) {
    using R = std::decay_t<decltype(f())>;
    // Held in an optional because R need not be default-constructible; it is filled only when f
    // returns normally.
    std::optional<R> out;
    // When ff_failure reports nothing, f ran to completion and out holds its value. When it
    // reports an error, raise_ff_failure never returns, so the dereference below is never reached
    // with an empty optional.
    if (auto err = ff_failure([&] { out.emplace(f()); })) raise_ff_failure(name, *err);
    return std::move(*out);
}

// ---------------------------------------------------------------------------------------
// Energies

struct EnergyArgs {
    // Starts as a placeholder in the callers and is overwritten once the force-field name has been
    // validated.
    ff::ForceFieldChoice choice;
    // Absent means kDefaultNblThreshold is applied in evaluate_structure.
    std::optional<std::uint64_t> nbl_threshold;
    // Absent keeps the cutoff that comes with the loaded parameters.
    std::optional<double> cutoff;
};

// An argument that was not given gives nullopt, so the default threshold can be told apart from an
// explicit value.
std::optional<std::uint64_t> opt_u64(Call& c, int i) {
    if (!c.given(i)) return std::nullopt;
    return c.u64(i);
}

// The test !(v >= 0) also rejects NaN, since every comparison with NaN is false. So -1.0 and NaN
// raise ValueError, while 0.0 and 12.0 pass through unchanged.
std::optional<double> cutoff_arg(Call& c, int i) {
    std::optional<double> v = c.opt_f64(i);
    // A NaN or negative cutoff would silently select no pair at all.
    if (v && !(*v >= 0.0)) raise_value("nonbonded_cutoff must be a non-negative number");
    return v;
}

// Energies and counts of one structure, with what its templated residues lack, or why its
// positions have no finite energy; throws on a force-field failure.
struct Evaluated {
    // Filled only when no GeometryError occurred; when refused is set, its contents are whatever
    // had been written before the throw.
    ff::EnergyResult result;
    ff::MissingTemplateAtoms missing;
    // Holds the GeometryError text. Callers raise it instead of building a result from result.
    std::optional<std::string> refused;
};

Evaluated evaluate_structure(const brelix::PDB& pdb, const EnergyArgs& a) {
    // Resolved once here so both force-field branches use the same neighbour-list threshold.
    const std::uint64_t threshold = a.nbl_threshold.value_or(ff::kDefaultNblThreshold);
    Evaluated e;
    // Only GeometryError is caught here. Any other exception leaves this function and is turned
    // into a failure message by the caller's ff_failure.
    try {
        // CHARMM19/EEF1 builds its topology and evaluates energy in separate calls, so counts and
        // missing atoms are taken from that topology. The AMBER96 variants get both from a single
        // call.
        if (a.choice == ff::ForceFieldChoice::Charmm19Eef1) {
            ff::Charmm19Params params = ff::load_charmm19_eef1_params();
            // The cutoff override goes into the parameter copy before the topology is built, so
            // every later step sees the same value.
            if (a.cutoff) params.nonbonded_cutoff = *a.cutoff;
            ff::Topology top = ff::build_topology_charmm19(pdb.models, params);
            e.result.energy =
                ff::energy_charmm19_eef1(ff::evaluable_positions(pdb.models, top), top, params, threshold);
            e.result.counts = ff::topology_counts(top);
            // Moved out because the topology is discarded when this branch returns.
            e.missing = std::move(top.missing_template_atoms);
            return e;
        }
        ff::ForceFieldParams params = ff::load_amber96_params(a.choice);
        if (a.cutoff) params.nonbonded_cutoff = *a.cutoff;
        // The missing-atom record is filled through the pointer by compute_energy_amber96 itself.
        e.result = ff::compute_energy_amber96(pdb.models, params, threshold, &e.missing);
    } catch (const ff::GeometryError& g) {
        e.refused = g.what();
    }
    return e;
}

// One UserWarning for every structure of a call whose templated residues lack atoms: their
// charges and terms are absent, so energies and net charge are those of an incomplete system.
void warn_missing_template_atoms(const std::vector<const ff::MissingTemplateAtoms*>& items) {
    // Counts are summed over all structures of the call, so the single warning reports totals for
    // the whole call.
    std::uint64_t atoms = 0, residues = 0;
    std::vector<std::string> named;
    // At most kFirstListed residue names are kept overall. When there is more than one structure,
    // the first name of each structure is prefixed with its index. For example, with two
    // structures listing ["ALA 5", "GLY 7"] and ["SER 2"], the names read "structure 0: ALA 5",
    // "GLY 7", "structure 1: SER 2".
    for (std::size_t i = 0; i < items.size(); ++i) {
        const ff::MissingTemplateAtoms& m = *items[i];
        atoms += m.atoms;
        residues += m.residues;
        for (std::size_t k = 0; k < m.first_residues.size(); ++k)
            if (named.size() < ff::MissingTemplateAtoms::kFirstListed)
                named.push_back(items.size() > 1 && k == 0
                                    ? "structure " + std::to_string(i) + ": " + m.first_residues[k]
                                    : m.first_residues[k]);
    }
    // No missing atoms in any structure means no warning is issued at all.
    if (atoms == 0) return;
    std::string list;
    for (const std::string& r : named) list += (list.empty() ? "" : ", ") + r;
    // The ellipsis shows that more residues were affected than were named. For example, 12
    // residues with 5 names gives "a, b, c, d, e, ...".
    if (residues > named.size()) list += ", ...";
    warn_user(std::to_string(atoms) + " template atoms are missing in " +
              std::to_string(residues) + " residues (" + list +
              "); the energy leaves out their charges and terms, so it is not that of the "
              "complete residues");
}

// The six bonded and nonbonded terms are always written. Solvation and total are optional so one
// helper serves the energy dicts, the minimisation component dicts (with or without solvation) and
// the MD energy dict.
void put_energy_terms(PyObject* d, const ff::EnergyTerms& e, bool with_solvation,
                      bool with_total) {
    dict_set(d, "bond_stretch", to_py(e.bond_stretch));
    dict_set(d, "angle_bend", to_py(e.angle_bend));
    dict_set(d, "torsion", to_py(e.torsion));
    dict_set(d, "improper_torsion", to_py(e.improper_torsion));
    dict_set(d, "vdw", to_py(e.vdw));
    dict_set(d, "electrostatic", to_py(e.electrostatic));
    if (with_solvation) dict_set(d, "solvation", to_py(e.solvation));
    if (with_total) dict_set(d, "total", to_py(e.total));
}

// The dict combines all seven energy terms, the total, and the topology counts describing what the
// energy was computed over.
Ref energy_record_to_dict(const ff::EnergyResult& r) {
    Ref d = check(PyDict_New());
    put_energy_terms(d.get(), r.energy, true, true);
    const ff::TopologyCounts& c = r.counts;
    dict_set(d.get(), "n_unassigned_atoms", to_py(c.n_unassigned_atoms));
    dict_set(d.get(), "n_topo_atoms", to_py(c.n_topo_atoms));
    dict_set(d.get(), "n_bonds", to_py(c.n_bonds));
    dict_set(d.get(), "n_angles", to_py(c.n_angles));
    dict_set(d.get(), "n_torsions", to_py(c.n_torsions));
    dict_set(d.get(), "n_impropers", to_py(c.n_impropers));
    dict_set(d.get(), "n_excluded_pairs", to_py(c.n_excluded_pairs));
    dict_set(d.get(), "n_14_pairs", to_py(c.n_14_pairs));
    return d;
}

// The force-field name defaults to amber96 when the argument is absent or None.
PyObject* compute_energy(Call& c) {
    PdbRef pdb = pdb_arg(c, 0);
    const std::string name = c.arg(1) ? c.str(1) : std::string("amber96");
    // The optional arguments are parsed, and the cutoff validated, before the name is checked, so
    // a bad cutoff is reported even when the name is also wrong.
    EnergyArgs a{ff::ForceFieldChoice::Amber96, opt_u64(c, 2), cutoff_arg(c, 3)};
    auto choice = ff::force_field_choice(name);
    if (!choice) raise_value(fill(kUnknownForceFieldEnergy, name));
    a.choice = *choice;
    Evaluated r;
    std::optional<std::string> err =
        nogil([&] { return ff_failure([&] { r = evaluate_structure(pdb.pdb(), a); }); });
    if (err)
        raise_value("force-field computation failed on this input (usually an unparameterized "
                    "residue or atom): " + *err);
    // A GeometryError is raised as a ValueError carrying its own text, without the force-field
    // failure prefix.
    if (r.refused) raise_value(*r.refused);
    Ref d = energy_record_to_dict(r.result);
    // The warning is issued only after the result dict exists, so a failure while building the
    // dict never emits it.
    warn_missing_template_atoms({&r.missing});
    return d.release();
}

// The string before "--" is the Python signature line of the function.
constexpr Fn kComputeEnergy{
    .name = "compute_energy",
    .doc = "compute_energy(pdb, ff=\"amber96\", nbl_threshold=None, nonbonded_cutoff=None)\n--\n\n"
           "Force-field energy of the first model, in kcal/mol.\n\n"
           "Args:\n    pdb: The structure (PyPDB).\n"
           "    ff: 'amber96', 'amber96_obc', 'amber96_obc_cutoff' or 'charmm19_eef1'.\n"
           "    nbl_threshold: Atom count above which a neighbour list replaces the\n"
           "        all-pairs loop (default 2000; 0 always uses the list).\n"
           "    nonbonded_cutoff: Cutoff in Angstroms replacing the force field's own.\n\n"
           "Returns:\n    Dict of the energy components, their total and the topology counts.",
    .params = {"pdb", "ff", "nbl_threshold", "nonbonded_cutoff"},
    .n_required = 1,
    .body = &compute_energy};

// Parameter parsing mirrors compute_energy, but an unknown name is reported with
// kUnknownForceField instead.
PyObject* batch_compute_energy(Call& c) {
    PyObject* list = c.list(0);
    const std::string name = c.arg(1) ? c.str(1) : std::string("amber96");
    EnergyArgs a{ff::ForceFieldChoice::Amber96, opt_u64(c, 2), cutoff_arg(c, 3)};
    // The thread count comes from argument 4, n_threads.
    const std::size_t threads = c.n_threads(4);
    auto choice = ff::force_field_choice(name);
    if (!choice) raise_value(fill(kUnknownForceField, name));
    a.choice = *choice;
    // Structure references are collected under the GIL before any worker starts, so the workers
    // only read the structures those references expose.
    auto refs = walk_list(list, [](PyObject* item) { return batch_item_structure_ref(item); });
    using Outcome = std::variant<Evaluated, std::string>;
    // Each worker turns a failure or a refusal into a string instead of throwing, so one bad item
    // cannot escape the pool. The outcomes come back in input order.
    std::vector<Outcome> outcomes = pool_map(threads, refs.size(), [&](std::size_t i) -> Outcome {
        Evaluated r;
        if (auto err = ff_failure([&] { r = evaluate_structure(refs[i].pdb(), a); })) return *err;
        if (r.refused) return *r.refused;
        return r;
    });
    // The first failed item in input order is raised as RuntimeError, and the results of the other
    // items are dropped. Unlike compute_energy, refusals also end up here.
    for (const Outcome& o : outcomes)
        if (auto* err = std::get_if<std::string>(&o)) raise_runtime(*err);
    // Reaching this point means every outcome holds an Evaluated, so std::get<0> below cannot
    // throw.
    std::vector<Ref> dicts;
    // These pointers point into outcomes, which stays alive until the warning has been issued.
    std::vector<const ff::MissingTemplateAtoms*> missing;
    dicts.reserve(outcomes.size());
    for (const Outcome& o : outcomes) {
        dicts.push_back(energy_record_to_dict(std::get<0>(o).result));
        missing.push_back(&std::get<0>(o).missing);
    }
    Ref out = list_of(std::move(dicts));
    warn_missing_template_atoms(missing);
    return out.release();
}

constexpr Fn kBatchComputeEnergy{
    .name = "batch_compute_energy",
    .doc = "batch_compute_energy(structures, ff=\"amber96\", nbl_threshold=None, "
           "nonbonded_cutoff=None, n_threads=None)\n--\n\n"
           "compute_energy over a list of structures in parallel; one dict per structure in\n"
           "input order. A force-field failure of any item raises RuntimeError.",
    .params = {"structures", "ff", "nbl_threshold", "nonbonded_cutoff", "n_threads"},
    .n_required = 1,
    .body = &batch_compute_energy};

// ---------------------------------------------------------------------------------------
// Minimisation

enum class Components { Seven, Six, None };

// An N-atom vector becomes an N×3 float array. For example, 2 atoms give 6 doubles with shape (2,
// 3).
Ref coords_array(const std::vector<ff::Vec3>& xyz) {
    std::vector<double> flat;
    flat.reserve(xyz.size() * 3);
    // Each Vec3 is iterated directly, appending its three coordinates in order.
    for (const ff::Vec3& v : xyz) flat.insert(flat.end(), v.begin(), v.end());
    return array_from(std::move(flat), {static_cast<npy_intp>(xyz.size()), 3});
}

// Seven includes solvation in energy_components, Six leaves it out, and None omits
// energy_components entirely.
Ref minimize_dict(const ff::MinimizeResult& r, Components components) {
    Ref d = check(PyDict_New());
    dict_set(d.get(), "coords", coords_array(r.coordinates));
    dict_set(d.get(), "initial_energy", to_py(r.initial_energy));
    // initial_energy is a single number, while final_energy is the total of the final term
    // breakdown.
    dict_set(d.get(), "final_energy", to_py(r.final_energy.total));
    dict_set(d.get(), "steps", to_py(r.steps));
    dict_set(d.get(), "converged", to_py(r.converged));
    dict_set(d.get(), "accepted_steps", to_py(r.accepted_steps));
    dict_set(d.get(), "status", to_py(ff::status_word(r.status)));
    if (components != Components::None) {
        Ref e = check(PyDict_New());
        // The component dict never carries a total, because final_energy already holds it.
        put_energy_terms(e.get(), r.final_energy, components == Components::Seven, false);
        dict_set(d.get(), "energy_components", std::move(e));
    }
    return d;
}

// Shared by all hydrogen and full minimisation entry points, which differ only in their defaults.
struct MinimizeArgs {
    // Iteration limit for the minimiser.
    std::uint64_t max_steps;
    // Not NaN nor negative: either would run every step without a chance to converge.
    double tolerance;
    // Stored as the user wrote it once it passes validation; the minimiser receives the string,
    // not the parsed value.
    std::string method;
};

// The `method` argument, one of the minimiser names exactly.
std::string method_arg(Call& c, int i, const char* fallback) {
    // An absent or None argument takes the per-function default, such as "sd" or "lbfgs".
    std::string m = c.arg(i) ? c.str(i) : std::string(fallback);
    // The parse result and the list of accepted names go to named_option, which handles a name
    // that does not parse.
    named_option(ff::parse_minimize_method(m), "method", m, ff::kMinimizeMethodNames);
    return m;
}

// Keeps the missing-atom record next to the result, so batch callers can warn after the parallel
// work has finished.
struct HydrogensMinimized {
    ff::MinimizeResult result;
    ff::MissingTemplateAtoms missing;
};

// Hydrogens only, plain AMBER96: every heavy atom frozen.
HydrogensMinimized minimize_hydrogens_pipeline(const brelix::PDB& pdb, const MinimizeArgs& a) {
    // Always plain AMBER96; no force-field choice is offered for hydrogen minimisation.
    const ff::ForceFieldParams params = ff::load_amber96_params();
    ff::Topology top = ff::build_topology_amber96(pdb.models, params);
    // heavy_atoms_frozen marks the atoms that must not move, so only hydrogens change. The
    // missing-atom record is moved out after the topology has been used, because the initialiser
    // reads top first.
    HydrogensMinimized out{ff::minimize_amber96(ff::topology_positions(top), top, params,
                                                a.max_steps, ff::heavy_atoms_frozen(top),
                                                a.tolerance, a.method),
                           std::move(top.missing_template_atoms)};
    return out;
}

PyObject* minimize_hydrogens(Call& c) {
    PdbRef pdb = pdb_arg(c, 0);
    // Defaults are 500 steps, a gradient tolerance of 0.1 and "sd". The tolerance goes through the
    // non-negative reader.
    const MinimizeArgs a{c.u64(1, 500), c.non_negative_f64(2, 0.1),
                         method_arg(c, 3, "sd")};
    struct Input {
        ff::ForceFieldParams params;
        ff::Topology top;
    };
    // Parameter loading and topology building run under ff_guard, so a failure there becomes the
    // named ValueError before any minimisation starts.
    Input in = ff_guard("minimize_hydrogens", [&] {
        Input i{ff::load_amber96_params(), {}};
        i.top = ff::build_topology_amber96(pdb->models, i.params);
        return i;
    });
    std::optional<ff::MinimizeResult> r;
    // Only the minimisation runs inside interruptible. Its failure text comes back through
    // ff_failure and is reported with the same named ValueError wording.
    std::optional<std::string> err = interruptible([&] {
        return ff_failure([&] {
            r = ff::minimize_amber96(ff::topology_positions(in.top), in.top, in.params,
                                     a.max_steps, ff::heavy_atoms_frozen(in.top), a.tolerance,
                                     a.method);
        });
    });
    if (err) raise_ff_failure("minimize_hydrogens", *err);
    // When err is empty, the lambda ran to completion, so r holds a value.
    Ref d = minimize_dict(*r, Components::Seven);
    warn_missing_template_atoms({&in.top.missing_template_atoms});
    return d.release();
}

constexpr Fn kMinimizeHydrogens{
    .name = "minimize_hydrogens",
    .doc = "minimize_hydrogens(pdb, max_steps=500, gradient_tolerance=0.1, method=\"sd\")\n--\n\n",
    .params = {"pdb", "max_steps", "gradient_tolerance", "method"},
    .n_required = 1,
    .body = &minimize_hydrogens};

PyObject* minimize_structure(Call& c) {
    PdbRef pdb = pdb_arg(c, 0);
    // Defaults are 1000 steps, a tolerance of 0.1 and "lbfgs".
    const MinimizeArgs a{c.u64(1, 1000), c.non_negative_f64(2, 0.1),
                         method_arg(c, 3, "lbfgs")};
    const std::string name = c.arg(4) ? c.str(4) : std::string("amber96");
    auto choice = ff::force_field_choice(name);
    if (!choice) raise_value(fill(kUnknownForceField, name));
    // The branch is decided once and used for both parameter loading and the choice of minimiser,
    // so the two always match.
    const bool charmm = *choice == ff::ForceFieldChoice::Charmm19Eef1;
    // Both parameter sets are fields, but only the one matching charmm is filled and read.
    struct Input {
        ff::ForceFieldParams amber;
        ff::Charmm19Params charmm;
        ff::Topology top;
    };
    Input in = ff_guard("minimize_structure", [&] {
        Input i;
        if (charmm) {
            i.charmm = ff::load_charmm19_eef1_params();
            i.top = ff::build_topology_charmm19(pdb->models, i.charmm);
        } else {
            i.amber = ff::load_amber96_params(*choice);
            i.top = ff::build_topology_amber96(pdb->models, i.amber);
        }
        return i;
    });
    std::optional<ff::MinimizeResult> r;
    std::optional<std::string> err = interruptible([&] {
        return ff_failure([&] {
            // A zero mask frees every topology atom.
            const ff::FrozenMask none(in.top.atoms.size(), 0);
            const auto x = ff::topology_positions(in.top);
            r = charmm ? ff::minimize_charmm19(x, in.top, in.charmm, a.max_steps, none,
                                               a.tolerance, a.method)
                       : ff::minimize_amber96(x, in.top, in.amber, a.max_steps, none, a.tolerance,
                                              a.method);
        });
    });
    if (err) raise_ff_failure("minimize_structure", *err);
    Ref d = minimize_dict(*r, Components::Seven);
    warn_missing_template_atoms({&in.top.missing_template_atoms});
    return d.release();
}

constexpr Fn kMinimizeStructure{
    .name = "minimize_structure",
    .doc = "minimize_structure(pdb, max_steps=1000, gradient_tolerance=0.1, method=\"lbfgs\", "
           "ff=\"amber96\")\n--\n\n"
           "Minimise every atom of the force-field topology (nothing frozen).\n\n"
           "Args:\n    method: 'lbfgs' ('l-bfgs'), 'cg' ('conjugate_gradient') or 'sd'\n"
           "        ('steepest_descent').\n"
           "    ff: 'amber96', 'amber96_obc', 'amber96_obc_cutoff' or 'charmm19_eef1'.\n\n"
           "Returns:\n    Dict with coords (topology atoms, topology order), initial_energy,\n"
           "    final_energy, steps, converged, accepted_steps, status and energy_components.",
    .params = {"pdb", "max_steps", "gradient_tolerance", "method", "ff"},
    .n_required = 1,
    .body = &minimize_structure};

// Structures copied per chunk so that the parallel work owns them, with bounded memory.
constexpr std::size_t kMinimizeChunk = 500;

// The argument order differs from minimize_hydrogens: the thread count is argument 3 and method is
// argument 4, matching the Python parameter list.
PyObject* batch_minimize_hydrogens(Call& c) {
    PyObject* list = c.list(0);
    const MinimizeArgs a{c.u64(1, 500), c.non_negative_f64(2, 0.1),
                         method_arg(c, 4, "sd")};
    const std::size_t threads = c.n_threads(3);
    std::vector<HydrogensMinimized> results;
    const std::size_t total = static_cast<std::size_t>(PyList_GET_SIZE(list));
    // Structures are processed in chunks of kMinimizeChunk. For example, 1200 structures give
    // chunks [0,500), [500,1000) and [1000,1200), so at most 500 copies exist at once.
    for (std::size_t begin = 0; begin < total; begin += kMinimizeChunk) {
        const std::size_t end = std::min(total, begin + kMinimizeChunk);
        std::vector<PdbRef> held;
        std::vector<brelix::PDB> copies;
        // The bound is checked again against the list's current size on every iteration, in
        // addition to the chunk end.
        for (std::size_t i = begin; i < end && i < static_cast<std::size_t>(PyList_GET_SIZE(list));
             ++i) {
            Ref item = Ref::borrow(PyList_GET_ITEM(list, static_cast<Py_ssize_t>(i)));
            // held keeps each Python-side reference alive while its structure is copied into
            // copies; the workers then work only on the copies.
            held.push_back(batch_item_structure_ref(item.get()));
            copies.push_back(held.back().pdb());
        }
        using Outcome = std::variant<HydrogensMinimized, std::string>;
        std::vector<Outcome> out = pool_map(threads, copies.size(), [&](std::size_t i) -> Outcome {
            std::optional<HydrogensMinimized> r;
            if (auto err = ff_failure([&] { r = minimize_hydrogens_pipeline(copies[i], a); }))
                return *err;
            return std::move(*r);
        });
        // A failure in any chunk raises RuntimeError at the end of that chunk, and all results
        // gathered so far are dropped.
        for (Outcome& o : out) {
            if (auto* err = std::get_if<std::string>(&o)) raise_runtime(*err);
            results.push_back(std::move(std::get<0>(o)));
        }
    }
    std::vector<Ref> dicts;
    std::vector<const ff::MissingTemplateAtoms*> missing;
    dicts.reserve(results.size());
    for (const HydrogensMinimized& r : results) {
        // Batch output leaves solvation out of energy_components.
        dicts.push_back(minimize_dict(r.result, Components::Six));
        missing.push_back(&r.missing);
    }
    Ref out = list_of(std::move(dicts));
    warn_missing_template_atoms(missing);
    return out.release();
}

constexpr Fn kBatchMinimizeHydrogens{
    .name = "batch_minimize_hydrogens",
    .doc = "batch_minimize_hydrogens(structures, max_steps=500, gradient_tolerance=0.1, "
           "n_threads=None, method=\"sd\")\n--\n\n"
           "minimize_hydrogens over a list of structures in parallel; one dict per structure\n"
           "in input order (energy_components without solvation).",
    .params = {"structures", "max_steps", "gradient_tolerance", "n_threads", "method"},
    .n_required = 1,
    .body = &batch_minimize_hydrogens};

PyObject* load_and_minimize_hydrogens(Call& c) {
    PyObject* list = c.list(0);
    const MinimizeArgs a{c.u64(1, 500), c.non_negative_f64(2, 0.1),
                         method_arg(c, 4, "sd")};
    const std::size_t threads = c.n_threads(3);
    // strict is handed to build_batch_result, which decides how failed items are reported.
    const bool strict = c.boolean(5, false);
    // Paths are extracted under the GIL before the parallel work begins.
    std::vector<std::string> paths = walk_list(list, [](PyObject* item) {
        return batch_item_path(item);
    });
    // Every file is read with the same options, detecting the format automatically.
    const auto opts = brelix::ReadOptions::python_defaults(brelix::Format::Auto);
    // A read failure is the item's; a force-field failure ends the whole call.
    struct Outcome {
        // Empty when the read failed, or when minimisation threw and its failure text went into
        // ff_error.
        std::optional<HydrogensMinimized> result;
        // Set only when the file could not be read; the rendered diagnostics become that item's
        // failure text.
        std::string read_error;
        std::optional<std::string> ff_error;
    };
    std::vector<Outcome> outcomes = pool_map(threads, paths.size(), [&](std::size_t i) {
        Outcome o;
        // Both reading and minimisation happen inside the worker, so a file's structure never
        // leaves its own thread.
        brelix::ReadResult r = reading_file(paths[i], [&] { return brelix::open_by_extension(paths[i], opts); });
        if (!brelix::read_ok(r)) {
            o.read_error = diagnostics::render_errors(std::get<diagnostics::ErrorList>(r));
            return o;
        }
        const brelix::PDB& pdb = std::get<brelix::ReadSuccess>(r).pdb;
        // A force-field failure is recorded, not thrown. It is raised below only after every item
        // has finished.
        o.ff_error = ff_failure([&] { o.result = minimize_hydrogens_pipeline(pdb, a); });
        return o;
    });
    // A force-field failure of any item raises RuntimeError for the whole call, while read
    // failures stay per item.
    for (const Outcome& o : outcomes)
        if (o.ff_error) raise_runtime(*o.ff_error);
    std::vector<BatchEntry> entries;
    std::vector<const ff::MissingTemplateAtoms*> missing;
    entries.reserve(outcomes.size());
    for (Outcome& o : outcomes) {
        // A single shared default placeholder stands in for unread items, so missing stays
        // index-aligned with outcomes and the pointer stays valid until the warning.
        static const ff::MissingTemplateAtoms unread;
        missing.push_back(o.result ? &o.result->missing : &unread);
        if (!o.result) {
            entries.push_back(BatchEntry::failure(std::move(o.read_error)));
            continue;
        }
        // A Python error while converting one result is confined to that item instead of ending
        // the whole call.
        try {
            entries.push_back(
                BatchEntry::success(minimize_dict(o.result->result, Components::None)));
        } catch (const PyError&) {
            // The item fails with the displayed text of the Python error.
            PyObject *type, *value, *tb;
            // PyErr_Fetch hands over its references and clears the error indicator. The three
            // Ref::steal wrappers below release them when the handler ends.
            PyErr_Fetch(&type, &value, &tb);
            Ref t = Ref::steal(type), v = Ref::steal(value), b = Ref::steal(tb);
            // With no exception value there is no text, so the item falls back to "unknown error".
            Ref text = v ? Ref::steal(PyObject_Str(v.get())) : Ref();
            const char* utf8 = text ? PyUnicode_AsUTF8(text.get()) : nullptr;
            // Clears any error raised by PyObject_Str or PyUnicode_AsUTF8 above, so no Python
            // error remains set when the loop continues.
            PyErr_Clear();
            entries.push_back(BatchEntry::failure(utf8 ? utf8 : "unknown error"));
        }
    }
    // The warning follows the batch result, so a strict raise inside build_batch_result leaves no
    // warning.
    Ref out = build_batch_result(std::move(entries), strict);
    warn_missing_template_atoms(missing);
    return out.release();
}

constexpr Fn kLoadAndMinimizeHydrogens{
    .name = "load_and_minimize_hydrogens",
    .doc = "load_and_minimize_hydrogens(paths, max_steps=500, gradient_tolerance=0.1, "
           "n_threads=None, method=\"sd\", strict=False)\n--\n\n"
           "Load files and minimise their hydrogens in one parallel call.\n\n"
           "Returns a `BatchResult` with one item per path (input order); a successful\n"
           "item's value is the minimisation dict without energy_components, a file that\n"
           "fails to load is a failed item carrying the read errors. Pass `strict=True` to\n"
           "raise on the first failure instead.",
    .params = {"paths", "max_steps", "gradient_tolerance", "n_threads", "method", "strict"},
    .n_required = 1,
    .body = &load_and_minimize_hydrogens};

// ---------------------------------------------------------------------------------------
// Molecular dynamics

Ref frame_dict(const ff::MdFrame& f) {
    // One trajectory frame becomes a dict with its step, time and energies.
    Ref d = check(PyDict_New());
    dict_set(d.get(), "step", to_py(f.step));
    dict_set(d.get(), "time_ps", to_py(f.time_ps));
    dict_set(d.get(), "kinetic_energy", to_py(f.kinetic_energy));
    dict_set(d.get(), "potential_energy", to_py(f.potential_energy));
    dict_set(d.get(), "total_energy", to_py(f.total_energy));
    dict_set(d.get(), "temperature", to_py(f.temperature));
    return d;
}

// "run_md: dynamics diverged at step {}: ..." with what left the trajectory behind.
std::string md_divergence_message(const ff::MdDivergence& d, const std::vector<brelix::Model>& models,
                                  const ff::Topology& top, double dt) {
    // The message always starts with the diverging step, followed by a kind-specific explanation.
    std::string out = "run_md: dynamics diverged at step " + std::to_string(d.step) + ": ";
    // A non-finite state has no single atom to blame, so it returns before any atom label is
    // built.
    if (d.kind == ff::MdDivergence::Kind::NonFinite)
        return out + "the energy or a position is no longer finite (a smaller dt or shake=True may help)";
    // snprintf truncates at 200 bytes instead of overrunning.
    char buf[200];
    // A displacement reports the distance moved in one step; any other kind reports a speed. Both
    // print dt next to the value.
    if (d.kind == ff::MdDivergence::Kind::Displacement)
        std::snprintf(buf, sizeof buf,
                      " moved %.3g A in one step of dt = %g ps (dt is in ps, 0.001 for 1 fs; a smaller dt or "
                      "shake=True may help)",
                      d.value, dt);
    else
        std::snprintf(buf, sizeof buf,
                      " moves at %.3g A/ps, faster than light (dt = %g ps; dt is in ps, 0.001 for 1 fs, and "
                      "temperature in K)",
                      d.value, dt);
    // d.atom indexes topology atoms, so the label is looked up through top.atoms.
    return out + "atom " + ff::topology_atom_label(models, top.atoms[d.atom]) + buf;
}

// Defaults are 1000 steps, dt 0.001 ps, 300 K, tau 0.2 ps, a frame every 10 steps and no SHAKE.
PyObject* run_md(Call& c) {
    PdbRef pdb = pdb_arg(c, 0);
    ff::MdOptions o;
    o.n_steps = c.u64(1, 1000);
    o.dt = c.f64(2, 0.001);
    o.temperature = c.f64(3, 300.0);
    o.thermostat_tau = c.f64(4, 0.2);
    // The frame interval is raised to at least 1, so 0 behaves like 1 and records every step.
    o.snapshot_freq = std::max<std::uint64_t>(c.u64(5, 10), 1);
    o.shake = c.boolean(6, false);
    // A zero or non-finite step would come back as a NaN trajectory reported as success.
    if (auto bad = ff::md_options_error(o)) raise_value(*bad);
    // Constraints stay empty unless shake is on.
    struct Input {
        ff::ForceFieldParams params;
        ff::Topology top;
        std::vector<ff::MdConstraint> constraints;
    };
    Input in = ff_guard("run_md", [&] {
        Input i{ff::load_amber96_params(), {}, {}};
        i.top = ff::build_topology_amber96(pdb->models, i.params);
        // Constraints are derived from the finished topology and its parameters, so they must be
        // built after it.
        if (o.shake) i.constraints = ff::md_constraints(i.top, i.params);
        return i;
    });
    std::optional<ff::MdResult> r;
    std::optional<std::string> err = interruptible(
        [&] { return ff_failure([&] { r = ff::run_md(in.top, in.params, o, in.constraints); }); });
    if (err) raise_ff_failure("run_md", *err);
    // Divergence is not a force-field failure: it raises RuntimeError with the atom-specific
    // message, and no result dict is built.
    if (r->diverged) raise_runtime(md_divergence_message(*r->diverged, pdb->models, in.top, o.dt));
    Ref d = check(PyDict_New());
    dict_set(d.get(), "coords", coords_array(r->positions));
    dict_set(d.get(), "velocities", coords_array(r->velocities));
    std::vector<Ref> frames;
    frames.reserve(r->frames.size());
    for (const ff::MdFrame& f : r->frames) frames.push_back(frame_dict(f));
    dict_set(d.get(), "trajectory", list_of(std::move(frames)));
    Ref e = check(PyDict_New());
    // The last evaluation includes solvation but no total.
    put_energy_terms(e.get(), r->energy, true, false);
    dict_set(d.get(), "energy", std::move(e));
    // The echoed settings are the validated options, with snapshot_freq not among them.
    dict_set(d.get(), "n_steps", to_py(o.n_steps));
    dict_set(d.get(), "dt", to_py(o.dt));
    dict_set(d.get(), "temperature_target", to_py(o.temperature));
    dict_set(d.get(), "thermostat_tau", to_py(o.thermostat_tau));
    warn_missing_template_atoms({&in.top.missing_template_atoms});
    return d.release();
}

// The trajectory frames are recorded at the interval set by snapshot_freq.
constexpr Fn kRunMd{
    .name = "run_md",
    .doc = "run_md(pdb, n_steps=1000, dt=0.001, temperature=300.0, thermostat_tau=0.2, "
           "snapshot_freq=10, shake=False)\n--\n\n"
           "Velocity-Verlet molecular dynamics of the first model under AMBER96 (no solvent).\n\n"
           "Args:\n    n_steps: Integration steps.\n    dt: Time step in ps (> 0).\n"
           "    temperature: Initial and thermostat temperature in K (>= 0).\n"
           "    thermostat_tau: Berendsen coupling time in ps; 0 or below runs at constant\n"
           "        energy.\n"
           "    snapshot_freq: A frame every this many steps (0 means every step); the last\n"
           "        step is always recorded.\n"
           "    shake: Constrain the bonds between hydrogens and heavy atoms.\n\n"
           "Returns:\n    Dict with coords, velocities (A/ps), trajectory (frames of step,\n"
           "    time_ps, kinetic_energy, potential_energy, total_energy, temperature), energy\n"
           "    (components of the last evaluation), n_steps, dt, temperature_target and\n"
           "    thermostat_tau. Initial velocities come from a fixed seed.",
    .params = {"pdb", "n_steps", "dt", "temperature", "thermostat_tau", "snapshot_freq",
               "shake"},
    .n_required = 1,
    .body = &run_md};

// ---------------------------------------------------------------------------------------
// GPU queries: this build has no GPU code.

PyObject* gpu_available(Call&) { return to_py(false).release(); }

// Always reports that no CUDA backend was compiled in.
PyObject* gpu_info(Call&) {
    Ref d = check(PyDict_New());
    dict_set(d.get(), "cuda_compiled", to_py(false));
    return d.release();
}

// no_args registers the function without a parameter list.
constexpr Fn kGpuAvailable{.name = "gpu_available",
                           .doc = "gpu_available()\n--\n\nWhether a GPU backend is available "
                                  "(always False).",
                           .body = &gpu_available,
                           .no_args = true};
constexpr Fn kGpuInfo{.name = "gpu_info",
                      .doc = "gpu_info()\n--\n\nGPU build information: {\"cuda_compiled\": False}.",
                      .body = &gpu_info,
                      .no_args = true};

// Turns fixed-size index arrays into a list of N-tuples. For example, an angle {3, 4, 5} becomes
// (3, 4, 5).
template <std::size_t N>
Ref index_tuples(const std::vector<std::array<std::size_t, N>>& items) {
    // The list is created at full length and each slot is filled exactly once. The SET_ITEM calls
    // take over the released references, which is why release() is used.
    Ref list = check(PyList_New(static_cast<Py_ssize_t>(items.size())));
    for (std::size_t i = 0; i < items.size(); ++i) {
        Ref t = check(PyTuple_New(N));
        for (std::size_t k = 0; k < N; ++k)
            PyTuple_SET_ITEM(t.get(), static_cast<Py_ssize_t>(k), to_py(items[i][k]).release());
        PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), t.release());
    }
    return list;
}

// Bonds are stored as first/second pairs and become 2-tuples.
Ref index_pairs(const std::vector<core::ff::IndexPair>& items) {
    Ref list = check(PyList_New(static_cast<Py_ssize_t>(items.size())));
    for (std::size_t i = 0; i < items.size(); ++i)
        PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i),
                        tuple(items[i].first, items[i].second).release());
    return list;
}

// Residue index plus residue and atom names, one entry per topology atom.
struct AtomIdentity {
    std::size_t residue_index;
    std::string residue_name;
    std::string atom_name;
};

// "atom_charges": one float per topology atom.
void set_atom_charges_item(PyObject* dict, const std::vector<double>& charges) {
    dict_set(dict, "atom_charges", to_py(charges));
}

// "atom_identities": one (int, str, str) per topology atom.
void set_atom_identities_item(PyObject* dict, const std::vector<AtomIdentity>& ids) {
    Ref list = check(PyList_New(static_cast<Py_ssize_t>(ids.size())));
    for (std::size_t i = 0; i < ids.size(); ++i)
        PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i),
                        tuple(ids[i].residue_index, ids[i].residue_name, ids[i].atom_name).release());
    dict_set(dict, "atom_identities", std::move(list));
}

PyObject* dump_topology(Call& c) {
    PdbRef pdb = pdb_arg(c, 0);
    // An absent or None name defaults to amber96.
    std::string ff = c.arg(1) ? c.str(1) : std::string("amber96");
    auto choice = core::ff::force_field_choice(ff);
    if (!choice) raise_value(fill(kUnknownForceField, ff));

    // The topology is built under ff_guard, so a failure becomes the named ValueError. The
    // parameters are local and dropped once the topology exists.
    core::ff::Topology top = ff_guard("dump_topology", [&] {
        if (*choice == core::ff::ForceFieldChoice::Charmm19Eef1) {
            auto params = core::ff::load_charmm19_eef1_params();
            return core::ff::build_topology_charmm19(pdb->models, params);
        }
        auto params = core::ff::load_amber96_params(*choice);
        return core::ff::build_topology_amber96(pdb->models, params);
    });

    std::vector<AtomIdentity> ids;
    std::vector<std::string> types;
    std::vector<double> charges;
    ids.reserve(top.atoms.size());
    types.reserve(top.atoms.size());
    charges.reserve(top.atoms.size());
    // The atom strings are moved out of top.atoms. After this loop only the bond, angle, torsion
    // and improper index lists of top are read.
    for (auto& a : top.atoms) {
        ids.push_back({a.residue_index, std::move(a.residue_name), std::move(a.atom_name)});
        types.push_back(std::move(a.atom_type));
        charges.push_back(a.charge);
    }

    // The per-atom lists built above share topology order with the index tuples, so an index in a
    // bond refers to the same entry in every per-atom list.
    Ref dict = check(PyDict_New());
    dict_set(dict.get(), "bonds", index_pairs(top.bonds));
    dict_set(dict.get(), "angles", index_tuples(top.angles));
    dict_set(dict.get(), "torsions", index_tuples(top.torsions));
    dict_set(dict.get(), "impropers", index_tuples(top.impropers));
    set_atom_identities_item(dict.get(), ids);
    dict_set(dict.get(), "atom_types", to_py(types));
    set_atom_charges_item(dict.get(), charges);
    return dict.release();
}

constexpr Fn kDumpTopology{
    .name = "dump_topology",
    .doc = "dump_topology(pdb, ff=\"amber96\")\n--\n\n"
           "Build the force-field topology of the first model and return it as a dict:\n"
           "bonds, angles, torsions and impropers as tuples of 0-based atom indices,\n"
           "atom_identities as (residue index, residue name, atom name), atom_types and\n"
           "atom_charges per topology atom.\n\n"
           "Args:\n    pdb: The structure (PyPDB).\n"
           "    ff: 'amber96', 'amber96_obc', 'amber96_obc_cutoff' or 'charmm19_eef1'.",
    .params = {"pdb", "ff"},
    .n_required = 1,
    .body = &dump_topology};

}  // namespace

// Functions are added in the fixed order listed in the comment below. The batch classes are
// registered between load_and_minimize_hydrogens and run_md.
void init_py_forcefield(PyObject* module) {
    // Registration order: compute_energy, batch_compute_energy, dump_topology,
    // minimize_hydrogens, minimize_structure, batch_minimize_hydrogens,
    // load_and_minimize_hydrogens, the batch classes, run_md, gpu_available, gpu_info.
    add_function<kComputeEnergy>(module);
    add_function<kBatchComputeEnergy>(module);
    add_function<kDumpTopology>(module);
    add_function<kMinimizeHydrogens>(module);
    add_function<kMinimizeStructure>(module);
    add_function<kBatchMinimizeHydrogens>(module);
    add_function<kLoadAndMinimizeHydrogens>(module);
    register_batch_classes(module);
    add_function<kRunMd>(module);
    add_function<kGpuAvailable>(module);
    add_function<kGpuInfo>(module);
}

}  // namespace cc
