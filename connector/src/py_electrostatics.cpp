#include "modules.hpp"

namespace cc {

void init_py_electrostatics(PyObject* module) {}

}  // namespace cc
