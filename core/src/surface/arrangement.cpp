// Concave patches: the spherical triangle of a probe touching three atoms, minus the caps cut
// by neighbouring probes, found as an arrangement of cap circles whose exposed arcs are walked
// into loops, sampled in step with the neighbouring patches and meshed through a chart.
#include <algorithm>
#include <cmath>
#include <numbers>

#include "core/surface/analytic.hpp"
#include "intervals.hpp"
#include "numeric.hpp"
#include "probe_hash.hpp"

namespace core::surface {

using namespace detail;

namespace {

constexpr double kTwoPi = 2.0 * std::numbers::pi;

struct Cap {
    Vec3 n{};
    double rho = 0.0;
    int edge = -1;        // 0, 1, 2 for the triangle's edges
    std::size_t face = 0;  // the neighbouring face of a probe cap
    Vec3 u{}, v{};         // circle_frame(n)

    Vec3 point(double theta) const {
        const double cr = std::cos(rho), sr = std::sin(rho), ct = std::cos(theta), st = std::sin(theta);
        return {cr * n[0] + sr * (ct * u[0] + st * v[0]), cr * n[1] + sr * (ct * u[1] + st * v[1]),
                cr * n[2] + sr * (ct * u[2] + st * v[2])};
    }
};

struct Arc {
    std::size_t cap;
    double s, e;
    Vec3 xs, xe;
    std::size_t start_node = 0, end_node = 0;
    double sweep = 0.0;
};

double wrap_positive(double x) {
    double r = std::fmod(x, kTwoPi);
    if (r < 0.0) r += kTwoPi;
    return r;
}

}  // namespace

// Returns n+1 points on `circle`, starting at `start` and stepping toward `end`, never including
// `end` itself: m/(n+1) stays below 1, so the next arc in a loop supplies that point. Angles are
// measured in circle_frame(axis) around the circle's centre.
std::vector<Vec3> sample_circle_arc(const RollCircle& circle, const Vec3& start, const Vec3& end, std::size_t n,
                                    double sweep) {
    auto [u, v] = circle_frame(circle.axis);
    const Vec3 ds = sub(start, circle.centre);
    const double th0 = std::atan2(dot(ds, v), dot(ds, u));
    std::vector<Vec3> out;
    out.reserve(n + 1);
    auto at = [&](double th) {
        const double c = std::cos(th), s = std::sin(th);
        out.push_back({circle.centre[0] + circle.radius * (c * u[0] + s * v[0]),
                       circle.centre[1] + circle.radius * (c * u[1] + s * v[1]),
                       circle.centre[2] + circle.radius * (c * u[2] + s * v[2])});
    };
    // A full sweep ignores both `start` and `end`. It places n+1 evenly spaced points starting at
    // frame angle 0.
    if (std::fabs(sweep - kTwoPi) < 1e-6) {
        for (std::size_t m = 0; m <= n; ++m) at(kTwoPi * double(m) / double(n + 1));
        return out;
    }
    const Vec3 de = sub(end, circle.centre);
    const double th1 = std::atan2(dot(de, v), dot(de, u));
    // L becomes the signed shorter turn from th0 to th1, in (-pi, pi].
    double L = std::fmod(th1 - th0, kTwoPi);
    if (L < 0.0) L += kTwoPi;
    if (L > std::numbers::pi) L -= kTwoPi;
    // A sweep over pi must go the long way round. For example, th1 - th0 = 0.5 with sweep 5.78
    // gives L = 0.5 - 2pi ≈ -5.78.
    if (sweep > std::numbers::pi && std::fabs(L) < std::numbers::pi) L = L >= 0.0 ? L - kTwoPi : L + kTwoPi;
    for (std::size_t m = 0; m <= n; ++m) at(th0 + L * double(m) / double(n + 1));
    return out;
}

// Builds a fresh ProbeHash over all probes on every call and passes empty long-arc chords, so no
// face gets fine sampling and no coarse long arcs are reported.
Expected<SurfaceMesh> spheric_patch(const Vec3& P, const std::array<Vec3, 3>& contacts, const std::vector<Vec3>& probes,
                                    std::size_t f, std::size_t n_phi, double probe, double grid) {
    return detail::spheric_patch_near(P, contacts, probes, ProbeHash(probes, probe), f, n_phi, probe, grid, {});
}

Expected<SurfaceMesh> detail::spheric_patch_near(const Vec3& P, const std::array<Vec3, 3>& contacts,
                                                 const std::vector<Vec3>& probes, const ProbeHash& hash,
                                                 std::size_t f, std::size_t n_phi, double probe, double grid,
                                                 const LongArcChords& chords, std::vector<std::size_t>* coarse_long) {
    // u[m] are unit directions from the probe centre P to each contact. The whole arrangement is
    // worked on the unit sphere around P and scaled by `probe` only when sampled.
    Vec3 u[3];
    for (int m = 0; m < 3; ++m) {
        const Vec3 d = sub(contacts[m], P);
        const double l = norm(d);
        if (l < 1e-6) return geometry_error("contact at probe centre");
        u[m] = scale(d, 1.0 / l);
    }
    std::vector<Cap> caps;
    // Edge e joins directions kEdges[e][0] and kEdges[e][1]. The third direction only says which
    // side of that great circle is inside the triangle.
    constexpr int kEdges[3][3] = {{0, 1, 2}, {1, 2, 0}, {2, 0, 1}};
    for (int e = 0; e < 3; ++e) {
        const Vec3& ua = u[kEdges[e][0]];
        const Vec3& ub = u[kEdges[e][1]];
        const Vec3& uc = u[kEdges[e][2]];
        // The plane through ua and ub gives a great circle. A near-zero cross product means the
        // two contacts are parallel or opposite as seen from P.
        const Vec3 n = cross(ua, ub);
        const double ln = norm(n);
        if (ln < 1e-6) return geometry_error("degenerate spheric triple");
        Vec3 nh = scale(n, 1.0 / ln);
        const double side = dot(nh, uc);
        if (std::fabs(side) < 1e-9) return geometry_error("degenerate spheric triple");
        // The axis is flipped to point away from uc. The cap, the points x with dot(x, n) >
        // cos(rho), is then the hemisphere outside the triangle. A side near zero means the three
        // directions are coplanar.
        if (side > 0.0) nh = scale(nh, -1.0);
        Cap cap;
        cap.n = scale(nh, 1.0 / norm(nh));
        // rho = pi/2 makes cos(rho) = 0, so the cap circle is the great circle itself.
        cap.rho = std::numbers::pi / 2.0;
        cap.edge = e;
        caps.push_back(cap);
    }
    // Neighbouring probes: only faces closer than 2 * probe can cut this patch. Faces that share
    // one probe centre cut it once.
    for (std::size_t g : hash.near(P)) {
        // The search starts at caps.begin() + 3 to skip the three edge caps. Probes whose centres
        // compare exactly equal to one already used add no second cap.
        if (g == f || std::any_of(caps.begin() + 3, caps.end(), [&](const Cap& c) { return probes[c.face] == probes[g]; }))
            continue;
        const Vec3 q = sub(probes[g], P);
        const double d = norm(q);
        // Probes at 2 * probe or farther cannot overlap this probe sphere, and coincident ones
        // give no axis.
        if (d >= 1e-9 && d < 2.0 * probe && d >= 1e-6) {
            Cap cap;
            cap.n = scale(q, 1.0 / d);
            // Two probe spheres of equal radius with centres d apart meet on a circle at d/2 along
            // q, so cos(rho) = d / (2 probe). For example, d = probe gives rho = pi/3.
            cap.rho = std::acos(clamp_unit(d / (2.0 * probe)));
            cap.face = g;
            caps.push_back(cap);
        }
    }
    // point() relies on u and v, so every frame must be set before the arrangement below.
    for (Cap& c : caps) std::tie(c.u, c.v) = circle_frame(c.n);

    std::vector<Arc> arcs;
    std::vector<Arc> full_loops;
    // For each cap circle, the angle spans that lie inside any other cap are collected as
    // `covered`. What is left of [0, 2pi) is the exposed boundary of the patch.
    for (std::size_t ci = 0; ci < caps.size(); ++ci) {
        const Cap& c = caps[ci];
        std::vector<Interval> covered;
        bool swallowed = false;
        for (std::size_t oi = 0; oi < caps.size(); ++oi) {
            if (oi == ci) continue;
            const Cap& o = caps[oi];
            const double delta = std::acos(clamp_unit(dot(c.n, o.n)));
            // Circles whose axes are at least rho_c + rho_o apart have disjoint caps, so o covers
            // nothing of c.
            if (delta >= c.rho + o.rho - 1e-9) continue;
            // Cap c lies wholly inside o, so its entire circle is buried and contributes no arc.
            if (c.rho + delta <= o.rho + 1e-9) {
                swallowed = true;
                break;
            }
            // The circles' planes dot(x, c.n) = cos(rho_c) and dot(x, o.n) = cos(rho_o) meet in
            // the line x0 + t d. The two values of t where that line reaches the unit sphere are
            // the crossing points.
            const Vec3 d = cross(c.n, o.n);
            const double d2 = dot(d, d);
            // Parallel axes mean the circles share an axis and cannot cross.
            if (d2 < 1e-12) continue;
            const Vec3 x0 = scale(add(scale(cross(o.n, d), std::cos(c.rho)), scale(cross(d, c.n), std::cos(o.rho))), 1.0 / d2);
            // The quadratic's leading coefficient is |d|^2, already bounded away from zero above;
            // circles whose axes differ by less than a milliradian still cross and must cut.
            const double qa = d2, qb = 2.0 * dot(x0, d), qc = dot(x0, x0) - 1.0;
            const double disc = qb * qb - 4.0 * qa * qc;
            if (disc < 0.0) continue;
            const double sq = std::sqrt(disc);
            const double r1 = (-qb - sq) / (2.0 * qa), r2 = (sq - qb) / (2.0 * qa);
            // A double root is a tangency. It leaves no covered span.
            if (std::fabs(r1 - r2) < 1e-9) continue;
            Vec3 p[2] = {add(x0, scale(d, std::min(r1, r2))), add(x0, scale(d, std::max(r1, r2)))};
            double phi[2];
            for (int m = 0; m < 2; ++m) {
                const double l = norm(p[m]);
                if (l >= 1e-6) p[m] = scale(p[m], 1.0 / l);
                phi[m] = std::atan2(dot(p[m], c.v), dot(p[m], c.u));
                if (phi[m] < 0.0) phi[m] += kTwoPi;
            }
            const double lo = std::min(phi[0], phi[1]), hi = std::max(phi[0], phi[1]);
            // The midpoint between lo and hi decides which of the two spans lies inside o. When it
            // is outside, the covered part wraps through angle 0 and is stored as two intervals,
            // [hi, 2pi] and [0, lo].
            if (dot(c.point((lo + hi) / 2.0), o.n) > std::cos(o.rho) + 1e-9) {
                covered.push_back({lo, hi});
            } else {
                covered.push_back({hi, kTwoPi});
                covered.push_back({0.0, lo});
            }
        }
        if (swallowed) continue;
        // Zero-length spans from near-tangent crossings are dropped before merging.
        std::erase_if(covered, [](const Interval& iv) { return iv.second - iv.first <= 1e-9; });
        std::vector<Interval> exposed;
        if (covered.empty()) exposed.push_back({0.0, kTwoPi});
        else exposed = complement_intervals(merge_intervals(std::move(covered)), kTwoPi);
        for (const Interval& iv : exposed) {
            Arc arc{ci, iv.first, iv.second, c.point(iv.first), c.point(iv.second)};
            // Only arcs with distinct endpoints join the graph. An uncovered whole circle, whose
            // endpoints coincide, becomes its own loop. Any other arc whose ends coincide is
            // dropped.
            if (norm(sub(arc.xe, arc.xs)) >= 1e-6) arcs.push_back(arc);
            else if (iv.second - iv.first >= kTwoPi - 1e-6) full_loops.push_back(arc);
        }
    }

    std::vector<std::vector<Arc>> loops;
    for (const Arc& a : full_loops) loops.push_back({a});
    if (!arcs.empty()) {
        std::vector<Vec3> nodes;
        // Endpoints within 1e-6 share one node. The search is linear in the node count, and the
        // first match wins.
        auto node_of = [&](const Vec3& x) {
            for (std::size_t m = 0; m < nodes.size(); ++m)
                if (norm(sub(nodes[m], x)) <= 1e-6) return m;
            nodes.push_back(x);
            return nodes.size() - 1;
        };
        for (Arc& a : arcs) a.start_node = node_of(a.xs);
        for (Arc& a : arcs) a.end_node = node_of(a.xe);
        // outgoing[k] lists the arcs that start at node k. The walk picks its continuation from
        // this list.
        std::vector<std::vector<std::size_t>> outgoing(nodes.size());
        for (std::size_t m = 0; m < arcs.size(); ++m) outgoing[arcs[m].start_node].push_back(m);
        std::vector<bool> visited(arcs.size(), false);
        // Each walk follows arcs end to start until it chooses the arc it began from. Every arc
        // must end up in exactly one loop.
        for (std::size_t first = 0; first < arcs.size(); ++first) {
            if (visited[first]) continue;
            std::vector<Arc> loop;
            std::size_t cur = first;
            while (true) {
                // Reaching an already visited arc other than `first` means the walk entered a
                // cycle that does not pass through `first`.
                if (visited[cur]) return geometry_error("arrangement walk revisited an arc \u2014 non-manifold");
                visited[cur] = true;
                loop.push_back(arcs[cur]);
                const Arc& a = arcs[cur];
                // cross(n, x) is tangent to the cap circle at x. At the arc's end, it is the
                // direction of arrival.
                const Vec3 tin = cross(caps[a.cap].n, a.xe);
                const double lt = norm(tin);
                if (lt < 1e-6) return geometry_error("degenerate arc tangent");
                const Vec3 t_in = scale(tin, 1.0 / lt);
                auto [fu, fv] = circle_frame(nodes[a.end_node]);
                // ref is the angle of the reversed incoming tangent in a frame at the node. The
                // chosen outgoing arc has the smallest positive turn ref - phi. For example, ref =
                // 1.0 with phi = 0.4 gives 0.6, while phi = 1.5 gives about 5.78, so the first is
                // chosen.
                const double ref = std::atan2(-dot(t_in, fv), -dot(t_in, fu));
                const auto& outs = outgoing[a.end_node];
                if (outs.empty()) return geometry_error("exposed boundary does not close \u2014 degenerate caps");
                std::size_t next = outs[0];
                double best = std::numeric_limits<double>::infinity();
                for (std::size_t m : outs) {
                    const Vec3 tout = cross(caps[arcs[m].cap].n, arcs[m].xs);
                    const double lo = norm(tout);
                    if (lo < 1e-6) return geometry_error("degenerate arc tangent");
                    const Vec3 t_out = scale(tout, 1.0 / lo);
                    const double phi = std::atan2(dot(t_out, fv), dot(t_out, fu));
                    double delta = ref - phi;
                    while (delta <= 1e-9) delta += kTwoPi;
                    if (delta < best) {
                        best = delta;
                        next = m;
                    }
                }
                if (next == first) break;
                cur = next;
            }
            loops.push_back(std::move(loop));
        }
    }

    const double third = 1.0 / 3.0;
    // g_hat is the normalised mean of the three contact directions. It is handed to the chart fill
    // as its pole.
    const Vec3 g{(u[0][0] + u[1][0] + u[2][0]) * third, (u[0][1] + u[1][1] + u[2][1]) * third,
                 (u[0][2] + u[1][2] + u[2][2]) * third};
    const double lg = norm(g);
    if (lg < 1e-6) return geometry_error("spheric centroid degenerate");
    const Vec3 g_hat = scale(g, 1.0 / lg);

    // The gap between two angles is taken modulo 2pi, so ends at 6.283 and a start at 0.0 still
    // count as meeting.
    auto junction_gap_small = [](double prev_end, double next_start) {
        const double gap = wrap_positive(prev_end - next_start);
        return gap < 1e-6 || gap > kTwoPi - 1e-6;
    };
    std::vector<std::vector<Vec3>> point_loops;
    bool coarse_long_arc = false;
    for (std::vector<Arc>& loop : loops) {
        std::vector<Arc> merged;
        for (Arc a : loop) {
            // A near-zero difference means the arc runs the whole circle. Full loops with s = e
            // thus get sweep 2pi.
            a.sweep = wrap_positive(a.e - a.s);
            if (a.sweep <= 1e-6) a.sweep += kTwoPi;
            // Consecutive arcs on the same circle that meet are joined, so that circle is sampled
            // as one arc with one sample count.
            if (!merged.empty() && merged.back().cap == a.cap && junction_gap_small(merged.back().e, a.s)) {
                merged.back().xe = a.xe;
                merged.back().e = a.e;
                merged.back().sweep += a.sweep;
            } else {
                merged.push_back(a);
            }
        }
        // The loop is cyclic, so a last arc that continues into the first on the same circle is
        // folded into it as well.
        if (merged.size() >= 2 && merged.back().cap == merged.front().cap &&
            junction_gap_small(merged.back().e, merged.front().s)) {
            merged.front().xs = merged.back().xs;
            merged.front().s = merged.back().s;
            merged.front().sweep += merged.back().sweep;
            merged.pop_back();
        }
        std::vector<Vec3> pts;
        for (const Arc& a : merged) {
            const Cap& c = caps[a.cap];
            const Vec3 ps = add(P, scale(a.xs, probe)), pe = add(P, scale(a.xe, probe));
            if (c.edge < 0) {
                // The circle is built from the face pair in index order. Face f and face g
                // therefore derive the same centre, axis and radius for the arc they share.
                const std::size_t lo = std::min(f, c.face), hi = std::max(f, c.face);
                const Vec3 span = sub(probes[hi], probes[lo]);
                const double D = norm(span);
                RollCircle circle;
                // Two probe spheres meet on the circle at their midpoint, with axis along the span
                // and radius sqrt(probe^2 - (D/2)^2). For example, probe 1.4 and D 2.0 give about
                // 0.98. Otherwise the cap's own circle is used.
                if (D >= 1e-6 && D < 2.0 * probe) {
                    circle = {scale(add(probes[lo], probes[hi]), 0.5), scale(span, 1.0 / D),
                              std::sqrt(std::max(probe * probe - (D / 2.0) * (D / 2.0), 0.0))};
                } else {
                    circle = {add(P, scale(c.n, probe * std::cos(c.rho))), c.n, probe * std::sin(c.rho)};
                }
                const bool fine = a.sweep > std::numbers::pi && chords.fine(c.face);
                // A long arc marked fine gets n_phi times ceil(sweep / pi) samples. For example,
                // sweep 4.0 with n_phi 8 gives 16. Every other arc gets n_phi.
                const std::size_t n = fine ? n_phi * std::size_t(std::ceil(a.sweep / std::numbers::pi)) : n_phi;
                // A long arc left coarse is recorded against its neighbouring face. It also
                // forbids the central chart at the end.
                if (a.sweep > std::numbers::pi && !fine) {
                    coarse_long_arc = true;
                    if (coarse_long) coarse_long->push_back(c.face);
                }
                auto s = sample_circle_arc(circle, ps, pe, n, a.sweep);
                pts.insert(pts.end(), s.begin(), s.end());
            } else {
                // Edge caps lie on the great circle through two contact directions. Ordering the
                // pair by index fixes the frame (ea, w) whatever the edge's numbering.
                const int e0 = c.edge, e1 = (c.edge + 1) % 3;
                const Vec3& ea = u[std::min(e0, e1)];
                const Vec3& eb = u[std::max(e0, e1)];
                const Vec3 m = cross(ea, eb);
                const double lm = norm(m);
                // Parallel contacts give no plane, so only the arc's start point is kept.
                if (lm < 1e-6) {
                    pts.push_back(ps);
                    continue;
                }
                const Vec3 w = cross(scale(m, 1.0 / lm), ea);
                const double t0 = std::atan2(dot(a.xs, w), dot(a.xs, ea));
                const double t1 = std::atan2(dot(a.xe, w), dot(a.xe, ea));
                auto s = sample_arc(P, ea, w, probe, t0, t1, n_phi);
                // The last sample is dropped because the next arc in the loop starts at that
                // point.
                pts.insert(pts.end(), s.begin(), s.end() - 1);
            }
        }
        point_loops.push_back(std::move(pts));
    }
    // A long arc on too few chords is resampled (with its neighbour's copy) before a central
    // chart, which would keep the coarse chords, is allowed.
    if (coarse_long) {
        // Sorting and removing duplicates are needed because long_arcs_to_refine binary-searches
        // this list.
        std::sort(coarse_long->begin(), coarse_long->end());
        coarse_long->erase(std::unique(coarse_long->begin(), coarse_long->end()), coarse_long->end());
    }
    return fill_spherical_region(P, point_loops, g_hat, probe, grid, !coarse_long_arc);
}

// Keeps each neighbour g of f whose shared long arc was coarse in f's patch, provided f's own
// patch crossed itself, or g's did and g also listed f. Both copies of a shared arc are therefore
// refined together.
std::vector<std::size_t> detail::long_arcs_to_refine(std::size_t f, const std::vector<char>& crossed,
                                                     const std::vector<std::vector<std::size_t>>& coarse_long) {
    std::vector<std::size_t> fine_with;
    for (std::size_t g : coarse_long[f])
        if (crossed[f] || (crossed[g] && std::binary_search(coarse_long[g].begin(), coarse_long[g].end(), f)))
            fine_with.push_back(g);
    return fine_with;
}

}  // namespace core::surface
