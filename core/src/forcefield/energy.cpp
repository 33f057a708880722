// Energy terms and the AMBER96 and CHARMM19/EEF1 evaluations.
#include "core/forcefield/energy.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numbers>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "core/cell_grid.hpp"
#include "core/far_coordinates.hpp"
#include "forcefield/energy_impl.hpp"

namespace core::ff {

namespace {

// The factor applied to every charge product: directly in pair_terms, as q332 in amber96_list, and
// as Q[a] * kCoulomb in amber96_cells.
constexpr double kCoulomb = 332.0;
// Pairs with r below 0.1 (r2 < 0.01) add neither energy nor force in any pair kernel, which keeps
// the divisions by r2 finite.
constexpr double kMinPairR2 = 0.01;
// EEF1 halves are evaluated only up to r = 9, whatever the switch cutoff is, and they are not
// switched.
constexpr double kEef1Range2 = 81.0;
constexpr double kPi15 = 5.568327996831708;  // pi^1.5

inline Vec3 sub(const Vec3& a, const Vec3& b) { return {a[0] - b[0], a[1] - b[1], a[2] - b[2]}; }
inline double dot(const Vec3& a, const Vec3& b) { return a[0] * b[0] + a[1] * b[1] + a[2] * b[2]; }
inline Vec3 cross(const Vec3& a, const Vec3& b) {
    return {a[1] * b[2] - a[2] * b[1], a[2] * b[0] - a[0] * b[2], a[0] * b[1] - a[1] * b[0]};
}
inline double norm(const Vec3& a) { return std::sqrt(dot(a, a)); }
// Adds s * v to f in place.
inline void add_scaled(Vec3& f, double s, const Vec3& v) {
    f[0] += s * v[0];
    f[1] += s * v[1];
    f[2] += s * v[2];
}
// This also keeps acos in its domain when rounding pushes a normalised dot product slightly past
// ±1.
inline double clamp_cos(double c) {
    // NaN passes through: the caller's total becomes NaN and the minimisers report it.
    if (c < -1.0) return -1.0;
    if (c > 1.0) return 1.0;
    return c;
}

// The periodic terms of a tuple at the angle phi; k is v / divisor, made once.
double torsion_sum(const DihedralTerm& d, const std::vector<TorsionCoef>& coefs, double phi) {
    // A tuple's coefficients are contiguous from d.coef, one per periodic term, in the order
    // add_coefs appended them.
    const TorsionCoef* c = coefs.data() + d.coef;
    double e = 0;
    for (std::size_t t = 0; t < d.terms->size(); ++t)
        e += c[t].k * (1.0 + std::cos(c[t].n * phi - c[t].phase));
    return e;
}

// Periodic torsion or improper with forces; the unsigned angle from the two plane normals.
// Force = -gamma * d(signed angle)/dx, gamma = dE/d(angle) times the sign of the angle.
void torsion_scatter(const DihedralTerm& d, const Vec3& b, const Vec3& fv, const Vec3& hv,
                     const Vec3& u, const Vec3& w, double nu, double nw, double nb, double gamma,
                     std::vector<Vec3>& f) {
    const auto [i, j, k, l] = d.a;
    // g = x[j] - x[k]. Within each of the u and w directions, the coefficients given to the four
    // atoms sum to zero, so the term adds no net force. Callers reach this only with nb >= 1e-10,
    // because every term divides by nb.
    const Vec3 g{-b[0], -b[1], -b[2]};
    const double u2 = nu * nu, w2 = nw * nw;
    const double fg = dot(fv, g), hg = dot(hv, g);
    add_scaled(f[i], gamma * nb / u2, u);
    add_scaled(f[l], -gamma * nb / w2, w);
    add_scaled(f[j], -gamma * (nb / u2 + fg / (u2 * nb)), u);
    add_scaled(f[j], gamma * (hg / (w2 * nb)), w);
    add_scaled(f[k], -gamma * (hg / (w2 * nb) - nb / w2), w);
    add_scaled(f[k], gamma * (fg / (u2 * nb)), u);
}

// Without Forces only the energy, computed as with them, so both give the same bits.
template <bool Forces>
double torsion_with_forces(const DihedralTerm& d, const std::vector<TorsionCoef>& coefs,
                           const std::vector<Vec3>& x, std::vector<Vec3>* f) {
    const auto [i, j, k, l] = d.a;
    const Vec3 b = sub(x[k], x[j]);
    const Vec3 fv = sub(x[i], x[j]);
    const Vec3 hv = sub(x[l], x[k]);
    const Vec3 u = cross(b, fv);
    const Vec3 w = cross(b, hv);
    const double nu = norm(u), nw = norm(w);
    // With collinear atoms a plane normal vanishes, and the tuple then adds no energy and no force
    // here.
    if (nu < 1e-10 || nw < 1e-10) return 0.0;
    const TorsionCoef* c0 = coefs.data() + d.coef;
    const std::size_t m = d.terms->size();
    const double nb = norm(b);
    // The sign of b · (u x w) is the sign of the dihedral angle. A zero value counts as negative.
    const double cw = dot(b, cross(u, w));
    const double sigma = cw > 0 ? 1.0 : -1.0;
    const double cs = clamp_cos(dot(u, w) / (nu * nw));
    bool whole = nb >= 1e-10;
    // The angle-addition route is taken only when b has length and each term's whole is at most
    // kMaxWholePeriod. A single term that add_coefs marked otherwise sends the whole tuple to the
    // acos branch.
    for (std::size_t t = 0; t < m; ++t) whole = whole && c0[t].whole <= kMaxWholePeriod;
    double e = 0, gamma = 0;
    // sn is |sin phi|, which is never negative because phi lies in [0, pi].
    if (whole) {
        // u x w lies along b with length |u||w| sin(phi), phi in [0, pi].
        const double sn = std::abs(cw) / (nb * nu * nw);
        // cos(p phi) and sin(p phi) by angle addition.
        double cosp[kMaxWholePeriod + 1], sinp[kMaxWholePeriod + 1];
        // top is the highest |period| among the terms, so the recurrence runs no further than
        // needed.
        cosp[0] = 1.0, sinp[0] = 0.0;
        int top = 0;
        for (std::size_t t = 0; t < m; ++t) top = std::max(top, std::abs(c0[t].whole));
        for (int p = 1; p <= top; ++p) {
            // cos(p phi) = cos((p-1) phi) cos phi - sin((p-1) phi) sin phi. For p = 2 this gives
            // cs^2 - sn^2.
            cosp[p] = cosp[p - 1] * cs - sinp[p - 1] * sn;
            sinp[p] = sinp[p - 1] * cs + cosp[p - 1] * sn;
        }
        for (std::size_t t = 0; t < m; ++t) {
            const TorsionCoef& c = c0[t];
            const int a = std::abs(c.whole);
            // A negative period flips the sign of the sine only, because cosine is even.
            const double cna = cosp[a], sna = c.whole < 0 ? -sinp[a] : sinp[a];
            // cos(n phi - phase) = cos(n phi) cos(phase) + sin(n phi) sin(phase), using cos_p and
            // sin_p precomputed once per coefficient.
            e += c.k * (1.0 + (cna * c.cos_p + sna * c.sin_p));
            // gamma accumulates dE/dphi = -n k sin(n phi - phase), expanded with the same
            // products.
            if constexpr (Forces) gamma += -c.n * c.k * (sna * c.cos_p - cna * c.sin_p);
        }
    } else {
        const double phi = std::acos(cs);
        // The same unsigned angle and the same energy form as torsion_sum.
        for (std::size_t t = 0; t < m; ++t)
            e += c0[t].k * (1.0 + std::cos(c0[t].n * phi - c0[t].phase));
        // With a zero-length b the energy is still returned, but no force is added, because the
        // scatter would divide by nb.
        if (!Forces || nb < 1e-10) return e;
        for (std::size_t t = 0; t < m; ++t)
            gamma += -c0[t].n * c0[t].k * std::sin(c0[t].n * phi - c0[t].phase);
    }
    // Multiplying by sigma turns the derivative with respect to |phi| into one with respect to the
    // signed angle.
    if constexpr (Forces) torsion_scatter(d, b, fv, hv, u, w, nu, nw, nb, gamma * sigma, *f);
    return e;
}

struct Switch {
    // rc2 and rs2 are the squared cutoff and switch-on radii, and inv = 1 / (rc2 - rs2)^3. When rs
    // >= rc, inv is 0, the middle branch of at() is never reached, and S drops from 1 to 0 at rs.
    double rc2, rs2, inv;
    Switch(double rc, double rs) : rc2(rc * rc), rs2(rs * rs) {
        const double d = rc2 - rs2;
        inv = d > 0 ? 1.0 / (d * d * d) : 0.0;
    }
    // S and dS/d(r^2).
    void at(double r2, double& s, double& ds) const {
        if (r2 <= rs2) {
            s = 1.0;
            ds = 0.0;
        } else if (r2 >= rc2) {
            s = 0.0;
            ds = 0.0;
        } else {
            const double a = rc2 - r2;
            // S = (rc2 - r2)^2 (rc2 + 2 r2 - 3 rs2) / (rc2 - rs2)^3 is 1 at rs2 and 0 at rc2.
            // Example: rc = 10, rs = 8 and r2 = 82 give 324 * 72 / 46656 = 0.5.
            s = a * a * (rc2 + 2.0 * r2 - 3.0 * rs2) * inv;
            // The derivative of the line above with respect to r2. It is zero at both ends and
            // never positive between them.
            ds = 6.0 * a * (rs2 - r2) * inv;
        }
    }
};

struct PairAcc {
    // Sums over pairs that evaluate_nonbonded later adds into EnergyTerms. solv stays 0 for
    // AMBER96.
    double vdw = 0, elec = 0, solv = 0;
};

// What the pair kernel reads of an atom, packed so that a pair touches two cache lines.
struct PairAtom {
    double x, y, z, q;
    // lj_r holds the per-atom radius, and the pair's minimum distance is lj_r_i + lj_r_j.
    double lj_r, lj_se;  // lj_se = sqrt(epsilon); 0 when the type has no entry
    // Whether the atom's type has a Lennard-Jones entry.
    bool lj;
};

std::vector<PairAtom> pack_atoms(const Prepared& p, const std::vector<Vec3>& x) {
    // x must hold p.n positions, and each record takes the atom's position and its per-atom
    // parameters.
    std::vector<PairAtom> out(p.n);
    for (std::size_t i = 0; i < p.n; ++i)
        out[i] = {x[i][0], x[i][1], x[i][2], p.charge[i], p.lj_r[i], p.lj_se[i], p.lj_has[i] != 0};
    return out;
}

// One nonbonded pair (LJ + Coulomb, and EEF1 for CHARMM19). r2 has passed no test yet.
// Forces go through dE/dr / r, so a pair costs one square root.
template <Family F, bool Forces>
inline void pair_terms(const Prepared& p, const Switch& sw, const PairAtom* a, std::size_t i,
                       std::size_t j, bool is14, bool ring_para, PairAcc& acc, Vec3* f) {
    const PairAtom& ai = a[i];
    const PairAtom& aj = a[j];
    const double dx = ai.x - aj.x, dy = ai.y - aj.y, dz = ai.z - aj.z;
    const double r2 = dx * dx + dy * dy + dz * dz;
    double g = 0;  // dE/dr / r
    double r = 0, inv_r2 = 0;
    bool have_r = false;
    // Only pairs in [0.01, rc2] get LJ and Coulomb. r is computed here once and reused by EEF1
    // when it is set.
    if (r2 >= kMinPairR2 && r2 <= sw.rc2) {
        r = std::sqrt(r2);
        have_r = true;
        inv_r2 = 1.0 / r2;
        double s, ds;
        sw.at(r2, s, ds);
        // Lennard-Jones
        if (!ring_para) {
            // Ring para pairs skip only this block. They keep their Coulomb term.
            double rm = 0, se = 0, scale = 1.0;
            bool ok = false;
            if constexpr (F == Family::Charmm19) {
                // For a CHARMM19 1-4 pair whose atoms both have 1-4 parameters, those parameters
                // are used unscaled. Otherwise the normal parameters are used, with scale14_lj.
                if (is14 && p.lj14_has[i] && p.lj14_has[j]) {
                    rm = p.lj14_r[i] + p.lj14_r[j];
                    se = p.lj14_se[i] * p.lj14_se[j];
                    ok = true;
                }
            }
            if (!ok && ai.lj && aj.lj) {
                rm = ai.lj_r + aj.lj_r;
                se = ai.lj_se * aj.lj_se;
                scale = is14 ? p.scale14_lj : 1.0;
                ok = true;
            }
            // U = scale * se * ((rm/r)^12 - 2 (rm/r)^6). At r = rm, x6 = 1, so U = -se_i se_j,
            // which is -sqrt(eps_i eps_j) when the scale is 1.
            if (ok && se > 1e-10 && rm > 1e-10) {
                const double q2 = rm * rm * inv_r2;
                const double x6 = q2 * q2 * q2;
                const double u = scale * se * (x6 * x6 - 2.0 * x6);
                acc.vdw += s * u;
                // By the product rule on S * U, the terms are S times dU/dr / r plus U times dS/dr
                // / r, and dS/dr / r = 2 dS/d(r2).
                if constexpr (Forces)
                    g += s * scale * se * (12.0 * x6 - 12.0 * x6 * x6) * inv_r2 + u * 2.0 * ds;
            }
        }
        // Coulomb
        if (std::abs(ai.q) > 1e-10 && std::abs(aj.q) > 1e-10) {
            const double sc = is14 ? p.scale14_elec : 1.0;
            if constexpr (F == Family::Charmm19) {
                // CHARMM19's Coulomb term falls as 1/r2, so its dE/dr / r is -2 u / r2.
                const double u = sc * kCoulomb * ai.q * aj.q * inv_r2;
                acc.elec += s * u;
                if constexpr (Forces) g += -2.0 * s * u * inv_r2 + u * 2.0 * ds;
            } else {
                // AMBER96's Coulomb term falls as 1/r, so its dE/dr / r is -u / r2.
                const double u = sc * kCoulomb * ai.q * aj.q / r;
                acc.elec += s * u;
                if constexpr (Forces) g += -s * u * inv_r2 + u * 2.0 * ds;
            }
        }
    }
    if constexpr (F == Family::Charmm19) {
        // EEF1 has its own range of r <= 9, independent of rc, so r is computed here if the cutoff
        // test above skipped the pair.
        if (p.eef1 && p.eef1_has[i] && p.eef1_has[j] && r2 >= kMinPairR2 && r2 <= kEef1Range2) {
            if (!have_r) {
                r = std::sqrt(r2);
                inv_r2 = 1.0 / r2;
                have_r = true;
            }
            // One direction of the solvation term: atom u's dg_free and atom v's volume, with a
            // Gaussian in (r - r_eef[u]) / lambda[u] divided by pi^1.5 lambda[u] r2. Both
            // directions are added.
            auto half = [&](std::size_t u, std::size_t v) {
                if (!(std::abs(p.dg_free[u]) > 1e-10 && p.volume[v] > 1e-10)) return;
                const double xu = (r - p.r_eef[u]) / p.lambda[u];
                const double e = -0.5 * p.dg_free[u] * p.volume[v] * std::exp(-xu * xu) /
                                 (kPi15 * p.lambda[u]) * inv_r2;
                acc.solv += e;
                // de/dr = e (-2 xu / lambda - 2 / r), divided once more by r to give the g form.
                if constexpr (Forces) g += e * (-2.0 * xu / p.lambda[u] - 2.0 / r) / r;
            };
            half(i, j);
            half(j, i);
        }
    }
    if constexpr (Forces) {
        // With d = x_i - x_j, dE/dx_i = g d, so atom i gets -g d and atom j gets +g d.
        if (have_r && g != 0.0) {
            f[i][0] -= g * dx;
            f[i][1] -= g * dy;
            f[i][2] -= g * dz;
            f[j][0] += g * dx;
            f[j][1] += g * dy;
            f[j][2] += g * dz;
        }
    }
}

// Up to kBlock AMBER96 pairs in structure-of-arrays form: the gathers fill the inputs, one
// branch-free loop (vector lanes, no fused multiply-adds, so every target rounds alike) makes
// the outputs, and the callers sum and scatter them in pair order.
constexpr std::size_t kBlock = 256;
struct PairBlock {
    alignas(64) double dx[kBlock], dy[kBlock], dz[kBlock];
    alignas(64) double qq[kBlock];   // 332 q_i q_j times the Coulomb scale; 0 without charges
    alignas(64) double se[kBlock];   // sqrt(eps_i eps_j); 0 without LJ entries
    alignas(64) double ljs[kBlock];  // LJ scale (1-4, ring para)
    alignas(64) double rm[kBlock];
    alignas(64) double ev[kBlock], ee[kBlock], g[kBlock];  // g = dE/dr / r
};

struct SwitchK {
    // The three numbers of Switch, passed by value into the branch-free kernels.
    double rc2, rs2, inv;
};

// One AMBER96 pair, branch-free: LJ and Coulomb energies (switched) and g = dE/dr / r.
__attribute__((always_inline)) inline void amber96_pair(double dx, double dy, double dz,
                                                        double qq, double se, double ljs,
                                                        double rm, const SwitchK& sw,
                                                        double& ev, double& ee, double& g) {
    // Every lane runs the same arithmetic. The selects below mask the results instead of
    // branching.
    const double rc2 = sw.rc2, rs2 = sw.rs2, inv = sw.inv;
    const double r2 = dx * dx + dy * dy + dz * dz;
    const bool in = (r2 >= kMinPairR2) & (r2 <= rc2);
    // Out-of-range lanes compute with r2 = 1 so that nothing divides by zero. The masks then give
    // them exact zeros in ev, ee and g; a pair at r2 = 0 would otherwise produce infinities.
    const double r2s = in ? r2 : 1.0;
    // The division and the square root do not wait for each other.
    const double inv_r2 = 1.0 / r2s;
    // sqrt(r2) / r2 = 1/r.
    const double inv_r = std::sqrt(r2s) * inv_r2;
    const double a = rc2 - r2s;
    const double s_mid = a * a * (rc2 + 2.0 * r2s - 3.0 * rs2) * inv;
    const double ds_mid = 6.0 * a * (rs2 - r2s) * inv;
    // Inside rs, S = 1 and dS = 0. Lanes beyond rc are already masked by `in`.
    const bool full = r2s <= rs2;
    const double s = full ? 1.0 : s_mid;
    const double ds = full ? 0.0 : ds_mid;
    const bool lj = in & (se > 1e-10) & (rm > 1e-10);
    const double q2 = rm * rm * inv_r2;
    const double x6 = q2 * q2 * q2;
    // ljs is 0 for excluded and ring para partners, which zeroes their Lennard-Jones energy and
    // its derivative.
    const double lse_all = ljs * se;
    const double lse = lj ? lse_all : 0.0;
    const double u = lse * (x6 * x6 - 2.0 * x6);
    const double uc_all = qq * inv_r;
    const double uc = in ? uc_all : 0.0;
    ev = s * u;
    ee = s * uc;
    // The first part is the Lennard-Jones derivative, the second is the switch derivative applied
    // to both energies, and the last is the switched Coulomb derivative, -uc / r2.
    g = s * lse * (12.0 * x6 - 12.0 * x6 * x6) * inv_r2 + (u + uc) * 2.0 * ds - s * uc * inv_r2;
}

FF_LANE_CLONES
void amber96_pair_block(PairBlock& b, std::size_t m, SwitchK sw, bool forces) {
    // When forces is false, b.g is left as it was, so callers may read it only when they asked for
    // forces.
    for (std::size_t k = 0; k < m; ++k) {
        double g;
        amber96_pair(b.dx[k], b.dy[k], b.dz[k], b.qq[k], b.se[k], b.ljs[k], b.rm[k], sw,
                     b.ev[k], b.ee[k], g);
        if (forces) b.g[k] = g;
    }
}

// Inputs of the row kernel in member-position order.
struct RowInputs {
    // Arrays indexed by member position: ljs and els are the per-partner Lennard-Jones and Coulomb
    // scales of the current row.
    const double *x, *y, *z, *q, *r, *se, *ljs, *els;
    double *fx, *fy, *fz;  // null: energy only
};
struct RowSums {
    // Each of the five quantities is kept as four chains, which sum_lanes fills and lanes()
    // combines.
    double v[5][4] = {};  // vdw, elec, fx, fy, fz
};
// The outputs of one run of contiguous partners.
struct RunOut {
    // Scratch space for one block of up to kBlock partners, reused across runs.
    alignas(64) double ev[kBlock], ee[kBlock], gx[kBlock], gy[kBlock], gz[kBlock];
};

// Sums v[0, m) into four chains, entry t into chain t mod 4, in order.
inline void sum_lanes(double (&acc)[4], const double* v, std::size_t m) {
    // Tail entries t, t+1 and t+2 go to chains 0, 1 and 2, so the chain always follows the entry's
    // offset mod 4. Example: m = 6 puts entries 4 and 5 into chains 0 and 1.
    double a0 = acc[0], a1 = acc[1], a2 = acc[2], a3 = acc[3];
    std::size_t t = 0;
    for (; t + 4 <= m; t += 4) {
        a0 += v[t];
        a1 += v[t + 1];
        a2 += v[t + 2];
        a3 += v[t + 3];
    }
    if (t < m) a0 += v[t];
    if (t + 1 < m) a1 += v[t + 1];
    if (t + 2 < m) a2 += v[t + 2];
    acc[0] = a0, acc[1] = a1, acc[2] = a2, acc[3] = a3;
}

// One atom against ranges of partners [first, second) of the inputs, with per-partner LJ and
// Coulomb scales. Every candidate of a range goes through the lanes straight from the
// contiguous inputs, and the partners' forces are updated in place, so nothing is gathered
// or scattered; the candidates beyond the cutoff add exact zeros. Energies and the atom's
// force are summed in four fixed chains (the offset in the range mod 4), so the sums come
// out the same on every target.
template <bool Forces>
__attribute__((always_inline)) inline void amber96_row_body(
    const RowInputs& in, const std::pair<std::size_t, std::size_t>* ranges, std::size_t n_ranges,
    double xi, double yi, double zi, double qi, double ri, double sei, SwitchK sw,
    RowSums& out, RunOut& o) {
    // These promise that the eleven arrays do not overlap, so callers must pass distinct arrays.
    const double* __restrict X = in.x;
    const double* __restrict Y = in.y;
    const double* __restrict Z = in.z;
    const double* __restrict Q = in.q;
    const double* __restrict R = in.r;
    const double* __restrict SE = in.se;
    const double* __restrict LJS = in.ljs;
    const double* __restrict ELS = in.els;
    double* __restrict FX = in.fx;
    double* __restrict FY = in.fy;
    double* __restrict FZ = in.fz;
    // Each range is cut into blocks of kBlock partners so that the outputs fit in RunOut.
    for (std::size_t r = 0; r < n_ranges; ++r) {
        const std::size_t e = ranges[r].second;
        for (std::size_t j0 = ranges[r].first; j0 < e; j0 += kBlock) {
            const std::size_t m = std::min(kBlock, e - j0);
            for (std::size_t t = 0; t < m; ++t) {
                const std::size_t j = j0 + t;
                const double dx = xi - X[j], dy = yi - Y[j], dz = zi - Z[j];
                double g;
                // The caller passes qi already multiplied by kCoulomb, so qq = els_j * 332 q_i *
                // q_j. The partner's radius is added to the row atom's radius to give rm.
                amber96_pair(dx, dy, dz, ELS[j] * qi * Q[j], sei * SE[j], LJS[j], ri + R[j], sw,
                             o.ev[t], o.ee[t], g);
                if constexpr (Forces) {
                    // dx = x_i - x_j, so +g dx is the force on partner j, with the same sign as in
                    // pair_terms.
                    o.gx[t] = g * dx;
                    o.gy[t] = g * dy;
                    o.gz[t] = g * dz;
                }
            }
            if constexpr (Forces)
                for (std::size_t t = 0; t < m; ++t) {
                    // Partner forces are added in place. The row atom's own force is the negative
                    // of these sums, returned in chains 2..4.
                    FX[j0 + t] += o.gx[t];
                    FY[j0 + t] += o.gy[t];
                    FZ[j0 + t] += o.gz[t];
                }
            // The chains restart at offset 0 in each block. kBlock is a multiple of 4, so the
            // chain is still the offset in the range mod 4.
            sum_lanes(out.v[0], o.ev, m);
            sum_lanes(out.v[1], o.ee, m);
            if constexpr (Forces) {
                sum_lanes(out.v[2], o.gx, m);
                sum_lanes(out.v[3], o.gy, m);
                sum_lanes(out.v[4], o.gz, m);
            }
        }
    }
}

FF_LANE_CLONES
void amber96_row(const RowInputs& in, const std::pair<std::size_t, std::size_t>* ranges,
                 std::size_t n_ranges, double xi, double yi, double zi, double qi, double ri,
                 double sei, SwitchK sw, RowSums& out, RunOut& o) {
    // A null fx selects the energy-only instance.
    if (in.fx) amber96_row_body<true>(in, ranges, n_ranges, xi, yi, zi, qi, ri, sei, sw, out, o);
    else amber96_row_body<false>(in, ranges, n_ranges, xi, yi, zi, qi, ri, sei, sw, out, o);
}

// The fixed pairing (0 + 1) + (2 + 3), the same as in Sum4::total.
inline double lanes(const double (&v)[4]) { return (v[0] + v[1]) + (v[2] + v[3]); }

// Sums of a block in four interleaved partial sums, so the additions do not form one long
// dependency chain; the order is fixed, so the result does not depend on anything else.
struct Sum4 {
    // add() extends the same four chains block after block, so the total depends only on the order
    // of the values.
    double a[4] = {0, 0, 0, 0};
    void add(const double* v, std::size_t m) { sum_lanes(a, v, m); }
    double total() const { return (a[0] + a[1]) + (a[2] + a[3]); }
};

// AMBER96 over a pair list. Consecutive pairs of a list mostly share one atom (the cell
// member scanned against a neighbour cell), whose force is kept in registers meanwhile.
template <bool Forces>
void amber96_list(const Prepared& p, const std::vector<Vec3>& x,
                  const std::vector<NeighborPair>& pairs, PairAcc& acc, Vec3* f) {
    // q332 is kCoulomb q, so a pair's charge product is one multiplication. r and se are 0 without
    // a Lennard-Jones entry, and the kernel's se > 1e-10 test then drops the Lennard-Jones term.
    struct alignas(64) Atom {
        double x, y, z, q332, q, r, se;
    };
    struct alignas(32) Force {
        double x, y, z;
    };
    std::vector<Atom> at(p.n);
    for (std::size_t i = 0; i < p.n; ++i) {
        // Charges with |q| <= 1e-10 become exactly 0, matching the threshold pair_terms uses to
        // skip Coulomb.
        const double q = std::abs(p.charge[i]) > 1e-10 ? p.charge[i] : 0.0;
        at[i] = {x[i][0], x[i][1], x[i][2], q * kCoulomb, q, p.lj_has[i] ? p.lj_r[i] : 0.0,
                 p.lj_has[i] ? p.lj_se[i] : 0.0};
    }
    // A local force accumulator, sized only when forces are wanted and added into f at the end.
    std::vector<Force> F(Forces ? p.n : 0, Force{0, 0, 0});
    const Switch sw(p.rc, p.rs);
    const SwitchK k{sw.rc2, sw.rs2, sw.inv};
    const bool ring = p.filter.any_ring_para();
    const double s14_lj = p.scale14_lj, s14_el = p.scale14_elec;
    PairBlock b;
    Sum4 vdw, elec;
    // The atom whose force is kept in ax..az. UINT32_MAX means there is none yet. The anchor
    // carries over from one block to the next.
    std::uint32_t anchor = UINT32_MAX;
    double ax = 0, ay = 0, az = 0;
    const NeighborPair* np = pairs.data();
    const std::size_t total = pairs.size();
    for (std::size_t k0 = 0; k0 < total; k0 += kBlock) {
        const std::size_t m = std::min(kBlock, total - k0);
        const NeighborPair* blk = np + k0;
        for (std::size_t t = 0; t < m; ++t) {
            const Atom& ai = at[blk[t].i];
            const Atom& aj = at[blk[t].j];
            const bool is14 = blk[t].is_14;
            b.dx[t] = ai.x - aj.x;
            b.dy[t] = ai.y - aj.y;
            b.dz[t] = ai.z - aj.z;
            // The 1-4 Coulomb scale is folded into qq, and the 1-4 Lennard-Jones scale goes into
            // ljs.
            b.qq[t] = (is14 ? s14_el : 1.0) * ai.q332 * aj.q;
            b.se[t] = ai.se * aj.se;
            b.ljs[t] = is14 ? s14_lj : 1.0;
            b.rm[t] = ai.r + aj.r;
        }
        // Ring para pairs lose only their Lennard-Jones term, through ljs = 0.
        if (ring)
            for (std::size_t t = 0; t < m; ++t)
                if (p.filter.flags(blk[t].i, blk[t].j) & kRingParaPair) b.ljs[t] = 0.0;
        amber96_pair_block(b, m, k, Forces);
        // Energies are summed in pair order through the fixed chains of Sum4.
        vdw.add(b.ev, m);
        elec.add(b.ee, m);
        if constexpr (Forces)
            for (std::size_t t = 0; t < m; ++t) {
                // With d = x_i - x_j, atom i receives -g d and atom j receives +g d.
                const std::uint32_t i = blk[t].i, j = blk[t].j;
                const double g = b.g[t];
                const double gx = g * b.dx[t], gy = g * b.dy[t], gz = g * b.dz[t];
                if (i == anchor) {
                    // i is the anchor: its share stays in registers and j is written to F.
                    ax -= gx, ay -= gy, az -= gz;
                    F[j].x += gx, F[j].y += gy, F[j].z += gz;
                } else if (j == anchor) {
                    // j is the anchor: its share +g d stays in registers and i gets -g d.
                    ax += gx, ay += gy, az += gz;
                    F[i].x -= gx, F[i].y -= gy, F[i].z -= gz;
                } else {
                    // Neither atom is the anchor, so the old anchor is flushed to F first.
                    if (anchor != UINT32_MAX)
                        F[anchor].x += ax, F[anchor].y += ay, F[anchor].z += az;
                    // The new anchor is chosen by looking one pair ahead. If the next pair
                    // contains j, then j becomes the anchor, otherwise i does. At a block's end
                    // there is no look-ahead, so i is taken. Example: (3, 9) followed by (4, 9)
                    // anchors 9.
                    const NeighborPair* next = t + 1 < m ? blk + t + 1 : nullptr;
                    if (next && (next->i == j || next->j == j)) {
                        anchor = j;
                        ax = gx, ay = gy, az = gz;
                        F[i].x -= gx, F[i].y -= gy, F[i].z -= gz;
                    } else {
                        anchor = i;
                        ax = -gx, ay = -gy, az = -gz;
                        F[j].x += gx, F[j].y += gy, F[j].z += gz;
                    }
                }
            }
    }
    // The two partial sums are added into acc only after all blocks.
    acc.vdw += vdw.total();
    acc.elec += elec.total();
    if constexpr (Forces) {
        // The last anchor's force is still in registers and is flushed before the copy into f.
        if (anchor != UINT32_MAX) F[anchor].x += ax, F[anchor].y += ay, F[anchor].z += az;
        for (std::size_t i = 0; i < p.n; ++i) {
            f[i][0] += F[i].x;
            f[i][1] += F[i].y;
            f[i][2] += F[i].z;
        }
    }
}

// The candidates of every member position a of a grid, as ranges of member positions: for
// each column of cells (fixed x and y cell) within the grid radius of a's build position,
// the run of cells of that column the sphere around a reaches. Cells of a column are
// contiguous in member order, so a column gives one range, and thin cells cut the far
// candidates without splitting the runs. Each pair comes once, from the member of the lower
// column, or within a column from the lower position. begin(a), range(b, e)..., end(a).
template <class Begin, class Range, class End>
void for_each_column_scan(const ListGrid& g, Begin&& begin, Range&& range, End&& end) {
    // An empty grid yields no calls to begin, range or end.
    if (g.members.empty()) return;
    const std::size_t nx = g.dims[0], ny = g.dims[1], nz = g.dims[2];
    // The radius is enlarged by a relative 1e-9 so that pairs exactly at the radius are not lost
    // to rounding in the cell bounds.
    const double reach2 = g.radius * g.radius * (1.0 + 1e-9);
    const double reach = std::sqrt(reach2);
    const double e = g.edge;
    auto cell = [&](double v, int axis, std::size_t n) {
        // Gives the cell index of coordinate v along the axis, with n - 1 passed as the top index.
        return detail::saturating_cell_index((v - g.origin[axis]) / e, n - 1);
    };
    // The lower face of cell j along the axis.
    auto lo = [&](std::size_t j, int axis) { return g.origin[axis] + static_cast<double>(j) * e; };
    std::vector<std::size_t> cols;
    std::vector<double> zlo, zhi;
    for (std::size_t ix = 0; ix < nx; ++ix)
        for (std::size_t iy = 0; iy < ny; ++iy) {
            // The index of cell (ix, iy, 0). A column's nz cells are consecutive, so start[col] ..
            // start[col + nz] spans all of its members.
            const std::size_t col = (ix * ny + iy) * nz;
            for (std::size_t p = g.start[col]; p < g.start[col + nz]; ++p) {
                begin(p);
                // In the own column, the range runs from p + 1 to the end of the cell holding pz +
                // reach. Members of lower cells in the column come earlier and have already paired
                // with p.
                const double px = g.x[p], py = g.y[p], pz = g.z[p];
                // The own column: the later members of the own cell and the cells above.
                range(p + 1, g.start[col + cell(pz + reach, 2, nz) + 1]);
                // Only columns with jx >= ix are scanned. Lower x columns reach this one from
                // their side.
                const std::size_t x1 = cell(px + reach, 0, nx);
                const std::size_t y0 = cell(py - reach, 1, ny), y1 = cell(py + reach, 1, ny);
                // The columns in reach first, then their z extents in one loop: the square
                // roots and divisions of the columns overlap instead of each waiting for the
                // last.
                std::size_t m = 0;
                // In the own x column only later y columns (from iy + 1) are taken; every other x
                // column starts from y0. This way each pair of columns is scanned once.
                for (std::size_t jx = ix; jx <= x1; ++jx) {
                    const double gx = jx == ix ? 0.0 : std::max(lo(jx, 0) - px, 0.0);
                    for (std::size_t jy = jx == ix ? iy + 1 : y0; jy <= y1; ++jy) {
                        // gy is the distance from py to the near y face of cell jy, and 0 in the
                        // own row. Example: for jy < iy it is py minus the top face of jy.
                        const double gy = jy < iy   ? std::max(py - lo(jy + 1, 1), 0.0)
                                          : jy > iy ? std::max(lo(jy, 1) - py, 0.0)
                                                    : 0.0;
                        const double d2 = gx * gx + gy * gy;
                        // Columns whose nearest edge lies beyond reach are skipped.
                        if (d2 > reach2) continue;
                        // An empty column gives an empty range, whatever its extent.
                        const std::size_t c = (jx * ny + jy) * nz;
                        if (g.start[c] == g.start[c + nz]) continue;
                        // The scratch arrays grow geometrically. zlo first holds the squared
                        // horizontal distance and is then replaced by the z bound.
                        if (m == cols.size()) {
                            cols.resize(2 * m + 16);
                            zlo.resize(cols.size());
                            zhi.resize(cols.size());
                        }
                        cols[m] = c;
                        zlo[m] = d2;
                        ++m;
                    }
                }
                for (std::size_t k = 0; k < m; ++k) {
                    // rz is the half height of the sphere at that horizontal distance. Example:
                    // reach 10 and d2 = 36 give rz = 8.
                    const double rz = std::sqrt(reach2 - zlo[k]);
                    zlo[k] = (pz - rz - g.origin[2]) / e;
                    zhi[k] = (pz + rz - g.origin[2]) / e;
                }
                for (std::size_t k = 0; k < m; ++k) {
                    const std::size_t c = cols[k];
                    // b is the first member of the lowest cell reached and f is one past the last
                    // member of the highest.
                    const std::size_t b = g.start[c + detail::saturating_cell_index(zlo[k], nz - 1)];
                    const std::size_t f =
                        g.start[c + detail::saturating_cell_index(zhi[k], nz - 1) + 1];
                    if (b < f) range(b, f);
                }
                end(p);
            }
        }
}

// AMBER96 nonbonded terms over the candidate scans of a list build's cell grid instead of the
// list: every pair the list holds within the cutoff is a candidate, and the candidates beyond
// the cutoff add nothing, so the sums are the list path's up to rounding. This holds for the
// grid of the last build as long as no atom has moved more than half the skin, as it does for
// the list. The scans run over member positions, so their inputs are contiguous.
void amber96_cells(const Prepared& p, const std::vector<Vec3>& x, const ListGrid& grid,
                   PairAcc& acc, Vec3* f) {
    // Returns at once for zero atoms, so the size check below never sees an empty Prepared.
    const std::size_t n = p.n;
    if (n == 0) return;
    // The grid must list exactly the prepared atoms, in some member order.
    if (grid.members.size() != n) throw std::logic_error("cell grid of another atom count");
    std::vector<double> X(n), Y(n), Z(n), Q(n), R(n), SE(n);
    std::vector<std::uint32_t> pos_of(n);
    // pos_of inverts grid.members. The inputs are copied in member order so that the row scans
    // read them contiguously.
    for (std::size_t at = 0; at < n; ++at) {
        const std::uint32_t i = grid.members[at];
        pos_of[i] = static_cast<std::uint32_t>(at);
        X[at] = x[i][0];
        Y[at] = x[i][1];
        Z[at] = x[i][2];
        // The same charge and Lennard-Jones zeroing as in amber96_list.
        Q[at] = std::abs(p.charge[i]) > 1e-10 ? p.charge[i] : 0.0;
        R[at] = p.lj_has[i] ? p.lj_r[i] : 0.0;
        SE[at] = p.lj_has[i] ? p.lj_se[i] : 0.0;
    }
    const bool forces = f != nullptr;
    // Force arrays indexed by member position, allocated only when forces are wanted.
    std::vector<double> FX(forces ? n : 0, 0.0), FY(forces ? n : 0, 0.0),
        FZ(forces ? n : 0, 0.0);
    // Per-partner scales, 1 by default, rewritten around each row by set_partners and
    // reset_partners.
    std::vector<double> ljs(n, 1.0), els(n, 1.0);
    const RowInputs in{X.data(),   Y.data(),   Z.data(),
                       Q.data(),   R.data(),   SE.data(),
                       ljs.data(), els.data(), forces ? FX.data() : nullptr,
                       forces ? FY.data() : nullptr, forces ? FZ.data() : nullptr};
    const Switch sw(p.rc, p.rs);
    const SwitchK k{sw.rc2, sw.rs2, sw.inv};
    Sum4 vdw, elec;
    RunOut run;
    // The scales stay 1 outside the flagged partners of the current member, which are set
    // before its scans and reset after them.
    const auto& ps = p.scaled_start;
    // Writes the scales of a's flagged partners at those partners' member positions, from the
    // per-atom lists prepare_amber96 builds. Excluded partners get 0 for both scales, so they add
    // exact zeros as candidates.
    auto set_partners = [&](std::size_t a) {
        for (std::size_t e = ps[grid.members[a]]; e < ps[grid.members[a] + 1]; ++e) {
            const std::size_t j = pos_of[p.scaled_partner[e]];
            ljs[j] = p.scales[p.scaled_kind[e]][0];
            els[j] = p.scales[p.scaled_kind[e]][1];
        }
    };
    // Restores 1 at the same positions, so the next row starts with all scales at 1.
    auto reset_partners = [&](std::size_t a) {
        for (std::size_t e = ps[grid.members[a]]; e < ps[grid.members[a] + 1]; ++e) {
            const std::size_t j = pos_of[p.scaled_partner[e]];
            ljs[j] = 1.0;
            els[j] = 1.0;
        }
    };
    std::vector<std::pair<std::size_t, std::size_t>> ranges;
    // Collects the non-empty ranges of the current row. Rows are evaluated only at end(a).
    auto scan = [&](std::size_t b_begin, std::size_t b_end) {
        if (b_begin < b_end) ranges.emplace_back(b_begin, b_end);
    };
    // Sets the scales before any range of the row is recorded.
    auto begin = [&](std::size_t a) {
        set_partners(a);
        ranges.clear();
    };
    auto end = [&](std::size_t a) {
        RowSums rs;
        // The row atom's charge is scaled by kCoulomb once, and the partners' charges are used as
        // they are.
        amber96_row(in, ranges.data(), ranges.size(), X[a], Y[a], Z[a], Q[a] * kCoulomb, R[a],
                    SE[a], k, rs, run);
        // The row's four chains are added into Sum4's chains one to one.
        vdw.add(rs.v[0], 4);
        elec.add(rs.v[1], 4);
        if (forces) {
            // The row atom's force is the negative sum of the forces it put on its partners.
            FX[a] -= lanes(rs.v[2]);
            FY[a] -= lanes(rs.v[3]);
            FZ[a] -= lanes(rs.v[4]);
        }
        reset_partners(a);
    };
    // Each member's rows are evaluated between its begin and end calls.
    for_each_column_scan(grid, begin, scan, end);
    acc.vdw += vdw.total();
    acc.elec += elec.total();
    if (forces)
        for (std::size_t at = 0; at < n; ++at) {
            // Forces are mapped from member position back to atom index.
            const std::uint32_t i = grid.members[at];
            f[i][0] += FX[at];
            f[i][1] += FY[at];
            f[i][2] += FZ[at];
        }
}

// A grid for one evaluation. Small structures take one cell, which makes the scans plain
// rows over all later atoms: there the cells' per-atom bookkeeping costs more than the far
// pairs they skip.
ListGrid evaluation_grid(const Prepared& p, const std::vector<Vec3>& x) {
    constexpr std::size_t kRowsUpTo = 1000;
    // Up to 1000 atoms, an infinite cell size gives a single cell. Above that, cells are sized by
    // the cutoff p.rc.
    return ListGrid(p.n <= kRowsUpTo ? std::numeric_limits<double>::infinity() : p.rc, x, 3);
}

}  // namespace

const ListGrid* scan_grid(const Prepared& p, const NeighborList& list, const std::vector<Vec3>& x,
                          std::optional<ListGrid>& own) {
    // A grid of the current positions and the cutoff itself holds fewer far candidates than
    // the build's grid of the list radius and costs little to sort; the pairs within the
    // cutoff are the same while the list is valid.
    if (!list.pairs.empty() || !list.grid) return list.grid.get();
    // A list with pairs, or without a grid, gives back its own grid pointer, which is null when it
    // has none and then sends callers to the pair path. Otherwise a grid of x is built into own,
    // and own must outlive the returned pointer.
    return &own.emplace(evaluation_grid(p, x));
}

namespace {

// pairs null means all pairs: a per-call evaluation grid for AMBER96, and the n(n-1)/2 loop below
// for CHARMM19.
template <Family F, bool Forces>
void nonbonded_loop(const Prepared& p, const std::vector<Vec3>& x, PairAcc& acc, Vec3* f,
                    const std::vector<NeighborPair>* pairs) {
    // AMBER96 never reaches the switch and packing below.
    if constexpr (F == Family::Amber96) {
        // All pairs: the candidates of a grid with cells of the cutoff hold every pair
        // within it, so the far pairs of large or spread structures cost nothing.
        if (pairs) amber96_list<Forces>(p, x, *pairs, acc, f);
        else amber96_cells(p, x, evaluation_grid(p, x), acc, f);
        return;
    }
    const Switch sw(p.rc, p.rs);
    const bool ring = p.filter.any_ring_para();
    const std::vector<PairAtom> packed = pack_atoms(p, x);
    const PairAtom* a = packed.data();
    if (pairs) {
        for (const NeighborPair& np : *pairs) {
            // Pair flags are looked up only when the filter holds any ring para pair.
            const bool rp = ring && (p.filter.flags(np.i, np.j) & kRingParaPair);
            pair_terms<F, Forces>(p, sw, a, np.i, np.j, np.is_14, rp, acc, f);
        }
        return;
    }
    // Each i < j is visited once. Excluded pairs are skipped, and the 1-4 and ring para flags go
    // to pair_terms.
    for (std::size_t i = 0; i < p.n; ++i) {
        auto cur = p.filter.row(i);
        for (std::size_t j = i + 1; j < p.n; ++j) {
            const std::uint8_t fl = cur.at(j);
            if (fl & kExcludedPair) continue;
            pair_terms<F, Forces>(p, sw, a, i, j, fl & kOneFourPair, fl & kRingParaPair, acc, f);
        }
    }
}

}  // namespace

// ---------------------------------------------------------------------------------------
// Pair filter

PairFilter::PairFilter(std::size_t n, const PairSet& excluded, const PairSet& one_four,
                       const PairSet* ring_para) {
    // The sets are in ascending (lower, higher) order, so merging them gives the rows in
    // order with their partners sorted.
    static const PairSet kNone;
    // A null ring para set is replaced by a static empty set so that all three sets merge alike.
    const PairSet* sets[3] = {&excluded, &one_four, ring_para ? ring_para : &kNone};
    static constexpr std::uint8_t kFlag[3] = {kExcludedPair, kOneFourPair, kRingParaPair};
    PairSet::const_iterator at[3], end[3];
    for (int s = 0; s < 3; ++s) at[s] = sets[s]->begin(), end[s] = sets[s]->end();
    // Row counts are stored at first + 1 and prefix-summed below into row offsets.
    start_.assign(n + 1, 0);
    // lo_ = 1 and hi_ = 0 give a row without partners an empty span.
    lo_.assign(n, 1);
    hi_.assign(n, 0);
    partner_.reserve(excluded.size() + one_four.size());
    flag_.reserve(excluded.size() + one_four.size());
    auto put = [&](const IndexPair& p, std::uint8_t f) {
        // Pairs whose second index is out of range or equal to the first are dropped.
        if (p.second >= n || p.first == p.second) return;
        partner_.push_back(static_cast<std::uint32_t>(p.second));
        flag_.push_back(f);
        ++start_[p.first + 1];
        if (f & kRingParaPair) any_ring_para_ = true;
    };
    // Without ring para pairs (every AMBER96 topology) a plain two-way merge.
    while (at[2] == end[2] && at[0] != end[0] && at[1] != end[1]) {
        // This is the two-way merge that runs while the ring para set is empty and both other sets
        // still have pairs. A pair found in both sets becomes one entry with both flags.
        if (*at[0] < *at[1]) {
            put(*at[0]++, kExcludedPair);
        } else if (*at[1] < *at[0]) {
            put(*at[1]++, kOneFourPair);
        } else {
            put(*at[0]++, kExcludedPair | kOneFourPair);
            ++at[1];
        }
    }
    // The three-way merge finishes whatever the loop above left: it takes the smallest current
    // pair and ORs in the flag of every set holding it.
    for (;;) {
        const IndexPair* next = nullptr;
        for (int s = 0; s < 3; ++s)
            if (at[s] != end[s] && (!next || *at[s] < *next)) next = &*at[s];
        if (!next) break;
        const IndexPair p = *next;
        std::uint8_t f = 0;
        for (int s = 0; s < 3; ++s)
            if (at[s] != end[s] && *at[s] == p) f |= kFlag[s], ++at[s];
        put(p, f);
    }
    // After the prefix sum, start_[i] .. start_[i + 1] are row i's entries.
    for (std::size_t i = 0; i < n; ++i) start_[i + 1] += start_[i];
    for (std::size_t i = 0; i < n; ++i)
        if (start_[i + 1] > start_[i]) {
            // Partners are sorted, so these are the row's smallest and largest partner.
            lo_[i] = partner_[start_[i]];
            hi_[i] = partner_[start_[i + 1] - 1];
        }
}

// ---------------------------------------------------------------------------------------
// Preparation

namespace {

// Answers keyed by a number, each made once: open addressing over a power-of-two table.
template <class V>
class IdMemo {
public:
    // Returns the value stored for key, or calls make once for a new key and stores its result.
    template <class Make>
    V get(std::uint64_t key, Make&& make) {
        // Growth before each insertion keeps the load at half or less. The first call grows the
        // table from empty to 256 slots.
        if (2 * (used_ + 1) > keys_.size()) grow();
        std::size_t h = slot(key);
        while (full_[h]) {
            if (keys_[h] == key) return vals_[h];
            // Linear probing. The mask wraps because the size is a power of two.
            h = (h + 1) & (keys_.size() - 1);
        }
        // make runs only for keys that are absent.
        const V v = make();
        full_[h] = 1;
        keys_[h] = key;
        vals_[h] = v;
        ++used_;
        return v;
    }

private:
    std::size_t slot(std::uint64_t key) const {
        // A multiplicative hash whose bits above 32 are masked to the table size.
        return static_cast<std::size_t>((key * 0x9E3779B97F4A7C15ULL) >> 32) & (keys_.size() - 1);
    }
    void grow() {
        // The table doubles, to at least 256 slots, and reinserts every entry, because nothing is
        // ever removed.
        std::vector<std::uint64_t> keys(std::max<std::size_t>(256, keys_.size() * 2));
        std::vector<V> vals(keys.size());
        std::vector<std::uint8_t> full(keys.size(), 0);
        keys.swap(keys_), vals.swap(vals_), full.swap(full_);
        for (std::size_t k = 0; k < keys.size(); ++k) {
            if (!full[k]) continue;
            std::size_t h = slot(keys[k]);
            while (full_[h]) h = (h + 1) & (keys_.size() - 1);
            full_[h] = 1, keys_[h] = keys[k], vals_[h] = vals[k];
        }
    }
    std::vector<std::uint64_t> keys_;
    std::vector<V> vals_;
    std::vector<std::uint8_t> full_;
    std::size_t used_ = 0;
};

// Appends the periodic terms' coefficients; returns where they start.
std::uint32_t add_coefs(Prepared& out, const TorsionTerms& terms) {
    // The returned offset is where this call's terms start in torsion_coefs.
    const auto first = static_cast<std::uint32_t>(out.torsion_coefs.size());
    for (const TorsionTerm& t : terms) {
        const double n = t.periodicity;
        // Only an integer periodicity with |n| <= kMaxWholePeriod is stored as an int. Other
        // periodicities store 99 instead.
        const bool whole = std::abs(n) <= kMaxWholePeriod && n == std::trunc(n);
        out.torsion_coefs.push_back({t.v / t.divisor, n, t.phase, std::cos(t.phase),
                                     std::sin(t.phase), whole ? static_cast<int>(n) : 99});
    }
    return first;
}

// Every 16-bit field of a packed key is below 0xffff, so a packed key can never equal this
// all-ones value.
inline constexpr std::uint64_t kNoQuadKey = ~std::uint64_t{0};

// The lookups every family does the same way; `unmatched_improper` sees each improper tuple
// that has no periodic terms.
template <class P, class Torsion, class Improper, class Lj, class Unmatched>
Prepared prepare_common(Family family, const Topology& top, const P& params, Torsion torsion,
                        Improper improper, Lj lj, Unmatched unmatched_improper) {
    // A tuple is kept only when its parameters are found. Missing ones are dropped without error,
    // except impropers, which go to unmatched_improper.
    Prepared out;
    out.family = family;
    const auto& a = top.atoms;
    const std::size_t n = a.size();
    out.n = n;
    // Throws logic_error for any tuple index >= n.
    auto in_range = [n](std::initializer_list<std::size_t> idx) {
        for (std::size_t v : idx)
            if (v >= n) throw std::logic_error("topology tuple index out of range");
    };
    // A protein repeats a few dozen atom types over thousands of tuples, so every lookup is
    // asked once per combination of types, keyed by small per-type numbers; each torsion
    // quadruple also makes its coefficients once.
    std::vector<std::uint32_t> type_id(n);
    // Type ids are numbered in order of first appearance. type_atom holds the first atom of each
    // type.
    std::vector<std::size_t> type_atom;  // an atom of each type
    {
        // The keys view the atoms' own type strings, which outlive this block.
        std::unordered_map<std::string_view, std::uint32_t> ids;
        ids.reserve(64);
        for (std::size_t i = 0; i < n; ++i) {
            auto it = ids.find(a[i].atom_type);
            if (it == ids.end()) {
                it = ids.emplace(a[i].atom_type, static_cast<std::uint32_t>(type_atom.size()))
                         .first;
                type_atom.push_back(i);
            }
            type_id[i] = it->second;
        }
    }
    // With fewer than 0xffff types each id fits in 16 bits. Otherwise bonds and angles are looked
    // up directly, and torsions are keyed by string.
    const bool packed = type_atom.size() < 0xffff;
    auto type_of = [&](std::size_t i) -> std::string_view { return a[i].atom_type; };

    out.bonds.reserve(top.bonds.size());
    IdMemo<const BondParams*> bond_memo;
    for (const IndexPair& b : top.bonds) {
        in_range({b.first, b.second});
        auto find = [&] { return lookup_bond(params.bonds, type_of(b.first), type_of(b.second)); };
        // The key (type_i << 16) | type_j is ordered, so the orders A,B and B,A are looked up once
        // each.
        const BondParams* bp =
            packed ? bond_memo.get(std::uint64_t{type_id[b.first]} << 16 | type_id[b.second], find)
                   : find();
        if (bp) out.bonds.push_back({b.first, b.second, bp->k, bp->r0});
    }
    out.angles.reserve(top.angles.size());
    IdMemo<const AngleParams*> angle_memo;
    for (const auto& t : top.angles) {
        in_range({t[0], t[1], t[2]});
        auto find = [&] {
            return lookup_angle(params.angles, type_of(t[0]), type_of(t[1]), type_of(t[2]));
        };
        const AngleParams* ap =
            packed ? angle_memo.get(std::uint64_t{type_id[t[0]]} << 32 |
                                        std::uint64_t{type_id[t[1]]} << 16 | type_id[t[2]],
                                    find)
                   : find();
        if (ap) out.angles.push_back({t[0], t[1], t[2], ap->k, ap->theta0});
    }
    // The found terms and the offset of their coefficients in out.torsion_coefs.
    struct Seen {
        const TorsionTerms* terms;
        std::uint32_t coef;
    };
    IdMemo<Seen> seen_torsion_id, seen_improper_id;
    std::unordered_map<std::string, Seen> seen_torsion, seen_improper;
    // The types of a quadruple as one number (kNoQuadKey when they do not pack).
    auto quad_key = [&](const std::array<std::size_t, 4>& t) -> std::uint64_t {
        if (!packed) return kNoQuadKey;
        return std::uint64_t{type_id[t[0]]} << 48 | std::uint64_t{type_id[t[1]]} << 32 |
               std::uint64_t{type_id[t[2]]} << 16 | type_id[t[3]];
    };
    // Shared by torsions and impropers, each with its own pair of memo tables.
    auto cached = [&](auto& seen_id, auto& seen, auto& lookup,
                      const std::array<std::size_t, 4>& t) -> Seen {
        auto find = [&]() {
            const TorsionTerms* found = lookup(type_of(t[0]), type_of(t[1]), type_of(t[2]),
                                               type_of(t[3]));
            // Coefficients are appended only the first time a type quadruple is seen, and every
            // later tuple of those types shares the offset. Missing or empty terms get offset 0
            // and are skipped by the callers.
            return Seen{found, found && !found->empty() ? add_coefs(out, *found) : 0};
        };
        if (packed) return seen_id.get(quad_key(t), find);
        std::string key;
        // Each type name is followed by '\0' so that names cannot run into each other, for example
        // "AB" + "C" against "A" + "BC".
        for (std::size_t v : t) (key += a[v].atom_type) += '\0';
        auto it = seen.find(key);
        if (it != seen.end()) return it->second;
        return seen.emplace(std::move(key), find()).first->second;
    };
    out.torsions.reserve(top.torsions.size());
    for (const auto& t : top.torsions) {
        in_range({t[0], t[1], t[2], t[3]});
        const Seen f = cached(seen_torsion_id, seen_torsion, torsion, t);
        // Each stored torsion keeps a pointer to its terms and the offset of its coefficients.
        if (f.terms && !f.terms->empty()) out.torsions.push_back({t, f.terms, f.coef});
    }
    for (const auto& t : top.impropers) {
        in_range({t[0], t[1], t[2], t[3]});
        const Seen f = cached(seen_improper_id, seen_improper, improper, t);
        if (f.terms && !f.terms->empty()) out.impropers.push_back({t, f.terms, f.coef});
        else unmatched_improper(out, t, quad_key(t));
    }
    out.charge.resize(n);
    out.lj_r.assign(n, 0);
    out.lj_se.assign(n, 0);
    out.lj_has.assign(n, 0);
    std::vector<const LjParams*> lj_of(type_atom.size());
    // Lennard-Jones parameters are looked up once per type, through the type's first atom.
    for (std::size_t t = 0; t < type_atom.size(); ++t) lj_of[t] = lj(a[type_atom[t]].atom_type);
    for (std::size_t i = 0; i < n; ++i) {
        out.charge[i] = a[i].charge;
        if (const LjParams* e = lj_of[type_id[i]]) {
            out.lj_r[i] = e->r;
            // Storing sqrt(epsilon) makes a pair's well depth the single product sqrt(eps_i)
            // sqrt(eps_j).
            out.lj_se[i] = std::sqrt(e->epsilon);
            out.lj_has[i] = 1;
        }
    }
    // no_lj_pairs is passed as the ring para set only when it is non-empty.
    out.filter = PairFilter(n, top.excluded_pairs, top.pairs_14,
                            top.no_lj_pairs.empty() ? nullptr : &top.no_lj_pairs);
    // The cutoff and switch-on radius come from the parameters, and the 1-4 scales are the
    // reciprocals of scee and scnb. Example: scee = 1.2 gives 0.8333.
    out.rc = params.effective_cutoff();
    out.rs = params.effective_switch_on();
    out.scale14_elec = 1.0 / params.scee;
    out.scale14_lj = 1.0 / params.scnb;
    return out;
}

}  // namespace

Prepared prepare_amber96(const Topology& top, const ForceFieldParams& params) {
    // AMBER96 ignores impropers that have no periodic terms.
    Prepared out = prepare_common(
        Family::Amber96, top, params,
        [&](auto a, auto b, auto c, auto d) { return lookup_torsion_amber96(params, a, b, c, d); },
        [&](auto a, auto b, auto c, auto d) { return lookup_improper_amber96(params, a, b, c, d); },
        [&](auto t) { return lookup_lj_amber96(params, t); },
        [](Prepared&, const auto&, std::uint64_t) {});
    // GB solvation is enabled exactly when the parameters carry OBC data.
    out.obc = !params.obc.empty();
    // Both directions of every flagged pair with the scales it takes: an excluded pair none,
    // a 1-4 pair the 1-4 scales, a ring para pair no Lennard-Jones.
    const std::size_t n = out.n;
    // The first pass counts one entry in both rows for every flagged pair. After the prefix sum,
    // scaled_start holds the offsets of every atom's list.
    out.scaled_start.assign(n + 1, 0);
    for (std::size_t i = 0; i < n; ++i)
        out.filter.for_row(i, [&](std::size_t j, std::uint8_t) {
            ++out.scaled_start[i + 1];
            ++out.scaled_start[j + 1];
        });
    for (std::size_t i = 0; i < n; ++i) out.scaled_start[i + 1] += out.scaled_start[i];
    const std::size_t total = out.scaled_start[n];
    out.scaled_partner.resize(total);
    out.scaled_kind.resize(total);
    // A scale table for all eight flag combinations. Excluded means 0 and 0. 1-4 means the 1-4
    // scales. Ring para zeroes the Lennard-Jones scale, so 1-4 plus ring para gives 0 and
    // scale14_elec.
    for (std::uint8_t fl = 0; fl < 8; ++fl) {
        double lj = 1.0, el = 1.0;
        if (fl & kExcludedPair) {
            lj = el = 0.0;
        } else {
            if (fl & kOneFourPair) lj = out.scale14_lj, el = out.scale14_elec;
            if (fl & kRingParaPair) lj = 0.0;
        }
        out.scales[fl][0] = lj;
        out.scales[fl][1] = el;
    }
    // fill holds the next free slot of each row, starting at the row offsets.
    std::vector<std::uint32_t> fill(out.scaled_start.begin(), out.scaled_start.end() - 1);
    for (std::size_t i = 0; i < n; ++i)
        out.filter.for_row(i, [&](std::size_t j, std::uint8_t fl) {
            const std::uint32_t a = fill[i]++, b = fill[j]++;
            out.scaled_partner[a] = static_cast<std::uint32_t>(j);
            out.scaled_partner[b] = static_cast<std::uint32_t>(i);
            // The low three flag bits index the scale table.
            out.scaled_kind[a] = out.scaled_kind[b] = fl & 7;
        });
    return out;
}

Prepared prepare_charmm19(const Topology& top, const Charmm19Params& params) {
    const auto& a = top.atoms;
    // The memo lives through this prepare call and is captured by the unmatched-improper callback.
    IdMemo<const std::vector<HarmonicImproperTerm>*> harmonic_seen;
    Prepared out = prepare_common(
        Family::Charmm19, top, params,
        [&](auto a, auto b, auto c, auto d) { return lookup_torsion_charmm19(params, a, b, c, d); },
        [&](auto a, auto b, auto c, auto d) { return lookup_improper_charmm19(params, a, b, c, d); },
        [&](auto t) { return lookup_lj_charmm19(params, t); },
        [&](Prepared& p, const std::array<std::size_t, 4>& t, std::uint64_t key) {
            // Harmonic form: the third atom is the centre and leads the key.
            auto find = [&] {
                // The third atom leads this lookup.
                return lookup_charmm_improper(params, a[t[2]].atom_type, a[t[0]].atom_type,
                                              a[t[1]].atom_type, a[t[3]].atom_type);
            };
            // Unpacked types are looked up directly. The harmonic term stores its atoms reordered
            // centre-first.
            if (const auto* h = key == kNoQuadKey ? find() : harmonic_seen.get(key, find))
                p.harmonic.push_back({*h, {t[2], t[0], t[1], t[3]}});
        });
    // Per-atom 1-4 Lennard-Jones and EEF1 arrays default to absent.
    out.lj14_r.assign(out.n, 0);
    out.lj14_se.assign(out.n, 0);
    out.lj14_has.assign(out.n, 0);
    out.eef1 = !params.eef1.empty();
    out.eef1_has.assign(out.n, 0);
    out.dg_ref.assign(out.n, 0);
    out.dg_free.assign(out.n, 0);
    out.volume.assign(out.n, 0);
    out.lambda.assign(out.n, 1);
    out.r_eef.assign(out.n, 0);
    for (std::size_t i = 0; i < out.n; ++i) {
        if (const LjParams* lj = lookup_lj14_charmm19(params, a[i].atom_type)) {
            out.lj14_r[i] = lj->r;
            out.lj14_se[i] = std::sqrt(lj->epsilon);
            out.lj14_has[i] = 1;
        }
        // Hydrogens can have 1-4 Lennard-Jones parameters but never EEF1 parameters, so eef1_has
        // stays 0 for them.
        if (a[i].is_hydrogen) continue;
        if (const Eef1Params* e = lookup_eef1_charmm19(params, a[i].atom_type)) {
            out.eef1_has[i] = 1;
            // dg_ref is added once per atom as a self term in evaluate_nonbonded.
            out.dg_ref[i] = e->dg_ref;
            out.dg_free[i] = e->dg_free;
            out.volume[i] = e->volume;
            out.lambda[i] = e->sigma_w;
            out.r_eef[i] = e->r_min;
        }
    }
    return out;
}

// ---------------------------------------------------------------------------------------
// Shared terms

double dihedral_angle(const Vec3& p1, const Vec3& p2, const Vec3& p3, const Vec3& p4) {
    // Returns the signed angle in [-pi, pi] from atan2 of the sine-like and cosine parts. Example:
    // a planar trans chain gives x = -1 and y = 0, so pi.
    const Vec3 b1 = sub(p2, p1), b2 = sub(p3, p2), b3 = sub(p4, p3);
    const Vec3 u = cross(b1, b2), w = cross(b2, b3);
    const double nu = norm(u), nw = norm(w);
    // If a plane normal vanishes, the angle is reported as 0.
    if (nu < 1e-10 || nw < 1e-10) return 0.0;
    const double nb2 = norm(b2);
    const Vec3 t = cross(u, Vec3{b2[0] / nb2, b2[1] / nb2, b2[2] / nb2});
    const double x = dot(u, w) / (nu * nw);
    const double y = dot(t, w) / (std::max(norm(t), 1e-10) * nw);
    return std::atan2(y, x);
}

// E = sum over terms of k (psi - psi0)^2, where psi in [0, pi] is the angle between the normals of
// the planes (b, c, a) and (b, c, d).
double harmonic_improper_energy(const std::vector<HarmonicImproper>& impropers,
                                const std::vector<Vec3>& x, std::vector<Vec3>* forces) {
    double total = 0;
    for (const HarmonicImproper& h : impropers) {
        const auto [a, b, c, d] = h.atoms;
        const Vec3 pv = sub(x[b], x[c]);
        const Vec3 q1 = sub(x[b], x[a]);
        const Vec3 q2 = sub(x[b], x[d]);
        const Vec3 m1 = cross(pv, q1), m2 = cross(pv, q2);
        const double n1 = norm(m1), n2 = norm(m2);
        // Degenerate tuples add neither energy nor force.
        if (n1 < 1e-10 || n2 < 1e-10) continue;
        const double cp = clamp_cos(dot(m1, m2) / (n1 * n2));
        const double psi = std::acos(cp);
        double dsum = 0;
        for (const HarmonicImproperTerm& t : h.terms) {
            total += t.k * (psi - t.psi0) * (psi - t.psi0);
            dsum += 2.0 * t.k * (psi - t.psi0);
        }
        // Forces are skipped where sin^2 psi <= 1e-12, because dpsi/dcos diverges there. The
        // energy above is still counted.
        if (!forces || !(1.0 - cp * cp > 1e-12)) continue;
        // dE/dcos = dE/dpsi * dpsi/dcos, and dpsi/dcos = -1/sin psi.
        const double dedc = -dsum / std::sqrt(1.0 - cp * cp);
        // dc/dm1 and dc/dm2 of the normalised cosine.
        Vec3 v1, v2;
        // These are the gradients of the cosine of the normalised normals with respect to m1 and
        // m2.
        for (int k = 0; k < 3; ++k) {
            v1[k] = m2[k] / (n1 * n2) - cp * m1[k] / (n1 * n1);
            v2[k] = m1[k] / (n1 * n2) - cp * m2[k] / (n2 * n2);
        }
        // m1 = p x q1, m2 = p x q2 with p = xb - xc, q1 = xb - xa, q2 = xb - xd.
        const Vec3 dp1 = cross(q1, v1), dp2 = cross(q2, v2);
        // For m = p x q, the gradient of v · m is q x v with respect to p and v x p with respect
        // to q.
        const Vec3 dq1 = cross(v1, pv), dq2 = cross(v2, pv);
        auto& f = *forces;
        for (int k = 0; k < 3; ++k) {
            const double dp = dp1[k] + dp2[k];
            const double ga = -dq1[k], gd = -dq2[k], gc = -dp;
            // p and both q vectors start at b, so b collects all three gradients, while a, c and d
            // each take minus their one.
            const double gb = dp + dq1[k] + dq2[k];
            f[a][k] -= dedc * ga;
            f[b][k] -= dedc * gb;
            f[c][k] -= dedc * gc;
            f[d][k] -= dedc * gd;
        }
    }
    return total;
}

// Positions in topology atom order.
std::vector<Vec3> topology_positions(const Topology& top) {
    std::vector<Vec3> x;
    x.reserve(top.atoms.size());
    for (const TopologyAtom& a : top.atoms) x.push_back(a.position);
    return x;
}

// Throws GeometryError, naming the atoms, when a coordinate lies outside ±kMaxEnergyCoordinate or
// when an angle arm has zero length.
std::vector<Vec3> evaluable_positions(const std::vector<brelix::Model>& models, const Topology& top) {
    std::vector<Vec3> x = topology_positions(top);
    auto label = [&](std::size_t i) { return topology_atom_label(models, top.atoms[i]); };
    // Only the first far coordinate is reported.
    if (const std::optional<FarCoordinate> f = first_far_coordinate(x, kMaxEnergyCoordinate))
        throw GeometryError(far_coordinate_message("atom " + label(f->index), *f, kMaxEnergyCoordinate,
                                                   "the squares the energy forms stay finite numbers"));
    // An arm is of zero length exactly when the angle term finds its cosine 0/0.
    for (const auto& t : top.angles)
        for (std::size_t end : {t[0], t[2]}) {
            const Vec3 arm = sub(x[end], x[t[1]]);
            // Only exactly coincident atoms are caught here.
            if (dot(arm, arm) == 0.0)
                throw GeometryError("atoms " + label(end) + " and " + label(t[1]) +
                                    " coincide, so the bond angle at " + top.atoms[t[1]].atom_name +
                                    " has no value");
        }
    return x;
}

// Counts the topology's tuples, including those that preparation drops for lack of parameters.
TopologyCounts topology_counts(const Topology& top) {
    TopologyCounts c;
    c.n_unassigned_atoms = top.unassigned_atoms.size();
    c.n_topo_atoms = top.atoms.size();
    c.n_bonds = top.bonds.size();
    c.n_angles = top.angles.size();
    c.n_torsions = top.torsions.size();
    c.n_impropers = top.impropers.size();
    c.n_excluded_pairs = top.excluded_pairs.size();
    c.n_14_pairs = top.pairs_14.size();
    return c;
}

// Throws logic_error carrying both sizes.
void check_positions(const std::vector<Vec3>& x, std::size_t n_atoms) {
    if (x.size() != n_atoms)
        throw std::logic_error("positions/topology length mismatch (" + std::to_string(x.size()) +
                               " vs " + std::to_string(n_atoms) + ")");
}

// ---------------------------------------------------------------------------------------
// Evaluation pieces

namespace {

// The bonded terms in the forms of the force evaluations (the unsigned torsion angle, no
// bond shorter than 1e-10); without Forces their energies alone, to the same bits.
template <bool Forces>
void bonded_guarded(const Prepared& p, const std::vector<Vec3>& x, EnergyTerms& e,
                    std::vector<Vec3>* forces) {
    // Bonds shorter than 1e-10 add neither energy nor force in this form.
    for (const BondTerm& b : p.bonds) {
        const Vec3 d = sub(x[b.j], x[b.i]);
        const double r = norm(d);
        if (r < 1e-10) continue;
        e.bond_stretch += b.k * (r - b.r0) * (r - b.r0);
        // The energy-only instance never reaches the force code.
        if constexpr (!Forces) continue;
        auto& f = *forces;
        // s is dE/dr / r, with d = x_j - x_i, so i gets +s d and j gets -s d.
        const double s = 2.0 * b.k * (r - b.r0) / r;
        add_scaled(f[b.i], s, d);
        add_scaled(f[b.j], -s, d);
    }
    for (const AngleTerm& t : p.angles) {
        const Vec3 a = sub(x[t.i], x[t.j]), c = sub(x[t.k], x[t.j]);
        const double na = norm(a), nc = norm(c);
        const double cs = clamp_cos(dot(a, c) / (na * nc));
        const double th = std::acos(cs);
        e.angle_bend += t.kt * (th - t.t0) * (th - t.t0);
        // Zero-length arms still add energy here but no force.
        if (!Forces || na < 1e-10 || nc < 1e-10) continue;
        auto& f = *forces;
        // g = -dE/dcos. sin theta is floored at 1e-6, so a straight angle gives a large but finite
        // force.
        const double g = 2.0 * t.kt * (th - t.t0) / std::sqrt(std::max(1.0 - cs * cs, 1e-12));
        Vec3 fi, fk;
        for (int k = 0; k < 3; ++k) {
            fi[k] = g * (c[k] / (na * nc) - cs * a[k] / (na * na));
            fk[k] = g * (a[k] / (na * nc) - cs * c[k] / (nc * nc));
        }
        for (int k = 0; k < 3; ++k) {
            f[t.i][k] += fi[k];
            f[t.k][k] += fk[k];
            // j takes minus the sum of the end forces, so the net force is zero.
            f[t.j][k] -= fi[k] + fk[k];
        }
    }
    for (const DihedralTerm& d : p.torsions)
        e.torsion += torsion_with_forces<Forces>(d, p.torsion_coefs, x, forces);
    for (const DihedralTerm& d : p.impropers)
        e.improper_torsion += torsion_with_forces<Forces>(d, p.torsion_coefs, x, forces);
    // Harmonic impropers add to the same improper_torsion sum.
    e.improper_torsion += harmonic_improper_energy(p.harmonic, x, Forces ? forces : nullptr);
}

}  // namespace

// Without forces this uses a separate form: signed angles from dihedral_angle and no length
// guards. With forces it uses bonded_guarded. Evaluations that must match the force path to the
// bit call bonded_force_forms instead.
void evaluate_bonded(const Prepared& p, const std::vector<Vec3>& x, EnergyTerms& e,
                     std::vector<Vec3>* forces) {
    if (!forces) {
        for (const BondTerm& b : p.bonds) {
            // No length guard is applied here.
            const double r = norm(sub(x[b.j], x[b.i]));
            e.bond_stretch += b.k * (r - b.r0) * (r - b.r0);
        }
        for (const AngleTerm& t : p.angles) {
            const Vec3 a = sub(x[t.i], x[t.j]), c = sub(x[t.k], x[t.j]);
            const double cs = clamp_cos(dot(a, c) / (norm(a) * norm(c)));
            const double th = std::acos(cs);
            e.angle_bend += t.kt * (th - t.t0) * (th - t.t0);
        }
        // Collinear tuples are evaluated at angle 0 in this path.
        for (const DihedralTerm& d : p.torsions)
            e.torsion += torsion_sum(d, p.torsion_coefs,
                                     dihedral_angle(x[d.a[0]], x[d.a[1]], x[d.a[2]], x[d.a[3]]));
        for (const DihedralTerm& d : p.impropers)
            e.improper_torsion +=
                torsion_sum(d, p.torsion_coefs,
                            dihedral_angle(x[d.a[0]], x[d.a[1]], x[d.a[2]], x[d.a[3]]));
        e.improper_torsion += harmonic_improper_energy(p.harmonic, x, nullptr);
        return;
    }
    bonded_guarded<true>(p, x, e, forces);
}

// Adds into e rather than overwriting it. pairs null selects all pairs.
void evaluate_nonbonded(const Prepared& p, const std::vector<Vec3>& x, EnergyTerms& e,
                        std::vector<Vec3>* forces, const std::vector<NeighborPair>* pairs) {
    PairAcc acc;
    if (p.family == Family::Charmm19) {
        // CHARMM19 adds sum of dg_ref over EEF1 atoms as the self solvation before the pair terms.
        if (p.eef1)
            for (std::size_t i = 0; i < p.n; ++i)
                if (p.eef1_has[i]) acc.solv += p.dg_ref[i];
        if (forces) nonbonded_loop<Family::Charmm19, true>(p, x, acc, forces->data(), pairs);
        else nonbonded_loop<Family::Charmm19, false>(p, x, acc, nullptr, pairs);
    } else {
        if (forces) nonbonded_loop<Family::Amber96, true>(p, x, acc, forces->data(), pairs);
        else nonbonded_loop<Family::Amber96, false>(p, x, acc, nullptr, pairs);
    }
    // acc.solv stays 0 for AMBER96.
    e.vdw += acc.vdw;
    e.electrostatic += acc.elec;
    e.solvation += acc.solv;
}

// ---------------------------------------------------------------------------------------
// AMBER96

namespace {

// The GB term of an evaluation with forces.
void add_gb_forces(const Prepared& p, const std::vector<Vec3>& x, const Topology& top,
                   const ForceFieldParams& params, const NeighborList* gb_list,
                   EnergyForces& out) {
    // There is nothing to add without OBC data.
    if (!p.obc) return;
    const GbObcConstants k = gb_obc_constants(params);
    // With a cutoff, the GB pairs come from gb_list when one is given, or otherwise from a list
    // built here at k.cutoff with no filtering. Without a cutoff, all pairs are used.
    if (params.gb_with_cutoff) {
        if (gb_list) {
            gb_obc_energy_and_forces_list(x, top.atoms, params, k, gb_list->pairs,
                                          out.energy.solvation, out.forces);
        } else {
            const NeighborList own = build_neighbor_list(k.cutoff, x, {}, {});
            gb_obc_energy_and_forces_list(x, top.atoms, params, k, own.pairs,
                                          out.energy.solvation, out.forces);
        }
    } else {
        gb_obc_energy_and_forces(x, top.atoms, params, k, out.energy.solvation, out.forces);
    }
}

// The GB energy add_gb_forces adds, without the forces.
double gb_energy_list_path(const Prepared& p, const std::vector<Vec3>& x, const Topology& top,
                           const ForceFieldParams& params, const NeighborList* gb_list) {
    // The same three routes as add_gb_forces. The non-cutoff route uses the energy function of the
    // force path, so the value matches it.
    if (!p.obc) return 0.0;
    const GbObcConstants k = gb_obc_constants(params);
    if (!params.gb_with_cutoff) return gb_obc_forces_path_energy(x, top.atoms, params, k);
    if (gb_list) return gb_obc_list_energy(x, top.atoms, params, k, gb_list->pairs);
    const NeighborList own = build_neighbor_list(k.cutoff, x, {}, {});
    return gb_obc_list_energy(x, top.atoms, params, k, own.pairs);
}

// The bonded energies in the forms the force evaluations use.
void bonded_force_forms(const Prepared& p, const std::vector<Vec3>& x, EnergyTerms& e) {
    // The energy-only instance of bonded_guarded, which gives the same bits as the force
    // evaluations.
    bonded_guarded<false>(p, x, e, nullptr);
}

}  // namespace

// pairs is read only when grid is null. With a grid, AMBER96 nonbonded terms come from the cell
// scans.
EnergyTerms amber96_nbl_energy(const Prepared& p, const std::vector<Vec3>& x,
                               const Topology& top, const ForceFieldParams& params,
                               const std::vector<NeighborPair>& pairs, const NeighborList* gb_list,
                               const ListGrid* grid) {
    check_positions(x, p.n);
    EnergyTerms e;
    bonded_force_forms(p, x, e);
    // Only vdw and electrostatic come from the scans.
    if (grid) {
        PairAcc acc;
        amber96_cells(p, x, *grid, acc, nullptr);
        e.vdw += acc.vdw;
        e.electrostatic += acc.elec;
    } else {
        evaluate_nonbonded(p, x, e, nullptr, &pairs);
    }
    // The solvation term starts at 0, so adding to it is the plain value, as in the forces path.
    e.solvation += gb_energy_list_path(p, x, top, params, gb_list);
    // The total is formed after every term has been added.
    e.sum_total();
    return e;
}

// Forces start at zero, and each part adds into them.
EnergyForces amber96_nbl(const Prepared& p, const std::vector<Vec3>& x, const Topology& top,
                         const ForceFieldParams& params, const std::vector<NeighborPair>& pairs,
                         const NeighborList* gb_list, const ListGrid* grid) {
    check_positions(x, p.n);
    EnergyForces out;
    out.forces.assign(p.n, Vec3{0, 0, 0});
    evaluate_bonded(p, x, out.energy, &out.forces);
    if (grid) {
        PairAcc acc;
        amber96_cells(p, x, *grid, acc, out.forces.data());
        out.energy.vdw += acc.vdw;
        out.energy.electrostatic += acc.elec;
    } else {
        evaluate_nonbonded(p, x, out.energy, &out.forces, &pairs);
    }
    add_gb_forces(p, x, top, params, gb_list, out);
    out.energy.sum_total();
    return out;
}

// Above nbl_threshold atoms it returns the list path's energies through a per-call grid. Otherwise
// it uses the energy-only bonded form, all-pairs nonbonded terms (which still run on an evaluation
// grid) and the all-pairs GB energy. Example: threshold 2000 with 1500 atoms takes the direct
// route.
EnergyTerms amber96_energy(const Prepared& p, const std::vector<Vec3>& x, const Topology& top,
                           const ForceFieldParams& params, std::uint64_t nbl_threshold) {
    check_positions(x, p.n);
    if (nbl_threshold < p.n) {
        // The list path's energies, without materialising the list (its grid serves) and
        // without the forces (bonded and GB terms still take the forms of the force path).
        const ListGrid grid = evaluation_grid(p, x);
        return amber96_nbl_energy(p, x, top, params, {}, nullptr, &grid);
    }
    // The direct route.
    EnergyTerms e;
    evaluate_bonded(p, x, e, nullptr);
    evaluate_nonbonded(p, x, e, nullptr, nullptr);
    if (p.obc) e.solvation = gb_obc_energy(x, top.atoms, params, gb_obc_constants(params));
    e.sum_total();
    return e;
}

// With a neighbour list in state, scan_grid chooses between cell scans and the stored pairs, and
// own keeps a fresh grid alive through the call.
EnergyForces amber96_forces(const Prepared& p, const NeighborListState& state,
                            const std::vector<Vec3>& x, const Topology& top,
                            const ForceFieldParams& params) {
    if (state.list) {
        std::optional<ListGrid> own;
        return amber96_nbl(p, x, top, params, state.list->pairs,
                           state.gb_list ? &*state.gb_list : nullptr,
                           scan_grid(p, *state.list, x, own));
    }
    check_positions(x, p.n);
    // Without a list, more than kDefaultNblThreshold atoms take the grid path, whose GB pairs are
    // built inside add_gb_forces.
    if (p.n > kDefaultNblThreshold) {
        // A list built for this call alone: its grid serves without the pairs.
        const ListGrid grid = evaluation_grid(p, x);
        return amber96_nbl(p, x, top, params, {}, nullptr, &grid);
    }
    EnergyForces out;
    out.forces.assign(p.n, Vec3{0, 0, 0});
    evaluate_bonded(p, x, out.energy, &out.forces);
    evaluate_nonbonded(p, x, out.energy, &out.forces, nullptr);
    if (p.obc)
        gb_obc_energy_and_forces(x, top.atoms, params, gb_obc_constants(params),
                                 out.energy.solvation, out.forces);
    out.energy.sum_total();
    return out;
}

// Prepares the parameters again on every call.
EnergyTerms energy_amber96(const std::vector<Vec3>& positions, const Topology& top,
                           const ForceFieldParams& params, std::uint64_t nbl_threshold) {
    return amber96_energy(prepare_amber96(top, params), positions, top, params, nbl_threshold);
}

EnergyForces energy_amber96_nbl(const std::vector<Vec3>& positions, const Topology& top,
                                const ForceFieldParams& params,
                                const std::vector<NeighborPair>& pairs,
                                const NeighborList* gb_list) {
    return amber96_nbl(prepare_amber96(top, params), positions, top, params, pairs, gb_list);
}

EnergyForces energy_forces_amber96(const NeighborListState& state,
                                   const std::vector<Vec3>& positions, const Topology& top,
                                   const ForceFieldParams& params) {
    return amber96_forces(prepare_amber96(top, params), state, positions, top, params);
}

// Builds the topology, checks the positions (which may throw GeometryError) and uses
// kDefaultNblThreshold when no threshold is given.
EnergyResult compute_energy_amber96(const std::vector<brelix::Model>& models,
                                    const ForceFieldParams& params,
                                    std::optional<std::uint64_t> nbl_threshold,
                                    MissingTemplateAtoms* missing) {
    Topology top = build_topology_amber96(models, params);
    EnergyResult r;
    r.energy = energy_amber96(evaluable_positions(models, top), top, params,
                              nbl_threshold.value_or(kDefaultNblThreshold));
    r.counts = topology_counts(top);
    // top is not read after this, so its missing atoms are moved out. They are moved only when
    // missing is non-null.
    if (missing) *missing = std::move(top.missing_template_atoms);
    return r;
}

// ---------------------------------------------------------------------------------------
// CHARMM19/EEF1

EnergyForces charmm19_nbl(const Prepared& p, const std::vector<Vec3>& x,
                          const std::vector<NeighborPair>& pairs) {
    // Forces from evaluate_bonded and from the nonbonded terms over the given pairs, which must be
    // filtered and flagged by the caller.
    check_positions(x, p.n);
    EnergyForces out;
    out.forces.assign(p.n, Vec3{0, 0, 0});
    evaluate_bonded(p, x, out.energy, &out.forces);
    evaluate_nonbonded(p, x, out.energy, &out.forces, &pairs);
    out.energy.sum_total();
    return out;
}

// Bonded energies in the forms of the force path, so they match charmm19_nbl to the bit.
EnergyTerms charmm19_nbl_energy(const Prepared& p, const std::vector<Vec3>& x,
                                const std::vector<NeighborPair>& pairs) {
    check_positions(x, p.n);
    EnergyTerms e;
    bonded_force_forms(p, x, e);
    evaluate_nonbonded(p, x, e, nullptr, &pairs);
    e.sum_total();
    return e;
}

EnergyTerms charmm19_energy(const Prepared& p, const std::vector<Vec3>& x, const Topology& top,
                            const Charmm19Params& params, std::uint64_t nbl_threshold) {
    check_positions(x, p.n);
    if (nbl_threshold < p.n) {
        // Above the threshold, a neighbour list is built at charmm19_list_cutoff with the pair
        // filter, and its pairs are evaluated.
        const NeighborList list = build_neighbor_list(charmm19_list_cutoff(params), x, p.filter);
        return charmm19_nbl_energy(p, x, list.pairs);
    }
    EnergyTerms e;
    evaluate_bonded(p, x, e, nullptr);
    evaluate_nonbonded(p, x, e, nullptr, nullptr);
    e.sum_total();
    return e;
}

EnergyForces charmm19_forces(const Prepared& p, const NeighborListState& state,
                             const std::vector<Vec3>& x, const Topology& top,
                             const Charmm19Params& params) {
    // With a list in state, its pairs are used, and the position check happens inside
    // charmm19_nbl.
    if (state.list) return charmm19_nbl(p, x, state.list->pairs);
    check_positions(x, p.n);
    // Without a list, more than kDefaultNblThreshold atoms get a list built for this call alone.
    if (p.n > kDefaultNblThreshold) {
        const NeighborList list = build_neighbor_list(charmm19_list_cutoff(params), x, p.filter);
        return charmm19_nbl(p, x, list.pairs);
    }
    EnergyForces out;
    out.forces.assign(p.n, Vec3{0, 0, 0});
    evaluate_bonded(p, x, out.energy, &out.forces);
    evaluate_nonbonded(p, x, out.energy, &out.forces, nullptr);
    out.energy.sum_total();
    return out;
}

// Prepares the parameters again on every call.
EnergyTerms energy_charmm19_eef1(const std::vector<Vec3>& positions, const Topology& top,
                                 const Charmm19Params& params, std::uint64_t nbl_threshold) {
    return charmm19_energy(prepare_charmm19(top, params), positions, top, params, nbl_threshold);
}

// Prepares the parameters again on every call, then evaluates the given pairs with forces.
EnergyForces energy_charmm19_eef1_nbl(const std::vector<Vec3>& positions, const Topology& top,
                                      const Charmm19Params& params,
                                      const std::vector<NeighborPair>& pairs) {
    return charmm19_nbl(prepare_charmm19(top, params), positions, pairs);
}

// Prepares the parameters again on every call and follows charmm19_forces' choice of route.
EnergyForces energy_forces_charmm19_eef1(const NeighborListState& state,
                                         const std::vector<Vec3>& positions,
                                         const Topology& top, const Charmm19Params& params) {
    return charmm19_forces(prepare_charmm19(top, params), state, positions, top, params);
}

}  // namespace core::ff
