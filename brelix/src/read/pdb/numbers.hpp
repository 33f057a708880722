// Strict number parsing for fixed-column fields: the whole (already trimmed) text must be
// the number.
#pragma once

#include <charconv>
#include <cstdlib>
#include <string>
#include <cstdint>
#include <limits>
#include <string_view>

namespace brelix::pdb {

inline bool parse_unsigned(std::string_view t, std::uint64_t& out) {
    std::size_t i = 0;
    if (i < t.size() && t[i] == '+') ++i;
    if (i >= t.size()) return false;
    std::uint64_t v = 0;
    for (; i < t.size(); ++i) {
        unsigned d = static_cast<unsigned char>(t[i]) - '0';
        if (d > 9) return false;
        if (v > (std::numeric_limits<std::uint64_t>::max() - d) / 10) return false;
        v = v * 10 + d;
    }
    out = v;
    return true;
}

inline bool parse_signed(std::string_view t, std::int64_t& out) {
    bool neg = false;
    std::size_t i = 0;
    if (i < t.size() && (t[i] == '+' || t[i] == '-')) neg = t[i++] == '-';
    if (i >= t.size()) return false;
    std::uint64_t v = 0;
    const std::uint64_t limit = neg ? std::uint64_t(1) << 63 : (std::uint64_t(1) << 63) - 1;
    for (; i < t.size(); ++i) {
        unsigned d = static_cast<unsigned char>(t[i]) - '0';
        if (d > 9) return false;
        if (v > (limit - d) / 10) return false;
        v = v * 10 + d;
    }
    out = neg ? static_cast<std::int64_t>(~v + 1) : static_cast<std::int64_t>(v);
    return true;
}

namespace detail {
inline bool iequals(std::string_view a, std::string_view lower) {
    if (a.size() != lower.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        char c = a[i];
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (c != lower[i]) return false;
    }
    return true;
}
}  // namespace detail

// Decimal floating-point text: sign, digits with optional point and fraction (at least one
// digit), optional exponent; or inf, infinity, nan in any case.
inline bool parse_real(std::string_view t, double& out) {
    std::size_t i = 0;
    bool neg = false;
    if (i < t.size() && (t[i] == '+' || t[i] == '-')) neg = t[i++] == '-';
    std::string_view body = t.substr(i);
    if (body.empty()) return false;

    // Fast path for the fixed-point values of coordinate files: at most 15 significant
    // digits make the mantissa and the power of ten exact, so one division rounds correctly.
    {
        std::uint64_t m = 0;
        int digits = 0, frac = 0;
        bool point = false, ok = true;
        for (char c : body) {
            if (c >= '0' && c <= '9') {
                m = m * 10 + static_cast<unsigned>(c - '0');
                ++digits;
                if (point) ++frac;
            } else if (c == '.' && !point) {
                point = true;
            } else {
                ok = false;
                break;
            }
        }
        if (ok) {
            if (digits == 0) return false;
            if (digits <= 15) {
                static constexpr double kPow10[] = {1e0, 1e1, 1e2, 1e3, 1e4, 1e5, 1e6, 1e7,
                                                    1e8, 1e9, 1e10, 1e11, 1e12, 1e13, 1e14, 1e15};
                double v = static_cast<double>(m) / kPow10[frac];
                out = neg ? -v : v;
                return true;
            }
        }
    }

    if (detail::iequals(body, "inf") || detail::iequals(body, "infinity")) {
        out = neg ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity();
        return true;
    }
    if (detail::iequals(body, "nan")) {
        out = std::numeric_limits<double>::quiet_NaN();
        return true;
    }
    // Check the grammar ourselves; from_chars is then only asked to convert.
    std::size_t j = 0;
    int mant_digits = 0;
    while (j < body.size() && body[j] >= '0' && body[j] <= '9') ++j, ++mant_digits;
    if (j < body.size() && body[j] == '.') {
        ++j;
        while (j < body.size() && body[j] >= '0' && body[j] <= '9') ++j, ++mant_digits;
    }
    if (mant_digits == 0) return false;
    if (j < body.size() && (body[j] == 'e' || body[j] == 'E')) {
        ++j;
        if (j < body.size() && (body[j] == '+' || body[j] == '-')) ++j;
        std::size_t d0 = j;
        while (j < body.size() && body[j] >= '0' && body[j] <= '9') ++j;
        if (j == d0) return false;
    }
    if (j != body.size()) return false;
    double v = 0;
    auto r = std::from_chars(body.data(), body.data() + body.size(), v);
    // Out-of-range magnitudes: strtod rounds them to infinity or (sub)normal values.
    if (r.ec == std::errc::result_out_of_range) {
        std::string copy(body);
        v = std::strtod(copy.c_str(), nullptr);
    } else if (r.ec != std::errc() || r.ptr != body.data() + body.size()) {
        return false;
    }
    out = neg ? -v : v;
    return true;
}

}  // namespace brelix::pdb
