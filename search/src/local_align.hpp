// Gotoh local alignment of one query against many targets, with traceback.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "search/engine.hpp"

namespace search::detail {

struct AlignJob {
    std::span<const std::uint8_t> target;
    SearchHit hit;     // score, spans and cigar when aligned
    bool aligned = false;  // false when no cell scores above 0
};

class LocalAligner {
public:
    // Fills every job. Results are those of aligning each target on its own.
    void align(const std::int32_t* scores, std::span<const std::uint8_t> query,
               std::span<AlignJob> jobs, std::int64_t gap_open, std::int64_t gap_extend);

private:
    template <class S>
    void align_one(const std::int32_t* scores, std::span<const std::uint8_t> query, AlignJob& job,
                   S go, S ge);
    // False when 16-bit cells could not hold a lane's scores; the jobs are then untouched.
    template <class V>
    bool align_lanes(const std::int32_t* scores, std::span<const std::uint8_t> query,
                     std::span<AlignJob> jobs, std::int32_t go, std::int32_t ge);

    std::vector<std::int32_t> h32_, x32_, y32_;
    std::vector<std::int64_t> h64_, x64_, y64_;
    std::vector<std::uint8_t> tb_;
    std::vector<std::uint8_t> lane_rows_, profile_;
};

}  // namespace search::detail
