#include "modules.hpp"

namespace cc {

void init_py_surface(PyObject* module) {}

}  // namespace cc
