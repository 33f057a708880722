#include "modules.hpp"

namespace cc {

void init_py_search(PyObject* module) {}

}  // namespace cc
