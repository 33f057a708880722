/*
 * Checks the energy and neighbour-list code from several sides: forces against central differences
 * of the total energy for every force-field family with and without a prebuilt list, the grid
 * scans against an explicit pair list, the dihedral sign convention, harmonic improper forces, NaN
 * propagation, the error text for missing OBC radii, and the list's radius, spread and refresh
 * rules. The parameterised cases load one structure, build its topology, and optionally put a list
 * into a NeighborListState. The evaluation closure captures that state by reference, so every
 * perturbed evaluation of one case shares it.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <numbers>
#include <string>

#include "test_data.hpp"
#include "core/forcefield/energy.hpp"

using namespace core::ff;

namespace {

using fftest::load;

using Eval = std::function<EnergyForces(const std::vector<Vec3>&)>;

// Central differences of the total against the returned forces on a spread of coordinates.
void expect_forces_match(const Eval& eval, const std::vector<Vec3>& x0, std::size_t stride,
                         std::size_t min_checked = 30) {
    // The unperturbed evaluation supplies the forces under test, and its largest force component
    // sets the tolerance scale.
    const EnergyForces ref = eval(x0);
    ASSERT_TRUE(std::isfinite(ref.energy.total));
    double fmax = 0;
    for (const Vec3& f : ref.forces)
        for (double v : f) fmax = std::max(fmax, std::abs(v));
    // A step of 1e-5 A keeps the O(h^2) error of the central difference far below the 1e-4
    // relative tolerance.
    const double h = 1e-5;
    std::size_t checked = 0;
    // Only every stride-th atom is sampled, on all three axes, to bound the number of full
    // evaluations: with stride 7, 10 sampled atoms give the 30 checks required by default.
    for (std::size_t i = 0; i < x0.size(); i += stride)
        for (int k = 0; k < 3; ++k) {
            // A fresh copy of x0 is made for each coordinate, so exactly one component differs
            // from the reference point in each pair of evaluations.
            std::vector<Vec3> x = x0;
            x[i][k] = x0[i][k] + h;
            const double ep = eval(x).energy.total;
            x[i][k] = x0[i][k] - h;
            const double em = eval(x).energy.total;
            // Forces are the negative gradient, hence the minus sign on the symmetric difference.
            const double fd = -(ep - em) / (2 * h);
            // The tolerance is absolute and scaled by the largest force, with a floor of 1: for
            // fmax = 200 it is 0.02 on every component.
            EXPECT_NEAR(fd, ref.forces[i][k], 1e-4 * std::max(1.0, fmax))
                << "atom " << i << " axis " << k;
            ++checked;
        }
    // Guards against a stride so large that the sampling checks almost nothing.
    EXPECT_GE(checked, min_checked);
}

// One structure file, one force-field name and whether the evaluation gets a neighbour list built
// at the starting coordinates.
struct Case {
    const char* file;
    const char* ff;  // "amber96", "amber96_obc", "amber96_obc_cutoff", "charmm19"
    bool list;
};

class ForcesAreNegativeGradient : public ::testing::TestWithParam<Case> {};

TEST_P(ForcesAreNegativeGradient, CentralDifferences) {
    const Case c = GetParam();
    const brelix::PDB pdb = load(c.file);
    // CHARMM19 has its own parameter type, topology builder and evaluator, so it runs here and
    // returns before the AMBER path.
    if (std::string(c.ff) == "charmm19") {
        const Charmm19Params params = load_charmm19_eef1_params();
        const Topology top = build_topology_charmm19(pdb.models, params);
        const auto x0 = topology_positions(top);
        NeighborListState state;
        if (c.list)
            state.list = build_neighbor_list(9.0, x0, top.excluded_pairs, top.pairs_14);
        expect_forces_match(
            [&](const std::vector<Vec3>& x) {
                return energy_forces_charmm19_eef1(state, x, top, params);
            },
            x0, 5);
        return;
    }
    // The names in the table are all known, so the optional choice is dereferenced unchecked.
    const auto choice = *force_field_choice(c.ff);
    const ForceFieldParams params = load_amber96_params(choice);
    const Topology top = build_topology_amber96(pdb.models, params);
    const auto x0 = topology_positions(top);
    NeighborListState state;
    if (c.list) {
        state.list = build_neighbor_list(15.0, x0, top.excluded_pairs, top.pairs_14);
        // The GB list gets no excluded or 1-4 pairs, because the generalized Born sums run over
        // bonded pairs too; only the cutoff GB form uses it.
        if (params.gb_with_cutoff) state.gb_list = build_neighbor_list(15.0, x0, {}, {});
    }
    expect_forces_match(
        [&](const std::vector<Vec3>& x) { return energy_forces_amber96(state, x, top, params); },
        x0, 7);
}

INSTANTIATE_TEST_SUITE_P(
    Energy, ForcesAreNegativeGradient,
    ::testing::Values(Case{"1l2y_model1.pdb.gz", "amber96", false},
                      Case{"1l2y_model1.pdb.gz", "amber96", true},
                      Case{"1l2y_model1.pdb.gz", "amber96_obc", false},
                      Case{"1l2y_model1.pdb.gz", "amber96_obc", true},
                      Case{"1l2y_model1.pdb.gz", "amber96_obc_cutoff", false},
                      Case{"1l2y_model1.pdb.gz", "amber96_obc_cutoff", true},
                      Case{"1l2y_model1.pdb.gz", "charmm19", false},
                      Case{"1l2y_model1.pdb.gz", "charmm19", true}));

// The grid scans of the one-shot, all-pairs and run evaluations against the explicit pair
// list, on coordinates spread over more than 150 cells per axis (capped last cells) and moved
// by up to 0.9 A since the list build.
TEST(Energy, GridScansMatchThePairList) {
    const brelix::PDB pdb = load("1l2y_model1.pdb.gz");
    const ForceFieldParams params = load_amber96_params(*force_field_choice("amber96"));
    const Topology top = build_topology_amber96(pdb.models, params);
    std::vector<Vec3> x0 = topology_positions(top);
    const std::size_t n = x0.size();
    // Half the atoms are shifted 4000 A along x, splitting the structure into two clusters that
    // lie too far apart to interact and stretching the grid to its capped last cells.
    for (std::size_t i = n / 2; i < n; ++i) x0[i][0] += 4000.0;
    NeighborListState state;
    state.list = build_neighbor_list(15.0, x0, top.excluded_pairs, top.pairs_14);
    std::vector<Vec3> x1 = x0;
    for (std::size_t i = 0; i < n; ++i)
        for (int k = 0; k < 3; ++k) x1[i][k] += 0.5 * std::sin(1.7 * double(i) + 2.3 * k);
    const EnergyForces listed = energy_amber96_nbl(x1, top, params, state.list->pairs, nullptr);
    const EnergyForces run = energy_forces_amber96(state, x1, top, params);
    // Threshold 0 selects the one-shot list path, while a threshold above the atom count selects
    // the all-pairs scan.
    const EnergyTerms one_shot = energy_amber96(x1, top, params, 0);
    const EnergyTerms all_pairs = energy_amber96(x1, top, params, 1000000);
    // Only the non-bonded terms are compared, since the grid scans affect only those, to 1e-10 of
    // the listed value.
    for (const EnergyTerms* e : {&run.energy, &one_shot, &all_pairs}) {
        EXPECT_NEAR(e->vdw, listed.energy.vdw, 1e-10 * std::abs(listed.energy.vdw));
        EXPECT_NEAR(e->electrostatic, listed.energy.electrostatic,
                    1e-10 * std::abs(listed.energy.electrostatic));
    }
    double fmax = 0;
    for (const Vec3& f : listed.forces)
        for (double v : f) fmax = std::max(fmax, std::abs(v));
    // Run forces must match the explicit list to 1e-10 of its largest force component.
    for (std::size_t i = 0; i < n; ++i)
        for (int k = 0; k < 3; ++k)
            EXPECT_NEAR(run.forces[i][k], listed.forces[i][k], 1e-10 * fmax) << i;
}

TEST(Energy, DihedralSignAndDegenerateInput) {
    // Looking down the (0,0,0)->(0,0,1) axis, the fourth point is a quarter turn from the first,
    // and the convention gives it a negative sign.
    EXPECT_NEAR(dihedral_angle({1, 0, 0}, {0, 0, 0}, {0, 0, 1}, {0, 1, 1}), -std::numbers::pi / 2,
                1e-12);
    // Four collinear points leave both planes undefined, and the result must then be exactly 0
    // rather than NaN.
    EXPECT_EQ(dihedral_angle({0, 0, 0}, {1, 0, 0}, {2, 0, 0}, {3, 0, 0}), 0.0);
}

TEST(Energy, HarmonicImproperForces) {
    // A pyramidal centre, so the improper is off its minimum in every direction.
    std::vector<Vec3> x0 = {{1.3, 0.1, 0.2}, {0.0, 0.0, 0.3}, {-0.6, 1.1, 0.0}, {-0.5, -1.0, 0.1}};
    // A single improper on atoms 0 to 3 with two harmonic terms, so that the forces of both terms
    // are summed.
    std::vector<HarmonicImproper> imp = {{{{40.0, 0.1}, {5.0, 0.3}}, {0, 1, 2, 3}}};
    expect_forces_match(
        [&](const std::vector<Vec3>& x) {
            EnergyForces ef;
            // The force array is sized to the four atoms and zeroed before the call writes into it
            // through the pointer.
            ef.forces.assign(4, Vec3{0, 0, 0});
            ef.energy.total = harmonic_improper_energy(imp, x, &ef.forces);
            return ef;
        },
        x0, 1, 12);
}

TEST(Energy, NonFiniteCoordinatesGiveNaNOnEveryPath) {
    const brelix::PDB pdb = load("1l2y_model1.pdb.gz");
    const ForceFieldParams amber = load_amber96_params(ForceFieldChoice::Amber96Obc);
    const Topology top = build_topology_amber96(pdb.models, amber);
    auto x = topology_positions(top);
    // One NaN and one infinite coordinate, on different atoms and axes.
    x[5][1] = std::nan("");
    x[9][0] = INFINITY;
    // Both the one-shot list (0) and the all-pairs (1000000) energy-only paths must return NaN
    // rather than a finite value.
    for (std::uint64_t threshold : {0ull, 1000000ull})
        EXPECT_TRUE(std::isnan(energy_amber96(x, top, amber, threshold).total));
    // A default state has no list, so this is the all-pairs forces path.
    EXPECT_TRUE(std::isnan(energy_forces_amber96({}, x, top, amber).energy.total));
    const Charmm19Params charmm = load_charmm19_eef1_params();
    const Topology ctop = build_topology_charmm19(pdb.models, charmm);
    auto cx = topology_positions(ctop);
    cx[3][2] = std::nan("");
    for (std::uint64_t threshold : {0ull, 1000000ull})
        EXPECT_TRUE(std::isnan(energy_charmm19_eef1(cx, ctop, charmm, threshold).total));
}

TEST(Energy, MissingObcRadiiNameTheFirstAtom) {
    const ForceFieldParams params = load_amber96_params(ForceFieldChoice::Amber96Obc);
    Topology top;
    // Three atoms 3 A apart along x, where the middle type "IP" is expected to have no OBC entry,
    // so the error names index 1.
    for (const char* type : {"CT", "IP", "IM"}) {
        TopologyAtom a;
        a.atom_type = type;
        a.position = {static_cast<double>(top.atoms.size()) * 3.0, 0, 0};
        top.atoms.push_back(a);
    }
    const auto x = topology_positions(top);
    try {
        // Threshold 2000 exceeds the three atoms and selects the all-pairs path, whose Born-radius
        // step reports the error.
        energy_amber96(x, top, params, 2000);
        FAIL() << "no error";
    } catch (const ForceFieldError& e) {
        EXPECT_STREQ(e.what(),
                     "compute_born_radii: no OBC params for AMBER class 'IP' (atom index 1); is "
                     "amber96_obc.ini loaded?");
    }
    // The cutoff GB form goes through a different routine with its own message, reached here
    // through the one-shot list path.
    ForceFieldParams cut = params;
    cut.gb_with_cutoff = true;
    try {
        energy_amber96(x, top, cut, 0);
        FAIL() << "no error";
    } catch (const ForceFieldError& e) {
        EXPECT_STREQ(e.what(), "OBC GB: no params for AMBER class 'IP' (atom index 1)");
    }
}

TEST(NeighborList, EdgesOfTheListRadius) {
    // cutoff 1 + skin 2: radius 3.
    std::vector<Vec3> x = {{0, 0, 0}, {3.0, 0, 0}, {0, 3.0 + 1e-9, 0}, {0, 0, 0.5}};
    // Pair (0,3) is both excluded and 1-4, and exclusion must win.
    PairSet excluded = {{0, 3}};
    PairSet one_four = {{0, 1}, {0, 3}};
    const NeighborList l = build_neighbor_list(1.0, x, excluded, one_four);
    // (0,1) at exactly the radius; (0,2) just beyond; (0,3) excluded although 1-4 as well;
    // (1,3) and (2,3) slightly beyond.
    ASSERT_EQ(l.pairs.size(), 1u);
    EXPECT_EQ(l.pairs[0].i, 0u);
    EXPECT_EQ(l.pairs[0].j, 1u);
    // The one surviving pair keeps its 1-4 flag from the set passed in.
    EXPECT_TRUE(l.pairs[0].is_14);
    EXPECT_EQ(l.skin, 2.0);
    // The list keeps the build positions, which a refresh uses to measure displacement.
    EXPECT_EQ(l.positions.size(), 4u);
    EXPECT_TRUE(build_neighbor_list(1.0, {}, {}, {}).pairs.empty());
}

TEST(NeighborList, FarSpreadAndNonFiniteCoordinatesStayComplete) {
    // More than 150 list radii along x: the capped last cell holds the rest.
    std::vector<Vec3> x;
    // With 2.5 A spacing only consecutive atoms lie within 3 A, so the expected count is 399.
    for (int i = 0; i < 400; ++i) x.push_back({i * 2.5, 0, 0});
    // A NaN coordinate and one at -1e300 must neither break the cell assignment nor drop pairs of
    // the regular atoms.
    x.push_back({std::nan(""), 0, 0});
    x.push_back({-1e300, 0, 0});
    const NeighborList l = build_neighbor_list(1.0, x, {}, {});
    std::size_t expected = 0;  // pairs within 3 A among the 400 evenly spaced atoms
    for (int i = 0; i < 400; ++i)
        for (int j = i + 1; j < 400; ++j)
            if ((j - i) * 2.5 <= 3.0) ++expected;
    EXPECT_EQ(l.pairs.size(), expected);
}

TEST(NeighborList, RefreshRebuildsPastHalfTheSkin) {
    // With cutoff 7 and skin 2 the radius is 9, so the atoms 10 A apart start with no pair.
    std::vector<Vec3> x = {{0, 0, 0}, {10, 0, 0}};
    Topology top;
    top.atoms.resize(2);
    NeighborListState s;
    s.cutoff = 7.0;
    s.list = build_neighbor_list(s.cutoff, x, {}, {});
    EXPECT_TRUE(s.list->pairs.empty());
    x[1][0] = 9.0;  // exactly 1.0 A: no rebuild
    refresh_neighbor_list(s, x, top);
    EXPECT_TRUE(s.list->pairs.empty());
    // A move of 1.001 A exceeds half the skin, so the list is rebuilt and the pair at 8.999 A
    // (inside 9) appears.
    x[1][0] = 8.999;
    refresh_neighbor_list(s, x, top);
    EXPECT_EQ(s.list->pairs.size(), 1u);
    NeighborListState none;
    // A state without a list is left without one by a refresh.
    refresh_neighbor_list(none, x, top);
    EXPECT_FALSE(none.list.has_value());
}

}  // namespace
