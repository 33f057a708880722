// The TM-align driver.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <stdexcept>

#include "align/tmalign.hpp"

namespace align {

std::string AlignResult::display() const {
    char buf[160];
    // snprintf truncates rather than overflows if the four numbers ever exceed the 160-byte
    // buffer.
    std::snprintf(buf, sizeof buf, "AlignResult(TM1=%.4f, TM2=%.4f, RMSD=%.2f, Lali=%llu)", tm1,
                  tm2, rmsd, static_cast<unsigned long long>(n_aligned));
    return buf;
}

// Turns two gapped texts into a y-to-x map: each column advances the residue counter of every text
// without '-' there, and a column with residues in both maps y's index to x's. Example: "AC-D"
// over "A-BD" gives map[0] = 0 and map[2] = 2.
AlignMap user_alignment_map(const std::vector<std::string>& texts, std::size_t lx,
                            std::size_t ly) {
    AlignMap map(ly, -1);
    if (texts.size() < 2) throw std::logic_error("user alignment needs two texts");
    // Columns are characters: walk code points, not bytes.
    auto next = [](const std::string& s, std::size_t& pos) -> std::uint32_t {
        // Only the lead byte is compared with '-'; UTF-8 continuation bytes are skipped so a
        // multi-byte character takes one column.
        const auto lead = static_cast<unsigned char>(s[pos++]);
        while (pos < s.size() && (static_cast<unsigned char>(s[pos]) & 0xC0) == 0x80) ++pos;
        return lead;
    };
    const std::string& a = texts[0];
    const std::string& b = texts[1];
    std::size_t pa = 0, pb = 0;
    long long ix = -1, iy = -1;
    // Stops at the end of the shorter text, or when a residue of the second text arrives with
    // either counter past its chain's length.
    while (pa < a.size() && pb < b.size()) {
        const bool gap_a = next(a, pa) == '-';
        const bool gap_b = next(b, pb) == '-';
        if (!gap_a) ++ix;
        if (!gap_b) {
            ++iy;
            if (iy >= static_cast<long long>(ly) || ix >= static_cast<long long>(lx)) break;
            if (!gap_a) map[static_cast<std::size_t>(iy)] = static_cast<std::int32_t>(ix);
        }
    }
    return map;
}

namespace {

// Running best over all starts; take replaces it only on a strictly higher score, so earlier
// starts win ties, and the -1 initial score lets the first candidate in.
struct Best {
    AlignMap map;
    RigidTransform transform;
    double score = -1.0;

