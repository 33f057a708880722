// Side-chain and terminal hydrogens of the twenty standard amino acids and the histidine
// forms from rule tables.
#include <span>
#include <string>

#include "core/cell_grid.hpp"
#include "core/elements.hpp"
#include "pending.hpp"

namespace core::hyd {

namespace {

// Each kind fixes how many hydrogens a rule places (Single one, Pair two, Triple three) and which
// refs it reads; apply_rule dispatches on it to the matching place_* function.
enum class Kind : std::uint8_t {
    SingleTetrahedral,  // center + three neighbours
    PairTetrahedral,    // center + two neighbours
    TripleTetrahedral,  // center + one neighbour
    SinglePlanar,       // ring or sp2 atom: external bisector of two neighbours
    SingleRotor,        // center + one neighbour
    PairTrigonal,       // sp2 NH2: center, its bonded atom, and an atom bonded to that one
};

// One placement rule. Hydrogens are named in the order the placer returns positions, center is the
// atom they bond to, and refs are the neighbours the geometry is built from; unused hydrogen and
// ref slots stay empty. length is the bond length given to every hydrogen of the rule: 1.09 for
// C-H, 1.08 for aromatic C-H, 1.01 for N-H, 0.96 for O-H and 1.34 for S-H.
struct Rule {
    Kind kind;
    double length;
    std::array<std::string_view, 3> hydrogens;
    std::string_view center;
    std::array<std::string_view, 3> refs;
    bool anti_first = false;  // PairTrigonal: the first hydrogen is the one anti to refs[1]
};

using K = Kind;
// Shared by every table but GLY: HA on CA from N, C and CB. kHB is shared by residues whose CB
// carries two hydrogens and bonds CG.
constexpr Rule kHA{K::SingleTetrahedral, 1.09, {"HA"}, "CA", {"N", "C", "CB"}};
constexpr Rule kHB{K::PairTetrahedral, 1.09, {"HB2", "HB3"}, "CB", {"CA", "CG"}};

// Glycine has no CB, so its CA takes two hydrogens placed from N and C instead of kHA.
constexpr Rule kGLY[] = {{K::PairTetrahedral, 1.09, {"HA2", "HA3"}, "CA", {"N", "C"}}};
constexpr Rule kALA[] = {kHA, {K::TripleTetrahedral, 1.09, {"HB1", "HB2", "HB3"}, "CB", {"CA"}}};
constexpr Rule kVAL[] = {kHA,
                         {K::SingleTetrahedral, 1.09, {"HB"}, "CB", {"CA", "CG1", "CG2"}},
                         {K::TripleTetrahedral, 1.09, {"HG11", "HG12", "HG13"}, "CG1", {"CB"}},
                         {K::TripleTetrahedral, 1.09, {"HG21", "HG22", "HG23"}, "CG2", {"CB"}}};
constexpr Rule kLEU[] = {kHA, kHB,
                         {K::SingleTetrahedral, 1.09, {"HG"}, "CG", {"CB", "CD1", "CD2"}},
                         {K::TripleTetrahedral, 1.09, {"HD11", "HD12", "HD13"}, "CD1", {"CG"}},
                         {K::TripleTetrahedral, 1.09, {"HD21", "HD22", "HD23"}, "CD2", {"CG"}}};
constexpr Rule kILE[] = {kHA,
                         {K::SingleTetrahedral, 1.09, {"HB"}, "CB", {"CA", "CG1", "CG2"}},
                         {K::PairTetrahedral, 1.09, {"HG12", "HG13"}, "CG1", {"CB", "CD1"}},
                         {K::TripleTetrahedral, 1.09, {"HG21", "HG22", "HG23"}, "CG2", {"CB"}},
                         {K::TripleTetrahedral, 1.09, {"HD11", "HD12", "HD13"}, "CD1", {"CG1"}}};
constexpr Rule kPRO[] = {kHA, kHB,
                         {K::PairTetrahedral, 1.09, {"HG2", "HG3"}, "CG", {"CB", "CD"}},
                         {K::PairTetrahedral, 1.09, {"HD2", "HD3"}, "CD", {"CG", "N"}}};
constexpr Rule kPHE[] = {kHA, kHB,
                         {K::SinglePlanar, 1.08, {"HD1"}, "CD1", {"CG", "CE1"}},
                         {K::SinglePlanar, 1.08, {"HD2"}, "CD2", {"CG", "CE2"}},
                         {K::SinglePlanar, 1.08, {"HE1"}, "CE1", {"CD1", "CZ"}},
                         {K::SinglePlanar, 1.08, {"HE2"}, "CE2", {"CD2", "CZ"}},
                         {K::SinglePlanar, 1.08, {"HZ"}, "CZ", {"CE1", "CE2"}}};
constexpr Rule kTYR[] = {kHA, kHB,
                         {K::SinglePlanar, 1.08, {"HD1"}, "CD1", {"CG", "CE1"}},
                         {K::SinglePlanar, 1.08, {"HD2"}, "CD2", {"CG", "CE2"}},
                         {K::SinglePlanar, 1.08, {"HE1"}, "CE1", {"CD1", "CZ"}},
                         {K::SinglePlanar, 1.08, {"HE2"}, "CE2", {"CD2", "CZ"}},
                         {K::SingleRotor, 0.96, {"HH"}, "OH", {"CZ"}}};
// The indole N-H lies in the ring plane, on the external bisector like the ring C-H.
constexpr Rule kTRP[] = {kHA, kHB,
                         {K::SinglePlanar, 1.08, {"HD1"}, "CD1", {"CG", "NE1"}},
                         {K::SinglePlanar, 1.01, {"HE1"}, "NE1", {"CD1", "CE2"}},
                         {K::SinglePlanar, 1.08, {"HE3"}, "CE3", {"CD2", "CZ3"}},
                         {K::SinglePlanar, 1.08, {"HZ2"}, "CZ2", {"CE2", "CH2"}},
                         {K::SinglePlanar, 1.08, {"HZ3"}, "CZ3", {"CE3", "CH2"}},
                         {K::SinglePlanar, 1.08, {"HH2"}, "CH2", {"CZ2", "CZ3"}}};
constexpr Rule kSER[] = {kHA,
                         {K::PairTetrahedral, 1.09, {"HB2", "HB3"}, "CB", {"CA", "OG"}},
                         {K::SingleRotor, 0.96, {"HG"}, "OG", {"CB"}}};
constexpr Rule kTHR[] = {kHA,
                         {K::SingleTetrahedral, 1.09, {"HB"}, "CB", {"CA", "OG1", "CG2"}},
                         {K::SingleRotor, 0.96, {"HG1"}, "OG1", {"CB"}},
                         {K::TripleTetrahedral, 1.09, {"HG21", "HG22", "HG23"}, "CG2", {"CB"}}};
constexpr Rule kCYS[] = {kHA,
                         {K::PairTetrahedral, 1.09, {"HB2", "HB3"}, "CB", {"CA", "SG"}},
                         {K::SingleRotor, 1.34, {"HG"}, "SG", {"CB"}}};
constexpr Rule kMET[] = {kHA, kHB,
                         {K::PairTetrahedral, 1.09, {"HG2", "HG3"}, "CG", {"CB", "SD"}},
                         {K::TripleTetrahedral, 1.09, {"HE1", "HE2", "HE3"}, "CE", {"SD"}}};
// Only HA and HB: no hydrogen goes on the carboxylate oxygens, and kGLU likewise adds none on OE1
// or OE2.
constexpr Rule kASP[] = {kHA, kHB};
constexpr Rule kGLU[] = {kHA, kHB,
                         {K::PairTetrahedral, 1.09, {"HG2", "HG3"}, "CG", {"CB", "CD"}}};
constexpr Rule kASN[] = {kHA, kHB,
                         {K::PairTrigonal, 1.01, {"HD21", "HD22"}, "ND2", {"CG", "OD1"}}};
constexpr Rule kGLN[] = {kHA, kHB,
                         {K::PairTetrahedral, 1.09, {"HG2", "HG3"}, "CG", {"CB", "CD"}},
                         {K::PairTrigonal, 1.01, {"HE21", "HE22"}, "NE2", {"CD", "OE1"}}};
// NZ takes three hydrogens around the CE-NZ axis, giving the protonated amine.
constexpr Rule kLYS[] = {kHA, kHB,
                         {K::PairTetrahedral, 1.09, {"HG2", "HG3"}, "CG", {"CB", "CD"}},
                         {K::PairTetrahedral, 1.09, {"HD2", "HD3"}, "CD", {"CG", "CE"}},
                         {K::PairTetrahedral, 1.09, {"HE2", "HE3"}, "CE", {"CD", "NZ"}},
                         {K::TripleTetrahedral, 1.01, {"HZ1", "HZ2", "HZ3"}, "NZ", {"CE"}}};
// Guanidinium: HE in the plane of CD-NE-CZ; each NH2 in the plane through NE, with HH11 and
// HH21 the hydrogens trans to NE.
constexpr Rule kARG[] = {kHA, kHB,
                         {K::PairTetrahedral, 1.09, {"HG2", "HG3"}, "CG", {"CB", "CD"}},
                         {K::PairTetrahedral, 1.09, {"HD2", "HD3"}, "CD", {"CG", "NE"}},
                         {K::SinglePlanar, 1.01, {"HE"}, "NE", {"CD", "CZ"}},
                         {K::PairTrigonal, 1.01, {"HH11", "HH12"}, "NH1", {"CZ", "NE"}, true},
                         {K::PairTrigonal, 1.01, {"HH21", "HH22"}, "NH2", {"CZ", "NE"}, true}};
// Ring C-H rules common to all four histidine tables.
constexpr Rule kHisHD2{K::SinglePlanar, 1.08, {"HD2"}, "CD2", {"CG", "NE2"}};
constexpr Rule kHisHE1{K::SinglePlanar, 1.08, {"HE1"}, "CE1", {"ND1", "NE2"}};
// The imidazole N-H lie in the ring plane, like the indole one.
constexpr Rule kHisHD1{K::SinglePlanar, 1.01, {"HD1"}, "ND1", {"CG", "CE1"}};
constexpr Rule kHisHE2{K::SinglePlanar, 1.01, {"HE2"}, "NE2", {"CD2", "CE1"}};
// HIS takes its one ring N-H by its surroundings (ring_proton); the named forms take theirs.
constexpr Rule kHIS[] = {kHA, kHB, kHisHD2, kHisHE1};
// HID, HIE and HIP differ only in which ring N-H rules they add: HD1 alone, HE2 alone, or both.
constexpr Rule kHID[] = {kHA, kHB, kHisHD2, kHisHE1, kHisHD1};
constexpr Rule kHIE[] = {kHA, kHB, kHisHD2, kHisHE1, kHisHE2};
constexpr Rule kHIP[] = {kHA, kHB, kHisHD2, kHisHE1, kHisHD1, kHisHE2};

// Per-residue entry: the name it matches, its rules in application order, and up to five polar
// hydrogen names, with unused polar slots left empty.
struct Table {
    std::string_view residue;
    std::span<const Rule> rules;
    std::array<std::string_view, 5> polar;  // hydrogens kept by polar_only
};

// Keyed by common residue name. It has 23 entries: the twenty standard amino acids plus HID, HIE
// and HIP. Any other residue gets no side-chain rules.
constexpr Table kTables[] = {
    {"GLY", kGLY, {}}, {"ALA", kALA, {}}, {"VAL", kVAL, {}}, {"LEU", kLEU, {}},
    {"ILE", kILE, {}}, {"PRO", kPRO, {}}, {"PHE", kPHE, {}}, {"TYR", kTYR, {"HH"}},
    {"TRP", kTRP, {"HE1"}}, {"SER", kSER, {"HG"}}, {"THR", kTHR, {"HG1"}},
    {"CYS", kCYS, {"HG"}}, {"MET", kMET, {}}, {"ASP", kASP, {}}, {"GLU", kGLU, {}},
    {"ASN", kASN, {"HD21", "HD22"}}, {"GLN", kGLN, {"HE21", "HE22"}},
    {"LYS", kLYS, {"HZ1", "HZ2", "HZ3"}}, {"ARG", kARG, {"HE", "HH11", "HH12", "HH21", "HH22"}},
    {"HIS", kHIS, {"HD1", "HE2"}}, {"HID", kHID, {"HD1"}}, {"HIE", kHIE, {"HE2"}},
    {"HIP", kHIP, {"HD1", "HE2"}},
};

// Linear search; nullptr for any name not listed, such as a nonstandard residue.
const Table* find_table(std::string_view name) {
    for (const Table& t : kTables)
        if (t.residue == name) return &t;
    return nullptr;
}

// Empty slots are skipped, so a table with fewer than five polar names matches nothing extra.
bool is_polar(const Table& t, std::string_view h) {
    for (auto p : t.polar)
        if (!p.empty() && p == h) return true;
    return false;
}

struct Output {
    std::string_view name;
    Vec3 position;
};

// Two SG atoms closer than 2.5 Å count as a disulfide. The 0.1 lower bound excludes the SG itself,
// which is also in the list.
constexpr double kDisulfideMin = 0.1, kDisulfideMax = 2.5;

// Two SGs 2.04 Å apart each find the other, so neither takes HG.
bool has_disulfide_partner(const Vec3& sg, const std::vector<Vec3>& sgs) {
    for (const Vec3& other : sgs) {
        const double d = norm(other - sg);
        if (d > kDisulfideMin && d < kDisulfideMax) return true;
    }
    return false;
}

bool is_hydrogen_atom(const brelix::Atom& a) {
    const std::string_view e = a.element_symbol();
    return e == "H" || e == "D";
}

// A nitrogen that can accept a hydrogen bond: it holds no hydrogen within bonding distance
// and is none of those the rules protonate - the backbone N of an amino acid (amide or amino
// terminus; a proline's accepts none either), the centre of an N-H rule of its residue's
// table, or a ring nitrogen of a HIS whose proton is still to be chosen (two such rings
// facing each other would otherwise both take the proton between them).
bool is_acceptor_nitrogen(const brelix::Residue& res, const brelix::Conformer& conf,
                          const ResidueNames& names, const brelix::Atom& n) {
    // Any hydrogen within 1.3 Å, compared as squared distance against 1.69, means the nitrogen
    // already carries one and is no acceptor.
    constexpr double kBond = 1.3;
    const Vec3 p{n.x, n.y, n.z};
    for (const brelix::Atom& h : conf.atoms) {
        if (!is_hydrogen_atom(h)) continue;
        const Vec3 d = Vec3{h.x, h.y, h.z} - p;
        if (dot(d, d) <= kBond * kBond) return false;
    }
    // Nitrogens of non-amino-acid residues without a nearby hydrogen are acceptors.
    if (!is_amino_acid_residue(res)) return true;
    const std::string_view name = brelix::trim_ascii(n.name);
    if (name == "N") return false;
    const std::string* residue = brelix::common_residue_name(res);
    // An amino acid without a common name has no table to consult, so its nitrogen stays an
    // acceptor.
    if (!residue) return true;
    if (const Table* t = find_table(*residue))
        for (const Rule& rule : t->rules)
            if (rule.center == name) return false;
    // This exclusion holds only while neither HD1 nor HE2 is present; once one exists, the other
    // ring nitrogen can accept.
    return !(*residue == "HIS" && (name == "ND1" || name == "NE2") && !names.contains("HD1") &&
             !names.contains("HE2"));
}

// What decides a histidine's ring proton: the metal atoms of the first model and its
// hydrogen-bond acceptors (every oxygen, and the nitrogens of is_acceptor_nitrogen), in the
// primary conformers as everywhere in placement.
class RingPartners {
public:
    static constexpr double kMetalReach = 2.6, kAcceptorReach = 3.2;

