#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "align/mmalign.hpp"
#include "align/se.hpp"

using namespace align;

namespace {

std::vector<Point> line(std::size_t n, double step = 3.8, Point origin = {0, 0, 0}) {
    std::vector<Point> p(n);
    for (std::size_t i = 0; i < n; ++i)
        p[i] = {origin[0] + step * static_cast<double>(i), origin[1], origin[2]};
    return p;
}

}  // namespace

TEST(Se, IdenticalChainsInTheSameFrame) {
    const auto x = line(30);
    const std::string seq(30, 'A');
    const SeResult r = se_align(x, x, seq, seq, SeOptions{});
    EXPECT_DOUBLE_EQ(r.tm_by_y, 1.0);
    EXPECT_DOUBLE_EQ(r.tm_by_x, 1.0);
    EXPECT_EQ(r.rmsd, 0.0);
    EXPECT_EQ(r.n_aligned, 30u);
    EXPECT_EQ(r.markers, std::string(30, ':'));
    EXPECT_EQ(r.n_identical, 30.0);
    for (std::size_t j = 0; j < 30; ++j) EXPECT_EQ(r.invmap[j], static_cast<std::int32_t>(j));
}

TEST(Se, FarApartPairsAreDroppedButStayInTheMapWithoutHinge) {
    const auto x = line(5, 3.8, {0, 100, 0});
    const auto y = line(4);
    const SeResult r = se_align(x, y, "ABCDE", "VWXY", SeOptions{});
    EXPECT_EQ(r.n_aligned, 0u);
    EXPECT_EQ(r.n_paired, 4u);
    EXPECT_EQ(r.rmsd, 0.0);
    EXPECT_EQ(r.seqx_aligned, "ABCDE----");
    EXPECT_EQ(r.seqy_aligned, "-----VWXY");
    EXPECT_EQ(r.markers, std::string(9, ' '));
    EXPECT_EQ(std::count(r.invmap.begin(), r.invmap.end(), -1), 0);
    // In hinge mode the dropped pairs leave the map.
    const SeResult h = se_align(x, y, "ABCDE", "VWXY", SeOptions{}, nullptr, 1);
    EXPECT_EQ(std::count(h.invmap.begin(), h.invmap.end(), -1), 4);
}

TEST(Se, MarkerThresholdsAndOutputLevel) {
    // One pair at 4.9 A and one at 5.0 A (far residues keep the DP from shifting).
    const std::vector<Point> x{{0, 4.9, 0}, {50, 5.0, 0}};
    const std::vector<Point> y{{0, 0, 0}, {50, 0, 0}};
    EXPECT_EQ(se_align(x, y, "AB", "AB", SeOptions{}).markers, ":.");
    SeOptions rna;
    rna.is_rna = true;
    EXPECT_EQ(se_align(x, y, "AB", "AB", rna).markers, "..");
    SeOptions quiet;
    quiet.output_level = 2;
    const SeResult q = se_align(x, y, "AB", "AB", quiet);
    EXPECT_TRUE(q.seqx_aligned.empty() && q.markers.empty() && q.column_distances.empty());
    EXPECT_EQ(q.n_identical, 0.0);
    EXPECT_DOUBLE_EQ(q.tm_by_y, se_align(x, y, "AB", "AB", SeOptions{}).tm_by_y);
}

TEST(Se, UserAlignmentIsKeptWhateverTheDistance) {
    const std::vector<Point> x{{0, 0, 0}, {3.8, 0, 0}, {7.6, 0, 0}};
    const std::vector<Point> y{{0, 0, 0}, {3.8, 90, 0}, {7.6, 90, 0}};
    SeOptions o;
    o.use_user_alignment = true;
    o.user_alignment = {"AB-C", "A-DC"};
    const SeResult r = se_align(x, y, "ABC", "ADC", o);
    EXPECT_EQ(r.invmap, (AlignMap{0, -1, 2}));
    EXPECT_EQ(r.n_aligned, 2u);
}

TEST(Se, HingeModeMarksOnlyTheAddedPairs) {
    const auto x = line(20);
    const std::string seq(20, 'G');
    AlignMap initial(20, -1);
    for (std::size_t j = 0; j < 10; ++j) initial[j] = static_cast<std::int32_t>(j);
    const SeResult r = se_align(x, x, seq, seq, SeOptions{}, &initial, 3);
    EXPECT_EQ(r.n_aligned, 20u);
    EXPECT_EQ(r.markers, std::string(10, ':') + std::string(10, '3'));
    // Pairs of the initial alignment add nothing to the scores.
    EXPECT_NEAR(r.tm_by_y, 0.5, 1e-12);
}

TEST(Se, HingeModeDropsInitialPairsThatCrossThePath) {
    // The path pairs (x0, y0) and (x1, y1); the initial pair (x0, y2) reuses x0 out of
    // order and must not survive next to them.
    const std::vector<Point> x{{0, 0, 0}, {3.8, 0, 0}};
    const std::vector<Point> y{{0, 0, 0}, {3.8, 0, 0}, {40, 40, 0}};
    const AlignMap initial{-1, -1, 0};
    const SeResult r = se_align(x, y, "AB", "CDE", SeOptions{}, &initial, 1);
    EXPECT_EQ(r.invmap, (AlignMap{0, 1, -1}));
    EXPECT_EQ(r.seqx_aligned, "AB-");
    EXPECT_EQ(r.seqy_aligned, "CDE");
    // An initial pair that fits is taken by the path through its bonus and kept however
    // far apart; only the pairs the call adds carry the hinge mark.
    const std::vector<Point> x3{{0, 0, 0}, {60, 0, 0}, {7.6, 0, 0}};
    const std::vector<Point> y3{{0, 0, 0}, {0, 60, 0}, {7.6, 0, 0}};
    const AlignMap between{-1, 1, -1};
    const SeResult k = se_align(x3, y3, "ABC", "DEF", SeOptions{}, &between, 1);
    EXPECT_EQ(k.invmap, (AlignMap{0, 1, 2}));
    EXPECT_EQ(k.markers, "1.1");
}

