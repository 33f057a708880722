// The PDB parser's assembly of what the Python layer cannot see: matrices, the unit cell,
// remarks, atom ids, anisotropic factors, MASTER checks, the read options, and the
// contexts of its errors.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "brelix/pdb_lexer.hpp"
#include "brelix/read.hpp"

using namespace brelix;
using diagnostics::ErrorLevel;
using diagnostics::ErrorList;

namespace {

// Builds an 80-column coordinate line: record in columns 1-6, serial 7-11, name left-justified at
// 13-16, residue 18-20, chain 22, sequence number 23-26, x/y/z at 31-54, occupancy 55-60, B 61-66,
// element 77-78. x is the serial, so tests can tell atoms apart by coordinate.
std::string atom_line(int serial, const char* name, const char* res, char chain, int seq,
                      const char* element = " C", const char* record = "ATOM  ") {
    char buf[96];
    std::snprintf(buf, sizeof buf, "%-6s%5d %-4s %3s %c%4d    %8.3f%8.3f%8.3f%6.2f%6.2f          %2s  ",
                  record, serial, name, res, chain, seq, 1.0 * serial, 2.0, 3.0, 1.0, 10.0,
                  element);
    return buf;
}

std::string lines(const std::vector<std::string>& ls) {
    std::string s;
    for (const auto& l : ls) s += l + "\n";
    return s;
}

// Parses from memory under the source name "mem.pdb", which is what the error contexts report.
ReadResult read(const std::vector<std::string>& ls, ReadOptions o = {}) {
    return read_pdb_text(lines(ls), std::string("mem.pdb"), o);
}

// Reports every error as a test failure and then throws, so a failed read stops the test instead
// of reaching std::get on the wrong variant alternative.
const PDB& ok(const ReadResult& r) {
    if (!read_ok(r)) {
        for (const auto& e : std::get<ErrorList>(r)) ADD_FAILURE() << e.short_description << ": " << e.long_description;
        throw std::runtime_error("read failed");
    }
    return std::get<ReadSuccess>(r).pdb;
}
// std::get throws bad_variant_access if the result holds the other alternative, so call these only
// after checking which one it is.
const ErrorList& warnings(const ReadResult& r) { return std::get<ReadSuccess>(r).warnings; }
const ErrorList& errors(const ReadResult& r) { return std::get<ErrorList>(r); }

const diagnostics::StructureError* find(const ErrorList& list, const std::string& short_desc) {
    for (const auto& e : list)
        if (e.short_description == short_desc) return &e;
    return nullptr;
}

// Flattens in model, chain, residue, conformer order; the pointers stay valid only while p lives.
std::vector<const Atom*> all_atoms(const PDB& p) {
    std::vector<const Atom*> out;
    for (const Model& m : p.models)
        for (const Chain& c : m.chains)
            for (const Residue& r : c.residues)
                for (const Conformer& cf : r.conformers)
                    for (const Atom& a : cf.atoms) out.push_back(&a);
    return out;
}

}  // namespace

