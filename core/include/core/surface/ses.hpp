// Solvent-excluded-surface meshers: the signed-distance-grid mesher and its inputs.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "core/surface/mesh.hpp"

namespace core::surface {

// One input sphere: centre and radius in Å, kept in atom order.
struct AtomSphere {
    double x = 0.0, y = 0.0, z = 0.0, r = 0.0;
};

struct MeshError {
    enum class Kind {
        Invalid,   // an argument outside the mesher's domain
        TooLarge,  // the grid or mesh would not fit in memory or 32-bit indices
        Geometry,  // the analytic construction failed on this geometry
    };
    Kind kind = Kind::Invalid;
    std::string message;
};

// A value or the reason there is none.
template <class T>
class Expected {
public:
    Expected(T value) : v_(std::move(value)) {}
    Expected(MeshError error) : v_(std::move(error)) {}
    bool ok() const { return v_.index() == 0; }
    T& value() { return std::get<0>(v_); }
    const T& value() const { return std::get<0>(v_); }
    const MeshError& error() const { return std::get<1>(v_); }

private:
    std::variant<T, MeshError> v_;
};

// The SES of the atoms with the given probe radius, by dual contouring of a signed distance field
// sampled every `spacing` Å; closed, consistently wound, non-negative volume, no normals.
// Refuses a non-positive or non-finite spacing, a negative or non-finite probe, no atoms, a grid
// that would not fit in the available memory, and a spacing that finds no surface (at once when
// it exceeds the inflated atoms' extent plus the probe on some axis). Polls the stop token. Like
// mesh_ses it works relative to the first atom and moves the vertices back. Seeding and flooding
// run on the current data-parallel pool; the result does not depend on its size.
Expected<SurfaceMesh> mesh_ses_grid(const std::vector<AtomSphere>& atoms, double probe,
                                    double spacing);
// The TooLarge failure mesh_ses_grid would report when its grid has more nodes than any machine
// holds, whatever memory is free; found in one pass over the atoms.
std::optional<MeshError> grid_beyond_any_memory(const std::vector<AtomSphere>& atoms, double probe,
                                                double spacing);

}  // namespace core::surface

namespace core::surface {

struct SesMeshResult {
    enum class Method { Analytic, AnalyticPerturbed, NumericalGrid };
    SurfaceMesh mesh;
    Method method = Method::Analytic;
    unsigned attempt = 0;       // the successful perturbation attempt (AnalyticPerturbed)
    double grid_spacing = 0.0;  // the spacing used (NumericalGrid)
    std::size_t open_edges = 0;  // count_open_edges of the mesh's triangles
    double area = 0.0, volume = 0.0;  // mesh_area_and_volume of the mesh
};

// The SES as a closed, outward-wound mesh: the analytic mesher, retried on deterministically
// jittered atoms when it fails on a degeneracy, else the grid mesher at `sdf_spacing`. Before
// any jitter a failed first attempt is repeated exactly: without atoms enclosed by others, with
// finer chords on long probe-intersection arcs, or welding chains of copies. An analytic mesh
// is welded (vertices within weld_eps merged), cleared of loose slivers and oriented. The
// meshing runs on centres taken relative to the first atom (snapped to 2^-14 Å) and the
// vertices are moved back, so the result does not depend on where the molecule sits; area and
// volume are measured before the move. Fails only for arguments outside the meshers' domain (a
// weld_eps not below every radius or finer than a double resolves at the atoms' coordinates, a
// fallback spacing that finds no surface) or sizes beyond memory.
Expected<SesMeshResult> mesh_ses(const std::vector<AtomSphere>& atoms, std::size_t n_theta, std::size_t n_phi,
                                 double probe, double grid, double weld_eps, double sdf_spacing);

// Atoms of attempt k >= 1: every centre moved by `width` in a direction fixed by (k, atom index).
std::vector<AtomSphere> jittered_atoms(const std::vector<AtomSphere>& atoms, unsigned k, double width);

// Merges vertices within weld_eps (the first kept vertex found in the 27 cells of edge weld_eps
// around a vertex wins) and drops triangles that repeat an index after the merge.
void weld_vertices(SurfaceMesh& mesh, double weld_eps);

// Triangles whose longest edge is positive and whose altitude on it is below weld_eps.
std::vector<std::size_t> sliver_candidates(const SurfaceMesh& mesh, double weld_eps);

}  // namespace core::surface
