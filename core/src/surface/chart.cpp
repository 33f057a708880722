// Regions of a sphere meshed through an azimuthal-equidistant chart: boundary loops flattened
// around an axis, interior samples on a square grid, constrained Delaunay triangulation, and
// the result lifted back onto the sphere.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>
#include <numbers>
#include <string>

#include "core/cell_grid.hpp"
#include "core/surface/analytic.hpp"
#include "numeric.hpp"
#include "region.hpp"

namespace core::surface {

using namespace detail;

namespace {

struct Chart {
    Vec3 a{}, t1{}, t2{};

    explicit Chart(const Vec3& axis) : a(axis) {
        Vec3 e;
        if (std::fabs(a[0]) <= std::fabs(a[1]) && std::fabs(a[0]) <= std::fabs(a[2])) e = {1, 0, 0};
        else if (std::fabs(a[1]) <= std::fabs(a[2])) e = {0, 1, 0};
        else e = {0, 0, 1};
        t1 = cross(a, e);
        const double l1 = norm(t1);
        t1 = l1 < 1e-6 ? Vec3{1, 0, 0} : scale(t1, 1.0 / l1);
        t2 = cross(a, t1);
        const double l2 = norm(t2);
        t2 = l2 < 1e-6 ? Vec3{0, 1, 0} : scale(t2, 1.0 / l2);
    }

    Point2 project(const Vec3& d, double cos_theta) const {
        const double theta = std::acos(cos_theta);
        const double u = dot(d, t1), v = dot(d, t2);
        const double rho = std::sqrt(u * u + v * v);
        if (rho >= 1e-12) return {theta * u / rho, theta * v / rho};
        return {theta, 0.0};
    }

