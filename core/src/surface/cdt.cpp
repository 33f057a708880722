// Constrained Delaunay triangulation of a planar region bounded by loops. The only file that
// includes CGAL: exact predicates, points inserted one by one in index order, and constraints
// that would need constructed intersection points refused instead of split.
#include <CGAL/Constrained_Delaunay_triangulation_2.h>
#include <CGAL/Constrained_triangulation_face_base_2.h>
#include <CGAL/Exact_predicates_inexact_constructions_kernel.h>
#include <CGAL/Triangulation_vertex_base_with_info_2.h>

#include <cmath>
#include <map>
#include <string>
#include <vector>

#include "core/surface/analytic.hpp"
#include "region.hpp"

namespace core::surface {

namespace {

using K = CGAL::Exact_predicates_inexact_constructions_kernel;

// The interior samples share their x and y values by rows and columns, so every four of them
// on a grid square are the corners of an axis-parallel rectangle: exactly cocircular, which the
// kernel finds only after its filters fail and it evaluates exactly. The corners are recognised
// from their coordinates and given that answer at once; every other case goes to the kernel.
struct Traits : K {
    struct Side_of_oriented_circle_2 {
        using result_type = CGAL::Oriented_side;
        CGAL::Oriented_side operator()(const Point_2& p, const Point_2& q, const Point_2& r,
                                       const Point_2& t) const {
            if (rectangle_corners(p, q, r, t)) return CGAL::ON_ORIENTED_BOUNDARY;
            return K::Side_of_oriented_circle_2()(p, q, r, t);
        }
    };
    Side_of_oriented_circle_2 side_of_oriented_circle_2_object() const { return {}; }

    // Four distinct points whose x values come in two equal pairs and whose y values do too.
    // Two distinct points with the same x differ in y, so they are the four corners.
    static bool rectangle_corners(const Point_2& p, const Point_2& q, const Point_2& r, const Point_2& t) {
        auto paired = [](double a, double b, double c, double d) {
            if (a == b) return a != c && c == d;
            if (a == c) return a != b && b == d;
            return a == d && a != b && b == c;
        };
        return paired(p.x(), q.x(), r.x(), t.x()) && paired(p.y(), q.y(), r.y(), t.y());
    }
};

using Vb = CGAL::Triangulation_vertex_base_with_info_2<std::size_t, Traits>;
using Fb = CGAL::Constrained_triangulation_face_base_2<Traits>;
using Tds = CGAL::Triangulation_data_structure_2<Vb, Fb>;
using CDT =
    CGAL::Constrained_Delaunay_triangulation_2<Traits, Tds, CGAL::No_constraint_intersection_requiring_constructions_tag>;

// Point insertion while no constraint exists yet: the triangulation's own insertion and Delaunay
// flips in the same order, on the same faces, minus the upkeep of constraint flags, all of which
// are still unset (they are only copied and cleared around each split and flip).
class PointInserter {
public:
    explicit PointInserter(CDT& cdt) : cdt_(cdt) {}

    CDT::Vertex_handle insert(const CDT::Point& p, CDT::Locate_type lt, CDT::Face_handle loc, int li) {
        const CDT::Vertex_handle va = cdt_.CDT::Triangulation::insert(p, lt, loc, li);
        flip_around(va);
        return va;
    }

private:
    using Face_handle = CDT::Face_handle;
    using Edge = CDT::Edge;

    void flip_around(CDT::Vertex_handle va) {
        if (cdt_.dimension() <= 1) return;
        Face_handle f = va->face();
        Face_handle next;
        const Face_handle start(f);
        do {
            const int i = f->index(va);
            next = f->neighbor(CDT::ccw(i));
            propagating_flip(f, i, 0);
            f = next;
        } while (next != start);
    }

