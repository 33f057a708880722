/*
 * Builds hydrogen positions around a centre atom from the unit vectors of its bonds, using the
 * axis-angle rotate for tilts and turns. Each placer returns nothing when a direction it needs has
 * zero length, such as when a neighbour sits on the centre or the bond directions cancel.
 * Otherwise it puts its hydrogens at exactly length from the centre.
 */
#include "core/hydrogens/geometry.hpp"

#include <numbers>

namespace core::hyd {

namespace {

// Tilt of a tetrahedral hydrogen from the extension of its bond: 180 - 109.47 degrees.
constexpr double kCosTilt = 0.3338068592337711;
constexpr double kSinTilt = 0.9426414910921783;
constexpr double kPairTetraAlong = -0.5771451900372336;
constexpr double kPairTetraNormal = 0.8166415551616789;

}  // namespace

Vec3 rotate(const Vec3& v, const Vec3& k, double cos_phi, double sin_phi) {
    // This is Rodrigues' formula, and it gives a rotation by phi only when k is a unit vector,
    // which every caller shown here passes.
    return cos_phi * v + sin_phi * cross(k, v) + (dot(k, v) * (1.0 - cos_phi)) * k;
}

Vec3 rotate(const Vec3& v, const Vec3& k, double phi) {
    return rotate(v, k, std::cos(phi), std::sin(phi));
}

Vec3 any_perpendicular(const Vec3& a) {
    // The first axis not parallel to a gives the normal, and only a zero a fails all three and
    // falls back to x.
    for (const Vec3& axis : {Vec3{1, 0, 0}, Vec3{0, 1, 0}, Vec3{0, 0, 1}}) {
        Vec3 p = unit(cross(a, axis));
        if (!is_zero(p)) return p;
    }
    return {1.0, 0.0, 0.0};
}

std::optional<Vec3> place_single_tetrahedral(const Vec3& center, const Vec3& first,
                                             const Vec3& second, const Vec3& third, double length) {
    // The H points opposite the sum of the three bond directions.
    const Vec3 s = unit(unit(first - center) + unit(second - center) + unit(third - center));
    if (is_zero(s)) return std::nullopt;
    return center - length * s;
}

std::optional<std::array<Vec3, 2>> place_pair_tetrahedral(const Vec3& center, const Vec3& r1,
                                                          const Vec3& r2, double length) {
    const Vec3 u1 = unit(r1 - center), u2 = unit(r2 - center);
    // b bisects the two bonds and n is normal to their plane. Both hydrogens lie in the plane of b
    // and n, behind the centre, one on each side.
    const Vec3 b = unit(u1 + u2), n = unit(cross(u1, u2));
    if (is_zero(b) || is_zero(n)) return std::nullopt;
    const Vec3 o = kPairTetraAlong * b, m = kPairTetraNormal * n;
    return std::array<Vec3, 2>{center + length * unit(o + m), center + length * unit(o - m)};
}

std::optional<std::array<Vec3, 3>> place_triple_tetrahedral(const Vec3& center, const Vec3& r,
                                                            double length) {
    const Vec3 a = unit(center - r);
    if (is_zero(a)) return std::nullopt;
    // The first H is tilted off the bond extension, and the other two are copies of it turned 120
    // and 240 degrees about the bond.
    const Vec3 u = rotate(a, any_perpendicular(a), kCosTilt, kSinTilt);
    constexpr double third = 2.0 * std::numbers::pi / 3.0;
    return std::array<Vec3, 3>{center + length * u, center + length * rotate(u, a, third),
                               center + length * rotate(u, a, 2.0 * third)};
}

std::optional<Vec3> place_single_rotor(const Vec3& center, const Vec3& r, double length) {
    const Vec3 a = unit(center - r);
    if (is_zero(a)) return std::nullopt;
    return center + length * rotate(a, any_perpendicular(a), kCosTilt, kSinTilt);
}

std::optional<Vec3> place_single_planar(const Vec3& center, const Vec3& r1, const Vec3& r2,
                                        double length) {
    const Vec3 s = unit(unit(r1 - center) + unit(r2 - center));
    if (is_zero(s)) return std::nullopt;
    return center - length * s;
}

std::optional<Vec3> place_pair_trigonal(const Vec3& center, const Vec3& r1, const Vec3& r2,
                                        int which, double length) {
    const Vec3 u1 = unit(r1 - center);
    const Vec3 w = r2 - r1;
    // In-plane direction normal to the center-r1 bond, pointing to r2's side.
    const Vec3 v = unit(w - dot(w, u1) * u1);
    if (is_zero(u1) || is_zero(v)) return std::nullopt;
    constexpr double kCos120 = -0.5, kSin120 = 0.8660254037844386;
    // A which of 0 puts the H 120 degrees from the bond on r2's side, and any other value mirrors
    // it across the bond line.
    const double side = which == 0 ? kSin120 : -kSin120;
    return center + length * unit(kCos120 * u1 + side * v);
}

}  // namespace core::hyd
