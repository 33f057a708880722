// The grid cache against direct sums over the receptor atoms.
#include <gtest/gtest.h>

#include <cmath>
#include <tuple>

#include "vina_fixtures.hpp"

namespace {

// The summed interaction of one atom of class xs at p with the receptor, uncapped.
double direct(const vina::Molecule& receptor, std::uint8_t xs, const vina::Vec3& p) {
    vina::Molecule one;
    one.coords = {p};
    one.xs_types = {xs};
    one.ad_types = {0};
    one.charges = {0.0};
    one.serials = {1};
    one.atom_fragment = {0};
    one.fragment_masks = {1};
    one.bonds = {{}};
    return vina::score_pose(receptor, one, {}, vina::precalculate(), INFINITY)[1];
}

struct GridFixture : ::testing::Test {
    vina::Molecule receptor = parsed_ok(vina::build_molecule(read_vina_fixture("5h73_pocket.pdbqt")));
    vina::Molecule ligand = parsed_ok(vina::build_molecule(read_vina_fixture("5h73_7l7.pdbqt")));
    vina::Vec3 lo{-38.0, -11.0, -2.0}, hi{-28.0, -1.5, 8.3};
};

TEST_F(GridFixture, ValuesAtGridPointsAreDirectSums) {
    const vina::GridCache grid(receptor, ligand, lo, hi, vina::precalculate(), 0.375);
    ASSERT_EQ(grid.points()[0], 27u);  // a 10 A span gets 26 cells
    EXPECT_NEAR(grid.spacing()[0], 10.0 / 26, 1e-15);
    for (std::uint8_t xs : {0, 1, 8}) {  // classes present in the ligand
        for (auto [i, j, k] : {std::array<int, 3>{0, 0, 0}, {5, 7, 9}, {26, 3, 20}, {13, 13, 13}}) {
            const vina::Vec3 p{lo[0] + i * grid.spacing()[0], lo[1] + j * grid.spacing()[1],
                               lo[2] + k * grid.spacing()[2]};
            double e = 0;
            vina::Vec3 g{};
            ASSERT_TRUE(grid.evaluate(xs, p, INFINITY, e, g));
            EXPECT_NEAR(e, direct(receptor, xs, p), 1e-9 * std::max(1.0, std::fabs(e)));
        }
    }
    double e;
    vina::Vec3 g;
    EXPECT_FALSE(grid.evaluate(15, lo, INFINITY, e, g));  // no iodine in the ligand
}

TEST_F(GridFixture, InterpolationGradientAndPenalties) {
    const vina::GridCache grid(receptor, ligand, lo, hi, vina::precalculate(), 0.375);
    const vina::Vec3 p{-33.1234, -5.4321, 3.777};
    double e, ep, em;
    vina::Vec3 g, unused;
    ASSERT_TRUE(grid.evaluate(0, p, 1000.0, e, g));
    // the interpolant is close to the direct sum between grid points
    EXPECT_NEAR(e, direct(receptor, 0, p), 0.05 * std::max(1.0, std::fabs(e)));
    for (int k = 0; k < 3; ++k) {
        vina::Vec3 a = p, b = p;
        a[k] += 1e-6;
        b[k] -= 1e-6;
        grid.evaluate(0, a, 1000.0, ep, unused);
        grid.evaluate(0, b, 1000.0, em, unused);
        EXPECT_NEAR(g[k], (ep - em) / 2e-6, 1e-4 * std::max(1.0, std::fabs(g[k])));
    }
    // 0.1 A below the box along x pays 100000 and feels only the penalty slope along x
    vina::Vec3 below{lo[0] - 0.1, p[1], p[2]};
    grid.evaluate(0, below, 1000.0, e, g);
    vina::Vec3 face{lo[0], p[1], p[2]};
    double e_face;
    grid.evaluate(0, face, 1000.0, e_face, unused);
    EXPECT_NEAR(e - e_face, 1e5, 1e-6);
    EXPECT_EQ(g[0], -1e6);
    // exactly on the upper face: inside, no penalty, an interpolated gradient
    vina::Vec3 top{hi[0], p[1], p[2]};
    grid.evaluate(0, top, 1000.0, e, g);
    EXPECT_LT(std::fabs(e), 1e3);
    EXPECT_LT(std::fabs(g[0]), 1e3);
    // a NaN position reads no cell and reports NaN
    grid.evaluate(0, {NAN, p[1], p[2]}, 1000.0, e, g);
    EXPECT_TRUE(std::isnan(e) && std::isnan(g[0]));
}

TEST(VinaGridGeometry, CellsForSpan) {
    EXPECT_EQ(vina::GridCache::cells_for_span(0.3, 0.375), 1.0);
    EXPECT_EQ(vina::GridCache::cells_for_span(10.0, 0.375), 26.0);
    EXPECT_EQ(vina::GridCache::cells_for_span(1e25, 0.375), std::floor(1e25 / 0.375));
}

TEST_F(GridFixture, BoxesBeyondTheValueLimitAreRefusedBeforeAnyCast) {
    for (double span : {1e6, 1e19, 1e25, double(INFINITY)}) {
        const vina::Vec3 far{lo[0] + span, hi[1], hi[2]};
        EXPECT_FALSE(vina::GridCache::value_count(ligand, lo, far, 0.375) <=
                     static_cast<double>(vina::GridCache::kMaxValues));
        EXPECT_THROW(vina::GridCache(receptor, ligand, lo, far, vina::precalculate(), 0.375), std::length_error);
    }
}

TEST(VinaAutoBox, GrowsTheLigandBoxByThePadding) {
    auto [c, s] = vina::auto_box({{1.0, 2.0, 3.0}}, 6.0);
    EXPECT_EQ(c, (vina::Vec3{1.0, 2.0, 3.0}));
    EXPECT_EQ(s, (vina::Vec3{12.0, 12.0, 12.0}));
    std::tie(c, s) = vina::auto_box({{0.0, 0.0, 0.0}, {2.0, -4.0, 1.0}}, 1.0);
    EXPECT_EQ(c, (vina::Vec3{1.0, -2.0, 0.5}));
    EXPECT_EQ(s, (vina::Vec3{4.0, 6.0, 3.0}));
}

}  // namespace
