// Module py_surface: solvent-excluded-surface meshes of atom sets as NumPy arrays.
#include <charconv>
#include <cmath>

#include "core/elements.hpp"
#include "core/surface/ses.hpp"
#include "modules.hpp"
#include "np.hpp"
#include "parallel.hpp"

namespace cc {

namespace {

using core::surface::AtomSphere;
using core::surface::MeshError;
using core::surface::SurfaceMesh;

// Shortest round-trip text of a float, never in exponent form ("-1", "0", "0.25", "NaN", "inf").
std::string float_text(double v) {
    // NaN and infinities get fixed spellings up front, so the messages built from this function
    // read the same on every platform and the formatting below only ever sees finite values.
    if (std::isnan(v)) return "NaN";
    if (std::isinf(v)) return v > 0 ? "inf" : "-inf";
    // Fixed notation of a finite double fits in 400 characters. 1e308 prints as 309 integer
    // digits, and the smallest subnormal prints as "0." followed by 323 zeros and a 5, which is
    // 326 characters.
    char buf[400];
    // Fixed format with no precision argument gives the shortest digits that read back to the same
    // double, so 0.25 prints as "0.25" and -1.0 as "-1".
    auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
    // to_chars writes no terminator, so the string ends at r.ptr rather than at a null byte.
    return std::string(buf, r.ptr);
}

// The van der Waals radius of an element symbol as written ("Cl", not "CL"); 1.5 Å otherwise.
double radius_of_symbol(std::string_view text) {
    // Whitespace around the symbol is trimmed first, so " Cl " is treated as "Cl".
    const std::string_view s = core::trim_whitespace(text);
    // Only one upper-case letter, or one upper-case letter followed by one lower-case letter,
    // passes. For example, "Cl" and "C" pass, while "CL", "cl" and "C1" fall back to 1.5 without a
    // lookup.
    const bool canonical_case = (s.size() == 1 && s[0] >= 'A' && s[0] <= 'Z') ||
                                (s.size() == 2 && s[0] >= 'A' && s[0] <= 'Z' && s[1] >= 'a' && s[1] <= 'z');
    if (!canonical_case) return 1.5;
    // A well-formed symbol that the element table does not know, such as "Xx", also takes 1.5. As
    // a result, the elements path never yields a zero or negative radius.
    return core::element_vdw_radius(s).value_or(1.5);
}

// Any object that list_from accepts is turned into a list, and each item is read as text by
// str_from, keeping the input order.
std::vector<std::string> string_list(PyObject* o) {
    PyObject* list = list_from(o);
    std::vector<std::string> out;
    const Py_ssize_t n = PyList_GET_SIZE(list);
    out.reserve(static_cast<std::size_t>(n));
    for (Py_ssize_t i = 0; i < n; ++i) out.push_back(str_from(PyList_GET_ITEM(list, i)));
    return out;
}

// Holds the converted arguments before any cross-check. The optionals tell an omitted radii or
// elements apart from a given one, because atom_list needs exactly one of them.
struct AtomArgs {
    ArrayView<double> coords;
    std::optional<ArrayView<double>> radii;
    std::optional<std::vector<std::string>> elements;
};

AtomArgs convert_atom_args(Call& c, int i_coords, int i_radii, int i_elements) {
    // coords must be a two-dimensional float64 view here; the check that it has three columns is
    // left to atom_list.
    AtomArgs a{c.convert(i_coords, [](PyObject* o) { return array_view<double>(o, 2); }), {}, {}};
    // Radii and elements are converted only when the caller passed them, so an omitted one stays
    // std::nullopt.
    if (c.given(i_radii)) a.radii = c.convert(i_radii, [](PyObject* o) { return array_view<double>(o, 1); });
    if (c.given(i_elements)) a.elements = c.convert(i_elements, [](PyObject* o) { return string_list(o); });
    return a;
}

// The atoms of coords (N, 3) with radii (N,) or element symbols, checked in the documented order.
std::vector<AtomSphere> atom_list(const AtomArgs& args) {
    const ArrayView<double>& coords = args.coords;
    const auto& radii = args.radii;
    const auto& elements = args.elements;
    // The column count is checked before anything else, so a wrong shape is reported even when
    // radii or elements are also wrong.
    if (coords.shape[1] != 3) raise_value("coords must be an Nx3 array");
    // A non-contiguous coords array is refused with the shared hint text rather than being read
    // through its strides.
    if (!coords.c_contiguous) raise_value(std::string("coords not C-contiguous: ") + kNotContiguous);
    const auto n = static_cast<std::size_t>(coords.shape[0]);
    std::vector<double> r;
    // When both radii and elements are given, that is reported before any length mismatch of the
    // radii.
    if (radii) {
        if (elements) raise_value("pass exactly one of `radii` or `elements`, not both");
        // For example, 5 coordinate rows with 4 radii fail here, before any per-atom value is
        // read.
        if (static_cast<std::size_t>(radii->shape[0]) != n) raise_value("radii length must match the atom count");
        if (!radii->c_contiguous) raise_value(std::string("radii not C-contiguous: ") + kNotContiguous);
        // Radii are copied into r so both input paths leave one per-atom vector for the loop
        // below.
        r = radii->to_vector();
    } else {
        // Neither argument given is refused here, so r always ends up with n entries.
        if (!elements) raise_value("provide either `radii` or `elements`");
        if (elements->size() != n) raise_value("elements length must match the atom count");
        r.reserve(n);
        for (const std::string& e : *elements) r.push_back(radius_of_symbol(e));
    }
    // Atoms are default-constructed first and then assigned in index order; the first bad atom
    // raises and discards the partial list.
    std::vector<AtomSphere> atoms(n);
    for (std::size_t i = 0; i < n; ++i) {
        const auto row = static_cast<npy_intp>(i);
        const double x = coords.at(row, 0), y = coords.at(row, 1), z = coords.at(row, 2);
        // The error names the 0-based atom index, for example "non-finite coordinate at atom 3"
        // for the fourth row.
        if (!std::isfinite(x) || !std::isfinite(y) || !std::isfinite(z))
            raise_value("non-finite coordinate at atom " + std::to_string(i));
        // Both zero and negative radii are rejected. A radius of -0.5 raises "radius at atom 0
        // must be finite and positive (got -0.5)", and an infinite one shows as "inf" through
        // float_text.
        if (!std::isfinite(r[i]) || !(r[i] > 0.0))
            raise_value("radius at atom " + std::to_string(i) + " must be finite and positive (got " +
                        float_text(r[i]) + ")");
        atoms[i] = {x, y, z, r[i]};
    }
    return atoms;
}

// TooLarge and Invalid mesh errors become ValueError, because they come from the caller's input or
// size. Every other kind becomes RuntimeError.
[[noreturn]] void raise_mesh_error(const MeshError& e) {
    if (e.kind == MeshError::Kind::TooLarge || e.kind == MeshError::Kind::Invalid) raise_value(e.message);
    raise_runtime(e.message);
}

// The positional indices 0 to 4 follow the params order of kSesMeshCoarse: coords, radii,
// elements, probe, spacing.
PyObject* ses_mesh_coarse(Call& c) {
    const AtomArgs args = convert_atom_args(c, 0, 1, 2);
    const double probe = c.f64(3, 1.4);
    const double spacing = c.f64(4, 1.0);
    // Unlike ses_mesh, a probe of 0 is accepted here; only negative or non-finite probes are
    // refused.
    if (!std::isfinite(probe) || probe < 0.0) raise_value("probe must be finite and >= 0");
    if (!std::isfinite(spacing) || spacing <= 0.0) raise_value("spacing must be finite and > 0");
    // Scalar arguments are validated before the atoms, so a bad probe is reported ahead of a bad
    // coordinate.
    const std::vector<AtomSphere> atoms = atom_list(args);
    if (atoms.size() < 2) raise_value("need at least 2 atoms to mesh an SES");
    std::optional<core::surface::Expected<SurfaceMesh>> result;
    // The mesher runs on the default pool inside interruptible. result is filled only inside the
    // task, and is read below only after that run has returned.
    interruptible([&] { run_in_default_pool([&] { result.emplace(core::surface::mesh_ses_grid(atoms, probe, spacing)); }); });
    // Mesher failures come back as a value, not an exception, and are turned into Python errors
    // here.
    if (!result->ok()) raise_mesh_error(result->error());
    SurfaceMesh& mesh = result->value();
    Ref dict = check(PyDict_New());
    // The mesh buffers are moved into the arrays, so mesh holds empty vectors after these two
    // lines.
    dict_set(dict.get(), "vertices", rows_array_from(std::move(mesh.vertices)));
    dict_set(dict.get(), "triangles", rows_array_from(std::move(mesh.triangles)));
    return dict.release();
}

// The positional indices 0 to 8 follow the params order of kSesMesh.
PyObject* ses_mesh(Call& c) {
    const AtomArgs args = convert_atom_args(c, 0, 1, 2);
    const double probe = c.f64(3, 1.4);
    const std::size_t n_theta = c.usize(4, 48);
    const std::size_t n_phi = c.usize(5, 10);
    const double grid = c.f64(6, 0.04);
    const double weld_eps = c.f64(7, 1e-5);
    const double sdf_spacing = c.f64(8, 0.3);
    // The four floating parameters share one rule: each must be finite and strictly positive. The
    // first failing one in this listed order is the one reported, so here a probe of 0 is refused.
    const std::pair<const char*, double> positive[] = {
        {"probe", probe}, {"grid", grid}, {"weld_eps", weld_eps}, {"sdf_spacing", sdf_spacing}};
    // The test !(value > 0.0) also catches NaN, but isfinite already rejects it first, so NaN gets
    // the same message.
    for (const auto& [name, value] : positive)
        if (!std::isfinite(value) || !(value > 0.0)) raise_value(std::string(name) + " must be finite and > 0");
    // For example, n_theta=2 or n_phi=0 is refused; the defaults 48 and 10 pass.
    if (n_theta < 3 || n_phi < 1) raise_value("need n_theta >= 3 and n_phi >= 1");
    const std::vector<AtomSphere> atoms = atom_list(args);
    if (atoms.size() < 2) raise_value("need at least 2 atoms to mesh an SES");
    std::optional<core::surface::Expected<core::surface::SesMeshResult>> result;
    // These are copied out inside the pooled task so that the task itself decides what watertight
    // means.
    double area = 0.0, volume = 0.0;
    bool watertight = false;
    interruptible([&] {
        run_in_default_pool([&] {
            result.emplace(core::surface::mesh_ses(atoms, n_theta, n_phi, probe, grid, weld_eps, sdf_spacing));
            if (!result->ok()) return;
            const core::surface::SesMeshResult& r = result->value();
            area = r.area;
            volume = r.volume;
            // An empty triangle list counts as not watertight even though it has no open edges.
            watertight = !r.mesh.triangles.empty() && r.open_edges == 0;
        });
    });
    if (!result->ok()) raise_mesh_error(result->error());
    core::surface::SesMeshResult& r = result->value();
    using Method = core::surface::SesMeshResult::Method;
    // Any method other than the two analytic kinds is reported as "numerical_grid".
    const char* method = r.method == Method::Analytic            ? "analytic"
                         : r.method == Method::AnalyticPerturbed ? "analytic_perturbed"
                                                                 : "numerical_grid";
    Ref dict = check(PyDict_New());
    dict_set(dict.get(), "vertices", rows_array_from(std::move(r.mesh.vertices)));
    dict_set(dict.get(), "triangles", rows_array_from(std::move(r.mesh.triangles)));
    dict_set(dict.get(), "area", to_py(area));
    dict_set(dict.get(), "volume", to_py(volume));
    dict_set(dict.get(), "watertight", to_py(watertight));
    dict_set(dict.get(), "method", to_py(method));
    // perturbations carries r.attempt only for the perturbed analytic method; the plain analytic
    // and grid results always report 0.
    dict_set(dict.get(), "perturbations", to_py(r.method == Method::AnalyticPerturbed ? r.attempt : 0u));
    return dict.release();
}

// params gives the Python names and the positional indices read by ses_mesh. n_required=1 makes
// only coords mandatory, and the rest take the defaults written in the body.
constexpr Fn kSesMesh{
    .name = "ses_mesh_py",
    .doc = "ses_mesh_py(coords, radii=None, elements=None, probe=1.4, n_theta=48, n_phi=10, grid=0.04, "
           "weld_eps=1e-5, sdf_spacing=0.3)\n--\n\n"
           "Solvent-excluded surface mesh of a set of atoms.\n\n"
           "The hybrid mesher always returns a mesh: the exact analytic surface (reduced-surface\n"
           "graph, toric and spherical patches) with deterministic perturbation retry where a\n"
           "degeneracy stops it, and a numerical signed-distance-grid fallback otherwise.\n\n"
           "Args:\n"
           "    coords: float64 array of shape (N, 3), atom centres in Angstroms.\n"
           "    radii: float64 array of shape (N,), atomic radii in Angstroms; or\n"
           "    elements: list of N element symbols (unrecognised symbols take a default radius).\n"
           "        Pass exactly one of `radii` or `elements`.\n"
           "    probe: probe radius in Angstroms.\n"
           "    n_theta: samples along each roll circle (>= 3).\n"
           "    n_phi: segments per meridian and boundary arc (>= 1).\n"
           "    grid: sampling length of the spherical patches.\n"
           "    weld_eps: distance below which vertices are merged, Angstroms.\n"
           "    sdf_spacing: grid spacing of the numerical fallback, Angstroms.\n\n"
           "Returns:\n"
           "    dict with `vertices` (float64 array (M, 3)), `triangles` (uint32 array (K, 3),\n"
           "    counter-clockwise seen from outside), `area` (float, Angstroms^2), `volume` (float,\n"
           "    Angstroms^3), `watertight` (bool), `method` (str: \"analytic\", \"analytic_perturbed\" or\n"
           "    \"numerical_grid\") and `perturbations` (int: the atom jitters of the analytic retry\n"
           "    that succeeded, 0 otherwise).",
    .params = {"coords", "radii", "elements", "probe", "n_theta", "n_phi", "grid", "weld_eps", "sdf_spacing"},
    .n_required = 1,
    .body = &ses_mesh};

// Registered under its own name alongside ses_mesh_py, with coords as the only required argument.
constexpr Fn kSesMeshCoarse{
    .name = "ses_mesh_coarse_py",
    .doc = "ses_mesh_coarse_py(coords, radii=None, elements=None, probe=1.4, spacing=1.0)\n--\n\n"
           "Coarse solvent-excluded surface mesh from a signed-distance grid.\n\n"
           "The surface is sampled on a grid of fixed `spacing` (in Angstroms) and extracted by\n"
           "dual contouring, giving few triangles; it is suited as input for the boundary-element\n"
           "electrostatics (a larger spacing gives fewer triangles).\n\n"
           "Args:\n"
           "    coords: float64 array of shape (N, 3), atom centres in Angstroms.\n"
           "    radii: float64 array of shape (N,), atomic radii in Angstroms; or\n"
           "    elements: list of N element symbols (unrecognised symbols take a default radius).\n"
           "        Pass exactly one of `radii` or `elements`.\n"
           "    probe: probe radius in Angstroms (>= 0).\n"
           "    spacing: grid spacing in Angstroms (> 0).\n\n"
           "Returns:\n"
           "    dict with `vertices` (float64 array (M, 3)) and `triangles` (uint32 array (K, 3),\n"
           "    counter-clockwise seen from outside).",
    .params = {"coords", "radii", "elements", "probe", "spacing"},
    .n_required = 1,
    .body = &ses_mesh_coarse};

}  // namespace

// Both functions are added to the module passed in; this file defines no classes.
void init_py_surface(PyObject* module) {
    add_function<kSesMesh>(module);
    add_function<kSesMeshCoarse>(module);
}

}  // namespace cc
