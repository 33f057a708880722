// The Python frame: owned references, exceptions at the boundary, declared functions with
// exact argument messages, typed argument conversion, GIL release, class declarations.
//
// Declaring a function:
//
//   static PyObject* load(cc::Call& c) {
//       std::string path = c.str(0);
//       ...
//       return result.release();
//   }
//   static constexpr cc::Fn kLoad{.name = "load", .doc = "load(path)\n--\n\n...",
//                                 .params = {"path"}, .n_required = 1, .body = &load};
//   ... in the module initialiser: cc::add_function<kLoad>(module);
//
// Bodies throw cc::PyError (a Python error is already set) or any C++ exception; the
// trampoline turns std::bad_alloc into MemoryError and every other exception into the
// PanicException.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

namespace cc {

// ---------------------------------------------------------------------------------------
// References

class Ref {
public:
    Ref() = default;
    static Ref steal(PyObject* p) { Ref r; r.p_ = p; return r; }
    static Ref borrow(PyObject* p) { Py_XINCREF(p); return steal(p); }
    Ref(const Ref& o) : p_(o.p_) { Py_XINCREF(p_); }
    Ref(Ref&& o) noexcept : p_(o.p_) { o.p_ = nullptr; }
    Ref& operator=(Ref o) noexcept { std::swap(p_, o.p_); return *this; }
    ~Ref() { Py_XDECREF(p_); }
    PyObject* get() const { return p_; }
    PyObject* release() { PyObject* p = p_; p_ = nullptr; return p; }
    explicit operator bool() const { return p_ != nullptr; }

private:
    PyObject* p_ = nullptr;
};

// ---------------------------------------------------------------------------------------
// Errors

// A Python exception is set; unwind to the boundary.
struct PyError {};
// A broken invariant: becomes the PanicException.
struct Panic : std::runtime_error {
    using std::runtime_error::runtime_error;
};

[[noreturn]] void raise(PyObject* type, const std::string& message);
[[noreturn]] inline void raise_type(const std::string& m) { raise(PyExc_TypeError, m); }
[[noreturn]] inline void raise_value(const std::string& m) { raise(PyExc_ValueError, m); }
[[noreturn]] inline void raise_runtime(const std::string& m) { raise(PyExc_RuntimeError, m); }
[[noreturn]] inline void raise_os(const std::string& m) { raise(PyExc_OSError, m); }
[[noreturn]] inline void raise_index(const std::string& m) { raise(PyExc_IndexError, m); }
// Numeric options that would poison every result: ValueError "{name} must be a finite number",
// and for the second also "{name} must be non-negative".
void require_finite(double v, std::string_view name);
void require_non_negative(double v, std::string_view name);
// An option that takes one of a fixed set of names: the parsed value, or ValueError naming
// the allowed spellings.
template <class T>
T named_option(std::optional<T> parsed, std::string_view param, std::string_view text,
               std::string_view allowed) {
    if (!parsed)
        raise_value("Unknown " + std::string(param) + " '" + std::string(text) + "'. Use " +
                    std::string(allowed) + ".");
    return *parsed;
}

// A UserWarning; under an "error" filter it raises like any warning.
inline void warn_user(const std::string& text) {
    if (PyErr_WarnEx(PyExc_UserWarning, text.c_str(), 1) < 0) throw PyError{};
}
[[noreturn]] inline void raise_overflow() {
    raise(PyExc_OverflowError, "out of range integral type conversion attempted");
}
// Throws PyError when a Python error is pending.
inline void check_py() { if (PyErr_Occurred()) throw PyError{}; }
// Returns the new reference or throws PyError when it is null.
inline Ref check(PyObject* p) {
    if (!p) throw PyError{};
    return Ref::steal(p);
}
// "'{}' object cannot be converted to '{}'"
[[noreturn]] void raise_cannot_convert(PyObject* obj, std::string_view expected);

PyObject* panic_exception_type();
// Sets the pending exception for the exception being handled (call inside catch(...)).
void translate_current_exception() noexcept;

// ---------------------------------------------------------------------------------------
// GIL

// Takes the interpreter lock back for a thread that released it. A thread the interpreter no
// longer lets run (a daemon thread once the interpreter is finalising) never returns: it
// sleeps, holding nothing, until the process ends.
void restore_thread(PyThreadState* state) noexcept;

// Releases the interpreter lock for its lifetime. Every call that releases the lock goes
// through this guard.
class GilRelease {
public:
    GilRelease() : state_(PyEval_SaveThread()) {}
    ~GilRelease() { restore_thread(state_); }
    GilRelease(const GilRelease&) = delete;
    GilRelease& operator=(const GilRelease&) = delete;

