/*
 * Tests two routines. fill_spherical_region meshes a patch of a sphere centred at the origin; the
 * patch is bounded by loops of 3D points. triangulate_region triangulates a 2D region bounded by
 * index loops. The helpers place points on a sphere of radius 2, which matches the 2.0 passed to
 * every fill call. They also build evenly spaced rings at a fixed polar angle. A third helper
 * forms an unnormalised cross-product normal, which serves both for checking outward orientation
 * and for summing area. Failures are checked through their exact messages. One grid case pins the
 * triangle list so that any change in insertion history shows up.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "core/surface/analytic.hpp"

using namespace core::surface;

namespace {

// The polar angle is measured from +z and the azimuth lies in the xy plane, so on_sphere(0, a) is
// (0, 0, 2) for any a.
Vec3 on_sphere(double polar, double azimuth, double r = 2.0) {
    return {r * std::sin(polar) * std::cos(azimuth), r * std::sin(polar) * std::sin(azimuth), r * std::cos(polar)};
}

// The n points are spread evenly in azimuth. With reverse the azimuth is negated, so the ring runs
// the other way round the z axis. For example, m = 6 and n = 24 give azimuth π/2, or −π/2 when
// reversed.
std::vector<Vec3> ring(double polar, int n, bool reverse = false) {
    std::vector<Vec3> out;
    for (int m = 0; m < n; ++m) out.push_back(on_sphere(polar, (reverse ? -1 : 1) * 2 * M_PI * m / n));
    return out;
}

// The cross product of (b − a) and (c − a) points along the winding by the right-hand rule. Its
// length is twice the triangle's area.
Vec3 normal(const SurfaceMesh& m, const Triangle& t) {
    const Vec3 &a = m.vertices[t[0]], &b = m.vertices[t[1]], &c = m.vertices[t[2]];
    const Vec3 e1{b[0] - a[0], b[1] - a[1], b[2] - a[2]}, e2{c[0] - a[0], c[1] - a[1], c[2] - a[2]};
    return {e1[1] * e2[2] - e1[2] * e2[1], e1[2] * e2[0] - e1[0] * e2[2], e1[0] * e2[1] - e1[1] * e2[0]};
}

}  // namespace

// Three boundary points at polar angle 0.3, about 120° apart. With 5.0 as the last argument
// nothing is added inside, so exactly the input triangle comes back. A positive z normal near the
// +z pole means it faces away from the centre.
TEST(Chart, SingleTriangleRegionFacesOutward) {
    const std::vector<std::vector<Vec3>> loops = {{on_sphere(0.3, 0), on_sphere(0.3, 2.1), on_sphere(0.3, 4.2)}};
    auto r = fill_spherical_region({0, 0, 0}, loops, {0, 0, 1}, 2.0, 5.0);
    ASSERT_TRUE(r.ok()) << r.error().message;
    ASSERT_EQ(r.value().vertices.size(), 3u);
    ASSERT_EQ(r.value().triangles.size(), 1u);
    EXPECT_GT(normal(r.value(), r.value().triangles[0])[2], 0.0);
}

TEST(Chart, CapIsMeshedWithInteriorSamplesOnTheSphere) {
    // Both ring directions must give outward-facing triangles, so the output winding cannot depend
    // on the input loop's direction.
    for (bool reverse : {false, true}) {
        auto r = fill_spherical_region({0, 0, 0}, {ring(0.8, 24, reverse)}, {0, 0, 1}, 2.0, 0.1);
        ASSERT_TRUE(r.ok()) << r.error().message;
        const SurfaceMesh& m = r.value();
        // The first 24 vertices are the ring itself. Any vertex beyond them is an interior sample
        // and must lie at distance 2.0 from the origin.
        EXPECT_GT(m.vertices.size(), 24u);
        for (std::size_t v = 24; v < m.vertices.size(); ++v)
            EXPECT_NEAR(std::hypot(m.vertices[v][0], m.vertices[v][1], m.vertices[v][2]), 2.0, 1e-12);
        // A disc: V - E + F = 1 with one boundary loop.
        EXPECT_EQ(count_open_edges(m.triangles), 24u);
        // The summed flat area is compared with the cap area 2πR²(1 − cos θ). With R = 2 and θ =
        // 0.8 that is 8π × 0.3033 ≈ 7.62, and a 5% tolerance is allowed.
        double area = 0;
        for (const Triangle& t : m.triangles) {
            const Vec3 n = normal(m, t);
            area += 0.5 * std::hypot(n[0], n[1], n[2]);
            // The vertex is also the vector from the centre, so a positive dot product with the
            // normal means the triangle faces outward.
            EXPECT_GT(n[0] * m.vertices[t[0]][0] + n[1] * m.vertices[t[0]][1] + n[2] * m.vertices[t[0]][2], 0.0);
        }
        EXPECT_NEAR(area, 2 * M_PI * 4.0 * (1 - std::cos(0.8)), 0.05 * area);
    }
}

// The outer ring has 30 points at polar angle 0.9 and the inner ring has 16 at 0.4; the cap inside
// the inner ring must stay unfilled. Any triangle in that hole would have its centroid above z =
// 2cos 0.4 ≈ 1.842.
TEST(Chart, AnnulusLeavesTheHoleEmpty) {
    auto r = fill_spherical_region({0, 0, 0}, {ring(0.9, 30), ring(0.4, 16)}, {0, 0, 1}, 2.0, 0.1);
    ASSERT_TRUE(r.ok()) << r.error().message;
    for (const Triangle& t : r.value().triangles) {
        double z = 0;
        for (auto v : t) z += r.value().vertices[v][2] / 3;
        EXPECT_LT(z, 2.0 * std::cos(0.4) + 1e-9);
    }
    // Each ring edge is used by one triangle only, so 30 + 16 = 46 open edges.
    EXPECT_EQ(count_open_edges(r.value().triangles), 46u);
}

TEST(Chart, Failures) {
    // Every loop is empty, so there is nothing to fill. With one valid loop and one empty loop,
    // the empty loop is reported instead.
    EXPECT_EQ(fill_spherical_region({0, 0, 0}, {{}, {}}, {0, 0, 1}, 2.0, 0.1).error().message,
              "no boundary points to fill");
    EXPECT_EQ(fill_spherical_region({0, 0, 0}, {ring(0.5, 5), {}}, {0, 0, 1}, 2.0, 0.1).error().message,
              "boundary loop has < 3 vertices");
    // A bow-tie: its edges cross in every chart.
    const std::vector<Vec3> bow = {on_sphere(0.3, 0), on_sphere(0.3, M_PI), on_sphere(0.3, M_PI / 2),
                                   on_sphere(0.3, 3 * M_PI / 2)};
    // Azimuths 0, π, π/2, 3π/2 in that order: the first and third edges cross at the pole.
    auto crossed = fill_spherical_region({0, 0, 0}, {bow}, {0, 0, 1}, 2.0, 1.0);
    ASSERT_FALSE(crossed.ok());
    EXPECT_NE(crossed.error().message.find("crosses an existing constraint"), std::string::npos);

    const std::vector<Point2> pts = {{0, 0}, {1, 0}, {0, 1}};
    // {0, 1, 0} repeats through the wrap from the last index back to the first, so it gets the
    // same message as {0, 1, 1}.
    EXPECT_EQ(triangulate_region(pts, {{0, 1, 1}}, {pts}).error().message, "loop has a repeated consecutive vertex");
    EXPECT_EQ(triangulate_region(pts, {{0, 1, 0}}, {pts}).error().message, "loop has a repeated consecutive vertex");
    EXPECT_EQ(triangulate_region(pts, {{0, 1, 5}}, {pts}).error().message, "loop index 5 out of range");
    // Point 3 equals point 1, so four points merge to three vertices and the loop would refer to a
    // merged vertex.
    const std::vector<Point2> dup = {{0, 0}, {1, 0}, {0, 1}, {1, 0}};
    EXPECT_EQ(triangulate_region(dup, {{0, 1, 2}}, {pts}).error().message,
              "duplicate/near-coincident points merged (3 vertices for 4 points) \u2014 would alias boundary vertices");
    // (1, 0) lies inside the edge from (0, 0) to (2, 0), between loop vertices 0 and 1.
    const std::vector<Point2> on_edge = {{0, 0}, {2, 0}, {0, 2}, {1, 0}};
    EXPECT_EQ(triangulate_region(on_edge, {{0, 1, 2}}, {{{0, 0}, {2, 0}, {0, 2}}}).error().message,
              "boundary edge 0->1 was split (a vertex lies on it)");
}

// On a grid every square is cocircular: which diagonal each square gets, the order the triangles
// come out in and the corner each starts at all follow from the order and the way the points went
// into the triangulation. The surface is kept bit for bit, so that history must not change.
TEST(Chart, CocircularGridTriangulatesAsBefore) {
    // Indices 0–11 walk the border of a 3 × 3 square anticlockwise. Then 12 = (1, 1), 13 = (1, 2),
    // 14 = (2, 1), 15 = (2, 2). Sixteen points with twelve on the border give 2·16 − 12 − 2 = 18
    // triangles, two per unit square.
    std::vector<Point2> pts;
    std::vector<std::size_t> loop;
    const int perimeter[12][2] = {{0, 0}, {1, 0}, {2, 0}, {3, 0}, {3, 1}, {3, 2},
                                  {3, 3}, {2, 3}, {1, 3}, {0, 3}, {0, 2}, {0, 1}};
    for (const auto& p : perimeter) {
        loop.push_back(pts.size());
        pts.push_back({double(p[0]), double(p[1])});
    }
    for (int x = 1; x <= 2; ++x)
        for (int y = 1; y <= 2; ++y) pts.push_back({double(x), double(y)});
    // The last argument holds only the twelve border coordinates, as one loop.
    auto r = triangulate_region(pts, {loop}, {std::vector<Point2>(pts.begin(), pts.begin() + 12)});
    ASSERT_TRUE(r.ok()) << r.error().message;
    const std::vector<std::array<std::size_t, 3>> expected = {
        {5, 7, 15},  {15, 7, 8},  {14, 3, 4},  {13, 15, 8}, {6, 7, 5},   {2, 3, 14},
        {13, 9, 10}, {11, 0, 1},  {12, 10, 11}, {12, 11, 1}, {2, 12, 1},  {13, 10, 12},
        {14, 13, 12}, {8, 9, 13}, {2, 14, 12}, {4, 5, 15},  {14, 15, 13}, {14, 4, 15}};
    EXPECT_EQ(r.value(), expected);
}
