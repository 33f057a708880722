/*
 * Connects C++ bodies to CPython. Errors are raised by setting a Python exception and throwing
 * PyError, and any C++ exception is turned back into a pending Python error at the boundary.
 * Values are converted both ways, fastcall positional and keyword arguments are matched to a
 * declared Fn, and heap types and a cached module are built. A call runs through call_fastcall:
 * match_arguments fills Call::args with borrowed pointers, the body reads them through Call's
 * typed accessors, which prefix conversion errors with the parameter name, and any throw ends in
 * translate_current_exception. Module creation ties the module to the first interpreter that
 * imports it and caches the module object in a caller-owned cell.
 */
#include "frame.hpp"

#include <signal.h>
#include <unistd.h>

#include <climits>
#include <cmath>
#include <cstring>
#include <limits>
#include <new>

#include "diagnostics/out_of_memory.hpp"

namespace cc {

// ---------------------------------------------------------------------------------------
// Errors

void raise(PyObject* type, const std::string& message) {
    // Keeps NUL bytes and survives invalid UTF-8 in the embedded values.
    Ref text = Ref::steal(PyUnicode_DecodeUTF8(
        message.data(), static_cast<Py_ssize_t>(message.size()), "replace"));
    // If decoding fails, text is null and the decoder's own error stays pending, so the throw
    // below still leaves a Python exception set.
    if (text) PyErr_SetObject(type, text.get());
    throw PyError{};
}

void require_finite(double v, std::string_view name) {
    if (!std::isfinite(v)) raise_value(std::string(name) + " must be a finite number");
}
void require_non_negative(double v, std::string_view name) {
    // Finiteness is checked first because NaN < 0 is false; without it NaN would pass as
    // non-negative instead of getting the finite-number message.
    require_finite(v, name);
    if (v < 0) raise_value(std::string(name) + " must be non-negative");
}

void raise_cannot_convert(PyObject* obj, std::string_view expected) {
    std::string msg = "'";
    msg += Py_TYPE(obj)->tp_name;
    // tp_name of heap types may be dotted; the short name is what users see.
    auto dot = msg.rfind('.');
    // msg still holds only the quote and the type name here, so erase(1, dot) removes everything
    // through the last dot: "'pkg.mod.Cls" has its dot at 8 and becomes "'Cls".
    if (dot != std::string::npos) msg.erase(1, dot);
    msg += "' object cannot be converted to '";
    msg += expected;
    msg += "'";
    raise_type(msg);
}

PyObject* panic_exception_type() {
    static PyObject* type = [] {
        // Function-local static initialisation runs once, even across threads. A failed creation
        // stays null for good, and callers then fall back to SystemError. Deriving from
        // BaseException keeps `except Exception` from catching it.
        PyObject* t = PyErr_NewExceptionWithDoc(
            "corvane_connector.PanicException",
            "An internal failure of the toolkit (a broken invariant).", PyExc_BaseException,
            nullptr);
        return t;  // kept for the life of the process
    }();
    return type;
}

namespace {

// Where a thread goes that may not run Python again: it holds no lock and waits for the
// process to end, leaving signals to the threads that still run.
[[noreturn]] void park_forever() noexcept {
    sigset_t all;
    // With every signal blocked here, signals are delivered to threads that still run Python; the
    // loop guards against pause returning.
    sigfillset(&all);
    pthread_sigmask(SIG_BLOCK, &all, nullptr);
    for (;;) pause();
}

}  // namespace

void restore_thread(PyThreadState* state) noexcept {
    try {
        PyEval_RestoreThread(state);
    } catch (...) {
        // Up to CPython 3.13, a thread other than the finalising one that asks for the lock
        // once finalisation has begun is ended with pthread_exit. Where that unwinds the stack
        // (glibc), the unwind would leave a noexcept frame and abort the whole process, losing
        // its exit status; it is caught here instead and the thread parked, as CPython 3.14
        // parks such threads itself. The unwind is never resumed, so nothing of the call's
        // stack is torn down while the process exits.
        park_forever();
    }
}

void translate_current_exception() noexcept {
    try {
        // Rethrows the exception in flight so it can be classified; called outside a catch
        // handler, this would call std::terminate.
        throw;
    } catch (const PyError&) {
        // A PyError with nothing pending would otherwise return NULL with no exception, which
        // CPython reports as a SystemError anyway.
        if (!PyErr_Occurred())
            PyErr_SetString(PyExc_SystemError, "error return without exception set");
    } catch (const diagnostics::OutOfMemory& e) {
        PyErr_SetString(PyExc_MemoryError, e.what());
    } catch (const std::bad_alloc&) {
        // std::bad_alloc derives from std::exception, so this handler must come before the generic
        // one to map allocation failure to MemoryError.
        PyErr_NoMemory();
    } catch (const std::exception& e) {
        PyObject* t = panic_exception_type();
        const char* what = e.what();
        // An empty what() is replaced so the Python message is never blank.
        PyErr_SetString(t ? t : PyExc_SystemError, what && *what ? what : "internal failure");
    } catch (...) {
        PyObject* t = panic_exception_type();
        PyErr_SetString(t ? t : PyExc_SystemError, "internal failure");
    }
}

// ---------------------------------------------------------------------------------------
// Conversions to Python

Ref to_py(bool v) { return Ref::borrow(v ? Py_True : Py_False); }
Ref to_py(double v) { return check(PyFloat_FromDouble(v)); }
Ref to_py(std::string_view v) {
    // "replace" turns invalid UTF-8 into replacement characters instead of failing the conversion.
    return check(PyUnicode_DecodeUTF8(v.data(), static_cast<Py_ssize_t>(v.size()), "replace"));
}
Ref to_py_i64(long long v) { return check(PyLong_FromLongLong(v)); }
Ref to_py_u64(unsigned long long v) { return check(PyLong_FromUnsignedLongLong(v)); }

Ref list_of(std::vector<Ref>&& items) {
    // If PyList_New fails, items is untouched and its references are dropped by the caller's
    // vector.
    Ref list = check(PyList_New(static_cast<Py_ssize_t>(items.size())));
    for (std::size_t i = 0; i < items.size(); ++i)
        PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), items[i].release());
    // Leaves the caller's vector empty, since its Refs are all null after the release.
    items.clear();
    return list;
}

