/*
 * Checks the Laplace and regular Yukawa panel integrals over flat triangles against a slow refined
 * quadrature, along with their symmetry and their behaviour near and on the panel. Further tests
 * cover the adaptive subdivision's capped flag, building panels from a mesh, and the closest point
 * on a triangle. brute splits a panel into four midpoint sub-panels per level and applies a fixed
 * 7-point rule on each leaf, so level 6 evaluates 4^6 = 4096 sub-triangles. Most tests use kUnit,
 * the right triangle with unit legs along x and y in the plane z = 0, with normal +z.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <functional>

#include "electrostatics/adaptive.hpp"
#include "electrostatics/panels.hpp"

using namespace es;

namespace {

// The normal is the normalized cross product of two edges, so vertex order sets its sign; offset
// is n·a and area is half the cross product's length. For kUnit, k = (0, 0, 1), offset 0 and area
// 0.5.
Panel panel_of(Vec3 a, Vec3 b, Vec3 c) {
    const Vec3 k = cross(b - a, c - a);
    const Vec3 n = k * (1.0 / norm(k));
    return Panel{a, b, c, n, dot(n, a), norm(k) / 2};
}

const Panel kUnit = panel_of({0, 0, 0}, {1, 0, 0}, {0, 1, 0});

// Midpoint-refined 7-point rule over 4^level sub-triangles: slow but independent of the closed forms.
double brute(const Panel& p, const std::function<double(const Vec3&)>& f, int level) {
    if (level == 0) {
        // Each row gives a node's coordinates along b − a and c − a followed by its weight. The
        // weights sum to 0.1125 + 3·0.0662 + 3·0.0630 = 0.5, the reference triangle's area, so the
        // 2·area factor makes a constant f integrate to exactly area.
        static const double r[7][3] = {{1.0 / 3, 1.0 / 3, 0.1125},
                                       {0.47014206410511505, 0.05971587178976981, 0.06619707639425308},
                                       {0.05971587178976981, 0.47014206410511505, 0.06619707639425308},
                                       {0.47014206410511505, 0.47014206410511505, 0.06619707639425308},
                                       {0.10128650732345633, 0.7974269853530872, 0.06296959027241358},
                                       {0.7974269853530872, 0.10128650732345633, 0.06296959027241358},
                                       {0.10128650732345633, 0.10128650732345633, 0.06296959027241358}};
        double s = 0;
        for (const auto& k : r) s += k[2] * f(p.a + (p.b - p.a) * k[0] + (p.c - p.a) * k[1]);
        return 2 * p.area * s;
    }
    // Edge midpoints split the panel into three corner triangles and a middle one, each a quarter
    // of the area and all keeping the parent's normal.
    const Vec3 ab = (p.a + p.b) * 0.5, bc = (p.b + p.c) * 0.5, ca = (p.c + p.a) * 0.5;
    return brute(make_subpanel(p.a, ab, ca, p.normal), f, level - 1) +
           brute(make_subpanel(ab, p.b, bc, p.normal), f, level - 1) +
           brute(make_subpanel(ca, bc, p.c, p.normal), f, level - 1) +
           brute(make_subpanel(ab, bc, ca, p.normal), f, level - 1);
}

// These are 1/r and n·(x − y)/r³. Both are singular at x = y, so the tests pass them to brute only
// with x off the panel.
double single_kernel(const Vec3& x, const Vec3& y) { return 1.0 / norm(x - y); }
double double_kernel(const Vec3& x, const Vec3& y, const Vec3& n) {
    const double r = norm(x - y);
    return dot(n, x - y) / (r * r * r);
}

}  // namespace

class LaplaceAgainstQuadrature : public ::testing::TestWithParam<Vec3> {};

TEST_P(LaplaceAgainstQuadrature, ClosedFormsMatchRefinedRule) {
    const Vec3 x = GetParam();
    const double s = laplace_panel_integral(LayerKind::Single, x, kUnit);
    const double d = laplace_panel_integral(LayerKind::Double, x, kUnit);
    // Level 6 must match the closed forms to a relative 1e-6; the extra 1e-12 on the double-layer
    // check covers points where bd is near zero.
    const double bs = brute(kUnit, [&](const Vec3& y) { return single_kernel(x, y); }, 6);
    const double bd = brute(kUnit, [&](const Vec3& y) { return double_kernel(x, y, kUnit.normal); }, 6);
    EXPECT_NEAR(s, bs, 1e-6 * std::fabs(bs));
    EXPECT_NEAR(d, bd, 1e-6 * std::fabs(bd) + 1e-12);
    // The double layer is odd in the height.
    const Vec3 mirrored{x[0], x[1], -x[2]};
    EXPECT_NEAR(laplace_panel_integral(LayerKind::Double, mirrored, kUnit), -d, 1e-12);
    // With y in the plane z = 0, r depends on the height only through its square, so the mirrored
    // single layer equals s.
    EXPECT_NEAR(laplace_panel_integral(LayerKind::Single, mirrored, kUnit), s, 1e-12);
}

// In-plane projections inside the panel, beyond the hypotenuse and farther out, all at nonzero
// height.
INSTANTIATE_TEST_SUITE_P(Points, LaplaceAgainstQuadrature,
                         ::testing::Values(Vec3{0.3, 0.3, 0.5}, Vec3{0.25, 0.25, 0.2}, Vec3{2.0, -1.0, 0.7},
                                           Vec3{-0.5, 0.2, 1.5}, Vec3{0.9, 0.9, 0.3}, Vec3{3, 4, 5}));

TEST(LaplacePanel, OwnCentroidIsFiniteForSingleAndZeroForDouble) {
    const Vec3 c = centroid(kUnit);
    // At the panel's own centroid, n·(x − y) is 0 for every y in the plane, so the double layer
    // must be exactly 0, while the single layer is finite and positive.
    const double s = laplace_panel_integral(LayerKind::Single, c, kUnit);
    EXPECT_TRUE(std::isfinite(s));
    EXPECT_GT(s, 0);
    EXPECT_EQ(laplace_panel_integral(LayerKind::Double, c, kUnit), 0.0);
    // The in-plane form joins the off-plane one continuously.
    EXPECT_NEAR(s, laplace_panel_integral(LayerKind::Single, c + Vec3{0, 0, 1e-7}, kUnit), 1e-6);
}

TEST(LaplacePanel, InPlanePointOutsideAndOnVertexStayFinite) {
    // The kernel is smooth at (2, 2, 0), which lies outside the panel, so level 5 is enough there;
    // at a vertex, and one unit above it, only finiteness is checked.
    const double s = laplace_panel_integral(LayerKind::Single, {2, 2, 0}, kUnit);
    const double b = brute(kUnit, [&](const Vec3& y) { return single_kernel({2, 2, 0}, y); }, 5);
    EXPECT_NEAR(s, b, 1e-7 * b);
    EXPECT_TRUE(std::isfinite(laplace_panel_integral(LayerKind::Single, kUnit.b, kUnit)));
    EXPECT_TRUE(std::isfinite(laplace_panel_integral(LayerKind::Double, kUnit.b + Vec3{0, 0, 1}, kUnit)));
}

TEST(LaplacePanel, DoubleLayerSolidAngleJustAboveTheInterior) {
    // The double layer tends to +2π just above an interior point and −2π just below it, a jump of
    // 4π across the panel, with a height of 1e-7 leaving an error within 1e-5.
    EXPECT_NEAR(laplace_panel_integral(LayerKind::Double, {0.2, 0.2, 1e-7}, kUnit), 2 * M_PI, 1e-5);
    EXPECT_NEAR(laplace_panel_integral(LayerKind::Double, {0.2, 0.2, -1e-7}, kUnit), -2 * M_PI, 1e-5);
}

TEST(PanelsFromMesh, NormalOffsetAreaAndDegenerateRefusal) {
    // (0,0,1), (2,0,1), (0,2,1) wind counterclockwise seen from +z, giving normal (0,0,1), offset
    // n·a = 1 and area 2; vertices 0, 1 and 3 all lie on y = 0, and panels_from_mesh throws for
    // that zero-area triangle.
    const std::vector<Vec3> v{{0, 0, 1}, {2, 0, 1}, {0, 2, 1}, {1, 0, 1}};
    const std::vector<Triangle> t{{0, 1, 2}};
    const auto p = panels_from_mesh(t, v);
    ASSERT_EQ(p.size(), 1u);
    EXPECT_EQ(p[0].normal, (Vec3{0, 0, 1}));
    EXPECT_EQ(p[0].offset, 1.0);
    EXPECT_EQ(p[0].area, 2.0);
    const std::vector<Triangle> bad{{0, 1, 3}};
    EXPECT_THROW(panels_from_mesh(bad, v), std::logic_error);
}

// ---------------------------------------------------------------------------------------
// Regular Yukawa kernels

TEST(RegularYukawa, ZeroKappaVanishes) {
    // Kappa 0 must give exactly 0.0 from the fixed rule both on and off the panel, and from the
    // adaptive routine, which must also not be capped.
    for (LayerKind k : {LayerKind::Single, LayerKind::Double}) {
        EXPECT_EQ(regular_yukawa_panel_rule(k, centroid(kUnit), kUnit, 0.0).value, 0.0);
        EXPECT_EQ(regular_yukawa_panel_rule(k, {0.3, 2, 1}, kUnit, 0.0).value, 0.0);
        EXPECT_EQ(regular_yukawa_near_integral(k, {0.3, 0.3, 0.1}, kUnit, 6, 0.0, 1e-6).value, 0.0);
        EXPECT_FALSE(regular_yukawa_near_integral(k, {0.3, 0.3, 0.1}, kUnit, 6, 0.0, 1e-6).capped);
    }
}

TEST(RegularYukawa, OwnCentroidValues) {
    const double kappa = 0.7;
    const Vec3 c = centroid(kUnit);
    // The expected double-layer value is the centroid node's weight 0.1125 times area times κ²/√3.
    // The single layer, taken with x on a rule node where r = 0, must still be finite and
    // negative.
    const double d = regular_yukawa_panel_rule(LayerKind::Double, c, kUnit, kappa).value;
    EXPECT_NEAR(d, 0.1125 * kUnit.area * kappa * kappa / std::sqrt(3.0), 1e-15);
    const double s = regular_yukawa_panel_rule(LayerKind::Single, c, kUnit, kappa).value;
    EXPECT_TRUE(std::isfinite(s));
    EXPECT_LT(s, 0);
}

TEST(RegularYukawa, SeriesAndClosedFormAgreeAcrossTheSwitch) {
    const double kappa = 1.0;
    // The series stops at a relative term size of 1.45e-8.
    for (double r : {0.0999999, 0.1000001}) {
        EXPECT_NEAR(regular_yukawa_single_kernel(r, kappa), (std::exp(-r) - 1) / r, 3e-8);
        EXPECT_NEAR(regular_yukawa_double_factor(r, kappa), 1 - (1 + r) * std::exp(-r), 3e-10);
    }
    // Deep in the series range the closed form has lost its digits; the series has not.
    EXPECT_NEAR(regular_yukawa_single_kernel(1e-9, 1.0), -1.0, 1e-8);
    // For small r, 1 − (1 + r)e^{−r} ≈ r²/2, so r = 1e-6 gives 0.5e-12 and the ratio must be 1
    // within 1e-5.
    EXPECT_NEAR(regular_yukawa_double_factor(1e-6, 1.0) / 0.5e-12, 1.0, 1e-5);
}

TEST(RegularYukawa, RuleMatchesRefinedQuadratureAwayFromThePanel) {
    const double kappa = 0.8;
    // At height 2 both integrands are smooth over the panel, so level 4 (256 sub-triangles)
    // already agrees to 1e-6; fd is the double-layer kernel times the regular factor.
    const Vec3 x{0.4, 0.1, 2.0};
    auto fs = [&](const Vec3& y) { return regular_yukawa_single_kernel(norm(y - x), kappa); };
    auto fd = [&](const Vec3& y) {
        const double r = norm(y - x);
        return dot(kUnit.normal, y - x) / (r * r * r) * regular_yukawa_double_factor(r, kappa);
    };
    EXPECT_NEAR(regular_yukawa_panel_rule(LayerKind::Single, x, kUnit, kappa).value, brute(kUnit, fs, 4), 1e-6);
    EXPECT_NEAR(regular_yukawa_panel_rule(LayerKind::Double, x, kUnit, kappa).value, brute(kUnit, fd, 4), 1e-6);
}

// ---------------------------------------------------------------------------------------
// Adaptive quadrature

TEST(Adaptive, FarPointGetsExactlyTheSevenPointValue) {
    // At height 4√2 + 0.01 the adaptive routine must do no subdivision, returning bitwise the
    // value of the single 7-point rule, and it must not be capped.
    const Vec3 x{0.2, 0.2, 4.0 * std::sqrt(2.0) + 0.01};
    for (LayerKind k : {LayerKind::Single, LayerKind::Double}) {
        const AdaptiveValue a = regular_yukawa_near_integral(k, x, kUnit, 6, 0.9, 1e-6);
        EXPECT_EQ(a.value, regular_yukawa_panel_rule(k, x, kUnit, 0.9).value);
        EXPECT_FALSE(a.capped);
    }
}

TEST(Adaptive, NearPointConvergesToRefinedQuadrature) {
    const double kappa = 2.0;
    // The height 0.02 is small next to the panel's unit legs; with depth 8 and tolerance 1e-8 the
    // adaptive value must match level-7 brute, which uses 4^7 = 16384 sub-triangles.
    const Vec3 x{0.3, 0.3, 0.02};
    auto fs = [&](const Vec3& y) { return regular_yukawa_single_kernel(norm(y - x), kappa); };
    auto fd = [&](const Vec3& y) {
        const double r = norm(y - x);
        return dot(kUnit.normal, y - x) / (r * r * r) * regular_yukawa_double_factor(r, kappa);
    };
    const AdaptiveValue s = regular_yukawa_near_integral(LayerKind::Single, x, kUnit, 8, kappa, 1e-8);
    const AdaptiveValue d = regular_yukawa_near_integral(LayerKind::Double, x, kUnit, 8, kappa, 1e-8);
    EXPECT_NEAR(s.value, brute(kUnit, fs, 7), 1e-6);
    EXPECT_NEAR(d.value, brute(kUnit, fd, 7), 1e-5);
}

TEST(Adaptive, DepthZeroIsCappedWhenTheFirstTestFails) {
    const Vec3 x{0.3, 0.3, 0.01};
    // At depth zero, a point 0.01 above the panel with tolerance 1e-12 fails the first test and is
    // marked capped; at height 3 with tolerance 1e-2 the first test passes and capped stays false.
    const AdaptiveValue a = regular_yukawa_subdivide(LayerKind::Double, x, kUnit, 0, 0, 3.0, 1e-12);
    EXPECT_TRUE(a.capped);
    const AdaptiveValue loose = regular_yukawa_subdivide(LayerKind::Single, {0.3, 0.3, 3.0}, kUnit, 0, 0, 0.1, 1e-2);
    EXPECT_FALSE(loose.capped);
}

TEST(Adaptive, PointsOnThePanelAreFiniteAndSelfIsNeverCapped) {
    const double kappa = 1.3;
    // A vertex, an edge midpoint and the centroid all lie on the panel itself; the adaptive values
    // must stay finite and uncapped.
    for (const Vec3& x : {kUnit.a, Vec3{0.5, 0, 0}, centroid(kUnit)}) {
        const AdaptiveValue s = regular_yukawa_near_integral(LayerKind::Single, x, kUnit, 6, kappa, 1e-6);
        EXPECT_TRUE(std::isfinite(s.value));
        EXPECT_FALSE(s.capped);
    }
    const Vec3 c = centroid(kUnit);
    const double self = regular_yukawa_self_integral(c, kUnit, kappa);
    // The nested middle sub-triangles share c as their centroid, so one level-6 node lands on c up
    // to rounding; kGeomEps catches it and substitutes the kernel's r → 0 limit −κ.
    EXPECT_NEAR(self, brute(kUnit, [&](const Vec3& y) {
        const double r = norm(y - c);
        return r <= kGeomEps ? -kappa : regular_yukawa_single_kernel(r, kappa);
    }, 6), 1e-5);
}

TEST(ClosestPoint, EveryRegion) {
    const Vec3 a{0, 0, 0}, b{1, 0, 0}, c{0, 1, 0};
    // The queries cover each region in turn: beyond each corner, beyond each leg, beyond the
    // hypotenuse (nearest (0.5, 0.5) at distance √0.5), and straight above the interior, where the
    // distance is the height 2.
    EXPECT_EQ(closest_point_on_triangle({-1, -1, 0}, a, b, c).point, a);
    EXPECT_EQ(closest_point_on_triangle({2, -0.5, 0}, a, b, c).point, b);
    EXPECT_EQ(closest_point_on_triangle({-0.5, 3, 1}, a, b, c).point, c);
    EXPECT_EQ(closest_point_on_triangle({0.5, -1, 0}, a, b, c).point, (Vec3{0.5, 0, 0}));
    EXPECT_EQ(closest_point_on_triangle({-1, 0.25, 0}, a, b, c).point, (Vec3{0, 0.25, 0}));
    const ClosestPoint hyp = closest_point_on_triangle({1, 1, 0}, a, b, c);
    EXPECT_NEAR(hyp.point[0], 0.5, 1e-15);
    EXPECT_NEAR(hyp.distance, std::sqrt(0.5), 1e-15);
    EXPECT_EQ(closest_point_on_triangle({0.2, 0.3, 2}, a, b, c).distance, 2.0);
    // Collinear corners: the segments decide.
    EXPECT_NEAR(closest_point_on_triangle({1.5, 1, 0}, a, b, {2, 0, 0}).distance, 1.0, 1e-15);
}
