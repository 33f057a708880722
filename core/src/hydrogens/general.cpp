// Hydrogens of ligands, cofactors, modified residues, nucleotides and ions from bonds and
// bond orders perceived from distances, and of waters on request.
#include <algorithm>
#include <cmath>
#include <string>

#include "core/forcefield/params.hpp"
#include "pending.hpp"

namespace core::hyd {

namespace {

enum class Order : std::uint8_t { None, Single, Double, Triple, Aromatic };

// Counts toward the bond-order sum used for valence, where None and Single both count 1; an atom's
// H count is its valence minus the total over its bonds.
double order_value(Order o) {
    switch (o) {
        case Order::Double: return 2.0;
        case Order::Triple: return 3.0;
        case Order::Aromatic: return 1.5;
        default: return 1.0;
    }
}

// One atom of the residue being perceived. neighbours indexes the residue's atom list and bonds
// indexes its bond list; perceive_residue fills both and also sets ring.
struct PAtom {
    std::string element;
    Vec3 position{};
    std::vector<std::size_t> neighbours;  // ascending
    std::vector<std::size_t> bonds;
    bool ring = false;
};

struct PBond {
    std::size_t i = 0, j = 0;
    double distance = 0;
    Order order = Order::None;
};

bool is_hydrogen_symbol(std::string_view s) { return s == "H" || s == "D"; }

// Distance windows per element pair, tested triple, double, aromatic, single.
Order perceive(std::string_view a, std::string_view b, double d) {
    // Table rows hold element pairs in sorted order, so N with C is looked up as C with N.
    if (b < a) std::swap(a, b);
    struct Row {
        std::string_view a, b;
        double triple, dbl, arom, single;  // 0: no such interval
    };
    // Windows are upper bounds tried from the shortest up. For C-C at 1.40 A the triple and double
    // tests fail and 1.40 < 1.43 gives Aromatic, while 1.70 A exceeds every bound and gives None.
    static constexpr Row kRows[] = {
        {"C", "C", 1.25, 1.38, 1.43, 1.65}, {"C", "N", 1.2, 1.33, 1.38, 1.55},
        {"C", "O", 0, 1.28, 0, 1.5},        {"C", "S", 0, 1.68, 0, 1.9},
        {"N", "N", 1.2, 1.3, 0, 1.5},       {"N", "O", 0, 1.25, 0, 1.5},
        {"O", "P", 0, 1.55, 0, 1.75},       {"O", "S", 0, 1.55, 0, 1.75},
    };
    for (const Row& r : kRows) {
        if (r.a != a || r.b != b) continue;
        if (r.triple > 0 && d < r.triple) return Order::Triple;
        if (r.dbl > 0 && d < r.dbl) return Order::Double;
        if (r.arom > 0 && d < r.arom) return Order::Aromatic;
        // A listed pair never falls through to the generic bounds below.
        if (d < r.single) return Order::Single;
        return Order::None;
    }
    // Unlisted pairs bond only as single: up to 1.3 A with hydrogen, 2.2 A with P or S, and 1.9 A
    // otherwise, and never at 0.4 A or less.
    double upper = 1.9;
    if (a == "H" || b == "H") upper = 1.3;
    else if (a == "P" || b == "P" || a == "S" || b == "S") upper = 2.2;
    return d > 0.4 && d < upper ? Order::Single : Order::None;
}

int standard_valence(std::string_view s) {
    static constexpr std::pair<std::string_view, int> kValence[] = {
        {"B", 3}, {"C", 4}, {"F", 1},  {"I", 1},  {"N", 3},  {"O", 2},  {"P", 3},
        {"S", 2}, {"CL", 1}, {"BR", 1}, {"SE", 2}, {"AS", 3}, {"SI", 4}, {"GE", 4}};
    for (auto [sym, v] : kValence)
        if (sym == s) return v;
    // Hydrogen and any unlisted element get 0, which the caller reads as no hydrogens to add.
    return 0;
}

// Covalent radius plus the hydrogen's, less a per-element correction.
double xh_length(std::string_view s) {
    struct Row {
        std::string_view symbol;
        double r, c;
    };
    static constexpr Row kRows[] = {
        {"N", 0.73, 0.04114309495257491},  {"O", 0.72, 0.07219226994423093},
        {"F", 0.72, 0.12280754387948206},  {"S", 1.03, 0.006780562801187433},
        {"P", 1.09, 0.003188227138994572}, {"B", 0.82, 0.004889056381648524},
        {"I", 1.33, 7.924465962305335e-05}, {"CL", 1.01, 0.026184650020476586},
        {"BR", 1.14, 0.021101885786048553}, {"SE", 1.17, 0.008413781862488319},
        {"SI", 1.17, 0.01685896731541905},
    };
    // These defaults serve carbon and every unlisted element. Carbon gives 0.77 + 0.33 - 0.00927,
    // about 1.091 A, while N gives 0.73 + 0.33 - 0.0411, about 1.019 A.
    double r = 0.77, c = 0.009267012758511172;
    for (const Row& row : kRows)
        if (row.symbol == s) {
            r = row.r;
            c = row.c;
        }
    return r + 0.33 - c;
}

// Whether `to` is reachable from `from` within 8 bonds without the bond between them.
// `depth` is all -1 on entry and on return; only the atoms visited are touched.
bool ring_closes(const std::vector<PAtom>& atoms, std::size_t from, std::size_t to,
                 std::vector<int>& depth, std::vector<std::size_t>& queue) {
    constexpr int kMaxDepth = 8;
    // The queue buffer is reused between calls and keeps every visited atom for the reset below.
    queue.assign(1, from);
    depth[from] = 0;
    bool found = false;
    for (std::size_t head = 0; head < queue.size() && !found; ++head) {
        const std::size_t p = queue[head];
        // An atom at depth 8 is not expanded, so the target is found only through a path of at
        // most 8 bonds, which covers rings of up to 9 atoms.
        if (depth[p] >= kMaxDepth) continue;
        for (std::size_t n : atoms[p].neighbours) {
            // Only the direct from-to step is skipped, so any other route to the target still
            // counts.
            if (p == from && n == to) continue;  // the bond under test
            if (n == to) {
                found = true;
                break;
            }
            // A depth of 0 or more marks an atom as already queued.
            if (depth[n] >= 0) continue;
            depth[n] = depth[p] + 1;
            queue.push_back(n);
        }
    }
    // Only visited atoms are reset, so one depth vector serves every bond at the cost of each
    // search rather than of the residue size; the target itself is never written.
    for (std::size_t v : queue) depth[v] = -1;
    return found;
}

void perceive_residue(std::vector<PAtom>& atoms, std::vector<PBond>& bonds) {
    // Every pair is tested once, and each bond's index is recorded on both atoms so that an atom's
    // bond orders can be summed without a scan.
    for (std::size_t i = 0; i < atoms.size(); ++i)
        for (std::size_t j = i + 1; j < atoms.size(); ++j) {
            const double d = norm(atoms[i].position - atoms[j].position);
            const Order o = perceive(atoms[i].element, atoms[j].element, d);
            if (o == Order::None) continue;
            atoms[i].neighbours.push_back(j);
            atoms[j].neighbours.push_back(i);
            atoms[i].bonds.push_back(bonds.size());
            atoms[j].bonds.push_back(bonds.size());
            bonds.push_back({i, j, d, o});
        }
    for (auto& a : atoms) std::sort(a.neighbours.begin(), a.neighbours.end());
    std::vector<int> depth(atoms.size(), -1);
    std::vector<std::size_t> queue;
    for (const PBond& b : bonds)
        if (ring_closes(atoms, b.i, b.j, depth, queue)) atoms[b.i].ring = atoms[b.j].ring = true;
    for (PBond& b : bonds) {
        // Ring marks are per atom, so a bond that joins two ring atoms without being in a ring is
        // also tested here.
        if (!atoms[b.i].ring || !atoms[b.j].ring) continue;
        std::string_view x = atoms[b.i].element, y = atoms[b.j].element;
        if (y < x) std::swap(x, y);
        // This overrides perceive's order. For example, a ring C-C at 1.36 A that the table calls
        // Double becomes Aromatic, and so does a ring C-N at 1.31 A.
        if ((x == "C" && y == "N" && b.distance > 1.3 && b.distance < 1.38) ||
            (x == "C" && y == "C" && b.distance > 1.35 && b.distance < 1.43))
            b.order = Order::Aromatic;
    }
}

// Positions of the h hydrogens of atom x; empty when the case has no geometry or a
// direction is degenerate.
std::vector<Vec3> hydrogen_positions(const std::vector<PAtom>& atoms, const PAtom& x,
                                     const std::vector<std::size_t>& heavy, int h, double sigma,
                                     double length) {
    const Vec3 X = x.position;
    const double L = length;
    const std::size_t k = heavy.size();
    auto at = [&](std::size_t i) { return atoms[heavy[i]].position; };
    std::vector<Vec3> out;
    // An atom with no heavy neighbour gets an arbitrary orientation: one H along +x, or two or
    // three of a tetrahedral set built as if a partner lay on -x; four hydrogens give none.
    if (k == 0) {
        if (h == 1) out.push_back(X + Vec3{L, 0, 0});
        else if (h == 2 || h == 3)
            if (auto t = place_triple_tetrahedral(X, X - Vec3{L, 0, 0}, L))
                out.assign(t->begin(), t->begin() + h);
    } else if (k == 1) {
        const Vec3 n1 = at(0);
        if (h == 1) {
            std::optional<Vec3> p;
            // With sigma above 2.5 the H goes straight along the bond's extension, e.g. for a C
            // triple-bonded to its only neighbour (sigma 3); otherwise place_single_rotor tilts it
            // with an arbitrary turn about the bond.
            if (sigma > 2.5) {
                const Vec3 d = unit(X - n1);
                if (!is_zero(d)) p = X + L * d;
            } else {
                p = place_single_rotor(X, n1, L);
            }
            if (p) out.push_back(*p);
        } else if (h == 2) {
            const Vec3 a = unit(n1 - X);
            if (is_zero(a)) return out;
            // A sigma of 2, as from one double bond, takes the planar branch, while a lone
            // aromatic bond gives 1.5 and takes the tetrahedral one.
            if (sigma > 1.5 && sigma <= 2.5) {
                // sp2, as in =CH2: both hydrogens in the plane of the double bond and a
                // substituent of the partner atom, when it has one.
                Vec3 p{};
                // This loop skips x itself and hydrogens, and the first substituent not collinear
                // with the double bond fixes the plane.
                for (std::size_t m : atoms[heavy[0]].neighbours)
                    if (&atoms[m] != &x && !is_hydrogen_symbol(atoms[m].element)) {
                        p = unit(cross(a, atoms[m].position - n1));
                        if (!is_zero(p)) break;
                    }
                if (is_zero(p)) p = any_perpendicular(a);
                constexpr double kCos = -0.49999999999999983, kSin = 0.8660254037844387;
                // Rotating the bond direction a about the plane normal p keeps both hydrogens in
                // that plane, one on each side of a.
                out.push_back(X + L * rotate(a, p, kCos, kSin));
                out.push_back(X + L * rotate(a, p, kCos, -kSin));
            } else {
                // Away from a double bond, the pair is set symmetrically about the bond line in an
                // arbitrary plane.
                const Vec3 p = any_perpendicular(a);
                constexpr double kAlong = -0.3333333333333333, kAcross = 0.9428090415820634;
                out.push_back(X + L * (kAlong * a + kAcross * p));
                out.push_back(X + L * (kAlong * a - kAcross * p));
            }
        } else if (h == 3) {
            if (auto t = place_triple_tetrahedral(X, n1, L)) out.assign(t->begin(), t->end());
        }
    } else if (k == 2) {
        if (h == 1) {
            // sp2 atoms in and out of rings alike: in the plane, on the external bisector.
            if (auto p = place_single_planar(X, at(0), at(1), L)) out.push_back(*p);
        } else if (h == 2) {
            if (auto t = place_pair_tetrahedral(X, at(0), at(1), L)) out.assign(t->begin(), t->end());
        }
    } else if (k == 3 && h == 1) {
        if (auto p = place_single_tetrahedral(X, at(0), at(1), at(2), L)) out.push_back(*p);
    }
    return out;
}

// A residue counts as water only when every one of its conformers has a water name.
bool is_water(const brelix::Residue& r) {
    if (r.conformers.empty()) return false;
    for (const auto& c : r.conformers)
        if (!ff::is_water_residue(c.name)) return false;
    return true;
}

// Hands out "H1", "H2", ... skipping names the residue already uses.
class NameAllocator {
public:
    explicit NameAllocator(const ResidueNames& taken) {
        // The taken names are copied into owned strings, so the allocator does not depend on the
        // residue's atoms.
        for (std::string_view n : taken.names()) taken_.emplace(n);
    }
    std::string next() {
        for (;;) {
            // n_ keeps rising, so each call returns a new name; with H1 and H2 taken, the first
            // call returns H3.
            std::string name = "H" + std::to_string(n_++);
            if (taken_.insert(name).second) return name;
        }
    }

private:
    std::unordered_set<std::string> taken_;
    std::size_t n_ = 1;
};

}  // namespace

HydrogenCounts add_general_hydrogens(std::vector<brelix::Model>& models, bool include_water) {
    // Backbone and side-chain hydrogens of amino acids come first. serial_base is read only after
    // they run, so it sees the amide hydrogens they have already inserted.
    const HydrogenCounts amide = add_amide_hydrogens(models);
    const HydrogenCounts side = add_sidechain_hydrogens(models, false);
    HydrogenCounts counts{amide.added + side.added, amide.skipped + side.skipped};
    if (models.empty() || models.front().chains.empty()) return counts;
    brelix::Model& model = models.front();
    std::uint64_t serial = serial_base(models);

    std::vector<PendingHydrogen> pending;
    std::vector<PAtom> atoms;
    std::vector<PBond> bonds;
    ResidueNames used;
    for (std::size_t ci = 0; ci < model.chains.size(); ++ci) {
        const auto& residues = model.chains[ci].residues;
        for (std::size_t ri = 0; ri < residues.size(); ++ri) {
            const brelix::Residue& res = residues[ri];
            if (res.conformers.empty() || is_amino_acid_residue(res)) continue;
            const bool water = is_water(res);
            if (water && !include_water) continue;
            const brelix::Conformer& conf = *brelix::primary_conformer(res);
            // Names are refreshed for each residue, so numbering restarts at H1 in every residue.
            used.assign(res);
            NameAllocator names(used);
            auto add = [&](const Vec3& p) {
                // A non-finite position is dropped before it takes a name or a serial, so both
                // stay consecutive.
                if (!is_finite(p)) return;
                pending.push_back({names.next(), ci, ri, p, ++serial});
                ++counts.added;
            };

            if (water) {
                const brelix::Atom* oxygen = nullptr;
                bool has_h = false;
                for (const brelix::Atom& a : conf.atoms) {
                    const std::string_view e = a.element_symbol();
                    if (e == "O") oxygen = &a;
                    if (is_hydrogen_symbol(e)) has_h = true;
                }
                // A water that lacks an oxygen or already holds any H or D is left as it is and is
                // not counted.
                if (!oxygen || has_h) continue;
                // 0.96 A, H-O-H 104.5 degrees, in the plane z = z(O), bisector along +y.
                const Vec3 o{oxygen->x, oxygen->y, oxygen->z};
                // The orientation is fixed and is not fitted to neighbours.
                add(o + Vec3{0.7590619907940895, 0.5877285888330713, 0});
                add(o + Vec3{-0.7590619907940895, 0.5877285888330713, 0});
                continue;
            }

            atoms.clear();
            bonds.clear();
            for (const brelix::Atom& a : conf.atoms) {
                PAtom p;
                // An atom without an element is perceived as carbon.
                p.element = a.element ? std::string(a.element_symbol()) : std::string("C");
                p.position = {a.x, a.y, a.z};
                atoms.push_back(std::move(p));
            }
            perceive_residue(atoms, bonds);
            std::vector<std::size_t> heavy;
            for (const PAtom& x : atoms) {
                if (is_hydrogen_symbol(x.element)) continue;
                const int valence = standard_valence(x.element);
                if (valence == 0) continue;
                double sigma = 0;
                for (std::size_t b : x.bonds) sigma += order_value(bonds[b].order);
                // Existing hydrogens count in sigma. For example, an N with one single bond needs
                // round(3 - 1) = 2 H, a C with two aromatic bonds needs round(4 - 3) = 1, and an N
                // with two aromatic bonds needs none.
                const int h = static_cast<int>(std::round(valence - sigma));
                if (h < 1) continue;
                heavy.clear();
                // Only heavy neighbours shape the geometry, so existing hydrogens lower h but the
                // new positions do not avoid them.
                for (std::size_t n : x.neighbours)
                    if (!is_hydrogen_symbol(atoms[n].element)) heavy.push_back(n);
                for (const Vec3& p : hydrogen_positions(atoms, x, heavy, h, sigma, xh_length(x.element)))
                    add(p);
            }
        }
    }
    insert_pending(model, pending);
    return counts;
}

}  // namespace core::hyd
