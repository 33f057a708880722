// Test arenas sized within the CPUs this process may use: a larger arena makes the threading
// library warn on standard error and run on fewer threads anyway.
#pragma once

#include <algorithm>
#include <cstddef>

#include "core/threads.hpp"

inline int usable_threads(int wanted) {
    return static_cast<int>(std::min<std::size_t>(static_cast<std::size_t>(wanted), core::processor_count()));
}
