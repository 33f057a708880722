// Alignment of two multi-chain complexes: every chain pair is TM-aligned, chains are
// assigned one to one (greedy search with swaps, or for homo-oligomers a search seeded by
// each pair's superposition of the chain centroids), the assignment is refined with SE
// scores, and each assigned pair is superposed on its own and scored.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "align/se.hpp"
#include "align/structure_data.hpp"
#include "diagnostics/result.hpp"

namespace align {

struct MmAlignOutput {
    std::vector<std::pair<std::size_t, std::size_t>> chain_assignments;  // ascending query
    std::vector<SeResult> pair_results;
    std::vector<std::array<double, 12>> pair_transforms;  // translation, rotation by rows
    double total_score = 0.0;
};

struct ChainPairResult {
    std::size_t query_chain = 0, target_chain = 0;
    double tm_score = 0.0;  // normalised by the target chain
    double rmsd = 0.0;
    std::uint64_t n_aligned = 0;
    std::string aligned_seq_x, aligned_seq_y;
};

struct MMAlignResult {
    double total_score = 0.0;
    std::vector<ChainPairResult> chain_pairs;
    std::vector<std::pair<std::size_t, std::size_t>> chain_assignments;

    // "MMAlignResult(total_score={:.4}, chain_pairs={})"
    std::string display() const;
};

inline constexpr const char* kNoChains = "Both complexes must have at least one chain";

diagnostics::Result<MmAlignOutput> mm_align(const std::vector<ComplexChain>& query,
                                            const std::vector<ComplexChain>& target);
MMAlignResult mm_align_result(MmAlignOutput&& out);

// The assignment searches, on an nq x nt table (row-major).
struct ChainAssignment {
    std::vector<std::int32_t> query_to_target;
    std::vector<std::int32_t> target_to_query;
    double score = 0.0;
};
ChainAssignment enhanced_greedy_assignment(const std::vector<double>& tm, std::size_t nq,
                                           std::size_t nt);
// `transforms` per pair; centroids per chain; l_target the residue count of the target.
ChainAssignment homo_oligomer_assignment(const std::vector<double>& tm,
                                         const std::vector<RigidTransform>& transforms,
                                         const std::vector<Point>& query_centroids,
                                         const std::vector<Point>& target_centroids,
                                         double d0_centroid, double l_target);
// Mean distance from each chain centroid to its nearest neighbour (-1 for a lone chain).
double centroid_scale(const std::vector<Point>& centroids);
// A copy of the query-to-target list the result stage walks.
std::vector<std::int32_t> mm_final_assignment(const std::vector<std::int32_t>& assignment);

}  // namespace align
