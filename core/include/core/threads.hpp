// Thread counts and the data-parallel loop shared by the engines.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace core {

// Logical processors this process may run on: those of its affinity mask, fewer where its
// cgroup sets a CPU quota (rounded up to whole processors); at least 1.
std::size_t processor_count();

using FileReader = std::function<std::optional<std::string>(const std::string&)>;

// The CPU quota of a process's cgroups (v1 or v2) in whole processors, rounded up, the smallest
// on the way from its cgroup to the root; none when no quota is set. Takes the texts of
// /proc/self/cgroup and /proc/self/mountinfo and reads the control files through `read`.
std::optional<std::size_t> cgroup_processor_quota(std::string_view proc_cgroup, std::string_view mountinfo,
                                                  const FileReader& read);

// The default pool size: CORVANE_NUM_THREADS when set to a positive integer (read once), else
// processor_count(). The one place that reads the variable.
std::size_t default_thread_count();

// The largest pool ever built, so a huge request cannot exhaust the system.
std::size_t max_thread_count();

// A requested pool size cut to max_thread_count().
std::size_t capped_thread_count(std::size_t requested);

// Memory-aware thread count of the surface-area batch functions:
// min(max(1, floor(3 * available / 12 GiB)), cap) where cap is the request when given,
// positive and not above `processors`, else `processors`; available comes from the
// "MemAvailable:" line of a /proc/meminfo text (8 GiB when there is none). auto_thread_count
// takes processor_count() for `processors` when a thread count is asked for, and
// default_thread_count() otherwise.
std::size_t auto_thread_count_from(std::optional<std::string_view> meminfo, std::size_t processors,
                                   bool n_threads_given, std::int32_t n_threads);
std::size_t auto_thread_count(bool n_threads_given, std::int32_t n_threads);

// Available memory from the "MemAvailable:" line of /proc/meminfo (8 GiB when unreadable).
std::uint64_t available_memory_bytes();

// From now on every parallel loop of this process runs on its calling thread, and the
// threading library is not used again: for a forked child that copied the library in the
// middle of its parent's work.
void run_loops_serially() noexcept;
bool loops_run_serially() noexcept;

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
