// PDB parser: assembles models, chains, residues and conformers from lexed lines.
#include "read/pdb/parser.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <type_traits>

#include "brelix/utf8.hpp"

namespace brelix::pdb {

using diagnostics::ErrorContext;
using diagnostics::ErrorLevel;
using diagnostics::ErrorList;
using diagnostics::StructureError;

namespace {

// Accepts exactly the six ASCII whitespace bytes; a chain column holding any of them counts as
// blank and takes the default chain letter.
bool is_white(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r' || c == '\v';
}

// Compile-time position of T among a variant's alternatives, so the dispatch in `line` can use one
// case label per lexed record type instead of a chain of holds_alternative checks.
template <class T, class V>
struct item_index;
template <class T, class... Ts>
struct item_index<T, std::variant<Ts...>> {
    // The first matching alternative wins; a type not in the variant yields sizeof...(Ts), which
    // matches no real index() value.
    static constexpr std::size_t value = [] {
        constexpr bool same[] = {std::is_same_v<T, Ts>...};
        for (std::size_t i = 0; i < sizeof...(Ts); ++i)
            if (same[i]) return i;
        return sizeof...(Ts);
    }();
};
template <class T>
constexpr std::size_t kIndex = item_index<T, LexItem>::value;

// The view points at the char stored inside the optional, so it stays valid only while that
// optional lives unchanged; an empty optional gives an empty view.
std::string_view one_char(const std::optional<char>& c) {
    return c ? std::string_view(&*c, 1) : std::string_view();
}

}  // namespace

// Without a source name, file_context_ keeps its default; every chain slot starts at -1, meaning
// no chain has been seen for that byte.
Parser::Parser(const ReadOptions& options, std::optional<std::string> source_name)
    : options_(options), source_(std::move(source_name)) {
    if (source_) file_context_ = ErrorContext::source(*source_);
    chain_slot_.fill(-1);
}

// `line` has already advanced index_ when handlers call this, so index_ - 1 is the zero-based
// index of the line being handled.
ErrorContext Parser::whole_line(std::string_view text) const {
    ErrorContext c = line_context(text, index_ - 1);
    c.source_name = source_;
    return c;
}

void Parser::add_error(ErrorLevel level, std::string short_desc, std::string long_desc,
                       ErrorContext context) {
    add_or_merge_error(errors_, diagnostics::structure_error_new(level, std::move(short_desc),
                                                                 std::move(long_desc),
                                                                 std::move(context)));
}

ReadResult Parser::read_failure() const {
    ErrorList e;
    e.push_back(diagnostics::structure_error_new(
        ErrorLevel::BreakingError, "Could read line",
        "Could not read line " + std::to_string(index_ + 1) + " while parsing the input file.",
        file_context_));
    return e;
}

LineStatus Parser::line(std::string_view text) {
    // The check comes before the counter advances, so a rejected line is not counted as handled.
    if (!is_valid_utf8(text)) return LineStatus::Failed;
    const std::size_t index = index_++;
    // line_errors_ is a reused buffer; clearing it keeps one line's lexer errors from being
    // reported again with the next line.
    line_errors_.clear();
    const bool made = lex_pdb_line(text, index, options_, item_, line_errors_);
    // The lexer does not know the file name, so each of its contexts is stamped with it before
    // merging into the parser's list.
    for (StructureError& e : line_errors_) {
        for (ErrorContext& c : e.contexts) c.source_name = source_;
        add_or_merge_error(errors_, std::move(e));
    }
    // Lexer errors are kept, but a line that yields no item changes no state and reading goes on.
    if (!made) return LineStatus::Continue;

    switch (item_.index()) {
        case kIndex<LexAtom>: place_atom(std::get<LexAtom>(item_), text); break;
        case kIndex<LexAnisou>: add_anisou(std::get<LexAnisou>(item_), text); break;
        case kIndex<LexHeader>: pdb_.identifier = utf8_lossy(std::get<LexHeader>(item_).identifier); break;
        case kIndex<LexRemark>: {
            const LexRemark& r = std::get<LexRemark>(item_);
            // A remark with an invalid number or non-printable text is dropped silently, so it
            // also escapes the MASTER remark count.
            if (is_valid_remark_number(r.number) && is_printable_ascii(r.text))
                pdb_.remarks.emplace_back(r.number, std::string(r.text));
            break;
        }
        case kIndex<LexCrystal>: {
            const LexCrystal& k = std::get<LexCrystal>(item_);
            pdb_.unit_cell = k.cell;
            // A later CRYST1 replaces the cell and symmetry; the cell is stored even when the
            // space group is rejected.
            pdb_.symmetry = symmetry_from_symbol(k.space_group);
            if (!pdb_.symmetry)
                add_error(ErrorLevel::InvalidatingError, "Invalid space group",
                          "Invalid space group: \"" + utf8_lossy(k.space_group) + "\"",
                          whole_line(text));
            break;
        }
        case kIndex<LexScale>: {
            const LexScale& s = std::get<LexScale>(item_);
            // The lexer's row number selects the slot; a repeated row replaces the earlier one,
            // and completeness is judged only in `finish` and `master_checks`.
            scale_[static_cast<std::size_t>(s.row)] = s.values;
            break;
        }
        case kIndex<LexOrigx>: {
            const LexOrigx& s = std::get<LexOrigx>(item_);
            origx_[static_cast<std::size_t>(s.row)] = s.values;
            break;
        }
        case kIndex<LexMtrix>: {
            const LexMtrix& m = std::get<LexMtrix>(item_);
            // Rows are grouped by serial with a linear search; a serial seen for the first time
            // opens a new build, and `given` takes the value of the most recent row.
            MatrixBuild* target = nullptr;
            for (MatrixBuild& b : matrices_)
                if (b.serial == m.serial_number) {
                    target = &b;
                    break;
                }
            if (!target) target = &matrices_.emplace_back(MatrixBuild{m.serial_number, {}, false});
            target->rows[static_cast<std::size_t>(m.row)] = m.values;
            target->given = m.given;
            break;
        }
        case kIndex<LexModel>: {
            const std::uint64_t serial = std::get<LexModel>(item_).serial_number;
            // Atoms seen so far belong to the previous model, so it is closed before the new
            // serial takes effect; atoms before any MODEL line form a model with the serial held
            // at that point (initially 0). Stop is only returned once a model holding atoms has
            // been closed.
            if (!chains_.empty()) {
                ErrorContext ctx = whole_line(text);
                finish_model(&ctx);
                if (options_.only_first_model) return LineStatus::Stop;
            }
            model_serial_ = serial;
            break;
        }
        // Closing the pending model first lets the MASTER atom count include its atoms.
        case kIndex<LexMaster>: {
            if (!chains_.empty()) {
                ErrorContext ctx = whole_line(text);
                finish_model(&ctx);
            }
            master_checks(std::get<LexMaster>(item_), text);
            break;
        }
        case kIndex<LexDbref>:
        case kIndex<LexDbref1>:
        case kIndex<LexDbref2>:
        case kIndex<LexSeqres>:
        case kIndex<LexSeqadv>:
        case kIndex<LexModres>:
        case kIndex<LexSSBond>:
            // The whole record is moved into the annotations together with its line context and
            // index; they are resolved in `finish`.
            annotations_.collect(std::move(item_), whole_line(text), index, errors_);
            break;
        case kIndex<LexTer>: {  // the next default chain letter
            // Each TER moves the default letter one step through A to Z. Once Z becomes the
            // default, the next TER wraps back to A with B next: A, B, …, Z, A, B. Only atoms with
            // a blank chain column use it.
            if (chains_exhausted_) {
                default_chain_ = 'A';
                next_chain_ = 'B';
                chains_exhausted_ = false;
            } else {
                default_chain_ = next_chain_;
                if (next_chain_ == 'Z') chains_exhausted_ = true;
                else ++next_chain_;
            }
            break;
        }
        default: break;  // empty lines, ENDMDL and END change nothing
    }
    return LineStatus::Continue;
}

// chain_slot_ maps a chain byte to its position in chains_, so chains keep first-seen order. The
// returned reference is invalidated when a later new chain grows the vector.
Parser::ChainBuild& Parser::chain_for(char id) {
    std::int32_t& slot = chain_slot_[static_cast<unsigned char>(id)];
    if (slot < 0) {
        slot = static_cast<std::int32_t>(chains_.size());
        ChainBuild& c = chains_.emplace_back();
        c.id = id;
    }
    return chains_[static_cast<std::size_t>(slot)];
}

// Linear probing over a power-of-two table (64, then doublings), so the mask wraps the probe.
// `insert` keeps the table at most half full, so an empty slot always ends a miss.
std::uint32_t Parser::ResidueIndex::find(const ResidueKey& k) const {
    if (slots_.empty()) return kMissing;
    const std::size_t mask = slots_.size() - 1;
    for (std::size_t i = hash(k) & mask;; i = (i + 1) & mask) {
        const Slot& s = slots_[i];
        if (s.value == kMissing) return kMissing;
        // Both parts of the key must match; residue 5 and residue 5 with insertion code A are
        // different entries.
        if (s.serial == k.serial && s.insertion == k.insertion) return s.value;
    }
}

// There is no duplicate check here; `place_atom` only inserts after `find` missed.
void Parser::ResidueIndex::insert(const ResidueKey& k, std::uint32_t value) {
    // Grows when the new entry would push the load over one half: with 64 slots, used_ is 32 at
    // the 33rd insert, 2 * 33 = 66 > 64, so the table doubles to 128 first.
    if (2 * (used_ + 1) > slots_.size()) {
        std::vector<Slot> old = std::move(slots_);
        slots_.assign(old.empty() ? 64 : old.size() * 2, Slot{0, kMissing, 0});
        // used_ is recounted by the re-inserts; the doubled table has room for all of them, so
        // they do not grow it again.
        used_ = 0;
        for (const Slot& s : old)
            if (s.value != kMissing) insert(ResidueKey{s.serial, s.insertion}, s.value);
    }
    const std::size_t mask = slots_.size() - 1;
    std::size_t i = hash(k) & mask;
    while (slots_[i].value != kMissing) i = (i + 1) & mask;
    slots_[i] = Slot{k.serial, value, k.insertion};
    ++used_;
}

namespace {

// Element codes of one- and two-letter texts, upper-cased, indexed [first][second or none].
// Builds an atom in place (the scratch atom keeps its text storage between lines).
bool make_atom(Atom& atom, AtomCounterBlock& counters, bool hetero, std::uint64_t serial,
               std::string_view id, std::string_view name, std::string_view element,
               std::int64_t charge, const LexAtom& a) {
    // The counters block is passed through to `atom_init`, which receives it along with every
    // field of the lexed record.
    return atom_init(atom, hetero, serial, id, name, element, charge, a.x, a.y, a.z, a.occupancy,
                     a.b_factor, &counters);
}

}  // namespace

// The length goes in the low byte and up to seven name bytes above it, e.g. "ALA" gives 3 | 'A' <<
// 8 | 'L' << 16 | 'A' << 24. Names longer than seven bytes that share their first seven bytes and
// length share a key.
std::uint64_t Parser::name_key(std::string_view name) {
    std::uint64_t k = name.size();
    for (std::size_t i = 0; i < name.size() && i < 7; ++i)
        k |= static_cast<std::uint64_t>(static_cast<unsigned char>(name[i])) << (8 * (i + 1));
    return k;
}

void Parser::end_run() {
    // Only a run that began on an empty conformer records its size, so the hint reflects one whole
    // conformer filled in one run.
    if (run_.active && run_.fresh) {
        std::uint64_t k = name_key(run_.residue_name);
        // A multiplicative hash whose top 8 bits pick one of 256 hints; a colliding name simply
        // overwrites the entry, and readers check `name` before trusting `size`.
        SizeHint& h = size_hints_[(k * 0x9E3779B97F4A7C15ULL) >> 56];
        h.name = k;
        h.size = static_cast<std::uint32_t>(run_atoms().size());
    }
    run_.active = false;
}

void Parser::place_atom(const LexAtom& a, std::string_view text) {
    // Only an element field exactly equal to "H" is dropped; such atoms never reach the serial,
    // wrap or counter logic below.
    if (options_.discard_hydrogens && a.element == "H") return;
    // Raw serials jump from 99999 to 0 when the five-column field wraps, so another 100000 is
    // added to later serials (99999, then 0 becomes 100000); residue serials wrap the same way at
    // 9999.
    if (previous_atom_serial_ == 99999 && a.serial_number == 0) atom_offset_ += 100000;
    if (previous_residue_serial_ == 9999 && a.residue_serial_number == 0) residue_offset_ += 10000;
    const char chain_id = is_white(a.chain) ? default_chain_ : a.chain;
    // No insertion code maps to 0 and any code to 256 + its byte, so even a zero byte stays
    // distinct from no code.
    const ResidueKey key{a.residue_serial_number + residue_offset_,
                         static_cast<std::uint16_t>(
                             a.insertion_code ? 256 + static_cast<unsigned char>(*a.insertion_code)
                                              : 0)};
    // The atom id is the running count of ATOM/HETATM records reaching this point, in decimal; it
    // advances even when the atom is then rejected. 24 bytes hold any 64-bit value.
    char id_buf[24];
    auto conv = std::to_chars(id_buf, id_buf + sizeof id_buf, atom_records_++);
    const std::string_view id(id_buf, static_cast<std::size_t>(conv.ptr - id_buf));

    // Atoms are built in a reused scratch atom and moved into place: cheaper than the
    // value-initialisation of a new vector element.
    if (!make_atom(scratch_, counters_, a.hetero, a.serial_number + atom_offset_, id, a.name, a.element,
                   a.charge, a)) {
        // The atom is dropped, and previous_atom_serial_ keeps its old value for wrap detection.
        add_error(ErrorLevel::InvalidatingError, "Invalid characters in atom creation",
                  "Failed to create atom due to invalid characters or values", whole_line(text));
        return;
    }
    // Read before scratch_ is moved from in either branch below.
    const std::uint64_t serial = scratch_.serial_number;
    // Run membership compares the raw residue name and location as read, before normalisation, so
    // atoms that spell the name differently open a new run.
    if (run_.active && run_.chain_id == chain_id && run_.key == key &&
        run_.residue_name == a.residue_name &&
        run_.alternative_location == a.alternative_location) {
        // Same chain, residue, raw name and location as the run: the same conformer.
        run_atoms().push_back(std::move(scratch_));
    } else {
        // Closing the old run first records its size hint before a new conformer may claim the
        // same name.
        end_run();
        ChainBuild& chain = chain_for(chain_id);
        const std::size_t chain_index =
            static_cast<std::size_t>(chain_slot_[static_cast<unsigned char>(chain_id)]);
        std::uint32_t ri = ResidueIndex::kMissing;
        // Consecutive runs in one residue, such as locations A then B, hit the per-chain cache and
        // skip the hash lookup.
        if (chain.last_residue != ResidueIndex::kMissing && chain.last_key == key)
            ri = chain.last_residue;
        else
            ri = chain.index.find(key);

        // ci equal to conformers.size() means no conformer matched yet; it then becomes the index
        // of the appended one.
        std::size_t ci = 0;
        if (ri != ResidueIndex::kMissing) {
            Residue& residue = chain.residues[ri];
            // An existing residue matches conformers by their normalised name and location, unlike
            // the raw comparison of the run.
            std::optional<std::string> name = normalise_label(a.residue_name);
            if (!name) {
                add_error(ErrorLevel::InvalidatingError,
                          "Invalid characters in Conformer creation",
                          "Failed to create conformer due to invalid characters", whole_line(text));
                // The atom is lost, but the residue found above stays in the chain.
                return;
            }
            std::optional<std::string> alt;
            if (a.alternative_location) alt = normalise_label(one_char(a.alternative_location));
            ci = residue.conformers.size();
            for (std::size_t i = 0; i < residue.conformers.size(); ++i) {
                const Conformer& c = residue.conformers[i];
                if (c.name == *name && c.alternative_location == alt) {
                    ci = i;
                    break;
                }
            }
            if (ci == residue.conformers.size()) {
                Conformer c;
                c.name = std::move(*name);
                c.alternative_location = std::move(alt);
                residue.conformers.push_back(std::move(c));
            }
        } else {
            // A new residue starts with this one conformer; its serial already includes the wrap
            // offset.
            std::optional<Conformer> conformer = conformer_new(
                a.residue_name,
                a.alternative_location
                    ? std::optional<std::string_view>(one_char(a.alternative_location))
                    : std::nullopt,
                std::nullopt);
            if (!conformer) {
                add_error(ErrorLevel::InvalidatingError,
                          "Invalid characters in Conformer creation",
                          "Failed to create conformer due to invalid characters", whole_line(text));
                return;
            }
            std::optional<Residue> residue = residue_new(
                key.serial,
                a.insertion_code ? std::optional<std::string_view>(one_char(a.insertion_code))
                                 : std::nullopt,
                std::move(conformer));
            if (!residue) {
                add_error(ErrorLevel::InvalidatingError, "Invalid characters in Residue creation",
                          "Failed to create residue due to invalid characters", whole_line(text));
                return;
            }
            // The residue's index is its position before the push, and the index maps its key to
            // that position.
            ri = static_cast<std::uint32_t>(chain.residues.size());
            chain.residues.push_back(std::move(*residue));
            chain.index.insert(key, ri);
        }
        chain.last_key = key;
        chain.last_residue = ri;

        run_.active = true;
        run_.chain = chain_index;
        run_.residue = ri;
        run_.conformer = ci;
        run_.chain_id = chain_id;
        run_.key = key;
        run_.residue_name.assign(a.residue_name);
        run_.alternative_location = a.alternative_location;
        std::vector<Atom>& atoms = run_atoms();
        // A conformer that already holds atoms (one revisited after other residues intervened)
        // neither reserves nor later records a size.
        run_.fresh = atoms.empty();
        if (run_.fresh) {
            const std::uint64_t k = name_key(a.residue_name);
            const SizeHint& h = size_hints_[(k * 0x9E3779B97F4A7C15ULL) >> 56];
            // A hint is used only when the stored key matches this name; otherwise one slot is
            // reserved.
            atoms.reserve(h.name == k && h.size > 0 ? h.size : 1);
        }
        atoms.push_back(std::move(scratch_));
    }

    // Once any serial fails to exceed the running maximum, serials_increasing_ stays false until
    // the model is reset, which disables the ANISOU shortcut.
    if (any_atom_in_model_ && serial <= max_serial_) serials_increasing_ = false;
    if (!any_atom_in_model_ || serial > max_serial_) max_serial_ = serial;
    any_atom_in_model_ = true;

    // The raw values are kept so the next atom can detect a wrap to 0.
    previous_atom_serial_ = a.serial_number;
    previous_residue_serial_ = a.residue_serial_number;
}

void Parser::add_anisou(const LexAnisou& an, std::string_view text) {
    // The current atom offset is applied, matching the serial the atom got if no wrap happened
    // between the two records.
    const std::uint64_t serial = an.atom.serial_number + atom_offset_;
    Atom* target = nullptr;
    // No atom of the model carries a higher serial than the largest placed.
    if (any_atom_in_model_ && serial <= max_serial_) {
        // Unique serials leave the atom just placed as the only candidate.
        if (serials_increasing_ && run_.active && run_atoms().back().serial_number == serial)
            target = &run_atoms().back();
        if (!target) {
            // Chains are searched from the last to the first, residues and conformers in order;
            // the first atom with the serial wins. Only the open model is searched, since closed
            // models have left chains_.
            for (std::size_t c = chains_.size(); c-- > 0 && !target;)
                for (Residue& r : chains_[c].residues) {
                    for (Conformer& conf : r.conformers) {
                        for (Atom& atom : conf.atoms)
                            if (atom.serial_number == serial) {
                                target = &atom;
                                break;
                            }
                        if (target) break;
                    }
                    if (target) break;
                }
        }
    }
    if (!target) {
        add_error(ErrorLevel::InvalidatingError, "Atom not found for ANISOU record",
                  "Could not find atom with serial number " +
                      std::to_string(an.atom.serial_number) + " (name: " +
                      utf8_lossy(an.atom.name) + ") for anisotropic temperature factors",
                  whole_line(text));
        return;
    }
    // A second ANISOU for the same atom replaces the first factors.
    target->anisotropic_temperature_factors = an.factors;
}

void Parser::reset_model_state() {
    // Only the slots of chains actually used are cleared. Offsets, TER letters, size hints and
    // previous serials are not reset, so they carry into the next model.
    for (const ChainBuild& c : chains_) chain_slot_[static_cast<unsigned char>(c.id)] = -1;
    chains_.clear();
    run_ = Run{};
    serials_increasing_ = true;
    any_atom_in_model_ = false;
    max_serial_ = 0;
}

void Parser::finish_model(const ErrorContext* context) {
    // The open run's size hint is recorded before the chains are moved out.
    end_run();
    // Conformers whose size differed from the reserved one give the spare room back.
    for (ChainBuild& cb : chains_)
        for (Residue& r : cb.residues)
            for (Conformer& c : r.conformers)
                if (c.atoms.capacity() > c.atoms.size()) c.atoms.shrink_to_fit();
    std::vector<Chain> chains;
    chains.reserve(chains_.size());
    for (ChainBuild& cb : chains_) {
        // The residues are moved into the chain call; if it fails, that chain and its atoms are
        // skipped.
        std::optional<Chain> chain = chain_new(std::string_view(&cb.id, 1), std::move(cb.residues));
        if (!chain) {
            add_error(ErrorLevel::InvalidatingError, "Invalid characters in Chain definition",
                      "Failed to create chain due to invalid characters",
                      context ? *context : ErrorContext::none());
            continue;
        }
        chains.push_back(std::move(*chain));
    }
    // Both models are kept; a save to a format that cannot hold them apart refuses.
    if (!model_serials_.insert(model_serial_).second)
        add_error(ErrorLevel::LooseWarning, "Model serial number repeated",
                  "Model " + std::to_string(model_serial_) +
                      " appears more than once; both models are kept.",
                  context ? *context : file_context_);
    pdb_.models.push_back(model_new(model_serial_, std::move(chains)));
    // Called only when chains_ holds a chain, so a MODEL block without atoms never becomes a
    // model.
    reset_model_state();
}

void Parser::master_checks(const LexMaster& m, std::string_view text) {
    const char* kShort = "MASTER checksum failed";
    // Compared against the remarks kept, after invalid ones were dropped.
    if (m.num_remark != pdb_.remarks.size())
        add_error(ErrorLevel::StrictWarning, kShort,
                  "The number of REMARKS (" + std::to_string(pdb_.remarks.size()) +
                      ") is different then posed in the MASTER Record (" +
                      std::to_string(m.num_remark) + ")",
                  whole_line(text));
    if (m.zero != 0)
        add_error(ErrorLevel::LooseWarning, kShort,
                  "The empty checksum number is not empty (value: " + std::to_string(m.zero) +
                      ") while it is defined to be empty.",
                  whole_line(text));
    auto complete = [](const Rows& rows) { return rows[0] && rows[1] && rows[2]; };
    // Each complete set of three rows counts three records (ORIGX, SCALE, each MTRIX serial); a
    // partial set counts nothing. Complete ORIGX, SCALE and two MTRIX serials give 12.
    std::uint64_t xform = (complete(origx_) ? 3 : 0) + (complete(scale_) ? 3 : 0);
    for (const MatrixBuild& b : matrices_)
        if (complete(b.rows)) xform += 3;
    if (m.num_xform != xform)
        add_error(ErrorLevel::StrictWarning, kShort,
                  "The number of coordinate transformation records (" + std::to_string(xform) +
                      ") is different then posed in the MASTER Record (" +
                      std::to_string(m.num_xform) + ")",
                  whole_line(text));
    // The count covers every closed model, including the one closed just before this call, but not
    // atoms that were discarded or rejected.
    std::uint64_t atoms = 0;
    for (const Model& model : pdb_.models)
        for (const Chain& c : model.chains)
            for (const Residue& r : c.residues)
                for (const Conformer& conf : r.conformers) atoms += conf.atoms.size();
    if (m.num_coord != atoms)
        add_error(ErrorLevel::LooseWarning, kShort,
                  "The number of Atoms (" + std::to_string(atoms) +
                      ") is different then posed in the MASTER Record (" +
                      std::to_string(m.num_coord) + ")",
                  whole_line(text));
}

namespace {
std::optional<TransformationMatrix> complete_matrix(
    const std::array<std::optional<std::array<double, 4>>, 3>& rows) {
    // A set with any missing row yields no matrix.
    if (!rows[0] || !rows[1] || !rows[2]) return std::nullopt;
    TransformationMatrix m;
    for (std::size_t i = 0; i < 3; ++i) m.rows[i] = *rows[i];
    return m;
}
bool any_row(const std::array<std::optional<std::array<double, 4>>, 3>& rows) {
    // Tells an absent set, which is no error, apart from a partial one.
    return rows[0] || rows[1] || rows[2];
}
}  // namespace

ReadResult Parser::finish() {
    // The last model has no terminating MODEL or MASTER record, so it is closed here; a null
    // context makes its errors fall back to file-level or empty contexts.
    if (!chains_.empty()) finish_model(nullptr);

    // Database references go to their chains before the merge; SEQRES, MODRES and SSBOND
    // are applied to the merged conformers below.
    annotations_.assign_database_references(pdb_, errors_);

    if (auto m = complete_matrix(scale_)) pdb_.scale = *m;
    else if (any_row(scale_))
        add_error(ErrorLevel::StrictWarning, "Invalid SCALE definition",
                  "Not all rows are set in the scale definition", file_context_);
    if (auto m = complete_matrix(origx_)) pdb_.origx = *m;
    else if (any_row(origx_))
        add_error(ErrorLevel::StrictWarning, "Invalid ORIGX definition",
                  "Not all rows are set in the ORIGX definition", file_context_);
    // Each build exists only because some row was read, so an incomplete MTRIX set always warns.
    for (const MatrixBuild& b : matrices_) {
        if (auto m = complete_matrix(b.rows))
            pdb_.mtrix.push_back(MtriX{b.serial, *m, b.given});
        else
            add_error(ErrorLevel::StrictWarning, "Invalid MATRIX definition",
                      "Not all rows are set in the MtriX definition, number: " +
                          std::to_string(b.serial),
                      file_context_);
    }

    // Merging comes after the database references are placed and before SEQRES, MODRES and SSBOND
    // are applied; validation then sees the final models, and the strictness level decides whether
    // the structure or its errors are returned.
    merge_unlabelled_conformers(pdb_.models, errors_);
    annotations_.apply(pdb_, file_context_, errors_);
    for (StructureError& e : validate(pdb_.models)) add_or_merge_error(errors_, std::move(e));
    return apply_strictness(std::move(pdb_), std::move(errors_), options_.level);
}

}  // namespace brelix::pdb
