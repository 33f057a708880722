// The Needleman-Wunsch fill and trace-back shared by the aligners, for scores supplied a
// row at a time.
#pragma once

#include <vector>

#include "align/dp.hpp"
#include "align/tmscore.hpp"

namespace align {

// Fills the tables for scores given row by row by `row_score(i, out)` (out[j] for
// j = 1..len2) and traces back into `map`.
template <class RowScore>
inline void nw_core(DpScratch& dp, std::size_t len1, std::size_t len2, double gap_open,
             RowScore&& row_score, std::vector<double>& row_buf, AlignMap& map) {
    dp.ensure(len1, len2);
    for (std::size_t i = 0; i <= len1; ++i) {
        dp.val_row(i)[0] = 0.0;
        dp.path_row(i)[0] = 0;
    }
    {
        double* v0 = dp.val_row(0);
        std::uint8_t* p0 = dp.path_row(0);
        for (std::size_t j = 0; j <= len2; ++j) {
            v0[j] = 0.0;
            p0[j] = 0;
        }
    }
    if (row_buf.size() < len2 + 1) row_buf.resize(len2 + 1);
    double* s = row_buf.data();
    for (std::size_t i = 1; i <= len1; ++i) {
        row_score(i, s);
        const double* vu = dp.val_row(i - 1);
        const std::uint8_t* pu = dp.path_row(i - 1);
        double* vc = dp.val_row(i);
        std::uint8_t* pc = dp.path_row(i);
        // Values stay finite (a NaN score never wins the diagonal), so "d >= h and
        // d >= v" is "d >= max(v, h)" with v taken first on ties; tied candidates are
        // equal values, so the maxima below keep the chain of dependent operations short.
        // The gap a cell charges its neighbours is kept as a value.
        double left = vc[0];
        if (gap_open == 0.0) {
            for (std::size_t j = 1; j <= len2; ++j) {
                const double d = vu[j - 1] + s[j];
                const double h = vu[j];
                const double m = h > left ? h : left;
                pc[j] = d >= m;
                left = d > m ? d : m;
                vc[j] = left;
            }
        } else {
            double left_gap = pc[0] ? gap_open : 0.0;
            for (std::size_t j = 1; j <= len2; ++j) {
                const double d = vu[j - 1] + s[j];
                const double h = vu[j] + (pu[j] ? gap_open : 0.0);
                const double v = left + left_gap;
                const double m = h > v ? h : v;
                const bool diag = d >= m;
                pc[j] = diag;
                left_gap = diag ? gap_open : 0.0;
                left = d > m ? d : m;
                vc[j] = left;
            }
        }
    }
    map.assign(len2, -1);
    std::size_t i = len1, j = len2;
    while (i > 0 && j > 0) {
        if (dp.path(i, j)) {
            map[j - 1] = static_cast<std::int32_t>(i - 1);
            --i;
            --j;
        } else {
            double h = dp.val(i - 1, j);
            if (dp.path(i - 1, j)) h += gap_open;
            double v = dp.val(i, j - 1);
            if (dp.path(i, j - 1)) v += gap_open;
            if (v >= h) --j;
            else --i;
        }
    }
}

}  // namespace align
