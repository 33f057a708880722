/*
 * Builds and applies dense n×n boundary-element matrices stored row-major, with one row per
 * collocation centroid and one column per source panel. The assemble functions fill the V and K
 * rows in parallel, each row written by exactly one task. The stage operators then combine these
 * matrices into linear maps: LocalStageOperator acts on one n-vector and NonlocalBlockOperator on
 * a 3n-vector split into three blocks. molecular_potentials gives the point-charge potential and
 * normal derivative at each centroid, scaled by 1/eps_omega.
 */
#include "electrostatics/dense.hpp"

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <new>

#include "core/threads.hpp"
#include "electrostatics/adaptive.hpp"
#include "electrostatics/memory.hpp"

namespace es {

// Rows run in parallel and each writes only y[i]. x and y must each hold n entries and be
// distinct, because other rows still read x while y[i] is written.
void DenseOperator::apply(std::span<const double> x, std::span<double> y) const {
    core::parallel_for_index(n, [&](std::size_t i) {
        const double* row = values.data() + i * n;
        double s = 0.0;
        for (std::size_t j = 0; j < n; ++j) s += row[j] * x[j];
        y[i] = s;
    });
}

std::vector<double> DenseOperator::diagonal() const {
    std::vector<double> d(n);
    // A stride of n + 1 walks the diagonal: entry (i, i) sits at i·n + i.
    for (std::size_t i = 0; i < n; ++i) d[i] = values[i * (n + 1)];
    return d;
}

// Storage is requested from reserve_doubles with n twice; on failure its message is returned and
// op.n is left unchanged.
std::optional<std::string> allocate_dense(DenseOperator& op, std::size_t n) {
    if (auto err = reserve_doubles(op.values, n, n, "a dense BEM matrix")) return err;
    op.n = n;
    return std::nullopt;
}

std::optional<std::string> assemble_laplace_matrices(std::span<const Panel> panels, LaplaceMatrices& out) {
    const std::size_t n = panels.size();
    if (auto e = allocate_dense(out.V, n)) return e;
    if (auto e = allocate_dense(out.K, n)) return e;
    std::vector<Vec3> cs(n);
    for (std::size_t i = 0; i < n; ++i) cs[i] = centroid(panels[i]);
    core::parallel_for_index(n, [&](std::size_t i) {
        double* vrow = out.V.values.data() + i * n;
        double* krow = out.K.values.data() + i * n;
        const Vec3& x = cs[i];
        for (std::size_t j = 0; j < n; ++j) {
            const EdgeTerms t = laplace_panel_integrals(x, panels[j]);
            vrow[j] = t.single;
            krow[j] = t.dbl;
        }
        // The double-layer diagonal is zeroed after the row loop, overriding whatever
        // laplace_panel_integrals gave for the self panel.
        krow[i] = 0.0;
    });
    return std::nullopt;
}

std::optional<std::string> assemble_regular_yukawa_matrices(std::span<const Panel> panels, double kappa,
                                                            const QuadratureRule& rule, YukawaMatrices& out) {
    const std::size_t n = panels.size();
    if (auto e = allocate_dense(out.V, n)) return e;
    if (auto e = allocate_dense(out.K, n)) return e;
    // One counter per row, so parallel tasks never share a write; the total is summed after the
    // loop.
    std::vector<std::size_t> capped(n, 0);
    core::parallel_for_index(n, [&](std::size_t i) {
        double* vrow = out.V.values.data() + i * n;
        double* krow = out.K.values.data() + i * n;
        const Vec3 x = centroid(panels[i]);
        for (std::size_t j = 0; j < n; ++j) {
            const Panel& p = panels[j];
            // Non-adaptive rules use the plain panel rule everywhere. Adaptive ones use the self
            // integral on the diagonal and near-field integration elsewhere, counting capped
            // entries per row.
            if (!rule.adaptive) {
                vrow[j] = regular_yukawa_panel_rule(LayerKind::Single, x, p, kappa).value;
                krow[j] = regular_yukawa_panel_rule(LayerKind::Double, x, p, kappa).value;
            } else if (j == i) {
                vrow[j] = regular_yukawa_self_integral(x, p, kappa);
                krow[j] = regular_yukawa_panel_rule(LayerKind::Double, x, p, kappa).value;
            } else {
                const AdaptiveValue s =
                    regular_yukawa_near_integral(LayerKind::Single, x, p, rule.max_depth, kappa, rule.tol);
                const AdaptiveValue d =
                    regular_yukawa_near_integral(LayerKind::Double, x, p, rule.max_depth, kappa, rule.tol);
                vrow[j] = s.value;
                krow[j] = d.value;
                if (s.capped || d.capped) ++capped[i];
            }
        }
    });
    out.capped = 0;
    for (std::size_t c : capped) out.capped += c;
    return std::nullopt;
}

MolecularPotentials molecular_potentials(std::span<const Panel> panels, std::span<const PointCharge> charges,
                                         double eps_omega) {
    const std::size_t n = panels.size();
    MolecularPotentials m{std::vector<double>(n), std::vector<double>(n)};
    for (std::size_t i = 0; i < n; ++i) {
        const Vec3 c = centroid(panels[i]);
        const Vec3& nn = panels[i].normal;
        double u = 0.0, q = 0.0;
        for (const PointCharge& pc : charges) {
            const Vec3 d = c - Vec3{pc.x, pc.y, pc.z};
            const double r = norm(d);
            // The floors on r and r³ keep a charge that sits on a centroid from dividing by zero.
            u += pc.q / std::max(r, 1.45e-8);
            q += pc.q * dot(d, nn) / std::max(r * r * r, 1e-10);
        }
        m.u_mol[i] = (1.0 / eps_omega) * u;
        // The gradient of 1/r with d = c - position is -d/r³, hence the minus sign on the normal
        // derivative.
        m.q_mol[i] = -(1.0 / eps_omega) * q;
    }
    return m;
}

void LocalStageOperator::apply(std::span<const double> x, std::span<double> y) const {
    K_.apply(x, y);
    // Computes y = 2π(1 + l_)x + (l_ - 1)Kx in place, after K has filled y.
    const double a = kTwoPi * (1.0 + l_), b = l_ - 1.0;
    for (std::size_t i = 0; i < x.size(); ++i) y[i] = a * x[i] + b * y[i];
}

std::vector<double> LocalStageOperator::diagonal() const {
    std::vector<double> d = K_.diagonal();
    for (double& v : d) v = kTwoPi * (1.0 + l_) + (l_ - 1.0) * v;
    return d;
}

void NonlocalBlockOperator::apply(std::span<const double> x, std::span<double> y) const {
    const std::size_t n = V_.dim();
    const auto x0 = x.subspan(0, n), x1 = x.subspan(n, n), x2 = x.subspan(2 * n, n);
    std::vector<double> a(n), b(n), c(n), d(n), e(n), t(n);
    K_.apply(x0, a);
    K_.apply(x2, b);
    V_.apply(x1, c);
    VY_.apply(x1, d);
    for (std::size_t i = 0; i < n; ++i) t[i] = (ei_ / es_) * x2[i] - x0[i];
    KY_.apply(t, e);
    const double r_inf = eo_ / ei_, r_sig = eo_ / es_;
    for (std::size_t i = 0; i < n; ++i) {
        // The three block rows of y. r_inf and r_sig are eo_ over ei_ and over es_.
        y[i] = kTwoPi * x0[i] + r_inf * c[i] + (e[i] - a[i] + (r_inf - r_sig) * d[i]);
        y[n + i] = a[i] - c[i] + kTwoPi * x0[i];
        y[2 * n + i] = r_inf * c[i] - b[i] + kTwoPi * x2[i];
    }
}

// Matches apply: for each block row it takes the diagonal of the terms that act on that row's own
// block.
std::vector<double> NonlocalBlockOperator::diagonal() const {
    const std::size_t n = V_.dim();
    const std::vector<double> kd = K_.diagonal(), kyd = KY_.diagonal(), vd = V_.diagonal();
    std::vector<double> out(3 * n);
    for (std::size_t i = 0; i < n; ++i) {
        out[i] = kTwoPi - kd[i] - kyd[i];
        out[n + i] = -vd[i];
        out[2 * n + i] = kTwoPi - kd[i];
    }
    return out;
}

}  // namespace es
