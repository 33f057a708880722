// Post-processing of a solved surface: reaction-field energy, per-vertex potential, and the
// closed-form Born energy of one ion.
#pragma once

#include <span>
#include <vector>

#include "electrostatics/config.hpp"
#include "electrostatics/panels.hpp"
#include "electrostatics/solver.hpp"

namespace es {

inline constexpr double kPotentialFactor = 14.399639772478396;  // e/Å -> V
inline constexpr double kEnergyFactor = 48.242647748524156;     // then -> kJ/mol
inline constexpr double kBornPrefactor = 694.6767492493138;

// The single- or double-layer potential of the panel values at each point (no 1/(4π)).
std::vector<double> layer_potential_at_points(std::span<const Vec3> points, LayerKind kind,
                                              std::span<const Panel> panels, std::span<const double> values);

// kJ/mol.
double reaction_field_energy(std::span<const Panel> panels, std::span<const PointCharge> charges,
                             const BemSolution& sol);

// Volts per vertex: the solved reaction potential of the panel whose centroid is nearest plus the
// molecular potential of the same panel, so both terms refer to one point.
std::vector<double> vertex_surface_potential(std::span<const Vec3> vertices, std::span<const Panel> panels,
                                             const BemSolution& sol);

// kJ/mol; q, R and the model are checked by the caller.
double born_energy(double q, double radius, const DielectricModel& m, bool nonlocal);

}  // namespace es
