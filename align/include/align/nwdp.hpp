// Global Needleman-Wunsch alignment without end-gap penalties (only gap openings next to
// an aligned pair cost), its score sources, and its alternation with the superposition
// search.
#pragma once

#include <cstddef>
#include <span>
#include <string_view>

#include "align/dp.hpp"
#include "align/tmscore.hpp"

namespace align {

// Score 1 / (1 + |t(x_i) - y_j|² / d02). Returns a map of len(y) entries.
AlignMap nw_align_transform(DpScratch& dp, std::span<const Point> x, std::span<const Point> y,
                            const RigidTransform& t, double d02, double gap_open);
// As above with a caller buffer for the transformed x (avoids an allocation per pass).
void nw_align_transform(DpScratch& dp, std::span<const Point> x, std::span<const Point> y,
                        const RigidTransform& t, double d02, double gap_open,
                        std::vector<Point>& xt, AlignMap& map);
// Entry (i, j) of `score` (row stride `stride`, rows 1..len1, columns 1..len2) scores x
// residue i-1 against y residue j-1.
AlignMap nw_align_scores(DpScratch& dp, const double* score, std::size_t stride,
                         std::size_t len1, std::size_t len2, double gap_open);
// Score 1 when the secondary-structure letters are equal.
AlignMap nw_align_sec(DpScratch& dp, std::string_view sec_x, std::string_view sec_y,
                      double gap_open);

struct IterateResult {
    AlignMap map;
    double score = -1.0;
    RigidTransform transform;
};

// Alternates the recursion under the current transform with the superposition search;
// gap openings -0.6 (g = 0) then 0.0 (g = 1), starting at g1.
IterateResult dp_iterate(std::span<const Point> x, std::span<const Point> y, DpScratch& dp,
                         const RigidTransform& start, int g1, int iteration_max,
                         const ScoreParams& params, double d0_search, SearchScratch& scratch);

// The search score (fragment step 40, pairs within score_d8) of a map; 0 and the identity
// without pairs.
ScoredTransform alignment_search_score(std::span<const Point> x, std::span<const Point> y,
                                       std::span<const std::int32_t> map,
                                       const ScoreParams& params, double d0_search,
                                       SearchScratch& scratch);

}  // namespace align
