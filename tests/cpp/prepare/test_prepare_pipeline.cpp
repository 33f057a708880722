// Coordinate write-back of the preparation pipeline.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "brelix/model.hpp"
#include "core/forcefield/params.hpp"
#include "core/forcefield/templates.hpp"
#include "core/forcefield/topology.hpp"
#include "core/prepare/pipeline.hpp"

namespace {

brelix::Atom atom(const std::string& name, const std::string& element, double x, double y,
                  double z) {
    return *brelix::atom_new(false, 1, name, name, element, 0, x, y, z, 1, 0);
}

// Adds the heavy atoms of template `name`, shifted by dx along x, to r under that residue name and
// altloc alt. Each call therefore creates or extends one conformer.
void add_template(brelix::Residue& r, const char* name, double dx,
                  std::optional<std::string> alt) {
    for (const auto& a : core::ff::find_residue_template(name)->atoms)
        if (a.element != "H")
            brelix::residue_add_atom(
                r, atom(std::string(a.name), std::string(a.element), a.x + dx, a.y, a.z), name, alt);
}

// Chain A: one ALA whose first conformer is B, so the primary conformer (A) is the second.
// Chain B: one SER.
std::vector<brelix::Model> two_chains() {
    brelix::Residue ala = *brelix::residue_new(1, std::nullopt, std::nullopt);
    add_template(ala, "ALA", 0.0, "B");
    add_template(ala, "ALA", 0.3, "A");
    brelix::Residue ser = *brelix::residue_new(1, std::nullopt, std::nullopt);
    add_template(ser, "SER", 8.0, std::nullopt);
    std::vector<brelix::Model> m;
    m.push_back(brelix::model_new(1, {*brelix::chain_new("A", {std::move(ala)}),
                                      *brelix::chain_new("B", {std::move(ser)})}));
    return m;
}

TEST(ApplyCoords, WritesEachPositionToItsSourceAtom) {
    auto models = two_chains();
    const auto params = core::ff::load_charmm19_eef1_params();
    const auto top = core::ff::build_topology_charmm19(models, params);
    // The topology takes ALA's 5 heavy atoms from one conformer only, plus SER's 6.
    ASSERT_EQ(top.atoms.size(), 5u + 6u);
    std::vector<core::ff::Vec3> xyz;
    // Topology atom i gets x = 100 + i, so every written value can be traced back to its index.
    for (std::size_t i = 0; i < top.atoms.size(); ++i)
        xyz.push_back({100.0 + static_cast<double>(i), 0, 0});
    // Copied before write-back so conformer B's original coordinates can be compared afterwards.
    const auto conformer_b = models[0].chains[0].residues[0].conformers[0].atoms;
    core::prep::apply_coords_to_pdb(models, xyz, top);

    for (std::size_t i = 0; i < top.atoms.size(); ++i) {
        // source holds chain, residue, conformer and atom indices into model 0. Following them
        // must reach the atom whose trimmed name matches the topology entry and whose x is the
        // value written.
        const auto& s = top.atoms[i].source;
        const auto& a =
            models[0].chains[s.chain].residues[s.residue].conformers[s.conformer].atoms[s.atom];
        EXPECT_EQ(a.x, 100.0 + static_cast<double>(i));
        EXPECT_EQ(brelix::trim_ascii(a.name), top.atoms[i].atom_name);
    }
    const auto& ala = models[0].chains[0].residues[0].conformers;
    // Only the primary conformer A is rewritten; conformer B keeps its original x values.
    for (std::size_t k = 0; k < conformer_b.size(); ++k) EXPECT_EQ(ala[0].atoms[k].x, conformer_b[k].x);
    for (const auto& a : ala[1].atoms) EXPECT_GE(a.x, 100.0);
    // SER's atoms follow ALA's 5 in topology order, so their x values start at 105.
    for (const auto& a : models[0].chains[1].residues[0].conformers[0].atoms) EXPECT_GE(a.x, 105.0);
}

// Three broken inputs each throw PrepareError. First an array one entry short (10 vs 11), then a
// full array whose last x is NaN, then finite coordinates with chain B removed, so SER's sources
// point past the chain list.
TEST(ApplyCoords, BrokenInvariantsStop) {
    auto models = two_chains();
    const auto params = core::ff::load_charmm19_eef1_params();
    const auto top = core::ff::build_topology_charmm19(models, params);
    std::vector<core::ff::Vec3> xyz(top.atoms.size() - 1, core::ff::Vec3{0, 0, 0});
    try {
        core::prep::apply_coords_to_pdb(models, xyz, top);
        FAIL();
    } catch (const core::prep::PrepareError& e) {
        EXPECT_STREQ(e.what(), "apply_coords_to_pdb: coord array length (10) != atom count (11)");
    }
    xyz.push_back({std::nan(""), 0, 0});
    EXPECT_THROW(core::prep::apply_coords_to_pdb(models, xyz, top), core::prep::PrepareError);
    models[0].chains.pop_back();
    // The NaN is cleared so that only the missing chain can cause the throw.
    xyz.back() = {0, 0, 0};
    EXPECT_THROW(core::prep::apply_coords_to_pdb(models, xyz, top), core::prep::PrepareError);
}

}  // namespace

namespace {

// A PDB with no models gives an all-zero report under both parameter sets. Nothing is minimized,
// the run is not marked as skipped for lacking protein, and the minimizer status is empty.
TEST(PrepareStructure, StructureWithoutModels) {
    brelix::PDB pdb;
    const core::prep::PrepareOptions options;
    for (const auto& r : {core::prep::prepare_structure(pdb, options, core::ff::load_charmm19_eef1_params()),
                          core::prep::prepare_structure(pdb, options, core::ff::load_amber96_params())}) {
        EXPECT_EQ(r.n_models, 0u);
        EXPECT_EQ(r.n_heavy_atoms, 0u);
        EXPECT_EQ(r.n_unassigned_atoms, 0u);
        EXPECT_FALSE(r.minimized);
        EXPECT_FALSE(r.skipped_no_protein);
        EXPECT_EQ(r.minimizer_status, "");
    }
    // The input is left with no models.
    EXPECT_TRUE(pdb.models.empty());
}

}  // namespace