TEST(MmAssignment, GreedyThenSwaps) {
    // Greedy takes 0.9 (0,0) then 0.1 (1,1); the swap to (0,1), (1,0) gains 0.8 + 0.8 - 1.0.
    const std::vector<double> tm{0.9, 0.8, 0.8, 0.1};
    const ChainAssignment a = enhanced_greedy_assignment(tm, 2, 2);
    EXPECT_EQ(a.query_to_target, (std::vector<std::int32_t>{1, 0}));
    EXPECT_EQ(a.target_to_query, (std::vector<std::int32_t>{1, 0}));
    EXPECT_NEAR(a.score, 1.6, 1e-12);
    // Extra query chains stay unassigned; an all-zero table assigns nothing.
    const ChainAssignment b = enhanced_greedy_assignment({0.2, 0.7, 0.3}, 3, 1);
    EXPECT_EQ(b.query_to_target, (std::vector<std::int32_t>{-1, 0, -1}));
    const ChainAssignment z = enhanced_greedy_assignment({0.0, 0.0, 0.0, 0.0}, 2, 2);
    EXPECT_EQ(z.score, 0.0);
    EXPECT_EQ(z.query_to_target, (std::vector<std::int32_t>{-1, -1}));
}

TEST(MmAssignment, HomoOligomerSeededByCentroids) {
    // Three equal chains on a line; the query is the target shifted by one chain spacing,
    // so the seed (0, 1) with its translation lines the centroids up.
    const std::vector<Point> tc{{0, 0, 0}, {10, 0, 0}, {20, 0, 0}};
    const std::vector<Point> qc{{-10, 0, 0}, {0, 0, 0}, {10, 0, 0}};
    std::vector<double> tm(9, 0.8);
    std::vector<RigidTransform> tr(9);
    for (auto& t : tr) t.translation = {10, 0, 0};
    const ChainAssignment a = homo_oligomer_assignment(tm, tr, qc, tc, centroid_scale(tc), 300);
    EXPECT_EQ(a.query_to_target, (std::vector<std::int32_t>{0, 1, 2}));
    EXPECT_NEAR(a.score, (2.4 / 300.0) * (3.0 / 3.0), 1e-12);
    EXPECT_DOUBLE_EQ(centroid_scale(tc), 10.0);
    EXPECT_DOUBLE_EQ(centroid_scale({{1, 2, 3}}), -1.0);
}

TEST(MmAssignment, HomoOligomerGuardsDegenerateScalesAndNaN) {
    // Coinciding target centroids make the centroid scale 0; a seed that maps a query
    // centroid exactly onto a target centroid used to divide 0 by 0.
    const std::vector<Point> tc{{0, 0, 0}, {0, 0, 0}, {0, 0, 0}};
    const std::vector<Point> qc{{0, 0, 0}, {0, 0, 0}, {0, 0, 0}};
    EXPECT_EQ(centroid_scale(tc), 0.0);
    std::vector<double> tm(9, 0.5);
    tm[4] = 0.6;
    const std::vector<RigidTransform> tr(9);
    const ChainAssignment a = homo_oligomer_assignment(tm, tr, qc, tc, 0.0, 100);
    EXPECT_TRUE(std::isfinite(a.score));
    EXPECT_GT(a.score, 0.0);
    EXPECT_EQ(a.query_to_target[1], 1);
    for (std::int32_t t : a.query_to_target) EXPECT_GE(t, 0);
    // Centroids that are not numbers give keys that are not numbers: they sort lowest and
    // the search stays well defined (no seed with a NaN score is taken).
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const std::vector<Point> qn{{nan, 0, 0}, {0, 0, 0}, {0, 0, 0}};
    const ChainAssignment b = homo_oligomer_assignment(tm, tr, qn, tc, nan, 100);
    EXPECT_FALSE(std::isnan(b.score));
    const ChainAssignment c = homo_oligomer_assignment(tm, tr, qc, tc, -1.0, 100);
    const ChainAssignment d = homo_oligomer_assignment(tm, tr, qc, tc, 1.0, 100);
    EXPECT_EQ(c.score, d.score);
}

TEST(MmAlign, ErrorsAndShortChains) {
    ComplexChain c;
    c.coords = line(10);
    c.sequence = std::string(10, 'A');
    c.sec_structure = std::string(10, 'C');
    auto empty = mm_align({}, {c});
    ASSERT_FALSE(empty);
    EXPECT_EQ(empty.error().message, kNoChains);
    EXPECT_FALSE(mm_align({c}, {}));

    ComplexChain tiny;
    tiny.coords = line(2);
    tiny.sequence = "AA";
    tiny.sec_structure = "CC";
    auto r = mm_align({tiny}, {c});
    ASSERT_TRUE(r);
    EXPECT_TRUE(r->chain_assignments.empty());
    EXPECT_EQ(r->total_score, 0.0);
    EXPECT_EQ(mm_final_assignment({1, -1, 0}), (std::vector<std::int32_t>{1, -1, 0}));
}
