/*
 * Converts lexed values into doubles, signed and unsigned 64-bit integers, and text. "." and "?"
 * give None. Other failures give an InvalidatingError whose context is either an item name or an
 * atom site row. When the token is a plain optionally signed digit string, integers are parsed
 * from the token itself; otherwise the parsed double must be whole and in range. Text conversion
 * returns the token or a view of the caller's scratch string, so the result lives only as long as
 * that source.
 */
#include "values.hpp"

#include <charconv>
#include <cmath>

namespace brelix::mmcif {

using diagnostics::ErrorContext;
using diagnostics::ErrorLevel;
using diagnostics::StructureError;

ErrorContext Where::context() const {
    // A non-empty item name wins; the row number is used only for atom site loop errors.
    if (!item.empty()) return item_context(item);
    ErrorContext c;
    c.text = "Main atomic data loop row: " + std::to_string(row);
    return c;
}

namespace {

StructureError conversion_error(const char* short_text, const char* before, const char* after,
                                const Where& where, std::string_view column) {
    std::string long_text;
    // Without a column name the long description stays empty.
    if (!column.empty()) {
        long_text = before;
        long_text += column;
        long_text += after;
    }
    return diagnostics::structure_error_new(ErrorLevel::InvalidatingError, short_text,
                                            std::move(long_text), where.context());
}

StructureError not_a_number(const Where& where, std::string_view column) {
    return conversion_error("Not a number", "The '", "' column should contain a number.", where,
                            column);
}

// A token of an optional sign and digits only.
bool plain_integer(std::string_view t, bool& negative, std::string_view& digits) {
    negative = false;
    if (!t.empty() && (t[0] == '+' || t[0] == '-')) {
        negative = t[0] == '-';
        t.remove_prefix(1);
    }
    // A lone sign, or an empty token, is not a plain integer.
    if (t.empty()) return false;
    for (char c : t)
        if (c < '0' || c > '9') return false;
    digits = t;
    return true;
}

// Whole numbers are taken from the token itself, so that integers beyond 2^53 stay exact.
enum class Whole { Ok, NotWhole };

Whole whole_signed(const Value& v, std::int64_t& out) {
    bool neg;
    std::string_view d;
    if (plain_integer(v.text, neg, d)) {
        std::uint64_t mag = 0;
        // An overflow of uint64_t makes from_chars fail, and the value is then refused rather than
        // rounded.
        auto r = std::from_chars(d.data(), d.data() + d.size(), mag);
        if (r.ec != std::errc()) return Whole::NotWhole;
        constexpr std::uint64_t limit = std::uint64_t{1} << 63;
        // The negative range reaches one step further. "-9223372036854775808" gives mag = 2^63,
        // and 0 - mag wraps to 2^63, which converts to INT64_MIN; "+9223372036854775808" is
        // refused.
        if (neg ? mag > limit : mag >= limit) return Whole::NotWhole;
        out = neg ? static_cast<std::int64_t>(0 - mag) : static_cast<std::int64_t>(mag);
        return Whole::Ok;
    }
    const double x = v.number;
    // Tokens such as "1e3" or "4.0" fall back to the double: 1000 and 4 pass, 2.5 fails, and so
    // does any value outside [-2^63, 2^63) or NaN.
    if (!(x == std::trunc(x)) || x < -9223372036854775808.0 || x >= 9223372036854775808.0)
        return Whole::NotWhole;
    out = static_cast<std::int64_t>(x);
    return Whole::Ok;
}

Whole whole_unsigned(const Value& v, std::uint64_t& out) {
    bool neg;
    std::string_view d;
    if (plain_integer(v.text, neg, d)) {
        std::uint64_t mag = 0;
        auto r = std::from_chars(d.data(), d.data() + d.size(), mag);
        // "-0" is accepted as 0; every other negative plain integer is refused.
        if (r.ec != std::errc() || (neg && mag != 0)) return Whole::NotWhole;
        out = mag;
        return Whole::Ok;
    }
    const double x = v.number;
    // The upper bound 2^64 is exclusive, so the cast never overflows.
    if (!(x == std::trunc(x)) || x < 0 || x >= 18446744073709551616.0) return Whole::NotWhole;
    out = static_cast<std::uint64_t>(x);
    return Whole::Ok;
}

}  // namespace

Got as_number(const Value& v, double& out, StructureError& err, const Where& where,
              std::string_view column) {
    switch (v.kind) {
        case ValueKind::Inapplicable:
        case ValueKind::Unknown: return Got::None;
        // Only the Numeric kind converts; any other kind, including a number with an uncertainty,
        // is reported as not a number.
        case ValueKind::Numeric: out = v.number; return Got::Ok;
        default: err = not_a_number(where, column); return Got::Error;
    }
}

Got as_integer(const Value& v, std::int64_t& out, StructureError& err, const Where& where,
               std::string_view column) {
    switch (v.kind) {
        case ValueKind::Inapplicable:
        case ValueKind::Unknown: return Got::None;
        case ValueKind::Numeric:
            if (whole_signed(v, out) == Whole::Ok) return Got::Ok;
            err = conversion_error("Not an integer", "The '", "' column should a singed integer.",
                                   where, column);
            return Got::Error;
        default: err = not_a_number(where, column); return Got::Error;
    }
}

Got as_unsigned(const Value& v, std::uint64_t& out, StructureError& err, const Where& where,
                std::string_view column) {
    switch (v.kind) {
        case ValueKind::Inapplicable:
        case ValueKind::Unknown: return Got::None;
        case ValueKind::Numeric:
            if (whole_unsigned(v, out) == Whole::Ok) return Got::Ok;
            err = conversion_error("Not an unsigned integer", "The '",
                                   "' column should contain an unsigned integer.", where, column);
            return Got::Error;
        default: err = not_a_number(where, column); return Got::Error;
    }
}

std::optional<std::string_view> as_text(const Value& v, std::string& scratch) {
    switch (v.kind) {
        case ValueKind::Inapplicable:
        case ValueKind::Unknown: return std::nullopt;
        // Text is returned as a view of the value's own token.
        case ValueKind::Text: return v.text;
        default: break;
    }
    if (v.kind == ValueKind::Numeric) {
        // A short digit string without leading zeros already is the shortest form.
        const std::string_view t = v.text;
        // At most 15 digits, with no leading zero, is a form printing would reproduce, since such
        // integers are exact in a double. "42" is returned as is; "007" is rewritten as "7" and
        // "1.50" as "1.5".
        bool canonical = !t.empty() && t.size() <= 15 && (t[0] != '0' || t.size() == 1);
        for (std::size_t i = 0; canonical && i < t.size(); ++i)
            canonical = t[i] >= '0' && t[i] <= '9';
        if (canonical) return t;
    }
    char buf[400];
    // Without a precision, fixed to_chars writes the shortest digits that read back to the same
    // double. Every finite double fits in 400 characters this way.
    auto r = std::to_chars(buf, buf + sizeof buf, v.number, std::chars_format::fixed);
    scratch.assign(buf, r.ptr);
    // A value with an uncertainty keeps it, appended in parentheses after the number.
    if (v.kind == ValueKind::NumericWithUncertainty) {
        scratch += '(';
        scratch += std::to_string(v.uncertainty);
        scratch += ')';
    }
    return std::string_view(scratch);
}

}  // namespace brelix::mmcif
