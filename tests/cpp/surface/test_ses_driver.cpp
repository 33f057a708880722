#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <map>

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

TEST(SesDriver, SliverCandidatesAtTheBound) {
    // Altitudes from a tenth to three times the tolerance, at scales from 1e-3 to 10: the
    // candidates are exactly the triangles the plain formula picks.
    SurfaceMesh m;
    std::uint64_t state = 99;
    auto next = [&] {
        state = state * 6364136223846793005ULL + 1442695040888963407ULL;
        return double(state >> 11) / double(1ULL << 53);
    };
    const double eps = 1e-5;
    for (int k = 0; k < 3000; ++k) {
        const double len = std::pow(10.0, -3.0 + 4.0 * next()), h = eps * (0.1 + 2.9 * next());
        const auto base = static_cast<std::uint32_t>(m.vertices.size());
        const Vec3 a{next(), next(), next()};
        m.vertices.push_back(a);
        m.vertices.push_back({a[0] + len, a[1], a[2]});
        m.vertices.push_back({a[0] + len * next(), a[1] + h, a[2]});
        m.triangles.push_back({base, base + 1, base + 2});
    }
    std::vector<std::size_t> want;
    for (std::size_t t = 0; t < m.triangles.size(); ++t) {
        const Vec3& p0 = m.vertices[m.triangles[t][0]];
        const Vec3& p1 = m.vertices[m.triangles[t][1]];
        const Vec3& p2 = m.vertices[m.triangles[t][2]];
        auto sub = [](const Vec3& x, const Vec3& y) { return Vec3{x[0] - y[0], x[1] - y[1], x[2] - y[2]}; };
        auto norm = [](const Vec3& x) { return std::sqrt(x[0] * x[0] + x[1] * x[1] + x[2] * x[2]); };
        const Vec3 u = sub(p1, p0), v = sub(p2, p0);
        const Vec3 c{u[1] * v[2] - u[2] * v[1], u[2] * v[0] - u[0] * v[2], u[0] * v[1] - u[1] * v[0]};
        const double L = std::max({norm(u), norm(sub(p2, p1)), norm(sub(p0, p2))});
        if (L > 0.0 && norm(c) / L < eps) want.push_back(t);
    }
    EXPECT_GT(want.size(), 500u);
    EXPECT_LT(want.size(), 2500u);
    EXPECT_EQ(sliver_candidates(m, eps), want);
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

TEST(SesDriver, NearlyParallelCapCirclesCut) {
    // A neighbouring probe 6e-4 away whose cap circle is tilted 5e-4 rad from the great circle
    // of edge (0, 1) and crosses it at (0.8, 0.6, 0): beyond that point the patch must follow
    // the neighbour's circle, so no vertex lies inside the neighbouring probe.
    const double tilt = 5e-4, d = 2.0 * std::sin(3e-4);
    const Vec3 Q{0.0, d * std::sin(tilt), -d * std::cos(tilt)};
    const std::vector<Vec3> probes{{0, 0, 0}, Q};
    auto r = spheric_patch({0, 0, 0}, {Vec3{1, 0, 0}, Vec3{0, 1, 0}, Vec3{0, 0, 1}}, probes, 0, 4, 1.0, 0.2);
    ASSERT_TRUE(r.ok()) << r.error().message;
    for (const Vec3& v : r.value().vertices)
        EXPECT_GE(std::hypot(v[0] - Q[0], v[1] - Q[1], v[2] - Q[2]), 1.0 - 1e-9);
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

namespace {

// The mesh on the kept vertices, its triangles through `image`; those that collapse dropped.
SurfaceMesh remapped(SurfaceMesh m, std::vector<Vec3> kept, const std::vector<std::uint32_t>& image) {
    std::vector<Triangle> tris;
    for (const Triangle& t : m.triangles) {
        const Triangle r{image[t[0]], image[t[1]], image[t[2]]};
        if (r[0] != r[1] && r[1] != r[2] && r[0] != r[2]) tris.push_back(r);
    }
    m.vertices = std::move(kept);
    m.triangles = std::move(tris);
    return m;
}

// The weld written out directly: a map from cell to kept vertices, 27 cells scanned in order.
SurfaceMesh reference_weld(SurfaceMesh m, double eps) {
    std::map<std::array<long long, 3>, std::vector<std::uint32_t>> cells;
    std::vector<Vec3> kept;
    std::vector<std::uint32_t> image(m.vertices.size());
    for (std::size_t v = 0; v < m.vertices.size(); ++v) {
        const Vec3& p = m.vertices[v];
        const std::array<long long, 3> k{(long long)std::floor(p[0] / eps), (long long)std::floor(p[1] / eps),
                                         (long long)std::floor(p[2] / eps)};
        bool found = false;
        for (int dx = -1; dx <= 1 && !found; ++dx)
            for (int dy = -1; dy <= 1 && !found; ++dy)
                for (int dz = -1; dz <= 1 && !found; ++dz) {
                    auto it = cells.find({k[0] + dx, k[1] + dy, k[2] + dz});
                    if (it == cells.end()) continue;
                    for (std::uint32_t w : it->second)
                        if (std::hypot(kept[w][0] - p[0], kept[w][1] - p[1], kept[w][2] - p[2]) <= eps) {
                            image[v] = w;
                            found = true;
                            break;
                        }
                }
        if (found) continue;
        image[v] = static_cast<std::uint32_t>(kept.size());
        cells[k].push_back(image[v]);
        kept.push_back(p);
    }
    return remapped(std::move(m), std::move(kept), image);
}

// Vertices within eps of each other joined, and chains of them: each cluster becomes its lowest.
SurfaceMesh reference_chained_weld(SurfaceMesh m, double eps) {
    std::map<std::array<long long, 3>, std::vector<std::uint32_t>> cells;
    std::vector<std::uint32_t> root(m.vertices.size());
    auto find = [&](std::uint32_t x) {
        while (root[x] != x) x = root[x];
        return x;
    };
    for (std::uint32_t v = 0; v < m.vertices.size(); ++v) {
        root[v] = v;
        const Vec3& p = m.vertices[v];
        const std::array<long long, 3> k{(long long)std::floor(p[0] / eps), (long long)std::floor(p[1] / eps),
                                         (long long)std::floor(p[2] / eps)};
        for (int dx = -1; dx <= 1; ++dx)
            for (int dy = -1; dy <= 1; ++dy)
                for (int dz = -1; dz <= 1; ++dz) {
                    auto it = cells.find({k[0] + dx, k[1] + dy, k[2] + dz});
                    if (it == cells.end()) continue;
                    for (std::uint32_t u : it->second) {
                        const Vec3& q = m.vertices[u];
                        if (!(std::hypot(q[0] - p[0], q[1] - p[1], q[2] - p[2]) <= eps)) continue;
                        const std::uint32_t a = find(u), b = find(v);
                        root[std::max(a, b)] = std::min(a, b);
                    }
                }
        cells[k].push_back(v);
    }
    std::vector<Vec3> kept;
    std::vector<std::uint32_t> image(m.vertices.size());
    for (std::uint32_t v = 0; v < m.vertices.size(); ++v) {
        const std::uint32_t r = find(v);
        if (r == v) {
            image[v] = static_cast<std::uint32_t>(kept.size());
            kept.push_back(m.vertices[v]);
        } else {
            image[v] = image[r];
        }
    }
    return remapped(std::move(m), std::move(kept), image);
}

// Every triangle of `got` in order among those of `welded`, possibly reversed (the clean-up
// drops loose slivers and orients).
void expect_kept_in_order(const SurfaceMesh& got, const SurfaceMesh& welded) {
    EXPECT_EQ(got.vertices, welded.vertices);
    std::size_t at = 0;
    for (const Triangle& t : got.triangles) {
        while (at < welded.triangles.size() && welded.triangles[at][0] != t[0]) ++at;
        ASSERT_LT(at, welded.triangles.size());
        const Triangle& w = welded.triangles[at++];
        EXPECT_TRUE(w == t || (Triangle{w[0], w[2], w[1]} == t));
    }
}

}  // namespace

TEST(SesDriver, WeldMatchesTheDirectScan) {
    // Clusters of points closer and farther than the tolerance, straddling cell borders; the
    // larger soup spans several parallel work blocks.
    struct Case {
        double eps;
        int clusters;
    };
    for (const Case& c : {Case{1e-3, 300}, Case{1e-5, 6000}, Case{0.05, 300}}) {
        const double eps = c.eps;
        SurfaceMesh m;
        std::uint64_t state = 12345;
        auto next = [&] {
            state = state * 6364136223846793005ULL + 1442695040888963407ULL;
            return double(state >> 11) / double(1ULL << 53);
        };
        for (int k = 0; k < c.clusters; ++k) {
            const Vec3 centre{std::floor(next() * 20) * eps, next() * 0.1, next() * 0.1};
            for (int j = 0; j < 4; ++j)
                m.vertices.push_back({centre[0] + (next() - 0.5) * 2.5 * eps, centre[1] + (next() - 0.5) * 2.5 * eps,
                                      centre[2] + (next() - 0.5) * 2.5 * eps});
        }
        for (std::uint32_t t = 0; t + 2 < m.vertices.size(); ++t) m.triangles.push_back({t, t + 1, t + 2});
        const SurfaceMesh want = reference_weld(m, eps);
        weld_vertices(m, eps);
        EXPECT_EQ(m.vertices, want.vertices) << eps;
        EXPECT_EQ(m.triangles, want.triangles) << eps;
        EXPECT_LT(m.vertices.size(), 4u * c.clusters) << eps;
    }

    // Two vertices half a tolerance apart become one; the triangle using both disappears.
    SurfaceMesh pair;
    pair.vertices = {{0, 0, 0}, {0.5e-5, 0, 0}, {1, 0, 0}, {0, 1, 0}};
    pair.triangles = {{0, 1, 2}, {0, 2, 3}, {1, 2, 3}};
    weld_vertices(pair, 1e-5);
    EXPECT_EQ(pair.vertices.size(), 3u);
    EXPECT_EQ(pair.triangles, (std::vector<Triangle>{{0, 1, 2}, {0, 1, 2}}));
}

TEST(SesDriver, PiecesAreWeldedAsTheWholeSoupWouldBe) {
    // A small cluster (first atom at the origin and centres on the 2^-14 A grid the driver
    // snaps to, so it meshes these very atoms and does not move the result): the driver welds
    // the pieces as they are made; the same weld of the assembled soup gives the same vertices,
    // and every kept triangle in order, possibly reversed.
    const std::vector<AtomSphere> atoms = {
        {0, 0, 0, 1.6}, {2.25, 0.25, 0, 1.5}, {0.875, 2.0, 0.375, 1.7}, {1.125, 0.75, 1.875, 1.5}, {5.875, 0.25, 0.125, 1.2}};
    auto soup = mesh_ses_analytic(atoms, 12, 3, 1.4, 0.15);
    ASSERT_TRUE(soup.ok()) << soup.error().message;
    SurfaceMesh welded = soup.value();
    weld_vertices(welded, 1e-5);
    auto r = mesh_ses(atoms, 12, 3, 1.4, 0.15, 1e-5, 0.3);
    ASSERT_TRUE(r.ok()) << r.error().message;
    ASSERT_EQ(r.value().method, SesMeshResult::Method::Analytic);
    EXPECT_EQ(r.value().mesh.vertices, welded.vertices);
    std::size_t at = 0;
    for (const Triangle& t : r.value().mesh.triangles) {
        while (at < welded.triangles.size() && welded.triangles[at][0] != t[0]) ++at;
        ASSERT_LT(at, welded.triangles.size());
        const Triangle& w = welded.triangles[at++];
        EXPECT_TRUE(w == t || (Triangle{w[0], w[2], w[1]} == t));
    }
    EXPECT_GT(soup.value().vertices.size(), welded.vertices.size());
}

TEST(SesDriver, PiecesWeldedAsChainsWhereTheFirstKeptRuleSplitsOne) {
    // Five atoms of a real entry (on the 2^-14 A grid, the first at the origin), three nearly on
    // top of each other: copies of a boundary point where caps cross nearly tangent spread over
    // more than the tolerance, and welding each to the first kept vertex splits them. The
    // pieces, welded as they are made, come out as chains welded over the whole soup.
    auto snap = [](double x) { return std::round(x * 16384.0) / 16384.0; };
    const double x[5][3] = {{0.0, 0, 0}, {-3.12, 1.593, 5.473}, {-2.866, 7.664, 3.419}, {-4.098, 7.597, 3.233},
                            {-2.373, 7.9, 4.533}};
    const double r[5] = {1.7051224297400889, 2.0497249053811717, 1.8, 1.8, 1.8};
    std::vector<AtomSphere> atoms;
    for (int a = 0; a < 5; ++a) atoms.push_back({snap(x[a][0]), snap(x[a][1]), snap(x[a][2]), r[a]});
    auto soup = mesh_ses_analytic(atoms, 48, 10, 1.4, 0.04);
    ASSERT_TRUE(soup.ok()) << soup.error().message;
    const SurfaceMesh chained = reference_chained_weld(soup.value(), 1e-5);
    ASSERT_LT(chained.vertices.size(), reference_weld(soup.value(), 1e-5).vertices.size());
    auto got = mesh_ses(atoms, 48, 10, 1.4, 0.04, 1e-5, 0.3);
    ASSERT_TRUE(got.ok()) << got.error().message;
    EXPECT_EQ(got.value().method, SesMeshResult::Method::Analytic);
    EXPECT_EQ(got.value().open_edges, 0u);
    expect_kept_in_order(got.value().mesh, chained);
}
