/*
 * Tests the brelix space-group table for every index from 1 to 230: the count from symmetry_z, the
 * general-position operations from symmetry_operations, the ordinary and Hall symbols, and lookups
 * by index or by text. Local helpers parse coordinate triplets into TransformationMatrix values,
 * compose two operations, and compare operations with translations taken modulo 1. Expected
 * operations can therefore be written as text and checked for membership, for exact order, or for
 * closure as a group. Every test reaches a group through group(), which dereferences
 * symmetry_from_index, so it needs an index inside the valid range.
 */
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <optional>
#include <string_view>
#include <vector>

#include "brelix/model.hpp"

using namespace brelix;

namespace {

Symmetry group(std::uint64_t n) { return *symmetry_from_index(n); }

// Parses a coordinate triplet such as "-y+1/2,x-y,z+1/3".
TransformationMatrix op(std::string_view text) {
    TransformationMatrix m;
    int row = 0;
    std::size_t i = 0;
    // The loop runs one step past the end so that the last field closes the same way a comma does.
    // Each x, y or z sets one coefficient of the current row to the sign in front of it, and a
    // fraction sets column 3. For "-y+1/2,x-y,z+1/3", row 0 gets -1 in column 1 and 0.5 in column
    // 3.
    while (i <= text.size()) {
        if (i == text.size() || text[i] == ',') {
            ++row;
            ++i;
            // After the closing step of the final field nothing is left to read, so the loop stops
            // rather than index beyond the view.
            if (i > text.size()) break;
            continue;
        }
        double sign = 1;
        if (text[i] == '+' || text[i] == '-') sign = text[i++] == '-' ? -1 : 1;
        char c = text[i];
        if (c >= 'x' && c <= 'z') {
            m.rows[row][c - 'x'] = sign;
            ++i;
        } else {
            // Only single-digit numerators and denominators are read: "+3/4" skips the digit and
            // the slash and gives 0.75.
            double num = text[i] - '0';
            i += 2;  // digit and '/'
            double den = text[i++] - '0';
            m.rows[row][3] = sign * num / den;
        }
    }
    return m;
}

// Returns the fractional part in [0, 1), also for negative input: frac(-0.25) = 0.75 and frac(1.5)
// = 0.5.
double frac(double v) { return v - std::floor(v); }

bool same_op(const TransformationMatrix& a, const TransformationMatrix& b) {
    for (int i = 0; i < 3; ++i) {
        for (int j = 0; j < 3; ++j)
            if (a.rows[i][j] != b.rows[i][j]) return false;
        // Rotation parts are compared exactly, and translations are compared modulo 1 with a
        // tolerance that wraps round. For 0.9999999999 against 0.0, d is close to 1, so min(d, 1 -
        // d) is near zero and the two count as equal.
        double d = std::fabs(frac(a.rows[i][3]) - frac(b.rows[i][3]));
        if (std::min(d, 1 - d) > 1e-9) return false;
    }
    return true;
}

// Applies b first and then a. The rotation is a's times b's, and the translation is a's rotation
// applied to b's translation plus a's own. The result is not reduced modulo 1; same_op allows for
// that.
TransformationMatrix compose(const TransformationMatrix& a, const TransformationMatrix& b) {
    TransformationMatrix out;
    for (int i = 0; i < 3; ++i) {
        for (int j = 0; j < 4; ++j) {
            // Column 3 starts from a's translation, then the inner loop adds a's rotation times
            // b's column.
            double v = j == 3 ? a.rows[i][3] : 0.0;
            for (int k = 0; k < 3; ++k) v += a.rows[i][k] * b.rows[k][j];
            out.rows[i][j] = v;
        }
    }
    return out;
}

// Linear search that uses same_op, so a match may differ from m by whole-cell translations.
bool contains(const std::vector<TransformationMatrix>& ops, const TransformationMatrix& m) {
    for (const auto& o : ops)
        if (same_op(o, m)) return true;
    return false;
}

// Expected symmetry_z for group n is stored at position n - 1. The same value is also one more
// than the length of the operation list.
constexpr std::array<std::size_t, 230> kZ = {
    1, 2, 2, 2, 4, 2, 2, 4, 4, 4, 4, 8, 4, 4, 8, 4, 4, 4, 4, 8,
    8, 16, 8, 8, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 8, 8, 8, 8, 8, 8,
    8, 16, 16, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8,
    8, 8, 16, 16, 16, 16, 16, 16, 32, 32, 16, 16, 16, 16, 4, 4, 4, 4, 8, 8,
    4, 8, 8, 8, 8, 8, 16, 16, 8, 8, 8, 8, 8, 8, 8, 8, 16, 16, 8, 8,
    8, 8, 8, 8, 8, 8, 16, 16, 16, 16, 8, 8, 8, 8, 8, 8, 8, 8, 16, 16,
    16, 16, 16, 16, 16, 16, 16, 16, 16, 16, 16, 16, 16, 16, 16, 16, 16, 16, 32, 32,
    32, 32, 3, 3, 3, 9, 6, 18, 6, 6, 6, 6, 6, 6, 18, 6, 6, 6, 6, 18,
    18, 12, 12, 12, 12, 36, 36, 6, 6, 6, 6, 6, 6, 6, 12, 12, 12, 12, 12, 12,
    12, 12, 12, 12, 12, 12, 12, 12, 12, 12, 24, 24, 24, 24, 12, 48, 24, 12, 24, 24,
    24, 96, 96, 48, 24, 48, 24, 24, 96, 96, 48, 24, 24, 48, 24, 96, 48, 24, 96, 48,
    48, 48, 48, 48, 192, 192, 192, 192, 96, 96};

}  // namespace

