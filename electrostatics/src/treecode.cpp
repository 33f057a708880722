/*
 * Builds a treecode for Laplace single- and double-layer panel operators. An octree over the
 * panels is built, a plan records for each block of target centroids which nodes are far enough
 * for a Taylor expansion and which leaves must be summed exactly, and matvecs are evaluated from
 * that plan. The constructor computes each panel's cubature moments once, builds the plan and
 * caches exact near-field integrals up to a byte budget. apply then runs an upward pass (leaf
 * moments from the density, then parent moments by translating children level by level), turns
 * moments into expansion weights, and hands far and near evaluation to apply_plan. build_tree_plan
 * plans subtrees in parallel and merges them with offsets, and keep_near_field gives several plans
 * that share one tree the same cache layout.
 */
#include "electrostatics/treecode.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <memory>
#include <new>
#include <stdexcept>

#include "core/threads.hpp"
#include "plan_apply.hpp"

namespace es {

namespace {

// Nodes with at most this many panels are not split. The depth cap stops splitting when centroids
// cluster tightly.
constexpr std::size_t kLeafSize = 32;
constexpr int kMaxDepth = 24;


// The box covers all three vertices of every panel, so radius bounds whole panels and not just
// their centroids. Panels are split by centroid octant. Nodes are stored in preorder, so a
// parent's index is always below its children's, and apply's depth pass relies on that. nodes[id]
// is looked up again after each push because the recursion can reallocate nodes.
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
    // This is half the box diagonal, so every vertex lies within radius of centre.
    node.radius = 0.5 * norm(node.box_max - node.box_min);
    const std::size_t id = nodes.size();
    node.panels = std::move(list);
    nodes.push_back(std::move(node));
    if (depth >= kMaxDepth || nodes[id].panels.size() <= kLeafSize) return;
    std::array<std::vector<std::uint32_t>, 8> octs;
    const Vec3 centre = nodes[id].centre;
    for (std::uint32_t j : nodes[id].panels) {
        const Vec3& c = cs[j];
        // Octant bits are x = 1, y = 2, z = 4; a centroid at or above the centre in x and z but
        // below it in y goes to octant 5.
        const int o = (c[0] >= centre[0]) + 2 * (c[1] >= centre[1]) + 4 * (c[2] >= centre[2]);
        octs[static_cast<std::size_t>(o)].push_back(j);
    }
    // If every centroid falls in one octant, for example when they coincide, splitting would
    // repeat the same list down to kMaxDepth, so the node stays a leaf.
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
    // For p = 2, (1, 0, 2) maps to (1·3 + 0)·3 + 2 = 11.
    return (static_cast<std::size_t>(kx) * (p + 1) + ky) * (p + 1) + kz;
}

// Throws instead of returning the error because the constructor that calls it has no error return.
void check_order_theta(std::uint32_t p, double theta) {
    if (auto e = check_treecode_settings(p, theta)) throw std::logic_error(*e);
}

}  // namespace

// Node 0 is the root and holds every panel index.
std::vector<OctreeNode> build_octree(std::span<const Panel> panels, std::span<const Vec3> centroids) {
    std::vector<OctreeNode> nodes;
    std::vector<std::uint32_t> all(panels.size());
    for (std::size_t i = 0; i < all.size(); ++i) all[i] = static_cast<std::uint32_t>(i);
    build_node(panels, centroids, std::move(all), 0, nodes);
    return nodes;
}

