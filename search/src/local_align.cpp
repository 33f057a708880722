#include "local_align.hpp"

#include <algorithm>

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

constexpr std::size_t kLanes = 8;
using Vec = std::int32_t __attribute__((vector_size(4 * kLanes)));
using Bytes = std::uint8_t __attribute__((vector_size(kLanes)));

// Lane budget of traceback bytes; longer groups fall back to one target at a time.
constexpr std::size_t kLaneTracebackBudget = std::size_t{64} << 20;

// One DP over up to kLanes targets at once, lane l holding target l; padding columns beyond
// a lane's length are computed but never chosen, and cells only depend on smaller (i, j),
// so each lane equals its own single-target alignment.
#if defined(__x86_64__) && defined(__linux__) && defined(__GNUC__) && !defined(__clang__)
__attribute__((target_clones("avx2", "default")))
#endif
void lanes_kernel(const std::int32_t* profile, const std::uint8_t* query, std::size_t Q,
                  std::size_t W, const Vec& lengths, std::int32_t go_s, std::int32_t ge_s,
                  Vec* hr, Vec* xr, Vec* yr, std::uint8_t* tb, Vec& best, Vec& bi, Vec& bj) {
    const Vec zero{}, neg = zero - (1 << 29), go = zero + go_s, ge = zero + ge_s;
    const Vec one = zero + 1, two = zero + 2, three = zero + 3, four = zero + 4,
              eight = zero + 8;
    for (std::size_t j = 0; j < W; ++j) {
        hr[j] = zero;
        xr[j] = neg;
        yr[j] = neg;
    }
    for (std::size_t i = 1; i <= Q; ++i) {
        const Vec* prow = reinterpret_cast<const Vec*>(profile) + query[i - 1] * W;
        std::uint8_t* trow = tb + i * W * kLanes;
        Vec h_diag = zero, x_diag = neg, y_diag = neg, h_left = zero, x_left = neg;
        const Vec iv = zero + static_cast<std::int32_t>(i);
        for (std::size_t j = 1; j < W; ++j) {
            const Vec h_up = hr[j], x_up = xr[j], y_up = yr[j];
            Vec c = x_diag > h_diag;
            Vec from = c ? x_diag : h_diag;
            Vec src = c ? two : one;
            c = y_diag > from;
            from = c ? y_diag : from;
            src = c ? three : src;
            const Vec m = prow[j] + from;
            const Vec pos = m > zero;
            Vec bits = pos & src;
            const Vec h = pos & m;
            const Vec xo = h_left + go, xe = x_left + ge;
            c = xe > xo;
            const Vec x = c ? xe : xo;
            bits |= c & four;
            const Vec yo = h_up + go, ye = y_up + ge;
            c = ye > yo;
            const Vec y = c ? ye : yo;
            bits |= c & eight;
            const Bytes b = __builtin_convertvector(bits, Bytes);
            __builtin_memcpy(trow + j * kLanes, &b, kLanes);
            hr[j] = h;
            xr[j] = x;
            yr[j] = y;
            const Vec jv = zero + static_cast<std::int32_t>(j);
            const Vec upd = (m > best) & (jv <= lengths);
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
    tb_.assign((Q + 1) * W, 0);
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

void LocalAligner::align_lanes(const std::int32_t* scores, std::span<const std::uint8_t> q,
                               std::span<AlignJob> jobs, std::int32_t go, std::int32_t ge) {
    std::size_t T = 0;
    Vec lengths{};
    for (std::size_t l = 0; l < jobs.size(); ++l) {
        T = std::max(T, jobs[l].target.size());
        lengths[l] = static_cast<std::int32_t>(jobs[l].target.size());
    }
    const std::size_t Q = q.size(), W = T + 1;
    // Score profile: for every residue code and column, the lanes' matrix entries.
    profile_.assign(kAlphabetSize * W * kLanes, 0);
    for (std::size_t l = 0; l < jobs.size(); ++l) {
        const auto t = jobs[l].target;
        for (std::size_t code = 0; code < kAlphabetSize; ++code) {
            const std::int32_t* srow = scores + kAlphabetSize * code;
            std::int32_t* out = profile_.data() + code * W * kLanes;
            for (std::size_t j = 1; j <= t.size(); ++j) out[j * kLanes + l] = srow[t[j - 1]];
        }
    }
    lane_rows_.resize(3 * W * kLanes + kLanes);
    // Vectors need their alignment; the vector storage is only element-aligned.
    const auto base = reinterpret_cast<std::uintptr_t>(lane_rows_.data());
    Vec* rows = reinterpret_cast<Vec*>((base + sizeof(Vec) - 1) / sizeof(Vec) * sizeof(Vec));
    tb_.resize((Q + 1) * W * kLanes);
    Vec best{}, bi{}, bj{};
    lanes_kernel(profile_.data(), q.data(), Q, W, lengths, go, ge, rows, rows + W, rows + 2 * W,
                 tb_.data(), best, bi, bj);
    for (std::size_t l = 0; l < jobs.size(); ++l) {
        auto& job = jobs[l];
        job.aligned = best[l] > 0;
        if (!job.aligned) continue;
        job.hit.score = best[l];
        trace([&](std::size_t i, std::size_t j) { return tb_[(i * W + j) * kLanes + l]; },
              static_cast<std::size_t>(bi[l]), static_cast<std::size_t>(bj[l]), job.hit);
    }
}

void LocalAligner::align(const std::int32_t* scores, std::span<const std::uint8_t> q,
                         std::span<AlignJob> jobs, std::int64_t go, std::int64_t ge) {
    if (!fits_32(go, ge)) {
        for (auto& job : jobs) align_one<std::int64_t>(scores, q, job, go, ge);
        return;
    }
    std::size_t start = 0;
    while (start < jobs.size()) {
        const std::size_t n = std::min(kLanes, jobs.size() - start);
        auto group = jobs.subspan(start, n);
        std::size_t T = 0;
        for (const auto& j : group) T = std::max(T, j.target.size());
        if (n > 1 && (q.size() + 1) * (T + 1) * kLanes <= kLaneTracebackBudget) {
            align_lanes(scores, q, group, static_cast<std::int32_t>(go),
                        static_cast<std::int32_t>(ge));
        } else {
            for (auto& job : group)
                align_one<std::int32_t>(scores, q, job, static_cast<std::int32_t>(go),
                                        static_cast<std::int32_t>(ge));
        }
        start += n;
    }
}

}  // namespace search::detail
