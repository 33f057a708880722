// BFGS over a conformation's degrees of freedom, and the local_only pipeline.
#include <cmath>

#include "vina/vina.hpp"

namespace vina {

namespace {

constexpr double kEps = 2.220446049250313e-16;

std::vector<double> flatten(const ConfGradient& g) {
    std::vector<double> v(6 + g.torsions.size());
    for (int k = 0; k < 3; ++k) {
        v[k] = g.position[k];
        v[3 + k] = g.orientation[k];
    }
    for (std::size_t t = 0; t < g.torsions.size(); ++t) v[6 + t] = g.torsions[t];
    return v;
}

double dot(const std::vector<double>& a, const std::vector<double>& b) {
    double s = 0.0;
    for (std::size_t i = 0; i < a.size(); ++i) s += a[i] * b[i];
    return s;
}

// Symmetric matrix kept as its upper triangle.
struct SymMatrix {
    std::size_t n;
    std::vector<double> v;
    explicit SymMatrix(std::size_t n_) : n(n_), v(n_ * (n_ + 1) / 2, 0.0) {
        for (std::size_t i = 0; i < n; ++i) at(i, i) = 1.0;
    }
    double& at(std::size_t i, std::size_t j) {
        if (i > j) std::swap(i, j);
        return v[i + j * (j + 1) / 2];
    }
    double get(std::size_t i, std::size_t j) const {
        if (i > j) std::swap(i, j);
        return v[i + j * (j + 1) / 2];
    }
    std::vector<double> mul(const std::vector<double>& x) const {
        std::vector<double> r(n, 0.0);
        for (std::size_t i = 0; i < n; ++i)
            for (std::size_t j = 0; j < n; ++j) r[i] += get(i, j) * x[j];
        return r;
    }
};

}  // namespace

BfgsResult bfgs_minimize(EvalContext& ctx, const Conformation& start, std::uint64_t max_steps) {
    BfgsResult out;
    Conformation x = start;
    ConfGradient g0 = energy_and_gradient(ctx, x);
    double f0 = g0.energy;
    std::vector<double> g = flatten(g0);
    const double f_orig = f0;
    out.n_evals = 1;
    const std::size_t n = g.size();
    SymMatrix h(n);
    bool limit = true;
    for (std::uint64_t step = 0; step < max_steps; ++step) {
        std::vector<double> p = h.mul(g);
        for (double& pi : p) pi = -pi;
        const double pg = dot(p, g);

        double alpha = 1.0, f1 = 0.0;
        Conformation x_new;
        std::vector<double> g_new;
        for (int trial = 0; trial < 10; ++trial) {
            x_new = x;
            conf_step(x_new, p, alpha);
            ConfGradient gn = energy_and_gradient(ctx, x_new);
            ++out.n_evals;
            f1 = gn.energy;
            g_new = flatten(gn);
            if (f1 - f0 < 1e-4 * alpha * pg) break;
            if (trial < 9) alpha *= 0.5;
        }
        std::vector<double> y(n);
        for (std::size_t i = 0; i < n; ++i) y[i] = g_new[i] - g[i];
        x = std::move(x_new);
        f0 = f1;
        const double norm = std::sqrt(dot(g_new, g_new));
        if (std::isnan(norm)) {
            // A broken gradient is no evidence of a minimum.
            out.converged = false;
            out.n_steps = step + 1;
            limit = false;
            break;
        }
        if (!(norm >= 1e-5)) {
            out.converged = true;
            out.n_steps = step + 1;
            limit = false;
            break;
        }
        const double yp = dot(y, p);
        if (step == 0) {
            const double yy = dot(y, y);
            if (std::fabs(yy) > kEps) {
                const double d = alpha * yp / yy;
                h = SymMatrix(n);
                for (std::size_t i = 0; i < n; ++i) h.at(i, i) = d;
            }
        }
        if (!(alpha * yp < kEps)) {
            const double r = 1.0 / (alpha * yp);
            std::vector<double> m = h.mul(y);
            for (double& mi : m) mi = -mi;
            const double yhy = -dot(y, m);
            const double c2 = alpha * alpha * (r * r * yhy + r);
            for (std::size_t i = 0; i < n; ++i)
                for (std::size_t j = i; j < n; ++j)
                    h.at(i, j) += alpha * r * (m[i] * p[j] + m[j] * p[i]) + c2 * p[i] * p[j];
        }
        g = std::move(g_new);
    }
    if (limit) {
        out.converged = false;
        out.n_steps = max_steps;
    }
    out.initial_energy = f_orig;
    if (!(f0 <= f_orig)) {
        out.conf = start;
        out.final_energy = f_orig;
    } else {
        out.conf = std::move(x);
        out.final_energy = f0;
    }
    return out;
}

Parsed<LocalOnlyResult> local_only_pipeline(const ReceptorAtoms& rec_atoms, const Molecule& ligand, const PdbqtStructure& s,
                                            const Precalculate& p, const LocalOnlyOptions& opt) {
    Parsed<TorsionTree> built = build_torsion_tree(ligand, s);
    if (auto* e = std::get_if<PdbqtError>(&built)) return std::move(*e);
    const TorsionTree& tree = std::get<TorsionTree>(built);
    InterSource source;
    source.receptor = &rec_atoms;
    EvalContext ctx = make_context(tree, ligand, p, opt.v_curl, source);
    const Conformation start = input_conformation(tree);
    LocalOnlyResult r;
    r.bfgs = bfgs_minimize(ctx, start, opt.max_steps.value_or(default_bfgs_steps(ligand.size())));
    r.coords = conf_to_coords(tree, r.bfgs.conf).coords;
    std::copy(r.coords.begin(), r.coords.end(), ctx.scratch.coords.begin());
    r.components = score_pose(rec_atoms, ctx.scratch, ctx.pairs, s.branches, p, opt.v_curl);
    return r;
}

}  // namespace vina