namespace {

// The blocks of the targets of one subtree, with entries and target lists of their own.
TreePlan plan_subtree(const std::vector<OctreeNode>& nodes, std::span<const Vec3> targets, double theta,
                      std::uint32_t root) {
    TreePlan plan;
    struct Item {
        std::uint32_t node;
        std::size_t subset, count;  // into `pool`
    };
    std::vector<Item> stack;
    std::vector<std::uint8_t> pool, accepted, rest;
    const OctreeNode& tl = nodes[root];
    // Targets are the root's panels, taken in chunks of kTargetBlock. Within a block, targets are
    // numbered from 0 and stored as std::uint8_t in pool and target_lists.
    for (std::size_t first = 0; first < tl.panels.size(); first += TreePlan::kTargetBlock) {
        const std::size_t count = std::min(TreePlan::kTargetBlock, tl.panels.size() - first);
        TreePlan::Block block{root, static_cast<std::uint32_t>(first),
                              static_cast<std::uint32_t>(count), static_cast<std::uint32_t>(plan.entries.size()),
                              0};
        auto add_entry = [&](std::uint32_t node, const std::vector<std::uint8_t>& subset, bool near) {
            plan.entries.push_back({node, static_cast<std::uint32_t>(plan.target_lists.size()),
                                    static_cast<std::uint8_t>(subset.size()), near});
            plan.target_lists.insert(plan.target_lists.end(), subset.begin(), subset.end());
        };
        pool.clear();
        for (std::size_t t = 0; t < count; ++t) pool.push_back(static_cast<std::uint8_t>(t));
        // The walk starts at node 0, not at root: sources come from the whole tree while targets
        // come only from this subtree.
        stack.assign(1, Item{0, 0, count});
        // The walk of every target of the block at once.
        while (!stack.empty()) {
            const Item it = stack.back();
            stack.pop_back();
            const OctreeNode& node = nodes[it.node];
            accepted.clear();
            rest.clear();
            for (std::size_t c = 0; c < it.count; ++c) {
                const std::uint8_t t = pool[it.subset + c];
                const Vec3 R = targets[tl.panels[first + t]] - node.centre;
                const double R2 = norm2(R);
                (R2 > 0 && node.radius <= theta * std::sqrt(R2) ? accepted : rest).push_back(t);
            }
            // Accepted targets get a far entry for this node. The rest get a near entry at a leaf,
            // or move down to the children.
            if (!accepted.empty()) add_entry(it.node, accepted, false);
            if (rest.empty()) continue;
            if (node.children.empty()) {
                add_entry(it.node, rest, true);
                continue;
            }
            // pool only grows within a block, so each Item's subset stays a valid range while the
            // stack still holds it. Children are pushed in reverse so they are popped in order.
            const std::size_t subset = pool.size();
            pool.insert(pool.end(), rest.begin(), rest.end());
            for (auto c = node.children.rbegin(); c != node.children.rend(); ++c)
                stack.push_back({*c, subset, rest.size()});
        }
        // The entries from entry_begin up to entry_end belong to this block. near_offset stays 0
        // until keep_near_field sets it.
        block.entry_end = static_cast<std::uint32_t>(plan.entries.size());
        plan.blocks.push_back(block);
    }
    return plan;
}

}  // namespace

TreePlan build_tree_plan(const std::vector<OctreeNode>& nodes, std::span<const Vec3> targets, double theta) {
    // Target blocks: the panels of the largest subtrees that fit in a block (of a leaf in chunks
    // when it does not), so that many targets share each accepted node.
    std::vector<std::uint32_t> roots;
    // Descends until a node fits in one block or is a leaf; a leaf larger than a block is chunked
    // by plan_subtree. The nodes.empty guard covers an empty tree.
    std::vector<std::uint32_t> todo{0};
    while (!nodes.empty() && !todo.empty()) {
        const std::uint32_t id = todo.back();
        todo.pop_back();
        if (nodes[id].panels.size() <= TreePlan::kTargetBlock || nodes[id].children.empty()) {
            roots.push_back(id);
            continue;
        }
        for (auto c = nodes[id].children.rbegin(); c != nodes[id].children.rend(); ++c) todo.push_back(*c);
    }
    std::vector<TreePlan> parts(roots.size());
    core::parallel_for_index(roots.size(),
                             [&](std::size_t i) { parts[i] = plan_subtree(nodes, targets, theta, roots[i]); });
    // Merging keeps node ids, which are global, and shifts each part's entry ranges and
    // target-list positions by what earlier parts contributed.
    TreePlan plan;
    for (const TreePlan& part : parts) {
        const auto entries = static_cast<std::uint32_t>(plan.entries.size());
        const auto lists = static_cast<std::uint32_t>(plan.target_lists.size());
        for (TreePlan::Block b : part.blocks) {
            b.entry_begin += entries;
            b.entry_end += entries;
            plan.blocks.push_back(b);
        }
        for (TreePlan::Entry e : part.entries) {
            e.targets += lists;
            plan.entries.push_back(e);
        }
        plan.target_lists.insert(plan.target_lists.end(), part.target_lists.begin(), part.target_lists.end());
    }
    return plan;
}

