// Error records with source context, the rule that merges equal records, and the
// renderer that turns a record into the multi-line text users see.
#pragma once

#include <cstdint>
#include <iosfwd>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace diagnostics {

enum class ErrorLevel : std::uint8_t {
    BreakingError = 0,
    InvalidatingError = 1,
    StrictWarning = 2,
    LooseWarning = 3,
    GeneralWarning = 4,
};

std::string_view level_name(ErrorLevel level);

struct ContextHighlight {
    std::optional<std::string> comment;
    std::uint64_t line = 0;    // index of the shown line, 0-based
    std::uint64_t start = 0;   // in characters from the start of that line
    std::uint64_t length = 0;  // in characters
    bool operator==(const ContextHighlight&) const = default;
};

struct ErrorContext {
    std::optional<std::pair<std::uint64_t, std::uint64_t>> position;
    std::vector<ContextHighlight> highlights;
    std::string text;  // the shown source lines separated by "\n"
    std::optional<std::string> source_name;
    std::uint32_t first_line_number = 0;  // 1-based; 0 = shown without numbers
    std::uint32_t column_offset = 0;

    bool empty() const {
        return text.empty() && !source_name && first_line_number == 0 && !position;
    }
    // A context that shows nothing (renders as no lines at all).
    static ErrorContext none() { return {}; }
    // A context that names a source (a file) and nothing else.
    static ErrorContext source(std::string name) {
        ErrorContext c;
        c.source_name = std::move(name);
        return c;
    }
    // One line of a source: the line's text, its 1-based number, one highlight.
    static ErrorContext line(std::string text, std::uint32_t line_number, std::uint64_t start,
                             std::uint64_t length, std::optional<std::string> source_name = {});
    bool operator==(const ErrorContext&) const = default;
};

struct StructureError {
    ErrorLevel level = ErrorLevel::BreakingError;
    std::string short_description;
    std::string long_description;
    std::vector<ErrorContext> contexts;
    std::vector<std::string> suggestions;
    std::string version;
    std::vector<StructureError> underlying_errors;

    bool operator==(const StructureError&) const = default;
};

// A list of error records that also finds, in constant time, the record a new error merges
// into. Records added with plain vector operations are indexed on the next merge.
class ErrorList : public std::vector<StructureError> {
public:
    using std::vector<StructureError>::vector;
    ErrorList() = default;
    ErrorList(std::vector<StructureError> v) : std::vector<StructureError>(std::move(v)) {}

private:
    friend void add_or_merge_error(ErrorList& list, StructureError error);
    std::unordered_multimap<std::uint64_t, std::size_t> index_;
    std::size_t indexed_ = 0;
};

StructureError structure_error_new(ErrorLevel level, std::string short_description,
                                   std::string long_description, ErrorContext context);

// A context for the rest of the line at byte offset `pos` of `source` (0-based line
// `line`): the text up to the line end without its terminator, number line + 1, one
// highlight over characters 0..3. At the end of the input the text is empty.
ErrorContext context_line_at(std::string_view source, std::size_t pos, std::size_t line);
// A context from byte offset `pos` at (line, column) to a later (end_line, end_column):
// on one line the span itself, highlighted whole; over several lines the text through the
// end of the line before end_line, without highlight. Columns count characters.
ErrorContext context_span(std::string_view source, std::size_t pos, std::size_t line,
                          std::size_t column, std::size_t end_line, std::size_t end_column);

// Merges into the first equal record (level, causes, texts, suggestions, version), else
// appends. Linear in the number of additions, however many distinct records there are.
void add_or_merge_error(ErrorList& list, StructureError error);

// At most this many source rows are shown per record; the rest is summed up in one line
// "… and N more" (N lines of source not shown). The record itself keeps every context.
inline constexpr std::size_t kMaxShownRows = 20;

std::string structure_error_to_string(const StructureError& error);
// Writes the rendering to `sink`; false when the sink failed.
bool fmt_structure_error(const StructureError& error, std::ostream& sink);
// Renders every error and joins the texts with "; ".
std::string render_errors(const ErrorList& errors);

}  // namespace diagnostics
