/*
 * Turns a double into display text: NaN and infinities by name, zero as 0.0, magnitudes below 1e-5
 * or from 1e16 upward as digits with an exponent, and everything else in positional notation. The
 * digits are the shortest round-trip ones from std::to_chars in scientific form, and the decimal
 * point is then placed by hand.
 */
#include "brelix/format.hpp"

#include <charconv>
#include <cmath>
#include <cstdlib>

namespace brelix {

std::string format_float_display(double v) {
    if (std::isnan(v)) return "NaN";
    if (std::isinf(v)) return v < 0 ? "-inf" : "inf";
    char buf[64];
    auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
    std::string sci(buf, res.ptr);
    // sci = [-]d[.ddd]e[+-]XX
    bool neg = sci[0] == '-';
    if (neg) sci.erase(0, 1);
    auto epos = sci.find('e');
    std::string mant = sci.substr(0, epos);
    int exp = std::atoi(sci.c_str() + epos + 1);
    std::string digits;
    for (char c : mant)
        if (c != '.') digits += c;
    std::string out = neg ? "-" : "";
    double mag = std::fabs(v);
    if (mag != 0.0 && (mag >= 1e16 || mag < 1e-5)) {
        out += digits.substr(0, 1);
        if (digits.size() > 1) out += "." + digits.substr(1);
        out += "e" + std::to_string(exp);
        return out;
    }
    if (v == 0.0) return out + "0.0";
    if (exp >= 0) {
        // For 120, to_chars gives 1.2e+02, so digits is 12, exp is 2 and int_len is 3; one zero
        // pads it, giving 120.0.
        std::size_t int_len = static_cast<std::size_t>(exp) + 1;
        if (digits.size() <= int_len) {
            out += digits + std::string(int_len - digits.size(), '0') + ".0";
        } else {
            out += digits.substr(0, int_len) + "." + digits.substr(int_len);
        }
    } else {
        // For 0.00123, to_chars gives 1.23e-03, so two zeros follow the point before the digits,
        // giving 0.00123.
        out += "0." + std::string(static_cast<std::size_t>(-exp - 1), '0') + digits;
    }
    return out;
}

}  // namespace brelix
