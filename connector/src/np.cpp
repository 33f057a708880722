#define CORVANE_NUMPY_IMPORT
#include "np.hpp"

namespace cc {

bool numpy_ready() {
    static bool ready = false;
    if (ready) return true;
    if (_import_array() < 0) return false;
    ready = true;
    return true;
}

namespace {

struct Owner {
    void (*free_fn)(void*);
    void* owner;
};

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
    if (!cap) {
        free_fn(owner);
        delete holder;
        throw PyError{};
    }
    Ref arr = check(PyArray_SimpleNewFromData(static_cast<int>(shape.size()), shape.data(), type,
                                              data));
    if (PyArray_SetBaseObject(reinterpret_cast<PyArrayObject*>(arr.get()), cap.release()) < 0)
        throw PyError{};
    return arr;
}

void raise_not_array(PyObject* o, int type, int ndim) {
    std::string expected = "PyArray<";
    expected += type_name(type);
    expected += ", Ix";
    expected += std::to_string(ndim);
    expected += ">";
    raise_cannot_convert(o, expected);
}

}  // namespace cc
