// The top module, the registration of the twenty submodules and the exported initialisers.
#include <atomic>

#include "frame.hpp"
#include "interrupt.hpp"
#include "modules.hpp"
#include "np.hpp"

namespace cc {
namespace {

// Each slot holds everything create_module needs for one module; owner starts at -1 and cell at
// null, and both are handed over by address, so whatever create_module leaves in them stays in the
// slot for the next call.
struct ModuleSlot {
    PyModuleDef def;
    ModuleInit init;
    std::atomic<std::int64_t> owner{-1};
    PyObject* cell = nullptr;
};

// Defines slot_<name> with the module name as its string, size 0, no methods or slots, and
// init_<name> from modules.hpp as its initialiser; a new submodule also needs an entry in
// kSubmodules and a CORVANE_EXPORT line below.
#define CORVANE_MODULE(name, doc)                                                         \
    ModuleSlot slot_##name{{PyModuleDef_HEAD_INIT, #name, doc, 0, nullptr, nullptr,       \
                            nullptr, nullptr, nullptr},                                   \
                           &init_##name};

// Declared ahead because slot_corvane_connector takes its address before the definition further
// down.
void init_top_module(PyObject* module);

ModuleSlot slot_corvane_connector{
    {PyModuleDef_HEAD_INIT, "corvane_connector",
     "corvane_connector \u2014 the Python bindings for the corvane structural bioinformatics "
     "toolkit.",
     0, nullptr, nullptr, nullptr, nullptr, nullptr},
    &init_top_module};

CORVANE_MODULE(py_add_hydrogens, nullptr)
CORVANE_MODULE(py_align, "")
CORVANE_MODULE(py_align_funcs, "")
CORVANE_MODULE(py_arrow, nullptr)
CORVANE_MODULE(py_analysis, nullptr)
CORVANE_MODULE(py_dssp, "")
CORVANE_MODULE(py_electrostatics, nullptr)
CORVANE_MODULE(py_forcefield, "")
CORVANE_MODULE(py_geometry, "")
CORVANE_MODULE(py_hbond, "")
CORVANE_MODULE(py_io, "")
CORVANE_MODULE(py_msa, "")
CORVANE_MODULE(py_pdb, "")
CORVANE_MODULE(py_sasa, "")
CORVANE_MODULE(py_search, "")
CORVANE_MODULE(py_supervision, "")
CORVANE_MODULE(py_structure, "")
CORVANE_MODULE(py_surface, "")
CORVANE_MODULE(py_transform, "")
CORVANE_MODULE(py_vina, "Python module entry point: corvane_connector.py_vina")

ModuleSlot* const kSubmodules[] = {
    &slot_py_add_hydrogens, &slot_py_align,     &slot_py_align_funcs,  &slot_py_arrow,
    &slot_py_analysis,      &slot_py_dssp,      &slot_py_electrostatics, &slot_py_forcefield,
    &slot_py_geometry,      &slot_py_hbond,     &slot_py_io,           &slot_py_msa,
    &slot_py_pdb,           &slot_py_sasa,      &slot_py_search,       &slot_py_supervision,
    &slot_py_structure,     &slot_py_surface,   &slot_py_transform,    &slot_py_vina,
};

// NumPy's C API is imported before any initialiser runs, so every submodule may use PyArray calls;
// a null return leaves the Python error that numpy_ready or create_module set.
PyObject* create(ModuleSlot& s) {
    if (!numpy_ready()) return nullptr;
    return create_module(&s.def, s.init, &s.owner, &s.cell);
}

// The attribute takes the submodule's own __name__, so for slot_py_align the top module gains the
// attribute py_align; a __name__ that is not a str raises the conversion error.
void add_submodule(PyObject* top, PyObject* sub) {
    Ref name = check(PyObject_GetAttrString(sub, "__name__"));
    if (!PyUnicode_Check(name.get())) raise_cannot_convert(name.get(), "PyString");
    const char* n = PyUnicode_AsUTF8(name.get());
    if (!n) throw PyError{};
    add_object(top, n, sub);
}

// Calling on_main_thread here, with the interpreter lock held, records the main thread's ident, so
// on_known_main_thread answers correctly from then on; a failure in it propagates out of the
// initialiser.
void init_top_module(PyObject* module) {
    // Pools ask without the interpreter lock (parallel.cpp).
    on_main_thread();
    for (ModuleSlot* s : kSubmodules) {
        Ref sub = Ref::steal(create(*s));
        if (!sub) {
            // The submodule's own error is dropped and replaced by a Panic naming the module that
            // failed.
            PyErr_Clear();
            throw Panic(std::string("failed to wrap pymodule ") + s->def.m_name);
        }
        add_submodule(module, sub.get());
    }
    // Reachable for handlers that want it by name; not one of the submodules in __all__.
    PyObject* panic = panic_exception_type();
    if (!panic) throw PyError{};
    if (PyObject_SetAttrString(module, "PanicException", panic) < 0) throw PyError{};
}

}  // namespace
}  // namespace cc

// Each export is a PyInit_<name> entry point, so the top module and every submodule can be loaded
// as extension modules under their own names, each through the same slot the top module uses.
#define CORVANE_EXPORT(name) \
    PyMODINIT_FUNC PyInit_##name(void) { return cc::create(cc::slot_##name); }

CORVANE_EXPORT(corvane_connector)
CORVANE_EXPORT(py_add_hydrogens)
CORVANE_EXPORT(py_align)
CORVANE_EXPORT(py_align_funcs)
CORVANE_EXPORT(py_arrow)
CORVANE_EXPORT(py_analysis)
CORVANE_EXPORT(py_dssp)
CORVANE_EXPORT(py_electrostatics)
CORVANE_EXPORT(py_forcefield)
CORVANE_EXPORT(py_geometry)
CORVANE_EXPORT(py_hbond)
CORVANE_EXPORT(py_io)
CORVANE_EXPORT(py_msa)
CORVANE_EXPORT(py_pdb)
CORVANE_EXPORT(py_sasa)
CORVANE_EXPORT(py_search)
CORVANE_EXPORT(py_supervision)
CORVANE_EXPORT(py_structure)
CORVANE_EXPORT(py_surface)
CORVANE_EXPORT(py_transform)
CORVANE_EXPORT(py_vina)
