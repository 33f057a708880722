// Reduction of a structure to alignment input: one CA (amino acid) or C3' (nucleotide)
// position per residue, a one-letter sequence and a secondary structure from CA geometry.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "align/kabsch.hpp"
#include "brelix/model.hpp"
#include "diagnostics/result.hpp"

namespace align {

enum class MolType { Protein, RNA };
std::string_view mol_type_name(MolType t);

// Owned, so it can be handed to worker threads.
struct StructureData {
    std::vector<Point> coords;
    std::string sequence;       // one letter per residue
    std::string sec_structure;  // 'H', 'E', 'T' or 'C' per residue
    std::string chain_id;
    std::string identifier;
    MolType mol_type = MolType::Protein;

    std::size_t size() const { return coords.size(); }
    // "StructureData(chain='{}', n_residues={}, mol_type={})"
    std::string display() const;
};

struct ComplexChain {
    std::vector<Point> coords;
    std::string sequence;
    std::string sec_structure;
    std::string chain_id;
    MolType mol_type = MolType::Protein;
};

// First model only; without `chain` every chain is joined into one trace. A taken atom
// whose coordinates are out of the aligners' range fails the extraction.
diagnostics::Result<StructureData> structure_data_from_pdb(const brelix::PDB& pdb,
                                                           std::optional<std::string_view> chain);
// One entry per chain of the first model that yields a residue, in model order.
diagnostics::Result<std::vector<ComplexChain>> chain_structures_from_pdb(const brelix::PDB& pdb);

// The coordinates the aligners take: finite and at most this large in magnitude. The
// closed-form fit raises sums of coordinate products to the twelfth power (the discriminant
// of its cubic), which overflows into NaN from about 1e13 Å for a dozen points; 1e8 Å keeps
// it finite up to hundreds of millions of points and lies far beyond any molecule.
inline constexpr double kMaxAlignCoordinate = 1e8;
// The axis (0, 1 or 2) of the first coordinate of p outside that range, or -1.
int out_of_range_axis(const Point& p);
// "Coordinate out of range in {where}: {what} is {value} (alignment takes finite coordinates
// up to 1e8 in magnitude)".
std::string coordinate_out_of_range_message(std::string_view where, std::string_view what,
                                            double value);

bool is_nucleotide_name(std::string_view name);
char residue_one_letter(std::string_view name);
std::string ca_secondary_structure(std::span<const Point> coords);

}  // namespace align
