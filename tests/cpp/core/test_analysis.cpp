/*
 * Tests the core analysis helpers on small structures built by hand. The cases cover which atoms
 * count as alpha carbons, how backbone N-CA-C triplets are gathered and broken into segments,
 * dihedral angles and their NaN cases, distance and contact matrices, radius of gyration, and the
 * inputs and per-residue sums for solvent accessible area. The builders atom, conformer, residue,
 * amino and structure assemble a single-model PDB whose chains get ids by position. Every atom has
 * serial 1, occupancy 1 and B-factor 0.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "core/analysis.hpp"
#include "core/sasa.hpp"

using namespace core;
using namespace brelix;

namespace {

Atom atom(const char* name, const char* element, double x, double y, double z,
          bool hetero = false) {
    return *atom_new(hetero, 1, "1", name, element, 0, x, y, z, 1, 0);
}

Conformer conformer(const char* name, std::vector<Atom> atoms,
                    std::optional<std::string> altloc = std::nullopt) {
    Conformer c;
    c.name = name;
    c.alternative_location = std::move(altloc);
    c.atoms = std::move(atoms);
    return c;
}

Residue residue(std::vector<Conformer> confs) {
    Residue r;
    r.conformers = std::move(confs);
    return r;
}

// A residue with N, CA, C placed around a CA position.
Residue amino(const char* name, double x) {
    // N sits one unit before x and C one unit after, so the CA spacing of consecutive amino
    // residues equals the difference of their x values.
    return residue({conformer(name, {atom("N", "N", x - 1.0, 0.5, 0), atom("CA", "C", x, 0, 0),
                                     atom("C", "C", x + 1.0, 0.5, 0.3)})});
}

PDB structure(std::vector<std::vector<Residue>> chains) {
    PDB pdb;
    Model m;
    for (auto& residues : chains) {
        Chain c;
        // Chain ids follow position, so the first chain is A and the second B.
        c.id = std::string(1, static_cast<char>('A' + m.chains.size()));
        c.residues = std::move(residues);
        m.chains.push_back(std::move(c));
    }
    pdb.models.push_back(std::move(m));
    return pdb;
}

}  // namespace

TEST(Analysis, CalciumIonsAreNotAlphaCarbons) {
    PDB pdb = structure({{
        amino("ALA", 0),
        // An alpha carbon whose element column was blank: the model infers calcium.
        residue({conformer("GLY", {atom("N", "", 2.8, 0.5, 0), atom("CA", "", 3.8, 0, 0),
                                   atom("C", "", 4.8, 0.5, 0)})}),
        // A CA-only trace residue, element inferred as calcium.
        residue({conformer("LEU", {atom("CA", "", 7.6, 0, 0)})}),
        residue({conformer("CA", {atom("CA", "CA", 20, 0, 0, true)})}),
        residue({conformer("HOH", {atom("O", "O", 30, 0, 0, true)})}),
    }});
    // Only the CA atoms of ALA, GLY and LEU count; the hetero residue named CA with element CA is
    // left out. ca[2] is the LEU trace atom at x 7.6.
    const auto ca = collect_ca_coords(pdb);
    ASSERT_EQ(ca.size(), 3u);
    EXPECT_EQ(ca[2][0], 7.6);
    // Every atom is a position, calcium ion and water included: 3 + 3 + 1 + 1 + 1 = 9.
    EXPECT_EQ(collect_atom_positions(pdb).size(), 9u);
    EXPECT_TRUE(collect_ca_coords(PDB{}).empty());
}

TEST(Analysis, BackboneBreaksAndConformers) {
    // CA spacing 4.5 (joined), then 4.5001 (a break); chain B starts a new segment although
    // its CA is close; HOH with N/CA/C is never a triplet.
    PDB pdb = structure({
        {amino("ALA", 0), amino("GLY", 4.5), amino("SER", 9.0001),
         residue({conformer("HOH", {atom("N", "N", 10, 0, 0), atom("CA", "C", 11, 0, 0),
                                    atom("C", "C", 12, 0, 0)})})},
        {amino("ALA", 12.0)},
    });
    const BackboneTrace t = collect_backbone_triplets(pdb);
    // The triplets are ALA, GLY and SER of chain A plus ALA of chain B; HOH is skipped.
    ASSERT_EQ(t.triplets.size(), 4u);
    const Dihedrals d = phi_psi_omega(t.triplets, t.breaks);
    // Index 0 opens the chain, so phi and omega have no predecessor. At index 2 the gap of 9.0001
    // - 4.5 = 4.5001 cuts the segment, which costs SER its phi and omega and GLY its psi. Index 3
    // starts chain B, so SER and the B residue lack psi.
    EXPECT_TRUE(std::isnan(d.phi[0]) && std::isnan(d.omega[0]));
    EXPECT_FALSE(std::isnan(d.phi[1]) || std::isnan(d.omega[1]) || std::isnan(d.psi[0]));
    EXPECT_TRUE(std::isnan(d.phi[2]) && std::isnan(d.omega[2]) && std::isnan(d.psi[1]));
    EXPECT_TRUE(std::isnan(d.phi[3]) && std::isnan(d.psi[2]) && std::isnan(d.psi[3]));

    // Alternate locations: "A" wins over "B"; without "A" the first conformer; a repeated C
    // takes the later position.
    PDB alt = structure({{residue({conformer("ALA", {atom("N", "N", 0, 0, 0),
                                                      atom("CA", "C", 9, 9, 9),
                                                      atom("C", "C", 0, 0, 1)}, "B"),
                                   conformer("ALA", {atom("N", "N", 0, 0, 0),
                                                     atom("CA", "C", 1, 1, 1),
                                                     atom("C", "C", 0, 0, 1),
                                                     atom("C", "C", 2, 2, 2)}, "A")})}});
    const BackboneTrace ta = collect_backbone_triplets(alt);
    ASSERT_EQ(ta.triplets.size(), 1u);
    EXPECT_EQ(ta.triplets[0].ca, (Point{1, 1, 1}));
    EXPECT_EQ(ta.triplets[0].c, (Point{2, 2, 2}));
}

TEST(Analysis, Dihedrals) {
    // Collinear points give exactly 0 rather than NaN. The next three cases fix the sign
    // convention (-90), the cis case (0) and the trans case (±180).
    EXPECT_EQ(dihedral_degrees({0, 0, 0}, {1, 0, 0}, {2, 0, 0}, {3, 0, 0}), 0.0);
    EXPECT_NEAR(dihedral_degrees({1, 0, 0}, {0, 0, 0}, {0, 1, 0}, {0, 1, 1}), -90.0, 1e-12);
    EXPECT_NEAR(dihedral_degrees({1, 0, 0}, {0, 0, 0}, {0, 1, 0}, {1, 1, 0}), 0.0, 1e-12);
    EXPECT_NEAR(std::fabs(dihedral_degrees({1, 0, 0}, {0, 0, 0}, {0, 1, 0}, {-1, 1, 0})), 180.0,
                1e-12);
    EXPECT_TRUE(std::isnan(dihedral_degrees({NAN, 0, 0}, {0, 0, 0}, {0, 1, 0}, {1, 1, 1})));
    // A lone triplet has no neighbours, so all three of its angles are NaN.
    const Dihedrals one = phi_psi_omega({BackboneTriplet{}}, {0});
    EXPECT_TRUE(std::isnan(one.phi[0]) && std::isnan(one.psi[0]) && std::isnan(one.omega[0]));
}

TEST(Analysis, DistancesContactsAndGyration) {
    const std::vector<Point> two{{0, 0, 0}, {3, 0, 0}};
    const auto d = pairwise_distance_matrix(two);
    // The matrix is flattened row-major with n × n entries; entry i*n + j is the distance from
    // point i to point j.
    EXPECT_EQ(d, (std::vector<double>{0, 3, 3, 0}));
    // A contact means a distance of at most the cutoff, so 3.0 includes the pair at exactly 3,
    // while 2.999 keeps only the zero diagonal. A negative or NaN cutoff matches nothing, not even
    // the diagonal.
    EXPECT_EQ(contact_map_from_distances(d, 3.0), (std::vector<std::uint8_t>{1, 1, 1, 1}));
    EXPECT_EQ(contact_map_from_distances(d, 2.999), (std::vector<std::uint8_t>{1, 0, 0, 1}));
    EXPECT_EQ(contact_map_from_distances(d, -1), (std::vector<std::uint8_t>{0, 0, 0, 0}));
    EXPECT_EQ(contact_map_from_distances(d, NAN), (std::vector<std::uint8_t>{0, 0, 0, 0}));
    // The centroid is (1, 0, 0) and both points lie 1 from it, so the radius is 1.
    EXPECT_EQ(compute_radius_of_gyration({{0, 0, 0}, {2, 0, 0}}), 1.0);
    EXPECT_TRUE(std::isnan(compute_radius_of_gyration({})));
    EXPECT_TRUE(std::isnan(compute_centroid({})[0]));
    // Tiles: a matrix larger than one tile stays symmetric with a zero diagonal.
    std::vector<Point> many;
    for (int i = 0; i < 150; ++i) many.push_back({i * 0.7, std::sin(i), std::cos(i * 0.3)});
    const auto big = pairwise_distance_matrix(many);
    for (std::size_t i = 0; i < 150; ++i) {
        EXPECT_EQ(big[i * 150 + i], 0.0);
        for (std::size_t j = 0; j < 150; ++j) ASSERT_EQ(big[i * 150 + j], big[j * 150 + i]);
    }
}

TEST(Analysis, SasaInputAndResidueSums) {
    // Upper-case two-letter symbols find their radii; conformers with different names give
    // no residue name for ProtOr.
    Residue mixed = residue({conformer("SER", {atom("CZ", "C", 0, 0, 0)}, "A"),
                             conformer("TYR", {atom("CZ", "C", 0, 0, 0)}, "B")});
    PDB pdb = structure({{residue({conformer("SE", {atom("SE", "SE", 0, 0, 0, true)})}),
                          residue({conformer("TYR", {atom("CZ", "C", 5, 0, 0)})}), mixed,
                          residue({conformer("GLY", {})}), Residue{}}});
    // Bondi gives 1.90 for SE and 1.70 for carbon. Only three radii come from four atoms, so the
    // residue with two conformers contributes a single CZ.
    const SasaInput bondi = collect_sasa_atoms(pdb, RadiiSet::Bondi);
    EXPECT_EQ(bondi.radii, (std::vector<double>{1.90, 1.70, 1.70}));
    const SasaInput protor = collect_sasa_atoms(pdb, RadiiSet::ProtOr);
    // ProtOr radii depend on the residue name. TYR's CZ gets 1.76, while the CZ of the mixed
    // residue, which has no name, gets 1.88.
    EXPECT_EQ(protor.radii, (std::vector<double>{1.90, 1.76, 1.88}));
    // Takes one area per collected atom, in collection order, and returns one sum per residue:
    // five here, including the empty GLY and the residue without conformers.
    const auto sums = residue_sasa_sums(pdb, {1.0, 2.0, 3.0});
    ASSERT_EQ(sums.size(), 5u);
    EXPECT_EQ(sums[2], 3.0);
    // A residue without atoms sums to negative zero, just as sum_areas of an empty list does.
    EXPECT_TRUE(std::signbit(sums[3]) && sums[3] == 0.0);
    EXPECT_TRUE(std::signbit(sums[4]));
    const auto rel = relative_sasa_values(pdb, sums);
    // NaN appears where no reference applies: the SE residue, the mixed residue without a name,
    // and the residue without conformers. TYR's sum of 2.0 is divided by 263.
    EXPECT_TRUE(std::isnan(rel[0]) && std::isnan(rel[2]) && std::isnan(rel[4]));
    EXPECT_EQ(rel[1], 2.0 / 263);
    // GLY's sum of -0.0 stays -0.0 after the division.
    EXPECT_TRUE(std::signbit(rel[3]) && rel[3] == 0.0);
    // Fewer areas than collected atoms throws std::logic_error.
    EXPECT_THROW(residue_sasa_sums(pdb, {1.0}), std::logic_error);
    EXPECT_TRUE(std::signbit(sum_areas({})));
}
