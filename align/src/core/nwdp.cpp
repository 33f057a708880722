// The recursion fills rows outer, columns inner; ties go to the diagonal, and a NaN score
// never wins it.
#include <cmath>
#include <stdexcept>

#include "align/nw_core.hpp"
#include "align/nwdp.hpp"

namespace align {

namespace {

// Per-thread row buffer passed to nw_core on every call. Because it is thread_local, alignments
// running on different threads reuse storage without sharing it.
thread_local std::vector<double> t_row;
// Per-thread buffer for y's coordinates. It is resized to 3·ly on each call, so any earlier
// contents are overwritten before use.
thread_local std::vector<double> t_soa;

}  // namespace

// Aligns x, moved by t, against y, scoring each pair as 1/(1 + d²/d02). xt receives the
// transformed x and map the alignment, so callers can reuse both buffers across calls.
void nw_align_transform(DpScratch& dp, std::span<const Point> x, std::span<const Point> y,
                        const RigidTransform& t, double d02, double gap_open,
                        std::vector<Point>& xt, AlignMap& map) {
    const std::size_t lx = x.size(), ly = y.size();
    xt.resize(lx);
    apply_rigid_transform(t, x, xt);
    // y as three coordinate rows so the score row vectorises.
    std::vector<double>& ys = t_soa;
    // Layout is every y x-coordinate, then every y, then every z. For ly = 2 this gives x0 x1 y0
    // y1 z0 z1.
    ys.resize(3 * ly);
    for (std::size_t j = 0; j < ly; ++j) {
        ys[j] = y[j][0];
        ys[ly + j] = y[j][1];
        ys[2 * ly + j] = y[j][2];
    }
    const double* y0 = ys.data();
    const double* y1 = y0 + ly;
    const double* y2 = y1 + ly;
    nw_core(
        dp, lx, ly, gap_open,
        [&](std::size_t i, double* s) {
            // Rows are 1-based, so row i is scored with residue i-1 of the transformed x.
            const double px = xt[i - 1][0], py = xt[i - 1][1], pz = xt[i - 1][2];
            // Column 0 of each row is left to nw_core; the scores fill columns 1..ly.
            double* out = s + 1;
            for (std::size_t j = 0; j < ly; ++j) {
                const double dx = px - y0[j], dy = py - y1[j], dz = pz - y2[j];
                const double di = dx * dx + dy * dy + dz * dz;
                // Coincident points score 1, and a squared distance equal to d02 scores 0.5.
                out[j] = 1.0 / (1.0 + di / d02);
            }
        },
        t_row, map);
}

// Overload that keeps only the alignment and discards the transformed coordinates.
AlignMap nw_align_transform(DpScratch& dp, std::span<const Point> x, std::span<const Point> y,
                            const RigidTransform& t, double d02, double gap_open) {
    std::vector<Point> xt;
    AlignMap map;
    nw_align_transform(dp, x, y, t, d02, gap_open, xt, map);
    return map;
}

AlignMap nw_align_scores(DpScratch& dp, const double* score, std::size_t stride,
                         std::size_t len1, std::size_t len2, double gap_open) {
    // Row i copies columns 1..len2 from score + i·stride, so each row needs stride ≥ len2 + 1.
    // With len1 = 0 no row is read, and the check is skipped.
    if (len2 + 1 > stride && len1 > 0) throw std::logic_error("score matrix too narrow");
    AlignMap map;
    nw_core(
        dp, len1, len2, gap_open,
        [&](std::size_t i, double* s) {
            // Column 0 of the caller's matrix is never read.
            const double* row = score + i * stride;
            for (std::size_t j = 1; j <= len2; ++j) s[j] = row[j];
        },
        t_row, map);
    return map;
}

AlignMap nw_align_sec(DpScratch& dp, std::string_view sec_x, std::string_view sec_y,
                      double gap_open) {
    AlignMap map;
    const std::size_t ly = sec_y.size();
    nw_core(
        dp, sec_x.size(), ly, gap_open,
        [&](std::size_t i, double* s) {
            const char c = sec_x[i - 1];
            // Identity score: 1 where the two secondary-structure letters match, else 0.
            for (std::size_t j = 0; j < ly; ++j) s[j + 1] = sec_y[j] == c ? 1.0 : 0.0;
        },
        t_row, map);
    return map;
}

}  // namespace align
