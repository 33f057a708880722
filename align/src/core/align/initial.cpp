// The five starting alignments of TM-align. Candidates are ranked by the cheap three-pass
// estimate; only each stage's winner gets the full search in the driver.
#include <algorithm>
#include <cmath>

#include "align/nw_core.hpp"
#include "align/tmalign.hpp"

namespace align {

namespace {

using Index = std::ptrdiff_t;

// Ranks candidates by the score of the fast estimate with the chain's d0 and d0_search; the
// transform it also finds is dropped.
double quick_score(std::span<const Point> x, std::span<const Point> y, const AlignMap& map,
                   const ScoreParams& params, TmAlignWorkspace& ws) {
    return fast_alignment_score(x, y, map, params.d0, params.d0_search, ws.search).score;
}

// Aligns y[j] to x[j + k], or -1 where that falls outside x. Example: lx = 6, ly = 4, k = -1 gives
// {-1, 0, 1, 2}; k = 2 gives {2, 3, 4, 5}.
void shift_map(AlignMap& map, Index ly, Index lx, Index k) {
    map.resize(static_cast<std::size_t>(ly));
    for (Index j = 0; j < ly; ++j) {
        const Index i = j + k;
        map[static_cast<std::size_t>(j)] = (i >= 0 && i < lx) ? static_cast<std::int32_t>(i) : -1;
    }
}

}  // namespace

AlignMap gapless_threading(std::span<const Point> x, std::span<const Point> y,
                           const ScoreParams& params, bool fast, TmAlignWorkspace& ws) {
    const Index lx = static_cast<Index>(x.size()), ly = static_cast<Index>(y.size());
    // Every shift keeps at least min_ali overlapping residues: at k = first the last min_ali
    // residues of y meet the start of x, at k = last the reverse. Example: lx = 100, ly = 80 gives
    // min_ali 40 and k from -40 to 60.
    const Index min_ali = std::max<Index>(std::min(lx, ly) / 2, 5);
    const Index first = min_ali - ly, last = lx - min_ali;
    // In fast mode only every fifth shift is scored, so `last` itself may be skipped.
    const Index step = fast ? 5 : 1;
    double best = -1.0;
    Index best_k = first;
    AlignMap& map = ws.map;
    for (Index k = first; k <= last; k += step) {
        shift_map(map, ly, lx, k);
        const double s = quick_score(x, y, map, params, ws);
        // `>=` lets later shifts win ties, and best starting at -1 makes the first scored shift
        // count. If the range is empty best_k stays at first.
        if (s >= best) {
            best = s;
            best_k = k;
        }
    }
    // Rebuilt into a fresh map because ws.map was overwritten by every trial.
    AlignMap out;
    shift_map(out, ly, lx, best_k);
    return out;
}

AlignMap sec_structure_alignment(DpScratch& dp, std::string_view sec_x, std::string_view sec_y) {
    return nw_align_sec(dp, sec_x, sec_y, -1.0);
}

std::optional<AlignMap> local_superposition_alignment(std::span<const Point> x,
                                                      std::span<const Point> y,
                                                      const ScoreParams& params, bool fast,
                                                      TmAlignWorkspace& ws) {
    const std::size_t lx = x.size(), ly = y.size(), lmin = std::min(lx, ly);
    // Stride between fragment starts: 45, 35, 25 or 15 by chain length, at most a third of it,
    // five times larger when fast, never below 1. Example: l = 180 gives 25, or 125 when fast.
    auto jump = [fast](std::size_t l) {
        std::size_t j = l > 250 ? 45 : l > 200 ? 35 : l > 150 ? 25 : 15;
        j = std::min(j, l / 3);
        if (fast) j *= 5;
        return j < 1 ? std::size_t{1} : j;
    };
    const std::size_t jx = jump(lx), jy = jump(ly);
    // Two fragment lengths are tried. Example: lmin = 90 gives 20 and 45; lmin < 3 makes both 0,
    // and those are skipped.
    const std::size_t lengths[2] = {std::min<std::size_t>(20, lmin / 3),
                                    std::min<std::size_t>(100, lmin / 2)};
    // The DP here uses d0 + 1.5, squared, in place of the d0 squared that dp_iterate passes.
    const double d01 = params.d0 + 1.5;
    const double d02 = d01 * d01;
    double best = 0.0;
    std::optional<AlignMap> kept;
    AlignMap& map = ws.map;
    for (const std::size_t f : lengths) {
        if (f == 0) continue;
        for (std::size_t i = 0; i + f <= lx; i += jx) {
            for (std::size_t j = 0; j + f <= ly; j += jy) {
                // Superposes x[i, i+f) onto y[j, j+f) and aligns the whole chains under that
                // transform with no gap penalty; a failed fit skips this window pair.
                auto fit = kabsch(x.subspan(i, f), y.subspan(j, f), KabschMode::TransformOnly);
                if (!fit) continue;
                nw_align_transform(ws.dp, x, y, fit->transform(), d02, 0.0, ws.xt, map);
                const double s = quick_score(x, y, map, params, ws);
                // Only a strictly better, strictly positive score is kept, so the result is empty
                // when no window pair scores above 0.
                if (s > best) {
                    best = s;
                    kept = map;
                }
            }
        }
    }
    return kept;
}

AlignMap sec_superposition_alignment(std::span<const Point> x, std::span<const Point> y,
                                     std::string_view sec_x, std::string_view sec_y,
                                     std::span<const std::int32_t> best_map,
                                     const ScoreParams& params, TmAlignWorkspace& ws) {
    // Starts from the superposition of the current best alignment's pairs; with no pairs or a
    // failed fit it falls back to the identity.
    collect_aligned_pairs(x, y, best_map, ws.search.xa, ws.search.ya);
    RigidTransform t = RigidTransform::identity();
    if (auto fit = kabsch(ws.search.xa, ws.search.ya, KabschMode::TransformOnly))
        t = fit->transform();
    const double d01 = params.d0 + 1.5;
    const double d02 = d01 * d01;
    const std::size_t lx = x.size(), ly = y.size();
    ws.xt.resize(lx);
    apply_rigid_transform(t, x, ws.xt);
    AlignMap map;
    // Gap penalty -1; nw_core requests each row i (1-based) and the lambda fills s[1..ly].
    nw_core(
        ws.dp, lx, ly, -1.0,
        [&](std::size_t i, double* s) {
            const Point p = ws.xt[i - 1];
            const char c = sec_x[i - 1];
            for (std::size_t j = 0; j < ly; ++j) {
                const double di = dist2(p, y[j]);
                // Distance term in (0, 1] plus 0.5 when the secondary-structure characters match.
                // Example: a squared distance equal to d02 gives 0.5, or 1.0 with matching
                // characters.
                double v = 1.0 / (1.0 + di / d02);
                if (sec_y[j] == c) v += 0.5;
                s[j + 1] = v;
            }
        },
        ws.row, map);
    return map;
}

// Returns the inclusive [start, end] of the longest stretch of consecutive points each closer than
// d to the next, widening d by 10% per pass from 4.25 until the stretch reaches r_min or 22 passes
// end; the last pass's run is returned either way.
std::pair<std::size_t, std::size_t> longest_compact_run(std::span<const Point> p, bool fast) {
    const std::size_t n = p.size();
    const std::size_t fra_min = fast ? 8 : 4;
    // Example: n = 12 gives r_min 4 whether fast or not, since 12 / 3 = 4; with n < 3 r_min is 0
    // and the first pass ends the search.
    const std::size_t r_min = std::min(fra_min, n / 3);
    std::size_t bs = 0, be = 0;
    for (int pass = 0; pass < 22; ++pass) {
        const double d = 4.25 * std::pow(1.1, pass);
        const double cut = d * d;
        std::size_t run_len = 1, run_start = 0, best_len = 0;
        bs = be = 0;
        bool last_close = false;
        for (std::size_t k = 1; k < n; ++k) {
            last_close = dist2(p[k - 1], p[k]) < cut;
            if (last_close) {
                ++run_len;
            } else {
                // A break closes the current run; a single-point run still counts, so bs and be
                // are set once any break occurs.
                if (run_len > best_len) {
                    best_len = run_len;
                    bs = run_start;
                    be = k - 1;
                }
                run_start = k;
                run_len = 1;
            }
        }
        // The run reaching the last point has no break after it, so it is checked here.
        if (last_close && run_len > best_len) {
            best_len = run_len;
            bs = run_start;
            be = n - 1;
        }
        if (best_len >= r_min) break;
    }
    return {bs, be};
}

// Only a fragment exactly l0 long is trimmed, to positions floor(0.1·l0) through floor(0.89·l0).
// Example: l0 = 50 keeps positions 5..44, 40 entries; any other length passes through unchanged.
std::vector<std::int32_t> trim_fragment(std::vector<std::int32_t> indices, std::size_t l0) {
    if (indices.size() != l0) return indices;
    const double l = static_cast<double>(l0);
    const auto from = static_cast<std::size_t>(0.1 * l);
    const auto to = static_cast<std::size_t>(0.89 * l);
    // Empty when the bounds leave no valid range, e.g. l0 = 0.
    if (to >= indices.size() || from > to) return {};
    return std::vector<std::int32_t>(indices.begin() + static_cast<std::ptrdiff_t>(from),
                                     indices.begin() + static_cast<std::ptrdiff_t>(to) + 1);
}

namespace {

// Like shift_map, but y[j] goes to the x residue stored at fragment position j + k.
void x_fragment_map(AlignMap& map, std::span<const std::int32_t> frag, Index ly, Index k) {
    const Index l1 = static_cast<Index>(frag.size());
    map.resize(static_cast<std::size_t>(ly));
    for (Index j = 0; j < ly; ++j) {
        const Index i = j + k;
        map[static_cast<std::size_t>(j)] = (i >= 0 && i < l1) ? frag[static_cast<std::size_t>(i)] : -1;
    }
}

// The inverse direction: the y residue stored at fragment position i is aligned to x[i + k]; every
// other y residue stays -1.
void y_fragment_map(AlignMap& map, std::span<const std::int32_t> frag, Index lx, Index ly,
                    Index k) {
    map.assign(static_cast<std::size_t>(ly), -1);
    const Index l2 = static_cast<Index>(frag.size());
    for (Index i = 0; i < l2; ++i) {
        const Index xi = i + k;
        if (xi >= 0 && xi < lx)
            map[static_cast<std::size_t>(frag[static_cast<std::size_t>(i)])] =
                static_cast<std::int32_t>(xi);
    }
}

}  // namespace

ThreadResult thread_x_fragment(std::span<const Point> x, std::span<const Point> y,
                               std::span<const std::int32_t> fragment, bool fast, int min_floor,
                               const ScoreParams& params, TmAlignWorkspace& ws) {
    const Index l1 = static_cast<Index>(fragment.size()), ly = static_cast<Index>(y.size());
    // Overlap floor is two fifths of the shorter length but at least min_floor. Example: a
    // 40-residue fragment with ly = 100 and min_floor 3 gives 16, so k runs from -84 to 24.
    const Index min_ali = std::max<Index>(2 * std::min(l1, ly) / 5, min_floor);
    const Index step = fast ? 3 : 1;
    ThreadResult out;
    bool found = false;
    Index best_k = 0;
    for (Index k = min_ali - ly; k <= l1 - min_ali; k += step) {
        x_fragment_map(ws.map, fragment, ly, k);
        const double s = quick_score(x, y, ws.map, params, ws);
        // Ties go to the later shift; if no shift reaches the default out.score, found stays false
        // and the map is all -1.
        if (s >= out.score) {
            out.score = s;
            best_k = k;
            found = true;
        }
    }
    if (found) x_fragment_map(out.map, fragment, ly, best_k);
    else out.map.assign(y.size(), -1);
    return out;
}

ThreadResult thread_y_fragment(std::span<const Point> x, std::span<const Point> y,
                               std::span<const std::int32_t> fragment, const ScoreParams& params,
                               TmAlignWorkspace& ws) {
    const Index l2 = static_cast<Index>(fragment.size()), lx = static_cast<Index>(x.size());
    const Index ly = static_cast<Index>(y.size());
    // Unlike the x version, every shift is tried and the floor is fixed at 3 regardless of fast.
    const Index min_ali = std::max<Index>(2 * std::min(l2, lx) / 5, 3);
    ThreadResult out;
    bool found = false;
    Index best_k = 0;
    for (Index k = min_ali - l2; k <= lx - min_ali; ++k) {
        y_fragment_map(ws.map, fragment, lx, ly, k);
        const double s = quick_score(x, y, ws.map, params, ws);
        if (s >= out.score) {
            out.score = s;
            best_k = k;
            found = true;
        }
    }
    if (found) y_fragment_map(out.map, fragment, lx, ly, best_k);
    else out.map.assign(y.size(), -1);
    return out;
}

AlignMap fragment_threading(std::span<const Point> x, std::span<const Point> y,
                            const ScoreParams& params, bool fast, TmAlignWorkspace& ws) {
    const auto [xs, xe] = longest_compact_run(x, fast);
    const auto [ys, ye] = longest_compact_run(y, fast);
    const std::size_t fx = xe - xs + 1, fy = ye - ys + 1;
    const std::size_t lx = x.size(), ly = y.size(), lmin = std::min(lx, ly);
    const int min_floor = fast ? 7 : 3;
    auto range = [](std::size_t a, std::size_t b) {
        std::vector<std::int32_t> v;
        v.reserve(b - a + 1);
        for (std::size_t i = a; i <= b; ++i) v.push_back(static_cast<std::int32_t>(i));
        return v;
    };
    auto via_x = [&] {
        return thread_x_fragment(x, y, trim_fragment(range(xs, xe), lmin), fast, min_floor,
                                 params, ws);
    };
    auto via_y = [&] { return thread_y_fragment(x, y, trim_fragment(range(ys, ye), lmin), params, ws); };
    // The fragment comes from the chain with the shorter compact run; equal runs go by the shorter
    // chain, and only when both tie are both threaded, keeping the higher score with x winning
    // ties.
    if (fx < fy || (fx == fy && lx < ly)) return via_x().map;
    if (fx > fy || (fx == fy && lx > ly)) return via_y().map;
    ThreadResult rx = via_x();
    ThreadResult ry = via_y();
    return ry.score > rx.score ? std::move(ry.map) : std::move(rx.map);
}

}  // namespace align
