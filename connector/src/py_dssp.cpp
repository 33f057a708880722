#include "modules.hpp"

namespace cc {

void init_py_dssp(PyObject* module) {}

}  // namespace cc
