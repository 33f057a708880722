#include "modules.hpp"

namespace cc {

void init_py_geometry(PyObject* module) {}

}  // namespace cc
