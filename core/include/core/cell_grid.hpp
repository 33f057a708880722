// Points sorted into cubic cells so that pairs closer than the cell edge are found without
// testing every pair. Memory and build time are linear in the number of points.
#pragma once

#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace core::detail {

// Float to cell index without the undefined cast: NaN and values below 0 give 0, values at or
// above `last` (infinities included) give `last`; otherwise truncation toward zero.
inline std::size_t saturating_cell_index(double v, std::size_t last) {
    if (!(v > 0.0)) return 0;
    if (v >= static_cast<double>(last)) return last;
    return static_cast<std::size_t>(v);
}

class CellGrid {
public:
    using Point = std::array<double, 3>;

    // `edge` must be positive and finite; points that are not finite are left out (they
    // cannot be within any finite distance of another point).
    CellGrid(double edge) : inv_edge_(1.0 / edge) {}

    void add(const Point& p, std::uint64_t index) {
        Cell c;
        if (!cell_of(p, c)) return;
        entries_.push_back({c, index});
    }

    void finish() {
        std::sort(entries_.begin(), entries_.end(), [](const Entry& a, const Entry& b) {
            if (a.cell != b.cell) return a.cell < b.cell;
            return a.index < b.index;
        });
    }

    bool empty() const { return entries_.empty(); }

    // Calls f(index) once for every point in the 27 cells around p (in no particular order).
    template <class F>
    void for_near(const Point& p, F&& f) const {
        Cell c;
        if (entries_.empty() || !cell_of(p, c)) return;
        for (std::int64_t dx = -1; dx <= 1; ++dx) {
            for (std::int64_t dy = -1; dy <= 1; ++dy) {
                // The three cells along z are contiguous in the sort order.
                Cell lo{c.x + dx, c.y + dy, c.z - 1};
                Cell hi{c.x + dx, c.y + dy, c.z + 1};
                auto it = std::lower_bound(
                    entries_.begin(), entries_.end(), lo,
                    [](const Entry& e, const Cell& key) { return e.cell < key; });
                for (; it != entries_.end() && !(hi < it->cell); ++it) f(it->index);
            }
        }
    }

private:
    struct Cell {
        std::int64_t x, y, z;
        bool operator<(const Cell& o) const {
            if (x != o.x) return x < o.x;
            if (y != o.y) return y < o.y;
            return z < o.z;
        }
        bool operator!=(const Cell& o) const { return x != o.x || y != o.y || z != o.z; }
    };
    struct Entry {
        Cell cell;
        std::uint64_t index;
    };

    // Far-out cells are clamped: that only merges cells, which adds candidates but never
    // loses a neighbour.
    static std::int64_t clamp_cell(double v) {
        constexpr double kLimit = 1099511627776.0;  // 2^40
        v = std::floor(v);
        if (v > kLimit) v = kLimit;
        if (v < -kLimit) v = -kLimit;
        return static_cast<std::int64_t>(v);
    }

    bool cell_of(const Point& p, Cell& c) const {
        if (!std::isfinite(p[0]) || !std::isfinite(p[1]) || !std::isfinite(p[2])) return false;
        c = {clamp_cell(p[0] * inv_edge_), clamp_cell(p[1] * inv_edge_),
             clamp_cell(p[2] * inv_edge_)};
        return true;
    }

    double inv_edge_;
    std::vector<Entry> entries_;
};

}  // namespace core::detail
