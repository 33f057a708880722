#include "modules.hpp"

namespace cc {

void init_py_add_hydrogens(PyObject* module) {}

}  // namespace cc
