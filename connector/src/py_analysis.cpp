// Module py_analysis: CA coordinates, distance and contact maps, backbone dihedrals, centroid
// and radius of gyration of one structure, of lists of structures and of lists of files.
#include "brelix/read.hpp"
#include "core/analysis.hpp"
#include "modules.hpp"
#include "np.hpp"
#include "parallel.hpp"
#include "pdb_object.hpp"

namespace cc {

namespace {

using core::Point;

// Moves v into a 1-D array whose length is v.size().
Ref f64_vector(std::vector<double>&& v) {
    const auto n = static_cast<npy_intp>(v.size());
    return array_from(std::move(v), {n});
}

// Flattens the points row-major, so point k's values land at flat[3k..3k+2]. For example, two
// points give 6 doubles shaped (2, 3).
Ref points_array(const std::vector<Point>& points) {
    std::vector<double> flat;
    flat.reserve(points.size() * 3);
    for (const Point& p : points) flat.insert(flat.end(), p.begin(), p.end());
    return array_from(std::move(flat), {static_cast<npy_intp>(points.size()), 3});
}

// d must already hold n*n values in row-major order, because the array takes shape (n, n) from n
// alone.
Ref square_f64(std::vector<double>&& d, std::size_t n) {
    return array_from(std::move(d), {static_cast<npy_intp>(n), static_cast<npy_intp>(n)});
}

// Same as square_f64, but the uint8 flags become a boolean array.
Ref square_bool(std::vector<std::uint8_t>&& m, std::size_t n) {
    return bool_array_from(std::move(m), {static_cast<npy_intp>(n), static_cast<npy_intp>(n)});
}

// The tuple order is always phi, psi, omega.
Ref dihedral_tuple(core::Dihedrals&& d) {
    return tuple(f64_vector(std::move(d.phi)), f64_vector(std::move(d.psi)),
                 f64_vector(std::move(d.omega)));
}

// A NaN or negative cutoff would silently give an all-false map.
double cutoff_arg(Call& c, int i) { return c.non_negative_f64(i); }

// ---------------------------------------------------------------------------------------
// One structure

PyObject* extract_ca_coords(Call& c) {
    // pdb stays referenced until the function returns, which keeps pdb.pdb() valid while the
    // coordinates are collected.
    PdbRef pdb = pdb_arg(c, 0);
    return points_array(core::collect_ca_coords(pdb.pdb())).release();
}

// An n x n float64 array made by NumPy (whose allocator backs large arrays with huge pages,
// which matters for a matrix of hundreds of MB) and filled by fill(double*) without the
// interpreter lock.
template <class F>
Ref square_f64_filled(std::size_t n, F&& fill) {
    // With n = 0 the result is an empty 0x0 array, and fill still runs on it.
    npy_intp dims[2] = {static_cast<npy_intp>(n), static_cast<npy_intp>(n)};
    // PyArray_SimpleNew leaves the buffer uninitialised, so fill must write all n*n entries.
    Ref arr = check(PyArray_SimpleNew(2, dims, NPY_FLOAT64));
    double* data = static_cast<double*>(PyArray_DATA(reinterpret_cast<PyArrayObject*>(arr.get())));
    // The lock is released only around fill. The array is allocated and returned with the lock
    // held.
    nogil([&] { fill(data); });
    return arr;
}

PyObject* ca_distance_matrix(Call& c) {
    PdbRef pdb = pdb_arg(c, 0);
    const std::vector<Point> ca = core::collect_ca_coords(pdb.pdb());
    // Distances are written straight into NumPy's buffer, with no intermediate vector. For
    // example, 300 CA atoms give 90000 doubles, about 720 KB.
    return square_f64_filled(ca.size(), [&](double* out) {
               core::pairwise_distance_matrix(ca, out);
           }).release();
}

PyObject* ca_contact_map(Call& c) {
    PdbRef pdb = pdb_arg(c, 0);
    // The cutoff is validated before any extraction, so a bad cutoff raises before work is done.
    const double cutoff = cutoff_arg(c, 1);
    const std::vector<Point> ca = core::collect_ca_coords(pdb.pdb());
    // Distances are computed without the lock; thresholding into flags then runs with the lock
    // held.
    const std::vector<double> d = nogil([&] { return core::pairwise_distance_matrix(ca); });
    return square_bool(core::contact_map_from_distances(d, cutoff), ca.size()).release();
}

PyObject* backbone_dihedrals(Call& c) {
    PdbRef pdb = pdb_arg(c, 0);
    // The trace is taken under the lock because it reads the structure. The angles only read the
    // trace, so they run without the lock.
    const core::BackboneTrace trace = core::collect_backbone_triplets(pdb.pdb());
    core::Dihedrals d = nogil([&] { return core::phi_psi_omega(trace.triplets, trace.breaks); });
    return dihedral_tuple(std::move(d)).release();
}

PyObject* centroid(Call& c) {
    PdbRef pdb = pdb_arg(c, 0);
    const Point m = core::compute_centroid(core::collect_atom_positions(pdb.pdb()));
    // The three components are copied into a vector to give a length-3 array.
    return f64_vector({m[0], m[1], m[2]}).release();
}

// An atom so far out that its squared deviation overflows would make the radius infinite.
std::optional<std::string> far_atom_refusal(const brelix::PDB& pdb,
                                            const std::vector<Point>& positions) {
    // Returns nothing when no atom is flagged. Otherwise it returns a message naming the atom's
    // serial, its coordinate and the kMaxGyrationCoordinate limit.
    const std::optional<core::FarAtom> f = core::first_far_atom(pdb, positions);
    if (!f) return std::nullopt;
    return core::far_coordinate_message("atom serial " + std::to_string(f->serial), f->far,
                                        core::kMaxGyrationCoordinate,
                                        "the squared deviations of the radius of gyration stay finite numbers");
}

PyObject* radius_of_gyration(Call& c) {
    PdbRef pdb = pdb_arg(c, 0);
    const std::vector<Point> positions = core::collect_atom_positions(pdb.pdb());
    // The check runs before computing, so a refused structure raises and yields no value.
    if (auto refusal = far_atom_refusal(pdb.pdb(), positions)) raise_value(*refusal);
    return to_py(core::compute_radius_of_gyration(positions)).release();
}

// The order of params fixes the argument indexes that the bodies read, such as
// c.non_negative_f64(1) for cutoff.
constexpr Fn kExtractCa{.name = "extract_ca_coords",
                        .doc = "extract_ca_coords(pdb)\n--\n\n"
                               "Extract CA coordinates from a structure as Mx3 numpy array.",
                        .params = {"pdb"},
                        .n_required = 1,
                        .body = &extract_ca_coords};
constexpr Fn kCaDistance{.name = "ca_distance_matrix",
                         .doc = "ca_distance_matrix(pdb)\n--\n\n"
                                "Compute CA-CA distance matrix as NxN numpy array.",
                         .params = {"pdb"},
                         .n_required = 1,
                         .body = &ca_distance_matrix};
constexpr Fn kCaContact{.name = "ca_contact_map",
                        .doc = "ca_contact_map(pdb, cutoff)\n--\n\n"
                               "Compute CA-CA contact map as NxN boolean numpy array.",
                        .params = {"pdb", "cutoff"},
                        .n_required = 2,
                        .body = &ca_contact_map};
constexpr Fn kDihedrals{.name = "backbone_dihedrals",
                        .doc = "backbone_dihedrals(pdb)\n--\n\n"
                               "Compute backbone phi/psi/omega angles.\n"
                               "Returns tuple of (phi, psi, omega) as 1D numpy arrays. NaN for "
                               "undefined.",
                        .params = {"pdb"},
                        .n_required = 1,
                        .body = &backbone_dihedrals};
constexpr Fn kCentroid{.name = "centroid",
                       .doc = "centroid(pdb)\n--\n\n"
                              "Compute centroid of all atom coordinates (first model, primary "
                              "conformer).",
                       .params = {"pdb"},
                       .n_required = 1,
                       .body = &centroid};
constexpr Fn kRg{.name = "radius_of_gyration",
                 .doc = "radius_of_gyration(pdb)\n--\n\n"
                        "Compute radius of gyration (first model, primary conformer).",
                 .params = {"pdb"},
                 .n_required = 1,
                 .body = &radius_of_gyration};

// ---------------------------------------------------------------------------------------
// Lists of structures

// Per-item steps: shared access only while the copy is made.
std::vector<Point> batch_item_ca_coords(PyObject* item) {
    // take holds the item only for the duration of the copy. The returned points are owned data
    // that pool tasks can read without the lock.
    PdbRef ref = PdbRef::take(item);
    return core::collect_ca_coords(ref.pdb());
}
core::BackboneTrace batch_item_backbone_atoms(PyObject* item) {
    PdbRef ref = PdbRef::take(item);
    return core::collect_backbone_triplets(ref.pdb());
}

PyObject* batch_extract_ca(Call& c) {
    PyObject* list = c.list(0);
    (void)c.n_threads(1);  // validated, otherwise without effect
    // Only extraction happens here, item by item with the lock held; no pool is used.
    auto points = walk_list(list, &batch_item_ca_coords);
    std::vector<Ref> arrays;
    arrays.reserve(points.size());
    for (const auto& p : points) arrays.push_back(points_array(p));
    return list_of(std::move(arrays)).release();
}

PyObject* batch_distance_matrices(Call& c) {
    PyObject* list = c.list(0);
    const std::size_t n_threads = c.n_threads(1);
    auto points = walk_list(list, &batch_item_ca_coords);
    // Tasks only read points. The loop below pairs mats[i] with points[i].size(), so each matrix
    // gets its own structure's CA count as side length.
    auto mats = pool_map(n_threads, points.size(),
                         [&](std::size_t i) { return core::pairwise_distance_matrix(points[i]); });
    std::vector<Ref> arrays;
    arrays.reserve(mats.size());
    for (std::size_t i = 0; i < mats.size(); ++i)
        arrays.push_back(square_f64(std::move(mats[i]), points[i].size()));
    return list_of(std::move(arrays)).release();
}

PyObject* batch_contact_maps(Call& c) {
    PyObject* list = c.list(0);
    // The cutoff sits at index 1, which shifts n_threads to index 2.
    const double cutoff = cutoff_arg(c, 1);
    const std::size_t n_threads = c.n_threads(2);
    auto points = walk_list(list, &batch_item_ca_coords);
    auto maps = pool_map(n_threads, points.size(), [&](std::size_t i) {
        // Each task builds a distance matrix, thresholds it and discards it; only the flags are
        // kept.
        return core::contact_map_from_distances(core::pairwise_distance_matrix(points[i]), cutoff);
    });
    std::vector<Ref> arrays;
    arrays.reserve(maps.size());
    for (std::size_t i = 0; i < maps.size(); ++i)
        arrays.push_back(square_bool(std::move(maps[i]), points[i].size()));
    return list_of(std::move(arrays)).release();
}

PyObject* batch_dihedrals(Call& c) {
    PyObject* list = c.list(0);
    const std::size_t n_threads = c.n_threads(1);
    // Backbone traces are extracted under the lock. Only phi_psi_omega runs in the pool.
    auto traces = walk_list(list, &batch_item_backbone_atoms);
    auto angles = pool_map(n_threads, traces.size(), [&](std::size_t i) {
        return core::phi_psi_omega(traces[i].triplets, traces[i].breaks);
    });
    std::vector<Ref> tuples;
    tuples.reserve(angles.size());
    for (auto& d : angles) tuples.push_back(dihedral_tuple(std::move(d)));
    return list_of(std::move(tuples)).release();
}

PyObject* batch_radius_of_gyration(Call& c) {
    PyObject* list = c.list(0);
    const std::size_t n_threads = c.n_threads(1);
    // index advances only after an item passes the check, and a refusal raises at once, so it
    // equals the failing item's list position. For example, a refused third structure raises
    // "structure 2: ...".
    std::size_t index = 0;
    auto points = walk_list(list, [&index](PyObject* item) {
        PdbRef ref = PdbRef::take(item);
        std::vector<Point> positions = core::collect_atom_positions(ref.pdb());
        if (auto refusal = far_atom_refusal(ref.pdb(), positions))
            raise_value("structure " + std::to_string(index) + ": " + *refusal);
        ++index;
        return positions;
    });
    // Every refusal has been raised before the pool starts, so the pool only sees structures that
    // passed the far-atom check.
    auto rg = pool_map(n_threads, points.size(), [&](std::size_t i) {
        return core::compute_radius_of_gyration(points[i]);
    });
    // The result is a 1-D array with one radius per structure, in list order.
    return f64_vector(std::move(rg)).release();
}

constexpr Fn kBatchExtractCa{
    .name = "batch_extract_ca",
    .doc = "batch_extract_ca(structures, n_threads=None)\n--\n\n"
           "Batch extract CA coordinates from many structures in parallel.",
    .params = {"structures", "n_threads"},
    .n_required = 1,
    .body = &batch_extract_ca};
constexpr Fn kBatchDistance{
    .name = "batch_distance_matrices",
    .doc = "batch_distance_matrices(structures, n_threads=None)\n--\n\n"
           "Batch compute CA-CA distance matrices in parallel.\n\n"
           "Extraction happens on main thread; O(n^2) distance computation is parallelized.",
    .params = {"structures", "n_threads"},
    .n_required = 1,
    .body = &batch_distance_matrices};
constexpr Fn kBatchContact{.name = "batch_contact_maps",
                           .doc = "batch_contact_maps(structures, cutoff, n_threads=None)\n--\n\n"
                                  "Batch compute CA-CA contact maps in parallel.",
                           .params = {"structures", "cutoff", "n_threads"},
                           .n_required = 2,
                           .body = &batch_contact_maps};
constexpr Fn kBatchDihedrals{.name = "batch_dihedrals",
                             .doc = "batch_dihedrals(structures, n_threads=None)\n--\n\n"
                                    "Batch compute backbone dihedrals in parallel.",
                             .params = {"structures", "n_threads"},
                             .n_required = 1,
                             .body = &batch_dihedrals};
constexpr Fn kBatchRg{.name = "batch_radius_of_gyration",
                      .doc = "batch_radius_of_gyration(structures, n_threads=None)\n--\n\n"
                             "Batch compute radius of gyration in parallel.",
                      .params = {"structures", "n_threads"},
                      .n_required = 1,
                      .body = &batch_radius_of_gyration};

// ---------------------------------------------------------------------------------------
// Lists of files

// The structure, or nothing when the file cannot be read (its errors are dropped).
std::optional<brelix::PDB> read_structure_for_analysis(const std::string& path) {
    // The static options are built once and reused by every call. C++ guarantees thread-safe
    // initialisation, which matters because pool tasks call this function.
    static const auto opts = brelix::ReadOptions::python_defaults(brelix::Format::Auto);
    brelix::ReadResult r = reading_file(path, [&] { return brelix::open_by_extension(path, opts); });
    // Any read failure becomes nullopt, and the error is not reported to the caller.
    if (!brelix::read_ok(r)) return std::nullopt;
    // read_ok has passed, so r holds the ReadSuccess alternative, and its structure is moved out.
    return std::move(std::get<brelix::ReadSuccess>(r).pdb);
}

// Reads every path in the pool and runs f(structure) on the readable ones; the kept results
// come back in input order with their indexes.
template <class F>
auto load_and_map(Call& c, PyObject* list, std::size_t n_threads, F&& f) {
    // Paths are converted to strings under the lock before the pool starts, so tasks touch only
    // std::string.
    std::vector<std::string> paths = walk_list(list, [](PyObject* o) { return batch_item_path(o); });
    // Each task reads one file and applies f to it. R is f's return type, deduced inside the task.
    auto outcomes = pool_map(n_threads, paths.size(), [&](std::size_t i) {
        using R = std::decay_t<decltype(f(std::declval<const brelix::PDB&>(), std::size_t{},
                                          paths[i]))>;
        std::optional<brelix::PDB> pdb = read_structure_for_analysis(paths[i]);
        // An unreadable file yields an empty optional and is skipped, not counted as an error.
        if (!pdb) return std::optional<R>();
        return std::optional<R>(f(*pdb, i, paths[i]));
    });
    using R = typename decltype(outcomes)::value_type::value_type;
    std::vector<std::pair<std::size_t, R>> kept;
    // Original indexes are kept. For example, with three paths and the second unreadable, kept
    // holds entries for 0 and 2.
    for (std::size_t i = 0; i < outcomes.size(); ++i)
        if (outcomes[i]) kept.emplace_back(i, std::move(*outcomes[i]));
    return kept;
}

// The side length n is stored next to the matrix, because the shape is needed after d is moved
// into the array.
struct Square {
    std::size_t n = 0;
    std::vector<double> d;
};
// The contact-map counterpart of Square, holding n beside the uint8 flags.
struct SquareMap {
    std::size_t n = 0;
    std::vector<std::uint8_t> m;
};

PyObject* load_and_extract_ca(Call& c) {
    PyObject* list = c.list(0);
    const std::size_t n_threads = c.n_threads(1);
    auto kept = load_and_map(c, list, n_threads, [](const brelix::PDB& pdb, std::size_t,
                                                    const std::string&) {
        return core::collect_ca_coords(pdb);
    });
    std::vector<Ref> items;
    items.reserve(kept.size());
    // Each item is (input index, Mx3 array), so callers can tell which files were skipped.
    for (auto& [i, pts] : kept) items.push_back(tuple(to_py(i), points_array(pts)));
    return list_of(std::move(items)).release();
}

PyObject* load_and_distance_matrices(Call& c) {
    PyObject* list = c.list(0);
    const std::size_t n_threads = c.n_threads(1);
    auto kept = load_and_map(c, list, n_threads, [](const brelix::PDB& pdb, std::size_t,
                                                    const std::string&) {
        const auto ca = core::collect_ca_coords(pdb);
        // ca.size() is taken as n, the side length used for the array shape later.
        return Square{ca.size(), core::pairwise_distance_matrix(ca)};
    });
    std::vector<Ref> items;
    items.reserve(kept.size());
    for (auto& [i, sq] : kept) items.push_back(tuple(to_py(i), square_f64(std::move(sq.d), sq.n)));
    return list_of(std::move(items)).release();
}

PyObject* load_and_contact_maps(Call& c) {
    PyObject* list = c.list(0);
    const double cutoff = cutoff_arg(c, 1);
    const std::size_t n_threads = c.n_threads(2);
    auto kept = load_and_map(c, list, n_threads, [&](const brelix::PDB& pdb, std::size_t,
                                                     const std::string&) {
        const auto ca = core::collect_ca_coords(pdb);
        // The distance matrix is a temporary; only the thresholded flags are stored.
        return SquareMap{ca.size(), core::contact_map_from_distances(
                                        core::pairwise_distance_matrix(ca), cutoff)};
    });
    std::vector<Ref> items;
    items.reserve(kept.size());
    for (auto& [i, sq] : kept)
        items.push_back(tuple(to_py(i), square_bool(std::move(sq.m), sq.n)));
    return list_of(std::move(items)).release();
}

PyObject* load_and_dihedrals(Call& c) {
    PyObject* list = c.list(0);
    const std::size_t n_threads = c.n_threads(1);
    auto kept = load_and_map(c, list, n_threads, [](const brelix::PDB& pdb, std::size_t,
                                                    const std::string&) {
        const core::BackboneTrace t = core::collect_backbone_triplets(pdb);
        return core::phi_psi_omega(t.triplets, t.breaks);
    });
    std::vector<Ref> items;
    items.reserve(kept.size());
    for (auto& [i, d] : kept)
        items.push_back(tuple(to_py(i), f64_vector(std::move(d.phi)), f64_vector(std::move(d.psi)),
                              f64_vector(std::move(d.omega))));
    return list_of(std::move(items)).release();
}

// Holds everything one pool task computes for a file, so the Python dicts can be built afterwards
// with the lock held.
struct AnalysisRecord {
    std::string path;
    std::optional<std::string> refusal;  // why the radius of gyration was not computed
    // The counts stay 0 when the structure has no models.
    std::uint64_t n_atoms = 0, n_chains = 0, n_residues = 0;
    double rg = 0;
    std::vector<Point> ca;
    std::vector<double> distances;
    std::vector<std::uint8_t> contacts;
    core::Dihedrals angles;
};

PyObject* load_and_analyze(Call& c) {
    PyObject* list = c.list(0);
    // The cutoff is optional and defaults to 8.0; a supplied value is validated like the other
    // cutoffs.
    const double cutoff = c.arg(1) ? cutoff_arg(c, 1) : 8.0;
    const std::size_t n_threads = c.n_threads(2);
    auto kept = load_and_map(c, list, n_threads, [&](const brelix::PDB& pdb, std::size_t,
                                                     const std::string& path) {
        AnalysisRecord r;
        r.path = path;
        r.ca = core::collect_ca_coords(pdb);
        r.distances = core::pairwise_distance_matrix(r.ca);
        r.contacts = core::contact_map_from_distances(r.distances, cutoff);
        const core::BackboneTrace t = core::collect_backbone_triplets(pdb);
        r.angles = core::phi_psi_omega(t.triplets, t.breaks);
        // The counts come from the first model only; n_atoms uses primary_atom_count.
        if (!pdb.models.empty()) {
            const brelix::Model& m = pdb.models.front();
            r.n_atoms = brelix::primary_atom_count(m);
            r.n_chains = m.chains.size();
            // n_residues sums the residue counts of every chain in that model.
            for (const brelix::Chain& ch : m.chains) r.n_residues += ch.residues.size();
        }
        const std::vector<Point> positions = core::collect_atom_positions(pdb);
        // Inside a pool task the refusal is recorded rather than raised, and rg stays 0 for that
        // record.
        r.refusal = far_atom_refusal(pdb, positions);
        if (!r.refusal) r.rg = core::compute_radius_of_gyration(positions);
        return r;
    });
    // After the pool finishes, the first refused record in input order raises with its path,
    // failing the whole call. Unreadable files, by contrast, were only skipped.
    for (const auto& [i, r] : kept)
        if (r.refusal) raise_value(r.path + ": " + *r.refusal);
    std::vector<Ref> dicts;
    dicts.reserve(kept.size());
    for (auto& [i, r] : kept) {
        Ref d = check(PyDict_New());
        // n_ca is the side length of both square matrices, and the row count of ca_coords.
        const std::size_t n_ca = r.ca.size();
        dict_set(d.get(), "index", to_py(i));
        dict_set(d.get(), "path", to_py(r.path));
        dict_set(d.get(), "n_atoms", to_py(r.n_atoms));
        dict_set(d.get(), "n_chains", to_py(r.n_chains));
        dict_set(d.get(), "n_residues", to_py(r.n_residues));
        dict_set(d.get(), "n_ca", to_py(n_ca));
        dict_set(d.get(), "rg", to_py(r.rg));
        dict_set(d.get(), "ca_coords", points_array(r.ca));
        // distances and contacts are moved into their arrays. r is not read again afterwards.
        dict_set(d.get(), "distance_matrix", square_f64(std::move(r.distances), n_ca));
        dict_set(d.get(), "contact_map", square_bool(std::move(r.contacts), n_ca));
        dict_set(d.get(), "phi", f64_vector(std::move(r.angles.phi)));
        dict_set(d.get(), "psi", f64_vector(std::move(r.angles.psi)));
        dict_set(d.get(), "omega", f64_vector(std::move(r.angles.omega)));
        dicts.push_back(std::move(d));
    }
    return list_of(std::move(dicts)).release();
}

// Each load_and_* descriptor takes a list of file paths, not structures. The results leave out
// files that could not be read.
constexpr Fn kLoadExtractCa{
    .name = "load_and_extract_ca",
    .doc = "load_and_extract_ca(paths, n_threads=None)\n--\n\n"
           "Load files + extract CA coordinates in one parallel call.\n"
           "The whole pipeline (file reading, parsing, CA extraction) runs in the worker pool.\n\n"
           "Returns list of (index, Mx3 array) for files that loaded successfully.",
    .params = {"paths", "n_threads"},
    .n_required = 1,
    .body = &load_and_extract_ca};
constexpr Fn kLoadDistance{
    .name = "load_and_distance_matrices",
    .doc = "load_and_distance_matrices(paths, n_threads=None)\n--\n\n"
           "Load files + compute CA distance matrices in one parallel call.",
    .params = {"paths", "n_threads"},
    .n_required = 1,
    .body = &load_and_distance_matrices};
constexpr Fn kLoadContact{.name = "load_and_contact_maps",
                          .doc = "load_and_contact_maps(paths, cutoff, n_threads=None)\n--\n\n"
                                 "Load files + compute contact maps in one parallel call.",
                          .params = {"paths", "cutoff", "n_threads"},
                          .n_required = 2,
                          .body = &load_and_contact_maps};
constexpr Fn kLoadDihedrals{.name = "load_and_dihedrals",
                            .doc = "load_and_dihedrals(paths, n_threads=None)\n--\n\n"
                                   "Load files + compute backbone dihedrals in one parallel call.",
                            .params = {"paths", "n_threads"},
                            .n_required = 1,
                            .body = &load_and_dihedrals};
// n_required = 1 leaves cutoff optional here, unlike load_and_contact_maps, where it is required.
constexpr Fn kLoadAnalyze{
    .name = "load_and_analyze",
    .doc = "load_and_analyze(paths, cutoff=8.0, n_threads=None)\n--\n\n"
           "Load files + compute everything: CA coords, distance matrix, contact map,\n"
           "dihedrals, Rg \u2014 all in one parallel call. Zero GIL.\n\n"
           "Returns list of dicts with all results for each successfully loaded structure.",
    .params = {"paths", "cutoff", "n_threads"},
    .n_required = 1,
    .body = &load_and_analyze};

}  // namespace

void init_py_analysis(PyObject* module) {
    // Registers the single-structure, list and file-list functions in that order.
    add_function<kExtractCa>(module);
    add_function<kCaDistance>(module);
    add_function<kCaContact>(module);
    add_function<kDihedrals>(module);
    add_function<kCentroid>(module);
    add_function<kRg>(module);
    add_function<kBatchExtractCa>(module);
    add_function<kBatchDistance>(module);
    add_function<kBatchContact>(module);
    add_function<kBatchDihedrals>(module);
    add_function<kBatchRg>(module);
    add_function<kLoadExtractCa>(module);
    add_function<kLoadDistance>(module);
    add_function<kLoadContact>(module);
    add_function<kLoadDihedrals>(module);
    add_function<kLoadAnalyze>(module);
}

}  // namespace cc