// Cache layout comes from plans[0] and is copied to the others, so all plans must have the same
// blocks and entries. Blocks are tried in order: one that does not fit the remaining budget is
// marked kNotCached, and a later, smaller block may still fit. An entry of 3 targets near a
// 20-panel leaf takes 60 doubles.
void keep_near_field(std::span<TreePlan* const> plans, const std::vector<OctreeNode>& nodes,
                     std::size_t budget_bytes,
                     const std::function<void(std::uint32_t, std::uint32_t, double*)>& values) {
    if (plans.empty()) return;
    TreePlan& plan = *plans[0];
    const std::size_t budget = budget_bytes / sizeof(double);
    std::size_t used = 0;
    for (TreePlan::Block& b : plan.blocks) {
        std::size_t size = 0;
        for (std::uint32_t e = b.entry_begin; e < b.entry_end; ++e)
            if (plan.entries[e].near) size += plan.entries[e].count * nodes[plan.entries[e].node].panels.size();
        // Written as budget − used so the test cannot overflow, since used never exceeds budget.
        if (size > budget - used) {
            b.near_offset = TreePlan::kNotCached;
            continue;
        }
        b.near_offset = used;
        used += size;
    }
    try {
        for (TreePlan* pl : plans) pl->near_values.resize(used);
    } catch (const std::bad_alloc&) {
        used = 0;
        for (TreePlan::Block& b : plan.blocks) b.near_offset = TreePlan::kNotCached;
    }
    for (TreePlan* pl : plans) {
        // Swapping with an empty vector releases the memory when nothing is cached.
        if (used == 0) std::vector<double>().swap(pl->near_values);
        if (pl != &plan)
            for (std::size_t i = 0; i < plan.blocks.size(); ++i) pl->blocks[i].near_offset = plan.blocks[i].near_offset;
    }
    if (used == 0) return;
    // Each block writes only its own range starting at near_offset. Values are stored target by
    // target, each followed by its sources in node order, which is the order add_near_entry reads
    // them.
    core::parallel_for_index(plan.blocks.size(), [&](std::size_t bi) {
        const TreePlan::Block& b = plan.blocks[bi];
        if (b.near_offset == TreePlan::kNotCached) return;
        const OctreeNode& tl = nodes[b.node];
        std::vector<double> v(plans.size());
        std::size_t at = b.near_offset;
        for (std::uint32_t e = b.entry_begin; e < b.entry_end; ++e) {
            const TreePlan::Entry& en = plan.entries[e];
            if (!en.near) continue;
            for (std::size_t c = 0; c < en.count; ++c) {
                const std::uint32_t t = tl.panels[b.first + plan.target_lists[en.targets + c]];
                for (std::uint32_t j : nodes[en.node].panels) {
                    // A single call yields one value per plan, so each plan's near integral is
                    // evaluated only once per pair.
                    values(t, j, v.data());
                    for (std::size_t k = 0; k < plans.size(); ++k) plans[k]->near_values[at] = v[k];
                    ++at;
                }
            }
        }
    });
}

// When kept is non-null it is moved past each target's row, so consecutive near entries of a block
// read consecutive rows. When it is null, value is evaluated for every pair.
void add_near_entry(const TreePlan& plan, const std::vector<OctreeNode>& nodes, const TreePlan::Block& block,
                    const TreePlan::Entry& e, const double*& kept, std::span<const double> x, std::span<double> y,
                    const std::function<double(std::uint32_t, std::uint32_t)>& value) {
    const OctreeNode& tl = nodes[block.node];
    const std::vector<std::uint32_t>& sources = nodes[e.node].panels;
    for (std::size_t c = 0; c < e.count; ++c) {
        const std::uint32_t t = tl.panels[block.first + plan.target_lists[e.targets + c]];
        double v = 0.0;
        if (kept) {
            for (std::size_t q = 0; q < sources.size(); ++q) v += kept[q] * x[sources[q]];
            kept += sources.size();
        } else {
            for (std::uint32_t j : sources) v += value(t, j) * x[j];
        }
        y[t] += v;
    }
}

// Takes a sixteenth of available memory, capped at 2 GiB: 16 GiB available gives 1 GiB, and 64 GiB
// gives the cap.
std::size_t default_near_budget() {
    constexpr std::uint64_t cap = std::uint64_t{2} << 30;
    return static_cast<std::size_t>(std::min(cap, core::available_memory_bytes() / 16));
}

