// NumPy arrays: results that adopt a computed buffer, and read-only views of array
// arguments that follow the array's strides.
#pragma once

#include <array>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "frame.hpp"

#ifndef CORVANE_NUMPY_IMPORT
#define NO_IMPORT_ARRAY
#endif
#define PY_ARRAY_UNIQUE_SYMBOL corvane_ARRAY_API
#include <numpy/arrayobject.h>

namespace cc {

// Imports the NumPy C API once; false with a Python error set when that fails.
bool numpy_ready();

template <class T>
constexpr int npy_type_of() {
    if constexpr (std::is_same_v<T, double>) return NPY_FLOAT64;
    else if constexpr (std::is_same_v<T, float>) return NPY_FLOAT32;
    else if constexpr (std::is_same_v<T, std::int64_t>) return NPY_INT64;
    else if constexpr (std::is_same_v<T, std::int32_t>) return NPY_INT32;
    else if constexpr (std::is_same_v<T, std::uint32_t>) return NPY_UINT32;
    else if constexpr (std::is_same_v<T, std::uint8_t>) return NPY_UINT8;
    else if constexpr (std::is_same_v<T, std::int8_t>) return NPY_INT8;
    else if constexpr (std::is_same_v<T, bool>) return NPY_BOOL;
    else static_assert(sizeof(T) == 0, "no NumPy type for T");
}

// A C-contiguous, writeable array of the given shape that takes over `data` (no copy).
// The product of `shape` must equal data.size().
Ref adopt_array(void* data, std::size_t bytes_owner_tag, int type, std::vector<npy_intp> shape,
                void (*free_fn)(void*), void* owner);

template <class T>
Ref array_from(std::vector<T>&& data, std::vector<npy_intp> shape) {
    auto* owner = new std::vector<T>(std::move(data));
    return adopt_array(owner->data(), 0, npy_type_of<T>(), std::move(shape),
                       [](void* p) { delete static_cast<std::vector<T>*>(p); }, owner);
}

// An (n, N) array over a vector of fixed-size rows, without copying them.
template <class T, std::size_t N>
Ref rows_array_from(std::vector<std::array<T, N>>&& rows) {
    static_assert(sizeof(std::array<T, N>) == N * sizeof(T), "rows must be packed");
    auto* owner = new std::vector<std::array<T, N>>(std::move(rows));
    return adopt_array(owner->data(), 0, npy_type_of<T>(), {static_cast<npy_intp>(owner->size()), npy_intp(N)},
                       [](void* p) { delete static_cast<std::vector<std::array<T, N>>*>(p); }, owner);
}

// A bool array over bytes that are 0 or 1.
inline Ref bool_array_from(std::vector<std::uint8_t>&& data, std::vector<npy_intp> shape) {
    auto* owner = new std::vector<std::uint8_t>(std::move(data));
    return adopt_array(owner->data(), 0, NPY_BOOL, std::move(shape),
                       [](void* p) { delete static_cast<std::vector<std::uint8_t>*>(p); }, owner);
}

// The layout of an array argument, held for reading until the view goes.
struct ArrayLayout {
    Ref obj;
    const char* data = nullptr;
    int ndim = 0;
    npy_intp shape[4] = {0, 0, 0, 0};
    npy_intp strides[4] = {0, 0, 0, 0};
    bool c_contiguous = false;
    bool f_contiguous = false;

    npy_intp size() const {
        npy_intp n = 1;
        for (int i = 0; i < ndim; ++i) n *= shape[i];
        return n;
    }
    bool contiguous() const { return c_contiguous || f_contiguous; }
};

// A read-only view of an array argument. Rows and columns are read through the strides, so
// Fortran-ordered input means the same as its C-ordered copy.
template <class T>
struct ArrayView : ArrayLayout {
    // Loads go through memcpy: NumPy arrays need not be aligned (views at a byte offset).
    T at(npy_intp i) const { return load(data + i * strides[0]); }
    T at(npy_intp i, npy_intp j) const { return load(data + i * strides[0] + j * strides[1]); }
    T at(npy_intp i, npy_intp j, npy_intp k) const {
        return load(data + i * strides[0] + j * strides[1] + k * strides[2]);
    }
    static T load(const char* p) {
        T v;
        std::memcpy(&v, p, sizeof(T));
        return v;
    }
    // The elements in C order.
    std::vector<T> to_vector() const;
};

// Checks that `o` is an ndarray with `ndim` dimensions and an element type equivalent to T;
// otherwise raises "'{}' object cannot be converted to '{}'" (TypeError, no prefix).
template <class T>
ArrayView<T> array_view(PyObject* o, int ndim);

// An index array argument of any integer element type, signed or unsigned, of any width (the
// meshers hand out uint32, NumPy defaults to int64). Elements are widened to int64; an unsigned
// 64-bit value beyond its range reads as the int64 maximum, which every bound check refuses,
// while `text` shows the element as stored.
struct IndexArrayView : ArrayLayout {
    int elsize = 8;
    bool is_signed = true;
    bool swapped = false;  // not in native byte order

    std::int64_t at(npy_intp i, npy_intp j) const { return load(data + i * strides[0] + j * strides[1]); }
    std::string text(npy_intp i, npy_intp j) const;
    std::int64_t load(const char* p) const;
};

// Checks that `o` is an ndarray with `ndim` dimensions and an integer element type (either byte
// order); otherwise raises the int64 message of `array_view`. Boolean arrays are refused.
IndexArrayView index_array_view(PyObject* o, int ndim);

// The message of a non-contiguous array argument.
inline constexpr const char* kNotContiguous = "The given array is not contiguous";

}  // namespace cc

#include "np_impl.hpp"
