#include "brelix/model.hpp"
