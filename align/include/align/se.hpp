// Alignment of two chains in the frame they are given in: one distance-scored dynamic
// programming pass (no superposition of its own) or a given alignment, scored by TM-score.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "align/dp.hpp"
#include "align/tmscore.hpp"

namespace align {

struct SeOptions {
    // Gapped rows of x and y ('-' for a gap); read when use_user_alignment is set.
    std::vector<std::string> user_alignment;
    double norm_length = 0.0;
    double user_d0 = 0.0;
    int output_level = 0;  // > 1: no texts, no column distances
    bool is_rna = false;
    bool use_user_alignment = false;
    bool average_norm = false;
    bool scale_by_user_d0 = false;
    // 0 off, 1 also score by norm_length, 2 as 1 and take the search scales from it.
    std::uint8_t norm_length_mode = 0;
};

struct SeResult {
    AlignMap invmap;  // one entry per y residue
    std::string seqx_aligned, seqy_aligned, markers;
    std::vector<double> column_distances;  // pair distance per column, 0 in gap columns
    double tm_by_y = 0.0, tm_by_x = 0.0, tm_by_average = 0.0, tm_by_norm_length = 0.0,
           tm_by_user_d0 = 0.0;
    double d0_y = 0.0, d0_x = 0.0, d0_norm_length = 0.0, d0_average = 0.0, d0_marker = 0.0;
    double rmsd = 0.0;
    std::uint64_t n_paired = 0;
    std::uint64_t n_aligned = 0;
    double n_identical = 0.0;
    double reserved1 = 0.0, reserved2 = 0.0;
};

// Aligns x (already placed, e.g. a transformed copy) against y. `hinge` >= 1 is the hinge
// mode of flexible alignment: the DP favours the pairs of `initial` (when given), pairs
// beyond the distance cut-off are removed from the map unless they come from `initial`,
// and every pair not taken from `initial` is marked '0' + hinge. Needs a non-empty y and
// entries of `initial` below len(x).
SeResult se_align(std::span<const Point> x, std::span<const Point> y, std::string_view seq_x,
                  std::string_view seq_y, const SeOptions& options,
                  const AlignMap* initial, int hinge, DpScratch& dp);
SeResult se_align(std::span<const Point> x, std::span<const Point> y, std::string_view seq_x,
                  std::string_view seq_y, const SeOptions& options,
                  const AlignMap* initial = nullptr, int hinge = 0);

}  // namespace align