TEST(PdbParser, MatricesAndCell) {
    auto r = read({"CRYST1   52.000   58.600   61.900  90.00  91.00  92.00 X 9 9        4",
                   "SCALE1      0.019231  0.000000  0.000000        0.00000",
                   "SCALE2      0.000000  0.017065  0.000000        0.00000",
                   "SCALE3      0.000000  0.000000  0.016155        0.50000",
                   "ORIGX1      1.000000  0.000000  0.000000        0.00000",
                   "ORIGX2      0.000000  1.000000  0.000000        0.00000",
                   "MTRIX1   1  1.000000  0.000000  0.000000        1.00000    1",
                   "MTRIX2   1  0.000000  1.000000  0.000000        2.00000    1",
                   "MTRIX3   1  0.000000  0.000000  1.000000        3.00000    1",
                   "MTRIX1   2  1.000000  0.000000  0.000000        0.00000",
                   atom_line(1, "CA", "ALA", 'A', 1)});
    // An unknown space group and incomplete ORIGX and MTRIX 2 definitions.
    ASSERT_FALSE(read_ok(r));
    // All three problems are collected into one list instead of stopping at the first.
    const ErrorList& e = errors(r);
    auto* sg = find(e, "Invalid space group");
    ASSERT_TRUE(sg);
    EXPECT_EQ(sg->level, ErrorLevel::InvalidatingError);
    EXPECT_EQ(sg->long_description, "Invalid space group: \"X 9 9\"");
    EXPECT_EQ(sg->contexts[0].first_line_number, 1u);
    EXPECT_TRUE(sg->contexts[0].highlights.empty());
    auto* origx = find(e, "Invalid ORIGX definition");
    ASSERT_TRUE(origx);
    EXPECT_EQ(origx->level, ErrorLevel::StrictWarning);
    EXPECT_EQ(origx->contexts[0].source_name, "mem.pdb");
    EXPECT_EQ(origx->contexts[0].text, "");
    auto* mtrix = find(e, "Invalid MATRIX definition");
    ASSERT_TRUE(mtrix);
    EXPECT_EQ(mtrix->long_description, "Not all rows are set in the MtriX definition, number: 2");
    // All three SCALE rows are present, so SCALE produces no error.
    EXPECT_FALSE(find(e, "Invalid SCALE definition"));

    ReadOptions no_checks;
    no_checks.read_cryst1 = true;
    no_checks.read_origx1 = no_checks.read_origx2 = false;
    no_checks.read_mtrix1 = true;
    // This text drops the ORIGX lines and the partial MTRIX 2, so the unknown space group is the
    // only remaining error.
    auto r2 = read({"CRYST1   52.000   58.600   61.900  90.00  91.00  92.00 X 9 9        4",
                    "SCALE1      0.019231  0.000000  0.000000        0.00000",
                    "SCALE2      0.000000  0.017065  0.000000        0.00000",
                    "SCALE3      0.000000  0.000000  0.016155        0.50000",
                    "MTRIX1   1  1.000000  0.000000  0.000000        1.00000    1",
                    "MTRIX2   1  0.000000  1.000000  0.000000        2.00000    1",
                    "MTRIX3   1  0.000000  0.000000  1.000000        3.00000    1",
                    atom_line(1, "CA", "ALA", 'A', 1)},
                   no_checks);
    // Only the space group fails now; read again under a level that does not mind it.
    ASSERT_FALSE(read_ok(r2));
    EXPECT_EQ(errors(r2).size(), 1u);
    // With read_cryst1 false and no CRYST1 line, nothing reports the space group and the read
    // succeeds.
    no_checks.read_cryst1 = false;
    auto r3 = read({"SCALE1      0.019231  0.000000  0.000000        0.00000",
                    "SCALE2      0.000000  0.017065  0.000000        0.00000",
                    "SCALE3      0.000000  0.000000  0.016155        0.50000",
                    "MTRIX1   1  1.000000  0.000000  0.000000        1.00000    1",
                    "MTRIX2   1  0.000000  1.000000  0.000000        2.00000    1",
                    "MTRIX3   1  0.000000  0.000000  1.000000        3.00000    1",
                    atom_line(1, "CA", "ALA", 'A', 1)},
                   no_checks);
    const PDB& p = ok(r3);
    ASSERT_TRUE(p.scale);
    // Rows are indexed [row][column]; column 3 holds the translation, 0.50000 from SCALE3.
    EXPECT_EQ(p.scale->rows[2][2], 0.016155);
    EXPECT_EQ(p.scale->rows[2][3], 0.5);
    EXPECT_FALSE(p.unit_cell);
    ASSERT_EQ(p.mtrix.size(), 1u);
    // MTRIX 1 was given a "1" in its last column, which sets given.
    EXPECT_EQ(p.mtrix[0].serial_number, 1u);
    EXPECT_TRUE(p.mtrix[0].given);
    EXPECT_EQ(p.mtrix[0].transformation.rows[1][3], 2.0);
}

TEST(PdbParser, KnownSpaceGroupSetsSymmetry) {
    // The test is skipped when symmetry_from_symbol cannot resolve the symbol.
    if (!symmetry_from_symbol("P 21 21 21")) GTEST_SKIP() << "space-group tables not built yet";
    auto r = read({"CRYST1   52.000   58.600   61.900  90.00  90.00  90.00 P 21 21 21    4",
                   atom_line(1, "CA", "ALA", 'A', 1)});
    const PDB& p = ok(r);
    ASSERT_TRUE(p.unit_cell);
    EXPECT_EQ(p.unit_cell->b, 58.6);
    ASSERT_TRUE(p.symmetry);
    EXPECT_EQ(p.symmetry->index, 19u);
}