// Gauss–Legendre nodes in a tensor product, mapped onto the triangle with s = (1 − u)v and t = 1 −
// u − s; (1 − u) is the Jacobian. Since the integral of (1 − u) over the unit square is 1/2, the
// factor 2·area makes the weights sum to the panel area. There are n² points.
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
                // Three-term recurrence (2k − 1)·z·P_{k−1} − (k − 1)·P_{k−2}, divided by k. The
                // derivative comes from n(zP_n − P_{n−1})/(z² − 1), and the pair returned is the
                // Newton step P/P' together with P'.
                const double pk = ((2.0 * k - 1.0) * z * p1 - (k - 1.0) * p0) / k;
                p0 = p1;
                p1 = pk;
            }
            const double dp = n * (z * p1 - p0) / (z * z - 1.0);
            return std::pair{p1 / dp, dp};
        };
        for (std::uint32_t i = 0; i < n; ++i) {
            // The starting guesses give the nodes in descending order; Newton iteration stops at a
            // 1e-15 step or after 100 iterations.
            double z = std::cos(M_PI * (i + 0.75) / (n + 0.5));
            for (int it = 0; it < 100; ++it) {
                const double step = legendre(z).first;
                z -= step;
                if (std::fabs(step) < 1e-15) break;
            }
            // The weight uses the derivative at the final point.
            const double dp = legendre(z).second;
            x[i] = z;
            // For n = 2, z = 1/√3 gives P_2 = 0 and P' = √3, so the weight is 2/((2/3)·3) = 1.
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

// Writes the Taylor coefficients of 1/|R| into the (p+1)³ cube, degree by degree. For p = 1, the
// (1, 0, 0) entry is R_x·a_0/r² = R_x/|R|³.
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

// The multi-indices |k| ≤ p in the order of the recurrence (by degree, then k_x, then k_y), with
// the positions of k − e_d and k − 2e_d; a missing one points at the zero row `size`.
struct Simplex {
    // size is the number of multi-indices, (p+1)(p+2)(p+3)/6, which is 10 for p = 2. It also
    // serves as the index of the zero row.
    std::uint32_t p = 0, size = 0;
    std::vector<std::uint32_t> degree_begin;  // p + 2 entries
    std::vector<std::array<std::uint32_t, 3>> k;
    std::vector<std::uint32_t> cube;                  // position of k in the (p + 1)³ cube
    std::vector<std::array<std::uint32_t, 6>> prev;  // k − e_x, k − e_y, k − e_z, k − 2e_x, k − 2e_y, k − 2e_z
    std::vector<std::array<std::uint32_t, 3>> next;  // k + e_d (`size` past degree p)
};

// For p = 1 the order is (0,0,0), (0,0,1), (0,1,0), (1,0,0). prev of (1,0,0) along x is 0, and its
// other entries point at size = 4. at maps cube positions back to simplex positions.
Simplex make_simplex(std::uint32_t p) {
    Simplex sx;
    sx.p = p;
    std::vector<std::uint32_t> at(static_cast<std::size_t>(p + 1) * (p + 1) * (p + 1), 0);
    for (std::uint32_t n = 0; n <= p; ++n) {
        sx.degree_begin.push_back(static_cast<std::uint32_t>(sx.k.size()));
        for (std::uint32_t kx = 0; kx <= n; ++kx)
            for (std::uint32_t ky = 0; ky <= n - kx; ++ky) {
                at[cube(p, kx, ky, n - kx - ky)] = static_cast<std::uint32_t>(sx.k.size());
                sx.cube.push_back(static_cast<std::uint32_t>(cube(p, kx, ky, n - kx - ky)));
                sx.k.push_back({kx, ky, n - kx - ky});
            }
    }
    sx.size = static_cast<std::uint32_t>(sx.k.size());
    sx.degree_begin.push_back(sx.size);
    for (const auto& k : sx.k) {
        std::array<std::uint32_t, 6> pr;
        for (int d = 0; d < 3; ++d)
            for (std::uint32_t step = 1; step <= 2; ++step) {
                std::array<std::uint32_t, 3> m = k;
                if (m[d] < step) {
                    pr[(step - 1) * 3 + d] = sx.size;
                    continue;
                }
                m[d] -= step;
                pr[(step - 1) * 3 + d] = at[cube(p, m[0], m[1], m[2])];
            }
        sx.prev.push_back(pr);
        std::array<std::uint32_t, 3> nx;
        for (int d = 0; d < 3; ++d) {
            std::array<std::uint32_t, 3> m = k;
            ++m[d];
            nx[d] = m[0] + m[1] + m[2] > p ? sx.size : at[cube(p, m[0], m[1], m[2])];
        }
        sx.next.push_back(nx);
    }
    return sx;
}

// Up to this order the far field is summed from the numerators of the Taylor coefficients below;
// past it their monomial form cancels too much and the recurrence itself is run per target.
constexpr std::uint32_t kNumeratorMaxOrder = 10;

// a_k(R) = q_k(R)/|R|^(2|k| + 1), with q_k homogeneous of degree |k|: the recurrence of
// taylor_into run on polynomials. Entry k·size + j is the coefficient of R^j in q_k.
std::vector<double> taylor_numerators(const Simplex& sx) {
    const std::size_t S = sx.size;
    std::vector<double> q(S * S, 0.0);
    q[0] = 1.0;
    for (std::uint32_t n = 1; n <= sx.p; ++n) {
        const double f1 = 2.0 * n - 1.0, f2 = n - 1.0;
        for (std::uint32_t k = sx.degree_begin[n]; k < sx.degree_begin[n + 1]; ++k) {
            double* out = q.data() + std::size_t{k} * S;
            for (int d = 0; d < 3; ++d) {
                if (sx.k[k][d] >= 1) {
                    const double* src = q.data() + std::size_t{sx.prev[k][d]} * S;
                    // Multiplying by R_d shifts each degree-(n−1) coefficient to its index plus
                    // e_d.
                    for (std::uint32_t j = sx.degree_begin[n - 1]; j < sx.degree_begin[n]; ++j)
                        out[sx.next[j][d]] += f1 * src[j];
                }
                if (sx.k[k][d] >= 2) {
                    const double* src = q.data() + std::size_t{sx.prev[k][3 + d]} * S;
                    for (std::uint32_t j = sx.degree_begin[n - 2]; j < sx.degree_begin[n - 1]; ++j)
                        for (int e = 0; e < 3; ++e) out[sx.next[sx.next[j][e]][e]] -= f2 * src[j];
                }
            }
            // Row k holds coefficients of degree n only, so only that range is divided.
            for (std::uint32_t j = sx.degree_begin[n]; j < sx.degree_begin[n + 1]; ++j) out[j] /= n;
        }
    }
    return q;
}

// Σ_k a_k(x_t − centre)·w_k for m targets at once: the Taylor recurrence of taylor_into run
// across the targets, so each step is one loop over them.
struct FarScratch {
    std::vector<double> a, rx, ry, rz, r2, inv, acc;
    // Grows only. a has size + 1 rows of m; the last row is the zero row that missing prev entries
    // point at.
    void fit(const Simplex& sx, std::size_t m) {
        if (rx.size() >= m) return;
        a.assign((sx.size + 1) * m, 0.0);
        for (auto* v : {&rx, &ry, &rz, &r2, &inv, &acc}) v->assign(m, 0.0);
    }
};

void far_block(const Simplex& sx, const double* w, const Vec3& centre, std::size_t m, const double* X,
               const double* Y, const double* Z, FarScratch& s) {
    s.fit(sx, m);
    double* __restrict a = s.a.data();
    double* __restrict rx = s.rx.data();
    double* __restrict ry = s.ry.data();
    double* __restrict rz = s.rz.data();
    double* __restrict r2 = s.r2.data();
    double* __restrict inv = s.inv.data();
    double* __restrict acc = s.acc.data();
    // s.a is shared with far_numerator_block, which writes it with a different stride, so the zero
    // row is cleared on every call.
    std::fill(a + sx.size * m, a + (sx.size + 1) * m, 0.0);
    for (std::size_t t = 0; t < m; ++t) {
        rx[t] = X[t] - centre[0];
        ry[t] = Y[t] - centre[1];
        rz[t] = Z[t] - centre[2];
        r2[t] = rx[t] * rx[t] + ry[t] * ry[t] + rz[t] * rz[t];
        // A target on the centre would give an infinite coefficient; the plan never accepts one,
        // because it requires R2 > 0.
        a[t] = 1.0 / std::sqrt(r2[t]);
        acc[t] = a[t] * w[0];
    }
    for (std::uint32_t n = 1; n <= sx.p; ++n) {
        const double f1 = 2.0 * n - 1.0, f2 = n - 1.0;
        for (std::size_t t = 0; t < m; ++t) inv[t] = 1.0 / (n * r2[t]);
        for (std::uint32_t k = sx.degree_begin[n]; k < sx.degree_begin[n + 1]; ++k) {
            const auto& pr = sx.prev[k];
            const double* __restrict px = a + pr[0] * m;
            const double* __restrict py = a + pr[1] * m;
            const double* __restrict pz = a + pr[2] * m;
            const double* __restrict qx = a + pr[3] * m;
            const double* __restrict qy = a + pr[4] * m;
            const double* __restrict qz = a + pr[5] * m;
            double* __restrict ak = a + static_cast<std::size_t>(k) * m;
            const double wk = w[k];
            for (std::size_t t = 0; t < m; ++t) {
                const double first = rx[t] * px[t] + ry[t] * py[t] + rz[t] * pz[t];
                const double second = qx[t] + qy[t] + qz[t];
                const double v = (f1 * first - f2 * second) * inv[t];
                ak[t] = v;
                acc[t] += v * wk;
            }
        }
    }
}

// The same sum as far_block with h_j = Σ_k (coefficient of R^j in q_k)·w_k per degree: Σ_n
// |R|^−(2n+1)·Σ_{|j| = n} h_j·R^j, a quarter of the work of the recurrence.
void far_numerator_block(const Simplex& sx, const double* h, const Vec3& centre, std::size_t m, const double* X,
                         const double* Y, const double* Z, FarScratch& s) {
    // Targets in lanes of a fixed width, short enough for the running sums to stay in registers;
    // the last lane group is padded with copies of the last target.
    constexpr std::size_t L = 4;
    // Needs m ≥ 1 because of m − 1. The minimum size of L gives mono room for size rows of L
    // lanes.
    s.fit(sx, std::max(m, L));
    double* __restrict mono = s.a.data();
    for (std::size_t t0 = 0; t0 < m; t0 += L) {
        double rx[L], ry[L], rz[L], ir2[L], scale[L], acc[L];
        for (std::size_t l = 0; l < L; ++l) {
            const std::size_t t = std::min(t0 + l, m - 1);
            rx[l] = X[t] - centre[0];
            ry[l] = Y[t] - centre[1];
            rz[l] = Z[t] - centre[2];
            const double ir = 1.0 / std::sqrt(rx[l] * rx[l] + ry[l] * ry[l] + rz[l] * rz[l]);
            ir2[l] = ir * ir;
            scale[l] = ir;
            mono[l] = 1.0;
            acc[l] = h[0] * ir;
        }
        for (std::uint32_t n = 1; n <= sx.p; ++n) {
            double part[L] = {};
            for (std::uint32_t k = sx.degree_begin[n]; k < sx.degree_begin[n + 1]; ++k) {
                // Each monomial is built from its predecessor along its first nonzero axis, which
                // always exists because |k| ≥ 1. For k = (0, 1, 1), R^(0,0,1) is multiplied by ry.
                const int d = sx.k[k][0] ? 0 : sx.k[k][1] ? 1 : 2;
                const double* axis = d == 0 ? rx : d == 1 ? ry : rz;
                const double* __restrict from = mono + std::size_t{sx.prev[k][d]} * L;
                double* __restrict to = mono + std::size_t{k} * L;
                const double hk = h[k];
                for (std::size_t l = 0; l < L; ++l) {
                    to[l] = axis[l] * from[l];
                    part[l] += hk * to[l];
                }
            }
            for (std::size_t l = 0; l < L; ++l) {
                // After degree n, scale is |R|^−(2n+1).
                scale[l] *= ir2[l];
                acc[l] += part[l] * scale[l];
            }
        }
        // Padded lanes are computed but not stored.
        for (std::size_t l = 0; l < L && t0 + l < m; ++l) s.acc[t0 + l] = acc[l];
    }
}

}  // namespace

