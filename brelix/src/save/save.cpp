// Saving: validation, the PDB column limits, and an atomic replace of the target file.
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unordered_set>

#include "brelix/read.hpp"
#include "brelix/replace_file.hpp"
#include "brelix/save.hpp"

namespace brelix {

using diagnostics::ErrorContext;
using diagnostics::ErrorLevel;
using diagnostics::ErrorList;
using diagnostics::structure_error_new;

// ---------------------------------------------------------------------------------------
// Sink

OutSink::OutSink(int fd, std::size_t buffer, bool owns_fd)
    : fd_(fd), buf_(new char[buffer]), cap_(buffer), owns_fd_(owns_fd) {}
// Only an owned descriptor is flushed and closed here; a sink that does not own its descriptor
// drops any bytes still in the buffer, so its user must flush before it goes, as save_with does by
// ending its writer with sink.flush().
OutSink::~OutSink() {
    if (fd_ >= 0 && owns_fd_) close();
    delete[] buf_;
}

// Writes until every buffered byte has gone, since write may take only part. For example, with 100
// bytes buffered and a first write of 60, the next call sends the remaining 40 from offset 60.
// EINTR is retried; any other error sets failed_, and later flushes then write nothing. len_ is
// reset either way, so bytes that failed are discarded and the buffer can be reused.
void OutSink::flush_buffer() {
    std::size_t off = 0;
    while (off < len_ && !failed_) {
        ssize_t n = ::write(fd_, buf_ + off, len_ - off);
        if (n < 0) {
            if (errno == EINTR) continue;
            failed_ = true;
            break;
        }
        off += static_cast<std::size_t>(n);
    }
    len_ = 0;
}

// Copies the text into the buffer in pieces, flushing only when it is full. With cap_ 65536, len_
// 65000 and 1000 bytes to add: 536 bytes fill the buffer, it is flushed, and the other 464 stay
// buffered until a later flush or close.
void OutSink::spill(std::string_view s) {
    while (!s.empty()) {
        if (len_ == cap_) flush_buffer();
        std::size_t n = std::min(cap_ - len_, s.size());
        std::memcpy(buf_ + len_, s.data(), n);
        len_ += n;
        s.remove_prefix(n);
    }
}

// Can be called again: after the first call fd_ is -1 and only the failure state is reported. A
// sink that does not own its descriptor is still flushed but leaves the descriptor open.
bool OutSink::close() {
    if (fd_ < 0) return !failed_;
    flush_buffer();
    if (owns_fd_ && ::close(fd_) != 0) failed_ = true;
    fd_ = -1;
    return !failed_;
}

// ---------------------------------------------------------------------------------------
// Column limits

namespace {

// Escapes quotes and backslashes with a backslash, so a"b becomes "a\"b".
std::string quoted(std::string_view s) {
    std::string out = "\"";
    for (char c : s) {
        if (c == '"' || c == '\\') out += '\\';
        out += c;
    }
    return out + "\"";
}

// Forms the tuple text used in messages, such as (12, Some("A")) or (12, None). The first part is
// used as given, so the conformer messages quote the name before passing it in.
std::string pair_text(std::string first, const std::optional<std::string>& second) {
    return "(" + first + ", " + (second ? "Some(" + quoted(*second) + ")" : std::string("None")) + ")";
}

// Findings for values the reader would take back changed block the save; serial numbers past
// their columns that the reader wraps back do not.
void limit(ErrorList& out, bool blocking, const char* short_text, std::string long_text) {
    // Blocking findings become StrictWarning, which blocks() treats as refusing the save; the
    // others become LooseWarning, which lets the save go ahead.
    add_or_merge_error(out, structure_error_new(blocking ? ErrorLevel::StrictWarning
                                                         : ErrorLevel::LooseWarning,
                                                short_text, std::move(long_text),
                                                ErrorContext::none()));
}

}  // namespace

// previous and offset carry over across every model and chain, because the reader's count runs
// through the whole file. Only residues with atoms move them, since only those are written with a
// residue number.
ErrorList check_pdb_limits(const std::vector<Model>& models) {
    ErrorList out;
    // The reader's residue numbering runs across the whole file: after a 9999 it takes a 0 for
    // 10000 and adds 10000 to every number after it.
    std::int64_t previous = 0, offset = 0;
    for (const Model& m : models) {
        if (m.serial_number > 9999)
            limit(out, false, "Model serial number too high",
                  "Model " + std::to_string(m.serial_number) +
                      " has a serial number which is too high, max 9999.");
        for (const Chain& c : m.chains) {
            if (c.id.size() > 1)
                limit(out, true, "Chain id too long",
                      "Chain " + c.id + " has a name which is too long, max 1 character.");
            for (const Residue& r : c.residues) {
                const std::string rpair = pair_text(std::to_string(r.serial_number), r.insertion_code);
                // The number the four columns give back, as the helper computes it; it is used to
                // follow what the reader will reconstruct.
                const std::int64_t digits = pdb_number_read_back(r.serial_number, 4);
                // written is true when any conformer has an atom, and modified when any conformer
                // carries a modification.
                bool written = false, modified = false;
                for (const Conformer& conf : r.conformers) {
                    written = written || !conf.atoms.empty();
                    modified = modified || conf.modification;
                }
                // A residue with no atoms keeps its own number as the value read back, so it can
                // never be reported as misread.
                std::int64_t read = r.serial_number;
                if (written) {
                    if (previous == 9999 && digits == 0) offset += 10000;
                    previous = digits;
                    read = digits + offset;
                }
                // MODRES names the residue by its four columns alone.
                const bool kept =
                    read == r.serial_number && (!modified || &m != &models.front() ||
                                                digits == r.serial_number);
                // A number above 9999 only blocks when the reader would not take it back
                // unchanged. For example, 9999 then 10000: if the digits of 10000 come back as 0,
                // offset becomes 10000, read is 10000, kept is true and the finding is only a
                // loose warning. A modified residue in the first model must also fit the four
                // columns as they stand.
                if (r.serial_number > 9999)
                    limit(out, !kept, "Residue serial number too high",
                          "Residue " + rpair + " has a serial number which is too high, max is 9999.");
                if (r.serial_number < -999)
                    limit(out, true, "Residue serial number too low",
                          "Residue " + rpair + " has a serial number which is too low, min is -999.");
                // Misreads are reported here only for in-range numbers, since numbers out of range
                // were already reported above. For example, 9999 followed by residue 0 with atoms:
                // if the digits of 0 are 0, offset grows to 10000 and read becomes 10000, not 0.
                if (!kept && r.serial_number >= -999 && r.serial_number <= 9999)
                    limit(out, true, "Residue serial number misread",
                          "Residue " + rpair + " would be read back as " + std::to_string(read) +
                              ": after a residue 9999 the reader takes a 0 for 10000 and counts "
                              "on from there.");
                if (r.insertion_code && r.insertion_code->size() > 1)
                    limit(out, true, "Residue insertion code too long",
                          "Residue " + rpair + " has an insertion code which is too long, max 1 char.");
                for (const Conformer& conf : r.conformers) {
                    const std::string cpair = pair_text(quoted(conf.name), conf.alternative_location);
                    if (conf.name.size() > 3)
                        limit(out, true, "Conformer name too long",
                              "Conformer " + cpair + " has a name which is too long, max 3 chars.");
                    if (conf.alternative_location && conf.alternative_location->size() > 1)
                        limit(out, true, "Conformer alternative location too long",
                              "Conformer " + cpair +
                                  " has an alternative location which is too long, max 1 char.");
                    if (conf.modification && conf.modification->first.size() > 3)
                        limit(out, true, "Residue modification name too long",
                              "Residue " + std::to_string(r.serial_number) +
                                  " has a modification name which is too long, max 3 chars.");
                    // A long modification comment only gives a loose warning, so it does not stop
                    // the save.
                    if (conf.modification && conf.modification->second.size() > 41)
                        limit(out, false, "Residue modification comment too long",
                              "Residue " + std::to_string(r.serial_number) +
                                  " has a modification comment which is too long, max 41 chars.");
                    for (const Atom& a : conf.atoms) {
                        const std::string serial = std::to_string(a.serial_number);
                        if (a.name.size() > 4)
                            limit(out, true, "Atom name too long",
                                  "Atom " + serial + " has a name which is too long, max 4 chars.");
                        // Atom serial numbers past the columns are a loose warning, as the reader
                        // wraps them back.
                        if (a.serial_number > 99999)
                            limit(out, false, "Atom serial number too high",
                                  "Atom " + serial +
                                      " has a serial number which is too high, max is 99999.");
                        if (a.charge < -9 || a.charge > 9)
                            limit(out, true, "Atom charge out of bounds",
                                  "Atom " + serial +
                                      " has a charge which is out of bounds, max is 9 min is -9.");
                        // The occupancy and b-factor bounds below are the widest values the fixed
                        // columns can print.
                        if (a.occupancy > 999.99)
                            limit(out, true, "Atom occupancy out of bounds",
                                  "Atom " + serial +
                                      " has a occupancy which is out of bounds, max is 999.99.");
                        if (a.occupancy < -99.99)
                            limit(out, true, "Atom occupancy out of bounds",
                                  "Atom " + serial +
                                      " has a occupancy which is out of bounds, min is -99.99.");
                        if (a.b_factor > 999.99)
                            limit(out, true, "Atom b factor out of bounds",
                                  "Atom " + serial +
                                      " has a b factor which is out of bounds, max is 999.99.");
                        if (a.b_factor < -99.99)
                            limit(out, true, "Atom b factor out of bounds",
                                  "Atom " + serial +
                                      " has a b factor which is out of bounds, min is -99.99.");
                        // The three coordinates are checked in one loop, with the tables giving
                        // each axis its own short text and wording.
                        const double pos[3] = {a.x, a.y, a.z};
                        static constexpr const char* kShort[3] = {"Atom x position out of bounds",
                                                                  "Atom y position out of bounds",
                                                                  "Atom z position out of bounds"};
                        static constexpr const char* kAxis[3] = {"an x", "a y", "a z"};
                        for (int k = 0; k < 3; ++k)
                            if (pos[k] > 9999.999 || pos[k] < -999.999)
                                limit(out, true, kShort[k],
                                      "Atom " + serial + " has " + kAxis[k] +
                                          " which is out of bounds, max is 9999.999 min is "
                                          "-999.999.");
                    }
                }
            }
        }
    }
    return out;
}

namespace {

// Whether (serial, insertion code) rises strictly along the list, no code before any code.
bool strictly_rising(const std::vector<Residue>& residues) {
    // Numbers must not fall, and an equal number must bring an insertion code greater than the
    // previous one, with no code counting as lowest. For example, (5, None), (5, "A"), (6, None)
    // is rising; (5, "A") followed by (5, None) is not, and neither is any exact repeat. An empty
    // or one-residue list counts as rising.
    for (std::size_t k = 1; k < residues.size(); ++k) {
        const Residue& a = residues[k - 1];
        const Residue& b = residues[k];
        if (a.serial_number != b.serial_number) {
            if (a.serial_number > b.serial_number) return false;
            continue;
        }
        if (!b.insertion_code || (a.insertion_code && *a.insertion_code >= *b.insertion_code))
            return false;
    }
    return true;
}

}  // namespace

// Repeated model serials are only refused when distinct_models is set, as the mmCIF save does. The
// chain id set is cleared for each model and the residue key set for each chain, so repeats are
// only found within those scopes. Each later occurrence of a repeat is passed on as a finding of
// its own.
ErrorList check_layout(const std::vector<Model>& models, bool distinct_models) {
    ErrorList out;
    auto refuse = [&](const char* short_text, std::string long_text) {
        add_or_merge_error(out, structure_error_new(ErrorLevel::StrictWarning, short_text,
                                                    std::move(long_text), ErrorContext::none()));
    };
    std::unordered_set<std::int64_t> model_serials;
    // Holds views of the ids stored in models, which stay valid for the whole call.
    std::unordered_set<std::string_view> chain_ids;
    std::unordered_set<std::string> residue_keys;
    for (const Model& m : models) {
        if (distinct_models && !model_serials.insert(m.serial_number).second)
            refuse("Model serial number repeated",
                   "Model " + std::to_string(m.serial_number) +
                       " appears more than once; an mmCIF file keeps one model per serial "
                       "number.");
        chain_ids.clear();
        for (const Chain& c : m.chains) {
            if (!chain_ids.insert(c.id).second)
                refuse("Chain id repeated", "Chain " + c.id + " appears more than once in model " +
                                                std::to_string(m.serial_number) +
                                                "; the file would join them.");
            // Residues in rising order cannot repeat; only other chains need the set.
            if (strictly_rising(c.residues)) continue;
            // Reached only when a chain is not strictly rising, so chains in order skip building
            // the keys.
            residue_keys.clear();
            for (const Residue& r : c.residues) {
                // Insertion codes are printable, so a control character separates the parts.
                std::string key = std::to_string(r.serial_number);
                // Without a separator, serial 1 with code "2" and serial 12 with no code would
                // both give "12".
                if (r.insertion_code) key += '\x01' + *r.insertion_code;
                if (!residue_keys.insert(key).second)
                    refuse("Residue repeated",
                           "Residue " + pair_text(std::to_string(r.serial_number), r.insertion_code) +
                               " appears more than once in chain " + c.id + " of model " +
                               std::to_string(m.serial_number) + "; the file would join them.");
            }
        }
    }
    return out;
}

// ---------------------------------------------------------------------------------------
// Entry points

namespace {

// Breaking, invalidating and strict findings refuse the save; any other level lets it go ahead.
bool blocks(const ErrorList& findings) {
    for (const auto& e : findings)
        if (e.level == ErrorLevel::BreakingError || e.level == ErrorLevel::InvalidatingError ||
            e.level == ErrorLevel::StrictWarning)
            return true;
    return false;
}

// For ELOOP the short text is the system's own message; for any other error it is a fixed text.
// The context is the path as the caller gave it, not the target the links lead to.
void could_not_open(ErrorList& findings, const std::string& path, int error) {
    // A link loop is no matter of permissions: name it as the system does.
    findings.push_back(structure_error_new(
        ErrorLevel::BreakingError, error == ELOOP ? std::string(std::strerror(ELOOP)) : "Could not open file",
        "Could not open the file for writing, make sure you have permission for this file and no "
        "other program is currently using it.",
        ErrorContext::source(path)));
}

// When the findings already block, the target is never touched. The writer fills a sink that does
// not own the descriptor, because replace_file closes it; the lambda's return value tells
// replace_file whether writing succeeded.
template <class Writer>
ErrorList save_with(const std::string& given, ErrorList findings, Writer&& write) {
    if (blocks(findings)) return findings;
    const ReplaceOutcome outcome = replace_file(given, [&](int fd) {
        OutSink sink(fd, 1 << 16, false);
        write(sink);
        return sink.flush();
    });
    // CannotOpen comes before any data is written, for example when an existing target cannot be
    // opened for writing.
    if (outcome.status == ReplaceOutcome::CannotOpen) {
        could_not_open(findings, given, outcome.error);
        return findings;
    }
    if (outcome.status == ReplaceOutcome::WriteFailed) {
        findings.push_back(structure_error_new(
            ErrorLevel::BreakingError, "Could not write file",
            "Could not write the file, make sure there is enough space and you have permission "
            "for its directory.",
            ErrorContext::source(given)));
        return findings;
    }
    // After a successful save the list comes back empty, so findings that did not block are not
    // returned.
    return {};
}

}  // namespace

// Model serial numbers may repeat in this format, so the layout check leaves them out; column
// limits apply only here.
ErrorList save_pdb(const PDB& pdb, const std::string& path) {
    ErrorList findings = validate(pdb.models);
    for (auto& e : check_pdb_limits(pdb.models)) findings.push_back(std::move(e));
    for (auto& e : check_layout(pdb.models, false)) findings.push_back(std::move(e));
    return save_with(path, std::move(findings), [&](OutSink& s) { write_pdb(pdb, s); });
}

namespace {

// The mmCIF checks add no column limits, but they do require distinct model serials.
ErrorList mmcif_findings(const PDB& pdb) {
    ErrorList findings = validate(pdb.models);
    for (auto& e : check_layout(pdb.models, true)) findings.push_back(std::move(e));
    return findings;
}

}  // namespace

ErrorList save_mmcif(const PDB& pdb, const std::string& path) {
    return save_with(path, mmcif_findings(pdb), [&](OutSink& s) { write_mmcif(pdb, s); });
}

// True when the PDB column limits refuse the save but the mmCIF checks would not. If validation
// itself fails, the result is false, because validate runs only on the mmCIF side.
bool only_pdb_columns_refuse(const PDB& pdb) {
    return blocks(check_pdb_limits(pdb.models)) && !blocks(mmcif_findings(pdb));
}

}  // namespace brelix
