// Module py_electrostatics: boundary-element solves of a closed surface with point charges,
// Born energies, and the mesh and charge files.
#include <cmath>

#include "electrostatics/energy.hpp"
#include "electrostatics/files.hpp"
#include "electrostatics/solve.hpp"
#include "modules.hpp"
#include "np.hpp"
#include "parallel.hpp"

namespace cc {

namespace {

using es::Vec3;

// The names follow the DielectricModel field order used below (eps_omega, eps_sigma, eps_inf,
// lambda_). This lets check_dielectric_model report problems with the Python keyword names.
const char* const kPyModelNames[4] = {"eps_omega", "eps_sigma", "eps_inf", "lambda_"};

// Converts argument i to a float64 array view of exactly ndim dimensions. A failed conversion is
// reported through Call::convert.
ArrayView<double> f64_arg(Call& c, int i, int ndim) {
    return c.convert(i, [ndim](PyObject* o) { return array_view<double>(o, ndim); });
}
// Index arrays are always taken as 2-D, since only triangle tables use this.
IndexArrayView index_arg(Call& c, int i) {
    return c.convert(i, [](PyObject* o) { return index_array_view(o, 2); });
}

// Views are read through at() but are still required to be C-contiguous. The message names the
// argument, e.g. "vertices not C-contiguous: ...".
void require_c_contiguous(const ArrayLayout& a, const char* what) {
    if (!a.c_contiguous) raise_value(std::string(what) + " not C-contiguous: " + kNotContiguous);
}

// Imported before each warn_user call. A failed import raises through check, and the returned
// module reference is dropped at once.
void import_warnings_module() { check(PyImport_ImportModule("warnings")); }

// Reads columns 0..2 of each of the shape[0] rows. Callers must already have checked that shape[1]
// is 3.
std::vector<Vec3> points_from(const ArrayView<double>& a) {
    std::vector<Vec3> out(static_cast<std::size_t>(a.shape[0]));
    for (npy_intp i = 0; i < a.shape[0]; ++i) out[static_cast<std::size_t>(i)] = {a.at(i, 0), a.at(i, 1), a.at(i, 2)};
    return out;
}

// Flattens the points row by row into a V×3 float64 array. An empty input gives a 0×3 array.
Ref points_array(const std::vector<Vec3>& pts) {
    std::vector<double> flat;
    flat.reserve(pts.size() * 3);
    for (const Vec3& p : pts) flat.insert(flat.end(), p.begin(), p.end());
    return array_from(std::move(flat), {static_cast<npy_intp>(pts.size()), 3});
}

// Widens the uint32 vertex indices to int64 in an F×3 array, keeping the readers' 0-based
// numbering.
Ref triangles_array(const std::vector<es::Triangle>& tris) {
    std::vector<std::int64_t> flat;
    flat.reserve(tris.size() * 3);
    for (const es::Triangle& t : tris)
        for (std::uint32_t v : t) flat.push_back(v);
    return array_from(std::move(flat), {static_cast<npy_intp>(tris.size()), 3});
}

// Writes two parallel arrays, a Q×3 array of positions and a length-Q array of values. Row i of
// each belongs to charge i, and zero charges give 0×3 and 0-length arrays.
void charges_into(PyObject* dict, const std::vector<es::PointCharge>& charges) {
    std::vector<double> pos, val;
    pos.reserve(charges.size() * 3);
    val.reserve(charges.size());
    for (const es::PointCharge& q : charges) {
        pos.insert(pos.end(), {q.x, q.y, q.z});
        val.push_back(q.q);
    }
    dict_set(dict, "charge_positions", array_from(std::move(pos), {static_cast<npy_intp>(charges.size()), 3}));
    dict_set(dict, "charge_values", array_from(std::move(val), {static_cast<npy_intp>(charges.size())}));
}

template <class T>
T take_file_result(std::variant<T, es::FileError>&& r) {
    if (auto* e = std::get_if<es::FileError>(&r)) {
        switch (e->kind) {
            case es::FileError::Kind::NotFound: raise(PyExc_FileNotFoundError, e->message);
            case es::FileError::Kind::InvalidData: raise_value(e->message);
            case es::FileError::Kind::Other: raise_os(e->message);
        }
    }
    return std::move(std::get<T>(r));
}

// ---------------------------------------------------------------------------------------
// Born energy

PyObject* born_energy_py(Call& c) {
    const double q = c.f64(0);
    const double radius = c.f64(1);
    // The defaults fill the model fields in order: eps_omega 1.0, eps_sigma 78.0, eps_inf 1.8 and
    // lambda_ 20.0.
    es::DielectricModel m{c.f64(2, 1.0), c.f64(3, 78.0), c.f64(4, 1.8), c.f64(5, 20.0)};
    const bool nonlocal = c.boolean(6, false);
    if (!std::isfinite(q)) raise_value("charge must be finite");
    // Written as a negated conjunction so that NaN, which fails both tests, is rejected along with
    // zero, negative and infinite radii.
    if (!(std::isfinite(radius) && radius > 0)) raise_value("radius must be finite and > 0");
    // Allows a drift of 1e-9 from vacuum: 1.0000000001 passes but 1.001 is refused. This check
    // runs before the general model check.
    if (std::fabs(m.eps_omega - 1.0) > 1e-9) raise_value("the Born model assumes a vacuum solute: eps_omega must be 1");
    if (auto e = es::check_dielectric_model(m, kPyModelNames)) raise_value(*e);
    const double energy = es::born_energy(q, radius, m, nonlocal);
    // Extreme radii or charges overflow the closed form; that is no energy to report.
    if (!std::isfinite(energy)) raise_value("Born energy is not finite for these arguments");
    return to_py(energy).release();
}

constexpr Fn kBornEnergy{
    .name = "born_energy_py",
    .doc = "born_energy_py(charge, radius, eps_omega=1.0, eps_sigma=78.0, eps_inf=1.8, lambda_=20.0, "
           "nonlocal_=False)\n--\n\n"
           "Closed-form Born solvation (reaction-field) energy of one ion in a vacuum sphere, kJ/mol.\n\n"
           "The local model gives q\u00b2/R \u00b7 (1/eps_sigma \u2212 1) times the unit prefactor; nonlocal_=True\n"
           "adds the screened short-range solvent response with correlation length lambda_.",
    .params = {"charge", "radius", "eps_omega", "eps_sigma", "eps_inf", "lambda_", "nonlocal_"},
    .n_required = 2,
    .body = &born_energy_py};

// ---------------------------------------------------------------------------------------
// Surface solve

PyObject* solve_surface_py(Call& c) {
    // Positional order: vertices, triangles, charge_positions, charge_values, then the model,
    // solver and quality options at indices 4 to 14.
    ArrayView<double> vertices = f64_arg(c, 0, 2);
    IndexArrayView triangles = index_arg(c, 1);
    ArrayView<double> charge_positions = f64_arg(c, 2, 2);
    ArrayView<double> charge_values = f64_arg(c, 3, 1);
    es::SolveOptions o;
    o.model = {c.f64(4, 1.0), c.f64(5, 78.0), c.f64(6, 1.8), c.f64(7, 20.0)};
    o.nonlocal = c.boolean(8, false);
    o.tol = c.f64(9, 1e-7);
    o.restart = c.usize(10, 200);
    o.max_iter = c.usize(11, 10000);
    o.allow_large = c.boolean(12, false);
    // Quadrature defaults to "fixed" when argument 13 is absent. Any other string is validated
    // further down.
    const std::string quadrature = c.arg(13) ? c.str(13) : std::string("fixed");
    o.allow_low_quality = c.boolean(14, false);

    // Shape checks come before any copying, so a malformed array fails without building a partial
    // mesh.
    if (vertices.shape[1] != 3) raise_value("vertices must be V\u00d73");
    if (triangles.shape[1] != 3) raise_value("triangles must be F\u00d73");
    if (charge_positions.shape[1] != 3) raise_value("charge_positions must be Q\u00d73");
    // Positions and values are paired by row, so their lengths must agree. For example, 5
    // positions with 4 values is refused.
    if (charge_values.shape[0] != charge_positions.shape[0])
        raise_value("charge_values length must match charge_positions");
    // An empty mesh or an empty charge set is refused before the solver settings are looked at.
    if (charge_positions.shape[0] == 0 || triangles.shape[0] == 0)
        raise_value("need at least one triangle and one charge");
    if (auto e = es::check_solver_settings(o.tol, o.restart, o.max_iter)) raise_value(*e);
    if (auto e = es::check_dielectric_model(o.model, kPyModelNames)) raise_value(*e);
    if (quadrature == "fixed") {
        o.quadrature = es::QuadratureRule::fixed();
    } else if (quadrature == "adaptive") {
        o.quadrature = es::QuadratureRule::make_adaptive(1e-6, 6);
        // The adaptive rule is still stored for a local solve, but the user is warned that only
        // the nonlocal solve uses it.
        if (!o.nonlocal) {
            import_warnings_module();
            warn_user("quadrature='adaptive' has no effect on the local solve (the Laplace collocation is "
                 "analytic/exact); it applies only to nonlocal_=True.");
        }
    } else {
        raise_value("quadrature must be 'fixed' or 'adaptive', got '" + quadrature + "'");
    }
    // Contiguity is checked after all options are parsed, so an invalid option is reported first.
    require_c_contiguous(vertices, "vertices");
    require_c_contiguous(triangles, "triangles");
    require_c_contiguous(charge_positions, "charge_positions");
    require_c_contiguous(charge_values, "charge_values");
    const npy_intp V = vertices.shape[0];
    core::surface::SurfaceMesh mesh;
    mesh.triangles.resize(static_cast<std::size_t>(triangles.shape[0]));
    for (npy_intp t = 0; t < triangles.shape[0]; ++t)
        for (int k = 0; k < 3; ++k) {
            // Each index must lie in [0, V). With V = 4, index 4 or -1 raises before the narrowing
            // cast to uint32.
            const std::int64_t idx = triangles.at(t, k);
            if (idx < 0 || idx >= V) raise_value("triangle index out of range");
            mesh.triangles[static_cast<std::size_t>(t)][k] = static_cast<std::uint32_t>(idx);
        }
    // Vertices are copied into the mesh only after every triangle index has passed.
    mesh.vertices = points_from(vertices);
    std::vector<es::PointCharge> charges(static_cast<std::size_t>(charge_positions.shape[0]));
    // Charge i takes its position from row i of charge_positions and its value from element i of
    // charge_values.
    for (npy_intp i = 0; i < charge_positions.shape[0]; ++i)
        charges[static_cast<std::size_t>(i)] = {charge_positions.at(i, 0), charge_positions.at(i, 1),
                                                charge_positions.at(i, 2), charge_values.at(i)};

    es::SolveResult result;
    // The solve runs on the default pool inside interruptible. The mesh is moved into
    // solve_surface and is not used again here.
    interruptible([&] { run_in_default_pool([&] { result = es::solve_surface(std::move(mesh), charges, o); }); });

    // Advisories are issued as warnings before the outcome is checked, so a refused or failed
    // solve still reports its findings.
    import_warnings_module();
    for (const std::string& a : result.advisories) warn_user(a);
    // A SolveError becomes a raise_value with the error's message. Past this line the outcome is a
    // SurfaceSolution.
    if (auto* e = std::get_if<es::SolveError>(&result.outcome)) raise_value(e->message());
    es::SurfaceSolution& s = std::get<es::SurfaceSolution>(result.outcome);
    const auto nv = static_cast<npy_intp>(s.surface_potential.size());
    // The dict is held by d until release, so a failing dict_set does not leak it.
    Ref d = check(PyDict_New());
    PyObject* dict = d.get();
    // The potential vector is moved into a 1-D array whose length is the number of entries the
    // solver returned.
    dict_set(dict, "surface_potential", array_from(std::move(s.surface_potential), {nv}));
    dict_set(dict, "rfenergy", to_py(s.rfenergy));
    dict_set(dict, "iterations", to_py(s.iterations));
    dict_set(dict, "residual", to_py(s.residual));
    dict_set(dict, "converged", to_py(s.converged));
    dict_set(dict, "n_elements", to_py(s.n_elements));
    dict_set(dict, "watertight", to_py(s.topology.watertight));
    dict_set(dict, "oriented", to_py(s.topology.oriented));
    dict_set(dict, "is_outward", to_py(s.topology.is_outward));
    dict_set(dict, "signed_volume", to_py(s.topology.signed_volume));
    dict_set(dict, "n_components", to_py(s.topology.n_components));
    dict_set(dict, "n_cavities", to_py(s.topology.n_cavities));
    dict_set(dict, "components_touch", to_py(s.topology.components_touch));
    dict_set(dict, "charge_components", to_py(s.charge_components));
    dict_set(dict, "n_duplicate_faces", to_py(s.topology.n_duplicate_faces));
    dict_set(dict, "n_self_intersections", to_py(s.topology.n_self_intersections));
    dict_set(dict, "flipped_to_outward", to_py(s.flipped_to_outward));
    dict_set(dict, "quadrature", to_py(s.quadrature));
    dict_set(dict, "capped_panels", to_py(s.capped_panels));
    dict_set(dict, "min_angle_deg", to_py(s.quality.min_angle_deg));
    dict_set(dict, "max_aspect_ratio", to_py(s.quality.max_aspect_ratio));
    dict_set(dict, "n_near_degenerate", to_py(s.quality.n_near_degenerate));
    dict_set(dict, "min_charge_gap_ratio", to_py(s.quality.min_charge_gap_ratio));
    dict_set(dict, "n_charges_outside", to_py(s.quality.n_charges_outside));
    // The capped-panel warning comes after the dict is filled. A positive count warns but still
    // returns the full result.
    if (s.capped_panels > 0) {
        import_warnings_module();
        warn_user(std::to_string(s.capped_panels) +
             " adaptive panels hit the depth cap without converging; the near-singular result is not certified "
             "for those entries.");
    }
    return d.release();
}

// Only the four arrays are required. Every option keeps the default given in the signature line of
// the doc string.
constexpr Fn kSolveSurface{
    .name = "solve_surface_py",
    .doc = "solve_surface_py(vertices, triangles, charge_positions, charge_values, eps_omega=1.0, "
           "eps_sigma=78.0, eps_inf=1.8, lambda_=20.0, nonlocal_=False, tol=1e-7, restart=200, "
           "max_iter=10000, allow_large=False, quadrature=\"fixed\", allow_low_quality=False)\n--\n\n"
           "Boundary-element electrostatics of point charges inside a closed triangle mesh.\n\n"
           "Solves the local (or, with nonlocal_=True, the nonlocal) continuum solvent model by\n"
           "restarted GMRES after checking the mesh and charges (a fatal finding refuses the solve\n"
           "unless allow_low_quality=True; every finding is issued as a warning). Returns a dict with\n"
           "the per-vertex surface potential (V), the reaction-field energy rfenergy (kJ/mol), the\n"
           "solver figures and the mesh topology and quality figures.",
    .params = {"vertices", "triangles", "charge_positions", "charge_values", "eps_omega", "eps_sigma", "eps_inf",
               "lambda_", "nonlocal_", "tol", "restart", "max_iter", "allow_large", "quadrature",
               "allow_low_quality"},
    .n_required = 4,
    .body = &solve_surface_py};

// ---------------------------------------------------------------------------------------
// Files

PyObject* read_off_py(Call& c) {
    const std::string path = c.path(0);
    // The OFF parse runs without the GIL. take_file_result raises only after the GIL is back.
    auto r = nogil([&] { return es::read_off(path); });
    es::MeshData m = take_file_result(std::move(r));
    Ref d = check(PyDict_New());
    dict_set(d.get(), "vertices", points_array(m.vertices));
    dict_set(d.get(), "triangles", triangles_array(m.triangles));
    return d.release();
}

PyObject* read_pqr_py(Call& c) {
    const std::string path = c.path(0);
    auto r = nogil([&] { return es::read_pqr(path); });
    // The charges go straight into the dict as a Q×3 positions array and a length-Q values array.
    std::vector<es::PointCharge> q = take_file_result(std::move(r));
    Ref d = check(PyDict_New());
    charges_into(d.get(), q);
    return d.release();
}

PyObject* read_hmo_py(Call& c) {
    const std::string path = c.path(0);
    auto r = nogil([&] { return es::read_hmo(path); });
    // One HMO file yields both mesh and charges. The dict gets the mesh keys and the two charge
    // keys together.
    es::HmoData h = take_file_result(std::move(r));
    Ref d = check(PyDict_New());
    dict_set(d.get(), "vertices", points_array(h.mesh.vertices));
    dict_set(d.get(), "triangles", triangles_array(h.mesh.triangles));
    charges_into(d.get(), h.charges);
    return d.release();
}

PyObject* read_msms_py(Call& c) {
    const std::string vert = c.path(0);
    const std::string face = c.path(1);
    // The .vert and .face paths are read as a pair in one call. Any error is mapped the same way
    // as for the single-file readers.
    auto r = nogil([&] { return es::read_msms(vert, face); });
    es::MeshData m = take_file_result(std::move(r));
    Ref d = check(PyDict_New());
    dict_set(d.get(), "vertices", points_array(m.vertices));
    dict_set(d.get(), "triangles", triangles_array(m.triangles));
    return d.release();
}

// Path comes first here, unlike the readers, followed by the V×3 vertices and F×3 triangles.
PyObject* write_off_py(Call& c) {
    const std::string path = c.path(0);
    ArrayView<double> vertices = f64_arg(c, 1, 2);
    IndexArrayView triangles = index_arg(c, 2);
    if (vertices.shape[1] != 3) raise_value("vertices must be V\u00d73");
    if (triangles.shape[1] != 3) raise_value("triangles must be F\u00d73");
    require_c_contiguous(vertices, "vertices");
    require_c_contiguous(triangles, "triangles");
    std::vector<Vec3> pts = points_from(vertices);
    // Every coordinate must be finite. One NaN or infinity refuses the whole write before the file
    // is touched.
    for (const Vec3& p : pts)
        for (double x : p)
            if (!std::isfinite(x)) raise_value("non-finite vertex coordinate");
    const auto V = static_cast<std::int64_t>(pts.size());
    std::vector<std::array<std::uint64_t, 3>> tris(static_cast<std::size_t>(triangles.shape[0]));
    for (npy_intp t = 0; t < triangles.shape[0]; ++t)
        for (int k = 0; k < 3; ++k) {
            const std::int64_t i = triangles.at(t, k);
            // The message quotes the index as given and the bound. With V = 10, index 10 reports
            // "out of range 0..10".
            if (i < 0 || i >= V)
                raise_value("triangle index " + triangles.text(t, k) + " out of range 0.." + std::to_string(V));
            // Since i < V already holds, this only fires for meshes with more than 2^32 vertices.
            if (i >= (std::int64_t{1} << 32)) raise_value("triangle index " + triangles.text(t, k) + " exceeds u32");
            tris[static_cast<std::size_t>(t)][k] = static_cast<std::uint64_t>(i);
        }
    auto err = nogil([&] { return es::write_off(path, pts, tris); });
    // A returned FileError is wrapped in a variant so it goes through the same kind-to-exception
    // mapping as the readers. No error means None is returned.
    if (err) take_file_result(std::variant<int, es::FileError>(*err));
    return none().release();
}

constexpr Fn kReadOff{.name = "read_off_py",
                      .doc = "read_off_py(path)\n--\n\n"
                             "Read a triangle mesh from an OFF file.\n\n"
                             "Returns a dict with 'vertices' (V\u00d73 float64) and 'triangles' (F\u00d73 int64, "
                             "0-based).",
                      .params = {"path"},
                      .n_required = 1,
                      .body = &read_off_py};
constexpr Fn kReadPqr{.name = "read_pqr_py",
                      .doc = "read_pqr_py(path)\n--\n\n"
                             "Read point charges from the ATOM records of a PQR file (zero charges are dropped).\n\n"
                             "Returns a dict with 'charge_positions' (Q\u00d73 float64) and 'charge_values' (Q "
                             "float64).",
                      .params = {"path"},
                      .n_required = 1,
                      .body = &read_pqr_py};
constexpr Fn kReadHmo{.name = "read_hmo_py",
                      .doc = "read_hmo_py(path)\n--\n\n"
                             "Read a mesh and its charges from an HMO file.\n\n"
                             "Returns a dict with 'vertices', 'triangles' (0-based), 'charge_positions' and "
                             "'charge_values'.",
                      .params = {"path"},
                      .n_required = 1,
                      .body = &read_hmo_py};
constexpr Fn kReadMsms{.name = "read_msms_py",
                       .doc = "read_msms_py(vert_path, face_path)\n--\n\n"
                              "Read a triangle mesh from an MSMS .vert/.face pair.\n\n"
                              "Returns a dict with 'vertices' (V\u00d73 float64) and 'triangles' (F\u00d73 int64, "
                              "0-based).",
                       .params = {"vert_path", "face_path"},
                       .n_required = 2,
                       .body = &read_msms_py};
constexpr Fn kWriteOff{.name = "write_off_py",
                       .doc = "write_off_py(path, vertices, triangles)\n--\n\n"
                              "Write a triangle mesh as an OFF file (coordinates with ten decimals).",
                       .params = {"path", "vertices", "triangles"},
                       .n_required = 3,
                       .body = &write_off_py};

}  // namespace

// Registers the seven electrostatics entry points on the module.
void init_py_electrostatics(PyObject* module) {
    add_function<kBornEnergy>(module);
    add_function<kSolveSurface>(module);
    add_function<kReadOff>(module);
    add_function<kReadPqr>(module);
    add_function<kReadHmo>(module);
    add_function<kReadMsms>(module);
    add_function<kWriteOff>(module);
}

}  // namespace cc
