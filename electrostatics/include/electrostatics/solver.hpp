// Restarted GMRES over BemOperator and the local (two-stage) and nonlocal (3N) solve drivers.
#pragma once

#include <span>
#include <string>
#include <variant>
#include <vector>

#include "electrostatics/config.hpp"
#include "electrostatics/dense.hpp"

namespace es {

struct BemError {
    enum class Kind { NotConverged, NonFinite, NoElements, Message };
    Kind kind = Kind::Message;
    std::string message;  // for Message
    std::string text() const;
};

struct SolverSettings {
    double tol = 1e-7;
    std::size_t restart = 200;
    std::size_t max_iter = 10000;
};

struct GmresResult {
    std::vector<double> x;
    std::size_t steps = 0;
};

// The solution of either model; `w` stays empty for the local one. u is the reaction part of the
// surface potential (the total is u + u_mol), q its normal derivative.
struct BemSolution {
    std::vector<double> u, q, w, u_mol, q_mol;
    QuadratureRule quadrature;
    std::vector<double> residuals;
    std::size_t iterations = 0;
    double residual = 0;
    std::size_t capped_panels = 0;
    bool converged = false;
};

using GmresOutcome = std::variant<GmresResult, BemError>;
using BemOutcome = std::variant<BemSolution, BemError>;

GmresOutcome gmres(const BemOperator& A, std::span<const double> b, std::span<const double> d,
                   const SolverSettings& s);
double relative_residual(const BemOperator& A, std::span<const double> x, std::span<const double> b);

BemOutcome solve_local_system(const BemOperator& K, const BemOperator& V, std::span<const Panel> panels,
                              std::span<const PointCharge> charges, double eps_omega, double eps_sigma,
                              const SolverSettings& s);
BemOutcome solve_nonlocal_system(const BemOperator& V, const BemOperator& K, const BemOperator& VY,
                                 const BemOperator& KY, std::span<const Panel> panels,
                                 std::span<const PointCharge> charges, const DielectricModel& model,
                                 const SolverSettings& s, const QuadratureRule& rule, std::size_t capped);

BemOutcome solve_local_dense(std::span<const Panel> panels, std::span<const PointCharge> charges, double eps_omega,
                             double eps_sigma, const SolverSettings& s);
BemOutcome solve_nonlocal_dense(std::span<const Panel> panels, std::span<const PointCharge> charges,
                                const DielectricModel& model, const SolverSettings& s, const QuadratureRule& rule);

}  // namespace es
