// PDB parser: assembles models, chains, residues and conformers from lexed lines.
#include "read/pdb/parser.hpp"

#include <charconv>
#include <type_traits>

#include "read/pdb/utf8.hpp"

namespace brelix::pdb {

using diagnostics::ErrorContext;
using diagnostics::ErrorLevel;
using diagnostics::ErrorList;
using diagnostics::StructureError;

namespace {

bool is_white(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r' || c == '\v';
}

template <class T, class V>
struct item_index;
template <class T, class... Ts>
struct item_index<T, std::variant<Ts...>> {
    static constexpr std::size_t value = [] {
        constexpr bool same[] = {std::is_same_v<T, Ts>...};
        for (std::size_t i = 0; i < sizeof...(Ts); ++i)
            if (same[i]) return i;
        return sizeof...(Ts);
    }();
};
template <class T>
constexpr std::size_t kIndex = item_index<T, LexItem>::value;

std::string_view one_char(const std::optional<char>& c) {
    return c ? std::string_view(&*c, 1) : std::string_view();
}

}  // namespace

Parser::Parser(const ReadOptions& options, std::optional<std::string> source_name)
    : options_(options), source_(std::move(source_name)) {
    if (source_) file_context_ = ErrorContext::source(*source_);
    chain_slot_.fill(-1);
}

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
    if (!is_valid_utf8(text)) return LineStatus::Failed;
    const std::size_t index = index_++;
    line_errors_.clear();
    const bool made = lex_pdb_line(text, index, options_, item_, line_errors_);
    for (StructureError& e : line_errors_) {
        for (ErrorContext& c : e.contexts) c.source_name = source_;
        add_or_merge_error(errors_, std::move(e));
    }
    if (!made) return LineStatus::Continue;

