/*
 * Holds the template bodies of np.hpp, included at its end once ArrayView and ArrayLayout are
 * declared. array_view validates type and rank before reading the layout, and to_vector walks the
 * elements in C order.
 */
#pragma once

namespace cc {

[[noreturn]] void raise_not_array(PyObject* o, int type, int ndim);
void read_layout(ArrayLayout& v, PyObject* o, int ndim);

template <class T>
ArrayView<T> array_view(PyObject* o, int ndim) {
    constexpr int type = npy_type_of<T>();
    if (!PyArray_Check(o)) raise_not_array(o, type, ndim);
    auto* arr = reinterpret_cast<PyArrayObject*>(o);
    if (PyArray_NDIM(arr) != ndim || ndim > 4) raise_not_array(o, type, ndim);
    // PyArray_DescrFromType returns a new reference, released once the comparison is made.
    PyArray_Descr* want = PyArray_DescrFromType(type);
    bool equiv = PyArray_EquivTypes(PyArray_DESCR(arr), want);
    Py_DECREF(want);
    if (!equiv) raise_not_array(o, type, ndim);
    ArrayView<T> v;
    read_layout(v, o, ndim);
    return v;
}

// Reads go through the strides, so a Fortran-ordered 2×3 array still yields row 0 first; a 0-D
// array gives its single element.
template <class T>
std::vector<T> ArrayView<T>::to_vector() const {
    std::vector<T> out;
    out.reserve(static_cast<std::size_t>(size()));
    if (ndim == 1) {
        for (npy_intp i = 0; i < shape[0]; ++i) out.push_back(at(i));
    } else if (ndim == 2) {
        for (npy_intp i = 0; i < shape[0]; ++i)
            for (npy_intp j = 0; j < shape[1]; ++j) out.push_back(at(i, j));
    } else if (ndim == 3) {
        for (npy_intp i = 0; i < shape[0]; ++i)
            for (npy_intp j = 0; j < shape[1]; ++j)
                for (npy_intp k = 0; k < shape[2]; ++k) out.push_back(at(i, j, k));
    } else if (ndim == 0) {
        out.push_back(load(data));
    }
    return out;
}

}  // namespace cc
