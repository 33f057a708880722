// Adaptive near-singular quadrature of the regular Yukawa kernels for the nonlocal dense solve.
#pragma once

#include <cstdint>

#include "electrostatics/panels.hpp"

namespace es {

struct ClosestPoint {
    Vec3 point;
    double distance;
};

Vec3 closest_point_on_segment(const Vec3& x, const Vec3& p, const Vec3& q);
ClosestPoint closest_point_on_triangle(const Vec3& x, const Vec3& a, const Vec3& b, const Vec3& c);

// Single-layer integral over a panel that holds x (Gauss–Legendre in collapsed coordinates
// around the projected point).
double regular_yukawa_self_integral(const Vec3& x, const Panel& panel, double kappa);

struct AdaptiveValue {
    double value = 0;
    bool capped = false;  // the tolerance was not met within the maximum depth
};

AdaptiveValue regular_yukawa_near_integral(LayerKind kind, const Vec3& x, const Panel& panel,
                                           std::uint32_t max_depth, double kappa, double tol);
AdaptiveValue regular_yukawa_subdivide(LayerKind kind, const Vec3& x, const Panel& panel, std::uint32_t depth,
                                       std::uint32_t max_depth, double kappa, double tol);

}  // namespace es