    void propagating_flip(Face_handle f, int i, int depth) {
        if (!cdt_.is_flipable(f, i)) return;
        if (depth == 100) {
            non_recursive_propagating_flip(f, i);
            return;
        }
        Face_handle ni = f->neighbor(i);
        cdt_.tds().flip(f, i);
        propagating_flip(f, i, depth + 1);
        i = ni->index(f->vertex(i));
        propagating_flip(ni, i, depth + 1);
    }

    void non_recursive_propagating_flip(Face_handle f, int i) {
        std::vector<Edge> edges;
        const CDT::Vertex_handle vp = f->vertex(i);
        edges.push_back(Edge(f, i));
        while (!edges.empty()) {
            const Edge& e = edges.back();
            f = e.first;
            i = e.second;
            const Face_handle ni = f->neighbor(i);
            cdt_.tds().flip(f, i);
            if (!cdt_.is_flipable(f, i)) edges.pop_back();
            i = ni->index(vp);
            if (cdt_.is_flipable(ni, i)) edges.push_back(Edge(ni, i));
        }
    }

    CDT& cdt_;
};

}  // namespace
}  // namespace core::surface

// Point location keeps its inexact first walk, as with the kernel itself.
template <>
struct CGAL::Triangulation_structural_filtering_traits<core::surface::Traits> {
    using Use_structural_filtering_tag = CGAL::Tag_true;
};

