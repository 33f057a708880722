// SEQRES against the chains: record numbering and counts, the walk that compares the
// sequence with the residues, and the atom-less residues of a chain's unmodelled stretches.
#include <algorithm>
#include <string>

#include "read/pdb/annotations.hpp"

namespace brelix::pdb {

using diagnostics::ContextHighlight;
using diagnostics::ErrorContext;
using diagnostics::ErrorLevel;
using diagnostics::ErrorList;

namespace {

constexpr const char* kTotalInvalid = "SEQRES residue total invalid";
// Columns 1-19 of a SEQRES line come before the first residue name.
constexpr std::size_t kFirstName = 19;

void add(ErrorList& errors, ErrorLevel level, const char* short_desc, std::string long_desc,
         const ErrorContext& context) {
    add_or_merge_error(errors, diagnostics::structure_error_new(level, short_desc,
                                                                std::move(long_desc), context));
}

std::string_view trim_blanks(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

// Characters (not bytes) before byte `b`, for highlights in lines that hold non-ASCII text.
std::size_t char_column(std::string_view line, std::size_t b) {
    std::size_t n = 0;
    for (std::size_t i = 0; i < b && i < line.size(); ++i)
        if ((static_cast<unsigned char>(line[i]) & 0xC0) != 0x80) ++n;
    return n;
}

struct NameRef {
    std::size_t record;
    std::size_t position;  // within its record
};

struct Mismatch {
    NameRef at;
    std::string found;
};

bool holds_hetero(const Residue& r) {
    for (const Conformer& c : r.conformers)
        for (const Atom& a : c.atoms)
            if (a.hetero) return true;
    return false;
}

bool residue_order(const Residue& a, const Residue& b) {
    if (a.serial_number != b.serial_number) return a.serial_number < b.serial_number;
    if (!a.insertion_code || !b.insertion_code) return !a.insertion_code && b.insertion_code;
    return *a.insertion_code < *b.insertion_code;
}

// Two contexts: the chain's SEQRES lines through the last one with a mismatch, each
// mismatched name underlined with the residue found instead, and below them the found
// names alone in the same columns.
diagnostics::StructureError mismatch_report(const Annotations::SeqresChain& group,
                                            const std::vector<Mismatch>& mismatches,
                                            const ErrorContext& file_context) {
    std::size_t last = 0;
    for (const Mismatch& m : mismatches) last = std::max(last, m.at.record);

    ErrorContext lines;
    lines.source_name = file_context.source_name;
    bool consecutive = true;
    for (std::size_t r = 0; r <= last; ++r) {
        if (group.records[r].line_index != group.records[0].line_index + r) consecutive = false;
        if (r) lines.text += '\n';
        lines.text += group.records[r].line;
    }
    // Lines of one chain that are not adjacent in the file cannot carry one numbering.
    if (consecutive)
        lines.first_line_number = static_cast<std::uint32_t>(group.records[0].line_index + 1);

    ErrorContext found;
    std::vector<std::string> rows(last + 1, std::string("structure"));
    for (const Mismatch& m : mismatches) {
        const std::string& line = group.records[m.at.record].line;
        const std::size_t start = char_column(line, kFirstName + 4 * m.at.position);
        lines.highlights.push_back(ContextHighlight{m.found, m.at.record, start, 3});
        std::string& row = rows[m.at.record];
        if (row.size() < start) row.resize(start, ' ');
        row.replace(start, std::min(row.size() - start, m.found.size()), m.found);
    }
    for (std::size_t r = 0; r <= last; ++r) {
        if (r) found.text += '\n';
        found.text += rows[r];
    }

    diagnostics::StructureError e = diagnostics::structure_error_new(
        ErrorLevel::LooseWarning, "SEQRES inconsistent residues",
        "The residues as defined in the SEQRES records do not match with the found residues, "
        "see above for details.",
        std::move(lines));
    e.contexts.push_back(std::move(found));
    return e;
}

}  // namespace

void Annotations::validate_seqres(PDB& pdb, const ErrorContext& file_context,
                                  ErrorList& errors) {
    for (const SeqresChain& group : seqres_) {
        const std::string c(1, group.id);
        Chain* chain = first_chain(pdb, c);
        if (!chain) continue;
        const std::vector<SeqresRecord>& records = group.records;

        std::size_t total_at = records.size();
        for (std::size_t i = 0; i < records.size(); ++i)
            if (records[i].count != 0) {
                total_at = i;
                break;
            }
        const std::uint64_t total = total_at < records.size() ? records[total_at].count : 0;
        for (std::size_t i = 0; i < records.size(); ++i) {
            if (records[i].serial != i + 1)
                add(errors, ErrorLevel::StrictWarning, "SEQRES serial number invalid",
                    "The serial number for SEQRES chain \"" + c + "\" with number \"" +
                        std::to_string(records[i].serial) +
                        "\" does not follow sequentially from the previous row.",
                    file_context);
            if (i > total_at && records[i].count != total)
                add(errors, ErrorLevel::StrictWarning, kTotalInvalid,
                    "The residue total for SEQRES chain \"" + c + "\" with number \"" +
                        std::to_string(records[i].serial) +
                        "\" does not match the total on the first row for this chain.",
                    file_context);
        }

        std::vector<NameRef> names;
        for (std::size_t r = 0; r < records.size(); ++r)
            for (std::size_t k = 0; k < records[r].names.size(); ++k) names.push_back({r, k});
        const std::size_t m = names.size();
        if (m != total)
            add(errors, ErrorLevel::LooseWarning, kTotalInvalid,
                "The residue total for SEQRES chain \"" + c +
                    "\" does not match the total residues found in the seqres records.",
                file_context);

        std::int64_t base = 0;
        bool span_agrees = false;
        // The chain that received the references is the one found above.
        const bool referenced = group.referenced;
        if (referenced) {
            std::size_t before = 0;
            for (std::int64_t n : group.untracked)
                if (n < group.start) ++before;
            base = group.start - static_cast<std::int64_t>(before);
            const std::int64_t span = group.end - base + 1;
            span_agrees = span >= 0 && static_cast<std::uint64_t>(span) == total;
            if (!span_agrees)
                add(errors, ErrorLevel::LooseWarning, kTotalInvalid,
                    "The residue total (" + std::to_string(total) + ") for SEQRES chain \"" + c +
                        "\" does not match the total residues found in the dbref record (" +
                        std::to_string(span) + ").",
                    file_context);
        }

        // The walk reads the residues as they stood before it; residues it would add are
        // held back until the whole sequence agrees with the chain.
        const std::vector<Residue>& residues = chain->residues;
        std::vector<Residue> generated;
        std::vector<Mismatch> mismatches;
        std::size_t named_hetero = 0;  // HETATM residues the sequence names in their place
        bool out_of_step = false;
        bool stuck = false;
        std::size_t cursor = 0;
        for (std::size_t i = 0; i < m; ++i) {
            const std::string& name = records[names[i].record].names[names[i].position];
            const std::int64_t x = base + static_cast<std::int64_t>(i);
            if (cursor >= residues.size() || x < residues[cursor].serial_number) {
                // A name that fails the label rule gives no residue; the count check
                // below then reports the shortfall.
                if (std::optional<Conformer> conf = conformer_new(name, std::nullopt, std::nullopt))
                    if (std::optional<Residue> r = residue_new(x, std::nullopt, std::move(conf)))
                        generated.push_back(std::move(*r));
                continue;
            }
            const Residue& residue = residues[cursor];
            const std::string* found = common_residue_name(residue);
            if (x == residue.serial_number) {
                // Microheterogeneity is legal in archive entries: report it without failing the
                // read.
                if (!found)
                    add(errors, ErrorLevel::LooseWarning, "Multiple residues in SEQRES validation",
                        "The residue index " + std::to_string(x) + " in chain " + c +
                            " has no conformers or multiple with different names. The program "
                            "cannot validate the SEQRES record in this way.",
                        file_context);
                else if (*found != trim_blanks(name))
                    mismatches.push_back({names[i], *found});
                else if (holds_hetero(residue))
                    ++named_hetero;
                ++cursor;
                continue;
            }
            out_of_step = true;
            add(errors, ErrorLevel::LooseWarning, "Chain residue invalid",
                "The residue index " + std::to_string(residue.serial_number) + " value \"" +
                    (found ? "Some(\"" + *found + "\")" : std::string("None")) +
                    "\" for Chain \"" + c + "\" is not sequentially increasing, value expected: " +
                    std::to_string(x) + ".",
                file_context);
            if (stuck) continue;
            std::size_t j = cursor + 1;
            while (j < residues.size() && residues[j].serial_number != x) ++j;
            if (j < residues.size()) cursor = j + 1;
            else stuck = true;
        }

        if (!mismatches.empty())
            add_or_merge_error(errors, mismatch_report(group, mismatches, file_context));

        // Residues are invented only where the sequence is known to line up with the chain:
        // a reference whose range covers the sequence fixes the numbering, and every
        // compared name agreed.
        if (referenced && span_agrees && mismatches.empty() && !out_of_step &&
            !generated.empty()) {
            for (Residue& r : generated) chain->residues.push_back(std::move(r));
            std::stable_sort(chain->residues.begin(), chain->residues.end(), residue_order);
        }

        // Modified residues (MSE, GTP) and terminal caps are written as HETATM yet
        // belong to the sequence; other HETATM residues (ligands, water) do not.
        std::size_t polymer = named_hetero;
        for (const Residue& r : chain->residues)
            if (!holds_hetero(r)) ++polymer;
        if (polymer != m)
            add(errors, ErrorLevel::LooseWarning, kTotalInvalid,
                "The residue total (" + std::to_string(m) + ") for SEQRES chain \"" + c +
                    "\" does not match the total residues found in the chain (" +
                    std::to_string(polymer) + ").",
                file_context);
    }
    seqres_.clear();
}

}  // namespace brelix::pdb
