/*
 * Tests the molecular dynamics runner on a peptide cut to three residues. The checks cover energy
 * conservation with and without bond constraints on both pair paths, agreement between the two
 * paths, the thermostat, and atom masses with option validation. Each test builds a fresh Peptide,
 * which holds the parameters and topology, and passes them with an MdOptions and a constraint list
 * to run_md. Drift is measured relative to the mean kinetic energy, not in absolute units.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "core/forcefield/md.hpp"
#include "test_data.hpp"

using namespace core::ff;

namespace {

struct Peptide {
    brelix::PDB pdb = fftest::load("1l2y_model1.pdb.gz");
    ForceFieldParams params = load_amber96_params();
    Topology top;
    Peptide() {
        // The first chain must be trimmed before build_topology_amber96 runs, because the topology
        // is built from whatever residues remain.
        auto& res = pdb.models[0].chains[0].residues;
        res.resize(3);
        top = build_topology_amber96(pdb.models, params);
    }
};

// Returns the spread of total energy divided by the mean kinetic energy over frames from
// from_frame on, so at least one frame must lie past it. Example: totals from 100.0 to 100.3 with
// a mean kinetic energy of 80 give 0.00375, which passes the 0.005 bound.
double max_drift(const MdResult& r, std::size_t from_frame) {
    double lo = INFINITY, hi = -INFINITY, ke = 0;
    for (std::size_t f = from_frame; f < r.frames.size(); ++f) {
        lo = std::min(lo, r.frames[f].total_energy);
        hi = std::max(hi, r.frames[f].total_energy);
        ke += r.frames[f].kinetic_energy;
    }
    return (hi - lo) / (ke / static_cast<double>(r.frames.size() - from_frame));
}

class ConstantEnergy : public ::testing::TestWithParam<std::size_t> {};

// dt 0.5 fs, 2,000 steps, no thermostat; the parameter is the list threshold (0: list path).
TEST_P(ConstantEnergy, TotalEnergyDriftsLessThanHalfAPercentOfKinetic) {
    const Peptide p;
    MdOptions o;
    o.n_steps = 2000;
    o.dt = 0.0005;
    o.thermostat_tau = 0;
    o.snapshot_freq = 20;
    // The empty braces pass no constraints, so every bond moves freely.
    const MdResult free = run_md(p.top, p.params, o, {}, GetParam());
    EXPECT_LT(max_drift(free, 0), 0.005);
    // Constrained: the first step puts the X-H bonds on their lengths; measure after it.
    o.shake = true;
    const auto cs = md_constraints(p.top, p.params);
    ASSERT_GT(cs.size(), 10u);
    const MdResult shaken = run_md(p.top, p.params, o, cs, GetParam());
    EXPECT_LT(max_drift(shaken, 1), 0.005);
    for (const MdConstraint& c : cs) {
        const Vec3& a = shaken.positions[c.i];
        const Vec3& b = shaken.positions[c.j];
        const double r = std::sqrt((a[0] - b[0]) * (a[0] - b[0]) + (a[1] - b[1]) * (a[1] - b[1]) +
                                   (a[2] - b[2]) * (a[2] - b[2]));
        // d2 holds the squared target length, so each constrained pair must end within 1e-5 of its
        // square root.
        EXPECT_NEAR(r, std::sqrt(c.d2), 1e-5);
    }
}

// Runs the suite twice, with thresholds 2000 and 0.
INSTANTIATE_TEST_SUITE_P(Md, ConstantEnergy, ::testing::Values(2000u, 0u));

TEST(Md, ListAndAllPairsPathsFollowTheSameTrajectory) {
    const Peptide p;
    MdOptions o;
    o.n_steps = 50;
    const MdResult a = run_md(p.top, p.params, o, {}, 2000);
    const MdResult b = run_md(p.top, p.params, o, {}, 0);
    for (std::size_t i = 0; i < a.positions.size(); ++i)
        for (int k = 0; k < 3; ++k) EXPECT_NEAR(a.positions[i][k], b.positions[i][k], 1e-8);
}

TEST(Md, ThermostatPullsTowardsTheTarget) {
    const Peptide p;
    MdOptions o;
    o.n_steps = 400;
    o.temperature = 100.0;
    o.thermostat_tau = 0.01;
    o.shake = true;
    const MdResult r = run_md(p.top, p.params, o, md_constraints(p.top, p.params));
    double mean = 0;
    // Only the second half of the frames is averaged. With 21 frames the average starts at frame
    // 10 and divides by 11.
    for (std::size_t f = r.frames.size() / 2; f < r.frames.size(); ++f)
        mean += r.frames[f].temperature;
    mean /= static_cast<double>(r.frames.size() - r.frames.size() / 2);
    EXPECT_NEAR(mean, 100.0, 20.0);
}

TEST(Md, MassesAndOptions) {
    EXPECT_EQ(md_atom_mass("se"), 78.96);
    EXPECT_EQ(md_atom_mass("Cl"), 35.453);
    EXPECT_EQ(md_atom_mass("K"), 12.0);
    EXPECT_EQ(md_atom_mass("c"), 12.011);
    MdOptions o;
    EXPECT_FALSE(md_options_error(o));
    o.dt = 0;
    // A zero or NaN time step, a negative temperature or an infinite tau is rejected.
    EXPECT_TRUE(md_options_error(o));
    o.dt = NAN;
    EXPECT_TRUE(md_options_error(o));
    o.dt = 0.001;
    o.temperature = -1;
    EXPECT_TRUE(md_options_error(o));
    o.temperature = 300;
    o.thermostat_tau = INFINITY;
    EXPECT_TRUE(md_options_error(o));
    o.thermostat_tau = -1;  // off, not an error
    EXPECT_FALSE(md_options_error(o));
}

}  // namespace
