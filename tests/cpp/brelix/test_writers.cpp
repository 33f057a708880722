#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <fstream>
#include <sstream>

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

std::string slurp(const std::string& path) {
    std::ifstream in(path);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

std::string write_pdb_text(const PDB& p) {
    std::string path = ::testing::TempDir() + "writer_test.pdb";
    auto errors = save_pdb(p, path);
    EXPECT_TRUE(errors.empty()) << diagnostics::render_errors(errors);
    return slurp(path);
}

std::string first_line(const std::string& text, const std::string& prefix) {
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line))
        if (line.rfind(prefix, 0) == 0) return line;
    return {};
}

}  // namespace

TEST(PdbWriter, AtomLine) {
    AtomSpec s;
    std::string line = first_line(write_pdb_text(one_atom(s)), "ATOM");
    EXPECT_EQ(line,
              "ATOM  1     CA   ALA A1          1.000  -2.500  10.000  1.00 20.00          C ");
    EXPECT_EQ(line.size(), 78u);
}

struct LineCase {
    const char* label;
    AtomSpec spec;
    const char* expected;
};

class PdbWriterCases : public ::testing::TestWithParam<LineCase> {};

TEST_P(PdbWriterCases, Line) {
    const LineCase& c = GetParam();
    std::string text = write_pdb_text(one_atom(c.spec));
    EXPECT_EQ(first_line(text, c.spec.hetero ? "HETATM" : "ATOM"), c.expected) << c.label;
}

AtomSpec with(std::function<void(AtomSpec&)> f) {
    AtomSpec s;
    f(s);
    return s;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, PdbWriterCases,
    ::testing::Values(
        LineCase{"serial overflow", with([](AtomSpec& s) { s.serial = 100000; }),
                 "ATOM  0     CA   ALA A1          1.000  -2.500  10.000  1.00 20.00          C "},
        LineCase{"residue serial overflow", with([](AtomSpec& s) { s.resseq = 10000; }),
                 "ATOM  1     CA   ALA A0          1.000  -2.500  10.000  1.00 20.00          C "},
        LineCase{"negative residue serial", with([](AtomSpec& s) { s.resseq = -12; }),
                 "ATOM  1     CA   ALA A-12        1.000  -2.500  10.000  1.00 20.00          C "},
        LineCase{"charge", with([](AtomSpec& s) { s.charge = -2; }),
                 "ATOM  1     CA   ALA A1          1.000  -2.500  10.000  1.00 20.00          C 2-"},
        LineCase{"tiny negative", with([](AtomSpec& s) { s.x = -0.0001; }),
                 "ATOM  1     CA   ALA A1         -0.000  -2.500  10.000  1.00 20.00          C "},
        LineCase{"ligand code keeps its zero",
                 with([](AtomSpec& s) { s.res = "0G7"; s.hetero = true; }),
                 "HETATM1     CA   0G7 A1          1.000  -2.500  10.000  1.00 20.00          C "},
        LineCase{"altloc and icode", with([](AtomSpec& s) { s.alt = "B"; s.icode = "A"; }),
                 "ATOM  1     CA  BALA A1   A      1.000  -2.500  10.000  1.00 20.00          C "},
        LineCase{"no element", with([](AtomSpec& s) { s.element = ""; s.name = "1HB"; }),
                 "ATOM  1     1HB  ALA A1          1.000  -2.500  10.000  1.00 20.00            "}));

TEST(PdbWriter, AnisouRoundsRealFactors) {
    PDB p = one_atom(AtomSpec{});
    Mat3 u{};
    u[0][0] = 0.01;
    u[1][1] = 0.1234;     // 1233.9999999999998 before snapping
    u[2][2] = 0.0577;
    u[0][1] = u[1][0] = -0.00001;
    u[0][2] = u[2][0] = 0;
    u[1][2] = u[2][1] = 0.00019999;
    p.models[0].chains[0].residues[0].conformers[0].atoms[0].anisotropic_temperature_factors = u;
    std::string line = first_line(write_pdb_text(p), "ANISOU");
    EXPECT_EQ(line,
              "ANISOU1     CA   ALA A1         100   1234    577      0      0      1      C ");
}

TEST(PdbWriter, BlockingLimitsRefuseWithoutTouchingTheFile) {
    std::string path = ::testing::TempDir() + "limits.pdb";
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
    EXPECT_EQ(mmcif_number_text(1.000004), "1.0");
    EXPECT_EQ(mmcif_number_text(-0.000004), "0.0");
    EXPECT_EQ(mmcif_number_text(1.234567), "1.23457");
    EXPECT_EQ(asym_letters(0), "A");
    EXPECT_EQ(asym_letters(25), "Z");
    EXPECT_EQ(asym_letters(26), "BA");
    EXPECT_EQ(asym_letters(675), "ZZ");
    EXPECT_EQ(asym_letters(676), "BAA");
}
