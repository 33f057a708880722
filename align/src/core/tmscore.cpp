// TM-score scales, the superposition search and the quick alignment estimate.
#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>

#include "align/tmscore.hpp"
#include "diagnostics/cancel.hpp"

namespace align {

// Search scales are taken from the shorter length. For lmin = 100, d0 = 1.24·85^(1/3) − 1.0 ≈
// 4.45, so d0_search is clamped up to 4.5. In that case score_d8 = 1.5·100^0.3 + 3.5 ≈ 9.47.
ScoreParams search_scales(std::size_t lx, std::size_t ly) {
    const double lmin = static_cast<double>(std::min(lx, ly));
    ScoreParams p;
    // Below 20 residues, d0 keeps this fixed value.
    double d0 = 0.9680000000000001;
    if (lmin >= 20) d0 = 1.24 * std::pow(lmin - 15.0, 1.0 / 3.0) - 1.8 + 0.8;
    p.d0_min = d0;
    p.l_norm = lmin;
    p.score_d8 = 1.5 * std::pow(lmin, 0.3) + 3.5;
    p.d0 = d0;
    p.d0_search = std::clamp(d0, 4.5, 8.0);
    p.dcu0 = 4.25;
    return p;
}

// Proteins up to 21 residues get 0.5; longer ones get 1.24·(L−15)^(1/3) − 1.8, floored at 0.5, so
// L = 100 gives ≈ 3.65. RNA steps from 0.3 to 0.7 below 30, then uses 0.6·√(L−0.5) − 2.5, so L =
// 100 gives ≈ 3.49.
double final_d0(double length, bool is_rna) {
    const double l = length;
    if (is_rna) {
        if (l <= 11) return 0.3;
        if (l <= 15) return 0.4;
        if (l <= 19) return 0.5;
        if (l <= 23) return 0.6;
        if (l < 30) return 0.7;
        return 0.6 * std::sqrt(l - 0.5) - 2.5;
    }
    if (l <= 21) return 0.5;
    return std::max(1.24 * std::pow(l - 15.0, 1.0 / 3.0) - 1.8, 0.5);
}

ScoreParams final_score_params(double length, bool is_rna) {
    const double d0 = final_d0(length, is_rna);
    // d0_search is d0 clamped to [4.5, 8], as in search_scales.
    return {is_rna ? 0.3 : 0.5, length, 0.0, d0, std::clamp(d0, 4.5, 8.0), 4.25};
}

// Scores a fixed transform. map[j] is the x index aligned to y[j], and negative entries are gaps.
// Each pair adds 1/(1 + (d/d0)²). The sum is divided by a length chosen by mode: -2 max, -1 min, 1
// mean, any other value len(y). d0 comes from that same length.
double tm_score_under_transform(std::span<const Point> x, std::span<const Point> y,
                                const RigidTransform& t, std::span<const std::int32_t> map,
                                int mode, bool is_rna) {
    const double lx = static_cast<double>(x.size()), ly = static_cast<double>(y.size());
    double norm;
    switch (mode) {
        case -2: norm = std::max(lx, ly); break;
        case -1: norm = std::min(lx, ly); break;
        case 1: norm = (lx + ly) / 2.0; break;
        default: norm = ly;
    }
    const double d = final_d0(norm, is_rna);
    // Both checks throw logic_error instead of indexing past x or y.
    if (map.size() > y.size()) throw std::logic_error("alignment map longer than y");
    double sum = 0.0;
    for (std::size_t j = 0; j < map.size(); ++j) {
        const std::int32_t i = map[j];
        if (i < 0) continue;
        if (static_cast<std::size_t>(i) >= x.size())
            throw std::logic_error("alignment map entry out of range");
        const double r = std::sqrt(dist2(t.apply(x[static_cast<std::size_t>(i)]), y[j])) / d;
        sum += 1.0 / (1.0 + r * r);
    }
    return sum / norm;
}

// Gathers aligned pairs in y order, so xa[k] and ya[k] correspond. Both outputs are cleared first
// so scratch vectors can be reused.
void collect_aligned_pairs(std::span<const Point> x, std::span<const Point> y,
                           std::span<const std::int32_t> map, std::vector<Point>& xa,
                           std::vector<Point>& ya) {
    xa.clear();
    ya.clear();
    if (map.size() > y.size()) throw std::logic_error("alignment map longer than y");
    for (std::size_t j = 0; j < map.size(); ++j) {
        const std::int32_t i = map[j];
        if (i < 0) continue;
        if (static_cast<std::size_t>(i) >= x.size())
            throw std::logic_error("alignment map entry out of range");
        xa.push_back(x[static_cast<std::size_t>(i)]);
        ya.push_back(y[j]);
    }
}

namespace {

// The next value of a widening counter: `v + step`, or the next double above v where that
// step is lost to rounding (past 2^53 for a unit step), so the counter never stands still.
inline double widened(double v, double step) {
    return std::max(v + step, std::nextafter(v, std::numeric_limits<double>::infinity()));
}

// Fills `list` with the positions whose squared distance is below c², widening
// c = cutoff + 0.5·inc until three pairs pass (four or more pairs only). Passes that
// cannot admit a third pair are skipped, pairs whose distance is not finite never join,
// and the counter always grows, so the widening ends on any input.
void cutoff_list(const std::vector<double>& d2, std::size_t n, double cutoff,
                 std::vector<std::uint64_t>& list) {
    list.clear();
    double c2 = cutoff * cutoff;
    for (std::size_t k = 0; k < n; ++k)
        if (d2[k] < c2) list.push_back(k);
    // With fewer than four pairs, or three already admitted, the first list stands.
    if (n < 4 || list.size() >= 3) return;

    // Counts the finite squared distances and keeps the three smallest, s[0] ≤ s[1] ≤ s[2].
    std::size_t joinable = 0;
    double s[3] = {std::numeric_limits<double>::infinity(), std::numeric_limits<double>::infinity(),
                   std::numeric_limits<double>::infinity()};
    for (std::size_t k = 0; k < n; ++k) {
        const double v = d2[k];
        // Both infinity and NaN fail this test and are never joinable.
        if (!(v < std::numeric_limits<double>::infinity())) continue;
        ++joinable;
        if (v < s[2]) {
            if (v < s[1]) {
                s[2] = s[1];
                if (v < s[0]) {
                    s[1] = s[0];
                    s[0] = v;
                } else {
                    s[1] = v;
                }
            } else {
                s[2] = v;
            }
        }
    }
    // Every finite pair is already in, so widening could add nothing.
    if (list.size() >= joinable) return;
    // The squared distance the cutoff must pass to admit the third pair, or the last finite pair
    // when fewer than three exist.
    const double target = joinable >= 3 ? s[2] : s[joinable - 1];
    double inc = 0.0;
    const double need = std::sqrt(target) - cutoff;
    // When the cutoff must grow by more than 8, inc jumps close to the target. For cutoff 3 and
    // target 400, need = 17 and inc starts at 30. The first pass then tries c = 18.5, followed by
    // 19, 19.5, 20 and 20.5, which admits a distance of 20.
    if (need > 8.0) inc = std::floor(need / 0.5) - 4.0;
    for (;;) {
        // Each widening pass checks for cancellation.
        diagnostics::poll_cancel();
        inc = widened(inc, 1.0);
        const double c = cutoff + 0.5 * inc;
        c2 = c * c;
        std::size_t count = 0;
        for (std::size_t k = 0; k < n; ++k)
            if (d2[k] < c2) ++count;
        // Stops once three pairs, or every finite pair, fall under c².
        if (count >= 3 || count >= joinable) break;
    }
    // Rebuilt with the final c2 so the list matches the count that ended the loop.
    list.clear();
    for (std::size_t k = 0; k < n; ++k)
        if (d2[k] < c2) list.push_back(k);
}

// Squared distances of the transformed pairs and their TM sum.
inline double score_sum(const RigidTransform& t, const Point* xa, const Point* ya,
                        std::size_t n, int method, double d8sq, double d02, double* d2) {
    double sum = 0.0;
    // With kScoreWithinD8, only pairs within score_d8 add to the sum, but every d2 is still stored
    // for cutoff_list.
    if (method == kScoreWithinD8) {
        for (std::size_t k = 0; k < n; ++k) {
            const double di = dist2(t.apply(xa[k]), ya[k]);
            d2[k] = di;
            if (di <= d8sq) sum += 1.0 / (1.0 + di / d02);
        }
    } else {
        for (std::size_t k = 0; k < n; ++k) {
            const double di = dist2(t.apply(xa[k]), ya[k]);
            d2[k] = di;
            sum += 1.0 / (1.0 + di / d02);
        }
    }
    return sum;
}

// Scores already-transformed pairs and builds their cutoff list; divisor sets the normalisation.
PairScore pair_score_of(std::span<const Point> xt, std::span<const Point> ya, double cutoff,
                        int method, double divisor, double score_d8, double d0) {
    const std::size_t n = xt.size();
    // Only the first xt.size() entries of ya are used.
    if (ya.size() < n) throw std::logic_error("fewer y points than x points");
    std::vector<double> d2(n);
    const double d02 = d0 * d0, d8sq = score_d8 * score_d8;
    double sum = 0.0;
    for (std::size_t k = 0; k < n; ++k) {
        const double di = dist2(xt[k], ya[k]);
        d2[k] = di;
        if (method != kScoreWithinD8 || di <= d8sq) sum += 1.0 / (1.0 + di / d02);
    }
    PairScore out;
    cutoff_list(d2, n, cutoff, out.list);
    out.score = sum / divisor;
    return out;
}

// Lists are built in ascending index order, so element-wise equality means the same set of pairs.
bool same_list(const std::vector<std::uint64_t>& a, const std::vector<std::uint64_t>& b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin());
}

// For each fragment length, slides a window of lf consecutive pairs by fragment_step and
// superposes it. Each seed is then refined up to 20 times by refitting on the pairs under the
// cutoff. The best score seen over all seeds and refinements is kept. The Standard variant divides
// by the pair count n, the other by l_norm.
template <bool Standard>
ScoredTransform search_impl(std::span<const Point> xa, std::span<const Point> ya,
                            std::size_t fragment_step, int method, double l_norm,
                            double score_d8, double d0, double d0_search,
                            SearchScratch& scratch) {
    const std::size_t n = xa.size();
    if (ya.size() < n) throw std::logic_error("fewer y points than x points");
    // Starting at -1 lets the first fitted transform win even when it scores 0.
    ScoredTransform best{-1.0, RigidTransform::identity()};
    if (n == 0) return {0.0, RigidTransform::identity()};
    // A zero step would never advance the window, so it is raised to 1.
    if (fragment_step == 0) fragment_step = 1;

    const double divisor = Standard ? static_cast<double>(n) : l_norm;
    const double d02 = d0 * d0, d8sq = score_d8 * score_d8;
    // Seeds use a cutoff 2 tighter than refinements: d0_search 4.5 gives 3.5, then 5.5.
    const double cut_first = d0_search - 1.0, cut_refine = d0_search + 1.0;
    auto& cur = scratch.list_a;
    auto& next = scratch.list_b;
    auto& d2 = scratch.d2;
    if (d2.size() < n) d2.resize(n);
    cur.reserve(n);
    next.reserve(n);

    for (const std::size_t lf : search_fragment_lengths(n)) {
        const std::size_t last = n - lf;
        std::size_t s = 0;
        for (;;) {
            diagnostics::poll_cancel();
            auto fit = kabsch(xa.subspan(s, lf), ya.subspan(s, lf), KabschMode::TransformOnly);
            if (fit) {
                RigidTransform t = fit->transform();
                double score =
                    score_sum(t, xa.data(), ya.data(), n, method, d8sq, d02, d2.data()) / divisor;
                cutoff_list(d2, n, cut_first, cur);
                if (score > best.score) best = {score, t};
                // Refinement stops early when a fit fails or the selected pair list stops
                // changing.
                for (int it = 0; it < 20; ++it) {
                    auto refit = kabsch_indexed(xa, ya, cur, KabschMode::TransformOnly);
                    if (!refit) break;
                    t = refit->transform();
                    score = score_sum(t, xa.data(), ya.data(), n, method, d8sq, d02, d2.data()) /
                            divisor;
                    cutoff_list(d2, n, cut_refine, next);
                    if (score > best.score) best = {score, t};
                    if (same_list(next, cur)) break;
                    // Swapping exchanges the vectors' buffers, so both scratch lists keep their
                    // capacity.
                    std::swap(cur, next);
                }
            }
            // The final window start is clamped to last, so it is always tried. For n = 10, lf = 4
            // and step 4, the starts are 0, 4 and 6.
            if (s >= last) break;
            s += fragment_step;
            if (s >= last) s = last;
        }
    }
    // When no fit succeeded, the score is still -1 and is reported as 0, with the identity
    // transform.
    if (!(best.score > 0.0)) best.score = 0.0;
    return best;
}

}  // namespace