    switch (item_.index()) {
        case kIndex<LexAtom>: place_atom(std::get<LexAtom>(item_), text); break;
        case kIndex<LexAnisou>: add_anisou(std::get<LexAnisou>(item_), text); break;
        case kIndex<LexHeader>: pdb_.identifier = utf8_lossy(std::get<LexHeader>(item_).identifier); break;
        case kIndex<LexRemark>: {
            const LexRemark& r = std::get<LexRemark>(item_);
            if (is_valid_remark_number(r.number) && is_printable_ascii(r.text))
                pdb_.remarks.emplace_back(r.number, std::string(r.text));
            break;
        }
        case kIndex<LexCrystal>: {
            const LexCrystal& k = std::get<LexCrystal>(item_);
            pdb_.unit_cell = k.cell;
            pdb_.symmetry = symmetry_from_symbol(k.space_group);
            if (!pdb_.symmetry)
                add_error(ErrorLevel::InvalidatingError, "Invalid space group",
                          "Invalid space group: \"" + utf8_lossy(k.space_group) + "\"",
                          whole_line(text));
            break;
        }
        case kIndex<LexScale>: {
            const LexScale& s = std::get<LexScale>(item_);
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
            if (!chains_.empty()) {
                ErrorContext ctx = whole_line(text);
                finish_model(&ctx);
                if (options_.only_first_model) return LineStatus::Stop;
            }
            model_serial_ = serial;
            break;
        }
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
            annotations_.collect(std::move(item_), whole_line(text), index, errors_);
            break;
        case kIndex<LexTer>: {  // the next default chain letter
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

Parser::ChainBuild& Parser::chain_for(char id) {
    std::int32_t& slot = chain_slot_[static_cast<unsigned char>(id)];
    if (slot < 0) {
        slot = static_cast<std::int32_t>(chains_.size());
        ChainBuild& c = chains_.emplace_back();
        c.id = id;
    }
    return chains_[static_cast<std::size_t>(slot)];
}

void Parser::place_atom(const LexAtom& a, std::string_view text) {
    if (options_.discard_hydrogens && a.element == "H") return;
    if (previous_atom_serial_ == 99999 && a.serial_number == 0) atom_offset_ += 100000;
    if (previous_residue_serial_ == 9999 && a.residue_serial_number == 0) residue_offset_ += 10000;
    const char chain_id = is_white(a.chain) ? default_chain_ : a.chain;

    char id[24];
    auto conv = std::to_chars(id, id + sizeof id, atom_records_++);
    std::optional<Atom> atom =
        atom_new(a.hetero, a.serial_number + atom_offset_,
                 std::string_view(id, static_cast<std::size_t>(conv.ptr - id)), a.name,
                 a.element, a.charge, a.x, a.y, a.z, a.occupancy, a.b_factor);
    if (!atom) {
        add_error(ErrorLevel::InvalidatingError, "Invalid characters in atom creation",
                  "Failed to create atom due to invalid characters or values", whole_line(text));
        return;
    }
    const std::uint64_t serial = atom->serial_number;

    ChainBuild& chain = chain_for(chain_id);
    const std::size_t chain_index =
        static_cast<std::size_t>(chain_slot_[static_cast<unsigned char>(chain_id)]);
    const ResidueKey key{a.residue_serial_number + residue_offset_,
                         static_cast<std::uint16_t>(
                             a.insertion_code ? 256 + static_cast<unsigned char>(*a.insertion_code)
                                              : 0)};
    std::size_t ri = SIZE_MAX;
    if (chain.last_residue != SIZE_MAX && chain.last_key == key) {
        ri = chain.last_residue;
    } else if (auto it = chain.index.find(key); it != chain.index.end()) {
        ri = it->second;
    }

    std::size_t ci = 0, ai = 0;
    if (ri != SIZE_MAX) {
        Residue& residue = chain.residues[ri];
        if (last_.valid && last_.chain == chain_index && last_.residue == ri &&
            last_.residue_name == a.residue_name &&
            last_.alternative_location == a.alternative_location) {
            // Same raw name and location as the previous atom: the same conformer.
            ci = last_.conformer;
            std::vector<Atom>& atoms = residue.conformers[ci].atoms;
            ai = atoms.size();
            atoms.push_back(std::move(*atom));
        } else {
            std::optional<std::string> name = normalise_label(a.residue_name);
            if (!name) {
                add_error(ErrorLevel::InvalidatingError, "Invalid characters in Conformer creation",
                          "Failed to create conformer due to invalid characters", whole_line(text));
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
            std::vector<Atom>& atoms = residue.conformers[ci].atoms;
            ai = atoms.size();
            atoms.push_back(std::move(*atom));
        }
    } else {
        std::optional<Conformer> conformer =
            conformer_new(a.residue_name, a.alternative_location
                                              ? std::optional<std::string_view>(
                                                    one_char(a.alternative_location))
                                              : std::nullopt,
                          std::move(atom));
        if (!conformer) {
            add_error(ErrorLevel::InvalidatingError, "Invalid characters in Conformer creation",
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
        ri = chain.residues.size();
        chain.residues.push_back(std::move(*residue));
        chain.index.emplace(key, static_cast<std::uint32_t>(ri));
    }
    chain.last_key = key;
    chain.last_residue = ri;

    last_.valid = true;
    last_.chain = chain_index;
    last_.residue = ri;
    last_.conformer = ci;
    last_.atom = ai;
    last_.chain_id = chain_id;
    last_.residue_name.assign(a.residue_name);
    last_.alternative_location = a.alternative_location;

    if (any_atom_in_model_ && serial <= max_serial_) serials_increasing_ = false;
    if (!any_atom_in_model_ || serial > max_serial_) max_serial_ = serial;
    any_atom_in_model_ = true;

    previous_atom_serial_ = a.serial_number;
    previous_residue_serial_ = a.residue_serial_number;
}

void Parser::add_anisou(const LexAnisou& an, std::string_view text) {
    const std::uint64_t serial = an.atom.serial_number + atom_offset_;
    Atom* target = nullptr;
    bool searched = false;
    if (!any_atom_in_model_ || serial > max_serial_) {
        searched = true;  // no atom of the model carries so high a serial
    } else if (serials_increasing_ && last_.valid) {
        Atom& last = chains_[last_.chain].residues[last_.residue].conformers[last_.conformer]
                         .atoms[last_.atom];
        // Serials are unique, so the atom just placed is the only candidate.
        if (last.serial_number == serial) target = &last;
    }
    if (!target && !searched) {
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
    if (!target) {
        add_error(ErrorLevel::InvalidatingError, "Atom not found for ANISOU record",
                  "Could not find atom with serial number " +
                      std::to_string(an.atom.serial_number) + " (name: " +
                      utf8_lossy(an.atom.name) + ") for anisotropic temperature factors",
                  whole_line(text));
        return;
    }
    target->anisotropic_temperature_factors = an.factors;
}

void Parser::reset_model_state() {
    for (const ChainBuild& c : chains_) chain_slot_[static_cast<unsigned char>(c.id)] = -1;
    chains_.clear();
    last_ = LastPlaced{};
    serials_increasing_ = true;
    any_atom_in_model_ = false;
    max_serial_ = 0;
}

void Parser::finish_model(const ErrorContext* context) {
    std::vector<Chain> chains;
    chains.reserve(chains_.size());
    for (ChainBuild& cb : chains_) {
        std::optional<Chain> chain = chain_new(std::string_view(&cb.id, 1), std::move(cb.residues));
        if (!chain) {
            add_error(ErrorLevel::InvalidatingError, "Invalid characters in Chain definition",
                      "Failed to create chain due to invalid characters",
                      context ? *context : ErrorContext::none());
            continue;
        }
        chains.push_back(std::move(*chain));
    }
    pdb_.models.push_back(model_new(model_serial_, std::move(chains)));
    reset_model_state();
}

void Parser::master_checks(const LexMaster& m, std::string_view text) {
    const char* kShort = "MASTER checksum failed";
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
    std::uint64_t xform = (complete(origx_) ? 3 : 0) + (complete(scale_) ? 3 : 0);
    for (const MatrixBuild& b : matrices_)
        if (complete(b.rows)) xform += 3;
    if (m.num_xform != xform)
        add_error(ErrorLevel::StrictWarning, kShort,
                  "The number of coordinate transformation records (" + std::to_string(xform) +
                      ") is different then posed in the MASTER Record (" +
                      std::to_string(m.num_xform) + ")",
                  whole_line(text));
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
    if (!rows[0] || !rows[1] || !rows[2]) return std::nullopt;
    TransformationMatrix m;
    for (std::size_t i = 0; i < 3; ++i) m.rows[i] = *rows[i];
    return m;
}
bool any_row(const std::array<std::optional<std::array<double, 4>>, 3>& rows) {
    return rows[0] || rows[1] || rows[2];
}
}  // namespace

ReadResult Parser::finish() {
    if (!chains_.empty()) finish_model(nullptr);

    annotations_.assign_database_references(pdb_, errors_);

    if (auto m = complete_matrix(scale_)) pdb_.scale = *m;
    else if (any_row(scale_))
        add_error(ErrorLevel::StrictWarning, "Invalid SCALE definition",
                  "Not all rows are set in the scale definition", file_context_);
    if (auto m = complete_matrix(origx_)) pdb_.origx = *m;
    else if (any_row(origx_))
        add_error(ErrorLevel::StrictWarning, "Invalid ORIGX definition",
                  "Not all rows are set in the ORIGX definition", file_context_);
    for (const MatrixBuild& b : matrices_) {
        if (auto m = complete_matrix(b.rows))
            pdb_.mtrix.push_back(MtriX{b.serial, *m, b.given});
        else
            add_error(ErrorLevel::StrictWarning, "Invalid MATRIX definition",
                      "Not all rows are set in the MtriX definition, number: " +
                          std::to_string(b.serial),
                      file_context_);
    }

    merge_unlabelled_conformers(pdb_.models, errors_);
    annotations_.apply(pdb_, file_context_, errors_);
    for (StructureError& e : validate(pdb_.models)) add_or_merge_error(errors_, std::move(e));
    return apply_strictness(std::move(pdb_), std::move(errors_), options_.level);
}

}  // namespace brelix::pdb
