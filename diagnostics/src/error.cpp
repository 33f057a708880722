#include "diagnostics/error.hpp"

namespace diagnostics {

std::string_view level_name(ErrorLevel level) {
    switch (level) {
        case ErrorLevel::BreakingError: return "BreakingError";
        case ErrorLevel::InvalidatingError: return "InvalidatingError";
        case ErrorLevel::StrictWarning: return "StrictWarning";
        case ErrorLevel::LooseWarning: return "LooseWarning";
        case ErrorLevel::GeneralWarning: return "GeneralWarning";
    }
    return "GeneralWarning";
}

ErrorContext ErrorContext::line(std::string text, std::uint32_t line_number, std::uint64_t start,
                                std::uint64_t length, std::optional<std::string> source_name) {
    ErrorContext c;
    c.text = std::move(text);
    c.first_line_number = line_number;
    c.source_name = std::move(source_name);
    c.highlights.push_back(ContextHighlight{std::nullopt, 0, start, length});
    return c;
}

StructureError structure_error_new(ErrorLevel level, std::string short_description,
                                   std::string long_description, ErrorContext context) {
    StructureError e;
    e.level = level;
    e.short_description = std::move(short_description);
    e.long_description = std::move(long_description);
    e.contexts.push_back(std::move(context));
    return e;
}

void add_or_merge_error(ErrorList& list, StructureError error) {
    for (StructureError& e : list) {
        if (e.level == error.level && e.underlying_errors == error.underlying_errors &&
            e.short_description == error.short_description &&
            e.long_description == error.long_description && e.suggestions == error.suggestions &&
            e.version == error.version) {
            for (ErrorContext& c : error.contexts) e.contexts.push_back(std::move(c));
            return;
        }
    }
    list.push_back(std::move(error));
}

std::string render_errors(const ErrorList& errors) {
    std::string out;
    for (std::size_t i = 0; i < errors.size(); ++i) {
        if (i) out += "; ";
        out += structure_error_to_string(errors[i]);
    }
    return out;
}

}  // namespace diagnostics