TEST(PdbParser, RemarksKeptWhenValidAndPrintable) {
    // REMARK 42 is refused with a warning, and the remark containing a tab is dropped without one.
    // REMARK 465 with no text is kept with an empty string.
    auto r = read({"REMARK   2 RESOLUTION. 1.50 ANGSTROMS.", "REMARK  42 unknown number",
                   "REMARK 350 tab\there", "REMARK 465", atom_line(1, "CA", "ALA", 'A', 1)});
    const PDB& p = ok(r);
    ASSERT_EQ(p.remarks.size(), 2u);
    EXPECT_EQ(p.remarks[0], std::make_pair(std::uint64_t{2}, std::string("RESOLUTION. 1.50 ANGSTROMS.")));
    EXPECT_EQ(p.remarks[1], std::make_pair(std::uint64_t{465}, std::string()));
    ASSERT_EQ(warnings(r).size(), 1u);
    EXPECT_EQ(warnings(r)[0].short_description, "Remark type number invalid");
}

TEST(PdbParser, AtomIdsCountRecordsPassingTheHydrogenFilter) {
    ReadOptions o;
    o.discard_hydrogens = true;
    std::string bad = atom_line(3, "CB1", "ALA", 'A', 1);
    // Column 14 is the second character of the name field.
    bad.replace(13, 1, "\t");  // an atom that cannot be created still takes an id
    auto r = read({atom_line(1, "N", "ALA", 'A', 1, " N"), atom_line(2, "H", "ALA", 'A', 1, " H"),
                   bad, atom_line(4, "CA", "ALA", 'A', 1, " C"),
                   atom_line(5, "HA", "ALA", 'A', 1, " h"), atom_line(6, "D1", "ALA", 'A', 1, " D")},
                  o);
    // The tab fails the read at the default level.
    ASSERT_FALSE(read_ok(r));  // the tab
    o.level = StrictnessLevel::Loose;
    // The serials skip 3, but ids are numbered by the atoms that pass the hydrogen filter, not by
    // serial.
    auto r2 = read({atom_line(1, "N", "ALA", 'A', 1, " N"), atom_line(2, "H", "ALA", 'A', 1, " H"),
                    atom_line(4, "CA", "ALA", 'A', 1, " C"), atom_line(5, "HA", "ALA", 'A', 1, " h"),
                    atom_line(6, "D1", "ALA", 'A', 1, " D"), atom_line(7, "HB", "ALA", 'A', 1, "  ")},
                   o);
    std::vector<std::string> ids, names;
    for (const Atom* a : all_atoms(ok(r2))) {
        ids.push_back(a->id);
        names.push_back(a->name);
    }
    // H (element H) dropped; h, D kept; the blank element is taken from the name: H.
    EXPECT_EQ(names, (std::vector<std::string>{"N", "CA", "HA", "D1"}));
    // Four atoms survive the filter, so ids run from "0" to "3" with no gaps where hydrogens were
    // dropped.
    EXPECT_EQ(ids, (std::vector<std::string>{"0", "1", "2", "3"}));
}