TEST(Symmetry, ZOfEveryGroup) {
    for (std::uint64_t n = 1; n <= 230; ++n) {
        EXPECT_EQ(symmetry_z(group(n)), kZ[n - 1]) << "group " << n;
        // The operation list leaves out the identity, hence the plus one.
        EXPECT_EQ(symmetry_operations(group(n)).size() + 1, kZ[n - 1]) << "group " << n;
    }
    EXPECT_TRUE(symmetry_operations(group(1)).empty());
    EXPECT_EQ(symmetry_operations(group(146)).size(), 8u);
    EXPECT_EQ(symmetry_operations(group(225)).size(), 191u);
}

// Each list plus the identity forms a group: closed under composition (translations mod 1),
// free of duplicates and of the identity, with translations in [0, 1).
TEST(Symmetry, OperationsFormAGroup) {
    for (std::uint64_t n = 1; n <= 230; ++n) {
        std::vector<TransformationMatrix> ops = symmetry_operations(group(n));
        for (const auto& o : ops)
            for (const auto& row : o.rows) {
                ASSERT_GE(row[3], 0.0) << "group " << n;
                ASSERT_LT(row[3], 1.0) << "group " << n;
            }
        // The identity must be absent from the list, and any two listed operations must differ
        // modulo 1.
        ASSERT_FALSE(contains(ops, TransformationMatrix::identity())) << "group " << n;
        for (std::size_t i = 0; i < ops.size(); ++i)
            for (std::size_t j = i + 1; j < ops.size(); ++j)
                ASSERT_FALSE(same_op(ops[i], ops[j])) << "group " << n << " duplicates " << i;
        // The identity is added only after the checks above, so that closure is tested on the full
        // set. For the largest groups this means 192 × 192 products, and each product is searched
        // linearly.
        ops.push_back(TransformationMatrix::identity());
        for (const auto& a : ops)
            for (const auto& b : ops) ASSERT_TRUE(contains(ops, compose(a, b))) << "group " << n;
    }
}

TEST(Symmetry, FixedOrderOfSmallGroups) {
    auto expect_ops = [](std::uint64_t n, std::vector<std::string_view> texts) {
        const auto& ops = symmetry_operations(group(n));
        ASSERT_EQ(ops.size(), texts.size());
        for (std::size_t i = 0; i < texts.size(); ++i)
            EXPECT_EQ(ops[i], op(texts[i])) << "group " << n << " row " << i;
    };
    expect_ops(2, {"-x,-y,-z"});
    expect_ops(5, {"-x,y,-z", "x+1/2,y+1/2,z", "-x+1/2,y+1/2,-z"});
    expect_ops(19, {"-x+1/2,-y,z+1/2", "x+1/2,-y+1/2,-z", "-x,y+1/2,-z+1/2"});
}

