// Docking with the Vina scoring function: PDBQT texts, the docking molecule, torsion trees,
// scoring tables, the search energy with its gradient, BFGS and Monte-Carlo docking.
#pragma once

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace vina {

using Vec3 = std::array<double, 3>;

// ---------------------------------------------------------------------------------------
// PDBQT text

inline constexpr std::uint8_t kUnknownAdType = 31;

// A text that cannot be read; `message` is the text shown after "PDBQT parse error: ".
struct PdbqtError {
    std::string message;
};

template <class T>
using Parsed = std::variant<T, PdbqtError>;

struct PdbqtAtom {
    std::uint32_t serial = 0;
    Vec3 pos{};
    double charge = 0.0;
    std::uint8_t ad_type = 0;
};

struct PdbqtStructure {
    std::vector<PdbqtAtom> atoms;
    std::vector<std::uint32_t> atom_fragment;
    std::vector<std::pair<std::uint32_t, std::uint32_t>> branches;
    std::vector<std::optional<std::uint32_t>> fragment_parent;
    std::vector<std::optional<std::uint32_t>> fragment_parent_atom;
    std::vector<std::optional<std::uint32_t>> fragment_child_atom;
};

std::uint8_t autodock_type_index(std::string_view text);
Parsed<PdbqtStructure> parse_pdbqt(std::string_view text);

// ---------------------------------------------------------------------------------------
// Docking molecule

inline constexpr int kXsTypeCount = 32;
inline constexpr std::uint8_t kNoXsType = 32;
inline constexpr std::size_t kMaxFragments = 64;

struct Molecule {
    std::vector<Vec3> coords;
    std::vector<std::uint8_t> xs_types;
    std::vector<std::uint8_t> ad_types;
    std::vector<double> charges;
    std::vector<std::uint32_t> serials;
    std::vector<std::uint32_t> atom_fragment;
    std::vector<std::uint64_t> fragment_masks;
    std::vector<std::vector<std::uint32_t>> bonds;

    std::size_t size() const { return coords.size(); }
};

double xs_radius(std::uint8_t xs);
bool xs_is_dummy(std::uint8_t xs);
// Macrocycle carbons count as plain carbons against the receptor.
std::uint8_t xs_inter_class(std::uint8_t xs);

Parsed<Molecule> build_molecule(std::string_view text);

// Ligand coordinates up to this magnitude keep every square that optimisation and docking form
// finite with a wide margin: squared distances, radii of gyration, and the squared torques of
// forces on lever arms as long as the ligand (up to about 1e200 times a squared force). Beyond
// the double range of those squares the gradient overflows, and poses turn NaN or a reverted
// step passes for convergence.
inline constexpr double kMaxCoordinate = 1e100;

// ---------------------------------------------------------------------------------------
// Torsion tree and conformations

struct TorsionTree {
    std::vector<Vec3> relative_coords;
    std::vector<std::uint32_t> atom_fragment;
    std::vector<std::optional<std::uint32_t>> fragment_parent;
    std::vector<Vec3> relative_origins;
    std::vector<Vec3> axes;

    std::size_t n_fragments() const { return fragment_parent.size(); }
    std::size_t n_torsions() const { return fragment_parent.empty() ? 0 : fragment_parent.size() - 1; }
};

struct Conformation {
    std::vector<double> torsions;
    Vec3 position{};
    std::array<double, 4> orientation{1.0, 0.0, 0.0, 0.0};  // w, x, y, z
};

struct FragmentFrame {
    std::array<double, 4> orientation{};
    Vec3 origin{};
    std::array<double, 9> rotation{};
};

struct ConfCoords {
    std::vector<Vec3> coords;
    std::vector<FragmentFrame> frames;
    std::vector<Vec3> world_axes;
};

// The failure of a ligand with no kept atom in its root fragment (none at all included).
inline constexpr const char* kNoRootAtom = "ligand must have at least one ROOT atom";

// Failures that the ligand text causes (a bond atom that is not kept, no ROOT atom, ...)
// are PdbqtErrors; inconsistent inputs from elsewhere throw std::logic_error.
Parsed<TorsionTree> build_torsion_tree(const Molecule& mol, const PdbqtStructure& s);
void conf_to_coords(const TorsionTree& tree, const Conformation& conf, ConfCoords& out);
ConfCoords conf_to_coords(const TorsionTree& tree, const Conformation& conf);
// All torsions 0, the root origin, identity orientation.
Conformation input_conformation(const TorsionTree& tree);

using Quat = std::array<double, 4>;
Quat quat_normalize(const Quat& q);
Quat quat_mul(const Quat& r, const Quat& q);
Quat quat_from_rotation_vector(const Vec3& v);
std::array<double, 9> quat_to_matrix(const Quat& q);
// x ⊕ s: the conformation moved by a step in the variable order of the optimiser.
void conf_step(Conformation& c, const std::vector<double>& step, double scale);

// ---------------------------------------------------------------------------------------
// Scoring tables

struct Precalculate {
    static constexpr std::size_t kSamples = 32 * 64 + 3;
    static constexpr double kFactor = 32.0;
    static constexpr double kCutoffSqr = 64.0;
    static constexpr std::size_t kPairs = 528;
    std::vector<double> smooth;  // per pair and sample: energy, derivative term
    std::vector<double> fast;
};

inline std::size_t pair_type_index(std::uint8_t a, std::uint8_t b) {
    const std::size_t i = a < b ? a : b, j = a < b ? b : a;
    return i * (63 - i) / 2 + j;
}

// The tables do not depend on any input: built once per process and read only afterwards.
const Precalculate& precalculate();
Precalculate build_precalculate();

inline double fast_lookup(const Precalculate& p, std::size_t pair, double r2) {
    return p.fast[pair * Precalculate::kSamples + static_cast<std::size_t>(r2 * Precalculate::kFactor)];
}
// Energy and derivative term (dE/dr / r), linearly interpolated.
inline void smooth_lookup(const Precalculate& p, std::size_t pair, double r2, double& e, double& dor) {
    const double s = r2 * Precalculate::kFactor;
    const std::size_t k = static_cast<std::size_t>(s);
    const double f = s - static_cast<double>(k);
    const double* t = &p.smooth[2 * (pair * Precalculate::kSamples + k)];
    e = t[0] + f * (t[2] - t[0]);
    dor = t[1] + f * (t[3] - t[1]);
}

// Caps a positive energy at about v; the derivatives shrink by the square of the factor.
inline double curl_factor(double e, double v) {
    if (!std::isfinite(v) || !(e > 0)) return 1.0;
    return v < 2.220446049250313e-16 ? 0.0 : v / (v + e);
}

using PairList = std::vector<std::pair<std::uint32_t, std::uint32_t>>;
PairList build_intra_pairs(const Molecule& ligand);

using ScoreComponents = std::array<double, 8>;
ScoreComponents score_pose(const Molecule& receptor, const Molecule& ligand,
                           const std::vector<std::pair<std::uint32_t, std::uint32_t>>& branches,
                           const Precalculate& p, double v);
struct ReceptorAtoms;
// The same with the receptor atoms and the intra-ligand pairs prepared once.
ScoreComponents score_pose(const ReceptorAtoms& receptor, const Molecule& ligand, const PairList& pairs,
                           const std::vector<std::pair<std::uint32_t, std::uint32_t>>& branches,
                           const Precalculate& p, double v);

// ---------------------------------------------------------------------------------------
// Search energy and gradient

// Receptor atoms that take part in pair terms, laid out for the inner loop.
struct ReceptorAtoms {
    std::vector<double> x, y, z;
    std::vector<std::uint8_t> xs;  // class for the ligand-receptor terms
    // Bounding boxes of runs of kChunk consecutive atoms: a ligand atom skips the runs that lie
    // beyond the cutoff and still meets the others in receptor order, so no sum changes.
    static constexpr std::size_t kChunk = 16;
    std::vector<Vec3> chunk_lo, chunk_hi;
    explicit ReceptorAtoms(const Molecule& receptor);
    // The runs whose boxes come within the cutoff of the box [lo, hi], ascending.
    void chunks_near_box(const Vec3& lo, const Vec3& hi, std::vector<std::uint32_t>& out) const;
    // f(b) for every atom b of the given runs (or of all runs) that come within the cutoff of
    // p, in ascending order.
    template <class F>
    void for_each_near(const Vec3& p, const std::vector<std::uint32_t>* chunks, F&& f) const {
        const std::size_t n = chunks ? chunks->size() : chunk_lo.size();
        for (std::size_t i = 0; i < n; ++i) {
            const std::size_t c = chunks ? (*chunks)[i] : i;
            double d2 = 0.0;
            for (int k = 0; k < 3; ++k) {
                const double d = p[k] < chunk_lo[c][k] ? chunk_lo[c][k] - p[k] : p[k] > chunk_hi[c][k] ? p[k] - chunk_hi[c][k] : 0.0;
                d2 += d * d;
            }
            // NaN distances keep the run, as the full loop would meet its atoms.
            if (d2 >= 64.0) continue;
            const std::size_t end = std::min(x.size(), (c + 1) * kChunk);
            for (std::size_t b = c * kChunk; b < end; ++b) f(b);
        }
    }
};

struct BoxRestraint {
    Vec3 lo{}, hi{};
    double slope = 0.0;
};

// Per ligand class, the summed receptor interaction on a regular grid over the search box,
// with a steep linear penalty outside it. Read only once built; shared between replicates.
class GridCache {
public:
    static constexpr double kOutsideSlope = 1e6;
    // Most values (points x ligand classes) one cache may hold.
    static constexpr std::size_t kMaxValues = std::size_t{1} << 25;

    // Cells per axis for a span: max(1, floor(span / spacing)), as a floating-point number.
    static double cells_for_span(double span, double spacing);
    // Whether a box span can carry a grid: positive, with finitely many cells per A.
    static bool span_fits(double span, double spacing);
    // Values the cache for this box and ligand would hold (NaN or huge for a box that is not
    // finite or too large; compare against kMaxValues before building).
    static double value_count(const Molecule& ligand, const Vec3& lo, const Vec3& hi, double spacing);
    // The fill runs as a parallel loop over x slabs in the current pool.
    GridCache(const Molecule& receptor, const Molecule& ligand, const Vec3& lo, const Vec3& hi,
              const Precalculate& p, double spacing);

    // Energy and gradient at p for a (mapped) class, capped with curl value v; false when the
    // ligand has no atom of that class.
    bool evaluate(std::uint8_t xs, const Vec3& p, double v, double& energy, Vec3& gradient) const;

    const Vec3& origin() const { return origin_; }
    const Vec3& spacing() const { return spacing_; }
    std::array<std::size_t, 3> points() const { return points_; }
    std::size_t n_grids() const { return grids_.size(); }

private:
    std::array<int, kXsTypeCount> slot_{};
    std::vector<std::vector<double>> grids_;
    Vec3 origin_{}, factor_{}, spacing_{}, cells_{};
    std::array<std::size_t, 3> points_{};
};

struct InterSource {
    const ReceptorAtoms* receptor = nullptr;
    std::optional<BoxRestraint> box;
    const GridCache* grid = nullptr;  // replaces the receptor atoms when set
};

struct ConfGradient {
    double energy = 0.0;
    Vec3 position{};
    Vec3 orientation{};
    std::vector<double> torsions;
};

struct EvalContext {
    const TorsionTree* tree = nullptr;
    Molecule scratch;  // positions hold the last evaluated conformation
    PairList pairs;
    const Precalculate* pre = nullptr;
    double v = 1000.0;
    InterSource source;
    // per-evaluation scratch reused between evaluations
    ConfCoords cc;
    std::vector<Vec3> forces;
    std::vector<Vec3> frag_force, frag_torque;
    std::vector<std::uint32_t> near_chunks;
    std::vector<std::uint8_t> lig_inter_xs;
};

EvalContext make_context(const TorsionTree& tree, const Molecule& ligand, const Precalculate& p,
                         double v, InterSource source);
ConfGradient energy_and_gradient(EvalContext& ctx, const Conformation& conf);

// ---------------------------------------------------------------------------------------
// BFGS and local_only

struct BfgsResult {
    Conformation conf;
    double final_energy = 0.0;
    double initial_energy = 0.0;
    std::uint64_t n_evals = 0;
    std::uint64_t n_steps = 0;
    bool converged = false;
};

BfgsResult bfgs_minimize(EvalContext& ctx, const Conformation& start, std::uint64_t max_steps);

inline std::uint64_t default_bfgs_steps(std::size_t n_atoms) { return (n_atoms + 25) / 3; }

struct LocalOnlyOptions {
    std::optional<std::uint64_t> max_steps;
    double v_curl = 1000.0;
};

struct LocalOnlyResult {
    BfgsResult bfgs;
    ScoreComponents components{};
    std::vector<Vec3> coords;
};

Parsed<LocalOnlyResult> local_only_pipeline(const ReceptorAtoms& rec_atoms, const Molecule& ligand,
                                            const PdbqtStructure& s,
                                            const Precalculate& p, const LocalOnlyOptions& opt);

// ---------------------------------------------------------------------------------------
// Monte-Carlo docking

struct MonteCarloParams {
    std::optional<std::uint64_t> bfgs_max_steps;
    std::uint64_t global_steps = 2500;
    double temperature = 1.2;
    double mutation_amplitude = 2.0;
    std::size_t max_replicate_poses = 50;
    double min_rmsd = 0.5;
    double curl_v = 1000.0;
    double box_penalty_slope = 100.0;
    double grid_spacing = 0.375;
    bool use_grid = false;
    std::uint64_t exhaustiveness = 8;
    std::uint64_t n_poses = 9;
    double energy_range = 3.0;
    std::uint64_t seed = 0;
};

struct DockPose {
    Conformation conf;
    std::vector<Vec3> coords;
    double search_energy = 0.0;
    ScoreComponents components{};
};

// Centre and size of the ligand's bounding box grown by `padding` on every side.
std::pair<Vec3, Vec3> auto_box(const std::vector<Vec3>& positions, double padding);

// The ranked, mutually distinct poses of `exhaustiveness` replicates run in parallel in the
// current pool (results do not depend on the pool's size).
std::vector<DockPose> dock_replicates(const Molecule& receptor, const Molecule& ligand, const PdbqtStructure& s,
                                      const TorsionTree& tree, const Precalculate& p, const Vec3& center,
                                      const Vec3& size, const MonteCarloParams& params);

// Upper bound of the bytes that the replicates' pose lists of one dock call can hold, in
// floating point so that any exhaustiveness gives a number rather than a wrapped count.
double replicate_pose_bytes(std::size_t n_atoms, std::size_t n_torsions, const MonteCarloParams& params);

double pose_rmsd(const std::vector<Vec3>& a, const std::vector<Vec3>& b);

}  // namespace vina
