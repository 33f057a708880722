/*
 * Builds topologies from hand-made chains and checks both their structural invariants and their
 * per-atom typing. check_invariants recomputes exclusions and 1-4 pairs from the bond list and
 * compares them with what the builders stored. index_of and bonded look atoms and bonds up by
 * residue, name and ordered index pair. The tests cover AMBER96 and CHARMM19 tripeptides, atom
 * order, missing and unknown atoms, alternative conformers, hydrogen renaming, distance-based
 * bonds and disulfide bridges. Hand-counted totals for the CHARMM19 residues are checked too.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>

#include "build_model.hpp"
#include "core/forcefield/topology.hpp"

using namespace core::ff;
using fftest::ResidueSpec;

namespace {

// The search is linear and returns the first atom with this residue index and name, or nullopt.
std::optional<std::size_t> index_of(const Topology& t, std::size_t residue, const std::string& name) {
    for (std::size_t i = 0; i < t.atoms.size(); ++i)
        if (t.atoms[i].residue_index == residue && t.atoms[i].atom_name == name) return i;
    return std::nullopt;
}

bool bonded(const Topology& t, std::size_t a, std::size_t b) {
    // Bonds are stored as ordered pairs, so the search pairs the indices the same way.
    return std::find(t.bonds.begin(), t.bonds.end(), ordered_pair(a, b)) != t.bonds.end();
}

// Checks the invariants every built topology keeps.
void check_invariants(const Topology& t) {
    const std::size_t n = t.atoms.size();
    std::set<IndexPair> bonds(t.bonds.begin(), t.bonds.end());
    // Converted to a set, the bond list must keep its size, so no bond is listed twice.
    EXPECT_EQ(bonds.size(), t.bonds.size());
    for (auto [i, j] : t.bonds) {
        EXPECT_LT(i, j);
        EXPECT_LT(j, n);
    }
    // Atoms are grouped by residue in non-decreasing residue index.
    for (std::size_t i = 1; i < n; ++i)
        EXPECT_LE(t.atoms[i - 1].residue_index, t.atoms[i].residue_index);
    // Each torsion's middle two indices are ascending, and all three of its consecutive pairs are
    // bonds.
    for (const auto& q : t.torsions) {
        EXPECT_LT(q[1], q[2]);
        EXPECT_TRUE(bonds.count(ordered_pair(q[1], q[2])));
        EXPECT_TRUE(bonds.count(ordered_pair(q[0], q[1])));
        EXPECT_TRUE(bonds.count(ordered_pair(q[2], q[3])));
    }
    std::size_t expected = bonds.size();
    std::set<IndexPair> excl(bonds);
    for (const auto& a : t.angles) excl.insert(ordered_pair(a[0], a[2]));
    // The exclusions must be exactly the bonds plus the end pairs of every angle.
    EXPECT_EQ(t.excluded_pairs.size(), excl.size());
    EXPECT_GE(t.excluded_pairs.size(), expected);
    for (const auto& p : excl) EXPECT_TRUE(t.excluded_pairs.contains(p));
    // 1-4 pairs: the ends of every three-bond path that are not excluded.
    std::vector<std::vector<std::size_t>> adj(n);
    for (auto [i, j] : t.bonds) adj[i].push_back(j), adj[j].push_back(i);
    std::set<IndexPair> one_four;
    // Each path a-b-c-d runs around one bond b-c. a != c and d != b rule out going back along the
    // bond, a != d rules out three-membered rings, and pairs already excluded are skipped.
    for (auto [b, c] : t.bonds)
        for (std::size_t a : adj[b])
            for (std::size_t d : adj[c])
                if (a != c && d != b && a != d && !excl.count(ordered_pair(a, d)))
                    one_four.insert(ordered_pair(a, d));
    // Compared as sets, then checked separately for sorted storage.
    EXPECT_EQ(std::set<IndexPair>(t.pairs_14.begin(), t.pairs_14.end()), one_four);
    EXPECT_TRUE(std::is_sorted(t.pairs_14.begin(), t.pairs_14.end()));
    EXPECT_TRUE(std::is_sorted(t.excluded_pairs.begin(), t.excluded_pairs.end()));
}

struct Counts {
    std::size_t atoms, bonds, angles, torsions, impropers, excluded, pairs14, no_lj;
};

void expect_counts(const Topology& t, const Counts& c) {
    EXPECT_EQ(t.atoms.size(), c.atoms);
    EXPECT_EQ(t.bonds.size(), c.bonds);
    EXPECT_EQ(t.angles.size(), c.angles);
    EXPECT_EQ(t.torsions.size(), c.torsions);
    EXPECT_EQ(t.impropers.size(), c.impropers);
    EXPECT_EQ(t.excluded_pairs.size(), c.excluded);
    EXPECT_EQ(t.pairs_14.size(), c.pairs14);
    EXPECT_EQ(t.no_lj_pairs.size(), c.no_lj);
}

// A three-residue chain A, with its first residue marked N-terminal and its last C-terminal.
std::vector<brelix::Model> tripeptide(const std::string& res) {
    return fftest::models_of({fftest::build_chain(
        "A", {ResidueSpec{.tmpl = res, .n_terminal = true}, ResidueSpec{.tmpl = res},
              ResidueSpec{.tmpl = res, .c_terminal = true}})});
}

}  // namespace

TEST(Topology, EmptyModelList) {
    auto p = load_amber96_params();
    // An empty model list gives an empty topology for both families.
    auto t = build_topology_amber96({}, p);
    EXPECT_TRUE(t.atoms.empty());
    EXPECT_TRUE(t.bonds.empty());
    EXPECT_TRUE(t.excluded_pairs.empty());
    auto c = build_topology_charmm19({}, load_charmm19_eef1_params());
    EXPECT_TRUE(c.atoms.empty());
}

TEST(Topology, Amber96AlanineTripeptide) {
    auto p = load_amber96_params();
    auto t = build_topology_amber96(tripeptide("ALA"), p);
    check_invariants(t);
    EXPECT_TRUE(t.unassigned_atoms.empty());
    EXPECT_TRUE(t.no_lj_pairs.empty());
    EXPECT_TRUE(t.distance_bonded_residues.empty());
    // 12 + 10 + 11 atoms, a tree.
    EXPECT_EQ(t.atoms.size(), 33u);
    EXPECT_EQ(t.bonds.size(), 32u);
    auto n0 = *index_of(t, 0, "N");
    // The N-terminal nitrogen gets type N3 with charge 0.1414 from the N-terminal table, while the
    // middle residue's nitrogen keeps plain N.
    EXPECT_EQ(t.atoms[n0].atom_type, "N3");
    EXPECT_DOUBLE_EQ(t.atoms[n0].charge, 0.1414);
    EXPECT_EQ(t.atoms[*index_of(t, 2, "OXT")].atom_type, "O2");
    EXPECT_EQ(t.atoms[*index_of(t, 1, "N")].atom_type, "N");
    for (const char* h : {"H1", "H2", "H3"}) EXPECT_TRUE(bonded(t, n0, *index_of(t, 0, h)));
    EXPECT_TRUE(bonded(t, *index_of(t, 0, "C"), *index_of(t, 1, "N")));
    // Backbone N and C of every residue are improper centres, found under the plain name.
    std::set<std::size_t> centres;
    for (const auto& q : t.impropers) centres.insert(q[2]);
    EXPECT_TRUE(centres.count(*index_of(t, 1, "N")));
    EXPECT_TRUE(centres.count(*index_of(t, 1, "C")));
    EXPECT_TRUE(centres.count(*index_of(t, 2, "C")));
    EXPECT_FALSE(centres.count(*index_of(t, 1, "CB")));  // four neighbours
    // Every bond path of four atoms is a torsion.
    std::size_t candidates = 0;
    std::vector<std::size_t> degree(t.atoms.size());
    for (auto [i, j] : t.bonds) ++degree[i], ++degree[j];
    // In a tree each bond b-c gives (deg b - 1)(deg c - 1) distinct paths. A middle peptide C-N
    // bond, for example, has degree 3 at both ends and gives 2 * 2 = 4. No tree path has excluded
    // ends, so the same count is also the number of 1-4 pairs.
    for (auto [i, j] : t.bonds) candidates += (degree[i] - 1) * (degree[j] - 1);
    EXPECT_EQ(t.torsions.size(), candidates);
    EXPECT_EQ(t.pairs_14.size(), candidates);
}

// Residues of one kind are typed alike whatever the order or the set of their atoms.
TEST(Topology, TypingIndependentOfAtomOrder) {
    auto p = load_amber96_params();
    const auto plain = build_topology_amber96(tripeptide("SER"), p);
    for (const bool drop : {false, true}) {
        auto models = tripeptide("SER");
        auto& atoms = models[0].chains[0].residues[1].conformers[0].atoms;
        // The middle residue's atoms are reversed; in the second pass the third atom after
        // reversal is also removed.
        std::reverse(atoms.begin(), atoms.end());
        if (drop) atoms.erase(atoms.begin() + 2);
        const auto t = build_topology_amber96(models, p);
        check_invariants(t);
        EXPECT_EQ(t.atoms.size() + (drop ? 1 : 0), plain.atoms.size());
        for (const auto& a : t.atoms) {
            // Each atom is matched to the unmodified build by residue index and name, and must
            // have the same type and charge.
            const auto i = index_of(plain, a.residue_index, a.atom_name);
            ASSERT_TRUE(i) << a.atom_name;
            EXPECT_EQ(a.atom_type, plain.atoms[*i].atom_type) << a.atom_name;
            EXPECT_EQ(a.charge, plain.atoms[*i].charge) << a.atom_name;
        }
    }
}

TEST(Topology, VariantsAndTyping) {
    auto p = load_amber96_params();
    // Chain A: one residue (gets the C-terminal form); water; chain B: a dipeptide whose
    // first residue has two differently named conformers.
    auto a = fftest::build_chain("A", {ResidueSpec{.tmpl = "GLY", .n_terminal = true, .c_terminal = true}});
    // A water residue with only O and H1.
    brelix::Residue water = *brelix::residue_new(9, std::nullopt, std::nullopt);
    fftest::add(water, "HOH", fftest::make_atom("O", "O", 50, 50, 50));
    fftest::add(water, "HOH", fftest::make_atom("H1", "H", 50.9, 50, 50));
    a.residues.push_back(water);
    auto b = fftest::build_chain("B", {ResidueSpec{.tmpl = "ALA"}, ResidueSpec{.tmpl = "SER"}},
                                 {20, 0, 0});
    brelix::Residue& first = b.residues[0];
    brelix::Conformer alt = first.conformers[0];
    alt.name = "GLY";
    alt.alternative_location = "B";
    // The two conformers carry different residue names, which yields "UNK" below.
    first.conformers[0].alternative_location = "A";
    first.conformers.push_back(alt);
    // An unknown hydrogen (left out), an iron (kept, unassigned) and an atom without element.
    b.residues[1].conformers[0].atoms.push_back(fftest::make_atom("HX9", "H", 21, 1, 1));
    brelix::Residue ion = *brelix::residue_new(5, std::nullopt, std::nullopt);
    fftest::add(ion, "FE2", fftest::make_atom("FE", "FE", 30, 30, 30));
    fftest::add(ion, "FE2", fftest::make_atom("X1", "", 31, 30, 30));
    b.residues.push_back(ion);

    auto t = build_topology_amber96(fftest::models_of({a, b}), p);
    check_invariants(t);
    // GLY alone in its chain: the C-terminal form (its H1..H3 still find GLY-N through the
    // keep test but no charge: unassigned).
    auto gly_oxt = index_of(t, 0, "OXT");
    ASSERT_TRUE(gly_oxt);
    EXPECT_EQ(t.atoms[*gly_oxt].atom_type, "O2");
    EXPECT_TRUE(index_of(t, 0, "H1"));
    // Water contributes nothing but is counted.
    EXPECT_FALSE(index_of(t, 1, "O"));
    // Mixed conformer names: "UNK", yet a protein residue (so "UNK-N", unknown to the set).
    auto unk = index_of(t, 2, "CA");
    ASSERT_TRUE(unk);
    EXPECT_EQ(t.atoms[*unk].residue_name, "UNK");
    EXPECT_EQ(t.atoms[*unk].atom_type, "CT");
    EXPECT_EQ(t.atoms[*unk].charge, 0.0);
    // The UNK residue is listed among the distance-bonded residues.
    EXPECT_TRUE(t.distance_bonded_residues.count(2));
    EXPECT_FALSE(index_of(t, 3, "HX9"));
    auto fe = index_of(t, 4, "FE");
    ASSERT_TRUE(fe);
    EXPECT_EQ(t.atoms[*fe].atom_type, "CT");
    EXPECT_EQ(t.atoms[*fe].element, "FE");
    auto x1 = index_of(t, 4, "X1");
    ASSERT_TRUE(x1);
    // The atom read without an element is given element "C" and is not treated as hydrogen.
    EXPECT_EQ(t.atoms[*x1].element, "C");
    EXPECT_FALSE(t.atoms[*x1].is_hydrogen);
    EXPECT_TRUE(bonded(t, *fe, *x1));  // 1.0 A, distance rule
    const auto& u = t.unassigned_atoms;
    // Unassigned atoms are reported as "RESIDUE:ATOM". The dropped HX9 is not among them, because
    // it never entered the topology.
    EXPECT_NE(std::find(u.begin(), u.end(), "FE2:FE"), u.end());
    EXPECT_NE(std::find(u.begin(), u.end(), "UNK:CA"), u.end());
    EXPECT_NE(std::find(u.begin(), u.end(), "GLY:H1"), u.end());
    EXPECT_EQ(std::find(u.begin(), u.end(), "SER:HX9"), u.end());
    // SER is the C-terminal residue of chain B.
    EXPECT_EQ(t.atoms[*index_of(t, 3, "O")].atom_type, "O2");
}

TEST(Topology, HydrogenNamesAndTemplateBonds) {
    auto p = load_amber96_params();
    // SER with HB2/HB3 (renumbered), ALA methyl HB1..HB3 (kept), GLY HA2/HA3.
    auto chain = fftest::build_chain(
        "A", {ResidueSpec{.tmpl = "SER", .rename = {{"1HB", "HB2"}, {"2HB", "HB3"}}},
              ResidueSpec{.tmpl = "ALA", .rename = {{"1HB", "HB1"}, {"2HB", "HB2"}, {"3HB", "HB3"}}},
              ResidueSpec{.tmpl = "GLY", .rename = {{"1HA", "HA2"}, {"2HA", "HA3"}}},
              ResidueSpec{.tmpl = "SER", .rename = {{"1HB", "HB1"}, {"2HB", "HB2"}}}});
    auto t = build_topology_amber96(fftest::models_of({chain}), p);
    check_invariants(t);
    EXPECT_TRUE(t.unassigned_atoms.empty());
    for (auto [res, name, partner] : std::vector<std::tuple<int, const char*, const char*>>{
             {0, "HB2", "CB"}, {0, "HB3", "CB"}, {1, "HB1", "CB"}, {1, "HB3", "CB"},
             {2, "HA2", "CA"}, {2, "HA3", "CA"}, {3, "HB1", "CB"}, {3, "HB2", "CB"}})
        EXPECT_TRUE(bonded(t, *index_of(t, res, name), *index_of(t, res, partner)))
            << res << " " << name;
    // Four residues without rings joined by three peptide bonds form one tree, so every renamed
    // hydrogen found its bond.
    EXPECT_EQ(t.bonds.size(), t.atoms.size() - 1);
}

// A hydrogen the template cannot name (HB3 without HB2 reads as "3HB") is bonded to its
// heavy atom by distance instead of being left to meet it through the nonbonded terms.
TEST(Topology, LoneTemplatedAtomBondedByDistance) {
    auto p = load_amber96_params();
    auto chain = fftest::build_chain(
        "A", {ResidueSpec{.tmpl = "SER", .drop = {"1HB"}, .rename = {{"2HB", "HB3"}}}});
    auto t = build_topology_amber96(fftest::models_of({chain}), p);
    check_invariants(t);
    auto hb3 = *index_of(t, 0, "HB3");
    EXPECT_EQ(t.atoms[hb3].atom_type, "H1");  // charge found through the second alias
    EXPECT_TRUE(bonded(t, hb3, *index_of(t, 0, "CB")));
    // HB3 has exactly one bond, so the distance rule did not add a second bond beside a template
    // one.
    EXPECT_EQ(std::count_if(t.bonds.begin(), t.bonds.end(),
                            [&](auto b) { return b.first == hb3 || b.second == hb3; }),
              1);
    EXPECT_FALSE(t.excluded_pairs.empty());
    // Bonding this one hydrogen by distance does not put the residue among the distance-bonded
    // residues.
    EXPECT_TRUE(t.distance_bonded_residues.empty());
}

TEST(Topology, MissingAtomsAndWindows) {
    auto p = load_amber96_params();
    auto chain = fftest::build_chain("A", {ResidueSpec{.tmpl = "ALA", .drop = {"CB"}},
                                           ResidueSpec{.tmpl = "ALA"}, ResidueSpec{.tmpl = "ALA"}});
    // Residue 1's C and residue 2's N exactly 1.8 A apart: no peptide bond.
    for (auto& a : chain.residues[1].conformers[0].atoms)
        if (a.name == "C") ASSERT_FALSE(brelix::atom_set_pos(a, 0, 0, 0));
    for (auto& a : chain.residues[2].conformers[0].atoms)
        if (a.name == "N") ASSERT_FALSE(brelix::atom_set_pos(a, 1.8, 0, 0));
    auto t = build_topology_amber96(fftest::models_of({chain}), p);
    check_invariants(t);
    EXPECT_FALSE(index_of(t, 0, "CB"));
    // Without CB, the template bonds between the remaining atoms are still made.
    EXPECT_TRUE(bonded(t, *index_of(t, 0, "CA"), *index_of(t, 0, "C")));
    EXPECT_TRUE(bonded(t, *index_of(t, 0, "C"), *index_of(t, 1, "N")));
    EXPECT_FALSE(bonded(t, *index_of(t, 1, "C"), *index_of(t, 2, "N")));
    EXPECT_TRUE(t.distance_bonded_residues.empty());
}

TEST(Topology, DisulfideBondsAndVariants) {
    auto p = load_amber96_params();
    // Two chains ALA-CYS-ALA with the cysteine sulfurs 2.0 A apart.
    std::vector<ResidueSpec> specs{ResidueSpec{.tmpl = "ALA", .n_terminal = true},
                                   ResidueSpec{.tmpl = "CYS", .drop = {"HG"}},
                                   ResidueSpec{.tmpl = "ALA", .c_terminal = true}};
    auto a = fftest::build_chain("A", specs);
    auto sg_of = [](brelix::Chain& c) -> brelix::Atom& {
        for (auto& at : c.residues[1].conformers[0].atoms)
            if (at.name == "SG") return at;
        throw std::runtime_error("no SG");
    };
    const auto& sga = sg_of(a);
    auto b = fftest::build_chain("B", specs, {40, 0, 0});
    // Shift chain B so its SG is 2.0 A from chain A's.
    const auto& sgb0 = sg_of(b);
    // The offset is computed once from the current positions and added to every atom of chain B.
    double dx = sga.x + 2.0 - sgb0.x, dy = sga.y - sgb0.y, dz = sga.z - sgb0.z;
    for (auto& r : b.residues)
        for (auto& at : r.conformers[0].atoms)
            ASSERT_FALSE(brelix::atom_set_pos(at, at.x + dx, at.y + dy, at.z + dz));
    auto t = build_topology_amber96(fftest::models_of({a, b}), p);
    check_invariants(t);
    auto s1 = *index_of(t, 1, "SG"), s2 = *index_of(t, 4, "SG");
    // The bridge bond is made, and both cysteines are then typed with the CYS-S table.
    EXPECT_TRUE(bonded(t, s1, s2));
    EXPECT_EQ(t.atoms[s1].atom_type, "S");  // CYS-S
    EXPECT_DOUBLE_EQ(t.atoms[s1].charge, lookup_charge_amber96(p, "CYS-S", "SG")->q);

    // CHARMM19: torsions across the bridge name the partner's atoms with "=".
    auto c = load_charmm19_eef1_params();
    auto ct = build_topology_charmm19(fftest::models_of({a, b}), c);
    check_invariants(ct);
    auto cs1 = *index_of(ct, 1, "SG"), cs2 = *index_of(ct, 4, "SG");
    auto cb1 = *index_of(ct, 1, "CB"), cb2 = *index_of(ct, 4, "CB");
    auto ca1 = *index_of(ct, 1, "CA"), ca2 = *index_of(ct, 4, "CA");
    auto has = [&](std::array<std::size_t, 4> q) {
        return std::find(ct.torsions.begin(), ct.torsions.end(), q) != ct.torsions.end();
    };
    // Bridge torsions run CB-SG-SG'-CB' and, from each side, CA-CB-SG-SG'.
    EXPECT_TRUE(has({cb1, cs1, cs2, cb2}));
    EXPECT_TRUE(has({ca1, cb1, cs1, cs2}));
    EXPECT_TRUE(has({ca2, cb2, cs2, cs1}));
    EXPECT_EQ(ct.atoms[cs1].atom_type, "S");

    // The same chains with the sulfurs apart: no bridge, no such torsions.
    for (auto& r : b.residues)
        for (auto& at : r.conformers[0].atoms)
            ASSERT_FALSE(brelix::atom_set_pos(at, at.x + 10, at.y, at.z));
    auto apart = build_topology_charmm19(fftest::models_of({a, b}), c);
    // Moving B 10 Å further along x removes exactly these three torsions, and SG falls back to the
    // unbridged type SH1E.
    EXPECT_EQ(apart.torsions.size() + 3, ct.torsions.size());
    EXPECT_EQ(apart.atoms[*index_of(apart, 1, "SG")].atom_type, "SH1E");
}

TEST(Topology, Charmm19AlanineKeepsPolarHydrogens) {
    auto c = load_charmm19_eef1_params();
    auto chain = fftest::build_chain("A", {ResidueSpec{.tmpl = "GLY"}, ResidueSpec{.tmpl = "ALA"},
                                           ResidueSpec{.tmpl = "GLY"}});
    auto t = build_topology_charmm19(fftest::models_of({chain}), c);
    std::vector<std::tuple<std::string, std::string, double>> ala;
    for (const auto& a : t.atoms)
        if (a.residue_index == 1) ala.emplace_back(a.atom_name, a.atom_type, a.charge);
    // The expected list follows template order: N, H, CA, C, O, CB. CB is a CH3E group with no
    // hydrogens, and only the amide H is kept.
    std::vector<std::tuple<std::string, std::string, double>> want = {
        {"N", "NH1", -0.35}, {"H", "H", 0.25},  {"CA", "CH1E", 0.10},
        {"C", "C", 0.55},    {"O", "O", -0.55}, {"CB", "CH3E", 0.0}};
    EXPECT_EQ(ala, want);
}

// Counts enumerated by hand from the residue lists of the CHARMM19 text.
TEST(Topology, Charmm19Tripeptides) {
    auto c = load_charmm19_eef1_params();
    struct Case {
        const char* res;
        Counts want;
    };
    // The fields are atoms, bonds, angles, torsions, impropers, excluded, 1-4 pairs and no-LJ
    // pairs. For PHE, 39 atoms as a tree would need 38 bonds, and three rings add one each to give
    // 41. Exclusions equal bonds plus angles: 20 + 30 = 50, 41 + 57 = 98, 23 + 33 = 56. The nine
    // no-LJ pairs are three per ring.
    for (const auto& [res, want] : std::vector<Case>{
             {"ALA", {21, 20, 30, 10, 8, 50, 34, 0}},
             {"PHE", {39, 41, 57, 16, 29, 98, 61, 9}},
             {"CYS", {24, 23, 33, 13, 8, 56, 40, 0}}}) {
        SCOPED_TRACE(res);
        auto t = build_topology_charmm19(tripeptide(res), c);
        check_invariants(t);
        EXPECT_TRUE(t.unassigned_atoms.empty());
        expect_counts(t, want);
    }
    // PHE ring pairs: CG-CZ, CD1-CE2, CD2-CE1 of each residue.
    auto t = build_topology_charmm19(tripeptide("PHE"), c);
    for (std::size_t r = 0; r < 3; ++r)
        for (auto [x, y] : {std::pair{"CG", "CZ"}, {"CD1", "CE2"}, {"CD2", "CE1"}})
            EXPECT_TRUE(t.no_lj_pairs.contains(ordered_pair(*index_of(t, r, x), *index_of(t, r, y))));
    // AMBER96 never fills the set.
    auto a = build_topology_amber96(tripeptide("PHE"), load_amber96_params());
    EXPECT_TRUE(a.no_lj_pairs.empty());
}

TEST(Topology, Charmm19TorsionsOnlyFromResidueLists) {
    auto c = load_charmm19_eef1_params();
    auto t = build_topology_charmm19(tripeptide("ALA"), c);
    // The middle residue's torsions: -C N CA C, N CA C +N, CA C +N +CA.
    std::set<std::array<std::string, 4>> named;
    for (const auto& q : t.torsions) {
        // A torsion is grouped with the middle residue when its second atom lies there.
        if (t.atoms[q[1]].residue_index != 1) continue;
        std::array<std::string, 4> n;
        for (int k = 0; k < 4; ++k) {
            const auto& a = t.atoms[q[k]];
            // Neighbouring residues' atoms get "-" or "+" so that names read as in the residue
            // lists.
            n[k] = (a.residue_index == 0 ? "-" : a.residue_index == 2 ? "+" : "") + a.atom_name;
        }
        named.insert(n);
    }
    // Only these three: a torsion built from bond paths alone, such as one through H or CB, would
    // appear here as an extra entry.
    std::set<std::array<std::string, 4>> want = {
        {"-C", "N", "CA", "C"}, {"N", "CA", "C", "+N"}, {"CA", "C", "+N", "+CA"}};
    EXPECT_EQ(named, want);
}
