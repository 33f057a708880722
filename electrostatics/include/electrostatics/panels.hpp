// Flat triangular panels and the integrals of the Laplace and regular Yukawa kernels over one
// panel. No 1/(4π) factor is applied anywhere here.
#pragma once

#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include "electrostatics/vec.hpp"

namespace es {

using Triangle = std::array<std::uint32_t, 3>;

struct Panel {
    Vec3 a, b, c;   // vertices in winding order, Å
    Vec3 normal;    // unit, (b - a) x (c - a) normalised
    double offset;  // normal · a
    double area;    // Å², > 0
};

enum class LayerKind { Single, Double };

inline constexpr double kGeomEps = 1.45e-8;
inline constexpr double kTinyNormal = 2.2250738585072014e-308;

inline Vec3 centroid(const Panel& p) { return (p.a + p.b + p.c) * (1.0 / 3.0); }

// A panel over the triangle a, b, c with a given normal (sub-triangles keep their parent's).
Panel make_subpanel(const Vec3& a, const Vec3& b, const Vec3& c, const Vec3& normal);

// One panel per triangle. Indices must be in range and every triangle non-degenerate (the
// solve request checks both); a degenerate one throws std::logic_error.
std::vector<Panel> panels_from_mesh(std::span<const Triangle> triangles, std::span<const Vec3> vertices);

// The contribution of the directed edge p -> q to the closed-form panel integral; xi is the
// observation point projected into the panel plane and h its signed height.
double laplace_edge_term(LayerKind kind, const Vec3& xi, const Vec3& p, const Vec3& q, const Vec3& n,
                         double h);

// Both kinds of the edge term at once (they share the edge geometry and two arcsines).
struct EdgeTerms {
    double single = 0, dbl = 0;
};
EdgeTerms laplace_edge_terms(const Vec3& xi, const Vec3& p, const Vec3& q, const Vec3& n, double h);

// ∫ 1/r (Single) or ∫ n·(x − y)/r³ (Double) over the panel, in closed form.
double laplace_panel_integral(LayerKind kind, const Vec3& x, const Panel& panel);
// Both kinds at once.
EdgeTerms laplace_panel_integrals(const Vec3& x, const Panel& panel);

// Regular Yukawa kernels at distance r (r > kGeomEps), with the series below κr = 0.1 where the
// closed forms cancel.
double regular_yukawa_single_kernel(double r, double kappa);
// The factor 1 − (1 + κr)e^(−κr) of the double-layer kernel.
double regular_yukawa_double_factor(double r, double kappa);

struct RuleValue {
    double value = 0;
    double magnitude = 0;
};

// The 7-point (degree 5) rule applied to the regular Yukawa kernels.
RuleValue regular_yukawa_panel_rule(LayerKind kind, const Vec3& x, const Panel& panel, double kappa);

}  // namespace es