// Normalises by the caller's l_norm.
PairScore cutoff_pair_score(std::span<const Point> xt, std::span<const Point> ya, double cutoff,
                            int method, double l_norm, double score_d8, double d0) {
    return pair_score_of(xt, ya, cutoff, method, l_norm, score_d8, d0);
}

// Normalises by the number of pairs.
PairScore cutoff_pair_score_standard(std::span<const Point> xt, std::span<const Point> ya,
                                     double cutoff, int method, double score_d8, double d0) {
    return pair_score_of(xt, ya, cutoff, method, static_cast<double>(xt.size()), score_d8, d0);
}

// Halves n up to five times, then ends at 4. n = 100 gives 100, 50, 25, 12, 6, 4, and n = 20 gives
// 20, 10, 5, 4. For n ≤ 4 the list is just n.
std::vector<std::size_t> search_fragment_lengths(std::size_t n) {
    std::vector<std::size_t> out;
    if (n <= 4) {
        out.push_back(n);
        return out;
    }
    for (int i = 0; i < 5; ++i) {
        const std::size_t l = n >> i;
        if (l <= 4) {
            out.push_back(4);
            return out;
        }
        out.push_back(l);
    }
    out.push_back(4);
    return out;
}

ScoredTransform superposition_search(std::span<const Point> xa, std::span<const Point> ya,
                                     std::size_t fragment_step, int method,
                                     const ScoreParams& params, double d0_search,
                                     SearchScratch& scratch) {
    return search_impl<false>(xa, ya, fragment_step, method, params.l_norm, params.score_d8,
                              params.d0, d0_search, scratch);
}

