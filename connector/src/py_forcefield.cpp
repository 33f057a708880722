#include "modules.hpp"

namespace cc {

void init_py_forcefield(PyObject* module) {}

}  // namespace cc
