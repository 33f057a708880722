// Building blocks of sequence-order-independent alignment: segments, neighbour lists,
// score matrices, the one-to-one assignment and the assign/superpose iteration.
#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>

#include "align/nwdp.hpp"
#include "align/soialign.hpp"

namespace align {

SegmentTable sse_segments(std::string_view sec) {
    const std::size_t n = sec.size();
    SegmentTable seg(n, {-1, -1});
    auto is_sse = [](char c) { return c == 'H' || c == 'E' || c == '<' || c == '>'; };
    std::size_t s = 0;
    while (s < n) {
        std::size_t e = s + 1;
        while (e < n && sec[e] == sec[s]) ++e;
        if (is_sse(sec[s]) && e - s >= 2)
            for (std::size_t k = s; k < e; ++k)
                seg[k] = {static_cast<std::int32_t>(s), static_cast<std::int32_t>(e)};
        s = e;
    }
    return seg;
}

std::vector<std::uint32_t> close_neighbour_lists(std::span<const Point> points, std::size_t k) {
    const std::size_t n = points.size();
    std::vector<std::uint32_t> out;
    if (n == 0 || k == 0) return out;
    if (n > std::numeric_limits<std::uint32_t>::max())
        throw std::length_error("too many residues");
    out.resize(n * k);
    // Only the first min(k, n) places of each residue's order are needed: a partial
    // selection by (distance, index), which is the order a stable sort by distance gives,
    // keeps this O(n) memory instead of a full distance table.
    const std::size_t m = std::min(k, n);
    struct Entry {
        double d;
        std::uint32_t j;
    };
    auto before = [](const Entry& a, const Entry& b) { return a.d < b.d || (a.d == b.d && a.j < b.j); };
    std::vector<Entry> order(n);
    for (std::size_t i = 0; i < n; ++i) {
        for (std::size_t j = 0; j < n; ++j) {
            const double d = std::sqrt(dist2(points[i], points[j]));
            // A distance that is not a number sorts last instead of breaking the order.
            order[j] = {std::isnan(d) ? std::numeric_limits<double>::infinity() : d,
                        static_cast<std::uint32_t>(j)};
        }
        if (m < n) std::nth_element(order.begin(), order.begin() + static_cast<std::ptrdiff_t>(m - 1), order.end(), before);
        std::sort(order.begin(), order.begin() + static_cast<std::ptrdiff_t>(m), before);
        std::uint32_t* row = out.data() + i * k;
        for (std::size_t p = 0; p < k; ++p) row[p] = order[p % m].j;  // m = n when k > n
    }
    return out;
}

namespace {

void fill_score_matrix(std::span<const Point> xt, std::span<const Point> y, double d0,
                       double score_d8, ScoreMatrix& s) {
    const std::size_t lx = xt.size(), ly = y.size();
    if (s.rows != lx + 1 || s.cols != ly + 1) s = ScoreMatrix(lx, ly);
    const double d02 = d0 * d0;
    const double cut2 = score_d8 * score_d8;
    for (std::size_t i = 0; i < lx; ++i) {
        double* r = s.row(i + 1);
        const Point& p = xt[i];
        for (std::size_t j = 0; j < ly; ++j) {
            const double d2 = dist2(p, y[j]);
            r[j + 1] = d2 <= cut2 ? 1.0 / (1.0 + d2 / d02) : 0.0;
        }
    }
}

}  // namespace

ScoreMatrix soi_score_matrix(std::span<const Point> xt, std::span<const Point> y, double d0,
                             double score_d8) {
    ScoreMatrix s(xt.size(), y.size());
    fill_score_matrix(xt, y, d0, score_d8, s);
    return s;
}

ScoreMatrix transpose_score_matrix(const ScoreMatrix& s) {
    ScoreMatrix t;
    t.rows = s.cols;
    t.cols = s.rows;
    t.v.assign(t.rows * t.cols, 0.0);
    for (std::size_t i = 1; i < s.rows; ++i)
        for (std::size_t j = 1; j < s.cols; ++j) t.at(j, i) = s.at(i, j);
    return t;
}

namespace {

// Pairs inside one secondary-structure segment keep their order in both structures.
struct OrderRule {
    const SegmentTable& seg_x;
    const SegmentTable& seg_y;
    const AlignMap& map;
    const std::vector<std::int32_t>& fwd;

