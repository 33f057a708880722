// Steepest descent, conjugate gradient and L-BFGS over either force-field family, sharing one
// Armijo backtracking line search and the same convergence tests.
#include "core/forcefield/minimize.hpp"

#include <algorithm>
#include <cmath>
#include <deque>
#include <optional>

#include "diagnostics/cancel.hpp"
#include "forcefield/energy_impl.hpp"

namespace core::ff {

namespace {

// L-BFGS stores at most this many (s, y) pairs and drops the oldest first.
constexpr std::size_t kHistory = 10;

// An energy evaluation of a run. Over a list the energy-only and the energy-and-forces
// routines give the same energies, so a trial point that is likely to be accepted takes the
// forces along and they serve as the force evaluation there.
struct Evaluation {
    EnergyTerms energy;
    std::optional<std::vector<Vec3>> forces;
};

// The energy routines of one family over terms prepared once per run.
struct Amber96Engine {
    const Topology& top;
    const ForceFieldParams& params;
    // Prepared once, in the constructor, and reused for every evaluation of the run. top and
    // params are held by reference, so they must outlive the engine.
    Prepared p;
    Amber96Engine(const Topology& t, const ForceFieldParams& pr)
        : top(t), params(pr), p(prepare_amber96(t, pr)) {}
    NeighborListState setup(const std::vector<Vec3>& x) const {
        return neighbor_list_setup_amber96(x, top, params);
    }
    Evaluation energy(const std::vector<Vec3>& x, const NeighborListState& s,
                      bool with_forces) const {
        // With a list, the list-based routines are used. The energy-only one returns no forces.
        if (s.list) {
            // Null when the state has no GB list.
            const NeighborList* gb = s.gb_list ? &*s.gb_list : nullptr;
            std::optional<ListGrid> own;
            // own gives scan_grid storage that stays alive until both energy calls below return.
            const ListGrid* grid = scan_grid(p, *s.list, x, own);
            if (!with_forces)
                return {amber96_nbl_energy(p, x, top, params, s.list->pairs, gb, grid),
                        std::nullopt};
            EnergyForces ef = amber96_nbl(p, x, top, params, s.list->pairs, gb, grid);
            return {ef.energy, std::move(ef.forces)};
        }
        if (!with_forces)
            return {amber96_energy(p, x, top, params, kDefaultNblThreshold), std::nullopt};
        EnergyForces ef = amber96_forces(p, s, x, top, params);
        // Above kDefaultNblThreshold atoms, the force path's energy is used as it comes. At or
        // below it, the terms are rebuilt below.
        if (p.n > kDefaultNblThreshold) return {ef.energy, std::move(ef.forces)};
        // amber96_energy's terms with one nonbonded pass: its pair sums are those of the
        // force path; the bonded and GB terms take their energy-only forms.
        EnergyTerms e;
        evaluate_bonded(p, x, e, nullptr);
        e.vdw = ef.energy.vdw;
        e.electrostatic = ef.energy.electrostatic;
        // Without OBC, solvation keeps its default value in e.
        if (p.obc) e.solvation = gb_obc_energy(x, top.atoms, params, gb_obc_constants(params));
        e.sum_total();
        return {e, std::move(ef.forces)};
    }
    EnergyForces forces(const std::vector<Vec3>& x, const NeighborListState& s) const {
        return amber96_forces(p, s, x, top, params);
    }
};

struct Charmm19Engine {
    const Topology& top;
    const Charmm19Params& params;
    Prepared p;
    Charmm19Engine(const Topology& t, const Charmm19Params& pr)
        : top(t), params(pr), p(prepare_charmm19(t, pr)) {}
    NeighborListState setup(const std::vector<Vec3>& x) const {
        return neighbor_list_setup_charmm19(x, top, params);
    }
    Evaluation energy(const std::vector<Vec3>& x, const NeighborListState& s,
                      bool with_forces) const {
        if (s.list) {
            if (!with_forces) return {charmm19_nbl_energy(p, x, s.list->pairs), std::nullopt};
            EnergyForces ef = charmm19_nbl(p, x, s.list->pairs);
            return {ef.energy, std::move(ef.forces)};
        }
        // Without a list, no forces come back even when with_forces is set. Run::forces then calls
        // charmm19_forces.
        return {charmm19_energy(p, x, top, params, kDefaultNblThreshold), std::nullopt};
    }
    EnergyForces forces(const std::vector<Vec3>& x, const NeighborListState& s) const {
        return charmm19_forces(p, s, x, top, params);
    }
};

// Only bit 0 counts, so a mask byte of 2 means the atom is free.
inline bool is_frozen(const FrozenMask& m, std::size_t i) { return (m[i] & 1) != 0; }
inline double dot3(const Vec3& a, const Vec3& b) { return a[0] * b[0] + a[1] * b[1] + a[2] * b[2]; }

// Sums over free rows only, so frozen atoms add nothing to slopes, curvatures or norms. m must be
// at least as long as a, which Run's constructor ensures for the coordinates.
double dot_free(const std::vector<Vec3>& a, const std::vector<Vec3>& b, const FrozenMask& m) {
    double s = 0;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (!is_frozen(m, i)) s += dot3(a[i], b[i]);
    return s;
}

// Largest per-atom length over the free rows. It is 0 when every atom is frozen or there are no
// atoms. It serves both as the gradient test and as the scale of the first line-search step.
double max_norm_free(const std::vector<Vec3>& v, const FrozenMask& m) {
    double g = 0;
    for (std::size_t i = 0; i < v.size(); ++i)
        if (!is_frozen(m, i)) g = std::max(g, std::sqrt(dot3(v[i], v[i])));
    return g;
}

bool all_finite(const std::vector<Vec3>& v) {
    for (const Vec3& r : v)
        if (!std::isfinite(r[0]) || !std::isfinite(r[1]) || !std::isfinite(r[2])) return false;
    return true;
}

// On failure, step is 0, energy is e0, coordinates is a copy of x, and at is empty.
struct LineSearchResult {
    double step = 0;
    double energy = 0;
    std::vector<Vec3> coordinates;
    Evaluation at;  // the accepted trial's evaluation (step != 0)
    bool first = false;  // the first trial was accepted
};

template <class Engine>
LineSearchResult armijo_line_search(const Engine& eng, const std::vector<Vec3>& x,
                                    const std::vector<Vec3>& d, const FrozenMask& frozen,
                                    double slope, double e0, NeighborListState& state,
                                    bool forces_first) {
    // The first step caps the largest free-atom move at 0.8 and alpha itself at 1. For example, h
    // = 4 gives alpha = 0.2 (a move of 0.8), and h = 0.5 gives alpha = 1 (a move of 0.5). The last
    // of the 20 halvings tries alpha0 / 2^19.
    const double h = max_norm_free(d, frozen);
    double alpha = h > 1e-12 ? std::min(0.8 / h, 1.0) : 1.0;
    std::vector<Vec3> xt = x;
    for (int t = 0; t < 20; ++t) {
        for (std::size_t i = 0; i < x.size(); ++i)
            if (!is_frozen(frozen, i))
                for (int k = 0; k < 3; ++k) xt[i][k] = x[i][k] + alpha * d[i][k];
        // Each trial point refreshes the shared list. After a failure the list fits the last
        // trial, not x, which is why Run::finish refreshes again.
        refresh_neighbor_list(state, xt, eng.top);
        // Forces are requested only for the first trial, and only when forces_first is set.
        Evaluation ev = eng.energy(xt, state, forces_first && t == 0);
        const double et = ev.energy.total;
        // A trial that leaves the finite numbers is no descent, however low its energy reads.
        if (et <= e0 + 1e-4 * alpha * slope && std::isfinite(et) && all_finite(xt))
            return {alpha, et, std::move(xt), std::move(ev), t == 0};
        alpha /= 2.0;
    }
    return {0.0, e0, x, {}, false};
}

// State shared by the three methods: the current point, the energies and the stall counter.
template <class Engine>
struct Run {
    const Engine& eng;
    const FrozenMask& frozen;
    // The step limit; 0 ends the run in start() as NotRun.
    std::uint64_t max_steps;
    // A free atom's force (or gradient) length below this ends the run as converged.
    double tol;
    std::vector<Vec3> x;
    NeighborListState state;
    MinimizeResult result;
    // Energy at x. e_prev is empty until the first advance, and the stall test uses both.
    double e = 0;
    std::optional<double> e_prev;
    // Counts consecutive iterations whose relative energy change was below 1e-6.
    int stall = 0;
    // Iterations completed so far.
    std::uint64_t k = 0;
    // The last evaluation at x under the current list, while no trial has refreshed the list
    // since: the refresh after an accepted trial point changes nothing, so the force
    // evaluation there and the final energy would repeat it.
    std::optional<Evaluation> here;
    bool first_accepted = true;  // by the last line search

