// Template part of hbond.hpp.
#pragma once

#include <algorithm>
#include <cmath>

namespace core::detail {

inline double distance(const Vec3& a, const Vec3& b) {
    double dx = a[0] - b[0];
    double dy = a[1] - b[1];
    double dz = a[2] - b[2];
    return std::sqrt(dx * dx + dy * dy + dz * dz);
}

// Candidate donors of every acceptor: the residues with an amide H whose N lies in the
// acceptor's neighbourhood (a superset of those within kMaxOnDistance of its O), sorted by
// index. Offsets has n + 1 entries.
void backbone_donor_candidates(std::span<const BackboneResidue> residues,
                               std::vector<std::uint64_t>& offsets,
                               std::vector<std::uint32_t>& donors);

template <class F>
void for_each_backbone_hbond(std::span<const BackboneResidue> residues, double energy_cutoff,
                             F&& f) {
    std::vector<std::uint64_t> offsets;
    std::vector<std::uint32_t> donors;
    backbone_donor_candidates(residues, offsets, donors);
    const std::size_t n = residues.size();
    for (std::size_t j = 0; j < n; ++j) {
        const BackboneResidue& acc = residues[j];
        for (std::uint64_t p = offsets[j]; p < offsets[j + 1]; ++p) {
            const std::size_t k = donors[p];
            const BackboneResidue& don = residues[k];
            // Cheap tests first, then the O-N distance, then the rest of the geometry.
            if (k == j || acc.chain_index != don.chain_index) continue;
            if ((k > j ? k - j : j - k) < 2) continue;
            if (!don.has_h) continue;
            const double r_on = distance(acc.o, don.n);
            if (r_on > kMaxOnDistance) continue;
            const double r_ch = distance(acc.c, don.h);
            const double r_oh = distance(acc.o, don.h);
            const double r_cn = distance(acc.c, don.n);
            if (r_on < 0.01 || r_ch < 0.01 || r_oh < 0.01 || r_cn < 0.01) continue;
            const double e = (((1.0 / r_on + 1.0 / r_ch) - 1.0 / r_oh) - 1.0 / r_cn) * 27.888;
            if (e < energy_cutoff) f(j, k, e, r_on);
        }
    }
}

}  // namespace core::detail
