/*
 * Allocates a zero-filled rows × cols buffer of doubles, or returns a message saying why it
 * cannot. The request is refused before any allocation when its byte count exceeds physical memory
 * or the vector's maximum size. An allocation exception is turned into the same message instead of
 * propagating. A successful call returns nullopt.
 */
#include "electrostatics/memory.hpp"

#include <unistd.h>

#include <cstdio>
#include <new>
#include <stdexcept>

namespace es {

namespace {

// When sysconf cannot report memory, this returns the largest value, so the physical-memory test
// never refuses.
unsigned long long physical_memory_bytes() {
    const long pages = sysconf(_SC_PHYS_PAGES);
    const long page = sysconf(_SC_PAGESIZE);
    if (pages <= 0 || page <= 0) return ~0ULL;
    return static_cast<unsigned long long>(pages) * static_cast<unsigned long long>(page);
}

std::string refusal(std::size_t rows, std::size_t cols, const char* what) {
    // long double keeps rows·cols·8 from wrapping before it is scaled to GiB. For 50000 × 50000
    // this gives about 18.6.
    const long double gib = static_cast<long double>(rows) * static_cast<long double>(cols) * 8.0L /
                            1073741824.0L;
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.1Lf", gib);
    return std::string("cannot allocate ") + what + " (" + std::to_string(rows) + " \u00d7 " +
           std::to_string(cols) + " doubles, ~" + buf + " GiB)";
}

}  // namespace

std::optional<std::string> reserve_doubles(std::vector<double>& v, std::size_t rows, std::size_t cols,
                                           const char* what) {
    v.clear();
    // A 128-bit product keeps the byte count exact even when rows·cols·8 would wrap in 64 bits.
    const unsigned __int128 bytes = static_cast<unsigned __int128>(rows) * cols * sizeof(double);
    // Zero-filling touches every page, so anything beyond physical memory would end in the
    // out-of-memory killer rather than a failed allocation.
    if (bytes > physical_memory_bytes() || rows * cols > v.max_size()) return refusal(rows, cols, what);
    try {
        v.assign(rows * cols, 0.0);
    } catch (const std::bad_alloc&) {
        // Assigning a fresh vector releases any partial capacity. Together with the clear() above,
        // v is always empty after a refusal.
        v = std::vector<double>();
        return refusal(rows, cols, what);
    } catch (const std::length_error&) {
        v = std::vector<double>();
        return refusal(rows, cols, what);
    }
    return std::nullopt;
}

}  // namespace es
