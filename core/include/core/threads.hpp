// Thread counts and the data-parallel loop shared by the engines.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>

namespace core {

// Online logical processors (at least 1).
std::size_t processor_count();

// The default pool size: CORVANE_NUM_THREADS when set to a positive integer, else one thread
// per logical processor. Read once.
std::size_t default_thread_count();

// A requested pool size with a sane ceiling, so a huge request cannot exhaust the system.
std::size_t capped_thread_count(std::size_t requested);

// Memory-aware thread count of the surface-area batch functions:
// min(max(1, floor(3 * available / 12 GiB)), cap) where cap is the request when given,
// positive and not above `processors`, else `processors`; available comes from the
// "MemAvailable:" line of a /proc/meminfo text (8 GiB when there is none).
std::size_t auto_thread_count_from(std::optional<std::string_view> meminfo, std::size_t processors,
                                   bool n_threads_given, std::int32_t n_threads);
std::size_t auto_thread_count(bool n_threads_given, std::int32_t n_threads);

// Available memory from the "MemAvailable:" line of /proc/meminfo (8 GiB when unreadable).
std::uint64_t available_memory_bytes();

// f(i) for every i in [0, n) in parallel in the current pool (the caller's, or the default).
// The tasks work under the caller's stop token (diagnostics/cancel.hpp): once it is set, no
// further f(i) starts and the loop ends with diagnostics::Cancelled.
void parallel_for_index(std::size_t n, const std::function<void(std::size_t)>& f);

// The number of ranges of at most `block` indices that cover [0, n).
inline std::size_t block_count(std::size_t n, std::size_t block) { return (n + block - 1) / block; }

// f(b, lo, hi) for the ranges [lo, hi) = [b * block, min(n, (b + 1) * block)) covering [0, n), in
// parallel in the current pool: per-range outputs indexed by b come out in index order.
void parallel_for_blocks(std::size_t n, std::size_t block,
                         const std::function<void(std::size_t, std::size_t, std::size_t)>& f);

}  // namespace core
