#include "modules.hpp"

namespace cc {

void init_py_supervision(PyObject* module) {}

}  // namespace cc
