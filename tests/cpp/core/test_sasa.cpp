/*
 * Checks the Shrake-Rupley surface-area code against brute_force, a reference that tests every
 * atom pair, and requires bit-identical results. It also covers the per-element and per-atom
 * radius tables and the per-residue maximum areas. Because same_bits compares raw bytes, the
 * reference keeps a fixed grouping of its floating-point operations, and any regrouping could
 * change the last bit. Inputs come from blob, a seeded random cluster, placed far apart or close
 * together so that both the sparse and the dense grid are used. Further cases cover point counts,
 * thread counts inside a task arena, non-finite inputs and negative probe radii.
 */
#include <gtest/gtest.h>

#include <tbb/task_arena.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <new>
#include <random>

#include "core/elements.hpp"
#include "core/sasa.hpp"
#include "../test_arena.hpp"

using namespace core;

namespace {

// Reference: every pair tested, no grid.
std::vector<double> brute_force(const std::vector<Vec3>& pos, const std::vector<double>& radii,
                                std::size_t n_points, double probe) {
    // Samples points from sphere_points, the same generator that is under test.
    const auto pts = sphere_points(n_points);
    std::vector<double> out(pos.size());
    for (std::size_t i = 0; i < pos.size(); ++i) {
        // Expanded radius: the atom radius plus the probe.
        const double ri = probe + radii[i];
        std::vector<std::size_t> nb;
        for (std::size_t j = 0; j < pos.size(); ++j) {
            if (j == i) continue;
            const double dx = pos[i][0] - pos[j][0], dy = pos[i][1] - pos[j][1],
                         dz = pos[i][2] - pos[j][2];
            const double s = ri + (probe + radii[j]);
            // Neighbours are atoms whose expanded spheres overlap; the test is strict, so spheres
            // that only touch are not neighbours.
            if ((dx * dx + dy * dy) + dz * dz < s * s) nb.push_back(j);
        }
        std::size_t k = 0;
        for (const Vec3& u : pts) {
            const double px = pos[i][0] + ri * u[0], py = pos[i][1] + ri * u[1],
                         pz = pos[i][2] + ri * u[2];
            bool buried = false;
            for (std::size_t j : nb) {
                const double rj = probe + radii[j];
                const double ex = px - pos[j][0], ey = py - pos[j][1], ez = pz - pos[j][2];
                // A point is buried only when it lies strictly inside another expanded sphere; a
                // point exactly on that sphere stays exposed.
                if (rj * rj > (ex * ex + ey * ey) + ez * ez) {
                    buried = true;
                    break;
                }
            }
            k += !buried;
        }
        // Area is the exposed fraction times 4*pi*ri^2. For example, 960 of 960 points exposed
        // with ri = 3.1 gives 4*pi*9.61, about 120.8.
        out[i] = ((1.0 / static_cast<double>(n_points)) * static_cast<double>(k) * 4.0 *
                  3.141592653589793) * (ri * ri);
    }
    return out;
}

bool same_bits(const std::vector<double>& a, const std::vector<double>& b) {
    // memcmp compares bytes, so two NaNs with the same bits match, while 0.0 and -0.0 do not.
    return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(double)) == 0;
}

// A dense random blob of atoms (protein-like packing).
void blob(std::vector<Vec3>& pos, std::vector<double>& radii, std::size_t n, Vec3 centre,
          unsigned seed) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<double> u(-1.0, 1.0);
    // side = cbrt(12 n) and coordinates span plus or minus side, which gives 96 cubic units per
    // atom; n = 300 gives a side of about 15.3.
    const double side = std::cbrt(static_cast<double>(n) * 12.0);
    for (std::size_t i = 0; i < n; ++i) {
        pos.push_back({centre[0] + u(rng) * side, centre[1] + u(rng) * side,
                       centre[2] + u(rng) * side});
        // Every third atom, starting at index 0, gets radius 1.52 and the rest get 1.70.
        radii.push_back(i % 3 == 0 ? 1.52 : 1.70);
    }
}

}  // namespace

TEST(Sasa, SpherePoints) {
    const auto one = sphere_points(1);
    ASSERT_EQ(one.size(), 1u);
    EXPECT_EQ(one[0], (Vec3{1.0, 0.0, 0.0}));
    for (const Vec3& p : sphere_points(960))
        EXPECT_NEAR((p[0] * p[0] + p[1] * p[1]) + p[2] * p[2], 1.0, 1e-12);
    // A request this large must fail with std::bad_alloc.
    EXPECT_THROW(sphere_points(std::numeric_limits<std::size_t>::max() / 4), std::bad_alloc);
}

