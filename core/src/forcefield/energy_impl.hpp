// Internals shared by the energy, neighbour-list, minimiser and dynamics sources: parameters
// resolved once per topology, the per-atom partner table of the pair sets, and the evaluation
// kernels of both force-field families.
#pragma once

#include <algorithm>
#include <cstdint>
#include <limits>
#include <optional>
#include <vector>

#include "core/forcefield/energy.hpp"

// Branch-free lane loops get an AVX2 build beside the default one; without fused
// multiply-adds both round alike.
#if defined(__x86_64__) && defined(__linux__) && defined(__GNUC__) && !defined(__clang__)
#define FF_LANE_CLONES __attribute__((target_clones("avx2", "default")))
#else
#define FF_LANE_CLONES
#endif

namespace core::ff {

inline constexpr std::uint8_t kExcludedPair = 1;
inline constexpr std::uint8_t kOneFourPair = 2;
inline constexpr std::uint8_t kRingParaPair = 4;

// The pair sets as sorted per-atom partner rows (partners j > i), so the pair loops test
// membership by a range check and a short scan instead of hashing every pair.
class PairFilter {
public:
    PairFilter() = default;
    PairFilter(std::size_t n, const PairSet& excluded, const PairSet& one_four,
               const PairSet* ring_para = nullptr);

    std::uint8_t flags(std::size_t i, std::size_t j) const {
        if (i >= lo_.size() || j < lo_[i] || j > hi_[i]) return 0;
        for (std::size_t k = start_[i]; k < start_[i + 1]; ++k)
            if (partner_[k] == j) return flag_[k];
        return 0;
    }
    bool any_ring_para() const { return any_ring_para_; }

    // Walks the partners of row i in ascending j alongside an ascending j loop.
    struct Cursor {
        const PairFilter* f;
        std::size_t k, end;
        std::uint8_t at(std::size_t j) {
            while (k < end && f->partner_[k] < j) ++k;
            return (k < end && f->partner_[k] == j) ? f->flag_[k] : 0;
        }
    };
    Cursor row(std::size_t i) const { return {this, start_[i], start_[i + 1]}; }
    template <class Fn>
    void for_row(std::size_t i, Fn&& fn) const {
        for (std::size_t k = start_[i]; k < start_[i + 1]; ++k) fn(partner_[k], flag_[k]);
    }

private:
    std::vector<std::size_t> start_;
    std::vector<std::uint32_t> partner_;
    std::vector<std::uint8_t> flag_;
    std::vector<std::uint32_t> lo_, hi_;
    bool any_ring_para_ = false;
};

struct BondTerm {
    std::size_t i, j;
    double k, r0;
};
struct AngleTerm {
    std::size_t i, j, k;
    double kt, t0;
};
struct DihedralTerm {
    std::array<std::size_t, 4> a;
    const TorsionTerms* terms;
    std::uint32_t coef = 0;  // its terms->size() entries start here in Prepared::torsion_coefs
};
// One periodic term k (1 + cos(n phi - phase)), k = v / divisor. With a whole n the force
// evaluations take cos(n phi) and sin(n phi) from the plane normals by angle addition,
// without inverse or periodic functions.
struct TorsionCoef {
    double k, n, phase, cos_p, sin_p;
    int whole;  // n when it is a whole number in [-kMaxWholePeriod, kMaxWholePeriod], else 99
};
inline constexpr int kMaxWholePeriod = 8;

enum class Family { Amber96, Charmm19 };

// A topology's terms with their parameters looked up once. Tuples and atoms without
// parameters are left out here, which is what the evaluations do with them anyway.
struct Prepared {
    Family family = Family::Amber96;
    std::size_t n = 0;
    std::vector<BondTerm> bonds;
    std::vector<AngleTerm> angles;
    std::vector<DihedralTerm> torsions;
    std::vector<DihedralTerm> impropers;  // periodic
    std::vector<HarmonicImproper> harmonic;
    std::vector<TorsionCoef> torsion_coefs;
    std::vector<double> charge;
    // Lennard-Jones: radius and sqrt(epsilon); has = both present.
    std::vector<double> lj_r, lj_se;
    std::vector<std::uint8_t> lj_has;
    std::vector<double> lj14_r, lj14_se;  // CHARMM19 only
    std::vector<std::uint8_t> lj14_has;
    // EEF1 (CHARMM19 heavy atoms with an entry).
    bool eef1 = false;
    std::vector<std::uint8_t> eef1_has;
    std::vector<double> dg_ref, dg_free, volume, lambda, r_eef;
    PairFilter filter;
    // AMBER96: the flagged partners of each atom in both directions, rows by atom, with the
    // pair's flags; scales[flags] are its Lennard-Jones and Coulomb scales (1 for all other
    // pairs).
    std::vector<std::uint32_t> scaled_start, scaled_partner;
    std::vector<std::uint8_t> scaled_kind;
    double scales[8][2] = {};
    // Nonbonded settings.
    double rc = 15.0, rs = 13.0;
    double scale14_elec = 1.0, scale14_lj = 0.5;
    // OBC (AMBER96 with the table loaded).
    bool obc = false;
};

// The cell grid of the list build: cells of the list radius over the bounding box, members of
// a cell contiguous in increasing atom index, with their coordinates in that order. With
// `split` k > 1 the cells are radius / k wide and a cell meets the cells up to k away, which
// tests fewer far candidates (the evaluations' grids; the list build keeps k = 1 and its
// traversal order).
struct ListGrid {
    std::size_t dims[3] = {0, 0, 0};
    int split = 1;
    double radius = 0, edge = 0;
    double origin[3] = {0, 0, 0};  // the low corner of the bounding box
    std::vector<std::size_t> start;       // cell c holds member positions [start[c], start[c+1])
    std::vector<std::uint32_t> members;   // member position -> atom index
    std::vector<double> x, y, z;          // by member position
    ListGrid(double radius, const std::vector<Vec3>& positions, int split = 1);

