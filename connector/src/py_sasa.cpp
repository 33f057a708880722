#include "modules.hpp"

namespace cc {

void init_py_sasa(PyObject* module) {}

}  // namespace cc
