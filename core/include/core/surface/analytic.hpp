// Stages of the analytic solvent-excluded-surface mesher: the reduced-surface graph, toric
// patches, concave spherical patches, chart triangulation and the assembly. Failures are error
// values with one message; the driver retries or falls back on their text.
#pragma once

#include <array>
#include <cstddef>
#include <map>
#include <optional>
#include <utility>
#include <vector>

#include "core/surface/mesh.hpp"
#include "core/surface/ses.hpp"

namespace core::surface {

// nullopt on success.
using Status = std::optional<MeshError>;

inline MeshError geometry_error(std::string message) {
    return MeshError{MeshError::Kind::Geometry, std::move(message)};
}

struct RollCircle {
    Vec3 centre{};
    Vec3 axis{};  // unit normal of the circle's plane
    double radius = 0.0;
};

// Directions d from a sphere centre with d . axis > cos(angle).
struct SphereCap {
    Vec3 axis{};
    double angle = 0.0;
};

struct RsFace {
    std::size_t i = 0, j = 0, k = 0;  // i < j < k
    Vec3 probe{};                     // probe centre touching the three inflated spheres
};

struct ToricPatch {
    std::optional<std::size_t> start_face, end_face;  // both absent for a full circle
    std::size_t i = 0, j = 0;                          // i < j
    double theta_start = 0.0, theta_end = 0.0;
};

struct RsGraph {
    std::vector<RsFace> faces;
    std::vector<ToricPatch> patches;
};

struct ContactArc {
    std::optional<std::size_t> start_face, end_face;
    std::vector<Vec3> points;
    std::size_t other = 0;
};

using ContactArcMap = std::map<std::size_t, std::vector<ContactArc>>;

// Takes the pieces of a surface in order; each may be emptied or kept by the sink. A sink may
// put off its work on them until `flush`, which the stages call beside the making of further
// pieces (never at the same time as `add`), and once at the end.
class PieceSink {
public:
    virtual ~PieceSink() = default;
    virtual void add(SurfaceMesh& piece) = 0;
    virtual void flush() {}
};

// Meshes every toric patch into `mesh` and records the contact arcs each leaves on its atoms.
Status toric_stage(const std::vector<AtomSphere>& atoms, double probe, std::size_t n_theta,
                   std::size_t n_phi, const RsGraph& graph, SurfaceMesh& mesh, ContactArcMap& arcs);
// The same with each patch's piece handed to `sink`, in patch order.
Status toric_stage_pieces(const std::vector<AtomSphere>& atoms, double probe, std::size_t n_theta,
                          std::size_t n_phi, const RsGraph& graph, PieceSink& sink, ContactArcMap& arcs);

// Unit vectors u, v perpendicular to n; a pure function of n, so every stage sampling one
// circle gets bit-identical points.
std::pair<Vec3, Vec3> circle_frame(const Vec3& n);
Vec3 circle_point(const RollCircle& circle, double theta);
// n + 1 points centre + r (cos t u + sin t v), t from t0 to t1.
std::vector<Vec3> sample_arc(const Vec3& centre, const Vec3& u, const Vec3& v, double r, double t0,
                             double t1, std::size_t n);

// The roll circle of the probe touching inflated atoms i and j, or none when they do not meet.
std::optional<RollCircle> roll_circle(const AtomSphere& a, const AtomSphere& b, double probe);

Expected<RsGraph> build_rs_graph(const std::vector<AtomSphere>& atoms, double probe);

// Parameter intervals of the great-circle arc from unit a to unit b strictly inside the cap.
std::vector<std::pair<double, double>> arc_cap_intervals(const Vec3& a, const Vec3& b, const SphereCap& cap);


// n + 1 points on a circle from `start` towards `end` (end excluded); `sweep` picks the long
// or short way, a sweep of 2 pi the full circle from the frame's angle 0.
std::vector<Vec3> sample_circle_arc(const RollCircle& circle, const Vec3& start, const Vec3& end,
                                    std::size_t n, double sweep);

// The concave patch of RS face f (probe centre P, contacts with its three atoms).
Expected<SurfaceMesh> spheric_patch(const Vec3& P, const std::array<Vec3, 3>& contacts,
                                    const std::vector<Vec3>& probes, std::size_t f, std::size_t n_phi,
                                    double probe, double grid);

// Meshes the region of a sphere bounded by closed loops (holes allowed) through an
// azimuthal-equidistant chart; boundary points become vertices unchanged. Where its chords cross
// in every such chart, and `central` allows, through a central projection instead.
Expected<SurfaceMesh> fill_spherical_region(const Vec3& centre, const std::vector<std::vector<Vec3>>& loops,
                                            const Vec3& interior_dir, double radius, double spacing,
                                            bool central = true);

using Point2 = std::array<double, 2>;
// Constrained Delaunay triangulation of a planar region bounded by loops; the triangles whose
// centroid is inside (even-odd) as point-index triples, counter-clockwise. `by_crossings`: the
// triangles an odd number of loop edges away from the outside instead (polygons unused).
Expected<std::vector<std::array<std::size_t, 3>>> triangulate_region(
    const std::vector<Point2>& points, const std::vector<std::vector<std::size_t>>& loops,
    const std::vector<std::vector<Point2>>& polygons, bool by_crossings = false);

void append_mesh(SurfaceMesh& mesh, const SurfaceMesh& piece);

// `long_arc_chords`: an arc where two probes cut each other that is longer than a half circle
// gets chords no longer than a half circle's n_phi chords (coarser ones can stray across an edge
// arc that meets the intersection circle at a shallow angle).
Expected<SurfaceMesh> mesh_ses_analytic(const std::vector<AtomSphere>& atoms, std::size_t n_theta,
                                        std::size_t n_phi, double probe, double grid, bool long_arc_chords = false);
// The same, handing the pieces to `sink` in soup order as they are made instead of assembling
// them; after an error the sink holds an unspecified part of them.
Status mesh_ses_analytic_into(const std::vector<AtomSphere>& atoms, std::size_t n_theta, std::size_t n_phi,
                              double probe, double grid, bool long_arc_chords, PieceSink& sink);

}  // namespace core::surface
