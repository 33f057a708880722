/*
 * Defining CORVANE_NUMPY_IMPORT before np.hpp makes this the one unit that holds NumPy's API
 * table, while every other includer gets NO_IMPORT_ARRAY. Result arrays adopt a heap buffer
 * through a capsule set as their base, whose destructor frees the buffer when the array goes.
 * Array arguments are read into layouts of shape, strides and contiguity, and index arrays of any
 * integer width, sign or byte order are widened to int64. numpy_ready must succeed before any
 * PyArray call.
 */
#define CORVANE_NUMPY_IMPORT
#include "np.hpp"

#include <algorithm>

namespace cc {

// The flag is set only after a successful import, so a failed import is retried on the next call.
bool numpy_ready() {
    static bool ready = false;
    if (ready) return true;
    if (_import_array() < 0) return false;
    ready = true;
    return true;
}

namespace {

// Pairs a buffer with its own deleter, so one capsule destructor frees vectors of any element
// type.
struct Owner {
    void (*free_fn)(void*);
    void* owner;
};

// The name must match the one given to PyCapsule_New; on a mismatch PyCapsule_GetPointer returns
// null and nothing is freed.
void capsule_free(PyObject* cap) {
    auto* o = static_cast<Owner*>(PyCapsule_GetPointer(cap, "corvane.buffer"));
    if (o) {
        o->free_fn(o->owner);
        delete o;
    }
}

const char* type_name(int type) {
    switch (type) {
        case NPY_FLOAT64: return "f64";
        case NPY_FLOAT32: return "f32";
        case NPY_INT64: return "i64";
        case NPY_INT32: return "i32";
        case NPY_UINT32: return "u32";
        case NPY_UINT8: return "u8";
        case NPY_INT8: return "i8";
        case NPY_BOOL: return "bool";
        default: return "?";
    }
}

}  // namespace

Ref adopt_array(void* data, std::size_t, int type, std::vector<npy_intp> shape,
                void (*free_fn)(void*), void* owner) {
    auto* holder = new Owner{free_fn, owner};
    Ref cap = Ref::steal(PyCapsule_New(holder, "corvane.buffer", &capsule_free));
    // Until the capsule exists nothing else owns the buffer, so it is freed here before raising.
    if (!cap) {
        free_fn(owner);
        delete holder;
        throw PyError{};
    }
    Ref arr = check(PyArray_SimpleNewFromData(static_cast<int>(shape.size()), shape.data(), type,
                                              data));
    // PyArray_SetBaseObject steals the capsule reference even when it fails, hence release(); once
    // set, dropping the array drops the capsule, which frees the buffer.
    if (PyArray_SetBaseObject(reinterpret_cast<PyArrayObject*>(arr.get()), cap.release()) < 0)
        throw PyError{};
    return arr;
}

// Only ndim entries are copied into the four-slot shape and strides, so callers must refuse more
// than four dimensions first; the borrowed reference keeps data valid while the view lives.
void read_layout(ArrayLayout& v, PyObject* o, int ndim) {
    auto* arr = reinterpret_cast<PyArrayObject*>(o);
    v.obj = Ref::borrow(o);
    v.data = static_cast<const char*>(PyArray_DATA(arr));
    v.ndim = ndim;
    for (int i = 0; i < ndim; ++i) {
        v.shape[i] = PyArray_DIM(arr, i);
        v.strides[i] = PyArray_STRIDE(arr, i);
    }
    v.c_contiguous = PyArray_IS_C_CONTIGUOUS(arr);
    v.f_contiguous = PyArray_IS_F_CONTIGUOUS(arr);
}

IndexArrayView index_array_view(PyObject* o, int ndim) {
    if (!PyArray_Check(o)) raise_not_array(o, NPY_INT64, ndim);
    auto* arr = reinterpret_cast<PyArrayObject*>(o);
    if (PyArray_NDIM(arr) != ndim || ndim > 4) raise_not_array(o, NPY_INT64, ndim);
    const int type = PyArray_TYPE(arr);
    const bool integer = PyTypeNum_ISINTEGER(type);
    const int elsize = static_cast<int>(PyArray_ITEMSIZE(arr));
    // Boolean arrays fail PyTypeNum_ISINTEGER and are refused, and every refusal names int64
    // whatever the actual type.
    if (!integer || (elsize != 1 && elsize != 2 && elsize != 4 && elsize != 8)) raise_not_array(o, NPY_INT64, ndim);
    IndexArrayView v;
    read_layout(v, o, ndim);
    v.elsize = elsize;
    v.is_signed = PyTypeNum_ISSIGNED(type);
    v.swapped = !PyArray_ISNOTSWAPPED(arr);
    return v;
}

namespace {

// memcpy reads unaligned elements; for a non-native order the bytes are reversed, so a big-endian
// int16 holding 1 (bytes 00 01) becomes 01 00 and reads as 1 on a little-endian host.
template <class T>
T element(const char* p, bool swapped) {
    char bytes[sizeof(T)];
    std::memcpy(bytes, p, sizeof(T));
    if (swapped) std::reverse(bytes, bytes + sizeof(T));
    T x;
    std::memcpy(&x, bytes, sizeof(T));
    return x;
}

}  // namespace

std::int64_t IndexArrayView::load(const char* p) const {
    if (is_signed) {
        switch (elsize) {
            case 1: return element<std::int8_t>(p, swapped);
            case 2: return element<std::int16_t>(p, swapped);
            case 4: return element<std::int32_t>(p, swapped);
            default: return element<std::int64_t>(p, swapped);
        }
    }
    switch (elsize) {
        case 1: return element<std::uint8_t>(p, swapped);
        case 2: return element<std::uint16_t>(p, swapped);
        case 4: return element<std::uint32_t>(p, swapped);
        default: {
            // Values above INT64_MAX clamp to it, so 2^63 reads as 9223372036854775807 and fails
            // any bound check.
            const auto u = element<std::uint64_t>(p, swapped);
            return u > std::uint64_t(INT64_MAX) ? INT64_MAX : static_cast<std::int64_t>(u);
        }
    }
}

// Two-dimensional only; an unsigned 64-bit element is printed unclamped, so a message shows the
// value as stored.
std::string IndexArrayView::text(npy_intp i, npy_intp j) const {
    const char* p = data + i * strides[0] + j * strides[1];
    if (elsize == 8 && !is_signed) return std::to_string(element<std::uint64_t>(p, swapped));
    return std::to_string(load(p));
}

// For example int32 with ndim 2 yields the expected text "PyArray<i32, Ix2>".
void raise_not_array(PyObject* o, int type, int ndim) {
    std::string expected = "PyArray<";
    expected += type_name(type);
    expected += ", Ix";
    expected += std::to_string(ndim);
    expected += ">";
    raise_cannot_convert(o, expected);
}

}  // namespace cc
