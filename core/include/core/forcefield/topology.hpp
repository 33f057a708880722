// The typed, connected form of the first model of a structure for one force field: atoms
// with types and charges, bonds, angles, torsions, impropers and the pair sets of the
// nonbonded terms. Built anew per evaluation by build_topology_amber96 / _charmm19.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include "brelix/model.hpp"
#include "core/forcefield/params.hpp"

namespace core::ff {

// Where a topology atom came from in the first model, so results computed in topology order
// go back to exactly that atom whatever names the builder used.
struct AtomSource {
    std::size_t chain = 0;
    std::size_t residue = 0;  // within the chain
    std::size_t conformer = 0;
    std::size_t atom = 0;  // within the conformer
};

struct TopologyAtom {
    std::string atom_type;
    std::string residue_name;  // plain name shared by the conformers, or "UNK"
    std::string atom_name;     // trimmed
    std::string element;       // upper case as in the model; "C" when the atom has none
    std::array<double, 3> position{};
    double charge = 0;  // e; 0 for unassigned atoms
    std::size_t residue_index = 0;  // over all residues of the first model, from 0
    bool is_hydrogen = false;       // element "H" or "D"
    AtomSource source;
};

using IndexPair = std::pair<std::size_t, std::size_t>;

inline IndexPair ordered_pair(std::size_t a, std::size_t b) {
    return a < b ? IndexPair{a, b} : IndexPair{b, a};
}

// A set of atom pairs, each held as (lower, higher), in ascending order: a lookup is a
// binary search, and the evaluations read the pairs of one atom as a contiguous run.
class PairSet {
public:
    using const_iterator = std::vector<IndexPair>::const_iterator;
    PairSet() = default;
    PairSet(std::initializer_list<IndexPair> pairs);
    // Any order, repeats allowed.
    explicit PairSet(std::vector<IndexPair> pairs);
    // Already ordered pairs in ascending order without repeats (taken as they are).
    static PairSet from_sorted(std::vector<IndexPair> pairs);

    bool contains(const IndexPair& p) const {
        return std::binary_search(pairs_.begin(), pairs_.end(), p);
    }
    std::size_t count(const IndexPair& p) const { return contains(p) ? 1 : 0; }
    // Keeps the order: meant for a few pairs, not for building a large set.
    void insert(IndexPair p);
    std::size_t size() const { return pairs_.size(); }
    bool empty() const { return pairs_.empty(); }
    const_iterator begin() const { return pairs_.begin(); }
    const_iterator end() const { return pairs_.end(); }

private:
    std::vector<IndexPair> pairs_;
};

// Atoms the parameter set's entry of a templated residue names but the structure lacks, over
// the residues that contribute atoms: their charges are missing from the energy, so the net
// charge is not that of the complete residues.
struct MissingTemplateAtoms {
    std::uint64_t atoms = 0;
    std::uint64_t residues = 0;
    std::vector<std::string> first_residues;  // "HIS A57", at most kFirstListed
    static constexpr std::size_t kFirstListed = 5;
};

struct Topology {
    std::vector<TopologyAtom> atoms;
    std::vector<IndexPair> bonds;                       // i < j, creation order
    std::vector<std::array<std::size_t, 3>> angles;     // (i, centre, k)
    std::vector<std::array<std::size_t, 4>> torsions;   // around (b, c), b < c
    std::vector<std::array<std::size_t, 4>> impropers;  // centre third
    std::vector<std::string> unassigned_atoms;          // "RES:ATOM"
    PairSet excluded_pairs;                             // 1-2 and 1-3
    PairSet pairs_14;                                   // torsion ends not excluded
    PairSet no_lj_pairs;                                // electrostatics only
    std::unordered_set<std::size_t> distance_bonded_residues;
    MissingTemplateAtoms missing_template_atoms;
};

// Only the first model is read; an empty model list gives the empty topology.
Topology build_topology_amber96(const std::vector<brelix::Model>& models,
                                const ForceFieldParams& params);
Topology build_topology_charmm19(const std::vector<brelix::Model>& models,
                                 const Charmm19Params& params);

// "N (serial 1) of MET A1": a topology atom's name and serial and its residue's name, chain
// and number, as the first model of `models`, the one the topology was built from, holds them.
std::string topology_atom_label(const std::vector<brelix::Model>& models, const TopologyAtom& a);

}  // namespace core::ff
