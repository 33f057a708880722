/*
 * Tests the TM-align engine on C-alpha traces. `read_ca` pulls CA coordinates and one-letter
 * residues from test PDB files. `run` feeds two traces and their CA-derived secondary structure
 * into `tm_align` and unwraps the result. The tests cover the secondary-structure string, the
 * initial-alignment helpers, error messages, self alignment, aligning a piece against the chain it
 * was cut from, early termination through `tm_cut`, and agreement with a table of stored scores
 * for real chain pairs.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "align/structure_data.hpp"
#include "align/tmalign.hpp"

using namespace align;

namespace {

// Coordinates and sequence are kept index-parallel: `seq[i]` is the residue of `coords[i]`, and
// both grow together in `read_ca`.
struct Trace {
    std::vector<Point> coords;
    std::string seq;
};

// CA records of a single-chain test file.
Trace read_ca(const std::string& name) {
    // The name "1aki_A", for example, opens <test data>/align/ca_1aki_A.pdb. If the file cannot be
    // opened, the first getline fails and an empty Trace comes back.
    std::ifstream f(std::string(CORVANE_TEST_DATA) + "/align/ca_" + name + ".pdb");
    Trace t;
    std::string l;
    while (std::getline(f, l)) {
        // Only "ATOM  " records whose fixed atom-name field (columns 12 to 15, padded) is exactly
        // " CA " are kept, so HETATM lines and every other atom are skipped.
        if (l.rfind("ATOM  ", 0) != 0 || l.substr(12, 4) != " CA ") continue;
        // x, y and z are the three 8-character fields starting at columns 30, 38 and 46; stod
        // throws if a field holds no number.
        t.coords.push_back({std::stod(l.substr(30, 8)), std::stod(l.substr(38, 8)),
                            std::stod(l.substr(46, 8))});
        // The three-letter residue name at columns 17 to 19 becomes one letter, keeping `seq` the
        // same length as `coords`.
        t.seq.push_back(residue_one_letter(l.substr(17, 3)));
    }
    return t;
}

// Secondary structure is always computed from the coordinates with `ca_secondary_structure`, and
// default options are used apart from `fast`.
AlignResult run(const Trace& a, const Trace& b, bool fast = false) {
    TmAlignOptions o;
    o.fast = fast;
    auto r = tm_align(a.coords, b.coords, a.seq, b.seq, ca_secondary_structure(a.coords),
                      ca_secondary_structure(b.coords), o);
    // The ternary avoids calling `error()` on a success. On failure the expectation records the
    // message, and an empty AlignResult is returned so the calling test can still run its own
    // checks.
    EXPECT_TRUE(r) << (r ? "" : r.error().message);
    return r ? *r : AlignResult{};
}

}  // namespace

// Twelve points on a helix of radius 2.3 with a rise of 1.5 per residue, turning 100 degrees per
// step. The first two and last two positions stay 'C' and the middle eight read 'H'. Four points
// give all 'C', and an empty span gives an empty string.
TEST(SecondaryStructure, HelixShortChainsAndSmoothing) {
    std::vector<Point> helix;
    for (int i = 0; i < 12; ++i) {
        // Turns i times 100 degrees into radians for cos and sin.
        const double a = i * 100.0 * M_PI / 180.0;
        helix.push_back({2.3 * std::cos(a), 2.3 * std::sin(a), 1.5 * i});
    }
    EXPECT_EQ(ca_secondary_structure(helix), "CCHHHHHHHHCC");
    EXPECT_EQ(ca_secondary_structure(std::span(helix).first(4)), "CCCC");
    EXPECT_EQ(ca_secondary_structure(std::span<const Point>{}), "");
}

TEST(InitialAlignments, Pieces) {
    // Three collinear points spaced 3.8 apart, threaded against themselves.
    std::vector<Point> three{{0, 0, 0}, {3.8, 0, 0}, {7.6, 0, 0}};
    TmAlignWorkspace ws;
    // min_ali 5 exceeds both lengths: the shift 5 - 3 is used unscored.
    EXPECT_EQ(gapless_threading(three, three, search_scales(3, 3), false, ws),
              (AlignMap{2, -1, -1}));

    // Twelve points spaced 12 apart along x still come back as one run covering indices 0 to 11.
    std::vector<Point> steps;
    for (int i = 0; i < 12; ++i) steps.push_back({12.0 * i, 0, 0});
    EXPECT_EQ(longest_compact_run(steps, false), (std::pair<std::size_t, std::size_t>{0, 11}));
    std::vector<Point> broken;
    // From index 4 on, every point is pushed 10 further, so the step from 3 to 4 is 13.8 instead
    // of 3.8. The run 4..9 (six points) is returned over 0..3 (four points).
    for (int i = 0; i < 10; ++i) broken.push_back({3.8 * i + (i >= 4 ? 10.0 : 0.0), 0, 0});
    EXPECT_EQ(longest_compact_run(broken, false), (std::pair<std::size_t, std::size_t>{4, 9}));

    // Holds the values 7 to 56. Trimming to 40 drops five from each end, so the front is value 12
    // (index 5) and the back is value 51 (index 44). A limit of 60 exceeds the size of 50 and
    // leaves all elements.
    std::vector<std::int32_t> fifty(50);
    for (int i = 0; i < 50; ++i) fifty[i] = i + 7;
    auto trimmed = trim_fragment(fifty, 50);
    ASSERT_EQ(trimmed.size(), 40u);
    EXPECT_EQ(trimmed.front(), 12);
    EXPECT_EQ(trimmed.back(), 51);
    EXPECT_EQ(trim_fragment(fifty, 60).size(), 50u);
}

TEST(TmAlign, Failures) {
    Trace a = read_ca("1aki_A");
    // A two-residue trace cut from the start of the first chain, given "CC" as its secondary
    // structure and default options.
    Trace two{{a.coords[0], a.coords[1]}, "KV"};
    auto r = tm_align(two.coords, a.coords, two.seq, a.seq, "CC", ca_secondary_structure(a.coords), {});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "Sequence too short (< 3 residues)");

    TmAlignOptions fixed;
    // With `init_mode` 3 the user alignment is the only start. Every column of "KVF---" against
    // "---KVF" has a gap on one side, so no residue pair is aligned and the call fails.
    fixed.init_mode = 3;
    fixed.user_alignment = std::vector<std::string>{"KVF---", "---KVF"};
    auto sec = ca_secondary_structure(a.coords);
    auto n = tm_align(a.coords, a.coords, a.seq, a.seq, sec, sec, fixed);
    ASSERT_FALSE(n);
    EXPECT_EQ(n.error().message, "No alignment found between the two structures");
}

TEST(TmAlign, SelfAlignment) {
    Trace a = read_ca("1aki_A");
    // Aligning a chain with itself must give TM-scores of 1, zero RMSD, every residue aligned and
    // identical, and an identity transform. `tm3` is 0 and `d0_out` equals `d0_y`.
    AlignResult r = run(a, a);
    EXPECT_NEAR(r.tm1, 1.0, 1e-9);
    EXPECT_NEAR(r.tm2, 1.0, 1e-9);
    EXPECT_NEAR(r.rmsd, 0.0, 1e-5);
    EXPECT_EQ(r.n_aligned, a.coords.size());
    EXPECT_EQ(r.seq_identity, 1.0);
    EXPECT_EQ(r.aligned_seq_x, a.seq);
    EXPECT_EQ(r.aligned_seq_y, a.seq);
    // One ':' marker per residue, since every pair is aligned.
    EXPECT_EQ(r.alignment_markers, std::string(a.coords.size(), ':'));
    EXPECT_EQ(r.tm3, 0.0);
    EXPECT_EQ(r.d0_out, r.d0_y);
    for (int i = 0; i < 3; ++i) {
        EXPECT_NEAR(r.transform.translation[i], 0.0, 1e-6);
        for (int j = 0; j < 3; ++j) EXPECT_NEAR(r.transform.rotation[i][j], i == j, 1e-9);
    }
}

TEST(TmAlign, PieceOfLongerChain) {
    Trace full = read_ca("5h73_A");
    // The first 200 residues of the chain. The piece is residues 100 to 149 of those, so its exact
    // position in `first` is known.
    Trace first{{full.coords.begin(), full.coords.begin() + 200}, full.seq.substr(0, 200)};
    Trace piece{{first.coords.begin() + 100, first.coords.begin() + 150}, first.seq.substr(100, 50)};
    AlignResult r = run(first, piece);
    EXPECT_GT(r.tm1, 0.99);  // normalised by the piece
    EXPECT_LT(r.tm2, 0.4);   // normalised by the 200 residues
    // The reported d0 is the final d0 for the piece length of 50.
    EXPECT_EQ(r.d0_out, final_d0(50, false));
    // Unaligned x residues come first, then the rest.
    EXPECT_EQ(r.aligned_seq_x, first.seq);
    // The piece lines up with x columns 100 to 149, so y is padded with 100 gaps before it and 50
    // after it.
    EXPECT_EQ(r.aligned_seq_y, std::string(100, '-') + piece.seq + std::string(50, '-'));
}

TEST(TmAlign, EarlyTermination) {
    Trace a = read_ca("1aki_A"), b = read_ca("5h73_A");
    TmAlignOptions o;
    // A `tm_cut` of 1.0 against two unrelated chains makes the engine stop early. It still reports
    // success, but the aligned strings are empty and `tm1` equals `tm5`.
    o.tm_cut = 1.0;
    auto r = tm_align(a.coords, b.coords, a.seq, b.seq, ca_secondary_structure(a.coords),
                      ca_secondary_structure(b.coords), o);
    ASSERT_TRUE(r);
    EXPECT_TRUE(r->aligned_seq_x.empty());
    EXPECT_EQ(r->tm1, r->tm5);
    EXPECT_LT(r->tm1, 0.5);
}

namespace {

// The CA-distance assignment without the smoothing passes, as the reference program of the
// stored values assigns it.
std::string raw_assignment(const std::vector<Point>& p) {
    // Euclidean distance between trace indices a and b, through the squared distance.
    auto d = [&](std::size_t a, std::size_t b) { return std::sqrt(dist2(p[a], p[b])); };
    // True when v is strictly within tol of c.
    auto near = [](double v, double c, double tol) { return std::fabs(v - c) < tol; };
    std::string s(p.size(), 'C');
    // Only indices with two neighbours on each side are assigned, so the first two and last two
    // stay 'C'. Fewer than five points leave the string all 'C'.
    for (std::size_t i = 2; i + 2 < p.size(); ++i) {
        const double d13 = d(i - 2, i), d14 = d(i - 2, i + 1), d15 = d(i - 2, i + 2),
                     d24 = d(i - 1, i + 1), d25 = d(i - 1, i + 2), d35 = d(i, i + 2);
        // Six pairwise distances over the five-residue window are tested against the helix targets
        // first, then the strand targets with a tighter tolerance, and finally a turn if d15 is
        // below 8.
        if (near(d15, 6.37, 2.1) && near(d14, 5.18, 2.1) && near(d25, 5.18, 2.1) &&
            near(d13, 5.45, 2.1) && near(d24, 5.45, 2.1) && near(d35, 5.45, 2.1))
            s[i] = 'H';
        else if (near(d15, 13.0, 1.42) && near(d14, 10.4, 1.42) && near(d25, 10.4, 1.42) &&
                 near(d13, 6.1, 1.42) && near(d24, 6.1, 1.42) && near(d35, 6.1, 1.42))
            s[i] = 'E';
        else if (d15 < 8.0)
            s[i] = 'T';
    }
    return s;
}

}  // namespace

// Stored values of the reference TM-align program (normal mode) for every ordered pair of six
// real chains. Its release predates the smoothing of the secondary structure, so the engine is
// given the unsmoothed assignment here.
TEST(TmAlign, AgreesWithReferenceProgram) {
    // Each data row holds two chain names, tm_x, tm_y, the aligned length and the RMSD. Blank
    // lines and lines starting with '#' are skipped.
    std::ifstream f(std::string(CORVANE_TEST_DATA) + "/align/reference_tmalign.tsv");
    std::string line;
    std::map<std::string, Trace> chains;
    int total = 0, close = 0;
    while (std::getline(f, line)) {
        if (line.empty() || line[0] == '#') continue;
        std::istringstream in(line);
        std::string n1, n2;
        double tm_x, tm_y, rmsd;
        std::uint64_t lali;
        in >> n1 >> n2 >> tm_x >> tm_y >> lali >> rmsd;
        for (const auto& n : {n1, n2})
            if (!chains.count(n)) chains[n] = read_ca(n);
        const Trace& a = chains[n1];
        const Trace& b = chains[n2];
        auto r = tm_align(a.coords, b.coords, a.seq, b.seq, raw_assignment(a.coords),
                          raw_assignment(b.coords), {});
        ASSERT_TRUE(r);
        // The stored tm_x is compared with the engine's `tm2` and tm_y with `tm1`; d is the larger
        // of the two deviations.
        const double d = std::max(std::fabs(r->tm2 - tm_x), std::fabs(r->tm1 - tm_y));
        ++total;
        EXPECT_LE(d, 1e-2) << n1 << " " << n2;
        // Every pair must agree within 1e-2. Only pairs within 1e-4 also have to match the aligned
        // count exactly and the RMSD within 0.0051.
        if (d <= 1e-4) {
            ++close;
            EXPECT_EQ(r->n_aligned, lali) << n1 << " " << n2;
            EXPECT_NEAR(r->rmsd, rmsd, 0.0051) << n1 << " " << n2;
        }
    }
    // Guards against a missing or truncated table. At least 20 rows must be read, and at least 95
    // percent of them must be close pairs.
    EXPECT_GE(total, 20);
    EXPECT_GE(close, 0.95 * total);
}