// Overload that allocates fresh scratch on each call.
ScoredTransform superposition_search(std::span<const Point> xa, std::span<const Point> ya,
                                     std::size_t fragment_step, int method,
                                     const ScoreParams& params, double d0_search) {
    SearchScratch scratch;
    return superposition_search(xa, ya, fragment_step, method, params, d0_search, scratch);
}

ScoredTransform superposition_search_standard(std::span<const Point> xa,
                                              std::span<const Point> ya,
                                              std::size_t fragment_step, int method,
                                              double d0_search, double score_d8, double d0,
                                              SearchScratch& scratch) {
    return search_impl<true>(xa, ya, fragment_step, method, 0.0, score_d8, d0, d0_search,
                             scratch);
}

// Searches the mapped pairs with kScoreWithinD8 and per-pair normalisation. With renormalise, the
// score is rescaled from n pairs to l_norm: 0.8 over 50 pairs with l_norm 100 becomes 0.4.
ScoredTransform standard_alignment_score(std::span<const Point> x, std::span<const Point> y,
                                         std::span<const std::int32_t> map,
                                         std::size_t fragment_step, double d0_search,
                                         double l_norm, double score_d8, double d0,
                                         bool renormalise, SearchScratch& scratch) {
    collect_aligned_pairs(x, y, map, scratch.xa, scratch.ya);
    const std::size_t n = scratch.xa.size();
    if (n == 0) return {0.0, RigidTransform::identity()};
    ScoredTransform r = superposition_search_standard(scratch.xa, scratch.ya, fragment_step,
                                                      kScoreWithinD8, d0_search, score_d8, d0,
                                                      scratch);
    if (renormalise) r.score = r.score * static_cast<double>(n) / l_norm;
    return r;
}

