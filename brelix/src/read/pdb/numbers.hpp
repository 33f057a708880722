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

// A right-aligned integer filling a field of N columns: blanks, an optional minus, at least
// one digit up to the last column. Branch-free like parse_fixed_point; false otherwise.
template <int N, bool AllowMinus = true>
inline bool parse_right_aligned(const char* p, std::int64_t& out) {
    static_assert(N > 0 && N < 16);
    unsigned digits = 0, blanks = 0, minus = 0;
    std::uint64_t v = 0;
    for (int j = 0; j < N; ++j) {
        const unsigned bit = 1u << (N - 1 - j);
        const char c = p[j];
        const unsigned d = static_cast<unsigned char>(c) - '0';
        const bool is_digit = d <= 9;
        digits |= is_digit ? bit : 0;
        blanks |= c == ' ' ? bit : 0;
        minus |= c == '-' ? bit : 0;
        v = is_digit ? v * 10 + d : v;
    }
    const unsigned all = (1u << N) - 1;
    const unsigned k = static_cast<unsigned>(__builtin_popcount(digits));
    if (!AllowMinus && minus) return false;
    const bool ok = digits != 0 && (digits & (digits + 1)) == 0 &&
                    (minus == 0 || minus == (1u << k)) && (blanks | minus) == (all & ~digits);
    if (!ok) return false;
    out = minus ? -static_cast<std::int64_t>(v) : static_cast<std::int64_t>(v);
    return true;
}

// The usual shape of a coordinate-file number in a field of W columns with F decimals:
// blanks, an optional minus, at least one digit, the point at W-F-1, F digits. Fixed loop
// bounds keep it free of data-dependent branches; false for any other shape.
template <int W, int F>
inline bool parse_fixed_point(const char* p, double& out) {
    constexpr int N = W - F - 1;
    static_assert(N > 0 && N < 16 && F > 0 && F < 6);
    if (p[N] != '.') return false;
    unsigned bad = 0, frac = 0;
    for (int i = N + 1; i < W; ++i) {
        unsigned d = static_cast<unsigned char>(p[i]) - '0';
        bad |= d > 9;
        frac = frac * 10 + d;
    }
    unsigned digits = 0, blanks = 0, minus = 0;
    std::uint64_t whole = 0;
    for (int j = 0; j < N; ++j) {
        const unsigned bit = 1u << (N - 1 - j);
        const char c = p[j];
        const unsigned d = static_cast<unsigned char>(c) - '0';
        const bool is_digit = d <= 9;
        digits |= is_digit ? bit : 0;
        blanks |= c == ' ' ? bit : 0;
        minus |= c == '-' ? bit : 0;
        whole = is_digit ? whole * 10 + d : whole;
    }
    // Digits must be a non-empty run ending at the point, preceded by at most one minus
    // and then blanks only.
    const unsigned all = (1u << N) - 1;
    const unsigned k = static_cast<unsigned>(__builtin_popcount(digits));
    const unsigned rest = all & ~digits;
    const bool ok = !bad && digits != 0 && (digits & (digits + 1)) == 0 &&
                    (minus == 0 || minus == (1u << k)) && (blanks | minus) == rest;
    if (!ok) return false;
    constexpr double kScale = F == 1 ? 1e1 : F == 2 ? 1e2 : F == 3 ? 1e3 : F == 4 ? 1e4 : 1e5;
    constexpr std::uint64_t kIntScale = static_cast<std::uint64_t>(kScale);
    const double v = static_cast<double>(whole * kIntScale + frac) / kScale;
    out = minus ? -v : v;
    return true;
}

// A fixed-column field as it stands (blanks around the number allowed): the common
// fixed-point form directly, anything else through parse_real on the trimmed text.
inline bool parse_real_field(std::string_view field, double& out) {
    const char* p = field.data();
    const char* e = p + field.size();
    while (p < e && *p == ' ') ++p;
    bool neg = false;
    if (p < e && (*p == '-' || *p == '+')) neg = *p++ == '-';
    std::uint64_t m = 0;
    int digits = 0, frac = 0;
    bool point = false;
    for (; p < e; ++p) {
        unsigned d = static_cast<unsigned char>(*p) - '0';
        if (d < 10) {
            m = m * 10 + d;
            ++digits;
            frac += point;
        } else if (*p == '.' && !point) {
            point = true;
        } else {
            break;
        }
    }
    while (p < e && *p == ' ') ++p;
    if (p == e && digits > 0 && digits <= 15) {
        static constexpr double kPow10[] = {1e0, 1e1, 1e2, 1e3, 1e4, 1e5, 1e6, 1e7,
                                            1e8, 1e9, 1e10, 1e11, 1e12, 1e13, 1e14, 1e15};
        double v = static_cast<double>(m) / kPow10[frac];
        out = neg ? -v : v;
        return true;
    }
    std::size_t b = 0, n = field.size();
    auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; };
    while (b < n && space(field[b])) ++b;
    while (n > b && space(field[n - 1])) --n;
    return parse_real(field.substr(b, n - b), out);
}

}  // namespace brelix::pdb
