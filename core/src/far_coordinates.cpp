/*
 * Finds the first point that has a coordinate outside [-bound, bound] and formats a message naming
 * it. first_far_coordinate reports the point's index, its axis and the value, and
 * far_coordinate_message turns that record into text.
 */
#include "core/far_coordinates.hpp"

#include <cmath>
#include <cstdio>

namespace core {

std::optional<FarCoordinate> first_far_coordinate(const std::vector<std::array<double, 3>>& points,
                                                  double bound) {
    // One pass without an early exit, which vectorises; the point is looked for only on failure.
    bool near = true;
    for (const auto& p : points)
        near &= (std::fabs(p[0]) <= bound) & (std::fabs(p[1]) <= bound) & (std::fabs(p[2]) <= bound);
    // The second pass runs only when the first found a far coordinate.
    if (near) return std::nullopt;
    for (std::size_t i = 0; i < points.size(); ++i)
        for (int k = 0; k < 3; ++k)
            if (!(std::fabs(points[i][k]) <= bound)) return FarCoordinate{i, k, points[i][k]};
    return std::nullopt;
}

std::string far_coordinate_message(std::string_view who, const FarCoordinate& far, double bound,
                                   std::string_view why) {
    char buf[96];
    // The axis number 0, 1 or 2 picks the letter x, y or z. The output is truncated to fit the
    // 96-byte buffer.
    std::snprintf(buf, sizeof buf, " has %c = %g: coordinates must lie within +-%g A, where ", "xyz"[far.axis],
                  far.value, bound);
    return std::string(who) + buf + std::string(why);
}

}  // namespace core
