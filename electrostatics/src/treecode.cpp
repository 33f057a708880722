#include "electrostatics/treecode.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <stdexcept>

#include "core/threads.hpp"

namespace es {

namespace {

constexpr std::size_t kLeafSize = 32;
constexpr int kMaxDepth = 24;


void build_node(std::span<const Panel> panels, std::span<const Vec3> cs, std::vector<std::uint32_t>&& list,
                int depth, std::vector<OctreeNode>& nodes) {
    OctreeNode node;
    node.box_min = {INFINITY, INFINITY, INFINITY};
    node.box_max = {-INFINITY, -INFINITY, -INFINITY};
    for (std::uint32_t j : list)
        for (const Vec3* v : {&panels[j].a, &panels[j].b, &panels[j].c})
            for (int d = 0; d < 3; ++d) {
                node.box_min[d] = std::min(node.box_min[d], (*v)[d]);
                node.box_max[d] = std::max(node.box_max[d], (*v)[d]);
            }
    node.centre = (node.box_min + node.box_max) * 0.5;
    node.radius = 0.5 * norm(node.box_max - node.box_min);
    const std::size_t id = nodes.size();
    node.panels = std::move(list);
    nodes.push_back(std::move(node));
    if (depth >= kMaxDepth || nodes[id].panels.size() <= kLeafSize) return;
    std::array<std::vector<std::uint32_t>, 8> octs;
    const Vec3 centre = nodes[id].centre;
    for (std::uint32_t j : nodes[id].panels) {
        const Vec3& c = cs[j];
        const int o = (c[0] >= centre[0]) + 2 * (c[1] >= centre[1]) + 4 * (c[2] >= centre[2]);
        octs[static_cast<std::size_t>(o)].push_back(j);
    }
    if (std::count_if(octs.begin(), octs.end(), [](const auto& v) { return !v.empty(); }) <= 1) return;
    for (auto& o : octs) {
        if (o.empty()) continue;
        const auto child = static_cast<std::uint32_t>(nodes.size());
        nodes[id].children.push_back(child);
        build_node(panels, cs, std::move(o), depth + 1, nodes);
    }
}

// Cube index of the multi-index (kx, ky, kz).
inline std::size_t cube(std::uint32_t p, std::uint32_t kx, std::uint32_t ky, std::uint32_t kz) {
    return (static_cast<std::size_t>(kx) * (p + 1) + ky) * (p + 1) + kz;
}

void check_order_theta(std::uint32_t p, double theta) {
    if (auto e = check_treecode_settings(p, theta)) throw std::logic_error(*e);
}

}  // namespace

std::vector<OctreeNode> build_octree(std::span<const Panel> panels, std::span<const Vec3> centroids) {
    std::vector<OctreeNode> nodes;
    std::vector<std::uint32_t> all(panels.size());
    for (std::size_t i = 0; i < all.size(); ++i) all[i] = static_cast<std::uint32_t>(i);
    build_node(panels, centroids, std::move(all), 0, nodes);
    return nodes;
}

std::vector<CubaturePoint> panel_cubature(const Panel& panel, std::uint32_t n) {
    if (n == 0) throw std::logic_error("Gauss\u2013Legendre needs n \u2265 1");
    std::vector<double> x(n), w(n);
    if (n == 1) {
        x[0] = 0.0;
        w[0] = 2.0;
    } else {
        // P_n(z) / P_n'(z) and P_n'(z) by the three-term recurrence.
        auto legendre = [n](double z) {
            double p0 = 1.0, p1 = z;
            for (std::uint32_t k = 2; k <= n; ++k) {
                const double pk = ((2.0 * k - 1.0) * z * p1 - (k - 1.0) * p0) / k;
                p0 = p1;
                p1 = pk;
            }
            const double dp = n * (z * p1 - p0) / (z * z - 1.0);
            return std::pair{p1 / dp, dp};
        };
        for (std::uint32_t i = 0; i < n; ++i) {
            double z = std::cos(M_PI * (i + 0.75) / (n + 0.5));
            for (int it = 0; it < 100; ++it) {
                const double step = legendre(z).first;
                z -= step;
                if (std::fabs(step) < 1e-15) break;
            }
            // The weight uses the derivative at the final point.
            const double dp = legendre(z).second;
            x[i] = z;
            w[i] = 2.0 / ((1.0 - z * z) * dp * dp);
        }
    }
    std::vector<CubaturePoint> out;
    out.reserve(static_cast<std::size_t>(n) * n);
    for (std::uint32_t i = 0; i < n; ++i) {
        const double u = (x[i] + 1.0) / 2.0, wu = w[i] / 2.0;
        for (std::uint32_t j = 0; j < n; ++j) {
            const double v = (x[j] + 1.0) / 2.0, wv = w[j] / 2.0;
            const double s = (1.0 - u) * v, t = 1.0 - u - s;
            out.push_back({panel.a * u + panel.b * s + panel.c * t, 2.0 * panel.area * (1.0 - u) * wu * wv});
        }
    }
    return out;
}

namespace {

void taylor_into(const Vec3& R, std::uint32_t p, std::vector<double>& a) {
    const std::size_t P = p + 1, size = P * P * P;
    if (a.size() != size) a.assign(size, 0.0);
    const double r2 = norm2(R);
    a[0] = 1.0 / std::sqrt(r2);
    // Entries outside the simplex are never written, so they stay 0 between calls.
    const std::size_t ex = P * P, ey = P;
    for (std::uint32_t n = 1; n <= p; ++n) {
        const double f1 = 2.0 * n - 1.0, f2 = n - 1.0, inv = 1.0 / (n * r2);
        for (std::uint32_t kx = 0; kx <= n; ++kx) {
            for (std::uint32_t ky = 0; ky <= n - kx; ++ky) {
                const std::uint32_t kz = n - kx - ky;
                const std::size_t k = (kx * P + ky) * P + kz;
                double first = 0.0, second = 0.0;
                if (kx >= 1) first += R[0] * a[k - ex];
                if (ky >= 1) first += R[1] * a[k - ey];
                if (kz >= 1) first += R[2] * a[k - 1];
                if (kx >= 2) second += a[k - 2 * ex];
                if (ky >= 2) second += a[k - 2 * ey];
                if (kz >= 2) second += a[k - 2];
                a[k] = (f1 * first - f2 * second) * inv;
            }
        }
    }
}

}  // namespace

std::vector<CubaturePoint> cubature_table(std::span<const Panel> panels, std::uint32_t nq) {
    std::vector<CubaturePoint> out;
    out.reserve(panels.size() * nq * nq);
    for (const Panel& pl : panels)
        for (const CubaturePoint& cp : panel_cubature(pl, nq)) out.push_back(cp);
    return out;
}

std::vector<double> taylor_coefficients(const Vec3& R, std::uint32_t p) {
    std::vector<double> a;
    taylor_into(R, p, a);
    return a;
}

TreecodeOperator::TreecodeOperator(std::span<const Panel> panels, LayerKind kind, std::uint32_t p, double theta)
    : panels_(panels.begin(), panels.end()), p_(p), theta_(theta), kind_(kind) {
    check_order_theta(p, theta);
    centroids_.reserve(panels_.size());
    for (const Panel& pl : panels_) centroids_.push_back(centroid(pl));
    nodes_ = build_octree(panels_, centroids_);
    const std::uint32_t nq = (p + 1) / 2 + 1;  // ⌈p/2⌉ + 1
    nq2_ = static_cast<std::size_t>(nq) * nq;
    cubature_ = cubature_table(panels_, nq);
}

std::vector<double> TreecodeOperator::diagonal() const {
    std::vector<double> d(panels_.size());
    for (std::size_t i = 0; i < d.size(); ++i) d[i] = laplace_panel_integral(kind_, centroids_[i], panels_[i]);
    return d;
}

void TreecodeOperator::apply(std::span<const double> x, std::span<double> y) const {
    const std::uint32_t p = p_;
    const std::size_t cube_size = static_cast<std::size_t>(p + 1) * (p + 1) * (p + 1);
    const int comps = kind_ == LayerKind::Single ? 1 : 3;
    const std::size_t stride = cube_size * comps;
    std::vector<double> moments(nodes_.size() * stride, 0.0);
    auto radius_of = [](const OctreeNode& n) { return std::max(n.radius, 1e-300); };

    // Upward pass, leaves: scaled Cartesian moments of the cubature points.
    std::vector<std::size_t> leaves;
    for (std::size_t i = 0; i < nodes_.size(); ++i)
        if (nodes_[i].children.empty()) leaves.push_back(i);
    core::parallel_for_index(leaves.size(), [&](std::size_t li) {
        const OctreeNode& node = nodes_[leaves[li]];
        double* M = moments.data() + leaves[li] * stride;
        const double r = radius_of(node);
        std::vector<double> pw(3 * (p + 1));
        for (std::uint32_t j : node.panels) {
            const double sj = x[j];
            for (std::size_t q = j * nq2_; q < (j + 1) * nq2_; ++q) {
                const CubaturePoint& cp = cubature_[q];
                for (int d = 0; d < 3; ++d) {
                    const double t = (cp.y[d] - node.centre[d]) / r;
                    double v = 1.0;
                    for (std::uint32_t m = 0; m <= p; ++m, v *= t) pw[d * (p + 1) + m] = v;
                }
                const double ws = cp.w * sj;
                for (std::uint32_t kx = 0; kx <= p; ++kx)
                    for (std::uint32_t ky = 0; ky + kx <= p; ++ky) {
                        const double pxy = pw[kx] * pw[(p + 1) + ky];
                        for (std::uint32_t kz = 0; kz + ky + kx <= p; ++kz) {
                            const double b = pxy * pw[2 * (p + 1) + kz];
                            const std::size_t k = cube(p, kx, ky, kz);
                            if (comps == 1) {
                                M[k] += ws * b;
                            } else {
                                const Vec3& n = panels_[j].normal;
                                for (int d = 0; d < 3; ++d) M[d * cube_size + k] += ws * n[d] * b;
                            }
                        }
                    }
            }
        }
    });

    // Upward pass, internal nodes (children have larger ids than their parent).
    std::vector<double> binom((p + 1) * (p + 1), 0.0);
    for (std::uint32_t n = 0; n <= p; ++n) {
        binom[n * (p + 1)] = 1.0;
        for (std::uint32_t k = 1; k <= n; ++k)
            binom[n * (p + 1) + k] = binom[(n - 1) * (p + 1) + k - 1] + (k <= n - 1 ? binom[(n - 1) * (p + 1) + k] : 0.0);
    }
    std::vector<double> t1(cube_size), t2(cube_size);
    std::array<std::vector<double>, 3> shift;
    for (auto& s : shift) s.assign((p + 1) * (p + 1), 0.0);
    for (std::size_t id = nodes_.size(); id-- > 0;) {
        const OctreeNode& parent = nodes_[id];
        if (parent.children.empty()) continue;
        const double rp = radius_of(parent);
        double* Mp = moments.data() + id * stride;
        for (std::uint32_t cid : parent.children) {
            const OctreeNode& child = nodes_[cid];
            const double rho = radius_of(child) / rp;
            // shift[d][k][m] = C(k, m) ρ^m δ_d^(k − m): one axis of the translation.
            for (int d = 0; d < 3; ++d) {
                const double delta = (child.centre[d] - parent.centre[d]) / rp;
                for (std::uint32_t k = 0; k <= p; ++k)
                    for (std::uint32_t m = 0; m <= k; ++m)
                        shift[d][k * (p + 1) + m] = binom[k * (p + 1) + m] * std::pow(rho, m) * std::pow(delta, k - m);
            }
            for (int c = 0; c < comps; ++c) {
                const double* Mc = moments.data() + cid * stride + c * cube_size;
                std::fill(t1.begin(), t1.end(), 0.0);
                for (std::uint32_t kx = 0; kx <= p; ++kx)
                    for (std::uint32_t mx = 0; mx <= kx; ++mx) {
                        const double f = shift[0][kx * (p + 1) + mx];
                        for (std::uint32_t my = 0; my + mx <= p; ++my)
                            for (std::uint32_t mz = 0; mz + my + mx <= p; ++mz)
                                t1[cube(p, kx, my, mz)] += f * Mc[cube(p, mx, my, mz)];
                    }
                std::fill(t2.begin(), t2.end(), 0.0);
                for (std::uint32_t kx = 0; kx <= p; ++kx)
                    for (std::uint32_t ky = 0; ky + kx <= p; ++ky)
                        for (std::uint32_t my = 0; my <= ky; ++my) {
                            const double f = shift[1][ky * (p + 1) + my];
                            for (std::uint32_t mz = 0; mz + ky + kx <= p; ++mz)
                                t2[cube(p, kx, ky, mz)] += f * t1[cube(p, kx, my, mz)];
                        }
                double* Mt = Mp + c * cube_size;
                for (std::uint32_t kx = 0; kx <= p; ++kx)
                    for (std::uint32_t ky = 0; ky + kx <= p; ++ky)
                        for (std::uint32_t kz = 0; kz + ky + kx <= p; ++kz) {
                            double s = 0.0;
                            for (std::uint32_t mz = 0; mz <= kz; ++mz)
                                s += shift[2][kz * (p + 1) + mz] * t2[cube(p, kx, ky, mz)];
                            Mt[cube(p, kx, ky, kz)] += s;
                        }
            }
        }
    }

    // Evaluation: far nodes by their expansion, near leaves exactly.
    core::parallel_for_index(panels_.size(), [&](std::size_t i) {
        const Vec3& xi = centroids_[i];
        std::vector<double> a;
        std::vector<double> rpow(p + 2);
        auto far = [&](std::uint32_t id, const Vec3& R) {
            taylor_into(R, p, a);
            const double r = radius_of(nodes_[id]);
            rpow[0] = 1.0;
            for (std::uint32_t n = 1; n <= p; ++n) rpow[n] = rpow[n - 1] * r;
            const double* M = moments.data() + id * stride;
            double v = 0.0;
            for (std::uint32_t kx = 0; kx <= p; ++kx)
                for (std::uint32_t ky = 0; ky + kx <= p; ++ky)
                    for (std::uint32_t kz = 0; kz + ky + kx <= p; ++kz) {
                        const std::size_t k = cube(p, kx, ky, kz);
                        const std::uint32_t n = kx + ky + kz;
                        if (comps == 1) {
                            v += a[k] * rpow[n] * M[k];
                        } else if (n > 0) {
                            double s = 0.0;
                            if (kx > 0) s += kx * M[cube(p, kx - 1, ky, kz)];
                            if (ky > 0) s += ky * M[cube_size + cube(p, kx, ky - 1, kz)];
                            if (kz > 0) s += kz * M[2 * cube_size + cube(p, kx, ky, kz - 1)];
                            v += a[k] * rpow[n - 1] * s;
                        }
                    }
            return v;
        };
        auto near = [&](std::uint32_t id) {
            double v = 0.0;
            for (std::uint32_t j : nodes_[id].panels) v += laplace_panel_integral(kind_, xi, panels_[j]) * x[j];
            return v;
        };
        y[i] = walk_tree(nodes_, xi, theta_, far, near);
    });
}

BemOutcome solve_local_treecode(std::span<const Panel> panels, std::span<const PointCharge> charges,
                                const SolverSettings& s, std::uint32_t p, double eps_omega, double eps_sigma,
                                double theta) {
    if (panels.empty()) return BemError{BemError::Kind::NoElements, {}};
    if (auto e = check_treecode_settings(p, theta)) return BemError{BemError::Kind::Message, *e};
    const TreecodeOperator K(panels, LayerKind::Double, p, theta);
    const TreecodeOperator V(panels, LayerKind::Single, p, theta);
    return solve_local_system(K, V, panels, charges, eps_omega, eps_sigma, s);
}

}  // namespace es
