/*
 * Evaluates Yukawa single- and double-layer panel integrals when the target point lies too close
 * to a flat triangle for one fixed rule. regular_yukawa_near_integral chooses by distance.
 * Touching points use the Duffy self integral or the plain rule. Points four longest edges away or
 * more use the plain rule. The rest go to regular_yukawa_subdivide, fanned from the foot of x when
 * that foot lies inside the panel. Subdivision recurses into four midpoint children and reports
 * capped when max_depth stops it short of the tolerance.
 */
#include "electrostatics/adaptive.hpp"

#include <algorithm>
#include <cmath>

namespace es {

namespace {

// 16-point Gauss–Legendre on [0, 1], symmetric pairs adjacent.
constexpr double kGL16[16][2] = {
    {0.4524937450811813, 0.09472530522753425},   {0.5475062549188187, 0.09472530522753425},
    {0.35919822461037054, 0.0913017075224618},   {0.6408017753896295, 0.0913017075224618},
    {0.27099161117138626, 0.08457825969750125},  {0.7290083888286137, 0.08457825969750125},
    {0.19106187779867811, 0.07479799440828835},  {0.8089381222013219, 0.07479799440828835},
    {0.1222977958224985, 0.06231448562776695},   {0.8777022041775016, 0.06231448562776695},
    {0.06718439880608412, 0.0475792558412464},   {0.9328156011939159, 0.0475792558412464},
    {0.0277124884633837, 0.03112676196932395},   {0.9722875115366163, 0.03112676196932395},
    {0.005299532504175031, 0.01357622970587705}, {0.994700467495825, 0.01357622970587705},
};

double longest_edge(const Panel& p) {
    return std::max({norm(p.b - p.a), norm(p.c - p.b), norm(p.a - p.c)});
}

// Within kGeomEps of x the kernel is not called and -kappa is used instead, so apex samples never
// reach it at zero distance.
double single_kernel_or_limit(double r, double kappa) {
    return r <= kGeomEps ? -kappa : regular_yukawa_single_kernel(r, kappa);
}

}  // namespace

// Clamped projection; a zero-length segment returns p. Example: p = (0,0,0), q = (2,0,0), x =
// (3,1,0) gives t = 6/4, clamped to 1, so the result is q.
Vec3 closest_point_on_segment(const Vec3& x, const Vec3& p, const Vec3& q) {
    const Vec3 d = q - p;
    const double l2 = norm2(d);
    if (l2 <= 0) return p;
    return p + d * std::clamp(dot(d, x - p) / l2, 0.0, 1.0);
}

// A nondegenerate triangle takes the first vertex, edge or face region whose sign tests hold. A
// triangle with a zero cross product falls back to the nearest of its three edge projections, with
// earlier edges winning ties.
ClosestPoint closest_point_on_triangle(const Vec3& x, const Vec3& a, const Vec3& b, const Vec3& c) {
    const Vec3 ab = b - a, ac = c - a;
    Vec3 point;
    if (norm2(cross(ab, ac)) != 0) {
        // Voronoi regions of the vertices, edges and face, in turn.
        const double d1 = dot(ab, x - a), d2 = dot(ac, x - a);
        const double d3 = dot(ab, x - b), d4 = dot(ac, x - b);
        const double d5 = dot(ab, x - c), d6 = dot(ac, x - c);
        const double vc = d1 * d4 - d3 * d2;
        const double vb = d5 * d2 - d1 * d6;
        const double va = d3 * d6 - d5 * d4;
        if (d1 <= 0 && d2 <= 0) {
            point = a;
        } else if (d3 >= 0 && d3 >= d4) {
            point = b;
        } else if (d3 <= 0 && d1 >= 0 && vc <= 0) {
            const double l2 = norm2(ab);
            point = l2 <= 0 ? a : a + ab * std::clamp(d1 / l2, 0.0, 1.0);
        } else if (d6 >= 0 && d6 >= d5) {
            point = c;
        } else if (d6 <= 0 && d2 >= 0 && vb <= 0) {
            point = closest_point_on_segment(x, a, c);
        } else if (d5 - d6 >= 0 && d4 - d3 >= 0 && va <= 0) {
            point = closest_point_on_segment(x, b, c);
        } else {
            // Face region, with weights vb/D and vc/D for b and c. Example: the unit right
            // triangle at the origin and x = (0.25, 0.25, 5) give vb = vc = 0.25 and D = 1, so the
            // point is (0.25, 0.25, 0).
            const double D = va + vb + vc;
            point = a + ab * (vb / D) + ac * (vc / D);
        }
    } else {
        const Vec3 p1 = closest_point_on_segment(x, a, b);
        const Vec3 p2 = closest_point_on_segment(x, b, c);
        const Vec3 p3 = closest_point_on_segment(x, c, a);
        point = p1;
        if (norm(p2 - x) < norm(point - x)) point = p2;
        if (norm(p3 - x) < norm(point - x)) point = p3;
    }
    return {point, norm(point - x)};
}

// Splits the panel into three triangles that share xp, the foot of x in the panel plane. Each one
// maps to the unit square by y = xp + s((1-u)eb + u ec), whose area element is s times jac. Pieces
// whose half-jac is at or below kTinyNormal add nothing.
double regular_yukawa_self_integral(const Vec3& x, const Panel& panel, double kappa) {
    const Vec3& n = panel.normal;
    const Vec3 xp = x - n * dot(x - panel.a, n);
    const Vec3 corners[3][2] = {{panel.a, panel.b}, {panel.b, panel.c}, {panel.c, panel.a}};
    double result = 0.0;
    for (const auto& bc : corners) {
        const Vec3 eb = bc[0] - xp, ec = bc[1] - xp;
        const double jac = norm(cross(eb, ec));
        if (jac / 2.0 <= kTinyNormal) continue;
        // Collapsed (Duffy) coordinates: the factor s cancels the 1/r singularity at the apex.
        double sum = 0.0;
        for (const auto& [s, ws] : kGL16) {
            for (const auto& [u, wu] : kGL16) {
                const Vec3 y = xp + eb * (s * (1.0 - u)) + ec * (s * u);
                const double k = single_kernel_or_limit(norm(y - x), kappa);
                sum += wu * (ws * (s * k));
            }
        }
        result += sum * jac;
    }
    return result;
}

AdaptiveValue regular_yukawa_near_integral(LayerKind kind, const Vec3& x, const Panel& panel,
                                           std::uint32_t max_depth, double kappa, double tol) {
    const double d = closest_point_on_triangle(x, panel.a, panel.b, panel.c).distance;
    if (d <= kGeomEps) {
        if (kind == LayerKind::Single) return {regular_yukawa_self_integral(x, panel, kappa), false};
        return {regular_yukawa_panel_rule(kind, x, panel, kappa).value, false};
    }
    if (d >= 4.0 * longest_edge(panel)) return {regular_yukawa_panel_rule(kind, x, panel, kappa).value, false};
    const Vec3& n = panel.normal;
    const Vec3 xp = x - n * dot(x - panel.a, n);
    const Vec3 e1 = panel.b - panel.a, e2 = panel.c - panel.a, e0 = xp - panel.a;
    const double g11 = norm2(e1), g22 = norm2(e2), g12 = dot(e1, e2);
    const double G = g11 * g22 - g12 * g12;
    bool inside = false;
    if (G > 0) {
        const double b1 = (g22 * dot(e0, e1) - g12 * dot(e0, e2)) / G;
        const double b2 = (g11 * dot(e0, e2) - g12 * dot(e0, e1)) / G;
        inside = !(b1 < 0 || b2 < 0 || b1 + b2 > 1);
    }
    // If the foot of x lies outside the panel, or the panel is degenerate, the whole panel is
    // subdivided. Otherwise the three fanned pieces put the nearest point at a corner of each
    // piece.
    if (!inside) return regular_yukawa_subdivide(kind, x, panel, 0, max_depth, kappa, tol);
    AdaptiveValue out;
    const Vec3 corners[3][2] = {{panel.a, panel.b}, {panel.b, panel.c}, {panel.c, panel.a}};
    for (const auto& bc : corners) {
        const Panel sub = make_subpanel(xp, bc[0], bc[1], n);
        if (sub.area <= kTinyNormal) continue;
        const AdaptiveValue v = regular_yukawa_subdivide(kind, x, sub, 0, max_depth, kappa, tol);
        out.value += v.value;
        out.capped = out.capped || v.capped;
    }
    return out;
}

AdaptiveValue regular_yukawa_subdivide(LayerKind kind, const Vec3& x, const Panel& t, std::uint32_t level,
                                       std::uint32_t max_depth, double kappa, double tol) {
    const double d = closest_point_on_triangle(x, t.a, t.b, t.c).distance;
    const double h = longest_edge(t);
    const double ratio = d / h;
    const Vec3 mab = (t.a + t.b) * 0.5, mbc = (t.b + t.c) * 0.5, mca = (t.c + t.a) * 0.5;
    const Panel kids[4] = {make_subpanel(t.a, mab, mca, t.normal), make_subpanel(mab, t.b, mbc, t.normal),
                           make_subpanel(mca, mbc, t.c, t.normal), make_subpanel(mab, mbc, mca, t.normal)};
    // Forced depth comes from d/h, plus one when kappa·h > 1. Example: d = 0.3, h = 1, kappa = 2
    // gives 3, then 4.
    std::uint32_t min_level = ratio < 0.5 ? 3 : ratio < 1 ? 2 : ratio < 2 ? 1 : 0;
    if (kappa * h > 1) ++min_level;
    AdaptiveValue out;
    if (level < std::min(min_level, max_depth)) {
        for (const Panel& k : kids) {
            const AdaptiveValue v = regular_yukawa_subdivide(kind, x, k, level + 1, max_depth, kappa, tol);
            out.value += v.value;
            out.capped = out.capped || v.capped;
        }
        return out;
    }
    const double S = regular_yukawa_panel_rule(kind, x, t, kappa).value;
    double P = 0.0, E = 0.0;
    for (const Panel& k : kids) {
        const RuleValue r = regular_yukawa_panel_rule(kind, x, k, kappa);
        P += r.value;
        E += r.magnitude;
    }
    const double c = kind == LayerKind::Single ? kappa : kappa * kappa;
    // P is accepted when it differs from S by at most tol times the children's summed magnitudes,
    // plus a floor of kappa (single) or kappa² (double) times 1e-12 times the area.
    if (std::fabs(P - S) <= tol * E + c * 1e-12 * std::max(t.area, kTinyNormal)) return {P, false};
    if (level >= max_depth) return {P, true};
    for (const Panel& k : kids) {
        // Only children still within four of their own longest edges of x recurse; the rest take
        // one panel rule each.
        if (closest_point_on_triangle(x, k.a, k.b, k.c).distance < 4.0 * longest_edge(k)) {
            const AdaptiveValue v = regular_yukawa_subdivide(kind, x, k, level + 1, max_depth, kappa, tol);
            out.value += v.value;
            out.capped = out.capped || v.capped;
        } else {
            out.value += regular_yukawa_panel_rule(kind, x, k, kappa).value;
        }
    }
    return out;
}

}  // namespace es
