// Force-field energies and forces over a built Topology: AMBER96 (optionally with OBC
// generalized Born) and CHARMM19/EEF1, over all pairs or a cell-grid neighbour list.
//
// Engine API for minimisers, dynamics and the preparation pipeline: give positions in topology
// atom order (one Vec3 per topology atom) and get energies, or energies and forces
// (forces = -dE/dx, kcal/mol/A). Units: A, kcal/mol, e, radians.
//
// A failure that the force field cannot evaluate (an atom class without OBC radii) throws
// ForceFieldError; broken invariants (position count != atom count) throw std::logic_error.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <vector>

#include "brelix/model.hpp"
#include "core/forcefield/params.hpp"
#include "core/forcefield/topology.hpp"

namespace core::ff {

using Vec3 = std::array<double, 3>;

struct ForceFieldError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// The seven components and their total, summed left to right in this order.
struct EnergyTerms {
    double bond_stretch = 0;
    double angle_bend = 0;
    double torsion = 0;
    double improper_torsion = 0;  // periodic and harmonic
    double vdw = 0;
    double electrostatic = 0;
    double solvation = 0;  // OBC (AMBER96) or EEF1 (CHARMM19); 0 without a solvation term
    double total = 0;

    void sum_total() {
        total = ((((((bond_stretch + angle_bend) + torsion) + improper_torsion) + vdw) +
                  electrostatic) +
                 solvation);
    }
};

// Counts of the topology; a tuple counts whether or not it found parameters.
struct TopologyCounts {
    std::uint64_t n_unassigned_atoms = 0;
    std::uint64_t n_topo_atoms = 0;
    std::uint64_t n_bonds = 0;
    std::uint64_t n_angles = 0;
    std::uint64_t n_torsions = 0;
    std::uint64_t n_impropers = 0;
    std::uint64_t n_excluded_pairs = 0;
    std::uint64_t n_14_pairs = 0;
};
TopologyCounts topology_counts(const Topology& top);

struct EnergyResult {
    EnergyTerms energy;
    TopologyCounts counts;
};

struct EnergyForces {
    EnergyTerms energy;
    std::vector<Vec3> forces;  // one per topology atom
};

struct HarmonicImproper {
    std::vector<HarmonicImproperTerm> terms;
    std::array<std::size_t, 4> atoms{};  // (a, b, c, d): psi between planes a-b-c and b-c-d
};

// ---------------------------------------------------------------------------------------
// Neighbour list

inline constexpr double kNeighborSkin = 2.0;

// 32-bit indices keep long lists compact (a topology never reaches 2^32 atoms).
struct NeighborPair {
    std::uint32_t i = 0;  // i < j
    std::uint32_t j = 0;
    bool is_14 = false;
};

struct ListGrid;

struct NeighborList {
    std::vector<NeighborPair> pairs;
    std::vector<Vec3> positions;  // at build time
    double skin = kNeighborSkin;
    // The cell grid of the build. Its candidate pairs include every listed pair, so the
    // AMBER96 evaluations of a run scan it instead of the pairs, with contiguous inputs.
    std::shared_ptr<const ListGrid> grid;
};

// Every pair not in `excluded` within cutoff + skin, flagged when in `one_four`.
NeighborList build_neighbor_list(double cutoff, const std::vector<Vec3>& positions,
                                 const PairSet& excluded, const PairSet& one_four);

// The list holder of one minimisation or dynamics run.
struct NeighborListState {
    std::optional<double> gb_cutoff;  // set when the GB pair sum runs over gb_list
    std::optional<NeighborList> list;
    std::optional<NeighborList> gb_list;
    double cutoff = 15.0;
    // False for the AMBER96 runs: their evaluations scan the main list's cell grid, so its
    // builds keep the grid and the positions and leave the pairs out.
    bool list_pairs = true;
};

// Atom counts from which minimisers and dynamics keep a list, and above which the one-shot
// evaluations build one by default.
inline constexpr std::size_t kDefaultNblThreshold = 2000;

// Lists from `threshold` atoms on (minimisers and dynamics use 2000).
NeighborListState neighbor_list_setup_amber96(const std::vector<Vec3>& positions,
                                              const Topology& top, const ForceFieldParams& params,
                                              std::size_t threshold = kDefaultNblThreshold);
NeighborListState neighbor_list_setup_charmm19(const std::vector<Vec3>& positions,
                                               const Topology& top,
                                               const Charmm19Params& params);
// Rebuilds the lists once some atom has moved more than skin/2 since the last build.
void refresh_neighbor_list(NeighborListState& state, const std::vector<Vec3>& positions,
                           const Topology& top);

// ---------------------------------------------------------------------------------------
// Shared terms

// Signed dihedral (opposite to the IUPAC sign), in (-pi, pi]; 0 for degenerate input.
double dihedral_angle(const Vec3& p1, const Vec3& p2, const Vec3& p3, const Vec3& p4);
// Energy of the list; forces are added when `forces` is given.
double harmonic_improper_energy(const std::vector<HarmonicImproper>& impropers,
                                const std::vector<Vec3>& positions, std::vector<Vec3>* forces);

// Positions of the topology atoms, in order.
std::vector<Vec3> topology_positions(const Topology& top);

// Coordinates up to this magnitude keep every square the energies form finite with a wide
// margin: squared distances stay below 1.2e201, and so bond energies, summed over any
// structure, stay far below the double range. From about 1e152 A a squared distance, and
// from a little less a bond energy or their sum, overflows into an infinite or NaN total.
inline constexpr double kMaxEnergyCoordinate = 1e100;

// Positions whose energy cannot be a finite number; the message names the atoms.
struct GeometryError : std::invalid_argument {
    using std::invalid_argument::invalid_argument;
};

// The positions of the topology atoms for the one-shot energies (compute_energy and its batch
// form), refused with GeometryError when a coordinate lies beyond +-kMaxEnergyCoordinate or
// when two atoms coincide as the arm of an angle, whose cosine is then 0/0 and every total
// NaN. Other atoms may coincide: pairs closer than 0.1 A take no nonbonded term and
// degenerate torsions and impropers none at all. `models` (those the topology was built from)
// name the atoms. Linear in the atoms and angles. The minimisers and dynamics take positions
// as they are and report a NaN energy as a numerical failure.
std::vector<Vec3> evaluable_positions(const std::vector<brelix::Model>& models, const Topology& top);

// ---------------------------------------------------------------------------------------
// AMBER96 family

// Builds the topology of the first model and evaluates it (threshold 2000 when absent);
// `missing`, when given, receives what the topology's templated residues lack. Throws
// GeometryError for positions evaluable_positions refuses.
EnergyResult compute_energy_amber96(const std::vector<brelix::Model>& models,
                                    const ForceFieldParams& params,
                                    std::optional<std::uint64_t> nbl_threshold,
                                    MissingTemplateAtoms* missing = nullptr);
// Energy only: all pairs when n <= nbl_threshold, else over a list built for the call.
EnergyTerms energy_amber96(const std::vector<Vec3>& positions, const Topology& top,
                           const ForceFieldParams& params, std::uint64_t nbl_threshold);
// Energy and forces over a pair list; `gb_list` serves the GB sum under the GB cutoff flag.
EnergyForces energy_amber96_nbl(const std::vector<Vec3>& positions, const Topology& top,
                                const ForceFieldParams& params,
                                const std::vector<NeighborPair>& pairs,
                                const NeighborList* gb_list);
// Energy and forces for minimisation and dynamics.
EnergyForces energy_forces_amber96(const NeighborListState& state,
                                   const std::vector<Vec3>& positions, const Topology& top,
                                   const ForceFieldParams& params);

// ---------------------------------------------------------------------------------------
// OBC generalized Born (AMBER96 with the OBC table loaded)

struct GbObcConstants {
    bool use_cutoff = false;
    double cutoff = 15.0;
    double solute_dielectric = 1.0;
    double solvent_dielectric = 78.5;
    double offset = 0.09;
    double alpha = 1.0;
    double beta = 0.8;
    double gamma = 4.85;
    bool include_self = true;
};
GbObcConstants gb_obc_constants(const ForceFieldParams& params);

struct BornRadii {
    std::vector<double> radii;
    std::vector<double> chain_factors;
};

BornRadii compute_born_radii(const std::vector<Vec3>& positions,
                             const std::vector<TopologyAtom>& atoms,
                             const ForceFieldParams& params, const GbObcConstants& k);
// Energy only, all pairs; writes the diagnostic line when CORVANE_OBC_DEBUG is set.
double gb_obc_energy(const std::vector<Vec3>& positions, const std::vector<TopologyAtom>& atoms,
                     const ForceFieldParams& params, const GbObcConstants& k);
void gb_obc_energy_and_forces(const std::vector<Vec3>& positions,
                              const std::vector<TopologyAtom>& atoms,
                              const ForceFieldParams& params, const GbObcConstants& k,
                              double& energy, std::vector<Vec3>& forces);
void gb_obc_energy_and_forces_list(const std::vector<Vec3>& positions,
                                   const std::vector<TopologyAtom>& atoms,
                                   const ForceFieldParams& params, const GbObcConstants& k,
                                   const std::vector<NeighborPair>& gb_pairs, double& energy,
                                   std::vector<Vec3>& forces);

// ---------------------------------------------------------------------------------------
// CHARMM19/EEF1

EnergyTerms energy_charmm19_eef1(const std::vector<Vec3>& positions, const Topology& top,
                                 const Charmm19Params& params, std::uint64_t nbl_threshold);
EnergyForces energy_charmm19_eef1_nbl(const std::vector<Vec3>& positions, const Topology& top,
                                      const Charmm19Params& params,
                                      const std::vector<NeighborPair>& pairs);
EnergyForces energy_forces_charmm19_eef1(const NeighborListState& state,
                                         const std::vector<Vec3>& positions,
                                         const Topology& top, const Charmm19Params& params);

}  // namespace core::ff
