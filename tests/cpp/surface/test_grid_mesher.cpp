/*
 * Tests mesh_ses_grid, which meshes the surface of a set of atom spheres from a probe radius and a
 * grid spacing. It checks argument validation and its order, the size refusal for huge grids, and
 * that the output is closed, outward, repeatable, has no repeated corners and carries no normals.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "core/surface/ses.hpp"

using namespace core::surface;

namespace {

// Two spheres of radius 1.5 with centres 2 apart, so they overlap.
const std::vector<AtomSphere> kTwo = {{0, 0, 0, 1.5}, {2, 0, 0, 1.5}};

}  // namespace

TEST(GridMesher, RefusesBadArgumentsInOrder) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // Spacing is checked before the probe: a NaN probe with spacing −1 still reports the spacing.
    struct Case {
        double probe, spacing;
        const char* message;
    } cases[] = {
        {1.4, 0.0, "grid spacing must be finite and positive"},
        {nan, -1.0, "grid spacing must be finite and positive"},
        {1.4, nan, "grid spacing must be finite and positive"},
        {nan, 0.5, "probe must be finite \u2265 0"},
        {-0.1, 0.5, "probe must be finite \u2265 0"},
    };
    for (const Case& c : cases) {
        auto r = mesh_ses_grid(kTwo, c.probe, c.spacing);
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error().kind, MeshError::Kind::Invalid);
        EXPECT_EQ(r.error().message, c.message);
    }
    // An empty atom list is refused too, with any message.
    EXPECT_FALSE(mesh_ses_grid({}, 1.4, 0.5).ok());
}

TEST(GridMesher, TinySpacingIsTooLargeNotACrash) {
    // The centres are about 17 320 apart, so a spacing of 1e-4 would need on the order of 1.7e8
    // cells per axis. It must return TooLarge instead.
    auto r = mesh_ses_grid({{0, 0, 0, 1.5}, {1e4, 1e4, 1e4, 1.5}}, 1.4, 1e-4);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind, MeshError::Kind::TooLarge);
}

TEST(GridMesher, ClosedOutwardMeshWithoutNormals) {
    auto r = mesh_ses_grid(kTwo, 1.4, 0.4);
    ASSERT_TRUE(r.ok());
    const SurfaceMesh& m = r.value();
    EXPECT_TRUE(m.normals.empty());
    EXPECT_TRUE(is_watertight(m.triangles));
    // A positive signed volume means the triangles wind outward.
    EXPECT_GT(mesh_signed_volume(m), 0.0);
    for (const Triangle& t : m.triangles) {
        EXPECT_NE(t[0], t[1]);
        EXPECT_NE(t[1], t[2]);
        EXPECT_NE(t[0], t[2]);
    }
    // The same input gives the same mesh.
    auto again = mesh_ses_grid(kTwo, 1.4, 0.4);
    EXPECT_EQ(again.value().vertices, m.vertices);
    EXPECT_EQ(again.value().triangles, m.triangles);
}
