/*
 * Tests turning a parsed brelix PDB into aligner input. This covers the choice of CA or C3' atom
 * per residue, alternate conformers, skipped HETATM records and missing atoms. It also covers the
 * one-letter sequence and molecule type, per-chain extraction, the error texts for empty or
 * out-of-range structures, and the residue-name lookups. The helpers build atoms on the x axis,
 * residues with alternate conformers and one-model structures.
 */
#include <gtest/gtest.h>

#include "align/structure_data.hpp"

using namespace align;

namespace {

// The atom sits at (x, 0, 0); het marks it as a HETATM record.
brelix::Atom atom(const char* name, double x, bool het = false) {
    return *brelix::atom_new(het, 1, "", name, "C", 0, x, 0, 0, 1, 0);
}

// Each (altloc, atom) pair becomes one conformer; an empty altloc string gives no alternate
// location.
brelix::Residue residue(const char* name, std::vector<std::pair<const char*, brelix::Atom>> confs) {
    brelix::Residue r = *brelix::residue_new(1, std::nullopt, std::nullopt);
    for (auto& [alt, a] : confs) {
        auto c = *brelix::conformer_new(name, alt[0] ? std::optional<std::string_view>(alt) : std::nullopt, a);
        brelix::residue_add_conformer(r, std::move(c));
    }
    return r;
}

// A null id leaves the identifier unset, and error texts then say "unknown".
brelix::PDB structure(std::vector<brelix::Chain> chains, const char* id) {
    brelix::PDB pdb;
    if (id) pdb.identifier = id;
    brelix::pdb_add_model(pdb, brelix::model_new(1, std::move(chains)));
    return pdb;
}

}  // namespace

TEST(Extraction, ResidueSelection) {
    std::vector<brelix::Residue> a;
    // Conformer B is listed first, yet A's atom at x = 2 is taken, and the padded name " CA "
    // still counts.
    a.push_back(residue("GLY", {{"B", atom("CA", 1)}, {"A", atom(" CA ", 2)}}));  // "A" wins
    a.push_back(residue("MSE", {{"", atom("CA", 3, true)}}));                  // HETATM: skipped
    a.push_back(residue("MSE", {{"", atom("CA", 4)}}));
    a.push_back(residue("HID", {{"", atom("N", 5)}, }));                        // no CA: skipped
    a.push_back(residue("DG", {{"", atom("C3'", 6)}}));
    a.push_back(residue("U", {{"", atom("C3*", 7)}}));                          // not C3'
    std::vector<brelix::Chain> chains;
    chains.push_back(*brelix::chain_new("W", {residue("HOH", {{"", atom("O", 0)}})}));
    chains.push_back(*brelix::chain_new("A", std::move(a)));
    const auto pdb = structure(std::move(chains), "1ABC");

    // With no chain named, extraction yields GLY, the non-het MSE and DG, in that order, giving
    // "GMd". chain_structures_from_pdb spells the same chain "GMD".
    auto d = structure_data_from_pdb(pdb, std::nullopt);
    ASSERT_TRUE(d);
    EXPECT_EQ(d->chain_id, "W");  // first chain visited, though it adds nothing
    EXPECT_EQ(d->sequence, "GMd");
    ASSERT_EQ(d->coords.size(), 3u);
    EXPECT_EQ(d->coords[0][0], 2.0);
    EXPECT_EQ(d->mol_type, MolType::Protein);
    EXPECT_EQ(d->sec_structure, "CCC");
    EXPECT_EQ(d->display(), "StructureData(chain='W', n_residues=3, mol_type=Protein)");

    auto cs = chain_structures_from_pdb(pdb);
    ASSERT_TRUE(cs);
    ASSERT_EQ(cs->size(), 1u);  // the water chain is dropped
    EXPECT_EQ((*cs)[0].sequence, "GMD");

    // A missing chain gives an error naming the structure identifier and the chain.
    auto z = structure_data_from_pdb(pdb, "Z");
    ASSERT_FALSE(z);
    EXPECT_EQ(z.error().message, "No CA/C3' atoms found in 1ABC chain Z");
}

TEST(Extraction, NucleotidesAndFailures) {
    std::vector<brelix::Residue> rna;
    rna.push_back(residue("A", {{"", atom("C3'", 0)}}));
    rna.push_back(residue("G", {{"", atom("C3'", 5)}}));
    rna.push_back(residue("ALA", {{"", atom("CA", 9)}}));
    std::vector<brelix::Chain> chains;
    chains.push_back(*brelix::chain_new("B", std::move(rna)));
    // The two nucleotides come out lower case and the ALA upper case, and the chain is typed RNA.
    auto d = structure_data_from_pdb(structure(std::move(chains), nullptr), "B");
    ASSERT_TRUE(d);
    EXPECT_EQ(d->sequence, "agA");
    EXPECT_EQ(d->mol_type, MolType::RNA);

    std::vector<brelix::Chain> water;
    water.push_back(*brelix::chain_new("W", {residue("HOH", {{"", atom("O", 0)}})}));
    const auto unnamed = structure(std::move(water), nullptr);
    EXPECT_EQ(structure_data_from_pdb(unnamed, std::nullopt).error().message,
              "No CA/C3' atoms found in unknown");
    EXPECT_EQ(chain_structures_from_pdb(unnamed).error().message,
              "No chains with CA/C3' atoms found in unknown");

    // A PDB with no model fails both entry points with the same text.
    brelix::PDB empty;
    EXPECT_EQ(structure_data_from_pdb(empty, std::nullopt).error().message, "PDB has no models");
    EXPECT_EQ(chain_structures_from_pdb(empty).error().message, "PDB has no models");
}

TEST(Extraction, CoordinatesOutOfTheAlignersRange) {
    std::vector<brelix::Chain> chains;
    // Magnitudes of exactly 1e8 pass, and 2e8 in chain B fails. The same text comes back whether B
    // is named, no chain is named or all chains are read.
    chains.push_back(*brelix::chain_new("A", {residue("ALA", {{"", atom("CA", 1e8)}}),
                                              residue("GLY", {{"", atom("CA", -1e8)}})}));
    chains.push_back(*brelix::chain_new("B", {residue("ALA", {{"", atom("CA", 0)}}),
                                              residue("U", {{"", atom("C3'", 2e8)}})}));
    const auto pdb = structure(std::move(chains), "1ABC");
    EXPECT_TRUE(structure_data_from_pdb(pdb, "A"));  // the bounds themselves are taken
    const std::string text =
        "Coordinate out of range in 1ABC: x of the C3' atom of residue 1 in chain B is "
        "200000000.0 (alignment takes finite coordinates up to 1e8 in magnitude)";
    EXPECT_EQ(structure_data_from_pdb(pdb, "B").error().message, text);
    EXPECT_EQ(structure_data_from_pdb(pdb, std::nullopt).error().message, text);
    EXPECT_EQ(chain_structures_from_pdb(pdb).error().message, text);
}

TEST(Extraction, OneLetterCodes) {
    // MSE maps to M and SEC to U. Unknown, lower-case and two-letter names give X. A leading space
    // keeps " A" from counting as a nucleotide.
    EXPECT_EQ(residue_one_letter("MSE"), 'M');
    EXPECT_EQ(residue_one_letter("SEC"), 'U');
    EXPECT_EQ(residue_one_letter("HID"), 'X');
    EXPECT_EQ(residue_one_letter("ala"), 'X');
    EXPECT_EQ(residue_one_letter("AL"), 'X');
    EXPECT_TRUE(is_nucleotide_name("DU"));
    EXPECT_FALSE(is_nucleotide_name(" A"));
}
