/*
 * Decides how many worker threads and how much memory the program can count on, from the Linux
 * view of the process, and runs index loops over those threads. The processor count is the
 * affinity mask, or else the online processors, cut to the smallest CPU quota found in the
 * process's cgroup v2 or v1 hierarchy; the quota is parsed once from /proc/self/cgroup and
 * /proc/self/mountinfo. Thread counts then take an environment override, a cap of eight per online
 * processor, and a bound from MemAvailable. Loops run through TBB unless run_loops_serially was
 * called, and carry the caller's cancel token into every task.
 */
#include "core/threads.hpp"

#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

#include "diagnostics/cancel.hpp"

namespace core {

namespace {

// The fields of a line split at `sep`, empty ones kept.
std::vector<std::string_view> split(std::string_view line, char sep) {
    std::vector<std::string_view> out;
    // Each pass takes the field before the next separator, and when none is left the rest is the
    // last field: "a,,b" gives "a", "", "b", and an empty line gives one empty field.
    for (;;) {
        const std::size_t at = line.find(sep);
        out.push_back(line.substr(0, at));
        if (at == std::string_view::npos) return out;
        line.remove_prefix(at + 1);
    }
}

bool has_word(std::string_view list, std::string_view word) {
    // Matches whole comma-separated entries only, so "cpu" is found in "cpu,cpuacct" but not in
    // "cpuacct".
    for (std::string_view w : split(list, ','))
        if (w == word) return true;
    return false;
}

// A mountinfo path, its octal escapes (\040 for a space) decoded.
std::string unescape_mount_path(std::string_view s) {
    std::string out;
    for (std::size_t i = 0; i < s.size(); ++i) {
        // Needs three characters after the backslash, and a first digit of at most 3 keeps the
        // value within a byte: "\040" becomes 4 * 8 = 32, a space. Anything else is copied as it
        // stands.
        if (s[i] == '\\' && i + 3 < s.size()) {
            const std::string_view d = s.substr(i + 1, 3);
            if (d[0] >= '0' && d[0] <= '3' && d[1] >= '0' && d[1] <= '7' && d[2] >= '0' &&
                d[2] <= '7') {
                out += static_cast<char>((d[0] - '0') * 64 + (d[1] - '0') * 8 + (d[2] - '0'));
                i += 3;
                continue;
            }
        }
        out += s[i];
    }
    return out;
}

// Trailing newlines, spaces and carriage returns are cut, since file contents end in them; the
// rest must parse whole, so "max" or "12x" give none.
std::optional<long long> whole_number(std::string_view s) {
    while (!s.empty() && (s.back() == '\n' || s.back() == ' ' || s.back() == '\r')) s.remove_suffix(1);
    long long v = 0;
    const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
    return v;
}

// Whole processors a quota of `quota` per `period` gives, rounded up; none when there is no quota.
std::optional<std::size_t> processors_of_quota(std::optional<long long> quota, std::optional<long long> period) {
    if (!quota || !period || *quota <= 0 || *period <= 0) return std::nullopt;
    // Rounds up in integers: a quota of 150000 per period of 100000 gives 149999 / 100000 + 1 = 2
    // processors, and 100000 gives exactly 1. Zero or negative values, such as -1 in cgroup v1,
    // give none.
    return static_cast<std::size_t>((*quota - 1) / *period + 1);
}

struct CgroupMount {
    std::string root;   // the cgroup path mounted there
    std::string point;  // where it is mounted
};

// The directory of cgroup `path` under a mount of its hierarchy.
std::string cgroup_dir(const CgroupMount& m, std::string_view path) {
    // A mount of the hierarchy's root holds every cgroup under its own path. Otherwise the path
    // must be the mounted root or lie below it, checked at a '/' so that a root "/a" does not
    // claim "/ab".
    if (m.root == "/") return path == "/" ? m.point : m.point + std::string(path);
    if (path == m.root) return m.point;
    if (path.size() > m.root.size() && path.substr(0, m.root.size()) == m.root && path[m.root.size()] == '/')
        return m.point + std::string(path.substr(m.root.size()));
    return m.point;  // a namespaced view: the mount shows this process's own cgroup
}

// The smallest quota on the way from `dir` up to the mount point: a parent's quota bounds its
// children.
std::optional<std::size_t> smallest_quota_upwards(std::string dir, const std::string& point,
                                                  const std::function<std::optional<std::size_t>(const std::string&)>& quota_at) {
    std::optional<std::size_t> best;
    for (;;) {
        if (auto q = quota_at(dir)) best = best ? std::min(*best, *q) : *q;
        // Stops at the mount point, or when the next parent would lie above it; every directory on
        // the way is tried, the starting one included.
        if (dir.size() <= point.size()) return best;
        const std::size_t slash = dir.rfind('/');
        if (slash == std::string::npos || slash < point.size()) return best;
        dir.resize(slash);
    }
}

}  // namespace

std::optional<std::size_t> cgroup_processor_quota(std::string_view proc_cgroup, std::string_view mountinfo,
                                                  const FileReader& read) {
    std::optional<CgroupMount> v2, v1;
    for (std::string_view line : split(mountinfo, '\n')) {
        const std::vector<std::string_view> f = split(line, ' ');
        // In a mountinfo line the optional fields start at index 6 and end at a lone "-". After it
        // come the filesystem type, the source and the super options, so the line is skipped
        // unless all three exist.
        std::size_t dash = 6;
        while (dash < f.size() && f[dash] != "-") ++dash;
        if (f.size() < 7 || dash + 3 >= f.size()) continue;
        const std::string_view type = f[dash + 1];
        CgroupMount m{unescape_mount_path(f[3]), unescape_mount_path(f[4])};
        // Only the first cgroup2 mount and the first v1 mount whose super options name the cpu
        // controller are used.
        if (type == "cgroup2" && !v2) v2 = std::move(m);
        else if (type == "cgroup" && !v1 && has_word(f[dash + 3], "cpu")) v1 = std::move(m);
    }
    std::optional<std::size_t> best;
    auto lower = [&](std::optional<std::size_t> q) {
        if (q) best = best ? std::min(*best, *q) : *q;
    };
    for (std::string_view line : split(proc_cgroup, '\n')) {
        // Lines of /proc/self/cgroup read hierarchy-id:controllers:path; a line without two colons
        // is skipped.
        const std::size_t a = line.find(':');
        const std::size_t b = a == std::string_view::npos ? a : line.find(':', a + 1);
        if (b == std::string_view::npos) continue;
        const std::string_view controllers = line.substr(a + 1, b - a - 1), path = line.substr(b + 1);
        // Hierarchy 0 with an empty controller list is the unified v2 hierarchy.
        if (line.substr(0, a) == "0" && controllers.empty() && v2) {
            lower(smallest_quota_upwards(cgroup_dir(*v2, path), v2->point, [&](const std::string& dir) {
                const std::optional<std::string> max = read(dir + "/cpu.max");
                if (!max) return std::optional<std::size_t>();
                const std::vector<std::string_view> w = split(*max, ' ');
                if (w.size() != 2) return std::optional<std::size_t>();
                // cpu.max holds the quota and the period. A quota of "max" parses to none, so an
                // unlimited level adds nothing.
                return processors_of_quota(whole_number(w[0]), whole_number(w[1]));
            }));
        } else if (has_word(controllers, "cpu") && v1) {
            lower(smallest_quota_upwards(cgroup_dir(*v1, path), v1->point, [&](const std::string& dir) {
                const std::optional<std::string> quota = read(dir + "/cpu.cfs_quota_us");
                const std::optional<std::string> period = read(dir + "/cpu.cfs_period_us");
                if (!quota || !period) return std::optional<std::size_t>();
                return processors_of_quota(whole_number(*quota), whole_number(*period));
            }));
        }
    }
    // The smallest quota over both hierarchies, or none when no level sets one.
    return best;
}

namespace {

std::optional<std::string> read_text(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::ostringstream ss;
    ss << in.rdbuf();
    if (!(in.good() || in.eof())) return std::nullopt;
    return ss.str();
}

// The processors in this process's affinity mask; none where it cannot be read.
std::optional<std::size_t> affinity_count() {
#if defined(__linux__)
    // The mask can be wider than cpu_set_t on machines with many processors.
    for (int cpus = CPU_SETSIZE; cpus <= (1 << 22); cpus *= 2) {
        // The mask size doubles from CPU_SETSIZE while the call fails with EINVAL, which means the
        // mask is wider than the set. Any other failure, or an empty mask, gives none.
        cpu_set_t* set = CPU_ALLOC(cpus);
        if (!set) return std::nullopt;
        const std::size_t size = CPU_ALLOC_SIZE(cpus);
        const int rc = sched_getaffinity(0, size, set);
        const int err = errno;
        const int n = rc == 0 ? CPU_COUNT_S(size, set) : 0;
        CPU_FREE(set);
        if (rc == 0) return n > 0 ? std::optional<std::size_t>(static_cast<std::size_t>(n)) : std::nullopt;
        if (err != EINVAL) return std::nullopt;
    }
#endif
    return std::nullopt;
}

std::size_t online_processors() {
    const long n = sysconf(_SC_NPROCESSORS_ONLN);
    // sysconf gives -1 when the count is unknown, so at least one processor is reported.
    return n > 0 ? static_cast<std::size_t>(n) : 1;
}

}  // namespace

std::size_t processor_count() {
    // A quota changes with the cgroup, which a process does not leave; its affinity it can change.
    static const std::optional<std::size_t> quota = [] {
        const std::optional<std::string> cgroup = read_text("/proc/self/cgroup");
        const std::optional<std::string> mounts = read_text("/proc/self/mountinfo");
        if (!cgroup || !mounts) return std::optional<std::size_t>();
        return cgroup_processor_quota(*cgroup, *mounts, &read_text);
    }();
    // The affinity is read on each call, since the process may change it. The result is never
    // below 1.
    std::size_t n = affinity_count().value_or(online_processors());
    if (quota) n = std::min(n, *quota);
    return std::max<std::size_t>(n, 1);
}

std::size_t default_thread_count() {
    static const std::optional<std::size_t> from_env = []() -> std::optional<std::size_t> {
        if (const char* env = std::getenv("CORVANE_NUM_THREADS")) {
            char* end = nullptr;
            errno = 0;
            const long v = std::strtol(env, &end, 10);
            // The value must be a positive decimal number with nothing after it and is capped by
            // max_thread_count. Any other value falls back to processor_count.
            if (end != env && *end == '\0' && v > 0 && errno == 0) return capped_thread_count(static_cast<std::size_t>(v));
        }
        return std::nullopt;
    }();
    // Only the environment is read once; processor_count is asked on each call.
    return from_env ? *from_env : processor_count();
}

std::size_t max_thread_count() {
    // Eight per online processor, but never fewer than 64: 4 processors give 64, and 16 give 128.
    static const std::size_t n = std::max<std::size_t>(8 * online_processors(), 64);
    return n;
}

std::size_t capped_thread_count(std::size_t requested) { return std::min(requested, max_thread_count()); }

namespace {

// The kB value of a "MemAvailable:" line, or none when the line does not count.
std::optional<unsigned long long> mem_available_kb(std::string_view line) {
    // The size check comes first, so the prefix compare never reads past the line. The first word
    // after the colon is the value, so a trailing "kB" is ignored.
    if (line.size() <= 12 || line.substr(0, 13) != "MemAvailable:") return std::nullopt;
    std::string_view rest = line.substr(13);
    std::size_t b = 0;
    while (b < rest.size() && (rest[b] == ' ' || rest[b] == '\t')) ++b;
    std::size_t e = b;
    while (e < rest.size() && rest[e] != ' ' && rest[e] != '\t') ++e;
    std::string_view word = rest.substr(b, e - b);
    if (!word.empty() && word[0] == '+') word.remove_prefix(1);
    if (word.empty()) return std::nullopt;
    unsigned long long v = 0;
    for (char c : word) {
        if (c < '0' || c > '9') return std::nullopt;
        unsigned d = static_cast<unsigned>(c - '0');
        // Rejects a digit that would overflow, so v * 10 + d stays within unsigned long long.
        if (v > (~0ULL - d) / 10) return std::nullopt;
        v = v * 10 + d;
    }
    return v;
}

// Bytes from the first usable "MemAvailable:" line of a /proc/meminfo text.
std::optional<unsigned long long> available_bytes_from(std::string_view text) {
    while (!text.empty()) {
        std::size_t nl = text.find('\n');
        std::string_view line = text.substr(0, nl);
        text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        auto kb = mem_available_kb(line);
        // A zero value is passed over in favour of a later line. The kB count is turned into bytes
        // and saturates at the largest value.
        if (kb && *kb != 0) return *kb > (~0ULL / 1024) ? ~0ULL : *kb * 1024;
    }
    return std::nullopt;
}

std::optional<std::string> read_meminfo() { return read_text("/proc/meminfo"); }

}  // namespace

std::size_t auto_thread_count_from(std::optional<std::string_view> meminfo, std::size_t processors,
                                   bool n_threads_given, std::int32_t n_threads) {
    if (processors == 0) processors = 1;
    // Without a usable MemAvailable line, 8 GiB is assumed.
    unsigned long long available = 8ULL << 30;
    if (meminfo)
        if (auto bytes = available_bytes_from(*meminfo)) available = *bytes;
    std::size_t cap = processors;
    // A positive request lowers the cap only when it does not exceed the processors; a larger one
    // leaves the cap at the processor count.
    if (n_threads_given && n_threads > 0 && processors >= static_cast<std::size_t>(n_threads))
        cap = static_cast<std::size_t>(n_threads);
    const unsigned long long gib12 = 12ULL << 30;
    unsigned long long three = available > ~0ULL / 3 ? ~0ULL : available * 3;
    // Allows one thread per 4 GiB available, computed as 3 * available / 12 GiB and at least 1.
    // For example, 32 GiB gives 96 / 12 = 8 threads, which is the result with 16 processors. The
    // multiply saturates instead of wrapping.
    unsigned long long by_memory = std::max<unsigned long long>(three / gib12, 1);
    return static_cast<std::size_t>(std::min<unsigned long long>(by_memory, cap));
}

std::size_t auto_thread_count(bool n_threads_given, std::int32_t n_threads) {
    const std::optional<std::string> text = read_meminfo();
    // A request is cut to the processors there are; the default (CORVANE_NUM_THREADS where set)
    // stands in for them otherwise.
    const bool requested = n_threads_given && n_threads > 0;
    return auto_thread_count_from(text ? std::optional<std::string_view>(*text) : std::nullopt,
                                  requested ? processor_count() : default_thread_count(), n_threads_given,
                                  n_threads);
}

std::uint64_t available_memory_bytes() {
    const std::optional<std::string> text = read_meminfo();
    if (text)
        if (auto bytes = available_bytes_from(*text)) return *bytes;
    return 8ULL << 30;
}

namespace {
// Set by run_loops_serially and read with relaxed order by every loop.
std::atomic<bool> serial_loops{false};
}  // namespace

void run_loops_serially() noexcept { serial_loops.store(true); }
bool loops_run_serially() noexcept { return serial_loops.load(std::memory_order_relaxed); }

void parallel_for_index(std::size_t n, const std::function<void(std::size_t)>& f) {
    // The caller's stop token travels with every task, whichever thread runs it, and is polled
    // before each index: a stopped call starts no further work and the loop unwinds.
    const diagnostics::CancelToken* token = diagnostics::current_cancel_token();
    // The serial path runs every index in order on the calling thread, with the same cancel check
    // before each.
    if (loops_run_serially()) {
        for (std::size_t i = 0; i < n; ++i) {
            diagnostics::throw_if_cancelled(token);
            f(i);
        }
        return;
    }
    // A grain of 1 lets TBB split the range down to single indices. An exception from f or from
    // the cancel check stops the loop and reaches the caller through tbb::parallel_for.
    tbb::parallel_for(tbb::blocked_range<std::size_t>(0, n, 1),
                      [&](const tbb::blocked_range<std::size_t>& r) {
                          // Installs the caller's token on whichever worker runs this range, for
                          // code inside f that looks it up.
                          diagnostics::CancelScope scope(token);
                          for (std::size_t i = r.begin(); i != r.end(); ++i) {
                              diagnostics::throw_if_cancelled(token);
                              f(i);
                          }
                      });
}

void parallel_for_blocks(std::size_t n, std::size_t block,
                         const std::function<void(std::size_t, std::size_t, std::size_t)>& f) {
    // Block b covers [b * block, (b + 1) * block), with the last block cut at n: for n = 40000 and
    // block 16384, block 2 covers [32768, 40000).
    parallel_for_index(block_count(n, block), [&](std::size_t b) { f(b, b * block, std::min(n, (b + 1) * block)); });
}

}  // namespace core
