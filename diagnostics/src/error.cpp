/*
 * Builds error records, names their levels and keeps ErrorList merging in step with its hash
 * index. add_or_merge_error first hashes any records the index has not yet seen. It then looks up
 * the new record's hash and confirms each candidate with a full field comparison. Finally it
 * either moves the contexts onto the match or appends the record. The hash and the comparison must
 * cover the same fields, so that equal records always land under one key.
 */
#include "diagnostics/error.hpp"
#include <functional>

namespace diagnostics {

std::string_view level_name(ErrorLevel level) {
    switch (level) {
        case ErrorLevel::BreakingError: return "BreakingError";
        case ErrorLevel::InvalidatingError: return "InvalidatingError";
        case ErrorLevel::StrictWarning: return "StrictWarning";
        case ErrorLevel::LooseWarning: return "LooseWarning";
        case ErrorLevel::GeneralWarning: return "GeneralWarning";
    }
    // Reached only for a value outside the five enumerators, such as one cast from a stray byte.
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
    // The context is kept even when empty; the renderer skips empty contexts.
    e.contexts.push_back(std::move(context));
    return e;
}

namespace {

std::uint64_t mix(std::uint64_t h, std::uint64_t v) {
    return (h ^ v) * 0x100000001b3ULL + (h >> 29);
}

std::uint64_t merge_key_hash(const StructureError& e) {
    const std::hash<std::string_view> hs;
    std::uint64_t h = mix(0xcbf29ce484222325ULL, static_cast<std::uint64_t>(e.level));
    h = mix(h, hs(e.short_description));
    h = mix(h, hs(e.long_description));
    // Mixing the count keeps list boundaries apart, so suggestions {"a","b"} and {"ab"} fold
    // differently.
    h = mix(h, e.suggestions.size());
    for (const std::string& s : e.suggestions) h = mix(h, hs(s));
    h = mix(h, hs(e.version));
    h = mix(h, e.underlying_errors.size());
    // Nested records hash recursively, matching the recursive == in same_merge_key.
    for (const StructureError& u : e.underlying_errors) h = mix(h, merge_key_hash(u));
    return h;
}

// Contexts are left out, so records that differ only in where they occurred merge.
bool same_merge_key(const StructureError& a, const StructureError& b) {
    return a.level == b.level && a.short_description == b.short_description &&
           a.long_description == b.long_description && a.suggestions == b.suggestions &&
           a.version == b.version && a.underlying_errors == b.underlying_errors;
}

}  // namespace

void add_or_merge_error(ErrorList& list, StructureError error) {
    // A list shortened behind the index's back is indexed afresh.
    if (list.indexed_ > list.size()) {
        list.index_.clear();
        list.indexed_ = 0;
    }
    // Hashes records appended since the last merge; with indexed_ 2 and size 4, records 2 and 3
    // are added.
    for (; list.indexed_ < list.size(); ++list.indexed_)
        list.index_.emplace(merge_key_hash(list[list.indexed_]), list.indexed_);

    const std::uint64_t h = merge_key_hash(error);
    // The first equal record in list order receives the contexts, whatever the hash order.
    std::size_t target = list.size();
    auto [it, end] = list.index_.equal_range(h);
    for (; it != end; ++it)
        if (it->second < target && same_merge_key(list[it->second], error)) target = it->second;
    if (target < list.size()) {
        StructureError& e = list[target];
        // The new record's other fields equal the target's, so only its contexts are kept, in
        // order.
        for (ErrorContext& c : error.contexts) e.contexts.push_back(std::move(c));
        return;
    }
    list.push_back(std::move(error));
    // indexed_ equals the old size here, so the post-increment stores the new position and leaves
    // indexed_ equal to size().
    list.index_.emplace(h, list.indexed_++);
}

std::string render_errors(const ErrorList& errors) {
    std::string out;
    for (std::size_t i = 0; i < errors.size(); ++i) {
        // The separator goes only between records; an empty list renders as an empty string.
        if (i) out += "; ";
        out += structure_error_to_string(errors[i]);
    }
    return out;
}

}  // namespace diagnostics
