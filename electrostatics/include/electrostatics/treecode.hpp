// Matrix-free layer operators for large meshes: an octree of the panels with a Cartesian Taylor
// treecode for the Laplace kernels and a barycentric Chebyshev treecode for the regular Yukawa
// kernels; the near field uses the same panel integrals as the dense matrices.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <utility>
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

// The walk of every target, fixed once per operator. From the root, children in order, a node is
// accepted for a target when radius ≤ θ‖R‖ and R = x − centre ≠ 0 (far: its expansion), a leaf
// reached without acceptance is summed exactly (near), and any other node is walked into.
// Targets come in blocks of at most kTargetBlock (the panels of one subtree); a block lists the
// nodes its targets' walks meet, in walk order, each with the subset of targets concerned. Every
// block is summed by one task in that order, so results do not depend on the thread count.
struct TreePlan {
    static constexpr std::size_t kTargetBlock = 64;
    static constexpr std::uint64_t kNotCached = ~std::uint64_t{0};
    struct Block {
        std::uint32_t node;
        std::uint32_t first, count;                // targets: the node's panels [first, first + count)
        std::uint32_t entry_begin, entry_end;
        std::uint64_t near_offset = kNotCached;  // into near_values, when the block's near field is kept
    };
    struct Entry {
        std::uint32_t node;
        std::uint32_t targets;  // into target_lists: `count` positions within the block
        std::uint8_t count;
        bool near;
    };
    std::vector<Block> blocks;
    std::vector<Entry> entries;
    std::vector<std::uint8_t> target_lists;
    // The exact near-field values of the kept blocks, per block by near entry, then by target,
    // then by the leaf's panels in order.
    std::vector<double> near_values;
};

TreePlan build_tree_plan(const std::vector<OctreeNode>& nodes, std::span<const Vec3> targets, double theta);

// Keeps the near field of whole blocks, in block order, while it fits in `budget_bytes` per plan;
// the plans are copies of one, and values(target, panel, out) writes, for each plan in turn, the
// near interaction its operator would otherwise compute per product.
void keep_near_field(std::span<TreePlan* const> plans, const std::vector<OctreeNode>& nodes,
                     std::size_t budget_bytes,
                     const std::function<void(std::uint32_t, std::uint32_t, double*)>& values);

// y[t] += Σ over the panels j of the entry's leaf of value(t, j)·x[j], for each target of a near
// entry, from the kept values when there are any (`kept` advances past the entry's values).
void add_near_entry(const TreePlan& plan, const std::vector<OctreeNode>& nodes, const TreePlan::Block& block,
                    const TreePlan::Entry& e, const double*& kept, std::span<const double> x, std::span<double> y,
                    const std::function<double(std::uint32_t, std::uint32_t)>& value);

// A budget for one operator's kept near field: a share of the available memory, capped.
std::size_t default_near_budget();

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
    // Throws std::logic_error for p outside 1..=20 or theta outside (0, 1). The exact near field is
    // computed once and kept within `near_budget` bytes; the rest is recomputed in every product.
    TreecodeOperator(std::span<const Panel> panels, LayerKind kind, std::uint32_t p, double theta,
                     std::size_t near_budget = default_near_budget());
    // V and K of one mesh: one octree and walk, their near fields computed together.
    static std::pair<TreecodeOperator, TreecodeOperator> single_and_double(
        std::span<const Panel> panels, std::uint32_t p, double theta, std::size_t near_budget = default_near_budget());
    std::size_t dim() const override { return panels_.size(); }
    void apply(std::span<const double> x, std::span<double> y) const override;
    std::vector<double> diagonal() const override;
    const std::vector<OctreeNode>& nodes() const { return nodes_; }
    std::size_t kept_near_bytes() const { return plan_.near_values.size() * sizeof(double); }

