#include "modules.hpp"

namespace cc {

void init_py_align_funcs(PyObject* module) {}

}  // namespace cc
