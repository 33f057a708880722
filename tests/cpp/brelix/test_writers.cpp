/*
 * Tests the brelix PDB and mmCIF writers. The cases cover limit checks that block a save and leave
 * no file behind, the merging of a repeated limit finding, number and chain-letter text for mmCIF,
 * and layout checks for entries a file could not keep apart. one_atom builds the smallest PDB from
 * an AtomSpec: one model, chain, residue, conformer and atom. with() returns the default spec
 * after one lambda edit, so each case varies a single field.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <cstdio>
#include <fstream>

#include "brelix/save.hpp"

using namespace brelix;

namespace {

struct AtomSpec {
    std::uint64_t serial = 1;
    std::string name = "CA";
    std::string res = "ALA";
    std::string chain = "A";
    std::int64_t resseq = 1;
    std::optional<std::string> icode;
    std::optional<std::string> alt;
    double x = 1, y = -2.5, z = 10, occ = 1, b = 20;
    std::int64_t charge = 0;
    std::string element = "C";
    bool hetero = false;
};

PDB one_atom(const AtomSpec& s) {
    auto atom = atom_new(s.hetero, s.serial, "0", s.name, s.element, s.charge, s.x, s.y, s.z,
                         s.occ, s.b);
    Conformer conf;
    conf.name = s.res;
    conf.alternative_location = s.alt;
    conf.atoms.push_back(std::move(*atom));
    Residue r;
    r.serial_number = s.resseq;
    r.insertion_code = s.icode;
    r.conformers.push_back(std::move(conf));
    Chain c;
    c.id = s.chain;
    c.residues.push_back(std::move(r));
    Model m;
    m.chains.push_back(std::move(c));
    PDB p;
    p.models.push_back(std::move(m));
    return p;
}



// Starts from the default AtomSpec, so the lambda only has to change the field under test.
AtomSpec with(std::function<void(AtomSpec&)> f) {
    AtomSpec s;
    f(s);
    return s;
}

}  // namespace

TEST(PdbWriter, BlockingLimitsRefuseWithoutTouchingTheFile) {
    std::string path = ::testing::TempDir() + "limits.pdb";
    // Removing any earlier file first lets the ifstream check below show that this save created
    // nothing.
    std::remove(path.c_str());
    auto errors = save_pdb(one_atom(with([](AtomSpec& s) { s.x = 10000; })), path);
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0].short_description, "Atom x position out of bounds");
    EXPECT_FALSE(std::ifstream(path).good());
    // Serial overflows are written (readers wrap them back).
    EXPECT_TRUE(save_pdb(one_atom(with([](AtomSpec& s) { s.serial = 100000; })), path).empty());
}

TEST(PdbWriter, MergedLimitFindings) {
    PDB p = one_atom(AtomSpec{});
    auto& chain = p.models[0].chains[0];
    // A five-character name breaks the three-character limit. Copying the residue twice raises the
    // same finding at three places, and check_pdb_limits merges these into one finding with three
    // contexts.
    chain.residues[0].conformers[0].name = "LONGN";
    chain.residues.push_back(chain.residues[0]);
    chain.residues.push_back(chain.residues[0]);
    auto findings = check_pdb_limits(p.models);
    ASSERT_EQ(findings.size(), 1u);
    EXPECT_EQ(findings[0].contexts.size(), 3u);
    EXPECT_EQ(findings[0].long_description,
              "Conformer (\"LONGN\", None) has a name which is too long, max 3 chars.");
}

TEST(MmcifWriter, NumberTexts) {
    EXPECT_EQ(mmcif_number_text(10), "10.0");
    EXPECT_EQ(mmcif_number_text(-2.5), "-2.5");
    EXPECT_EQ(mmcif_number_text(0.1), "0.1");
    // Values are rounded to six significant digits, and an integral result keeps ".0". So 1.234567
    // gives 1.23457, 1.000004 gives 1.0, and -0.000004 rounds to zero and loses its minus sign.
    EXPECT_EQ(mmcif_number_text(1.000004), "1.0");
    EXPECT_EQ(mmcif_number_text(-0.000004), "0.0");
    EXPECT_EQ(mmcif_number_text(1.234567), "1.23457");
    // asym_letters writes the index in base 26 with A as the zero digit, most significant first.
    // So 26 = 1·26 + 0 gives BA, 675 = 25·26 + 25 gives ZZ, and 676 = 1·26² gives BAA.
    EXPECT_EQ(asym_letters(0), "A");
    EXPECT_EQ(asym_letters(25), "Z");
    EXPECT_EQ(asym_letters(26), "BA");
    EXPECT_EQ(asym_letters(675), "ZZ");
    EXPECT_EQ(asym_letters(676), "BAA");
}

// What a file would join on reading back is refused before anything is written.
TEST(Saving, LayoutTheFileCannotHoldIsRefused) {
    // Collects the short descriptions in the order given, and checks on the way that every layout
    // finding is a strict warning.
    auto shorts = [](const diagnostics::ErrorList& l) {
        std::vector<std::string> out;
        for (const auto& e : l) {
            EXPECT_EQ(e.level, diagnostics::ErrorLevel::StrictWarning);
            out.push_back(e.short_description);
        }
        return out;
    };
    // Two chains A in one model, the second holding residue 1 twice.
    PDB p = one_atom({});
    Chain second = p.models[0].chains[0];
    second.residues.push_back(second.residues[0]);
    p.models[0].chains.push_back(second);
    EXPECT_EQ(shorts(check_layout(p.models, false)),
              (std::vector<std::string>{"Chain id repeated", "Residue repeated"}));
    // An insertion code tells residues apart, also out of order.
    PDB q = one_atom({});
    Residue r = q.models[0].chains[0].residues[0];
    r.insertion_code = "A";
    q.models[0].chains[0].residues.insert(q.models[0].chains[0].residues.begin(), r);
    // The insertion code separates the two residue-1 entries, so even with the second argument
    // true nothing is found.
    EXPECT_TRUE(check_layout(q.models, true).empty());
    // Two models with one serial: PDB keeps both, mmCIF would join them.
    q.models.push_back(q.models[0]);
    EXPECT_TRUE(check_layout(q.models, false).empty());
    // With the second argument true, repeated model serial numbers are reported; with false they
    // are not.
    EXPECT_EQ(shorts(check_layout(q.models, true)),
              (std::vector<std::string>{"Model serial number repeated"}));
    const std::string path = ::testing::TempDir() + "two_models.cif";
    std::remove(path.c_str());
    // Saving as mmCIF returns the finding and writes no file.
    EXPECT_FALSE(save_mmcif(q, path).empty());
    EXPECT_FALSE(std::ifstream(path).good());
}
