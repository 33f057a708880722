// Cell-grid neighbour list over the bounding box, half-shell traversal, and the rebuild rule
// of minimisation and dynamics runs.
#include <algorithm>
#include <cmath>
#include <limits>

#include "core/cell_grid.hpp"
#include "core/forcefield/energy.hpp"
#include "forcefield/energy_impl.hpp"

namespace core::ff {

namespace {

// Upper bound on cells per axis, so a grid never exceeds 150 × 150 × 150 = 3,375,000 cells however
// far apart the atoms lie; the flat cell index therefore fits the uint32_t kept per atom.
constexpr std::size_t kMaxCellsPerAxis = 150;
}  // namespace

// Wraps the two pair sets in a PairFilter sized to the atom count and delegates, so both entry
// points share one traversal.
NeighborList build_neighbor_list(double cutoff, const std::vector<Vec3>& positions,
                                 const PairSet& excluded, const PairSet& one_four) {
    return build_neighbor_list(cutoff, positions, PairFilter(positions.size(), excluded, one_four));
}

// Cells have edge r / k, so k cells span one radius; with r = 12 and k = 2 the edge is 6 and an
// axis 30 wide gets ceil(30 / 6) = 5 cells. Empty input returns before any array is sized, leaving
// no cells and no members.
ListGrid::ListGrid(double r, const std::vector<Vec3>& positions, int k)
    : split(k), radius(r), edge(r / k) {
    const std::size_t n = positions.size();
    if (n == 0) return;
    Vec3 lo{std::numeric_limits<double>::max(), std::numeric_limits<double>::max(),
            std::numeric_limits<double>::max()};
    // lo starts at the largest double and hi at the most negative, so the first atom sets both
    // bounds on every axis.
    Vec3 hi{-lo[0], -lo[1], -lo[2]};
    for (const Vec3& p : positions)
        for (int a = 0; a < 3; ++a) {
            if (p[a] < lo[a]) lo[a] = p[a];
            if (p[a] > hi[a]) hi[a] = p[a];
        }
    for (int a = 0; a < 3; ++a) {
        // ceil((max - min) / r) in [1, 150]; a non-positive or NaN radius gives one cell.
        // A capped last cell is wider, which keeps every pair within r in reach.
        const double span = std::ceil((hi[a] - lo[a]) / edge);
        dims[a] = std::max<std::size_t>(1, detail::saturating_cell_index(span, kMaxCellsPerAxis));
        origin[a] = lo[a];
    }
    const std::size_t ny = dims[1], nz = dims[2];
    const std::size_t n_cells = dims[0] * ny * nz;

    // Members of each cell contiguous, in increasing atom index (counting sort).
    std::vector<std::uint32_t> cell_of(n);
    start.assign(n_cells + 1, 0);
    for (std::size_t i = 0; i < n; ++i) {
        std::size_t c[3];
        // The atom at the box maximum gives (max - min) / edge one past the last cell, and
        // saturation to dims - 1 puts it in the last cell; in the 30-wide example 30 / 6 = 5
        // becomes index 4.
        for (int a = 0; a < 3; ++a)
            c[a] = detail::saturating_cell_index((positions[i][a] - lo[a]) / edge, dims[a] - 1);
        // Row-major flat index with z fastest; each count lands one slot ahead so the prefix sum
        // below turns start[c] into the first slot of cell c.
        cell_of[i] = static_cast<std::uint32_t>((c[0] * ny + c[1]) * nz + c[2]);
        ++start[cell_of[i] + 1];
    }
    // After this scan, cell c occupies members[start[c]] up to start[c + 1], and start[n_cells]
    // equals n.
    for (std::size_t c = 0; c < n_cells; ++c) start[c + 1] += start[c];
    // x, y and z copy coordinates in the same sorted order as members, so one cell's coordinates
    // sit contiguously for the distance loops.
    members.resize(n);
    x.resize(n);
    y.resize(n);
    z.resize(n);
    // fill is a per-cell write cursor; atoms are placed in increasing index, so each cell's
    // members end up ascending.
    std::vector<std::size_t> fill(start.begin(), start.end() - 1);
    for (std::size_t i = 0; i < n; ++i) {
        const std::size_t at = fill[cell_of[i]]++;
        members[at] = static_cast<std::uint32_t>(i);
        x[at] = positions[i][0];
        y[at] = positions[i][1];
        z[at] = positions[i][2];
    }
}

namespace {

// The build's evaluation grid and snapshot without the pairs.
NeighborList grid_only_list(double cutoff, const std::vector<Vec3>& positions) {
    NeighborList out;
    // Empty input gives a list with no grid and no position snapshot.
    if (positions.empty()) return out;
    out.grid = std::make_shared<const ListGrid>(cutoff + kNeighborSkin, positions, 2);
    out.positions = positions;
    return out;
}

}  // namespace

NeighborList build_neighbor_list(double cutoff, const std::vector<Vec3>& positions,
                                 const PairFilter& filter) {
    NeighborList out;
    const std::size_t n = positions.size();
    if (n == 0) return out;
    // Adding kNeighborSkin keeps pairs slightly beyond the cutoff, so the list can be reused until
    // the next rebuild.
    const double radius = cutoff + kNeighborSkin;
    const double r2max = radius * radius;
    // Pairs come from this local grid, built with the constructor's default split; the grid kept
    // in out is a second one with split 2 and is the only one that outlives the call.
    const ListGrid grid(radius, positions);
    out.grid = std::make_shared<const ListGrid>(radius, positions, 2);
    const auto& mx = grid.x;
    const auto& my = grid.y;
    const auto& mz = grid.z;
    const auto& members = grid.members;

    // About 0.12 atoms per cubic A in a protein: reserve for a dense sphere, capped so that a
    // huge cutoff or atom count does not ask for memory up front.
    const double per_atom = 0.5 * 0.12 * 4.18879 * radius * radius * radius;
    // 4.18879 is 4π/3, so per_atom is half the atoms in a sphere of the list radius, each pair
    // being stored once. With radius 10 and 1000 atoms: 0.5 × 0.12 × 4188.79 ≈ 251 per atom, about
    // 251,300 slots.
    const double expected = std::min(per_atom, static_cast<double>(n) / 2.0) *
                            static_cast<double>(n);
    // A NaN or infinite estimate skips the reserve; otherwise it is capped at 2^26 pairs.
    if (expected > 0 && std::isfinite(expected))
        out.pairs.reserve(static_cast<std::size_t>(std::min(expected, 67108864.0)) + 16);
    std::vector<double> d2;
    std::vector<std::uint32_t> hit;
    // a and the range [b_begin, b_end) are indices into the sorted arrays, not atom indices;
    // members maps them back.
    grid.for_each_scan([&](std::size_t a, std::size_t b_begin, std::size_t b_end) {
        const double ax = mx[a], ay = my[a], az = mz[a];
        const std::size_t m = b_end - b_begin;
        // d2 and hit live outside the lambda, so later scans reuse their storage instead of
        // allocating each time.
        d2.resize(m);
        hit.resize(m);
        for (std::size_t k = 0; k < m; ++k) {
            const double dx = ax - mx[b_begin + k], dy = ay - my[b_begin + k],
                         dz = az - mz[b_begin + k];
            d2[k] = dx * dx + dy * dy + dz * dz;
        }
        // Branch-free compaction: about half the candidates pass, which no predictor guesses.
        std::size_t nh = 0;
        // hit[nh] is written for every candidate but nh advances only on a hit, so misses get
        // overwritten; with d2 = {1, 200, 4} and r2max 100, hit starts {0, 2} and nh = 2.
        for (std::size_t k = 0; k < m; ++k) {
            hit[nh] = static_cast<std::uint32_t>(k);
            nh += d2[k] <= r2max;
        }
        const std::uint32_t ia = members[a];
        for (std::size_t h = 0; h < nh; ++h) {
            const std::uint32_t ib = members[b_begin + hit[h]];
            // Each pair is stored as i < j, whatever order the cells were scanned in, so the
            // filter sees one orientation.
            const std::uint32_t i = std::min(ia, ib), j = std::max(ia, ib);
            const std::uint8_t flags = filter.flags(i, j);
            // Excluded pairs are dropped; 1-4 pairs are kept with their flag set.
            if (flags & kExcludedPair) continue;
            out.pairs.push_back({i, j, (flags & kOneFourPair) != 0});
        }
    });
    out.positions = positions;
    return out;
}

// Amber setup keeps only the grid and snapshot, not pairs. It builds a generalised-Born list
// without exclusions only when OBC parameters are loaded with gb_with_cutoff. Below threshold no
// list is made, so refresh returns at once.
NeighborListState neighbor_list_setup_amber96(const std::vector<Vec3>& positions,
                                              const Topology& top, const ForceFieldParams& params,
                                              std::size_t threshold) {
    NeighborListState s;
    s.cutoff = params.effective_cutoff();
    if (!params.obc.empty() && params.gb_with_cutoff) s.gb_cutoff = s.cutoff;
    s.list_pairs = false;
    if (positions.size() >= threshold) {
        s.list = grid_only_list(s.cutoff, positions);
        if (s.gb_cutoff) s.gb_list = build_neighbor_list(*s.gb_cutoff, positions, {}, {});
    }
    return s;
}

NeighborListState neighbor_list_setup_charmm19(const std::vector<Vec3>& positions,
                                               const Topology& top,
                                               const Charmm19Params& params) {
    NeighborListState s;
    s.cutoff = charmm19_list_cutoff(params);
    // The full list, with exclusions removed and 1-4 pairs flagged, is built only at or above
    // kDefaultNblThreshold atoms.
    if (positions.size() >= kDefaultNblThreshold)
        s.list = build_neighbor_list(s.cutoff, positions, top.excluded_pairs, top.pairs_14);
    return s;
}

void refresh_neighbor_list(NeighborListState& state, const std::vector<Vec3>& positions,
                           const Topology& top) {
    if (!state.list) return;
    const std::vector<Vec3>& old = state.list->positions;
    // Two atoms each moving skin / 2 toward each other close at most one skin, so a pair outside
    // the list cannot reach the cutoff. With skin 2 the limit is 1, and a move of (0.8, 0.6, 0.1)
    // gives 1.01, forcing a rebuild.
    const double half = state.list->skin / 2.0;
    const double limit = half * half;
    const std::size_t m = old.size(), n = positions.size();
    // More atoms than the snapshot forces a rebuild; with fewer, only the first n are compared.
    bool rebuild = n > m;
    for (std::size_t i = 0; i < std::min(n, m) && !rebuild; ++i) {
        const double dx = positions[i][0] - old[i][0], dy = positions[i][1] - old[i][1],
                     dz = positions[i][2] - old[i][2];
        if (dx * dx + dy * dy + dz * dz > limit) rebuild = true;
    }
    if (!rebuild) return;
    // The rebuild keeps the mode chosen at setup: full pairs or grid and snapshot only.
    state.list = state.list_pairs ? build_neighbor_list(state.cutoff, positions,
                                                        top.excluded_pairs, top.pairs_14)
                                  : grid_only_list(state.cutoff, positions);
    if (state.gb_cutoff) state.gb_list = build_neighbor_list(*state.gb_cutoff, positions, {}, {});
}

}  // namespace core::ff
