// One product y = A·x over a walk plan, shared by the Laplace and Yukawa treecodes: near entries
// exactly (kept values or value(t, j)), far entries by the operator's expansion.
#pragma once

#include <array>
#include <span>
#include <vector>

#include "core/threads.hpp"
#include "electrostatics/treecode.hpp"

namespace es {

// make_far() gives each block its own far evaluator, far(entry, count, X, Y, Z) → pointer to the
// `count` sums for the entry's targets, whose centroids are X, Y, Z; the evaluator may keep
// scratch between the entries of its block.
template <class Value, class MakeFar>
void apply_plan(const TreePlan& plan, const std::vector<OctreeNode>& nodes, std::span<const Vec3> centroids,
                std::span<const double> x, std::span<double> y, const Value& value, const MakeFar& make_far) {
    std::fill(y.begin(), y.end(), 0.0);
    core::parallel_for_index(plan.blocks.size(), [&](std::size_t bi) {
        const TreePlan::Block& b = plan.blocks[bi];
        const OctreeNode& tl = nodes[b.node];
        const double* kept =
            b.near_offset == TreePlan::kNotCached ? nullptr : plan.near_values.data() + b.near_offset;
        auto far = make_far();
        std::array<double, TreePlan::kTargetBlock> X, Y, Z;
        for (std::uint32_t e = b.entry_begin; e < b.entry_end; ++e) {
            const TreePlan::Entry& en = plan.entries[e];
            if (en.near) {
                add_near_entry(plan, nodes, b, en, kept, x, y, value);
                continue;
            }
            const std::uint8_t* local = plan.target_lists.data() + en.targets;
            for (std::size_t c = 0; c < en.count; ++c) {
                const Vec3& xt = centroids[tl.panels[b.first + local[c]]];
                X[c] = xt[0];
                Y[c] = xt[1];
                Z[c] = xt[2];
            }
            const double* sums = far(en, en.count, X.data(), Y.data(), Z.data());
            for (std::size_t c = 0; c < en.count; ++c) y[tl.panels[b.first + local[c]]] += sums[c];
        }
    });
}

}  // namespace es