    Run(const Engine& en, const std::vector<Vec3>& coords, const FrozenMask& fr,
        std::uint64_t steps, double tolerance)
        : eng(en), frozen(fr), max_steps(steps), tol(tolerance), x(coords) {
        // Every helper indexes the mask by atom, so a length mismatch is rejected here.
        if (fr.size() != coords.size())
            throw std::logic_error("frozen mask length differs from the atom count");
    }

    // Start checks; true when the run ends before its first iteration.
    bool start() {
        // Energy and forces are evaluated at the start, so the first forces() call reuses them.
        state = eng.setup(x);
        here = eng.energy(x, state, true);
        const EnergyTerms e0 = here->energy;
        result.initial_energy = e0.total;
        result.final_energy = e0;
        e = e0.total;
        std::optional<MinimizeStatus> early;
        // Checked in this order: non-finite energy, then max_steps == 0, then all atoms frozen.
        // The last check also holds for an empty mask, so zero atoms give NotRun. steps stays at
        // its default.
        if (!std::isfinite(e0.total)) early = MinimizeStatus::NumericalFailure;
        else if (max_steps == 0) early = MinimizeStatus::NotRun;
        else if (std::all_of(frozen.begin(), frozen.end(), [](std::uint8_t b) { return b & 1; }))
            early = MinimizeStatus::NotRun;
        if (!early) return false;
        result.status = *early;
        result.coordinates = x;
        return true;
    }