    bool passes(std::int64_t a, std::int64_t b) const {
        const auto [xs, xe] = seg_x[static_cast<std::size_t>(a)];
        if (xs >= 0 && xs < xe)
            for (std::int64_t k = xs; k < xe; ++k) {
                const std::int32_t f = fwd[static_cast<std::size_t>(k)];
                if (f >= 0 && (a - k) * (b - f) <= 0) return false;
            }
        const auto [ys, ye] = seg_y[static_cast<std::size_t>(b)];
        if (ys >= 0 && ys < ye)
            for (std::int64_t l = ys; l < ye; ++l) {
                const std::int32_t m = map[static_cast<std::size_t>(l)];
                if (m >= 0 && (b - l) * (a - m) <= 0) return false;
            }
        return true;
    }
};

// Checks the inputs; returns the forward map of `map`.
std::vector<std::int32_t> forward_checked(const ScoreMatrix& s, std::size_t lx, std::size_t ly,
                                          const AlignMap& map, const SegmentTable& seg_x,
                                          const SegmentTable& seg_y, int mode) {
    if (s.rows < lx + 1 || s.cols < ly + 1) throw std::logic_error("score matrix too small");
    if (map.size() < ly) throw std::logic_error("alignment map shorter than y");
    if (mode == kSoiOrderedMode && (seg_x.size() < lx || seg_y.size() < ly))
        throw std::logic_error("segment table shorter than the chain");
    std::vector<std::int32_t> fwd(lx, -1);
    for (std::size_t j = 0; j < ly; ++j) {
        const std::int32_t i = map[j];
        if (i < 0) continue;
        if (static_cast<std::size_t>(i) >= lx) throw std::logic_error("alignment map entry out of range");
        fwd[static_cast<std::size_t>(i)] = static_cast<std::int32_t>(j);
    }
    return fwd;
}

// The positive cells of a score matrix, row by row in ascending column order: the only
// cells either stage of the assignment can take, so both walk these instead of the whole
// matrix.
struct PositiveCells {
    std::vector<std::size_t> start;  // lx + 1 row offsets into col
    std::vector<std::uint32_t> col;

