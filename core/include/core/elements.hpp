// Van der Waals radii by element symbol, shared by surface area, the surface meshers and the
// clash check; and which elements count as metals.
#pragma once

#include <optional>
#include <string_view>

namespace core {

// Removes leading and trailing Unicode white space from UTF-8 text.
std::string_view trim_whitespace(std::string_view text);

// The radius (Å) of a trimmed element symbol, or none. Symbols match whatever their case, so
// the structure model's upper-case "ZN", "SE", "CL" find their radii.
std::optional<double> element_vdw_radius(std::string_view symbol);

// Whether an upper-case element symbol, as the structure model stores it, names one of the
// metals met as ions or metal centres in structures: the alkali and alkaline-earth metals
// (LI NA K RB CS MG CA SR BA), the transition metals V CR MN FE CO NI CU ZN MO RU RH PD AG
// CD W PT AU HG, and AL and PB. The structure checks' metal flag and the histidine rule of
// hydrogen placement both use it.
bool is_metal_element(std::string_view symbol);

}  // namespace core
