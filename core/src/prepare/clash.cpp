/*
 * Counts steric clashes between the heavy atoms of a topology at the given coordinates. Hydrogens
 * and atoms of residues listed in distance_bonded_residues are left out. Each remaining atom gets
 * a van der Waals radius and goes into a cubic hash grid. Each atom then scans its own cell and
 * the 26 around it for partners later in the list. A pair clashes when it is closer than its
 * radius sum less a fixed allowance, unless the topology excludes it or lists it as a 1-4 pair.
 * The report gives the clash count, the largest radius-sum overlap and the sorted, unique residue
 * indices involved.
 */
#include "core/prepare/clash.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <set>
#include <stdexcept>
#include <string>
#include <unordered_map>

#include "core/elements.hpp"

namespace core::prep {

namespace {

// Clash tolerance, in the units of the coordinates and radii: a pair clashes only when it is
// closer than its radius sum less this amount.
constexpr double kAllowance = 0.4;
// Radius used when element_vdw_radius has no entry for the normalised symbol.
constexpr double kDefaultRadius = 1.7;

// The radius table spells symbols as "Zn"; topology symbols are upper case.
double radius_of(const std::string& symbol) {
    std::string s = symbol;
    for (std::size_t i = 0; i < s.size(); ++i) {
        const char c = s[i];
        if (i == 0 && c >= 'a' && c <= 'z') s[i] = static_cast<char>(c - 'a' + 'A');
        if (i > 0 && c >= 'A' && c <= 'Z') s[i] = static_cast<char>(c - 'A' + 'a');
    }
    // Example: "CL" is looked up as "Cl"; a symbol the table lacks yields 1.7.
    return element_vdw_radius(s).value_or(kDefaultRadius);
}

std::int32_t cell_index(double v, double edge) {
    // Floor, not truncation, so negative coordinates get their own cells: v = -0.5 with edge 3
    // gives -1. NaN fails the first test and lands at the minimum, and huge values clamp instead
    // of overflowing the cast.
    const double f = std::floor(v / edge);
    if (!(f > static_cast<double>(std::numeric_limits<std::int32_t>::min())))
        return std::numeric_limits<std::int32_t>::min();
    if (f >= static_cast<double>(std::numeric_limits<std::int32_t>::max()))
        return std::numeric_limits<std::int32_t>::max();
    return static_cast<std::int32_t>(f);
}

struct CellKey {
    std::int64_t x, y, z;
    bool operator==(const CellKey&) const = default;
};
struct CellKeyHash {
    std::size_t operator()(const CellKey& k) const noexcept {
        // Mixes the three signed indices, reinterpreted as unsigned, into one value; equal keys
        // give equal hashes, as operator== requires.
        std::uint64_t h = static_cast<std::uint64_t>(k.x) * 0x9E3779B97F4A7C15ULL;
        h ^= static_cast<std::uint64_t>(k.y) * 0xC2B2AE3D27D4EB4FULL + (h << 6) + (h >> 2);
        h ^= static_cast<std::uint64_t>(k.z) * 0x165667B19E3779F9ULL + (h << 6) + (h >> 2);
        return static_cast<std::size_t>(h);
    }
};

}  // namespace

ClashReport find_heavy_atom_clashes(std::span<const double> coordinates,
                                    const ff::Topology& topology) {
    const auto& atoms = topology.atoms;
    // Coordinates are read as x, y, z triples at 3 * atom index, so they must cover every topology
    // atom; extra entries are ignored.
    if (coordinates.size() < 3 * atoms.size())
        throw std::logic_error("find_heavy_atom_clashes: coordinate array shorter than the topology");
    const auto& inferred = topology.distance_bonded_residues;

    struct Heavy {
        std::size_t index;
        double radius;
    };
    std::vector<Heavy> heavy;
    for (std::size_t i = 0; i < atoms.size(); ++i) {
        if (atoms[i].is_hydrogen || inferred.count(atoms[i].residue_index)) continue;
        heavy.push_back({i, radius_of(atoms[i].element)});
    }
    ClashReport report;
    report.n_heavy_atoms = heavy.size();
    // With fewer than two heavy atoms no pair exists; the report still carries the heavy-atom
    // count.
    if (heavy.size() < 2) return report;

    double r_max = 0;
    for (const Heavy& h : heavy) r_max = std::max(r_max, h.radius);
    // At least the largest clash distance, so clashing pairs share a cell or are neighbours.
    const double edge = std::max(2.0 * r_max - kAllowance, 1.0);

    auto xyz = [&](std::size_t atom) { return &coordinates[3 * atom]; };
    std::vector<CellKey> cell_of(heavy.size());
    std::unordered_map<CellKey, std::vector<std::size_t>, CellKeyHash> cells;
    for (std::size_t i = 0; i < heavy.size(); ++i) {
        const double* p = xyz(heavy[i].index);
        cell_of[i] = {cell_index(p[0], edge), cell_index(p[1], edge), cell_index(p[2], edge)};
        cells[cell_of[i]].push_back(i);
    }

    std::set<std::uint64_t> residues;
    for (std::size_t i = 0; i < heavy.size(); ++i) {
        const CellKey c = cell_of[i];
        const double* pa = xyz(heavy[i].index);
        for (int dx = -1; dx <= 1; ++dx)
            for (int dy = -1; dy <= 1; ++dy)
                for (int dz = -1; dz <= 1; ++dz) {
                    auto it = cells.find({c.x + dx, c.y + dy, c.z + dz});
                    if (it == cells.end()) continue;
                    for (std::size_t j : it->second) {
                        // Visits each unordered pair once and never pairs an atom with itself.
                        if (j <= i) continue;
                        const std::size_t p = heavy[i].index, q = heavy[j].index;
                        const auto key = ff::ordered_pair(p, q);
                        if (!topology.excluded_pairs.empty() && topology.excluded_pairs.count(key))
                            continue;
                        if (!topology.pairs_14.empty() && topology.pairs_14.count(key)) continue;
                        if (inferred.count(atoms[p].residue_index) ||
                            inferred.count(atoms[q].residue_index))
                            continue;
                        const double sum = heavy[i].radius + heavy[j].radius;
                        const double t = sum - kAllowance;
                        if (t <= 0) continue;
                        const double* pb = xyz(q);
                        const double ex = pa[0] - pb[0], ey = pa[1] - pb[1], ez = pa[2] - pb[2];
                        const double d2 = ex * ex + ey * ey + ez * ez;
                        // The squared comparison spares a root for pairs that do not clash, and
                        // the negated form also drops a NaN distance. Example: two atoms of
                        // default radius 2.8 apart give t = 3.0, so they clash, with overlap 3.4 -
                        // 2.8 = 0.6.
                        if (!(d2 < t * t)) continue;
                        ++report.n_heavy_clashes;
                        // Overlap is measured against the full radius sum, not against t, so it
                        // always exceeds the allowance.
                        report.max_heavy_overlap = std::max(report.max_heavy_overlap, sum - std::sqrt(d2));
                        residues.insert(atoms[p].residue_index);
                        residues.insert(atoms[q].residue_index);
                    }
                }
    }
    report.clash_residue_indices.assign(residues.begin(), residues.end());
    return report;
}

}  // namespace core::prep