    // Runs f with the lock held, then releases it again; f must not throw.
    template <class F>
    decltype(auto) holding(F&& f) noexcept {
        struct Again {
            PyThreadState*& state;
            ~Again() { state = PyEval_SaveThread(); }
        };
        restore_thread(state_);
        Again again{state_};
        return std::forward<F>(f)();
    }

private:
    PyThreadState* state_;
};

// Runs f without the interpreter lock; f must not touch Python objects.
template <class F>
decltype(auto) nogil(F&& f) {
    GilRelease release;
    return std::forward<F>(f)();
}

// ---------------------------------------------------------------------------------------
// Conversions to Python

Ref to_py(bool v);
Ref to_py(double v);
Ref to_py(std::string_view v);
inline Ref to_py(const std::string& v) { return to_py(std::string_view(v)); }
inline Ref to_py(const char* v) { return to_py(std::string_view(v)); }
Ref to_py_i64(long long v);
Ref to_py_u64(unsigned long long v);
template <class T>
    requires(std::is_integral_v<T> && !std::is_same_v<T, bool>)
Ref to_py(T v) {
    if constexpr (std::is_signed_v<T>) return to_py_i64(static_cast<long long>(v));
    else return to_py_u64(static_cast<unsigned long long>(v));
}
inline Ref to_py(Ref v) { return v; }
inline Ref none() { return Ref::borrow(Py_None); }
template <class T>
Ref to_py(const std::optional<T>& v) {
    return v ? to_py(*v) : none();
}
template <class T>
Ref to_py(const std::vector<T>& v) {
    Ref list = check(PyList_New(static_cast<Py_ssize_t>(v.size())));
    for (std::size_t i = 0; i < v.size(); ++i)
        PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), to_py(v[i]).release());
    return list;
}
template <class... T>
Ref tuple(T&&... items) {
    Ref t = check(PyTuple_New(sizeof...(T)));
    Py_ssize_t i = 0;
    ((PyTuple_SET_ITEM(t.get(), i++, to_py(std::forward<T>(items)).release())), ...);
    return t;
}
// Moves every object of `items` into a new list.
Ref list_of(std::vector<Ref>&& items);
void dict_set(PyObject* dict, const char* key, Ref value);

// ---------------------------------------------------------------------------------------
// Declared functions

inline constexpr std::size_t kMaxParams = 24;

struct Call;

struct Fn {
    const char* name = nullptr;
    const char* doc = nullptr;  // begins with the signature line, "--" and a blank line
    std::array<const char*, kMaxParams> params{};  // names in order, rest nullptr
    int n_required = 0;  // leading required positional parameters
    PyObject* (*body)(Call&) = nullptr;
    int n_posonly = 0;
    int n_kwonly = 0;               // the last n_kwonly parameters are keyword-only
    int n_required_kwonly = 0;      // the first n of those are required
    const char* cls = nullptr;      // for methods: the class name used in messages
    bool no_args = false;           // METH_NOARGS
};

// Borrowed arguments of one call, matched to the parameter list.
struct Call {
    const Fn& fn;
    PyObject* self;  // the module (functions) or the instance (methods)
    std::array<PyObject*, kMaxParams> args{};

    Call(const Fn& f, PyObject* s) : fn(f), self(s) {}

