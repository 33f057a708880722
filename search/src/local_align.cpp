#include "local_align.hpp"

#include <algorithm>
#include <type_traits>

#include "diagnostics/out_of_memory.hpp"

namespace search::detail {

namespace {

// Alignment scores never go below this border value plus the gap penalties of one row, so
// 32-bit cells suffice while the penalties stay within these bounds.
bool fits_32(std::int64_t go, std::int64_t ge) {
    return go >= -(std::int64_t{1} << 20) && ge >= -(std::int64_t{1} << 14);
}

// Traceback byte of a cell: bits 0-1 the predecessor of M (0 start, 1 H, 2 X, 3 Y), bit 2 X
// extended, bit 3 Y extended. `at(i, j)` reads it.
template <class At>
void trace(At at, std::size_t bi, std::size_t bj, SearchHit& hit) {
    hit.query_end = bi;
    hit.target_end = bj;
    std::vector<CigarOp> runs;
    auto step = [&](CigarKind k) {
        if (!runs.empty() && runs.back().op == k) ++runs.back().len;
        else runs.push_back({k, 1});
    };
    std::size_t i = bi, j = bj;
    int state = 1;  // 1 M, 2 X (D), 3 Y (I)
    while (true) {
        const std::uint8_t b = at(i, j);
        if (state == 1) {
            if ((b & 3) == 0) break;
            step(CigarKind::M);
            --i;
            --j;
            state = b & 3;
        } else if (state == 2) {
            step(CigarKind::D);
            --j;
            state = (b & 4) ? 2 : 1;
        } else {
            step(CigarKind::I);
            --i;
            state = (b & 8) ? 3 : 1;
        }
        if (i == 0 || j == 0) break;
    }
    std::reverse(runs.begin(), runs.end());
    hit.cigar = std::move(runs);
    hit.query_start = i;
    hit.target_start = j;
}

// A group of targets aligned at once: 16 lanes of 16-bit cells when the scores stay small,
// else 8 lanes of 32-bit cells.
constexpr std::size_t kLanes = 16;
using Vec16 = std::int16_t __attribute__((vector_size(32)));
using Vec32 = std::int32_t __attribute__((vector_size(32)));
using UVec16 = std::uint16_t __attribute__((vector_size(32)));
using UVec32 = std::uint32_t __attribute__((vector_size(32)));
using Bytes16 = std::uint8_t __attribute__((vector_size(16)));
using Bytes8 = std::uint8_t __attribute__((vector_size(8)));
template <class V>
constexpr std::size_t lanes_of = sizeof(V) / sizeof(V{}[0]);

// Lane budget of traceback bytes; longer groups fall back to one target at a time.
constexpr std::size_t kLaneTracebackBudget = std::size_t{64} << 20;
// 16-bit cells hold every value while no H reaches this (the next cell adds at most 127).
constexpr int kMax16 = 32767 - 127;

// Lane sums wrap: 16-bit lanes may overflow before the group is redone in 32 bits, and
// unsigned arithmetic keeps that defined.
template <class V>
[[gnu::always_inline]] inline V add(V a, V b) {
    using U = std::conditional_t<sizeof(V{}[0]) == 2, UVec16, UVec32>;
    return reinterpret_cast<V>(reinterpret_cast<U>(a) + reinterpret_cast<U>(b));
}

// One DP over a group, lane l holding target l; padding columns beyond a lane's length are
// computed but never chosen, and cells only depend on smaller (i, j), so each lane equals its
// own single-target alignment.
template <class V>
[[gnu::always_inline]] inline void lanes_dp(const V* profile, const std::uint8_t* query,
                                            std::size_t Q, std::size_t W, const V& lengths,
                                            int go_s, int ge_s, int border, V* hr, V* xr, V* yr,
                                            std::uint8_t* tb, V& best, V& bi, V& bj) {
    constexpr std::size_t N = lanes_of<V>;
    using Bytes = std::conditional_t<N == 16, Bytes16, Bytes8>;
    using E = std::remove_reference_t<decltype(V{}[0])>;
    const V zero{}, neg = zero + static_cast<E>(border), go = zero + static_cast<E>(go_s),
            ge = zero + static_cast<E>(ge_s);
    const V one = zero + 1, two = zero + 2, three = zero + 3, four = zero + 4, eight = zero + 8;
    for (std::size_t j = 0; j < W; ++j) {
        hr[j] = zero;
        xr[j] = neg;
        yr[j] = neg;
    }
    for (std::size_t i = 1; i <= Q; ++i) {
        const V* prow = profile + query[i - 1] * W;
        std::uint8_t* trow = tb + i * W * N;
        V h_diag = zero, x_diag = neg, y_diag = neg, h_left = zero, x_left = neg;
        const V iv = zero + static_cast<E>(i);
        for (std::size_t j = 1; j < W; ++j) {
            const V h_up = hr[j], x_up = xr[j], y_up = yr[j];
            V c = x_diag > h_diag;
            V from = c ? x_diag : h_diag;
            V src = c ? two : one;
            c = y_diag > from;
            from = c ? y_diag : from;
            src = c ? three : src;
            const V m = add(prow[j], from);
            const V pos = m > zero;
            V bits = pos & src;
            const V h = pos & m;
            const V xo = add(h_left, go), xe = add(x_left, ge);
            c = xe > xo;
            const V x = c ? xe : xo;
            bits |= c & four;
            const V yo = add(h_up, go), ye = add(y_up, ge);
            c = ye > yo;
            const V y = c ? ye : yo;
            bits |= c & eight;
            const Bytes b = __builtin_convertvector(bits, Bytes);
            __builtin_memcpy(trow + j * N, &b, N);
            hr[j] = h;
            xr[j] = x;
            yr[j] = y;
            const V jv = zero + static_cast<E>(j);
            const V upd = (m > best) & (jv <= lengths);
            best = upd ? m : best;
            bi = upd ? iv : bi;
            bj = upd ? jv : bj;
            h_diag = h_up;
            x_diag = x_up;
            y_diag = y_up;
            h_left = h;
            x_left = x;
        }
    }
}

#if defined(__x86_64__) && defined(__linux__) && defined(__GNUC__) && !defined(__clang__)
#define SEARCH_LANE_CLONES __attribute__((target_clones("avx2", "default")))
#else
#define SEARCH_LANE_CLONES
#endif

SEARCH_LANE_CLONES
void lanes_dp16(const Vec16* profile, const std::uint8_t* query, std::size_t Q, std::size_t W,
                const Vec16& lengths, int go, int ge, Vec16* hr, Vec16* xr, Vec16* yr,
                std::uint8_t* tb, Vec16& best, Vec16& bi, Vec16& bj) {
    lanes_dp(profile, query, Q, W, lengths, go, ge, -16384, hr, xr, yr, tb, best, bi, bj);
}

SEARCH_LANE_CLONES
void lanes_dp32(const Vec32* profile, const std::uint8_t* query, std::size_t Q, std::size_t W,
                const Vec32& lengths, int go, int ge, Vec32* hr, Vec32* xr, Vec32* yr,
                std::uint8_t* tb, Vec32& best, Vec32& bi, Vec32& bj) {
    lanes_dp(profile, query, Q, W, lengths, go, ge, -(1 << 29), hr, xr, yr, tb, best, bi, bj);
}

// Gap penalties small enough that 16-bit cells, with their border of -16384, order every
// comparison as 32-bit cells would.
bool fits_16(std::int64_t go, std::int64_t ge) { return go >= -4096 && ge >= -4096; }

}  // namespace

template <class S>
void LocalAligner::align_one(const std::int32_t* scores, std::span<const std::uint8_t> q,
                             AlignJob& job, S go, S ge) {
    auto& hr = [this]() -> std::vector<S>& {
        if constexpr (sizeof(S) == 4) return h32_; else return h64_;
    }();
    auto& xr = [this]() -> std::vector<S>& {
        if constexpr (sizeof(S) == 4) return x32_; else return x64_;
    }();
    auto& yr = [this]() -> std::vector<S>& {
        if constexpr (sizeof(S) == 4) return y32_; else return y64_;
    }();
    constexpr S kNeg = -(S{1} << 29);
    const auto t = job.target;
    const std::size_t Q = q.size(), T = t.size(), W = T + 1;
    // One row each of H, X, Y, updated in place: cell j still holds the previous row when
    // the diagonal and upper neighbours are read.
    hr.assign(W, 0);
    xr.assign(W, kNeg);
    yr.assign(W, kNeg);
    diagnostics::allocating("building the search traceback", diagnostics::bytes_of(Q + 1, W),
                            [&] { tb_.assign((Q + 1) * W, 0); });
    S best = 0;
    std::size_t bi = 0, bj = 0;
    for (std::size_t i = 1; i <= Q; ++i) {
        const std::int32_t* srow = scores + kAlphabetSize * q[i - 1];
        std::uint8_t* trow = tb_.data() + i * W;
        S h_diag = 0, x_diag = kNeg, y_diag = kNeg, h_left = 0, x_left = kNeg;
        S row_best = best;
        std::size_t row_bj = 0;
        for (std::size_t j = 1; j <= T; ++j) {
            const S h_up = hr[j], x_up = xr[j], y_up = yr[j];
            S from = h_diag;
            std::uint8_t src = 1;
            if (x_diag > from) { from = x_diag; src = 2; }
            if (y_diag > from) { from = y_diag; src = 3; }
            const S m = static_cast<S>(srow[t[j - 1]]) + from;
            std::uint8_t bits = m <= 0 ? 0 : src;
            const S h = m > 0 ? m : 0;
            const S xo = h_left + go, xe = x_left + ge;
            S x = xo;
            if (xe > xo) { x = xe; bits |= 4; }
            const S yo = h_up + go, ye = y_up + ge;
            S y = yo;
            if (ye > yo) { y = ye; bits |= 8; }
            trow[j] = bits;
            hr[j] = h;
            xr[j] = x;
            yr[j] = y;
            if (m > row_best) { row_best = m; row_bj = j; }
            h_diag = h_up;
            x_diag = x_up;
            y_diag = y_up;
            h_left = h;
            x_left = x;
        }
        if (row_bj != 0) { best = row_best; bi = i; bj = row_bj; }
    }
    job.aligned = best > 0;
    if (!job.aligned) return;
    job.hit.score = static_cast<std::int32_t>(best);
    trace([&](std::size_t i, std::size_t j) { return tb_[i * W + j]; }, bi, bj, job.hit);
}

template <class V>
bool LocalAligner::align_lanes(const std::int32_t* scores, std::span<const std::uint8_t> q,
                               std::span<AlignJob> jobs, std::int32_t go, std::int32_t ge) {
    constexpr std::size_t N = lanes_of<V>;
    using E = std::remove_reference_t<decltype(V{}[0])>;
    std::size_t T = 0;
    V lengths{};
    for (std::size_t l = 0; l < jobs.size(); ++l) {
        T = std::max(T, jobs[l].target.size());
        lengths[l] = static_cast<E>(jobs[l].target.size());
    }
    const std::size_t Q = q.size(), W = T + 1;
    // Vectors need their alignment; the byte storage is only element-aligned.
    auto vectors = [](std::vector<std::uint8_t>& store, std::size_t n) {
        store.resize((n + 1) * sizeof(V));
        const auto base = reinterpret_cast<std::uintptr_t>(store.data());
        return reinterpret_cast<V*>((base + sizeof(V) - 1) / sizeof(V) * sizeof(V));
    };
    // Score profile: for every residue code and column, the lanes' matrix entries.
    V* profile = vectors(profile_, kAlphabetSize * W);
    std::fill(profile, profile + kAlphabetSize * W, V{});
    for (std::size_t l = 0; l < jobs.size(); ++l) {
        const auto t = jobs[l].target;
        for (std::size_t code = 0; code < kAlphabetSize; ++code) {
            const std::int32_t* srow = scores + kAlphabetSize * code;
            V* out = profile + code * W;
            for (std::size_t j = 1; j <= t.size(); ++j) out[j][l] = static_cast<E>(srow[t[j - 1]]);
        }
    }
    V* rows = vectors(lane_rows_, 3 * W);
    diagnostics::allocating("building the search traceback", diagnostics::bytes_of(Q + 1, W, N),
                            [&] { tb_.resize((Q + 1) * W * N); });
    V best{}, bi{}, bj{};
    if constexpr (N == 16) {
        lanes_dp16(profile, q.data(), Q, W, lengths, go, ge, rows, rows + W, rows + 2 * W,
                   tb_.data(), best, bi, bj);
        for (std::size_t l = 0; l < jobs.size(); ++l)
            if (best[l] >= kMax16) return false;
    } else {
        lanes_dp32(profile, q.data(), Q, W, lengths, go, ge, rows, rows + W, rows + 2 * W,
                   tb_.data(), best, bi, bj);
    }
    for (std::size_t l = 0; l < jobs.size(); ++l) {
        auto& job = jobs[l];
        job.aligned = best[l] > 0;
        if (!job.aligned) continue;
        job.hit.score = best[l];
        trace([&](std::size_t i, std::size_t j) { return tb_[(i * W + j) * N + l]; },
              static_cast<std::size_t>(static_cast<std::uint16_t>(bi[l])),
              static_cast<std::size_t>(static_cast<std::uint16_t>(bj[l])), job.hit);
    }
    return true;
}

void LocalAligner::align(const std::int32_t* scores, std::span<const std::uint8_t> q,
                         std::span<AlignJob> jobs, std::int64_t go, std::int64_t ge) {
    if (!fits_32(go, ge)) {
        for (auto& job : jobs) align_one<std::int64_t>(scores, q, job, go, ge);
        return;
    }
    const auto go32 = static_cast<std::int32_t>(go), ge32 = static_cast<std::int32_t>(ge);
    const bool small_gaps = fits_16(go, ge);
    std::size_t start = 0;
    while (start < jobs.size()) {
        const std::size_t n = std::min(kLanes, jobs.size() - start);
        auto group = jobs.subspan(start, n);
        start += n;
        std::size_t T = 0;
        for (const auto& j : group) T = std::max(T, j.target.size());
        const std::size_t cells = (q.size() + 1) * (T + 1);
        if (n > 1 && cells * kLanes <= kLaneTracebackBudget) {
            // Lane indices are 16-bit in the narrow form.
            if (small_gaps && q.size() < 32768 && T < 32768 &&
                align_lanes<Vec16>(scores, q, group, go32, ge32))
                continue;
            for (std::size_t g = 0; g < n; g += lanes_of<Vec32>)
                align_lanes<Vec32>(scores, q, group.subspan(g, std::min(lanes_of<Vec32>, n - g)),
                                   go32, ge32);
            continue;
        }
        for (auto& job : group) align_one<std::int32_t>(scores, q, job, go32, ge32);
    }
}

}  // namespace search::detail
