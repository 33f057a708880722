// Placeholder renderer: level, short and long description.
#include "diagnostics/error.hpp"

namespace diagnostics {

std::string structure_error_to_string(const StructureError& e) {
    std::string s(level_name(e.level));
    s += ": " + e.short_description + "\n" + e.long_description + "\n";
    return s;
}

ErrorContext context_line_at(std::string_view, std::size_t, std::size_t) { return {}; }
ErrorContext context_span(std::string_view, std::size_t, std::size_t, std::size_t, std::size_t,
                          std::size_t) {
    return {};
}

}  // namespace diagnostics
