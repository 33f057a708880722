/*
 * Builds a Yukawa-kernel treecode operator over surface panels. It uses an octree of panel
 * centroids, a Chebyshev–Lobatto tensor grid on each node box, and proxy charges on those grids.
 * The constructor precomputes the grids, the child-to-parent transfer matrices, the internal nodes
 * grouped by depth, the cubature, the per-panel unit-density leaf weights when they fit a byte
 * budget, and the interaction plan with its near-field values. apply fills leaf charges from the
 * density, then sweeps the levels deepest first to push charges into parents, and hands the plan
 * to apply_plan with a direct panel rule and a far-field callback. The far-field callback runs
 * far_entry, an AVX2 or scalar kernel sharing exp_neg's arithmetic.
 */
#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdio>
#include <memory>
#include <stdexcept>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include "core/threads.hpp"
#include "electrostatics/treecode.hpp"
#include "plan_apply.hpp"

namespace es {

namespace {


}  // namespace

// Returns n+1 Chebyshev–Lobatto points on [lo, hi] in ascending order: out[n−k] takes cos(kπ/n),
// so k=0 lands hi at out[n] and k=n lands lo at out[0]. For n=2 on [0, 2] this gives 0, 1, 2. n=0
// gives only the midpoint, which the constructor uses for a flat box axis.
std::vector<double> chebyshev_lobatto_nodes(std::uint32_t n, double lo, double hi) {
    const double m = (lo + hi) / 2.0, h = (hi - lo) / 2.0;
    if (n == 0) return {m};
    std::vector<double> out(n + 1);
    for (std::uint32_t k = 0; k <= n; ++k) out[n - k] = m + h * std::cos(k * M_PI / n);
    return out;
}

// Barycentric weights for those nodes are alternating ±1 with both end weights halved; for
// example, n=3 gives 0.5, −1, 1, −0.5. A common scale factor, including the sign flip from listing
// the nodes ascending, cancels in the basis quotient. n=0 gives the single weight 1.
std::vector<double> barycentric_weights(std::uint32_t n) {
    if (n == 0) return {1.0};
    std::vector<double> w(n + 1);
    for (std::uint32_t k = 0; k <= n; ++k) w[k] = (k % 2 ? -1.0 : 1.0);
    w[0] = 0.5;
    w[n] = (n % 2 ? -1.0 : 1.0) * 0.5;
    return w;
}

namespace {

// Writes the Lagrange basis of nodes x at t into out using the second barycentric formula, l_k(t)
// = (w_k/(t−x_k)) / Σ_m w_m/(t−x_m), so the values sum to 1. out must hold x.size() values.
void basis_into(std::span<const double> x, std::span<const double> w, double t, double* out) {
    // A t within this small fraction of the node span counts as hitting that node, which keeps
    // t−x_k away from zero in the quotient. The tiny floor keeps delta positive for a single-node
    // axis, whose span is zero.
    const double delta = 1e-13 * std::max(std::fabs(x.back() - x.front()), 2.2250738585072014e-308);
    for (std::size_t k = 0; k < x.size(); ++k) out[k] = 0.0;
    for (std::size_t k = 0; k < x.size(); ++k)
        if (std::fabs(t - x[k]) <= delta) {
            out[k] = 1.0;
            return;
        }
    double denom = 0.0;
    for (std::size_t m = 0; m < x.size(); ++m) denom += w[m] / (t - x[m]);
    for (std::size_t k = 0; k < x.size(); ++k) out[k] = (w[k] / (t - x[k])) / denom;
}

// Sizes the stack basis buffers in the constructor and panel_weights, so no grid axis may have
// more nodes than this.
constexpr std::size_t kMaxGrid = 21;  // p + 1 for the highest order

// e^(−z) for 0.1 ≤ z in plain arithmetic, shared step for step by the scalar and the vector
// paths so that both give the same bits: z = n·ln 2 + f with |f| ≤ ln 2 / 2, a degree-13 Taylor
// polynomial of e^(−f), and 2^(−n) built in the exponent bits. Past z = 50 the value no longer
// changes either kernel, so z is clamped there.
constexpr double kShift = 6755399441055744.0;  // 1.5·2^52: adding it rounds to an integer
constexpr double kLog2e = 1.4426950408889634;
// ln 2 is split into a high part and a small correction so that f = z − n·ln 2 keeps accuracy;
// with z clamped to 50, n is at most round(50·log2 e) = 72.
constexpr double kLn2Hi = 6.93147180369123816490e-01, kLn2Lo = 1.90821492927058770002e-10;
constexpr double kExpClamp = 50.0;
// Entry 13−k holds 1/k!, so in exp_neg each p[i] = 1/(2i)! + g/(2i+1)! pairs an even power with
// the next odd one.
constexpr double kInvFact[14] = {1.0 / 6227020800.0, 1.0 / 479001600.0, 1.0 / 39916800.0, 1.0 / 3628800.0,
                                 1.0 / 362880.0,     1.0 / 40320.0,     1.0 / 5040.0,     1.0 / 720.0,
                                 1.0 / 120.0,        1.0 / 24.0,        1.0 / 6.0,        0.5,
                                 1.0,                1.0};

// Trace for z = 1: n = round(1.4427) = 1 and f = 1 − 0.6931 = 0.3069. The polynomial gives
// e^(−0.3069) ≈ 0.7358, and k = 1 scales by 2^(−1), which yields ≈ 0.3679 = e^(−1).
inline double exp_neg(double z) {
    z = z < kExpClamp ? z : kExpClamp;
    // Adding the shift leaves z·log2e rounded to the nearest integer in the low mantissa bits of
    // t.
    const double t = z * kLog2e + kShift;
    const double n = t - kShift;
    const double f = (z - n * kLn2Hi) - n * kLn2Lo;
    // Σ_k (−f)^k / k! by Estrin's scheme: a short dependency chain keeps many grid points in flight.
    const double g = -f, g2 = g * g, g4 = g2 * g2, g8 = g4 * g4;
    double p[7];
    for (int i = 0; i < 7; ++i) p[i] = kInvFact[13 - 2 * i] + kInvFact[12 - 2 * i] * g;
    // lo holds powers 0–7 through p[0..3]; hi holds powers 0–5, which the multiplication by g8
    // lifts to 8–13.
    const double lo = (p[0] + p[1] * g2) + (p[2] + p[3] * g2) * g4;
    const double hi = (p[4] + p[5] * g2) + p[6] * g4;
    const double e = lo + hi * g8;
    // Because the rounded integer sits in t's low mantissa bits, subtracting the shift's bit
    // pattern recovers it as k, which equals n.
    const std::int64_t k = std::bit_cast<std::int64_t>(t) - std::bit_cast<std::int64_t>(kShift);
    // 2^(−k) is formed directly as the biased exponent 1023−k shifted into place. Since z ≥ 0 and
    // k ≤ 72, the exponent stays between 951 and 1023, a normal double.
    return e * std::bit_cast<double>(static_cast<std::uint64_t>(1023 - k) << 52);
}

// One grid point's term at one target; `d` = z − x, r = ‖d‖.
inline double far_term(bool single, double kappa, double dx, double dy, double dz, double r, const double* q) {
    // The single layer gives (e^(−κr) − 1)/r, the Yukawa kernel minus the 1/r Laplace part, times
    // q[0]. The double layer gives d·q times (1 − (1+κr)e^(−κr))/r³. Below z = 0.1 the
    // regular_yukawa_* functions replace these forms, where subtracting nearly equal terms would
    // lose digits.
    const double z = kappa * r;
    if (single) {
        if (z < 0.1) return regular_yukawa_single_kernel(r, kappa) * q[0];
        return (exp_neg(z) - 1.0) / r * q[0];
    }
    const double factor = z < 0.1 ? regular_yukawa_double_factor(r, kappa) : 1.0 - (1.0 + z) * exp_neg(z);
    return (dx * q[0] + dy * q[1] + dz * q[2]) * factor / (r * r * r);
}

constexpr std::size_t kLanes = 4;

// The far field of one accepted node at up to 64 targets (out = one value per target): every
// target sums the node's grid points in index order. Targets go in lanes of four, the last group
// padded with the last target.
struct FarJob {
    // The node's grid; its axis sizes nx, ny, nz fix the flat index k = (a·ny + b)·nz + c used for
    // Q.
    const YukawaTreecodeOperator::Grid& g;
    // The node's proxy charges; for a double layer, component d starts at d·cells.
    const double* Q;
    bool single;
    double kappa;
    // The number of targets; X, Y, Z hold their coordinates and out receives m sums.
    std::size_t m;
    const double *X, *Y, *Z;
    double* out;
};

// Each target sums grid points in a, b, c order, the same order each AVX2 lane uses. For a single
// layer the two extra charge components are zero and far_term reads only q[0].
void far_entry_scalar(const FarJob& j) {
    const std::size_t nx = j.g.coords[0].size(), ny = j.g.coords[1].size(), nz = j.g.coords[2].size();
    const std::size_t cells = nx * ny * nz;
    for (std::size_t t = 0; t < j.m; ++t) {
        double acc = 0.0;
        for (std::size_t a = 0; a < nx; ++a)
            for (std::size_t b = 0; b < ny; ++b)
                for (std::size_t c = 0; c < nz; ++c) {
                    const std::size_t k = (a * ny + b) * nz + c;
                    const double dx = j.g.coords[0][a] - j.X[t], dy = j.g.coords[1][b] - j.Y[t],
                                 dz = j.g.coords[2][c] - j.Z[t];
                    const double r = std::sqrt(dx * dx + dy * dy + dz * dz);
                    const double q[3] = {j.Q[k], j.single ? 0.0 : j.Q[cells + k], j.single ? 0.0 : j.Q[2 * cells + k]};
                    acc += far_term(j.single, j.kappa, dx, dy, dz, r, q);
                }
        j.out[t] = acc;
    }
}

#if defined(__x86_64__)
// Four targets share each broadcast grid point. dx is hoisted to the a loop and dx²+dy² to the b
// loop, and exp_neg's steps are reproduced lane-wise.
__attribute__((target("avx2"))) void far_entry_avx2(const FarJob& j) {
    const std::size_t nx = j.g.coords[0].size(), ny = j.g.coords[1].size(), nz = j.g.coords[2].size();
    const std::size_t cells = nx * ny * nz;
    const __m256d kappa = _mm256_set1_pd(j.kappa), one = _mm256_set1_pd(1.0);
    const __m256d threshold = _mm256_set1_pd(0.1), clamp = _mm256_set1_pd(kExpClamp);
    const __m256d shift = _mm256_set1_pd(kShift), log2e = _mm256_set1_pd(kLog2e);
    const __m256d ln2hi = _mm256_set1_pd(kLn2Hi), ln2lo = _mm256_set1_pd(kLn2Lo);
    const __m256i shift_bits = _mm256_set1_epi64x(std::bit_cast<std::int64_t>(kShift));
    const __m256i bias = _mm256_set1_epi64x(1023);
    for (std::size_t t0 = 0; t0 < j.m; t0 += kLanes) {
        alignas(32) double px[kLanes], py[kLanes], pz[kLanes];
        for (std::size_t l = 0; l < kLanes; ++l) {
            // When m is not a multiple of four, the tail lanes repeat the last target; their sums
            // are computed but dropped at the store below.
            const std::size_t t = std::min(t0 + l, j.m - 1);
            px[l] = j.X[t];
            py[l] = j.Y[t];
            pz[l] = j.Z[t];
        }
        const __m256d PX = _mm256_load_pd(px), PY = _mm256_load_pd(py), PZ = _mm256_load_pd(pz);
        __m256d acc = _mm256_setzero_pd();
        for (std::size_t a = 0; a < nx; ++a) {
            const __m256d dx = _mm256_sub_pd(_mm256_set1_pd(j.g.coords[0][a]), PX);
            for (std::size_t b = 0; b < ny; ++b) {
                const __m256d dy = _mm256_sub_pd(_mm256_set1_pd(j.g.coords[1][b]), PY);
                const __m256d dxy = _mm256_add_pd(_mm256_mul_pd(dx, dx), _mm256_mul_pd(dy, dy));
                for (std::size_t c = 0; c < nz; ++c) {
                    const std::size_t k = (a * ny + b) * nz + c;
                    const __m256d dz = _mm256_sub_pd(_mm256_set1_pd(j.g.coords[2][c]), PZ);
                    const __m256d r = _mm256_sqrt_pd(_mm256_add_pd(dxy, _mm256_mul_pd(dz, dz)));
                    const __m256d z = _mm256_mul_pd(kappa, r);
                    const __m256d zc = _mm256_min_pd(z, clamp);
                    const __m256d t = _mm256_add_pd(_mm256_mul_pd(zc, log2e), shift);
                    const __m256d n = _mm256_sub_pd(t, shift);
                    const __m256d f =
                        _mm256_sub_pd(_mm256_sub_pd(zc, _mm256_mul_pd(n, ln2hi)), _mm256_mul_pd(n, ln2lo));
                    const __m256d g = _mm256_sub_pd(_mm256_setzero_pd(), f), g2 = _mm256_mul_pd(g, g);
                    const __m256d g4 = _mm256_mul_pd(g2, g2), g8 = _mm256_mul_pd(g4, g4);
                    __m256d p[7];
                    for (int i = 0; i < 7; ++i)
                        p[i] = _mm256_add_pd(_mm256_set1_pd(kInvFact[13 - 2 * i]),
                                             _mm256_mul_pd(_mm256_set1_pd(kInvFact[12 - 2 * i]), g));
                    const __m256d lo = _mm256_add_pd(_mm256_add_pd(p[0], _mm256_mul_pd(p[1], g2)),
                                                     _mm256_mul_pd(_mm256_add_pd(p[2], _mm256_mul_pd(p[3], g2)), g4));
                    const __m256d hi =
                        _mm256_add_pd(_mm256_add_pd(p[4], _mm256_mul_pd(p[5], g2)), _mm256_mul_pd(p[6], g4));
                    __m256d e = _mm256_add_pd(lo, _mm256_mul_pd(hi, g8));
                    const __m256i nk = _mm256_sub_epi64(_mm256_castpd_si256(t), shift_bits);
                    e = _mm256_mul_pd(e, _mm256_castsi256_pd(_mm256_slli_epi64(_mm256_sub_epi64(bias, nk), 52)));
                    __m256d v;
                    // Both branches use the non-series forms on every lane first; any lane with z
                    // < 0.1 is overwritten afterwards.
                    if (j.single) {
                        v = _mm256_mul_pd(_mm256_div_pd(_mm256_sub_pd(e, one), r), _mm256_set1_pd(j.Q[k]));
                    } else {
                        const __m256d dot = _mm256_add_pd(
                            _mm256_add_pd(_mm256_mul_pd(dx, _mm256_set1_pd(j.Q[k])),
                                          _mm256_mul_pd(dy, _mm256_set1_pd(j.Q[cells + k]))),
                            _mm256_mul_pd(dz, _mm256_set1_pd(j.Q[2 * cells + k])));
                        const __m256d factor = _mm256_sub_pd(one, _mm256_mul_pd(_mm256_add_pd(one, z), e));
                        v = _mm256_div_pd(_mm256_mul_pd(dot, factor), _mm256_mul_pd(_mm256_mul_pd(r, r), r));
                    }
                    // If any lane is below the threshold, the vector is spilled and only those
                    // lanes are recomputed by far_term. The other lanes keep the vector value.
                    if (_mm256_movemask_pd(_mm256_cmp_pd(z, threshold, _CMP_LT_OQ))) {
                        // Rare: a lane close enough for the series takes the scalar term.
                        alignas(32) double vr[kLanes], vx[kLanes], vy[kLanes], vz[kLanes], vv[kLanes];
                        _mm256_store_pd(vr, r);
                        _mm256_store_pd(vx, dx);
                        _mm256_store_pd(vy, dy);
                        _mm256_store_pd(vz, dz);
                        _mm256_store_pd(vv, v);
                        const double q[3] = {j.Q[k], j.single ? 0.0 : j.Q[cells + k],
                                             j.single ? 0.0 : j.Q[2 * cells + k]};
                        for (std::size_t l = 0; l < kLanes; ++l)
                            if (j.kappa * vr[l] < 0.1) vv[l] = far_term(j.single, j.kappa, vx[l], vy[l], vz[l], vr[l], q);
                        v = _mm256_load_pd(vv);
                    }
                    acc = _mm256_add_pd(acc, v);
                }
            }
        }
        alignas(32) double out[kLanes];
        _mm256_store_pd(out, acc);
        // Only the lanes holding real targets (t0 + l < m) are written out.
        for (std::size_t l = 0; l < kLanes && t0 + l < j.m; ++l) j.out[t0 + l] = out[l];
    }
}

#endif

void far_entry(const FarJob& j) {
#if defined(__x86_64__)
    // CPU support is queried once, on the first call; the function-local static makes that
    // initialisation happen once even across threads.
    static const bool avx2 = __builtin_cpu_supports("avx2");
    if (avx2) return far_entry_avx2(j);
#endif
    far_entry_scalar(j);
}

}  // namespace

// Public wrapper that returns the barycentric basis as a vector.
std::vector<double> lagrange_basis(std::span<const double> x, std::span<const double> w, double t) {
    std::vector<double> out(x.size(), 0.0);
    basis_into(x, w, t, out.data());
    return out;
}

YukawaTreecodeOperator::YukawaTreecodeOperator(std::span<const Panel> panels, LayerKind kind, std::uint32_t p,
                                               double kappa, double theta, std::size_t near_budget,
                                               std::size_t weights_budget)
    : panels_(panels.begin(), panels.end()), kappa_(kappa), p_(p), theta_(theta), kind_(kind) {
    // Construction checks theta before the order.
    if (auto e = check_treecode_settings(1, theta)) throw std::logic_error(*e);
    if (auto e = check_treecode_settings(p, 0.5)) throw std::logic_error(*e);
    // Written as a negation so that NaN fails too.
    if (!(std::isfinite(kappa) && kappa >= 0))
        throw std::logic_error("Yukawa exponent kappa must be finite and >= 0, got " + shortest_decimal(kappa));
    centroids_.reserve(panels_.size());
    for (const Panel& pl : panels_) centroids_.push_back(centroid(pl));
    nodes_ = build_octree(panels_, centroids_);
    grids_.resize(nodes_.size());
    for (std::size_t i = 0; i < nodes_.size(); ++i)
        for (int d = 0; d < 3; ++d) {
            const double lo = nodes_[i].box_min[d], hi = nodes_[i].box_max[d];
            // A box thinner than 1e-12 on an axis, such as a node whose panels all lie in one
            // coordinate plane, gets a single midpoint node there, so each axis has either p+1
            // nodes or 1.
            const std::uint32_t n = std::fabs(hi - lo) < 1e-12 ? 0 : p;
            grids_[i].coords[d] = chebyshev_lobatto_nodes(n, lo, hi);
            grids_[i].weights[d] = barycentric_weights(n);
        }
    // Charge storage, levels for the upward pass and each child's transfer onto its parent's grid;
    // a child flat on an axis where its parent is not gives its panels to the parent directly.
    charge_offset_.assign(nodes_.size() + 1, 0);
    transfer_.resize(nodes_.size());
    // depth is filled top-down as each parent is visited, which needs every child's id to be
    // larger than its parent's.
    std::vector<std::uint32_t> depth(nodes_.size(), 0);
    for (std::size_t id = 0; id < nodes_.size(); ++id) {
        const Grid& gp = grids_[id];
        // charge_offset_ is a running sum of cell counts; node id's charges occupy
        // [charge_offset_[id], charge_offset_[id+1]) per component.
        charge_offset_[id + 1] =
            charge_offset_[id] + gp.coords[0].size() * gp.coords[1].size() * gp.coords[2].size();
        // Leaves get their charges from panels in apply, so they stay out of levels_.
        if (nodes_[id].children.empty()) {
            leaves_.push_back(static_cast<std::uint32_t>(id));
            continue;
        }
        if (levels_.size() <= depth[id]) levels_.resize(depth[id] + 1);
        levels_[depth[id]].push_back(static_cast<std::uint32_t>(id));
        for (std::uint32_t child : nodes_[id].children) {
            depth[child] = depth[id] + 1;
            const Grid& gc = grids_[child];
            bool exact = true;
            // The transfer is kept only when each child axis has several nodes or the parent axis
            // is flat too. A single midpoint node cannot carry its panels' spread onto a
            // multi-node parent axis, so such a child keeps an empty transfer_ entry.
            for (int d = 0; d < 3; ++d) exact &= gc.coords[d].size() > 1 || gp.coords[d].size() == 1;
            if (!exact) continue;
            // T stores the x, y and z matrices back to back, each np×nc row-major, where entry
            // [A][a] is parent basis A at child node a.
            std::vector<double>& T = transfer_[child];
            double basis[kMaxGrid];
            for (int d = 0; d < 3; ++d) {
                const std::size_t np = gp.coords[d].size(), nc = gc.coords[d].size(), at = T.size();
                T.resize(at + np * nc);
                for (std::size_t a = 0; a < nc; ++a) {
                    basis_into(gp.coords[d], gp.weights[d], gc.coords[d][a], basis);
                    for (std::size_t A = 0; A < np; ++A) T[at + A * nc + a] = basis[A];
                }
            }
        }
    }
    // For p = 8, nq = 25/2 + 1 = 13, and each panel owns nq2_ = 169 consecutive cubature points,
    // which panel_weights reads from j·nq2_.
    const std::uint32_t nq = (3 * p + 1) / 2 + 1;  // ⌈3p/2⌉ + 1
    nq2_ = static_cast<std::size_t>(nq) * nq;
    cubature_ = std::make_shared<const std::vector<CubaturePoint>>(cubature_table(panels_, nq));
    // Each leaf panel's unit-density charges on its leaf's grid do not depend on the density; kept
    // within their budget, a product only weights them.
    std::size_t weights = 0;
    for (std::uint32_t id : leaves_) weights += nodes_[id].panels.size() * (charge_offset_[id + 1] - charge_offset_[id]);
    // The budget is in bytes. If it is exceeded, leaf_weights_ is not set and apply recomputes
    // weights for every panel through add_direct_charges.
    if (weights * sizeof(double) <= weights_budget) {
        auto kept = std::make_shared<std::vector<double>>(weights);
        leaf_weight_offset_.assign(leaves_.size(), 0);
        // The offsets form an exclusive prefix sum, computed serially first so that each parallel
        // leaf writes its own disjoint slice.
        for (std::size_t li = 1; li < leaves_.size(); ++li) {
            const std::uint32_t prev = leaves_[li - 1];
            leaf_weight_offset_[li] = leaf_weight_offset_[li - 1] +
                                      nodes_[prev].panels.size() * (charge_offset_[prev + 1] - charge_offset_[prev]);
        }
        core::parallel_for_index(leaves_.size(), [&](std::size_t li) {
            const std::uint32_t id = leaves_[li];
            const std::size_t cells = charge_offset_[id + 1] - charge_offset_[id];
            double* w = kept->data() + leaf_weight_offset_[li];
            for (const std::uint32_t j : nodes_[id].panels) {
                panel_weights(id, j, w);
                w += cells;
            }
        });
        leaf_weights_ = std::move(kept);
    }
    plan_ = build_tree_plan(nodes_, centroids_, theta_);
    TreePlan* const plans[1] = {&plan_};
    // Near values are stored for this operator's kind only, one value per target–panel pair.
    keep_near_field(plans, nodes_, near_budget, [this](std::uint32_t t, std::uint32_t j, double* out) {
        out[0] = regular_yukawa_panel_rule(kind_, centroids_[t], panels_[j], kappa_).value;
    });
}

// Constructs the single layer once and copies it for the double layer, so the tree, grids,
// transfers, cubature and leaf weights are built only once. The weights do not depend on the kind,
// because add_panel_charges applies the normal later.
std::pair<YukawaTreecodeOperator, YukawaTreecodeOperator> YukawaTreecodeOperator::single_and_double(
    std::span<const Panel> panels, std::uint32_t p, double kappa, double theta, std::size_t near_budget,
    std::size_t weights_budget) {
    // The near budget is not used here; the joint call below fills both plans, computing two
    // values per pair in one pass.
    YukawaTreecodeOperator V(panels, LayerKind::Single, p, kappa, theta, 0, weights_budget);
    YukawaTreecodeOperator K = V;
    K.kind_ = LayerKind::Double;
    TreePlan* const plans[2] = {&V.plan_, &K.plan_};
    keep_near_field(plans, V.nodes_, near_budget, [&V](std::uint32_t t, std::uint32_t j, double* out) {
        out[0] = regular_yukawa_panel_rule(LayerKind::Single, V.centroids_[t], V.panels_[j], V.kappa_).value;
        out[1] = regular_yukawa_panel_rule(LayerKind::Double, V.centroids_[t], V.panels_[j], V.kappa_).value;
    });
    return {std::move(V), std::move(K)};
}

std::vector<double> YukawaTreecodeOperator::diagonal() const {
    std::vector<double> d(panels_.size());
    for (std::size_t i = 0; i < d.size(); ++i)
        d[i] = regular_yukawa_panel_rule(kind_, centroids_[i], panels_[i], kappa_).value;
    return d;
}

void YukawaTreecodeOperator::apply(std::span<const double> x, std::span<double> y) const {
    const std::size_t comps = kind_ == LayerKind::Single ? 1 : 3;
    // Proxy charges bottom-up: leaves from their panels' cubature points, every other node by
    // interpolating its children's charges onto its grid, which is exact for the degree-p basis.
    std::vector<double> charges(charge_offset_.back() * comps);
    auto charges_of = [&](std::size_t id) { return charges.data() + charge_offset_[id] * comps; };
    core::parallel_for_index(leaves_.size(), [&](std::size_t li) {
        const std::uint32_t id = leaves_[li];
        // Without cached weights, this recomputes each panel's weights on every apply.
        if (!leaf_weights_) return add_direct_charges(id, nodes_[id].panels, x, charges_of(id));
        const std::size_t cells = charge_offset_[id + 1] - charge_offset_[id];
        const double* w = leaf_weights_->data() + leaf_weight_offset_[li];
        for (const std::uint32_t j : nodes_[id].panels) {
            add_panel_charges(cells, j, w, x, charges_of(id));
            w += cells;
        }
    });
    // Running the deepest level first completes every child's charges before its parent reads
    // them. The nodes of one level write disjoint slices, so each level runs in parallel.
    for (std::size_t d = levels_.size(); d-- > 0;)
        core::parallel_for_index(levels_[d].size(), [&](std::size_t i) {
            const std::uint32_t id = levels_[d][i];
            double* Q = charges_of(id);
            // Scratch buffers are reused across the children of one node.
            std::vector<double> t1, t2;
            for (std::uint32_t child : nodes_[id].children) {
                // An empty transfer marks a child that is flat where its parent is not; its panels
                // are projected straight onto the parent's grid.
                if (transfer_[child].empty())
                    add_direct_charges(id, nodes_[child].panels, x, Q);
                else
                    add_translated_charges(child, id, charges_of(child), Q, t1, t2);
            }
        });

    const auto value = [this](std::uint32_t t, std::uint32_t j) {
        return regular_yukawa_panel_rule(kind_, centroids_[t], panels_[j], kappa_).value;
    };
    // The factory returns a fresh callback with its own out buffer of kTargetBlock values. Each
    // call overwrites the buffer with m results and returns a pointer to them.
    apply_plan(plan_, nodes_, centroids_, x, y, value, [&] {
        return [&, out = std::array<double, TreePlan::kTargetBlock>{}](const TreePlan::Entry& en, std::size_t m,
                                                                       const double* X, const double* Y,
                                                                       const double* Z) mutable {
            far_entry({grids_[en.node], charges_of(en.node), kind_ == LayerKind::Single, kappa_, m, X, Y, Z,
                       out.data()});
            return static_cast<const double*>(out.data());
        };
    });
}

// Computes the unit-density proxy charges of panel j on node id's grid. Each of the panel's
// cubature points adds its weight times lx[a]·ly[b]·lz[c] at (a·ny + b)·nz + c, after out is
// zeroed.
void YukawaTreecodeOperator::panel_weights(std::uint32_t id, std::uint32_t j, double* out) const {
    const Grid& g = grids_[id];
    const std::size_t nx = g.coords[0].size(), ny = g.coords[1].size(), nz = g.coords[2].size();
    std::fill(out, out + nx * ny * nz, 0.0);
    double lx[kMaxGrid], ly[kMaxGrid], lz[kMaxGrid];
    for (std::size_t q = j * nq2_; q < (j + 1) * nq2_; ++q) {
        const CubaturePoint& cp = (*cubature_)[q];
        basis_into(g.coords[0], g.weights[0], cp.y[0], lx);
        basis_into(g.coords[1], g.weights[1], cp.y[1], ly);
        basis_into(g.coords[2], g.weights[2], cp.y[2], lz);
        for (std::size_t a = 0; a < nx; ++a)
            for (std::size_t b = 0; b < ny; ++b) {
                // The a, b product is hoisted out of the c loop.
                const double lab = cp.w * lx[a] * ly[b];
                double* row = out + (a * ny + b) * nz;
                for (std::size_t c = 0; c < nz; ++c) row[c] += lab * lz[c];
            }
    }
}

// Scales unit weights by the density. The single layer adds x[j]·w, while the double layer adds
// three blocks of cells with x[j]·normal[d]·w, the layout far_term reads as q[0..2].
void YukawaTreecodeOperator::add_panel_charges(std::size_t cells, std::uint32_t j, const double* w,
                                               std::span<const double> x, double* Q) const {
    if (kind_ == LayerKind::Single) {
        for (std::size_t k = 0; k < cells; ++k) Q[k] += x[j] * w[k];
        return;
    }
    for (int d = 0; d < 3; ++d) {
        const double f = x[j] * panels_[j].normal[d];
        double* Qd = Q + d * cells;
        for (std::size_t k = 0; k < cells; ++k) Qd[k] += f * w[k];
    }
}

// Recomputes the weights of each source panel into one scratch buffer. This path serves leaves
// without cached weights and flat children.
void YukawaTreecodeOperator::add_direct_charges(std::uint32_t id, std::span<const std::uint32_t> sources,
                                                std::span<const double> x, double* Q) const {
    const std::size_t cells = charge_offset_[id + 1] - charge_offset_[id];
    std::vector<double> w(cells);
    for (const std::uint32_t j : sources) {
        panel_weights(id, j, w.data());
        add_panel_charges(cells, j, w.data(), x, Q);
    }
}

void YukawaTreecodeOperator::add_translated_charges(std::uint32_t child, std::uint32_t parent, const double* Qc,
                                                    double* Qp, std::vector<double>& t1,
                                                    std::vector<double>& t2) const {
    // Q_p[A, B, C] += Σ Tx[A, a]·Ty[B, b]·Tz[C, c]·Q_c[a, b, c], one axis at a time.
    const Grid& gc = grids_[child];
    const Grid& gp = grids_[parent];
    const std::size_t cx = gc.coords[0].size(), cy = gc.coords[1].size(), cz = gc.coords[2].size();
    const std::size_t px = gp.coords[0].size(), py = gp.coords[1].size(), pz = gp.coords[2].size();
    const double* Tx = transfer_[child].data();
    const double* Ty = Tx + px * cx;
    const double* Tz = Ty + py * cy;
    const std::size_t comps = kind_ == LayerKind::Single ? 1 : 3;
    // Every t1 and t2 entry is overwritten before it is read, so no reset is needed between
    // components.
    t1.assign(cx * cy * pz, 0.0);
    t2.assign(cx * py * pz, 0.0);
    for (std::size_t d = 0; d < comps; ++d) {
        const double* Q = Qc + d * cx * cy * cz;
        double* P = Qp + d * px * py * pz;
        for (std::size_t ab = 0; ab < cx * cy; ++ab)
            for (std::size_t C = 0; C < pz; ++C) {
                double s = 0.0;
                // The z contraction gives t1[a, b, C], and the next loop's y contraction gives
                // t2[a, B, C]. For 5-node axes the three passes take 3·625 multiplications,
                // against 15625 for applying the full product.
                for (std::size_t c = 0; c < cz; ++c) s += Tz[C * cz + c] * Q[ab * cz + c];
                t1[ab * pz + C] = s;
            }
        for (std::size_t a = 0; a < cx; ++a)
            for (std::size_t B = 0; B < py; ++B)
                for (std::size_t C = 0; C < pz; ++C) {
                    double s = 0.0;
                    for (std::size_t b = 0; b < cy; ++b) s += Ty[B * cy + b] * t1[(a * cy + b) * pz + C];
                    t2[(a * py + B) * pz + C] = s;
                }
        for (std::size_t A = 0; A < px; ++A)
            for (std::size_t BC = 0; BC < py * pz; ++BC) {
                double s = 0.0;
                for (std::size_t a = 0; a < cx; ++a) s += Tx[A * cx + a] * t2[a * py * pz + BC];
                // Adds onto what the parent already holds from its other children.
                P[A * py * pz + BC] += s;
            }
    }
}

BemOutcome solve_nonlocal_treecode(std::span<const Panel> panels, std::span<const PointCharge> charges,
                                   const DielectricModel& model, const SolverSettings& s, std::uint32_t p,
                                   double theta) {
    if (panels.empty()) return BemError{BemError::Kind::NoElements, {}};
    if (auto e = check_treecode_settings(p, theta)) return BemError{BemError::Kind::Message, *e};
    // For example, eps_sigma = 4, eps_inf = 1 and lambda = 2 give κ = 1.
    const double kappa = std::sqrt(model.eps_sigma / model.eps_inf) / model.lambda;
    // The Laplace and Yukawa operator pairs use the remaining arguments' defaults and go to the
    // nonlocal solver with a fixed quadrature rule.
    const auto [V, K] = TreecodeOperator::single_and_double(panels, p, theta);
    const auto [VY, KY] = YukawaTreecodeOperator::single_and_double(panels, p, kappa, theta);
    return solve_nonlocal_system(V, K, VY, KY, panels, charges, model, s, QuadratureRule::fixed(), 0);
}

}  // namespace es
