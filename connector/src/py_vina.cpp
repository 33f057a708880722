#include "modules.hpp"

namespace cc {

void init_py_vina(PyObject* module) {}

}  // namespace cc
