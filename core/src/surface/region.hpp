// Even-odd inside test of a planar point against a set of closed polygons.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <utility>
#include <vector>

#include "core/cell_grid.hpp"
#include "core/surface/analytic.hpp"

namespace core::surface::detail {

// Values grouped by a key in [0, keys): key k holds items[start[k]] up to items[start[k + 1]],
// in the order they were added. One flat array instead of a list per key.
template <class V>
struct Grouped {
    std::vector<std::size_t> start;
    std::vector<V> items;

    void build(const std::vector<std::pair<std::size_t, V>>& pairs, std::size_t keys) {
        start.assign(keys + 1, 0);
        for (const auto& p : pairs) ++start[p.first + 1];
        for (std::size_t k = 0; k < keys; ++k) start[k + 1] += start[k];
        items.resize(pairs.size());
        for (const auto& p : pairs) items[start[p.first]++] = p.second;
        for (std::size_t k = keys; k > 0; --k) start[k] = start[k - 1];
        start[0] = 0;
    }
    const V* begin(std::size_t k) const { return items.data() + start[k]; }
    const V* end(std::size_t k) const { return items.data() + start[k + 1]; }
};

// triangulate_region with the triangles appended to `out` (points fewer than 2^32).
Status triangulate_region_into(const std::vector<Point2>& points, const std::vector<std::vector<std::size_t>>& loops,
                               const std::vector<std::vector<Point2>>& polygons, bool by_crossings,
                               std::vector<Triangle>& out);

inline bool inside_polygons(const std::vector<std::vector<Point2>>& polygons, double x, double y) {
    bool inside = false;
    for (const auto& poly : polygons) {
        const std::size_t n = poly.size();
        if (n == 0) continue;
        for (std::size_t j = 0, prev = n - 1; j < n; prev = j++) {
            const Point2& pj = poly[j];
            const Point2& pp = poly[prev];
            if ((pj[1] > y) != (pp[1] > y) && x < pj[0] + (y - pj[1]) * (pp[0] - pj[0]) / (pp[1] - pj[1]))
                inside = !inside;
        }
    }
    return inside;
}

// The same even-odd test for many points: edges are binned by the horizontal slabs their y
// range spans, so a query tests only the edges of its slab. An edge outside the slab cannot
// satisfy the crossing condition, so the answers equal inside_polygons exactly.
class PolygonSlabs {
public:
    explicit PolygonSlabs(const std::vector<std::vector<Point2>>& polygons) {
        for (const auto& poly : polygons)
            for (std::size_t j = 0, prev = poly.empty() ? 0 : poly.size() - 1; j < poly.size(); prev = j++)
                edges_.push_back({poly[j], poly[prev]});
        if (edges_.empty()) return;
        lo_ = hi_ = edges_[0].a[1];
        for (const Edge& e : edges_) {
            lo_ = std::min({lo_, e.a[1], e.b[1]});
            hi_ = std::max({hi_, e.a[1], e.b[1]});
        }
        n_ = std::max<std::size_t>(1, std::min<std::size_t>(edges_.size(), 4096));
        width_ = (hi_ - lo_) / double(n_);
        if (!(width_ > 0.0) || !std::isfinite(width_)) n_ = 1;
        inv_width_ = 1.0 / width_;
        std::vector<std::pair<std::size_t, std::uint32_t>> pairs;
        pairs.reserve(edges_.size() * 2);
        for (std::size_t e = 0; e < edges_.size(); ++e) {
            const double y0 = std::min(edges_[e].a[1], edges_[e].b[1]), y1 = std::max(edges_[e].a[1], edges_[e].b[1]);
            for (std::size_t k = slab(y0); k <= slab(y1); ++k) pairs.push_back({k, static_cast<std::uint32_t>(e)});
        }
        slabs_.build(pairs, n_);
    }

    bool inside(double x, double y) const {
        if (edges_.empty() || !(y >= lo_ && y <= hi_)) return false;
        bool in = false;
        const std::size_t k = slab(y);
        for (const std::uint32_t* it = slabs_.begin(k); it != slabs_.end(k); ++it) {
            const std::uint32_t e = *it;
            const Point2& pj = edges_[e].a;
            const Point2& pp = edges_[e].b;
            if ((pj[1] > y) != (pp[1] > y) && x < pj[0] + (y - pj[1]) * (pp[0] - pj[0]) / (pp[1] - pj[1])) in = !in;
        }
        return in;
    }

private:
    struct Edge {
        Point2 a, b;  // the edge's end j and its start j - 1
    };
    std::size_t slab(double y) const {
        if (n_ == 1) return 0;
        // Any slab map that never decreases with y finds every edge that spans y; this one
        // spares a division and a floor per query.
        return core::detail::saturating_cell_index((y - lo_) * inv_width_, n_ - 1);
    }
    std::vector<Edge> edges_;
    Grouped<std::uint32_t> slabs_;
    double lo_ = 0.0, hi_ = 0.0, width_ = 0.0, inv_width_ = 0.0;
    std::size_t n_ = 1;
};

}  // namespace core::surface::detail
