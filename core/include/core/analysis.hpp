// Geometric descriptors of a structure's first model: CA coordinates, backbone triplets and
// dihedrals, distance and contact maps, centroid and radius of gyration.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "brelix/model.hpp"
#include "core/far_coordinates.hpp"

namespace core {

using Point = std::array<double, 3>;

// N, CA, C positions of one amino-acid residue.
struct BackboneTriplet {
    Point n, ca, c;
};

struct BackboneTrace {
    std::vector<BackboneTriplet> triplets;
    // Indices of triplets that do not continue the polypeptide of the previous one (chain
    // starts and CA-CA gaps over 4.5 Å); an index may appear twice.
    std::vector<std::size_t> breaks;
};

// Positions of the alpha carbons (atoms named CA; calcium ions are not alpha carbons).
std::vector<Point> collect_ca_coords(const brelix::PDB& structure);
BackboneTrace collect_backbone_triplets(const brelix::PDB& structure);
// Positions of every primary atom of the first model.
std::vector<Point> collect_atom_positions(const brelix::PDB& structure);

// Dihedral angle p0-p1-p2-p3 in degrees (0 for collinear points, NaN when two consecutive
// points coincide or for NaN input).
double dihedral_degrees(const Point& p0, const Point& p1, const Point& p2, const Point& p3);

struct Dihedrals {
    std::vector<double> phi, psi, omega;
};
Dihedrals phi_psi_omega(const std::vector<BackboneTriplet>& triplets,
                        const std::vector<std::size_t>& breaks);

// n x n distances, row-major, exactly 0 on the diagonal.
std::vector<double> pairwise_distance_matrix(const std::vector<Point>& points);
// The same, written to out[0 .. n*n).
void pairwise_distance_matrix(const std::vector<Point>& points, double* out);
// d[k] <= cutoff, one byte each (1 true, 0 false).
std::vector<std::uint8_t> contact_map_from_distances(const std::vector<double>& distances,
                                                     double cutoff);

Point compute_centroid(const std::vector<Point>& points);
double compute_radius_of_gyration(const std::vector<Point>& points);

// The radius of gyration sums squared deviations from the centroid, up to 12·B² per atom for
// coordinates within ±B: with B = 1e140 the sum stays a finite double for up to 1e27 atoms.
inline constexpr double kMaxGyrationCoordinate = 1e140;
struct FarAtom {
    std::uint64_t serial;
    FarCoordinate far;
};
// Of `positions`, the collect_atom_positions of `structure`, the first with a coordinate beyond
// ±kMaxGyrationCoordinate or NaN, named by its atom's serial.
std::optional<FarAtom> first_far_atom(const brelix::PDB& structure,
                                      const std::vector<Point>& positions);

}  // namespace core
