// TM-align: five initial alignments, each refined by the recursion/search alternation, the
// best kept and scored under several normalisations.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "align/dp.hpp"
#include "align/nwdp.hpp"
#include "align/tmscore.hpp"
#include "diagnostics/result.hpp"

namespace align {

struct TmAlignOptions {
    // Aligned sequences of x and y with '-' for gaps; read when init_mode asks for it.
    std::optional<std::vector<std::string>> user_alignment;
    double user_length = 0.0;
    double user_d0 = 0.0;
    double tm_cut = -1.0;  // > 0 enables early termination
    int init_mode = 0;     // 1: user alignment as a sixth start, 3: as the final alignment
    int norm_mode = 0;     // mode of the early estimates; >= 1 also scores by the average length
    bool use_user_length = false;
    bool use_user_d0 = false;
    bool fast = false;
    bool is_rna = false;
};

struct AlignResult {
    std::string aligned_seq_x;
    std::string aligned_seq_y;
    std::string alignment_markers;  // ':' close pair, '.' other pair, ' ' gap
    double tm1 = 0.0;               // normalised by ly
    double tm2 = 0.0;               // normalised by lx
    double tm3 = 0.0;               // by (lx + ly) / 2
    double tm4 = 0.0;               // by user_length
    double tm5 = 0.0;               // with user_d0
    double rmsd = 0.0;
    std::uint64_t n_aligned = 0;
    double seq_identity = 0.0;
    RigidTransform transform;  // superposition of tm1, x onto y
    double d0_y = 0.0, d0_x = 0.0, d0_out = 0.0;

    // "AlignResult(TM1={:.4}, TM2={:.4}, RMSD={:.2}, Lali={})"
    std::string display() const;
};

// Buffers one thread reuses across many alignments.
struct TmAlignWorkspace {
    DpScratch dp;
    SearchScratch search;
    std::vector<Point> xt;
    std::vector<double> row;
    AlignMap map;
};

inline constexpr const char* kTooShort = "Sequence too short (< 3 residues)";
inline constexpr const char* kNoAlignment = "No alignment found between the two structures";

// x is superposed onto y. seq_* and sec_* hold one character per residue.
diagnostics::Result<AlignResult> tm_align(std::span<const Point> x, std::span<const Point> y,
                                          std::string_view seq_x, std::string_view seq_y,
                                          std::string_view sec_x, std::string_view sec_y,
                                          const TmAlignOptions& options, TmAlignWorkspace& ws);
diagnostics::Result<AlignResult> tm_align(std::span<const Point> x, std::span<const Point> y,
                                          std::string_view seq_x, std::string_view seq_y,
                                          std::string_view sec_x, std::string_view sec_y,
                                          const TmAlignOptions& options);

AlignMap user_alignment_map(const std::vector<std::string>& texts, std::size_t lx,
                            std::size_t ly);

// Initial alignments (all read the driver's search scales).
AlignMap gapless_threading(std::span<const Point> x, std::span<const Point> y,
                           const ScoreParams& params, bool fast, TmAlignWorkspace& ws);
AlignMap sec_structure_alignment(DpScratch& dp, std::string_view sec_x, std::string_view sec_y);
std::optional<AlignMap> local_superposition_alignment(std::span<const Point> x,
                                                      std::span<const Point> y,
                                                      const ScoreParams& params, bool fast,
                                                      TmAlignWorkspace& ws);
AlignMap sec_superposition_alignment(std::span<const Point> x, std::span<const Point> y,
                                     std::string_view sec_x, std::string_view sec_y,
                                     std::span<const std::int32_t> best_map,
                                     const ScoreParams& params, TmAlignWorkspace& ws);
AlignMap fragment_threading(std::span<const Point> x, std::span<const Point> y,
                            const ScoreParams& params, bool fast, TmAlignWorkspace& ws);
// (start, end) of a run of consecutive points closer than a growing cut-off.
std::pair<std::size_t, std::size_t> longest_compact_run(std::span<const Point> points, bool fast);
std::vector<std::int32_t> trim_fragment(std::vector<std::int32_t> indices, std::size_t l0);

struct ThreadResult {
    double score = -1.0;
    AlignMap map;
};
ThreadResult thread_x_fragment(std::span<const Point> x, std::span<const Point> y,
                               std::span<const std::int32_t> fragment, bool fast, int min_floor,
                               const ScoreParams& params, TmAlignWorkspace& ws);
ThreadResult thread_y_fragment(std::span<const Point> x, std::span<const Point> y,
                               std::span<const std::int32_t> fragment, const ScoreParams& params,
                               TmAlignWorkspace& ws);

}  // namespace align
