// Module py_structure: the read-only view of one alignment input.
#include "align_objects.hpp"
#include "modules.hpp"
#include "np.hpp"

namespace cc {

namespace {

using align::StructureData;

// Flattens the points row by row: point i fills flat[3i] to flat[3i+2]. The N×3 shape assumes each
// point has exactly three values.
Ref sd_coords(const StructureData& d) {
    std::vector<double> flat;
    flat.reserve(d.coords.size() * 3);
    for (const auto& p : d.coords) flat.insert(flat.end(), p.begin(), p.end());
    return array_from(std::move(flat), {static_cast<npy_intp>(d.coords.size()), 3});
}
Ref sd_sequence(const StructureData& d) { return to_py(d.sequence); }
Ref sd_sec_structure(const StructureData& d) { return to_py(d.sec_structure); }
Ref sd_chain_id(const StructureData& d) { return to_py(d.chain_id); }
// len() of the Python object is the number of coordinate points.
Py_ssize_t sd_len(const StructureData& d) { return static_cast<Py_ssize_t>(d.coords.size()); }
Ref sd_repr(const StructureData& d) { return to_py(d.display()); }

}  // namespace

// Only getters are listed and no setters, so every attribute is read-only from Python. repr and
// len come from the two slots below.
template <>
ClassSpec class_spec<StructureData>() {
    ClassSpec s;
    s.name = "PyStructureData";
    s.doc = "Python-visible structure data loaded from PDB/mmCIF.";
    s.getters = {
        getter<StructureData, sd_coords>("coords", "CA/C3' coordinates as Nx3 numpy array."),
        getter<StructureData, sd_sequence>("sequence", "One-letter sequence string."),
        getter<StructureData, sd_sec_structure>("sec_structure",
                                                "Secondary structure string (H/E/T/C)."),
        getter<StructureData, sd_chain_id>("chain_id", "Chain identifier."),
    };
    s.slots = {{Py_tp_repr, reinterpret_cast<void*>(&repr_fn<StructureData, sd_repr>)},
               {Py_sq_length, reinterpret_cast<void*>(&len_fn<StructureData, sd_len>)}};
    return s;
}

// The type comes from class_type, which is built from this class_spec.
void init_py_structure(PyObject* module) {
    add_object(module, "PyStructureData", reinterpret_cast<PyObject*>(class_type<StructureData>()));
}

}  // namespace cc
