#include "modules.hpp"

namespace cc {

void init_py_transform(PyObject* module) {}

}  // namespace cc