void dict_set(PyObject* dict, const char* key, Ref value) {
    // PyDict_SetItemString takes its own reference, so the by-value Ref is dropped on return
    // either way.
    if (PyDict_SetItemString(dict, key, value.get()) < 0) throw PyError{};
}

// ---------------------------------------------------------------------------------------
// Value conversions

std::string str_from(PyObject* o) {
    if (!PyUnicode_Check(o)) raise_cannot_convert(o, "PyString");
    Py_ssize_t n = 0;
    // Fails for strings holding lone surrogates, which have no UTF-8 form; that error propagates
    // as PyError.
    const char* s = PyUnicode_AsUTF8AndSize(o, &n);
    if (!s) throw PyError{};
    // The explicit length keeps embedded NUL bytes, which path_from and Call::path then refuse.
    return std::string(s, static_cast<std::size_t>(n));
}

std::string path_from(PyObject* o) {
    std::string s = str_from(o);
    if (s.find('\0') != std::string::npos) raise_value("embedded null byte");
    return s;
}

bool bool_from(PyObject* o) {
    // Only True and False pass; the ints 0 and 1 are refused rather than treated as booleans.
    if (!PyBool_Check(o)) raise_cannot_convert(o, "PyBool");
    return o == Py_True;
}

double f64_from(PyObject* o) {
    // Exact floats skip the protocol call; anything else goes through __float__ (or __index__),
    // which may raise.
    if (PyFloat_CheckExact(o)) return PyFloat_AS_DOUBLE(o);
    double v = PyFloat_AsDouble(o);
    // -1.0 is both a valid value and the error sentinel, so only a pending error marks failure.
    if (v == -1.0 && PyErr_Occurred()) throw PyError{};
    return v;
}

long long i64_from(PyObject* o) {
    // Accepts ints and objects with __index__; a float such as 2.0 raises TypeError here.
    Ref idx = check(PyNumber_Index(o));
    int overflow = 0;
    long long v = PyLong_AsLongLongAndOverflow(idx.get(), &overflow);
    // For example 2**63 sets the flag and becomes OverflowError with the module's uniform message.
    if (overflow) raise_overflow();
    if (v == -1 && PyErr_Occurred()) throw PyError{};
    return v;
}

std::int32_t i32_from(PyObject* o) {
    long long v = i64_from(o);
    // For example 2147483648 passes i64_from but exceeds INT32_MAX and raises OverflowError.
    if (v < INT32_MIN || v > INT32_MAX) raise_overflow();
    return static_cast<std::int32_t>(v);
}

