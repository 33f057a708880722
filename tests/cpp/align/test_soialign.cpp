/*
 * Tests the pieces of SOI alignment and the whole soi_align call. The pieces are
 * secondary-structure segment tables, k-nearest neighbour lists and the greedy pairing with its
 * optional order rule inside segments. greedy_fill must match greedy_fill_reference, a slow
 * rescanning version, on random cases. Whole-chain runs cover identical, reversed, rotated and
 * partly moved chains, along with option effects. The run smoothing of flexible segment labels is
 * tested last. The helpers build 1-based score matrices and random chains with 3.8-unit steps.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <vector>

#include "align/flexalign.hpp"
#include "align/soialign.hpp"
#include "align/structure_data.hpp"

using namespace align;

namespace {

// cells is row-major, lx rows of ly. ScoreMatrix is indexed from 1, so cells[i * ly + j] lands at
// (i + 1, j + 1).
ScoreMatrix matrix(std::size_t lx, std::size_t ly, std::vector<double> cells) {
    ScoreMatrix s(lx, ly);
    for (std::size_t i = 0; i < lx; ++i)
        for (std::size_t j = 0; j < ly; ++j) s.at(i + 1, j + 1) = cells[i * ly + j];
    return s;
}

// The greedy fill as a full rescan per pair, the reference for the heap walk.
void greedy_fill_reference(const ScoreMatrix& s, std::size_t lx, std::size_t ly, AlignMap& map,
                           const SegmentTable& seg_x, const SegmentTable& seg_y, int mode) {
    // fwd inverts map, from x index to y index, and is seeded from the pairs already present, so
    // both occupancy checks are single lookups.
    std::vector<std::int32_t> fwd(lx, -1);
    for (std::size_t j = 0; j < ly; ++j)
        if (map[j] >= 0) fwd[static_cast<std::size_t>(map[j])] = static_cast<std::int32_t>(j);
    // A candidate (a, b) must keep order with every existing pair inside a's x segment and b's y
    // segment. A product (a - k) * (b - fwd[k]) <= 0 means crossing or sharing. For example, with
    // (2, 2) paired, (1, 3) gives (1-2) * (3-2) = -1 and is refused. A start of -1 or an empty
    // range skips the check.
    auto passes = [&](std::int64_t a, std::int64_t b) {
        auto [xs, xe] = seg_x[static_cast<std::size_t>(a)];
        if (xs >= 0 && xs < xe)
            for (std::int64_t k = xs; k < xe; ++k)
                if (fwd[k] >= 0 && (a - k) * (b - fwd[k]) <= 0) return false;
        auto [ys, ye] = seg_y[static_cast<std::size_t>(b)];
        if (ys >= 0 && ys < ye)
            for (std::int64_t l = ys; l < ye; ++l)
                if (map[l] >= 0 && (b - l) * (a - map[l]) <= 0) return false;
        return true;
    };
    // Each round rescans every free cell for the largest score. The strict > keeps the first cell
    // in row-major order on ties and never pairs a cell at 0 or below.
    for (;;) {
        double best = 0;
        std::int64_t bi = -1, bj = -1;
        for (std::size_t i = 0; i < lx; ++i) {
            if (fwd[i] >= 0) continue;
            for (std::size_t j = 0; j < ly; ++j) {
                if (map[j] >= 0) continue;
                const double v = s.at(i + 1, j + 1);
                if (v > best && (mode != kSoiOrderedMode || passes(i, j))) {
                    best = v;
                    bi = i;
                    bj = j;
                }
            }
        }
        if (bi < 0) return;
        // Both directions are recorded so later rounds skip both residues.
        map[bj] = static_cast<std::int32_t>(bi);
        fwd[bi] = static_cast<std::int32_t>(bj);
    }
}

// A random walk: each step is a normal random direction scaled to length 3.8. The generator is
// shared, so a fixed seed gives a fixed chain.
std::vector<Point> trace_from(std::mt19937& rng, std::size_t n) {
    std::normal_distribution<double> g(0.0, 1.0);
    std::vector<Point> p(n);
    Point cur{0, 0, 0};
    for (auto& q : p) {
        Point d{g(rng), g(rng), g(rng)};
        const double len = std::sqrt(d[0] * d[0] + d[1] * d[1] + d[2] * d[2]);
        for (int k = 0; k < 3; ++k) cur[k] += 3.8 * d[k] / len;
        q = cur;
    }
    return p;
}

}  // namespace

TEST(SoiPieces, SegmentsAndNeighbourLists) {
    using S = SegmentTable::value_type;
    // Each residue in a run gets that run's half-open range; C, T and the lone H at the end get
    // {-1, -1}.
    EXPECT_EQ(sse_segments("HHHCEEH"),
              (SegmentTable{S{0, 3}, S{0, 3}, S{0, 3}, S{-1, -1}, S{4, 6}, S{4, 6}, S{-1, -1}}));
    EXPECT_EQ(sse_segments("CTCT"), SegmentTable(4, S{-1, -1}));
    EXPECT_EQ(sse_segments("HHEE"), (SegmentTable{S{0, 2}, S{0, 2}, S{2, 4}, S{2, 4}}));

    // Residue 1 is equidistant from 0 and 2: index order breaks the tie; k > n wraps.
    const std::vector<Point> p{{0, 0, 0}, {1, 0, 0}, {2, 0, 0}};
    // Each list holds k entries, starting with the residue itself and then ordered by distance.
    // Residue 1 lists 0 before 2 at equal distance. With k 5 over 3 points, the list repeats from
    // its start, as in 0, 1, 2, 0, 1.
    EXPECT_EQ(close_neighbour_lists(p, 5),
              (std::vector<std::uint32_t>{0, 1, 2, 0, 1, 1, 0, 2, 1, 0, 2, 1, 0, 2, 1}));
    EXPECT_EQ(close_neighbour_lists(p, 2), (std::vector<std::uint32_t>{0, 1, 1, 0, 2, 1}));
}

TEST(SoiPieces, GreedyFillAndSwaps) {
    const SegmentTable none2(2, {-1, -1});
    AlignMap m(2, -1);
    // Mode 0 without segments: the diagonal 1s beat 0.9, the 0.6s beat 0.5, and with no positive
    // cell nothing is paired.
    greedy_assignment(matrix(2, 2, {1, 0.9, 0.9, 1}), 2, 2, m, none2, none2, 0);
    EXPECT_EQ(m, (AlignMap{0, 1}));
    m.assign(2, -1);
    greedy_assignment(matrix(2, 2, {0.5, 0.6, 0.6, 0}), 2, 2, m, none2, none2, 0);
    EXPECT_EQ(m, (AlignMap{1, 0}));
    m.assign(2, -1);
    greedy_assignment(matrix(2, 2, {0, -1, 0, 0}), 2, 2, m, none2, none2, 0);
    EXPECT_EQ(m, (AlignMap{-1, -1}));
    // A swap that beats the greedy choice: 0.9 + 0.1 < 0.8 + 0.8.
    m.assign(2, -1);
    // Plain greedy would take 0.9 then 0.1, a total of 1.0; the swap to 0.8 + 0.8 = 1.6 wins.
    greedy_assignment(matrix(2, 2, {0.9, 0.8, 0.8, 0.1}), 2, 2, m, none2, none2, 0);
    EXPECT_EQ(m, (AlignMap{1, 0}));
}

TEST(SoiPieces, OrderRuleInsideSegments) {
    // One segment spans all four residues of both chains, and the pairs (0, 0) and (2, 2) are
    // seeded. Row 1 holds 0.5 at column 1 and 0.9 at column 3.
    const SegmentTable seg(4, {0, 4});
    // (1, 3) would cross (2, 2); (1, 1) keeps the order. Only mode 6 applies the rule.
    AlignMap m{0, -1, 2, -1};
    greedy_assignment(matrix(4, 4, {0, 0, 0, 0, 0, 0.5, 0, 0.9, 0, 0, 0, 0, 0, 0, 0, 0}), 4, 4, m,
                      seg, seg, kSoiOrderedMode);
    EXPECT_EQ(m, (AlignMap{0, 1, 2, -1}));
    AlignMap free_map{0, -1, 2, -1};
    greedy_assignment(matrix(4, 4, {0, 0, 0, 0, 0, 0.5, 0, 0.9, 0, 0, 0, 0, 0, 0, 0, 0}), 4, 4,
                      free_map, seg, seg, 0);
    EXPECT_EQ(free_map, (AlignMap{0, -1, 2, 1}));
}

// The greedy fill walks a heap instead of rescanning the matrix after every pair; on
// random matrices with many ties, seeded maps and both modes the pairs are the same.
TEST(SoiPieces, GreedyFillMatchesRescanningReference) {
    // The fixed seed makes failures repeatable. Scores are (rng() % 5 - 1) / 4, one of -0.25 to
    // 0.75 in steps of 0.25, so ties are frequent.
    std::mt19937 rng(7);
    for (int trial = 0; trial < 300; ++trial) {
        const std::size_t lx = 1 + rng() % 14, ly = 1 + rng() % 14;
        ScoreMatrix s(lx, ly);
        for (std::size_t i = 1; i <= lx; ++i)
            for (std::size_t j = 1; j <= ly; ++j)
                s.at(i, j) = static_cast<double>(static_cast<int>(rng() % 5) - 1) / 4.0;
        std::string sec_x(lx, 'C'), sec_y(ly, 'C');
        for (auto& c : sec_x) c = "HEC"[rng() % 3];
        for (auto& c : sec_y) c = "HEC"[rng() % 3];
        const SegmentTable seg_x = sse_segments(sec_x), seg_y = sse_segments(sec_y);
        AlignMap seed(ly, -1);
        std::vector<std::size_t> xs(lx);
        std::iota(xs.begin(), xs.end(), 0);
        std::shuffle(xs.begin(), xs.end(), rng);
        // Roughly one y residue in three is seeded with a distinct x from the shuffle, so the seed
        // map stays one-to-one.
        for (std::size_t j = 0; j < ly && j < lx; ++j)
            if (rng() % 3 == 0) seed[j] = static_cast<std::int32_t>(xs[j]);
        for (int mode : {0, kSoiOrderedMode}) {
            AlignMap ref = seed, got = seed;
            greedy_fill_reference(s, lx, ly, ref, seg_x, seg_y, mode);
            greedy_fill(s, lx, ly, got, seg_x, seg_y, mode);
            ASSERT_EQ(ref, got) << "trial " << trial << " mode " << mode;
        }
    }
}

TEST(SoiAlign, IdenticalReversedAndRotatedChains) {
    std::mt19937 rng(3);
    const std::vector<Point> x = trace_from(rng, 40);
    const std::string seq(40, 'A');
    const std::string sec = ca_secondary_structure(x);
    const SoiAlignResult same = soi_align(x, x, seq, seq, sec, sec, RigidTransform{}, SoiAlignOptions{});
    EXPECT_NEAR(same.tm1, 1.0, 1e-9);
    EXPECT_NEAR(same.tm2, 1.0, 1e-9);
    EXPECT_NEAR(same.rmsd, 0.0, 1e-6);
    EXPECT_EQ(same.n_paired, 40u);
    EXPECT_EQ(same.n_aligned, 40u);
    EXPECT_EQ(same.identical_pairs, 40.0);
    EXPECT_EQ(same.alignment_markers, std::string(40, ':'));
    EXPECT_EQ(same.aligned_seq_x.size(), 40u);

    // Residues listed backwards: every residue still finds its twin; the map decreases.
    std::vector<Point> rev(x.rbegin(), x.rend());
    const std::string rsec = ca_secondary_structure(rev);
    const SoiAlignResult back = soi_align(rev, x, seq, seq, rsec, sec, RigidTransform{}, SoiAlignOptions{});
    EXPECT_EQ(back.n_aligned, 40u);
    for (std::size_t j = 0; j < 40; ++j) EXPECT_EQ(back.alignment_map[j], static_cast<std::int32_t>(39 - j));

    // A rotated, shifted copy: the neighbourhood stage finds it without the initial frame.
    RigidTransform t;
    // A turn of 1.1 radians about z plus a shift, while soi_align is given the identity frame.
    const double a = 1.1;
    t.rotation = {{{std::cos(a), -std::sin(a), 0}, {std::sin(a), std::cos(a), 0}, {0, 0, 1}}};
    t.translation = {40, -25, 12};
    std::vector<Point> moved(40);
    apply_rigid_transform(t, x, moved);
    const SoiAlignResult rot = soi_align(moved, x, seq, seq, sec, sec, RigidTransform{}, SoiAlignOptions{});
    EXPECT_NEAR(rot.tm1, 1.0, 1e-6);
    SoiAlignOptions no_nb;
    no_nb.close_k = 2;
    // With close_k cut to 2 the rotated copy is no longer found, and tm1 falls below 0.5.
    EXPECT_LT(soi_align(moved, x, seq, seq, sec, sec, RigidTransform{}, no_nb).tm1, 0.5);
}

TEST(SoiAlign, DistanceCutTextsAndOptions) {
    std::mt19937 rng(11);
    std::vector<Point> x = trace_from(rng, 30);
    std::vector<Point> y = x;
    // Residue 29 of x moves far away: it is paired (n_paired) but cut (n_aligned).
    x[29] = {x[29][0] + 60, x[29][1], x[29][2]};
    const std::string sx = std::string(29, 'A') + "W", sy(30, 'A');
    const std::string secx = ca_secondary_structure(x), secy = ca_secondary_structure(y);
    const SoiAlignResult r = soi_align(x, y, sx, sy, secx, secy, RigidTransform{}, SoiAlignOptions{});
    EXPECT_EQ(r.n_aligned, 29u);
    EXPECT_GE(r.n_paired, r.n_aligned);
    EXPECT_EQ(r.aligned_seq_x.size(), 30u + 30u - 29u);
    EXPECT_EQ(r.aligned_seq_x.back(), 'W');
    EXPECT_EQ(r.aligned_seq_y.back(), '-');
    EXPECT_EQ(r.alignment_map[29], -1);
    EXPECT_EQ(r.pair_distances[29], -1.0);

    SoiAlignOptions o;
    // Output level 2 leaves the texts empty, and is_rna sets d0_out to 3.5 and d0_y to
    // final_d0(30, true).
    o.output_level = 2;
    o.is_rna = true;
    const SoiAlignResult q = soi_align(x, y, sx, sy, secx, secy, RigidTransform{}, o);
    EXPECT_TRUE(q.aligned_seq_x.empty() && q.aligned_seq_y.empty() && q.alignment_markers.empty());
    EXPECT_EQ(q.d0_out, 3.5);
    EXPECT_DOUBLE_EQ(q.d0_y, final_d0(30, true));
    EXPECT_GT(q.tm1, 0.9);
}

// Markers and labels start equal and must end equal. The cases show short runs taking a
// neighbour's label: with k 3, the lone 1 in 0001222 becomes 2.
TEST(FlexSmoothing, LabelRuns) {
    struct Case {
        std::string in, out;
        std::size_t k;
    };
    for (const Case& c : {Case{"00100", "00000", 2}, Case{"001100", "000000", 2},
                          Case{"00111", "11111", 2}, Case{"0001222", "0002222", 3}}) {
        std::string mk = c.in, labels = c.in;
        std::vector<std::int64_t> col(mk.size());
        std::iota(col.begin(), col.end(), 0);
        smooth_segment_labels(mk, col, labels, c.k);
        EXPECT_EQ(mk, c.out) << c.in;
        EXPECT_EQ(labels, c.out) << c.in;
    }
    // A gap column (no y residue) keeps its blank marker and labels follow the residues.
    std::string mk = "0 01", labels = "001";
    // col maps each marker column to a residue, with -1 for a gap. The gap's blank marker stays,
    // and labels holds one entry per residue, 3 against 4 columns.
    smooth_segment_labels(mk, {0, -1, 1, 2}, labels, 2);
    EXPECT_EQ(mk, "0 00");
    EXPECT_EQ(labels, "000");
}
