// The analytic gradient of the docking search energy against finite differences, on a real
// ligand with nested torsions, with and without a box restraint.
#include <gtest/gtest.h>

#include <cmath>

#include "vina_fixtures.hpp"

namespace {

struct Fixture {
    vina::Molecule receptor, ligand;
    vina::PdbqtStructure structure;
    vina::TorsionTree tree;
    Fixture()
        : receptor(parsed_ok(vina::build_molecule(read_vina_fixture("1k6p_pocket.pdbqt")))),
          ligand(parsed_ok(vina::build_molecule(read_vina_fixture("1k6p_xn3.pdbqt")))),
          structure(parsed_ok(vina::parse_pdbqt(read_vina_fixture("1k6p_xn3.pdbqt")))),
          tree(parsed_ok(vina::build_torsion_tree(ligand, structure))) {}
};

// Moves the conformation along one degree of freedom (the optimiser's variable order).
vina::Conformation moved(const vina::Conformation& c, std::size_t k, double h) {
    std::vector<double> step(6 + c.torsions.size(), 0.0);
    step[k] = 1.0;
    vina::Conformation out = c;
    vina::conf_step(out, step, h);
    return out;
}

// The table derivative is interpolated on its own, so the energy and its gradient agree only to
// the table's resolution. The chain rule from atom forces to the degrees of freedom is exact:
// each gradient component must equal minus the forces dotted with the finite-difference motion
// of the atoms.
void check_gradient(vina::EvalContext& ctx, const vina::Conformation& c) {
    const vina::ConfGradient g = vina::energy_and_gradient(ctx, c);
    const std::vector<vina::Vec3> forces = ctx.forces;
    std::vector<double> flat{g.position[0], g.position[1], g.position[2],
                             g.orientation[0], g.orientation[1], g.orientation[2]};
    flat.insert(flat.end(), g.torsions.begin(), g.torsions.end());
    ASSERT_EQ(flat.size(), 6 + c.torsions.size());
    const double h = 1e-6;
    double scale = 0.0;
    for (double x : flat) scale = std::max(scale, std::fabs(x));
    ASSERT_GT(scale, 1e-3);
    for (std::size_t k = 0; k < flat.size(); ++k) {
        const auto plus = vina::conf_to_coords(*ctx.tree, moved(c, k, h)).coords;
        const auto minus = vina::conf_to_coords(*ctx.tree, moved(c, k, -h)).coords;
        double expected = 0.0;
        for (std::size_t a = 0; a < forces.size(); ++a)
            for (int d = 0; d < 3; ++d) expected -= forces[a][d] * (plus[a][d] - minus[a][d]) / (2 * h);
        EXPECT_NEAR(flat[k], expected, 1e-6 * scale) << "degree of freedom " << k;
    }
    // and the energy itself falls along the negative gradient
    std::vector<double> step(flat.size());
    for (std::size_t k = 0; k < flat.size(); ++k) step[k] = -flat[k] / scale;
    vina::Conformation down = c;
    vina::conf_step(down, step, 1e-4);
    EXPECT_LT(vina::energy_and_gradient(ctx, down).energy, g.energy);
}

TEST(VinaGradient, TableDerivativeMatchesEnergySlope) {
    const vina::Precalculate& p = vina::precalculate();
    // away from the kinks of the hydrophobic and hydrogen-bond terms
    for (auto [a, b] : {std::pair<int, int>{0, 0}, {3, 8}, {1, 10}})
        for (double r : {2.0, 3.3, 4.1, 5.7, 7.2}) {
            const std::size_t pair = vina::pair_type_index(static_cast<std::uint8_t>(a), static_cast<std::uint8_t>(b));
            double e, dor, ep, em, unused;
            const double h = 1e-7;
            vina::smooth_lookup(p, pair, r * r, e, dor);
            vina::smooth_lookup(p, pair, (r + h) * (r + h), ep, unused);
            vina::smooth_lookup(p, pair, (r - h) * (r - h), em, unused);
            const double slope = (ep - em) / (2 * h);
            EXPECT_NEAR(dor * r, slope, 0.02 * std::fabs(slope) + 1e-4) << a << " " << b << " r=" << r;
        }
}

vina::Conformation perturbed(const vina::TorsionTree& tree) {
    vina::Conformation c = vina::input_conformation(tree);
    for (std::size_t t = 0; t < c.torsions.size(); ++t) c.torsions[t] = 0.05 * static_cast<double>(t % 5) - 0.1;
    c.orientation = vina::quat_normalize({0.99, 0.05, -0.08, 0.03});
    c.position[0] += 0.3;
    return c;
}

TEST(VinaGradient, MatchesFiniteDifferencesAgainstReceptorAtoms) {
    Fixture f;
    ASSERT_GT(f.tree.n_torsions(), 10u);
    const vina::ReceptorAtoms atoms(f.receptor);
    vina::InterSource src;
    src.receptor = &atoms;
    vina::EvalContext ctx = vina::make_context(f.tree, f.ligand, vina::precalculate(), 1000.0, src);
    check_gradient(ctx, perturbed(f.tree));
}

TEST(VinaGradient, MatchesFiniteDifferencesWithBoxRestraint) {
    Fixture f;
    const vina::ReceptorAtoms atoms(f.receptor);
    vina::InterSource src;
    src.receptor = &atoms;
    const vina::Conformation c = perturbed(f.tree);
    // a box that cuts through the ligand, so some atoms pay the penalty on each side
    src.box = vina::BoxRestraint{{c.position[0] - 2.1, c.position[1] - 2.3, c.position[2] - 1.7},
                                 {c.position[0] + 1.9, c.position[1] + 2.2, c.position[2] + 2.6},
                                 100.0};
    vina::EvalContext ctx = vina::make_context(f.tree, f.ligand, vina::precalculate(), 1000.0, src);
    check_gradient(ctx, c);
}

TEST(VinaGradient, InputPoseReproducesCoordinates) {
    Fixture f;
    const vina::ConfCoords cc = vina::conf_to_coords(f.tree, vina::input_conformation(f.tree));
    ASSERT_EQ(cc.coords.size(), f.ligand.size());
    for (std::size_t a = 0; a < cc.coords.size(); ++a)
        for (int k = 0; k < 3; ++k) EXPECT_NEAR(cc.coords[a][k], f.ligand.coords[a][k], 1e-12);
    // a full turn of every torsion is the same pose
    vina::Conformation turned = vina::input_conformation(f.tree);
    for (double& t : turned.torsions) t = 2 * M_PI;
    const vina::ConfCoords tc = vina::conf_to_coords(f.tree, turned);
    for (std::size_t a = 0; a < tc.coords.size(); ++a)
        for (int k = 0; k < 3; ++k) EXPECT_NEAR(tc.coords[a][k], f.ligand.coords[a][k], 1e-9);
    vina::Conformation wrong = vina::input_conformation(f.tree);
    wrong.torsions.pop_back();
    EXPECT_THROW(vina::conf_to_coords(f.tree, wrong), std::logic_error);
}

}  // namespace