unsigned long long u64_from(PyObject* o) {
    Ref idx = check(PyNumber_Index(o));
    // A negative value raises OverflowError here too.
    unsigned long long v = PyLong_AsUnsignedLongLong(idx.get());
    // 2**64-1 equals the sentinel and is valid, so only a pending error marks failure.
    if (v == static_cast<unsigned long long>(-1) && PyErr_Occurred()) {
        // The library's overflow text is replaced by the uniform message; other errors propagate
        // as they are.
        if (PyErr_ExceptionMatches(PyExc_OverflowError)) {
            PyErr_Clear();
            raise_overflow();
        }
        throw PyError{};
    }
    return v;
}

PyObject* list_from(PyObject* o) {
    if (!PyList_Check(o)) raise_cannot_convert(o, "PyList");
    return o;
}

std::vector<Ref> sequence_items(PyObject* o) {
    // A text is a sequence of characters, never the list of texts a caller meant.
    if (PyUnicode_Check(o) || !PySequence_Check(o)) raise_cannot_convert(o, "Sequence");
    // A failing __len__ gives a negative size with an error set.
    const Py_ssize_t n = PySequence_Size(o);
    if (n < 0) throw PyError{};
    std::vector<Ref> items;
    items.reserve(static_cast<std::size_t>(n));
    // Each item is a new reference owned by the returned vector.
    for (Py_ssize_t i = 0; i < n; ++i) items.push_back(check(PySequence_GetItem(o, i)));
    return items;
}

// ---------------------------------------------------------------------------------------
// Call

int Call::n_params() const {
    int n = 0;
    while (n < static_cast<int>(kMaxParams) && fn.params[static_cast<std::size_t>(n)]) ++n;
    return n;
}

namespace {

// Fetches the pending exception as (type, value) with a normalised value.
struct Fetched {
    Ref type, value, tb;
};
Fetched fetch_error() {
    PyObject *t = nullptr, *v = nullptr, *tb = nullptr;
    PyErr_Fetch(&t, &v, &tb);
    // The traceback is attached to the normalised value so it survives when only the value is
    // kept.
    PyErr_NormalizeException(&t, &v, &tb);
    if (v && tb) PyException_SetTraceback(v, tb);
    return {Ref::steal(t), Ref::steal(v), Ref::steal(tb)};
}

}  // namespace

void Call::wrap_conversion_error(int i) const {
    // An integer out of range stays an OverflowError, named like a wrong type.
    PyObject* kind = nullptr;
    if (PyErr_Occurred()) {
        // Only these two kinds are re-raised with the argument prefix; ValueError and others pass
        // through unchanged. A subclass of either is replaced by the base type.
        if (PyErr_ExceptionMatches(PyExc_TypeError)) kind = PyExc_TypeError;
        else if (PyErr_ExceptionMatches(PyExc_OverflowError)) kind = PyExc_OverflowError;
    }
    if (!kind) return;
    Fetched f = fetch_error();
    // %S keeps any text the conversion error carries, lone surrogates included.
    Ref text = Ref::steal(f.value ? PyUnicode_FromFormat("argument '%s': %S", param(i), f.value.get())
                                  : PyUnicode_FromFormat("argument '%s': ", param(i)));
    if (!text) return;  // error already set
    // The cause of the original error is carried over to the replacement.
    Ref cause = f.value ? Ref::steal(PyException_GetCause(f.value.get())) : Ref();
    Ref exc = Ref::steal(PyObject_CallOneArg(kind, text.get()));
    if (!exc) return;  // error already set
    if (cause) PyException_SetCause(exc.get(), cause.release());
    PyErr_SetObject(kind, exc.get());
}

void Call::missing_argument(int i) const {
    // Signals a declaration mismatch in the body, not a user error, so it becomes the
    // PanicException.
    throw Panic(std::string(fn.name) + "(): argument '" + param(i) + "' converted but not given");
}

