// Refinement of an alignment by alternating the recursion with the superposition search.
#include <cmath>

#include "align/nwdp.hpp"

namespace align {

ScoredTransform alignment_search_score(std::span<const Point> x, std::span<const Point> y,
                                       std::span<const std::int32_t> map,
                                       const ScoreParams& params, double d0_search,
                                       SearchScratch& scratch) {
    collect_aligned_pairs(x, y, map, scratch.xa, scratch.ya);
    // With no aligned pairs there is nothing to superpose, so the score is 0 with the identity
    // transform.
    if (scratch.xa.empty()) return {0.0, RigidTransform::identity()};
    return superposition_search(scratch.xa, scratch.ya, 40, kScoreWithinD8, params, d0_search,
                                scratch);
}

IterateResult dp_iterate(std::span<const Point> x, std::span<const Point> y, DpScratch& dp,
                         const RigidTransform& start, int g1, int iteration_max,
                         const ScoreParams& params, double d0_search, SearchScratch& scratch) {
    // Gap penalty per pass: with g1 = 0 the outer loop runs a pass at -0.6 and then one at 0.0;
    // with g1 = 1 it runs only the 0.0 pass.
    static constexpr double kGap[2] = {-0.6, 0.0};
    const double d02 = params.d0 * params.d0;
    IterateResult best;
    // Starts as an all-unaligned map of y's length, which is what comes back if no iteration
    // improves on the starting score.
    best.map.assign(y.size(), -1);
    best.transform = start;
    RigidTransform current = start;
    std::vector<Point> xt;
    AlignMap map;
    for (int g = g1; g < 2; ++g) {
        double previous = 0.0;
        for (int it = 0; it < iteration_max; ++it) {
            // Re-aligns under the latest superposition; `current` is not reset between passes, so
            // the 0.0 pass starts from the last transform of the -0.6 pass.
            nw_align_transform(dp, x, y, current, d02, kGap[g], xt, map);
            collect_aligned_pairs(x, y, map, scratch.xa, scratch.ya);
            if (scratch.xa.empty()) break;
            const ScoredTransform r = superposition_search(
                scratch.xa, scratch.ya, 40, kScoreWithinD8, params, d0_search, scratch);
            current = r.transform;
            if (r.score > best.score) {
                best.score = r.score;
                best.map = map;
                best.transform = r.transform;
            }
            // Ends a pass once two successive scores differ by under 1e-6; `previous` resets per
            // pass, so each pass runs at least two iterations unless pairs run out.
            if (it > 0 && std::fabs(previous - r.score) < 1e-6) break;
            previous = r.score;
        }
    }
    return best;
}

}  // namespace align
