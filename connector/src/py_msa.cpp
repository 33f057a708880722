#include "modules.hpp"

namespace cc {

void init_py_msa(PyObject* module) {}

}  // namespace cc
