// Solvent-accessible surface area by the Shrake-Rupley test-point method: radius sets, the
// per-atom input of a structure, the engine and the per-residue sums.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "brelix/model.hpp"

namespace core {

using Vec3 = std::array<double, 3>;

enum class RadiiSet : std::uint8_t { Bondi, ProtOr };

// "bondi" -> Bondi; "protor", "naccess", "freesasa" -> ProtOr; matched after lower-casing.
std::optional<RadiiSet> parse_radii_set(std::string_view text);

// Radius (Å) of an atom class; never fails (1.5 for unknown elements).
double protor_radius(std::string_view atom_name, std::string_view residue_name,
                     std::string_view element_symbol);

// Centres and radii (without the probe) of the first model's primary atoms, in atom order.
struct SasaInput {
    std::vector<Vec3> positions;
    std::vector<double> radii;
};
SasaInput collect_sasa_atoms(const brelix::PDB& structure, RadiiSet radii_set);

// n unit vectors on a golden-angle spiral. Throws std::bad_alloc for an impossible n.
std::vector<Vec3> sphere_points(std::size_t n);

// Uniform cell grid over the atom centres, cells stored compactly (atom indices sorted by
// cell, ascending within a cell). Dense while the box is small; beyond that, only occupied
// cells are stored and looked up by key, so every atom is binned whatever the structure's
// extent. Atoms with a non-finite centre are left out.
struct SasaGrid {
    double cell_edge = 0;
    Vec3 origin{0, 0, 0};
    std::array<std::int64_t, 3> dims{0, 0, 0};  // cells per axis
    std::array<bool, 3> capped{false, false, false};  // far cells merged into the last one
    bool dense = true;
    std::vector<std::uint32_t> starts;  // dense: per cell + 1; sparse: per occupied cell + 1
    std::vector<std::uint64_t> keys;    // sparse: sorted keys of the occupied cells
    std::vector<std::uint32_t> atoms;   // atom indices grouped by cell

    // Cell coordinates of a point (clamped into the grid's range).
    std::array<std::int64_t, 3> cell_of(const Vec3& p) const;
    // [begin, end) into `atoms` of one cell; empty when the cell is outside or unoccupied.
    std::pair<std::uint32_t, std::uint32_t> cell_range(std::int64_t ix, std::int64_t iy,
                                                       std::int64_t iz) const;
    // [begin, end) into `atoms` of the cells (ix, iy, iz_lo .. iz_hi), which are stored
    // next to each other.
    std::pair<std::uint32_t, std::uint32_t> run_range(std::int64_t ix, std::int64_t iy,
                                                      std::int64_t iz_lo,
                                                      std::int64_t iz_hi) const;
};

// The grid for atoms whose enlarged spheres have radii |r_i + probe|: any two atoms whose
// enlarged spheres can overlap lie in the same or adjacent cells.
SasaGrid build_sasa_grid(const std::vector<Vec3>& positions, const std::vector<double>& radii,
                         double probe);
// Appends the atom indices of the (up to 27) cells around the cell of `point`.
void sasa_grid_neighbors(const SasaGrid& grid, const Vec3& point, std::vector<std::size_t>& out);

// Area (Å²) of every atom, on the calling thread. n_points >= 1. Atoms with a non-finite
// centre or radius get NaN and bury nothing.
std::vector<double> shrake_rupley_sasa(const std::vector<Vec3>& positions,
                                       const std::vector<double>& radii, std::size_t n_points,
                                       double probe);
// The same areas, computed in parallel (on the caller's pool) above 500 atoms.
std::vector<double> shrake_rupley_sasa_auto(const std::vector<Vec3>& positions,
                                            const std::vector<double>& radii,
                                            std::size_t n_points, double probe);
std::vector<double> structure_atom_sasa(const brelix::PDB& structure, std::size_t n_points,
                                        RadiiSet radii_set, double probe);

// Sum of areas in order, starting from -0.0.
double sum_areas(const std::vector<double>& areas);

// One area per residue of the first model (residues without atoms give -0.0).
std::vector<double> residue_sasa_sums(const brelix::PDB& structure,
                                      const std::vector<double>& atom_areas);

// Maximum accessible area (Å²) of a standard residue name (trimmed, case-sensitive).
std::optional<double> max_asa(std::string_view name);

// Residue area / max_asa per residue of the first model; NaN for unknown or mixed names.
std::vector<double> relative_sasa_values(const brelix::PDB& structure,
                                         const std::vector<double>& residue_areas);

}  // namespace core
