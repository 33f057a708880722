// Every production evaluation path (all pairs and lists, energy only and with forces, one-shot
// and run states) against a plain reference: every pair i < j enumerated, the pair sets
// looked up as they are, each term written from its definition. Coordinates are moved from
// those of the list builds (within half the skin, across cell boundaries) or pushed past it
// (forcing rebuilds), and the atom order is permuted. The evaluations must not depend on the
// number of threads of the arena they run in.
#include <gtest/gtest.h>
#include <tbb/parallel_for.h>
#include <tbb/task_arena.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>
#include <numeric>
#include <optional>
#include <random>
#include <string>
#include <variant>

#include "test_data.hpp"
#include "core/forcefield/energy.hpp"
#include "core/forcefield/md.hpp"
#include "core/forcefield/minimize.hpp"
#include "../test_arena.hpp"

using namespace core::ff;

namespace {

// ---------------------------------------------------------------------------------------
// Reference

Vec3 sub(const Vec3& a, const Vec3& b) { return {a[0] - b[0], a[1] - b[1], a[2] - b[2]}; }
double dot(const Vec3& a, const Vec3& b) { return a[0] * b[0] + a[1] * b[1] + a[2] * b[2]; }
Vec3 cross(const Vec3& a, const Vec3& b) {
    return {a[1] * b[2] - a[2] * b[1], a[2] * b[0] - a[0] * b[2], a[0] * b[1] - a[1] * b[0]};
}
double norm(const Vec3& a) { return std::sqrt(dot(a, a)); }
// Accumulates s * v into f, the scaled add that every force contribution goes through.
void add(Vec3& f, double s, const Vec3& v) {
    for (int k = 0; k < 3; ++k) f[k] += s * v[k];
}

// Forces with, per atom, the sum of the magnitudes of the contributions: the scale that
// rounding in any summation order is relative to.
struct Ref {
    EnergyTerms e;
    std::vector<Vec3> f;
    std::vector<double> scale;
    void resize(std::size_t n) {
        f.assign(n, Vec3{0, 0, 0});
        scale.assign(n, 0.0);
    }
    // Records the contribution in the force and adds its magnitude |s| * |v| to the atom's scale,
    // the yardstick for the tolerance later.
    void force(std::size_t i, double s, const Vec3& v) {
        add(f[i], s, v);
        scale[i] += std::abs(s) * norm(v);
    }
};

// Pair force from dE/dr along the pair.
void pair_force(Ref& out, std::size_t i, std::size_t j, const Vec3& d_ij, double r, double dedr) {
    // d_ij points from j to i: a positive dE/dr (for example, a bond stretched past r0) pulls i
    // toward j and j toward i by equal and opposite amounts.
    out.force(i, -dedr / r, d_ij);
    out.force(j, dedr / r, d_ij);
}

void bond_terms(Ref& out, const std::vector<Vec3>& x, std::size_t i, std::size_t j,
                const BondParams* b) {
    if (!b) return;
    const Vec3 d = sub(x[i], x[j]);
    const double r = norm(d);
    // The energy has no factor 1/2, so dE/dr is 2k(r - r0).
    out.e.bond_stretch += b->k * (r - b->r0) * (r - b->r0);
    pair_force(out, i, j, d, r, 2 * b->k * (r - b->r0));
}

void angle_terms(Ref& out, const std::vector<Vec3>& x, const std::array<std::size_t, 3>& t,
                 const AngleParams* p) {
    if (!p) return;
    const Vec3 a = sub(x[t[0]], x[t[1]]), b = sub(x[t[2]], x[t[1]]);
    const double la = norm(a), lb = norm(b);
    // Clamping keeps acos defined when rounding pushes the cosine just past +-1.
    const double c = std::clamp(dot(a, b) / (la * lb), -1.0, 1.0);
    const double theta = std::acos(c);
    out.e.angle_bend += p->k * (theta - p->theta0) * (theta - p->theta0);
    // F = -dE/dtheta dtheta/dc dc/dx = 2k (theta - theta0) / sin(theta) dc/dx
    const double g = 2 * p->k * (theta - p->theta0) / std::sqrt(1 - c * c);
    Vec3 fi{}, fk{};
    // dc/dx_i is b/(la lb) - c a/la^2, and symmetrically for the outer atom k; the centre receives
    // minus both, since the angle does not change under translation.
    add(fi, g / (la * lb), b);
    add(fi, -g * c / (la * la), a);
    add(fk, g / (la * lb), a);
    add(fk, -g * c / (lb * lb), b);
    out.force(t[0], 1, fi);
    out.force(t[2], 1, fk);
    out.force(t[1], -1, fi);
    out.force(t[1], -1, fk);
}

// Dihedral of (p1, p2, p3, p4) with its gradient, on the planes A = F x G and B = H x G.
struct Dihedral {
    double phi;
    std::array<Vec3, 4> grad;
};
Dihedral dihedral(const std::vector<Vec3>& x, const std::array<std::size_t, 4>& t) {
    // A is normal to the plane (p1, p2, p3) and B to (p2, p3, p4), and G is the central bond.
    const Vec3 F = sub(x[t[0]], x[t[1]]), G = sub(x[t[1]], x[t[2]]), H = sub(x[t[3]], x[t[2]]);
    const Vec3 A = cross(F, G), B = cross(H, G);
    const double a2 = dot(A, A), b2 = dot(B, B), lg = norm(G);
    Dihedral d;
    // atan2 of the triple product over |G| and of A.B gives a signed angle in (-pi, pi].
    d.phi = std::atan2(dot(cross(B, A), G) / lg, dot(A, B));
    Vec3 g1{}, g2{}, g3{}, g4{};
    // The four gradient vectors sum to zero, as the angle is unchanged by translation: the A and B
    // parts of g2 and g3 cancel those of g1 and g4.
    add(g1, -lg / a2, A);
    add(g4, lg / b2, B);
    const double fg = dot(F, G) / (a2 * lg), hg = dot(H, G) / (b2 * lg);
    add(g2, lg / a2 + fg, A);
    add(g2, -hg, B);
    add(g3, hg - lg / b2, B);
    add(g3, -fg, A);
    d.grad = {g1, g2, g3, g4};
    return d;
}

void apply(Ref& out, const std::array<std::size_t, 4>& t, const Dihedral& d, double dedphi) {
    // Force on each atom is -dE/dphi times that atom's gradient of phi.
    for (int k = 0; k < 4; ++k) out.force(t[k], -dedphi, d.grad[k]);
}

void periodic_terms(Ref& out, double& acc, const std::vector<Vec3>& x,
                    const std::array<std::size_t, 4>& t, const TorsionTerms* terms) {
    if (!terms) return;
    const Dihedral d = dihedral(x, t);
    double de = 0;
    for (const TorsionTerm& term : *terms) {
        // Each term is k(1 + cos(n phi - phase)) with k = v / divisor, and its phi-derivative -k n
        // sin(n phi - phase) is accumulated into de.
        const double k = term.v / term.divisor;
        acc += k * (1 + std::cos(term.periodicity * d.phi - term.phase));
        de -= k * term.periodicity * std::sin(term.periodicity * d.phi - term.phase);
    }
    apply(out, t, d, de);
}

// psi = |dihedral of (c, a, b, d)| for the improper (a, b, c, d).
void harmonic_terms(Ref& out, const std::vector<Vec3>& x, const std::array<std::size_t, 4>& imp,
                    const std::vector<HarmonicImproperTerm>* terms) {
    if (!terms) return;
    // The dihedral is taken over the reordered atoms (c, a, b, d) of the improper, as the comment
    // above states.
    const std::array<std::size_t, 4> t = {imp[2], imp[0], imp[1], imp[3]};
    const Dihedral d = dihedral(x, t);
    // psi is |phi|, so dpsi/dphi is the sign of phi, and the gradient is flipped at the end for
    // negative phi; exactly 0 takes the positive branch.
    const double psi = std::abs(d.phi);
    double de = 0;
    for (const HarmonicImproperTerm& term : *terms) {
        out.e.improper_torsion += term.k * (psi - term.psi0) * (psi - term.psi0);
        de += 2 * term.k * (psi - term.psi0);
    }
    apply(out, t, d, d.phi < 0 ? -de : de);
}

// A switch S(r2) equal to 1 up to rs, 0 from rc, and a cubic in r2 between them; when rc <= rs,
// inv is 0 and the band is empty. For example, with rc = 10 and rs = 8: rc2 = 100, rs2 = 64, inv =
// 1/46656, and at r2 = 64 the cubic gives 36 * 36 * 36 / 46656 = 1, joining the inner branch.
struct Switch {
    double rc2, rs2, inv;
    Switch(double rc, double rs) : rc2(rc * rc), rs2(rs * rs) {
        const double d = rc2 - rs2;
        inv = d > 0 ? 1 / (d * d * d) : 0;
    }
    double s(double r2) const {
        if (r2 <= rs2) return 1;
        if (r2 >= rc2) return 0;
        return (rc2 - r2) * (rc2 - r2) * (rc2 + 2 * r2 - 3 * rs2) * inv;
    }
    double ds_dr(double r2) const {  // dS/dr
        if (r2 <= rs2 || r2 >= rc2) return 0;
        // dS/dr2 = 6 (rc2 - r2)(rs2 - r2) inv, times dr2/dr = 2r; it is zero at both ends of the
        // band.
        return 2 * std::sqrt(r2) * 6 * (rc2 - r2) * (rs2 - r2) * inv;
    }
};

// The pair sets are looked up with the lower index first, as the callers' loops with i < j
// provide.
bool in(const PairSet& s, std::size_t i, std::size_t j) { return s.count({i, j}) != 0; }

// Lennard-Jones and Coulomb of one pair: e_lj and e_c before switching, with dE/dr of each.
struct PairTerm {
    double e = 0, dedr = 0;
};
// Uses the form eps((rm/r)^12 - 2(rm/r)^6), with eps the geometric mean and rm the sum of the
// radii, so the minimum is -eps at r = rm; a near-zero eps or rm gives no term.
PairTerm lj(double ri, double ei, double rj, double ej, double scale, double r) {
    const double eps = std::sqrt(ei * ej), rm = ri + rj;
    if (!(eps > 1e-10 && rm > 1e-10)) return {};
    const double x6 = std::pow(rm / r, 6);
    // dE/dr follows from d/dr (rm/r)^6 = -6 (rm/r)^6 / r.
    return {scale * eps * (x6 * x6 - 2 * x6), scale * eps * (12 * x6 - 12 * x6 * x6) / r};
}

void switched(Ref& out, double& acc, std::size_t i, std::size_t j, const Vec3& d, double r,
              double s, double ds, PairTerm t) {
    // Product rule on the switched energy: d(S E)/dr = S dE/dr + E dS/dr.
    acc += s * t.e;
    pair_force(out, i, j, d, r, s * t.dedr + t.e * ds);
}

// Bonds, angles and torsions, alike in both families but for the torsion lookup.
template <class Params, class TorsionLookup>
void bonds_angles_torsions(Ref& out, const Topology& top, const Params& p, const std::vector<Vec3>& x,
                           TorsionLookup torsion) {
    const auto& at = top.atoms;
    for (const auto& [i, j] : top.bonds)
        bond_terms(out, x, i, j, lookup_bond(p.bonds, at[i].atom_type, at[j].atom_type));
    for (const auto& t : top.angles)
        angle_terms(out, x, t,
                    lookup_angle(p.angles, at[t[0]].atom_type, at[t[1]].atom_type,
                                 at[t[2]].atom_type));
    for (const auto& t : top.torsions)
        periodic_terms(out, out.e.torsion, x, t,
                       torsion(at[t[0]].atom_type, at[t[1]].atom_type, at[t[2]].atom_type, at[t[3]].atom_type));
}

Ref reference_amber96(const Topology& top, const ForceFieldParams& p, const std::vector<Vec3>& x) {
    const std::size_t n = x.size();
    Ref out;
    out.resize(n);
    const auto& at = top.atoms;
    bonds_angles_torsions(out, top, p, x, [&](const auto&... ty) { return lookup_torsion_amber96(p, ty...); });
    for (const auto& t : top.impropers)
        periodic_terms(out, out.e.improper_torsion, x, t,
                       lookup_improper_amber96(p, at[t[0]].atom_type, at[t[1]].atom_type,
                                               at[t[2]].atom_type, at[t[3]].atom_type));
    // The pair loop below uses the same effective cutoff and switch-on distance that the
    // production paths read from the parameters.
    const double rc = p.effective_cutoff();
    const Switch sw(rc, p.effective_switch_on());
    for (std::size_t i = 0; i < n; ++i)
        for (std::size_t j = i + 1; j < n; ++j) {
            if (in(top.excluded_pairs, i, j)) continue;
            const Vec3 d = sub(x[i], x[j]);
            const double r2 = dot(d, d);
            // Pairs closer than 0.1 A or beyond the cutoff are skipped; the negated test also
            // skips NaN distances.
            if (!(r2 >= 0.01 && r2 <= sw.rc2)) continue;
            const double r = std::sqrt(r2), s = sw.s(r2), ds = sw.ds_dr(r2);
            const bool one_four = in(top.pairs_14, i, j);
            const LjParams* li = lookup_lj_amber96(p, at[i].atom_type);
            const LjParams* lj_ = lookup_lj_amber96(p, at[j].atom_type);
            // LJ needs parameters for both types and no entry in no_lj_pairs; 1-4 pairs are
            // divided by scnb.
            if (li && lj_ && !in(top.no_lj_pairs, i, j))
                switched(out, out.e.vdw, i, j, d, r, s, ds,
                         lj(li->r, li->epsilon, lj_->r, lj_->epsilon,
                            one_four ? 1 / p.scnb : 1.0, r));
            const double qi = at[i].charge, qj = at[j].charge;
            // Near-zero charges contribute nothing, and for E = 332 qi qj / r, dE/dr is -E / r.
            if (std::abs(qi) > 1e-10 && std::abs(qj) > 1e-10) {
                const double e = (one_four ? 1 / p.scee : 1.0) * 332.0 * qi * qj / r;
                switched(out, out.e.electrostatic, i, j, d, r, s, ds, {e, -e / r});
            }
        }
    // Without OBC parameters there is no solvation term and the reference ends here.
    if (p.obc.empty()) {
        out.e.sum_total();
        return out;
    }

    // OBC generalized Born: radii from the descreening sums, energy, then the forces of the
    // pair terms at fixed radii and through the radii.
    const bool cut = p.gb_with_cutoff;
    // Prefactor shared by the self and pair GB terms: 0.5 * 332 * (1 - 1/78.5), about 163.9.
    const double P = 0.5 * 332.0 * (1.0 - 1.0 / 78.5);
    std::vector<double> rho(n), scale(n), R(n), chain(n), G(n, 0.0);
    for (std::size_t i = 0; i < n; ++i) {
        // Each atom type is expected to have OBC parameters here; the pointer is used unchecked.
        const ObcParams* o = lookup_obc_params(p, at[i].atom_type);
        rho[i] = o->radius;
        scale[i] = o->scale;
    }
    // Without the cutoff form every distance counts; with it only those up to rc.
    auto within = [&](double r2) { return !cut || r2 <= rc * rc; };
    // T(k, c) and dT/dr.
    auto descreen = [&](std::size_t k, std::size_t c, double r, double& dt) {
        dt = 0;
        const double rt = rho[k] - 0.09, sc = scale[c] * (rho[c] - 0.09);
        // When k's offset radius is at least r + sc, atom c contributes nothing to k's sum.
        if (rt >= r + sc) return 0.0;
        // L and U are the reciprocals of the lower and upper bounds of the descreening integral,
        // with the lower bound raised to rt when rt exceeds |r - sc|.
        const double L = 1 / std::max(rt, std::abs(r - sc)), U = 1 / (r + sc);
        double t = L - U + r / 4 * (U * U - L * L) + std::log(U / L) / (2 * r) +
                   sc * sc / (4 * r) * (L * L - U * U);
        // An extra term applies when k's sphere lies inside c's scaled sphere (rt < sc - r).
        if (rt < sc - r) t += 2 * (1 / rt - L);
        dt = -((1 + sc * sc / (r * r)) * (L * L - U * U) / 4 + std::log(U / L) / (2 * r * r));
        return t;
    };
    for (std::size_t k = 0; k < n; ++k) {
        // The first pass needs only the sums, so the derivative goes to a dummy.
        double I = 0, unused;
        for (std::size_t c = 0; c < n; ++c) {
            if (c == k) continue;
            const double r2 = dot(sub(x[k], x[c]), sub(x[k], x[c]));
            if (r2 < 0.01 || !within(r2)) continue;
            I += descreen(k, c, std::sqrt(r2), unused);
        }
        const double rt = rho[k] - 0.09, psi = 0.5 * I * rt;
        // The effective radius R comes from tanh of a cubic in psi with coefficients 1, -0.8 and
        // 4.85.
        const double t = std::tanh(psi - 0.8 * psi * psi + 4.85 * psi * psi * psi);
        R[k] = 1 / (1 / rt - t / rho[k]);
        // dR/dI
        chain[k] = R[k] * R[k] / rho[k] * (1 - t * t) * (1 - 1.6 * psi + 3 * 4.85 * psi * psi) *
                   0.5 * rt;
    }
    for (std::size_t i = 0; i < n; ++i) {
        const double q2 = at[i].charge * at[i].charge;
        // Self term -P q^2 / R, whose derivative P q^2 / R^2 with respect to R starts the atom's
        // G.
        out.e.solvation -= P * q2 / R[i];
        G[i] += P * q2 / (R[i] * R[i]);
    }
    for (std::size_t i = 0; i < n; ++i)
        for (std::size_t j = i + 1; j < n; ++j) {
            const Vec3 d = sub(x[i], x[j]);
            const double r2 = dot(d, d);
            if (!within(r2)) continue;
            // The pair term is v / f with v = -2 P qi qj and f^2 = r^2 + RiRj exp(-r^2 / (4
            // RiRj)); the cutoff form subtracts v / rc.
            const double v = -2 * P * at[i].charge * at[j].charge, rr = R[i] * R[j];
            const double e = std::exp(-r2 / (4 * rr)), f2 = r2 + rr * e, f = std::sqrt(f2);
            out.e.solvation += v / f - (cut ? v / rc : 0.0);
            // E = v / f: dE/df2 = -v / (2 f^3)
            const double de_df2 = -v / (2 * f * f2);
            const double r = std::sqrt(r2);
            // Force at fixed radii: df2/dr = 2r(1 - e/4), because d/dr of RiRj e is -r e / 2.
            pair_force(out, i, j, d, r, de_df2 * 2 * r * (1 - e / 4));
            const double df2_drr = e * (1 + r2 / (4 * rr));
            // G collects dE/dR for each atom through df2/d(RiRj) = e(1 + r^2 / (4 RiRj)), times
            // the other radius.
            G[i] += de_df2 * df2_drr * R[j];
            G[j] += de_df2 * df2_drr * R[i];
        }
    // Forces through the radii: k's radius depends on its distance to every c, so dE/dr for the
    // pair is G_k * dR_k/dI_k * dT/dr. The loop runs over ordered pairs because T(k, c) and T(c,
    // k) differ.
    for (std::size_t k = 0; k < n; ++k)
        for (std::size_t c = 0; c < n; ++c) {
            if (c == k) continue;
            const Vec3 d = sub(x[k], x[c]);
            const double r2 = dot(d, d);
            if (r2 < 0.01 || !within(r2)) continue;
            double dt;
            const double r = std::sqrt(r2);
            descreen(k, c, r, dt);
            pair_force(out, k, c, d, r, G[k] * chain[k] * dt);
        }
    out.e.sum_total();
    return out;
}

Ref reference_charmm19(const Topology& top, const Charmm19Params& p, const std::vector<Vec3>& x) {
    const std::size_t n = x.size();
    Ref out;
    out.resize(n);
    const auto& at = top.atoms;
    bonds_angles_torsions(out, top, p, x, [&](const auto&... ty) { return lookup_torsion_charmm19(p, ty...); });
    for (const auto& t : top.impropers) {
        const auto& a = at[t[0]].atom_type;
        const auto& b = at[t[1]].atom_type;
        const auto& c = at[t[2]].atom_type;
        const auto& d = at[t[3]].atom_type;
        // A periodic improper entry for the four types is used first; otherwise the harmonic
        // lookup is keyed in the order (c, a, b, d).
        if (const TorsionTerms* periodic = lookup_improper_charmm19(p, a, b, c, d))
            periodic_terms(out, out.e.improper_torsion, x, t, periodic);
        else harmonic_terms(out, x, t, lookup_charmm_improper(p, c, a, b, d));
    }
    const Switch sw(p.effective_cutoff(), p.effective_switch_on());
    constexpr double kPi15 = 5.568327996831708;
    auto eef1 = [&](std::size_t i) {
        // Hydrogens have no EEF1 parameters and take no part in solvation.
        return at[i].is_hydrogen ? nullptr : lookup_eef1_charmm19(p, at[i].atom_type);
    };
    if (!p.eef1.empty())
        for (std::size_t i = 0; i < n; ++i)
            if (const Eef1Params* e = eef1(i)) out.e.solvation += e->dg_ref;
    for (std::size_t i = 0; i < n; ++i)
        for (std::size_t j = i + 1; j < n; ++j) {
            if (in(top.excluded_pairs, i, j)) continue;
            const Vec3 d = sub(x[i], x[j]);
            const double r2 = dot(d, d);
            // Pairs closer than 0.1 A (or at NaN distance) are skipped for every non-bonded term.
            if (!(r2 >= 0.01)) continue;
            const double r = std::sqrt(r2);
            // LJ and electrostatics are switched inside the cutoff, while EEF1 below reaches 9 A
            // (r2 <= 81) whatever the cutoff.
            if (r2 <= sw.rc2) {
                const double s = sw.s(r2), ds = sw.ds_dr(r2);
                const bool one_four = in(top.pairs_14, i, j);
                const LjParams *li = lookup_lj_charmm19(p, at[i].atom_type),
                               *lj_ = lookup_lj_charmm19(p, at[j].atom_type);
                double lj_scale = 1.0;
                if (one_four) {
                    const LjParams *l14i = lookup_lj14_charmm19(p, at[i].atom_type),
                                   *l14j = lookup_lj14_charmm19(p, at[j].atom_type);
                    // 1-4 pairs use the lj14 parameters when both types have them, and otherwise
                    // the normal ones scaled by 1/scnb.
                    if (l14i && l14j) li = l14i, lj_ = l14j;
                    else lj_scale = 1 / p.scnb;
                }
                if (li && lj_ && !in(top.no_lj_pairs, i, j))
                    switched(out, out.e.vdw, i, j, d, r, s, ds,
                             lj(li->r, li->epsilon, lj_->r, lj_->epsilon,
                                lj_scale, r));
                const double qi = at[i].charge, qj = at[j].charge;
                if (std::abs(qi) > 1e-10 && std::abs(qj) > 1e-10) {
                    // This Coulomb form divides by r^2, so E = 332 qi qj / r^2 and dE/dr is -2E /
                    // r.
                    const double e = (one_four ? 1 / p.scee : 1.0) * 332.0 * qi * qj / r2;
                    switched(out, out.e.electrostatic, i, j, d, r, s, ds, {e, -2 * e / r});
                }
            }
            // The partner's parameters are looked up only when the first atom has some.
            const Eef1Params *ei = p.eef1.empty() ? nullptr : eef1(i), *ej = ei ? eef1(j) : nullptr;
            if (!ei || !ej || r2 > 81.0) continue;
            double dedr = 0;
            // Each direction pairs one atom's free energy and width with the other's volume, so a
            // pair gives up to two Gaussian terms.
            for (auto [a, b] : {std::pair{ei, ej}, std::pair{ej, ei}}) {
                if (!(std::abs(a->dg_free) > 1e-10 && b->volume > 1e-10)) continue;
                const double xh = (r - a->r_min) / a->sigma_w;
                const double e =
                    -0.5 * a->dg_free * b->volume * std::exp(-xh * xh) / (kPi15 * a->sigma_w * r2);
                out.e.solvation += e;
                // Derivative of the Gaussian over r^2: the exponent gives -2 xh / sigma_w and the
                // 1/r^2 gives -2/r, both times e.
                dedr += e * (-2 * xh / a->sigma_w - 2 / r);
            }
            pair_force(out, i, j, d, r, dedr);
        }
    out.e.sum_total();
    return out;
}

// ---------------------------------------------------------------------------------------
// Coordinates, permutations and the production paths

// Every atom moved by up to 0.95 A (within half the skin), so that atoms cross the cells of
// the lists built before; with `push`, every 97th atom moved 2-3 A further (past half the
// skin, so runs rebuild their lists).
std::vector<Vec3> displaced(std::vector<Vec3> x, bool push, unsigned seed) {
    // Each step has a Gaussian direction scaled to the given length, and cbrt of a uniform
    // variable spreads the first step evenly over a ball of radius 0.95 A.
    std::mt19937_64 rng(seed);
    std::normal_distribution<double> gauss;
    std::uniform_real_distribution<double> uni;
    auto step = [&](double len) {
        Vec3 v{gauss(rng), gauss(rng), gauss(rng)};
        const double l = norm(v);
        for (double& c : v) c *= len / l;
        return v;
    };
    for (std::size_t i = 0; i < x.size(); ++i) {
        add(x[i], 1, step(0.95 * std::cbrt(uni(rng))));
        // Atoms 0, 97, 194 and so on move a further 2 to 3 A.
        if (push && i % 97 == 0) add(x[i], 1, step(2.0 + uni(rng)));
    }
    return x;
}

// The topology with atom a renamed perm[a]; tuples keep their order, bonds stay (lower,
// higher), the other tuples keep their orientation.
Topology permuted(const Topology& top, const std::vector<std::size_t>& perm) {
    Topology t = top;
    // Atom a of the original becomes atom perm[a], matching apply_perm on coordinates.
    for (std::size_t a = 0; a < perm.size(); ++a) t.atoms[perm[a]] = top.atoms[a];
    for (auto& [i, j] : t.bonds) std::tie(i, j) = ordered_pair(perm[i], perm[j]);
    for (auto& a : t.angles)
        for (auto& i : a) i = perm[i];
    for (auto* list : {&t.torsions, &t.impropers})
        for (auto& a : *list)
            for (auto& i : a) i = perm[i];
    for (auto [from, to] : {std::pair{&top.excluded_pairs, &t.excluded_pairs},
                            std::pair{&top.pairs_14, &t.pairs_14},
                            std::pair{&top.no_lj_pairs, &t.no_lj_pairs}}) {
        std::vector<IndexPair> renamed;
        // Pairs are re-ordered (lower, higher) after renaming, since the sets are looked up that
        // way.
        for (const auto& [i, j] : *from) renamed.push_back(ordered_pair(perm[i], perm[j]));
        *to = PairSet(std::move(renamed));
    }
    return t;
}

template <class T>
std::vector<T> apply_perm(const std::vector<T>& v, const std::vector<std::size_t>& perm) {
    std::vector<T> out(v.size());
    // Entry a moves to position perm[a], consistent with permuted().
    for (std::size_t a = 0; a < v.size(); ++a) out[perm[a]] = v[a];
    return out;
}

struct Outcome {
    std::string path;
    EnergyTerms e;
    std::vector<Vec3> f;  // empty for energy-only paths
};

using ParamsVariant = std::variant<ForceFieldParams, Charmm19Params>;

// Every production path at x, with lists and run states built at x0 and refreshed at x.
// The closures are independent so that an arena can run them at once.
std::vector<std::function<Outcome()>> paths(const Topology& top, const ParamsVariant& pv,
                                            const std::vector<Vec3>& x0,
                                            const std::vector<Vec3>& x) {
    // n is captured by value; top, p, x0 and x are captured by reference and must outlive every
    // closure.
    const std::size_t n = x.size();
    std::vector<std::function<Outcome()>> out;
    if (const auto* pp = std::get_if<ForceFieldParams>(&pv)) {
        const ForceFieldParams& p = *pp;
        const double rc = p.effective_cutoff();
        // nbl_threshold n: all pairs; n - 1: the one-shot list path.
        out.push_back([&, n] {
            // Threshold n (not below the atom count) selects the all-pairs scan, and n - 1 the
            // one-shot list.
            return Outcome{"all pairs, energy", energy_amber96(x, top, p, n), {}};
        });
        out.push_back([&, n] {
            return Outcome{"one-shot list, energy", energy_amber96(x, top, p, n - 1), {}};
        });
        out.push_back([&] {
            // An empty state gives the all-pairs evaluation with forces.
            const EnergyForces ef = energy_forces_amber96({}, x, top, p);
            return Outcome{"all pairs, forces", ef.energy, ef.forces};
        });
        // Each closure that uses listed_state builds its own state from a copy of this lambda, so
        // the closures share no mutable state when run at once.
        auto listed_state = [&, rc] {
            NeighborListState s;
            s.cutoff = rc;
            s.list = build_neighbor_list(rc, x0, top.excluded_pairs, top.pairs_14);
            if (p.gb_with_cutoff) {
                s.gb_cutoff = rc;
                s.gb_list = build_neighbor_list(rc, x0, {}, {});
            }
            // The refresh to x is where pushed coordinates (past half the skin) force a rebuild.
            refresh_neighbor_list(s, x, top);
            return s;
        };
        out.push_back([&, listed_state] {
            const NeighborListState s = listed_state();
            const EnergyForces ef = energy_forces_amber96(s, x, top, p);
            return Outcome{"listed state, forces", ef.energy, ef.forces};
        });
        out.push_back([&, listed_state] {
            const NeighborListState s = listed_state();
            const EnergyForces ef =
                energy_amber96_nbl(x, top, p, s.list->pairs, s.gb_list ? &*s.gb_list : nullptr);
            return Outcome{"explicit list, forces", ef.energy, ef.forces};
        });
        out.push_back([&] {
            // The production setup for AMBER runs, then the same refresh as a run would do before
            // evaluating.
            NeighborListState s = neighbor_list_setup_amber96(x0, top, p, 0);
            refresh_neighbor_list(s, x, top);
            const EnergyForces ef = energy_forces_amber96(s, x, top, p);
            return Outcome{"run state, forces", ef.energy, ef.forces};
        });
        return out;
    }
    const Charmm19Params& p = std::get<Charmm19Params>(pv);
    out.push_back([&, n] {
        return Outcome{"all pairs, energy", energy_charmm19_eef1(x, top, p, n), {}};
    });
    out.push_back([&, n] {
        return Outcome{"one-shot list, energy", energy_charmm19_eef1(x, top, p, n - 1), {}};
    });
    out.push_back([&] {
        const EnergyForces ef = energy_forces_charmm19_eef1({}, x, top, p);
        return Outcome{"all pairs, forces", ef.energy, ef.forces};
    });
    out.push_back([&] {
        // The lists of the CHARMM19 runs reach the 9 A of EEF1 whatever the cutoff.
        NeighborListState s;
        s.cutoff = std::max(p.effective_cutoff(), 9.0);
        s.list = build_neighbor_list(s.cutoff, x0, top.excluded_pairs, top.pairs_14);
        refresh_neighbor_list(s, x, top);
        const EnergyForces ef = energy_forces_charmm19_eef1(s, x, top, p);
        return Outcome{"listed state, forces", ef.energy, ef.forces};
    });
    return out;
}

std::vector<Outcome> run_in_arena(int threads, const std::vector<std::function<Outcome()>>& fs) {
    std::vector<Outcome> out(fs.size());
    tbb::task_arena arena(usable_threads(threads));
    arena.execute([&] {
        // Each closure writes only its own slot of out, so the parallel loop needs no locking.
        tbb::parallel_for(std::size_t{0}, fs.size(), [&](std::size_t k) { out[k] = fs[k](); });
    });
    return out;
}

// Compares bytes, so -0.0 and 0.0 differ and equal NaN patterns match, unlike ==.
bool same_bits(double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; }

// ---------------------------------------------------------------------------------------
// The table

struct Case {
    const char* ff;  // "amber96", "amber96_obc", "amber96_obc_cutoff", "charmm19"
    std::optional<double> cutoff;
};

void PrintTo(const Case& c, std::ostream* os) {
    *os << c.ff << ", cutoff ";
    if (c.cutoff) *os << *c.cutoff;
    else *os << "unset";
}

std::string case_name(const ::testing::TestParamInfo<Case>& info) {
    // Names are the family plus ten times the cutoff when it is set: charmm19 at 6.5 becomes
    // "charmm19_cutoff65", amber96 at 8.0 "amber96_cutoff80".
    std::string s = info.param.ff;
    if (info.param.cutoff)
        s += "_cutoff" + std::to_string(static_cast<int>(*info.param.cutoff * 10));
    return s;
}

// Rounding differences only: the sums run in other orders (the electrostatic and GB sums
// cancel the most), and the harmonic improper's arccosine form loses digits near planarity
// (peptide impropers), relative to the magnitudes of the atom's own contributions.
constexpr double kTermTol = 1e-12;   // relative to the term
constexpr double kForceTol = 1e-11;  // relative to Ref::scale of the atom

// Pointers to each term with its label, so that one loop checks every term.
constexpr std::pair<double EnergyTerms::*, const char*> kTerms[] = {
    {&EnergyTerms::bond_stretch, "bond_stretch"}, {&EnergyTerms::angle_bend, "angle_bend"},
    {&EnergyTerms::torsion, "torsion"},           {&EnergyTerms::improper_torsion, "improper"},
    {&EnergyTerms::vdw, "vdw"},                   {&EnergyTerms::electrostatic, "electrostatic"},
    {&EnergyTerms::solvation, "solvation"},       {&EnergyTerms::total, "total"}};

class MatchesPairReference : public ::testing::TestWithParam<Case> {};

TEST_P(MatchesPairReference, EveryPathEveryTermEveryForce) {
    const Case c = GetParam();
    const brelix::PDB pdb = fftest::load("1aki_h.pdb.gz");
    Topology top;
    ParamsVariant pv;
    if (std::string(c.ff) == "charmm19") {
        Charmm19Params p = load_charmm19_eef1_params();
        // The case's cutoff overrides the loaded one; nullopt leaves it unset.
        p.nonbonded_cutoff = c.cutoff;
        top = build_topology_charmm19(pdb.models, p);
        pv = p;
    } else {
        ForceFieldParams p = load_amber96_params(*force_field_choice(c.ff));
        p.nonbonded_cutoff = c.cutoff;
        top = build_topology_amber96(pdb.models, p);
        pv = p;
    }
    // The reference dispatches on the parameter family held in the variant.
    auto reference = [&](const Topology& t, const std::vector<Vec3>& x) {
        if (const auto* p = std::get_if<ForceFieldParams>(&pv)) return reference_amber96(t, *p, x);
        return reference_charmm19(t, std::get<Charmm19Params>(pv), x);
    };
    const std::size_t n = top.atoms.size();
    ASSERT_GT(n, 1000u);  // the all-pairs scans use cells from here on
    const std::vector<Vec3> x0 = topology_positions(top);

    std::vector<std::size_t> perm(n);
    std::iota(perm.begin(), perm.end(), 0);
    // A fixed seed keeps the permutation, and so any failure, reproducible.
    std::shuffle(perm.begin(), perm.end(), std::mt19937_64(7));
    const Topology shuffled = permuted(top, perm);
    const std::vector<Vec3> sx0 = apply_perm(x0, perm);

    for (const bool push : {false, true}) {
        // Distinct seeds for the moved and the pushed coordinates.
        const std::vector<Vec3> x = displaced(x0, push, push ? 11 : 13);
        // The reference is computed once per displacement, on the unpermuted atoms; the shuffled
        // runs are mapped back to it.
        const Ref ref = reference(top, x);
        const std::vector<Vec3> sx = apply_perm(x, perm);
        for (const bool shuffle : {false, true}) {
            const auto fs = shuffle ? paths(shuffled, pv, sx0, sx) : paths(top, pv, x0, x);
            const std::vector<Outcome> one = run_in_arena(1, fs);
            // The same closures run in one-thread and eight-thread arenas, and every result must
            // agree bit for bit.
            const std::vector<Outcome> eight = run_in_arena(8, fs);
            for (std::size_t k = 0; k < one.size(); ++k) {
                const Outcome& o = one[k];
                const std::string where = o.path + (push ? ", pushed" : ", moved") +
                                          (shuffle ? ", shuffled" : "");
                for (const auto& [m, term] : kTerms) {
                    EXPECT_TRUE(same_bits(o.e.*m, eight[k].e.*m)) << where << ": " << term;
                    // Each term must match the reference to 1e-12 of its value.
                    EXPECT_NEAR(o.e.*m, ref.e.*m, kTermTol * std::abs(ref.e.*m))
                        << where << ": " << term;
                }
                ASSERT_EQ(o.f.size(), eight[k].f.size());
                for (std::size_t i = 0; i < o.f.size(); ++i)
                    for (int a = 0; a < 3; ++a)
                        EXPECT_TRUE(same_bits(o.f[i][a], eight[k].f[i][a])) << where;
                // Energy-only paths have no forces to compare with the reference.
                if (o.f.empty()) continue;
                ASSERT_EQ(o.f.size(), n) << where;
                double worst = 0;  // in units of the atom's scale
                std::size_t worst_atom = 0;
                for (std::size_t i = 0; i < n; ++i) {
                    // Original atom i sits at index perm[i] in the shuffled run.
                    const Vec3 got = shuffle ? o.f[perm[i]] : o.f[i];
                    const double d = norm(sub(got, ref.f[i]));
                    // An atom with zero scale has no contributions, so its error is taken as
                    // absolute.
                    const double err = ref.scale[i] > 0 ? d / ref.scale[i] : d;
                    // The negated test also makes a NaN error the worst, so it fails the bound.
                    if (!(err <= worst)) worst = err, worst_atom = i;
                }
                EXPECT_LE(worst, kForceTol) << where << ": atom " << worst_atom;
            }
        }
    }
}

// Each family is run with the cutoff unset and with a set one (8 A for AMBER, 6.5 A for CHARMM19).
INSTANTIATE_TEST_SUITE_P(Energy, MatchesPairReference,
                         ::testing::Values(Case{"amber96", std::nullopt}, Case{"amber96", 8.0},
                                           Case{"amber96_obc", std::nullopt},
                                           Case{"amber96_obc", 8.0},
                                           Case{"amber96_obc_cutoff", std::nullopt},
                                           Case{"amber96_obc_cutoff", 8.0},
                                           Case{"charmm19", std::nullopt},
                                           Case{"charmm19", 6.5}),
                         case_name);

// The runs that batch calls put on their pools: a short L-BFGS of each family and dynamics with
// rebuilt lists, alone in a one-thread arena and side by side in an eight-thread one.
TEST(Energy, RunsAlikeInOneAndEightThreads) {
    const brelix::PDB pdb = fftest::load("1aki_h.pdb.gz");
    const ForceFieldParams obc = load_amber96_params(ForceFieldChoice::Amber96Obc);
    const ForceFieldParams obc_cut = load_amber96_params(ForceFieldChoice::Amber96ObcCutoff);
    const Charmm19Params charmm = load_charmm19_eef1_params();
    const Topology top = build_topology_amber96(pdb.models, obc);
    const Topology ctop = build_topology_charmm19(pdb.models, charmm);
    const auto x = topology_positions(top);
    const auto cx = topology_positions(ctop);
    using Run = std::pair<std::vector<Vec3>, EnergyTerms>;
    const std::vector<std::function<Run()>> runs = {
        [&] {
            // Four L-BFGS iterations with no atom frozen.
            const MinimizeResult r = lbfgs_amber96(x, top, obc, 4, FrozenMask(x.size(), 0), 0.0);
            return Run{r.coordinates, r.final_energy};
        },
        [&] {
            const MinimizeResult r =
                lbfgs_charmm19(cx, ctop, charmm, 4, FrozenMask(cx.size(), 0), 0.0);
            return Run{r.coordinates, r.final_energy};
        },
        [&] {
            MdOptions o;
            o.n_steps = 30;
            o.dt = 0.004;  // long steps, so that atoms move past half the skin
            o.shake = true;
            const MdResult r = run_md(top, obc_cut, o, md_constraints(top, obc_cut), 0);
            return Run{r.positions, r.energy};
        }};
    std::vector<Run> one(runs.size()), eight(runs.size());
    // The runs go one after another in a single-thread arena, then side by side in an eight-thread
    // arena.
    tbb::task_arena(1).execute([&] {
        for (std::size_t k = 0; k < runs.size(); ++k) one[k] = runs[k]();
    });
    tbb::task_arena(usable_threads(8)).execute([&] {
        tbb::parallel_for(std::size_t{0}, runs.size(),
                          [&](std::size_t k) { eight[k] = runs[k](); });
    });
    double moved = 0;  // by the dynamics: past half the skin, so its lists were rebuilt
    for (std::size_t i = 0; i < x.size(); ++i)
        moved = std::max(moved, norm(sub(one[2].first[i], x[i])));
    // Some atom moving more than 1 A shows that the dynamics went past half the skin.
    EXPECT_GT(moved, 1.0);
    EXPECT_TRUE(std::isfinite(one[2].second.total));
    for (std::size_t k = 0; k < runs.size(); ++k) {
        for (const auto& [m, term] : kTerms)
            EXPECT_TRUE(same_bits(one[k].second.*m, eight[k].second.*m)) << k << " " << term;
        ASSERT_EQ(one[k].first.size(), eight[k].first.size());
        for (std::size_t i = 0; i < one[k].first.size(); ++i)
            for (int a = 0; a < 3; ++a)
                EXPECT_TRUE(same_bits(one[k].first[i][a], eight[k].first[i][a])) << k << " " << i;
    }
}

}  // namespace
