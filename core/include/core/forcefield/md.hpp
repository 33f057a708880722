// Velocity-Verlet molecular dynamics under AMBER96: fixed-seed initial velocities, optional
// Berendsen thermostat, optional SHAKE/RATTLE constraints on the bonds to hydrogen.
// Units: A, ps, A/ps, g/mol, kcal/mol, K.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/forcefield/energy.hpp"

namespace core::ff {

inline constexpr double kBoltzmann = 0.001987204;  // kcal/(mol K)
// Force (kcal/mol/A) / mass (g/mol) * 418.4 = acceleration in A/ps^2.
inline constexpr double kMdUnit = 418.4;

struct MdOptions {
    std::uint64_t n_steps = 1000;
    double dt = 0.001;            // ps
    double temperature = 300.0;   // K
    double thermostat_tau = 0.2;  // ps; <= 0 switches the thermostat off
    std::uint64_t snapshot_freq = 10;  // 0 records every step
    bool shake = false;
};

// Values the integrator cannot run with (non-finite dt, temperature or tau; dt <= 0; a
// negative temperature): the message, or nothing when the options are sound.
std::optional<std::string> md_options_error(const MdOptions& o);

struct MdConstraint {
    std::size_t i = 0, j = 0;
    double d2 = 0;  // squared target length
};

struct MdFrame {
    std::uint64_t step = 0;
    double time_ps = 0;
    double kinetic_energy = 0;
    double potential_energy = 0;
    double total_energy = 0;
    double temperature = 0;
};

// A step past which no integration can be trusted: its energy, positions or velocities left
// the finite numbers, an atom moved farther than kMdMaxStepDisplacement in it, or an atom ended
// it faster than light.
struct MdDivergence {
    enum class Kind { NonFinite, Displacement, Speed };
    std::uint64_t step = 0;
    Kind kind = Kind::NonFinite;
    std::size_t atom = 0;  // the atom that moved too far or too fast (topology order)
    double value = 0;      // its displacement in the step (A) or its speed (A/ps)
};

// Thermal speeds are tens of A/ps, so a sound step (1-2 fs) moves an atom by hundredths of an
// A, and even a hot or long one by a few tenths; a step that moves one 10 A, many bond
// lengths, has left the force field behind. Light covers 2.998e6 A/ps: no classical atom
// outruns it, and capping speeds there keeps every kinetic energy and temperature finite.
inline constexpr double kMdMaxStepDisplacement = 10.0;  // A
inline constexpr double kSpeedOfLight = 2.99792458e6;   // A/ps

struct MdResult {
    std::vector<Vec3> positions;
    std::vector<Vec3> velocities;
    std::vector<MdFrame> frames;
    EnergyTerms energy;  // of the last force evaluation
    // The run stops at a diverged step; the other fields then hold that step's values.
    std::optional<MdDivergence> diverged;
};

// Mass by element symbol, any letter case; 12.0 for symbols outside the table.
double md_atom_mass(std::string_view element);

// One constraint per bond between a hydrogen and a non-hydrogen that has bond parameters.
std::vector<MdConstraint> md_constraints(const Topology& top, const ForceFieldParams& params);

// Removes the velocity components along the constraints (at most 100 sweeps).
void rattle_velocities(std::vector<Vec3>& velocities, const std::vector<Vec3>& positions,
                       const std::vector<double>& inv_mass_factors,
                       const std::vector<MdConstraint>& constraints);

// Runs the trajectory from the topology positions. `list_threshold`: atom count from which the
// run keeps a neighbour list (2000 for the Python function). Throws std::invalid_argument for
// options md_options_error refuses.
MdResult run_md(const Topology& top, const ForceFieldParams& params, const MdOptions& options,
                const std::vector<MdConstraint>& constraints,
                std::size_t list_threshold = kDefaultNblThreshold);

}  // namespace core::ff
