// Matrix-free layer operators for large meshes: an octree of the panels with a Cartesian Taylor
// treecode for the Laplace kernels and a barycentric Chebyshev treecode for the regular Yukawa
// kernels; the near field uses the same panel integrals as the dense matrices.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <vector>

#include "electrostatics/config.hpp"
#include "electrostatics/dense.hpp"
#include "electrostatics/panels.hpp"
#include "electrostatics/solver.hpp"

namespace es {

struct OctreeNode {
    std::vector<std::uint32_t> panels;  // every panel of the subtree
    std::vector<std::uint32_t> children;
    Vec3 centre;
    double radius;
    Vec3 box_min, box_max;
};

// Nodes in creation order (a node before its children; the root is node 0).
std::vector<OctreeNode> build_octree(std::span<const Panel> panels, std::span<const Vec3> centroids);

// Sums, for the target x, far(node id, R = x − centre) over the nodes accepted by the multipole
// criterion (radius ≤ θ‖R‖, R ≠ 0) and near(leaf id) over the leaves reached without acceptance,
// children in order.
template <class Far, class Near>
double walk_tree(const std::vector<OctreeNode>& nodes, const Vec3& x, double theta, Far&& far, Near&& near) {
    double total = 0.0;
    std::vector<std::uint32_t> stack{0};
    while (!stack.empty()) {
        const std::uint32_t id = stack.back();
        stack.pop_back();
        const OctreeNode& node = nodes[id];
        const Vec3 R = x - node.centre;
        const double R2 = norm2(R);
        if (R2 > 0 && node.radius <= theta * std::sqrt(R2)) {
            total += far(id, R);
        } else if (!node.children.empty()) {
            // Reversed, so that the children come off the stack in order.
            for (auto it = node.children.rbegin(); it != node.children.rend(); ++it) stack.push_back(*it);
        } else {
            total += near(id);
        }
    }
    return total;
}

struct CubaturePoint {
    Vec3 y;
    double w;
};
// n² points of a collapsed Gauss–Legendre product rule; n = 0 throws std::logic_error.
std::vector<CubaturePoint> panel_cubature(const Panel& panel, std::uint32_t n);

// The nq² cubature points of every panel, panel after panel.
std::vector<CubaturePoint> cubature_table(std::span<const Panel> panels, std::uint32_t nq);

// The coefficients a_k(R) of 1/|x − y| = Σ a_k(x − c)(y − c)^k, R = x − c, as a (p + 1)³ cube.
std::vector<double> taylor_coefficients(const Vec3& R, std::uint32_t p);

class TreecodeOperator final : public BemOperator {
public:
    // Throws std::logic_error for p outside 1..=20 or theta outside (0, 1).
    TreecodeOperator(std::span<const Panel> panels, LayerKind kind, std::uint32_t p, double theta);
    std::size_t dim() const override { return panels_.size(); }
    void apply(std::span<const double> x, std::span<double> y) const override;
    std::vector<double> diagonal() const override;
    const std::vector<OctreeNode>& nodes() const { return nodes_; }

private:
    std::vector<Panel> panels_;
    std::vector<Vec3> centroids_;
    std::vector<OctreeNode> nodes_;
    std::vector<CubaturePoint> cubature_;  // nq² points per panel, in panel order
    std::size_t nq2_ = 0;
    std::uint32_t p_;
    double theta_;
    LayerKind kind_;
};

std::vector<double> chebyshev_lobatto_nodes(std::uint32_t n, double lo, double hi);
std::vector<double> barycentric_weights(std::uint32_t n);
std::vector<double> lagrange_basis(std::span<const double> coords, std::span<const double> weights, double t);

class YukawaTreecodeOperator final : public BemOperator {
public:
    // Throws std::logic_error for theta outside (0, 1), p outside 1..=20 or a bad kappa.
    YukawaTreecodeOperator(std::span<const Panel> panels, LayerKind kind, std::uint32_t p, double kappa,
                           double theta);
    std::size_t dim() const override { return panels_.size(); }
    void apply(std::span<const double> x, std::span<double> y) const override;
    std::vector<double> diagonal() const override;

    struct Grid {
        std::array<std::vector<double>, 3> coords, weights;
    };

private:
    std::vector<Panel> panels_;
    std::vector<Vec3> centroids_;
    std::vector<OctreeNode> nodes_;
    std::vector<Grid> grids_;
    std::vector<CubaturePoint> cubature_;  // nq² points per panel, in panel order
    std::size_t nq2_ = 0;
    double kappa_;
    std::uint32_t p_;
    double theta_;
    LayerKind kind_;
};

BemOutcome solve_local_treecode(std::span<const Panel> panels, std::span<const PointCharge> charges,
                                const SolverSettings& s, std::uint32_t p, double eps_omega, double eps_sigma,
                                double theta);
BemOutcome solve_nonlocal_treecode(std::span<const Panel> panels, std::span<const PointCharge> charges,
                                   const DielectricModel& model, const SolverSettings& s, std::uint32_t p,
                                   double theta);

}  // namespace es
