// Engine cases Python cannot build (structures without models, coincident atoms) and the
// template geometry of reconstruction.
#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <string>

#include "brelix/model.hpp"
#include "core/forcefield/templates.hpp"
#include "core/hydrogens/add_hydrogens.hpp"
#include "core/hydrogens/reconstruct.hpp"
#include "core/hydrogens/structure_edit.hpp"

namespace {

using core::hyd::Vec3;

// Builds a free-standing atom at p. The name is passed for two arguments and the other fields are
// fixed, so only name, element and position differ between test atoms.
brelix::Atom atom(const std::string& name, const std::string& element, Vec3 p) {
    return *brelix::atom_new(false, 1, name, name, element, 0, p[0], p[1], p[2], 1, 0);
}

// Puts the given atoms, in order, into one residue of chain A in model 1. Each element is the
// first letter of the atom name, so "CA" and "CB" become "C" and "O" stays "O".
brelix::PDB one_residue(const std::string& resname,
                        const std::vector<std::pair<std::string, Vec3>>& atoms) {
    brelix::Residue r = *brelix::residue_new(1, std::nullopt, std::nullopt);
    for (const auto& [name, p] : atoms)
        brelix::residue_add_atom(r, atom(name, name.substr(0, 1), p), resname, std::nullopt);
    brelix::PDB pdb;
    pdb.models.push_back(brelix::model_new(1, {*brelix::chain_new("A", {std::move(r)})}));
    return pdb;
}

// Euclidean distance between two atoms, using the three-argument std::hypot.
double dist(const brelix::Atom& a, const brelix::Atom& b) {
    return std::hypot(a.x - b.x, a.y - b.y, a.z - b.z);
}

// Each entry point must give zero counts or an empty result when there are no models, and again
// after a model with no chains is added.
TEST(Hydrogens, NoModelsOrChains) {
    brelix::PDB empty;
    EXPECT_EQ(core::hyd::add_amide_hydrogens(empty.models).added, 0u);
    EXPECT_EQ(core::hyd::add_sidechain_hydrogens(empty.models, false).added, 0u);
    EXPECT_EQ(core::hyd::add_general_hydrogens(empty.models, true).added, 0u);
    EXPECT_EQ(core::hyd::reconstruct_from_templates(empty.models).added, 0u);
    EXPECT_TRUE(core::hyd::amide_hydrogen_coordinates(empty.models).empty());
    EXPECT_EQ(core::hyd::collapse_altlocs(empty, true), 0u);
    EXPECT_FALSE(core::hyd::select_model(empty, 0));
    empty.models.push_back(brelix::model_new(1, {}));
    const auto c = core::hyd::add_general_hydrogens(empty.models, true);
    EXPECT_EQ(c.added + c.skipped, 0u);
}

TEST(Hydrogens, DegenerateDirectionsPlaceNothing) {
    // CB on top of CA: the methyl axis has no direction; HA's sum of bonds still has one.
    auto pdb = one_residue("ALA", {{"N", {0, 1.4, 0}}, {"CA", {0, 0, 0}}, {"C", {1.4, 0, 0}},
                                   {"CB", {0, 0, 0}}});
    const auto c = core::hyd::add_sidechain_hydrogens(pdb.models, false);
    const auto& atoms = pdb.models[0].chains[0].residues[0].conformers[0].atoms;
    // rfind(prefix, 0) == 0 tests whether a name starts with "HB", so this asserts that no methyl
    // hydrogen was placed.
    for (const auto& a : atoms) EXPECT_NE(a.name.rfind("HB", 0), 0u) << a.name;
    // The added count must equal exactly the number of atoms appended after the four inputs.
    EXPECT_EQ(c.added, atoms.size() - 4);
    for (const auto& a : atoms)
        if (a.element_symbol() == "H") EXPECT_GT(dist(a, atoms[1]), 0.9);
}

TEST(Hydrogens, GeneralPlacerSkipsCoincidentNeighbours) {
    // Two carbons 0.2 A apart count as bonded; no hydrogen may land on its own atom.
    auto pdb = one_residue("LIG", {{"C1", {0, 0, 0}}, {"C2", {0.2, 0, 0}}, {"O", {1.6, 0, 0}}});
    core::hyd::add_general_hydrogens(pdb.models, false);
    const auto& atoms = pdb.models[0].chains[0].residues[0].conformers[0].atoms;
    // Indices from 3 on are the added hydrogens, and each must stay more than 0.5 A from all three
    // input atoms, including both near-coincident carbons.
    for (std::size_t i = 3; i < atoms.size(); ++i)
        for (std::size_t j = 0; j < 3; ++j) EXPECT_GT(dist(atoms[i], atoms[j]), 0.5);
}

// Every template rebuilt from a distorted N, CA, C keeps each template bond within 0.02 A
// and the L configuration at CA.
TEST(Reconstruct, TemplateBondsAndChirality) {
    // Runs once per residue template, supplying only N, CA and C and letting reconstruction add
    // the rest.
    for (const auto& t : core::ff::residue_templates()) {
        std::map<std::string, Vec3> tpos;
        // Template coordinates by atom name; they give the reference length for every bond checked
        // below.
        for (const auto& a : t.atoms) tpos[std::string(a.name)] = {a.x, a.y, a.z};
        // A rotated copy of the template backbone with CA-C stretched by 0.03 A.
        auto place = [](Vec3 p) {
            // A rotation by 0.7 rad about z plus a shift of (5, -3, 2) is a rigid motion, so every
            // distance is kept and only the stretched CA-C bond differs from the template.
            const double c = std::cos(0.7), s = std::sin(0.7);
            return Vec3{c * p[0] - s * p[1] + 5, s * p[0] + c * p[1] - 3, p[2] + 2};
        };
        Vec3 cpos = tpos["C"];
        const Vec3 ca = tpos["CA"];
        // Scales the CA-to-C vector by 1 + 0.03/1.52, so a 1.52 A bond grows to 1.55 A.
        for (int k = 0; k < 3; ++k) cpos[k] = ca[k] + (cpos[k] - ca[k]) * (1.0 + 0.03 / 1.52);
        auto pdb = one_residue(std::string(t.name), {{"N", place(tpos["N"])},
                                                     {"CA", place(ca)},
                                                     {"C", place(cpos)}});
        const auto counts = core::hyd::reconstruct_from_templates(pdb.models);
        // Every template atom except the three supplied backbone atoms must be added.
        EXPECT_EQ(counts.added, t.atoms.size() - 3) << t.name;
        std::map<std::string, const brelix::Atom*> got;
        for (const auto& a : pdb.models[0].chains[0].residues[0].conformers[0].atoms)
            got[a.name] = &a;
        for (const auto& b : t.bonds) {
            const std::string a1(b.a), a2(b.b);
            // The CA-C bond was stretched on purpose, so it is left out of the length check.
            if ((a1 == "C" && a2 == "CA") || (a1 == "CA" && a2 == "C")) continue;
            const Vec3 d{tpos[a1][0] - tpos[a2][0], tpos[a1][1] - tpos[a2][1],
                         tpos[a1][2] - tpos[a2][2]};
            // Each rebuilt bond must match the template's own length to within 0.02 A despite the
            // distorted backbone.
            EXPECT_NEAR(dist(*got[a1], *got[a2]), core::hyd::norm(d), 0.02)
                << t.name << " " << a1 << "-" << a2;
        }
        // Only templates that have a CB are checked for chirality.
        if (got.count("CB")) {
            auto v = [&](const char* n) {
                return Vec3{got[n]->x - got["CA"]->x, got[n]->y - got["CA"]->y,
                            got[n]->z - got["CA"]->z};
            };
            // The triple product ((N-CA) x (C-CA)) . (CB-CA) must be positive for the L
            // arrangement; the bound of 1.5 instead of 0 also rejects a CB lying nearly in the
            // N-CA-C plane.
            EXPECT_GT(core::hyd::dot(core::hyd::cross(v("N"), v("C")), v("CB")), 1.5) << t.name;
        }
    }
}

}  // namespace
