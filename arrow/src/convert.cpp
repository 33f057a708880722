// Per-atom tables back into structures: every row is checked first, then the rows are grouped
// into structures, models, chains, residues and conformers in order of first occurrence.
#include <cmath>
#include <functional>
#include <map>
#include <stdexcept>
#include <unordered_map>

#include "columns.hpp"

namespace columnar::detail {

namespace {

// Builds the message from its parts, so column "x", row 7 and kFinite give "Invalid value in
// column 'x' at row 7: not a finite number"; the trailing true is handed to Error as its second
// field.
Error row_error(const char* column, std::int64_t row, const char* what) {
    return Error{"Invalid value in column '" + std::string(column) + "' at row " +
                     std::to_string(row) + ": " + what,
                 true};
}

// The first refused row, or nothing. Tables come from outside (files, other tools), so
// everything the structure model would refuse is named here instead of failing mid-way.
std::optional<Error> check_rows(const AtomColumns& c) {
    constexpr const char* kNull = "null in a non-nullable column";
    constexpr const char* kLabel = "must be printable ASCII and not blank";
    constexpr const char* kText = "must be printable ASCII";
    constexpr const char* kFinite = "not a finite number";
    // Rows are scanned in order and each row's columns in a fixed order, so the first failure of
    // the lowest row is returned and no later row is looked at.
    for (std::int64_t i = 0; i < c.rows; ++i) {
        if (c.structure_id.is_null(i)) return row_error("structure_id", i, kNull);
        if (c.model.is_null(i)) return row_error("model", i, kNull);
        if (c.chain_id.is_null(i)) return row_error("chain_id", i, kNull);
        // Only whether the chain id normalises matters here; the normalised text is dropped, and
        // build_chain later passes the raw text to chain_new, which this check is meant to keep
        // from refusing.
        if (!brelix::normalise_chain_id(c.chain_id.at(i))) return row_error("chain_id", i, kLabel);
        if (c.residue_name.is_null(i)) return row_error("residue_name", i, kNull);
        if (!brelix::normalise_label(c.residue_name.at(i)))
            return row_error("residue_name", i, kLabel);
        if (c.residue_serial.is_null(i)) return row_error("residue_serial", i, kNull);
        // A null insertion code means the residue has none and is accepted; only a present code
        // must meet the label rule.
        if (auto code = c.insertion_code.opt(i); code && !brelix::normalise_label(*code))
            return row_error("insertion_code", i, kLabel);
        if (c.atom_name.is_null(i)) return row_error("atom_name", i, kNull);
        // The atom name is only checked for printable characters after trimming, so a blank name
        // passes.
        if (!brelix::is_printable_ascii(brelix::trim_ascii(c.atom_name.at(i))))
            return row_error("atom_name", i, kText);
        if (c.atom_serial.is_null(i)) return row_error("atom_serial", i, kNull);
        // As with the insertion code, a null element passes; build_conformer later keeps it as no
        // element.
        if (auto e = c.element.opt(i); e && !brelix::is_printable_ascii(brelix::trim_ascii(*e)))
            return row_error("element", i, kText);
        // The five real columns share one rule (non-null and finite), so they are checked in one
        // loop, in this order.
        const std::pair<const char*, const ValueColumn<double>*> reals[] = {
            {"x", &c.x}, {"y", &c.y}, {"z", &c.z}, {"b_factor", &c.b_factor},
            {"occupancy", &c.occupancy}};
        for (const auto& [name, col] : reals) {
            if (col->is_null(i)) return row_error(name, i, kNull);
            if (!std::isfinite((*col)[i])) return row_error(name, i, kFinite);
        }
        if (c.is_hetero.is_null(i)) return row_error("is_hetero", i, kNull);
    }
    return std::nullopt;
}

// Row lists per key, keys in order of first occurrence.
template <class Key, class Hash = std::hash<Key>>
struct Groups {
    // Group k has first_rows[k], its first row, and rows[k], all its rows in input order; index
    // maps a key to k.
    std::vector<std::int64_t> first_rows;
    std::vector<std::vector<std::int64_t>> rows;
    std::unordered_map<Key, std::size_t, Hash> index;

