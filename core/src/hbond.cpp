/*
 * Finds hydrogen-bond partners between residues and atoms, using a CellGrid to limit pair tests to
 * neighbouring cells. backbone_donor_candidates lists, for each residue's O, the same-chain
 * residues with an H whose N lies in nearby cells. backbone_hbond_list and residue_hbond_counts
 * both collect the bonds reported by detail::for_each_backbone_hbond into rows or per-residue
 * tallies. geometric_hbond_list pairs N/O donor atoms with O/S acceptor atoms closer than a
 * distance cutoff.
 */
#include "core/hbond.hpp"

#include <limits>
#include <new>

#include "core/cell_grid.hpp"

namespace core {

namespace detail {

// The output is packed: the candidates for acceptor j are donors[offsets[j]] up to
// donors[offsets[j+1]]. For example, offsets {0,2,2,5} gives residue 0 two candidates, residue 1
// none and residue 2 three.
void backbone_donor_candidates(std::span<const BackboneResidue> residues,
                               std::vector<std::uint64_t>& offsets,
                               std::vector<std::uint32_t>& donors) {
    const std::size_t n = residues.size();
    // Residue indices are stored in 32 bits to halve the candidate lists.
    if (n > std::numeric_limits<std::uint32_t>::max()) throw std::bad_alloc();
    // offsets always gets n+1 entries starting at 0, so an empty input still yields {0}.
    offsets.assign(n + 1, 0);
    donors.clear();
    if (n == 0) return;

    // A cell edge slightly above the cutoff keeps every pair within it in neighbouring cells
    // despite rounding.
    CellGrid grid(kMaxOnDistance * 1.01);
    // Only residues with has_h are indexed, keyed by their N position, so every candidate can act
    // as a donor.
    for (std::size_t k = 0; k < n; ++k)
        if (residues[k].has_h) grid.add(residues[k].n, k);
    grid.finish();

    donors.reserve(n * 8);
    for (std::size_t j = 0; j < n; ++j) {
        const std::size_t start = donors.size();
        // Neighbouring cells can return residues beyond the cutoff, so the list is a superset.
        // Self and other-chain residues are dropped here.
        grid.for_near(residues[j].o, [&](std::uint64_t k) {
            if (k != j && residues[k].chain_index == residues[j].chain_index)
                donors.push_back(static_cast<std::uint32_t>(k));
        });
        // The grid reports indices in cell order, so each segment is sorted to give ascending
        // donor indices.
        std::sort(donors.begin() + static_cast<std::ptrdiff_t>(start), donors.end());
        offsets[j + 1] = donors.size();
    }
}

}  // namespace detail

std::vector<BackboneHbond> backbone_hbond_list(std::span<const BackboneResidue> residues,
                                               double energy_cutoff) {
    std::vector<BackboneHbond> rows;
    detail::for_each_backbone_hbond(
        residues, energy_cutoff,
        [&](std::size_t acceptor, std::size_t donor, double energy, double r_on) {
            rows.push_back({acceptor, donor, energy, r_on});
        });
    return rows;
}

std::vector<std::uint32_t> residue_hbond_counts(std::span<const BackboneResidue> residues,
                                                double energy_cutoff) {
    std::vector<std::uint32_t> counts(residues.size(), 0);
    detail::for_each_backbone_hbond(residues, energy_cutoff,
                                    [&](std::size_t acceptor, std::size_t donor, double, double) {
                                        // A residue in several bonds is counted once per bond, and
                                        // once more for each bond where it is the donor.
                                        ++counts[acceptor];
                                        ++counts[donor];
                                    });
    return counts;
}

namespace {

struct PolarAtom {
    Vec3 pos;
    std::uint64_t atom_index;
    std::uint64_t residue_index;
};

}  // namespace

std::vector<GeometricHbond> geometric_hbond_list(const brelix::PDB& structure,
                                                 double dist_cutoff) {
    std::vector<GeometricHbond> rows;
    if (structure.models.empty()) return rows;

    std::vector<PolarAtom> donors;
    std::vector<PolarAtom> acceptors;
    std::uint64_t atom_index = 0;
    std::uint64_t residue_index = 0;
    // Only the first model is read. atom_index counts primary-conformer atoms, and residue_index
    // counts every residue, including those without a conformer.
    for (const brelix::Chain& chain : structure.models.front().chains) {
        for (const brelix::Residue& res : chain.residues) {
            const brelix::Conformer* conf = brelix::primary_conformer(res);
            if (conf) {
                for (const brelix::Atom& a : conf->atoms) {
                    std::string_view sym = a.element_symbol();
                    // Only one-letter element symbols qualify. Oxygen goes into both lists.
                    if (sym.size() == 1) {
                        PolarAtom p{{a.x, a.y, a.z}, atom_index, residue_index};
                        if (sym == "N" || sym == "O") donors.push_back(p);
                        if (sym == "O" || sym == "S") acceptors.push_back(p);
                    }
                    ++atom_index;
                }
            }
            ++residue_index;
        }
    }

    const double cut2 = dist_cutoff * dist_cutoff;
    // d^2 < cut2 never holds for a cutoff of 0 or NaN.
    if (!(cut2 > 0.0) || donors.empty() || acceptors.empty()) return rows;

    auto test = [&](const PolarAtom& d, const PolarAtom& a) {
        // The same-atom check is needed because an oxygen atom sits in both lists.
        if (d.atom_index == a.atom_index || d.residue_index == a.residue_index) return;
        double dx = d.pos[0] - a.pos[0];
        double dy = d.pos[1] - a.pos[1];
        double dz = d.pos[2] - a.pos[2];
        double d2 = dx * dx + dy * dy + dz * dz;
        if (d2 < cut2)
            rows.push_back({d.atom_index, a.atom_index, std::sqrt(d2), d.residue_index,
                            a.residue_index});
    };

    const double edge = std::sqrt(cut2) * 1.01;
    // A huge cutoff makes the edge infinite, and a tiny one makes 1/edge overflow. Either case
    // falls back to testing every donor against every acceptor.
    if (!std::isfinite(edge) || !std::isfinite(1.0 / edge)) {
        // Unbounded (or vanishing) cells: every pair is a candidate anyway.
        for (const PolarAtom& d : donors)
            for (const PolarAtom& a : acceptors) test(d, a);
        return rows;
    }

    detail::CellGrid grid(edge);
    for (std::size_t i = 0; i < acceptors.size(); ++i) grid.add(acceptors[i].pos, i);
    grid.finish();
    std::vector<std::uint64_t> near;
    for (const PolarAtom& d : donors) {
        near.clear();
        grid.for_near(d.pos, [&](std::uint64_t i) { near.push_back(i); });
        // Sorting keeps each donor's rows in acceptor-index order, whatever order the grid visits
        // its cells.
        std::sort(near.begin(), near.end());
        for (std::uint64_t i : near) test(d, acceptors[i]);
    }
    return rows;
}

}  // namespace core
