// Length scales and the TM-score: the superposition search that maximises it, the quick
// three-pass estimate used to rank candidate alignments, and the score of a fixed
// alignment. Alignment maps have one entry per residue of y: the index of its x partner,
// or a negative value for a gap.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "align/kabsch.hpp"

namespace align {

using AlignMap = std::vector<std::int32_t>;

struct ScoreParams {
    double d0_min = 0.5;
    double l_norm = 0.0;
    double score_d8 = 0.0;
    double d0 = 0.0;
    double d0_search = 0.0;
    double dcu0 = 4.25;
};

// The TM-align driver's search scales, from min(lx, ly).
ScoreParams search_scales(std::size_t lx, std::size_t ly);
double final_d0(double length, bool is_rna);
ScoreParams final_score_params(double length, bool is_rna);
// mode -2: max(lx, ly), -1: min, 1: average, other: ly.
double tm_score_under_transform(std::span<const Point> x, std::span<const Point> y,
                                const RigidTransform& t, std::span<const std::int32_t> map,
                                int mode, bool is_rna);

// Reusable buffers of the search and scoring routines (one per thread of work).
struct SearchScratch {
    std::vector<Point> xa, ya;
    std::vector<std::uint64_t> list_a, list_b;
    std::vector<double> d2;
};

// The pairs (x[map[j]], y[j]) for ascending j with map[j] >= 0. Entries that do not index
// x (or a map longer than y) are a broken invariant (std::logic_error).
void collect_aligned_pairs(std::span<const Point> x, std::span<const Point> y,
                           std::span<const std::int32_t> map, std::vector<Point>& xa,
                           std::vector<Point>& ya);

// Score method 8 counts only pairs within score_d8; any other method counts every pair.
inline constexpr int kScoreWithinD8 = 8;

struct PairScore {
    std::vector<std::uint64_t> list;  // positions of the pairs closer than the cut-off
    double score = 0.0;
};
// xt is the already transformed xa. The cut-off is widened by 0.5 until at least three
// pairs pass (when there are four or more pairs).
PairScore cutoff_pair_score(std::span<const Point> xt, std::span<const Point> ya, double cutoff,
                            int method, double l_norm, double score_d8, double d0);
PairScore cutoff_pair_score_standard(std::span<const Point> xt, std::span<const Point> ya,
                                     double cutoff, int method, double score_d8, double d0);

struct ScoredTransform {
    double score = 0.0;
    RigidTransform transform;
};

// Fragment lengths visited by the search for n pairs.
std::vector<std::size_t> search_fragment_lengths(std::size_t n);

// Best TM-score superposition of the pairs (sum divided by params.l_norm).
ScoredTransform superposition_search(std::span<const Point> xa, std::span<const Point> ya,
                                     std::size_t fragment_step, int method,
                                     const ScoreParams& params, double d0_search,
                                     SearchScratch& scratch);
ScoredTransform superposition_search(std::span<const Point> xa, std::span<const Point> ya,
                                     std::size_t fragment_step, int method,
                                     const ScoreParams& params, double d0_search);
// The same, with the sum divided by the number of pairs.
ScoredTransform superposition_search_standard(std::span<const Point> xa,
                                              std::span<const Point> ya,
                                              std::size_t fragment_step, int method,
                                              double d0_search, double score_d8, double d0,
                                              SearchScratch& scratch);

ScoredTransform standard_alignment_score(std::span<const Point> x, std::span<const Point> y,
                                         std::span<const std::int32_t> map,
                                         std::size_t fragment_step, double d0_search,
                                         double l_norm, double score_d8, double d0,
                                         bool renormalise, SearchScratch& scratch);

struct TmScoreOfAlignment {
    double tm_score = 0.0;
    std::uint64_t n_aligned = 0;
    double rmsd = 0.0;
    RigidTransform transform;
};
// TM-score of a fixed alignment, normalised by len(y) with the d0 of that length.
TmScoreOfAlignment tm_score_of_alignment(std::span<const Point> x, std::span<const Point> y,
                                         std::span<const std::int32_t> map, bool is_rna);

// Three-pass estimate; the score is a plain sum (larger is better).
ScoredTransform fast_alignment_score(std::span<const Point> x, std::span<const Point> y,
                                     std::span<const std::int32_t> map, double d0,
                                     double d0_search, SearchScratch& scratch);

}  // namespace align
