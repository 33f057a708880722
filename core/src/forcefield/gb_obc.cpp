// OBC generalized-Born solvation: HCT descreening rescaled by tanh (OBC-II coefficients).
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <string>

#include "core/env.hpp"
#include "core/forcefield/energy.hpp"
#include "forcefield/energy_impl.hpp"
#include "forcefield/lane_math.hpp"

namespace core::ff {

namespace {

constexpr double kPrefactor = 163.88535031847132;  // 0.5 * 332 * (1 - 1/78.5)
constexpr double kOffset = 0.09;
constexpr double kMinR2 = 0.01;

struct AtomObc {
    double rho, rho_t, sigma;  // radius, offset radius, scaled offset radius of a descreener
};

// Descreening integral term of atom k (offset radius rho_t) by a sphere of radius sigma at r;
// branch-free, so rows of it run in vector lanes.
inline double descreen(double rho_t, double sigma, double r) {
    // l is the reciprocal of the lower integration limit, and max keeps that limit at least rho_t.
    // Example: rho_t = 1.4, sigma = 1.0, r = 3 gives |r - sigma| = 2, so l = 0.5 and u = 0.25.
    const double l = 1.0 / std::max(rho_t, std::abs(r - sigma));
    const double u = 1.0 / (r + sigma);
    double t = l - u + (r / 4.0) * (u * u - l * l) + (1.0 / (2.0 * r)) * lane_log(u / l) +
               (sigma * sigma / (4.0 * r)) * (l * l - u * u);
    // Extra term used only when atom k sits wholly inside the descreening sphere (rho_t < sigma -
    // r). It is computed on every call and selected afterwards, so the function has no branches.
    const double inside = 2.0 * (1.0 / rho_t - l);
    t += rho_t < sigma - r ? inside : 0.0;
    // A sphere lying entirely within rho_t of atom k descreens nothing. The full expression is
    // still evaluated and then dropped, so lanes never diverge.
    return rho_t >= r + sigma ? 0.0 : t;
}

// -d(T)/dr / 2 over r, times the radius derivative of the descreened atom.
inline double descreen_force(double sigma, double r, double rho_t, double g) {
    // Uses the same l and u as descreen. Callers multiply the result by the separation components
    // to get force vectors. They also zero it where rho_t >= r + sigma, the same region where
    // descreen returns 0.
    const double l = 1.0 / std::max(rho_t, std::abs(r - sigma));
    const double u = 1.0 / (r + sigma);
    const double r2 = r * r;
    return (1.0 / r) *
           ((1.0 + sigma * sigma / r2) * (l * l - u * u) / 8.0 + lane_log(u / l) / (4.0 * r2)) * g;
}

// Rows of all-pairs sums: atom i against the atoms j > i of structure-of-arrays inputs, a
// block at a time; a row's own sums go through four fixed lanes (j - i - 1 mod 4), so they
// come out the same on every target.
constexpr std::size_t kRowBlock = 256;
// Structure-of-arrays copy of coordinates, offset radii, scaled radii and charges, so each row
// loop reads contiguous memory. The constructor indexes o and atoms up to pos.size(), so both must
// be at least that long. The squared cutoff is precomputed once.
struct GbRows {
    std::size_t n = 0;
    std::vector<double> x, y, z, rho_t, sigma, q;
    double c2 = 0;
    bool use_cutoff = false;
    GbRows(const std::vector<Vec3>& pos, const std::vector<AtomObc>& o,
           const std::vector<TopologyAtom>& atoms, const GbObcConstants& k)
        : n(pos.size()), x(n), y(n), z(n), rho_t(n), sigma(n), q(n),
          c2(k.cutoff * k.cutoff), use_cutoff(k.use_cutoff) {
        for (std::size_t i = 0; i < n; ++i) {
            x[i] = pos[i][0], y[i] = pos[i][1], z[i] = pos[i][2];
            rho_t[i] = o[i].rho_t, sigma[i] = o[i].sigma, q[i] = atoms[i].charge;
        }
    }
};

// Four running sums, each fed in a fixed rotation. The result therefore depends only on the order
// of the values, not on how the compiler vectorises the caller's loop.
struct Lanes4 {
    double a[4] = {0, 0, 0, 0};
    void add(const double* v, std::size_t m) {
        std::size_t t = 0;
        for (; t + 4 <= m; t += 4) {
            a[0] += v[t];
            a[1] += v[t + 1];
            a[2] += v[t + 2];
            a[3] += v[t + 3];
        }
        // Tail values continue the rotation (t & 3). Because kRowBlock is a multiple of 4, a
        // value's lane is its offset from the row start mod 4 in every block. Example: m = 6 puts
        // v4 in lane 0 and v5 in lane 1.
        for (; t < m; ++t) a[t & 3] += v[t];
    }
    double total() const { return (a[0] + a[1]) + (a[2] + a[3]); }
};

// Descreening of atom i by every j > i and of every such j by i.
FF_LANE_CLONES
double radii_row(const GbRows& g, std::size_t i, double* sums) {
    alignas(64) double ti[kRowBlock];
    const double xi = g.x[i], yi = g.y[i], zi = g.z[i], rti = g.rho_t[i], si = g.sigma[i];
    const double c2 = g.c2;
    // The cutoff switch is held as a double so the skip mask below is pure arithmetic, with no
    // branch.
    const double cut = g.use_cutoff ? 1.0 : 0.0;
    Lanes4 acc;
    for (std::size_t j0 = i + 1; j0 < g.n; j0 += kRowBlock) {
        const std::size_t m = std::min(kRowBlock, g.n - j0);
        const double *X = &g.x[j0], *Y = &g.y[j0], *Z = &g.z[j0], *RT = &g.rho_t[j0],
                     *S = &g.sigma[j0];
        // out[t] is sums[j0 + t]: atom j's descreening by i is added in place. Atom i's own share
        // is returned, and the caller adds it to sums[i].
        double* out = sums + j0;
        for (std::size_t t = 0; t < m; ++t) {
            const double dx = xi - X[t], dy = yi - Y[t], dz = zi - Z[t];
            const double r2 = dx * dx + dy * dy + dz * dz;
            // Pairs closer than sqrt(kMinR2) = 0.1 are dropped, because descreen divides by r.
            // Pairs beyond the cutoff are dropped only when it is enabled.
            const bool skip = (r2 < kMinR2) | ((cut != 0.0) & (r2 > c2));
            // Skipped pairs get r = 1 so descreen stays finite; its result is then discarded.
            const double r = std::sqrt(skip ? 1.0 : r2);
            // a is atom i descreened by j's sphere; b is atom j descreened by i's sphere.
            const double a = descreen(rti, S[t], r);
            const double b = descreen(RT[t], si, r);
            ti[t] = skip ? 0.0 : a;
            out[t] += skip ? 0.0 : b;
        }
        acc.add(ti, m);
    }
    return acc.total();
}

// Generalized-Born pair values num / f_GB of atom i with every j > i (num = pre * q_j), less
// num / cutoff with the cutoff, 0 for pairs the sum leaves out.
FF_LANE_CLONES
double gb_pair_row(const GbRows& g, const std::vector<double>& R, std::size_t i, double pre,
                   double cutoff) {
    alignas(64) double w[kRowBlock];
    const double xi = g.x[i], yi = g.y[i], zi = g.z[i], ri = R[i], c2 = g.c2;
    const double cut = g.use_cutoff ? 1.0 : 0.0;
    Lanes4 acc;
    for (std::size_t j0 = i + 1; j0 < g.n; j0 += kRowBlock) {
        const std::size_t m = std::min(kRowBlock, g.n - j0);
        const double *X = &g.x[j0], *Y = &g.y[j0], *Z = &g.z[j0], *Q = &g.q[j0], *RJ = &R[j0];
        for (std::size_t t = 0; t < m; ++t) {
            const double dx = xi - X[t], dy = yi - Y[t], dz = zi - Z[t];
            const double r2 = dx * dx + dy * dy + dz * dz;
            // A non-positive product of Born radii drops the pair. This matches the R_i R_j > 0
            // test of the list path.
            const double rr_raw = ri * RJ[t];
            const bool keep = (rr_raw > 0) & !((cut != 0.0) & (r2 > c2));
            // Dropped pairs use 1 in place of the radius product so the exponential and the
            // divisions stay finite.
            const double rr = keep ? rr_raw : 1.0;
            // f_GB = sqrt(r^2 + R_i R_j exp(-r^2 / (4 R_i R_j))). Example: r2 = 9, rr = 4 gives
            // exp(-0.5625) ≈ 0.570 and f ≈ sqrt(11.28) ≈ 3.36.
            const double f = std::sqrt(r2 + rr * lane_exp(-(r2 / (4.0 * rr))));
            const double num = pre * Q[t];
            const double shift = num / cutoff;
            // With the cutoff on, each kept pair is lowered by the constant num / cutoff.
            const double v = num / f - (cut != 0.0 ? shift : 0.0);
            w[t] = keep ? v : 0.0;
        }
        acc.add(w, m);
    }
    return acc.total();
}

// Per-axis force accumulators in structure-of-arrays form for the row loops. Callers add them into
// their Vec3 buffer once every row has run.
struct GbForces {
    std::vector<double> x, y, z;
    explicit GbForces(std::size_t n) : x(n, 0.0), y(n, 0.0), z(n, 0.0) {}
};

// gb_pair_row with the pair forces and the radius derivatives G of both atoms.
FF_LANE_CLONES
double gb_pair_forces_row(const GbRows& g, const std::vector<double>& R, std::size_t i,
                          double pre, double cutoff, double* G, GbForces& F) {
    alignas(64) double w[kRowBlock], gx[kRowBlock], gy[kRowBlock], gz[kRowBlock],
        gi[kRowBlock];
    const double xi = g.x[i], yi = g.y[i], zi = g.z[i], ri = R[i], c2 = g.c2;
    const double cut = g.use_cutoff ? 1.0 : 0.0;
    Lanes4 acc, fx, fy, fz, gsum;
    for (std::size_t j0 = i + 1; j0 < g.n; j0 += kRowBlock) {
        const std::size_t m = std::min(kRowBlock, g.n - j0);
        const double *X = &g.x[j0], *Y = &g.y[j0], *Z = &g.z[j0], *Q = &g.q[j0], *RJ = &R[j0];
        double *FX = &F.x[j0], *FY = &F.y[j0], *FZ = &F.z[j0], *GJ = G + j0;
        for (std::size_t t = 0; t < m; ++t) {
            // The sign is x_j - x_i here, the reverse of gb_pair_row. So g = u * dx is dE/dx_j,
            // which is subtracted from j and summed onto i.
            const double dx = X[t] - xi, dy = Y[t] - yi, dz = Z[t] - zi;
            const double r2 = dx * dx + dy * dy + dz * dz;
            const double rr_raw = ri * RJ[t];
            const bool keep = (rr_raw > 0) & !((cut != 0.0) & (r2 > c2));
            const double rr = keep ? rr_raw : 1.0;
            const double d = r2 / (4.0 * rr);
            const double ex = lane_exp(-d);
            const double f2 = r2 + rr * ex;
            const double num = pre * Q[t];
            const double wv = num / std::sqrt(f2);
            const double shift = num / cutoff;
            const double v = wv - (cut != 0.0 ? shift : 0.0);
            w[t] = keep ? v : 0.0;
            // u = 2 dw/d(r^2), using d(f2)/d(r^2) = 1 - ex / 4, because the r^2 / (4 rr) exponent
            // carries rr.
            const double u = keep ? -wv * (1.0 - ex / 4.0) / f2 : 0.0;
            // sg = dw/d(R_i R_j), from d(f2)/d(rr) = ex (1 + d). Multiplying by the other atom's
            // radius gives each atom's dE/dR.
            const double sg = keep ? (1.0 + d) * ex * (-0.5 * wv) / f2 : 0.0;
            gx[t] = u * dx, gy[t] = u * dy, gz[t] = u * dz;
            FX[t] -= gx[t], FY[t] -= gy[t], FZ[t] -= gz[t];
            // G[j] gathers dE/dR_j directly. Atom i's share goes through the gi lanes and is added
            // to G[i] after the row.
            GJ[t] += ri * sg;
            gi[t] = RJ[t] * sg;
        }
        acc.add(w, m);
        fx.add(gx, m), fy.add(gy, m), fz.add(gz, m);
        gsum.add(gi, m);
    }
    // Forces and G of atom i are added once per row, from the lane totals, so their sum order is
    // fixed.
    F.x[i] += fx.total(), F.y[i] += fy.total(), F.z[i] += fz.total();
    G[i] += gsum.total();
    return acc.total();
}

// The descreening forces between atom a and every c > a, both ways.
FF_LANE_CLONES
void descreen_forces_row(const GbRows& g, const std::vector<double>& G, std::size_t a,
                         GbForces& F) {
    alignas(64) double gx[kRowBlock], gy[kRowBlock], gz[kRowBlock];
    const double xa = g.x[a], ya = g.y[a], za = g.z[a], rta = g.rho_t[a], sa = g.sigma[a];
    const double ga = G[a], c2 = g.c2;
    const double cut = g.use_cutoff ? 1.0 : 0.0;
    Lanes4 fx, fy, fz;
    for (std::size_t c0 = a + 1; c0 < g.n; c0 += kRowBlock) {
        const std::size_t m = std::min(kRowBlock, g.n - c0);
        const double *X = &g.x[c0], *Y = &g.y[c0], *Z = &g.z[c0], *RT = &g.rho_t[c0],
                     *S = &g.sigma[c0], *GC = &G[c0];
        double *FX = &F.x[c0], *FY = &F.y[c0], *FZ = &F.z[c0];
        for (std::size_t t = 0; t < m; ++t) {
            // Separation from a to c. Atom c gains dd times it, and atom a loses the row's total.
            const double dx = X[t] - xa, dy = Y[t] - ya, dz = Z[t] - za;
            const double r2 = dx * dx + dy * dy + dz * dz;
            const bool skip = (r2 < kMinR2) | ((cut != 0.0) & (r2 > c2));
            const double r = std::sqrt(skip ? 1.0 : r2);
            // a descreened by c, and c by a: both act along c - a alike, so they add.
            const double d1 = descreen_force(S[t], r, rta, ga);
            const double d2 = descreen_force(sa, r, RT[t], GC[t]);
            // Each direction counts only where descreen was nonzero for that pair, i.e. rho_t < r
            // + sigma.
            const double dd = (rta < r + S[t] ? d1 : 0.0) + (RT[t] < r + sa ? d2 : 0.0);
            const double ddk = skip ? 0.0 : dd;
            gx[t] = ddk * dx, gy[t] = ddk * dy, gz[t] = ddk * dz;
            FX[t] += gx[t], FY[t] += gy[t], FZ[t] += gz[t];
        }
        fx.add(gx, m), fy.add(gy, m), fz.add(gz, m);
    }
    F.x[a] -= fx.total(), F.y[a] -= fy.total(), F.z[a] -= fz.total();
}

// One generalized-Born pair term (v = -2P q_i q_j): adds its forces and the radius derivatives
// of both atoms, returns its unshifted energy.
inline double gb_pair(const std::vector<Vec3>& x, std::size_t i, std::size_t j, double r2,
                      double ri, double rj, double v, std::vector<Vec3>& forces,
                      std::vector<double>& G) {
    // One listed pair computed with scalar std::exp. Forces and G derivatives follow the same
    // formulas as gb_pair_forces_row.
    const double rr = ri * rj;
    const double d = r2 / (4.0 * rr);
    const double ex = std::exp(-d);
    const double f2 = r2 + rr * ex;
    // w is the unshifted pair energy, which is returned. The caller subtracts the cutoff shift.
    const double w = v / std::sqrt(f2);
    const double u = -w * (1.0 - ex / 4.0) / f2;
    for (int a = 0; a < 3; ++a) {
        const double dxa = x[j][a] - x[i][a];
        forces[i][a] += u * dxa;
        forces[j][a] -= u * dxa;
    }
    const double s = (1.0 + d) * ex * (-0.5 * w) / f2;
    G[j] += ri * s;
    G[i] += rj * s;
    return w;
}

// Descreening forces between atom a (radius derivative G[a]) and c.
inline void descreen_pair(const std::vector<Vec3>& x, const std::vector<AtomObc>& o,
                          const std::vector<double>& G, std::size_t a, std::size_t c, double r,
                          std::vector<Vec3>& forces) {
    // Same zero region as descreen. The negated comparison also drops a NaN distance.
    if (!(o[a].rho_t < r + o[c].sigma)) return;
    const double d = descreen_force(o[c].sigma, r, o[a].rho_t, G[a]);
    for (int q = 0; q < 3; ++q) {
        const double dv = x[c][q] - x[a][q];
        forces[a][q] -= d * dv;
        forces[c][q] += d * dv;
    }
}

// Resolves every atom's OBC class and throws ForceFieldError at the first one without parameters.
// list_message only picks the wording of that error.
std::vector<AtomObc> obc_atoms(const std::vector<TopologyAtom>& atoms,
                               const ForceFieldParams& params, bool list_message) {
    std::vector<AtomObc> out(atoms.size());
    for (std::size_t i = 0; i < atoms.size(); ++i) {
        const ObcParams* o = lookup_obc_params(params, atoms[i].atom_type);
        if (!o) {
            if (list_message)
                throw ForceFieldError("OBC GB: no params for AMBER class '" + atoms[i].atom_type +
                                      "' (atom index " + std::to_string(i) + ")");
            throw ForceFieldError("compute_born_radii: no OBC params for AMBER class '" +
                                  atoms[i].atom_type + "' (atom index " + std::to_string(i) +
                                  "); is amber96_obc.ini loaded?");
        }
        // Example: radius 1.5 and scale 0.8 give rho_t = 1.41 and sigma = 1.128.
        out[i] = {o->radius, o->radius - kOffset, o->scale * (o->radius - kOffset)};
    }
    return out;
}

void mismatch(const char* what, std::size_t n_pos, std::size_t n_atoms) {
    throw std::logic_error(std::string(what) + ": coords/topology length mismatch (" +
                           std::to_string(n_pos) + " vs " + std::to_string(n_atoms) + ")");
}

inline double dist2(const Vec3& a, const Vec3& b) {
    const double dx = a[0] - b[0], dy = a[1] - b[1], dz = a[2] - b[2];
    return dx * dx + dy * dy + dz * dz;
}

// Radii and chain factors from the descreening sums.
void finish_radii(const std::vector<AtomObc>& o, const std::vector<double>& sums,
                  const GbObcConstants& k, BornRadii& out) {
    // Turns each atom's descreening sum into its Born radius by the tanh rescaling.
    const std::size_t n = o.size();
    out.radii.resize(n);
    out.chain_factors.resize(n);
    for (std::size_t i = 0; i < n; ++i) {
        // psi is half the sum times rho_t, so d(psi)/d(sum) = rho_t / 2.
        const double psi = 0.5 * sums[i] * o[i].rho_t;
        const double t = std::tanh(k.alpha * psi - k.beta * psi * psi + k.gamma * psi * psi * psi);
        // For 0 < rho_t < rho, |tanh| < 1 keeps the denominator above 1/rho_t - 1/rho > 0, so the
        // radius is positive and finite.
        out.radii[i] = 1.0 / (1.0 / o[i].rho_t - t / o[i].rho);
        // chain_factors[i] times R_i^2 equals 2 dR_i/d(sums[i]). The callers apply R^2, and
        // descreen_force's halving removes the 2.
        out.chain_factors[i] = (1.0 - t * t) *
                               (k.alpha - 2.0 * k.beta * psi + 3.0 * k.gamma * psi * psi) *
                               o[i].rho_t / o[i].rho;
    }
}

// Row a first receives the descreening by all lower-index atoms through earlier rows' out writes,
// then adds its own row total. So every pair is evaluated once and each sum is complete before
// finish_radii.
BornRadii radii_all_pairs(const GbRows& g, const std::vector<AtomObc>& o,
                          const GbObcConstants& k) {
    std::vector<double> sums(g.n, 0.0);
    // Each pair once: it descreens both of its atoms.
    for (std::size_t a = 0; a < g.n; ++a) sums[a] += radii_row(g, a, sums.data());
    BornRadii out;
    finish_radii(o, sums, k, out);
    return out;
}

}  // namespace

// Only the cutoff and its switch come from params. Alpha, beta, gamma and the dielectrics keep the
// defaults of GbObcConstants.
GbObcConstants gb_obc_constants(const ForceFieldParams& params) {
    GbObcConstants k;
    k.use_cutoff = params.gb_with_cutoff;
    k.cutoff = params.effective_cutoff();
    return k;
}

BornRadii compute_born_radii(const std::vector<Vec3>& positions,
                             const std::vector<TopologyAtom>& atoms,
                             const ForceFieldParams& params, const GbObcConstants& k) {
    if (positions.size() != atoms.size())
        mismatch("compute_born_radii", positions.size(), atoms.size());
    const std::vector<AtomObc> o = obc_atoms(atoms, params, false);
    return radii_all_pairs(GbRows(positions, o, atoms, k), o, k);
}

double gb_obc_energy(const std::vector<Vec3>& x, const std::vector<TopologyAtom>& atoms,
                     const ForceFieldParams& params, const GbObcConstants& k) {
    // Empty topologies return 0 before the length check, so a non-empty x with no atoms is not
    // reported.
    if (atoms.empty()) return 0.0;
    if (x.size() != atoms.size()) mismatch("gb_obc_energy", x.size(), atoms.size());
    const std::vector<AtomObc> o = obc_atoms(atoms, params, false);
    const GbRows g(x, o, atoms, k);
    const BornRadii br = radii_all_pairs(g, o, k);
    const std::vector<double>& R = br.radii;
    const std::size_t n = atoms.size();
    double self_sum = 0;
    for (std::size_t i = 0; i < n; ++i)
        if (R[i] > 0) self_sum += atoms[i].charge * atoms[i].charge / R[i];
    double pair_sum = 0;
    for (std::size_t i = 0; i < n; ++i)
        pair_sum += gb_pair_row(g, R, i, 2.0 * atoms[i].charge, k.cutoff);
    // Read on every evaluation so a running process can switch the line on and off.
    if (env_text_set("CORVANE_OBC_DEBUG")) {
        double lo = std::numeric_limits<double>::infinity(), hi = -lo, sum = 0;
        for (double r : R) {
            if (r < lo) lo = r;
            if (r > hi) hi = r;
            sum += r;
        }
        // snprintf truncates the diagnostic line to fit the 512-byte buffer.
        char line[512];
        std::snprintf(line, sizeof line,
                      "[obc] n=%zu self_sum=%.4f pair_sum=%.4f (e\xc2\xb2/\xc3\x85)  G_self=%.3f "
                      "G_pair=%.3f kcal/mol  R_eff min/mean/max = %.3f/%.3f/%.3f \xc3\x85\n",
                      n, self_sum, pair_sum, -kPrefactor * self_sum, -kPrefactor * pair_sum, lo,
                      sum / static_cast<double>(n), hi);
        std::fputs(line, stderr);
    }
    // Self and pair sums share one prefactor and a single negation.
    return 0.0 - (pair_sum + self_sum + 0.0) * kPrefactor;
}

// The energy of gb_obc_energy_and_forces, bit for bit, without the chain-rule passes.
double gb_obc_forces_path_energy(const std::vector<Vec3>& x,
                                 const std::vector<TopologyAtom>& atoms,
                                 const ForceFieldParams& params, const GbObcConstants& k) {
    const std::size_t n = atoms.size();
    if (x.size() != n) mismatch("gb_obc_energy_and_forces", x.size(), n);
    if (n == 0) return 0.0;
    const std::vector<AtomObc> o = obc_atoms(atoms, params, false);
    const GbRows g(x, o, atoms, k);
    const BornRadii br = radii_all_pairs(g, o, k);
    const std::vector<double>& R = br.radii;
    // The dielectric factor comes from k's solute and solvent values, not from the constant folded
    // into kPrefactor.
    const double eps = 1.0 / k.solute_dielectric - 1.0 / k.solvent_dielectric;
    double e = 0;
    for (std::size_t i = 0; i < n; ++i) {
        const double qi = atoms[i].charge;
        // The self term is halved, while pair terms count in full once each. This matches the row
        // function's j > i half.
        e += 0.5 * (eps * -332.0 * qi * qi) / R[i];
        e += gb_pair_row(g, R, i, eps * -332.0 * qi, k.cutoff);
    }
    return e;
}

void gb_obc_energy_and_forces(const std::vector<Vec3>& x, const std::vector<TopologyAtom>& atoms,
                              const ForceFieldParams& params, const GbObcConstants& k,
                              double& energy, std::vector<Vec3>& forces) {
    const std::size_t n = atoms.size();
    if (x.size() != n) mismatch("gb_obc_energy_and_forces", x.size(), n);
    if (forces.size() != n)
        throw std::logic_error("forces buffer length " + std::to_string(forces.size()) +
                               " != atoms " + std::to_string(n));
    if (n == 0) return;
    const std::vector<AtomObc> o = obc_atoms(atoms, params, false);
    const GbRows g(x, o, atoms, k);
    const BornRadii br = radii_all_pairs(g, o, k);
    const std::vector<double>& R = br.radii;
    const double eps = 1.0 / k.solute_dielectric - 1.0 / k.solvent_dielectric;
    std::vector<double> G(n, 0.0);
    GbForces f(n);
    double e = 0;
    for (std::size_t i = 0; i < n; ++i) {
        const double qi = atoms[i].charge;
        const double v = eps * -332.0 * qi * qi;
        e += 0.5 * v / R[i];
        // Derivative of the self term 0.5 v / R with respect to R.
        G[i] += -0.5 * v / (R[i] * R[i]);
        e += gb_pair_forces_row(g, R, i, eps * -332.0 * qi, k.cutoff, G.data(), f);
    }
    // Converts dE/dR into the per-sum derivative (doubled). This must follow every pair row, since
    // G[i] gathers from rows of all atoms, and must precede the descreening rows that read G.
    for (std::size_t i = 0; i < n; ++i) G[i] *= R[i] * R[i] * br.chain_factors[i];
    // Each pair's descreening forces in both directions, once per pair.
    for (std::size_t a = 0; a < n; ++a) descreen_forces_row(g, G, a, f);
    // Results are added onto the caller's forces and energy, never overwriting them.
    for (std::size_t i = 0; i < n; ++i) {
        forces[i][0] += f.x[i];
        forces[i][1] += f.y[i];
        forces[i][2] += f.z[i];
    }
    energy += e;
}

// Born radii from the descreening sums over a cutoff pair list, with the literal OBC-II
// coefficients.
static BornRadii list_born_radii(const std::vector<Vec3>& x, const std::vector<AtomObc>& o,
                          const std::vector<NeighborPair>& gb_pairs, double rc2) {
    std::vector<double> sums(o.size(), 0.0);
    for (const NeighborPair& p : gb_pairs) {
        const double r2 = dist2(x[p.i], x[p.j]);
        // Same pair window as the all-pairs rows, [kMinR2, rc2]. The negated form also drops NaN
        // distances.
        if (!(r2 >= kMinR2 && r2 <= rc2)) continue;
        const double r = std::sqrt(r2);
        sums[p.i] += descreen(o[p.i].rho_t, o[p.j].sigma, r);
        sums[p.j] += descreen(o[p.j].rho_t, o[p.i].sigma, r);
    }
    BornRadii br;
    // Default-constructed constants: the tanh coefficients ignore any values held in k.
    finish_radii(o, sums, GbObcConstants{}, br);
    return br;
}

void gb_obc_energy_and_forces_list(const std::vector<Vec3>& x,
                                   const std::vector<TopologyAtom>& atoms,
                                   const ForceFieldParams& params, const GbObcConstants& k,
                                   const std::vector<NeighborPair>& gb_pairs, double& energy,
                                   std::vector<Vec3>& forces) {
    const std::size_t n = atoms.size();
    // Empty topologies return before the length check, as in gb_obc_energy.
    if (n == 0) return;
    if (x.size() != n) mismatch("gb_obc_energy_and_forces", x.size(), n);
    const std::vector<AtomObc> o = obc_atoms(atoms, params, true);
    const double rc = k.cutoff, rc2 = rc * rc;
    const double two_p = 327.77070063694265;
    const BornRadii br = list_born_radii(x, o, gb_pairs, rc2);
    const std::vector<double>& R = br.radii;
    std::vector<double> G(n, 0.0);
    double e = 0;
    for (std::size_t i = 0; i < n; ++i) {
        // Atoms whose radius is exactly 0 add neither energy nor G.
        if (R[i] == 0) continue;
        const double q2 = atoms[i].charge * atoms[i].charge;
        e += -kPrefactor * q2 / R[i];
        // d/dR of -P q^2 / R is +P q^2 / R^2.
        G[i] += kPrefactor * q2 / (R[i] * R[i]);
    }
    for (const NeighborPair& p : gb_pairs) {
        const std::size_t i = p.i, j = p.j;
        const double r2 = dist2(x[i], x[j]);
        // The pair energy has no lower distance bound, unlike descreening. The cutoff applies here
        // whatever k.use_cutoff says.
        if (!(r2 <= rc2)) continue;
        if (!(R[i] * R[j] > 0)) continue;
        const double v = -two_p * atoms[i].charge * atoms[j].charge;
        // Each listed pair is shifted by v / rc.
        e += gb_pair(x, i, j, r2, R[i], R[j], v, forces, G) - v / rc;
    }
    // Must run after the pair loop has finished every G. The doubling is undone inside
    // descreen_force.
    for (std::size_t i = 0; i < n; ++i) G[i] *= R[i] * R[i] * br.chain_factors[i];
    for (const NeighborPair& p : gb_pairs) {
        const std::size_t i = p.i, j = p.j;
        const double r2 = dist2(x[i], x[j]);
        if (!(r2 >= kMinR2 && r2 <= rc2)) continue;
        const double r = std::sqrt(r2);
        // Both directions of the pair, each gated by its own overlap test in descreen_pair.
        descreen_pair(x, o, G, i, j, r, forces);
        descreen_pair(x, o, G, j, i, r, forces);
    }
    energy += e;
}

// Energy-only counterpart of gb_obc_energy_and_forces_list: same radii, same skips, and the pair
// expression written in gb_pair's order.
double gb_obc_list_energy(const std::vector<Vec3>& x, const std::vector<TopologyAtom>& atoms,
                          const ForceFieldParams& params, const GbObcConstants& k,
                          const std::vector<NeighborPair>& gb_pairs) {
    const std::size_t n = atoms.size();
    if (n == 0) return 0.0;
    if (x.size() != n) mismatch("gb_obc_energy_and_forces", x.size(), n);
    const std::vector<AtomObc> o = obc_atoms(atoms, params, true);
    const double rc = k.cutoff, rc2 = rc * rc;
    const double two_p = 327.77070063694265;
    const BornRadii br = list_born_radii(x, o, gb_pairs, rc2);
    const std::vector<double>& R = br.radii;
    double e = 0;
    for (std::size_t i = 0; i < n; ++i) {
        if (R[i] == 0) continue;
        e += -kPrefactor * (atoms[i].charge * atoms[i].charge) / R[i];
    }
    for (const NeighborPair& p : gb_pairs) {
        const std::size_t i = p.i, j = p.j;
        const double r2 = dist2(x[i], x[j]);
        if (!(r2 <= rc2)) continue;
        const double rr = R[i] * R[j];
        if (!(rr > 0)) continue;
        const double v = -two_p * atoms[i].charge * atoms[j].charge;
        // Same operations as gb_pair's w followed by the caller's v / rc shift.
        e += v / std::sqrt(r2 + rr * std::exp(-(r2 / (4.0 * rr)))) - v / rc;
    }
    return e;
}

}  // namespace core::ff
