// The mesh acceptance gate: topology and quality figures of a mesh and its charges, the body
// each charge lies in, and the verdicts that decide whether a solve can be trusted.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/surface/mesh.hpp"
#include "electrostatics/config.hpp"
#include "electrostatics/panels.hpp"

namespace es {

struct MeshTopologyReport {
    std::optional<std::size_t> n_self_intersections;  // absent: the check was inconclusive
    std::size_t n_open_edges = 0;
    double signed_volume = 0;
    std::size_t n_components = 0;
    std::size_t n_misoriented = 0;
    std::size_t n_duplicate_faces = 0;
    std::size_t n_cavities = 0;
    bool watertight = false;
    bool oriented = false;
    bool is_outward = false;
    bool indeterminate_volume = false;
    bool components_touch = false;
};

struct MeshQualityReport {
    std::size_t n_panels = 0;
    double min_angle_deg = 0;
    double max_aspect_ratio = 0;
    double min_area = 0;
    double max_area = 0;
    std::size_t n_near_degenerate = 0;
    double min_charge_distance = 0;
    double min_charge_gap_ratio = 0;
    std::size_t n_charges_outside = 0;
};

struct GateVerdict {
    std::string message;
    bool fatal = false;
};

MeshTopologyReport mesh_topology_report(const core::surface::SurfaceMesh& mesh);
MeshQualityReport mesh_quality_report(std::span<const Panel> panels, std::span<const PointCharge> charges);
std::vector<std::optional<std::size_t>> assign_charges_to_components(std::span<const PointCharge> charges,
                                                                     const core::surface::SurfaceMesh& mesh);
std::vector<GateVerdict> topology_verdicts(const MeshTopologyReport& r);
std::vector<GateVerdict> quality_verdicts(const MeshQualityReport& r);
std::vector<std::string> fatal_verdict_texts(std::span<const GateVerdict> verdicts);

}  // namespace es