// General positions of the International Tables, covering screw axes, glides, the primed
// twofold axes, rhombohedral centring, origin shifts and origin choice 2.
TEST(Symmetry, ContainsTabulatedPositions) {
    struct Case {
        std::uint64_t n;
        std::string_view op;
    };
    const Case cases[] = {
        {4, "-x,y+1/2,-z"},
        {14, "-x,y+1/2,-z+1/2"},
        {14, "x,-y+1/2,z+1/2"},
        {64, "-x,-y+1/2,z+1/2"},
        {64, "x,-y,-z"},
        {70, "-x+3/4,-y+3/4,z"},
        {70, "-x,-y,-z"},
        {88, "-y+3/4,x+1/4,z+1/4"},
        {92, "-y+1/2,x+1/2,z+1/4"},
        {92, "y,x,-z"},
        {146, "x+2/3,y+1/3,z+1/3"},
        {146, "-x+y+1/3,-x+2/3,z+2/3"},
        {150, "y,x,-z"},
        {151, "-y,-x,-z+2/3"},
        {153, "-y,-x,-z+1/3"},
        {160, "-y,-x,z"},
        {166, "y,x,-z"},
        {178, "-y,-x,-z+5/6"},
        {198, "z,x,y"},
        {198, "-x+1/2,-y,z+1/2"},
        {227, "-x+3/4,-y+1/4,z+1/2"},
        {227, "-x,-y,-z"},
    };
    // contains compares translations modulo 1, so a tabulated entry matches a stored operation
    // that differs from it by whole cells.
    for (const Case& c : cases)
        EXPECT_TRUE(contains(symmetry_operations(group(c.n)), op(c.op)))
            << "group " << c.n << " lacks " << c.op;
}

TEST(Symmetry, HallSymbols) {
    const std::pair<std::uint64_t, std::string_view> cases[] = {
        {2, "-P 1"},       {4, "P 2yb"},    {14, "-P 2ybc"},  {16, "P 2 2"},
        {19, "P 2ac 2ab"}, {64, "-C 2bc 2"}, {146, "R 3"},     {150, "P 3 2\""},
        {151, "P 31 2 (0 0 4)"}, {227, "-F 4vw 2vw 3"},
    };
    for (auto [n, hall] : cases) EXPECT_EQ(symmetry_hall_symbol(group(n)), hall);

    std::vector<std::uint64_t> same;
    // Collects the groups whose ordinary symbol is spelled exactly like their Hall symbol. The
    // expected list of fourteen indices fixes that set.
    for (std::uint64_t n = 1; n <= 230; ++n)
        if (symmetry_symbol(group(n)) == symmetry_hall_symbol(group(n))) same.push_back(n);
    EXPECT_EQ(same, (std::vector<std::uint64_t>{1, 75, 79, 81, 82, 143, 144, 145, 168, 169, 170,
                                                 171, 172, 174}));
}

TEST(Symmetry, Lookups) {
    const std::pair<std::string_view, std::optional<std::uint64_t>> cases[] = {
        {" P 21 21 21 ", 19},
        {"P 2ac 2ab", 19},
        {"p 21 21 21", std::nullopt},
        {"P 21 21 21 :2", std::nullopt},
        {"P 1", 1},
        {"R 3 :h", 146},
        {"R 3", 146},
        {"-F 4vw 2vw 3", 227},
        {"I a -3 d", 230},
        {"", std::nullopt},
    };
    for (auto [text, want] : cases) {
        // Surrounding spaces are accepted, while lower case and the ":2" suffix are not. "R 3"
        // with or without ":h" resolves to 146, and Hall symbols resolve as well as ordinary ones.
        auto got = symmetry_from_symbol(text);
        // Turns a found group into its index so that it can be compared with the optional
        // expectation.
        EXPECT_EQ(got ? std::optional<std::uint64_t>(got->index) : std::nullopt, want)
            << "'" << text << "'";
    }
    // Every symbol finds its own group back.
    for (std::uint64_t n = 1; n <= 230; ++n) {
        EXPECT_EQ(symmetry_from_symbol(symmetry_symbol(group(n)))->index, n);
        EXPECT_EQ(symmetry_from_symbol(symmetry_hall_symbol(group(n)))->index, n);
    }
    EXPECT_EQ(symmetry_symbol(group(5)), "C 1 2 1");
    // Valid indices run from 1 to 230 inclusive.
    EXPECT_FALSE(symmetry_from_index(0));
    EXPECT_FALSE(symmetry_from_index(231));
    EXPECT_EQ(symmetry_from_index(230)->index, 230u);
}