std::string Call::str(int i) {
    return convert(i, [](PyObject* o) { return str_from(o); });
}
std::string Call::path(int i) {
    std::string s = str(i);
    if (s.find('\0') != std::string::npos)
        raise_value(std::string("argument '") + param(i) + "': embedded null byte");
    return s;
}
std::optional<std::string> Call::opt_str(int i) {
    // Both a missing argument and None give nullopt.
    if (!given(i)) return std::nullopt;
    return str(i);
}
bool Call::boolean(int i, std::optional<bool> dflt) {
    // A default applies only when the argument is absent; an explicit None reaches the converter
    // and raises TypeError.
    if (!arg(i) && dflt) return *dflt;
    return convert(i, [](PyObject* o) { return bool_from(o); });
}
double Call::f64(int i, std::optional<double> dflt) {
    if (!arg(i) && dflt) return *dflt;
    return convert(i, [](PyObject* o) { return f64_from(o); });
}
std::optional<double> Call::opt_f64(int i) {
    if (!given(i)) return std::nullopt;
    return f64(i);
}
double Call::finite_f64(int i, std::optional<double> dflt) {
    const double v = f64(i, dflt);
    // The check also applies to the default, so an invalid default raises under the parameter's
    // name.
    require_finite(v, param(i));
    return v;
}
double Call::non_negative_f64(int i, std::optional<double> dflt) {
    const double v = f64(i, dflt);
    require_non_negative(v, param(i));
    return v;
}
std::int32_t Call::i32(int i, std::optional<std::int32_t> dflt) {
    if (!arg(i) && dflt) return *dflt;
    return convert(i, [](PyObject* o) { return i32_from(o); });
}
std::optional<std::int32_t> Call::opt_i32(int i) {
    if (!given(i)) return std::nullopt;
    return i32(i);
}
std::int64_t Call::i64(int i, std::optional<std::int64_t> dflt) {
    if (!arg(i) && dflt) return *dflt;
    return convert(i, [](PyObject* o) { return static_cast<std::int64_t>(i64_from(o)); });
}
std::uint64_t Call::u64(int i, std::optional<std::uint64_t> dflt) {
    if (!arg(i) && dflt) return *dflt;
    return convert(i, [](PyObject* o) { return static_cast<std::uint64_t>(u64_from(o)); });
}
namespace {
// An unsigned integer of a type narrower than 64 bits; OverflowError beyond its range.
template <class T>
T narrow_unsigned_from(PyObject* o) {
    const unsigned long long v = u64_from(o);
    // For example u8 with 256 exceeds 255 and raises OverflowError; negative values have already
    // raised in u64_from.
    if (v > std::numeric_limits<T>::max()) raise_overflow();
    return static_cast<T>(v);
}
}  // namespace
std::uint32_t Call::u32(int i, std::optional<std::uint32_t> dflt) {
    if (!arg(i) && dflt) return *dflt;
    return convert(i, &narrow_unsigned_from<std::uint32_t>);
}
std::uint8_t Call::u8(int i, std::optional<std::uint8_t> dflt) {
    if (!arg(i) && dflt) return *dflt;
    return convert(i, &narrow_unsigned_from<std::uint8_t>);
}
std::size_t Call::usize(int i, std::optional<std::size_t> dflt) {
    // Rewraps the size_t default as a uint64 default, so a missing argument behaves as in u64.
    return static_cast<std::size_t>(u64(i, dflt ? std::optional<std::uint64_t>(*dflt)
                                                : std::nullopt));
}
PyObject* Call::list(int i) {
    return convert(i, [](PyObject* o) { return list_from(o); });
}
std::size_t Call::n_threads(int i) {
    if (!given(i)) return 0;
    std::int32_t n = i32(i);
    // For example 0 or -3 gives 0, the default pool; values beyond int32 still raise
    // OverflowError.
    return n < 1 ? 0 : static_cast<std::size_t>(n);
}

namespace {

// For example "load()" for a function or "Cls.load()" for a method.
std::string display_name(const Fn& fn) {
    std::string s;
    if (fn.cls) {
        s += fn.cls;
        s += '.';
    }
    s += fn.name;
    s += "()";
    return s;
}

std::string join_names(const std::vector<const char*>& names) {
    std::string s;
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (i > 0) {
            // Two names give "'a' and 'b'", three give "'a', 'b', and 'c'".
            if (names.size() == 2) s += " and ";
            else if (i + 1 == names.size()) s += ", and ";
            else s += ", ";
        }
        s += '\'';
        s += names[i];
        s += '\'';
    }
    return s;
}

[[noreturn]] void raise_missing(const Fn& fn, const std::vector<const char*>& names,
                                const char* kind) {
    // For example "f() missing 2 required positional arguments: 'x' and 'y'".
    std::string msg = display_name(fn) + " missing " + std::to_string(names.size()) +
                      " required " + kind + (names.size() == 1 ? " argument: " : " arguments: ") +
                      join_names(names);
    raise_type(msg);
}

