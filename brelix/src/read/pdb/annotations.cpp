// Sequence and annotation records: collection during the read, database references,
// MODRES and SSBOND at its end (the SEQRES check lives in seqres.cpp).
#include "read/pdb/annotations.hpp"

#include <algorithm>

#include "brelix/utf8.hpp"

namespace brelix::pdb {

using diagnostics::ErrorContext;
using diagnostics::ErrorLevel;
using diagnostics::ErrorList;

namespace {

// Turns an optional one-byte insertion code into an optional string by passing that byte through
// utf8_lossy; an absent code stays absent.
std::optional<std::string> code_text(const std::optional<char>& c) {
    if (!c) return std::nullopt;
    return utf8_lossy(std::string_view(&*c, 1));
}

// Every diagnostic in this file goes through here, so each one is built by structure_error_new and
// then handed to add_or_merge_error rather than appended directly.
void add(ErrorList& errors, ErrorLevel level, std::string short_desc, std::string long_desc,
         ErrorContext context) {
    add_or_merge_error(errors, diagnostics::structure_error_new(level, std::move(short_desc),
                                                                std::move(long_desc),
                                                                std::move(context)));
}

}  // namespace

// Walks models in order and returns the first chain with a matching id, so with several models
// only the earliest matching chain is found; returns nullptr when no chain matches.
Chain* first_chain(PDB& pdb, std::string_view id) {
    for (Model& model : pdb.models)
        for (Chain& chain : model.chains)
            if (chain.id == id) return &chain;
    return nullptr;
}

// Only stores records during the read; nothing is checked against the structure until
// assign_database_references and apply run at the end. Lexer items of any other kind fall through
// every branch and are ignored.
void Annotations::collect(LexItem&& item, ErrorContext context, std::size_t line_index,
                          ErrorList& errors) {
    if (auto* d = std::get_if<LexDbref>(&item)) {
        Reference& r = references_.emplace_back();
        r.chain = std::move(d->chain);
        // A DBREF carries both the PDB and database sides, so it is complete at once, unlike a
        // DBREF1, which must wait for its DBREF2.
        r.complete = true;
        r.reference.database_name = utf8_lossy(d->database_name);
        r.reference.database_accession = utf8_lossy(d->database_accession);
        r.reference.database_id_code = utf8_lossy(d->database_id_code);
        r.reference.pdb_position = {d->seq_begin, code_text(d->begin_insertion), d->seq_end,
                                    code_text(d->end_insertion)};
        r.reference.database_position = {d->db_seq_begin, code_text(d->db_begin_insertion),
                                         d->db_seq_end, code_text(d->db_end_insertion)};
    } else if (auto* d1 = std::get_if<LexDbref1>(&item)) {
        // complete is not set here, so this entry counts as an open DBREF1 until collect_dbref2
        // fills in the accession and database positions.
        Reference& r = references_.emplace_back();
        r.chain = std::move(d1->chain);
        r.reference.database_name = utf8_lossy(d1->database_name);
        r.reference.database_id_code = utf8_lossy(d1->database_id_code);
        r.reference.pdb_position = {d1->seq_begin, code_text(d1->begin_insertion), d1->seq_end,
                                    code_text(d1->end_insertion)};
    } else if (auto* d2 = std::get_if<LexDbref2>(&item)) {
        collect_dbref2(*d2, context, errors);
    } else if (auto* a = std::get_if<LexSeqadv>(&item)) {
        collect_seqadv(*a, context, errors);
    } else if (auto* s = std::get_if<LexSeqres>(&item)) {
        // The chain character is cast to unsigned char so that byte values above 127 cannot give a
        // negative index; a negative slot means the chain has no SEQRES entry yet. seqres_
        // therefore keeps chains in first-seen order: chains B then A give B slot 0 and A slot 1.
        std::int32_t& slot = seqres_slot_[static_cast<unsigned char>(s->chain)];
        if (slot < 0) {
            slot = static_cast<std::int32_t>(seqres_.size());
            seqres_.emplace_back().id = s->chain;
        }
        // context.text is moved into the record, so context must not be used after this line.
        seqres_[static_cast<std::size_t>(slot)].records.push_back(SeqresRecord{
            s->serial_number, s->residue_count, std::move(s->names), std::move(context.text),
            line_index});
    } else if (auto* m = std::get_if<LexModres>(&item)) {
        // MODRES and SSBOND keep their context and line index so that errors found at the end of
        // the read can still point at the original record.
        modres_.push_back({std::move(*m), std::move(context), line_index});
    } else if (auto* b = std::get_if<LexSSBond>(&item)) {
        ssbond_.push_back({std::move(*b), std::move(context), line_index});
    }
}

void Annotations::collect_dbref2(LexDbref2& item, ErrorContext& context, ErrorList& errors) {
    // The DBREF1 still waiting for its partner comes first: a chimeric chain carries one
    // DBREF1/DBREF2 pair per segment, and each DBREF2 belongs to the pair it closes.
    Reference* target = nullptr;
    for (Reference& r : references_)
        if (r.chain == item.chain && !r.complete) {
            target = &r;
            break;
        }
    // If every reference of the chain is already complete, the DBREF2 falls back to the chain's
    // first reference. For example, a DBREF followed by a DBREF2 for the same chain has its
    // accession and database range replaced.
    if (!target)
        for (Reference& r : references_)
            if (r.chain == item.chain) {
                target = &r;
                break;
            }
    if (!target) {
        add(errors, ErrorLevel::BreakingError, "Solitary DBREF2",
            "Could not find the DBREF1 record fitting to this DBREF2 with chain id '" +
                utf8_lossy(item.chain) + "'",
            std::move(context));
        return;
    }
    target->reference.database_accession = utf8_lossy(item.database_accession);
    // DBREF2 carries no insertion codes, so both are cleared.
    target->reference.database_position = {item.db_seq_begin, std::nullopt, item.db_seq_end,
                                           std::nullopt};
    target->complete = true;
}

// Attaches the difference to the first reference with the same chain, in collection order. Only
// references collected before this SEQADV can match, and all SEQADVs of a chimeric chain land on
// its first segment. If there is no match, a StrictWarning is raised.
void Annotations::collect_seqadv(LexSeqadv& item, ErrorContext& context, ErrorList& errors) {
    for (Reference& r : references_)
        if (r.chain == item.chain) {
            SequenceDifference d;
            d.residue_name = utf8_lossy(item.residue_name);
            d.sequence_number = item.sequence_number;
            d.insertion_code = code_text(item.insertion_code);
            // An absent database residue is kept as absent; assign_database_references later lists
            // such positions as untracked.
            if (item.database_residue)
                d.database_residue = std::make_pair(utf8_lossy(item.database_residue->first),
                                                    item.database_residue->second);
            d.comment = utf8_lossy(item.comment);
            r.reference.differences.push_back(std::move(d));
            return;
        }
    add(errors, ErrorLevel::StrictWarning, "Sequence Difference Database not found",
        "For this sequence difference (chain: " + utf8_lossy(item.chain) +
            ") the corresponding database definition (DBREF) was not found, make sure the DBREF "
            "is located before the SEQADV",
        std::move(context));
}

// Incomplete references are reported without context and dropped. Complete ones whose chain does
// not exist are discarded silently. The list is cleared afterwards, so a second call does nothing.
void Annotations::assign_database_references(PDB& pdb, ErrorList& errors) {
    for (Reference& r : references_) {
        if (!r.complete) {
            add(errors, ErrorLevel::StrictWarning, "Solitary DBREF1 definition",
                "The complementary DBREF2 was not found for this DBREF1 definition. For chain "
                "id '" + utf8_lossy(r.chain) + "'. For database '" + r.reference.database_name +
                    "' with ID code '" + r.reference.database_id_code + "'.",
                ErrorContext::none());
            continue;
        }
        Chain* chain = first_chain(pdb, r.chain);
        if (!chain) continue;
        // The SEQRES numbering spans every reference of the chain, not just the last one.
        if (r.chain.size() == 1) {
            const std::int32_t slot = seqres_slot_[static_cast<unsigned char>(r.chain[0])];
            if (slot >= 0) {
                SeqresChain& s = seqres_[static_cast<std::size_t>(slot)];
                const SequencePosition& p = r.reference.pdb_position;
                // On the first reference the range is taken as is; after that it only grows. For
                // example, segments 1–50 and 60–120 give start 1 and end 120.
                s.start = s.referenced ? std::min(s.start, p.start) : p.start;
                s.end = s.referenced ? std::max(s.end, p.end) : p.end;
                s.referenced = true;
                for (const SequenceDifference& d : r.reference.differences)
                    if (!d.database_residue) s.untracked.push_back(d.sequence_number);
            }
        }
        // A later reference for the same chain replaces this one, so the chain ends up holding the
        // last complete reference, while the SEQRES range covers all of them.
        chain->database_reference = std::move(r.reference);
    }
    references_.clear();
}

// Runs the SEQRES check, then MODRES, then SSBOND. The last two empty their collected lists when
// they finish.
void Annotations::apply(PDB& pdb, const ErrorContext& file_context, ErrorList& errors) {
    validate_seqres(pdb, file_context, errors);
    apply_modres(pdb, errors);
    apply_ssbond(pdb, errors);
}

namespace {

// Equal when both codes are absent. If only one side has a code, they differ. If normalise_label
// rejects the record's code, nothing matches.
bool same_insertion(const std::optional<std::string>& code, const std::optional<char>& c) {
    if (!c) return !code;
    if (!code) return false;
    // Residues hold normalised codes, so the record's code is compared the same way.
    std::optional<std::string> n = normalise_label(std::string_view(&*c, 1));
    return n && *n == *code;
}

// Records which lookup stage failed, so that MODRES can report whether the chain, the residue or
// the conformer was missing.
enum class Miss { None, Chain, Residue, Conformer };

struct Target {
    Conformer* conformer = nullptr;
    Miss miss = Miss::None;
};

// The first residue matching serial and insertion code decides the result. If none of its
// conformers has the name, Conformer is returned without checking any later residue that has the
// same key.
Target find_conformer(PDB& pdb, char chain_id, std::int64_t serial,
                      const std::optional<char>& insertion, std::string_view name) {
    Chain* chain = first_chain(pdb, std::string_view(&chain_id, 1));
    if (!chain) return {nullptr, Miss::Chain};
    for (Residue& r : chain->residues) {
        if (r.serial_number != serial || !same_insertion(r.insertion_code, insertion)) continue;
        for (Conformer& c : r.conformers)
            if (c.name == name) return {&c, Miss::None};
        return {nullptr, Miss::Conformer};
    }
    return {nullptr, Miss::Residue};
}

// Produces text such as ("NAME", Some("A")) or ("NAME", None) for error messages.
std::string conformer_label(const Conformer& c) {
    std::string s = "(\"" + c.name + "\", ";
    s += c.alternative_location ? "Some(\"" + *c.alternative_location + "\")" : "None";
    return s + ")";
}

}  // namespace

// Each record either sets the modification on its conformer or adds exactly one InvalidatingError
// and is skipped.
void Annotations::apply_modres(PDB& pdb, ErrorList& errors) {
    static constexpr const char* kMissing = "Modified residue could not be found";
    for (Collected<LexModres>& m : modres_) {
        const LexModres& it = m.item;
        Target t = find_conformer(pdb, it.chain, it.sequence_number, it.insertion_code,
                                  it.residue_name);
        switch (t.miss) {
            case Miss::Chain:
                add(errors, ErrorLevel::InvalidatingError, kMissing,
                    "The chain presented in this MODRES record could not be found in the PDB "
                    "file.",
                    m.context);
                continue;
            case Miss::Residue:
                add(errors, ErrorLevel::InvalidatingError, kMissing,
                    "The residue presented in this MODRES record could not be found in the "
                    "specified chain in the PDB file.",
                    m.context);
                continue;
            case Miss::Conformer:
                add(errors, ErrorLevel::InvalidatingError, kMissing,
                    "The residue presented in this MODRES record could not be found in the "
                    "specified residue in the PDB file.",
                    m.context);
                continue;
            case Miss::None: break;
        }
        // The standard name is checked before the comment, so a record that is bad in both places
        // reports only the standard name.
        if (!is_printable_ascii(it.standard_residue_name)) {
            add(errors, ErrorLevel::InvalidatingError, "Invalid characters",
                "New modification has invalid characters for standard conformer name, "
                "conformer: " + conformer_label(*t.conformer) + ", standard name \"" +
                    utf8_lossy(it.standard_residue_name) + "\"",
                m.context);
            continue;
        }
        if (!is_printable_ascii(it.comment)) {
            add(errors, ErrorLevel::InvalidatingError, "Invalid characters",
                "New modification has invalid characters in the comment, conformer: " +
                    conformer_label(*t.conformer) + ", comment \"" + utf8_lossy(it.comment) +
                    "\"",
                m.context);
            continue;
        }
        // A later MODRES for the same conformer overwrites this pair.
        t.conformer->modification = std::make_pair(it.standard_residue_name, it.comment);
    }
    modres_.clear();
}

void Annotations::apply_ssbond(PDB& pdb, ErrorList& errors) {
    // Resolves a partner to the first atom named SG in its matched conformer, or nullptr if either
    // the conformer or that atom is missing.
    auto sulfur = [&pdb](const SSBondPartner& p) -> const Atom* {
        Target t = find_conformer(pdb, p.chain, p.sequence_number, p.insertion_code,
                                  p.residue_name);
        if (!t.conformer) return nullptr;
        for (const Atom& a : t.conformer->atoms)
            if (a.name == "SG") return &a;
        return nullptr;
    };
    for (Collected<LexSSBond>& b : ssbond_) {
        const Atom* first = sulfur(b.item.first);
        // The second partner is not looked up when the first one fails, and a single error covers
        // both cases.
        const Atom* second = first ? sulfur(b.item.second) : nullptr;
        if (!first || !second) {
            add(errors, ErrorLevel::InvalidatingError, "Could not find a bond partner",
                "One of the atoms could not be found while parsing a disulfide bond.",
                b.context);
            continue;
        }
        // The bond refers to atoms by their counter values rather than by pointers.
        pdb.bonds.push_back(BondRecord{first->counter, second->counter, Bond::Disulfide});
    }
    ssbond_.clear();
}

}  // namespace brelix::pdb
