// Hydrogen bonds: backbone bonds by the Kabsch-Sander electrostatic energy, per-residue
// counts, and geometric bonds between polar heavy atoms by distance.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "brelix/model.hpp"
#include "core/backbone.hpp"

namespace core {

struct BackboneHbond {
    std::uint64_t acceptor = 0;  // residue index of the C=O
    std::uint64_t donor = 0;     // residue index of the N-H
    double energy = 0;           // kcal/mol
    double distance_on = 0;      // O(acceptor)-N(donor), Angstrom
};

struct GeometricHbond {
    std::uint64_t donor_atom = 0;
    std::uint64_t acceptor_atom = 0;
    double distance = 0;
    std::uint64_t donor_residue = 0;
    std::uint64_t acceptor_residue = 0;
};

// Donors lie within this O-N distance of their acceptor.
inline constexpr double kMaxOnDistance = 5.2;

// Every pair (acceptor, donor) with energy below `energy_cutoff` (strictly), ordered by
// acceptor, then donor.
std::vector<BackboneHbond> backbone_hbond_list(std::span<const BackboneResidue> residues,
                                               double energy_cutoff);

// How many backbone bonds each residue takes part in, as acceptor or donor.
std::vector<std::uint32_t> residue_hbond_counts(std::span<const BackboneResidue> residues,
                                                double energy_cutoff);

// N, O (donors) and O, S (acceptors) of the first model's primary conformers closer than
// |dist_cutoff|, from different residues; ordered by donor, then acceptor.
std::vector<GeometricHbond> geometric_hbond_list(const brelix::PDB& structure,
                                                 double dist_cutoff);

namespace detail {

// Calls f(acceptor, donor, energy, distance_on) for every backbone bond, in the order of
// backbone_hbond_list. Memory is linear in the number of residues.
template <class F>
void for_each_backbone_hbond(std::span<const BackboneResidue> residues, double energy_cutoff,
                             F&& f);

}  // namespace detail

}  // namespace core

#include "core/hbond_impl.hpp"
