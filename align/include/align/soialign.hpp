// Sequence-order-independent alignment: residues are paired one to one on a score matrix
// (greedy fill, then swaps), superposed on the pairs, rescored and paired again, from an
// initial superposition and from superpositions of residue neighbourhoods, in both
// directions.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "align/tmscore.hpp"

namespace align {

// (lx + 1) x (ly + 1) scores; row 0 and column 0 are zero. Entry (i + 1, j + 1) scores
// the pair (x_i, y_j), the layout nw_align_scores reads.
struct ScoreMatrix {
    std::size_t rows = 0, cols = 0;
    std::vector<double> v;

    ScoreMatrix() = default;
    ScoreMatrix(std::size_t lx, std::size_t ly) : rows(lx + 1), cols(ly + 1), v(rows * cols, 0.0) {}
    double* row(std::size_t i) { return v.data() + i * cols; }
    const double* row(std::size_t i) const { return v.data() + i * cols; }
    double at(std::size_t i, std::size_t j) const { return v[i * cols + j]; }
    double& at(std::size_t i, std::size_t j) { return v[i * cols + j]; }
};

// Per residue the [start, end) of the secondary-structure segment holding it, or (-1, -1).
using SegmentTable = std::vector<std::pair<std::int32_t, std::int32_t>>;

SegmentTable sse_segments(std::string_view sec);
// n * k positions: the k residues nearest to each residue, nearest first (itself first),
// equal distances in index order; the order repeats when k > n.
std::vector<std::uint32_t> close_neighbour_lists(std::span<const Point> points, std::size_t k);
ScoreMatrix soi_score_matrix(std::span<const Point> xt, std::span<const Point> y, double d0,
                             double score_d8);
ScoreMatrix transpose_score_matrix(const ScoreMatrix& s);

// Mode 6: pairs inside a secondary-structure segment must keep their order.
inline constexpr int kSoiOrderedMode = 6;

// Extends `map` (len(y) entries) by a greedy fill and improves it by swaps.
void greedy_assignment(const ScoreMatrix& s, std::size_t lx, std::size_t ly, AlignMap& map,
                       const SegmentTable& seg_x, const SegmentTable& seg_y, int mode);
// The fill alone: repeatedly pairs the free residues with the best positive score (ties to
// the first in row-major order).
void greedy_fill(const ScoreMatrix& s, std::size_t lx, std::size_t ly, AlignMap& map,
                 const SegmentTable& seg_x, const SegmentTable& seg_y, int mode);

struct MapSuperposition {
    RigidTransform transform;
    std::vector<Point> xt;  // transform applied to every residue of x
};
MapSuperposition superpose_by_map(std::span<const Point> x, std::span<const Point> y,
                                  std::span<const std::int32_t> map, const ScoreParams& params);

// Best TM-score of the assign/superpose/rescore iteration (-1 when nothing scored); the map
// that achieved it is written into best_map. `s` is the starting score matrix, consumed
// as the working matrix.
double soi_iterate(std::span<const Point> x, std::span<const Point> y, AlignMap& best_map,
                   int iteration_max, const ScoreParams& params, const SegmentTable& seg_x,
                   const SegmentTable& seg_y, int mode, bool use_given_map, ScoreMatrix s);

struct SoiAlignOptions {
    std::size_t close_k = 5;  // neighbourhood stage only when >= 3
    double user_length = 0.0;
    double user_d0 = 0.0;
    int norm_mode = 0;     // >= 1: also score by the average length
    int output_level = 0;  // > 1: no alignment texts
    int assignment_mode = 0;
    bool is_rna = false;
    bool fast = false;
    bool use_user_length = false;
    bool use_user_d0 = false;
};

struct SoiAlignResult {
    AlignMap alignment_map;               // after the distance cut; need not increase
    std::vector<double> pair_distances;   // per y residue, -1 without a partner
    std::string aligned_seq_x, aligned_seq_y, alignment_markers;
    double tm1 = 0.0, tm2 = 0.0, tm3 = 0.0, tm4 = 0.0, tm5 = 0.0;
    double d0_y = 0.0, d0_x = 0.0, d0_user = 0.0, d0_avg = 0.0, d0_out = 0.0;
    double rmsd = 0.0;
    std::uint64_t n_paired = 0;
    std::uint64_t n_aligned = 0;
    double identical_pairs = 0.0;
    RigidTransform transform;

    // "SoiAlignResult(TM1={:.4}, TM2={:.4}, RMSD={:.2}, Lali={})"
    std::string display() const;
};

// Never fails. seq_* and sec_* hold one byte per residue (at least len(x) / len(y)).
SoiAlignResult soi_align(std::span<const Point> x, std::span<const Point> y,
                         std::string_view seq_x, std::string_view seq_y, std::string_view sec_x,
                         std::string_view sec_y, const RigidTransform& initial,
                         const SoiAlignOptions& options);

}  // namespace align
