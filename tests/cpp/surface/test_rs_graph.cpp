/*
 * Tests build_rs_graph, which takes atom spheres and a probe radius and returns faces and patches.
 * A face is a probe position tangent to three atoms; a patch is a probe rolling between two atoms
 * over an angle range, bounded by faces where they exist. It also exercises toric_stage, which
 * meshes those patches and records contact arcs, and arc_cap_intervals, which cuts an arc by a
 * cap.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <numbers>

#include "core/surface/analytic.hpp"

using namespace core::surface;

// With only two atoms there is no third to stop the probe, so it rolls the full range 0 to 2π and
// no faces form.
TEST(RsGraph, TwoOverlappingAtomsRollAFullCircle) {
    auto g = build_rs_graph({{0, 0, 0, 1.5}, {2, 0, 0, 1.5}}, 1.4);
    ASSERT_TRUE(g.ok());
    EXPECT_TRUE(g.value().faces.empty());
    ASSERT_EQ(g.value().patches.size(), 1u);
    const ToricPatch& p = g.value().patches[0];
    EXPECT_FALSE(p.start_face);
    EXPECT_FALSE(p.end_face);
    EXPECT_EQ(p.theta_start, 0.0);
    EXPECT_EQ(p.theta_end, 2 * std::numbers::pi);

    SurfaceMesh mesh;
    ContactArcMap arcs;
    ASSERT_FALSE(toric_stage({{0, 0, 0, 1.5}, {2, 0, 0, 1.5}}, 1.4, 12, 4, g.value(), mesh, arcs));
    // 12 × 4 quads, each split into two triangles. Each atom gets one arc of 12 points, which
    // records the other atom's index.
    EXPECT_EQ(mesh.triangles.size(), 12u * 2 * 4);
    ASSERT_EQ(arcs.size(), 2u);
    EXPECT_EQ(arcs[0][0].points.size(), 12u);
    EXPECT_EQ(arcs[1][0].other, 0u);
}

TEST(RsGraph, FarOrNestedPairsHaveNoArc) {
    // The far pair is 10 apart, beyond 1.5 + 1.5 + 2·1.4 = 5.8. The nested pair has 0.5 + 1.0 <
    // 3.0, so the small sphere lies inside the large one.
    EXPECT_TRUE(build_rs_graph({{0, 0, 0, 1.5}, {10, 0, 0, 1.5}}, 1.4).value().patches.empty());
    EXPECT_TRUE(build_rs_graph({{0, 0, 0, 3.0}, {0.5, 0, 0, 1.0}}, 1.4).value().patches.empty());
}

TEST(RsGraph, ThreeAtomsGiveTwoFacesAndThreeBoundedArcs) {
    const std::vector<AtomSphere> atoms = {{0, 0, 0, 1.5}, {2.5, 0, 0, 1.6}, {1.1, 2.2, 0.1, 1.4}};
    auto g = build_rs_graph(atoms, 1.4);
    ASSERT_TRUE(g.ok());
    const RsGraph& graph = g.value();
    ASSERT_EQ(graph.faces.size(), 2u);
    // One probe on each side of the plane of the centres, tangent to all three spheres.
    EXPECT_LT(graph.faces[0].probe[2] * graph.faces[1].probe[2], 0.0);
    for (const RsFace& f : graph.faces)
        for (std::size_t x : {f.i, f.j, f.k}) {
            const Vec3 c{atoms[x].x, atoms[x].y, atoms[x].z};
            const double d = std::hypot(f.probe[0] - c[0], f.probe[1] - c[1], f.probe[2] - c[2]);
            // Tangency means each probe centre lies at atom radius + 1.4 from each of its three
            // atoms.
            EXPECT_NEAR(d, atoms[x].r + 1.4, 1e-9);
        }
    ASSERT_EQ(graph.patches.size(), 3u);
    for (const ToricPatch& p : graph.patches) {
        ASSERT_TRUE(p.start_face && p.end_face);
        // Each patch is bounded by two different faces, with an increasing angle range.
        EXPECT_NE(*p.start_face, *p.end_face);
        EXPECT_LT(p.theta_start, p.theta_end);
    }
}

TEST(RsGraph, CollinearTripleHasNoFace) {
    // The centres lie on one line, so no probe position is tangent to all three spheres.
    auto g = build_rs_graph({{0, 0, 0, 1.5}, {2, 0, 0, 1.5}, {4, 0, 0, 1.5}}, 1.4);
    ASSERT_TRUE(g.ok());
    EXPECT_TRUE(g.value().faces.empty());
}

TEST(ArcCapIntervals, PerpendicularAxisAndDegenerateArc) {
    const Vec3 a{1, 0, 0}, b{0, 1, 0};
    // Axis perpendicular to the arc's plane: all inside when cos(angle) < 0, else nothing.
    auto all = arc_cap_intervals(a, b, {{0, 0, 1}, 2.0});
    // The arc from a to b is a quarter circle. A cap radius of 2.0 (more than π/2) about the
    // perpendicular axis covers all of it, 0 to π/2. A radius of 1.0 covers none of it, and a
    // zero-length arc gives nothing.
    ASSERT_EQ(all.size(), 1u);
    EXPECT_EQ(all[0].first, 0.0);
    EXPECT_NEAR(all[0].second, std::numbers::pi / 2, 1e-15);
    EXPECT_TRUE(arc_cap_intervals(a, b, {{0, 0, 1}, 1.0}).empty());
    EXPECT_TRUE(arc_cap_intervals(a, a, {{1, 0, 0}, 1.0}).empty());
    // A cap around a covers the arc's start up to its angular radius.
    auto start = arc_cap_intervals(a, b, {{1, 0, 0}, 0.5});
    // The cap centred on a covers the arc from 0 up to its angular radius of 0.5.
    ASSERT_EQ(start.size(), 1u);
    EXPECT_NEAR(start[0].second, 0.5, 1e-12);
}