// Scores an alignment against y's length, with d0 from final_d0. RMSD comes from one plain fit
// over all pairs, and the TM-score from a full search with step 1 and d0_search = d0. An empty map
// returns the default-constructed result.
TmScoreOfAlignment tm_score_of_alignment(std::span<const Point> x, std::span<const Point> y,
                                         std::span<const std::int32_t> map, bool is_rna) {
    const double ly = static_cast<double>(y.size());
    const double d0 = final_d0(ly, is_rna);
    SearchScratch scratch;
    collect_aligned_pairs(x, y, map, scratch.xa, scratch.ya);
    const std::size_t n = scratch.xa.size();
    TmScoreOfAlignment out;
    if (n == 0) return out;
    if (auto fit = kabsch(scratch.xa, scratch.ya, KabschMode::RmsdOnly))
        out.rmsd = std::sqrt(fit->squared_deviation / static_cast<double>(n));
    ScoredTransform r =
        superposition_search_standard(scratch.xa, scratch.ya, 1, 0, d0, 0.0, d0, scratch);
    // Converts the per-pair average to normalisation by y's length.
    out.tm_score = r.score * static_cast<double>(n) / ly;
    out.n_aligned = n;
    out.transform = r.transform;
    return out;
}

namespace {

// Selects the pairs with d2 <= t, widening t by 0.5 until three are selected (more than
// three pairs only). Non-finite distances never qualify and t always grows, so the
// widening ends.
void select_within(const std::vector<double>& d2, std::size_t n, double t,
                   std::vector<std::uint64_t>& sel) {
    auto pick = [&](double thr) {
        sel.clear();
        for (std::size_t k = 0; k < n; ++k)
            if (d2[k] <= thr) sel.push_back(k);
    };
    pick(t);
    // Same early exits as cutoff_list, but inclusive (<=) and needing more than three pairs to
    // widen.
    if (n <= 3 || sel.size() >= 3) return;
    std::size_t joinable = 0;
    double third = std::numeric_limits<double>::infinity();
    // The three smallest finite values are kept sorted after each replacement.
    double s[3] = {third, third, third};
    for (std::size_t k = 0; k < n; ++k) {
        const double v = d2[k];
        if (!(v < std::numeric_limits<double>::infinity())) continue;
        ++joinable;
        if (v < s[2]) {
            s[2] = v;
            std::sort(s, s + 3);
        }
    }
    if (sel.size() >= joinable) return;
    third = joinable >= 3 ? s[2] : s[joinable - 1];
    // Far-off thresholds are approached in one step instead of 0.5 at a time.
    if (third - t > 5000.0) t += 0.5 * std::floor((third - t) / 0.5 - 4.0);
    std::size_t count = sel.size();
    while (count < 3 && count < joinable) {
        diagnostics::poll_cancel();
        // Widens the squared threshold by 0.5 per pass, whereas cutoff_list widens the distance
        // itself.
        t = widened(t, 0.5);
        count = 0;
        for (std::size_t k = 0; k < n; ++k)
            if (d2[k] <= t) ++count;
    }
    // Reselects with the final threshold so sel matches the count that ended the loop.
    pick(t);
}

// Unconditional TM sum over all pairs, storing each squared distance for select_within.
inline double sum_d2(const RigidTransform& t, const Point* xa, const Point* ya, std::size_t n,
                     double d02, double* d2) {
    double sum = 0.0;
    for (std::size_t k = 0; k < n; ++k) {
        const double di = dist2(t.apply(xa[k]), ya[k]);
        d2[k] = di;
        sum += 1.0 / (1.0 + di / d02);
    }
    return sum;
}

}  // namespace

