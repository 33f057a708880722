// Van der Waals radii by element symbol, shared by surface area, the surface meshers and the
// clash check.
#pragma once

#include <optional>
#include <string_view>

namespace core {

// Removes leading and trailing Unicode white space from UTF-8 text.
std::string_view trim_whitespace(std::string_view text);

// The radius (Å) of a trimmed element symbol, or none. Symbols match whatever their case, so
// the structure model's upper-case "ZN", "SE", "CL" find their radii.
std::optional<double> element_vdw_radius(std::string_view symbol);

}  // namespace core