    void add(const Key& key, std::int64_t row) {
        // The new group's number is rows.size(), and it is stored only when the key is new. For
        // keys A, B, A at rows 0, 1, 2 this gives rows {{0, 2}, {1}} and first_rows {0, 1}.
        auto [it, fresh] = index.try_emplace(key, rows.size());
        if (fresh) {
            rows.emplace_back();
            first_rows.push_back(row);
        }
        rows[it->second].push_back(row);
    }
};

// A residue is told apart by serial and optional insertion code; the code is a view into the
// column data, so keys are valid only while the columns are.
struct ResidueKey {
    std::int64_t serial;
    std::optional<std::string_view> code;
    bool operator==(const ResidueKey&) const = default;
};
struct ResidueKeyHash {
    std::size_t operator()(const ResidueKey& k) const {
        std::size_t h = std::hash<std::int64_t>()(k.serial);
        // The code is mixed in only when present; equality still separates a missing code from a
        // present one when their hashes collide.
        if (k.code) h ^= std::hash<std::string_view>()(*k.code) * 31 + 1;
        return h;
    }
};
struct OptTextHash {
    std::size_t operator()(const std::optional<std::string_view>& k) const {
        // Null conformer ids hash to 0, present ones to their text hash plus one.
        return k ? std::hash<std::string_view>()(*k) + 1 : 0;
    }
};

// The conformer takes its name from the residue_name of its first row; later rows of the same
// conformer are not compared with it. All atoms draw counters from the one shared block, so
// counters rise in build order.
brelix::Conformer build_conformer(const AtomColumns& c, const std::vector<std::int64_t>& rows,
                                  std::optional<std::string_view> alt,
                                  brelix::AtomCounterBlock& counters) {
    auto conformer = brelix::conformer_new(c.residue_name.at(rows.front()), alt, std::nullopt);
    // Thrown rather than returned because check_rows should already have refused every row this
    // could fail on.
    if (!conformer) throw std::logic_error("conformer refused after its rows were checked");
    conformer->atoms.reserve(rows.size());
    for (std::int64_t i : rows) {
        auto element = c.element.opt(i);
        // The atom id is always empty and the charge always 0, since the columns carry neither.
        auto atom = brelix::atom_new(c.is_hetero[i], static_cast<std::uint64_t>(c.atom_serial[i]),
                                     "", c.atom_name.at(i), element.value_or(""), 0, c.x[i],
                                     c.y[i], c.z[i], c.occupancy[i], c.b_factor[i], &counters);
        if (!atom) throw std::logic_error("atom refused after its row was checked");
        // A null element means the atom had none; it is not guessed from the name.
        if (!element) atom->element = 0;
        brelix::conformer_add_atom(*conformer, std::move(*atom));
    }
    return std::move(*conformer);
}

brelix::Residue build_residue(const AtomColumns& c, const ResidueKey& key,
                              const std::vector<std::int64_t>& rows,
                              brelix::AtomCounterBlock& counters) {
    auto residue = brelix::residue_new(key.serial, key.code, std::nullopt);
    if (!residue) throw std::logic_error("residue refused after its rows were checked");
    // Rows are grouped by conformer id in order of first occurrence; all rows with a null id form
    // one conformer without alternative location.
    Groups<std::optional<std::string_view>, OptTextHash> conformers;
    for (std::int64_t i : rows) conformers.add(c.conformer_id.opt(i), i);
    for (std::size_t k = 0; k < conformers.rows.size(); ++k)
        brelix::residue_add_conformer(
            *residue, build_conformer(c, conformers.rows[k],
                                      c.conformer_id.opt(conformers.first_rows[k]), counters));
    return std::move(*residue);
}

brelix::Chain build_chain(const AtomColumns& c, const std::vector<std::int64_t>& rows,
                          brelix::AtomCounterBlock& counters) {
    // Every row of the group has exactly this chain id text, so the first row stands for all.
    auto chain = brelix::chain_new(c.chain_id.at(rows.front()), {});
    if (!chain) throw std::logic_error("chain refused after its rows were checked");
    Groups<ResidueKey, ResidueKeyHash> residues;
    // The same serial with different insertion codes, or with and without one, gives separate
    // residues.
    for (std::int64_t i : rows) residues.add({c.residue_serial[i], c.insertion_code.opt(i)}, i);
    chain->residues.reserve(residues.rows.size());
    for (std::size_t k = 0; k < residues.rows.size(); ++k) {
        std::int64_t first = residues.first_rows[k];
        // Rebuilt from the group's first row, so it equals the key that formed the group.
        ResidueKey key{c.residue_serial[first], c.insertion_code.opt(first)};
        brelix::chain_add_residue(*chain, build_residue(c, key, residues.rows[k], counters));
    }
    return std::move(*chain);
}

brelix::PDB build_pdb(const AtomColumns& c, const std::vector<std::int64_t>& rows,
                      brelix::AtomCounterBlock& counters) {
    brelix::PDB pdb;
    // Unlike every other level, models are ordered by ascending model number, not by first
    // occurrence: model values 2, 1, 2 give model 1 then model 2.
    std::map<std::uint32_t, std::vector<std::int64_t>> models;  // ascending model value
    for (std::int64_t i : rows) models[c.model[i]].push_back(i);
    for (const auto& [serial, model_rows] : models) {
        brelix::Model model = brelix::model_new(serial, {});
        Groups<std::string_view> chains;
        // Chains are grouped per model by exact chain id text, in order of first occurrence within
        // that model.
        for (std::int64_t i : model_rows) chains.add(c.chain_id.at(i), i);
        for (const auto& chain_rows : chains.rows)
            brelix::model_add_chain(model, build_chain(c, chain_rows, counters));
        brelix::pdb_add_model(pdb, std::move(model));
    }
    return pdb;
}

}  // namespace

Result<StructureList> build_structures(const AtomColumns& cols) {
    // All checks run before any building, so an invalid table gives an Error result and the
    // logic_error throws below are not expected.
    if (auto err = check_rows(cols)) return std::move(*err);
    Groups<std::string_view> structures;
    for (std::int64_t i = 0; i < cols.rows; ++i) structures.add(cols.structure_id.at(i), i);
    // One counter block serves every structure in the batch, so atom counters are unique across
    // the batch and rise in build order.
    brelix::AtomCounterBlock counters;
    StructureList out;
    out.reserve(structures.rows.size());
    for (std::size_t k = 0; k < structures.rows.size(); ++k)
        out.emplace_back(std::string(cols.structure_id.at(structures.first_rows[k])),
                         build_pdb(cols, structures.rows[k], counters));
    return out;
}

}  // namespace columnar::detail
