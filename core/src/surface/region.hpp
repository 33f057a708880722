// Even-odd inside test of a planar point against a set of closed polygons.
#pragma once

#include <vector>

#include "core/surface/analytic.hpp"

namespace core::surface::detail {

inline bool inside_polygons(const std::vector<std::vector<Point2>>& polygons, double x, double y) {
    bool inside = false;
    for (const auto& poly : polygons) {
        const std::size_t n = poly.size();
        if (n == 0) continue;
        for (std::size_t j = 0, prev = n - 1; j < n; prev = j++) {
            const Point2& pj = poly[j];
            const Point2& pp = poly[prev];
            if ((pj[1] > y) != (pp[1] > y) && x < pj[0] + (y - pj[1]) * (pp[0] - pj[0]) / (pp[1] - pj[1]))
                inside = !inside;
        }
    }
    return inside;
}

}  // namespace core::surface::detail