    // The candidate scans of a half-shell traversal: fn(a, b_begin, b_end) pairs member
    // position a with the member positions [b_begin, b_end). With k = 1 this is the list
    // build's order.
    template <class Fn>
    void for_each_scan(Fn&& fn) const {
        for_each_scan(fn, [](std::size_t) {}, [](std::size_t) {}, false);
    }
    // The same candidates with all scans of one member together (not the list build's
    // order), between begin(a) and end(a).
    template <class Fn, class Begin, class End>
    void for_each_scan(Fn&& fn, Begin&& begin, End&& end, bool atom_major = true) const {
        static constexpr int kHalfShell[14][3] = {
            {0, 0, 0}, {1, 0, 0},  {1, 1, 0},  {1, -1, 0}, {0, 1, 0},  {1, 0, 1},  {1, 0, -1},
            {0, 1, 1}, {0, 1, -1}, {0, 0, 1},  {1, 1, 1},  {1, 1, -1}, {1, -1, 1}, {1, -1, -1}};
        if (members.empty()) return;
        std::vector<std::array<int, 3>> offsets;
        if (split == 1) {
            for (const auto& o : kHalfShell) offsets.push_back({o[0], o[1], o[2]});
        } else {
            offsets.push_back({0, 0, 0});
            for (int dx = 0; dx <= split; ++dx)
                for (int dy = -split; dy <= split; ++dy)
                    for (int dz = -split; dz <= split; ++dz)
                        if (dx > 0 || (dx == 0 && (dy > 0 || (dy == 0 && dz > 0))))
                            offsets.push_back({dx, dy, dz});
        }
        const long nx = static_cast<long>(dims[0]), ny = static_cast<long>(dims[1]),
                   nz = static_cast<long>(dims[2]);
        if (atom_major) {
            // Neighbour cells whose box lies beyond the radius from a member hold no partner
            // of it within the radius; the last cell of an axis reaches to infinity (capped).
            struct Other {
                std::size_t cell;
                double lo[3], hi[3];
            };
            std::vector<Other> others;
            const double inf = std::numeric_limits<double>::infinity();
            const double reach2 = radius * radius * (1.0 + 1e-9);
            auto box = [&](long j, int axis, double& lo, double& hi) {
                lo = j == 0 ? -inf : origin[axis] + static_cast<double>(j) * edge;
                hi = j + 1 == static_cast<long>(dims[axis])
                         ? inf
                         : origin[axis] + static_cast<double>(j + 1) * edge;
            };
            for (long ix = 0; ix < nx; ++ix)
                for (long iy = 0; iy < ny; ++iy)
                    for (long iz = 0; iz < nz; ++iz) {
                        const std::size_t c = static_cast<std::size_t>((ix * ny + iy) * nz + iz);
                        if (start[c] == start[c + 1]) continue;
                        others.clear();
                        for (std::size_t o = 1; o < offsets.size(); ++o) {
                            const long jx = ix + offsets[o][0], jy = iy + offsets[o][1],
                                       jz = iz + offsets[o][2];
                            if (jx < 0 || jy < 0 || jz < 0 || jx >= nx || jy >= ny || jz >= nz)
                                continue;
                            const auto other = static_cast<std::size_t>((jx * ny + jy) * nz + jz);
                            if (start[other] == start[other + 1]) continue;
                            Other ot{other, {}, {}};
                            box(jx, 0, ot.lo[0], ot.hi[0]);
                            box(jy, 1, ot.lo[1], ot.hi[1]);
                            box(jz, 2, ot.lo[2], ot.hi[2]);
                            others.push_back(ot);
                        }
                        for (std::size_t p = start[c]; p < start[c + 1]; ++p) {
                            begin(p);
                            fn(p, p + 1, start[c + 1]);
                            const double px = x[p], py = y[p], pz = z[p];
                            for (const Other& ot : others) {
                                const double dx = std::max({ot.lo[0] - px, px - ot.hi[0], 0.0});
                                const double dy = std::max({ot.lo[1] - py, py - ot.hi[1], 0.0});
                                const double dz = std::max({ot.lo[2] - pz, pz - ot.hi[2], 0.0});
                                if (dx * dx + dy * dy + dz * dz > reach2) continue;
                                fn(p, start[ot.cell], start[ot.cell + 1]);
                            }
                            end(p);
                        }
                    }
            return;
        }
        for (long ix = 0; ix < nx; ++ix)
            for (long iy = 0; iy < ny; ++iy)
                for (long iz = 0; iz < nz; ++iz) {
                    const std::size_t c = static_cast<std::size_t>((ix * ny + iy) * nz + iz);
                    if (start[c] == start[c + 1]) continue;
                    for (const auto& off : offsets) {
                        const long jx = ix + off[0], jy = iy + off[1], jz = iz + off[2];
                        if (jx < 0 || jy < 0 || jz < 0 || jx >= nx || jy >= ny || jz >= nz)
                            continue;
                        const std::size_t other =
                            static_cast<std::size_t>((jx * ny + jy) * nz + jz);
                        if (other == c) {
                            for (std::size_t p = start[c]; p < start[c + 1]; ++p)
                                fn(p, p + 1, start[c + 1]);
                        } else if (start[other] != start[other + 1]) {
                            for (std::size_t p = start[c]; p < start[c + 1]; ++p)
                                fn(p, start[other], start[other + 1]);
                        }
                    }
                }
    }
};

// The grid an AMBER96 evaluation over `list` scans: the list's own when it holds pairs,
// else one of the current positions kept in `own`.
const ListGrid* scan_grid(const Prepared& p, const NeighborList& list, const std::vector<Vec3>& x,
                          std::optional<ListGrid>& own);

// The list build with the pair sets already in partner-table form.
NeighborList build_neighbor_list(double cutoff, const std::vector<Vec3>& positions,
                                 const PairFilter& filter);

Prepared prepare_amber96(const Topology& top, const ForceFieldParams& params);
Prepared prepare_charmm19(const Topology& top, const Charmm19Params& params);

// The CHARMM19 lists reach at least the 9 A EEF1 range, whatever the nonbonded cutoff.
inline double charmm19_list_cutoff(const Charmm19Params& p) {
    const double c = p.effective_cutoff();
    return c > 9.0 ? c : 9.0;
}

// Evaluations over prepared terms. `forces` null: energy only over all pairs (the signed
// dihedral, no bond-length guard). Otherwise forces are accumulated; `pairs` null means all
// pairs. GB terms need the parameter set and are added by the AMBER96 callers.
void evaluate_bonded(const Prepared& p, const std::vector<Vec3>& x, EnergyTerms& e,
                     std::vector<Vec3>* forces);
void evaluate_nonbonded(const Prepared& p, const std::vector<Vec3>& x, EnergyTerms& e,
                        std::vector<Vec3>* forces, const std::vector<NeighborPair>* pairs);

// Whole evaluations on prepared terms (used by the one-shot entries and the runs).
EnergyTerms amber96_energy(const Prepared& p, const std::vector<Vec3>& x, const Topology& top,
                           const ForceFieldParams& params, std::uint64_t nbl_threshold);
// With `grid` (the grid of the build of `pairs`) the pair terms scan the grid instead.
EnergyForces amber96_nbl(const Prepared& p, const std::vector<Vec3>& x, const Topology& top,
                         const ForceFieldParams& params, const std::vector<NeighborPair>& pairs,
                         const NeighborList* gb_list, const ListGrid* grid = nullptr);
// The energies of amber96_nbl and charmm19_nbl, bit for bit, without their forces.
EnergyTerms amber96_nbl_energy(const Prepared& p, const std::vector<Vec3>& x,
                               const Topology& top, const ForceFieldParams& params,
                               const std::vector<NeighborPair>& pairs, const NeighborList* gb_list,
                               const ListGrid* grid = nullptr);
EnergyTerms charmm19_nbl_energy(const Prepared& p, const std::vector<Vec3>& x,
                                const std::vector<NeighborPair>& pairs);
// The GB energies of gb_obc_energy_and_forces and gb_obc_energy_and_forces_list, bit for
// bit, without their forces.
double gb_obc_forces_path_energy(const std::vector<Vec3>& x,
                                 const std::vector<TopologyAtom>& atoms,
                                 const ForceFieldParams& params, const GbObcConstants& k);
double gb_obc_list_energy(const std::vector<Vec3>& x, const std::vector<TopologyAtom>& atoms,
                          const ForceFieldParams& params, const GbObcConstants& k,
                          const std::vector<NeighborPair>& gb_pairs);
EnergyForces amber96_forces(const Prepared& p, const NeighborListState& state,
                            const std::vector<Vec3>& x, const Topology& top,
                            const ForceFieldParams& params);
EnergyTerms charmm19_energy(const Prepared& p, const std::vector<Vec3>& x, const Topology& top,
                            const Charmm19Params& params, std::uint64_t nbl_threshold);
EnergyForces charmm19_nbl(const Prepared& p, const std::vector<Vec3>& x,
                          const std::vector<NeighborPair>& pairs);
EnergyForces charmm19_forces(const Prepared& p, const NeighborListState& state,
                             const std::vector<Vec3>& x, const Topology& top,
                             const Charmm19Params& params);

void check_positions(const std::vector<Vec3>& x, std::size_t n_atoms);

}  // namespace core::ff
