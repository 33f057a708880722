// Module py_align: the TM-align result class.
#include "align_objects.hpp"
#include "modules.hpp"
#include "np.hpp"

namespace cc {

namespace {

using align::AlignResult;

// Each getter reads one field of the result passed by const reference and converts it with to_py
// on every attribute access, so nothing is cached on the Python side.
Ref ar_tm1(const AlignResult& r) { return to_py(r.tm1); }
Ref ar_tm2(const AlignResult& r) { return to_py(r.tm2); }
Ref ar_rmsd(const AlignResult& r) { return to_py(r.rmsd); }
Ref ar_n_aligned(const AlignResult& r) { return to_py(r.n_aligned); }
Ref ar_seq_identity(const AlignResult& r) { return to_py(r.seq_identity); }
Ref ar_seq_x(const AlignResult& r) { return to_py(r.aligned_seq_x); }
Ref ar_seq_y(const AlignResult& r) { return to_py(r.aligned_seq_y); }
Ref ar_markers(const AlignResult& r) { return to_py(r.alignment_markers); }
// The rotation goes through rotation_to_array rather than to_py, which is how Python gets the 3x3
// array the getter's doc promises.
Ref ar_rotation(const AlignResult& r) { return rotation_to_array(r.transform.rotation); }
// The translation is copied element by element into a vector of doubles, the form handed to to_py
// here, whatever container the transform stores it in.
Ref ar_translation(const AlignResult& r) {
    const auto& t = r.transform.translation;
    return to_py(std::vector<double>(t.begin(), t.end()));
}
Ref ar_repr(const AlignResult& r) { return to_py(r.display()); }

}  // namespace

// Describes how AlignResult appears in Python: the type name, its doc, one getter per exposed
// field and a repr slot.
template <>
ClassSpec class_spec<AlignResult>() {
    ClassSpec s;
    s.name = "PyAlignResult";
    s.doc = "Python-visible alignment result.";
    // Python attribute names differ from the field names: tm1 is exposed as tm_score_chain1 and
    // tm2 as tm_score_chain2, and each doc string names the structure whose length normalizes it.
    s.getters = {
        getter<AlignResult, ar_tm1>(
            "tm_score_chain1",
            "TM-score normalized by the length of structure 2 (the second structure)."),
        getter<AlignResult, ar_tm2>(
            "tm_score_chain2",
            "TM-score normalized by the length of structure 1 (the first structure)."),
        getter<AlignResult, ar_rmsd>("rmsd", "RMSD of aligned residues."),
        getter<AlignResult, ar_n_aligned>("n_aligned", "Number of aligned residue pairs."),
        getter<AlignResult, ar_seq_identity>("seq_identity", "Sequence identity (fraction)."),
        getter<AlignResult, ar_seq_x>("aligned_seq_x",
                                      "Aligned sequence of structure 1 (with gaps)."),
        getter<AlignResult, ar_seq_y>("aligned_seq_y",
                                      "Aligned sequence of structure 2 (with gaps)."),
        getter<AlignResult, ar_markers>(
            "alignment_markers", "Alignment markers (`:` = close, `.` = aligned, ` ` = gap)."),
        getter<AlignResult, ar_rotation>("rotation_matrix", "Rotation matrix as 3x3 numpy array."),
        getter<AlignResult, ar_translation>("translation", "Translation vector as [x, y, z]."),
    };
    // repr() of the object returns the text of display(); the slot table stores the function as a
    // void pointer, hence the cast.
    s.slots = {{Py_tp_repr, reinterpret_cast<void*>(&repr_fn<AlignResult, ar_repr>)}};
    return s;
}

void init_py_align(PyObject* module) {
    // Registered under the same name as s.name, with the type object from class_type cast to
    // PyObject* for add_object.
    add_object(module, "PyAlignResult", reinterpret_cast<PyObject*>(class_type<AlignResult>()));
}

}  // namespace cc
