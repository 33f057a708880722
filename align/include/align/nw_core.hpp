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
        double left = vc[0];
        std::uint8_t left_path = pc[0];
        for (std::size_t j = 1; j <= len2; ++j) {
            const double d = vu[j - 1] + s[j];
            double h = vu[j];
            if (pu[j]) h += gap_open;
            double v = left;
            if (left_path) v += gap_open;
            if (d >= h && d >= v) {
                pc[j] = 1;
                vc[j] = d;
            } else {
                pc[j] = 0;
                vc[j] = v >= h ? v : h;
            }
            left = vc[j];
            left_path = pc[j];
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
