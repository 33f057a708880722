// Module py_sasa: solvent-accessible surface areas of one structure, of lists of structures
// and of lists of files.
#include <cmath>
#include <cstdio>

#include "brelix/read.hpp"
#include "core/sasa.hpp"
#include "modules.hpp"
#include "np.hpp"
#include "parallel.hpp"
#include "pdb_object.hpp"

namespace cc {

namespace {

// The arguments every function of the module shares, checked in the documented order.
struct SasaArgs {
    // Defaults match the Python-level defaults, but check_args always fills all three fields, so
    // these values only matter for a default-constructed SasaArgs.
    double probe = 1.4;
    std::size_t n_points = 960;
    core::RadiiSet radii = core::RadiiSet::Bondi;
};

// Used when the radii argument at position i is absent, in which case the name is "bondi"; any
// given value goes through c.str, and the name is checked later by check_args.
std::string radii_arg(Call& c, int i) { return c.arg(i) ? c.str(i) : std::string("bondi"); }

// Each atom's area is at most 4 pi (r + probe)^2. Up to this probe that stays below 1e202 A^2,
// so the areas, and their sums over any number of atoms a structure can hold, are finite. From
// about 4e153 a single area overflows, and the sum over a few hundred atoms from 1e153.
constexpr double kMaxProbe = 1e100;

// Checks the converted arguments, in the documented order.
SasaArgs check_args(double probe, std::size_t n_points, const std::string& radii) {
    // The checks run in a fixed order: n_points, then the radii name, then the probe's sign and
    // finiteness, then its upper bound. A call with n_points=0 and an unknown radii name therefore
    // reports n_points.
    if (n_points == 0) raise_value("n_points must be > 0");
    auto set = core::parse_radii_set(radii);
    // An empty optional from parse_radii_set means the name matched no known set.
    if (!set) raise_value("Unknown radii set '" + radii + "'. Use 'bondi' or 'protor'.");
    // A non-finite probe would poison every area and the neighbour grid; a negative one shrinks
    // every sphere and can turn radii negative.
    require_non_negative(probe, "probe");
    // The bound is inclusive: probe=1e100 passes, and 2e100 raises.
    if (probe > kMaxProbe) {
        // snprintf cuts the message at the 192-byte buffer instead of writing past it; the two %g
        // fields are short.
        char buf[192];
        std::snprintf(buf, sizeof buf,
                      "probe must be at most %g A, where the areas 4*pi*(radius + probe)^2 and their sums stay "
                      "finite numbers, got %g",
                      kMaxProbe, probe);
        raise_value(buf);
    }
    return SasaArgs{probe, n_points, *set};
}

// Builds a one-dimensional float64 array whose length is the vector's size; the vector is moved
// in.
Ref f64_array(std::vector<double>&& v) {
    const auto n = static_cast<npy_intp>(v.size());
    return array_from(std::move(v), {n});
}

// ---------------------------------------------------------------------------------------
// One structure

enum class Kind { Atom, Residue, Relative, Total };

// All four kinds first compute per-atom areas. Atom returns them as they are and Total sums them;
// Residue and Relative go on to per-residue sums, and Relative passes those sums to
// relative_sasa_values. K is fixed at compile time, so each registered function holds only its own
// branch.
template <Kind K>
PyObject* single(Call& c) {
    // Argument positions follow the params list of the Fn entries below: 0 pdb, 1 probe, 2
    // n_points, 3 radii.
    PdbRef pdb = pdb_arg(c, 0);
    const double probe = c.f64(1, 1.4);
    const std::size_t n_points = c.usize(2, 960);
    const std::string radii = radii_arg(c, 3);
    // Every argument is converted before any is checked, so a wrong type is reported before a bad
    // value.
    const SasaArgs a = check_args(probe, n_points, radii);
    std::vector<double> areas;
    // Only the per-atom computation runs with the interpreter lock released. areas is captured by
    // reference and filled inside the pool task.
    nogil([&] {
        run_in_default_pool(
            [&] { areas = core::structure_atom_sasa(pdb.pdb(), a.n_points, a.radii, a.probe); });
    });
    // Atom and Total return here, so they never build residue sums; residue sums and relative
    // values are computed after the lock is held again.
    if constexpr (K == Kind::Atom) return f64_array(std::move(areas)).release();
    if constexpr (K == Kind::Total) return to_py(core::sum_areas(areas)).release();
    std::vector<double> residues = core::residue_sasa_sums(pdb.pdb(), areas);
    if constexpr (K == Kind::Residue) return f64_array(std::move(residues)).release();
    return f64_array(core::relative_sasa_values(pdb.pdb(), residues)).release();
}

// params must list the names in the same order as the indices single reads. The
// "name(...)\n--\n\n" prefix of each doc is CPython's text-signature form, which inspect reads as
// the signature.
constexpr Fn kAtomSasa{
    .name = "atom_sasa",
    .doc = "atom_sasa(pdb, probe=1.4, n_points=960, radii=\"bondi\")\n--\n\n"
           "Compute per-atom SASA for a structure.\n\nArgs:\n    pdb: Structure to analyze.\n"
           "    probe: Probe radius in Angstroms (default 1.4 for water).\n"
           "    n_points: Test points per sphere (default 960).\n\nReturns:\n"
           "    1D numpy array of per-atom SASA in Angstroms\u00b2.",
    .params = {"pdb", "probe", "n_points", "radii"},
    .n_required = 1,
    .body = &single<Kind::Atom>};
constexpr Fn kResidueSasa{
    .name = "residue_sasa",
    .doc = "residue_sasa(pdb, probe=1.4, n_points=960, radii=\"bondi\")\n--\n\n"
           "Compute per-residue SASA for a structure.\n\nReturns:\n"
           "    1D numpy array of per-residue SASA in Angstroms\u00b2.",
    .params = {"pdb", "probe", "n_points", "radii"},
    .n_required = 1,
    .body = &single<Kind::Residue>};
constexpr Fn kRelativeSasa{
    .name = "relative_sasa",
    .doc = "relative_sasa(pdb, probe=1.4, n_points=960, radii=\"bondi\")\n--\n\n"
           "Compute relative solvent accessibility (RSA) per residue.\n\n"
           "RSA = residue_sasa / max_sasa_for_residue_type.\n"
           "Values > 0.25 are typically considered \"exposed\".\n\nReturns:\n"
           "    1D numpy array of RSA values (0.0 to ~1.0+). NaN for unknown residue types.",
    .params = {"pdb", "probe", "n_points", "radii"},
    .n_required = 1,
    .body = &single<Kind::Relative>};
constexpr Fn kTotalSasa{.name = "total_sasa",
                        .doc = "total_sasa(pdb, probe=1.4, n_points=960, radii=\"bondi\")\n--\n\n"
                               "Total SASA of a structure.",
                        .params = {"pdb", "probe", "n_points", "radii"},
                        .n_required = 1,
                        .body = &single<Kind::Total>};

// ---------------------------------------------------------------------------------------
// Lists of structures

core::SasaInput batch_item_sasa_atoms(PyObject* item, core::RadiiSet radii) {
    // The reference lasts only for this call: the returned SasaInput holds just positions and
    // radii.
    PdbRef ref = PdbRef::take(item);
    return core::collect_sasa_atoms(ref.pdb(), radii);
}

// In the batch functions n_threads takes position 3, which moves radii to position 4, unlike
// single.
template <Kind K>
PyObject* batch(Call& c) {
    PyObject* list = c.list(0);
    const double probe = c.f64(1, 1.4);
    const std::size_t n_points = c.usize(2, 960);
    const std::optional<std::int32_t> n_threads = c.opt_i32(3);
    const std::string radii = radii_arg(c, 4);
    const SasaArgs a = check_args(probe, n_points, radii);
    // Total needs only coordinates and radii, so it collects them while walking the list. The
    // workers then run Shrake–Rupley on plain vectors and never touch a structure.
    if constexpr (K == Kind::Total) {
        auto inputs = walk_list(list, [&](PyObject* item) {
            return batch_item_sasa_atoms(item, a.radii);
        });
        const std::size_t threads = auto_thread_count(n_threads);
        // pool_map returns results in index order, so totals[i] belongs to the i-th list item.
        std::vector<double> totals = pool_map(threads, inputs.size(), [&](std::size_t i) {
            return core::sum_areas(core::shrake_rupley_sasa(inputs[i].positions, inputs[i].radii,
                                                            a.n_points, a.probe));
        });
        return f64_array(std::move(totals)).release();
    } else {
        // The other kinds keep a reference to each structure for the whole call, because the
        // workers also need it for residue sums and relative values.
        auto refs = walk_list(list, [](PyObject* item) { return batch_item_structure_ref(item); });
        const std::size_t threads = auto_thread_count(n_threads);
        auto results = pool_map(threads, refs.size(), [&](std::size_t i) {
            const brelix::PDB& pdb = refs[i].pdb();
            const core::SasaInput in = core::collect_sasa_atoms(pdb, a.radii);
            std::vector<double> areas =
                core::shrake_rupley_sasa(in.positions, in.radii, a.n_points, a.probe);
            // Every branch returns std::vector<double>, which keeps the lambda's return type the
            // same for all kinds.
            if constexpr (K == Kind::Atom) return areas;
            std::vector<double> residues = core::residue_sasa_sums(pdb, areas);
            if constexpr (K == Kind::Residue) return residues;
            return core::relative_sasa_values(pdb, residues);
        });
        // The arrays are built one at a time after all workers finish, in input order.
        std::vector<Ref> arrays;
        arrays.reserve(results.size());
        for (auto& r : results) arrays.push_back(f64_array(std::move(r)));
        return list_of(std::move(arrays)).release();
    }
}

// The name's literal and the shared signature text join by adjacent string literal concatenation
// with the doc text that follows.
#define BATCH_SIG(name) \
    name "(structures, probe=1.4, n_points=960, n_threads=None, radii=\"bondi\")\n--\n\n"

constexpr Fn kBatchAtomSasa{
    .name = "batch_atom_sasa",
    .doc = BATCH_SIG("batch_atom_sasa") "Compute per-atom SASA for many structures in parallel.\n\n"
                                        "Returns list of 1D numpy arrays.",
    .params = {"structures", "probe", "n_points", "n_threads", "radii"},
    .n_required = 1,
    .body = &batch<Kind::Atom>};
constexpr Fn kBatchResidueSasa{
    .name = "batch_residue_sasa",
    .doc = BATCH_SIG("batch_residue_sasa")
        "Compute per-residue SASA for many structures in parallel.\n\n"
        "Returns list of 1D numpy arrays, one per structure, each of length\n"
        "equal to that structure's residue count.",
    .params = {"structures", "probe", "n_points", "n_threads", "radii"},
    .n_required = 1,
    .body = &batch<Kind::Residue>};
constexpr Fn kBatchRelativeSasa{
    .name = "batch_relative_sasa",
    .doc = BATCH_SIG("batch_relative_sasa")
        "Compute relative SASA per residue (RSA) for many structures in parallel.\n\n"
        "Returns list of 1D numpy arrays. NaN for non-standard residue types.",
    .params = {"structures", "probe", "n_points", "n_threads", "radii"},
    .n_required = 1,
    .body = &batch<Kind::Relative>};
constexpr Fn kBatchTotalSasa{
    .name = "batch_total_sasa",
    .doc = BATCH_SIG("batch_total_sasa") "Compute total SASA for many structures in parallel.\n\n"
                                         "Returns 1D numpy array of total SASA values.",
    .params = {"structures", "probe", "n_points", "n_threads", "radii"},
    .n_required = 1,
    .body = &batch<Kind::Total>};

// ---------------------------------------------------------------------------------------
// Lists of files

struct FileOutcome {
    // total is meaningful only when error is empty. A failed read keeps total at 0 and error set
    // to the rendered read errors.
    double total = 0;
    std::optional<std::string> error;
};

// Each file is read and measured on a worker. A failed file becomes a failure entry and does not
// stop the others; strict is passed on to build_batch_result.
PyObject* load_and_sasa(Call& c) {
    PyObject* list = c.list(0);
    const double probe = c.f64(1, 1.4);
    const std::size_t n_points = c.usize(2, 960);
    const std::optional<std::int32_t> n_threads = c.opt_i32(3);
    const std::string radii = radii_arg(c, 4);
    const bool strict = c.boolean(5, false);
    const SasaArgs a = check_args(probe, n_points, radii);
    // Paths are converted to std::string before the workers start, so the workers use only plain
    // strings.
    std::vector<std::string> paths = walk_list(list, [](PyObject* item) {
        return batch_item_path(item);
    });
    const std::size_t threads = auto_thread_count(n_threads);
    // The read options are built once and shared read-only by every worker.
    const auto opts = brelix::ReadOptions::python_defaults(brelix::Format::Auto);
    std::vector<FileOutcome> outcomes = pool_map(threads, paths.size(), [&](std::size_t i) {
        brelix::ReadResult r = reading_file(paths[i], [&] { return brelix::open_by_extension(paths[i], opts); });
        // When the read failed the result holds an ErrorList, which is rendered into the outcome's
        // message.
        if (!brelix::read_ok(r))
            return FileOutcome{0, diagnostics::render_errors(std::get<diagnostics::ErrorList>(r))};
        const brelix::PDB& pdb = std::get<brelix::ReadSuccess>(r).pdb;
        return FileOutcome{
            core::sum_areas(core::structure_atom_sasa(pdb, a.n_points, a.radii, a.probe)),
            std::nullopt};
    });
    std::vector<BatchEntry> entries;
    entries.reserve(outcomes.size());
    // Entries keep input order, one per path; a success carries the total as a Python float.
    for (FileOutcome& o : outcomes)
        entries.push_back(o.error ? BatchEntry::failure(std::move(*o.error))
                                  : BatchEntry::success(to_py(o.total)));
    return build_batch_result(std::move(entries), strict).release();
}

constexpr Fn kLoadAndSasa{
    .name = "load_and_sasa",
    .doc = "load_and_sasa(paths, probe=1.4, n_points=960, n_threads=None, radii=\"bondi\", "
           "strict=False)\n--\n\n"
           "Load files and compute total SASA in one parallel call.\n\n"
           "Returns a `BatchResult` with one item per path (input order); each\n"
           "successful item value is the structure's total SASA (float). A file that\n"
           "fails to load is recorded as a failed item carrying the parse error \u2014\n"
           "failures are no longer silently dropped from the output. Pass\n"
           "`strict=True` to raise on the first failure instead.",
    .params = {"paths", "probe", "n_points", "n_threads", "radii", "strict"},
    .n_required = 1,
    .body = &load_and_sasa};

}  // namespace

// Registers the nine functions, then the batch classes.
void init_py_sasa(PyObject* module) {
    add_function<kAtomSasa>(module);
    add_function<kResidueSasa>(module);
    add_function<kRelativeSasa>(module);
    add_function<kTotalSasa>(module);
    add_function<kBatchAtomSasa>(module);
    add_function<kBatchResidueSasa>(module);
    add_function<kBatchRelativeSasa>(module);
    add_function<kBatchTotalSasa>(module);
    add_function<kLoadAndSasa>(module);
    register_batch_classes(module);
}

}  // namespace cc
