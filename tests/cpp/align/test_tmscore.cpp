/*
 * Checks the scoring layer used by TM-align. This covers the d0 scales for search and final
 * scoring, TM-score under a given transform, the fragment-length table, and cut-off pair
 * selection, including NaN and huge distances. It also covers the fast and full alignment scores
 * and the Needleman-Wunsch style aligners over score matrices, secondary-structure strings and
 * transformed coordinates.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <stdexcept>
#include <vector>

#include "align/nwdp.hpp"
#include "align/tmscore.hpp"

using namespace align;

TEST(Scales, SearchAndFinal) {
    // Exact equality on purpose: for lengths 19 and 40 the search d0 is exactly 0.9680000000000001
    // and d0_search is 4.5.
    EXPECT_EQ(search_scales(19, 40).d0, 0.9680000000000001);
    EXPECT_EQ(search_scales(19, 40).d0_search, 4.5);
    EXPECT_NEAR(search_scales(20, 20).d0, 1.120, 1e-3);
    // With lengths 300 and 20 the normalising length is the second one, 20.
    EXPECT_EQ(search_scales(300, 20).l_norm, 20.0);
    // A length of 21 gives exactly 0.5, while 22 already gives 0.572.
    EXPECT_EQ(final_d0(21, false), 0.5);
    EXPECT_NEAR(final_d0(22, false), 0.572, 1e-3);
    EXPECT_NEAR(final_d0(1000, false), 10.54, 1e-2);
    // At length 1000 the final d0 is about 10.54, but d0_search is 8.0.
    EXPECT_EQ(final_score_params(1000, false).d0_search, 8.0);
    // With the second argument true, lengths 11 and 29 give exactly 0.3 and 0.7, and 30 gives
    // 0.759.
    EXPECT_EQ(final_d0(11, true), 0.3);
    EXPECT_EQ(final_d0(29, true), 0.7);
    EXPECT_NEAR(final_d0(30, true), 0.759, 1e-3);
}

TEST(Scales, TmScoreUnderTransformNormalisation) {
    std::vector<Point> x{{0, 0, 0}, {1, 0, 0}, {2, 0, 0}};
    std::vector<Point> y{{0, 0, 0}, {1, 0, 0}, {2, 0, 0}, {3, 0, 0}};
    // The map has one entry per y point: y points 0 to 2 pair with the x points at the same place,
    // and y point 3 is unaligned (-1).
    std::vector<std::int32_t> map{0, 1, 2, -1};
    // Exact pairs contribute 1 each; mode 1 divides by (3 + 4) / 2.
    EXPECT_DOUBLE_EQ(tm_score_under_transform(x, y, RigidTransform::identity(), map, 1, false), 3 / 3.5);
    // A map with no aligned entry scores 0 under a default-constructed transform.
    EXPECT_EQ(tm_score_under_transform(x, y, {}, std::vector<std::int32_t>(4, -1), 0, false), 0.0);
}

// Each parameter pairs a chain length with the fragment lengths the search must return.
class FragmentLengths
    : public ::testing::TestWithParam<std::pair<std::size_t, std::vector<std::size_t>>> {};
TEST_P(FragmentLengths, Table) {
    EXPECT_EQ(search_fragment_lengths(GetParam().first), GetParam().second);
}
// Each entry halves the one before it, with integer division. For lengths above 4 the list ends at
// 4, e.g. 80 gives 80, 40, 20, 10, 5 and then 4, since 5/2 would be 2. A length of 3 gives only
// {3}.
INSTANTIATE_TEST_SUITE_P(
    Search, FragmentLengths,
    ::testing::Values(std::pair<std::size_t, std::vector<std::size_t>>{3, {3}},
                      std::pair<std::size_t, std::vector<std::size_t>>{9, {9, 4}},
                      std::pair<std::size_t, std::vector<std::size_t>>{50, {50, 25, 12, 6, 4}},
                      std::pair<std::size_t, std::vector<std::size_t>>{79, {79, 39, 19, 9, 4}},
                      std::pair<std::size_t, std::vector<std::size_t>>{80, {80, 40, 20, 10, 5, 4}},
                      std::pair<std::size_t, std::vector<std::size_t>>{100, {100, 50, 25, 12, 6, 4}}));

TEST(PairScore, CutoffWidensUntilThreePairs) {
    // Four points 5 apart on y, each partner moved 10 along x, so every pair sits at distance
    // exactly 10 and none is inside the starting cut-off of 3.5.
    std::vector<Point> xt{{0, 0, 0}, {0, 5, 0}, {0, 10, 0}, {0, 15, 0}};
    std::vector<Point> ya;
    for (auto p : xt) ya.push_back({p[0] + 10, p[1], p[2]});
    auto r = cutoff_pair_score(xt, ya, 3.5, 0, 4.0, 0.0, 2.0);
    // Nothing joins until the cut-off has grown past 10 (at 10.5).
    EXPECT_EQ(r.list, (std::vector<std::uint64_t>{0, 1, 2, 3}));
    // Each of the four pairs adds 1/(1 + 100/4), matching a squared distance of 100 over d0 of 2,
    // and the sum is divided by 4.
    EXPECT_DOUBLE_EQ(r.score, 4 * (1.0 / (1.0 + 100.0 / 4.0)) / 4.0);
    // Method 8 drops pairs beyond score_d8; a pair exactly at score_d8 counts.
    EXPECT_EQ(cutoff_pair_score(xt, ya, 3.5, kScoreWithinD8, 4.0, 9.99, 2.0).score, 0.0);
    EXPECT_GT(cutoff_pair_score(xt, ya, 3.5, kScoreWithinD8, 4.0, 10.0, 2.0).score, 0.0);
    // Three pairs: never widened.
    xt.pop_back();
    ya.pop_back();
    // The expected empty list shows the three-pair case returns before any pair is listed.
    EXPECT_TRUE(cutoff_pair_score(xt, ya, 3.5, 0, 3.0, 0.0, 2.0).list.empty());
}

TEST(PairScore, NonFiniteDistancesEndTheWidening) {
    const double nan = std::nan("");
    // Pairs 0, 1 and 3 have NaN distances. Pair 2 is 50 apart. Pair 4 is 2e200 apart, so its
    // squared distance overflows to infinity.
    std::vector<Point> xt{{nan, 0, 0}, {nan, 0, 0}, {0, 0, 0}, {nan, 1, 1}, {1e200, 0, 0}};
    std::vector<Point> ya{{0, 0, 0}, {0, 0, 0}, {50, 0, 0}, {0, 0, 0}, {-1e200, 0, 0}};
    auto r = cutoff_pair_score(xt, ya, 1.0, 0, 5.0, 0.0, 1.0);
    // Only the finite pair 2 is listed, and the call still returns instead of widening forever.
    EXPECT_EQ(r.list, (std::vector<std::uint64_t>{2}));
}

TEST(PairScore, FarPairsEndTheWidening) {
    // Past 2^53 a unit step no longer changes the cut-off counter.
    std::vector<Point> xt{{0, 0, 0}, {1, 0, 0}, {2, 0, 0}, {3, 0, 0}};
    std::vector<Point> ya;
    // Every pair is 1e17 apart along y, far beyond any cut-off the widening can reach exactly.
    for (auto p : xt) ya.push_back({p[0], 1e17, 0});
    EXPECT_EQ(cutoff_pair_score(xt, ya, 3.5, 0, 4.0, 0.0, 2.0).list,
              (std::vector<std::uint64_t>{0, 1, 2, 3}));
}

TEST(FastAlignmentScore, FarPairsEndTheSelection) {
    // Unrelated clouds over +-1e8: squared distances pass 2^53, where a threshold widened by
    // 0.5 stops changing.
    std::mt19937_64 rng(7);
    // The top 53 bits of the generator, scaled by 2^-52, give a value in [0, 2). Shifting by -1
    // and scaling gives a coordinate in [-1e8, 1e8).
    auto coordinate = [&] { return (static_cast<double>(rng() >> 11) * 0x1p-52 - 1.0) * 1e8; };
    std::vector<std::int32_t> id(12);
    for (int i = 0; i < 12; ++i) id[i] = i;
    SearchScratch s;
    // The fixed seed 7 makes the twenty trials the same on every run. Only finiteness of the score
    // is checked.
    for (int trial = 0; trial < 20; ++trial) {
        std::vector<Point> x(12), y(12);
        for (auto* cloud : {&x, &y})
            for (auto& p : *cloud) p = {coordinate(), coordinate(), coordinate()};
        EXPECT_TRUE(std::isfinite(fast_alignment_score(x, y, id, 1.0, 4.5, s).score));
    }
}

TEST(TmScoreOfAlignment, IdenticalEmptyAndShort) {
    std::vector<Point> y;
    // Thirty points along x with a wavy y and z, aligned to themselves.
    for (int i = 0; i < 30; ++i) y.push_back({3.8 * i, std::sin(i * 0.7) * 4, std::cos(i * 0.3) * 3});
    std::vector<std::int32_t> id(30);
    for (int i = 0; i < 30; ++i) id[i] = i;
    auto r = tm_score_of_alignment(y, y, id, false);
    EXPECT_NEAR(r.tm_score, 1.0, 1e-12);
    EXPECT_EQ(r.n_aligned, 30u);
    EXPECT_NEAR(r.rmsd, 0.0, 1e-3);  // closed-form residual: cancellation on 100 Å scales

    // No aligned pair gives a score of 0, zero aligned residues and the identity transform.
    auto none = tm_score_of_alignment(y, y, std::vector<std::int32_t>(30, -1), false);
    EXPECT_EQ(none.tm_score, 0.0);
    EXPECT_EQ(none.n_aligned, 0u);
    EXPECT_EQ(none.transform, RigidTransform::identity());

    std::vector<std::int32_t> bad = id;
    // Index 30 is one past the last y point, so the call throws std::logic_error.
    bad[5] = 30;
    EXPECT_THROW(tm_score_of_alignment(y, y, bad, false), std::logic_error);

    // Nine exact pairs normalised by ten residues.
    std::vector<Point> a(y.begin(), y.begin() + 10), b = a;
    // Moving the last point 100 along z and marking it unaligned leaves nine exact pairs. Dividing
    // by ten residues gives 0.9.
    b[9][2] += 100.0;
    std::vector<std::int32_t> m(10);
    for (int i = 0; i < 10; ++i) m[i] = i;
    m[9] = -1;
    EXPECT_NEAR(tm_score_of_alignment(a, b, m, false).tm_score, 0.9, 1e-9);
}

TEST(FastAlignmentScore, PerfectMatchSumsToN) {
    std::vector<Point> y;
    for (int i = 0; i < 12; ++i) y.push_back({1.0 * i, 2.0 * std::sin(i), 0.5 * i * i});
    std::vector<std::int32_t> id(12);
    for (int i = 0; i < 12; ++i) id[i] = i;
    SearchScratch s;
    // The fast score is a sum rather than a normalised value: twelve exact pairs give 12, and an
    // all-unaligned map gives 0.
    EXPECT_NEAR(fast_alignment_score(y, y, id, 1.0, 4.5, s).score, 12.0, 1e-9);
    EXPECT_EQ(fast_alignment_score(y, y, std::vector<std::int32_t>(12, -1), 1.0, 4.5, s).score, 0.0);
}

TEST(Recursion, MapsFromScoreSources) {
    DpScratch dp;
    std::vector<double> zeros(5 * 7, 0.0);
    // A 5-by-7 buffer read with row stride 7 for sizes 4 and 6. With every match scoring 0 and a
    // gap of -0.6, the four x residues fill the last four of the six y positions.
    EXPECT_EQ(nw_align_scores(dp, zeros.data(), 7, 4, 6, -0.6),
              (AlignMap{-1, -1, 0, 1, 2, 3}));
    // With gaps costing -1, H against E is still paired one to one rather than opened with gaps.
    EXPECT_EQ(nw_align_sec(dp, "HHHH", "EEEE", -1.0), (AlignMap{0, 1, 2, 3}));
    // With free gaps, the middle CCCC of x is skipped so H meets H and E meets E. With a gap of
    // -1, the leading HHHH of x is left out instead, and y's HHHH pairs with x's CCCC.
    EXPECT_EQ(nw_align_sec(dp, "HHHHCCCCEEEE", "HHHHEEEE", 0.0),
              (AlignMap{0, 1, 2, 3, 8, 9, 10, 11}));
    EXPECT_EQ(nw_align_sec(dp, "HHHHCCCCEEEE", "HHHHEEEE", -1.0),
              (AlignMap{4, 5, 6, 7, 8, 9, 10, 11}));

    std::vector<Point> c;
    for (int i = 0; i < 15; ++i) c.push_back({3.8 * i, std::sin(i) * 5, 0.0});
    AlignMap diag(15);
    for (int i = 0; i < 15; ++i) diag[i] = i;
    // A chain aligned to itself under the identity transform must give the straight diagonal,
    // whether gaps cost -0.6 or nothing.
    for (double gap : {-0.6, 0.0})
        EXPECT_EQ(nw_align_transform(dp, c, c, RigidTransform::identity(), 4.0, gap), diag);
}

TEST(Recursion, IterateWithoutPairsKeepsStart) {
    DpScratch dp;
    SearchScratch s;
    std::vector<Point> x{{0, 0, 0}, {1, 0, 0}, {2, 0, 0}};
    RigidTransform start;
    start.translation = {1, 2, 3};
    // A map with no aligned entry gives a search score of 0.
    EXPECT_EQ(alignment_search_score(x, x, AlignMap(3, -1), search_scales(3, 3), 4.5, s).score, 0.0);
    // With an empty y there is nothing to pair. `dp_iterate` reports a score of -1 and hands back
    // the start transform unchanged.
    auto r = dp_iterate(x, std::span<const Point>{}, dp, start, 0, 2, search_scales(3, 3), 4.5, s);
    EXPECT_EQ(r.score, -1.0);
    EXPECT_EQ(r.transform, start);
}
