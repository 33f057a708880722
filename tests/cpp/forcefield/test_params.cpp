/*
 * Checks the force-field parameter tables and the name helpers built on them. Inventory counts and
 * sample entries pin the embedded AMBER96 and CHARMM19/EEF1 sets. Small inline texts fed to
 * parse_ff_ini and the other parsers show which lines are kept, replaced or dropped. Further tests
 * cover number parsing, OBC radii, key ordering and wildcard lookup, hydrogen name aliases,
 * residue-relative atom references and the residue templates. The local helpers convert line
 * endings and total charges per residue table.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <numbers>
#include <string>

#include "core/forcefield/params.hpp"
#include "core/forcefield/templates.hpp"

using namespace core::ff;

namespace {

constexpr double kPi = std::numbers::pi;

// Each '\n' becomes "\r\n" and every other character is copied, so the parser sees the same rows
// with CRLF endings.
std::string with_crlf(std::string_view text) {
    std::string out;
    for (char c : text) {
        if (c == '\n') out += "\r\n";
        else out += c;
    }
    return out;
}

// Charge keys have the form "RESIDUE:ATOM", and each charge is added to the part before the colon;
// "ALA-C:OXT" counts toward "ALA-C". A key without a colon is summed under the whole key, because
// substr with npos takes everything. The map size is the number of residue tables.
std::map<std::string, double> charge_sums(const TextMap<ChargeEntry>& charges) {
    std::map<std::string, double> sums;
    for (const auto& [key, e] : charges) sums[key.substr(0, key.find(':'))] += e.q;
    return sums;
}

}  // namespace

TEST(Amber96Params, EmbeddedSetInventory) {
    auto p = load_amber96_params();
    EXPECT_EQ(p.bonds.size(), 83u);
    EXPECT_EQ(p.angles.size(), 191u);
    EXPECT_EQ(p.torsions.size(), 66u);
    EXPECT_EQ(p.impropers.size(), 31u);
    EXPECT_EQ(p.lj.size(), 56u);
    EXPECT_EQ(p.improper_centres.size(), 273u);  // 219 plus the histidine forms
    EXPECT_EQ(charge_sums(p.charges).size(), 88u);
    EXPECT_TRUE(p.wildcard_charges.empty());
    EXPECT_TRUE(p.obc.empty());
    // With no explicit cutoff, the defaults give a cutoff of 15 and a switch-on of 13.
    EXPECT_EQ(p.scee, 1.2);
    EXPECT_EQ(p.scnb, 2.0);
    EXPECT_FALSE(p.nonbonded_cutoff);
    EXPECT_EQ(p.effective_cutoff(), 15.0);
    EXPECT_EQ(p.effective_switch_on(), 13.0);
    // Once the cutoff is set explicitly to 15, switch-on sits 1e-9 below it instead of at 13.
    p.nonbonded_cutoff = 15.0;
    EXPECT_EQ(p.effective_switch_on(), 15.0 - 1e-9);

    // Each torsion key maps to a list of terms: 66 keys hold 147 terms in all.
    std::size_t terms = 0;
    for (const auto& [k, v] : p.torsions) terms += v.size();
    EXPECT_EQ(terms, 147u);

    // The lookup is given CT then C, yet finds the entry, because the key is built in a fixed
    // order whichever order the types arrive in.
    auto b = lookup_bond(p.bonds, "CT", "C");
    ASSERT_TRUE(b);
    EXPECT_EQ(b->k, 317.0);
    EXPECT_EQ(b->r0, 1.522);
    auto a = lookup_angle(p.angles, angle_key("O", "C", "CT"));
    ASSERT_TRUE(a);
    // Angles are stored in radians: 120.4 degrees times pi/180.
    EXPECT_DOUBLE_EQ(a->theta0, 120.4 * 0.017453292519943295);
    auto lj = lookup_lj_amber96(p, "OW");
    ASSERT_TRUE(lj);
    EXPECT_EQ(lj->r, 1.7683);
    EXPECT_EQ(lj->epsilon, 0.152);
    auto q = lookup_charge_amber96(p, "ALA-C", "OXT");
    ASSERT_TRUE(q);
    EXPECT_EQ(q->q, -0.8055);
    EXPECT_EQ(q->type, "O2");
    EXPECT_EQ(lookup_charge_amber96(p, "HOH", "O")->type, "OW");
    EXPECT_TRUE(p.improper_centres.contains(std::string_view("ALA-C:N")));

    // The announcement row and the term row of one key, in file order.
    auto t = lookup_torsion_amber96(p, "*", "C", "CA", "*");
    ASSERT_TRUE(t);
    ASSERT_EQ(t->size(), 2u);
    // The first row of this key carries no energy: v and periodicity are 0 and the divisor is 1.
    EXPECT_EQ((*t)[0].v, 0.0);
    EXPECT_EQ((*t)[0].periodicity, 0.0);
    EXPECT_EQ((*t)[0].divisor, 1.0);
    EXPECT_EQ((*t)[1].v, 14.5);
    // A 180-degree phase is stored as pi.
    EXPECT_DOUBLE_EQ((*t)[1].phase, kPi);
    EXPECT_EQ((*t)[1].periodicity, 2.0);
    EXPECT_EQ((*t)[1].divisor, 4.0);
}

// Net charge of every residue table: 0 or +-1, one more for the chain-end forms.
TEST(Amber96Params, ResidueTablesCarryWholeCharges) {
    auto p = load_amber96_params();
    for (const auto& [res, sum] : charge_sums(p.charges)) {
        // Pyroglutamate without its terminal oxygen is an incomplete fragment; water lists
        // its hydrogens under two names.
        if (res == "PCA-N" || res == "HOH") continue;
        // Every other table must sum to within 1e-4 of a whole number.
        EXPECT_NEAR(sum, std::round(sum), 1e-4) << res;
    }
    auto sums = charge_sums(p.charges);
    // The neutral histidines sum to 0 and the charged ones to +1. The -N form adds one and the -C
    // form takes one away, as HID-N and HIE-C show.
    EXPECT_NEAR(sums["HID"], 0.0, 1e-4);
    EXPECT_NEAR(sums["HIE"], 0.0, 1e-4);
    EXPECT_NEAR(sums["HIP"], 1.0, 1e-4);
    EXPECT_NEAR(sums["HIS"], 1.0, 1e-4);
    EXPECT_NEAR(sums["HID-N"], 1.0, 1e-4);
    EXPECT_NEAR(sums["HIE-C"], -1.0, 1e-4);
    EXPECT_NEAR(sums["PRO-N"], 1.0, 1e-4);
    EXPECT_NEAR(sums["CYS-S"], 0.0, 1e-4);
    // HID and HIE differ in which ring nitrogen lacks its hydrogen: that nitrogen is typed NB and
    // its hydrogen has no entry.
    EXPECT_EQ(lookup_charge_amber96(p, "HID", "NE2")->type, "NB");
    EXPECT_EQ(lookup_charge_amber96(p, "HIE", "ND1")->type, "NB");
    EXPECT_EQ(lookup_charge_amber96(p, "HIE", "HD1"), nullptr);
    EXPECT_EQ(lookup_charge_amber96(p, "HID", "HE2"), nullptr);
}

TEST(Charmm19Params, ResidueTablesCarryWholeCharges) {
    auto p = load_charmm19_eef1_params();
    auto sums = charge_sums(p.charges);
    // CHARMM19 has 91 residue tables, and every one sums to an integer with no exceptions.
    EXPECT_EQ(sums.size(), 91u);
    for (const auto& [res, sum] : sums) EXPECT_NEAR(sum, std::round(sum), 1e-4) << res;
}

TEST(ParseFfIni, CrlfTextReadsAsLf) {
    // Both parses read the same embedded text; counts, improper centres and each charge and type
    // must agree exactly.
    auto lf = parse_ff_ini(amber96_ini());
    auto crlf = parse_ff_ini(with_crlf(amber96_ini()));
    EXPECT_EQ(lf.charges.size(), crlf.charges.size());
    EXPECT_EQ(lf.bonds.size(), crlf.bonds.size());
    EXPECT_EQ(lf.torsions.size(), crlf.torsions.size());
    EXPECT_EQ(lf.improper_centres, crlf.improper_centres);
    for (const auto& [k, e] : lf.charges) {
        auto it = crlf.charges.find(k);
        ASSERT_NE(it, crlf.charges.end()) << k;
        EXPECT_EQ(it->second.q, e.q);
        EXPECT_EQ(it->second.type, e.type);
    }
}

namespace {

// Each case gives a label, the input text, the expected bond count and the expected scee, which
// stays at its default of 1.2 unless a valid @SCEE line is read.
struct LineCase {
    const char* what;
    const char* text;
    std::size_t bonds;
    double scee;
};

class ParseFfIniLines : public ::testing::TestWithParam<LineCase> {};

}  // namespace

TEST_P(ParseFfIniLines, Bonds) {
    auto p = parse_ff_ini(GetParam().text);
    EXPECT_EQ(p.bonds.size(), GetParam().bonds) << GetParam().what;
    EXPECT_EQ(p.scee, GetParam().scee) << GetParam().what;
}

// The first case has no final newline, yet its last row is still read. Brackets may be doubled but
// not padded. Rows before a section, short rows, rows with a malformed number and header-like
// lines yield nothing. A trailing quoted comment is ignored. @SCEE= counts in or out of a section,
// but only with upper-case SCEE and a numeric value; @E14FAC leaves scee alone.
INSTANTIATE_TEST_SUITE_P(
    Rules, ParseFfIniLines,
    ::testing::Values(
        LineCase{"plain", "[QuadraticBondStretch]\n1.0 C CT 317 1.522", 1, 1.2},
        LineCase{"doubled brackets", "[[QuadraticBondStretch]]\n1.0 C CT 317 1.522\n", 1, 1.2},
        LineCase{"blank inside brackets", "[ QuadraticBondStretch ]\n1.0 C CT 317 1.522\n", 0, 1.2},
        LineCase{"row before any section", "1.0 C CT 317 1.522\n[Options]\n", 0, 1.2},
        LineCase{"header lines skipped", "[QuadraticBondStretch]\nver:version key:I\nkey:0\n", 0, 1.2},
        LineCase{"too few fields", "[QuadraticBondStretch]\n1.0 C CT 317\n", 0, 1.2},
        LineCase{"exponent without digits", "[QuadraticBondStretch]\n1.0 C CT 3e 1.5\n", 0, 1.2},
        LineCase{"comment and option lines", "; c\n@unit_k=x\n[QuadraticBondStretch]\n  ;x\n", 0, 1.2},
        LineCase{"SCEE before any section", "@SCEE=1.5\n", 0, 1.5},
        LineCase{"SCEE in a section", "[LennardJones]\n@SCEE=2.0\n", 0, 2.0},
        LineCase{"SCEE not a number", "@SCEE=abc\n", 0, 1.2},
        LineCase{"SCEE empty", "@SCEE=\n", 0, 1.2},
        LineCase{"SCEE lower case", "@scee=1.5\n", 0, 1.2},
        LineCase{"E14FAC is not SCEE", "@E14FAC=0.4\n", 0, 1.2},
        LineCase{"quoted comment", "[QuadraticBondStretch]\n1.0 C CT 317 1.5 \"a b c\"\n", 1, 1.2}));

TEST(ParseFfIni, RowRules) {
    auto p = parse_ff_ini(
        "[QuadraticBondStretch]\n"
        "1.0 C CT 317 1.522\n"
        "1.0 CT C 300 1.5\n"
        "[Torsions]\n"
        "1.0 A B C D 1 0 1.0 180 2\n"
        "1.0 A B C D 1 -3 2.0 0 3\n"
        "1.0 A B C D 1 nan 3.0 0 1\n"
        "1.0 E F G H 1 1 1.0 0\n"
        "1.0 W X Y Z 1 2 5.0 90 1 \"this comment has many words in it\"\n"
        "[ImproperTorsions]\n"
        "1.0 * * C O N 1 0 0 0\n"
        "[ResidueImproperTorsions]\n"
        "ALA:N\n"
        "ALA N -C CA H\n"
        "[ChargesAndTypeNames]\n"
        "1.0 *:OXT -0.8 O2\n"
        "1.0 *: 0.1 X\n"
        "1.0 ALA:N -0.4 N\n"
        "1.0 ALA:CA 0.1e CT\n");
    // C-CT and CT-C share one key, and the later row replaces the earlier: k 300, r0 1.5.
    ASSERT_EQ(p.bonds.size(), 1u);
    auto b = lookup_bond(p.bonds, bond_key("C", "CT"));
    EXPECT_EQ(b->k, 300.0);
    EXPECT_EQ(b->r0, 1.5);

    auto t = lookup_torsion_amber96(p, "A", "B", "C", "D");
    ASSERT_TRUE(t);
    // Rows with the same four types accumulate as terms. The field after the first one past the
    // types (0, -3 and nan here) gives divisor 1.0 in all three rows, while the W row's 2 gives
    // divisor 2.0 and v 5.0.
    ASSERT_EQ(t->size(), 3u);
    for (const auto& term : *t) EXPECT_EQ(term.divisor, 1.0);
    EXPECT_DOUBLE_EQ((*t)[0].phase, kPi);
    // The E-F-G-H row is one field short, so it is dropped and its key does not exist.
    EXPECT_FALSE(lookup_torsion_amber96(p, "E", "F", "G", "H"));
    auto w = lookup_torsion_amber96(p, "W", "X", "Y", "Z");
    ASSERT_TRUE(w);
    EXPECT_EQ((*w)[0].divisor, 2.0);
    EXPECT_EQ((*w)[0].v, 5.0);

    EXPECT_EQ(p.impropers.size(), 1u);
    // A line "ALA:N" registers one centre; the atom line that follows adds no second one.
    EXPECT_EQ(p.improper_centres.size(), 1u);
    EXPECT_TRUE(p.improper_centres.contains(std::string_view("ALA:N")));
    // Rows whose residue is "*" go to a separate table keyed by the text after "*:", so "*:" is
    // stored under an empty name. Any residue then falls back to that table, as XYZ:OXT does.
    ASSERT_EQ(p.wildcard_charges.size(), 2u);
    EXPECT_EQ(lookup_charge_amber96(p, "XYZ", "OXT")->q, -0.8);
    EXPECT_TRUE(p.wildcard_charges.contains(std::string_view("")));
    EXPECT_EQ(p.charges.size(), 1u);
    // "0.1e" is not a number, so the ALA:CA row is dropped and ALA:N is the only residue charge.
    EXPECT_FALSE(lookup_charge_amber96(p, "ALA", "CA"));
}

// The parser accepts an optional sign, a leading dot, exponents and NaN. It rejects empty text, an
// exponent without digits, trailing characters, a bare or doubled sign, and quotes.
TEST(ParseNumber, DecimalFields) {
    EXPECT_EQ(parse_number("1.5"), 1.5);
    EXPECT_EQ(parse_number("-3"), -3.0);
    EXPECT_EQ(parse_number("+2e1"), 20.0);
    EXPECT_EQ(parse_number(".5"), 0.5);
    EXPECT_TRUE(std::isnan(*parse_number("NaN")));
    for (const char* bad : {"", "1e", "abc", "1.5x", "+", "+-1", "--1", "\"\""})
        EXPECT_FALSE(parse_number(bad)) << bad;
}

// Plain AMBER96 has no OBC table. add_obc_params adds 36 types, and adding them a second time
// leaves 36. Lookup is case-sensitive, and the water and MG types have no entry.
TEST(ObcParams, TableAndLookup) {
    auto plain = load_amber96_params();
    EXPECT_FALSE(lookup_obc_params(plain, "CT"));
    auto p = add_obc_params(std::move(plain));
    EXPECT_EQ(p.obc.size(), 36u);
    auto ct = lookup_obc_params(p, "CT");
    ASSERT_TRUE(ct);
    EXPECT_EQ(ct->radius, 1.9);
    EXPECT_EQ(ct->scale, 0.72);
    EXPECT_EQ(lookup_obc_params(p, "N3")->radius, 1.625);
    for (const char* none : {"HW", "OW", "ct", "MG"}) EXPECT_FALSE(lookup_obc_params(p, none));
    p = add_obc_params(std::move(p));
    EXPECT_EQ(p.obc.size(), 36u);

    ForceFieldParams q;
    // "0.5;" parses with the glued comment cut off. The Y row has only two values before its
    // comment and is dropped. The "value:radius" header line is skipped, leaving X and Z.
    add_obc_params_from(q, "[OBCSolvation]\n1.0 X 1.1 0.5; glued comment\n1.0 Y 1.2 ; three\n"
                           "value:radius\n1.0 Z 1.3 0.7\n");
    ASSERT_EQ(q.obc.size(), 2u);
    EXPECT_EQ(lookup_obc_params(q, "X")->scale, 0.5);
    EXPECT_EQ(lookup_obc_params(q, "Z")->radius, 1.3);

    // Of the two OBC choices, only the cutoff variant sets gb_with_cutoff; both carry the 36-type
    // table.
    EXPECT_TRUE(load_amber96_params(ForceFieldChoice::Amber96ObcCutoff).gb_with_cutoff);
    EXPECT_FALSE(load_amber96_params(ForceFieldChoice::Amber96Obc).gb_with_cutoff);
    EXPECT_EQ(load_amber96_params(ForceFieldChoice::Amber96Obc).obc.size(), 36u);
}

TEST(Charmm19Params, SecondPass) {
    auto p = load_charmm19_eef1_params();
    // The CHARMM19 text sets scee to 2.5 and a cutoff of 9 with switch-on at 7, so none of the
    // AMBER defaults shown above remain.
    EXPECT_EQ(p.scee, 2.5);
    EXPECT_EQ(p.scnb, 2.0);
    EXPECT_EQ(p.effective_cutoff(), 9.0);
    EXPECT_EQ(p.effective_switch_on(), 7.0);
    EXPECT_EQ(p.bonds.size(), 87u);
    EXPECT_EQ(p.angles.size(), 212u);
    EXPECT_EQ(p.torsions.size(), 47u);
    // Impropers in this set are harmonic and go to a separate table, so the periodic improper
    // table stays empty.
    EXPECT_TRUE(p.impropers.empty());
    EXPECT_EQ(p.harmonic_impropers.size(), 50u);
    EXPECT_EQ(p.lj.size(), 31u);
    EXPECT_EQ(p.lj14.size(), 30u);
    EXPECT_EQ(p.eef1.size(), 23u);
    EXPECT_EQ(p.residue_torsions.size(), 76u);
    EXPECT_EQ(p.residue_impropers.size(), 77u);
    EXPECT_EQ(p.improper_centres.size(), 350u);
    std::size_t quads = 0, imps = 0;
    for (const auto& [k, v] : p.residue_torsions) quads += v.size();
    for (const auto& [k, v] : p.residue_impropers) imps += v.size();
    EXPECT_EQ(quads, 452u);
    EXPECT_EQ(imps, 399u);

    // Hydrogens, water and several oxygen types have no EEF1 entry.
    for (const char* none : {"H", "HC", "HA", "HT", "OS", "OT", "OH2", "LP"})
        EXPECT_FALSE(lookup_eef1_charmm19(p, none)) << none;
    EXPECT_EQ(lookup_eef1_charmm19(p, "C")->volume, 14.7);
    EXPECT_EQ(lookup_eef1_charmm19(p, "N")->dg_ref, -1.0);
    auto ch1e = lookup_eef1_charmm19(p, "CH1E");
    ASSERT_TRUE(ch1e);
    EXPECT_EQ(ch1e->sigma_w, 3.5);
    EXPECT_EQ(ch1e->r_min, 2.365);
    EXPECT_EQ(lookup_lj14_charmm19(p, "CH1E")->r, 1.9);
    EXPECT_EQ(lookup_lj_charmm19(p, "OC")->epsilon, 0.6469);

    // QuadView lets find search with string views, without building a TypeQuad.
    auto h = p.harmonic_impropers.find(QuadView{"C", "C", "CR1E", "CH2E"});
    ASSERT_NE(h, p.harmonic_impropers.end());
    ASSERT_EQ(h->second.size(), 1u);
    EXPECT_EQ(h->second[0].k, 90.0);
    EXPECT_EQ(h->second[0].psi0, 0.0);

    auto ala = lookup_residue_impropers_charmm19(p, "ALA");
    ASSERT_TRUE(ala);
    EXPECT_EQ(ala->front(), (TypeQuad{{"N", "-C", "CA", "H"}}));
    EXPECT_TRUE(p.improper_centres.contains(std::string_view("ALA:N")));
    // In "=SG" and "=CB", "=" refers to the disulfide partner residue's atoms.
    EXPECT_TRUE(p.residue_torsions.at("CYS-S").contains(QuadView{"CB", "SG", "=SG", "=CB"}));
    EXPECT_EQ(lookup_charge_charmm19(p, "ALA-N", "1H")->type, "HC");

    // E14FAC that is zero or unparsable keeps the first pass's value.
    EXPECT_EQ(parse_charmm19_eef1("@E14FAC=0\n").scee, 1.2);
    EXPECT_EQ(parse_charmm19_eef1("@E14FAC=x\n").scee, 1.2);
    // A residue torsion listed twice is stored once.
    EXPECT_EQ(parse_charmm19_eef1("[ResidueTorsions]\n1.0 R A B C D\n1.0 R A B C D\n")
                  .residue_torsions.at("R")
                  .size(),
              1u);
}

TEST(Lookups, KeysAndWildcardOrder) {
    // Each key puts its ends in ascending string order, so "C" < "C*" < "CA" < "CT". For angles
    // only the ends swap: O,C,CT becomes CT,C,O because "CT" < "O".
    EXPECT_EQ(bond_key("CT", "C"), (BondKey{"C", "CT"}));
    EXPECT_EQ(bond_key("C", "CT"), (BondKey{"C", "CT"}));
    EXPECT_EQ(bond_key("C*", "C"), (BondKey{"C", "C*"}));
    EXPECT_EQ(bond_key("CA", "C*"), (BondKey{"C*", "CA"}));
    EXPECT_EQ(angle_key("O", "C", "CT"), (AngleKey{"CT", "C", "O"}));
    EXPECT_EQ(angle_key("HW", "OW", "HW"), (AngleKey{"HW", "OW", "HW"}));

    auto p = load_amber96_params();
    // HC-CT-CT-HC has no specific entry, so it resolves to the "*"-ended generic entry, and both
    // calls return the same pointer.
    auto generic = lookup_torsion_amber96(p, "HC", "CT", "CT", "HC");
    ASSERT_TRUE(generic);
    EXPECT_EQ(generic, lookup_torsion_amber96(p, "*", "CT", "CT", "*"));
    EXPECT_EQ(generic->back().v, 1.4);
    EXPECT_EQ(generic->back().divisor, 9.0);
    // C-N-CT-C has its own three-term entry, which is chosen over the generic one.
    auto specific = lookup_torsion_amber96(p, "C", "N", "CT", "C");
    ASSERT_TRUE(specific);
    EXPECT_EQ(specific->size(), 3u);
    EXPECT_NE(specific, lookup_torsion_amber96(p, "*", "N", "CT", "*"));

    ForceFieldParams q = parse_ff_ini(
        "[Torsions]\n"
        "1.0 X CT CT Y 1 1 1 0 1\n"
        "1.0 * CT OS X 1 1 2 0 1\n"
        "[ImproperTorsions]\n"
        "1.0 * * C O 1 1 10.5 180 2\n");
    // Matching tries the reversed quad. Y-CT-CT-X reverses onto X-CT-CT-Y, and X-OS-CT-Z reverses
    // to Z-CT-OS-X, which matches "* CT OS X". Z-OS-CT-Y reverses to Y-CT-OS-Z, whose last type is
    // not X, so it fails.
    EXPECT_TRUE(lookup_torsion_amber96(q, "Y", "CT", "CT", "X"));
    EXPECT_TRUE(lookup_torsion_amber96(q, "X", "OS", "CT", "Z"));
    EXPECT_FALSE(lookup_torsion_amber96(q, "Z", "OS", "CT", "Y"));
    // The improper row "* * C O" matches only with C and O in the last two slots; swapping them
    // fails.
    EXPECT_TRUE(lookup_improper_amber96(q, "CT", "N", "C", "O"));
    EXPECT_FALSE(lookup_improper_amber96(q, "CT", "N", "O", "C"));
    EXPECT_FALSE(lookup_torsion_amber96(ForceFieldParams{}, "A", "B", "C", "D"));
    EXPECT_FALSE(lookup_bond(ForceFieldParams{}.bonds, "C", "CT"));

    Charmm19Params c;
    c.impropers = q.impropers;
    // lookup_improper_charmm19 does not find the row copied into c.impropers.
    EXPECT_FALSE(lookup_improper_charmm19(c, "CT", "N", "C", "O"));
}

TEST(Lookups, HarmonicImproperOrders) {
    auto p = load_charmm19_eef1_params();
    // The query's types are stored in a different slot order, and the lookup still returns that
    // very entry.
    auto found = lookup_charmm_improper(p, "C", "CH2E", "CR1E", "C");
    ASSERT_TRUE(found);
    EXPECT_EQ(found, &p.harmonic_impropers.at(TypeQuad{{"C", "CR1E", "C", "CH2E"}}));
    // With no exact entry, CH1E-N-C-CH2E falls back to the entry whose middle two types are "*".
    auto wild = lookup_charmm_improper(p, "CH1E", "N", "C", "CH2E");
    ASSERT_TRUE(wild);
    EXPECT_EQ(wild, &p.harmonic_impropers.at(TypeQuad{{"CH1E", "*", "*", "CH2E"}}));
    EXPECT_FALSE(lookup_charmm_improper(Charmm19Params{}, "C", "C", "C", "C"));
}

TEST(Names, AliasesAndForms) {
    using V = std::vector<std::string>;
    // A trailing digit moves to the front and a leading digit moves to the end, so "HB2" gives
    // "2HB" then "1HB". The last character is moved even when it is part of a number, so "H10"
    // gives "0H1". "H" gives "1H", while HA and OXT have no alias.
    EXPECT_EQ(atom_name_aliases(""), V{});
    EXPECT_EQ(atom_name_aliases("H"), V{"1H"});
    EXPECT_EQ(atom_name_aliases("HA"), V{});
    EXPECT_EQ(atom_name_aliases("1H"), V{"H1"});
    EXPECT_EQ(atom_name_aliases("2HD2"), V{"HD22"});
    EXPECT_EQ(atom_name_aliases("HB2"), (V{"2HB", "1HB"}));
    EXPECT_EQ(atom_name_aliases("HB1"), V{"1HB"});
    EXPECT_EQ(atom_name_aliases("HG12"), (V{"2HG1", "1HG1"}));
    EXPECT_EQ(atom_name_aliases("H10"), V{"0H1"});
    EXPECT_EQ(atom_name_aliases("OXT"), V{});

    // The original name comes first, and its aliases follow with the same "-", "+" or "=" prefix;
    // "-C" and "=SG" have none.
    EXPECT_EQ(normalize_atom_name("-C"), V{"-C"});
    EXPECT_EQ(normalize_atom_name("+N"), V{"+N"});
    EXPECT_EQ(normalize_atom_name("H"), (V{"H", "1H"}));
    EXPECT_EQ(normalize_atom_name("1H"), (V{"1H", "H1"}));
    EXPECT_EQ(normalize_atom_name("+1H"), (V{"+1H", "+H1"}));
    EXPECT_EQ(normalize_atom_name("-HD2"), (V{"-HD2", "-2HD"}));
    EXPECT_EQ(normalize_atom_name("=SG"), V{"=SG"});
}

TEST(Names, ChargesAndKeepTest) {
    auto p = load_amber96_params();
    // Names not in the table fall through to an alias. ALA HB2 finds 2HB, GLY HA3 finds 2HA, and
    // the ALA-N form's H finds 1H.
    EXPECT_EQ(find_charge_entry_amber96(p, "ALA", "HB2"), lookup_charge_amber96(p, "ALA", "2HB"));
    EXPECT_EQ(find_charge_entry_amber96(p, "GLY", "HA3"), lookup_charge_amber96(p, "GLY", "2HA"));
    EXPECT_EQ(find_charge_entry_amber96(p, "ALA-N", "H"), lookup_charge_amber96(p, "ALA-N", "1H"));
    EXPECT_FALSE(find_charge_entry_amber96(p, "XYZ", "OXT"));

    // Water atoms are never kept. Atoms whose element is not H or D are kept without a name check.
    // A hydrogen or deuterium is kept only if its name or an alias is known, here for ALA through
    // its ALA-N form.
    for (const char* water : {"HOH", "WAT", "TIP3"})
        EXPECT_FALSE(is_known_hydrogen_amber96(water, "O", "O", p, water));
    EXPECT_TRUE(is_known_hydrogen_amber96("HEM", "FE", "FE", p, "HEM"));
    EXPECT_TRUE(is_known_hydrogen_amber96("HEM", "C1", "C", p, "HEM"));
    EXPECT_TRUE(is_known_hydrogen_amber96("ALA", "HB2", "H", p, "ALA"));
    EXPECT_FALSE(is_known_hydrogen_amber96("ALA", "HX9", "H", p, "ALA"));
    EXPECT_TRUE(is_known_hydrogen_amber96("ALA", "HB2", "D", p, "ALA"));
    EXPECT_FALSE(is_known_hydrogen_amber96("ALA", "HX9", "D", p, "ALA"));
    EXPECT_TRUE(is_known_hydrogen_amber96("ALA", "H1", "H", p, "ALA"));  // through ALA-N

    // Only these exact upper-case residue names count as water.
    for (const char* w : {"TIP3", "HOH", "WAT", "H2O", "TIP", "SPC", "DOD"})
        EXPECT_TRUE(is_water_residue(w)) << w;
    for (const char* w : {"hoh", "TIP4", "SOL", "HOH2"}) EXPECT_FALSE(is_water_residue(w)) << w;
}

TEST(Names, ResidueReferences) {
    ResidueAtomIndex atoms;
    atoms[{0, "C"}] = 3;
    atoms[{1, "N"}] = 10;
    atoms[{1, "SG"}] = 15;
    atoms[{4, "SG"}] = 40;
    atoms[{1, "1HB"}] = 16;
    ResidueLinks links{{1, 4}, {4, 1}};
    // "-C" points to the previous residue and "+N" to the next, so residue 0 has no "-C" and
    // residue 2 has no N. "=SG" follows the link from 1 to 4, and HB1 is found through its alias
    // 1HB.
    EXPECT_FALSE(resolve_residue_atom_ref(links, atoms, 0, "-C"));
    EXPECT_EQ(resolve_residue_atom_ref(links, atoms, 1, "-C"), 3u);
    EXPECT_EQ(resolve_residue_atom_ref(links, atoms, 0, "+N"), 10u);
    EXPECT_FALSE(resolve_residue_atom_ref(links, atoms, 1, "+N"));
    EXPECT_EQ(resolve_residue_atom_ref(links, atoms, 1, "=SG"), 40u);
    EXPECT_FALSE(resolve_residue_atom_ref({}, atoms, 1, "=SG"));
    EXPECT_EQ(resolve_residue_atom_ref(links, atoms, 1, "HB1"), 16u);
    EXPECT_FALSE(resolve_residue_atom_ref(links, atoms, 1, ""));

    auto c = load_charmm19_eef1_params();
    // The quad also matches reversed, but only in the ALA-N table, not in plain ALA or an unknown
    // residue.
    EXPECT_TRUE(has_residue_torsion_charmm19(c, "ALA-N", "H1", "N", "CA", "C"));
    EXPECT_TRUE(has_residue_torsion_charmm19(c, "ALA-N", "C", "CA", "N", "H1"));
    EXPECT_FALSE(has_residue_torsion_charmm19(c, "ALA", "H1", "N", "CA", "C"));
    EXPECT_FALSE(has_residue_torsion_charmm19(c, "NOPE", "N", "CA", "C", "+N"));
}

TEST(Templates, TableShape) {
    auto map = residue_template_map();
    // Only the 23 upper-case base names are keys; chain-end forms such as ALA-N are not.
    EXPECT_EQ(map.size(), 23u);
    EXPECT_FALSE(map.count("ala"));
    EXPECT_FALSE(map.count("ALA-N"));
    // Rings show in the counts: most residues have one bond fewer than atoms, the one-ring
    // residues (the histidines, PHE, PRO, TYR) have equal counts, and TRP with two rings has one
    // bond more than atoms.
    const std::map<std::string, std::pair<std::size_t, std::size_t>> counts = {
        {"ALA", {10, 9}},  {"ARG", {24, 23}}, {"ASN", {14, 13}}, {"ASP", {12, 11}},
        {"CYS", {11, 10}}, {"GLN", {17, 16}}, {"GLU", {15, 14}}, {"GLY", {7, 6}},
        {"HID", {17, 17}}, {"HIE", {17, 17}}, {"HIP", {18, 18}}, {"HIS", {18, 18}},
        {"ILE", {19, 18}}, {"LEU", {19, 18}}, {"LYS", {22, 21}}, {"MET", {17, 16}},
        {"PHE", {20, 20}}, {"PRO", {14, 14}}, {"SER", {11, 10}}, {"THR", {14, 13}},
        {"TRP", {24, 25}}, {"TYR", {21, 21}}, {"VAL", {16, 15}}};
    std::size_t atoms = 0, bonds = 0;
    for (const auto& t : residue_templates()) {
        auto want = counts.at(std::string(t.name));
        EXPECT_EQ(t.atoms.size(), want.first) << t.name;
        EXPECT_EQ(t.bonds.size(), want.second) << t.name;
        atoms += t.atoms.size();
        bonds += t.bonds.size();
        EXPECT_EQ(t.atoms[0].name, "N");
        for (const auto& b : t.bonds) {
            bool a_in = false, b_in = false;
            for (const auto& a : t.atoms) {
                a_in |= a.name == b.a;
                b_in |= a.name == b.b;
            }
            EXPECT_TRUE(a_in && b_in) << t.name << " " << b.a << "-" << b.b;
        }
        // The element is the first letter of the name after any leading digits, so "1HB" must be
        // H.
        for (const auto& a : t.atoms) {
            std::string_view n = a.name;
            while (!n.empty() && n[0] >= '0' && n[0] <= '9') n.remove_prefix(1);
            EXPECT_EQ(a.element, n.substr(0, 1)) << t.name << " " << a.name;
        }
    }
    EXPECT_EQ(atoms, 377u);
    EXPECT_EQ(bonds, 363u);
    // HIS and HIP share one atom array; the pointers are equal.
    EXPECT_EQ(map.at("HIS")->atoms.data(), map.at("HIP")->atoms.data());
    const auto* ala = map.at("ALA");
    EXPECT_EQ(ala->atoms[1].name, "H");
    EXPECT_DOUBLE_EQ(ala->atoms[1].x, 0.912297);
    EXPECT_EQ(ala->bonds[0].a, "H");
    EXPECT_EQ(ala->bonds[1].a, "CA");
    const auto* hie = map.at("HIE");
    EXPECT_EQ(hie->bonds[hie->bonds.size() - 2].a, "NE2");
    EXPECT_EQ(hie->bonds[hie->bonds.size() - 2].b, "CD2");
}
