// The PDB reader's number parsing: the branch-free fast paths must agree with the general
// rule (and with strtod's correctly rounded value) on every text they accept.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <random>
#include <string>

#include "../../../brelix/src/read/pdb/numbers.hpp"

using namespace brelix::pdb;

namespace {

// The general rule on the trimmed text, as the slow path reads it.
bool reference_real(const std::string& field, double& out) {
    // Strips spaces, tabs, CR, LF and form feeds from both ends, then applies parse_real to what
    // is left. An all-blank field fails before parse_real runs. Example: "  -1.500" gives b=2 and
    // e=7, so parse_real sees "-1.500".
    std::size_t b = field.find_first_not_of(" \t\r\n\f");
    if (b == std::string::npos) return false;
    std::size_t e = field.find_last_not_of(" \t\r\n\f");
    return parse_real(std::string_view(field).substr(b, e - b + 1), out);
}

std::string random_field(std::mt19937_64& rng, int width) {
    // Spaces, minus signs and dots appear more than once, so the random fields are often
    // near-numbers. The 'a' and the stray exponent letters make many of them invalid.
    static const char alphabet[] = "0123456789    --..+eEa";
    std::string s(static_cast<std::size_t>(width), ' ');
    // sizeof counts the terminating NUL, so the upper bound 21 is the index of the last real
    // character, 'a'.
    std::uniform_int_distribution<int> pick(0, sizeof alphabet - 2);
    for (char& c : s) c = alphabet[pick(rng)];
    return s;
}

}  // namespace

TEST(PdbNumbers, FixedPointMatchesGeneralRuleAndStrtod) {
    // A fixed seed makes every run test the same 200000 fields.
    std::mt19937_64 rng(7);
    std::uniform_real_distribution<double> value(-9999.0, 9999.0);
    for (int i = 0; i < 200000; ++i) {
        char buf[32];
        // Well-formed coordinates and occupancies, then random junk of the same widths.
        std::string f8, f6;
        if (i % 2 == 0) {
            // With i%4==0 the full range is used, so "-1234.567" (9 characters) can occur; the
            // width check below skips those. Otherwise the value is divided by 100 and always
            // fits, e.g. "  -12.34".
            std::snprintf(buf, sizeof buf, "%8.3f", value(rng) / (i % 4 == 0 ? 1 : 100));
            f8 = buf;
            std::snprintf(buf, sizeof buf, "%6.2f", value(rng) / 100);
            f6 = buf;
        } else {
            f8 = random_field(rng, 8);
            f6 = random_field(rng, 6);
        }
        // snprintf may write more than 8 characters, and only exact-width fields are fed to the
        // fixed-width parser.
        if (f8.size() == 8) {
            double fast = 0, ref = 0;
            if (parse_fixed_point<8, 3>(f8.data(), fast)) {
                ASSERT_TRUE(reference_real(f8, ref)) << f8;
                // == treats -0.0 and 0.0 as equal, so the sign is compared on its own. A field
                // like "  -0.000" has to come out negative.
                ASSERT_EQ(std::signbit(fast), std::signbit(ref)) << f8;
                ASSERT_EQ(fast, ref) << f8;
                // strtod skips leading blanks and stops at trailing ones, so it can read the
                // untrimmed field.
                ASSERT_EQ(fast, std::strtod(f8.c_str(), nullptr)) << f8;
            }
            double general = 0;
            // The general field reader is checked on every 8-wide field, accepted by the fast path
            // or not. Its success must match the trimmed reference exactly.
            bool ok = parse_real_field(f8, general);
            ASSERT_EQ(ok, reference_real(f8, ref)) << f8;
            // NaN never equals itself, so values are compared only when the reference is not NaN.
            if (ok && !std::isnan(ref)) ASSERT_EQ(general, ref) << f8;
        }
        if (f6.size() == 6) {
            double fast = 0, ref = 0;
            if (parse_fixed_point<6, 2>(f6.data(), fast)) {
                ASSERT_TRUE(reference_real(f6, ref)) << f6;
                ASSERT_EQ(fast, ref) << f6;
            }
        }
    }
}

// Four-character integer fields: an accepted field must give the same integer as parse_signed on
// the text after its leading spaces.
TEST(PdbNumbers, RightAlignedMatchesGeneralRule) {
    std::mt19937_64 rng(11);
    for (int i = 0; i < 100000; ++i) {
        std::string f = random_field(rng, 4);
        std::int64_t fast = 0, ref = 0;
        if (parse_right_aligned<4>(f.data(), fast)) {
            std::size_t b = f.find_first_not_of(' ');
            ASSERT_TRUE(parse_signed(std::string_view(f).substr(b), ref)) << f;
            ASSERT_EQ(fast, ref) << f;
        }
        std::int64_t s = 0;
        // With the second template argument false, no accepted field may contain a minus sign.
        if (parse_right_aligned<4, false>(f.data(), s)) ASSERT_EQ(f.find('-'), std::string::npos);
    }
}

TEST(PdbNumbers, GeneralRule) {
    struct Case {
        const char* text;
        bool ok;
        double value;
    };
    // Accepted forms are an optional sign, digits with a dot on either side or none, and an
    // exponent. An empty text, a lone sign or dot, a bare exponent, two dots, an inner blank, hex,
    // two signs and a NaN payload are refused. A 20-digit integer beyond the int64 range still
    // reads as a real.
    const Case reals[] = {
        {"1", true, 1},         {"-1.5", true, -1.5},  {"+2.", true, 2},       {".5", true, 0.5},
        {"1e3", true, 1000},    {"1E-2", true, 0.01},  {"-0", true, -0.0},     {"", false, 0},
        {"-", false, 0},        {".", false, 0},       {"1e", false, 0},       {"1.2.3", false, 0},
        {"1 2", false, 0},      {"0x10", false, 0},    {"+-1", false, 0},      {"nan(1)", false, 0},
        {"12345678901234567890", true, 12345678901234567890.0},
    };
    for (const Case& c : reals) {
        double v = 0;
        EXPECT_EQ(parse_real(c.text, v), c.ok) << c.text;
        if (c.ok) EXPECT_EQ(v, c.value) << c.text;
    }
    // Special values are matched regardless of case, and an exponent too large for a double gives
    // infinity rather than a failure.
    double v = 0;
    ASSERT_TRUE(parse_real("INF", v));
    EXPECT_TRUE(std::isinf(v));
    ASSERT_TRUE(parse_real("-Infinity", v));
    EXPECT_TRUE(std::isinf(v) && v < 0);
    ASSERT_TRUE(parse_real("NaN", v));
    EXPECT_TRUE(std::isnan(v));
    ASSERT_TRUE(parse_real("1e400", v));
    EXPECT_TRUE(std::isinf(v));

    // Both int64 bounds are exact: INT64_MIN is accepted, INT64_MAX+1 is refused, and so is a bare
    // sign.
    std::int64_t i = 0;
    EXPECT_TRUE(parse_signed("-9223372036854775808", i));
    EXPECT_EQ(i, INT64_MIN);
    EXPECT_FALSE(parse_signed("9223372036854775808", i));
    EXPECT_FALSE(parse_signed("+", i));
    // The unsigned reader accepts the full uint64 range and a leading '+', but refuses a '-' even
    // on "-1".
    std::uint64_t u = 0;
    EXPECT_TRUE(parse_unsigned("18446744073709551615", u));
    EXPECT_FALSE(parse_unsigned("18446744073709551616", u));
    EXPECT_FALSE(parse_unsigned("-1", u));
    EXPECT_TRUE(parse_unsigned("+7", u));
    EXPECT_EQ(u, 7u);
}
