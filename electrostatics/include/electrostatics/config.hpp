// The records one solve request is made of, shared by the solve paths and post-processing.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

namespace es {

struct PointCharge {
    double x = 0, y = 0, z = 0;  // Å
    double q = 0;                // elementary charges
};

struct DielectricModel {
    double eps_omega = 1.0;   // solute
    double eps_sigma = 78.0;  // solvent
    double eps_inf = 1.8;     // short-range solvent (nonlocal)
    double lambda = 20.0;     // correlation length (nonlocal), Å
};

struct QuadratureRule {
    bool adaptive = false;
    double tol = 1e-6;
    std::uint32_t max_depth = 6;
    static QuadratureRule fixed() { return {}; }
    static QuadratureRule make_adaptive(double tol, std::uint32_t depth) { return {true, tol, depth}; }
};

inline constexpr std::uint32_t kMaxTreecodeOrder = 20;

struct FastSummation {
    std::uint32_t p = 6;
    double theta = 0.5;
};

struct SolveOptions {
    QuadratureRule quadrature;
    std::optional<FastSummation> fast_summation;
    DielectricModel model;
    double tol = 1e-7;
    std::size_t restart = 200;
    std::size_t max_iter = 10000;
    bool nonlocal = false;
    bool allow_large = false;
    bool allow_low_quality = false;
};

// The first of the four values (in the order eps_omega, eps_sigma, eps_inf, lambda) that is not
// finite and > 0 gives "{name} must be finite and > 0"; nothing when all pass.
std::optional<std::string> check_dielectric_model(const DielectricModel& m, const char* const names[4]);

// "need tol > 0, max_iter > 0, and restart > 0" when tol is not finite and > 0 or a count is 0, else
// "tol must be in (0, 1), got {}" for a tol of 1 or more; nothing when the settings pass.
std::optional<std::string> check_solver_settings(double tol, std::size_t restart, std::size_t max_iter);

// The shortest decimal text that reads back as v, as messages show settings.
std::string shortest_decimal(double v);

// "treecode order p must be in 1..={kMaxTreecodeOrder}, got {}" or "treecode MAC ratio theta must be in (0, 1), got {}"
// for the first setting out of range, order first; nothing when both pass.
std::optional<std::string> check_treecode_settings(std::uint32_t p, double theta);

}  // namespace es
