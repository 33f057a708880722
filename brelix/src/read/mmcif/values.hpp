// Conversions of lexed mmCIF values into numbers and texts, with the error records that
// both the item walk and the atom site loop report.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "brelix/mmcif.hpp"
#include "diagnostics/error.hpp"

namespace brelix::mmcif {

// What an error points at: a single item (by name) or a row of the atom site loop.
struct Where {
    std::string_view item;  // empty for a row
    std::size_t row = 0;

    diagnostics::ErrorContext context() const;
};

inline diagnostics::ErrorContext item_context(std::string_view name) {
    diagnostics::ErrorContext c;
    c.text = std::string(name);
    return c;
}

enum class Got : std::uint8_t { None, Ok, Error };

// None for "." and "?"; Error fills `err` (InvalidatingError with the context of `where`;
// the long description names `column`, or is empty without one).
Got as_number(const Value& v, double& out, diagnostics::StructureError& err, const Where& where,
              std::string_view column = {});
Got as_integer(const Value& v, std::int64_t& out, diagnostics::StructureError& err,
               const Where& where, std::string_view column = {});
Got as_unsigned(const Value& v, std::uint64_t& out, diagnostics::StructureError& err,
                const Where& where, std::string_view column = {});

// The text of a value, nothing for "." and "?". Numbers are written, shortest and without
// exponent, into `scratch` unless the token already is that text.
std::optional<std::string_view> as_text(const Value& v, std::string& scratch);

}  // namespace brelix::mmcif
