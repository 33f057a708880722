/*
 * Builds flat triangular panels, each holding a unit normal, a plane offset and an area. It
 * integrates the Laplace single- and double-layer kernels over a panel in closed form, as a sum of
 * three per-edge terms. Each target is split into a signed height h above the panel plane and its
 * projection xi onto that plane; edge_geometry gives the angles and distances for the edge
 * formulas. The Yukawa kernels minus their Laplace singular parts are integrated with a 7-point
 * rule, using power series when κr is small.
 */
#include "electrostatics/panels.hpp"

#include <algorithm>
#include <cmath>
#include <stdexcept>

namespace es {

namespace {

constexpr double kSqrt3 = 1.7320508075688772;

// A point of the rule in (s, t) coordinates on the reference triangle, with its weight.
struct RulePoint {
    double s, t, w;
};
constexpr RulePoint kRule7[7] = {
    {1.0 / 3.0, 1.0 / 3.0, 0.1125},
    {0.47014206410511505, 0.05971587178976981, 0.06619707639425308},
    {0.05971587178976981, 0.47014206410511505, 0.06619707639425308},
    {0.47014206410511505, 0.47014206410511505, 0.06619707639425308},
    {0.10128650732345633, 0.7974269853530872, 0.06296959027241358},
    {0.7974269853530872, 0.10128650732345633, 0.06296959027241358},
    {0.10128650732345633, 0.10128650732345633, 0.06296959027241358},
};

// Returns 0 for zero, and also for NaN because both comparisons fail.
double sign_of(double v) { return v > 0 ? 1.0 : (v < 0 ? -1.0 : 0.0); }

}  // namespace

// The normal is passed in rather than recomputed, so a subpanel keeps whatever normal the caller
// gives it.
Panel make_subpanel(const Vec3& a, const Vec3& b, const Vec3& c, const Vec3& normal) {
    return Panel{a, b, c, normal, dot(normal, a), norm(cross(b - a, c - a)) / 2.0};
}

// The normal follows the a→b→c winding by the right-hand rule. A zero-area or non-finite triangle
// throws logic_error instead of producing a NaN normal.
std::vector<Panel> panels_from_mesh(std::span<const Triangle> triangles, std::span<const Vec3> vertices) {
    std::vector<Panel> out;
    out.reserve(triangles.size());
    for (const Triangle& t : triangles) {
        const Vec3& a = vertices[t[0]];
        const Vec3& b = vertices[t[1]];
        const Vec3& c = vertices[t[2]];
        const Vec3 k = cross(b - a, c - a);
        const double l = norm(k);
        if (!(l > 0) || !std::isfinite(l))
            throw std::logic_error("degenerate triangle: zero-area / non-finite normal");
        const Vec3 n = k * (1.0 / l);
        out.push_back(Panel{a, b, c, n, dot(n, a), l / 2.0});
    }
    return out;
}

namespace {

// c1 and c2 are the cosines between the edge direction and the vectors from xi to each endpoint.
// rho is the distance from xi to the edge's line, and sigma is the side of the edge that xi lies
// on.
struct EdgeGeometry {
    bool vanishes;
    double c1, c2, rho, sigma;
};

EdgeGeometry edge_geometry(const Vec3& xi, const Vec3& p, const Vec3& q, const Vec3& n) {
    const Vec3 t = q - p;
    const Vec3 a1 = p - xi;
    const Vec3 a2 = q - xi;
    const double la1 = norm(a1), la2 = norm(a2), lt = norm(t);
    // Clamping keeps rounding from pushing a cosine outside [-1, 1] before it reaches sqrt and
    // asin.
    const double c1 = std::clamp(dot(a1, t) / (la1 * lt), -1.0, 1.0);
    const double c2 = std::clamp(dot(a2, t) / (la2 * lt), -1.0, 1.0);
    // rho equals |a1|·sinθ1, the perpendicular distance from xi to the line through p and q.
    const double rho = std::sqrt((1.0 - c1 * c1) * la1 * la1);
    // Written as negated tests so that a point on a vertex (0/0 cosines) contributes nothing.
    const bool vanishes = !(rho >= kGeomEps) || !(1.0 - std::fabs(c1) >= kGeomEps) ||
                          !(1.0 - std::fabs(c2) >= kGeomEps) || !(std::fabs(c1 - c2) >= kGeomEps);
    // sigma is +1 when p→q runs counterclockwise about n as seen from xi, so each edge's
    // contribution is signed by its orientation.
    return {vanishes, c1, c2, rho, vanishes ? 0.0 : sign_of(dot(n, cross(a1, a2)))};
}

double in_plane_single(const EdgeGeometry& g) {
    return g.rho / 2.0 * std::log(((1.0 - g.c1) * (1.0 + g.c2)) / ((1.0 - g.c2) * (1.0 + g.c1)));
}

double off_plane_single(const EdgeGeometry& g, double h, double as1, double as2) {
    const double c1 = g.c1, c2 = g.c2, rho = g.rho;
    const double qq = h * h / (h * h + rho * rho);
    const double sq = std::sqrt(qq), s1q = std::sqrt(1.0 - qq);
    const double A1 = std::sqrt(1.0 - c1 * c1 * qq), B1 = c1 * s1q;
    const double A2 = std::sqrt(1.0 - c2 * c2 * qq), B2 = c2 * s1q;
    return rho / 2.0 * std::log(((B2 + A2) / (A2 - B2)) / ((B1 + A1) / (A1 - B1))) +
           std::fabs(h) * (std::asin(c2 * sq) - as2 - std::asin(c1 * sq) + as1);
}

double off_plane_double(const EdgeGeometry& g, double h, double as1, double as2) {
    // s = |h|/√(h²+ρ²) lies in [0, 1), which keeps both asin arguments within their domain.
    const double s = std::fabs(h) / std::sqrt(h * h + g.rho * g.rho);
    return sign_of(h) * (std::asin(g.c1 * s) - as1 - std::asin(g.c2 * s) + as2);
}

}  // namespace

EdgeTerms laplace_edge_terms(const Vec3& xi, const Vec3& p, const Vec3& q, const Vec3& n, double h) {
    const EdgeGeometry g = edge_geometry(xi, p, q, n);
    if (g.vanishes) return {0.0, 0.0};
    // An in-plane point sees no double layer.
    if (std::fabs(h) < kGeomEps) return {g.sigma * in_plane_single(g), 0.0};
    // The asin values are computed once and shared by the single- and double-layer formulas.
    const double as1 = std::asin(g.c1), as2 = std::asin(g.c2);
    return {g.sigma * off_plane_single(g, h, as1, as2), g.sigma * off_plane_double(g, h, as1, as2)};
}

// Evaluates only the requested layer kind, with the same vanishing and in-plane rules as
// laplace_edge_terms.
double laplace_edge_term(LayerKind kind, const Vec3& xi, const Vec3& p, const Vec3& q, const Vec3& n,
                         double h) {
    const EdgeGeometry g = edge_geometry(xi, p, q, n);
    if (g.vanishes) return 0.0;
    if (std::fabs(h) < kGeomEps) return kind == LayerKind::Single ? g.sigma * in_plane_single(g) : 0.0;
    const double as1 = std::asin(g.c1), as2 = std::asin(g.c2);
    return g.sigma * (kind == LayerKind::Single ? off_plane_single(g, h, as1, as2) : off_plane_double(g, h, as1, as2));
}

double laplace_panel_integral(LayerKind kind, const Vec3& x, const Panel& panel) {
    // h is the signed height above the panel plane, positive on the normal side. xi is x projected
    // onto the plane, or x itself when it already lies in the plane.
    const double h = dot(panel.normal, x) - panel.offset;
    const Vec3 xi = std::fabs(h) >= kGeomEps ? x - panel.normal * h : x;
    return laplace_edge_term(kind, xi, panel.a, panel.b, panel.normal, h) +
           laplace_edge_term(kind, xi, panel.b, panel.c, panel.normal, h) +
           laplace_edge_term(kind, xi, panel.c, panel.a, panel.normal, h);
}

EdgeTerms laplace_panel_integrals(const Vec3& x, const Panel& panel) {
    const double h = dot(panel.normal, x) - panel.offset;
    const Vec3 xi = std::fabs(h) >= kGeomEps ? x - panel.normal * h : x;
    // Repeating a closes the loop, so edge k runs from e[k] to e[k+1].
    const Vec3* e[4] = {&panel.a, &panel.b, &panel.c, &panel.a};
    EdgeTerms s;
    for (int k = 0; k < 3; ++k) {
        const EdgeTerms t = laplace_edge_terms(xi, *e[k], *e[k + 1], panel.normal, h);
        s.single += t.single;
        s.dbl += t.dbl;
    }
    return s;
}

// Returns (e^(-κr) − 1)/r, the Yukawa single-layer kernel with its 1/r singularity removed.
double regular_yukawa_single_kernel(double r, double kappa) {
    const double z = kappa * r;
    if (z < 0.1) {
        // (e^(-z) - 1) loses all digits to cancellation for small z.
        double sum = 0.0, t = -z;
        for (int m = 1; m <= 15; ++m) {
            // For z < 0.1 the terms (-z)^m/m! shrink fast. For z = 0.05 they are −0.05 and then
            // 0.00125, so the loop usually stops well before 15 terms.
            if (std::fabs(t) <= std::fabs(z) * kGeomEps) break;
            sum += t;
            t = t * (-z) / static_cast<double>(m + 1);
        }
        return sum / r;
    }
    return (std::exp(-z) - 1.0) / r;
}

// Returns 1 − (1+z)e^(-z). The series form sums (m−1)(−z)^m/m! from m = 2, starting at z²/2,
// because the closed form cancels to nearly zero for small z.
double regular_yukawa_double_factor(double r, double kappa) {
    const double z = kappa * r;
    if (z < 0.1) {
        const double m2 = z * z / 2.0;
        double sum = 0.0, mm = m2;
        for (int m = 2; m <= 16; ++m) {
            if (std::fabs(mm) <= std::fabs(m2) * kGeomEps) break;
            sum += static_cast<double>(m - 1) * mm;
            mm = mm * (-z) / static_cast<double>(m + 1);
        }
        return sum;
    }
    return 1.0 - (1.0 + z) * std::exp(-z);
}

RuleValue regular_yukawa_panel_rule(LayerKind kind, const Vec3& x, const Panel& panel, double kappa) {
    const Vec3 e1 = panel.b - panel.a, e2 = panel.c - panel.a;
    double value = 0.0, magnitude = 0.0;
    for (const RulePoint& k : kRule7) {
        const Vec3 y = panel.a + e1 * k.s + e2 * k.t;
        const Vec3 d = y - x;
        const double r = norm(d);
        double f;
        if (kind == LayerKind::Single) {
            // The limit of (e^(-κr) − 1)/r as r → 0 is −κ, which replaces the 0/0 at a coincident
            // point.
            f = r <= kGeomEps ? -kappa : regular_yukawa_single_kernel(r, kappa);
        } else {
            f = r <= kGeomEps ? kappa * kappa * 0.5 / kSqrt3
                              : dot(panel.normal, d) / (r * r * r) * regular_yukawa_double_factor(r, kappa);
        }
        f *= k.w;
        value += f;
        magnitude += std::fabs(f);
    }
    // Scaling by twice the panel area maps the weights from the reference triangle, whose area is
    // 1/2, onto the panel. The magnitude sums |f| with the same scaling, giving an absolute size
    // to compare with the signed value.
    return {value * 2.0 * panel.area, magnitude * 2.0 * panel.area};
}

}  // namespace es
