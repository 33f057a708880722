// The energy-only list evaluations against the energy-and-forces ones whose energies they
// stand in for (the minimisers reuse one for the other), for every family.
#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "test_data.hpp"
#include "../../../core/src/forcefield/energy_impl.hpp"
#include "../../../core/src/forcefield/lane_math.hpp"

using namespace core::ff;

namespace {

// The terms are compared with ==, not within a tolerance, so the energy-only path must reproduce
// the force path's sums exactly.
void expect_same_terms(const EnergyTerms& a, const EnergyTerms& b) {
    EXPECT_EQ(a.bond_stretch, b.bond_stretch);
    EXPECT_EQ(a.angle_bend, b.angle_bend);
    EXPECT_EQ(a.torsion, b.torsion);
    EXPECT_EQ(a.improper_torsion, b.improper_torsion);
    EXPECT_EQ(a.vdw, b.vdw);
    EXPECT_EQ(a.electrostatic, b.electrostatic);
    EXPECT_EQ(a.solvation, b.solvation);
    EXPECT_EQ(a.total, b.total);
}

// Coordinates moved by up to 0.9 A from those of the list build.
std::vector<Vec3> moved(std::vector<Vec3> x) {
    // Each component moves by at most 0.5 A, so each atom moves at most about 0.87 A.
    for (std::size_t i = 0; i < x.size(); ++i)
        for (int k = 0; k < 3; ++k) x[i][k] += 0.5 * std::sin(1.7 * double(i) + 2.3 * k);
    return x;
}

class EnergyOnlyLists : public ::testing::TestWithParam<const char*> {};

TEST_P(EnergyOnlyLists, MatchTheForcePathBitForBit) {
    const std::string ff = GetParam();
    const brelix::PDB pdb = fftest::load("1l2y_model1.pdb.gz");
    if (ff == "charmm19") {
        const Charmm19Params params = load_charmm19_eef1_params();
        const Topology top = build_topology_charmm19(pdb.models, params);
        // The prepared data is built once from the topology and read by both the energy-only and
        // the force evaluation.
        const Prepared p = prepare_charmm19(top, params);
        const auto x0 = topology_positions(top);
        // The list is built at the original coordinates and used at the moved ones, as a run would
        // use it between rebuilds.
        const NeighborList l = build_neighbor_list(9.0, x0, top.excluded_pairs, top.pairs_14);
        const auto x = moved(x0);
        expect_same_terms(charmm19_nbl_energy(p, x, l.pairs), charmm19_nbl(p, x, l.pairs).energy);
        // The one-shot list path too.
        const NeighborList own = build_neighbor_list(charmm19_list_cutoff(params), x, p.filter);
        // Threshold 0 selects the one-shot list path of the energy-only evaluation.
        expect_same_terms(charmm19_energy(p, x, top, params, 0), charmm19_nbl(p, x, own.pairs).energy);
        return;
    }
    const ForceFieldParams params = load_amber96_params(*force_field_choice(ff));
    const Topology top = build_topology_amber96(pdb.models, params);
    const Prepared p = prepare_amber96(top, params);
    const auto x0 = topology_positions(top);
    const NeighborList l = build_neighbor_list(15.0, x0, top.excluded_pairs, top.pairs_14);
    // The GB list carries no excluded or 1-4 pairs, and it is passed only to the cutoff GB form.
    const NeighborList gl = build_neighbor_list(15.0, x0, {}, {});
    const NeighborList* gb = params.gb_with_cutoff ? &gl : nullptr;
    const auto x = moved(x0);
    const ListGrid* grid = l.grid.get();
    // Each list path is run both with the list's grid and with no grid (null), and the two
    // evaluators must agree in both cases.
    for (const ListGrid* g : {grid, static_cast<const ListGrid*>(nullptr)})
        expect_same_terms(amber96_nbl_energy(p, x, top, params, l.pairs, gb, g),
                          amber96_nbl(p, x, top, params, l.pairs, gb, g).energy);
    // Without a GB list the cutoff form builds its own.
    expect_same_terms(amber96_nbl_energy(p, x, top, params, l.pairs, nullptr, grid),
                      amber96_nbl(p, x, top, params, l.pairs, nullptr, grid).energy);
}

INSTANTIATE_TEST_SUITE_P(Energy, EnergyOnlyLists,
                         ::testing::Values("amber96", "amber96_obc", "amber96_obc_cutoff",
                                           "charmm19"));

}  // namespace