// Makes a three-step estimate: fit all pairs, refit on pairs within d0_search², then refit on
// pairs within d0_search² + 1. It returns the largest of the three raw, unnormalised sums together
// with the last transform fitted.
ScoredTransform fast_alignment_score(std::span<const Point> x, std::span<const Point> y,
                                     std::span<const std::int32_t> map, double d0,
                                     double d0_search, SearchScratch& scratch) {
    collect_aligned_pairs(x, y, map, scratch.xa, scratch.ya);
    const std::size_t n = scratch.xa.size();
    if (n == 0) return {0.0, RigidTransform::identity()};
    const Point* xa = scratch.xa.data();
    const Point* ya = scratch.ya.data();
    auto fit = kabsch(scratch.xa, scratch.ya, KabschMode::TransformOnly);
    if (!fit) return {0.0, RigidTransform::identity()};

    auto& d2 = scratch.d2;
    if (d2.size() < n) d2.resize(n);
    auto& sel = scratch.list_a;
    const double d02 = d0 * d0;
    RigidTransform t = fit->transform();
    const double score1 = sum_d2(t, xa, ya, n, d02, d2.data());

    // Thresholds apply to squared distances: d0_search = 5 gives 25, then 26.
    const double t0 = d0_search * d0_search;
    select_within(d2, n, t0, sel);
    // When every pair is already selected, a refit would repeat the first fit.
    if (sel.size() == n) return {score1, t};

    auto fit2 = kabsch_indexed(scratch.xa, scratch.ya, sel, KabschMode::TransformOnly);
    if (!fit2) return {score1, t};
    t = fit2->transform();
    const double score2 = sum_d2(t, xa, ya, n, d02, d2.data());

    select_within(d2, n, t0 + 1.0, sel);
    // If the third fit fails, score3 falls back to score1 while t keeps the second transform.
    double score3 = score1;
    if (auto fit3 = kabsch_indexed(scratch.xa, scratch.ya, sel, KabschMode::TransformOnly)) {
        t = fit3->transform();
        score3 = sum_d2(t, xa, ya, n, d02, d2.data());
    }
    return {std::max(std::max(score1, score2), score3), t};
}

}  // namespace align
