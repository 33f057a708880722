/*
 * Tests backbone extraction, backbone hydrogen bonds, DSSP secondary-structure assignment and
 * geometric hydrogen bonds in core. Structures are built in two ways. make_residue adds atoms one
 * by one through residue_add_atom, with the residue name and alternate location of each AtomSpec.
 * place and ideal_chain build ideal chains from bond lengths, angles and torsions. dense_hbonds
 * recomputes the backbone hydrogen-bond rule over all pairs and serves as the reference that
 * backbone_hbond_list must match row by row. Indices in the expected values follow the order in
 * which residues and atoms were inserted.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <random>
#include <string>
#include <vector>

#include "brelix/model.hpp"
#include "core/backbone.hpp"
#include "core/dssp.hpp"
#include "core/hbond.hpp"

using core::BackboneResidue;
using core::Vec3;

namespace {

// ---------------------------------------------------------------------------------------
// Structures built atom by atom

struct AtomSpec {
    // A null altloc means no alternate location, and an empty element is passed to atom_new as a
    // blank element.
    const char* name;
    Vec3 pos;
    const char* altloc = nullptr;
    const char* element = "";
};

brelix::Residue make_residue(std::int64_t serial, const char* resname,
                             const std::vector<AtomSpec>& atoms) {
    brelix::Residue r;
    r.serial_number = serial;
    for (const AtomSpec& a : atoms) {
        auto atom = brelix::atom_new(false, 1, "1", a.name, a.element, 0, a.pos[0], a.pos[1],
                                     a.pos[2], 1, 0);
        EXPECT_TRUE(atom);
        std::optional<std::string_view> alt;
        // The optional stays empty unless an alternate location was given.
        if (a.altloc) alt = a.altloc;
        brelix::residue_add_atom(r, *atom, resname, alt);
    }
    return r;
}

std::vector<AtomSpec> backbone_atoms(double x, bool with_h = false) {
    // Residues built at x, x+4, and so on leave the C of one residue 2 Å from the N of the next.
    // The optional H sits one unit below N.
    std::vector<AtomSpec> v = {{"N", {x, 0, 0}},
                               {"CA", {x + 1.0, 1.0, 0}},
                               {"C", {x + 2.0, 0, 0}},
                               {"O", {x + 2.0, -1.2, 0}}};
    if (with_h) v.push_back({"H", {x, -1.0, 0}});
    return v;
}

double dist(const Vec3& a, const Vec3& b) {
    return std::sqrt((a[0] - b[0]) * (a[0] - b[0]) + (a[1] - b[1]) * (a[1] - b[1]) +
                     (a[2] - b[2]) * (a[2] - b[2]));
}

// ---------------------------------------------------------------------------------------
// Ideal backbones from internal coordinates

Vec3 place(const Vec3& a, const Vec3& b, const Vec3& c, double bond, double angle_deg,
           double torsion_deg) {
    // Puts the new atom at distance bond from c, with angle b-c-new of angle_deg and torsion
    // a-b-c-new of torsion_deg. It builds an orthonormal frame at c from the unit vector b→c, the
    // normal of the plane a-b-c and their cross product, then writes the offset in that frame. The
    // -cos(angle) term along bc makes a 180° angle continue straight on.
    const double ang = angle_deg * std::numbers::pi / 180.0;
    const double tor = torsion_deg * std::numbers::pi / 180.0;
    Vec3 bc{c[0] - b[0], c[1] - b[1], c[2] - b[2]};
    double l = std::sqrt(bc[0] * bc[0] + bc[1] * bc[1] + bc[2] * bc[2]);
    for (double& v : bc) v /= l;
    Vec3 ab{b[0] - a[0], b[1] - a[1], b[2] - a[2]};
    Vec3 nrm{ab[1] * bc[2] - ab[2] * bc[1], ab[2] * bc[0] - ab[0] * bc[2],
             ab[0] * bc[1] - ab[1] * bc[0]};
    l = std::sqrt(nrm[0] * nrm[0] + nrm[1] * nrm[1] + nrm[2] * nrm[2]);
    for (double& v : nrm) v /= l;
    Vec3 m{nrm[1] * bc[2] - nrm[2] * bc[1], nrm[2] * bc[0] - nrm[0] * bc[2],
           nrm[0] * bc[1] - nrm[1] * bc[0]};
    double d2[3] = {-bond * std::cos(ang), bond * std::sin(ang) * std::cos(tor),
                    bond * std::sin(ang) * std::sin(tor)};
    Vec3 out;
    for (int k = 0; k < 3; ++k) out[k] = c[k] + d2[0] * bc[k] + d2[1] * m[k] + d2[2] * nrm[k];
    return out;
}

// A chain of n residues with constant phi/psi; amide hydrogens placed as the extractor does.
std::vector<BackboneResidue> ideal_chain(std::size_t n, double phi, double psi,
                                         std::uint64_t chain = 0) {
    std::vector<BackboneResidue> out(n);
    Vec3 N{0, 0, 0}, CA{1.458, 0, 0};
    // The point (0, 1, 0) only fixes the torsion that places the first C.
    Vec3 C = place({0, 1, 0}, N, CA, 1.525, 111.2, -60);
    for (std::size_t i = 0; i < n; ++i) {
        BackboneResidue& r = out[i];
        r.n = N;
        r.ca = CA;
        r.c = C;
        // psi places the next N, and O lies in the same plane on the other side, at psi + 180.
        Vec3 nextN = place(N, CA, C, 1.329, 116.2, psi);
        r.o = place(N, CA, C, 1.231, 120.5, psi + 180.0);
        r.chain_index = chain;
        // H lies 1.01 from N along the sum of the unit vectors C(i-1)→N and CA→N. The first
        // residue gets none, so its has_h stays 0.
        if (i > 0) {
            const BackboneResidue& p = out[i - 1];
            Vec3 e1{N[0] - p.c[0], N[1] - p.c[1], N[2] - p.c[2]};
            Vec3 e2{N[0] - CA[0], N[1] - CA[1], N[2] - CA[2]};
            double l1 = std::sqrt(e1[0] * e1[0] + e1[1] * e1[1] + e1[2] * e1[2]);
            double l2 = std::sqrt(e2[0] * e2[0] + e2[1] * e2[1] + e2[2] * e2[2]);
            Vec3 s{e1[0] / l1 + e2[0] / l2, e1[1] / l1 + e2[1] / l2, e1[2] / l1 + e2[2] / l2};
            double ls = std::sqrt(s[0] * s[0] + s[1] * s[1] + s[2] * s[2]);
            for (int k = 0; k < 3; ++k) r.h[k] = N[k] + s[k] / ls * 1.01;
            r.has_h = 1;
        }
        // Omega is fixed at 180, which makes every peptide trans; phi then places the next C.
        Vec3 nextCA = place(CA, C, nextN, 1.458, 121.7, 180.0);
        Vec3 nextC = place(C, nextN, nextCA, 1.525, 111.2, phi);
        N = nextN;
        CA = nextCA;
        C = nextC;
    }
    return out;
}

// The all-pairs rule, kept here as the reference for the neighbour-grid search.
std::vector<core::BackboneHbond> dense_hbonds(const std::vector<BackboneResidue>& r,
                                              double cutoff) {
    // Acceptor j supplies C and O, donor k supplies N and H. A pair is skipped if it spans two
    // chains, lies fewer than two list positions apart, has a donor without H, has O-N beyond 5.2
    // Å, or has any distance under 0.01. Kept rows are strictly below the cutoff and come in
    // acceptor-major, donor-ascending order.
    std::vector<core::BackboneHbond> rows;
    for (std::size_t j = 0; j < r.size(); ++j)
        for (std::size_t k = 0; k < r.size(); ++k) {
            if (k == j || r[j].chain_index != r[k].chain_index) continue;
            if ((j > k ? j - k : k - j) < 2 || !r[k].has_h) continue;
            double on = dist(r[j].o, r[k].n);
            if (on > 5.2) continue;
            double ch = dist(r[j].c, r[k].h), oh = dist(r[j].o, r[k].h), cn = dist(r[j].c, r[k].n);
            if (on < 0.01 || ch < 0.01 || oh < 0.01 || cn < 0.01) continue;
            // The DSSP electrostatic energy, with the partial charges and the unit factor folded
            // into 27.888.
            double e = 27.888 * (1 / on + 1 / ch - 1 / oh - 1 / cn);
            if (e < cutoff) rows.push_back({j, k, e, on});
        }
    return rows;
}

}  // namespace

// ---------------------------------------------------------------------------------------
// extract_backbone

TEST(Backbone, EmptyInputs) {
    brelix::PDB empty;
    EXPECT_TRUE(core::extract_backbone(empty).empty());
    brelix::PDB waters;
    brelix::Chain w;
    w.id = "W";
    w.residues.push_back(make_residue(1, "HOH", {{"O", {0, 0, 0}}}));
    waters.models.push_back(brelix::model_new(1, {w}));
    // A model holding only water yields no backbone entries.
    EXPECT_TRUE(core::extract_backbone(waters).empty());
}

TEST(Backbone, HydrogensChainsAndSkips) {
    brelix::Chain water;  // takes chain position 0 without entries
    water.id = "W";
    water.residues.push_back(make_residue(1, "HOH", {{"O", {50, 0, 0}}}));

    brelix::Chain a;
    a.id = "A";
    a.residues.push_back(make_residue(1, "ALA", backbone_atoms(0)));        // first: no H
    a.residues.push_back(make_residue(2, "GLY", backbone_atoms(4)));        // placed H
    auto no_o = backbone_atoms(8);
    no_o.pop_back();
    a.residues.push_back(make_residue(3, "SER", no_o));                     // skipped
    a.residues.push_back(make_residue(4, "MSE", backbone_atoms(12)));       // not amino acid
    auto pro = backbone_atoms(16, true);
    a.residues.push_back(make_residue(5, "PRO", pro));                      // never an H
    auto given = backbone_atoms(20);
    given.push_back({"HN", {20, -0.5, 0.5}});
    given.push_back({"N", {20.1, 0, 0}});                                   // last N wins
    a.residues.push_back(make_residue(6, "LYS", given));
    a.residues.push_back(make_residue(7, "VAL", backbone_atoms(24)));

    brelix::Chain b;  // a chain whose first residue carries its own H
    b.id = "B";
    b.residues.push_back(make_residue(1, "ALA", backbone_atoms(100, true)));

    brelix::PDB pdb;
    pdb.models.push_back(brelix::model_new(1, {water, a, b}));
    brelix::PDB second = pdb;  // a later model never counts
    pdb.models.push_back(brelix::model_new(2, {b}));

    // SER lacks O and MSE is not an amino acid, so chain A gives five entries and chain B one.
    // chain_index is the chain's position in the model, so the water's 0 never appears.
    auto bb = core::extract_backbone(pdb);
    ASSERT_EQ(bb.size(), 6u);
    for (int i = 0; i < 5; ++i) EXPECT_EQ(bb[i].chain_index, 1u);
    EXPECT_EQ(bb[5].chain_index, 2u);

    // The first residue has no predecessor to place an H from, so it is flagged h_missing and its
    // H stays at the origin.
    EXPECT_EQ(bb[0].has_h, 0);
    EXPECT_EQ(bb[0].h_missing, 1);
    EXPECT_EQ(bb[0].h, (Vec3{0, 0, 0}));

    EXPECT_EQ(bb[1].has_h, 1);
    EXPECT_NEAR(dist(bb[1].h, bb[1].n), 1.01, 1e-12);

    // Proline gets no H and is not flagged as missing one.
    EXPECT_EQ(bb[2].has_h, 0);  // proline
    EXPECT_EQ(bb[2].h_missing, 0);
    EXPECT_EQ(bb[2].h, (Vec3{0, 0, 0}));

    // The later of the two N atoms is used, and the given HN is taken as it is.
    EXPECT_EQ(bb[3].n, (Vec3{20.1, 0, 0}));
    EXPECT_EQ(bb[3].h, (Vec3{20, -0.5, 0.5}));
    EXPECT_EQ(bb[3].h_missing, 0);

    // Placed from the predecessor in the list (the LYS), on the bisector of C(i-1)->N and
    // CA->N: here C(i-1) = (22, 0, 0), N = (24, 0, 0), CA = (25, 1, 0).
    const double s = std::sqrt(0.5);
    Vec3 dir{1 - s, -s, 0};
    double l = std::sqrt(dir[0] * dir[0] + dir[1] * dir[1]);
    EXPECT_NEAR(bb[4].h[0], 24 + dir[0] / l * 1.01, 1e-12);
    EXPECT_NEAR(bb[4].h[1], dir[1] / l * 1.01, 1e-12);

    // B's first residue keeps the H it was given, even without a predecessor.
    EXPECT_EQ(bb[5].has_h, 1);
    EXPECT_EQ(bb[5].h, (Vec3{100, -1.0, 0}));

    // The copy holds model 1 only, and yields the same size.
    EXPECT_EQ(core::extract_backbone(second).size(), bb.size());
}

TEST(Backbone, PrimaryConformerAndDegenerateHydrogen) {
    brelix::Chain a;
    a.id = "A";
    a.residues.push_back(make_residue(1, "ALA", backbone_atoms(0)));
    // Conformers B then A: A is primary, B's N is ignored.
    std::vector<AtomSpec> alt;
    // Conformer B comes first and is shifted to z 7, so choosing it would show up in bb[1].n.
    for (auto sp : backbone_atoms(4)) {
        AtomSpec b = sp;
        b.altloc = "B";
        b.pos[2] = 7.0;
        alt.push_back(b);
    }
    for (auto sp : backbone_atoms(4)) {
        sp.altloc = "A";
        alt.push_back(sp);
    }
    a.residues.push_back(make_residue(2, "SER", alt));
    // N on top of the previous C: only the CA direction counts.
    std::vector<AtomSpec> onc = {{"N", {6, 0, 0}}, {"CA", {6, 2, 0}}, {"C", {8, 0, 0}},
                                 {"O", {8, 1, 0}}};
    a.residues.push_back(make_residue(3, "THR", onc));
    // Opposite unit vectors cancel: H sits on N.
    std::vector<AtomSpec> cancel = {{"N", {10, 0, 0}}, {"CA", {12, 0, 0}}, {"C", {14, 0, 0}},
                                    {"O", {14, 1, 0}}};
    a.residues.push_back(make_residue(4, "THR", cancel));
    // Residue whose conformers disagree in name is not proline.
    std::vector<AtomSpec> mixed = backbone_atoms(20);
    brelix::Residue r = make_residue(5, "PRO", {});
    for (auto sp : backbone_atoms(20)) {
        auto atom = brelix::atom_new(false, 1, "1", sp.name, "", 0, sp.pos[0], sp.pos[1],
                                     sp.pos[2], 1, 0);
        brelix::residue_add_atom(r, *atom, "PRO", std::string_view("A"));
        // The clone lets the same position be added a second time, under conformer B named ALA.
        auto atom2 = brelix::atom_clone(*atom);
        brelix::residue_add_atom(r, atom2, "ALA", std::string_view("B"));
    }
    a.residues.push_back(r);

    brelix::PDB pdb;
    pdb.models.push_back(brelix::model_new(1, {a}));
    auto bb = core::extract_backbone(pdb);
    ASSERT_EQ(bb.size(), 5u);
    EXPECT_EQ(bb[1].n, (Vec3{4, 0, 0}));
    // The previous C at (6, 0, 0) coincides with N, so only N−CA = (0, -2, 0) counts, which puts H
    // at (6, -1.01, 0).
    EXPECT_NEAR(bb[2].h[0], 6.0, 1e-12);
    EXPECT_NEAR(bb[2].h[1], -1.01, 1e-12);
    // N−C(prev) = (2, 0, 0) and N−CA = (-2, 0, 0) have opposite unit vectors whose sum is zero, so
    // H falls on N.
    EXPECT_EQ(bb[3].h, bb[3].n);
    // Because the conformer names differ, the residue is not treated as proline and gets a placed
    // H.
    EXPECT_EQ(bb[4].has_h, 1);
}

// ---------------------------------------------------------------------------------------
// Backbone hydrogen bonds

TEST(Hbond, GridEqualsAllPairs) {
    // A fixed seed gives repeatable coordinates: 150 residues in two chains (0 for the first 100,
    // 3 for the rest), with every seventh residue lacking H.
    std::mt19937_64 rng(7);
    std::uniform_real_distribution<double> u(-12, 12), jitter(-1.5, 1.5);
    std::size_t n_bonds = 0;
    for (int trial = 0; trial < 20; ++trial) {
        std::vector<BackboneResidue> r(150);
        for (std::size_t i = 0; i < r.size(); ++i) {
            Vec3 base{u(rng), u(rng), u(rng)};
            r[i].n = base;
            r[i].ca = {base[0] + jitter(rng), base[1] + jitter(rng), base[2] + jitter(rng)};
            r[i].c = {base[0] + jitter(rng), base[1] + jitter(rng), base[2] + jitter(rng)};
            r[i].o = {r[i].c[0] + jitter(rng), r[i].c[1] + jitter(rng), r[i].c[2]};
            r[i].h = {base[0] + jitter(rng), base[1] + jitter(rng), base[2]};
            r[i].has_h = (i % 7) != 0;
            r[i].chain_index = i < 100 ? 0 : 3;
        }
        // A cutoff of 1e300 keeps every pair within the 5.2 Å O-N limit, so the grid's candidate
        // search is fully exercised.
        for (double cutoff : {-0.5, 0.0, 1e300}) {
            auto got = core::backbone_hbond_list(r, cutoff);
            auto want = dense_hbonds(r, cutoff);
            ASSERT_EQ(got.size(), want.size());
            if (cutoff == -0.5) n_bonds += got.size();
            // Order, indices and values are compared with ==, energies included.
            for (std::size_t p = 0; p < got.size(); ++p) {
                EXPECT_EQ(got[p].acceptor, want[p].acceptor);
                EXPECT_EQ(got[p].donor, want[p].donor);
                EXPECT_EQ(got[p].energy, want[p].energy);
                EXPECT_EQ(got[p].distance_on, want[p].distance_on);
            }
            auto counts = core::residue_hbond_counts(r, cutoff);
            std::size_t total = 0;
            for (auto c : counts) total += c;
            // Each bond counts once for its acceptor and once for its donor.
            EXPECT_EQ(total, 2 * got.size());
        }
    }
    // Ensures the random coordinates actually formed bonds at -0.5.
    EXPECT_GT(n_bonds, 100u);
}

TEST(Hbond, BoundariesAndFilters) {
    // Acceptor 0, donors 2 (O-N exactly 5.2 A) and 1 (neighbour in the list).
    std::vector<BackboneResidue> r(4);
    r[0].o = {0, 0, 0};
    r[0].c = {-1.2, 0, 0};
    r[2].n = {5.2, 0, 0};
    r[2].h = {4.2, 0, 0};
    r[2].has_h = 1;
    r[1].n = {2.9, 0, 0};
    r[1].h = {1.9, 0, 0};
    r[1].has_h = 1;
    r[3].n = {5.2000001, 0, 0};
    r[3].h = {4.2, 0, 0};
    r[3].has_h = 1;
    // Gives each residue still at the origin a CA off the x axis.
    for (auto& e : r) {
        if (e.ca == Vec3{0, 0, 0}) e.ca = {e.n[0], 1, 0};
    }
    // Moving the other oxygens far away leaves residue 0 as the only acceptor.
    r[1].o = r[2].o = r[3].o = {100, 100, 100};
    // ON 5.2, CH 5.4, OH 4.2 and CN 6.4 give 27.888 × (0.1923 + 0.1852 − 0.2381 − 0.1563) ≈ -0.47,
    // hence the loose cutoff. Residue 1 is too close in the list, and residue 3 lies just past 5.2
    // Å.
    auto rows = core::backbone_hbond_list(r, 1e9);
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].acceptor, 0u);
    EXPECT_EQ(rows[0].donor, 2u);
    // A distance of exactly 5.2 still counts.
    EXPECT_EQ(rows[0].distance_on, 5.2);
    // Equal to the cutoff is not a bond.
    EXPECT_TRUE(core::backbone_hbond_list(r, rows[0].energy).empty());
    // Empty input gives empty results, with no grid to build.
    EXPECT_TRUE(core::backbone_hbond_list({}, -0.5).empty());
    EXPECT_TRUE(core::residue_hbond_counts({}, -0.5).empty());
    // Non-finite coordinates never bond and never upset the grid.
    r[2].n = {std::nan(""), 0, 0};
    // A NaN coordinate makes the pair fail the distance tests.
    EXPECT_TRUE(core::backbone_hbond_list(r, 1e9).empty());
}

// ---------------------------------------------------------------------------------------
// DSSP

TEST(Dssp, IdealHelixAndStrand) {
    // An empty list gives an empty string, and a single residue is coil.
    EXPECT_EQ(core::assign_dssp({}), "");
    auto one = ideal_chain(1, -57, -47);
    EXPECT_EQ(core::assign_dssp(one), "C");

    auto helix = ideal_chain(20, -57, -47);
    std::string ss = core::assign_dssp(helix);
    ASSERT_EQ(ss.size(), 20u);
    // Fifteen helical residues start at index 2, while the first residue stays C.
    EXPECT_EQ(ss.substr(2, 15), std::string(15, 'H')) << ss;
    EXPECT_EQ(ss.front(), 'C');

    // An extended chain has no hydrogen bonds at all.
    auto strand = ideal_chain(12, -120, 130);
    EXPECT_TRUE(core::backbone_hbond_list(strand, -0.5).empty());
    // Only coil or bend letters appear.
    EXPECT_EQ(core::assign_dssp(strand).find_first_not_of("CS"), std::string::npos);

    // The same helix split into two chains at the list position 10: no turn crosses.
    for (std::size_t i = 10; i < helix.size(); ++i) helix[i].chain_index = 1;
    // Bonds across the cut are dropped, so the assignment changes.
    std::string split = core::assign_dssp(helix);
    auto bonds = core::backbone_hbond_list(helix, -0.5);
    for (const auto& b : bonds) EXPECT_EQ(helix[b.acceptor].chain_index, helix[b.donor].chain_index);
    EXPECT_NE(split, ss);
}

TEST(Dssp, HundredThousandResiduesInLinearMemory) {
    // Helices of 200 residues laid side by side in many chains: a dense n x n table would
    // need 10 GB here.
    std::vector<BackboneResidue> all;
    const std::size_t per = 200, chains = 500;
    all.reserve(per * chains);
    auto proto = ideal_chain(per, -57, -47);
    for (std::size_t c = 0; c < chains; ++c) {
        for (BackboneResidue r : proto) {
            // Chains are laid on a 25 × 20 grid, 12 Å apart in x and y.
            double dx = 12.0 * static_cast<double>(c % 25), dy = 12.0 * static_cast<double>(c / 25);
            for (Vec3* p : {&r.n, &r.ca, &r.c, &r.o, &r.h}) {
                (*p)[0] += dx;
                (*p)[1] += dy;
            }
            // The shift also moved the zero H of residues without one, so it is put back at the
            // origin as extraction leaves it.
            if (!r.has_h) r.h = {0, 0, 0};
            r.chain_index = c;
            all.push_back(r);
        }
    }
    std::string ss = core::assign_dssp(all);
    ASSERT_EQ(ss.size(), per * chains);
    std::string single = core::assign_dssp(proto);
    // Each chain must match the isolated helix, so neighbours 12 Å away change nothing.
    for (std::size_t c = 0; c < chains; ++c) ASSERT_EQ(ss.substr(c * per, per), single);
}

// ---------------------------------------------------------------------------------------
// Geometric hydrogen bonds

TEST(GeometricHbond, PolarAtomsByElement) {
    brelix::Chain a;
    a.id = "A";
    a.residues.push_back(make_residue(1, "SER", {{"N", {0, 0, 0}, nullptr, "N"},
                                                 {"OG", {0, 0, 1}, nullptr, "O"},
                                                 {"C", {0, 1, 0}, nullptr, "C"}}));
    a.residues.push_back(brelix::Residue{});  // no conformer: still counted
    a.residues.push_back(make_residue(3, "CYS", {{"SG", {0, 0, 3}, nullptr, "S"},
                                                 {"SE", {0, 0, 2}, nullptr, "SE"},
                                                 {"O", {0, 0, 3.5}, nullptr, "O"}}));
    brelix::PDB pdb;
    EXPECT_TRUE(core::geometric_hbond_list(pdb, 3.5).empty());
    pdb.models.push_back(brelix::model_new(1, {a}));
    // Atoms are numbered across residues in insertion order, so C is 2 and the SE is 4; the empty
    // residue adds none.
    auto rows = core::geometric_hbond_list(pdb, 3.5);
    // Donors: N(0), OG(1), O(5); acceptors: OG(1), SG(3), O(5).
    ASSERT_EQ(rows.size(), 4u);
    // Pairs inside one residue are left out, such as O(5) and SG(3) at 0.5 Å. The rows come in
    // this order: N→SG at 3.0, OG→SG at 2.0, OG→O at 2.5, and O→OG at 2.5.
    EXPECT_EQ(rows[0].donor_atom, 0u);
    EXPECT_EQ(rows[0].acceptor_atom, 3u);
    EXPECT_EQ(rows[0].distance, 3.0);
    // Residue indices count the empty residue too, so CYS is 2.
    EXPECT_EQ(rows[0].acceptor_residue, 2u);
    EXPECT_EQ(rows[1].donor_atom, 1u);
    EXPECT_EQ(rows[1].acceptor_atom, 3u);
    EXPECT_EQ(rows[2].donor_atom, 1u);
    EXPECT_EQ(rows[2].acceptor_atom, 5u);
    EXPECT_EQ(rows[3].donor_atom, 5u);
    EXPECT_EQ(rows[3].acceptor_atom, 1u);
    // A negative cutoff finds as many rows as its magnitude does.
    auto neg = core::geometric_hbond_list(pdb, -3.5);
    ASSERT_EQ(neg.size(), rows.size());
    // N(0) and O(5) lie exactly 3.5 apart and are missing at cutoff 3.5, so a distance must be
    // below the cutoff.
    EXPECT_EQ(core::geometric_hbond_list(pdb, 1e300).size(), 4u + 1u);  // N(0)-O(5) too
    // A cutoff of zero or NaN admits no pair.
    EXPECT_TRUE(core::geometric_hbond_list(pdb, 0.0).empty());
    EXPECT_TRUE(core::geometric_hbond_list(pdb, std::nan("")).empty());
}
