/*
 * Exercises the energy minimisers of both force-field families on the Trp-cage model and checks
 * the result records they return. A System builds a topology from the trimmed first chain with
 * either the CHARMM19 or the AMBER96 parameters, then routes minimize and energy to the matching
 * family. Each parameterised test therefore runs once per force-field and method pair. The tests
 * cover descent with frozen atoms, the early exit statuses, L-BFGS convergence on a tiny peptide,
 * and method-name parsing. They also check the two-loop recursion against a known quadratic and
 * the list path on a structure with more than two thousand atoms.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "test_data.hpp"
#include "core/forcefield/minimize.hpp"

using namespace core::ff;

namespace {

using fftest::load;

// Trp-cage under one force-field family, with the minimiser and energy of that family.
struct System {
    // Declared before the other members, so the model is loaded before the constructor body
    // truncates its first chain in place.
    brelix::PDB pdb = load("1l2y_model1.pdb.gz");
    std::string ff;
    // Only the parameter set of the chosen family is filled; the other stays default-constructed
    // and is never read, because every dispatch below tests ff the same way.
    ForceFieldParams amber;
    Charmm19Params charmm;
    Topology top;
    // `residues`: keep only the first residues of the chain (a short peptide).
    explicit System(std::string name, std::size_t residues = 100) : ff(std::move(name)) {
        auto& res = pdb.models[0].chains[0].residues;
        if (res.size() > residues) res.resize(residues);
        // Any name other than "charmm19" goes through force_field_choice and is dereferenced
        // unchecked, so each case must use a name it accepts.
        if (ff == "charmm19") {
            charmm = load_charmm19_eef1_params();
            top = build_topology_charmm19(pdb.models, charmm);
        } else {
            amber = load_amber96_params(*force_field_choice(ff));
            top = build_topology_amber96(pdb.models, amber);
        }
    }
    // The steps, mask, tolerance and method text pass through unchanged, so the result fields
    // depend only on the chosen family's minimiser.
    MinimizeResult minimize(const std::vector<Vec3>& x, std::uint64_t steps, const FrozenMask& m,
                            double tol, const char* method) const {
        return ff == "charmm19" ? minimize_charmm19(x, top, charmm, steps, m, tol, method)
                                : minimize_amber96(x, top, amber, steps, m, tol, method);
    }
    EnergyTerms energy(const std::vector<Vec3>& x) const {
        // Tests compare these totals with EXPECT_EQ against the minimiser's recorded energies, so
        // these arguments must reproduce the minimiser's own evaluation exactly.
        return ff == "charmm19" ? energy_charmm19_eef1(x, top, charmm, 2000)
                                : energy_amber96(x, top, amber, 2000);
    }
};

struct Case {
    const char* ff;
    const char* method;
};

class Minimizers : public ::testing::TestWithParam<Case> {};

TEST_P(Minimizers, DescendWithFrozenAtomsUntouched) {
    const System s(GetParam().ff);
    const auto x0 = topology_positions(s.top);
    FrozenMask mask(x0.size(), 0);
    // The mask holds one entry per atom; atoms 0, 3, 6 and so on are frozen.
    for (std::size_t i = 0; i < mask.size(); i += 3) mask[i] = 1;
    // Index 1 becomes nonzero with bit 0 clear, so a minimiser that froze on any nonzero entry
    // would fail the unmoved check below, which also tests mask[i] & 1.
    mask[1] = 0xFE;  // only bit 0 freezes
    const MinimizeResult r = s.minimize(x0, 60, mask, 0.01, GetParam().method);
    EXPECT_GT(r.accepted_steps, 0u);
    EXPECT_LE(r.steps, 60u);
    // Sixty steps must lower the total by more than 1.0, not merely by rounding.
    EXPECT_LT(r.final_energy.total, r.initial_energy - 1.0);
    // Exact equality requires that both recorded energies are full evaluations of the given and
    // returned coordinates, not estimates kept during the run.
    EXPECT_EQ(r.initial_energy, s.energy(x0).total);
    EXPECT_EQ(r.final_energy.total, s.energy(r.coordinates).total);
    bool moved = false;
    for (std::size_t i = 0; i < x0.size(); ++i) {
        // Frozen atoms must come back bit-identical; the test also requires that at least one free
        // atom moved.
        if (mask[i] & 1) EXPECT_EQ(r.coordinates[i], x0[i]) << i;
        else moved = moved || r.coordinates[i] != x0[i];
    }
    EXPECT_TRUE(moved);
}

TEST_P(Minimizers, EarlyOutcomes) {
    const System s(GetParam().ff);
    const auto x0 = topology_positions(s.top);
    const FrozenMask free(x0.size(), 0);
    const char* m = GetParam().method;

    // A zero step budget returns NotRun with the input untouched and converged false.
    MinimizeResult r = s.minimize(x0, 0, free, 0.1, m);
    EXPECT_EQ(r.status, MinimizeStatus::NotRun);
    EXPECT_EQ(r.steps, 0u);
    EXPECT_EQ(r.coordinates, x0);
    EXPECT_EQ(r.final_energy.total, r.initial_energy);
    EXPECT_FALSE(r.converged);

    // With every atom frozen there is nothing to move, so even ten steps give NotRun.
    EXPECT_EQ(s.minimize(x0, 10, FrozenMask(x0.size(), 1), 0.1, m).status, MinimizeStatus::NotRun);

    // A NaN in atom 4's x is detected before the step budget is looked at: with 0 steps it still
    // gives NumericalFailure rather than NotRun.
    auto bad = x0;
    bad[4][0] = std::nan("");
    for (std::uint64_t steps : {0u, 10u}) {
        r = s.minimize(bad, steps, free, 0.1, m);
        EXPECT_EQ(r.status, MinimizeStatus::NumericalFailure);
        EXPECT_EQ(r.steps, 0u);
    }

    // Already below a huge tolerance: converged on the first test, nothing moved.
    r = s.minimize(x0, 10, free, 1e9, m);
    EXPECT_EQ(r.status, MinimizeStatus::ConvergedGradient);
    EXPECT_TRUE(r.converged);
    // The convergence test counts as a step: steps is 1, but no step was accepted.
    EXPECT_EQ(r.steps, 1u);
    EXPECT_EQ(r.accepted_steps, 0u);
    EXPECT_EQ(r.coordinates, x0);

    // With a budget of one step and a tight tolerance, one step is taken and accepted, and the run
    // ends on MaxSteps.
    r = s.minimize(x0, 1, free, 0.1, m);
    EXPECT_EQ(r.status, MinimizeStatus::MaxSteps);
    EXPECT_EQ(r.steps, 1u);
    EXPECT_EQ(r.accepted_steps, 1u);
}

// Method texts use several spellings; MethodTextsAreExact shows that unknown text selects steepest
// descent, so a misspelt entry here would silently test steepest descent.
INSTANTIATE_TEST_SUITE_P(Forcefield, Minimizers,
                         ::testing::Values(Case{"amber96", "lbfgs"}, Case{"amber96", "cg"},
                                           Case{"amber96", "sd"}, Case{"amber96_obc", "lbfgs"},
                                           Case{"amber96_obc_cutoff", "l-bfgs"},
                                           Case{"charmm19", "lbfgs"},
                                           Case{"charmm19", "conjugate_gradient"},
                                           Case{"charmm19", "steepest_descent"}));

class Lbfgs : public ::testing::TestWithParam<const char*> {};

// The stall rule (relative change below 1e-6 five times) ends steepest descent and conjugate
// gradient first on such stiff systems; L-BFGS gets the gradient down far enough.
TEST_P(Lbfgs, ReachesAConvergedStatusOnAShortPeptide) {
    // Only three residues are kept, so each run is small enough for the 5000-step budget.
    const System s(GetParam(), 3);
    const auto x0 = topology_positions(s.top);
    const MinimizeResult r = s.minimize(x0, 5000, FrozenMask(x0.size(), 0), 0.1, "lbfgs");
    EXPECT_TRUE(r.converged) << status_word(r.status) << " after " << r.steps;
    EXPECT_LT(r.final_energy.total, r.initial_energy);
}

INSTANTIATE_TEST_SUITE_P(Forcefield, Lbfgs,
                         ::testing::Values("amber96", "amber96_obc", "amber96_obc_cutoff",
                                           "charmm19"));

// Matching is case-sensitive and has no error path: "CG" and "bfgs" both fall back to
// SteepestDescent.
TEST(Minimize, MethodTextsAreExact) {
    EXPECT_EQ(minimize_method("cg"), MinimizeMethod::ConjugateGradient);
    EXPECT_EQ(minimize_method("l-bfgs"), MinimizeMethod::Lbfgs);
    EXPECT_EQ(minimize_method("CG"), MinimizeMethod::SteepestDescent);
    EXPECT_EQ(minimize_method("bfgs"), MinimizeMethod::SteepestDescent);
}

// Each pair steps 0.5 along one axis with gradient change a_k * 0.5, and rho_k = 1 / (s·y). With
// the full diagonal history, the direction must be -g/a, for example -3/10 = -0.3 in y and -4/100
// = -0.04 in z.
TEST(Minimize, TwoLoopRecoversTheInverseOfADiagonalQuadratic) {
    // E = sum a_k x_k^2 / 2 over one atom's three coordinates; pairs along the axes.
    const Vec3 a{1.0, 10.0, 100.0};
    std::vector<std::vector<Vec3>> s, y;
    std::vector<double> rho;
    for (int k = 0; k < 3; ++k) {
        Vec3 sv{0, 0, 0}, yv{0, 0, 0};
        sv[k] = 0.5;
        yv[k] = a[k] * 0.5;
        s.push_back({sv});
        y.push_back({yv});
        rho.push_back(1.0 / (sv[k] * yv[k]));
    }
    const std::vector<Vec3> g = {{2.0, 3.0, 4.0}};
    const FrozenMask free(1, 0);
    const auto d = lbfgs_two_loop(g, s, y, rho, free);
    for (int k = 0; k < 3; ++k) EXPECT_NEAR(d[0][k], -g[0][k] / a[k], 1e-12);
    // With no stored pairs the recursion reduces to masked negation, which is -g on free atoms.
    EXPECT_EQ(lbfgs_two_loop(g, {}, {}, {}, free), masked_negate(g, free));
    // A frozen atom's direction is zero in all three components.
    EXPECT_EQ(masked_negate(g, FrozenMask(1, 1))[0], (Vec3{0, 0, 0}));
}

// heavy_atoms_frozen leaves only hydrogens free, and the loop at the end checks that every
// non-hydrogen is unchanged. Fifteen steps are not enough to converge, so the status is MaxSteps.
TEST(Minimize, ListPathAboveTwoThousandAtoms) {
    const brelix::PDB pdb = load("1k6p_h.pdb.gz");
    const ForceFieldParams params = load_amber96_params();
    const Topology top = build_topology_amber96(pdb.models, params);
    ASSERT_GE(top.atoms.size(), 2000u);
    const auto x0 = topology_positions(top);
    const FrozenMask mask = heavy_atoms_frozen(top);
    const MinimizeResult r = lbfgs_amber96(x0, top, params, 15, mask, 0.1);
    EXPECT_EQ(r.status, MinimizeStatus::MaxSteps);
    EXPECT_LT(r.final_energy.total, r.initial_energy);
    // The run evaluated over its list; the all-pairs evaluation agrees to rounding.
    EXPECT_NEAR(energy_amber96(r.coordinates, top, params, 1u << 30).total, r.final_energy.total,
                1e-6 * std::abs(r.final_energy.total));
    for (std::size_t i = 0; i < x0.size(); ++i)
        if (!top.atoms[i].is_hydrogen) ASSERT_EQ(r.coordinates[i], x0[i]);
}

}  // namespace