bool name_equals(PyObject* key, const char* name) {
    // A key that is not a str never matches a parameter.
    if (!PyUnicode_Check(key)) return false;
    return PyUnicode_CompareWithASCIIString(key, name) == 0;
}

void match_arguments(Call& c, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    const Fn& fn = c.fn;
    const int n = c.n_params();
    // Parameters are laid out positional first, with the last n_kwonly keyword-only.
    const int n_pos = n - fn.n_kwonly;
    if (nargs > n_pos) {
        std::string msg = display_name(fn) + " takes ";
        // With optional positional parameters, the count reads as a range, such as "from 1 to 3".
        if (fn.n_required == n_pos) msg += std::to_string(n_pos);
        else msg += "from " + std::to_string(fn.n_required) + " to " + std::to_string(n_pos);
        msg += " positional arguments but " + std::to_string(nargs) +
               (nargs == 1 ? " was given" : " were given");
        raise_type(msg);
    }
    for (Py_ssize_t i = 0; i < nargs; ++i) c.args[static_cast<std::size_t>(i)] = args[i];

    if (kwnames) {
        std::vector<const char*> posonly_by_kw;
        // In the fastcall convention, keyword values follow the positional ones in args, which is
        // why the value of key k is args[nargs + k].
        const Py_ssize_t nkw = PyTuple_GET_SIZE(kwnames);
        for (Py_ssize_t k = 0; k < nkw; ++k) {
            PyObject* key = PyTuple_GET_ITEM(kwnames, k);
            int found = -1;
            for (int j = 0; j < n; ++j)
                if (name_equals(key, c.param(j))) {
                    found = j;
                    break;
                }
            // Positional-only names given as keywords are collected and reported together after
            // the loop.
            if (found >= 0 && found < fn.n_posonly) {
                posonly_by_kw.push_back(c.param(found));
                continue;
            }
            if (found < 0) {
                // %U keeps keys that are not valid UTF-8 (lone surrogates) intact.
                PyErr_Format(PyExc_TypeError, "%s got an unexpected keyword argument '%U'",
                             display_name(fn).c_str(), key);
                throw PyError{};
            }
            // The slot is already filled either by a positional argument or by an earlier keyword.
            if (c.args[static_cast<std::size_t>(found)]) {
                std::string msg = display_name(fn) + " got multiple values for argument '" +
                                  c.param(found) + "'";
                raise_type(msg);
            }
            c.args[static_cast<std::size_t>(found)] = args[nargs + k];
        }
        if (!posonly_by_kw.empty())
            raise_type(display_name(fn) +
                       " got some positional-only arguments passed as keyword arguments: " +
                       join_names(posonly_by_kw));
    }

    std::vector<const char*> missing;
    // Missing positional arguments are reported before missing keyword-only ones; only the leading
    // n_required count.
    for (int j = 0; j < fn.n_required && j < n_pos; ++j)
        if (!c.args[static_cast<std::size_t>(j)]) missing.push_back(c.param(j));
    if (!missing.empty()) raise_missing(fn, missing, "positional");
    // missing is empty here, because a non-empty list would have raised above.
    for (int j = n_pos; j < n_pos + fn.n_required_kwonly; ++j)
        if (!c.args[static_cast<std::size_t>(j)]) missing.push_back(c.param(j));
    if (!missing.empty()) raise_missing(fn, missing, "keyword");
}

}  // namespace

PyObject* call_fastcall(const Fn& fn, PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                        PyObject* kwnames) {
    try {
        // Call holds borrowed pointers, valid only for the duration of this call.
        Call c(fn, self);
        match_arguments(c, args, nargs, kwnames);
        PyObject* result = fn.body(c);
        // A body that returns NULL without setting an error gets SystemError instead.
        if (!result && !PyErr_Occurred())
            PyErr_SetString(PyExc_SystemError, "error return without exception set");
        return result;
    } catch (...) {
        translate_current_exception();
        return nullptr;
    }
}

// ---------------------------------------------------------------------------------------
// Modules and classes

void add_object(PyObject* module, const char* name, PyObject* obj) {
    Ref all = Ref::steal(PyObject_GetAttrString(module, "__all__"));
    // __all__ is created on first use.
    if (!all) {
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw PyError{};
        PyErr_Clear();
        all = check(PyList_New(0));
        if (PyObject_SetAttrString(module, "__all__", all.get()) < 0) throw PyError{};
    }
    if (!PyList_Check(all.get())) raise_cannot_convert(all.get(), "PyList");
    Ref n = to_py(name);
    if (PyList_Append(all.get(), n.get()) < 0) {
        // A failed append is reported as a broken invariant, not as the list's own error.
        PyErr_Clear();
        throw Panic("could not append __name__ to __all__");
    }
    if (PyObject_SetAttrString(module, name, obj) < 0) throw PyError{};
}

