// Search energy of a conformation and its gradient over position, orientation and torsions.
#include <algorithm>
#include <cmath>
#include <stdexcept>

#include "vina/vina.hpp"

namespace vina {

namespace {

Vec3 cross(const Vec3& a, const Vec3& b) {
    return {a[1] * b[2] - a[2] * b[1], a[2] * b[0] - a[0] * b[2], a[0] * b[1] - a[1] * b[0]};
}

}  // namespace

EvalContext make_context(const TorsionTree& tree, const Molecule& ligand, const Precalculate& p, double v,
                         InterSource source) {
    EvalContext ctx;
    ctx.tree = &tree;
    ctx.scratch = ligand;
    ctx.pairs = build_intra_pairs(ligand);
    ctx.pre = &p;
    ctx.v = v;
    ctx.source = source;
    ctx.lig_inter_xs.resize(ligand.size());
    for (std::size_t a = 0; a < ligand.size(); ++a) ctx.lig_inter_xs[a] = xs_inter_class(ligand.xs_types[a]);
    return ctx;
}

ConfGradient energy_and_gradient(EvalContext& ctx, const Conformation& conf) {
    const TorsionTree& tree = *ctx.tree;
    const Precalculate& pre = *ctx.pre;
    Molecule& lig = ctx.scratch;
    conf_to_coords(tree, conf, ctx.cc);
    const std::vector<Vec3>& x = ctx.cc.coords;
    std::copy(x.begin(), x.end(), lig.coords.begin());
    const std::size_t n = x.size();
    std::vector<Vec3>& force = ctx.forces;
    force.assign(n, Vec3{0.0, 0.0, 0.0});

    double intra = 0.0;
    for (const auto& [i, j] : ctx.pairs) {
        const Vec3 d{x[j][0] - x[i][0], x[j][1] - x[i][1], x[j][2] - x[i][2]};
        const double r2 = d[0] * d[0] + d[1] * d[1] + d[2] * d[2];
        if (!(r2 < Precalculate::kCutoffSqr)) continue;
        double e, g;
        smooth_lookup(pre, pair_type_index(lig.xs_types[i], lig.xs_types[j]), r2, e, g);
        const double c = curl_factor(e, ctx.v);
        Vec3 f{g * d[0], g * d[1], g * d[2]};
        if (c != 1.0) {
            e *= c;
            for (double& fk : f) fk *= c * c;
        }
        for (int k = 0; k < 3; ++k) {
            force[i][k] += f[k];
            force[j][k] -= f[k];
        }
        intra += e;
    }

    double inter = 0.0;
    if (ctx.source.grid) {
        for (std::size_t a = 0; a < n; ++a) {
            if (xs_is_dummy(lig.xs_types[a])) continue;
            double e = 0.0;
            Vec3 g{0.0, 0.0, 0.0};
            if (!ctx.source.grid->evaluate(ctx.lig_inter_xs[a], x[a], ctx.v, e, g)) continue;
            for (int k = 0; k < 3; ++k) force[a][k] -= g[k];
            inter += e;
        }
    } else if (ctx.source.receptor) {
        const ReceptorAtoms& rec = *ctx.source.receptor;
        Vec3 lo = n ? x[0] : Vec3{0, 0, 0}, hi = lo;
        for (const Vec3& c : x)
            for (int k = 0; k < 3; ++k) {
                lo[k] = std::min(lo[k], c[k]);
                hi[k] = std::max(hi[k], c[k]);
            }
        // A run far from the ligand's box is far from each of its atoms; NaN coordinates keep
        // every run.
        const bool finite_box = std::isfinite(lo[0] + lo[1] + lo[2] + hi[0] + hi[1] + hi[2]);
        if (finite_box) rec.chunks_near_box(lo, hi, ctx.near_chunks);
        const std::vector<std::uint32_t>* chunks = finite_box ? &ctx.near_chunks : nullptr;
        for (std::size_t a = 0; a < n; ++a) {
            if (xs_is_dummy(lig.xs_types[a])) continue;
            const std::uint8_t ca = ctx.lig_inter_xs[a];
            std::size_t row[kXsTypeCount];
            for (int t = 0; t < kXsTypeCount; ++t) row[t] = pair_type_index(ca, static_cast<std::uint8_t>(t));
            double s = 0.0, gx = 0.0, gy = 0.0, gz = 0.0;
            const double ax = x[a][0], ay = x[a][1], az = x[a][2];
            rec.for_each_near(x[a], chunks, [&](std::size_t b) {
                const double dx = ax - rec.x[b], dy = ay - rec.y[b], dz = az - rec.z[b];
                const double r2 = dx * dx + dy * dy + dz * dz;
                if (!(r2 < Precalculate::kCutoffSqr)) return;
                double e, g;
                smooth_lookup(pre, row[rec.xs[b]], r2, e, g);
                s += e;
                gx += g * dx;
                gy += g * dy;
                gz += g * dz;
            });
            const double c = curl_factor(s, ctx.v);
            if (c != 1.0) {
                s *= c;
                gx *= c * c;
                gy *= c * c;
                gz *= c * c;
            }
            force[a][0] -= gx;
            force[a][1] -= gy;
            force[a][2] -= gz;
            inter += s;
        }
    }
    double energy = intra + inter;
    if (ctx.source.box) {
        const BoxRestraint& box = *ctx.source.box;
        for (std::size_t a = 0; a < n; ++a)
            for (int k = 0; k < 3; ++k) {
                const double c = x[a][k];
                if (c < box.lo[k]) {
                    energy += box.slope * (box.lo[k] - c);
                    force[a][k] += box.slope;
                } else if (c > box.hi[k]) {
                    energy += box.slope * (c - box.hi[k]);
                    force[a][k] -= box.slope;
                }
            }
    }

    if (force.size() != tree.atom_fragment.size()) throw std::logic_error("force length");
    const std::size_t nf = tree.n_fragments();
    std::vector<Vec3>& F = ctx.frag_force;
    std::vector<Vec3>& T = ctx.frag_torque;
    F.assign(nf, Vec3{0.0, 0.0, 0.0});
    T.assign(nf, Vec3{0.0, 0.0, 0.0});
    for (std::size_t a = 0; a < n; ++a) {
        const std::uint32_t f = tree.atom_fragment[a];
        const Vec3& o = ctx.cc.frames[f].origin;
        const Vec3 arm{x[a][0] - o[0], x[a][1] - o[1], x[a][2] - o[2]};
        const Vec3 t = cross(arm, force[a]);
        for (int k = 0; k < 3; ++k) {
            F[f][k] += force[a][k];
            T[f][k] += t[k];
        }
    }
    ConfGradient g;
    g.energy = energy;
    g.torsions.assign(nf > 0 ? nf - 1 : 0, 0.0);
    for (std::size_t i = nf; i-- > 1;) {
        const Vec3& axis = ctx.cc.world_axes[i];
        g.torsions[i - 1] = -(T[i][0] * axis[0] + T[i][1] * axis[1] + T[i][2] * axis[2]);
        if (!tree.fragment_parent[i]) throw std::logic_error("non-root has parent");
        const std::uint32_t p = *tree.fragment_parent[i];
        const Vec3& oi = ctx.cc.frames[i].origin;
        const Vec3& op = ctx.cc.frames[p].origin;
        const Vec3 t = cross(Vec3{oi[0] - op[0], oi[1] - op[1], oi[2] - op[2]}, F[i]);
        for (int k = 0; k < 3; ++k) {
            F[p][k] += F[i][k];
            T[p][k] += T[i][k] + t[k];
        }
    }
    if (nf > 0)
        for (int k = 0; k < 3; ++k) {
            g.position[k] = -F[0][k];
            g.orientation[k] = -T[0][k];
        }
    return g;
}

}  // namespace vina
