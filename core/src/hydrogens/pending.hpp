// What the placers share: the serial base, the per-residue name lookups and the pending list
// that is inserted once every position of a model has been computed.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "core/hydrogens/add_hydrogens.hpp"

namespace core::hyd {

struct PendingHydrogen {
    std::string name;
    std::size_t chain = 0;
    std::size_t residue = 0;
    Vec3 position{};
    std::uint64_t serial = 0;
};

// The number after which the serials of atoms added to the first model start: the largest
// serial of its atoms and the largest numeric id of every model's atoms (0 when none). An
// added atom's id is its serial as text, so it repeats neither a serial of its model nor an
// id of the structure, which an mmCIF write keeps for every model.
std::uint64_t serial_base(const std::vector<brelix::Model>& models);

// An added atom (occupancy 1, not hetero, id its serial as text), or none when the atom
// constructor refuses the name or the position.
std::optional<brelix::Atom> new_added_atom(std::uint64_t serial, std::string_view name,
                                           std::string_view element, const Vec3& p,
                                           double b_factor);

// The atom of that name in the conformer, the last one when the name repeats.
const brelix::Atom* find_atom(const brelix::Conformer& conf, std::string_view name);

// Names already used in a residue: those of its primary conformer and of its first
// conformer, where new atoms go, so a placed name never repeats in either. Residues are
// small, so a scan beats hashing; the buffer is reused from residue to residue.
class ResidueNames {
public:
    void assign(const brelix::Residue& residue);
    bool contains(std::string_view name) const;
    const std::vector<std::string_view>& names() const { return names_; }

private:
    std::vector<std::string_view> names_;
};

// Positions by trimmed atom name in one conformer (the last atom of a repeated name).
class ConformerAtoms {
public:
    void assign(const brelix::Conformer& conformer);
    const Vec3* find(std::string_view name) const;

private:
    std::vector<std::pair<std::string_view, Vec3>> atoms_;
};

// First conformer named as an amino acid.
bool is_amino_acid_residue(const brelix::Residue& residue);

// Appends each pending hydrogen to the first conformer of its residue, in order. The
// positions were checked finite when planned, so no planned atom is refused.
void insert_pending(brelix::Model& model, const std::vector<PendingHydrogen>& pending);

}  // namespace core::hyd
