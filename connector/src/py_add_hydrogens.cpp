// Module py_add_hydrogens: hydrogen placement, template reconstruction and structure
// reductions, each changing its structure in place under exclusive access.
#include "core/hydrogens/add_hydrogens.hpp"
#include "core/hydrogens/reconstruct.hpp"
#include "core/hydrogens/structure_edit.hpp"
#include "core/prepare/pipeline.hpp"

#include <type_traits>
#include <unordered_map>
#include <variant>

#include "modules.hpp"
#include "np.hpp"
#include "parallel.hpp"
#include "pdb_object.hpp"

namespace cc {

namespace {

// The `pdb` argument, type-checked now; access is taken once every argument is converted.
PyObject* pdb_object(Call& c) {
    // Only the type is checked here, and the borrowed object of argument 0 is returned as it is,
    // so a later argument that fails to convert leaves the access counter untouched.
    return c.convert(0, [](PyObject* o) {
        if (!is_pypdb(o)) raise_cannot_convert(o, "PyPDB");
        return o;
    });
}

// The pair follows the (n_added, n_skipped) order of the returned tuples.
Ref counts_tuple(const core::hyd::HydrogenCounts& n) { return tuple(n.added, n.skipped); }

// Runs f on the structure's model list without the interpreter lock, under exclusive access.
template <class F>
auto on_models(PyObject* obj, F&& f) {
    // Taken while the interpreter lock is still held; it raises "Already borrowed" if any shared
    // or exclusive holder exists, before any work starts.
    PdbMut pdb = PdbMut::take(obj);
    // `pdb` lives until the function returns, so the exclusive access covers the whole lock-free
    // run of f.
    return nogil([&] { return f(pdb->models); });
}

PyObject* place_peptide_hydrogens(Call& c) {
    PyObject* obj = pdb_object(c);
    // add_amide_hydrogens is passed as it is, since it takes the model list alone.
    return counts_tuple(on_models(obj, core::hyd::add_amide_hydrogens)).release();
}

PyObject* place_peptide_hydrogens_with_coords(Call& c) {
    PyObject* obj = pdb_object(c);
    PdbMut pdb = PdbMut::take(obj);
    // Only the placement runs without the lock. The coordinates below are read with it held, still
    // under the same exclusive access.
    const auto counts = nogil([&] { return core::hyd::add_amide_hydrogens(pdb->models); });
    std::vector<double> xyz = core::hyd::amide_hydrogen_coordinates(pdb->models);
    // The coordinates come back flat as x, y, z triples, so the length must be a multiple of 3.
    // Twelve values give 4 rows, while eleven would be a broken invariant raised as Panic.
    if (xyz.size() % 3 != 0) throw Panic("reshape to Nx3");
    const auto rows = static_cast<npy_intp>(xyz.size() / 3);
    // The flat vector becomes an (M, 3) array. With zero hydrogens, M is 0 and the array has no
    // rows.
    Ref coords = array_from(std::move(xyz), {rows, 3});
    return tuple(counts_tuple(counts), std::move(coords)).release();
}

PyObject* place_sidechain_hydrogens(Call& c) {
    PyObject* obj = pdb_object(c);
    // Argument 1 is optional and defaults to false.
    const bool polar_only = c.boolean(1, false);
    return counts_tuple(on_models(obj, [&](auto& models) {
               return core::hyd::add_sidechain_hydrogens(models, polar_only);
           }))
        .release();
}

PyObject* place_all_hydrogens(Call& c) {
    PyObject* obj = pdb_object(c);
    const bool polar_only = c.boolean(1, false);
    return counts_tuple(on_models(obj, [&](auto& models) {
               // Amide placement runs first so that the side-chain step sees the backbone
               // hydrogens. Both run inside one nogil under one exclusive access.
               const auto amide = core::hyd::add_amide_hydrogens(models);
               const auto side = core::hyd::add_sidechain_hydrogens(models, polar_only);
               // The counts are summed field by field. For example, amide (10, 2) plus side chain
               // (30, 1) returns (40, 3).
               return core::hyd::HydrogenCounts{amide.added + side.added,
                                                amide.skipped + side.skipped};
           }))
        .release();
}

PyObject* place_general_hydrogens(Call& c) {
    PyObject* obj = pdb_object(c);
    const bool include_water = c.boolean(1, false);
    return counts_tuple(on_models(obj, [&](auto& models) {
               return core::hyd::add_general_hydrogens(models, include_water);
           }))
        .release();
}

PyObject* reconstruct_fragments(Call& c) {
    PyObject* obj = pdb_object(c);
    // Only the `added` field of the template report reaches Python.
    return to_py(on_models(obj, core::hyd::reconstruct_from_templates).added).release();
}

PyObject* collapse_altlocs(Call& c) {
    PyObject* obj = pdb_object(c);
    // Argument 1 defaults to true.
    const bool by_occupancy = c.boolean(1, true);
    PdbMut pdb = PdbMut::take(obj);
    // Unlike the functions above, this works on the whole structure rather than only its model
    // list.
    return to_py(nogil([&] { return core::hyd::collapse_altlocs(*pdb, by_occupancy); })).release();
}

PyObject* select_model(Call& c) {
    PyObject* obj = pdb_object(c);
    // Argument 1 is read as an unsigned 64-bit index, defaulting to 0.
    const std::uint64_t index = c.u64(1, 0);
    PdbMut pdb = PdbMut::take(obj);
    return to_py(nogil([&] { return core::hyd::select_model(*pdb, index); })).release();
}

// Work runs a chunk of 500 items at a time.
constexpr std::size_t kPeptideChunk = 500;

// The two batch functions change their structures all at once or not at all. Every item is
// checked and share-held before any work, so no other call can change it meanwhile; the work
// runs on copies, chunk by chunk; only when every chunk has finished do the copies replace the
// structures, under exclusive access taken for all of them first. A failure, a refused access
// or Ctrl-C on the way leaves every structure as it was. An object listed twice is worked on
// from its earlier occurrence's copy once that occurrence's chunk is done, as if each chunk had
// been written back before the next began; the last occurrence's copy is the one kept.
// work(copy) changes one copy and returns its report; check(reports) sees each chunk's
// reports before the next chunk starts and may raise.
template <class Work, class Check>
auto change_all_or_none(PyObject* list, std::size_t chunk, std::size_t n_threads, Work&& work,
                        Check&& check) {
    using R = std::decay_t<decltype(work(std::declval<brelix::PDB&>()))>;
    // `items` has one entry per list position, duplicates included, and `held` keeps one shared
    // access per distinct object.
    std::vector<PyObject*> items;
    std::vector<PyObject*> distinct;  // first-occurrence order
    std::unordered_map<PyObject*, PdbRef> held;
    // The size is reread on every pass, so the loop stays within the list even if it shrinks.
    for (std::size_t i = 0; i < static_cast<std::size_t>(PyList_GET_SIZE(list)); ++i) {
        PyObject* item = PyList_GET_ITEM(list, static_cast<Py_ssize_t>(i));
        if (!held.count(item)) {
            // A non-PyPDB or an exclusively held object raises here. The holds already taken are
            // released as `held` is destroyed, so nothing has changed yet.
            held.emplace(item, PdbRef::take(item));
            distinct.push_back(item);
        }
        items.push_back(item);
    }
    // The objects outlive their accesses until the end of the call, whatever the list does.
    std::vector<Ref> keep;
    keep.reserve(distinct.size());
    for (PyObject* item : distinct) keep.push_back(Ref::borrow(item));

    // There is one copy slot per list position, not per object, so each occurrence gets its own
    // working copy.
    std::vector<brelix::PDB> copies(items.size());
    // Maps an object to the position of its copy from the last finished chunk that contained it.
    std::unordered_map<PyObject*, std::size_t> latest;  // the newest copy from a finished chunk
    std::vector<R> reports;
    reports.reserve(items.size());
    // With 1200 items and a chunk of 500, the chunks are [0, 500), [500, 1000) and [1000, 1200).
    for (std::size_t start = 0; start < items.size(); start += chunk) {
        const std::size_t end = std::min(start + chunk, items.size());
        std::vector<const brelix::PDB*> sources;
        for (std::size_t i = start; i < end; ++i) {
            auto it = latest.find(items[i]);
            // Sources are fixed before the chunk runs. Two occurrences of one object inside the
            // same chunk therefore both start from the same source, and neither sees the other's
            // changes.
            sources.push_back(it != latest.end() ? &copies[it->second] : &held.at(items[i]).pdb());
        }
        // Runs without the lock. The copy is made on the worker, so copying is parallel too, and
        // each worker writes only its own slot.
        std::vector<R> done = pool_map(n_threads, end - start, [&](std::size_t k) {
            copies[start + k] = *sources[k];
            return work(copies[start + k]);
        });
        // `check` runs before `latest` moves and before any write-back. If it raises, the
        // originals are untouched and the copies are freed as the vector is destroyed.
        check(done);
        // A later position overwrites an earlier one, so the last occurrence wins. With chunk 500,
        // an object at positions 3 and 700 has position 700 start from copies[3], and `latest`
        // ends at 700.
        for (std::size_t i = start; i < end; ++i) latest[items[i]] = i;
        for (R& r : done) reports.push_back(std::move(r));
    }

    // The call's own shared holds must go first. Otherwise they would count as borrowers, and
    // PdbMut::take below would refuse every object.
    held.clear();
    std::vector<PdbMut> writers;
    writers.reserve(distinct.size());
    // All exclusive accesses are taken before any swap. If one is refused, for example when
    // another call took the object between the two phases, the writers already taken are released
    // and no structure is changed.
    for (PyObject* item : distinct) writers.push_back(PdbMut::take(item));
    // The replaced structures land in `copies` and are freed below, off the lock.
    for (std::size_t k = 0; k < distinct.size(); ++k)
        std::swap(*writers[k], copies[latest.at(distinct[k])]);
    // Exclusive access ends as soon as the swaps are done, before the slower freeing.
    writers.clear();
    // `copies` now holds the replaced originals and the intermediate copies that lost to a later
    // occurrence.
    free_in_pool(n_threads, copies);
    // There is one report per list position, in input order, including duplicates.
    return reports;
}

PyObject* batch_place_peptide_hydrogens(Call& c) {
    // Argument 0 must be a list, and argument 1 sets the pool size.
    PyObject* list = c.list(0);
    const std::size_t n_threads = c.n_threads(1);
    // The check does nothing, since amide placement reports counts rather than failures.
    auto counts = change_all_or_none(
        list, kPeptideChunk, n_threads,
        [](brelix::PDB& copy) { return core::hyd::add_amide_hydrogens(copy.models); },
        [](const auto&) {});
    std::vector<Ref> results;
    results.reserve(counts.size());
    // Each report becomes an (n_added, n_skipped) tuple, in input order.
    for (const auto& n : counts) results.push_back(counts_tuple(n));
    return list_of(std::move(results)).release();
}

// Work runs a chunk of 200 items at a time.
constexpr std::size_t kPrepareChunk = 200;

using PrepareParams = std::variant<core::ff::Charmm19Params, core::ff::ForceFieldParams>;

// Carries a PrepareError out of a worker as text. An exception escaping pool_map would instead
// become a PanicException.
struct Prepared {
    core::prep::PrepareReport report;
    std::optional<std::string> error;  // a broken write-back invariant
};

// Builds a flat dict of the report's scalar and list fields, with the energy terms nested under
// "components".
Ref report_dict(const core::prep::PrepareReport& r) {
    Ref d = check(PyDict_New());
    PyObject* p = d.get();
    dict_set(p, "atoms_reconstructed", to_py(r.atoms_reconstructed));
    dict_set(p, "hydrogens_added", to_py(r.hydrogens_added));
    dict_set(p, "hydrogens_skipped", to_py(r.hydrogens_skipped));
    dict_set(p, "initial_energy", to_py(r.initial_energy));
    dict_set(p, "final_energy", to_py(r.final_energy));
    dict_set(p, "minimizer_steps", to_py(r.minimizer_steps));
    dict_set(p, "converged", to_py(r.converged));
    dict_set(p, "minimized", to_py(r.minimized));
    dict_set(p, "heavy_relaxed", to_py(r.heavy_relaxed));
    dict_set(p, "minimizer_status", to_py(r.minimizer_status));
    dict_set(p, "n_unassigned_atoms", to_py(r.n_unassigned_atoms));
    dict_set(p, "n_unassigned_nonwater", to_py(r.n_unassigned_nonwater));
    dict_set(p, "skipped_no_protein", to_py(r.skipped_no_protein));
    dict_set(p, "incomplete_ff", to_py(r.incomplete_ff));
    dict_set(p, "untyped_cofactors", to_py(r.untyped_cofactors));
    dict_set(p, "n_heavy_clashes", to_py(r.n_heavy_clashes));
    dict_set(p, "n_heavy_atoms", to_py(r.n_heavy_atoms));
    dict_set(p, "max_heavy_overlap", to_py(r.max_heavy_overlap));
    dict_set(p, "clash_residue_indices", to_py(r.clash_residue_indices));
    dict_set(p, "clash_count_inferred", to_py(r.clash_count_inferred));
    dict_set(p, "n_models", to_py(r.n_models));
    dict_set(p, "has_altlocs", to_py(r.has_altlocs));
    dict_set(p, "has_insertion_codes", to_py(r.has_insertion_codes));
    dict_set(p, "n_missing_heavy_atoms", to_py(r.n_missing_heavy_atoms));
    dict_set(p, "has_nonstandard_residues", to_py(r.has_nonstandard_residues));
    dict_set(p, "has_metals", to_py(r.has_metals));
    dict_set(p, "n_chain_gaps", to_py(r.n_chain_gaps));
    dict_set(p, "n_chirality_outliers", to_py(r.n_chirality_outliers));
    dict_set(p, "chirality_residue_indices", to_py(r.chirality_residue_indices));
    // The energy terms go into a dict of their own, stored under "components" at the end.
    Ref comp = check(PyDict_New());
    const auto& e = r.components;
    dict_set(comp.get(), "bond_stretch", to_py(e.bond_stretch));
    dict_set(comp.get(), "angle_bend", to_py(e.angle_bend));
    dict_set(comp.get(), "torsion", to_py(e.torsion));
    dict_set(comp.get(), "improper_torsion", to_py(e.improper_torsion));
    dict_set(comp.get(), "vdw", to_py(e.vdw));
    dict_set(comp.get(), "electrostatic", to_py(e.electrostatic));
    dict_set(comp.get(), "solvation", to_py(e.solvation));
    dict_set(p, "components", std::move(comp));
    return d;
}

PyObject* batch_prepare(Call& c) {
    PyObject* list = c.list(0);
    core::prep::PrepareOptions o;
    o.reconstruct = c.boolean(1, true);
    // An absent `hydrogens` argument means "all", and the name is then parsed against the accepted
    // mode names.
    const std::string hydrogens = c.arg(2) ? c.str(2) : std::string("all");
    o.hydrogens = named_option(core::prep::parse_hydrogen_mode(hydrogens), "hydrogens", hydrogens,
                               core::prep::kHydrogenModeNames);
    o.include_water = c.boolean(3, false);
    o.minimize = c.boolean(4, true);
    // An absent `minimize_method` means "lbfgs".
    const std::string method = c.arg(5) ? c.str(5) : std::string("lbfgs");
    o.minimize_method = named_option(core::ff::parse_minimize_method(method), "minimize_method",
                                     method, core::ff::kMinimizeMethodNames);
    // Defaults to 500 steps and a tolerance of 1.0, and the tolerance must not be negative.
    o.minimize_steps = c.u64(6, 500);
    o.gradient_tolerance = c.non_negative_f64(7, 1.0);
    const std::size_t n_threads = c.n_threads(8);
    o.strip_hydrogens = c.boolean(9, true);
    // The force-field name is checked below, before any structure is touched.
    const std::string ff = c.arg(10) ? c.str(10) : std::string("charmm19_eef1");
    // None leaves the choice to the force field.
    const std::optional<bool> constrain_heavy =
        !c.arg(11) ? std::optional<bool>(true)
                   : (c.given(11) ? std::optional<bool>(c.boolean(11)) : std::nullopt);

    // "amber" and "amber96" choose AMBER96, and the three CHARMM names all choose CHARMM19/EEF1.
    const bool amber = ff == "amber" || ff == "amber96";
    if (!amber && ff != "charmm" && ff != "charmm19" && ff != "charmm19_eef1")
        raise_value("Unknown ff '" + ff + "'. Use 'amber96' or 'charmm19_eef1'.");
    // An empty choice falls back to the force field: heavy atoms are frozen for AMBER96 and left
    // free for CHARMM19.
    o.constrain_heavy = constrain_heavy.value_or(amber);
    // The parameters are loaded once, without the lock and before any structure is held. Every
    // worker then reads the same set.
    const PrepareParams params = nogil([&]() -> PrepareParams {
        if (amber) return core::ff::parse_ff_ini(core::ff::amber96_ini());
        return core::ff::load_charmm19_eef1_params();
    });

    auto prepared = change_all_or_none(
        list, kPrepareChunk, n_threads,
        [&](brelix::PDB& copy) {
            // An item that raises no PrepareError keeps `error` empty and carries its report.
            Prepared out;
            try {
                // std::visit calls the prepare_structure overload that matches whichever parameter
                // type was loaded.
                out.report = std::visit(
                    [&](const auto& p) { return core::prep::prepare_structure(copy, o, p); }, params);
            } catch (const core::prep::PrepareError& e) {
                // Only PrepareError is turned into text here; any other exception still leaves the
                // worker.
                out.error = e.what();
            }
            return out;
        },
        [](const std::vector<Prepared>& chunk) {
            // The first failed item of the chunk raises RuntimeError with its message. Because
            // this runs before write-back, every structure keeps its original state.
            for (const Prepared& p : chunk)
                if (p.error) raise_runtime(*p.error);
        });
    std::vector<Ref> results;
    results.reserve(prepared.size());
    // Reports are only built once every chunk has passed and every structure has been replaced,
    // one dict per list position.
    for (const Prepared& p : prepared) results.push_back(report_dict(p.report));
    return list_of(std::move(results)).release();
}

// Each table entry names the Python function, its signature doc and parameters, and the C++ body
// called with the converted arguments. Only the first parameter is required.
constexpr Fn kPlacePeptide{
    .name = "place_peptide_hydrogens",
    .doc = "place_peptide_hydrogens(pdb)\n--\n\n"
           "Add the backbone amide hydrogen (H) to every amino acid that follows a\n"
           "peptide-bonded amino acid in its chain (prolines excepted), in place.\n\n"
           "Only the first model is changed. Residues that already carry H or HN,\n"
           "chain starts, chain breaks (C-N over 1.8 A) and residues missing N, CA\n"
           "or C receive nothing and are counted as skipped.\n\n"
           "Returns:\n    (n_added, n_skipped)",
    .params = {"pdb"},
    .n_required = 1,
    .body = &place_peptide_hydrogens};
constexpr Fn kPlacePeptideWithCoords{
    .name = "place_peptide_hydrogens_with_coords",
    .doc = "place_peptide_hydrogens_with_coords(pdb)\n--\n\n"
           "Like place_peptide_hydrogens, and also return the positions of every\n"
           "amide hydrogen (H) of the first model's amino acids after placement,\n"
           "including those that were already present.\n\n"
           "Returns:\n    ((n_added, n_skipped), coords) with coords an (M, 3) float64 array.",
    .params = {"pdb"},
    .n_required = 1,
    .body = &place_peptide_hydrogens_with_coords};
constexpr Fn kPlaceSidechain{
    .name = "place_sidechain_hydrogens",
    .doc = "place_sidechain_hydrogens(pdb, polar_only=False)\n--\n\n"
           "Add alpha and side-chain hydrogens of the twenty standard amino acids\n"
           "and of HID, HIE and HIP, the amino-terminal H1/H2/H3 and the\n"
           "carboxyl-terminal HXT, in place. A HIS without a ring N-H takes one,\n"
           "HD1 or HE2, chosen by nearby metals and hydrogen-bond acceptors.\n\n"
           "Args:\n    pdb: The structure (first model is changed).\n"
           "    polar_only: Place only hydrogens bonded to N, O or S (and no HXT).\n\n"
           "Returns:\n    (n_added, n_skipped)",
    .params = {"pdb", "polar_only"},
    .n_required = 1,
    .body = &place_sidechain_hydrogens};
constexpr Fn kPlaceAll{
    .name = "place_all_hydrogens",
    .doc = "place_all_hydrogens(pdb, polar_only=False)\n--\n\n"
           "Backbone amide hydrogens, then side-chain and terminal hydrogens, in place.\n\n"
           "Returns:\n    (n_added, n_skipped), the sums of both steps.",
    .params = {"pdb", "polar_only"},
    .n_required = 1,
    .body = &place_all_hydrogens};
constexpr Fn kPlaceGeneral{
    .name = "place_general_hydrogens",
    .doc = "place_general_hydrogens(pdb, include_water=False)\n--\n\n"
           "Protonate the whole structure in place: amino acids by their rule tables,\n"
           "every other residue (ligands, cofactors, nucleotides, ions) from bonds and\n"
           "bond orders perceived from interatomic distances. New ligand hydrogens are\n"
           "named H1, H2, ... skipping names the residue already uses.\n\n"
           "Args:\n    pdb: The structure (first model is changed).\n"
           "    include_water: Also add two hydrogens to each water without any.\n\n"
           "Returns:\n    (n_added, n_skipped)",
    .params = {"pdb", "include_water"},
    .n_required = 1,
    .body = &place_general_hydrogens};
constexpr Fn kReconstruct{
    .name = "reconstruct_fragments",
    .doc = "reconstruct_fragments(pdb)\n--\n\n"
           "Rebuild the atoms that standard amino acids lack (heavy atoms and\n"
           "hydrogens) from the built-in residue templates, in place. A residue needs\n"
           "at least three of its template atoms.\n\n"
           "Returns:\n    int: The number of atoms added, hydrogens included.",
    .params = {"pdb"},
    .n_required = 1,
    .body = &reconstruct_fragments};
constexpr Fn kCollapseAltlocs{
    .name = "collapse_altlocs",
    .doc = "collapse_altlocs(pdb, by_occupancy=True)\n--\n\n"
           "Keep one conformer per residue in every model and clear its alternative\n"
           "location, in place.\n\n"
           "Args:\n    pdb: The structure.\n"
           "    by_occupancy: Keep the conformer with the highest mean occupancy (ties\n"
           "        go to the later one); False keeps the first conformer.\n\n"
           "Returns:\n    int: The number of residues changed.",
    .params = {"pdb", "by_occupancy"},
    .n_required = 1,
    .body = &collapse_altlocs};
constexpr Fn kSelectModel{
    .name = "select_model",
    .doc = "select_model(pdb, index=0)\n--\n\n"
           "Keep only the model at the 0-based index, in place. Nothing changes for a\n"
           "structure with fewer than two models or an index past the last model.\n\n"
           "Returns:\n    bool: Whether the structure was changed.",
    .params = {"pdb", "index"},
    .n_required = 1,
    .body = &select_model};
// `structures` may list the same object more than once. That object is then worked on repeatedly,
// as change_all_or_none describes.
constexpr Fn kBatchPlacePeptide{
    .name = "batch_place_peptide_hydrogens",
    .doc = "batch_place_peptide_hydrogens(structures, n_threads=None)\n--\n\n"
           "place_peptide_hydrogens on many structures in parallel, in place.\n\n"
           "Args:\n    structures: List of PyPDB objects.\n"
           "    n_threads: Number of threads. None/0/negative = all cores.\n\n"
           "Returns:\n    List of (n_added, n_skipped) tuples, in input order.",
    .params = {"structures", "n_threads"},
    .n_required = 1,
    .body = &batch_place_peptide_hydrogens};

constexpr Fn kBatchPrepare{
    .name = "batch_prepare",
    .doc = "batch_prepare(structures, reconstruct=True, hydrogens=\"all\", include_water=False, "
           "minimize=True, minimize_method=\"lbfgs\", minimize_steps=500, gradient_tolerance=1.0, "
           "n_threads=None, strip_hydrogens=True, ff=\"charmm19_eef1\", constrain_heavy=True)\n--\n\n"
           "Prepare structures for a force field, in place, in parallel: strip hydrogens,\n"
           "rebuild missing atoms from residue templates, place hydrogens, minimise\n"
           "(heavy atoms frozen by default) and check the result.\n\n"
           "Args:\n    structures: List of PyPDB objects; each ends up holding its prepared structure.\n"
           "    reconstruct: Rebuild missing atoms of standard amino acids.\n"
           "    hydrogens: 'all', 'backbone', 'general' or 'none'.\n"
           "    include_water: Protonate waters too (the 'general' mode only).\n"
           "    minimize: Minimise after protonation.\n"
           "    minimize_method: 'lbfgs' ('l-bfgs'), 'cg' ('conjugate_gradient') or 'sd'\n"
           "        ('steepest_descent').\n"
           "    minimize_steps: Step limit of the minimiser.\n"
           "    gradient_tolerance: Convergence threshold in kcal/mol/A.\n"
           "    n_threads: Number of threads. None/0/negative = all cores.\n"
           "    strip_hydrogens: Remove the input's hydrogens first.\n"
           "    ff: 'charmm19_eef1' (aliases 'charmm', 'charmm19') or 'amber96' ('amber').\n"
           "    constrain_heavy: Freeze heavy atoms; None freezes them for AMBER96 only.\n\n"
           "Returns:\n    List of report dicts, in input order.",
    .params = {"structures", "reconstruct", "hydrogens", "include_water", "minimize",
               "minimize_method", "minimize_steps", "gradient_tolerance", "n_threads",
               "strip_hydrogens", "ff", "constrain_heavy"},
    .n_required = 1,
    .body = &batch_prepare};

}  // namespace

// Adds the ten functions to the module in table order.
void init_py_add_hydrogens(PyObject* module) {
    add_function<kPlacePeptide>(module);
    add_function<kPlacePeptideWithCoords>(module);
    add_function<kPlaceSidechain>(module);
    add_function<kPlaceAll>(module);
    add_function<kPlaceGeneral>(module);
    add_function<kReconstruct>(module);
    add_function<kCollapseAltlocs>(module);
    add_function<kSelectModel>(module);
    add_function<kBatchPlacePeptide>(module);
    add_function<kBatchPrepare>(module);
}

}  // namespace cc
