// Chain assignment searches of MM-align.
#include <algorithm>
#include <cmath>
#include <numeric>
#include <stdexcept>

#include "align/mmalign.hpp"

namespace align {

// Pairs query and target chains from a row-major nq×nt score table, where entry i*nt+j belongs to
// query i and target j. It pairs greedily first and then improves by single swaps. Unpaired chains
// are mapped to -1, and score is the sum of the chosen entries.
ChainAssignment enhanced_greedy_assignment(const std::vector<double>& tm, std::size_t nq,
                                           std::size_t nt) {
    if (tm.size() < nq * nt) throw std::logic_error("chain pair table too small");
    ChainAssignment a;
    a.query_to_target.assign(nq, -1);
    a.target_to_query.assign(nt, -1);
    auto& q2t = a.query_to_target;
    auto& t2q = a.target_to_query;
    auto T = [&](std::int64_t i, std::int64_t j) {
        return tm[static_cast<std::size_t>(i) * nt + static_cast<std::size_t>(j)];
    };

    // Each round takes the highest positive entry among rows and columns that are still free.
    // Entries of zero or less are never picked, and ties go to the first entry in row-major order.
    for (;;) {
        double best = 0.0;
        std::int64_t bi = -1, bj = -1;
        for (std::size_t i = 0; i < nq; ++i) {
            if (q2t[i] >= 0) continue;
            for (std::size_t j = 0; j < nt; ++j) {
                if (t2q[j] >= 0) continue;
                if (T(i, j) > best) {
                    best = T(i, j);
                    bi = static_cast<std::int64_t>(i);
                    bj = static_cast<std::int64_t>(j);
                }
            }
        }
        if (bi < 0) break;
        q2t[bi] = static_cast<std::int32_t>(bj);
        t2q[bj] = static_cast<std::int32_t>(bi);
        a.score += best;
    }
    // With nothing paired there is nothing to swap.
    if (!(a.score > 0)) return a;

    const std::size_t max_pass = 5 * std::min(nq, nt);
    // Each pass applies the first move that raises the score and then starts over; the search
    // stops when a pass finds no such move or after 5·min(nq, nt) passes.
    for (std::size_t pass = 0; pass < max_pass; ++pass) {
        bool applied = false;
        for (std::size_t i = 0; i < nq && !applied; ++i) {
            for (std::size_t j = 0; j < nt; ++j) {
                const std::int32_t old_j = q2t[i];
                if (static_cast<std::int32_t>(j) == old_j || !(T(i, j) > 0)) continue;
                const std::int32_t old_i = t2q[j];
                // Gain from giving target j to query i while j's old query takes i's old target.
                // Example: for the table [[0.9,0.8],[0.85,0.1]], greedy picks (0,0) and (1,1) for
                // 1.0; moving query 0 to target 1 gains 0.8−0.9−0.1+0.85 = 0.65, which ends at
                // 1.65.
                double gain = T(i, j);
                if (old_j >= 0) gain -= T(i, old_j);
                if (old_i >= 0) gain -= T(old_i, j);
                if (old_i >= 0 && old_j >= 0) gain += T(old_i, old_j);
                if (!(gain > 0)) continue;
                q2t[i] = static_cast<std::int32_t>(j);
                t2q[j] = static_cast<std::int32_t>(i);
                // The displaced chains swap partners; when i was unpaired, old_j is -1, so old_i
                // becomes unpaired.
                if (old_i >= 0) q2t[static_cast<std::size_t>(old_i)] = old_j;
                if (old_j >= 0) t2q[static_cast<std::size_t>(old_j)] = old_i;
                a.score += gain;
                applied = true;
                break;
            }
        }
        if (!applied) break;
    }
    return a;
}

// Mean distance from each centroid to its nearest other centroid, or 0 when there are no
// centroids.
double centroid_scale(const std::vector<Point>& c) {
    const std::size_t n = c.size();
    if (n == 0) return 0.0;
    double sum = 0.0;
    for (std::size_t i = 0; i < n; ++i) {
        double nearest = -1.0;
        for (std::size_t k = 0; k < n; ++k) {
            if (k == i) continue;
            const double d = std::sqrt(dist2(c[i], c[k]));
            if (nearest < 0 || d < nearest) nearest = d;
        }
        sum += nearest;
    }
    return sum / static_cast<double>(n);
}

// Tries every chain pair with a positive TM-score as a seed. The seed's transform moves all query
// centroids, and each cell gets a closeness c = 1/(1+d²/d0²) to its target centroid and a key
// tm·c. The remaining free pairs are then taken greedily by descending key. The seed whose result
// maximises (TM sum / l_target)·(c sum / min(nq, nt)) wins, and the earlier seed wins a tie.
ChainAssignment homo_oligomer_assignment(const std::vector<double>& tm,
                                         const std::vector<RigidTransform>& transforms,
                                         const std::vector<Point>& qc,
                                         const std::vector<Point>& tc, double d0_centroid,
                                         double l_target) {
    const std::size_t nq = qc.size(), nt = tc.size(), cells = nq * nt;
    if (tm.size() < cells || transforms.size() < cells)
        throw std::logic_error("chain pair table too small");
    ChainAssignment best;
    best.query_to_target.assign(nq, -1);
    best.target_to_query.assign(nt, -1);
    if (cells == 0) return best;
    // Centroids that coincide (or a scale that is not a number) would divide by zero and
    // give keys that are not numbers; a lone target chain gives -1, which acts as 1 Å.
    if (!(d0_centroid > 0) || !std::isfinite(d0_centroid)) d0_centroid = 1.0;
    const double d02 = d0_centroid * d0_centroid;
    const double n_min = static_cast<double>(std::min(nq, nt));

    std::vector<double> key(cells), c(cells);
    std::vector<std::size_t> order(cells);
    std::vector<Point> moved(nq);
    std::vector<std::int32_t> q2t(nq), t2q(nt);
    // Keys that are not numbers sort lowest, so the walk never depends on them.
    auto ascending = [&](std::size_t a, std::size_t b) {
        const double ka = key[a], kb = key[b];
        if (std::isnan(ka)) return !std::isnan(kb);
        return ka < kb;
    };
    for (std::size_t seed = 0; seed < cells; ++seed) {
        if (!(tm[seed] > 0)) continue;
        const RigidTransform& t = transforms[seed];
        for (std::size_t k = 0; k < nq; ++k) moved[k] = t.apply(qc[k]);
        for (std::size_t k = 0; k < nq; ++k)
            for (std::size_t l = 0; l < nt; ++l) {
                const std::size_t cell = k * nt + l;
                if (tm[cell] > 0) {
                    c[cell] = 1.0 / (1.0 + dist2(moved[k], tc[l]) / d02);
                    key[cell] = tm[cell] * c[cell];
                } else {
                    c[cell] = 0.0;
                    key[cell] = -1.0;
                }
            }
        std::fill(q2t.begin(), q2t.end(), -1);
        std::fill(t2q.begin(), t2q.end(), -1);
        const std::size_t si = seed / nt, sj = seed % nt;
        q2t[si] = static_cast<std::int32_t>(sj);
        t2q[sj] = static_cast<std::int32_t>(si);
        double tm_sum = tm[seed], c_sum = c[seed];
        std::iota(order.begin(), order.end(), std::size_t{0});
        // stable_sort keeps equal keys in cell order, so the backward walk meets the higher cell
        // index first.
        std::stable_sort(order.begin(), order.end(), ascending);
        for (std::size_t r = cells; r-- > 0;) {
            const std::size_t cell = order[r];
            // Cells without a positive TM-score carry key -1, so the first one reached ends the
            // walk.
            if (!(tm[cell] > 0)) break;
            const std::size_t k = cell / nt, l = cell % nt;
            if (q2t[k] >= 0 || t2q[l] >= 0) continue;
            q2t[k] = static_cast<std::int32_t>(l);
            t2q[l] = static_cast<std::int32_t>(k);
            tm_sum += tm[cell];
            c_sum += c[cell];
        }
        const double score = (tm_sum / l_target) * (c_sum / n_min);
        if (score > best.score) {
            best.score = score;
            best.query_to_target = q2t;
            best.target_to_query = t2q;
        }
    }
    return best;
}

std::vector<std::int32_t> mm_final_assignment(const std::vector<std::int32_t>& assignment) {
    return assignment;
}

}  // namespace align
