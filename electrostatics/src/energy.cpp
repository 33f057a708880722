/*
 * Post-processes a boundary solution. It computes Laplace layer potentials at arbitrary points,
 * the reaction field energy at the charges, and a per-vertex surface potential taken from the
 * nearest panel centroid. It also gives an analytic Born-ion energy, local or nonlocal. Separate
 * checks turn bad treecode, solver and dielectric settings into error messages.
 */
#include "electrostatics/energy.hpp"

#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "core/threads.hpp"

namespace es {

std::vector<double> layer_potential_at_points(std::span<const Vec3> points, LayerKind kind,
                                              std::span<const Panel> panels, std::span<const double> values) {
    std::vector<double> out(points.size(), 0.0);
    // Panels or values beyond the shorter of the two spans are ignored.
    const std::size_t np = std::min(panels.size(), values.size());
    core::parallel_for_index(points.size(), [&](std::size_t i) {
        const Vec3& x = points[i];
        double s = 0.0;
        for (std::size_t j = 0; j < np; ++j) s += values[j] * laplace_panel_integral(kind, x, panels[j]);
        out[i] = s;
    });
    return out;
}

double reaction_field_energy(std::span<const Panel> panels, std::span<const PointCharge> charges,
                             const BemSolution& sol) {
    std::vector<Vec3> pos;
    pos.reserve(charges.size());
    for (const PointCharge& c : charges) pos.push_back({c.x, c.y, c.z});
    const std::vector<double> D = layer_potential_at_points(pos, LayerKind::Double, panels, sol.u);
    const std::vector<double> S = layer_potential_at_points(pos, LayerKind::Single, panels, sol.q);
    double sum = -0.0;
    // Each charge contributes q·(S - D): its single-layer potential from sol.q minus its
    // double-layer potential from sol.u.
    for (std::size_t i = 0; i < charges.size(); ++i) sum += charges[i].q * (S[i] - D[i]);
    return sum / 12.566370614359172 * kPotentialFactor * kEnergyFactor;
}

std::vector<double> vertex_surface_potential(std::span<const Vec3> vertices, std::span<const Panel> panels,
                                             const BemSolution& sol) {
    std::vector<Vec3> cs(panels.size());
    for (std::size_t j = 0; j < panels.size(); ++j) cs[j] = centroid(panels[j]);
    std::vector<double> out(vertices.size(), 0.0);
    for (std::size_t v = 0; v < vertices.size(); ++v) {
        // Brute-force nearest centroid, O(vertices × panels); an empty panel list leaves every
        // output at 0.
        std::size_t best = 0;
        double best_d = INFINITY;
        for (std::size_t j = 0; j < cs.size(); ++j) {
            const double d = norm(vertices[v] - cs[j]);
            if (d < best_d) {
                best_d = d;
                best = j;
            }
        }
        if (cs.empty()) continue;
        // sol.u plus sol.u_mol at the nearest centroid, both scaled by kPotentialFactor.
        out[v] = sol.u[best] * kPotentialFactor + sol.u_mol[best] * kPotentialFactor;
    }
    return out;
}

double born_energy(double q, double radius, const DielectricModel& m, bool nonlocal) {
    const double g0 = (q * (q * kBornPrefactor)) / radius;
    const double es = m.eps_sigma, ei = m.eps_inf;
    if (!nonlocal) return g0 * (1.0 / es - 1.0);
    // H is the radius over lambda, stretched by sqrt(es/ei). Example: radius 2, es = ei and lambda
    // 4 give H = 0.5, so screened = sinh(0.5)/0.5·e^(-0.5) ≈ 0.632.
    const double H = radius * std::sqrt(es / ei) / m.lambda;
    // sinh overflows long before sinh(H)·e^(−H) = (1 − e^(−2H))/2 stops being representable.
    const double screened = H < 300 ? std::sinh(H) / H * std::exp(-H) : (1.0 - std::exp(-2.0 * H)) / (2.0 * H);
    return (g0 / es) * ((1.0 - es) + ((es - ei) / ei) * screened);
}

std::string shortest_decimal(double v) {
    char buf[32];
    // Tries 1 to 17 significant digits and keeps the first that reads back exactly as v. Since 17
    // digits round-trip any finite double, the loop always ends with a faithful string. Example:
    // 0.1 stops at precision 1.
    for (int prec = 1; prec <= 17; ++prec) {
        std::snprintf(buf, sizeof buf, "%.*g", prec, v);
        if (std::strtod(buf, nullptr) == v) break;
    }
    return buf;
}

std::optional<std::string> check_treecode_settings(std::uint32_t p, double theta) {
    if (p < 1 || p > kMaxTreecodeOrder)
        return "treecode order p must be in 1..=" + std::to_string(kMaxTreecodeOrder) + ", got " + std::to_string(p);
    if (!(std::isfinite(theta) && theta > 0 && theta < 1))
        return "treecode MAC ratio theta must be in (0, 1), got " + shortest_decimal(theta);
    return std::nullopt;
}

std::optional<std::string> check_solver_settings(double tol, std::size_t restart, std::size_t max_iter) {
    // Written as !(… > 0) so that NaN, which fails every comparison, is refused too.
    if (!(std::isfinite(tol) && tol > 0) || max_iter == 0 || restart == 0)
        return "need tol > 0, max_iter > 0, and restart > 0";
    // tol bounds the relative residual, which is 1 for the zero start: a tol of 1 or more ends
    // GMRES before its first step and reports a zero solution as converged.
    if (!(tol < 1)) return "tol must be in (0, 1), got " + shortest_decimal(tol);
    return std::nullopt;
}

std::optional<std::string> check_dielectric_model(const DielectricModel& m, const char* const names[4]) {
    const double v[4] = {m.eps_omega, m.eps_sigma, m.eps_inf, m.lambda};
    for (int i = 0; i < 4; ++i)
        if (!(std::isfinite(v[i]) && v[i] > 0)) return std::string(names[i]) + " must be finite and > 0";
    return std::nullopt;
}

}  // namespace es
