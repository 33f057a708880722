// The Vina pair tables and the scoring of one ligand pose against a receptor.
#include <algorithm>
#include <cmath>
#include <unordered_map>

#include "vina/vina.hpp"

namespace vina {

namespace {

// Inputs are XS types: hydrophobic covers plain carbon (0) and types 12 to 15; donors include the
// metal class 18; types 5 and 9 are both donor and acceptor.
bool hydrophobic(int t) { return t == 0 || (t >= 12 && t <= 15); }
bool donor(int t) { return t == 3 || t == 5 || t == 7 || t == 9 || t == 18; }
bool acceptor(int t) { return t == 4 || t == 5 || t == 8 || t == 9; }

double pair_energy(int i, int j, double r) {
    if (r >= 8.0) return 0.0;
    // d is the surface distance, the centre distance minus both radii. Example for two type-0
    // atoms at r = 4.3: d = 4.3 - 1.9 - 1.9 = 0.5, so the hydrophobic term gives its full
    // -0.035069 and there is no repulsion.
    const double d = r - xs_radius(static_cast<std::uint8_t>(i)) - xs_radius(static_cast<std::uint8_t>(j));
    double e = -0.035579 * std::exp(-(d / 0.5) * (d / 0.5));
    e += -0.005156 * std::exp(-((d - 3.0) / 2.0) * ((d - 3.0) / 2.0));
    if (d < 0) e += 0.840245 * d * d;
    if (hydrophobic(i) && hydrophobic(j)) {
        if (d <= 0.5) e += -0.035069;
        else if (d < 1.5) e += -0.035069 * (1.5 - d);
    }
    if ((donor(i) && acceptor(j)) || (donor(j) && acceptor(i))) {
        // The hydrogen-bond term is full at d <= -0.7 and falls linearly to zero at d = 0.
        if (d <= -0.7) e += -0.587439;
        else if (d < 0) e += -0.587439 * d / -0.7;
    }
    return e;
}

}  // namespace

Precalculate build_precalculate() {
    constexpr std::size_t S = Precalculate::kSamples;
    Precalculate p;
    p.smooth.assign(2 * Precalculate::kPairs * S, 0.0);
    p.fast.assign(Precalculate::kPairs * S, 0.0);
    std::vector<double> r(S), e(S);
    // Samples are evenly spaced in squared distance, r[k]^2 = k / kFactor, so lookups can index by
    // r2 without a square root.
    for (std::size_t k = 0; k < S; ++k) r[k] = std::sqrt(static_cast<double>(k) / Precalculate::kFactor);
    for (int i = 0; i < kXsTypeCount; ++i)
        for (int j = i; j < kXsTypeCount; ++j) {
            const std::size_t pair = pair_type_index(static_cast<std::uint8_t>(i), static_cast<std::uint8_t>(j));
            // Dummy classes never reach the tables; their radius-0 entries stay as computed.
            for (std::size_t k = 0; k < S; ++k) e[k] = pair_energy(i, j, r[k]);
            double* sm = &p.smooth[2 * pair * S];
            double* fa = &p.fast[pair * S];
            for (std::size_t k = 0; k < S; ++k) {
                sm[2 * k] = e[k];
                // Stores the central difference of energy over r, divided by r; the first and last
                // samples have no two-sided difference and get 0.
                sm[2 * k + 1] = (k == 0 || k == S - 1) ? 0.0 : (e[k + 1] - e[k - 1]) / (r[k] * (r[k + 1] - r[k - 1]));
                // Each fast entry is the mean of a sample and the next one; the last sample has no
                // successor and is halved.
                fa[k] = k + 1 < S ? (e[k] + e[k + 1]) / 2 : e[k] / 2;
            }
        }
    return p;
}

const Precalculate& precalculate() {
    // Built once on first call; later calls return the same table.
    static const Precalculate p = build_precalculate();
    return p;
}

// Pairs are emitted with i < j, in ascending order of i and then j.
PairList build_intra_pairs(const Molecule& lig) {
    const std::size_t n = lig.size();
    // Macrocycle closure marks: bit x when the atom or a neighbour has type CGx.
    auto cg_bits = [&](std::size_t a) {
        unsigned bits = 0;
        auto mark = [&](std::size_t b) {
            const std::uint8_t t = lig.ad_types[b];
            // Ad types 26 to 29 are CG0 to CG3, so bit x stands for CGx.
            if (t >= 26 && t <= 29) bits |= 1u << (t - 26);
        };
        mark(a);
        for (std::uint32_t b : lig.bonds[a]) mark(b);
        return bits;
    };
    std::vector<unsigned> cg(n);
    for (std::size_t a = 0; a < n; ++a) cg[a] = cg_bits(a);

    PairList pairs;
    std::vector<std::uint32_t> near;
    std::vector<std::uint32_t> frontier, next;
    std::vector<char> seen(n, 0);
    // Atoms within three bonds of i are collected by a breadth-first walk of three levels; seen is
    // cleared only for those atoms, which are the only ones it ever marks.
    for (std::size_t i = 0; i < n; ++i) {
        if (xs_is_dummy(lig.xs_types[i])) continue;
        near.assign(1, static_cast<std::uint32_t>(i));
        seen[i] = 1;
        frontier.assign(1, static_cast<std::uint32_t>(i));
        for (int level = 0; level < 3; ++level) {
            next.clear();
            for (std::uint32_t a : frontier)
                for (std::uint32_t b : lig.bonds[a])
                    if (!seen[b]) {
                        seen[b] = 1;
                        near.push_back(b);
                        next.push_back(b);
                    }
            frontier.swap(next);
        }
        for (std::uint32_t a : near) seen[a] = 0;
        std::sort(near.begin(), near.end());
        for (std::size_t j = i + 1; j < n; ++j) {
            if (xs_is_dummy(lig.xs_types[j])) continue;
            // Sharing a mask bit means the same fragment or the two ends of one rotatable bond;
            // such pairs keep a fixed distance and are skipped.
            if (lig.fragment_masks[i] & lig.fragment_masks[j]) continue;
            if (std::binary_search(near.begin(), near.end(), static_cast<std::uint32_t>(j))) continue;
            // Two atoms touching the same CGx closure mark are skipped, so a macrocycle's closure
            // atoms do not score against each other.
            if (cg[i] & cg[j]) continue;
            pairs.emplace_back(static_cast<std::uint32_t>(i), static_cast<std::uint32_t>(j));
        }
    }
    return pairs;
}

ScoreComponents score_pose(const ReceptorAtoms& rec, const Molecule& lig, const PairList& pairs,
                           const std::vector<std::pair<std::uint32_t, std::uint32_t>>& branches,
                           const Precalculate& p, double v) {
    double inter = 0.0;
    for (std::size_t a = 0; a < lig.size(); ++a) {
        if (xs_is_dummy(lig.xs_types[a])) continue;
        const std::uint8_t base = xs_inter_class(lig.xs_types[a]);
        const Vec3& x = lig.coords[a];
        double s = 0.0;
        // The curl factor below is applied to each ligand atom's summed energy, not to each
        // receptor pair.
        rec.for_each_near(x, nullptr, [&](std::size_t b) {
            const double dx = x[0] - rec.x[b], dy = x[1] - rec.y[b], dz = x[2] - rec.z[b];
            const double r2 = dx * dx + dy * dy + dz * dz;
            // Receptor types were already folded by xs_inter_class in the ReceptorAtoms
            // constructor; the ligand type is folded here the same way.
            if (r2 < Precalculate::kCutoffSqr) s += fast_lookup(p, pair_type_index(base, rec.xs[b]), r2);
        });
        inter += s * curl_factor(s, v);
    }
    double intra = 0.0;
    for (const auto& [i, j] : pairs) {
        const Vec3 &a = lig.coords[i], &b = lig.coords[j];
        const double dx = a[0] - b[0], dy = a[1] - b[1], dz = a[2] - b[2];
        const double r2 = dx * dx + dy * dy + dz * dz;
        // Written as a negated comparison so that a NaN distance is skipped too.
        if (!(r2 < Precalculate::kCutoffSqr)) continue;
        const double e = fast_lookup(p, pair_type_index(lig.xs_types[i], lig.xs_types[j]), r2);
        intra += e * curl_factor(e, v);
    }
    // Duplicate serials map to the last atom with that serial.
    std::unordered_map<std::uint32_t, std::uint32_t> by_serial;
    for (std::size_t i = 0; i < lig.size(); ++i) by_serial[lig.serials[i]] = static_cast<std::uint32_t>(i);
    double torsions = 0.0;
    for (const auto& [s1, s2] : branches) {
        auto a = by_serial.find(s1), b = by_serial.find(s2);
        if (a == by_serial.end() || b == by_serial.end()) continue;
        // Each end of a branch bond adds 0.5 when that atom has two or more bonds among the kept
        // atoms. Example: both ends have at least two bonds, so torsions = 1 and den = 1.05846.
        if (lig.bonds[b->second].size() >= 2) torsions += 0.5;
        if (lig.bonds[a->second].size() >= 2) torsions += 0.5;
    }
    const double den = 1.0 + 0.05846 * torsions;
    // The total divides only the intermolecular sum; intra is returned but not included in it.
    const double total = std::fabs(den) < 2.220446049250313e-16 ? 0.0 : inter / den;
    return {total, inter, 0.0, 0.0, 0.0, intra, total - inter, intra};
}

ScoreComponents score_pose(const Molecule& receptor, const Molecule& lig,
                           const std::vector<std::pair<std::uint32_t, std::uint32_t>>& branches,
                           const Precalculate& p, double v) {
    // Rebuilds the receptor arrays and the intra pair list on every call; the other overload lets
    // callers reuse both across poses.
    return score_pose(ReceptorAtoms(receptor), lig, build_intra_pairs(lig), branches, p, v);
}

ReceptorAtoms::ReceptorAtoms(const Molecule& receptor) {
    // Only as many atoms as both arrays cover are read.
    const std::size_t n = std::min(receptor.coords.size(), receptor.xs_types.size());
    for (std::size_t b = 0; b < n; ++b) {
        if (xs_is_dummy(receptor.xs_types[b])) continue;
        x.push_back(receptor.coords[b][0]);
        y.push_back(receptor.coords[b][1]);
        z.push_back(receptor.coords[b][2]);
        xs.push_back(xs_inter_class(receptor.xs_types[b]));
    }
    // Each run of kChunk consecutive kept atoms gets a bounding box; the last chunk may be
    // shorter.
    for (std::size_t start = 0; start < x.size(); start += kChunk) {
        Vec3 lo{x[start], y[start], z[start]}, hi = lo;
        for (std::size_t b = start; b < std::min(x.size(), start + kChunk); ++b) {
            const Vec3 p{x[b], y[b], z[b]};
            for (int k = 0; k < 3; ++k) {
                lo[k] = std::min(lo[k], p[k]);
                hi[k] = std::max(hi[k], p[k]);
            }
        }
        chunk_lo.push_back(lo);
        chunk_hi.push_back(hi);
    }
}

}  // namespace vina

namespace vina {

void ReceptorAtoms::chunks_near_box(const Vec3& lo, const Vec3& hi, std::vector<std::uint32_t>& out) const {
    out.clear();
    for (std::size_t c = 0; c < chunk_lo.size(); ++c) {
        double d2 = 0.0;
        for (int k = 0; k < 3; ++k) {
            // Per axis, the gap between the query box and the chunk box, or 0 where they overlap;
            // the squared gaps add to the squared box-to-box distance.
            const double d = hi[k] < chunk_lo[c][k] ? chunk_lo[c][k] - hi[k] : lo[k] > chunk_hi[c][k] ? lo[k] - chunk_hi[c][k] : 0.0;
            d2 += d * d;
        }
        // 64 is 8 squared, the distance at which pair_energy becomes zero; chunks exactly that far
        // away are also skipped.
        if (d2 >= 64.0) continue;
        out.push_back(static_cast<std::uint32_t>(c));
    }
}

}  // namespace vina
