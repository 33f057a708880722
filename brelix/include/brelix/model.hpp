// The in-memory hierarchy of one macromolecular structure:
// PDB > Model > Chain > Residue > Conformer > Atom.
//
// Plain values: each level owns the level below in a vector kept in file order and
// copying a structure copies everything. Atoms are created only through atom_new /
// atom_clone (or make_atom for readers that already hold trimmed texts) and moved only
// through atom_set_pos, so every label is printable ASCII and every number finite.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

namespace brelix {

// A heap-held optional value with value semantics (copying copies the pointee).
// Keeps rarely used members (anisotropic factors, database references) out of the
// hot structs.
template <class T>
class Boxed {
public:
    Boxed() = default;
    Boxed(std::nullopt_t) {}
    Boxed(const T& v) : p_(std::make_unique<T>(v)) {}
    Boxed(T&& v) : p_(std::make_unique<T>(std::move(v))) {}
    Boxed(const Boxed& o) : p_(o.p_ ? std::make_unique<T>(*o.p_) : nullptr) {}
    Boxed(Boxed&&) noexcept = default;
    Boxed& operator=(const Boxed& o) {
        if (this != &o) p_ = o.p_ ? std::make_unique<T>(*o.p_) : nullptr;
        return *this;
    }
    Boxed& operator=(Boxed&&) noexcept = default;
    Boxed& operator=(std::nullopt_t) { p_.reset(); return *this; }
    Boxed& operator=(const T& v) { p_ = std::make_unique<T>(v); return *this; }
    Boxed& operator=(T&& v) { p_ = std::make_unique<T>(std::move(v)); return *this; }

    bool has_value() const { return p_ != nullptr; }
    explicit operator bool() const { return has_value(); }
    T& operator*() { return *p_; }
    const T& operator*() const { return *p_; }
    T* operator->() { return p_.get(); }
    const T* operator->() const { return p_.get(); }
    void reset() { p_.reset(); }
    bool operator==(const Boxed& o) const {
        if (!p_ || !o.p_) return !p_ && !o.p_;
        return *p_ == *o.p_;
    }

private:
    std::unique_ptr<T> p_;
};

// ---------------------------------------------------------------------------------------
// Elements

// 0 means "no element"; 1..118 is the atomic number.
using ElementCode = std::uint8_t;

// Upper-case IUPAC symbol of element z (1..118); empty view for 0 or out of range.
std::string_view element_symbol(ElementCode z);
// Upper-cases ASCII letters (no trimming) and looks the text up in the table.
// Returns 0 when the text names no element ("Invalid element code").
ElementCode element_from_symbol(std::string_view text);
inline constexpr const char* kInvalidElementCode = "Invalid element code";

// ---------------------------------------------------------------------------------------
// Crystallographic companions

struct UnitCell {
    double a = 0, b = 0, c = 0, alpha = 0, beta = 0, gamma = 0;
    bool operator==(const UnitCell&) const = default;
};

// Three rows of four values: rotation part then translation.
struct TransformationMatrix {
    std::array<std::array<double, 4>, 3> rows{};
    static TransformationMatrix identity() {
        TransformationMatrix m;
        for (int i = 0; i < 3; ++i) m.rows[i][i] = 1.0;
        return m;
    }
    bool operator==(const TransformationMatrix&) const = default;
};

struct MtriX {
    std::uint64_t serial_number = 0;
    TransformationMatrix transformation;
    bool given = false;
    bool operator==(const MtriX&) const = default;
};

// A space group as its International Tables number 1..230.
struct Symmetry {
    std::uint64_t index = 1;
    bool operator==(const Symmetry&) const = default;
};

std::optional<Symmetry> symmetry_from_symbol(std::string_view text);
std::optional<Symmetry> symmetry_from_index(std::uint64_t index);
std::string_view symmetry_symbol(Symmetry s);       // Hermann-Mauguin symbol
std::string_view symmetry_hall_symbol(Symmetry s);  // Hall symbol of the same setting
std::size_t symmetry_z(Symmetry s);                 // operations + 1
// General positions with the identity left out, centring included.
const std::vector<TransformationMatrix>& symmetry_operations(Symmetry s);

// ---------------------------------------------------------------------------------------
// Database references (DBREF / DBREF1 / DBREF2 / SEQADV)

struct SequencePosition {
    std::int64_t start = 0;
    std::optional<std::string> start_insertion;
    std::int64_t end = 0;
    std::optional<std::string> end_insertion;
    bool operator==(const SequencePosition&) const = default;
};

struct SequenceDifference {
    std::string residue_name;
    std::int64_t sequence_number = 0;
    std::optional<std::string> insertion_code;
    std::optional<std::pair<std::string, std::int64_t>> database_residue;
    std::string comment;
    bool operator==(const SequenceDifference&) const = default;
};

struct DatabaseReference {
    std::string database_name;
    std::string database_accession;
    std::string database_id_code;
    SequencePosition pdb_position;
    SequencePosition database_position;
    std::vector<SequenceDifference> differences;
    bool operator==(const DatabaseReference&) const = default;
};

// ---------------------------------------------------------------------------------------
// The hierarchy

using Mat3 = std::array<std::array<double, 3>, 3>;

struct Atom {
    std::uint64_t serial_number = 0;
    std::string id;
    std::string name;  // trimmed, upper case; may be empty
    double x = 0, y = 0, z = 0;
    double occupancy = 1;
    double b_factor = 0;
    std::int64_t charge = 0;
    std::uint64_t counter = 0;
    Boxed<Mat3> anisotropic_temperature_factors;
    ElementCode element = 0;
    bool hetero = false;

