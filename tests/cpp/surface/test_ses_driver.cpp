#include <gtest/gtest.h>

#include <cmath>

#include "core/surface/analytic.hpp"
#include "core/surface/ses.hpp"

using namespace core::surface;

TEST(SesDriver, JitterDirectionIsFixed) {
    const auto moved = jittered_atoms({{1, 2, 3, 1.5}, {0, 0, 0, 1.0}}, 1, 1e-4);
    EXPECT_NEAR((moved[0].x - 1) / 1e-4, -0.1019946, 1e-6);
    EXPECT_NEAR((moved[0].y - 2) / 1e-4, -0.7054155, 1e-6);
    EXPECT_NEAR((moved[0].z - 3) / 1e-4, 0.7014171, 1e-6);
    EXPECT_EQ(moved[0].r, 1.5);
    // Another atom or attempt moves another way; the same ones always the same way.
    EXPECT_NE(moved[1].x, 0.0);
    EXPECT_EQ(jittered_atoms({{1, 2, 3, 1.5}}, 1, 1e-4)[0].x, moved[0].x);
    EXPECT_NE(jittered_atoms({{1, 2, 3, 1.5}}, 2, 1e-4)[0].x, moved[0].x);
}

TEST(SesDriver, SliverCandidates) {
    SurfaceMesh m;
    m.vertices = {{0, 0, 0}, {1, 0, 0}, {0.5, 1e-7, 0}, {0, 1, 0}, {2, 2, 2}};
    m.triangles = {{0, 1, 2}, {0, 1, 3}, {4, 4, 4}};
    EXPECT_EQ(sliver_candidates(m, 1e-5), (std::vector<std::size_t>{0}));
}

TEST(SesDriver, RefusesBadWeldTolerance) {
    auto r = mesh_ses({{0, 0, 0, 1.5}, {2, 0, 0, 1.5}}, 12, 3, 1.4, 0.2, 0.0, 0.3);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message, "weld tolerance must be positive and finite");
}

TEST(SesDriver, AnalyticBadGrid) {
    EXPECT_EQ(mesh_ses_analytic({{0, 0, 0, 1.5}, {2, 0, 0, 1.5}}, 12, 3, 1.4, 0.0).error().message,
              "bad sampling params");
    EXPECT_EQ(mesh_ses_analytic({{0, 0, 0, 1.5}, {2, 0, 0, 1.5}}, 12, 3, 1.4, NAN).error().message,
              "bad sampling params");
}

TEST(SesDriver, SphericPatchFailures) {
    const std::vector<Vec3> probes = {{0, 0, 0}};
    // Collinear contacts.
    auto r = spheric_patch({0, 0, 0}, {Vec3{1, 0, 0}, Vec3{-1, 0, 0}, Vec3{0, 1, 0}}, probes, 0, 3, 1.0, 0.2);
    EXPECT_EQ(r.error().message, "degenerate spheric triple");
    // A lone face: three quarter circles, one loop of 3 * n_phi points.
    auto ok = spheric_patch({0, 0, 0}, {Vec3{1, 0, 0}, Vec3{0, 1, 0}, Vec3{0, 0, 1}}, probes, 0, 4, 1.0, 0.2);
    ASSERT_TRUE(ok.ok()) << ok.error().message;
    EXPECT_EQ(count_open_edges(ok.value().triangles), 12u);
}

TEST(SesDriver, SampleCircleArcDirection) {
    const RollCircle c{{0, 0, 0}, {0, 0, 1}, 1.0};
    auto [u, v] = circle_frame(c.axis);
    auto at = [&](double t) {
        return Vec3{std::cos(t) * u[0] + std::sin(t) * v[0], std::cos(t) * u[1] + std::sin(t) * v[1], 0.0};
    };
    auto angle = [&](const Vec3& p) { return std::atan2(p[0] * v[0] + p[1] * v[1], p[0] * u[0] + p[1] * u[1]); };
    const auto shortway = sample_circle_arc(c, at(0), at(M_PI + 0.1), 4, 2.9);
    const auto longway = sample_circle_arc(c, at(0), at(M_PI + 0.1), 4, 3.2);
    ASSERT_EQ(shortway.size(), 5u);
    EXPECT_LT(angle(shortway[1]), 0.0);
    EXPECT_GT(angle(longway[1]), 0.0);
    const auto full = sample_circle_arc(c, at(1.0), at(1.0), 3, 2 * M_PI);
    EXPECT_NEAR(angle(full[0]), 0.0, 1e-12);
    EXPECT_NEAR(angle(full[1]), M_PI / 2, 1e-12);
}
