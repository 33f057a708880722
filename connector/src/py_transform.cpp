// Module py_transform: the read-only view of a rigid motion.
#include <cstdio>

#include "align_objects.hpp"
#include "modules.hpp"
#include "np.hpp"

namespace cc {

// The matrix is flattened row by row, so element [i][j] lands at index 3*i+j of the (3, 3) array.
Ref rotation_to_array(const align::Mat3& r) {
    std::vector<double> v;
    v.reserve(9);
    for (const auto& row : r)
        for (double x : row) v.push_back(x);
    return array_from(std::move(v), {3, 3});
}

// The three translation components are copied into a fresh one-dimensional array of shape (3,).
Ref point_to_array(const align::Point& p) {
    return array_from(std::vector<double>(p.begin(), p.end()), {3});
}

namespace {

Ref transform_rotation(const align::RigidTransform& t) { return rotation_to_array(t.rotation); }
Ref transform_translation(const align::RigidTransform& t) { return point_to_array(t.translation); }
// The repr shows only the translation, to three decimals. snprintf truncates any text longer than
// 128 characters, for example from very large components.
Ref transform_repr(const align::RigidTransform& t) {
    char buf[128];
    std::snprintf(buf, sizeof buf, "Transform(t=[%.3f, %.3f, %.3f])", t.translation[0],
                  t.translation[1], t.translation[2]);
    return to_py(buf);
}

}  // namespace

// The Python class exposes rotation and translation as read-only getters, each building a new
// NumPy array on every access.
template <>
ClassSpec class_spec<align::RigidTransform>() {
    ClassSpec s;
    s.name = "PyTransform";
    s.doc = "Python-visible rotation/translation transform.";
    s.getters = {
        getter<align::RigidTransform, transform_rotation>("rotation",
                                                          "3x3 rotation matrix as numpy array."),
        getter<align::RigidTransform, transform_translation>(
            "translation", "Translation vector as numpy array of shape (3,)."),
    };
    s.slots = {{Py_tp_repr, reinterpret_cast<void*>(&repr_fn<align::RigidTransform, transform_repr>)}};
    return s;
}

void init_py_transform(PyObject* module) {
    // The type object is created by class_type and added to the module under the same name as in
    // the ClassSpec.
    add_object(module, "PyTransform", reinterpret_cast<PyObject*>(class_type<align::RigidTransform>()));
}

}  // namespace cc