    std::string_view element_symbol() const { return brelix::element_symbol(element); }
};

struct Conformer {
    std::string name;  // normalised label
    std::optional<std::string> alternative_location;
    std::vector<Atom> atoms;
    // (standard residue name, comment) from MODRES
    std::optional<std::pair<std::string, std::string>> modification;
};

struct Residue {
    std::int64_t serial_number = 0;
    std::optional<std::string> insertion_code;
    std::vector<Conformer> conformers;
};

struct Chain {
    std::string id;  // printable ASCII, trimmed, non-empty, case kept
    std::vector<Residue> residues;
    Boxed<DatabaseReference> database_reference;
};

struct Model {
    std::uint64_t serial_number = 0;
    std::vector<Chain> chains;
};

enum class Bond : std::uint8_t { Covalent = 0, Disulfide = 1 };

struct BondRecord {
    std::uint64_t atom1 = 0;  // atom counters
    std::uint64_t atom2 = 0;
    Bond kind = Bond::Covalent;
};

struct PDB {
    std::optional<std::string> identifier;
    std::vector<std::pair<std::uint64_t, std::string>> remarks;
    std::optional<TransformationMatrix> scale;
    std::optional<TransformationMatrix> origx;
    std::optional<UnitCell> unit_cell;
    std::optional<Symmetry> symmetry;
    std::vector<MtriX> mtrix;
    std::vector<Model> models;
    std::vector<BondRecord> bonds;
};

// ---------------------------------------------------------------------------------------
// Checked constructors and operations

// Label rule: every character in 32..126, trimmed, non-empty, upper-cased.
std::optional<std::string> normalise_label(std::string_view text);
// Chain ids: the same without upper-casing.
std::optional<std::string> normalise_chain_id(std::string_view text);
bool is_printable_ascii(std::string_view text);
std::string_view trim_ascii(std::string_view text);

// Takes the next value of the process-wide atom counter.
std::uint64_t next_atom_counter();

// Counters handed out from a block reserved with one atomic step. Readers that create many
// atoms on many threads at once use one per read, so they do not all contend for the shared
// counter; counters stay unique and increase in creation order within the read.
class AtomCounterBlock {
public:
    std::uint64_t take() {
        if (next_ == end_) refill();
        return next_++;
    }

private:
    void refill();
    std::uint64_t next_ = 0, end_ = 0;
};

std::optional<Atom> atom_new(bool hetero, std::uint64_t serial_number, std::string_view id,
                             std::string_view name, std::string_view element, std::int64_t charge,
                             double x, double y, double z, double occupancy, double b_factor,
                             AtomCounterBlock* counters = nullptr);
// atom_new's checks and element inference, filling `atom` in place (readers reuse one scratch
// atom so its texts keep their storage). False, with `atom` unspecified, when a check fails.
bool atom_init(Atom& atom, bool hetero, std::uint64_t serial_number, std::string_view id,
               std::string_view name, std::string_view element, std::int64_t charge, double x,
               double y, double z, double occupancy, double b_factor,
               AtomCounterBlock* counters = nullptr);
// Internal failure (throws std::logic_error "Invalid Atom properties in a clone") when the
// source breaks the invariants.
Atom atom_clone(const Atom& atom);

// Succeeds (returns nullopt) or returns the error text, leaving the position unchanged.
std::optional<std::string> atom_set_pos(Atom& atom, double x, double y, double z);

std::optional<Chain> chain_new(std::string_view id, std::vector<Residue> residues);
Model model_new(std::uint64_t serial_number, std::vector<Chain> chains);
std::optional<Residue> residue_new(std::int64_t serial_number,
                                   std::optional<std::string_view> insertion_code,
                                   std::optional<Conformer> first);
std::optional<Conformer> conformer_new(std::string_view name,
                                       std::optional<std::string_view> alternative_location,
                                       std::optional<Atom> first);
// Returns false (atom dropped, residue unchanged) when the conformer name fails the
// label rule.
bool residue_add_atom(Residue& residue, Atom atom, std::string_view conformer_name,
                      std::optional<std::string_view> alternative_location);

inline void pdb_add_model(PDB& pdb, Model m) { pdb.models.push_back(std::move(m)); }
inline void model_add_chain(Model& m, Chain c) { m.chains.push_back(std::move(c)); }
inline void chain_add_residue(Chain& c, Residue r) { c.residues.push_back(std::move(r)); }
inline void residue_add_conformer(Residue& r, Conformer c) { r.conformers.push_back(std::move(c)); }
inline void conformer_add_atom(Conformer& c, Atom a) { c.atoms.push_back(std::move(a)); }

// Primary conformer: first without alternative location, else the first whose alternative
// location is exactly "A", else the first; nullptr without conformers.
const Conformer* primary_conformer(const Residue& residue);
Conformer* primary_conformer(Residue& residue);
std::size_t primary_atom_count(const Residue& residue);
std::size_t primary_atom_count(const Chain& chain);
std::size_t primary_atom_count(const Model& model);

// Common residue name: the single conformer's name, or the first conformer's when all
// agree; nullptr otherwise (also without conformers).
const std::string* common_residue_name(const Residue& residue);

// Lazy walk over the atoms of the first model's primary conformers.
class PrimaryAtoms {
public:
    explicit PrimaryAtoms(const PDB& pdb) : model_(pdb.models.empty() ? nullptr : &pdb.models[0]) {}
    explicit PrimaryAtoms(const Model* model) : model_(model) {}

