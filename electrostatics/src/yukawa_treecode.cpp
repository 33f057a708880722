#include <algorithm>
#include <cmath>
#include <cstdio>
#include <stdexcept>

#include "core/threads.hpp"
#include "electrostatics/treecode.hpp"

namespace es {

namespace {


}  // namespace

std::vector<double> chebyshev_lobatto_nodes(std::uint32_t n, double lo, double hi) {
    const double m = (lo + hi) / 2.0, h = (hi - lo) / 2.0;
    if (n == 0) return {m};
    std::vector<double> out(n + 1);
    for (std::uint32_t k = 0; k <= n; ++k) out[n - k] = m + h * std::cos(k * M_PI / n);
    return out;
}

std::vector<double> barycentric_weights(std::uint32_t n) {
    if (n == 0) return {1.0};
    std::vector<double> w(n + 1);
    for (std::uint32_t k = 0; k <= n; ++k) w[k] = (k % 2 ? -1.0 : 1.0);
    w[0] = 0.5;
    w[n] = (n % 2 ? -1.0 : 1.0) * 0.5;
    return w;
}

namespace {

void basis_into(std::span<const double> x, std::span<const double> w, double t, double* out) {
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

// Proxy charges are summed over fixed blocks of a node's panels, so a large node is spread over
// the workers while the sum stays the same for every thread count.
constexpr std::size_t kProxyBlock = 64;

}  // namespace

std::vector<double> lagrange_basis(std::span<const double> x, std::span<const double> w, double t) {
    std::vector<double> out(x.size(), 0.0);
    basis_into(x, w, t, out.data());
    return out;
}

YukawaTreecodeOperator::YukawaTreecodeOperator(std::span<const Panel> panels, LayerKind kind, std::uint32_t p,
                                               double kappa, double theta, std::size_t near_budget)
    : panels_(panels.begin(), panels.end()), kappa_(kappa), p_(p), theta_(theta), kind_(kind) {
    // Construction checks theta before the order.
    if (auto e = check_treecode_settings(1, theta)) throw std::logic_error(*e);
    if (auto e = check_treecode_settings(p, 0.5)) throw std::logic_error(*e);
    if (!(std::isfinite(kappa) && kappa >= 0))
        throw std::logic_error("Yukawa exponent kappa must be finite and >= 0, got " + shortest_decimal(kappa));
    centroids_.reserve(panels_.size());
    for (const Panel& pl : panels_) centroids_.push_back(centroid(pl));
    nodes_ = build_octree(panels_, centroids_);
    grids_.resize(nodes_.size());
    for (std::size_t i = 0; i < nodes_.size(); ++i)
        for (int d = 0; d < 3; ++d) {
            const double lo = nodes_[i].box_min[d], hi = nodes_[i].box_max[d];
            const std::uint32_t n = std::fabs(hi - lo) < 1e-12 ? 0 : p;
            grids_[i].coords[d] = chebyshev_lobatto_nodes(n, lo, hi);
            grids_[i].weights[d] = barycentric_weights(n);
        }
    const std::uint32_t nq = (3 * p + 1) / 2 + 1;  // ⌈3p/2⌉ + 1
    nq2_ = static_cast<std::size_t>(nq) * nq;
    cubature_ = cubature_table(panels_, nq);
    plan_ = build_tree_plan(nodes_, centroids_, theta_);
    TreePlan* const plans[1] = {&plan_};
    keep_near_field(plans, nodes_, near_budget, [this](std::uint32_t t, std::uint32_t j, double* out) {
        out[0] = regular_yukawa_panel_rule(kind_, centroids_[t], panels_[j], kappa_).value;
    });
}

std::vector<double> YukawaTreecodeOperator::diagonal() const {
    std::vector<double> d(panels_.size());
    for (std::size_t i = 0; i < d.size(); ++i)
        d[i] = regular_yukawa_panel_rule(kind_, centroids_[i], panels_[i], kappa_).value;
    return d;
}

void YukawaTreecodeOperator::apply(std::span<const double> x, std::span<double> y) const {
    const int comps = kind_ == LayerKind::Single ? 1 : 3;
    // Proxy charges of every node from the cubature points of its whole subtree.
    struct Task {
        std::size_t node, begin, end;
    };
    std::vector<Task> tasks;
    std::vector<std::size_t> first_task(nodes_.size() + 1);
    for (std::size_t id = 0; id < nodes_.size(); ++id) {
        first_task[id] = tasks.size();
        const std::size_t n = nodes_[id].panels.size();
        for (std::size_t b = 0; b < n; b += kProxyBlock) tasks.push_back({id, b, std::min(n, b + kProxyBlock)});
    }
    first_task[nodes_.size()] = tasks.size();
    auto cells_of = [&](std::size_t id) {
        const Grid& g = grids_[id];
        return g.coords[0].size() * g.coords[1].size() * g.coords[2].size();
    };
    std::vector<std::vector<double>> partial(tasks.size());
    core::parallel_for_index(tasks.size(), [&](std::size_t ti) {
        const Task& task = tasks[ti];
        const OctreeNode& node = nodes_[task.node];
        const Grid& g = grids_[task.node];
        const std::size_t nx = g.coords[0].size(), ny = g.coords[1].size(), nz = g.coords[2].size();
        const std::size_t cells = nx * ny * nz;
        std::vector<double>& Q = partial[ti];
        Q.assign(cells * comps, 0.0);
        std::vector<double> lx(nx), ly(ny), lz(nz);
        for (std::size_t pi = task.begin; pi < task.end; ++pi) {
            const std::uint32_t j = node.panels[pi];
            const Panel& pl = panels_[j];
            for (std::size_t q = j * nq2_; q < (j + 1) * nq2_; ++q) {
                const CubaturePoint& cp = cubature_[q];
                basis_into(g.coords[0], g.weights[0], cp.y[0], lx.data());
                basis_into(g.coords[1], g.weights[1], cp.y[1], ly.data());
                basis_into(g.coords[2], g.weights[2], cp.y[2], lz.data());
                const double ws = cp.w * x[j];
                for (std::size_t a = 0; a < nx; ++a)
                    for (std::size_t b = 0; b < ny; ++b) {
                        const double lab = ws * lx[a] * ly[b];
                        double* row = Q.data() + (a * ny + b) * nz;
                        if (comps == 1) {
                            for (std::size_t c = 0; c < nz; ++c) row[c] += lab * lz[c];
                        } else {
                            for (int d = 0; d < 3; ++d) {
                                const double f = lab * pl.normal[d];
                                double* r = row + d * cells;
                                for (std::size_t c = 0; c < nz; ++c) r[c] += f * lz[c];
                            }
                        }
                    }
            }
        }
    });
    std::vector<std::vector<double>> proxy(nodes_.size());
    core::parallel_for_index(nodes_.size(), [&](std::size_t id) {
        std::vector<double>& Q = proxy[id];
        Q.assign(cells_of(id) * comps, 0.0);
        for (std::size_t t = first_task[id]; t < first_task[id + 1]; ++t) {
            for (std::size_t k = 0; k < Q.size(); ++k) Q[k] += partial[t][k];
            std::vector<double>().swap(partial[t]);
        }
    });
    auto far = [&](std::uint32_t id, const Vec3& xi) {
        const Grid& g = grids_[id];
        const std::size_t nx = g.coords[0].size(), ny = g.coords[1].size(), nz = g.coords[2].size();
        const std::size_t cells = nx * ny * nz;
        const std::vector<double>& Q = proxy[id];
        double v = 0.0;
        for (std::size_t a = 0; a < nx; ++a)
            for (std::size_t b = 0; b < ny; ++b)
                for (std::size_t c = 0; c < nz; ++c) {
                    const std::size_t k = (a * ny + b) * nz + c;
                    const Vec3 z{g.coords[0][a], g.coords[1][b], g.coords[2][c]};
                    const double r = norm(xi - z);
                    if (comps == 1) {
                        v += regular_yukawa_single_kernel(r, kappa_) * Q[k];
                    } else {
                        const Vec3 qv{Q[k], Q[cells + k], Q[2 * cells + k]};
                        v += dot(z - xi, qv) * regular_yukawa_double_factor(r, kappa_) / (r * r * r);
                    }
                }
        return v;
    };
    const auto value = [this](std::uint32_t t, std::uint32_t j) {
        return regular_yukawa_panel_rule(kind_, centroids_[t], panels_[j], kappa_).value;
    };
    std::fill(y.begin(), y.end(), 0.0);
    core::parallel_for_index(plan_.blocks.size(), [&](std::size_t bi) {
        const TreePlan::Block& b = plan_.blocks[bi];
        const OctreeNode& tl = nodes_[b.node];
        const double* kept =
            b.near_offset == TreePlan::kNotCached ? nullptr : plan_.near_values.data() + b.near_offset;
        for (std::uint32_t e = b.entry_begin; e < b.entry_end; ++e) {
            const TreePlan::Entry& en = plan_.entries[e];
            if (en.near) {
                add_near_entry(plan_, nodes_, b, en, kept, x, y, value);
                continue;
            }
            for (std::size_t c = 0; c < en.count; ++c) {
                const std::uint32_t t = tl.panels[b.first + plan_.target_lists[en.targets + c]];
                y[t] += far(en.node, centroids_[t]);
            }
        }
    });
}

BemOutcome solve_nonlocal_treecode(std::span<const Panel> panels, std::span<const PointCharge> charges,
                                   const DielectricModel& model, const SolverSettings& s, std::uint32_t p,
                                   double theta) {
    if (panels.empty()) return BemError{BemError::Kind::NoElements, {}};
    if (auto e = check_treecode_settings(p, theta)) return BemError{BemError::Kind::Message, *e};
    const double kappa = std::sqrt(model.eps_sigma / model.eps_inf) / model.lambda;
    const auto [V, K] = TreecodeOperator::single_and_double(panels, p, theta);
    const YukawaTreecodeOperator VY(panels, LayerKind::Single, p, kappa, theta);
    const YukawaTreecodeOperator KY(panels, LayerKind::Double, p, kappa, theta);
    return solve_nonlocal_system(V, K, VY, KY, panels, charges, model, s, QuadratureRule::fixed(), 0);
}

}  // namespace es