// Panel j's points occupy the range from j·nq² to (j+1)·nq², and the constructor indexes them that
// way.
std::vector<CubaturePoint> cubature_table(std::span<const Panel> panels, std::uint32_t nq) {
    std::vector<CubaturePoint> out;
    out.reserve(panels.size() * nq * nq);
    for (const Panel& pl : panels)
        for (const CubaturePoint& cp : panel_cubature(pl, nq)) out.push_back(cp);
    return out;
}

// A fresh vector, so entries outside the simplex are zero.
std::vector<double> taylor_coefficients(const Vec3& R, std::uint32_t p) {
    std::vector<double> a;
    taylor_into(R, p, a);
    return a;
}

TreecodeOperator::TreecodeOperator(std::span<const Panel> panels, LayerKind kind, std::uint32_t p, double theta,
                                   std::size_t near_budget)
    : panels_(panels.begin(), panels.end()), p_(p), theta_(theta), kind_(kind) {
    check_order_theta(p, theta);
    centroids_.reserve(panels_.size());
    for (const Panel& pl : panels_) centroids_.push_back(centroid(pl));
    nodes_ = build_octree(panels_, centroids_);
    // For p = 5 this gives 3 + 1 = 4, so 16 cubature points per panel.
    const std::uint32_t nq = (p + 1) / 2 + 1;  // ⌈p/2⌉ + 1
    const std::vector<CubaturePoint> cubature = cubature_table(panels_, nq);
    // Each panel's unit-density moments about its leaf, Σ w·((y − c)/r)^k over its cubature
    // points: they do not depend on the density, so a product only weights them.
    const Simplex sx = make_simplex(p);
    const std::size_t nq2 = static_cast<std::size_t>(nq) * nq;
    panel_moments_.assign(panels_.size() * sx.size, 0.0);
    // Each panel belongs to exactly one leaf, so parallel tasks write disjoint rows. Every
    // cubature point lies in the leaf's box, so each scaled coordinate t is at most 1 in
    // magnitude.
    core::parallel_for_index(nodes_.size(), [&](std::size_t id) {
        const OctreeNode& node = nodes_[id];
        if (!node.children.empty()) return;
        // The floor keeps the division defined when a box has zero extent; radius_of in apply uses
        // the same floor.
        const double r = std::max(node.radius, 1e-300);
        std::vector<double> pw(3 * (p + 1));
        for (std::uint32_t j : node.panels) {
            double* P = panel_moments_.data() + std::size_t{j} * sx.size;
            for (std::size_t q = j * nq2; q < (j + 1) * nq2; ++q) {
                const CubaturePoint& cp = cubature[q];
                for (int d = 0; d < 3; ++d) {
                    const double t = (cp.y[d] - node.centre[d]) / r;
                    double v = 1.0;
                    for (std::uint32_t m = 0; m <= p; ++m, v *= t) pw[d * (p + 1) + m] = v;
                }
                for (std::uint32_t s = 0; s < sx.size; ++s) {
                    const auto [kx, ky, kz] = sx.k[s];
                    P[s] += cp.w * (pw[kx] * pw[(p + 1) + ky] * pw[2 * (p + 1) + kz]);
                }
            }
        }
    });
    // Targets are the panel centroids, the same points where the near integrals are evaluated.
    plan_ = build_tree_plan(nodes_, centroids_, theta_);
    TreePlan* const plans[1] = {&plan_};
    keep_near_field(plans, nodes_, near_budget, [this](std::uint32_t t, std::uint32_t j, double* out) {
        out[0] = laplace_panel_integral(kind_, centroids_[t], panels_[j]);
    });
}