    // Scans the primary conformer of every residue in every chain once, storing each metal and
    // acceptor with its chain and residue index.
    explicit RingPartners(const brelix::Model& model) {
        ResidueNames names;
        for (std::size_t ci = 0; ci < model.chains.size(); ++ci)
            for (std::size_t ri = 0; ri < model.chains[ci].residues.size(); ++ri) {
                const brelix::Residue& res = model.chains[ci].residues[ri];
                if (res.conformers.empty()) continue;
                const brelix::Conformer& conf = *brelix::primary_conformer(res);
                // Reloaded per residue so is_acceptor_nitrogen tests this residue's own HD1 and
                // HE2.
                names.assign(res);
                for (const brelix::Atom& a : conf.atoms) {
                    const std::string_view e = a.element_symbol();
                    const bool metal = is_metal_element(e);
                    const bool acceptor =
                        e == "O" || (e == "N" && is_acceptor_nitrogen(res, conf, names, a));
                    if (metal || acceptor) add({a.x, a.y, a.z}, ci, ri, metal);
                }
            }
        // The grid is finished after the last add and before any near query.
        grid_.finish();
    }

    // Whether a metal (or an acceptor) lies within its reach of p, outside residue (ci, ri).
    bool near(const Vec3& p, bool metal, std::size_t ci, std::size_t ri) const {
        const double reach = metal ? kMetalReach : kAcceptorReach;
        bool found = false;
        // Visits the partners the grid returns around p; once one matches, found stays true and
        // later ones are ignored.
        grid_.for_near(p, [&](std::uint64_t i) {
            const Partner& q = partners_[i];
            // Partners of the other kind and those of the querying residue are skipped, so a HIS
            // never counts its own atoms.
            if (found || q.metal != metal || (q.chain == ci && q.residue == ri)) return;
            const Vec3 d = q.position - p;
            found = dot(d, d) <= reach * reach;
        });
        return found;
    }

private:
    // A stored metal or acceptor. chain and residue are model indices used to exclude the querying
    // residue.
    struct Partner {
        Vec3 position;
        std::size_t chain, residue;
        bool metal;
    };