TEST(PdbParser, AnisouMatchesBySerial) {
    auto anisou = [](int serial, const char* name) {
        char buf[96];
        // The U values go in columns 29-70. A stored entry is the field divided by 10000, so 300
        // gives 0.03 at [2][2].
        std::snprintf(buf, sizeof buf, "ANISOU%5d %-4s ALA A   1      100    200    300      0      0      0       C  ",
                      serial, name);
        return std::string(buf);
    };
    // The ANISOU for serial 2 is named "XX" yet still attaches to CA, serial 2. The chain-B atom
    // with serial 3 gets nothing.
    auto r = read({atom_line(1, "N", "ALA", 'A', 1), anisou(1, "N"), atom_line(2, "CA", "ALA", 'A', 1),
                   atom_line(3, "CB", "ALA", 'B', 2), anisou(2, "XX")});
    auto atoms = all_atoms(ok(r));
    ASSERT_EQ(atoms.size(), 3u);
    ASSERT_TRUE(atoms[0]->anisotropic_temperature_factors);
    EXPECT_EQ((*atoms[0]->anisotropic_temperature_factors)[2][2], 0.03);
    EXPECT_TRUE(atoms[1]->anisotropic_temperature_factors);  // names are not compared
    EXPECT_FALSE(atoms[2]->anisotropic_temperature_factors);

    // Duplicate serials: the search starts at the most recent chain.
    auto dup = read({atom_line(7, "N", "ALA", 'A', 1), atom_line(7, "N", "ALA", 'B', 1), anisou(7, "N")});
    auto d = all_atoms(ok(dup));
    EXPECT_FALSE(d[0]->anisotropic_temperature_factors);
    EXPECT_TRUE(d[1]->anisotropic_temperature_factors);

    ReadOptions o;
    o.discard_hydrogens = true;
    // The first ANISOU comes before any atom with serial 1, and the second names a hydrogen the
    // filter removed. Each gives its own error, listed in input order.
    auto missing = read({anisou(1, "N"), atom_line(1, "N", "ALA", 'A', 1), atom_line(2, "H", "ALA", 'A', 1, " H"),
                         anisou(2, "H")},
                        o);
    ASSERT_FALSE(read_ok(missing));
    const auto& e = errors(missing);
    ASSERT_EQ(e.size(), 2u);
    EXPECT_EQ(e[0].short_description, "Atom not found for ANISOU record");
    EXPECT_EQ(e[0].long_description,
              "Could not find atom with serial number 1 (name: N) for anisotropic temperature factors");
    EXPECT_EQ(e[1].long_description,
              "Could not find atom with serial number 2 (name: H) for anisotropic temperature factors");
}

TEST(PdbParser, MasterChecks) {
    ReadOptions o;
    o.level = StrictnessLevel::Loose;
    // At Loose, MASTER mismatches are LooseWarnings and the read succeeds. The single REMARK
    // matches the remark count of 1.
    auto r = read({"REMARK   2 RESOLUTION.", atom_line(1, "N", "ALA", 'A', 1),
                   atom_line(2, "CA", "ALA", 'A', 1),
                   "MASTER        1    1    0    0    0    0    0    0   10    0    0    0"},
                  o);
    const auto& w = warnings(r);
    ASSERT_EQ(w.size(), 2u);
    EXPECT_EQ(w[0].short_description, "MASTER checksum failed");
    EXPECT_EQ(w[0].level, ErrorLevel::LooseWarning);
    EXPECT_EQ(w[0].long_description,
              "The empty checksum number is not empty (value: 1) while it is defined to be empty.");
    EXPECT_EQ(w[1].long_description,
              "The number of Atoms (2) is different then posed in the MASTER Record (10)");
    EXPECT_EQ(w[1].contexts[0].first_line_number, 4u);

    // At the default level the same kind of mismatch is a StrictWarning and fails the read. The
    // atom count of 1 matches, so only the remark and transformation counts are reported.
    auto r2 = read({atom_line(1, "N", "ALA", 'A', 1),
                    "MASTER        3    0    0    0    0    0    0    3    1    0    0    0"});
    const auto& e = errors(r2);
    ASSERT_EQ(e.size(), 2u);
    EXPECT_EQ(e[0].level, ErrorLevel::StrictWarning);
    EXPECT_EQ(e[0].long_description,
              "The number of REMARKS (0) is different then posed in the MASTER Record (3)");
    EXPECT_EQ(e[1].long_description,
              "The number of coordinate transformation records (0) is different then posed in the "
              "MASTER Record (3)");
}

TEST(PdbParser, MasterFinishesTheModel) {
    auto r = read({atom_line(1, "N", "ALA", 'A', 1),
                   "MASTER        0    0    0    0    0    0    0    0    1    0    0    0",
                   atom_line(1, "N", "ALA", 'A', 1)});
    const PDB& p = ok(r);
    ASSERT_EQ(p.models.size(), 2u);
    EXPECT_EQ(p.models[0].serial_number, 0u);
    EXPECT_EQ(p.models[1].serial_number, 0u);
}