    void take(double s, const AlignMap& m, const RigidTransform& t) {
        if (s > score) {
            score = s;
            map = m;
            transform = t;
        }
    }
};

// Early exits report the estimate in all five TM fields; every other field keeps its default.
AlignResult early_result(double est, const RigidTransform& t) {
    AlignResult r;
    r.tm1 = r.tm2 = r.tm3 = r.tm4 = r.tm5 = est;
    r.transform = t;
    return r;
}

}  // namespace

diagnostics::Result<AlignResult> tm_align(std::span<const Point> x, std::span<const Point> y,
                                          std::string_view seq_x, std::string_view seq_y,
                                          std::string_view sec_x, std::string_view sec_y,
                                          const TmAlignOptions& opt) {
    // Allocates a workspace per call; the other overload lets callers reuse one across calls.
    TmAlignWorkspace ws;
    return tm_align(x, y, seq_x, seq_y, sec_x, sec_y, opt, ws);
}

diagnostics::Result<AlignResult> tm_align(std::span<const Point> x, std::span<const Point> y,
                                          std::string_view seq_x, std::string_view seq_y,
                                          std::string_view sec_x, std::string_view sec_y,
                                          const TmAlignOptions& opt, TmAlignWorkspace& ws) {
    const std::size_t lx = x.size(), ly = y.size();
    // Chains under 3 points give an error result, while sequences shorter than their coordinates
    // throw.
    if (lx < 3 || ly < 3) return diagnostics::make_error(kTooShort);
    if (seq_x.size() < lx || seq_y.size() < ly || sec_x.size() < lx || sec_y.size() < ly)
        throw std::logic_error("sequence shorter than its coordinates");
    // A user alignment counts only in modes 1 and 3: mode 3 scores it alone, mode 1 adds it as a
    // final start.
    const bool with_user = (opt.init_mode == 1 || opt.init_mode == 3) && opt.user_alignment;
    if (with_user && opt.user_alignment->size() < 2)
        throw std::logic_error("user alignment needs two texts");

    const ScoreParams params = search_scales(lx, ly);
    const double lmin = params.l_norm;
    // ddcc sets how close a start's score must come to the running best before it is refined: 0.4
    // when the normalising length exceeds 40, else 0.1.
    const double ddcc = lmin > 40 ? 0.4 : 0.1;
    const int iterations = opt.fast ? 2 : 30;
    const double d0_search = params.d0_search;
    ws.dp.ensure(lx, ly);

    Best best;
    best.map.assign(ly, -1);

    auto search_score = [&](const AlignMap& m) {
        return alignment_search_score(x, y, m, params, d0_search, ws.search);
    };
    auto iterate = [&](const RigidTransform& from, int g1, int iters) {
        IterateResult r = dp_iterate(x, y, ws.dp, from, g1, iters, params, d0_search, ws.search);
        best.take(r.score, r.map, r.transform);
    };
    // Early termination: the estimate of the best state against a fraction of tm_cut.
    auto too_low = [&](double f, double& est) {
        // Disabled when tm_cut is zero, negative or NaN; otherwise rescores the current best map
        // and transform against a fraction of tm_cut rising from 0.5 to 0.6 over the stages.
        // Example: tm_cut = 0.5 stops after the first start if est < 0.25.
        if (!(opt.tm_cut > 0)) return false;
        est = tm_score_under_transform(x, y, best.transform, best.map, opt.norm_mode, opt.is_rna);
        return est < f * opt.tm_cut;
    };
    double est = 0.0;

    // The user alignment is taken as given, with no DP refinement.
    if (opt.init_mode == 3 && with_user) {
        AlignMap m = user_alignment_map(*opt.user_alignment, lx, ly);
        ScoredTransform r = standard_alignment_score(x, y, m, 40, d0_search, lmin,
                                                     params.score_d8, params.d0, true, ws.search);
        best.map = std::move(m);
        best.transform = r.transform;
        best.score = r.score;
    } else {
        {
            // Start 1: best shift without gaps, refined at both gap penalties with the full
            // iteration count.
            AlignMap m = gapless_threading(x, y, params, opt.fast, ws);
            ScoredTransform r = search_score(m);
            best.take(r.score, m, r.transform);
            iterate(r.transform, 0, iterations);
            if (too_low(0.5, est)) return early_result(est, best.transform);
        }
        {
            // Start 2: DP on secondary-structure strings only, cut to the chain lengths since the
            // strings may be longer.
            AlignMap m = sec_structure_alignment(ws.dp, sec_x.substr(0, lx), sec_y.substr(0, ly));
            ScoredTransform r = search_score(m);
            best.take(r.score, m, r.transform);
            // Refined only if it reaches a fifth of the running best.
            if (r.score > 0.2 * best.score) iterate(r.transform, 0, iterations);
            if (too_low(0.52, est)) return early_result(est, best.transform);
        }
        // Start 3 is absent when no window pair scored above 0; it gets only two refinement
        // rounds.
        if (auto m = local_superposition_alignment(x, y, params, opt.fast, ws)) {
            ScoredTransform r = search_score(*m);
            best.take(r.score, *m, r.transform);
            if (r.score > ddcc * best.score) iterate(r.transform, 0, 2);
        }
        // Checked even when start 3 produced nothing.
        if (too_low(0.54, est)) return early_result(est, best.transform);
        {
            // Start 4 reads the best map so far, so it must follow the first three starts.
            AlignMap m = sec_superposition_alignment(x, y, sec_x, sec_y, best.map, params, ws);
            ScoredTransform r = search_score(m);
            best.take(r.score, m, r.transform);
            if (r.score > ddcc * best.score) iterate(r.transform, 0, iterations);
            if (too_low(0.56, est)) return early_result(est, best.transform);
        }
        {
            AlignMap m = fragment_threading(x, y, params, opt.fast, ws);
            ScoredTransform r = search_score(m);
            best.take(r.score, m, r.transform);
            // Fragment threading is refined only at the zero gap penalty (g1 = 1).
            if (r.score > ddcc * best.score) iterate(r.transform, 1, 2);
            if (too_low(0.58, est)) return early_result(est, best.transform);
        }
        if (opt.init_mode == 1 && with_user) {
            AlignMap m = user_alignment_map(*opt.user_alignment, lx, ly);
            ScoredTransform r = standard_alignment_score(
                x, y, m, 40, d0_search, lmin, params.score_d8, params.d0, true, ws.search);
            best.take(r.score, m, r.transform);
            iterate(r.transform, 0, iterations);
        }
    }

    // A map with no aligned residue is an error rather than a zero score.
    if (std::none_of(best.map.begin(), best.map.end(), [](std::int32_t v) { return v >= 0; }))
        return diagnostics::make_error(kNoAlignment);
    if (too_low(0.6, est)) return early_result(est, best.transform);

    // Fresh superposition of the chosen map used to select pairs; fast mode passes 40 where normal
    // mode passes 1.
    const ScoredTransform t0 =
        standard_alignment_score(x, y, best.map, opt.fast ? 40 : 1, d0_search, lmin,
                                 params.score_d8, params.d0, false, ws.search);

    // Kept pairs: within score_d8 after the final superposition (all pairs of a fixed
    // user alignment).
    std::vector<std::pair<std::size_t, std::size_t>> kept;
    std::vector<Point> xa, ya;
    kept.reserve(ly);
    for (std::size_t j = 0; j < ly; ++j) {
        const std::int32_t i = best.map[j];
        if (i < 0) continue;
        const Point& px = x[static_cast<std::size_t>(i)];
        // Pairs farther apart than score_d8 after t0 are dropped, except in mode 3 where every
        // user pair is kept.
        if (opt.init_mode != 3 && std::sqrt(dist2(t0.transform.apply(px), y[j])) > params.score_d8)
            continue;
        kept.emplace_back(static_cast<std::size_t>(i), j);
        xa.push_back(px);
        ya.push_back(y[j]);
    }

    AlignResult out;
    out.n_aligned = kept.size();
    if (!kept.empty()) {
        // RMSD over the kept pairs: square root of the least-squares residual divided by the pair
        // count.
        if (auto fit = kabsch(xa, ya, KabschMode::RmsdOnly))
            out.rmsd = std::sqrt(fit->squared_deviation / static_cast<double>(kept.size()));
    }

    // Each TM-score is a fresh superposition search over the kept pairs with the scales for one
    // normalising length.
    auto final_search = [&](const ScoreParams& p) {
        return superposition_search(xa, ya, 1, 0, p, p.d0_search, ws.search);
    };
    const ScoreParams py = final_score_params(static_cast<double>(ly), opt.is_rna);
    // tm1 normalises by y's length and supplies the reported transform, which the markers below
    // also use.
    const ScoredTransform s1 = final_search(py);
    out.tm1 = s1.score;
    out.transform = s1.transform;
    const ScoreParams px = final_score_params(static_cast<double>(lx), opt.is_rna);
    out.tm2 = final_search(px).score;
    out.d0_y = py.d0;
    out.d0_x = px.d0;
    // d0_out ends as the last applicable scale: y's, then average length, user length, user d0,
    // each overriding the one before.
    out.d0_out = py.d0;
    if (opt.norm_mode >= 1) {
        const ScoreParams pa = final_score_params((static_cast<double>(lx) + ly) / 2.0, opt.is_rna);
        out.tm3 = final_search(pa).score;
        out.d0_out = pa.d0;
    }
    if (opt.use_user_length) {
        const ScoreParams pu = final_score_params(opt.user_length, opt.is_rna);
        out.tm4 = final_search(pu).score;
        out.d0_out = pu.d0;
    }
    if (opt.use_user_d0) {
        // The user-d0 scales hold user_d0 itself and a copy clamped into [4.5, 8.0]; e.g. 3.0
        // becomes 4.5 in the clamped field.
        const ScoreParams pd{0.5, static_cast<double>(ly), 0.0, opt.user_d0,
                             std::clamp(opt.user_d0, 4.5, 8.0), 4.25};
        out.tm5 = final_search(pd).score;
        out.d0_out = opt.user_d0;
    }

    // Rows: between pairs the unaligned x residues come first, then the unaligned y ones.
    std::string& ax = out.aligned_seq_x;
    std::string& ay = out.aligned_seq_y;
    std::string& mk = out.alignment_markers;
    // lx + ly is the most columns possible, reached when no residue is paired.
    const std::size_t cols = lx + ly;
    ax.reserve(cols);
    ay.reserve(cols);
    mk.reserve(cols);
    std::size_t px_ = 0, py_ = 0, identical = 0;
    for (const auto& [i, j] : kept) {
        // Gap columns fill up to the pair's residues; a loop does nothing if its index is already
        // there.
        for (; px_ < i; ++px_) {
            ax.push_back(seq_x[px_]);
            ay.push_back('-');
            mk.push_back(' ');
        }
        for (; py_ < j; ++py_) {
            ax.push_back('-');
            ay.push_back(seq_y[py_]);
            mk.push_back(' ');
        }
        ax.push_back(seq_x[i]);
        ay.push_back(seq_y[j]);
        // ':' marks a pair closer than d0_out under the reported transform, '.' any other kept
        // pair.
        mk.push_back(std::sqrt(dist2(out.transform.apply(x[i]), y[j])) < out.d0_out ? ':' : '.');
        if (seq_x[i] == seq_y[j]) ++identical;
        px_ = i + 1;
        py_ = j + 1;
    }
    for (; px_ < lx; ++px_) {
        ax.push_back(seq_x[px_]);
        ay.push_back('-');
        mk.push_back(' ');
    }
    for (; py_ < ly; ++py_) {
        ax.push_back('-');
        ay.push_back(seq_y[py_]);
        mk.push_back(' ');
    }
    // Identity is counted over kept pairs, not over either chain's length.
    out.seq_identity =
        kept.empty() ? 0.0 : static_cast<double>(identical) / static_cast<double>(kept.size());
    return out;
}

}  // namespace align
