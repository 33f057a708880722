#include "modules.hpp"

namespace cc {

void init_py_arrow(PyObject* module) {}

}  // namespace cc
