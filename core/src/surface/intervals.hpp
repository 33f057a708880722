// Angular and parameter intervals: sorting, merging and complements.
#pragma once

#include <algorithm>
#include <utility>
#include <vector>

namespace core::surface::detail {

using Interval = std::pair<double, double>;

// Sorts by start (stable) and merges intervals that touch within 1e-9.
inline std::vector<Interval> merge_intervals(std::vector<Interval> in) {
    std::stable_sort(in.begin(), in.end(), [](const Interval& a, const Interval& b) { return a.first < b.first; });
    std::vector<Interval> out;
    for (const Interval& iv : in) {
        if (!out.empty() && iv.first <= out.back().second + 1e-9)
            out.back().second = std::max(out.back().second, iv.second);
        else
            out.push_back(iv);
    }
    return out;
}

// The pieces of [0, length] outside merged intervals, each longer than 1e-9.
inline std::vector<Interval> complement_intervals(const std::vector<Interval>& merged, double length) {
    std::vector<Interval> out;
    double cursor = 0.0;
    for (const Interval& iv : merged) {
        if (iv.first - cursor > 1e-9) out.push_back({cursor, iv.first});
        cursor = std::max(cursor, iv.second);
    }
    if (length - cursor > 1e-9) out.push_back({cursor, length});
    return out;
}

}  // namespace core::surface::detail