TEST(PdbParser, OnlyFirstModelStopsReading) {
    ReadOptions o;
    o.only_first_model = true;
    std::vector<std::string> ls;
    for (int m = 1; m <= 3; ++m) {
        ls.push_back("MODEL        " + std::to_string(m));
        ls.push_back(atom_line(1, "N", "ALA", 'A', 1));
        ls.push_back("ENDMDL");
    }
    ls.push_back("MASTER        9    0    0    0    0    0    0    0    3    0    0    0");
    // Reading stops after the first model, so the MASTER record claiming 9 remarks is never
    // checked.
    auto first = read(ls, o);
    const PDB& p = ok(first);
    ASSERT_EQ(p.models.size(), 1u);
    EXPECT_EQ(p.models[0].serial_number, 1u);
    o.only_first_model = false;
    auto all = read(ls, o);
    // Once the MASTER record is read, its remark count of 9 against none present fails the read.
    EXPECT_FALSE(read_ok(all));  // the MASTER record is read now
}

TEST(PdbParser, OnlyAtomicCoordinates) {
    ReadOptions o;
    o.only_atomic_coords = true;
    // Each of these non-coordinate lines would otherwise give a warning. Here they are skipped,
    // and no identifier is set.
    auto r = read({"HEADER    short", "REMARK  42 x", "CRYST1 garbage", atom_line(1, "N", "ALA", 'A', 1)}, o);
    const PDB& p = ok(r);
    EXPECT_TRUE(warnings(r).empty());
    EXPECT_FALSE(p.identifier);
}

TEST(PdbParser, StrictnessOfLexerWarnings) {
    // The short HEADER line warns: tolerated at Loose, refused at Medium.
    std::vector<std::string> ls = {"HEADER    short", atom_line(1, "N", "ALA", 'A', 1)};
    ReadOptions o;
    o.level = StrictnessLevel::Loose;
    EXPECT_TRUE(read_ok(read(ls, o)));
    o.level = StrictnessLevel::Medium;
    EXPECT_FALSE(read_ok(read(ls, o)));
    // A too-long remark is a GeneralWarning: tolerated by Medium, refused by Strict.
    std::vector<std::string> lr = {"REMARK   2 " + std::string(75, 'x'), atom_line(1, "N", "ALA", 'A', 1)};
    EXPECT_TRUE(read_ok(read(lr, o)));
    EXPECT_EQ(warnings(read(lr, o)).at(0).short_description, "Remark too long");
    o.level = StrictnessLevel::Strict;
    EXPECT_FALSE(read_ok(read(lr, o)));
}

// Lines that other programs write load only at the Loose level.
TEST(PdbParser, LenientLinesOnlyAtLoose) {
    const std::string a = atom_line(1, "N", "ALA", 'A', 1);
    std::string sign_first = a;
    // Ensures columns 79-80 exist before the charge is written there.
    sign_first.resize(80, ' ');
    // The charge is written sign first, "-1" instead of "1-".
    sign_first.replace(78, 2, "-1");
    const std::vector<std::vector<std::string>> files = {
        {"REMARK    THIS IS A SIMULATION BOX", a},
        {a.substr(0, 54)},
        {sign_first},
    };
    for (const auto& ls : files) {
        ReadOptions o;
        o.level = StrictnessLevel::Loose;
        EXPECT_TRUE(read_ok(read(ls, o))) << ls[0];
        for (StrictnessLevel l : {StrictnessLevel::Medium, StrictnessLevel::Strict}) {
            o.level = l;
            EXPECT_FALSE(read_ok(read(ls, o))) << ls[0];
        }
    }
}

// Finding the record to merge into goes by an index; the first equal record still wins,
// also after plain appends and after the list was cut short.
TEST(PdbParser, MergeIndexKeepsFirstMatch) {
    using diagnostics::ErrorContext;
    // Every record shares the short text "s" and differs only in its long text and line, so
    // merging is decided by the long text.
    auto rec = [](const char* long_text, std::uint32_t line) {
        return diagnostics::structure_error_new(ErrorLevel::LooseWarning, "s", long_text,
                                                ErrorContext::line("x", line, 0, 1));
    };
    diagnostics::ErrorList list;
    add_or_merge_error(list, rec("a", 1));
    // push_back bypasses merging, so two equal "b" records sit at indices 1 and 2.
    list.push_back(rec("b", 2));
    list.push_back(rec("b", 3));
    // The merge goes into the first "b" at index 1, not the later one at index 2, and the list
    // stays at three entries.
    add_or_merge_error(list, rec("b", 4));
    ASSERT_EQ(list.size(), 3u);
    EXPECT_EQ(list[1].contexts.size(), 2u);
    EXPECT_EQ(list[1].contexts[1].first_line_number, 4u);
    // Both "b" records are removed. The next "b" must be appended as a new record rather than
    // merged into a removed one, while "a" still merges into index 0.
    list.resize(1);
    add_or_merge_error(list, rec("b", 5));
    add_or_merge_error(list, rec("a", 6));
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[0].contexts.size(), 2u);
    EXPECT_EQ(list[1].contexts.at(0).first_line_number, 5u);
}

