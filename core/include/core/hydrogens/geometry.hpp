// Vector helpers and the hydrogen constructions shared by the rule-table and the general
// placers. A construction whose direction is degenerate (coincident or collinear atoms)
// yields nothing: a hydrogen put on its heavy atom would be worse than none.
#pragma once

#include <array>
#include <cmath>
#include <optional>

namespace core::hyd {

using Vec3 = std::array<double, 3>;

inline Vec3 operator+(const Vec3& a, const Vec3& b) { return {a[0] + b[0], a[1] + b[1], a[2] + b[2]}; }
inline Vec3 operator-(const Vec3& a, const Vec3& b) { return {a[0] - b[0], a[1] - b[1], a[2] - b[2]}; }
inline Vec3 operator*(double s, const Vec3& a) { return {s * a[0], s * a[1], s * a[2]}; }
inline double dot(const Vec3& a, const Vec3& b) { return a[0] * b[0] + a[1] * b[1] + a[2] * b[2]; }
inline Vec3 cross(const Vec3& a, const Vec3& b) {
    return {a[1] * b[2] - a[2] * b[1], a[2] * b[0] - a[0] * b[2], a[0] * b[1] - a[1] * b[0]};
}
inline double norm(const Vec3& a) { return std::sqrt(dot(a, a)); }
inline bool is_zero(const Vec3& a) { return a[0] == 0.0 && a[1] == 0.0 && a[2] == 0.0; }
inline bool is_finite(const Vec3& a) {
    return std::isfinite(a[0]) && std::isfinite(a[1]) && std::isfinite(a[2]);
}

inline constexpr double kZeroLength = 1e-10;

// a/|a|, or the zero vector below kZeroLength.
inline Vec3 unit(const Vec3& a) {
    const double n = norm(a);
    if (!(n >= kZeroLength)) return {0.0, 0.0, 0.0};
    return (1.0 / n) * a;
}

// v rotated about the unit axis k by phi (Rodrigues).
Vec3 rotate(const Vec3& v, const Vec3& k, double phi);
Vec3 rotate(const Vec3& v, const Vec3& k, double cos_phi, double sin_phi);

Vec3 any_perpendicular(const Vec3& a);

// center - length * unit of the sum of the unit bond vectors.
std::optional<Vec3> place_single_tetrahedral(const Vec3& center, const Vec3& first,
                                             const Vec3& second, const Vec3& third, double length);
// Two hydrogens at 109.5 degrees on the side away from both neighbours.
std::optional<std::array<Vec3, 2>> place_pair_tetrahedral(const Vec3& center, const Vec3& r1,
                                                          const Vec3& r2, double length);
// A staggered methyl-like triple about the center-r axis.
std::optional<std::array<Vec3, 3>> place_triple_tetrahedral(const Vec3& center, const Vec3& r,
                                                            double length);
// One hydrogen at 109.5 degrees from the center-r bond; azimuth from any_perpendicular.
std::optional<Vec3> place_single_rotor(const Vec3& center, const Vec3& r, double length);
// One hydrogen on the external bisector of two neighbours (ring and sp2 atoms).
std::optional<Vec3> place_single_planar(const Vec3& center, const Vec3& r1, const Vec3& r2,
                                        double length);
// An sp2 NH2 hydrogen in the plane of center, r1 and r2, 120 degrees from the center-r1
// bond: `which` 0 is syn to r2, 1 anti.
std::optional<Vec3> place_pair_trigonal(const Vec3& center, const Vec3& r1, const Vec3& r2,
                                        int which, double length);

}  // namespace core::hyd