    class iterator {
    public:
        using value_type = Atom;
        using reference = const Atom&;
        using pointer = const Atom*;
        using difference_type = std::ptrdiff_t;
        using iterator_category = std::forward_iterator_tag;
        iterator() = default;
        iterator(const Model* m, bool end);
        reference operator*() const { return (*atoms_)[ai_]; }
        pointer operator->() const { return &(*atoms_)[ai_]; }
        iterator& operator++();
        iterator operator++(int) { auto t = *this; ++*this; return t; }
        bool operator==(const iterator& o) const {
            return m_ == o.m_ && ci_ == o.ci_ && ri_ == o.ri_ && ai_ == o.ai_;
        }
        // The chain and residue the current atom belongs to.
        const Chain& chain() const { return m_->chains[ci_]; }
        const Residue& residue() const { return m_->chains[ci_].residues[ri_]; }

    private:
        void settle();
        const Model* m_ = nullptr;
        std::size_t ci_ = 0, ri_ = 0, ai_ = 0;
        const std::vector<Atom>* atoms_ = nullptr;
    };

    iterator begin() const { return iterator(model_, model_ == nullptr); }
    iterator end() const { return iterator(model_, true); }
    std::size_t size() const { return model_ ? primary_atom_count(*model_) : 0; }

private:
    const Model* model_;
};

inline PrimaryAtoms primary_atoms(const PDB& pdb) { return PrimaryAtoms(pdb); }

// The 31 amino-acid residue names (twenty standard plus protonation and special variants).
bool is_amino_acid_name(std::string_view name);

}  // namespace brelix
