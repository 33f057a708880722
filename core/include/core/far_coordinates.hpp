// Coordinates too far out for a computation whose squares or sums would overflow: found once
// and named in one message form by every engine that refuses them.
#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace core {

struct FarCoordinate {
    std::size_t index;  // of the point
    int axis;           // 0 for x, 1 for y, 2 for z
    double value;
};

// The first coordinate, point by point, beyond +-bound (NaN included).
std::optional<FarCoordinate> first_far_coordinate(const std::vector<std::array<double, 3>>& points,
                                                  double bound);

// "{who} has {x|y|z} = {value}: coordinates must lie within +-{bound} A, where {why}"
std::string far_coordinate_message(std::string_view who, const FarCoordinate& far, double bound,
                                   std::string_view why);

}  // namespace core
