/*
 * Builds the structure's models, chains, residues and atoms from the rows of an mmCIF atom_site
 * loop. The constructor maps the loop's column names onto fixed column slots and, when a required
 * column is absent, marks every row to be skipped. Each row() call reads one row's values, finds
 * or creates its model, chain and residue through per-model slots, and adds the atom. The slots
 * remember the last model, chain and residue, so consecutive rows of one residue need no lookup,
 * and IndexTable serves as the open-addressing index for chain ids and long residue lists.
 * finish() comes after the last row: it trims the last residue, names chains that had no name,
 * reports duplicated atom ids and hands back the collected errors.
 */
#include "atom_site.hpp"

#include <algorithm>

#include "values.hpp"

namespace brelix::mmcif {

using diagnostics::ErrorContext;
using diagnostics::ErrorLevel;
using diagnostics::StructureError;

// ---------------------------------------------------------------------------------------
// IndexTable

void IndexTable::place(Slot s) {
    const std::size_t mask = slots_.size() - 1;
    // The table size is zero or a power of two (16, then doubled), so masking with size-1 picks a
    // bucket; place is reached only after insert has grown the table, so the mask is never taken
    // on an empty table. Probing is linear, and a stored index of 0 marks an empty slot because
    // indices are kept plus one.
    std::size_t i = s.hash & mask;
    while (slots_[i].index != 0) i = (i + 1) & mask;
    slots_[i] = s;
}

bool IndexTable::insert(std::uint64_t hash, std::size_t index) {
    // Indices are stored plus one in 32 bits, so an index whose shifted value would not fit is
    // refused, and the caller gets false instead of a stored entry.
    if (index >= 0xFFFFFFFFu) return false;
    // The table grows before its load would pass one half: the first insert makes 16 slots, and
    // the ninth entry ((8+1)*2 = 18 > 16) doubles them to 32. Every old entry is then placed again
    // by its stored hash.
    if ((size_ + 1) * 2 > slots_.size()) {
        std::vector<Slot> old = std::move(slots_);
        slots_.assign(old.empty() ? 16 : old.size() * 2, Slot{});
        for (const Slot& s : old)
            if (s.index != 0) place(s);
    }
    place(Slot{static_cast<std::uint32_t>(index + 1), static_cast<std::uint32_t>(hash)});
    ++size_;
    return true;
}

// ---------------------------------------------------------------------------------------

namespace {

// The names follow the order of the reader's column enum, from AltId to CartnZ; col_ and kRequired
// are indexed the same way, so an entry here cannot move alone.
constexpr std::array<std::string_view, AtomSiteReader::kColumns> kNames = {
    "atom_site.label_alt_id",
    "atom_site.aniso_U[1][1]", "atom_site.aniso_U[1][2]", "atom_site.aniso_U[1][3]",
    "atom_site.aniso_U[2][1]", "atom_site.aniso_U[2][2]", "atom_site.aniso_U[2][3]",
    "atom_site.aniso_U[3][1]", "atom_site.aniso_U[3][2]", "atom_site.aniso_U[3][3]",
    "atom_site.label_asym_id",
    "atom_site.auth_asym_id",
    "atom_site.B_iso_or_equiv",
    "atom_site.pdbx_formal_charge",
    "atom_site.label_comp_id",
    "atom_site.group_PDB",
    "atom_site.id",
    "atom_site.pdbx_PDB_ins_code",
    "atom_site.pdbx_PDB_model_num",
    "atom_site.label_atom_id",
    "atom_site.occupancy",
    "atom_site.label_seq_id",
    "atom_site.auth_seq_id",
    "atom_site.type_symbol",
    "atom_site.Cartn_x", "atom_site.Cartn_y", "atom_site.Cartn_z",
};

// label_asym_id, label_comp_id, id, label_atom_id, label_seq_id and type_symbol are required; a
// loop that lacks any of them yields no atoms at all.
constexpr bool kRequired[AtomSiteReader::kColumns] = {
    false, false, false, false, false, false, false, false, false, false,
    true,  false, false, false, true,  false, true,  false, false, true,
    false, true,  false, true,  false, false, false,
};

// Rows without a chain name gather under this id, which no file can hold (chain ids are
// printable), until the loop's end shows which names their model leaves free.
constexpr std::string_view kUnnamedChain = "\x01";
// The names such rows may get, in order of preference.
constexpr std::string_view kChainNames =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";

// Residues a chain must hold before its residues get a hash index.
constexpr std::size_t kScanBack = 32;
// Decimal identifiers below this are tracked in bitmaps.
constexpr std::uint64_t kDenseIds = std::uint64_t{1} << 24;

// Counts the atoms already in a model, so atoms added by this reader continue its numbering.
std::size_t count_atoms(const Model& m) {
    std::size_t n = 0;
    for (const Chain& c : m.chains)
        for (const Residue& r : c.residues)
            for (const Conformer& k : r.conformers) n += k.atoms.size();
    return n;
}

std::uint64_t residue_hash(const SeededHash& h, std::int64_t serial,
                           const std::optional<std::string>& insertion) {
    // Residues are finally told apart by the equality callback; this hash only has to agree for
    // equal keys. Mixing in the insertion code, when there is one, spreads residues that share a
    // serial number.
    std::uint64_t k = h(static_cast<std::uint64_t>(serial));
    if (insertion) k ^= h(std::string_view(*insertion)) * 0x9E3779B97F4A7C15ull + 1;
    return k;
}

// Sets bit k, growing the map; returns whether it was set already.
bool test_and_set(std::vector<std::uint64_t>& bits, std::uint64_t k) {
    // Bit k lives in word k/64, so k = 130 is bit 2 of word 2. Growth at least doubles the map, so
    // rising ids resize it only rarely.
    const std::size_t word = static_cast<std::size_t>(k >> 6);
    if (word >= bits.size()) bits.resize(std::max<std::size_t>(word + 1, bits.size() * 2), 0);
    const std::uint64_t mask = std::uint64_t{1} << (k & 63);
    const bool was = (bits[word] & mask) != 0;
    bits[word] |= mask;
    return was;
}

}  // namespace

AtomSiteReader::AtomSiteReader(std::span<const std::string_view> names, PDB& pdb,
                               bool discard_hydrogens, bool only_first_model)
    : pdb_(pdb), discard_hydrogens_(discard_hydrogens), only_first_model_(only_first_model) {
    // Each known column takes the position of its first matching name. Absent columns stay -1 and
    // read as no value in every row.
    for (int c = 0; c < kColumns; ++c) {
        col_[c] = -1;
        for (std::size_t i = 0; i < names.size(); ++i)
            if (names[i] == kNames[c]) {
                col_[c] = static_cast<int>(i);
                break;
            }
    }
    for (int c = 0; c < kColumns; ++c) {
        // Each missing required column gets its own error, and skip_ then makes row() ignore every
        // row.
        if (kRequired[c] && col_[c] < 0) {
            ErrorContext ctx;
            ctx.text = std::string(kNames[c]);
            add(diagnostics::structure_error_new(ErrorLevel::InvalidatingError,
                                                 "Missing column in coordinate atoms data loop",
                                                 "The above column is missing", std::move(ctx)));
            skip_ = true;
        }
    }
    // Residues already in the structure count too, because a row without a sequence number takes
    // this count as its residue serial.
    for (const Model& m : pdb_.models)
        for (const Chain& c : m.chains) total_residues_ += c.residues.size();
}

void AtomSiteReader::add(StructureError e) { diagnostics::add_or_merge_error(errors_, std::move(e)); }

void AtomSiteReader::add_row_error(const char* short_text, const char* long_text,
                                   std::size_t row, ErrorLevel level) {
    add(diagnostics::structure_error_new(level, short_text, long_text, Where{{}, row}.context()));
}

// Rows usually come grouped by model, so the last slot is returned without a map lookup. A model
// seen for the first time is matched with an existing model of that serial number or appended; its
// chains and their highest residue serials are then indexed once.
AtomSiteReader::ModelSlot& AtomSiteReader::model_slot(std::uint64_t number) {
    if (last_model_ && last_model_number_ == number) return *last_model_;
    auto [it, fresh] = models_.try_emplace(number);
    ModelSlot& slot = it->second;
    if (fresh) {
        std::size_t i = 0;
        while (i < pdb_.models.size() && pdb_.models[i].serial_number != number) ++i;
        if (i == pdb_.models.size()) pdb_add_model(pdb_, model_new(number, {}));
        slot.index = i;
        const Model& m = pdb_.models[i];
        // New atoms are numbered on from the atoms the model already holds.
        slot.next_serial = count_atoms(m);
        slot.chain_slots.resize(m.chains.size());
        // max_serial lets residue_for create residues with higher numbers without any search.
        for (std::size_t c = 0; c < m.chains.size(); ++c) {
            slot.chains.insert(models_.hash_function()(std::string_view(m.chains[c].id)), c);
            for (const Residue& r : m.chains[c].residues)
                slot.chain_slots[c].max_serial =
                    std::max(slot.chain_slots[c].max_serial, r.serial_number);
        }
    }
    last_model_number_ = number;
    last_model_ = &slot;
    return slot;
}

// The last chain used is tried first; otherwise the chain id is looked up in the model's index. An
// unknown id appends a chain together with a new ChainSlot, so chain_slots stays parallel to
// model.chains.
std::size_t AtomSiteReader::chain_index(ModelSlot& slot, std::string_view id) {
    Model& model = pdb_.models[slot.index];
    if (slot.last_chain != IndexTable::npos && model.chains[slot.last_chain].id == id)
        return slot.last_chain;
    const std::uint64_t h = models_.hash_function()(id);
    std::size_t c = slot.chains.find(h, [&](std::size_t i) { return model.chains[i].id == id; });
    if (c == IndexTable::npos) {
        Chain chain;
        chain.id = std::string(id);
        model_add_chain(model, std::move(chain));
        c = model.chains.size() - 1;
        slot.chains.insert(h, c);
        slot.chain_slots.emplace_back();
    }
    slot.last_chain = c;
    return c;
}

// Finds the residue with this serial and insertion code in the chain, or appends one, and records
// it as the chain's last residue for the next row.
Residue& AtomSiteReader::residue_for(ModelSlot& slot, std::size_t chain, std::int64_t serial,
                                     const std::optional<std::string>& insertion) {
    Chain& ch = pdb_.models[slot.index].chains[chain];
    ChainSlot& cs = slot.chain_slots[chain];
    auto& rs = ch.residues;
    auto same = [&](std::size_t i) {
        return rs[i].serial_number == serial && rs[i].insertion_code == insertion;
    };
    if (cs.last != IndexTable::npos && same(cs.last)) return rs[cs.last];
    const SeededHash& hf = models_.hash_function();
    std::size_t found = IndexTable::npos;
    // The newest residues first; long chains through their index.
    const std::size_t stop = rs.size() > kScanBack ? rs.size() - kScanBack : 0;
    // A serial above every serial in the chain cannot match, so the search is skipped and the
    // residue is created at once, the usual case for ordered files.
    const bool fresh = serial > cs.max_serial;
    // At most kScanBack residues are scanned from the end: with 100 residues stop is 68, and
    // indices 99 down to 68 are compared.
    for (std::size_t i = rs.size(); !fresh && i-- > stop;)
        if (same(i)) {
            found = i;
            break;
        }
    // Only chains longer than kScanBack reach the hash index. It is built over all residues the
    // first time it is needed and kept up to date as residues are added afterwards.
    if (!fresh && found == IndexTable::npos && stop > 0) {
        if (cs.residues.size() == 0)
            for (std::size_t i = 0; i < rs.size(); ++i)
                if (!cs.residues.insert(residue_hash(hf, rs[i].serial_number, rs[i].insertion_code), i))
                    break;
        // Keys are unique within a chain (a residue is added only when none matches), so
        // the index finds the same residue as a full backward search.
        found = cs.residues.find(residue_hash(hf, serial, insertion), same);
    }
    if (found == IndexTable::npos) {
        Residue r;
        r.serial_number = serial;
        r.insertion_code = insertion;
        chain_add_residue(ch, std::move(r));
        found = rs.size() - 1;
        // total_residues_ counts over all models and becomes the serial of rows that give no
        // sequence number.
        ++total_residues_;
        cs.max_serial = std::max(cs.max_serial, serial);
        if (cs.residues.size() != 0) cs.residues.insert(residue_hash(hf, serial, insertion), found);
    }
    cs.last = found;
    return rs[found];
}

// Decimal ids without a leading zero and below 2^24 are tracked in bitmaps; other ids go into
// string sets. Thus "007" and "7" count as different ids.
void AtomSiteReader::note_id(std::string_view id) {
    bool dense = !id.empty() && id.size() <= 8 && (id[0] != '0' || id.size() == 1);
    std::uint64_t k = 0;
    for (std::size_t i = 0; dense && i < id.size(); ++i) {
        dense = id[i] >= '0' && id[i] <= '9';
        k = k * 10 + static_cast<std::uint64_t>(id[i] - '0');
    }
    if (dense && k < kDenseIds) {
        // A second sighting sets the repeated bit; a third finds that bit set already, so each id
        // adds at most one to repeated_count_.
        if (test_and_set(seen_bits_, k) && !test_and_set(repeated_bits_, k)) ++repeated_count_;
        return;
    }
    if (seen_.find(id) == seen_.end()) {
        seen_.emplace(id);
    } else if (repeated_.find(id) == repeated_.end()) {
        repeated_.emplace(id);
        ++repeated_count_;
    }
}

void AtomSiteReader::row(std::span<const Value> row) {
    // Every row takes an index, skipped ones too, so error contexts give the row's position in the
    // loop.
    const std::size_t ri = row_index_++;
    if (skip_ || stopped_) return;
    const Where where{{}, ri};
    StructureError err;
    // An absent column gives a null value; text and number then give nothing and the defaults
    // stay.
    auto value = [&](int c) -> const Value* { return col_[c] < 0 ? nullptr : &row[col_[c]]; };
    auto text = [&](int c) -> std::optional<std::string_view> {
        const Value* v = value(c);
        if (!v) return std::nullopt;
        return as_text(*v, scratch_[c]);
    };
    auto number = [&](int c, double& out) {
        if (const Value* v = value(c))
            if (as_number(*v, out, err, where, kNames[c]) == Got::Error) add(std::move(err));
    };

    const std::optional<std::string_view> element = text(TypeSymbol);
    // Only an element of exactly "H" is dropped. This happens before the model check, so dropped
    // rows never decide the first model.
    if (discard_hydrogens_ && element && *element == "H") return;

    // A row with no model number, or with an unreadable one, goes to model 1.
    std::uint64_t model = 1;
    if (const Value* v = value(ModelNum)) {
        std::uint64_t m;
        switch (as_unsigned(*v, m, err, where, kNames[ModelNum])) {
            case Got::Ok: model = m; break;
            case Got::Error: add(std::move(err)); break;
            case Got::None: break;
        }
    }
    // The first row read fixes the model. The first row of any other model stops the reader for
    // good, so later rows of the first model are not read either.
    if (only_first_model_) {
        if (!first_model_) {
            first_model_ = model;
        } else if (*first_model_ != model) {
            stopped_ = true;
            return;
        }
    }

    const std::optional<std::string_view> group = text(Group);
    const std::optional<std::string_view> name = text(AtomId);
    const std::optional<std::string_view> id = text(Id);
    const std::optional<std::string_view> comp = text(CompId);

    std::int64_t serial = 0;
    bool have_serial = false;
    // auth_seq_id is preferred; a faulty value is reported and label_seq_id is tried next.
    for (int c : {AuthSeq, LabelSeq}) {
        const Value* v = value(c);
        if (!v) continue;
        const Got g = as_integer(*v, serial, err, where, kNames[c]);
        if (g == Got::Ok) {
            have_serial = true;
            break;
        }
        if (g == Got::Error) add(std::move(err));
    }
    if (!have_serial) serial = static_cast<std::int64_t>(total_residues_);

    std::optional<std::string_view> chain;
    // The author chain id wins when it has a value; label_asym_id is the fallback, and rows with
    // neither are gathered under kUnnamedChain.
    if (col_[AuthAsym] >= 0) chain = text(AuthAsym);
    if (!chain) chain = text(LabelAsym);

    double x = 0, y = 0, z = 0, occupancy = 1, b_factor = 1;
    number(CartnX, x);
    number(CartnY, y);
    number(CartnZ, z);
    number(Occupancy, occupancy);
    number(BIso, b_factor);
    std::int64_t charge = 0;
    // A faulty charge is reported and set to 0, so the atom is built with no charge.
    if (const Value* v = value(Charge))
        if (as_integer(*v, charge, err, where, kNames[Charge]) == Got::Error) {
            charge = 0;
            add(std::move(err));
        }
    const std::optional<std::string_view> alt = text(AltId);
    const std::optional<std::string_view> insertion = text(InsCode);

    Mat3 aniso{};
    int aniso_count = 0;
    // The entries fill the tensor row by row: k = 5 is aniso_U[2][3] and lands in aniso[1][2].
    for (int k = 0; k < 9; ++k) {
        const Value* v = value(Aniso11 + k);
        if (!v) continue;
        double u;
        switch (as_number(*v, u, err, where, kNames[Aniso11 + k])) {
            case Got::Ok:
                aniso[k / 3][k % 3] = u;
                ++aniso_count;
                break;
            case Got::Error: add(std::move(err)); break;
            case Got::None: break;
        }
    }
    // A partial tensor is only a StrictWarning. The atom gets anisotropic factors only when all
    // nine values were read.
    if (aniso_count != 0 && aniso_count != 9)
        add_row_error("Atom aniso U definition incomplete",
                      "For a valid anisotropic temperature factor definition all columns (1,1 up "
                      "to and including 3,3) have to be defined.",
                      ri, ErrorLevel::StrictWarning);

    ModelSlot& slot = model_slot(model);

    bool hetero = false;
    // A missing group_PDB reads as ATOM. An unknown group is reported, but the row is still built
    // as a non-hetero atom.
    const std::string_view kind = group ? *group : std::string_view("ATOM");
    if (kind == "HETATM") {
        hetero = true;
    } else if (kind != "ATOM") {
        add_row_error("Atom type not correct", "The atom type should be ATOM or HETATM", ri);
    }

    // Rows that cannot be placed are refused before anything is built, so they use up no
    // serial number.
    if (!id) {
        add_row_error("Atom ID should be provided",
                      "The 'atom_site.id' column should contain a value for every atom.", ri);
        return;
    }
    if (!comp) {
        add_row_error("Residue name should be provided",
                      "The 'atom_site.label_comp_id' column should contain a value for every atom.",
                      ri);
        return;
    }
    // Rows without a chain keep the placeholder id; any other id must survive normalise_chain_id,
    // or the row is refused.
    const bool unnamed = !chain;
    const std::optional<std::string> chain_id =
        unnamed ? std::optional<std::string>(kUnnamedChain) : normalise_chain_id(*chain);
    if (!chain_id) {
        add_row_error("Invalid characters in chain creation",
                      "The chain identifier should consist of printable ASCII characters and not "
                      "be blank.",
                      ri);
        return;
    }
    if (!normalise_label(*comp)) {
        add_row_error("Invalid Conformer ID",
                      "The residue name should consist of printable ASCII characters and not be "
                      "blank.",
                      ri);
        return;
    }
    // A blank insertion code is no insertion code.
    std::optional<std::string> insertion_code;
    if (insertion) {
        if (!is_printable_ascii(*insertion)) {
            add_row_error("Invalid chars in Residue creation",
                          "The insertion code should consist of printable ASCII characters.", ri);
            return;
        }
        insertion_code = normalise_label(*insertion);
    }

    // "." and "?" leave the name empty and the element to be inferred from the name.
    std::optional<Atom> atom =
        atom_new(hetero, slot.next_serial, *id, name.value_or(std::string_view()),
                 element.value_or(std::string_view()), charge, x, y, z, occupancy, b_factor,
                 &counters_);
    if (!atom) {
        add_row_error("Atom definition incorrect",
                      "The atom name and element should only contain valid characters.", ri);
        return;
    }
    if (aniso_count == 9) atom->anisotropic_temperature_factors = aniso;
    note_id(atom->id);
    // The model's atom serial advances only after atom_new has succeeded, so a refused row leaves
    // no gap.
    ++slot.next_serial;

    const std::size_t c = chain_index(slot, *chain_id);
    Residue& residue = residue_for(slot, c, serial, insertion_code);
    residue_add_atom(residue, std::move(*atom), *comp, alt);
    if (unnamed) ++unnamed_rows_;
    // When a row lands in a different residue from the previous row, the previous residue is
    // settled. A later row that goes back to a settled residue opens it again, and it is settled
    // once more when rows move on.
    const Location here{slot.index, c, slot.chain_slots[c].last};
    if (open_residue_ != here) {
        settle_open_residue();
        open_residue_ = here;
    }
}

// Gives back the spare capacity of the atom lists in the last-written residue's conformers, so
// memory stays close to the atom count.
void AtomSiteReader::settle_open_residue() {
    if (!open_residue_) return;
    const Location& l = *open_residue_;
    for (Conformer& k : pdb_.models[l.model].chains[l.chain].residues[l.residue].conformers)
        if (k.atoms.capacity() > k.atoms.size()) k.atoms.shrink_to_fit();
}

// chain_index reuses the placeholder chain, so each model holds at most one. It takes the first
// letter of kChainNames that no single-letter chain id of the same model uses: with A and B taken,
// it becomes C.
void AtomSiteReader::name_unnamed_chains() {
    std::string given;  // the names given, each once, in model order
    for (Model& m : pdb_.models) {
        auto it = std::find_if(m.chains.begin(), m.chains.end(),
                               [](const Chain& c) { return c.id == kUnnamedChain; });
        if (it == m.chains.end()) continue;
        std::size_t k = 0;
        while (k < kChainNames.size() &&
               std::any_of(m.chains.begin(), m.chains.end(), [&](const Chain& c) {
                   return c.id.size() == 1 && c.id[0] == kChainNames[k];
               }))
            ++k;
        // When all 62 names are taken, the placeholder chain is erased with its atoms, and the
        // model gets an InvalidatingError.
        if (k == kChainNames.size()) {
            add(diagnostics::structure_error_new(
                ErrorLevel::InvalidatingError, "Chain name should be provided",
                "The 'atom_site.auth_asym_id' or 'atom_site.label_asym_id' column should contain "
                "a value for every atom.",
                ErrorContext::none()));
            m.chains.erase(it);
            continue;
        }
        it->id = std::string(1, kChainNames[k]);
        // given holds each letter once, even when several models take it, and the warning lists
        // the letters as, e.g., "A, B and C".
        if (given.find(kChainNames[k]) == std::string::npos) given += kChainNames[k];
    }
    if (given.empty()) return;
    std::string names;
    for (std::size_t i = 0; i < given.size(); ++i) {
        if (i) names += i + 1 == given.size() ? " and " : ", ";
        names += given[i];
    }
    // unnamed_rows_ counts these rows over all models, including the rows of erased chains.
    add(diagnostics::structure_error_new(
        ErrorLevel::LooseWarning, "Chain name not provided",
        std::to_string(unnamed_rows_) + " atoms have no value in 'atom_site.auth_asym_id' nor in "
            "'atom_site.label_asym_id'; they form chain " + names + ".",
        ErrorContext::none()));
}

diagnostics::ErrorList AtomSiteReader::finish() {
    // The last residue is settled before chains are renamed or erased. errors_ is moved out at the
    // end, so finish is the reader's last call.
    settle_open_residue();
    if (unnamed_rows_ != 0) name_unnamed_chains();
    if (repeated_count_ != 0)
        add(diagnostics::structure_error_new(
            ErrorLevel::LooseWarning, "Duplicated atom IDs",
            std::to_string(repeated_count_) + " atom IDs occurred more than once",
            ErrorContext::none()));
    return std::move(errors_);
}

}  // namespace brelix::mmcif
