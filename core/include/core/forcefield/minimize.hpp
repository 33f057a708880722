// Local energy minimisation with frozen atoms: steepest descent, Polak-Ribiere conjugate
// gradient and L-BFGS, each for AMBER96 (optionally with OBC) and CHARMM19/EEF1.
//
// Coordinates are in topology atom order; the caller's array is never changed. Frozen mask:
// one byte per topology atom, bit 0 set = frozen. Every outcome is reported through `status`;
// the minimisers never throw for numerical trouble (a missing OBC radius still throws
// ForceFieldError from the energy).
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "core/forcefield/energy.hpp"

namespace core::ff {

enum class MinimizeStatus : std::uint8_t {
    ConvergedGradient = 0,
    ConvergedEnergy = 1,
    MaxSteps = 2,
    LineSearchFailed = 3,
    NumericalFailure = 4,
    NotRun = 5,
};

// "converged_gradient", "converged_energy", "max_steps", "line_search_failed",
// "numerical_failure", "not_run".
std::string_view status_word(MinimizeStatus s);

struct MinimizeResult {
    std::vector<Vec3> coordinates;
    EnergyTerms final_energy;  // at `coordinates`
    double initial_energy = 0;
    std::uint64_t steps = 0;           // iterations begun
    std::uint64_t accepted_steps = 0;  // line searches that moved the atoms
    bool converged = false;            // status ConvergedGradient or ConvergedEnergy
    MinimizeStatus status = MinimizeStatus::NotRun;
};

enum class MinimizeMethod { SteepestDescent, ConjugateGradient, Lbfgs };
// "sd"/"steepest_descent", "cg"/"conjugate_gradient", "lbfgs"/"l-bfgs" (exact); none otherwise.
std::optional<MinimizeMethod> parse_minimize_method(std::string_view text);
inline constexpr std::string_view kMinimizeMethodNames =
    "'lbfgs' (alias 'l-bfgs'), 'cg' (alias 'conjugate_gradient') or 'sd' (alias "
    "'steepest_descent')";
// As parse_minimize_method, with steepest descent for any other text.
MinimizeMethod minimize_method(std::string_view text);

using FrozenMask = std::vector<std::uint8_t>;

MinimizeResult steepest_descent_amber96(const std::vector<Vec3>& coords, const Topology& top,
                                        const ForceFieldParams& params, std::uint64_t max_steps,
                                        const FrozenMask& frozen, double gradient_tolerance);
MinimizeResult conjugate_gradient_amber96(const std::vector<Vec3>& coords, const Topology& top,
                                          const ForceFieldParams& params, std::uint64_t max_steps,
                                          const FrozenMask& frozen, double gradient_tolerance);
MinimizeResult lbfgs_amber96(const std::vector<Vec3>& coords, const Topology& top,
                             const ForceFieldParams& params, std::uint64_t max_steps,
                             const FrozenMask& frozen, double gradient_tolerance);
MinimizeResult steepest_descent_charmm19(const std::vector<Vec3>& coords, const Topology& top,
                                         const Charmm19Params& params, std::uint64_t max_steps,
                                         const FrozenMask& frozen, double gradient_tolerance);
MinimizeResult conjugate_gradient_charmm19(const std::vector<Vec3>& coords, const Topology& top,
                                           const Charmm19Params& params,
                                           std::uint64_t max_steps, const FrozenMask& frozen,
                                           double gradient_tolerance);
MinimizeResult lbfgs_charmm19(const std::vector<Vec3>& coords, const Topology& top,
                              const Charmm19Params& params, std::uint64_t max_steps,
                              const FrozenMask& frozen, double gradient_tolerance);

// Dispatch by method text (exact, case-sensitive).
MinimizeResult minimize_amber96(const std::vector<Vec3>& coords, const Topology& top,
                                const ForceFieldParams& params, std::uint64_t max_steps,
                                const FrozenMask& frozen, double gradient_tolerance,
                                std::string_view method);
MinimizeResult minimize_charmm19(const std::vector<Vec3>& coords, const Topology& top,
                                 const Charmm19Params& params, std::uint64_t max_steps,
                                 const FrozenMask& frozen, double gradient_tolerance,
                                 std::string_view method);

// Building blocks, exposed for tests and callers composing their own runs.
std::vector<Vec3> masked_negate(const std::vector<Vec3>& v, const FrozenMask& frozen);
std::vector<Vec3> lbfgs_two_loop(const std::vector<Vec3>& g, const std::vector<std::vector<Vec3>>& s,
                                 const std::vector<std::vector<Vec3>>& y,
                                 const std::vector<double>& rho, const FrozenMask& frozen);

// The hydrogen mask: every non-hydrogen topology atom frozen.
FrozenMask heavy_atoms_frozen(const Topology& top);

}  // namespace core::ff