    PositiveCells(const ScoreMatrix& s, std::size_t lx, std::size_t ly) : start(lx + 1, 0) {
        if (ly > std::numeric_limits<std::uint32_t>::max()) throw std::length_error("too many residues");
        std::size_t n = 0;
        for (std::size_t i = 0; i < lx; ++i) {
            start[i] = n;
            col.resize(n + ly);
            std::uint32_t* out = col.data();
            const double* r = s.row(i + 1) + 1;
            // Branch-free compaction: most rows are largely zero or largely positive.
            for (std::size_t j = 0; j < ly; ++j) {
                out[n] = static_cast<std::uint32_t>(j);
                n += r[j] > 0;
            }
        }
        start[lx] = n;
        col.resize(n);
        col.shrink_to_fit();
    }
};

// Repeatedly taking the best free pair (strictly greater wins, so ties go to the first in
// row-major order) is the same as walking the positive free cells by descending score,
// then ascending row and column, and taking every cell whose row and column are still
// free: a cell skipped once (column taken, or an order-rule failure, as the constraints
// only grow) stays skipped. Each row's cells are sorted once and a small heap of rows,
// keyed by each row's best remaining cell, yields that order: O(P log n) for P positive
// cells instead of a rescan of the whole matrix per pair, which is cubic in the length.
void fill(const ScoreMatrix& s, const PositiveCells& pos, std::size_t lx, std::size_t ly,
          AlignMap& map, std::vector<std::int32_t>& fwd, const OrderRule& rule, bool ordered) {
    std::size_t free_rows = 0, free_cols = 0;
    for (std::size_t i = 0; i < lx; ++i) free_rows += fwd[i] < 0;
    for (std::size_t j = 0; j < ly; ++j) free_cols += map[j] < 0;
    if (!free_rows || !free_cols) return;

    // Per free row, its positive cells in free columns by descending score, then column.
    std::vector<std::uint32_t> cells;
    std::vector<std::size_t> begin(lx + 1, 0), next(lx, 0);
    for (std::size_t i = 0; i < lx; ++i) {
        begin[i] = cells.size();
        if (fwd[i] >= 0) continue;
        const double* r = s.row(i + 1) + 1;
        for (std::size_t p = pos.start[i]; p < pos.start[i + 1]; ++p)
            if (map[pos.col[p]] < 0) cells.push_back(pos.col[p]);
        std::sort(cells.begin() + static_cast<std::ptrdiff_t>(begin[i]), cells.end(),
                  [r](std::uint32_t a, std::uint32_t b) { return r[a] > r[b] || (r[a] == r[b] && a < b); });
    }
    begin[lx] = cells.size();

    struct Top {
        double s;
        std::uint32_t i, j;
    };
    // Lower priority: smaller score, or the same score later in row-major order.
    auto lower = [](const Top& a, const Top& b) {
        return a.s < b.s || (a.s == b.s && (a.i > b.i || (a.i == b.i && a.j > b.j)));
    };
    std::vector<Top> heap;
    heap.reserve(free_rows);
    for (std::size_t i = 0; i < lx; ++i) {
        next[i] = begin[i];
        if (begin[i] < begin[i + 1]) {
            const std::uint32_t j = cells[begin[i]];
            heap.push_back({s.at(i + 1, j + 1), static_cast<std::uint32_t>(i), j});
        }
    }
    std::make_heap(heap.begin(), heap.end(), lower);
    while (!heap.empty() && free_rows && free_cols) {
        std::pop_heap(heap.begin(), heap.end(), lower);
        const Top t = heap.back();
        heap.pop_back();
        const std::size_t i = t.i, j = t.j;
        if (map[j] < 0 && (!ordered || rule.passes(static_cast<std::int64_t>(i),
                                                    static_cast<std::int64_t>(j)))) {
            map[j] = static_cast<std::int32_t>(i);
            fwd[i] = static_cast<std::int32_t>(j);
            --free_rows;
            --free_cols;
            continue;
        }
        // The row's next remaining cell takes its place.
        while (++next[i] < begin[i + 1] && map[cells[next[i]]] >= 0) {
        }
        if (next[i] < begin[i + 1]) {
            const std::uint32_t nj = cells[next[i]];
            heap.push_back({s.at(i + 1, nj + 1), t.i, nj});
            std::push_heap(heap.begin(), heap.end(), lower);
        }
    }
}

}  // namespace

void greedy_fill(const ScoreMatrix& s, std::size_t lx, std::size_t ly, AlignMap& map,
                 const SegmentTable& seg_x, const SegmentTable& seg_y, int mode) {
    std::vector<std::int32_t> fwd = forward_checked(s, lx, ly, map, seg_x, seg_y, mode);
    const OrderRule rule{seg_x, seg_y, map, fwd};
    fill(s, PositiveCells(s, lx, ly), lx, ly, map, fwd, rule, mode == kSoiOrderedMode);
}

void greedy_assignment(const ScoreMatrix& s, std::size_t lx, std::size_t ly, AlignMap& map,
                       const SegmentTable& seg_x, const SegmentTable& seg_y, int mode) {
    std::vector<std::int32_t> fwd = forward_checked(s, lx, ly, map, seg_x, seg_y, mode);
    const bool ordered = mode == kSoiOrderedMode;
    const OrderRule rule{seg_x, seg_y, map, fwd};
    const PositiveCells pos(s, lx, ly);
    fill(s, pos, lx, ly, map, fwd, rule, ordered);

    // Swaps that raise the summed score, the first improving j per i (only positive cells
    // qualify).
    if (lx == 0) return;
    // cur[j]: score of the pair column j is in (read only when map[j] >= 0).
    std::vector<double> cur(ly, 0.0);
    for (std::size_t j = 0; j < ly; ++j)
        if (map[j] >= 0) cur[j] = s.at(static_cast<std::size_t>(map[j]) + 1, j + 1);
    const std::size_t max_pass = 5 * std::min(lx, ly);
    for (std::size_t pass = 0; pass < max_pass; ++pass) {
        bool swapped = false;
        for (std::size_t i = 0; i < lx; ++i) {
            const std::int32_t oldj = fwd[i];
            const double* ri = s.row(i + 1) + 1;
            const double s_i_oldj = oldj >= 0 ? ri[oldj] : 0.0;
            for (std::size_t p = pos.start[i]; p < pos.start[i + 1]; ++p) {
                const std::size_t j = pos.col[p];
                const double sij = ri[j];
                const std::int32_t oldi = map[j];
                if (oldi == static_cast<std::int32_t>(i)) continue;
                if (ordered) {
                    if (!rule.passes(static_cast<std::int64_t>(i), static_cast<std::int64_t>(j)))
                        continue;
                    if (oldi >= 0 && oldj >= 0 && !rule.passes(oldi, oldj)) continue;
                }
                double gain = sij;
                if (oldi >= 0) {
                    if (oldj >= 0) gain += s.at(static_cast<std::size_t>(oldi) + 1,
                                                static_cast<std::size_t>(oldj) + 1);
                    gain -= cur[j];
                }
                if (oldj >= 0) gain -= s_i_oldj;
                if (gain > 0) {
                    fwd[i] = static_cast<std::int32_t>(j);
                    map[j] = static_cast<std::int32_t>(i);
                    cur[j] = sij;
                    if (oldi >= 0) fwd[static_cast<std::size_t>(oldi)] = oldj;
                    if (oldj >= 0) {
                        map[static_cast<std::size_t>(oldj)] = oldi;
                        if (oldi >= 0)
                            cur[static_cast<std::size_t>(oldj)] =
                                s.at(static_cast<std::size_t>(oldi) + 1,
                                     static_cast<std::size_t>(oldj) + 1);
                    }
                    swapped = true;
                    break;
                }
            }
        }
        if (!swapped) break;
    }
}

MapSuperposition superpose_by_map(std::span<const Point> x, std::span<const Point> y,
                                  std::span<const std::int32_t> map, const ScoreParams& params) {
    MapSuperposition out;
    std::vector<Point> xa, ya;
    collect_aligned_pairs(x, y, map, xa, ya);
    if (!xa.empty())
        out.transform = superposition_search(xa, ya, 40, kScoreWithinD8, params, params.d0_search).transform;
    out.xt.resize(x.size());
    apply_rigid_transform(out.transform, x, out.xt);
    return out;
}

double soi_iterate(std::span<const Point> x, std::span<const Point> y, AlignMap& best_map,
                   int iteration_max, const ScoreParams& params, const SegmentTable& seg_x,
                   const SegmentTable& seg_y, int mode, bool use_given_map, ScoreMatrix work) {
    const std::size_t lx = x.size(), ly = y.size();
    if (best_map.size() < ly) throw std::logic_error("alignment map shorter than y");
    DpScratch dp;
    if (mode == kSoiOrderedMode) dp.ensure(std::max(lx, ly), std::max(lx, ly));
    SearchScratch scratch;
    std::vector<Point> xt(lx);
    AlignMap map(ly, -1);
    double best = -1.0, previous = 0.0;
    for (int t = 0; t < iteration_max; ++t) {
        if (use_given_map && t == 0) {
            std::copy_n(best_map.begin(), ly, map.begin());
        } else if (mode == kSoiOrderedMode) {
            map = nw_align_scores(dp, work.v.data(), work.cols, lx, ly, -0.6);
        } else {
            std::fill(map.begin(), map.end(), -1);
        }
        greedy_assignment(work, lx, ly, map, seg_x, seg_y, mode);
        collect_aligned_pairs(x, y, map, scratch.xa, scratch.ya);
        if (scratch.xa.empty()) break;
        const ScoredTransform r = superposition_search(scratch.xa, scratch.ya, 40, kScoreWithinD8,
                                                       params, params.d0_search, scratch);
        if (r.score > best) {
            best = r.score;
            std::copy_n(map.begin(), ly, best_map.begin());
        }
        if (t > 0 && std::fabs(r.score - previous) < 1e-6) break;
        previous = r.score;
        apply_rigid_transform(r.transform, x, xt);
        fill_score_matrix(xt, y, params.d0, params.score_d8, work);
    }
    return best;
}

}  // namespace align