    // The partner's index in partners_ is what the grid stores and hands back to near.
    void add(const Vec3& p, std::size_t ci, std::size_t ri, bool metal) {
        grid_.add(p, partners_.size());
        partners_.push_back({p, ci, ri, metal});
    }

    std::vector<Partner> partners_;
    // The cell size is the larger of the two reaches, 3.2.
    detail::CellGrid grid_{kAcceptorReach};
};

// The ring N-H a HIS without one takes: none on a nitrogen bound to a metal; else the
// nitrogen that alone has an acceptor in reach; else NE2, the commoner neutral form. None
// when both nitrogens bind metals.
const Rule* ring_proton(const ConformerAtoms& atoms, const RingPartners& partners,
                        std::size_t ci, std::size_t ri) {
    // A missing ND1 or NE2 makes every test on it false.
    const Vec3 *nd1 = atoms.find("ND1"), *ne2 = atoms.find("NE2");
    auto near = [&](const Vec3* n, bool metal) { return n && partners.near(*n, metal, ci, ri); };
    const bool metal_d = near(nd1, true), metal_e = near(ne2, true);
    if (metal_d && metal_e) return nullptr;
    // Trace: with a metal 2.1 Å from ND1 and none near NE2, kHisHE2 is returned and ND1 stays free
    // for the metal.
    if (metal_d || metal_e) return metal_d ? &kHisHE2 : &kHisHD1;
    // Only "ND1 has an acceptor and NE2 has none" gives HD1; acceptors at both, or at neither,
    // give HE2.
    return near(nd1, false) && !near(ne2, false) ? &kHisHD1 : &kHisHE2;
}

// Computes the hydrogens of one rule that the residue lacks; degenerate ones are left out.
void apply_rule(const Rule& rule, const ConformerAtoms& atoms, const ResidueNames& present,
                const std::vector<Vec3>& sgs, std::vector<Output>& out) {
    // A rule whose center or any named ref is absent adds nothing.
    const Vec3* center = atoms.find(rule.center);
    if (!center) return;
    const Vec3 c = *center;
    std::array<Vec3, 3> r{};
    // The loop stops at the first empty ref, so a TripleTetrahedral rule reads only r[0] and
    // leaves r[1] and r[2] zero.
    for (std::size_t i = 0; i < 3 && !rule.refs[i].empty(); ++i) {
        const Vec3* ref = atoms.find(rule.refs[i]);
        if (!ref) return;
        r[i] = *ref;
    }
    auto has = [&](std::string_view h) { return present.contains(h); };
    // Placers return an empty optional for degenerate geometry, and those hydrogens are dropped.
    auto single = [&](const std::optional<Vec3>& p) {
        if (p) out.push_back({rule.hydrogens[0], *p});
    };
    switch (rule.kind) {
        case Kind::SingleTetrahedral:
            if (!has(rule.hydrogens[0])) single(place_single_tetrahedral(c, r[0], r[1], r[2], rule.length));
            break;
        case Kind::SinglePlanar:
            if (!has(rule.hydrogens[0])) single(place_single_planar(c, r[0], r[1], rule.length));
            break;
        case Kind::SingleRotor:
            if (has(rule.hydrogens[0])) break;
            // A cysteine SG in a disulfide takes no HG.
            if (rule.center == "SG" && has_disulfide_partner(c, sgs)) break;
            single(place_single_rotor(c, r[0], rule.length));
            break;
        case Kind::PairTetrahedral:
        case Kind::PairTrigonal: {
            // Present hydrogens of a pair are kept, and only the missing one is computed, by its
            // own index.
            if (has(rule.hydrogens[0]) && has(rule.hydrogens[1])) break;
            for (int i = 0; i < 2; ++i) {
                if (has(rule.hydrogens[i])) continue;
                std::optional<Vec3> p;
                if (rule.kind == Kind::PairTrigonal) {
                    // With anti_first, the first hydrogen requests slot 1 and the second slot 0,
                    // swapping which position each name gets; ARG HH11 takes slot 1.
                    p = place_pair_trigonal(c, r[0], r[1], rule.anti_first ? 1 - i : i, rule.length);
                } else if (auto pair = place_pair_tetrahedral(c, r[0], r[1], rule.length)) {
                    // The pair is recomputed for each missing hydrogen and indexed by that
                    // hydrogen's place in the rule.
                    p = (*pair)[i];
                }
                if (p) out.push_back({rule.hydrogens[i], *p});
            }
            break;
        }
        case Kind::TripleTetrahedral: {
            // The group is skipped when its first hydrogen exists. Otherwise every missing one is
            // filled from a single triple: LYS with only HZ2 present gets HZ1 and HZ3.
            if (has(rule.hydrogens[0])) break;
            if (auto t = place_triple_tetrahedral(c, r[0], rule.length))
                for (int i = 0; i < 3; ++i)
                    if (!has(rule.hydrogens[i])) out.push_back({rule.hydrogens[i], (*t)[i]});
            break;
        }
    }
}

}  // namespace

// Edits only the first model; the rest of models is passed only to serial_base. Returns how many
// hydrogens were queued and how many interior residues produced none.
HydrogenCounts add_sidechain_hydrogens(std::vector<brelix::Model>& models, bool polar_only) {
    HydrogenCounts counts;
    if (models.empty()) return counts;
    brelix::Model& model = models.front();
    // Each queued hydrogen takes ++serial, so the first gets the base plus one.
    std::uint64_t serial = serial_base(models);
    if (model.chains.empty()) return counts;

    // SG positions of every CYS in every chain are collected first, so the disulfide test sees
    // partners across chains.
    std::vector<Vec3> sgs;
    for (const brelix::Chain& chain : model.chains)
        for (const brelix::Residue& r : chain.residues) {
            const std::string* name = brelix::common_residue_name(r);
            if (!name || *name != "CYS") continue;
            for (const brelix::Atom& a : brelix::primary_conformer(r)->atoms)
                if (brelix::trim_ascii(a.name) == "SG") sgs.push_back({a.x, a.y, a.z});
        }

    std::vector<PendingHydrogen> pending;
    ConformerAtoms atoms;
    ResidueNames present;
    std::vector<Output> out;
    // Built once, at the first HIS lacking both ring protons, then reused. A model without such a
    // HIS never runs the scan.
    std::optional<RingPartners> partners;  // built at the first HIS that needs them
    for (std::size_t ci = 0; ci < model.chains.size(); ++ci) {
        const auto& residues = model.chains[ci].residues;
        // first and last are the chain's outermost amino acids. N-terminal hydrogens go only on
        // first, and HXT only on last.
        std::optional<std::size_t> first, last;
        for (std::size_t ri = 0; ri < residues.size(); ++ri)
            if (is_amino_acid_residue(residues[ri])) {
                if (!first) first = ri;
                last = ri;
            }
        if (!first) continue;
        for (std::size_t ri = *first; ri <= *last; ++ri) {
            const brelix::Residue& res = residues[ri];
            if (!is_amino_acid_residue(res)) continue;
            const std::string* name = brelix::common_residue_name(res);
            if (!name) continue;
            // atoms and present are reused buffers, reloaded from each residue.
            atoms.assign(*brelix::primary_conformer(res));
            present.assign(res);
            auto add = [&](std::string_view h, const Vec3& p) {
                // Non-finite positions are dropped without being counted.
                if (!is_finite(p)) return;
                // Hydrogens are only queued here. insert_pending adds them after the loop, so
                // every placement reads the model as it was before any insertion.
                pending.push_back({std::string(h), ci, ri, p, ++serial});
                ++counts.added;
            };

            out.clear();
            const Table* table = find_table(*name);
            if (table)
                for (const Rule& rule : table->rules) apply_rule(rule, atoms, present, sgs, out);
            // The ring proton is chosen only when neither ring N-H exists; a HIS that has one
            // keeps it and gets no other.
            if (*name == "HIS" && !present.contains("HD1") && !present.contains("HE2")) {
                if (!partners) partners.emplace(model);
                if (const Rule* ring = ring_proton(atoms, *partners, ci, ri))
                    apply_rule(*ring, atoms, present, sgs, out);
            }
            // With polar_only, only names in the table's polar slots are kept. The N-terminal
            // hydrogens below are added regardless.
            for (const Output& o : out)
                if (!polar_only || is_polar(*table, o.name)) add(o.name, o.position);

            auto has = [&](std::string_view h) { return present.contains(h); };
            const Vec3 *n = atoms.find("N"), *ca = atoms.find("CA");
            // The N-terminus is protonated only when none of H1, 1H, H2, 2H or H exists. Within
            // it, H1 and H2 are added unconditionally and only H3 is checked again.
            if (ri == *first && n && ca && !has("H1") && !has("1H") && !has("H2") && !has("2H") &&
                !has("H")) {
                const Vec3* cd = atoms.find("CD");
                // A proline's N bonds both CA and CD, so it takes two hydrogens, named H2 and H3.
                if (*name == "PRO" && cd) {
                    // The ring already bonds N to CD: an amino-terminal proline takes two.
                    if (auto pair = place_pair_tetrahedral(*n, *ca, *cd, 1.01)) {
                        add("H2", (*pair)[0]);
                        if (!has("H3")) add("H3", (*pair)[1]);
                    }
                } else if (auto t = place_triple_tetrahedral(*n, *ca, 1.01)) {
                    add("H1", (*t)[0]);
                    add("H2", (*t)[1]);
                    if (!has("H3")) add("H3", (*t)[2]);
                }
            }
            const Vec3 *oxt = atoms.find("OXT"), *c = atoms.find("C");
            // The carboxyl hydrogen is skipped under polar_only, and when HXT or HOXT already
            // exists.
            if (!polar_only && ri == *last && oxt && !has("HXT") && !has("HOXT") && c)
                if (auto p = place_single_rotor(*oxt, *c, 0.96)) add("HXT", *p);

            // Interior residues whose rules produced nothing, whether already complete or missing
            // atoms, count as skipped; chain termini are never counted.
            if (out.empty() && ri != *first && ri != *last) ++counts.skipped;
        }
    }
    // All queued hydrogens enter the first model here.
    insert_pending(model, pending);
    return counts;
}

}  // namespace core::hyd
