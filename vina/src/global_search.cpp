// Monte-Carlo docking: independent seeded replicates of mutation, BFGS and Metropolis
// acceptance, merged into ranked, mutually distinct poses.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <stdexcept>

#include "core/threads.hpp"
#include "diagnostics/cancel.hpp"
#include "diagnostics/out_of_memory.hpp"
#include "vina/vina.hpp"

namespace vina {

namespace {

constexpr double kEps = 2.220446049250313e-16;
constexpr double kPi = 3.14159265358979323846;

// xoshiro256** seeded through splitmix64: a small generator whose streams are the same on
// every platform, so a seed means the same poses everywhere.
class Rng {
public:
    explicit Rng(std::uint64_t seed) {
        for (auto& w : s_) {
            seed += 0x9E3779B97F4A7C15ull;
            std::uint64_t z = seed;
            z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
            z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
            w = z ^ (z >> 31);
        }
    }
    std::uint64_t next() {
        const std::uint64_t result = rotl(s_[1] * 5, 7) * 9;
        const std::uint64_t t = s_[1] << 17;
        s_[2] ^= s_[0];
        s_[3] ^= s_[1];
        s_[1] ^= s_[2];
        s_[0] ^= s_[3];
        s_[2] ^= t;
        s_[3] = rotl(s_[3], 45);
        return result;
    }
    // [0, 1)
    double unit() { return static_cast<double>(next() >> 11) * 0x1.0p-53; }
    // [a, b)
    double half_open(double a, double b) { return a + (b - a) * unit(); }
    // [a, b]
    double closed(double a, double b) {
        if (!(a <= b)) throw std::logic_error("cannot sample empty range");
        return a + (b - a) * (static_cast<double>(next() >> 11) / static_cast<double>((1ull << 53) - 1));
    }
    // [0, n), unbiased
    std::uint64_t below(std::uint64_t n) {
        const std::uint64_t limit = std::numeric_limits<std::uint64_t>::max() - std::numeric_limits<std::uint64_t>::max() % n;
        std::uint64_t x;
        do x = next();
        while (x >= limit);
        return x % n;
    }

private:
    static std::uint64_t rotl(std::uint64_t x, int k) { return (x << k) | (x >> (64 - k)); }
    std::uint64_t s_[4];
};

Vec3 random_in_unit_sphere(Rng& rng) {
    for (;;) {
        const double x = rng.half_open(-1, 1), y = rng.half_open(-1, 1), z = rng.half_open(-1, 1);
        if (x * x + y * y + z * z < 1) return {x, y, z};
    }
}

// Total order on f64 (negative NaNs first, positive ones after +inf), for a stable ranking.
std::int64_t total_order_key(double v) {
    std::int64_t bits;
    std::memcpy(&bits, &v, sizeof bits);
    return bits ^ static_cast<std::int64_t>(static_cast<std::uint64_t>(bits >> 63) >> 1);
}

void sort_poses(std::vector<DockPose>& poses) {
    std::stable_sort(poses.begin(), poses.end(), [](const DockPose& a, const DockPose& b) {
        return total_order_key(a.search_energy) < total_order_key(b.search_energy);
    });
}

bool close_to_any(const DockPose& p, const std::vector<DockPose>& kept, double min_rmsd) {
    for (const DockPose& k : kept) {
        const double r = pose_rmsd(p.coords, k.coords);
        if (!(r >= min_rmsd)) return true;  // NaN counts as a duplicate
    }
    return false;
}

struct Shared {
    const Molecule& receptor;
    const ReceptorAtoms& rec_atoms;
    const Molecule& ligand;
    const PdbqtStructure& structure;
    const TorsionTree& tree;
    const PairList& pairs;
    const Precalculate& pre;
    const GridCache* grid;
    Vec3 lo, hi;
    const MonteCarloParams& params;
};

// The grid's interpolation error (a few tenths of a kcal/mol) is enough to reorder close poses,
// so the kept poses are minimised once more against the receptor atoms themselves and ranked by
// that energy; the grid remains the search.
void refine_exactly(const Shared& sh, EvalContext& ctx, std::uint64_t steps, std::vector<DockPose>& poses) {
    ctx.source = InterSource{};
    ctx.source.receptor = &sh.rec_atoms;
    for (DockPose& pose : poses) {
        BfgsResult m = bfgs_minimize(ctx, pose.conf, steps);
        pose.conf = std::move(m.conf);
        pose.coords = conf_to_coords(sh.tree, pose.conf).coords;
        std::copy(pose.coords.begin(), pose.coords.end(), ctx.scratch.coords.begin());
        pose.search_energy = m.final_energy;
        pose.components = score_pose(sh.rec_atoms, ctx.scratch, sh.pairs, sh.structure.branches, sh.pre, sh.params.curl_v);
    }
    sort_poses(poses);
}

std::vector<DockPose> monte_carlo_run(const Shared& sh, std::uint64_t r) {
    const MonteCarloParams& mp = sh.params;
    Rng rng(mp.seed + r * 0x9E3779B97F4A7C15ull);
    InterSource source;
    if (sh.grid) {
        source.grid = sh.grid;
    } else {
        source.receptor = &sh.rec_atoms;
        source.box = BoxRestraint{sh.lo, sh.hi, mp.box_penalty_slope};
    }
    EvalContext ctx;
    ctx.tree = &sh.tree;
    ctx.scratch = sh.ligand;
    ctx.pairs = sh.pairs;
    ctx.pre = &sh.pre;
    ctx.v = mp.curl_v;
    ctx.source = source;
    ctx.lig_inter_xs.resize(sh.ligand.size());
    for (std::size_t a = 0; a < sh.ligand.size(); ++a) ctx.lig_inter_xs[a] = xs_inter_class(sh.ligand.xs_types[a]);
    const std::uint64_t steps = mp.bfgs_max_steps.value_or(default_bfgs_steps(sh.ligand.size()));
    const std::size_t n_tors = sh.tree.n_torsions();

    Conformation current;
    current.torsions.resize(n_tors);
    for (int k = 0; k < 3; ++k) current.position[k] = rng.closed(sh.lo[k], sh.hi[k]);
    const double u1 = rng.unit(), u2 = rng.unit(), u3 = rng.unit();
    current.orientation = quat_normalize({std::sqrt(u1) * std::cos(2 * kPi * u3),
                                          std::sqrt(1 - u1) * std::sin(2 * kPi * u2),
                                          std::sqrt(1 - u1) * std::cos(2 * kPi * u2),
                                          std::sqrt(u1) * std::sin(2 * kPi * u3)});
    for (double& t : current.torsions) t = rng.half_open(-kPi, kPi);

    double e_cur = std::numeric_limits<double>::infinity(), best = e_cur;
    std::vector<DockPose> poses;
    ConfCoords cc;
    for (std::uint64_t step = 0; step < mp.global_steps; ++step) {
        diagnostics::poll_cancel();
        conf_to_coords(sh.tree, current, cc);
        double rg = 0.0;
        for (const Vec3& x : cc.coords)
            for (int k = 0; k < 3; ++k) rg += (x[k] - current.position[k]) * (x[k] - current.position[k]);
        rg = cc.coords.empty() ? 0.0 : std::sqrt(rg / static_cast<double>(cc.coords.size()));

        Conformation cand = current;
        const std::uint64_t which = rng.below(n_tors + 2);
        if (which == 0) {
            const Vec3 d = random_in_unit_sphere(rng);
            for (int k = 0; k < 3; ++k) cand.position[k] += mp.mutation_amplitude * d[k];
        } else if (which == 1) {
            if (rg > kEps) {
                const Vec3 d = random_in_unit_sphere(rng);
                const double s = mp.mutation_amplitude / rg;
                const Vec3 rho{s * d[0], s * d[1], s * d[2]};
                if (std::sqrt(rho[0] * rho[0] + rho[1] * rho[1] + rho[2] * rho[2]) > kEps)
                    cand.orientation = quat_normalize(quat_mul(quat_from_rotation_vector(rho), cand.orientation));
            }
        } else {
            cand.torsions[which - 2] = rng.half_open(-kPi, kPi);
        }
        BfgsResult m = bfgs_minimize(ctx, cand, steps);
        const double e = m.final_energy;
        const bool accept = step == 0 || e < e_cur || rng.unit() < std::exp((e_cur - e) / mp.temperature);
        if (!accept) continue;
        current = std::move(m.conf);
        e_cur = e;
        if (e < best || poses.size() < mp.max_replicate_poses) {
            DockPose pose;
            pose.conf = current;
            pose.coords = conf_to_coords(sh.tree, current).coords;
            pose.search_energy = e;
            // On the grid the kept poses are scored after their refinement.
            if (!sh.grid) {
                std::copy(pose.coords.begin(), pose.coords.end(), ctx.scratch.coords.begin());
                pose.components = score_pose(sh.rec_atoms, ctx.scratch, sh.pairs, sh.structure.branches, sh.pre, mp.curl_v);
            }
            poses.push_back(std::move(pose));
            sort_poses(poses);
            std::vector<DockPose> kept;
            for (DockPose& p : poses) {
                if (kept.size() >= mp.max_replicate_poses) break;
                if (close_to_any(p, kept, mp.min_rmsd)) continue;
                kept.push_back(std::move(p));
            }
            poses = std::move(kept);
            best = std::min(best, e);
        }
    }
    if (sh.grid) refine_exactly(sh, ctx, steps, poses);
    return poses;
}

}  // namespace

double pose_rmsd(const std::vector<Vec3>& a, const std::vector<Vec3>& b) {
    if (a.size() != b.size()) throw std::logic_error("pose atom counts differ");
    double s = 0.0;
    for (std::size_t i = 0; i < a.size(); ++i)
        for (int k = 0; k < 3; ++k) s += (a[i][k] - b[i][k]) * (a[i][k] - b[i][k]);
    return std::sqrt(s / static_cast<double>(a.size()));
}

double replicate_pose_bytes(std::size_t n_atoms, std::size_t n_torsions, const MonteCarloParams& params) {
    const double poses = static_cast<double>(std::min<std::uint64_t>(params.max_replicate_poses, params.global_steps));
    const double pose = static_cast<double>(sizeof(DockPose) + n_atoms * sizeof(Vec3) + n_torsions * sizeof(double));
    return static_cast<double>(params.exhaustiveness) * (sizeof(std::vector<DockPose>) + poses * pose);
}

std::pair<Vec3, Vec3> auto_box(const std::vector<Vec3>& positions, double padding) {
    Vec3 lo{}, hi{};
    bool any[3] = {false, false, false};
    for (const Vec3& p : positions)
        for (int k = 0; k < 3; ++k) {
            if (std::isnan(p[k])) continue;
            if (!any[k] || p[k] < lo[k]) lo[k] = p[k];
            if (!any[k] || p[k] > hi[k]) hi[k] = p[k];
            any[k] = true;
        }
    if (!any[0] || !any[1] || !any[2]) throw std::logic_error("cannot box an empty ligand");
    Vec3 c{}, s{};
    for (int k = 0; k < 3; ++k) {
        c[k] = (lo[k] + hi[k]) / 2;
        s[k] = (hi[k] - lo[k]) + 2 * padding;
    }
    return {c, s};
}

std::vector<DockPose> dock_replicates(const Molecule& receptor, const Molecule& ligand, const PdbqtStructure& s,
                                      const TorsionTree& tree, const Precalculate& p, const Vec3& center,
                                      const Vec3& size, const MonteCarloParams& params) {
    if (params.exhaustiveness == 0 || params.global_steps == 0 || params.n_poses == 0) return {};
    Vec3 lo{}, hi{};
    for (int k = 0; k < 3; ++k) {
        lo[k] = center[k] - size[k] / 2;
        hi[k] = center[k] + size[k] / 2;
    }
    const ReceptorAtoms rec_atoms(receptor);
    const PairList pairs = build_intra_pairs(ligand);
    // One cache for all replicates: it depends only on the box, the receptor and the ligand's
    // classes.
    std::unique_ptr<GridCache> grid;
    if (params.use_grid) grid = std::make_unique<GridCache>(receptor, ligand, lo, hi, p, params.grid_spacing);
    const Shared sh{receptor, rec_atoms, ligand, s, tree, pairs, p, grid.get(), lo, hi, params};

    auto per = diagnostics::allocating(
        "allocating docking replicates",
        diagnostics::bytes_of(params.exhaustiveness, sizeof(std::vector<DockPose>)),
        [&] { return std::vector<std::vector<DockPose>>(params.exhaustiveness); });
    core::parallel_for_index(per.size(), [&](std::size_t r) { per[r] = monte_carlo_run(sh, r); });

    std::vector<DockPose> all;
    for (auto& list : per)
        for (DockPose& d : list) all.push_back(std::move(d));
    sort_poses(all);
    std::vector<DockPose> selected;
    if (all.empty()) return selected;
    const double best = all.front().search_energy;
    for (DockPose& d : all) {
        if (best + params.energy_range < d.search_energy) break;
        if (close_to_any(d, selected, params.min_rmsd)) continue;
        selected.push_back(std::move(d));
        if (selected.size() >= params.n_poses) break;
    }
    return selected;
}

}  // namespace vina
