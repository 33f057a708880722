// Natural logarithm and exponential in plain arithmetic, so that loops calling them run in
// vector lanes; within 2 ulp of the C library over the range the solvation terms use, and
// the same bits on every target (no fused multiply-adds, no table lookups).
#pragma once

#include <bit>
#include <cstdint>
#include <limits>

namespace core::ff {

inline constexpr double kLn2Hi = 6.93147180369123816490e-01;  // trailing zeros: k * hi is exact
inline constexpr double kLn2Lo = 1.90821492927058770002e-10;

// log x = k ln 2 + 2 atanh(f), x = 2^k m, m in [sqrt(1/2), sqrt(2)), f = (m - 1) / (m + 1),
// |f| < 0.1716, so ten odd terms of the series reach double precision. Subnormal x is not
// handled (no caller comes near it); 0, negatives, infinities and NaN follow the C library.
inline double lane_log(double x) {
    // Unsigned shifts only (no 64-bit arithmetic shift before AVX-512): the biased k + 1023
    // from the bits less those of sqrt(1/2), and m with k taken off the exponent.
    const auto bits = std::bit_cast<std::uint64_t>(x);
    const std::uint64_t kb = (bits - 0x3fe6a09e667f3bcdULL + (1023ULL << 52)) >> 52;
    const double m = std::bit_cast<double>(bits - (kb << 52) + (1023ULL << 52));
    // k as a double without an integer conversion instruction: 2^52 + (k + 1023), exactly.
    const double kd = std::bit_cast<double>(0x4330000000000000ULL | kb) - 4503599627371519.0;
    const double f = (m - 1.0) / (m + 1.0);
    const double s = f * f;
    const double r =
        s * (1.0 / 3 +
             s * (1.0 / 5 +
                  s * (1.0 / 7 +
                       s * (1.0 / 9 +
                            s * (1.0 / 11 +
                                 s * (1.0 / 13 +
                                      s * (1.0 / 15 +
                                           s * (1.0 / 17 + s * (1.0 / 19 + s * (1.0 / 21))))))))));
    const double two_f = 2.0 * f;
    const double y = kd * kLn2Hi + (two_f + (two_f * r + kd * kLn2Lo));
    // Selects, not branches: 0 -> -inf, +inf -> +inf, negatives -> NaN, NaN stays.
    const double inf = std::numeric_limits<double>::infinity();
    double out = (x > 0.0) & (x < inf) ? y : std::numeric_limits<double>::quiet_NaN();
    out = x == 0.0 ? -inf : out;
    out = x == inf ? inf : out;
    return x != x ? x : out;
}

// exp x = 2^k exp(r), k = round(x / ln 2), |r| <= ln 2 / 2, by its Taylor series to the 13th
// power. Results below the normal range flush to 0 (about 1e-308; no caller can tell).
inline double lane_exp(double x) {
    const double kd_raw = x * 1.4426950408889634 + 6755399441055744.0;  // round to nearest
    const double kd = kd_raw - 6755399441055744.0;
    const double r = (x - kd * kLn2Hi) - kd * kLn2Lo;
    double p = 1.0 / 6227020800.0;  // 1/13!
    p = 1.0 / 479001600.0 + r * p;
    p = 1.0 / 39916800.0 + r * p;
    p = 1.0 / 3628800.0 + r * p;
    p = 1.0 / 362880.0 + r * p;
    p = 1.0 / 40320.0 + r * p;
    p = 1.0 / 5040.0 + r * p;
    p = 1.0 / 720.0 + r * p;
    p = 1.0 / 120.0 + r * p;
    p = 1.0 / 24.0 + r * p;
    p = 1.0 / 6.0 + r * p;
    p = 0.5 + r * p;
    p = 1.0 + r * p;
    p = 1.0 + r * p;
    // 2^k from the low bits of the rounding sum; k is clamped to the normal range here and
    // the out-of-range results are chosen below.
    const double kc = kd < -1022.0 ? -1022.0 : (kd > 1023.0 ? 1023.0 : kd);
    const auto kb = std::bit_cast<std::uint64_t>(kc + 6755399441055744.0) & 0xfffULL;
    const double scale = std::bit_cast<double>(((kb + 1023ULL) & 0x7ffULL) << 52);
    const double y = p * scale;
    double out = x < -708.0 ? 0.0 : y;
    out = x > 709.7 ? std::numeric_limits<double>::infinity() : out;
    return x != x ? x : out;
}

}  // namespace core::ff
