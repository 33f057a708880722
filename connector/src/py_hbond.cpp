// Module py_hbond: backbone (Kabsch-Sander) and geometric hydrogen bonds, per-residue counts.
#include <cstdint>

#include "batch_backbone.hpp"
#include "core/backbone.hpp"
#include "core/hbond.hpp"
#include "modules.hpp"
#include "np.hpp"
#include "parallel.hpp"
#include "pdb_object.hpp"

namespace cc {

namespace {

// Cutoffs are refused unless finite: a NaN one silently finds no bond at all. The distance
// cutoff is compared squared, so a negative one is also refused rather than taken as its
// magnitude.
constexpr double kDefaultEnergyCutoff = -0.5;
// Default donor-acceptor distance limit, in Angstrom, for geometric_hbonds.
constexpr double kDefaultDistCutoff = 3.5;

// The text of the pending Python error (cleared).
std::string take_error_text() {
    // Stealing all three fetched objects releases them on every return path. Each fallback to
    // "unknown error" clears any error raised while building the text, so none is left pending.
    PyObject *type = nullptr, *value = nullptr, *tb = nullptr;
    PyErr_Fetch(&type, &value, &tb);
    Ref t = Ref::steal(type), v = Ref::steal(value), b = Ref::steal(tb);
    if (!v) return "unknown error";
    Ref s = Ref::steal(PyObject_Str(v.get()));
    if (!s) {
        PyErr_Clear();
        return "unknown error";
    }
    const char* u = PyUnicode_AsUTF8(s.get());
    if (!u) {
        PyErr_Clear();
        return "unknown error";
    }
    // The std::string is built here, while s is still alive, because u points into s's own buffer.
    return u;
}

// A flat float64 buffer as an (N, cols) array; a failed reshape is an internal failure whose
// message starts with `what`.
Ref rows_array(std::vector<double>&& flat, npy_intp cols, const char* what) {
    // All values first become a 1-D array, which is then reshaped to (n / cols, cols) in C order.
    // Three bonds of four columns give 12 values and shape (3, 4); no rows give shape (0, cols).
    // Each caller pushes exactly cols values per row, so n divides evenly.
    const auto n = static_cast<npy_intp>(flat.size());
    Ref arr = array_from(std::move(flat), {n});
    npy_intp dims[2] = {n / cols, cols};
    PyArray_Dims shape{dims, 2};
    PyObject* shaped =
        PyArray_Newshape(reinterpret_cast<PyArrayObject*>(arr.get()), &shape, NPY_CORDER);
    // take_error_text clears the Python error, so the failure travels only as this Panic.
    if (!shaped) throw Panic(std::string(what) + ": " + take_error_text());
    return Ref::steal(shaped);
}

// Each bond becomes four doubles in the column order acceptor, donor, energy, distance_on. Indices
// are cast to double so the whole result fits one float64 array.
Ref backbone_rows(const std::vector<core::BackboneHbond>& rows, const char* what) {
    std::vector<double> flat;
    flat.reserve(rows.size() * 4);
    for (const auto& r : rows) {
        flat.push_back(static_cast<double>(r.acceptor));
        flat.push_back(static_cast<double>(r.donor));
        flat.push_back(r.energy);
        flat.push_back(r.distance_on);
    }
    return rows_array(std::move(flat), 4, what);
}

// One uint32 entry per residue count, moved into a 1-D array.
Ref counts_array(std::vector<std::uint32_t>&& counts) {
    const auto n = static_cast<npy_intp>(counts.size());
    return array_from(std::move(counts), {n});
}

// The cutoff must be finite and defaults to kDefaultEnergyCutoff. Backbone extraction and the bond
// search run inside nogil. Only the conversion to NumPy runs with the interpreter lock held.
PyObject* backbone_hbonds(Call& c) {
    PdbRef pdb = pdb_arg(c, 0);
    const double cutoff = c.finite_f64(1, kDefaultEnergyCutoff);
    auto rows = nogil([&] {
        auto residues = core::extract_backbone(*pdb);
        return core::backbone_hbond_list(residues, cutoff);
    });
    return backbone_rows(rows, "reshape to Nx4").release();
}

// The distance cutoff goes through non_negative_f64, unlike the energy cutoffs. Each bond becomes
// three doubles: donor atom index, acceptor atom index, distance.
PyObject* geometric_hbonds(Call& c) {
    PdbRef pdb = pdb_arg(c, 0);
    const double cutoff = c.non_negative_f64(1, kDefaultDistCutoff);
    auto rows = nogil([&] { return core::geometric_hbond_list(*pdb, cutoff); });
    std::vector<double> flat;
    flat.reserve(rows.size() * 3);
    for (const auto& r : rows) {
        flat.push_back(static_cast<double>(r.donor_atom));
        flat.push_back(static_cast<double>(r.acceptor_atom));
        flat.push_back(r.distance);
    }
    return rows_array(std::move(flat), 3, "reshape to Nx3").release();
}

// Same extraction and cutoff as backbone_hbonds, but bonds are reduced to a count per residue.
PyObject* hbond_count_per_residue(Call& c) {
    PdbRef pdb = pdb_arg(c, 0);
    const double cutoff = c.finite_f64(1, kDefaultEnergyCutoff);
    auto counts = nogil([&] {
        auto residues = core::extract_backbone(*pdb);
        return core::residue_hbond_counts(residues, cutoff);
    });
    return counts_array(std::move(counts)).release();
}

// Every list item is turned into a structure reference by walk_list before any worker starts.
// pool_map then runs one task per structure on n_threads workers. The NumPy arrays are built
// afterwards, on the calling thread.
PyObject* batch_hbond_count(Call& c) {
    PyObject* list = c.list(0);
    const double cutoff = c.finite_f64(1, kDefaultEnergyCutoff);
    const std::size_t n_threads = c.n_threads(2);
    // Shared access to every item is held until the call returns.
    auto items = walk_list(list, batch_item_structure_ref);
    auto counts = pool_map(n_threads, items.size(), [&](std::size_t i) {
        auto residues = core::extract_backbone(*items[i]);
        return core::residue_hbond_counts(residues, cutoff);
    });
    std::vector<Ref> out;
    out.reserve(counts.size());
    for (auto& v : counts) out.push_back(counts_array(std::move(v)));
    return list_of(std::move(out)).release();
}

// walk_list prepares each item with batch_item_dssp_backbone before the workers start, so the
// workers only run the bond search. Each result is reshaped to the four columns of
// backbone_hbonds.
PyObject* batch_backbone_hbonds(Call& c) {
    PyObject* list = c.list(0);
    const double cutoff = c.finite_f64(1, kDefaultEnergyCutoff);
    const std::size_t n_threads = c.n_threads(2);
    auto inputs = walk_list(list, batch_item_dssp_backbone);
    auto rows = pool_map(n_threads, inputs.size(), [&](std::size_t i) {
        return core::backbone_hbond_list(inputs[i], cutoff);
    });
    std::vector<Ref> out;
    out.reserve(rows.size());
    for (const auto& r : rows) out.push_back(backbone_rows(r, "reshape"));
    return list_of(std::move(out)).release();
}

// Only the structure is required; the cutoff, and for batch calls the thread count, fall back to
// defaults when omitted.
constexpr Fn kBackboneHbonds{
    .name = "backbone_hbonds",
    .doc = "backbone_hbonds(pdb, energy_cutoff=...)\n--\n\n"
           "Detect backbone hydrogen bonds using the Kabsch-Sander energy criterion.\n\n"
           "Args:\n"
           "    pdb: The structure (first model; amino-acid residues with N, CA, C and O).\n"
           "    energy_cutoff: Bonds have an energy below this value (kcal/mol, default -0.5).\n\n"
           "Returns:\n"
           "    numpy.ndarray: float64 array of shape (N, 4), one row per bond: acceptor\n"
           "    residue index, donor residue index, energy (kcal/mol), O-N distance (Angstrom).\n"
           "    Rows are ordered by acceptor, then donor.",
    .params = {"pdb", "energy_cutoff"},
    .n_required = 1,
    .body = &backbone_hbonds};
constexpr Fn kGeometricHbonds{
    .name = "geometric_hbonds",
    .doc = "geometric_hbonds(pdb, dist_cutoff=3.5)\n--\n\n"
           "Detect geometric hydrogen bonds between polar atoms.\n\n"
           "Donors are N and O atoms, acceptors O and S atoms (by element) of the first\n"
           "model's primary conformers; pairs in one residue are left out.\n\n"
           "Args:\n"
           "    pdb: The structure.\n"
           "    dist_cutoff: Donor-acceptor distance limit in Angstrom (default 3.5).\n\n"
           "Returns:\n"
           "    numpy.ndarray: float64 array of shape (N, 3): donor atom index, acceptor atom\n"
           "    index, distance (Angstrom).",
    .params = {"pdb", "dist_cutoff"},
    .n_required = 1,
    .body = &geometric_hbonds};
constexpr Fn kHbondCountPerResidue{
    .name = "hbond_count_per_residue",
    .doc = "hbond_count_per_residue(pdb, energy_cutoff=...)\n--\n\n"
           "Count backbone H-bonds per residue (how many H-bonds each residue participates in).\n\n"
           "Args:\n"
           "    pdb: The structure.\n"
           "    energy_cutoff: Bonds have an energy below this value (kcal/mol, default -0.5).\n\n"
           "Returns:\n"
           "    numpy.ndarray: uint32 array with one count per backbone residue (amino-acid\n"
           "    residues of the first model with N, CA, C and O), as acceptor or donor.",
    .params = {"pdb", "energy_cutoff"},
    .n_required = 1,
    .body = &hbond_count_per_residue};
constexpr Fn kBatchHbondCount{
    .name = "batch_hbond_count",
    .doc = "batch_hbond_count(structures, energy_cutoff=..., n_threads=None)\n--\n\n"
           "Per-residue H-bond counts for many structures in parallel.\n\n"
           "Args:\n"
           "    structures: A list of PyPDB.\n"
           "    energy_cutoff: Bonds have an energy below this value (kcal/mol, default -0.5).\n"
           "    n_threads: Worker threads; None, 0 or negative for one per logical processor.\n\n"
           "Returns:\n"
           "    list[numpy.ndarray]: one uint32 array per structure, in input order.",
    .params = {"structures", "energy_cutoff", "n_threads"},
    .n_required = 1,
    .body = &batch_hbond_count};
constexpr Fn kBatchBackboneHbonds{
    .name = "batch_backbone_hbonds",
    .doc = "batch_backbone_hbonds(structures, energy_cutoff=..., n_threads=None)\n--\n\n"
           "Batch backbone H-bonds for many structures in parallel.\n\n"
           "Args:\n"
           "    structures: A list of PyPDB.\n"
           "    energy_cutoff: Bonds have an energy below this value (kcal/mol, default -0.5).\n"
           "    n_threads: Worker threads; None, 0 or negative for one per logical processor.\n\n"
           "Returns:\n"
           "    list[numpy.ndarray]: one float64 (N, 4) array per structure, in input order,\n"
           "    with the columns of backbone_hbonds().",
    .params = {"structures", "energy_cutoff", "n_threads"},
    .n_required = 1,
    .body = &batch_backbone_hbonds};

}  // namespace

// Registers all five descriptors on the module.
void init_py_hbond(PyObject* module) {
    add_function<kBackboneHbonds>(module);
    add_function<kGeometricHbonds>(module);
    add_function<kHbondCountPerResidue>(module);
    add_function<kBatchHbondCount>(module);
    add_function<kBatchBackboneHbonds>(module);
}

}  // namespace cc