    int n_params() const;
    const char* param(int i) const { return fn.params[static_cast<std::size_t>(i)]; }
    // The argument or nullptr when it was not given.
    PyObject* arg(int i) const { return args[static_cast<std::size_t>(i)]; }
    // Given and not None.
    bool given(int i) const { return arg(i) && arg(i) != Py_None; }

    // Runs `conv` on argument i; a TypeError or OverflowError it raises becomes the same type
    // with "argument '{}': {}".
    template <class F>
    decltype(auto) convert(int i, F&& conv) {
        // A body that converts an optional parameter it did not check for.
        if (!arg(i)) missing_argument(i);
        try {
            return std::forward<F>(conv)(arg(i));
        } catch (const PyError&) {
            wrap_conversion_error(i);
            throw;
        }
    }
    void wrap_conversion_error(int i) const;
    [[noreturn]] void missing_argument(int i) const;

    // Typed conversions of argument i (missing optional ones give the default).
    std::string str(int i);
    std::optional<std::string> opt_str(int i);
    // A file path: a str without NUL bytes (ValueError "argument '{}': embedded null byte").
    std::string path(int i);
    bool boolean(int i, std::optional<bool> dflt = std::nullopt);
    double f64(int i, std::optional<double> dflt = std::nullopt);
    std::optional<double> opt_f64(int i);
    // f64 refused, under the parameter's name, unless finite (or finite and not negative).
    double finite_f64(int i, std::optional<double> dflt = std::nullopt);
    double non_negative_f64(int i, std::optional<double> dflt = std::nullopt);
    std::int32_t i32(int i, std::optional<std::int32_t> dflt = std::nullopt);
    std::optional<std::int32_t> opt_i32(int i);
    std::int64_t i64(int i, std::optional<std::int64_t> dflt = std::nullopt);
    std::uint64_t u64(int i, std::optional<std::uint64_t> dflt = std::nullopt);
    std::uint32_t u32(int i, std::optional<std::uint32_t> dflt = std::nullopt);
    std::uint8_t u8(int i, std::optional<std::uint8_t> dflt = std::nullopt);
    std::size_t usize(int i, std::optional<std::size_t> dflt = std::nullopt);
    // A list (or subclass); borrowed.
    PyObject* list(int i);
    // The thread count of the `n_threads` convention: 0 (default pool) for None, missing or
    // below 1.
    std::size_t n_threads(int i);
};

// Value conversions shared by arguments and list items (they raise "'{}' object cannot be
// converted to '{}'" and friends, without the "argument" prefix).
std::string str_from(PyObject* o);
// A str naming a file. The system would cut the name at a NUL byte and open another file, so
// such a path is refused with ValueError "embedded null byte".
std::string path_from(PyObject* o);
bool bool_from(PyObject* o);
double f64_from(PyObject* o);
long long i64_from(PyObject* o);
std::int32_t i32_from(PyObject* o);
unsigned long long u64_from(PyObject* o);
PyObject* list_from(PyObject* o);
// The items of a sequence argument in order (new references); a str is refused, as is an
// object that fails the sequence check.
std::vector<Ref> sequence_items(PyObject* o);

PyObject* call_fastcall(const Fn& fn, PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                        PyObject* kwnames);

template <const Fn& F>
PyObject* trampoline_fast(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                          PyObject* kwnames) {
    return call_fastcall(F, self, args, nargs, kwnames);
}
template <const Fn& F>
PyObject* trampoline_noargs(PyObject* self, PyObject*) {
    return call_fastcall(F, self, nullptr, 0, nullptr);
}

template <const Fn& F>
PyMethodDef* method_def() {
    static PyMethodDef def = [] {
        PyMethodDef d{};
        d.ml_name = F.name;
        d.ml_doc = F.doc;
        if (F.no_args) {
            d.ml_meth = reinterpret_cast<PyCFunction>(&trampoline_noargs<F>);
            d.ml_flags = METH_NOARGS;
        } else {
            d.ml_meth = reinterpret_cast<PyCFunction>(
                reinterpret_cast<void (*)()>(&trampoline_fast<F>));
            d.ml_flags = METH_FASTCALL | METH_KEYWORDS;
        }
        return d;
    }();
    return &def;
}

