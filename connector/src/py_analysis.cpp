#include "modules.hpp"

namespace cc {

void init_py_analysis(PyObject* module) {}

}  // namespace cc
