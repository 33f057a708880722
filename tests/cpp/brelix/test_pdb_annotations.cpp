// What the annotation records leave in the model that Python cannot see: database
// references, modifications and disulfide bonds.
#include <gtest/gtest.h>

#include <string>

#include "brelix/read.hpp"

using namespace brelix;

namespace {

// The annotation records come before two identical models. Chain A gets one DBREF with two SEQADV
// lines and a MODRES on residue 3, chain B gets two DBREF1/DBREF2 pairs, and an SSBOND links CYS A
// 1 to CYS B 3, whose SG is the second atom of that residue.
const char* kFile =
    "DBREF  TEST A    1     3  UNP    P00001   TEST_HUMAN       5      7             \n"
    "SEQADV TEST GLY A    0  UNP  P00001              EXPRESSION TAG\n"
    "SEQADV TEST SER A    2  UNP  P00001    CYS     6 ENGINEERED MUTATION\n"
    "DBREF1 TEST B    1     2  UNP                  FIRST_HUMAN\n"
    "DBREF2 TEST B     A0A000                             10          11\n"
    "DBREF1 TEST B    3     3  UNP                  SECOND_HUMAN\n"
    "DBREF2 TEST B     B0B000                             40          40\n"
    "MODRES TEST MSE A    3  MET  SELENOMETHIONINE\n"
    "SSBOND   1 CYS A    1    CYS B    3\n"
    "MODEL        1\n"
    "ATOM      1  SG  CYS A   1       0.000   0.000   0.000  1.00 10.00           S  \n"
    "ATOM      2  CA  SER A   2       1.000   0.000   0.000  1.00 10.00           C  \n"
    "HETATM    3  SE  MSE A   3       2.000   0.000   0.000  1.00 10.00          SE  \n"
    "ATOM      4  CA  CYS B   3       3.000   0.000   0.000  1.00 10.00           C  \n"
    "ATOM      5  SG  CYS B   3       4.000   0.000   0.000  1.00 10.00           S  \n"
    "ENDMDL\n"
    "MODEL        2\n"
    "ATOM      1  SG  CYS A   1       0.000   0.000   0.000  1.00 10.00           S  \n"
    "ATOM      2  CA  SER A   2       1.000   0.000   0.000  1.00 10.00           C  \n"
    "HETATM    3  SE  MSE A   3       2.000   0.000   0.000  1.00 10.00          SE  \n"
    "ATOM      4  CA  CYS B   3       3.000   0.000   0.000  1.00 10.00           C  \n"
    "ATOM      5  SG  CYS B   3       4.000   0.000   0.000  1.00 10.00           S  \n"
    "ENDMDL\n"
    "END\n";

// Reads with the PDB defaults of the Python layer. A failed read becomes a test failure with the
// rendered errors and returns an empty PDB, so the callers' model-count assertions stop the test
// before any indexing, and any warning also fails it.
PDB read_ok_pdb(const char* text) {
    ReadResult r =
        read_pdb_text(text, std::string("t.pdb"), ReadOptions::python_defaults(Format::Pdb));
    if (!read_ok(r)) {
        ADD_FAILURE() << diagnostics::render_errors(std::get<diagnostics::ErrorList>(r));
        return PDB{};
    }
    EXPECT_TRUE(std::get<ReadSuccess>(r).warnings.empty())
        << diagnostics::render_errors(std::get<ReadSuccess>(r).warnings);
    // Moves the structure out of the variant instead of copying it.
    return std::move(std::get<ReadSuccess>(r).pdb);
}

}  // namespace

TEST(PdbAnnotations, DatabaseReferencesGoToTheFirstModelsChains) {
    PDB pdb = read_ok_pdb(kFile);
    ASSERT_EQ(pdb.models.size(), 2u);
    const Chain& a = pdb.models[0].chains[0];
    ASSERT_TRUE(a.database_reference);
    const DatabaseReference& ra = *a.database_reference;
    EXPECT_EQ(ra.database_name, "UNP");
    EXPECT_EQ(ra.database_accession, "P00001");
    EXPECT_EQ(ra.database_id_code, "TEST_HUMAN");
    // None of these positions has insertion codes, so both optional parts stay empty.
    EXPECT_EQ(ra.pdb_position, (SequencePosition{1, std::nullopt, 3, std::nullopt}));
    EXPECT_EQ(ra.database_position, (SequencePosition{5, std::nullopt, 7, std::nullopt}));
    ASSERT_EQ(ra.differences.size(), 2u);
    // SEQADV lines become differences in file order; the expression tag has no database residue,
    // while the engineered mutation keeps CYS 6.
    EXPECT_EQ(ra.differences[0].sequence_number, 0);
    EXPECT_FALSE(ra.differences[0].database_residue);
    EXPECT_EQ(ra.differences[0].comment, "EXPRESSION TAG");
    EXPECT_EQ(ra.differences[1].database_residue,
              std::make_pair(std::string("CYS"), std::int64_t{6}));

    // Each DBREF2 closes its own DBREF1; the chain keeps the last complete reference.
    const Chain& b = pdb.models[0].chains[1];
    ASSERT_TRUE(b.database_reference);
    // The second DBREF1/DBREF2 pair replaces the first, so the id, accession and 40..40 database
    // range all come from it.
    EXPECT_EQ(b.database_reference->database_id_code, "SECOND_HUMAN");
    EXPECT_EQ(b.database_reference->database_accession, "B0B000");
    EXPECT_EQ(b.database_reference->database_position,
              (SequencePosition{40, std::nullopt, 40, std::nullopt}));

    // Only the first model's chains receive database references.
    for (const Chain& c : pdb.models[1].chains) EXPECT_FALSE(c.database_reference);
}

TEST(PdbAnnotations, ModificationAndDisulfideUseTheFirstModel) {
    PDB pdb = read_ok_pdb(kFile);
    ASSERT_EQ(pdb.models.size(), 2u);
    // Residue index 2 of chain A is MSE A 3; the MODRES pair of standard name and comment is
    // attached to its conformer.
    const Conformer& mse = pdb.models[0].chains[0].residues[2].conformers[0];
    ASSERT_TRUE(mse.modification);
    EXPECT_EQ(*mse.modification,
              std::make_pair(std::string("MET"), std::string("SELENOMETHIONINE")));
    // The same residue in the second model gets no modification.
    EXPECT_FALSE(pdb.models[1].chains[0].residues[2].conformers[0].modification);

    const Atom& sg1 = pdb.models[0].chains[0].residues[0].conformers[0].atoms[0];
    // Chain B's only residue is CYS B 3 with CA before SG, hence atom index 1; the name check
    // below guards that assumption.
    const Atom& sg2 = pdb.models[0].chains[1].residues[0].conformers[0].atoms[1];
    ASSERT_EQ(sg2.name, "SG");
    ASSERT_EQ(pdb.bonds.size(), 1u);
    // The bond stores atom counters rather than serials, in the order of the SSBOND's two
    // residues, and one SSBOND line gives one bond for the whole file, not one per model.
    EXPECT_EQ(pdb.bonds[0].atom1, sg1.counter);
    EXPECT_EQ(pdb.bonds[0].atom2, sg2.counter);
    EXPECT_EQ(pdb.bonds[0].kind, Bond::Disulfide);
}
