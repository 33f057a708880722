#include "modules.hpp"

namespace cc {

void init_py_align(PyObject* module) {}

}  // namespace cc