namespace {

// The force path's bonded terms (angle addition for whole periodicities) against the
// energy-only ones (signed dihedral, libm cosine), on coordinates where some torsions sit
// near 0 and 180 degrees.
TEST(Energy, BondedTermsOfBothPathsAgree) {
    const brelix::PDB pdb = fftest::load("1l2y_model1.pdb.gz");
    // The same bonded terms are evaluated without a force array (the energy-only form) and with
    // one (the force form), and the results are compared term by term.
    auto check = [](const Prepared& p, const std::vector<Vec3>& x) {
        EnergyTerms a, b;
        std::vector<Vec3> f(x.size(), Vec3{0, 0, 0});
        evaluate_bonded(p, x, a, nullptr);
        evaluate_bonded(p, x, b, &f);
        for (auto m : {&EnergyTerms::bond_stretch, &EnergyTerms::angle_bend, &EnergyTerms::torsion,
                       &EnergyTerms::improper_torsion})
            EXPECT_NEAR(a.*m, b.*m, 1e-12 * std::abs(a.*m));
    };
    const ForceFieldParams amber = load_amber96_params(ForceFieldChoice::Amber96);
    const Topology top = build_topology_amber96(pdb.models, amber);
    const auto x = moved(topology_positions(top));
    // AMBER is checked at the built coordinates and at moved ones, CHARMM19 only at moved ones.
    check(prepare_amber96(top, amber), topology_positions(top));
    check(prepare_amber96(top, amber), x);
    const Charmm19Params charmm = load_charmm19_eef1_params();
    const Topology ctop = build_topology_charmm19(pdb.models, charmm);
    check(prepare_charmm19(ctop, charmm), moved(topology_positions(ctop)));
}

}  // namespace

namespace {

// Measures the difference in units of the spacing of doubles just above b; equal values,
// infinities included, count as 0.
double ulps(double a, double b) {
    if (a == b) return 0;
    return std::abs(a - b) / std::abs(std::nextafter(b, INFINITY) - b);
}

TEST(LaneMath, LogAndExpFollowTheCLibrary) {
    double worst_log = 0, worst_exp = 0;
    for (int i = 0; i < 200000; ++i) {
        // t takes 200000 midpoints of equal subintervals of (0, 1), so it is never 0 or 1.
        const double t = (i + 0.5) / 200000.0;
        // The descreening ratios lie in (0, 1]; also both sides of 1 and far out.
        for (double x : {t, 1.0 + (t - 0.5) * 1e-3, std::exp(1400.0 * t - 700.0)})
            worst_log = std::max(worst_log, ulps(lane_log(x), std::log(x)));
        // The exp arguments cover [-40, 0] and [-705, 695], reaching near the underflow end.
        for (double x : {-40.0 * t, 1400.0 * t - 705.0})
            worst_exp = std::max(worst_exp, ulps(lane_exp(x), std::exp(x)));
    }
    // lane_log may differ from std::log by up to 2 ulps, lane_exp from std::exp by at most 1.
    EXPECT_LE(worst_log, 2.0);
    EXPECT_LE(worst_exp, 1.0);
    // The special values must match the C library: log of 0 is -inf, of inf is inf, of negatives
    // and NaN is NaN.
    EXPECT_EQ(lane_log(0.0), -INFINITY);
    EXPECT_EQ(lane_log(INFINITY), INFINITY);
    EXPECT_TRUE(std::isnan(lane_log(-1.0)));
    EXPECT_TRUE(std::isnan(lane_log(NAN)));
    // exp underflows to exactly 0 and overflows to inf well before the +-800 used here.
    EXPECT_EQ(lane_exp(-800.0), 0.0);
    EXPECT_EQ(lane_exp(800.0), INFINITY);
    EXPECT_EQ(lane_exp(-INFINITY), 0.0);
    EXPECT_TRUE(std::isnan(lane_exp(NAN)));
}

}  // namespace