    // Gradient and stall tests at the start of an iteration; true when the run ends.
    bool tests(double g) {
        // Cancellation is polled once per iteration.
        diagnostics::poll_cancel();
        if (g < tol) return end(MinimizeStatus::ConvergedGradient);
        if (e_prev) {
            // The denominator is at least 1, so energies near 0 are compared by absolute change.
            // For example, e = -5000 and e_prev = -5000.003 give r = 6e-7.
            const double r = std::abs(*e_prev - e) / std::max(std::abs(e), 1.0);
            if (r < 1e-6) {
                // The fifth consecutive small change ends the run, since stall goes 1, 2, 3, 4
                // over the first four. It counts as ConvergedEnergy when the gradient is within 10
                // * tol, otherwise as LineSearchFailed.
                if (stall >= 4)
                    return end(g < 10.0 * tol ? MinimizeStatus::ConvergedEnergy
                                              : MinimizeStatus::LineSearchFailed);
                ++stall;
            } else {
                stall = 0;
            }
        } else {
            stall = 0;
        }
        return false;
    }

    bool end(MinimizeStatus s) {
        result.status = s;
        // Counts the iteration being abandoned.
        result.steps = k + 1;
        return true;
    }

    // After an accepted or reset iteration; true at the step limit.
    bool advance(double new_energy) {
        e_prev = e;
        e = new_energy;
        ++k;
        // On reaching max_steps, steps equals max_steps.
        if (k == max_steps) {
            result.status = MinimizeStatus::MaxSteps;
            result.steps = max_steps;
            return true;
        }
        return false;
    }

    void accept(LineSearchResult& ls) {
        x = std::move(ls.coordinates);
        // Besides refreshing, accept counts accepted steps. That count can be smaller than steps
        // because conjugate gradient restarts advance without moving.
        refresh_neighbor_list(state, x, eng.top);
        here = std::move(ls.at);
        ++result.accepted_steps;
    }

