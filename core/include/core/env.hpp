// Diagnostic switches read from the environment.
#pragma once

#include <cstdlib>
#include <string_view>

#include "brelix/utf8.hpp"

namespace core {

// Whether the variable is set to a value that is valid text (the empty value included); a
// value of other bytes leaves the switch off.
inline bool env_text_set(const char* name) {
    const char* v = std::getenv(name);
    return v != nullptr && brelix::is_valid_utf8(std::string_view(v));
}

}  // namespace core