void add_function_def(PyObject* module, PyMethodDef* def) {
    // The module's __name__ becomes the function's __module__.
    Ref modname = check(PyObject_GetAttrString(module, "__name__"));
    Ref f = check(PyCFunction_NewEx(def, module, modname.get()));
    add_object(module, def->ml_name, f.get());
}

namespace {

PyObject* no_constructor(PyTypeObject* type, PyObject*, PyObject*) {
    const char* name = type->tp_name;
    const char* dot = std::strrchr(name, '.');
    // Strips the module prefix, so a type named "pkg.Cls" reports "No constructor defined for
    // Cls".
    PyErr_Format(PyExc_TypeError, "No constructor defined for %s", dot ? dot + 1 : name);
    return nullptr;
}

}  // namespace

PyTypeObject* make_class(ClassSpec spec) {
    // The spec's strings must live as long as the type: keep them in static storage.
    auto* keep = new ClassSpec(std::move(spec));
    auto* qualname = new std::string(std::string(keep->module ? keep->module : "builtins") +
                                     "." + keep->name);
    // Getters always end with a zero entry; methods are terminated only when present, so a size
    // above 1 at the check below means at least one real method.
    keep->getters.push_back(PyGetSetDef{nullptr, nullptr, nullptr, nullptr, nullptr});
    if (!keep->methods.empty())
        keep->methods.push_back(PyMethodDef{nullptr, nullptr, 0, nullptr});
    std::vector<PyType_Slot>* slots = new std::vector<PyType_Slot>(keep->slots);
    slots->push_back({Py_tp_getset, keep->getters.data()});
    if (keep->methods.size() > 1) slots->push_back({Py_tp_methods, keep->methods.data()});
    if (keep->doc) slots->push_back({Py_tp_doc, const_cast<char*>(keep->doc)});
    slots->push_back({Py_tp_dealloc, reinterpret_cast<void*>(keep->dealloc)});
    // Without a tp_new, calling the class raises TypeError.
    slots->push_back({Py_tp_new, reinterpret_cast<void*>(keep->tp_new ? keep->tp_new
                                                                      : &no_constructor)});
    slots->push_back({0, nullptr});
    // itemsize is 0 and only default flags are set, so without Py_TPFLAGS_BASETYPE the class
    // cannot be subclassed; the dotted name supplies __module__.
    auto* ts = new PyType_Spec{qualname->c_str(), static_cast<int>(keep->basicsize), 0,
                               Py_TPFLAGS_DEFAULT, slots->data()};
    PyObject* t = PyType_FromSpec(ts);
    if (!t) throw PyError{};
    return reinterpret_cast<PyTypeObject*>(t);
}

PyObject* create_module(PyModuleDef* def, ModuleInit init, std::atomic<std::int64_t>* owner,
                        PyObject** cell) {
    PyInterpreterState* interp = PyInterpreterState_Get();
    std::int64_t id = PyInterpreterState_GetID(interp);
    // -1 means the ID could not be read; an error is set if none is pending.
    if (id == -1) {
        if (!PyErr_Occurred())
            PyErr_SetString(PyExc_SystemError, "attempted to fetch exception but none was set");
        return nullptr;
    }
    std::int64_t expected = -1;
    // The first importer claims ownership by swapping in its ID; a failed swap still succeeds when
    // the owner is this same interpreter.
    if (!owner->compare_exchange_strong(expected, id) && expected != id) {
        PyErr_SetString(PyExc_ImportError,
                        "this module does not support sub-interpreters");
        return nullptr;
    }
    // A cached module is returned with a new reference for the caller.
    if (*cell) {
        Py_INCREF(*cell);
        return *cell;
    }
    Ref m = Ref::steal(PyModule_Create(def));
    if (!m) return nullptr;
    try {
        init(m.get());
    } catch (...) {
        // A failed init discards the module without caching it, so a later import retries.
        translate_current_exception();
        return nullptr;
    }
    if (!*cell) {
        // The cell keeps its own reference, and the caller receives a separate one below.
        Py_INCREF(m.get());
        *cell = m.get();  // held until the process ends
    }
    Py_INCREF(*cell);
    return *cell;
}

}  // namespace cc