// Appends `name` to the module's __all__ and sets the attribute.
void add_object(PyObject* module, const char* name, PyObject* obj);
void add_function_def(PyObject* module, PyMethodDef* def);
template <const Fn& F>
void add_function(PyObject* module) {
    add_function_def(module, method_def<F>());
}

// ---------------------------------------------------------------------------------------
// Classes

struct ClassSpec {
    const char* name;
    const char* module = nullptr;  // nullptr: "builtins"
    const char* doc = nullptr;
    std::vector<PyGetSetDef> getters;
    std::vector<PyMethodDef> methods;
    std::vector<PyType_Slot> slots;  // extra slots (repr, len, subscript, ...)
    Py_ssize_t basicsize = 0;
    destructor dealloc = nullptr;
    newfunc tp_new = nullptr;  // nullptr: "No constructor defined for {}"
};

// Builds a heap type from the spec (under the GIL). Throws PyError on failure.
PyTypeObject* make_class(ClassSpec spec);

// An instance holding one C++ value.
template <class T>
struct Instance {
    PyObject_HEAD
    T value;
};

template <class T>
void instance_dealloc(PyObject* self) {
    PyTypeObject* tp = Py_TYPE(self);
    reinterpret_cast<Instance<T>*>(self)->value.~T();
    tp->tp_free(self);
    Py_DECREF(tp);
}

// Each class type T specialises `class_spec<T>()`; the type object is made on first use and
// shared by every module that lists it.
template <class T>
ClassSpec class_spec();

template <class T>
PyTypeObject* class_type() {
    static PyTypeObject* type = [] {
        ClassSpec spec = class_spec<T>();
        spec.basicsize = sizeof(Instance<T>);
        spec.dealloc = &instance_dealloc<T>;
        return make_class(std::move(spec));
    }();
    return type;
}

template <class T>
Ref wrap(T value) {
    PyTypeObject* tp = class_type<T>();
    PyObject* obj = tp->tp_alloc(tp, 0);
    if (!obj) throw PyError{};
    new (&reinterpret_cast<Instance<T>*>(obj)->value) T(std::move(value));
    return Ref::steal(obj);
}

template <class T>
T& unwrap(PyObject* self) {
    return reinterpret_cast<Instance<T>*>(self)->value;
}

template <class T>
bool is_instance(PyObject* o) {
    return PyObject_TypeCheck(o, class_type<T>());
}

// Getter trampolines: F is `Ref (*)(const T&)` or `Ref (*)(PyObject* self)`.
template <class T, Ref (*F)(const T&)>
PyObject* getter_fn(PyObject* self, void*) {
    try {
        return F(unwrap<T>(self)).release();
    } catch (...) {
        translate_current_exception();
        return nullptr;
    }
}
template <Ref (*F)(PyObject*)>
PyObject* getter_self(PyObject* self, void*) {
    try {
        return F(self).release();
    } catch (...) {
        translate_current_exception();
        return nullptr;
    }
}
template <class T, Ref (*F)(const T&)>
PyGetSetDef getter(const char* name, const char* doc) {
    return PyGetSetDef{name, &getter_fn<T, F>, nullptr, doc, nullptr};
}

template <class T, Ref (*F)(const T&)>
PyObject* repr_fn(PyObject* self) {
    try {
        return F(unwrap<T>(self)).release();
    } catch (...) {
        translate_current_exception();
        return nullptr;
    }
}
template <class T, Py_ssize_t (*F)(const T&)>
Py_ssize_t len_fn(PyObject* self) {
    try {
        return F(unwrap<T>(self));
    } catch (...) {
        translate_current_exception();
        return -1;
    }
}

// ---------------------------------------------------------------------------------------
// Modules

// Creates (once per process) the module of a definition; see lib.cpp.
using ModuleInit = void (*)(PyObject* module);
PyObject* create_module(PyModuleDef* def, ModuleInit init, std::atomic<std::int64_t>* owner,
                        PyObject** cell);

}  // namespace cc
