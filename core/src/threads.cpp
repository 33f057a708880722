#include "core/threads.hpp"

#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

#include "diagnostics/cancel.hpp"

namespace core {

std::size_t processor_count() {
    long n = sysconf(_SC_NPROCESSORS_ONLN);
    return n > 0 ? static_cast<std::size_t>(n) : 1;
}

std::size_t default_thread_count() {
    static const std::size_t n = [] {
        if (const char* env = std::getenv("CORVANE_NUM_THREADS")) {
            char* end = nullptr;
            long v = std::strtol(env, &end, 10);
            if (end != env && *end == '\0' && v > 0) return capped_thread_count(static_cast<std::size_t>(v));
        }
        return processor_count();
    }();
    return n;
}

std::size_t capped_thread_count(std::size_t requested) {
    const std::size_t ceiling = std::max<std::size_t>(8 * processor_count(), 64);
    return std::min(requested, ceiling);
}

namespace {

// The kB value of a "MemAvailable:" line, or none when the line does not count.
std::optional<unsigned long long> mem_available_kb(std::string_view line) {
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
        if (kb && *kb != 0) return *kb > (~0ULL / 1024) ? ~0ULL : *kb * 1024;
    }
    return std::nullopt;
}

std::optional<std::string> read_meminfo() {
    std::ifstream in("/proc/meminfo", std::ios::binary);
    if (!in) return std::nullopt;
    std::ostringstream ss;
    ss << in.rdbuf();
    if (!(in.good() || in.eof())) return std::nullopt;
    return ss.str();
}

}  // namespace

std::size_t auto_thread_count_from(std::optional<std::string_view> meminfo, std::size_t processors,
                                   bool n_threads_given, std::int32_t n_threads) {
    if (processors == 0) processors = 1;
    unsigned long long available = 8ULL << 30;
    if (meminfo)
        if (auto bytes = available_bytes_from(*meminfo)) available = *bytes;
    std::size_t cap = processors;
    if (n_threads_given && n_threads > 0 && processors >= static_cast<std::size_t>(n_threads))
        cap = static_cast<std::size_t>(n_threads);
    const unsigned long long gib12 = 12ULL << 30;
    unsigned long long three = available > ~0ULL / 3 ? ~0ULL : available * 3;
    unsigned long long by_memory = std::max<unsigned long long>(three / gib12, 1);
    return static_cast<std::size_t>(std::min<unsigned long long>(by_memory, cap));
}

std::size_t auto_thread_count(bool n_threads_given, std::int32_t n_threads) {
    const std::optional<std::string> text = read_meminfo();
    return auto_thread_count_from(text ? std::optional<std::string_view>(*text) : std::nullopt,
                                  processor_count(), n_threads_given, n_threads);
}

std::uint64_t available_memory_bytes() {
    const std::optional<std::string> text = read_meminfo();
    if (text)
        if (auto bytes = available_bytes_from(*text)) return *bytes;
    return 8ULL << 30;
}

void parallel_for_index(std::size_t n, const std::function<void(std::size_t)>& f) {
    // The caller's stop token travels with every task, whichever thread runs it, and is polled
    // before each index: a stopped call starts no further work and the loop unwinds.
    const diagnostics::CancelToken* token = diagnostics::current_cancel_token();
    tbb::parallel_for(tbb::blocked_range<std::size_t>(0, n, 1),
                      [&](const tbb::blocked_range<std::size_t>& r) {
                          diagnostics::CancelScope scope(token);
                          for (std::size_t i = r.begin(); i != r.end(); ++i) {
                              diagnostics::throw_if_cancelled(token);
                              f(i);
                          }
                      });
}

void parallel_for_blocks(std::size_t n, std::size_t block,
                         const std::function<void(std::size_t, std::size_t, std::size_t)>& f) {
    parallel_for_index(block_count(n, block), [&](std::size_t b) { f(b, b * block, std::min(n, (b + 1) * block)); });
}

}  // namespace core
