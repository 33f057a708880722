// The triangle mesh of the surface meshers and the operations that measure and repair it.
// Triangles are counter-clockwise seen from outside: (P1 - P0) x (P2 - P0) points away from the
// enclosed volume. Every index must be smaller than the vertex count; callers that build a mesh
// from outside data check that before calling anything here.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace core::surface {

using Vec3 = std::array<double, 3>;
using Triangle = std::array<std::uint32_t, 3>;

struct SurfaceMesh {
    std::vector<Vec3> vertices;
    std::vector<Vec3> normals;  // empty, or one unit normal per vertex; nothing here reads it
    std::vector<Triangle> triangles;
};

struct ComponentMeasure {
    double volume = 0.0;  // signed, Å³
    double area = 0.0;    // Å²
};

// Total area in Å² (-0.0 for no triangles).
double mesh_area(const SurfaceMesh& mesh);

// Signed enclosed volume in Å³ (-0.0 for no triangles).
double mesh_signed_volume(const SurfaceMesh& mesh);

// Both in one pass over the triangles, each summed in the same order as above (same values).
ComponentMeasure mesh_area_and_volume(const SurfaceMesh& mesh);

// Undirected edges not used by exactly two triangles (boundary and non-manifold edges).
std::size_t count_open_edges(std::span<const Triangle> triangles);

// Closed: at least one triangle and no open edge. An empty mesh encloses nothing.
bool is_watertight(std::span<const Triangle> triangles);

// One label per triangle numbering the edge-connected components 0, 1, 2, ... in order of
// first appearance; triangles touching only at a vertex are not connected.
std::vector<std::size_t> triangle_components(std::span<const Triangle> triangles);

// Number of components of a label list (largest label + 1, 0 when empty).
std::size_t component_count(std::span<const std::size_t> labels);

// Per component (indexed by label): signed volume and area.
std::vector<ComponentMeasure> component_volumes_areas(const SurfaceMesh& mesh);

// Per component: generalized winding number at p (about 1 inside an outward closed
// component, 0 outside, -1 inside an inward one).
std::vector<double> component_winding_numbers(const SurfaceMesh& mesh, const Vec3& p);

// Per component: how many other components enclose it (|winding| > 0.5 at its first vertex).
// A component whose first vertex is not finite has depth 0.
std::vector<std::size_t> component_nesting_depths(const SurfaceMesh& mesh);

// Reverses components whose volume sign disagrees with their depth (bodies positive, cavities
// negative); zero-volume components stay. True when any triangle was reversed.
bool orient_components_outward(SurfaceMesh& mesh);

// Makes triangles that share a two-sided edge traverse it in opposite directions; the
// lowest-index triangle of each piece keeps its winding. Reversing swaps indices 1 and 2.
void orient_consistently(std::span<Triangle> triangles);

// orient_consistently, returning count_open_edges of the list (reversals keep every edge), so
// one adjacency pass serves both.
std::size_t orient_consistently_counting_open(std::span<Triangle> triangles);

// Strict crossing of the open segment p-q with the open triangle a-b-c: touching at the
// segment's ends or the triangle's boundary (within 1e-9 margins) does not count.
bool segment_crosses_triangle(const Vec3& p, const Vec3& q, const Vec3& a, const Vec3& b,
                              const Vec3& c);

}  // namespace core::surface
