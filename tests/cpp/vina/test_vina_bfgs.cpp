// BFGS on gradients Python can no longer produce: the connector refuses ligands whose squares
// overflow, but the optimiser itself must still not take a broken gradient for a minimum.
#include <gtest/gtest.h>

#include "vina_fixtures.hpp"

namespace {

TEST(VinaBfgs, NonFiniteGradientIsNotConvergence) {
    // atoms at both ends of the double range: the relative coordinate overflows and the torque is NaN
    const std::string lig =
        "ATOM      1  C   LIG A   1    -1e308     0.000   0.000  1.00  0.00    +0.000 C\n"
        "ATOM      2  C   LIG A   1     1e308     0.000   0.000  1.00  0.00    +0.000 C\n";
    const std::string rec = "ATOM      1  C   LIG A   1       0.000   0.000   0.000  1.00  0.00    +0.000 C\n";
    const vina::Molecule receptor = parsed_ok(vina::build_molecule(rec));
    const vina::Molecule ligand = parsed_ok(vina::build_molecule(lig));
    const vina::PdbqtStructure structure = parsed_ok(vina::parse_pdbqt(lig));
    vina::LocalOnlyOptions opt;
    opt.max_steps = 5;
    const vina::LocalOnlyResult r = parsed_ok(
        vina::local_only_pipeline(vina::ReceptorAtoms(receptor), ligand, structure, vina::precalculate(), opt));
    EXPECT_FALSE(r.bfgs.converged);
    EXPECT_EQ(r.bfgs.n_steps, 1u);
}

}  // namespace
