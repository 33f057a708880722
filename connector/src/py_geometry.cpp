// Module py_geometry: superposition, RMSD, TM-score and secondary structure on NumPy
// coordinate arrays. Calls are short and keep the interpreter lock.
#include <cmath>

#include "align/kabsch.hpp"
#include "align/structure_data.hpp"
#include "align/tmscore.hpp"
#include "align_objects.hpp"
#include "modules.hpp"
#include "np.hpp"

namespace cc {

namespace {

using align::Point;

// Reads positional argument i as a float64 array view with ndim dimensions; conversion and its
// errors are left to Call::convert.
ArrayView<double> f64_arg(Call& c, int i, int ndim) {
    return c.convert(i, [ndim](PyObject* o) { return array_view<double>(o, ndim); });
}

// Arrays contiguous in either order are read through their strides; only strided views of
// neither order are refused.
void require_contiguous(const ArrayView<double>& a, const char* what) {
    if (!a.contiguous()) raise_value(std::string(what) + " not contiguous: " + kNotContiguous);
}

// The width is checked before contiguity, so a 4x2 array is refused as "Expected Nx3 array"
// whatever its strides. Each row becomes one Point read through a.at, so a 4x3 array yields 4
// points. An array with zero rows gives an empty vector here; callers that need points refuse it
// later with require_points.
std::vector<Point> points_from_array(const ArrayView<double>& a) {
    if (a.shape[1] != 3) raise_value("Expected Nx3 array");
    require_contiguous(a, "Array");
    std::vector<Point> out(static_cast<std::size_t>(a.shape[0]));
    for (npy_intp i = 0; i < a.shape[0]; ++i) out[static_cast<std::size_t>(i)] = {a.at(i, 0), a.at(i, 1), a.at(i, 2)};
    return out;
}

// Callers run this before require_points, so an empty x against a non-empty y is reported as a
// length mismatch, not as empty input.
void same_length(const std::vector<Point>& x, const std::vector<Point>& y) {
    if (x.size() != y.size()) raise_value("x and y must have the same number of points");
}

// A deviation over no points is 0/0, not a perfect fit.
void require_points(const std::vector<Point>& x) {
    if (x.empty()) raise_value("Empty coordinate arrays");
}

// Fits and distances need coordinates the aligners take; anything else would come back as
// NaN or infinity.
void require_alignable(const std::vector<Point>& pts, const char* name) {
    // Rows are scanned in order and the first bad coordinate raises. out_of_range_axis gives a
    // negative value when all three axes are accepted, otherwise the axis that failed. That axis
    // is named as the column in the message together with the offending value.
    for (std::size_t i = 0; i < pts.size(); ++i)
        if (const int k = align::out_of_range_axis(pts[i]); k >= 0)
            raise_value(align::coordinate_out_of_range_message(
                name, "row " + std::to_string(i) + ", column " + std::to_string(k),
                pts[i][static_cast<std::size_t>(k)]));
}

// x is checked in full before y, so when both hold bad values the error names x.
void require_alignable(const std::vector<Point>& x, const std::vector<Point>& y) {
    require_alignable(x, "x");
    require_alignable(y, "y");
}

// Checks run in a fixed order: each array's shape and contiguity, equal lengths, non-empty, then
// coordinate range. Only then is the fit attempted. KabschMode::Both asks for the rotation and
// translation as well as the deviation. An empty result from kabsch becomes a RuntimeError.
PyObject* kabsch_superpose(Call& c) {
    auto xa = f64_arg(c, 0, 2);
    auto ya = f64_arg(c, 1, 2);
    auto x = points_from_array(xa);
    auto y = points_from_array(ya);
    same_length(x, y);
    require_points(x);
    require_alignable(x, y);
    auto r = align::kabsch(x, y, align::KabschMode::Both);
    if (!r) raise_runtime("Kabsch algorithm failed");
    // RMSD is the square root of the mean squared deviation: for 4 points with squared_deviation
    // 16 it is sqrt(16 / 4) = 2.
    const double rmsd = std::sqrt(r->squared_deviation / static_cast<double>(x.size()));
    return tuple(rmsd, rotation_to_array(r->rotation), point_to_array(r->translation)).release();
}

// The same checks as kabsch_superpose, but KabschMode::RmsdOnly is requested because only
// squared_deviation is read from the result.
PyObject* rmsd(Call& c) {
    auto xa = f64_arg(c, 0, 2);
    auto ya = f64_arg(c, 1, 2);
    auto x = points_from_array(xa);
    auto y = points_from_array(ya);
    same_length(x, y);
    require_points(x);
    require_alignable(x, y);
    auto r = align::kabsch(x, y, align::KabschMode::RmsdOnly);
    if (!r) raise_runtime("Kabsch algorithm failed");
    return to_py(std::sqrt(r->squared_deviation / static_cast<double>(x.size()))).release();
}

// No fit is made: point i of x is paired with point i of y as given.
PyObject* rmsd_no_super(Call& c) {
    auto xa = f64_arg(c, 0, 2);
    auto ya = f64_arg(c, 1, 2);
    auto x = points_from_array(xa);
    auto y = points_from_array(ya);
    same_length(x, y);
    require_points(x);
    require_alignable(x, y);
    double sum = 0.0;
    // For two pairs whose dist2 values are 25 and 0, sum is 25, the mean is 12.5 and the result is
    // about 3.54.
    for (std::size_t i = 0; i < x.size(); ++i) sum += align::dist2(x[i], y[i]);
    return to_py(std::sqrt(sum / static_cast<double>(x.size()))).release();
}

// A 1-D float64 array, or any other sequence of numbers: the alignment results hand their
// translations out as lists. Contiguity concerns only the array form.
struct Translation {
    // The translation components in order; the caller requires exactly three.
    std::vector<double> values;
    // Stays true for the sequence form, which has no strides.
    bool contiguous = true;
};

// Length is not checked here; apply_transform refuses anything but three values.
Translation translation_arg(Call& c, int i) {
    return c.convert(i, [](PyObject* o) {
        Translation t;
        // Arrays, strings and non-sequences go through array_view, so a str is never iterated as
        // characters. All other sequences are read item by item through f64_from.
        if (PyArray_Check(o) || PyUnicode_Check(o) || !PySequence_Check(o)) {
            auto a = array_view<double>(o, 1);
            t.values = a.to_vector();
            t.contiguous = a.contiguous();
        } else {
            for (const Ref& item : sequence_items(o)) t.values.push_back(f64_from(item.get()));
        }
        return t;
    });
}

// Validation order is coords shape, rotation shape, translation length, contiguity of both, then
// coordinate range. Finiteness of each rotation and translation entry is checked last. An empty
// coords array is not refused and gives a 0x3 result.
PyObject* apply_transform(Call& c) {
    auto ca = f64_arg(c, 0, 2);
    auto ra = f64_arg(c, 1, 2);
    const Translation ta = translation_arg(c, 2);
    auto pts = points_from_array(ca);
    if (ra.shape[0] != 3 || ra.shape[1] != 3) raise_value("Rotation must be 3x3");
    if (ta.values.size() != 3) raise_value("Translation must have length 3");
    require_contiguous(ra, "Rotation");
    if (!ta.contiguous) raise_value(std::string("Translation not contiguous: ") + kNotContiguous);
    require_alignable(pts, "coords");
    align::RigidTransform t;
    // Each entry is checked as it is copied, before any point is moved. A NaN at rotation row 1,
    // column 2 raises naming "rotation[1, 2]".
    for (int i = 0; i < 3; ++i) {
        t.translation[static_cast<std::size_t>(i)] = ta.values[static_cast<std::size_t>(i)];
        require_finite(ta.values[static_cast<std::size_t>(i)], "translation[" + std::to_string(i) + "]");
        for (int j = 0; j < 3; ++j) {
            t.rotation[static_cast<std::size_t>(i)][static_cast<std::size_t>(j)] = ra.at(i, j);
            require_finite(ra.at(i, j), "rotation[" + std::to_string(i) + ", " + std::to_string(j) + "]");
        }
    }
    // out is sized to pts before being passed as the destination of the transform.
    std::vector<Point> out(pts.size());
    align::apply_rigid_transform(t, pts, out);
    std::vector<double> flat;
    flat.reserve(out.size() * 3);
    // Points are appended x, y, z in turn, so flat is the row-major layout of the N x 3 result.
    for (const auto& p : out) flat.insert(flat.end(), p.begin(), p.end());
    return array_from(std::move(flat), {static_cast<npy_intp>(out.size()), 3}).release();
}

// No emptiness check is made, only the coordinate range check; the string from
// ca_secondary_structure is returned as a Python object.
PyObject* assign_secondary_structure(Call& c) {
    auto ca = f64_arg(c, 0, 2);
    auto pts = points_from_array(ca);
    require_alignable(pts, "coords");
    return to_py(align::ca_secondary_structure(pts)).release();
}

// x and y may differ in length; invmap must have one entry per point of y. Every entry is
// validated before the coordinate range check runs.
PyObject* tm_score(Call& c) {
    auto xa = f64_arg(c, 0, 2);
    auto ya = f64_arg(c, 1, 2);
    // invmap is read as a one-dimensional int32 array.
    auto ma = c.convert(2, [](PyObject* o) { return array_view<std::int32_t>(o, 1); });
    auto x = points_from_array(xa);
    auto y = points_from_array(ya);
    if (!ma.contiguous()) raise_value(std::string("invmap not contiguous: ") + kNotContiguous);
    if (static_cast<std::size_t>(ma.shape[0]) != y.size())
        raise_value("invmap length must match y length");
    std::vector<std::int32_t> map(y.size());
    for (std::size_t j = 0; j < map.size(); ++j) {
        const std::int32_t v = ma.at(static_cast<npy_intp>(j));
        // Negative entries pass unchecked as gaps; any other value must index x. With 5 points in
        // x, invmap [0, -1, 4, 5] raises at j = 3 for the value 5.
        if (v >= 0 && static_cast<std::size_t>(v) >= x.size())
            raise_value("invmap[" + std::to_string(j) + "] = " + std::to_string(v) +
                        " is not a valid index of x (" + std::to_string(x.size()) + " points)");
        map[j] = v;
    }
    require_alignable(x, y);
    // The result fields are returned as (tm_score, n_aligned, rmsd, rotation, translation).
    const auto r = align::tm_score_of_alignment(x, y, map, false);
    return tuple(r.tm_score, r.n_aligned, r.rmsd, rotation_to_array(r.transform.rotation),
                 point_to_array(r.transform.translation))
        .release();
}

// Each doc string opens with "name(args)\n--\n\n", the CPython form from which inspect reads the
// call signature. Here n_required equals the number of params, so every argument is mandatory.
constexpr Fn kKabschSuperpose{
    .name = "kabsch_superpose",
    .doc = "kabsch_superpose(x, y)\n--\n\nCompute optimal rotation and translation to superpose "
           "point set x onto y\nusing the Kabsch algorithm.\n\nArgs:\n    x: Nx3 numpy array of "
           "coordinates (mobile).\n    y: Nx3 numpy array of coordinates (reference).\n\n"
           "Returns:\n    Tuple of (rmsd, rotation_matrix_3x3, translation_3).\n    RMSD is the "
           "root-mean-square deviation after optimal superposition.",
    .params = {"x", "y"},
    .n_required = 2,
    .body = &kabsch_superpose};
constexpr Fn kRmsd{
    .name = "rmsd",
    .doc = "rmsd(x, y)\n--\n\nCompute RMSD after optimal Kabsch superposition.\n\nArgs:\n    x: "
           "Nx3 numpy array (mobile).\n    y: Nx3 numpy array (reference).\n\nReturns:\n    RMSD "
           "after optimal superposition.",
    .params = {"x", "y"},
    .n_required = 2,
    .body = &rmsd};
constexpr Fn kRmsdNoSuper{
    .name = "rmsd_no_super",
    .doc = "rmsd_no_super(x, y)\n--\n\nCompute RMSD between two equal-length coordinate sets "
           "(without superposition).\n\nArgs:\n    x: Nx3 numpy array.\n    y: Nx3 numpy "
           "array.\n\nReturns:\n    RMSD as float.",
    .params = {"x", "y"},
    .n_required = 2,
    .body = &rmsd_no_super};
constexpr Fn kApplyTransform{
    .name = "apply_transform",
    .doc = "apply_transform(coords, rotation, translation)\n--\n\nApply a rotation and "
           "translation to coordinates: y = R @ x + t.\n\nArgs:\n    coords: Nx3 numpy array.\n"
           "    rotation: 3x3 rotation matrix.\n    translation: length-3 translation vector.\n\n"
           "Returns:\n    Nx3 numpy array of transformed coordinates.",
    .params = {"coords", "rotation", "translation"},
    .n_required = 3,
    .body = &apply_transform};
constexpr Fn kAssignSecondaryStructure{
    .name = "assign_secondary_structure",
    .doc = "assign_secondary_structure(coords)\n--\n\nAssign secondary structure from CA "
           "coordinates using distance geometry.\n\nReturns H (helix), E (sheet), T (turn), C "
           "(coil) for each residue.\nThis is a fast approximation \u2014 not DSSP, but useful "
           "for alignment\ninitialization and quick structural characterization.\n\nArgs:\n    "
           "coords: Nx3 numpy array of CA coordinates.\n\nReturns:\n    String of length N with "
           "characters H/E/T/C.",
    .params = {"coords"},
    .n_required = 1,
    .body = &assign_secondary_structure};
constexpr Fn kTmScore{
    .name = "tm_score",
    .doc = "tm_score(x, y, invmap)\n--\n\nCompute TM-score for a pre-existing alignment.\n\n"
           "Given two coordinate arrays and an alignment map (invmap[j] = i means\ny[j] aligns "
           "to x[i], -1 means gap), compute the TM-score normalized\nby the length of y.\n\n"
           "Args:\n    x: Nx3 numpy array (structure 1 CA coordinates).\n    y: Mx3 numpy array "
           "(structure 2 CA coordinates, normalization reference).\n    invmap: Length-M integer "
           "array. invmap[j] = i means y[j] aligns to x[i].\n\nReturns:\n    Tuple of (tm_score, "
           "n_aligned, rmsd, rotation_3x3, translation_3).",
    .params = {"x", "y", "invmap"},
    .n_required = 3,
    .body = &tm_score};

}  // namespace

// Registers all six descriptors on the module.
void init_py_geometry(PyObject* module) {
    add_function<kKabschSuperpose>(module);
    add_function<kRmsd>(module);
    add_function<kRmsdNoSuper>(module);
    add_function<kApplyTransform>(module);
    add_function<kAssignSecondaryStructure>(module);
    add_function<kTmScore>(module);
}

}  // namespace cc
