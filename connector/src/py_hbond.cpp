#include "modules.hpp"

namespace cc {

void init_py_hbond(PyObject* module) {}

}  // namespace cc
