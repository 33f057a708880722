/*
 * Tests the mesh measures and topology helpers on hand-built solids and random soups. The measures
 * are area, signed volume, open-edge counts, watertightness, edge-connected components, nesting
 * depths, winding numbers, outward reorientation, consistent winding and a strict segment–triangle
 * crossing test. The tetrahedron and octahedra give exact expected values. reference_orient and
 * reference_open_edges spell the answers out with std::map and an explicit stack. The random tests
 * require count_open_edges and orient_consistently_counting_open to match them exactly. That
 * includes which triangles get flipped, so the fast paths must walk neighbours in the same order.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <vector>

#include "core/surface/mesh.hpp"

using namespace core::surface;

namespace {

// Unit-corner tetrahedron wound outward.
SurfaceMesh tetrahedron() {
    // Three right-angle faces of area 0.5 each plus one equilateral face of side √2, so the area
    // is 1.5 + √3/2 and the volume is 1/6.
    SurfaceMesh m;
    m.vertices = {{0, 0, 0}, {1, 0, 0}, {0, 1, 0}, {0, 0, 1}};
    m.triangles = {{0, 2, 1}, {0, 1, 3}, {0, 3, 2}, {1, 2, 3}};
    return m;
}

// Octahedron of the given radius and centre, wound outward, appended to m.
void add_octahedron(SurfaceMesh& m, double r, Vec3 c) {
    // The offset makes the new faces index the appended vertices, so several octahedra can share
    // one mesh.
    const auto base = static_cast<std::uint32_t>(m.vertices.size());
    const Vec3 d[6] = {{1, 0, 0}, {-1, 0, 0}, {0, 1, 0}, {0, -1, 0}, {0, 0, 1}, {0, 0, -1}};
    for (const Vec3& v : d) m.vertices.push_back({c[0] + r * v[0], c[1] + r * v[1], c[2] + r * v[2]});
    // The first four faces surround apex 4 (+z) and the last four surround apex 5 (−z), with the
    // order swapped so that both halves face outward.
    const Triangle faces[8] = {{0, 2, 4}, {2, 1, 4}, {1, 3, 4}, {3, 0, 4},
                               {2, 0, 5}, {1, 2, 5}, {3, 1, 5}, {0, 3, 5}};
    for (const Triangle& f : faces) m.triangles.push_back({base + f[0], base + f[1], base + f[2]});
}

// Swapping two corners reverses a triangle's winding.
void reverse_all(SurfaceMesh& m) {
    for (Triangle& t : m.triangles) std::swap(t[1], t[2]);
}

// Consistent winding written out directly: a map from edge key to its users, a depth-first
// walk from the lowest unvisited triangle, neighbours taken per edge of the current winding.
void reference_orient(std::vector<Triangle>& tris) {
    // Each undirected edge maps to the triangles that use it, in ascending order. A triangle with
    // a repeated corner, such as {a, b, a}, lists itself twice under key (a, b).
    std::map<std::pair<std::uint32_t, std::uint32_t>, std::vector<std::uint32_t>> users;
    auto key = [](std::uint32_t a, std::uint32_t b) { return std::pair{std::min(a, b), std::max(a, b)}; };
    for (std::uint32_t t = 0; t < tris.size(); ++t)
        for (int e = 0; e < 3; ++e) users[key(tris[t][e], tris[t][(e + 1) % 3])].push_back(t);
    std::vector<bool> seen(tris.size(), false);
    // Every unvisited triangle starts a new walk and keeps its own winding. Later triangles in
    // that walk are flipped to agree with it.
    for (std::uint32_t j = 0; j < tris.size(); ++j) {
        if (seen[j]) continue;
        seen[j] = true;
        std::vector<std::uint32_t> stack{j};
        while (!stack.empty()) {
            const std::uint32_t s = stack.back();
            stack.pop_back();
            for (int e = 0; e < 3; ++e) {
                const std::uint32_t u = tris[s][e], v = tris[s][(e + 1) % 3];
                const auto& list = users[key(u, v)];
                // Only edges with exactly two uses pass the walk on. Boundary edges and
                // non-manifold edges stop it.
                if (list.size() != 2) continue;
                for (std::uint32_t t : list) {
                    if (t == s || seen[t]) continue;
                    const Triangle& x = tris[t];
                    // A neighbour that runs the shared edge u→v in the same direction as s
                    // disagrees, so it is flipped. Marking it seen means it is flipped at most
                    // once. Where a Möbius or Klein seam closes, the mismatch is left wherever the
                    // walk order puts it.
                    if ((x[0] == u && x[1] == v) || (x[1] == u && x[2] == v) || (x[2] == u && x[0] == v))
                        std::swap(tris[t][1], tris[t][2]);
                    seen[t] = true;
                    stack.push_back(t);
                }
            }
        }
    }
}

// Counts undirected edges whose use count is not 2. That covers both single-use edges and edges
// shared by three or more triangles.
std::size_t reference_open_edges(const std::vector<Triangle>& tris) {
    std::map<std::pair<std::uint32_t, std::uint32_t>, int> uses;
    for (const Triangle& t : tris)
        for (int e = 0; e < 3; ++e) ++uses[{std::min(t[e], t[(e + 1) % 3]), std::max(t[e], t[(e + 1) % 3])}];
    std::size_t open = 0;
    for (const auto& [k, n] : uses) open += n != 2;
    return open;
}

}  // namespace

// Random soups full of boundary and non-manifold edges, inconsistent and non-orientable
// pieces and repeated corners, some larger than one parallel work block: the fast paths must
// give exactly the direct answers, walk order included.
TEST(MeshMetrics, AdjacencyMatchesTheDirectComputation) {
    // A 64-bit linear congruential generator with a fixed seed, so the soup is the same on every
    // run. next(n) takes the high bits modulo n, giving a value in [0, n).
    std::uint64_t state = 99;
    auto next = [&](std::uint32_t n) {
        state = state * 6364136223846793005ULL + 1442695040888963407ULL;
        return static_cast<std::uint32_t>((state >> 33) % n);
    };
    for (const auto& [n_vertices, n_triangles] : {std::pair{12u, 40u}, std::pair{400u, 1500u}, std::pair{9000u, 40000u}}) {
        std::vector<Triangle> tris;
        for (std::uint32_t t = 0; t < n_triangles; ++t) {
            // b and c lie 1–3 steps after the previous corner, modulo n_vertices, so edges recur
            // across triangles. With probability 1/50, c repeats a.
            const std::uint32_t a = next(n_vertices);
            // Mostly small local fans so edges are shared, now and then a repeated corner.
            const std::uint32_t b = (a + 1 + next(3)) % n_vertices;
            const std::uint32_t c = next(50) == 0 ? a : (b + 1 + next(3)) % n_vertices;
            tris.push_back({a, b, c});
        }
        // Moebius bands, shuffled and randomly wound: where the walk meets its own seam depends
        // on the order it takes neighbours in.
        for (int band = 0; band < 20; ++band) {
            // Two rows of quads between three rails, the ends joined with a half twist.
            const std::uint32_t base = n_vertices + 30 * band, n = 5 + next(5);
            // At i = n, rail k wraps to the start of rail 2 − k, so the strip's ends join
            // reversed, which is the half twist. For example, rail(0, n) equals rail(2, 0).
            auto rail = [&](std::uint32_t k, std::uint32_t i) { return i < n ? base + 10 * k + i : base + 10 * (2 - k); };
            std::vector<Triangle> strip;
            for (std::uint32_t i = 0; i < n; ++i)
                for (std::uint32_t k = 0; k < 2; ++k) {
                    strip.push_back({rail(k, i), rail(k, i + 1), rail(k + 1, i)});
                    strip.push_back({rail(k, i + 1), rail(k + 1, i + 1), rail(k + 1, i)});
                }
            // Each strip triangle's winding is flipped at random, the strip is shuffled with
            // Fisher–Yates, and the strip is inserted at a random place in the soup.
            for (Triangle& t : strip)
                if (next(2)) std::swap(t[1], t[2]);
            for (std::size_t i = strip.size(); i > 1; --i) std::swap(strip[i - 1], strip[next(std::uint32_t(i))]);
            tris.insert(tris.begin() + next(std::uint32_t(tris.size())), strip.begin(), strip.end());
        }
        EXPECT_EQ(count_open_edges(tris), reference_open_edges(tris)) << n_triangles;
        std::vector<Triangle> want = tris;
        reference_orient(want);
        std::vector<Triangle> got = tris;
        // The function orients in place and returns the open-edge count, which must equal the
        // reference count. The triangle lists must then match exactly.
        EXPECT_EQ(orient_consistently_counting_open(got), reference_open_edges(tris)) << n_triangles;
        EXPECT_EQ(got, want) << n_triangles;
    }
}

// A closed grid of quads on a torus (or, with a flip of the seam, a Klein bottle), every
// triangle randomly reversed and the list shuffled: large enough to span several work blocks.
TEST(MeshMetrics, OrientationOfLargeShuffledSurfaces) {
    std::uint64_t state = 7;
    auto next = [&](std::uint32_t n) {
        state = state * 6364136223846793005ULL + 1442695040888963407ULL;
        return static_cast<std::uint32_t>((state >> 33) % n);
    };
    for (bool klein : {false, true}) {
        const std::uint32_t nu = 500, nv = 200;
        // Indices wrap j modulo nv. At i = nu they wrap back to i = 0, and for the Klein bottle
        // they also mirror j, so j = 1 joins j = 199. The grid has 500 × 200 × 2 = 200 000
        // triangles.
        auto at = [&](std::uint32_t i, std::uint32_t j) {
            if (i == nu) {
                i = 0;
                if (klein) j = (nv - j) % nv;
            }
            return i * nv + j % nv;
        };
        std::vector<Triangle> tris;
        for (std::uint32_t i = 0; i < nu; ++i)
            for (std::uint32_t j = 0; j < nv; ++j) {
                tris.push_back({at(i, j), at(i + 1, j), at(i, j + 1)});
                tris.push_back({at(i + 1, j), at(i + 1, j + 1), at(i, j + 1)});
            }
        for (Triangle& t : tris)
            if (next(2)) std::swap(t[1], t[2]);
        for (std::size_t i = tris.size(); i > 1; --i) std::swap(tris[i - 1], tris[next(std::uint32_t(i))]);
        std::vector<Triangle> want = tris;
        reference_orient(want);
        std::vector<Triangle> got = tris;
        // Both surfaces are closed, so there are no open edges. The Klein bottle cannot be
        // oriented, so where its seam lands must agree with the reference.
        EXPECT_EQ(orient_consistently_counting_open(got), 0u) << klein;
        EXPECT_EQ(got, want) << klein;
    }
}

TEST(MeshMetrics, EmptyMesh) {
    SurfaceMesh m;
    EXPECT_EQ(mesh_area(m), 0.0);
    // The empty sums come out as negative zero, which the signbit checks pin down. An empty
    // triangle list does not count as watertight.
    EXPECT_TRUE(std::signbit(mesh_area(m)));
    EXPECT_TRUE(std::signbit(mesh_signed_volume(m)));
    EXPECT_EQ(count_open_edges(m.triangles), 0u);
    EXPECT_FALSE(is_watertight(m.triangles));
    EXPECT_TRUE(triangle_components(m.triangles).empty());
    EXPECT_TRUE(component_volumes_areas(m).empty());
    EXPECT_TRUE(component_nesting_depths(m).empty());
    EXPECT_FALSE(orient_components_outward(m));
    orient_consistently(m.triangles);
    EXPECT_TRUE(m.triangles.empty());
}

TEST(MeshMetrics, TetrahedronMeasuresAndReorients) {
    SurfaceMesh m = tetrahedron();
    EXPECT_NEAR(mesh_signed_volume(m), 1.0 / 6.0, 1e-15);
    EXPECT_NEAR(mesh_area(m), 1.5 + std::sqrt(3.0) / 2.0, 1e-14);
    EXPECT_EQ(count_open_edges(m.triangles), 0u);
    EXPECT_TRUE(is_watertight(m.triangles));
    EXPECT_EQ(triangle_components(m.triangles), (std::vector<std::size_t>{0, 0, 0, 0}));
    const auto measures = component_volumes_areas(m);
    ASSERT_EQ(measures.size(), 1u);
    EXPECT_NEAR(measures[0].volume, 1.0 / 6.0, 1e-15);
    EXPECT_NEAR(measures[0].area, mesh_area(m), 1e-14);

    // The tetrahedron is already outward, so the call returns false. After every face is reversed,
    // the volume turns negative, the call returns true and the original winding comes back.
    EXPECT_FALSE(orient_components_outward(m));
    reverse_all(m);
    EXPECT_LT(mesh_signed_volume(m), 0.0);
    EXPECT_TRUE(orient_components_outward(m));
    EXPECT_EQ(m.triangles, tetrahedron().triangles);
}

TEST(MeshMetrics, OpenAndNonManifoldEdges) {
    // A lone triangle has three open edges and nothing to agree with, so it is left unchanged.
    std::vector<Triangle> one = {{0, 1, 2}};
    EXPECT_EQ(count_open_edges(one), 3u);
    orient_consistently(one);
    EXPECT_EQ(one, (std::vector<Triangle>{{0, 1, 2}}));

    // Three fins on edge 0-1, all running it the same way: one open edge there plus two
    // boundary edges per fin; nothing propagates across the fin edge.
    std::vector<Triangle> fins = {{0, 1, 2}, {0, 1, 3}, {0, 1, 4}};
    // The shared edge 0–1 has three uses, so it counts once, plus two boundary edges per fin: 1 +
    // 2·3 = 7.
    EXPECT_EQ(count_open_edges(fins), 7u);
    EXPECT_EQ(triangle_components(fins), (std::vector<std::size_t>{0, 0, 0}));
    const auto before = fins;
    orient_consistently(fins);
    EXPECT_EQ(fins, before);

    // A repeated index uses one undirected edge twice.
    std::vector<Triangle> degenerate = {{0, 1, 0}};
    // The edges are 0–1, 1–0 and 0–0. Key (0, 1) is used twice and (0, 0) once, so there is one
    // open edge.
    EXPECT_EQ(count_open_edges(degenerate), 1u);
}

TEST(MeshMetrics, ComponentsJoinOnlyThroughEdges) {
    SurfaceMesh m = tetrahedron();
    // A second tetrahedron sharing only vertex 3 with the first.
    m.vertices.push_back({0, 0, 2});
    // The two tetrahedra touch only at vertex 3, which shares no edge, so their faces get separate
    // labels. Both stay closed.
    m.vertices.push_back({1, 0, 1});
    m.vertices.push_back({0, 1, 1});
    m.triangles.push_back({3, 6, 5});
    m.triangles.push_back({3, 5, 4});
    m.triangles.push_back({3, 4, 6});
    m.triangles.push_back({5, 6, 4});
    const auto labels = triangle_components(m.triangles);
    EXPECT_EQ(labels, (std::vector<std::size_t>{0, 0, 0, 0, 1, 1, 1, 1}));
    EXPECT_EQ(count_open_edges(m.triangles), 0u);
}

TEST(MeshMetrics, NestedSpheresDepthsWindingAndOrientation) {
    SurfaceMesh m;
    // The outer octahedron has radius 3 at the origin; the inner has radius 1, centred off the
    // origin. An octahedron is the set |x| + |y| + |z| ≤ r about its centre. The point (0, 0, 2)
    // is therefore inside the outer one (2 < 3). It is outside the inner one, since 0.1 + 0.2 +
    // 1.7 = 2 > 1.
    add_octahedron(m, 3.0, {0, 0, 0});
    add_octahedron(m, 1.0, {0.1, 0.2, 0.3});
    EXPECT_EQ(component_nesting_depths(m), (std::vector<std::size_t>{0, 1}));

    const auto between = component_winding_numbers(m, {0.0, 0.0, 2.0});
    ASSERT_EQ(between.size(), 2u);
    EXPECT_NEAR(between[0], 1.0, 1e-12);
    EXPECT_NEAR(between[1], 0.0, 1e-12);
    const auto far = component_winding_numbers(m, {50.0, -40.0, 30.0});
    EXPECT_NEAR(far[0], 0.0, 1e-12);
    EXPECT_NEAR(far[1], 0.0, 1e-12);

    // Reorienting turns the nested shell inside out so that it bounds a cavity. That is why its
    // volume becomes negative and its winding number inside becomes −1.
    EXPECT_TRUE(orient_components_outward(m));
    const auto measures = component_volumes_areas(m);
    EXPECT_GT(measures[0].volume, 0.0);
    EXPECT_LT(measures[1].volume, 0.0);
    const auto inside_inner = component_winding_numbers(m, {0.1, 0.2, 0.3});
    EXPECT_NEAR(inside_inner[1], -1.0, 1e-12);
    // Already oriented: nothing more to do.
    EXPECT_FALSE(orient_components_outward(m));
}

TEST(MeshMetrics, NonFiniteRepresentativeHasDepthZero) {
    SurfaceMesh m;
    add_octahedron(m, 3.0, {0, 0, 0});
    add_octahedron(m, 1.0, {0, 0, 0});
    // One vertex of the inner shell's first face is set to NaN. The inner shell, though
    // geometrically nested, then reports depth 0.
    m.vertices[m.triangles[8][0]] = {NAN, 0, 0};
    EXPECT_EQ(component_nesting_depths(m)[1], 0u);
}

TEST(MeshMetrics, ZeroVolumeComponentIsNeverReversed) {
    SurfaceMesh m;
    m.vertices = {{0, 0, 0}, {1, 0, 0}, {0, 1, 0}};
    // The same triangle appears twice with opposite windings, giving zero signed volume, so
    // nothing is flipped and the call returns false.
    m.triangles = {{0, 1, 2}, {0, 2, 1}};
    const auto before = m.triangles;
    EXPECT_FALSE(orient_components_outward(m));
    EXPECT_EQ(m.triangles, before);
}

TEST(MeshMetrics, ConsistentWindingKeepsTheFirstTriangle) {
    // Both triangles run 1->2: the second must turn, never the first.
    std::vector<Triangle> strip = {{0, 1, 2}, {1, 2, 3}};
    orient_consistently(strip);
    EXPECT_EQ(strip, (std::vector<Triangle>{{0, 1, 2}, {1, 3, 2}}));

    // A scrambled tetrahedron comes out closed and consistent.
    SurfaceMesh m = tetrahedron();
    // Faces 2 and 3 are flipped. Propagating from face 0 restores the outward tetrahedron exactly.
    std::swap(m.triangles[2][1], m.triangles[2][2]);
    std::swap(m.triangles[3][1], m.triangles[3][2]);
    orient_consistently(m.triangles);
    EXPECT_EQ(m.triangles, tetrahedron().triangles);
}

struct CrossCase {
    const char* name;
    Vec3 p, q;
    bool crosses;
};

class SegmentCrossing : public testing::TestWithParam<CrossCase> {};

TEST_P(SegmentCrossing, StrictInterior) {
    const CrossCase& c = GetParam();
    // The triangle is the unit right triangle in the z = 0 plane. Only a segment that passes
    // strictly through its interior counts. Touching an edge or a corner, ending on the plane,
    // stopping short of it or lying in the plane all give false.
    EXPECT_EQ(segment_crosses_triangle(c.p, c.q, {0, 0, 0}, {1, 0, 0}, {0, 1, 0}), c.crosses);
}

// Each case's name becomes the test name.
INSTANTIATE_TEST_SUITE_P(
    MeshMetrics, SegmentCrossing,
    testing::Values(CrossCase{"interior", {0.2, 0.2, -1}, {0.2, 0.2, 1}, true},
                    CrossCase{"reverse", {0.2, 0.2, 1}, {0.2, 0.2, -1}, true},
                    CrossCase{"through_edge", {0.5, 0.0, -1}, {0.5, 0.0, 1}, false},
                    CrossCase{"through_corner", {0, 0, -1}, {0, 0, 1}, false},
                    CrossCase{"ends_on_plane", {0.2, 0.2, -1}, {0.2, 0.2, 0}, false},
                    CrossCase{"short_of_plane", {0.2, 0.2, -1}, {0.2, 0.2, -0.1}, false},
                    CrossCase{"outside", {2, 2, -1}, {2, 2, 1}, false},
                    CrossCase{"in_plane", {-1, 0.2, 0}, {2, 0.2, 0}, false}),
    [](const testing::TestParamInfo<CrossCase>& i) { return std::string(i.param.name); });