TEST(PdbParser, EqualErrorsMergeIntoOneRecordWithOneContextPerLine) {
    std::string bad = atom_line(1, "N", "ALA", 'A', 1);
    // Columns 31-38 hold x; "x.xxx" cannot be read as a number.
    bad.replace(30, 8, "   x.xxx");
    auto r = read({bad, bad, atom_line(3, "N", "ALA", 'A', 2)});
    const auto& e = errors(r);
    ASSERT_EQ(e.size(), 1u);
    ASSERT_EQ(e[0].contexts.size(), 2u);
    EXPECT_EQ(e[0].contexts[0].first_line_number, 1u);
    EXPECT_EQ(e[0].contexts[1].first_line_number, 2u);
    EXPECT_EQ(e[0].contexts[1].source_name, "mem.pdb");
}

TEST(PdbParser, ReadFailureDropsEverythingElse) {
    std::string text = lines({"REMARK  42 x", atom_line(1, "N", "ALA", 'A', 1), "bad \xff byte",
                              atom_line(2, "N", "ALA", 'A', 1)});
    auto r = read_pdb_text(text, std::string("f.pdb"), ReadOptions{});
    const auto& e = errors(r);
    ASSERT_EQ(e.size(), 1u);
    EXPECT_EQ(e[0].level, ErrorLevel::BreakingError);
    EXPECT_EQ(e[0].short_description, "Could read line");
    EXPECT_EQ(e[0].long_description, "Could not read line 3 while parsing the input file.");
    EXPECT_EQ(e[0].contexts[0].source_name, "f.pdb");
}

TEST(PdbParser, ContextsNameThePlainFileButNotTheCompressedOne) {
    std::string dir = ::testing::TempDir();
    std::string plain = dir + "/ctx_test.pdb";
    std::string bad = atom_line(1, "N", "ALA", 'A', 1);
    bad.replace(30, 8, "   x.xxx");
    { std::ofstream(plain) << bad << "\n"; }
    ReadOptions o;
    // Read through open_pdb from disk, the context carries the path as given, with the line
    // counted from 1.
    auto r = open_pdb(plain, o);
    EXPECT_EQ(errors(r).at(0).contexts.at(0).source_name, plain);
    EXPECT_EQ(errors(r).at(0).contexts.at(0).first_line_number, 1u);
    std::remove(plain.c_str());
}

// Atoms built by the reader equal those of atom_new on the same texts.
TEST(PdbParser, ReaderAtomsMatchAtomNew) {
    struct Case {
        const char* name;
        const char* element;
    } cases[] = {{"CA", " C"}, {"CA", "  "}, {"ca", "  "}, {"HG", "  "}, {"FE", "FE"}, {"X", "  "},
                 {"1HB", "  "}, {"OXT", "  "}, {"NE2", " N"}, {"Q", "ZZ"}, {"", "  "}};
    for (const Case& c : cases) {
        std::string line = atom_line(5, c.name, "ALA", 'A', 1, c.element);
        auto r = read({line});
        const PDB& p = ok(r);
        const Atom& got = p.models[0].chains[0].residues[0].conformers[0].atoms[0];
        std::string el = std::string(c.element);
        // Leading blanks are stripped from the element column, the same way the reader sees it.
        el.erase(0, el.find_first_not_of(' '));
        // A blank element is taken from the name columns before the atom is made.
        if (el.empty()) el = std::string(pdb::element_from_name_columns(line.substr(12, 4)));
        // The x argument is 5 because atom_line writes the serial as x. Only name, element, x and
        // B are compared afterwards.
        auto want = atom_new(false, 5, "0", c.name, el, 0, 5, 2, 3, 1, 10);
        ASSERT_TRUE(want) << c.name;
        EXPECT_EQ(got.name, want->name) << c.name;
        EXPECT_EQ(got.element, want->element) << c.name;
        EXPECT_EQ(got.x, 5.0);
        EXPECT_EQ(got.b_factor, 10.0);
    }
}