    // Line searches refresh the list at their trial points. A first trial takes the forces
    // along when the last line search accepted its first trial (L-BFGS nearly always does;
    // steepest descent and conjugate gradient mostly backtrack).
    LineSearchResult line_search(const std::vector<Vec3>& d, double slope) {
        // Trial points will refresh the list, so the cached evaluation at x stops matching it.
        here.reset();
        LineSearchResult ls =
            armijo_line_search(eng, x, d, frozen, slope, e, state, first_accepted);
        // The next line search requests forces at its first trial only if this one accepted its
        // first trial.
        first_accepted = ls.first;
        return ls;
    }

    // Energy and forces at x.
    EnergyForces forces() {
        // Cached forces are handed over once and then reset, so a second call recomputes rather
        // than reading a moved-from vector. The energy stays cached for finish.
        if (here && here->forces) {
            EnergyForces ef{here->energy, std::move(*here->forces)};
            here->forces.reset();
            return ef;
        }
        return eng.forces(x, state);
    }

    MinimizeResult finish() {
        // The last line search may have left the list at a rejected trial point.
        refresh_neighbor_list(state, x, eng.top);
        result.final_energy = here ? here->energy : eng.energy(x, state, false).energy;
        result.coordinates = std::move(x);
        // True only for the two converged statuses.
        result.converged = result.status == MinimizeStatus::ConvergedGradient ||
                           result.status == MinimizeStatus::ConvergedEnergy;
        return std::move(result);
    }
};

// The search direction is the force, so the slope is -|F|^2 over the free atoms.
template <class Engine>
MinimizeResult steepest_descent(const Engine& eng, const std::vector<Vec3>& coords,
                                std::uint64_t max_steps, const FrozenMask& frozen, double tol) {
    Run<Engine> run(eng, coords, frozen, max_steps, tol);
    if (run.start()) return std::move(run.result);
    for (;;) {
        EnergyForces ef = run.forces();
        // A non-finite force or energy ends the run as NumericalFailure.
        if (!all_finite(ef.forces) || !std::isfinite(ef.energy.total)) {
            run.end(MinimizeStatus::NumericalFailure);
            break;
        }
        if (run.tests(max_norm_free(ef.forces, frozen))) break;
        const double slope = -dot_free(ef.forces, ef.forces, frozen);
        LineSearchResult ls = run.line_search(ef.forces, slope);
        // A step of 0 means all 20 trials were rejected.
        if (ls.step == 0.0) {
            run.end(MinimizeStatus::LineSearchFailed);
            break;
        }
        run.accept(ls);
        if (run.advance(ls.energy)) break;
    }
    return run.finish();
}

void mask_rows(std::vector<Vec3>& v, const FrozenMask& frozen) {
    for (std::size_t i = 0; i < v.size(); ++i)
        if (is_frozen(frozen, i)) v[i] = {0, 0, 0};
}

// Polak-Ribiere with beta clamped at 0. The direction is reset to the force every 3N iterations.
template <class Engine>
MinimizeResult conjugate_gradient(const Engine& eng, const std::vector<Vec3>& coords,
                                  std::uint64_t max_steps, const FrozenMask& frozen, double tol) {
    Run<Engine> run(eng, coords, frozen, max_steps, tol);
    if (run.start()) return std::move(run.result);
    const std::uint64_t restart = 3 * static_cast<std::uint64_t>(coords.size());
    std::vector<Vec3> f = run.forces().forces;
    std::vector<Vec3> d = f;
    mask_rows(d, frozen);
    // gg is |f|^2 over the free rows and is the denominator of the next beta.
    double gg = dot_free(f, f, frozen);
    for (;;) {
        if (!all_finite(f)) {
            run.end(MinimizeStatus::NumericalFailure);
            break;
        }
        if (run.tests(max_norm_free(f, frozen))) break;
        // Forces point downhill, so a positive d . f means d is a descent direction; -df is passed
        // as the slope.
        const double df = dot_free(d, f, frozen);
        if (df <= 0) {
            // Not a descent direction: restart along the force without moving.
            d = f;
            mask_rows(d, frozen);
            gg = dot_free(f, f, frozen);
            // The restart counts as an iteration with an unchanged energy, so it also adds to the
            // stall count.
            if (run.advance(run.e)) break;
            continue;
        }
        LineSearchResult ls = run.line_search(d, -df);
        if (ls.step == 0.0) {
            run.end(MinimizeStatus::LineSearchFailed);
            break;
        }
        run.accept(ls);
        // Uses the forces from the accepted trial when that trial brought them along.
        std::vector<Vec3> fn = run.forces().forces;
        const double gg_new = dot_free(fn, fn, frozen);
        double beta = 0;
        if (gg > 1e-30) {
            // PR numerator fn . (fn - f). For example, with gg = 4, num = 2 gives beta = 0.5,
            // while num = -1 gives beta = 0 and a plain force step.
            double num = 0;
            for (std::size_t i = 0; i < fn.size(); ++i)
                if (!is_frozen(frozen, i))
                    for (int k = 0; k < 3; ++k) num += fn[i][k] * (fn[i][k] - f[i][k]);
            beta = std::max(0.0, num / gg);
        }
        // k has not been advanced yet here, so the reset falls on k = 0, 3N, 6N and so on. restart
        // is 0 only when there are no atoms.
        if (restart == 0 || run.k % restart == 0) beta = 0;
        for (std::size_t i = 0; i < d.size(); ++i) {
            if (is_frozen(frozen, i)) d[i] = {0, 0, 0};
            else
                for (int k = 0; k < 3; ++k) d[i][k] = fn[i][k] + beta * d[i][k];
        }
        gg = gg_new;
        f = std::move(fn);
        if (run.advance(ls.energy)) break;
    }
    return run.finish();
}

template <class Engine>
MinimizeResult lbfgs(const Engine& eng, const std::vector<Vec3>& coords, std::uint64_t max_steps,
                     const FrozenMask& frozen, double tol) {
    Run<Engine> run(eng, coords, frozen, max_steps, tol);
    if (run.start()) return std::move(run.result);
    // g is the gradient, the negated forces, with frozen rows zero.
    std::vector<Vec3> g = masked_negate(run.forces().forces, frozen);
    std::vector<std::vector<Vec3>> hs, hy;
    std::vector<double> hrho;
    for (;;) {
        if (!all_finite(g)) {
            run.end(MinimizeStatus::NumericalFailure);
            break;
        }
        if (run.tests(max_norm_free(g, frozen))) break;
        const std::vector<Vec3> d = lbfgs_two_loop(g, hs, hy, hrho, frozen);
        // gd must be negative for d to point downhill.
        const double gd = dot_free(g, d, frozen);
        std::optional<double> moved;
        if (gd < 0) {
            LineSearchResult ls = run.line_search(d, gd);
            if (ls.step != 0.0) {
                // s must be built before accept, because accept moves ls.coordinates into run.x.
                std::vector<Vec3> s(run.x.size());
                for (std::size_t i = 0; i < s.size(); ++i)
                    for (int k = 0; k < 3; ++k) s[i][k] = ls.coordinates[i][k] - run.x[i][k];
                run.accept(ls);
                std::vector<Vec3> gn = masked_negate(run.forces().forces, frozen);
                std::vector<Vec3> y(gn.size());
                for (std::size_t i = 0; i < y.size(); ++i)
                    for (int k = 0; k < 3; ++k) y[i][k] = gn[i][k] - g[i][k];
                const double sy = dot_free(s, y, frozen);
                // A pair with s . y of 1e-10 or less is not stored, which keeps rho positive and
                // finite. g is still updated either way.
                if (sy > 1e-10) {
                    if (hs.size() == kHistory) {
                        hs.erase(hs.begin());
                        hy.erase(hy.begin());
                        hrho.erase(hrho.begin());
                    }
                    hs.push_back(std::move(s));
                    hy.push_back(std::move(y));
                    hrho.push_back(1.0 / sy);
                }
                g = std::move(gn);
                moved = ls.energy;
            }
        }
        // Reached when d is not a descent direction or its line search failed. The run then clears
        // the history and takes a steepest-descent step. If that step also fails, the run ends as
        // LineSearchFailed.
        if (!moved) {
            // Fall back to steepest descent with a fresh history.
            hs.clear();
            hy.clear();
            hrho.clear();
            std::vector<Vec3> down(g.size());
            for (std::size_t i = 0; i < g.size(); ++i)
                for (int k = 0; k < 3; ++k) down[i][k] = -g[i][k];
            LineSearchResult ls = run.line_search(down, -dot_free(g, g, frozen));
            if (ls.step == 0.0) {
                run.end(MinimizeStatus::LineSearchFailed);
                break;
            }
            run.accept(ls);
            g = masked_negate(run.forces().forces, frozen);
            moved = ls.energy;
        }
        // Holds an energy on every path that reaches this line.
        if (run.advance(*moved)) break;
    }
    return run.finish();
}

template <class Engine>
MinimizeResult dispatch(const Engine& eng, const std::vector<Vec3>& coords,
                        std::uint64_t max_steps, const FrozenMask& frozen, double tol,
                        MinimizeMethod m) {
    // SteepestDescent, and any value not listed, go to steepest descent.
    switch (m) {
        case MinimizeMethod::ConjugateGradient:
            return conjugate_gradient(eng, coords, max_steps, frozen, tol);
        case MinimizeMethod::Lbfgs:
            return lbfgs(eng, coords, max_steps, frozen, tol);
        case MinimizeMethod::SteepestDescent:
            break;
    }
    return steepest_descent(eng, coords, max_steps, frozen, tol);
}

}  // namespace

std::string_view status_word(MinimizeStatus s) {
    switch (s) {
        case MinimizeStatus::ConvergedGradient: return "converged_gradient";
        case MinimizeStatus::ConvergedEnergy: return "converged_energy";
        case MinimizeStatus::MaxSteps: return "max_steps";
        case MinimizeStatus::LineSearchFailed: return "line_search_failed";
        case MinimizeStatus::NumericalFailure: return "numerical_failure";
        case MinimizeStatus::NotRun: break;
    }
    // Returned for NotRun and for any value not listed.
    return "not_run";
}

// Matching is exact and case-sensitive; any other text gives nullopt.
std::optional<MinimizeMethod> parse_minimize_method(std::string_view t) {
    if (t == "sd" || t == "steepest_descent") return MinimizeMethod::SteepestDescent;
    if (t == "cg" || t == "conjugate_gradient") return MinimizeMethod::ConjugateGradient;
    if (t == "lbfgs" || t == "l-bfgs") return MinimizeMethod::Lbfgs;
    return std::nullopt;
}

MinimizeMethod minimize_method(std::string_view t) {
    // Unknown text silently selects steepest descent.
    return parse_minimize_method(t).value_or(MinimizeMethod::SteepestDescent);
}

std::vector<Vec3> masked_negate(const std::vector<Vec3>& v, const FrozenMask& frozen) {
    // Frozen rows are zero. The mask must be at least as long as v.
    std::vector<Vec3> out(v.size(), Vec3{0, 0, 0});
    for (std::size_t i = 0; i < v.size(); ++i)
        if (!is_frozen(frozen, i)) out[i] = {-v[i][0], -v[i][1], -v[i][2]};
    return out;
}

// Two-loop recursion, with s, y and rho ordered oldest first. It returns -H g, a descent direction
// when the pairs have positive curvature. With no history it returns -g.
std::vector<Vec3> lbfgs_two_loop(const std::vector<Vec3>& g, const std::vector<std::vector<Vec3>>& s,
                                 const std::vector<std::vector<Vec3>>& y,
                                 const std::vector<double>& rho, const FrozenMask& frozen) {
    std::vector<Vec3> q = g;
    const std::size_t m = s.size();
    std::vector<double> a(m);
    auto axpy = [&](double c, const std::vector<Vec3>& v) {
        for (std::size_t i = 0; i < q.size(); ++i)
            if (!is_frozen(frozen, i))
                for (int k = 0; k < 3; ++k) q[i][k] += c * v[i][k];
    };
    // Runs t from m - 1 down to 0 without unsigned wrap-around.
    for (std::size_t t = m; t-- > 0;) {
        a[t] = rho[t] * dot_free(s[t], q, frozen);
        axpy(-a[t], y[t]);
    }
    if (m > 0) {
        // Initial scale s . y / y . y from the newest pair. It is skipped when y . y is 1e-30 or
        // less.
        const double yy = dot_free(y[m - 1], y[m - 1], frozen);
        if (yy > 1e-30) {
            const double scale = dot_free(s[m - 1], y[m - 1], frozen) / yy;
            for (std::size_t i = 0; i < q.size(); ++i)
                if (!is_frozen(frozen, i))
                    for (int k = 0; k < 3; ++k) q[i][k] *= scale;
        }
    }
    for (std::size_t t = 0; t < m; ++t) {
        const double b = rho[t] * dot_free(y[t], q, frozen);
        axpy(a[t] - b, s[t]);
    }
    // Frozen rows are never updated, so they come out as g's rows negated.
    for (Vec3& r : q) r = {-r[0], -r[1], -r[2]};
    return q;
}

FrozenMask heavy_atoms_frozen(const Topology& top) {
    FrozenMask m(top.atoms.size());
    // Only hydrogens stay free.
    for (std::size_t i = 0; i < m.size(); ++i) m[i] = top.atoms[i].is_hydrogen ? 0 : 1;
    return m;
}

// Each of the six definitions below builds a temporary engine, which prepares the terms once, and
// dispatches to one fixed method.
#define CORVANE_MINIMIZER(NAME, ENGINE, PARAMS, METHOD)                                        \
    MinimizeResult NAME(const std::vector<Vec3>& coords, const Topology& top,                 \
                        const PARAMS& params, std::uint64_t max_steps, const FrozenMask& frozen, \
                        double tol) {                                                          \
        return dispatch(ENGINE(top, params), coords, max_steps, frozen, tol, METHOD);          \
    }
CORVANE_MINIMIZER(steepest_descent_amber96, Amber96Engine, ForceFieldParams,
                  MinimizeMethod::SteepestDescent)
CORVANE_MINIMIZER(conjugate_gradient_amber96, Amber96Engine, ForceFieldParams,
                  MinimizeMethod::ConjugateGradient)
CORVANE_MINIMIZER(lbfgs_amber96, Amber96Engine, ForceFieldParams, MinimizeMethod::Lbfgs)
CORVANE_MINIMIZER(steepest_descent_charmm19, Charmm19Engine, Charmm19Params,
                  MinimizeMethod::SteepestDescent)
CORVANE_MINIMIZER(conjugate_gradient_charmm19, Charmm19Engine, Charmm19Params,
                  MinimizeMethod::ConjugateGradient)
CORVANE_MINIMIZER(lbfgs_charmm19, Charmm19Engine, Charmm19Params, MinimizeMethod::Lbfgs)
#undef CORVANE_MINIMIZER

MinimizeResult minimize_amber96(const std::vector<Vec3>& coords, const Topology& top,
                                const ForceFieldParams& params, std::uint64_t max_steps,
                                const FrozenMask& frozen, double tol, std::string_view method) {
    // Same as the fixed-method entry points, except that the method comes from text and unknown
    // text falls back to steepest descent.
    return dispatch(Amber96Engine(top, params), coords, max_steps, frozen, tol,
                    minimize_method(method));
}

MinimizeResult minimize_charmm19(const std::vector<Vec3>& coords, const Topology& top,
                                 const Charmm19Params& params, std::uint64_t max_steps,
                                 const FrozenMask& frozen, double tol, std::string_view method) {
    return dispatch(Charmm19Engine(top, params), coords, max_steps, frozen, tol,
                    minimize_method(method));
}

}  // namespace core::ff