namespace core::surface {

namespace {

// triangulate_region with the triangles appended to `out` as triples of the index type of Tri.
template <class Tri>
Status triangulate(const std::vector<Point2>& points, const std::vector<std::vector<std::size_t>>& loops,
                   const std::vector<std::vector<Point2>>& polygons, bool by_crossings, std::vector<Tri>& out) {
    for (const Point2& p : points)
        if (!std::isfinite(p[0]) || !std::isfinite(p[1])) return geometry_error("non-finite point");
    for (const auto& loop : loops) {
        if (loop.size() < 3) return geometry_error("boundary loop has < 3 vertices");
        for (std::size_t e : loop)
            if (e >= points.size()) return geometry_error("loop index " + std::to_string(e) + " out of range");
        for (std::size_t i = 0; i < loop.size(); ++i)
            if (loop[i] == loop[(i + 1) % loop.size()]) return geometry_error("loop has a repeated consecutive vertex");
    }
    try {
        CDT cdt;
        std::vector<CDT::Vertex_handle> vertex(points.size());
        CDT::Face_handle hint;
        PointInserter inserter(cdt);
        for (std::size_t i = 0; i < points.size(); ++i) {
            const K::Point_2 p(points[i][0], points[i][1]);
            // Consecutive points lie close together, so the walk starts at the last one. Only a
            // point strictly inside a face is kept from that walk: that face is the same from any
            // start, while a point on an edge may end the walk on either side of it, and the side
            // decides how the faces are split. Those take the walk from the default start.
            CDT::Locate_type lt;
            int li = 0;
            CDT::Face_handle loc = cdt.locate(p, lt, li, hint);
            if (lt != CDT::FACE) loc = cdt.locate(p, lt, li);
            const std::size_t before = cdt.number_of_vertices();
            vertex[i] = inserter.insert(p, lt, loc, li);
            if (cdt.number_of_vertices() > before) vertex[i]->info() = i;
            hint = vertex[i]->face();
        }
        if (cdt.number_of_vertices() < points.size())
            return geometry_error("duplicate/near-coincident points merged (" + std::to_string(cdt.number_of_vertices()) +
                                  " vertices for " + std::to_string(points.size()) +
                                  " points) \u2014 would alias boundary vertices");
        for (const auto& loop : loops)
            for (std::size_t i = 0; i < loop.size(); ++i) {
                const std::size_t a = loop[i], b = loop[(i + 1) % loop.size()];
                auto edge = [&] { return "boundary edge " + std::to_string(a) + "->" + std::to_string(b); };
                try {
                    cdt.insert_constraint(vertex[a], vertex[b]);
                } catch (const CDT::Intersection_of_constraints_exception&) {
                    return geometry_error(edge() + " crosses an existing constraint");
                }
                CDT::Face_handle fh;
                int idx = 0;
                if (!cdt.is_edge(vertex[a], vertex[b], fh, idx) || !fh->is_constrained(idx))
                    return geometry_error(edge() + " was split (a vertex lies on it)");
            }
        if (loops.empty()) return std::nullopt;
        // A face's parity of boundary crossings from the outside, found by flooding across
        // unconstrained edges: unlike a centroid test, it cannot misjudge a sliver along a
        // boundary whose points are (nearly) collinear.
        std::map<CDT::Face_handle, int> level;
        if (by_crossings) {
            std::vector<CDT::Face_handle> next{cdt.infinite_face()}, stack;
            for (int l = 0; !next.empty(); ++l) {
                std::vector<CDT::Face_handle> beyond;
                for (CDT::Face_handle seed : next) {
                    if (!level.emplace(seed, l).second) continue;
                    stack.push_back(seed);
                    while (!stack.empty()) {
                        const CDT::Face_handle f = stack.back();
                        stack.pop_back();
                        for (int i = 0; i < 3; ++i) {
                            const CDT::Face_handle n = f->neighbor(i);
                            if (level.count(n)) continue;
                            if (f->is_constrained(i)) {
                                beyond.push_back(n);
                            } else {
                                level.emplace(n, l);
                                stack.push_back(n);
                            }
                        }
                    }
                }
                next = std::move(beyond);
            }
        }
        static const std::vector<std::vector<Point2>> kNone;
        const detail::PolygonSlabs region(by_crossings ? kNone : polygons);
        // The faces kept are listed first, so the output grows once to its final size.
        std::vector<CDT::Face_handle> kept;
        kept.reserve(cdt.number_of_faces());
        for (auto f = cdt.finite_faces_begin(); f != cdt.finite_faces_end(); ++f) {
            if (by_crossings) {
                const auto it = level.find(f);
                if (it == level.end() || it->second % 2 == 0) continue;
            } else {
                const K::Point_2& p0 = f->vertex(0)->point();
                const K::Point_2& p1 = f->vertex(1)->point();
                const K::Point_2& p2 = f->vertex(2)->point();
                const double cx = (p0.x() + p1.x() + p2.x()) / 3.0, cy = (p0.y() + p1.y() + p2.y()) / 3.0;
                if (!region.inside(cx, cy)) continue;
            }
            kept.push_back(f);
        }
        out.reserve(out.size() + kept.size());
        for (const CDT::Face_handle f : kept) {
            Tri tri;
            for (int m = 0; m < 3; ++m) {
                const std::size_t info = f->vertex(m)->info();
                if (info >= points.size() || vertex[info] != f->vertex(m))
                    return geometry_error("in-domain triangle references an unknown (Steiner) vertex");
                tri[m] = static_cast<typename Tri::value_type>(info);
            }
            out.push_back(tri);
        }
        return std::nullopt;
    } catch (const std::bad_alloc&) {
        throw;
    } catch (const std::exception& e) {
        return geometry_error(std::string("triangulation refused the input: ") + e.what());
    }
}

}  // namespace

Expected<std::vector<std::array<std::size_t, 3>>> triangulate_region(
    const std::vector<Point2>& points, const std::vector<std::vector<std::size_t>>& loops,
    const std::vector<std::vector<Point2>>& polygons, bool by_crossings) {
    std::vector<std::array<std::size_t, 3>> out;
    if (Status s = triangulate(points, loops, polygons, by_crossings, out)) return *s;
    return out;
}

Status detail::triangulate_region_into(const std::vector<Point2>& points,
                                       const std::vector<std::vector<std::size_t>>& loops,
                                       const std::vector<std::vector<Point2>>& polygons, bool by_crossings,
                                       std::vector<Triangle>& out) {
    return triangulate(points, loops, polygons, by_crossings, out);
}

}  // namespace core::surface
