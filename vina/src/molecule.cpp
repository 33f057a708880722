// The docking molecule: fragment masks, covalent bonds from distances, XS typing.
#include <algorithm>
#include <cmath>
#include <unordered_map>

#include "core/cell_grid.hpp"
#include "vina/vina.hpp"

namespace vina {

namespace {

// AutoDock type indices (see the reader's table).
enum Ad : std::uint8_t {
    C = 0, A, N, O, P, S, H, F, I, NA, OA, SA, HD, Mg, Mn, Zn, Ca, Fe, Cl, Br, Si, At,
    G0, G1, G2, G3, CG0, CG1, CG2, CG3, W
};

// Indexed by the enum's ad_type value, one entry per type; find_bonds sums the two atoms' entries
// and scales by 1.1 to get each pair's bond cutoff, so a zero entry still leaves the other atom's
// value.
constexpr double kCovalent[31] = {0.77, 0.77, 0.75, 0.73, 1.06, 1.02, 0.37, 0.71, 1.33, 0.75, 0.73,
                                  1.02, 0.37, 1.30, 1.39, 1.31, 1.74, 1.25, 0.99, 1.14, 1.11, 1.44,
                                  0.77, 0.77, 0.77, 0.77, 0.77, 0.77, 0.77, 0.77, 0.0};

// Indexed by XS type (the values xs_type_of returns), not by ad_type; xs_radius guards the index,
// so out-of-range types read as radius 0.
constexpr double kXsRadius[32] = {1.9, 1.9, 1.8, 1.8, 1.8, 1.8, 1.7, 1.7, 1.7, 1.7, 2.0,
                                  2.1, 1.5, 1.8, 2.0, 2.2, 2.2, 2.3, 1.2, 1.9, 1.9, 0.0,
                                  1.9, 1.9, 0.0, 1.9, 1.9, 0.0, 1.9, 1.9, 0.0, 0.0};

double sqr_dist(const Vec3& a, const Vec3& b) {
    const double dx = a[0] - b[0], dy = a[1] - b[1], dz = a[2] - b[2];
    return dx * dx + dy * dy + dz * dz;
}

// Bonds between atoms whose masks share a fragment, found through a cell grid; the lists come
// out ascending, as an all-pairs walk would give them. Atoms at coordinates that are not finite
// are at no finite distance from anything and so bond to nothing.
std::vector<std::vector<std::uint32_t>> find_bonds(const PdbqtStructure& s,
                                                   const std::vector<std::uint64_t>& masks) {
    // Masks must have one entry per atom; an atom whose mask shares no bit with another's can
    // never bond to it, whatever the distance.
    const std::size_t n = s.atoms.size();
    std::vector<std::vector<std::uint32_t>> bonds(n);
    if (n == 0) return bonds;
    // The grid cell edge is sized to the largest possible pair cutoff, 2 * max_r * 1.1; the 1e-3
    // floor keeps the edge positive when every atom has a zero entry.
    double max_r = 0.0;
    for (const PdbqtAtom& a : s.atoms) max_r = std::max(max_r, kCovalent[a.ad_type]);
    core::detail::CellGrid grid(std::max(2.0 * max_r * 1.1, 1e-3));
    for (std::size_t i = 0; i < n; ++i) grid.add(s.atoms[i].pos, i);
    grid.finish();
    for (std::size_t i = 0; i < n; ++i) {
        const Vec3& p = s.atoms[i].pos;
        grid.for_near(p, [&](std::uint64_t j) {
            // Each unordered pair is tested once, from its lower index, and then recorded on both
            // atoms; the mask test is what keeps atoms of unrelated fragments apart.
            if (j <= i || (masks[i] & masks[j]) == 0) return;
            const double r = (kCovalent[s.atoms[i].ad_type] + kCovalent[s.atoms[j].ad_type]) * 1.1;
            // Example with two entries of 0.77: r = 1.54 * 1.1 = 1.694, so atoms bond when closer
            // than about 1.69; a NaN distance fails the comparison and adds no bond.
            if (sqr_dist(p, s.atoms[j].pos) < r * r) {
                bonds[i].push_back(static_cast<std::uint32_t>(j));
                bonds[j].push_back(static_cast<std::uint32_t>(i));
            }
        });
    }
    // Grid visiting order is not index order, so sorting restores ascending neighbour lists.
    for (auto& b : bonds) std::sort(b.begin(), b.end());
    return bonds;
}

// nb holds neighbour indices into s.atoms taken before hydrogens are dropped, so HD neighbours are
// still visible here.
std::uint8_t xs_type_of(std::uint8_t ad, const std::vector<std::uint32_t>& nb, const PdbqtStructure& s) {
    // True when any neighbour is a heteroatom, that is, anything other than C, A, H or HD; used to
    // split the carbon-like types into a bonded-to-heteroatom and a plain class.
    auto bonded_to_other = [&] {
        for (std::uint32_t j : nb) {
            const std::uint8_t t = s.atoms[j].ad_type;
            if (t != C && t != A && t != H && t != HD) return true;
        }
        return false;
    };
    // A nitrogen or oxygen counts as a donor form only when one of its neighbours is an HD
    // hydrogen.
    auto bonded_to_hd = [&] {
        for (std::uint32_t j : nb)
            if (s.atoms[j].ad_type == HD) return true;
        return false;
    };
    switch (ad) {
        case C: case A: return bonded_to_other() ? 1 : 0;
        // Example: an N bonded to an HD returns 3, which the scorer treats as a donor; without the
        // HD it returns 2, which is neither donor nor acceptor.
        case N: return bonded_to_hd() ? 3 : 2;
        case NA: return bonded_to_hd() ? 5 : 4;
        case O: return bonded_to_hd() ? 7 : 6;
        case OA: return bonded_to_hd() ? 9 : 8;
        case S: case SA: return 10;
        case P: return 11;
        case F: return 12;
        case Cl: return 13;
        case Br: return 14;
        case I: return 15;
        case Si: return 16;
        case At: return 17;
        case Mg: case Mn: case Zn: case Ca: case Fe: return 18;
        case CG0: return bonded_to_other() ? 20 : 19;
        case G0: return 21;
        case CG1: return bonded_to_other() ? 23 : 22;
        case G1: return 24;
        case CG2: return bonded_to_other() ? 26 : 25;
        case G2: return 27;
        case CG3: return bonded_to_other() ? 29 : 28;
        case G3: return 30;
        // kNoXsType makes build_molecule drop the atom entirely.
        default: return kNoXsType;  // H, HD, W
    }
}

}  // namespace

double xs_radius(std::uint8_t xs) { return xs < 32 ? kXsRadius[xs] : 0.0; }

// The types returned for G0 to G3, which the scorer skips.
bool xs_is_dummy(std::uint8_t xs) { return xs == 21 || xs == 24 || xs == 27 || xs == 30; }

// Folds the CG-derived carbon types onto the two plain carbon classes, 0 and 1, so receptor
// lookups see ordinary carbon; every other type maps to itself.
std::uint8_t xs_inter_class(std::uint8_t xs) {
    switch (xs) {
        case 19: case 22: case 25: case 28: return 0;
        case 20: case 23: case 26: case 29: return 1;
        default: return xs;
    }
}

Parsed<Molecule> build_molecule(std::string_view text) {
    Parsed<PdbqtStructure> parsed = parse_pdbqt(text);
    // A parse failure is passed through unchanged as the result.
    if (auto* e = std::get_if<PdbqtError>(&parsed)) return std::move(*e);
    const PdbqtStructure& s = std::get<PdbqtStructure>(parsed);
    const std::size_t n_frag = s.fragment_parent.size();
    // Each fragment takes one bit of a 64-bit mask, so more fragments than kMaxFragments cannot be
    // represented.
    if (n_frag > kMaxFragments)
        return PdbqtError{"ligand has " + std::to_string(n_frag) + " torsion fragments; corvane-vina supports at most " +
                          std::to_string(kMaxFragments) + " (u64 fragment mask)"};
    const std::size_t n = s.atoms.size();
    std::vector<std::uint64_t> masks(n);
    std::unordered_map<std::uint32_t, std::uint32_t> by_serial;
    by_serial.reserve(n);
    for (std::size_t i = 0; i < n; ++i) {
        // The loop below widens some masks: the parent atom of branch f gains bit f and the child
        // atom gains the parent fragment's bit. Example: ROOT is fragment 0 and BRANCH 3 7 opens
        // fragment 1; atom 3 gets 0b11, atom 7 gets 0b11, other fragment-1 atoms stay 0b10, so
        // only the 3–7 bond crosses the fragment boundary.
        masks[i] = std::uint64_t{1} << s.atom_fragment[i];
        // With duplicate serials the later atom wins the lookup.
        by_serial[s.atoms[i].serial] = static_cast<std::uint32_t>(i);
    }
    for (std::size_t f = 0; f < n_frag; ++f) {
        if (s.fragment_parent_atom[f]) {
            auto it = by_serial.find(*s.fragment_parent_atom[f]);
            if (it != by_serial.end()) masks[it->second] |= std::uint64_t{1} << f;
        }
        if (s.fragment_parent[f] && s.fragment_child_atom[f]) {
            auto it = by_serial.find(*s.fragment_child_atom[f]);
            if (it != by_serial.end()) masks[it->second] |= std::uint64_t{1} << *s.fragment_parent[f];
        }
    }
    // Bonds are found on the full atom list, before hydrogens and waters are removed, so typing
    // can see HD neighbours.
    const auto bonds = find_bonds(s, masks);

    Molecule m;
    // UINT32_MAX marks dropped atoms; kept atoms are renumbered in input order.
    std::vector<std::uint32_t> new_index(n, UINT32_MAX);
    for (std::size_t i = 0; i < n; ++i) {
        const std::uint8_t xs = xs_type_of(s.atoms[i].ad_type, bonds[i], s);
        if (xs == kNoXsType) continue;
        new_index[i] = static_cast<std::uint32_t>(m.coords.size());
        m.coords.push_back(s.atoms[i].pos);
        m.xs_types.push_back(xs);
        m.ad_types.push_back(s.atoms[i].ad_type);
        m.charges.push_back(s.atoms[i].charge);
        m.serials.push_back(s.atoms[i].serial);
        m.atom_fragment.push_back(s.atom_fragment[i]);
        m.fragment_masks.push_back(masks[i]);
    }
    m.bonds.resize(m.coords.size());
    // A second pass is needed because a neighbour with a higher index has no new index until the
    // first loop finishes; bonds to dropped atoms are discarded.
    for (std::size_t i = 0; i < n; ++i) {
        if (new_index[i] == UINT32_MAX) continue;
        auto& out = m.bonds[new_index[i]];
        for (std::uint32_t j : bonds[i])
            if (new_index[j] != UINT32_MAX) out.push_back(new_index[j]);
    }
    return m;
}

}  // namespace vina