private:
    std::vector<Panel> panels_;
    std::vector<Vec3> centroids_;
    std::vector<OctreeNode> nodes_;
    std::vector<double> panel_moments_;  // per panel, its unit-density moments about its leaf
    std::uint32_t p_;
    double theta_;
    LayerKind kind_;
    TreePlan plan_;
};

std::vector<double> chebyshev_lobatto_nodes(std::uint32_t n, double lo, double hi);
std::vector<double> barycentric_weights(std::uint32_t n);
std::vector<double> lagrange_basis(std::span<const double> coords, std::span<const double> weights, double t);

class YukawaTreecodeOperator final : public BemOperator {
public:
    // Throws std::logic_error for theta outside (0, 1), p outside 1..=20 or a bad kappa. The near
    // field is kept as in TreecodeOperator; the leaf panels' unit-density proxy charges are kept
    // when they fit in `weights_budget` bytes, else recomputed in every product.
    YukawaTreecodeOperator(std::span<const Panel> panels, LayerKind kind, std::uint32_t p, double kappa,
                           double theta, std::size_t near_budget = default_near_budget(),
                           std::size_t weights_budget = default_near_budget());
    // V^Y and K^Y of one mesh: one octree, walk, cubature and set of leaf charges.
    static std::pair<YukawaTreecodeOperator, YukawaTreecodeOperator> single_and_double(
        std::span<const Panel> panels, std::uint32_t p, double kappa, double theta,
        std::size_t near_budget = default_near_budget(), std::size_t weights_budget = default_near_budget());
    std::size_t dim() const override { return panels_.size(); }
    void apply(std::span<const double> x, std::span<double> y) const override;
    std::vector<double> diagonal() const override;
    std::size_t kept_near_bytes() const { return plan_.near_values.size() * sizeof(double); }
    std::size_t kept_weight_bytes() const { return leaf_weights_ ? leaf_weights_->size() * sizeof(double) : 0; }

    struct Grid {
        std::array<std::vector<double>, 3> coords, weights;
    };

private:
    std::vector<Panel> panels_;
    std::vector<Vec3> centroids_;
    std::vector<OctreeNode> nodes_;
    std::vector<Grid> grids_;
    std::shared_ptr<const std::vector<CubaturePoint>> cubature_;  // nq² points per panel, in panel order
    std::size_t nq2_ = 0;
    std::vector<std::size_t> charge_offset_;         // grid points before each node's, and in all
    std::vector<std::uint32_t> leaves_;
    std::vector<std::vector<std::uint32_t>> levels_;  // the internal nodes by depth
    std::vector<std::vector<double>> transfer_;       // per child: its parent's basis at its grid, per axis
    std::shared_ptr<const std::vector<double>> leaf_weights_;  // per leaf, per panel: its grid's charges
    std::vector<std::size_t> leaf_weight_offset_;                // per leaf
    void panel_weights(std::uint32_t id, std::uint32_t j, double* out) const;
    void add_panel_charges(std::size_t cells, std::uint32_t j, const double* w, std::span<const double> x,
                           double* Q) const;
    void add_direct_charges(std::uint32_t id, std::span<const std::uint32_t> sources, std::span<const double> x,
                            double* Q) const;
    void add_translated_charges(std::uint32_t child, std::uint32_t parent, const double* Qc, double* Qp,
                                std::vector<double>& t1, std::vector<double>& t2) const;
    double kappa_;
    std::uint32_t p_;
    double theta_;
    LayerKind kind_;
    TreePlan plan_;
};

BemOutcome solve_local_treecode(std::span<const Panel> panels, std::span<const PointCharge> charges,
                                const SolverSettings& s, std::uint32_t p, double eps_omega, double eps_sigma,
                                double theta);
BemOutcome solve_nonlocal_treecode(std::span<const Panel> panels, std::span<const PointCharge> charges,
                                   const DielectricModel& model, const SolverSettings& s, std::uint32_t p,
                                   double theta);

}  // namespace es
