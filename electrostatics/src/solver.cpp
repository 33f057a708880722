/*
 * Provides restarted, right-preconditioned GMRES and the local and nonlocal boundary-element
 * systems solved with it. gmres solves A x = b with an elementwise diagonal d: it applies A to v/d
 * and keeps those scaled vectors, so updating x needs no extra apply. solve_local_system runs two
 * GMRES solves in sequence, first for u with LocalStageOperator and then for q against V using
 * that u. solve_nonlocal_system solves one 3n block system whose thirds are u, q and w. The dense
 * entry points assemble the matrices and hand them on, and every failure travels back as a
 * BemError inside BemOutcome.
 */
#include "electrostatics/solver.hpp"

#include <algorithm>
#include <cmath>

#include "diagnostics/cancel.hpp"
#include "electrostatics/memory.hpp"

namespace es {

// The Message kind returns its stored text; the other kinds have fixed wording.
std::string BemError::text() const {
    switch (kind) {
        case Kind::NotConverged: return "GMRES did not converge within max_iter";
        case Kind::NonFinite: return "solve produced a non-finite value";
        case Kind::NoElements: return "model has no surface elements";
        case Kind::Message: break;
    }
    return message;
}

namespace {

BemError error(BemError::Kind k) { return BemError{k, {}}; }
BemError message(std::string m) { return BemError{BemError::Kind::Message, std::move(m)}; }

double norm_of(std::span<const double> v) {
    double s = 0.0;
    for (double x : v) s += x * x;
    return std::sqrt(s);
}

double dot_of(std::span<const double> a, std::span<const double> b) {
    double s = 0.0;
    for (std::size_t i = 0; i < a.size(); ++i) s += a[i] * b[i];
    return s;
}

bool all_finite(std::span<const double> v) {
    return std::all_of(v.begin(), v.end(), [](double x) { return std::isfinite(x); });
}

}  // namespace

GmresOutcome gmres(const BemOperator& A, std::span<const double> b, std::span<const double> d,
                   const SolverSettings& s) {
    // A tol that is not finite and positive, or a max_iter below 1, is reported as NotConverged;
    // there is no separate kind for it.
    if (!(std::isfinite(s.tol) && s.tol > 0) || s.max_iter < 1) return error(BemError::Kind::NotConverged);
    const std::size_t n = A.dim();
    // restart 0 means one-step cycles. Otherwise the cycle length is capped at n, and at least 1
    // so that an empty operator still gets storage. For example, restart 50 with n = 10 gives 10,
    // and max_iter 3 then cuts m to 3.
    const std::size_t m_full = s.restart == 0 ? 1 : std::min(s.restart, std::max<std::size_t>(n, 1));
    // No cycle can run more steps than max_iter leaves, so no storage is made for them: a huge
    // restart with a small max_iter costs what the steps cost.
    const std::size_t m = std::min(m_full, s.max_iter);
    GmresResult out;
    out.x.assign(n, 0.0);
    double bb = 0.0;
    for (double v : b) bb += v * v;
    // A zero right-hand side returns x = 0 with no apply. Every test below divides by beta_b,
    // which is therefore nonzero.
    if (bb == 0) return out;
    const double beta_b = std::sqrt(bb);
    // Basis v_0..v_m and the kept scaled vectors z_0..z_{m-1}, one block each.
    std::vector<double> basis, zs;
    // A failed reservation comes back as a Message error instead of throwing.
    if (auto e = reserve_doubles(basis, m + 1, n, "the GMRES workspace")) return message(*e);
    if (auto e = reserve_doubles(zs, m, n, "the GMRES workspace")) return message(*e);
    // H is (m+1)×m, stored row-major with stride m (see Hat). g is the right-hand side that the
    // Givens rotations act on, and cs and sn keep those rotations.
    std::vector<double> H((m + 1) * m), cs(m), sn(m), g(m + 1), r(n), w(n), y(m);
    auto vrow = [&](std::size_t k) { return std::span<double>(basis.data() + k * n, n); };
    auto zrow = [&](std::size_t k) { return std::span<double>(zs.data() + k * n, n); };
    auto Hat = [&](std::size_t row, std::size_t col) -> double& { return H[row * m + col]; };
    std::size_t j = 0;
    // Each cycle recomputes the true residual b − A x, so the final convergence test uses the
    // actual residual, not the Givens estimate. The convergence test comes before the max_iter
    // test, so a solve that reaches tol on its last step still succeeds.
    for (;;) {
        A.apply(out.x, r);
        for (std::size_t i = 0; i < n; ++i) r[i] = b[i] - r[i];
        const double beta = norm_of(r);
        if (!std::isfinite(beta)) return error(BemError::Kind::NonFinite);
        if (beta / beta_b <= s.tol) {
            out.steps = j;
            return out;
        }
        // j counts inner steps across all cycles, and out.steps reports it.
        if (j >= s.max_iter) return error(BemError::Kind::NotConverged);
        {
            auto v0 = vrow(0);
            for (std::size_t i = 0; i < n; ++i) v0[i] = r[i] / beta;
        }
        std::fill(g.begin(), g.end(), 0.0);
        g[0] = beta;
        std::fill(H.begin(), H.end(), 0.0);
        // Later cycles have fewer steps left: the cycle ends at max_iter exactly as before.
        const std::size_t cycle = std::min(m, s.max_iter - j);
        std::size_t k = cycle;
        for (std::size_t i = 0; i < cycle; ++i) {
            diagnostics::poll_cancel();
            auto vi = vrow(i);
            auto zi = zrow(i);
            // Right preconditioning: z_i = v_i / d is kept so that x can be updated as x + Z y.
            for (std::size_t t = 0; t < n; ++t) zi[t] = vi[t] / d[t];
            A.apply(zi, w);
            // Breakdown threshold, relative to ‖w‖ before orthogonalisation. The 1e-300 floor
            // keeps it positive when w is zero.
            const double tau = std::max(norm_of(w), 1e-300) * 1e-14;
            // Modified Gram–Schmidt: w is reduced after each projection, so each dot product sees
            // the partly orthogonalised w.
            for (std::size_t kk = 0; kk <= i; ++kk) {
                auto vk = vrow(kk);
                const double hk = dot_of(w, vk);
                Hat(kk, i) = hk;
                for (std::size_t t = 0; t < n; ++t) w[t] -= hk * vk[t];
            }
            const double h = norm_of(w);
            Hat(i + 1, i) = h;
            // On breakdown v_{i+1} is not written; the cycle ends just below, so that row is never
            // read.
            if (h > tau) {
                auto vn = vrow(i + 1);
                for (std::size_t t = 0; t < n; ++t) vn[t] = w[t] / h;
            }
            // Applies the earlier rotations to the new column, which leaves H upper triangular up
            // to row i.
            for (std::size_t kk = 0; kk < i; ++kk) {
                const double h0 = Hat(kk, i), h1 = Hat(kk + 1, i);
                Hat(kk, i) = cs[kk] * h0 + sn[kk] * h1;
                Hat(kk + 1, i) = cs[kk] * h1 - sn[kk] * h0;
            }
            const double alpha = Hat(i, i), bp = Hat(i + 1, i);
            double c, sv;
            // Divides by the larger of |alpha| and |bp| to avoid overflow. For example, alpha = 3
            // and bp = 4 take the last branch: t = 0.75, sv = 0.8, c = 0.6, and H(i,i) becomes
            // 0.6·3 + 0.8·4 = 5.
            if (bp == 0) {
                c = 1.0;
                sv = 0.0;
            } else if (std::fabs(bp) <= std::fabs(alpha)) {
                const double t = bp / alpha;
                c = 1.0 / std::sqrt(t * t + 1.0);
                sv = t * c;
            } else {
                const double t = alpha / bp;
                sv = 1.0 / std::sqrt(t * t + 1.0);
                c = t * sv;
            }
            cs[i] = c;
            sn[i] = sv;
            Hat(i, i) = c * alpha + sv * bp;
            Hat(i + 1, i) = 0.0;
            // After the rotation, |g[i+1]| is the residual-norm estimate of the current iterate.
            const double gi = g[i], gi1 = g[i + 1];
            g[i + 1] = c * gi1 - sv * gi;
            g[i] = c * gi + sv * gi1;
            ++j;
            // k records how many columns the cycle filled, which is fewer than cycle on breakdown
            // or early convergence.
            if (h <= tau || std::fabs(g[i + 1]) / beta_b <= s.tol || j >= s.max_iter) {
                k = i + 1;
                break;
            }
        }
        // Back substitution on the k×k upper-triangular H. A near-zero pivot is reported as
        // NonFinite rather than divided by.
        for (std::size_t a = k; a-- > 0;) {
            if (std::fabs(Hat(a, a)) <= 1e-300) return error(BemError::Kind::NonFinite);
            double acc = g[a];
            for (std::size_t c = a + 1; c < k; ++c) acc -= Hat(a, c) * y[c];
            y[a] = acc / Hat(a, a);
        }
        for (std::size_t a = 0; a < k; ++a) {
            auto za = zrow(a);
            for (std::size_t t = 0; t < n; ++t) out.x[t] += y[a] * za[t];
        }
    }
}

// Returns ‖Ax − b‖/‖b‖, or the absolute norm when b is zero.
double relative_residual(const BemOperator& A, std::span<const double> x, std::span<const double> b) {
    std::vector<double> y(A.dim(), 0.0);
    A.apply(x, y);
    double e2 = 0.0, b2 = 0.0;
    for (std::size_t i = 0; i < y.size(); ++i) {
        const double e = y[i] - b[i];
        e2 += e * e;
        b2 += b[i] * b[i];
    }
    const double en = std::sqrt(e2), bn = std::sqrt(b2);
    return bn == 0 ? en : en / bn;
}

BemOutcome solve_local_system(const BemOperator& K, const BemOperator& V, std::span<const Panel> panels,
                              std::span<const PointCharge> charges, double eps_omega, double eps_sigma,
                              const SolverSettings& s) {
    // l is the ratio of the dielectric constants; it scales the V term of the first right-hand
    // side and the constant preconditioner.
    const double l = eps_omega / eps_sigma;
    MolecularPotentials mp = molecular_potentials(panels, charges, eps_omega);
    const std::size_t n = K.dim();
    std::vector<double> ku(n), vq(n);
    K.apply(mp.u_mol, ku);
    V.apply(mp.q_mol, vq);
    std::vector<double> b1(n);
    // b1 = K·u_mol − 2π·u_mol − l·V·q_mol, built from the molecular potentials of the charges.
    for (std::size_t i = 0; i < n; ++i) b1[i] = ku[i] + mp.u_mol[i] * (-kTwoPi) - l * vq[i];
    // The preconditioner is the constant (l + 1)·2π on every row.
    const std::vector<double> d1(n, (l + 1.0) * kTwoPi);
    const LocalStageOperator A1(K, l);
    GmresOutcome g1 = gmres(A1, b1, d1, s);
    if (auto* e = std::get_if<BemError>(&g1)) return *e;
    GmresResult& r1 = std::get<GmresResult>(g1);
    // The residual is recomputed with the operator after GMRES, so converged reflects the true
    // residual, not GMRES's internal stopping test.
    const double res1 = relative_residual(A1, r1.x, b1);
    std::vector<double> b2(n);
    K.apply(r1.x, b2);
    // b2 = 2π·u + K·u; it is solved against V with V's diagonal as preconditioner. This stage
    // needs stage one's u, so the order cannot change.
    for (std::size_t i = 0; i < n; ++i) b2[i] = r1.x[i] * kTwoPi + b2[i];
    const std::vector<double> d2 = V.diagonal();
    GmresOutcome g2 = gmres(V, b2, d2, s);
    if (auto* e = std::get_if<BemError>(&g2)) return *e;
    GmresResult& r2 = std::get<GmresResult>(g2);
    const double res2 = relative_residual(V, r2.x, b2);
    if (!all_finite(r1.x) || !all_finite(r2.x)) return error(BemError::Kind::NonFinite);
    BemSolution sol;
    sol.u = std::move(r1.x);
    sol.q = std::move(r2.x);
    sol.u_mol = std::move(mp.u_mol);
    sol.q_mol = std::move(mp.q_mol);
    sol.quadrature = QuadratureRule::fixed();
    sol.residuals = {res1, res2};
    // Iterations are the sum over both stages, and residual is the worse of the two.
    sol.iterations = r1.steps + r2.steps;
    sol.residual = std::max(res1, res2);
    sol.capped_panels = 0;
    sol.converged = res1 <= s.tol && res2 <= s.tol;
    return sol;
}

BemOutcome solve_nonlocal_system(const BemOperator& V, const BemOperator& K, const BemOperator& VY,
                                 const BemOperator& KY, std::span<const Panel> panels,
                                 std::span<const PointCharge> charges, const DielectricModel& model,
                                 const SolverSettings& s, const QuadratureRule& rule, std::size_t capped) {
    const double eo = model.eps_omega, esg = model.eps_sigma, ei = model.eps_inf;
    MolecularPotentials mp = molecular_potentials(panels, charges, eo);
    const std::size_t n = V.dim();
    std::vector<double> ku(n), kyu(n), vq(n), vyq(n);
    K.apply(mp.u_mol, ku);
    KY.apply(mp.u_mol, kyu);
    V.apply(mp.q_mol, vq);
    VY.apply(mp.q_mol, vyq);
    // Only the first n rows of the 3n right-hand side are nonzero; the q and w rows start at zero.
    std::vector<double> rhs(3 * n, 0.0);
    for (std::size_t i = 0; i < n; ++i)
        rhs[i] = ku[i] + (1.0 - eo / esg) * kyu[i] - kTwoPi * mp.u_mol[i] - (eo / ei) * vq[i] +
                 (eo / esg - eo / ei) * vyq[i];
    std::vector<double> d(3 * n);
    const std::vector<double> kyd = KY.diagonal(), vd = V.diagonal();
    // Block preconditioner: 2π − diag(KY) for u, diag(V) for q, and 2π for w.
    for (std::size_t i = 0; i < n; ++i) {
        d[i] = kTwoPi - kyd[i];
        d[n + i] = vd[i];
        d[2 * n + i] = kTwoPi;
    }
    const NonlocalBlockOperator A(V, K, VY, KY, eo, esg, ei);
    GmresOutcome g = gmres(A, rhs, d, s);
    if (auto* e = std::get_if<BemError>(&g)) return *e;
    GmresResult& r = std::get<GmresResult>(g);
    const double res = relative_residual(A, r.x, rhs);
    if (!all_finite(r.x)) return error(BemError::Kind::NonFinite);
    BemSolution sol;
    // The solution vector is split into thirds: u, q, w.
    sol.u.assign(r.x.begin(), r.x.begin() + static_cast<std::ptrdiff_t>(n));
    sol.q.assign(r.x.begin() + static_cast<std::ptrdiff_t>(n), r.x.begin() + static_cast<std::ptrdiff_t>(2 * n));
    sol.w.assign(r.x.begin() + static_cast<std::ptrdiff_t>(2 * n), r.x.end());
    sol.u_mol = std::move(mp.u_mol);
    sol.q_mol = std::move(mp.q_mol);
    sol.quadrature = rule;
    sol.residuals = {res};
    sol.iterations = r.steps;
    sol.residual = res;
    sol.capped_panels = capped;
    sol.converged = res <= s.tol;
    return sol;
}

BemOutcome solve_local_dense(std::span<const Panel> panels, std::span<const PointCharge> charges, double eps_omega,
                             double eps_sigma, const SolverSettings& s) {
    if (panels.empty()) return error(BemError::Kind::NoElements);
    LaplaceMatrices m;
    if (auto e = assemble_laplace_matrices(panels, m)) return message(*e);
    return solve_local_system(m.K, m.V, panels, charges, eps_omega, eps_sigma, s);
}

BemOutcome solve_nonlocal_dense(std::span<const Panel> panels, std::span<const PointCharge> charges,
                                const DielectricModel& model, const SolverSettings& s, const QuadratureRule& rule) {
    if (panels.empty()) return error(BemError::Kind::NoElements);
    // κ = sqrt(eps_sigma/eps_inf)/lambda. For example, eps_sigma 4, eps_inf 1 and lambda 2 give κ
    // = 1.
    const double kappa = std::sqrt(model.eps_sigma / model.eps_inf) / model.lambda;
    LaplaceMatrices m;
    if (auto e = assemble_laplace_matrices(panels, m)) return message(*e);
    YukawaMatrices y;
    // The count of capped panels from the Yukawa assembly is passed through into the solution.
    if (auto e = assemble_regular_yukawa_matrices(panels, kappa, rule, y)) return message(*e);
    return solve_nonlocal_system(m.V, m.K, y.V, y.K, panels, charges, model, s, rule, y.capped);
}

}  // namespace es