TEST(Sasa, IsolatedAndContainedAtoms) {
    const double r = 1.7 + 1.4;
    auto one = shrake_rupley_sasa({{1, 2, 3}}, {1.7}, 960, 1.4);
    // A lone atom keeps every point, so its area is exactly 4*pi*r^2 with r = 1.7 + 1.4 = 3.1.
    EXPECT_EQ(one[0], r * r * (1.0 * 4.0 * 3.141592653589793));
    // Far apart: both full; a small sphere strictly inside a big one: zero.
    auto apart = shrake_rupley_sasa({{0, 0, 0}, {6.3, 0, 0}}, {1.7, 1.7}, 100, 1.4);
    EXPECT_EQ(apart[0], one[0]);
    EXPECT_EQ(apart[1], one[0]);
    // With probe 0, the radius-1 sphere reaches at most 1.1 from the origin, well inside the
    // radius-3 sphere centred 0.1 away.
    auto inside = shrake_rupley_sasa({{0, 0, 0}, {0.1, 0, 0}}, {1.0, 3.0}, 100, 0.0);
    EXPECT_EQ(inside[0], 0.0);
    EXPECT_GT(inside[1], 0.0);
    EXPECT_TRUE(shrake_rupley_sasa({}, {}, 10, 1.4).empty());
}

TEST(Sasa, GridMatchesAllPairs) {
    // Several blobs spread over far more than 150 cell edges along each axis.
    std::vector<Vec3> pos;
    std::vector<double> radii;
    blob(pos, radii, 300, {0, 0, 0}, 1);
    blob(pos, radii, 300, {3000, -2000, 50}, 2);
    blob(pos, radii, 200, {-5e4, 7e3, 9e5}, 3);
    // Far enough to merge the outermost cells along x.
    blob(pos, radii, 60, {1e8, 0, 0}, 8);
    blob(pos, radii, 60, {9.9e7, 0, 0}, 9);
    const auto ref = brute_force(pos, radii, 120, 1.4);
    EXPECT_TRUE(same_bits(shrake_rupley_sasa(pos, radii, 120, 1.4), ref));
    EXPECT_TRUE(same_bits(shrake_rupley_sasa_auto(pos, radii, 120, 1.4), ref));
    // A compact structure: the dense grid.
    std::vector<Vec3> p2;
    std::vector<double> r2;
    blob(p2, r2, 700, {10, 20, 30}, 4);
    // The spread-out input must use the sparse grid with capping along x, and the single compact
    // blob must use the dense grid.
    EXPECT_FALSE(build_sasa_grid(pos, radii, 1.4).dense);
    EXPECT_TRUE(build_sasa_grid(pos, radii, 1.4).capped[0]);
    EXPECT_TRUE(build_sasa_grid(p2, r2, 1.4).dense);
    EXPECT_TRUE(same_bits(shrake_rupley_sasa(p2, r2, 960, 1.4), brute_force(p2, r2, 960, 1.4)));
}

TEST(Sasa, AnyPointCountMatchesAllPairs) {
    std::vector<Vec3> pos;
    std::vector<double> radii;
    blob(pos, radii, 150, {5, 5, 5}, 10);
    // Point counts run from 1 to 5000, below and above 960 and including non-round values.
    for (std::size_t n : {1, 2, 7, 33, 100, 961, 5000})
        EXPECT_TRUE(same_bits(shrake_rupley_sasa(pos, radii, n, 1.4),
                              brute_force(pos, radii, n, 1.4)))
            << n;
}

TEST(Sasa, GridNeighboursCoverEveryAtom) {
    std::vector<Vec3> pos;
    std::vector<double> radii;
    blob(pos, radii, 50, {0, 0, 0}, 5);
    pos.push_back({1e7, 0, 0});
    radii.push_back(1.7);
    const SasaGrid g = build_sasa_grid(pos, radii, 1.4);
    std::vector<std::size_t> out;
    // The lone atom at x = 1e7 must find only itself.
    sasa_grid_neighbors(g, pos.back(), out);
    EXPECT_EQ(out, std::vector<std::size_t>{pos.size() - 1});
    out.clear();
    // A query far outside every cell returns nothing.
    sasa_grid_neighbors(g, {-1e9, 0, 0}, out);
    EXPECT_TRUE(out.empty());
}

TEST(Sasa, ParallelPathIsBitIdentical) {
    std::vector<Vec3> pos;
    std::vector<double> radii;
    blob(pos, radii, 501, {0, 0, 0}, 6);
    const auto seq = shrake_rupley_sasa(pos, radii, 300, 1.4);
    // Each thread count, run in its own arena, must give the same bytes as the sequential call.
    for (int threads : {1, 2, 8}) {
        tbb::task_arena arena(usable_threads(threads));
        std::vector<double> par;
        arena.execute([&] { par = shrake_rupley_sasa_auto(pos, radii, 300, 1.4); });
        EXPECT_TRUE(same_bits(par, seq)) << threads;
    }
}

