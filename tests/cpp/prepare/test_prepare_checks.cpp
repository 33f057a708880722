// Heavy-atom clash check and the structure checks of preparation.
#include <gtest/gtest.h>

#include <cmath>
#include <stdexcept>
#include <string>
#include <vector>

#include "brelix/model.hpp"
#include "core/forcefield/templates.hpp"
#include "core/prepare/checks.hpp"
#include "core/prepare/clash.hpp"

namespace {

using core::ff::Topology;
using core::ff::TopologyAtom;

// One atom for topology_of: element, position and residue, where entries giving only four values
// fall into residue 0.
struct Placed {
    std::string element;
    double x, y, z;
    std::size_t residue = 0;
};

// Builds a Topology with one TopologyAtom per entry, in order, plus the flat coordinate array, so
// atom i's x, y, z sit at xyz[3i], xyz[3i+1], xyz[3i+2]. Only H and D are marked as hydrogens.
// Exclusions, 1-4 pairs and distance-bonded residues stay empty unless a test adds them.
std::pair<Topology, std::vector<double>> topology_of(const std::vector<Placed>& atoms) {
    Topology t;
    std::vector<double> xyz;
    for (const auto& a : atoms) {
        TopologyAtom ta;
        ta.element = a.element;
        ta.is_hydrogen = a.element == "H" || a.element == "D";
        ta.residue_index = a.residue;
        ta.position = {a.x, a.y, a.z};
        t.atoms.push_back(ta);
        xyz.insert(xyz.end(), {a.x, a.y, a.z});
    }
    return {std::move(t), std::move(xyz)};
}

// Carbon radii sum to 3.4 and the clash cutoff is 3.4 - 0.4 = 3.0. So two carbons in different
// residues at 2.9 A make one clash with overlap 3.4 - 2.9 = 0.5. At exactly 3.0 A there is no
// clash and the overlap stays zero.
TEST(Clash, DistanceThresholdAndOverlap) {
    for (auto [d, n] : {std::pair{2.9, 1u}, std::pair{3.0, 0u}}) {
        auto [t, xyz] = topology_of({{"C", 0, 0, 0, 0}, {"C", d, 0, 0, 1}});
        const auto r = core::prep::find_heavy_atom_clashes(xyz, t);
        EXPECT_EQ(r.n_heavy_clashes, n);
        EXPECT_EQ(r.n_heavy_atoms, 2u);
        EXPECT_NEAR(r.max_heavy_overlap, n ? 0.5 : 0.0, 1e-12);
        // A clash lists both residues involved, sorted; with no clash the list is empty.
        const std::vector<std::uint64_t> expected =
            n ? std::vector<std::uint64_t>{0, 1} : std::vector<std::uint64_t>{};
        EXPECT_EQ(r.clash_residue_indices, expected);
    }
}

// Pair 0-1 is 1.5 A apart and pair 0-2 is 2.5 A apart, both under the 3.0 A carbon cutoff. Marking
// one as excluded and the other as 1-4 still removes both from the count. All three atoms are in
// residue 0, so that residue is reported once.
TEST(Clash, BondedAndOneFourPairsAreExempt) {
    auto [t, xyz] = topology_of({{"C", 0, 0, 0}, {"C", 1.5, 0, 0}, {"C", 0, 2.5, 0}});
    t.excluded_pairs.insert({0, 1});
    t.pairs_14.insert({0, 2});
    auto r = core::prep::find_heavy_atom_clashes(xyz, t);
    // only the 1-2 pair at 2.92 A remains
    EXPECT_EQ(r.n_heavy_clashes, 1u);
    EXPECT_EQ(r.clash_residue_indices, std::vector<std::uint64_t>{0});
}

// Each element pair is placed just below and just above its cutoff. The comparison is strict, so a
// distance equal to the cutoff, such as K-C at 3.0, is no clash.
TEST(Clash, RadiiByElement) {
    struct Case {
        const char* a;
        const char* b;
        double d;
        unsigned clashes;
    };
    // ZN 1.39 + CL 1.75 - 0.4 = 2.74; K has no radius of its own and takes 1.7
    for (const Case& c : {Case{"ZN", "CL", 2.73, 1}, Case{"ZN", "CL", 2.75, 0},
                          Case{"K", "C", 2.99, 1}, Case{"K", "C", 3.0, 0}}) {
        auto [t, xyz] = topology_of({{c.a, 0, 0, 0}, {c.b, c.d, 0, 0, 1}});
        EXPECT_EQ(core::prep::find_heavy_atom_clashes(xyz, t).n_heavy_clashes, c.clashes)
            << c.a << " " << c.b << " " << c.d;
    }
}

// Residue 2 is in distance_bonded_residues, and the expected heavy-atom count of 4 shows its
// carbon is left out entirely. Its 0.2 A contact with residue 0's carbon therefore counts for
// nothing, and the hydrogen is ignored as well. With no exclusions set, every heavy pair inside
// residue 1 is tested: C-C at 0.2 A, and each C-N at about 1.005 A.
TEST(Clash, HydrogensInferredResiduesAndCellBoundaries) {
    auto [t, xyz] = topology_of({{"H", 0, 0, 0}, {"C", 0.3, 0, 0}, {"C", 0.5, 0, 0, 2},
                                 {"C", -0.1, 5, 0, 1}, {"C", 0.1, 5, 0, 1}, {"N", 0, 6, 0, 1}});
    t.distance_bonded_residues.insert(2);
    const auto r = core::prep::find_heavy_atom_clashes(xyz, t);
    EXPECT_EQ(r.n_heavy_atoms, 4u);
    // residue 1: C-C at 0.2 A across the x = 0 cell boundary, C-N twice; residue 0 alone
    EXPECT_EQ(r.n_heavy_clashes, 3u);
    EXPECT_EQ(r.clash_residue_indices, std::vector<std::uint64_t>{1});

    // A hydrogen 0.1 A from the only heavy atom yields no clash, because hydrogens count neither
    // as atoms nor as partners.
    auto [one, xyz1] = topology_of({{"H", 0, 0, 0}, {"C", 0.1, 0, 0}});
    const auto r1 = core::prep::find_heavy_atom_clashes(xyz1, one);
    EXPECT_EQ(r1.n_heavy_atoms, 1u);
    EXPECT_EQ(r1.n_heavy_clashes, 0u);
    EXPECT_EQ(r1.max_heavy_overlap, 0.0);
    // Coordinates for one atom against a two-atom topology throw logic_error, so the array must
    // hold three values for every topology atom, hydrogens included.
    EXPECT_THROW(core::prep::find_heavy_atom_clashes(std::span<const double>(xyz1).first(3), one),
                 std::logic_error);
}

// ---------------------------------------------------------------------------------------

brelix::Atom atom(const std::string& name, const std::string& element, double x = 0,
                  double y = 0, double z = 0) {
    return *brelix::atom_new(false, 1, name, name, element, 0, x, y, z, 1, 0);
}

brelix::Residue residue(long seq, const std::string& name, std::vector<brelix::Atom> atoms,
                        std::optional<std::string> alt = std::nullopt) {
    brelix::Residue r = *brelix::residue_new(seq, std::nullopt, std::nullopt);
    // Each atom is added under residue name `name` and altloc `alt`. The tests below rely on
    // different names or alt values in one Residue producing separate conformers.
    for (auto& a : atoms) brelix::residue_add_atom(r, std::move(a), name, alt);
    return r;
}

// A template's atoms translated by dx, without hydrogens.
std::vector<brelix::Atom> heavy_template(const char* name, double dx = 0) {
    std::vector<brelix::Atom> out;
    // The named template must exist, since the lookup result is dereferenced directly.
    for (const auto& a : core::ff::find_residue_template(name)->atoms)
        if (a.element != "H")
            out.push_back(atom(std::string(a.name), std::string(a.element), a.x + dx, a.y, a.z));
    return out;
}

std::vector<brelix::Model> models_of(std::vector<brelix::Residue> residues) {
    std::vector<brelix::Model> m;
    // Wraps the residues in chain A of a single model numbered 1.
    m.push_back(brelix::model_new(1, {*brelix::chain_new("A", std::move(residues))}));
    return m;
}

// Removal goes by element, not by atom name. N, the atom named HG whose element is also HG, and
// the atom named H1 with its element cleared all stay. The H atom and the deuterium HB go.
TEST(Checks, RemoveHydrogens) {
    auto no_element = atom("H1", "H");
    no_element.element = 0;
    auto r = residue(1, "SER", {atom("N", "N"), atom("H", "H"), atom("HG", "HG"), no_element}, "A");
    brelix::residue_add_atom(r, atom("HB", "D"), "SER", "B");
    auto m = models_of({std::move(r)});
    core::prep::remove_hydrogens(m);
    const auto& confs = m[0].chains[0].residues[0].conformers;
    // Conformer B loses its only atom but stays in the list as an empty conformer.
    ASSERT_EQ(confs.size(), 2u);
    std::vector<std::string> names;
    for (const auto& a : confs[0].atoms) names.push_back(a.name);
    EXPECT_EQ(names, (std::vector<std::string>{"N", "HG", "H1"}));
    EXPECT_TRUE(confs[1].atoms.empty());
}

// GLY lacks O and HIS lacks NE2, one heavy atom each, which makes up the whole expected total of
// 2. The residue with an ALA conformer and a SER conformer adds nothing, and neither does the CYX
// residue holding only N.
TEST(Checks, MissingHeavyAtoms) {
    auto gly = heavy_template("GLY");
    std::erase_if(gly, [](const auto& a) { return a.name == "O"; });
    auto his = heavy_template("HIS", 10);
    std::erase_if(his, [](const auto& a) { return a.name == "NE2"; });
    auto mixed = residue(3, "ALA", {atom("N", "N")}, "A");
    brelix::residue_add_atom(mixed, atom("N", "N"), "SER", "B");
    auto m = models_of({residue(1, "GLY", gly), residue(2, "HIS", his), std::move(mixed),
                        residue(4, "CYX", {atom("N", "N")})});
    EXPECT_EQ(core::prep::count_missing_heavy_atoms(m), 2u);
}

// Matching is exact and case-sensitive: DA is accepted but da is not, and the one-letter A and U
// count while T does not.
TEST(Checks, NucleicNames) {
    for (const char* yes : {"DA", "A", "DT", "ADE", "U", "DGN"})
        EXPECT_TRUE(core::prep::is_nucleic_residue(yes)) << yes;
    for (const char* no : {"T", "da", "DX", "ALA", ""}) EXPECT_FALSE(core::prep::is_nucleic_residue(no)) << no;
}

// Each flag is checked on its own in a one-model structure. The metal flag follows the element, so
// an atom named CA counts only when its element is CA too. MSE and SEC are flagged as nonstandard,
// while HOH, ATP and HSD are not.
TEST(Checks, Inspection) {
    auto flags = [](std::vector<brelix::Residue> rs) {
        return core::prep::inspect_structure(models_of(std::move(rs)));
    };
    EXPECT_TRUE(flags({residue(1, "ALA", {atom("N", "N")}, "A")}).has_altlocs);
    EXPECT_FALSE(flags({residue(1, "ALA", {atom("N", "N")})}).has_altlocs);
    EXPECT_TRUE(flags({residue(1, "MSE", {atom("SE", "SE")})}).has_nonstandard_residues);
    EXPECT_TRUE(flags({residue(1, "SEC", {atom("N", "N")})}).has_nonstandard_residues);
    EXPECT_FALSE(flags({residue(1, "HOH", {atom("O", "O")}), residue(2, "ATP", {atom("P", "P")}),
                        residue(3, "HSD", {atom("N", "N")})})
                     .has_nonstandard_residues);
    EXPECT_TRUE(flags({residue(1, "ZN", {atom("ZN", "ZN")})}).has_metals);
    EXPECT_TRUE(flags({residue(1, "CA", {atom("CA", "CA")})}).has_metals);
    EXPECT_FALSE(flags({residue(1, "ALA", {atom("CA", "C")})}).has_metals);
    auto ins = residue(1, "ALA", {atom("N", "N")});
    ins.insertion_code = "A";
    EXPECT_TRUE(flags({std::move(ins)}).has_insertion_codes);

    // Models 2 and 3 carry MSE, yet has_nonstandard_residues stays false. So the residue flags are
    // expected to come from the first model, while n_models counts every model.
    auto three = models_of({residue(1, "ALA", {atom("N", "N")})});
    three.push_back(brelix::model_new(2, {*brelix::chain_new("A", {residue(1, "MSE", {atom("SE", "SE")})})}));
    three.push_back(three[1]);
    const auto i = core::prep::inspect_structure(three);
    EXPECT_EQ(i.n_models, 3u);
    EXPECT_FALSE(i.has_nonstandard_residues);
    EXPECT_EQ(core::prep::inspect_structure({}).n_models, 0u);
}

// Two residues whose C(i-1)-N(i) distance is `gap`, laid out along x.
std::vector<brelix::Residue> pair_with_gap(double gap, const char* second = "ALA") {
    auto first = heavy_template("ALA");
    double cx = 0, cy = 0, cz = 0;
    for (const auto& a : first)
        if (a.name == "C") cx = a.x, cy = a.y, cz = a.z;
    auto next = heavy_template(second);
    double nx = 0, ny = 0, nz = 0;
    for (const auto& a : next)
        if (a.name == "N") nx = a.x, ny = a.y, nz = a.z;
    for (auto& a : next) brelix::atom_set_pos(a, a.x - nx + cx + gap, a.y - ny + cy, a.z - nz + cz);
    return {residue(1, "ALA", first), residue(2, second, next)};
}

// The cutoff is inclusive at 2.5 A: a C-N distance of 2.5 counts as bonded, while 2.51 counts as
// one gap.
TEST(Checks, ChainGaps) {
    EXPECT_EQ(core::prep::check_chain_geometry(models_of(pair_with_gap(2.5))).n_chain_gaps, 0u);
    EXPECT_EQ(core::prep::check_chain_geometry(models_of(pair_with_gap(2.51))).n_chain_gaps, 1u);
    auto rs = pair_with_gap(4.0);
    // The ligand is inserted between the two residues, far from both. With it in place the 4.0 A
    // break is not reported, so gaps are expected to be judged only between neighbours in chain
    // order.
    rs.insert(rs.begin() + 1, residue(9, "LIG", {atom("C1", "C", 100, 0, 0)}));
    EXPECT_EQ(core::prep::check_chain_geometry(models_of(std::move(rs))).n_chain_gaps, 0u);
}

TEST(Checks, Chirality) {
    // A 1.33 A C-N spacing gives a normally built pair with no chirality outliers.
    auto rs = pair_with_gap(1.33);
    const auto ok = core::prep::check_chain_geometry(models_of(rs));
    EXPECT_EQ(ok.n_chirality_outliers, 0u);
    // mirror CB of the second residue through the N-CA-C plane: a D-amino acid
    auto& atoms = rs[1].conformers[0].atoms;
    auto find = [&](const char* n) -> brelix::Atom& {
        for (auto& a : atoms)
            if (a.name == n) return a;
        throw std::runtime_error(n);
    };
    const auto &n = find("N"), &ca = find("CA"), &c = find("C");
    auto& cb = find("CB");
    double ax = n.x - ca.x, ay = n.y - ca.y, az = n.z - ca.z;
    double bx = c.x - ca.x, by = c.y - ca.y, bz = c.z - ca.z;
    // n is the unit normal of the N-CA-C plane, the cross product of CA->N and CA->C. h is CB's
    // signed distance from that plane, so moving CB by -2h along n reflects it to the other side
    // and inverts the centre at CA.
    double nx = ay * bz - az * by, ny = az * bx - ax * bz, nz = ax * by - ay * bx;
    const double len = std::sqrt(nx * nx + ny * ny + nz * nz);
    nx /= len, ny /= len, nz /= len;
    const double h = (cb.x - ca.x) * nx + (cb.y - ca.y) * ny + (cb.z - ca.z) * nz;
    brelix::atom_set_pos(cb, cb.x - 2 * h * nx, cb.y - 2 * h * ny, cb.z - 2 * h * nz);
    // A glycine, which has no CB, is added far away and is not flagged. The single expected index
    // 1 shows that outliers are numbered by chain position from 0, not by sequence number 2.
    rs.push_back(residue(3, "GLY", heavy_template("GLY", 20)));
    const auto bad = core::prep::check_chain_geometry(models_of(rs));
    EXPECT_EQ(bad.n_chirality_outliers, 1u);
    EXPECT_EQ(bad.chirality_residue_indices, std::vector<std::uint64_t>{1});
}

}  // namespace