    Vec3 lift(const Point2& p) const {
        const double r = std::sqrt(p[0] * p[0] + p[1] * p[1]);
        if (r < 1e-12) return a;
        const double c = std::cos(r), s = std::sin(r);
        return {c * a[0] + s * (p[0] / r * t1[0] + p[1] / r * t2[0]),
                c * a[1] + s * (p[0] / r * t1[1] + p[1] / r * t2[1]),
                c * a[2] + s * (p[0] / r * t1[2] + p[1] / r * t2[2])};
    }
};

double segment_dist2(const Point2& p, const Point2& s0, const Point2& s1) {
    const double dx = s1[0] - s0[0], dy = s1[1] - s0[1];
    const double len2 = dx * dx + dy * dy;
    double t = 0.0;
    if (len2 > 0.0) t = std::clamp(((p[0] - s0[0]) * dx + (p[1] - s0[1]) * dy) / len2, 0.0, 1.0);
    const double ex = s0[0] + t * dx - p[0], ey = s0[1] + t * dy - p[1];
    return ex * ex + ey * ey;
}

Expected<Vec3> direction(const Vec3& p, const Vec3& centre, const char* message) {
    const Vec3 d = sub(p, centre);
    const double l = norm(d);
    if (l < 1e-6) return geometry_error(message);
    return scale(d, 1.0 / l);
}

// Below this cosine from the axis a central projection stretches too far to be of use.
constexpr double kCentralMinCos = 1e-3;

// `central`: triangulate in the central (gnomonic) projection instead, where every chord of the
// boundary is a straight segment, so a loop that is simple on the sphere stays simple in the plane
// however long its chords; samples still come from the equidistant grid.
Expected<SurfaceMesh> fill_chart(const Vec3& centre, const std::vector<std::vector<Vec3>>& loops, double radius,
                                 double spacing, const Vec3& axis, bool central = false) {
    const Chart chart(axis);
    SurfaceMesh patch;
    std::vector<Point2> points;
    std::vector<std::vector<std::size_t>> index_loops;
    std::vector<std::vector<Point2>> polygons, central_polygons;
    auto to_central = [&](const Vec3& d, double c) { return Point2{dot(d, chart.t1) / c, dot(d, chart.t2) / c}; };
    double lo_x = std::numeric_limits<double>::infinity(), lo_y = lo_x, hi_x = -lo_x, hi_y = -lo_x;
    for (const auto& loop : loops) {
        index_loops.emplace_back();
        polygons.emplace_back();
        central_polygons.emplace_back();
        for (const Vec3& p : loop) {
            Expected<Vec3> d = direction(p, centre, "boundary point at centre");
            if (!d.ok()) return d.error();
            const double c = dot(chart.a, d.value());
            if (c <= -0.999999)
                return geometry_error("region reaches the projection antipode \u2014 single chart degenerate");
            const Point2 q = chart.project(d.value(), std::min(c, 1.0));
            if (!std::isfinite(q[0]) || !std::isfinite(q[1])) return geometry_error("non-finite projection");
            index_loops.back().push_back(points.size());
            if (central) {
                if (!(c > kCentralMinCos)) return geometry_error("region too wide for a central chart");
                central_polygons.back().push_back(to_central(d.value(), c));
                points.push_back(central_polygons.back().back());
            } else {
                points.push_back(q);
            }
            polygons.back().push_back(q);
            patch.vertices.push_back(p);
            lo_x = std::min(lo_x, q[0]);
            lo_y = std::min(lo_y, q[1]);
            hi_x = std::max(hi_x, q[0]);
            hi_y = std::max(hi_y, q[1]);
        }
    }
    // Interior samples. Both tests run against every boundary edge in principle; rows of edge
    // crossings (for the even-odd count) and buckets of nearby edges (for the distance test)
    // give the same answers while touching only the edges that can matter.
    const double min_d2 = (spacing / 2.0) * (spacing / 2.0);
    // Counted in floating point first: a spacing too small for the span would otherwise
    // never advance the sample.
    if (((hi_x - lo_x) / spacing + 1.0) * ((hi_y - lo_y) / spacing + 1.0) > 4.0e7)
        return MeshError{MeshError::Kind::TooLarge, "sampling too fine: lower n_theta or n_phi, or raise grid"};
    std::vector<double> xs, ys;
    for (double x = lo_x; x <= hi_x; x += spacing) xs.push_back(x);
    for (double y = lo_y; y <= hi_y; y += spacing) ys.push_back(y);
    if (double(xs.size()) * double(ys.size()) > 2.0e7)
        return MeshError{MeshError::Kind::TooLarge, "sampling too fine: lower n_theta or n_phi, or raise grid"};
    struct Edge {
        Point2 a, b;
    };
    std::vector<Edge> edges;
    std::vector<std::pair<std::size_t, double>> row_hits;
    for (const auto& poly : polygons) {
        const std::size_t n = poly.size();
        for (std::size_t j = 0, prev = n - 1; j < n; prev = j++) {
            const Point2& pj = poly[j];
            const Point2& pp = poly[prev];
            edges.push_back({poly[prev], pj});
            const double y_lo = std::min(pj[1], pp[1]), y_hi = std::max(pj[1], pp[1]);
            for (auto it = std::lower_bound(ys.begin(), ys.end(), y_lo); it != ys.end() && *it < y_hi; ++it) {
                const double y = *it;
                if ((pj[1] > y) == (pp[1] > y)) continue;
                row_hits.push_back({std::size_t(it - ys.begin()), pj[0] + (y - pj[1]) * (pp[0] - pj[0]) / (pp[1] - pj[1])});
            }
        }
    }
    Grouped<double> crossings;
    crossings.build(row_hits, ys.size());
    for (std::size_t row = 0; row < ys.size(); ++row)
        std::sort(crossings.items.begin() + std::ptrdiff_t(crossings.start[row]),
                  crossings.items.begin() + std::ptrdiff_t(crossings.start[row + 1]));
    const double bucket = spacing;
    const std::size_t bx = xs.size() + 1, by = ys.size() + 1;
    auto bucket_of = [&](double v, double lo, std::size_t n) {
        return core::detail::saturating_cell_index(std::floor((v - lo) / bucket), n - 1);
    };
    std::vector<std::pair<std::size_t, std::uint32_t>> bucket_hits;
    const double half = spacing / 2.0;
    for (std::size_t e = 0; e < edges.size(); ++e) {
        const Edge& ed = edges[e];
        const std::size_t x0 = bucket_of(std::min(ed.a[0], ed.b[0]) - half, lo_x, bx);
        const std::size_t x1 = bucket_of(std::max(ed.a[0], ed.b[0]) + half, lo_x, bx);
        const std::size_t y0 = bucket_of(std::min(ed.a[1], ed.b[1]) - half, lo_y, by);
        const std::size_t y1 = bucket_of(std::max(ed.a[1], ed.b[1]) + half, lo_y, by);
        for (std::size_t i = x0; i <= x1; ++i)
            for (std::size_t j = y0; j <= y1; ++j) bucket_hits.push_back({i + bx * j, static_cast<std::uint32_t>(e)});
    }
    Grouped<std::uint32_t> near;
    near.build(bucket_hits, bx * by);
    const PolygonSlabs central_region(central_polygons);
    for (double x : xs)
        for (std::size_t row = 0; row < ys.size(); ++row) {
            const double y = ys[row];
            Point2 at{x, y};
            if (central) {
                const Vec3 d = chart.lift({x, y});
                const double c = dot(d, chart.a);
                if (!(c > kCentralMinCos)) continue;
                at = to_central(d, c);
                if (!central_region.inside(at[0], at[1])) continue;
            } else {
                const double* row_end = crossings.end(row);
                const std::size_t beyond = std::size_t(row_end - std::upper_bound(crossings.begin(row), row_end, x));
                if (beyond % 2 == 0) continue;
            }
            bool clear = true;
            const std::size_t cell = bucket_of(x, lo_x, bx) + bx * bucket_of(y, lo_y, by);
            for (const std::uint32_t* e = near.begin(cell); e != near.end(cell); ++e)
                if (segment_dist2({x, y}, edges[*e].a, edges[*e].b) < min_d2) {
                    clear = false;
                    break;
                }
            if (!clear) continue;
            points.push_back(at);
            patch.vertices.push_back(add(centre, scale(chart.lift({x, y}), radius)));
        }
    if (points.size() >= std::numeric_limits<std::uint32_t>::max())
        return MeshError{MeshError::Kind::TooLarge, "chart needs more vertices than 32-bit indices can address"};
    if (Status s = triangulate_region_into(points, index_loops, polygons, central, patch.triangles)) return *s;
    return patch;
}

// The first direction of least dot product with c. Four interleaved running minima break the
// chain of dependent comparisons; each keeps its first index, so merging them by value and then
// by index picks the same direction as one pass in order.
std::size_t farthest(const Vec3& c, const std::vector<Vec3>& dirs) {
    constexpr std::size_t kLanes = 4;
    double low[kLanes];
    std::size_t at[kLanes];
    const std::size_t n = dirs.size();
    // A pass in order that starts from an undefined value never moves off it.
    if (std::isnan(dot(c, dirs[0]))) return 0;
    for (std::size_t l = 0; l < kLanes; ++l) {
        low[l] = std::numeric_limits<double>::infinity();
        at[l] = n;
    }
    std::size_t m = 0;
    for (; m + kLanes <= n; m += kLanes)
        for (std::size_t l = 0; l < kLanes; ++l) {
            const double v = dot(c, dirs[m + l]);
            if (v < low[l]) {
                low[l] = v;
                at[l] = m + l;
            }
        }
    for (; m < n; ++m) {
        const double v = dot(c, dirs[m]);
        if (v < low[m % kLanes]) {
            low[m % kLanes] = v;
            at[m % kLanes] = m;
        }
    }
    std::size_t best = 0;
    for (std::size_t l = 1; l < kLanes; ++l)
        if (low[l] < low[best] || (low[l] == low[best] && at[l] < at[best])) best = l;
    return at[best] < n ? at[best] : 0;  // all infinite: the first, as a pass in order keeps it
}

double half_angle(const Vec3& x, const std::vector<Vec3>& dirs) {
    double h = 0.0;
    for (const Vec3& d : dirs) h = std::max(h, std::acos(std::clamp(dot(x, d), -1.0, 1.0)));
    return h;
}

// Why no chart worked: crossings and the closest approach of non-adjacent boundary segments.
void print_crossing_diagnostics(const Vec3& centre, const std::vector<std::vector<Vec3>>& loops, double radius,
                                const Vec3& axis, double half) {
    const Chart chart(axis);
    struct Seg {
        Point2 a, b;
        std::size_t loop, index, size;
    };
    std::vector<Seg> segs;
    std::string sizes = "[";
    for (std::size_t l = 0; l < loops.size(); ++l) {
        sizes += (l ? ", " : "") + std::to_string(loops[l].size());
        std::vector<Point2> pts;
        for (const Vec3& p : loops[l]) {
            Expected<Vec3> d = direction(p, centre, "boundary at centre");
            if (!d.ok()) return;
            pts.push_back(chart.project(d.value(), std::clamp(dot(chart.a, d.value()), -1.0, 1.0)));
        }
        for (std::size_t k = 0; k < pts.size(); ++k) segs.push_back({pts[k], pts[(k + 1) % pts.size()], l, k, pts.size()});
    }
    sizes += "]";
    auto side = [](const Point2& a, const Point2& b, const Point2& p) {
        return (b[0] - a[0]) * (p[1] - a[1]) - (b[1] - a[1]) * (p[0] - a[0]) > 0.0;
    };
    std::size_t crossings = 0;
    double gap = std::numeric_limits<double>::infinity();
    for (std::size_t x = 0; x < segs.size(); ++x)
        for (std::size_t y = x + 1; y < segs.size(); ++y) {
            const Seg &s = segs[x], &t = segs[y];
            if (s.loop == t.loop && ((s.index + 1) % s.size == t.index || (t.index + 1) % t.size == s.index)) continue;
            const bool cross = side(s.a, s.b, t.a) != side(s.a, s.b, t.b) && side(t.a, t.b, s.a) != side(t.a, t.b, s.b);
            if (cross) {
                ++crossings;
                gap = 0.0;
                continue;
            }
            gap = std::min({gap, std::sqrt(segment_dist2(s.a, t.a, t.b)), std::sqrt(segment_dist2(s.b, t.a, t.b)),
                            std::sqrt(segment_dist2(t.a, s.a, s.b)), std::sqrt(segment_dist2(t.b, s.a, s.b))});
        }
    char gap_text[64];
    if (std::isinf(gap)) std::snprintf(gap_text, sizeof gap_text, "inf");
    else std::snprintf(gap_text, sizeof gap_text, "%.4f", gap);
    std::fprintf(stderr,
                 "[SES_CROSS] r=%.2f loops=%zu sizes=%s region_halfextent=%.1fdeg crossings=%zu min_nonadj_gap=%s "
                 "(chart units ~ angular radians)\n",
                 radius, loops.size(), sizes.c_str(), half * 57.29577951308232, crossings, gap_text);
}

}  // namespace

Expected<SurfaceMesh> fill_spherical_region(const Vec3& centre, const std::vector<std::vector<Vec3>>& loops,
                                            const Vec3& interior_dir, double radius, double spacing, bool central) {
    std::vector<Vec3> dirs;
    for (const auto& loop : loops)
        for (const Vec3& p : loop) {
            Expected<Vec3> d = direction(p, centre, "boundary point at centre");
            if (!d.ok()) return d.error();
            dirs.push_back(d.value());
        }
    if (dirs.empty()) return geometry_error("no boundary points to fill");
    const double ln = norm(interior_dir);
    if (ln < 1e-6) return geometry_error("interior_dir nonzero");
    const Vec3 n = scale(interior_dir, 1.0 / ln);

    Vec3 c = n;
    for (int k = 0; k < 256; ++k) {
        const std::size_t far = farthest(c, dirs);
        const Vec3 next = add(c, scale(sub(dirs[far], c), 1.0 / double(k + 2)));
        const double l = norm(next);
        if (l >= 1e-6) c = scale(next, 1.0 / l);
    }
    const double half_c = half_angle(c, dirs);
    const double half_n = half_angle(n, dirs);
    // A cone axis on the far side from the interior direction centres the chart on the
    // complement (a region larger than a hemisphere has its smallest enclosing cone around the
    // part it leaves out), so the interior direction is kept as the axis then.
    const bool use_n = dot(c, n) <= 0.0 || !(half_n > half_c);
    const Vec3 axis = use_n ? n : c;

    Expected<SurfaceMesh> first = fill_chart(centre, loops, radius, spacing, axis);
    if (first.ok() || first.error().message.find("crosses an existing constraint") == std::string::npos) return first;

    const Chart chart(axis);
    constexpr double kTilts[4] = {0.06, 0.13, 0.22, 0.35};
    constexpr double kDirs[8][2] = {{1, 0}, {-1, 0}, {0, 1}, {0, -1}, {0.7, 0.7}, {-0.7, 0.7}, {0.7, -0.7}, {-0.7, -0.7}};
    for (double tau : kTilts)
        for (const auto& pq : kDirs) {
            const Vec3 v = add(axis, add(scale(chart.t1, pq[0] * tau), scale(chart.t2, pq[1] * tau)));
            const double lv = norm(v);
            if (lv < 1e-6) continue;
            const Vec3 cand = scale(v, 1.0 / lv);
            if (!(dot(cand, n) > 0.0)) continue;
            Expected<SurfaceMesh> tilted = fill_chart(centre, loops, radius, spacing, cand);
            if (tilted.ok()) return tilted;
        }
    // Long chords bow in the equidistant chart and may cross a neighbour there without touching
    // it on the sphere; the central chart keeps them straight.
    if (central) {
        Expected<SurfaceMesh> straight = fill_chart(centre, loops, radius, spacing, axis, true);
        if (straight.ok()) return straight;
    }
    // Loops that each run clockwise (seen from outside) around their own small side bound
    // separate pieces: the region lies to the right of every loop, so none of them is a hole.
    // Pieces far apart need not fit one chart; each gets its own.
    if (loops.size() >= 2) {
        std::vector<Vec3> sides;
        for (const auto& loop : loops) {
            Vec3 m{0, 0, 0};
            std::vector<Vec3> ds;
            for (const Vec3& p : loop) {
                ds.push_back(direction(p, centre, "boundary point at centre").value());
                m = add(m, ds.back());
            }
            const double lm = norm(m);
            if (lm < 1e-6) break;
            m = scale(m, 1.0 / lm);
            double turn = 0.0;
            for (std::size_t k = 0; k < ds.size(); ++k) turn += dot(cross(ds[k], ds[(k + 1) % ds.size()]), m);
            if (!(turn < 0.0) || half_angle(m, ds) >= std::numbers::pi / 2.0) break;
            sides.push_back(m);
        }
        if (sides.size() == loops.size()) {
            SurfaceMesh pieces;
            bool ok = true;
            for (std::size_t l = 0; l < loops.size() && ok; ++l) {
                Expected<SurfaceMesh> piece = fill_spherical_region(centre, {loops[l]}, sides[l], radius, spacing, central);
                if (piece.ok()) append_mesh(pieces, piece.value());
                ok = piece.ok();
            }
            if (ok) return pieces;
        }
    }
    if (env_set("SES_DEBUG_CROSS"))
        print_crossing_diagnostics(centre, loops, radius, axis, use_n ? half_n : half_c);
    return first;
}

}  // namespace core::surface