TEST(Sasa, NonFiniteInputAndOddProbes) {
    std::vector<Vec3> pos;
    std::vector<double> radii;
    blob(pos, radii, 40, {0, 0, 0}, 7);
    const auto clean = shrake_rupley_sasa(pos, radii, 100, 1.4);
    const double inf = std::numeric_limits<double>::infinity();
    auto bad_pos = pos;
    auto bad_radii = radii;
    bad_pos.push_back({std::nan(""), 0, 0});
    bad_pos.push_back({inf, 0, 0});
    bad_radii.push_back(1.7);
    bad_radii.push_back(1.7);
    bad_pos.push_back({0, 0, 0});
    bad_radii.push_back(std::nan(""));
    const auto areas = shrake_rupley_sasa(bad_pos, bad_radii, 100, 1.4);
    // The NaN position, the infinite position and the NaN radius each give a NaN area.
    for (std::size_t k = 40; k < 43; ++k) EXPECT_TRUE(std::isnan(areas[k]));
    // The 40 finite atoms keep exactly the areas they had without the bad entries.
    EXPECT_TRUE(same_bits(std::vector<double>(areas.begin(), areas.begin() + 40), clean));
    // Probes that make the cell edge zero or negative: defined results, no failure.
    for (double probe : {-1.705, -3.0, -1e6}) {
        auto a = shrake_rupley_sasa(pos, radii, 50, probe);
        EXPECT_TRUE(same_bits(a, brute_force(pos, radii, 50, probe))) << probe;
    }
}

TEST(Radii, ElementTable) {
    // Lookups trim surrounding spaces, including non-breaking and ideographic ones, and ignore
    // case; empty, unknown or overlong symbols give no value.
    EXPECT_EQ(element_vdw_radius(" C "), 1.70);
    EXPECT_EQ(element_vdw_radius("Zn"), 1.39);
    EXPECT_EQ(element_vdw_radius("ZN"), 1.39);
    EXPECT_EQ(element_vdw_radius("SE"), 1.90);
    EXPECT_EQ(element_vdw_radius("cl"), 1.75);
    EXPECT_EQ(element_vdw_radius("\u00a0Fe\u3000"), 1.56);
    EXPECT_FALSE(element_vdw_radius(""));
    EXPECT_FALSE(element_vdw_radius("X"));
    EXPECT_FALSE(element_vdw_radius("CLA"));
}

TEST(Radii, ProtOrClasses) {
    struct Case {
        const char *atom, *residue, *element;
        double radius;
    } cases[] = {
        {"C", "ALA", "C", 1.61},   {"CA", "ALA", "C", 1.88},  {"CZ", "TYR", "C", 1.76},
        {"CZ", "ALA", "C", 1.88},  {"CG", "HIS", "C", 1.61},  {"CG", "LEU", "C", 1.88},
        {"OG", "SER", "O", 1.46},  {"OG1", "THR", "O", 1.46}, {"O", "SER", "O", 1.42},
        {"HA", "ALA", "H", 1.00},  {"NZ", "LYS", "N", 1.64},  {"SD", "MET", "S", 1.77},
        {"P", "DA", "P", 1.80},    {"ZN", "ZN", "ZN", 1.39},  {"X", "UNK", "", 1.5},
        {" CZ ", " PHE ", " C ", 1.76},
    };
    // The ProtOr radius depends on both atom and residue: CZ is 1.76 in TYR but 1.88 in ALA.
    // Padded names are trimmed, and an unknown atom falls back to 1.5.
    for (const Case& c : cases)
        EXPECT_EQ(protor_radius(c.atom, c.residue, c.element), c.radius) << c.atom << c.residue;
}

TEST(Radii, RadiiSetNames) {
    // Set names are case-insensitive and accept aliases, but a leading space is rejected.
    EXPECT_EQ(parse_radii_set("BONDI"), RadiiSet::Bondi);
    EXPECT_EQ(parse_radii_set("PROTOR"), RadiiSet::ProtOr);
    EXPECT_EQ(parse_radii_set("naccess"), RadiiSet::ProtOr);
    EXPECT_EQ(parse_radii_set("FreeSASA"), RadiiSet::ProtOr);
    EXPECT_FALSE(parse_radii_set(" bondi"));
    EXPECT_FALSE(parse_radii_set(""));
}

TEST(Radii, MaxAsa) {
    // Residue names are trimmed but case-sensitive, and unlisted names such as HID give no value.
    EXPECT_EQ(max_asa(" ALA "), 129.0);
    EXPECT_EQ(max_asa("TRP"), 285.0);
    EXPECT_FALSE(max_asa("ala"));
    EXPECT_FALSE(max_asa("HID"));
    EXPECT_FALSE(max_asa(""));
}
