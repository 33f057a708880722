// Flexible alignment: the first chain is superposed as rigid segments joined by hinges.
// Segment 0 is the rigid superposition of the whole chains; each further segment is the
// superposition of the residues still unaligned, kept when it adds enough pairs.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "align/tmscore.hpp"
#include "diagnostics/result.hpp"

namespace align {

struct FlexAlignOptions {
    std::vector<std::string> user_alignment;  // empty: none
    std::uint64_t max_hinges = 9;             // at most 9 (labels '0'..'9'); 0: no search
    double user_length = 0.0;
    double user_d0 = 0.0;
    int init_mode = 0;
    bool is_rna = false;
    std::uint8_t norm_mode = 0;  // 1: also score by the average length
    bool use_user_length = false;
    bool use_user_d0 = false;
    bool fast = false;
};

struct FlexAlignResult {
    std::vector<RigidTransform> transforms;  // one per segment, x onto y
    AlignMap alignment_map;
    std::string aligned_seq_x, aligned_seq_y;
    std::string alignment_markers;  // segment label '0' + k per aligned pair, ' ' for gaps
    std::vector<double> column_distances;
    double tm1 = 0.0, tm2 = 0.0, tm3 = 0.0, tm4 = 0.0, tm5 = 0.0;
    double d0_y = 0.0, d0_x = 0.0, d0_user = 0.0, d0_avg = 0.0, d0_out = 0.0;
    double rmsd = 0.0;
    std::uint64_t n_paired = 0;
    std::uint64_t n_aligned = 0;
    double identical_pairs = 0.0;
    std::uint64_t hinge_count = 0;

    // "FlexAlignResult(TM1={:.4}, TM2={:.4}, RMSD={:.2}, Lali={}, hinges={})"
    std::string display() const;
};

std::vector<Point> transformed_points(const RigidTransform& t, std::span<const Point> points);

// Fails only with the error of the first (whole-chain) TM-align. seq_* and sec_* hold one
// byte per residue.
diagnostics::Result<FlexAlignResult> flex_align(std::span<const Point> x, std::span<const Point> y,
                                                std::string_view seq_x, std::string_view seq_y,
                                                std::string_view sec_x, std::string_view sec_y,
                                                const FlexAlignOptions& options);

// Label smoothing of the final alignment (exposed for tests): `markers` per column,
// `column_residue` the y residue of each column or -1, `labels` per y residue; k segments.
void smooth_segment_labels(std::string& markers, const std::vector<std::int64_t>& column_residue,
                           std::string& labels, std::size_t k);

}  // namespace align
