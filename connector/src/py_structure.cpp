#include "modules.hpp"

namespace cc {

void init_py_structure(PyObject* module) {}

}  // namespace cc
