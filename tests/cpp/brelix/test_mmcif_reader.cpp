/*
 * Tests the mmCIF reader end to end. `cif` places extra block items before a fixed
 * seventeen-column atom_site loop header, and `read` parses text with the Python-default options.
 * `errors`, `messages`, `pdb` and `atoms` flatten the result: the warnings on success or the error
 * list on failure, and every atom of a model in chain, residue, conformer order. Tests cover block
 * items (cell, space group, matrices, NCS operators), failures of the whole read, atom_site rules
 * for columns, models, numbering, duplicate ids, anisotropic factors, row errors and alternative
 * locations, and parity between the lexed, direct and owned-text reads.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "brelix/mmcif.hpp"
#include "brelix/read.hpp"

using namespace brelix;
using diagnostics::ErrorLevel;

namespace {

// group id type name alt comp asym seq ins x y z occ b auth_seq auth_asym model
constexpr const char* kLoopHead =
    "loop_\n_atom_site.group_PDB\n_atom_site.id\n_atom_site.type_symbol\n"
    "_atom_site.label_atom_id\n_atom_site.label_alt_id\n_atom_site.label_comp_id\n"
    "_atom_site.label_asym_id\n_atom_site.label_seq_id\n_atom_site.pdbx_PDB_ins_code\n"
    "_atom_site.Cartn_x\n_atom_site.Cartn_y\n_atom_site.Cartn_z\n_atom_site.occupancy\n"
    "_atom_site.B_iso_or_equiv\n_atom_site.auth_seq_id\n_atom_site.auth_asym_id\n"
    "_atom_site.pdbx_PDB_model_num\n";

// Two atoms of residue MET 1 in chain A, model 1, with '.' as the alternative location and '?' as
// the insertion code. Every row has exactly seventeen values, one per header.
constexpr const char* kTwoAtoms =
    "ATOM 1 N N . MET A 1 ? 1.0 2.0 3.0 1.00 10.0 1 A 1\n"
    "ATOM 2 C CA . MET A 1 ? 2.0 3.0 4.0 1.00 11.0 1 A 1\n";

// The block is always named "test", which becomes the PDB identifier. Extra items go before the
// atom_site loop, and the rows follow its header.
std::string cif(const std::string& items, const std::string& rows = kTwoAtoms) {
    return "data_test\n" + items + "\n" + kLoopHead + rows;
}

// Options are taken by value so a test can pass a modified copy, e.g. a stricter level.
ReadResult read(const std::string& text, ReadOptions o = ReadOptions::python_defaults(Format::Mmcif)) {
    return read_mmcif_text(text, o);
}

const diagnostics::ErrorList& errors(const ReadResult& r) {
    // On success the warnings are returned instead, so tests inspect both outcomes through one
    // list.
    if (read_ok(r)) return std::get<ReadSuccess>(r).warnings;
    return std::get<diagnostics::ErrorList>(r);
}

// "short|long" of every error, in order.
std::vector<std::string> messages(const ReadResult& r) {
    std::vector<std::string> out;
    // An empty long description leaves a trailing '|', e.g. "Not a number|".
    for (const auto& e : errors(r)) out.push_back(e.short_description + "|" + e.long_description);
    return out;
}

const PDB& pdb(const ReadResult& r) {
    // The expectation prints the rendered errors first. On failure, std::get then throws
    // std::bad_variant_access and ends the test.
    EXPECT_TRUE(read_ok(r)) << diagnostics::render_errors(errors(r));
    return std::get<ReadSuccess>(r).pdb;
}

// The pointers point into the ReadResult's PDB and are valid only while that result lives.
std::vector<const Atom*> atoms(const Model& m) {
    std::vector<const Atom*> out;
    for (const Chain& c : m.chains)
        for (const Residue& r : c.residues)
            for (const Conformer& k : r.conformers)
                for (const Atom& a : k.atoms) out.push_back(&a);
    return out;
}

}  // namespace

// ---------------------------------------------------------------------------------------
// Items of the block

TEST(MmcifReader, UnitCell) {
    // Only the beta angle is given, as '?', and all three angles come out as 90.
    auto r = read(cif("_cell.length_a 10\n_cell.length_b 20\n_cell.length_c 30\n_cell.angle_beta ?"));
    ASSERT_TRUE(pdb(r).unit_cell);
    EXPECT_EQ(*pdb(r).unit_cell, (UnitCell{10, 20, 30, 90, 90, 90}));
    EXPECT_EQ(*pdb(r).identifier, "test");
    // A single angle with no lengths produces no unit cell at all.
    EXPECT_FALSE(pdb(read(cif("_cell.angle_beta 90.000"))).unit_cell);

    // Quoted numbers are texts; equal errors merge into one record.
    auto q = read(cif("_cell.length_a '50.0'\n_cell.length_b 6.1(2)"));
    ASSERT_FALSE(read_ok(q));
    ASSERT_EQ(messages(q), std::vector<std::string>{"Not a number|"});
    ASSERT_EQ(errors(q)[0].contexts.size(), 2u);
    EXPECT_EQ(errors(q)[0].contexts[0].text, "cell.length_a");
    EXPECT_EQ(errors(q)[0].contexts[1].text, "cell.length_b");

    // A cell that cannot be one is dropped with a warning; the atoms still read.
    auto bad = read(cif("_cell.length_a 10\n_cell.angle_gamma 400\n_cell.length_c 1e999"));
    EXPECT_FALSE(pdb(bad).unit_cell);
    EXPECT_EQ(messages(bad),
              (std::vector<std::string>{
                  "Invalid UnitCell|The new c value of this UnitCell is not finite. Value: inf",
                  "Invalid UnitCell|The new gamma value of this UnitCell is out of bounds [0, "
                  "360). Value: 400.0"}));
    EXPECT_EQ(errors(bad)[0].level, ErrorLevel::LooseWarning);
}

TEST(MmcifReader, SpaceGroupByNumber) {
    // Both items give 19, so no warning is raised.
    auto r = read(cif("_symmetry.Int_Tables_number 19\n_space_group.IT_number 19"));
    EXPECT_EQ(pdb(r).symmetry->index, 19u);
    EXPECT_TRUE(errors(r).empty());

    // When the two numbers disagree, the `_symmetry` value 19 is kept and a GeneralWarning is
    // raised. Strict mode fails on it, but Medium still passes.
    auto mismatch = read(cif("_symmetry.Int_Tables_number 19\n_space_group.IT_number 4"));
    EXPECT_EQ(pdb(mismatch).symmetry->index, 19u);
    ASSERT_EQ(errors(mismatch).size(), 1u);
    EXPECT_EQ(errors(mismatch)[0].level, ErrorLevel::GeneralWarning);
    EXPECT_EQ(errors(mismatch)[0].short_description, "Space group does not match");
    ReadOptions strict = ReadOptions::python_defaults(Format::Mmcif);
    strict.level = StrictnessLevel::Strict;
    EXPECT_FALSE(read_ok(read(cif("_symmetry.Int_Tables_number 19\n_space_group.IT_number 4"), strict)));
    ReadOptions medium = strict;
    medium.level = StrictnessLevel::Medium;
    EXPECT_TRUE(read_ok(read(cif("_symmetry.Int_Tables_number 19\n_space_group.IT_number 4"), medium)));

    // 231 followed by '?' leaves no symmetry and no warning. The next read shows that 231 next to
    // a space_group IT_number of 19 gives 19.
    auto unknown = read(cif("_symmetry.Int_Tables_number 231\n_symmetry.Int_Tables_number ?"));
    EXPECT_FALSE(pdb(unknown).symmetry);
    EXPECT_TRUE(errors(unknown).empty());
    EXPECT_EQ(pdb(read(cif("_symmetry.Int_Tables_number 231\n_space_group.IT_number 19"))).symmetry->index,
              19u);
    // A negative space-group number is rejected as not an unsigned integer.
    EXPECT_EQ(messages(read(cif("_symmetry.Int_Tables_number -3"))),
              std::vector<std::string>{"Not an unsigned integer|"});
}

TEST(MmcifReader, ScaleAndOrigx) {
    // Matrix indices are one-based: [2][3] fills rows[1][2], and vector[1] fills the translation
    // in rows[0][3]. The text item Cartn_transform_axes is ignored, and an origx of '?' leaves the
    // identity.
    auto r = read(cif("_atom_sites.fract_transf_matrix[2][3] 0.5\n"
                      "_atom_sites.fract_transf_vector[1] 2.0\n"
                      "_atom_sites.Cartn_transform_axes 'a parallel to x'\n"
                      "_database_PDB_matrix.origx[1][1] ?"));
    TransformationMatrix scale = TransformationMatrix::identity();
    scale.rows[1][2] = 0.5;
    scale.rows[0][3] = 2.0;
    EXPECT_EQ(*pdb(r).scale, scale);
    EXPECT_EQ(*pdb(r).origx, TransformationMatrix::identity());
    EXPECT_TRUE(errors(r).empty());

    // Cartn_transf maps fractional to Cartesian: the scale is its inverse, and fract_transf
    // wins where both are given.
    const std::string cartn = "_atom_sites.Cartn_transf_matrix[2][3] 0.5\n"
                              "_atom_sites.Cartn_transf_vector[1] 2.0\n";
    // Inverting the identity with 0.5 at [1][2] and a translation of 2.0 gives -0.5 and -2.0. x' =
    // x + 2 becomes x = x' - 2, and y' = y + 0.5 z becomes y = y' - 0.5 z.
    TransformationMatrix inverse = TransformationMatrix::identity();
    inverse.rows[1][2] = -0.5;
    inverse.rows[0][3] = -2.0;
    EXPECT_EQ(*pdb(read(cif(cartn))).scale, inverse);
    // With both given, the result is the identity plus only the fract_transf vector, so no
    // Cartn_transf value is mixed in.
    EXPECT_EQ(*pdb(read(cif(cartn + "_atom_sites.fract_transf_vector[1] 2.0"))).scale,
              [] {
                  TransformationMatrix m = TransformationMatrix::identity();
                  m.rows[0][3] = 2.0;
                  return m;
              }());
    // A singular matrix has no inverse, and gives no scale.
    auto singular = read(cif("_atom_sites.Cartn_transf_matrix[3][3] 0"));
    EXPECT_FALSE(pdb(singular).scale);
    EXPECT_TRUE(errors(singular).empty());

    // A text item of the category makes no matrix.
    EXPECT_FALSE(pdb(read(cif("_atom_sites.Cartn_transform_axes 'a parallel to x'"))).scale);

    // A missing index, index 0, index 4 and a non-numeric index all give the same error message.
    for (const char* item : {"_atom_sites.Cartn_transf_matrix 1.0",
                             "_database_PDB_matrix.origx[0][1] 1.0",
                             "_database_PDB_matrix.origx[4][1] 1.0",
                             "_database_PDB_matrix.origx_vector[x] 1.0"}) {
        EXPECT_EQ(messages(read(cif(item))),
                  std::vector<std::string>{
                      "Matrix item definition incorrect|There are no indices into the matrix. For "
                      "example this is a valid name: `_database_PDB_matrix.origx[1][1]`"})
            << item;
    }
}

TEST(MmcifReader, NcsOperators) {
    // Three id items give three operators. The vector after the repeated id 1 lands on the first
    // operator, the second is marked generate, and the third stays the identity. The details text
    // is ignored.
    auto r = read(cif("_structs_ncs_oper.id 1\n_structs_ncs_oper.code given\n"
                      "_structs_ncs_oper.matrix[1][1] 0.5\n_structs_ncs_oper.id 2\n"
                      "_structs_ncs_oper.code generate\n_structs_ncs_oper.id 1\n"
                      "_structs_ncs_oper.vector[3] 7\n_structs_ncs_oper.details 'x'"));
    const auto& ops = pdb(r).mtrix;
    ASSERT_EQ(ops.size(), 3u);
    EXPECT_EQ(ops[0].serial_number, 1u);
    EXPECT_TRUE(ops[0].given);
    EXPECT_EQ(ops[0].transformation.rows[0][0], 0.5);
    EXPECT_EQ(ops[0].transformation.rows[2][3], 7.0) << "the later id 1 goes back to the first";
    EXPECT_FALSE(ops[1].given);
    EXPECT_EQ(ops[2].transformation, TransformationMatrix::identity());

    // Items of the `_struct_ncs_oper` category fill no operator; only `_structs_ncs_oper` is read
    // here.
    EXPECT_TRUE(pdb(read(cif("_struct_ncs_oper.id 1\n_struct_ncs_oper.matrix[1][1] 0.5"))).mtrix.empty());

    // Each item set fails the read with exactly one error: a matrix before any id, a code outside
    // generate/given, a missing code, a missing id, or a quoted id.
    const std::pair<const char*, const char*> failures[] = {
        {"_structs_ncs_oper.matrix[1][1] 0.5",
         "MtriX matrix given without ID|The MtriX ID (`_struct_ncs_oper.id`) should be given "
         "before any matrix information is given."},
        {"_structs_ncs_oper.id 1\n_structs_ncs_oper.code 1",
         "MtriX code invalid|Only the values 'generate' and 'given' are valid for "
         "`_struct_ncs_oper.code`."},
        {"_structs_ncs_oper.id 1\n_structs_ncs_oper.code ?",
         "MtriX code invalid|The value for `_struct_ncs_oper.code` should be a textual value."},
        {"_structs_ncs_oper.id ?",
         "MtriX with missing ID|If a MtriX id is given it should be a number not a missing value."},
        {"_structs_ncs_oper.id '1'", "Not a number|"},
    };
    for (const auto& [items, message] : failures) {
        auto f = read(cif(items));
        EXPECT_FALSE(read_ok(f)) << items;
        EXPECT_EQ(messages(f), std::vector<std::string>{message}) << items;
    }
}

TEST(MmcifReader, SaveFramesAndOtherLoopsAreIgnored) {
    // Everything inside the save frame is ignored, including an invalid cell length and an
    // atom_site loop, as is the loop of another category. Only the two main atoms are read.
    auto r = read(cif("save_frame\n_cell.length_a x\nloop_\n_atom_site.group_PDB\nATOM\nsave_\n"
                      "loop_\n_other.a\n_other.b\n1 2"));
    EXPECT_FALSE(pdb(r).unit_cell);
    EXPECT_EQ(atoms(pdb(r).models.at(0)).size(), 2u);
}

// ---------------------------------------------------------------------------------------
// Whole reads

TEST(MmcifReader, FailuresOfTheWholeRead) {
    // A block with no atom rows fails with "No Atoms". So does a loop with just id and type_symbol
    // columns. Unterminated quotes and text fields fail in the lexer. Each of the three raw byte
    // values inside a quoted string fails with the same buffer message.
    const std::pair<std::string, const char*> cases[] = {
        {"data_x\n", "No Atoms|No Atoms in the given PDB struct while validating."},
        {"data_x\nloop_\n_atom_site.id\n_atom_site.type_symbol\n1 C",
         "No Atoms|No Atoms in the given PDB struct while validating."},
        {"_cell.length_a 1", "Data Block not opened|The data block should be opened with \"data_\"."},
        {"data_x\n_a 'unterminated\n", "No valid Value|A Data Item should contain a value or a loop."},
        {"data_x\n_a\n;text field without end\n", "No valid Value|A Data Item should contain a value or a loop."},
        {std::string("data_x\n_a '\xFF'"),
         "Buffer could not be read|The buffer provided to `open_raw` could not be read to end."},
        {std::string("data_x\n_a '\xED\xA0\x80'"),
         "Buffer could not be read|The buffer provided to `open_raw` could not be read to end."},
        {std::string("data_x\n_a '\xC3'"),
         "Buffer could not be read|The buffer provided to `open_raw` could not be read to end."},
    };
    for (const auto& [text, message] : cases) {
        auto r = read(text);
        EXPECT_FALSE(read_ok(r)) << text;
        EXPECT_EQ(messages(r), std::vector<std::string>{message}) << text;
    }
    // A loop whose rows do not fill up fails the read, whatever was read before it.
    auto shifted = read(cif("", std::string(kTwoAtoms) + "ATOM 3 C C . MET A 1 ? 1 2 3 1 1 1 A\n"));
    ASSERT_EQ(errors(shifted).size(), 1u);
    EXPECT_EQ(errors(shifted)[0].short_description, "Loop has incorrect number of data items");
}

TEST(MmcifReader, UnknownElementAndName) {
    // A type of '?' with name CA gives element 20 from the name. A '.' type with a '?' name gives
    // an empty name and element 0. The HETATM row with type Fe gives element 26 and is marked
    // hetero.
    auto r = read(cif("", "ATOM 1 ? CA . ALA A 1 ? 1 2 3 1 1 1 A 1\n"
                          "ATOM 2 . ? . ALA A 1 ? 1 2 3 1 1 1 A 1\n"
                          "HETATM 3 Fe FE . HEM A 2 ? 1 2 3 1 1 2 A 1\n"));
    auto a = atoms(pdb(r).models.at(0));
    ASSERT_EQ(a.size(), 3u);
    EXPECT_EQ(a[0]->element, 20) << "no element text: inferred from the name";
    EXPECT_EQ(a[1]->name, "");
    EXPECT_EQ(a[1]->element, 0);
    EXPECT_EQ(a[2]->element, 26);
    EXPECT_TRUE(a[2]->hetero);
}

// ---------------------------------------------------------------------------------------
// The atom site loop

TEST(MmcifAtomSite, MissingColumns) {
    // Missing id and type_symbol columns give one InvalidatingError, with one context per missing
    // column in header order, followed by "No Atoms".
    auto r = read("data_x\nloop_\n_atom_site.group_PDB\n_atom_site.label_atom_id\n"
                  "_atom_site.label_comp_id\n_atom_site.label_asym_id\n_atom_site.label_seq_id\n"
                  "ATOM N ALA A 1\n");
    ASSERT_FALSE(read_ok(r));
    const auto& e = errors(r);
    ASSERT_EQ(e.size(), 2u);
    EXPECT_EQ(e[0].short_description, "Missing column in coordinate atoms data loop");
    EXPECT_EQ(e[0].level, ErrorLevel::InvalidatingError);
    ASSERT_EQ(e[0].contexts.size(), 2u);
    EXPECT_EQ(e[0].contexts[0].text, "atom_site.id");
    EXPECT_EQ(e[0].contexts[1].text, "atom_site.type_symbol");
    EXPECT_EQ(e[1].short_description, "No Atoms");
}

TEST(MmcifAtomSite, ModelOrderAndFirstModel) {
    // Rows alternate between models 2, 1 and 2. Models are kept in first-seen order, so model 2
    // comes first with two atoms.
    const std::string rows = "ATOM 1 N N . ALA A 1 ? 1 2 3 1 1 1 A 2\n"
                             "ATOM 2 N N . ALA A 1 ? 1 2 3 1 1 1 A 1\n"
                             "ATOM 3 C CA . ALA A 1 ? 1 2 3 1 1 1 A 2\n";
    auto all = read(cif("", rows));
    const auto& models = pdb(all).models;
    ASSERT_EQ(models.size(), 2u);
    EXPECT_EQ(models[0].serial_number, 2u);
    EXPECT_EQ(models[1].serial_number, 1u);
    EXPECT_EQ(atoms(models[0]).size(), 2u);
    // Atom serial numbers count from 0 within each model. The id keeps the loop's text, here "3".
    EXPECT_EQ(atoms(models[0])[1]->serial_number, 1u);
    EXPECT_EQ(atoms(models[1])[0]->serial_number, 0u);
    EXPECT_EQ(atoms(models[0])[1]->id, "3");

    ReadOptions o = ReadOptions::python_defaults(Format::Mmcif);
    // With `only_first_model`, reading stops at the second row because it belongs to another
    // model, so model 2 keeps one atom.
    o.only_first_model = true;
    auto first = read(cif("", rows), o);
    ASSERT_EQ(pdb(first).models.size(), 1u);
    EXPECT_EQ(atoms(pdb(first).models[0]).size(), 1u) << "reading stops at the first other model";

    // Hydrogens dropped before the model is fixed.
    o.discard_hydrogens = true;
    // Only two of the three model-1 rows survive. The model-3 row is dropped and creates no model,
    // leaving model 1 alone.
    auto h = read(cif("", "ATOM 1 H H . ALA A 1 ? 1 2 3 1 1 1 A 3\n"
                          "ATOM 2 h H2 . ALA A 1 ? 1 2 3 1 1 1 A 1\n"
                          "ATOM 3 D D . ALA A 1 ? 1 2 3 1 1 1 A 1\n"
                          "ATOM 4 H H3 . ALA A 1 ? 1 2 3 1 1 1 A 1\n"),
                  o);
    ASSERT_EQ(pdb(h).models.size(), 1u);
    EXPECT_EQ(pdb(h).models[0].serial_number, 1u);
    EXPECT_EQ(atoms(pdb(h).models[0]).size(), 2u);

    // With no model, occupancy, B-factor or coordinate columns, the atom gets model 1, occupancy
    // 1, B-factor 1 and x 0.
    auto no_model = read("data_x\nloop_\n_atom_site.group_PDB\n_atom_site.id\n_atom_site.type_symbol\n"
                         "_atom_site.label_atom_id\n_atom_site.label_comp_id\n"
                         "_atom_site.label_asym_id\n_atom_site.label_seq_id\nATOM 1 N N ALA A 1\n");
    EXPECT_EQ(pdb(no_model).models.at(0).serial_number, 1u);
    const Atom* a = atoms(pdb(no_model).models[0])[0];
    EXPECT_EQ(a->occupancy, 1.0);
    EXPECT_EQ(a->b_factor, 1.0);
    EXPECT_EQ(a->x, 0.0);
}

TEST(MmcifAtomSite, ChainAndResidueNumbering) {
    // In row 1, '?' and '.' in the auth columns fall back to label chain B and label number 5.
    // Rows 2 to 4 use auth chain X, residue 7. Insertion codes 'a' and 'A' land in one residue
    // stored as "A". 9007199254740993 is 2^53 + 1, kept exactly. The HOH row with auth chain B
    // joins chain B.
    auto r = read(cif("", "ATOM 1 N N . ALA B 5 ? 1 2 3 1 1 . ? 1\n"
                          "ATOM 2 N N . ALA A 1 ? 1 2 3 1 1 7 X 1\n"
                          "ATOM 3 N N . GLY A 1 a 1 2 3 1 1 7 X 1\n"
                          "ATOM 4 C CA . GLY A 1 A 1 2 3 1 1 7 X 1\n"
                          "ATOM 5 N N . ALA B 6 ? 1 2 3 1 ? 9007199254740993 ? 1\n"
                          "HETATM 6 O O . HOH A 2 ? 1 2 3 1 ? 8 B 1\n"));
    const Model& m = pdb(r).models.at(0);
    ASSERT_EQ(m.chains.size(), 2u);
    EXPECT_EQ(m.chains[0].id, "B");
    ASSERT_EQ(m.chains[0].residues.size(), 3u);
    EXPECT_EQ(m.chains[0].residues[0].serial_number, 5);
    EXPECT_EQ(m.chains[0].residues[1].serial_number, 9007199254740993) << "exact beyond 2^53";
    EXPECT_EQ(m.chains[0].residues[2].serial_number, 8) << "water back into chain B";
    EXPECT_EQ(m.chains[0].residues[2].conformers[0].name, "HOH");
    EXPECT_EQ(m.chains[1].id, "X");
    ASSERT_EQ(m.chains[1].residues.size(), 2u);
    EXPECT_EQ(*m.chains[1].residues[1].insertion_code, "A");
    EXPECT_EQ(m.chains[1].residues[1].conformers[0].atoms.size(), 2u);

    // Without any sequence number a row takes the number of residues read so far.
    auto n = read("data_x\nloop_\n_atom_site.group_PDB\n_atom_site.id\n_atom_site.type_symbol\n"
                  "_atom_site.label_atom_id\n_atom_site.label_comp_id\n_atom_site.label_asym_id\n"
                  "_atom_site.label_seq_id\n"
                  "ATOM 1 N N ALA A 0\nATOM 2 N N GLY A 1\nHETATM 3 O O HOH A .\n"
                  "HETATM 4 O O HOH A ?\nHETATM 5 O O HOH A 3\n");
    const auto& rs = pdb(n).models.at(0).chains.at(0).residues;
    ASSERT_EQ(rs.size(), 4u);
    EXPECT_EQ(rs[2].serial_number, 2);
    EXPECT_EQ(rs[3].serial_number, 3);
    EXPECT_EQ(rs[3].conformers[0].atoms.size(), 2u);
}

TEST(MmcifAtomSite, ManyResiduesFindTheirEarlierOnes) {
    // Beyond the backward scan the residue index must still find residue 1 again.
    std::string rows;
    // A hundred ALA residues numbered 1 to 100, then two HOH rows numbered 1 and 50 that must
    // rejoin existing residues.
    for (int i = 1; i <= 100; ++i)
        rows += "ATOM " + std::to_string(i) + " C CA . ALA A 1 ? 1 2 3 1 1 " + std::to_string(i) + " A 1\n";
    rows += "HETATM 101 O O . HOH A 1 ? 1 2 3 1 1 1 A 1\n";
    rows += "HETATM 102 O O . HOH A 1 ? 1 2 3 1 1 50 A 1\n";
    auto r = read(cif("", rows));
    const auto& rs = pdb(r).models.at(0).chains.at(0).residues;
    ASSERT_EQ(rs.size(), 100u);
    // The unlabelled HOH conformer is folded into the ALA one at the end of the read.
    EXPECT_EQ(rs[0].conformers.at(0).atoms.size(), 2u);
    EXPECT_EQ(rs[49].conformers.at(0).atoms.size(), 2u);
    // Residue 51, untouched by the HOH rows, keeps its single atom.
    EXPECT_EQ(rs[50].conformers.at(0).atoms.size(), 1u);
}

TEST(MmcifAtomSite, DuplicateIds) {
    // Three ids repeat: 1, 99999999999, and 'x' against ' x ', so the padded quoted id counts as
    // equal. All six atoms are kept, with one LooseWarning.
    auto r = read(cif("", "ATOM 1 N N . ALA A 1 ? 1 2 3 1 1 1 A 1\nATOM 1 C CA . ALA A 1 ? 1 2 3 1 1 1 A 1\n"
                          "ATOM 'x' C C . ALA A 1 ? 1 2 3 1 1 1 A 1\nATOM ' x ' O O . ALA A 1 ? 1 2 3 1 1 1 A 1\n"
                          "ATOM 99999999999 O OXT . ALA A 1 ? 1 2 3 1 1 1 A 1\n"
                          "ATOM 99999999999 O O2 . ALA A 1 ? 1 2 3 1 1 1 A 1\n"));
    EXPECT_EQ(atoms(pdb(r).models.at(0)).size(), 6u);
    ASSERT_EQ(errors(r).size(), 1u);
    EXPECT_EQ(errors(r)[0].level, ErrorLevel::LooseWarning);
    EXPECT_EQ(messages(r)[0], "Duplicated atom IDs|3 atom IDs occurred more than once");
}

TEST(MmcifAtomSite, Anisotropic) {
    std::string head = "data_x\nloop_\n_atom_site.group_PDB\n_atom_site.id\n_atom_site.type_symbol\n"
                       "_atom_site.label_atom_id\n_atom_site.label_comp_id\n_atom_site.label_asym_id\n"
                       "_atom_site.label_seq_id\n";
    // Each two-digit index string becomes one aniso_U[i][j] column name.
    const char* idx[] = {"11", "12", "13", "21", "22", "23", "31", "32", "33"};
    std::string nine = head, eight = head;
    for (int k = 0; k < 9; ++k) {
        std::string col = "_atom_site.aniso_U[" + std::string(1, idx[k][0]) + "][" +
                          std::string(1, idx[k][1]) + "]\n";
        nine += col;
        if (k < 8) eight += col;
    }
    // The values 1 to 9 fill the tensor row by row, so [1][2], which is U23, is 6.
    auto full = read(nine + "ATOM 1 C CA ALA A 1 1 2 3 4 5 6 7 8 9\n");
    const Atom* a = atoms(pdb(full).models.at(0))[0];
    ASSERT_TRUE(a->anisotropic_temperature_factors);
    EXPECT_EQ((*a->anisotropic_temperature_factors)[1][2], 6.0);

    // Only eight aniso columns are given. The first row has numbers and the second has only '?'.
    // The StrictWarning fails the read under these defaults, naming just row 0.
    auto part = read(eight + "ATOM 1 C CA ALA A 1 1 2 3 4 5 6 7 8\nATOM 2 C CB ALA A 1 ? ? ? ? ? ? ? ?\n");
    ASSERT_FALSE(read_ok(part));
    ASSERT_EQ(errors(part).size(), 1u);
    EXPECT_EQ(errors(part)[0].level, ErrorLevel::StrictWarning);
    EXPECT_EQ(errors(part)[0].short_description, "Atom aniso U definition incomplete");
    ASSERT_EQ(errors(part)[0].contexts.size(), 1u) << "only the row with numbers";
    EXPECT_EQ(errors(part)[0].contexts[0].text, "Main atomic data loop row: 0");
}

TEST(MmcifAtomSite, RowErrors) {
    // Each bad row is appended after the two good atoms, so its context is row 2, counting from
    // zero. Note the cases where the lowercase "hetatm" is rejected, and where an infinite
    // coordinate or a tab in the name gives the atom-definition error.
    const std::pair<const char*, const char*> cases[] = {
        {"ATOM 3 N N . ALA A 1 ? '1.0' 2 3 1 1 1 A 1",
         "Not a number|The 'atom_site.Cartn_x' column should contain a number."},
        {"ATOM 3 N N . ALA A 1 ? 1 2 3 1 1 1.5 A 1",
         "Not an integer|The 'atom_site.auth_seq_id' column should a singed integer."},
        {"ATOM 3 N N . ALA A 1 ? 1 2 3 1 1 99999999999999999999 A 1",
         "Not an integer|The 'atom_site.auth_seq_id' column should a singed integer."},
        {"ATOM 3 N N . ALA A 1 ? 1 2 3 1 1 1 A -1",
         "Not an unsigned integer|The 'atom_site.pdbx_PDB_model_num' column should contain an "
         "unsigned integer."},
        {"hetatm 3 N N . ALA A 1 ? 1 2 3 1 1 1 A 1", "Atom type not correct|The atom type should be ATOM or HETATM"},
        {"ATOM 3 N N . ALA A 1 ? 1e999 2 3 1 1 1 A 1",
         "Atom definition incorrect|The atom name and element should only contain valid characters."},
        {"ATOM 3 N 'N\tA' . ALA A 1 ? 1 2 3 1 1 1 A 1",
         "Atom definition incorrect|The atom name and element should only contain valid characters."},
        {"ATOM ? N N . ALA A 1 ? 1 2 3 1 1 1 A 1",
         "Atom ID should be provided|The 'atom_site.id' column should contain a value for every atom."},
        {"ATOM 3 N N . . A 1 ? 1 2 3 1 1 1 A 1",
         "Residue name should be provided|The 'atom_site.label_comp_id' column should contain a "
         "value for every atom."},
        {"ATOM 3 N N . ALA A 1 ? 1 2 3 1 1 1 ' ' 1",
         "Invalid characters in chain creation|The chain identifier should consist of printable "
         "ASCII characters and not be blank."},
        {"ATOM 3 N N . '\xC3\x85' A 1 ? 1 2 3 1 1 1 A 1",
         "Invalid Conformer ID|The residue name should consist of printable ASCII characters and "
         "not be blank."},
        {"ATOM 3 N N . ALA A 1 '\t' 1 2 3 1 1 1 A 1",
         "Invalid chars in Residue creation|The insertion code should consist of printable ASCII "
         "characters."},
    };
    for (const auto& [row, message] : cases) {
        auto r = read(cif("", std::string(kTwoAtoms) + row + "\n"));
        ASSERT_FALSE(read_ok(r)) << row;
        EXPECT_EQ(messages(r), std::vector<std::string>{message}) << row;
        EXPECT_EQ(errors(r)[0].level, ErrorLevel::InvalidatingError) << row;
        EXPECT_EQ(errors(r)[0].contexts.at(0).text, "Main atomic data loop row: 2") << row;
    }
    // Equal errors merge.
    auto r = read(cif("", "ATOM 1 N N . ALA A 1 ? x 2 3 1 1 1 A 1\n"
                          "ATOM 2 N N . ALA A 1 ? 1 2 1e999 1 1 1 A 1\n"
                          "ATOM 3 N N . ALA A 1 ? y 2 3 1 1 1 A 1\n"));
    ASSERT_EQ(errors(r).size(), 2u);
    EXPECT_EQ(errors(r)[0].contexts.size(), 2u);
}

TEST(MmcifAtomSite, AlternativeLocationsAreMerged) {
    // A second alternative location 'b' joins conformer B. The N atom with no alternative location
    // is copied into B as its third atom, where its occupancy reads 1/3.
    auto r = read(cif("", "ATOM 1 N N . SER A 1 ? 1 2 3 1.0 1 1 A 1\n"
                          "ATOM 2 C CA A SER A 1 ? 1 2 3 0.5 1 1 A 1\n"
                          "ATOM 3 C CA B SER A 1 ? 1 2 3 0.5 1 1 A 1\n"
                          "ATOM 4 C CB b SER A 1 ? 1 2 3 0.5 1 1 A 1\n"));
    const Residue& res = pdb(r).models.at(0).chains.at(0).residues.at(0);
    ASSERT_EQ(res.conformers.size(), 2u);
    EXPECT_EQ(*res.conformers[0].alternative_location, "A");
    EXPECT_EQ(*res.conformers[1].alternative_location, "B");
    ASSERT_EQ(res.conformers[1].atoms.size(), 3u);
    EXPECT_EQ(res.conformers[1].atoms[2].name, "N");
    EXPECT_DOUBLE_EQ(res.conformers[1].atoms[2].occupancy, 1.0 / 3.0);
}

TEST(MmcifReader, ParseOfALexedBlockMatchesTheDirectRead) {
    // Lexing the text and then calling `parse_mmcif` must give the same cell, operators and atom
    // count as reading it directly.
    const std::string text = cif("_cell.length_a 10\n_structs_ncs_oper.id 2", std::string(kTwoAtoms) +
                                 "HETATM 3 O O . HOH A 2 ? 1 2 3 1 1 2 A 1\n");
    auto block = mmcif::lex_mmcif(text);
    auto a = mmcif::parse_mmcif(std::get<mmcif::DataBlock>(block), ReadOptions::python_defaults(Format::Mmcif));
    auto b = read(text);
    EXPECT_EQ(pdb(a).unit_cell, pdb(b).unit_cell);
    EXPECT_EQ(pdb(a).mtrix, pdb(b).mtrix);
    EXPECT_EQ(atoms(pdb(a).models.at(0)).size(), 3u);
    EXPECT_EQ(atoms(pdb(b).models.at(0)).size(), 3u);
}

TEST(MmcifReader, OwnedTextGivesTheSameResultAndErrorContexts) {
    // Large enough that pages of the text are given back while the loop is read.
    std::string rows;
    // Rows are added until the loop text reaches 12 MiB (12 << 20 bytes).
    for (int i = 1; rows.size() < (12u << 20); ++i)
        rows += "ATOM " + std::to_string(i) + " C CA . ALA A 1 ? 1.5 2.5 3.5 1 1 " +
                std::to_string(i) + " A 1\n";
    const std::string good = cif("_cell.length_a 10", rows);
    auto view = read(good);
    auto owned = read_mmcif_owned_text(good, ReadOptions::python_defaults(Format::Mmcif));
    const auto& a = pdb(view).models.at(0).chains.at(0).residues;
    const auto& b = pdb(owned).models.at(0).chains.at(0).residues;
    ASSERT_EQ(a.size(), b.size());
    // The owned-text read must match the view read in residue count, last residue number and
    // coordinates.
    EXPECT_EQ(b.back().serial_number, a.back().serial_number);
    EXPECT_EQ(b.back().conformers.at(0).atoms.at(0).x, 1.5);

    // The final four-value row breaks the loop count. The owned-text read must still report it,
    // with a short context that contains the bad row and no NUL bytes.
    const std::string bad = good + "ATOM 0 C CA\n";
    auto failed = read_mmcif_owned_text(bad, ReadOptions::python_defaults(Format::Mmcif));
    ASSERT_EQ(errors(failed).size(), 1u);
    const auto& e = errors(failed)[0];
    EXPECT_EQ(e.short_description, "Loop has incorrect number of data items");
    ASSERT_EQ(e.contexts.size(), 1u);
    // The context shows the end of the loop only, from intact text.
    const std::string& shown = e.contexts[0].text;
    EXPECT_LT(shown.size(), 200u);
    EXPECT_EQ(shown.find('\0'), std::string::npos);
    EXPECT_NE(shown.find("ATOM 0 C CA"), std::string::npos);
}
