// The engine entry of one surface solve: checks, the acceptance gate, the choice of solve path,
// and post-processing into energy and vertex potentials.
#pragma once

#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "core/surface/mesh.hpp"
#include "electrostatics/config.hpp"
#include "electrostatics/gate.hpp"

namespace es {

struct SurfaceSolution {
    MeshTopologyReport topology;
    MeshQualityReport quality;
    std::vector<double> surface_potential;  // V per vertex
    double rfenergy = 0;                    // kJ/mol
    std::size_t iterations = 0;
    double residual = 0;
    bool converged = false;
    std::size_t capped_panels = 0;
    std::string quadrature;  // "fixed" or "adaptive"
    std::size_t n_elements = 0;
    std::vector<std::optional<std::size_t>> charge_components;
    bool flipped_to_outward = false;
};

struct SolveError {
    enum class Kind {
        InvalidRequest,
        EmptyInput,
        DegenerateTriangle,
        NonFiniteInput,
        NonlocalCavities,
        DenseTooLarge,
        QualityRejected,
        SolveFailed
    };
    Kind kind = Kind::SolveFailed;
    std::string text;                  // InvalidRequest, SolveFailed
    std::size_t count = 0;             // triangle index, cavity count or triangle count
    unsigned long long gib = 0;        // DenseTooLarge
    std::vector<std::string> verdicts;  // QualityRejected
    std::string message() const;
};

struct SolveResult {
    std::variant<SurfaceSolution, SolveError> outcome;
    std::vector<std::string> advisories;  // in push order, also for a failed solve
};

SolveResult solve_surface(core::surface::SurfaceMesh mesh, const std::vector<PointCharge>& charges,
                          const SolveOptions& options);

}  // namespace es