std::pair<TreecodeOperator, TreecodeOperator> TreecodeOperator::single_and_double(std::span<const Panel> panels,
                                                                                  std::uint32_t p, double theta,
                                                                                  std::size_t near_budget) {
    // V is built with a budget of 0, so nothing is cached yet. K copies the whole tree, moments
    // and plan, and a single keep_near_field pass then fills both caches from one combined
    // integral call.
    TreecodeOperator V(panels, LayerKind::Single, p, theta, 0);
    TreecodeOperator K = V;
    K.kind_ = LayerKind::Double;
    TreePlan* const plans[2] = {&V.plan_, &K.plan_};
    keep_near_field(plans, V.nodes_, near_budget, [&V](std::uint32_t t, std::uint32_t j, double* out) {
        const EdgeTerms both = laplace_panel_integrals(V.centroids_[t], V.panels_[j]);
        out[0] = both.single;
        out[1] = both.dbl;
    });
    return {std::move(V), std::move(K)};
}

// Each entry is the panel's integral at its own centroid; the solvers use it as the preconditioner
// diagonal.
std::vector<double> TreecodeOperator::diagonal() const {
    std::vector<double> d(panels_.size());
    for (std::size_t i = 0; i < d.size(); ++i) d[i] = laplace_panel_integral(kind_, centroids_[i], panels_[i]);
    return d;
}

