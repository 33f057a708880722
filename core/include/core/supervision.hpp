// Per-residue supervision targets of one protein chain for structure-prediction training:
// atom37/atom14 layouts, pseudo-beta atoms, backbone and side-chain torsions and the frames of
// eight rigid groups, written as 26 flat arrays of 4-byte elements.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "brelix/model.hpp"

namespace core::supervision {

// ---------------------------------------------------------------------------------------
// Residue atom tables

inline constexpr int kUnknownType = 20;

// 0..19 for the twenty standard names (one-letter alphabetical order), 20 for any other text.
int residue_type_index(std::string_view name);
// Slot of an atom name among the 37 shared atom names, or -1.
int atom37_slot(std::string_view name);
// The fourteen dense slot names of a type (empty texts for unused slots and non-standard names).
const std::array<std::string_view, 14>& atom14_names(std::string_view name);
// The chi angles of a type as atom-name quadruples, chi1 first.
std::span<const std::array<std::string_view, 4>> chi_atom_quads(std::string_view name);

// ---------------------------------------------------------------------------------------
// Output arrays

enum Field : int {
    Aatype, ResidueIndex, SeqMask, AllAtomPositions, AllAtomMask, Atom37AtomExists,
    Atom14GtPositions, Atom14GtExists, Atom14AtomExists, ResidxAtom14ToAtom37,
    ResidxAtom37ToAtom14, Atom14AtomIsAmbiguous, PseudoBeta, PseudoBetaMask, Phi, Psi, Omega,
    PhiMask, PsiMask, OmegaMask, ChiAngles, ChiMask, RigidgroupsGtFrames, RigidgroupsGtExists,
    RigidgroupsGroupExists, RigidgroupsGroupIsAmbiguous, kFieldCount
};

struct FieldInfo {
    const char* key;
    bool is_int;  // int32, else float32
    std::array<int, 3> tail;  // per-residue shape; 0 ends it
    int per_residue;
};
extern const std::array<FieldInfo, kFieldCount> kFields;

// Where the rows of one chain go: field f gets length * kFields[f].per_residue elements
// (float or int32_t, by the field's type).
using FieldRows = std::array<void*, kFieldCount>;

// ---------------------------------------------------------------------------------------
// Chains

// The chain whose residues become the rows: its protein residues (first conformer named one
// of the 31 amino-acid names), in order.
struct SupervisionChain {
    const brelix::Chain* chain = nullptr;
    std::size_t length = 0;  // number of kept residues, at least 1
};

struct SupervisionError {
    bool runtime = false;  // RuntimeError, else ValueError
    std::string message;
};

// Chain selection on the first model; fails also when the chain keeps no residue.
std::variant<SupervisionChain, SupervisionError> select_supervision_chain(
    const brelix::PDB& structure, const std::optional<std::string>& chain_id);

// Collects the chain's atoms and fills its rows, which must be zero on entry (what stays unset
// stays zero). The structure must outlive the call.
void write_supervision_features(const SupervisionChain& chain, const FieldRows& rows);

// Signed dihedral in radians; 0 when either plane normal is shorter than 1e-8.
float supervision_dihedral(const std::array<double, 3>& p0, const std::array<double, 3>& p1,
                           const std::array<double, 3>& p2, const std::array<double, 3>& p3);
// Row-major 4x4 frame with origin p2; the identity for degenerate points.
std::array<float, 16> frame_from_three_points(const std::array<double, 3>& p1,
                                              const std::array<double, 3>& p2,
                                              const std::array<double, 3>& p3, bool backbone);

}  // namespace core::supervision
