// Velocity-Verlet dynamics with a Berendsen thermostat and SHAKE/RATTLE X-H constraints.
#include "core/forcefield/md.hpp"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <numbers>
#include <stdexcept>
#include <utility>

#include "diagnostics/cancel.hpp"
#include "forcefield/energy_impl.hpp"

namespace core::ff {

namespace {

// Fixed-seed 64-bit LCG: every run starts from the same velocities.
class VelocityLcg {
public:
    // Returns the high 32 bits of the new state divided by 2^32 - 1, so a result can be exactly 0
    // or exactly 1. This is why the Box-Muller step in run_md clamps u1 to 1e-10 before taking its
    // log.
    double next() {
        state_ = state_ * 6364136223846793005ULL + 1442695040888963407ULL;
        return static_cast<double>(state_ >> 32) / 4294967295.0;
    }

private:
    // Every VelocityLcg starts from the same seed. The initial velocities of run_md therefore
    // depend only on the atom masses, the temperature and the order in which the generator is
    // drawn from.
    std::uint64_t state_ = 42;
};

// Returns false at the first row that has a NaN or infinite component. An empty vector gives true.
bool finite_rows(const std::vector<Vec3>& v) {
    for (const Vec3& r : v)
        if (!std::isfinite(r[0]) || !std::isfinite(r[1]) || !std::isfinite(r[2])) return false;
    return true;
}

// Sums 1/2 m v^2 over the atoms and divides by kMdUnit, the same factor that run_md folds into w =
// kMdUnit / mass to turn force into acceleration. m must have at least as many entries as v.
double kinetic_energy(const std::vector<Vec3>& v, const std::vector<double>& m) {
    double ke = 0;
    for (std::size_t i = 0; i < v.size(); ++i)
        ke += 0.5 * m[i] * (v[i][0] * v[i][0] + v[i][1] * v[i][1] + v[i][2] * v[i][2]);
    return ke / kMdUnit;
}

// Positions after the drift, pulled back onto the constraint lengths along the old bonds.
void shake_positions(std::vector<Vec3>& x, const std::vector<Vec3>& x_old,
                     const std::vector<double>& inv_m, const std::vector<MdConstraint>& cs) {
    // Runs Gauss-Seidel sweeps: each constraint is corrected using positions already moved by
    // earlier constraints in the same sweep. The loop stops after a sweep whose worst error is
    // below 1e-6. If 1000 sweeps pass without that, it returns with the positions as they stand.
    for (int sweep = 0; sweep < 1000; ++sweep) {
        double worst = 0;
        for (const MdConstraint& c : cs) {
            const Vec3 r{x[c.i][0] - x[c.j][0], x[c.i][1] - x[c.j][1], x[c.i][2] - x[c.j][2]};
            const double r2 = r[0] * r[0] + r[1] * r[1] + r[2] * r[2];
            // Gives the relative error of the squared length. For example, d2 = 1.0 and r2 =
            // 1.000002 give rel = 2e-6, which is at least 1e-6, so that constraint is corrected.
            // The negated test below also skips a NaN rel.
            const double rel = std::abs(c.d2 - r2) / c.d2;
            worst = std::max(worst, rel);
            if (!(rel >= 1e-6)) continue;
            const Vec3 ro{x_old[c.i][0] - x_old[c.j][0], x_old[c.i][1] - x_old[c.j][1],
                          x_old[c.i][2] - x_old[c.j][2]};
            const double p = r[0] * ro[0] + r[1] * ro[1] + r[2] * ro[2];
            // p projects the new bond vector onto the old one. When the bond has turned nearly 90
            // degrees during the drift, p is close to 0 and g would blow up, so the constraint is
            // left alone for this sweep.
            if (!(std::abs(p) >= c.d2 * 1e-10)) continue;
            // To first order, moving i by g*ro*inv_m[i] and j by the opposite amount changes r2 by
            // 2 g (inv_m[i] + inv_m[j]) p; g sets that change equal to d2 - r2. For example, d2 =
            // 1, r2 = 0.98, p = 0.99 and inv_m = 1/1.008 and 1/12.011 (sum 1.0753) give g of about
            // 0.0094.
            const double g = (c.d2 - r2) / (2.0 * (inv_m[c.i] + inv_m[c.j]) * p);
            for (int k = 0; k < 3; ++k) {
                x[c.i][k] += g * ro[k] * inv_m[c.i];
                x[c.j][k] -= g * ro[k] * inv_m[c.j];
            }
        }
        if (!(worst >= 1e-6)) return;
    }
}

}  // namespace

// Returns the first failed check as a message, or nullopt. thermostat_tau only has to be finite:
// run_md applies the thermostat only when tau > 0, so zero or a negative tau turns it off.
std::optional<std::string> md_options_error(const MdOptions& o) {
    if (!std::isfinite(o.dt) || o.dt <= 0) return "dt must be a finite number > 0";
    if (!std::isfinite(o.temperature) || o.temperature < 0)
        return "temperature must be a finite number >= 0";
    if (!std::isfinite(o.thermostat_tau)) return "thermostat_tau must be a finite number";
    return std::nullopt;
}

// The lookup ignores case, so "Cl", "cl" and "CL" all match 35.453. D takes the same mass as H.
// Any element not in the table, the empty string included, gets 12.0.
double md_atom_mass(std::string_view element) {
    std::string e;
    for (char c : element) e += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    struct Entry {
        const char* symbol;
        double mass;
    };
    static constexpr Entry kMasses[] = {
        {"H", 1.008},    {"D", 1.008},    {"C", 12.011},   {"N", 14.007},  {"O", 15.999},
        {"F", 18.998},   {"P", 30.974},   {"S", 32.065},   {"I", 126.9},   {"SE", 78.96},
        {"MG", 24.305},  {"CL", 35.453},  {"CA", 40.078},  {"MN", 54.938}, {"FE", 55.845},
        {"NI", 58.693},  {"CO", 58.933},  {"CU", 63.546},  {"ZN", 65.38},  {"BR", 79.904}};
    for (const Entry& m : kMasses)
        if (e == m.symbol) return m.mass;
    return 12.0;
}

// Produces one constraint for each bond that joins exactly one hydrogen to a non-hydrogen. H-H and
// heavy-heavy bonds are skipped, and so is a bond that lookup_bond finds no parameters for. d2
// holds r0 squared because SHAKE and RATTLE compare against squared lengths.
std::vector<MdConstraint> md_constraints(const Topology& top, const ForceFieldParams& params) {
    std::vector<MdConstraint> out;
    for (const IndexPair& b : top.bonds) {
        const TopologyAtom& a = top.atoms[b.first];
        const TopologyAtom& c = top.atoms[b.second];
        if (a.is_hydrogen == c.is_hydrogen) continue;
        if (const BondParams* p = lookup_bond(params.bonds, a.atom_type, c.atom_type))
            out.push_back({b.first, b.second, p->r0 * p->r0});
    }
    return out;
}

// Removes the relative velocity along each constrained bond, for up to 100 sweeps. The loop stops
// once every |r . (v_i - v_j)| / d is below 1e-6. w is kMdUnit / mass, so w / kMdUnit recovers 1 /
// mass.
void rattle_velocities(std::vector<Vec3>& v, const std::vector<Vec3>& x,
                       const std::vector<double>& w, const std::vector<MdConstraint>& cs) {
    for (int sweep = 0; sweep < 100; ++sweep) {
        double worst = 0;
        for (const MdConstraint& c : cs) {
            const Vec3 r{x[c.i][0] - x[c.j][0], x[c.i][1] - x[c.j][1], x[c.i][2] - x[c.j][2]};
            const double q = r[0] * (v[c.i][0] - v[c.j][0]) + r[1] * (v[c.i][1] - v[c.j][1]) +
                             r[2] * (v[c.i][2] - v[c.j][2]);
            const double err = std::abs(q) / std::sqrt(c.d2);
            worst = std::max(worst, err);
            if (!(err >= 1e-6)) continue;
            const double inv_i = w[c.i] / kMdUnit, inv_j = w[c.j] / kMdUnit;
            // Uses d2 in place of |r|^2 because the positions already satisfy the constraint. The
            // update then changes q by k (inv_i + inv_j) d2, which is -q, so the relative velocity
            // along r becomes 0.
            const double k = -q / (c.d2 * (inv_i + inv_j));
            for (int a = 0; a < 3; ++a) {
                v[c.i][a] += k * r[a] * inv_i;
                v[c.j][a] -= k * r[a] * inv_j;
            }
        }
        if (!(worst >= 1e-6)) return;
    }
}

// Throws invalid_argument on bad options. Forces are evaluated before the first step because each
// velocity-Verlet drift needs the forces at the current positions.
MdResult run_md(const Topology& top, const ForceFieldParams& params, const MdOptions& options,
                const std::vector<MdConstraint>& constraints, std::size_t list_threshold) {
    if (auto err = md_options_error(options)) throw std::invalid_argument(*err);
    const std::size_t n = top.atoms.size();
    const double dt = options.dt;
    // A snapshot_freq of 0 is treated as 1, so every step is recorded.
    const std::uint64_t every = std::max<std::uint64_t>(options.snapshot_freq, 1);
    const bool constrained = !constraints.empty();

    MdResult out;
    std::vector<Vec3>& x = out.positions;
    std::vector<Vec3>& v = out.velocities;
    x = topology_positions(top);
    // w turns force into acceleration. inv_m feeds only SHAKE, where the mass factor cancels
    // between g and the update, so plain 1/mass is enough there.
    std::vector<double> mass(n), w(n), inv_m(n);
    for (std::size_t i = 0; i < n; ++i) {
        mass[i] = md_atom_mass(top.atoms[i].element);
        w[i] = kMdUnit / mass[i];
        inv_m[i] = 1.0 / mass[i];
    }

    VelocityLcg lcg;
    v.assign(n, Vec3{0, 0, 0});
    // Box-Muller, using only the cosine branch: each component draws two uniforms and gets a
    // Gaussian with sigma^2 = kB T kMdUnit / m. At temperature 0, sigma is 0 and all velocities
    // start at zero.
    for (std::size_t i = 0; i < n; ++i) {
        const double sigma = std::sqrt(options.temperature * kBoltzmann / mass[i] * kMdUnit);
        for (int k = 0; k < 3; ++k) {
            const double u1 = lcg.next(), u2 = lcg.next();
            v[i][k] = std::sqrt(-2.0 * std::log(std::max(u1, 1e-10))) *
                      std::cos(2.0 * std::numbers::pi * u2) * sigma;
        }
    }
    // Subtracts the centre-of-mass velocity so that total momentum is zero; this is why dof below
    // subtracts 3. The block is skipped for n = 0 so that m_total is never 0 as a divisor.
    if (n > 0) {
        Vec3 p{0, 0, 0};
        double m_total = 0;
        for (std::size_t i = 0; i < n; ++i) {
            for (int k = 0; k < 3; ++k) p[k] += mass[i] * v[i][k];
            m_total += mass[i];
        }
        for (Vec3& vi : v)
            for (int k = 0; k < 3; ++k) vi[k] -= p[k] / m_total;
    }

    const Prepared prep = prepare_amber96(top, params);
    NeighborListState state = neighbor_list_setup_amber96(x, top, params, list_threshold);
    EnergyForces ef = amber96_forces(prep, state, x, top, params);
    // Brings the random start velocities onto the constraints before step 1, since SHAKE and
    // RATTLE assume velocities with no component along a constrained bond.
    if (constrained) rattle_velocities(v, x, w, constraints);

    // Constraints remove degrees of freedom; counting them keeps the thermostat honest.
    const double dof = 3.0 * static_cast<double>(n) - 3.0 -
                       (constrained ? static_cast<double>(constraints.size()) : 0.0);
    // T = 2 KE / (dof kB). A single unconstrained atom has dof = 3 - 3 = 0 and reads as
    // temperature 0.
    auto temperature_of = [&](double ke) { return dof > 0 ? 2.0 * ke / (dof * kBoltzmann) : 0.0; };
    // Records the potential energy ef holds at the current positions, so it must run after the
    // force evaluation of its step.
    auto record = [&](std::uint64_t step) {
        const double ke = kinetic_energy(v, mass);
        out.frames.push_back({step, dt * static_cast<double>(step), ke, ef.energy.total,
                              ef.energy.total + ke, temperature_of(ke)});
    };
    // A step too long for the forces blows up within a few steps, and a temperature or step
    // given in the wrong units does at once: such a run is no trajectory, so it stops at the
    // first step that leaves the finite numbers, moves an atom too far or drives one faster
    // than light. `moved` holds the atom's displacement in step `step`, squared and largest.
    std::pair<double, std::size_t> moved{0.0, 0};
    // The checks run in a fixed order: non-finite values, then the displacement limit (compared
    // squared, with no sqrt), then the first atom faster than light. On divergence, out keeps the
    // diverged positions and velocities, and frames end at the last step that was recorded.
    auto diverged = [&](std::uint64_t step) {
        std::optional<MdDivergence> d;
        if (!std::isfinite(ef.energy.total) || !finite_rows(x) || !finite_rows(v)) {
            d = MdDivergence{step, MdDivergence::Kind::NonFinite, 0, 0.0};
        } else if (moved.first > kMdMaxStepDisplacement * kMdMaxStepDisplacement) {
            d = MdDivergence{step, MdDivergence::Kind::Displacement, moved.second, std::sqrt(moved.first)};
        } else {
            for (std::size_t i = 0; i < n && !d; ++i) {
                const double v2 = v[i][0] * v[i][0] + v[i][1] * v[i][1] + v[i][2] * v[i][2];
                if (v2 > kSpeedOfLight * kSpeedOfLight)
                    d = MdDivergence{step, MdDivergence::Kind::Speed, i, std::hypot(v[i][0], v[i][1], v[i][2])};
            }
        }
        if (!d) return false;
        out.diverged = d;
        out.energy = ef.energy;
        return true;
    };
    // Keeps the largest squared displacement and its atom. Because the test is strict, a tie keeps
    // the earlier atom.
    auto track = [&](std::size_t i, const Vec3& d) {
        const double d2 = d[0] * d[0] + d[1] * d[1] + d[2] * d[2];
        if (d2 > moved.first) moved = {d2, i};
    };
    // Step 0 is checked before recording, so a non-finite starting energy returns without any
    // frame.
    if (diverged(0)) return out;
    record(0);

    std::vector<Vec3> x_old;
    for (std::uint64_t s = 1; s <= options.n_steps; ++s) {
        diagnostics::poll_cancel();
        moved = {0.0, 0};
        // SHAKE needs the positions from before the drift, both as bond directions and to rebuild
        // the velocities; that copy is only made with constraints.
        if (constrained) x_old = x;
        for (std::size_t i = 0; i < n; ++i) {
            Vec3 d;
            for (int k = 0; k < 3; ++k) {
                d[k] = v[i][k] * dt + 0.5 * dt * dt * ef.forces[i][k] * w[i];
                x[i][k] += d[k];
            }
            // Without constraints, the drift is the whole move of the step. With constraints, the
            // move is tracked after SHAKE has changed it.
            if (!constrained) track(i, d);
        }
        if (constrained) {
            shake_positions(x, x_old, inv_m, constraints);
            for (std::size_t i = 0; i < n; ++i) {
                Vec3 d;
                for (int k = 0; k < 3; ++k) {
                    d[k] = x[i][k] - x_old[i][k];
                    // The drift already contains dt * (v + dt/2 * a), so (x - x_old) / dt is the
                    // half-kicked velocity plus the SHAKE correction over dt. That is why the
                    // constrained branch has no separate first half-kick.
                    v[i][k] = d[k] / dt;
                }
                track(i, d);
            }
        } else {
            for (std::size_t i = 0; i < n; ++i)
                for (int k = 0; k < 3; ++k) v[i][k] += 0.5 * dt * ef.forces[i][k] * w[i];
        }
        // The list must follow the moved positions before the new forces are evaluated, which the
        // second half-kick uses.
        refresh_neighbor_list(state, x, top);
        ef = amber96_forces(prep, state, x, top, params);
        for (std::size_t i = 0; i < n; ++i)
            for (int k = 0; k < 3; ++k) v[i][k] += 0.5 * dt * ef.forces[i][k] * w[i];
        if (constrained) rattle_velocities(v, x, w, constraints);
        // Berendsen scaling: lambda^2 = 1 + (dt / tau)(T0 / T - 1), clamped at 0. For example, dt
        // = 0.002, tau = 0.1, T0 = 300 and T = 330 give lambda^2 = 0.99818 and lambda about
        // 0.99909. Uniform scaling keeps r . dv = 0 on the constraints. When T is at most 1e-6,
        // the scaling is skipped instead of dividing by T.
        if (options.thermostat_tau > 0) {
            const double t = temperature_of(kinetic_energy(v, mass));
            if (dof > 0 && t > 1e-6) {
                const double lambda2 =
                    std::max(0.0, 1.0 + (dt / options.thermostat_tau) *
                                            (options.temperature / t - 1.0));
                const double lambda = std::sqrt(lambda2);
                for (Vec3& vi : v)
                    for (double& c : vi) c *= lambda;
            }
        }
        if (diverged(s)) return out;
        // The last step is always recorded. For example, n_steps = 10 with a frequency of 4
        // records steps 0, 4, 8 and 10.
        if (s == options.n_steps || s % every == 0) record(s);
    }
    // The potential energy at the final positions.
    out.energy = ef.energy;
    return out;
}

}  // namespace core::ff