void TreecodeOperator::apply(std::span<const double> x, std::span<double> y) const {
    const std::uint32_t p = p_;
    const std::size_t cube_size = static_cast<std::size_t>(p + 1) * (p + 1) * (p + 1);
    // The double layer needs three moment sets, one per component of the normal, weighted by
    // x·n_c.
    const int comps = kind_ == LayerKind::Single ? 1 : 3;
    const std::size_t stride = cube_size * comps;
    // Every node zeroes its own moments in its task, so no pass over the whole block runs alone.
    const std::unique_ptr<double[]> moments(new double[nodes_.size() * stride]);
    auto radius_of = [](const OctreeNode& n) { return std::max(n.radius, 1e-300); };

    // Upward pass, leaves: the panels' moment rows weighted by the density.
    const Simplex sx = make_simplex(p);
    std::vector<std::size_t> leaves;
    for (std::size_t i = 0; i < nodes_.size(); ++i)
        if (nodes_[i].children.empty()) leaves.push_back(i);
    core::parallel_for_index(leaves.size(), [&](std::size_t li) {
        const OctreeNode& node = nodes_[leaves[li]];
        double* M = moments.get() + leaves[li] * stride;
        std::fill(M, M + stride, 0.0);
        for (std::uint32_t j : node.panels) {
            const double* P = panel_moments_.data() + std::size_t{j} * sx.size;
            for (int c = 0; c < comps; ++c) {
                const double f = comps == 1 ? x[j] : x[j] * panels_[j].normal[c];
                double* Mc = M + c * cube_size;
                // Scatters each panel's simplex-ordered moments into cube positions.
                for (std::uint32_t s = 0; s < sx.size; ++s) Mc[sx.cube[s]] += f * P[s];
            }
        }
    });

    // Upward pass, internal nodes, deepest level first; the nodes of one level are independent.
    std::vector<double> binom((p + 1) * (p + 1), 0.0);
    // Pascal's triangle, with row n at n·(p+1). For example, C(3,1) = binom(2,0) + binom(2,1) = 1
    // + 2 = 3.
    for (std::uint32_t n = 0; n <= p; ++n) {
        binom[n * (p + 1)] = 1.0;
        for (std::uint32_t k = 1; k <= n; ++k)
            binom[n * (p + 1) + k] = binom[(n - 1) * (p + 1) + k - 1] + (k <= n - 1 ? binom[(n - 1) * (p + 1) + k] : 0.0);
    }
    std::vector<std::uint32_t> depth(nodes_.size(), 0);
    std::vector<std::vector<std::uint32_t>> levels;
    for (std::size_t id = 0; id < nodes_.size(); ++id) {
        // Preorder storage ensures depth[id] is final before its children read it. Only internal
        // nodes are listed by level.
        for (std::uint32_t c : nodes_[id].children) depth[c] = depth[id] + 1;
        if (nodes_[id].children.empty()) continue;
        if (levels.size() <= depth[id]) levels.resize(depth[id] + 1);
        levels[depth[id]].push_back(static_cast<std::uint32_t>(id));
    }
    auto gather = [&](std::uint32_t id) {
        std::vector<double> t1(cube_size), t2(cube_size);
        std::array<std::vector<double>, 3> shift;
        for (auto& s : shift) s.assign((p + 1) * (p + 1), 0.0);
        const OctreeNode& parent = nodes_[id];
        const double rp = radius_of(parent);
        double* Mp = moments.get() + std::size_t{id} * stride;
        std::fill(Mp, Mp + stride, 0.0);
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
                const double* Mc = moments.get() + cid * stride + c * cube_size;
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
    };
    // The deepest level goes first, so a child's moments are complete before its parent gathers
    // them; each level is a separate parallel pass.
    for (std::size_t d = levels.size(); d-- > 0;)
        core::parallel_for_index(levels[d].size(), [&](std::size_t i) { gather(levels[d][i]); });

    // Expansion weights of every node: the moments rescaled by r^|k| (Double: differentiated along
    // the normals), in the order of the recurrence, so a far term is Σ_k a_k(R)·w_k.
    std::vector<double> weights(nodes_.size() * sx.size);
    const bool numerators = p <= kNumeratorMaxOrder;
    const std::vector<double> q = numerators ? taylor_numerators(sx) : std::vector<double>{};
    core::parallel_for_index(nodes_.size(), [&](std::size_t id) {
        const double r = radius_of(nodes_[id]);
        std::vector<double> rpow(p + 1);
        rpow[0] = 1.0;
        for (std::uint32_t n = 1; n <= p; ++n) rpow[n] = rpow[n - 1] * r;
        const double* M = moments.get() + id * stride;
        double* W = weights.data() + id * sx.size;
        for (std::uint32_t s = 0; s < sx.size; ++s) {
            const auto [kx, ky, kz] = sx.k[s];
            const std::uint32_t n = kx + ky + kz;
            // The single layer takes W_k = r^|k|·M_k, which undoes the radius scaling. The double
            // layer differentiates (y − c)^k along the normal, giving Σ_d k_d·M_{k−e_d} scaled by
            // r^(|k|−1); degree 0 has no derivative and gets 0.
            if (comps == 1) {
                W[s] = rpow[n] * M[cube(p, kx, ky, kz)];
            } else if (n == 0) {
                W[s] = 0.0;
            } else {
                double v = 0.0;
                if (kx > 0) v += kx * M[cube(p, kx - 1, ky, kz)];
                if (ky > 0) v += ky * M[cube_size + cube(p, kx, ky - 1, kz)];
                if (kz > 0) v += kz * M[2 * cube_size + cube(p, kx, ky, kz - 1)];
                W[s] = rpow[n - 1] * v;
            }
        }
        if (!numerators) return;
        std::vector<double> h(sx.size, 0.0);
        // q_k holds only degree-|k| terms, so h mixes weights within one degree. h then replaces W
        // as the far weights.
        for (std::uint32_t n = 0; n <= p; ++n)
            for (std::uint32_t k = sx.degree_begin[n]; k < sx.degree_begin[n + 1]; ++k)
                for (std::uint32_t j = sx.degree_begin[n]; j < sx.degree_begin[n + 1]; ++j)
                    h[j] += q[std::size_t{k} * sx.size + j] * W[k];
        std::copy(h.begin(), h.end(), W);
    });

    // Evaluation by target blocks: far nodes by their expansion, near leaves exactly.
    const auto value = [this](std::uint32_t t, std::uint32_t j) {
        return laplace_panel_integral(kind_, centroids_[t], panels_[j]);
    };
    // Each closure the factory makes owns its own FarScratch. The pointer returned to scratch.acc
    // is valid only until that closure's next call.
    apply_plan(plan_, nodes_, centroids_, x, y, value, [&] {
        return [&, scratch = FarScratch{}](const TreePlan::Entry& en, std::size_t m, const double* X,
                                           const double* Y, const double* Z) mutable {
            (numerators ? far_numerator_block : far_block)(sx, weights.data() + std::size_t{en.node} * sx.size,
                                                           nodes_[en.node].centre, m, X, Y, Z, scratch);
            return static_cast<const double*>(scratch.acc.data());
        };
    });
}

BemOutcome solve_local_treecode(std::span<const Panel> panels, std::span<const PointCharge> charges,
                                const SolverSettings& s, std::uint32_t p, double eps_omega, double eps_sigma,
                                double theta) {
    // Settings are checked here because the constructor throws on bad p or θ. V and K are passed
    // in the order solve_local_system takes them.
    if (panels.empty()) return BemError{BemError::Kind::NoElements, {}};
    if (auto e = check_treecode_settings(p, theta)) return BemError{BemError::Kind::Message, *e};
    const auto [V, K] = TreecodeOperator::single_and_double(panels, p, theta);
    return solve_local_system(K, V, panels, charges, eps_omega, eps_sigma, s);
}

}  // namespace es
