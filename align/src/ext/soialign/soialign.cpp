// The SOI-align driver: pairings from an initial superposition and from residue
// neighbourhoods, in both directions; the best is cut by distance and scored.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <stdexcept>

#include "align/nwdp.hpp"
#include "align/soialign.hpp"

namespace align {

// Formats the headline scores into a fixed 160-byte buffer. snprintf truncates anything longer, so
// the returned string never exceeds 159 characters.
std::string SoiAlignResult::display() const {
    char buf[160];
    std::snprintf(buf, sizeof buf, "SoiAlignResult(TM1=%.4f, TM2=%.4f, RMSD=%.2f, Lali=%llu)",
                  tm1, tm2, rmsd, static_cast<unsigned long long>(n_aligned));
    return buf;
}

namespace {

// Turns a y-indexed map (map[j] is the paired x residue or -1) into the x-indexed one. If two
// columns name the same x residue, the later column wins. An entry at or beyond lx throws instead
// of writing out of bounds.
std::vector<std::int32_t> forward_map(const AlignMap& map, std::size_t lx) {
    std::vector<std::int32_t> fwd(lx, -1);
    for (std::size_t j = 0; j < map.size(); ++j) {
        const std::int32_t i = map[j];
        if (i < 0) continue;
        if (static_cast<std::size_t>(i) >= lx) throw std::logic_error("alignment map entry out of range");
        fwd[static_cast<std::size_t>(i)] = static_cast<std::int32_t>(j);
    }
    return fwd;
}

// The reverse of forward_map: each fwd[i] = j becomes map[j] = i in a fresh all-unpaired map of
// length ly. Repeated targets follow the same last-writer rule, and the same range check applies.
AlignMap inverse_map(const std::vector<std::int32_t>& fwd, std::size_t ly) {
    AlignMap map(ly, -1);
    for (std::size_t i = 0; i < fwd.size(); ++i) {
        const std::int32_t j = fwd[i];
        if (j < 0) continue;
        if (static_cast<std::size_t>(j) >= ly) throw std::logic_error("alignment map entry out of range");
        map[static_cast<std::size_t>(j)] = static_cast<std::int32_t>(i);
    }
    return map;
}

// Accepts only well-formed UTF-8. The lead byte sets the length (1 to 4), each continuation byte
// must match 10xxxxxx, and the decoded code point must not be overlong, a surrogate or above
// 0x10FFFF. For example, the pair 0xC0 0x80 decodes to 0, which is below the two-byte minimum of
// 0x80, so it is rejected.
bool valid_utf8(const std::string& s) {
    std::size_t i = 0;
    const std::size_t n = s.size();
    while (i < n) {
        const auto c = static_cast<unsigned char>(s[i]);
        std::size_t len;
        std::uint32_t cp;
        if (c < 0x80) {
            ++i;
            continue;
        } else if ((c & 0xE0) == 0xC0) {
            len = 2;
            cp = c & 0x1F;
        } else if ((c & 0xF0) == 0xE0) {
            len = 3;
            cp = c & 0x0F;
        } else if ((c & 0xF8) == 0xF0) {
            len = 4;
            cp = c & 0x07;
        } else {
            return false;
        }
        // A multi-byte character that starts too close to the end is rejected rather than read
        // past the string.
        if (i + len > n) return false;
        for (std::size_t k = 1; k < len; ++k) {
            const auto b = static_cast<unsigned char>(s[i + k]);
            if ((b & 0xC0) != 0x80) return false;
            cp = (cp << 6) | (b & 0x3F);
        }
        const std::uint32_t min_cp = len == 2 ? 0x80 : len == 3 ? 0x800 : 0x10000;
        if (cp < min_cp || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
        i += len;
    }
    return true;
}

// Local fits of the K-residue neighbourhoods of every (x, y) residue pair, scored by the
// distance of the farthest neighbours after the fit.
ScoreMatrix neighbourhood_matrix(std::span<const Point> x, std::span<const Point> y,
                                 const std::vector<std::uint32_t>& nb_x,
                                 const std::vector<std::uint32_t>& nb_y, std::size_t k,
                                 double d0, double score_d8) {
    // Precondition: nb_x and nb_y hold k neighbour indices per residue (lx*k and ly*k entries), as
    // close_neighbour_lists returns them, each index within its own chain.
    const std::size_t lx = x.size(), ly = y.size();
    // Neighbour coordinates are gathered once so that each of the lx*ly fits reads k contiguous
    // points. Block i*k .. i*k+k-1 is residue i's neighbourhood, in the list's distance order.
    std::vector<Point> px(lx * k), py(ly * k);
    for (std::size_t m = 0; m < lx * k; ++m) px[m] = x[nb_x[m]];
    for (std::size_t m = 0; m < ly * k; ++m) py[m] = y[nb_y[m]];
    ScoreMatrix sk(lx, ly);
    const double d02 = d0 * d0, cut2 = score_d8 * score_d8;
    for (std::size_t i = 0; i < lx; ++i) {
        const std::span<const Point> a(px.data() + i * k, k);
        double* row = sk.row(i + 1);
        for (std::size_t j = 0; j < ly; ++j) {
            const std::span<const Point> b(py.data() + j * k, k);
            // A failed fit leaves the cell at the zero the matrix was created with, so that pair
            // can never be assigned.
            const auto fit = kabsch(a, b, KabschMode::TransformOnly);
            if (!fit) continue;
            // Only the last-ranked neighbours are compared after the fit. The score has the same
            // 1/(1+d²/d0²) form and d8 cut as the superposition score matrix.
            const double d2 = dist2(fit->transform().apply(a[k - 1]), b[k - 1]);
            row[j + 1] = d2 <= cut2 ? 1.0 / (1.0 + d2 / d02) : 0.0;
        }
    }
    return sk;
}

// The result when there are no usable pairs: every y residue is unpaired with distance -1, the
// scores keep their defaults, and only d0_out is filled.
SoiAlignResult empty_result(std::size_t ly, const SoiAlignOptions& opt) {
    SoiAlignResult r;
    r.alignment_map.assign(ly, -1);
    r.pair_distances.assign(ly, -1.0);
    r.d0_out = opt.is_rna ? 3.5 : 5.0;
    return r;
}

}  // namespace

SoiAlignResult soi_align(std::span<const Point> x, std::span<const Point> y,
                         std::string_view seq_x, std::string_view seq_y, std::string_view sec_x,
                         std::string_view sec_y, const RigidTransform& initial,
                         const SoiAlignOptions& opt) {
    const std::size_t lx = x.size(), ly = y.size();
    // Sequences and secondary-structure strings may be longer than the coordinate lists but never
    // shorter. Only their first lx or ly characters are used.
    if (seq_x.size() < lx || seq_y.size() < ly || sec_x.size() < lx || sec_y.size() < ly)
        throw std::logic_error("sequence shorter than its coordinates");
    if (lx == 0 || ly == 0) return empty_result(ly, opt);
    const std::size_t k = opt.close_k;
    const int mode = opt.assignment_mode;
    const SegmentTable seg_x = sse_segments(sec_x.substr(0, lx));
    const SegmentTable seg_y = sse_segments(sec_y.substr(0, ly));
    const ScoreParams params = search_scales(lx, ly);
    const double d0 = params.d0, d8 = params.score_d8;
    // Each assign/superpose run is capped at 2 rounds in fast mode and 30 otherwise. soi_iterate
    // may stop earlier when the score stops changing.
    const int iterations = opt.fast ? 2 : 30;

    AlignMap best_map(ly, -1);
    double best;
    {
        std::vector<Point> xt(lx);
        apply_rigid_transform(initial, x, xt);
        ScoreMatrix s0 = soi_score_matrix(xt, y, d0, d8);
        // The transpose is taken before s0 is moved into the first run, which consumes it as its
        // working matrix.
        ScoreMatrix s0t = transpose_score_matrix(s0);
        const double score_a =
            soi_iterate(x, y, best_map, iterations, params, seg_x, seg_y, mode, false, std::move(s0));
        // The reverse run (y against x) is seeded with the pairs the forward run found. They are
        // passed as an x-indexed map because the chains swap roles. soi_iterate overwrites fwd
        // only when it finds a better score.
        std::vector<std::int32_t> fwd = forward_map(best_map, lx);
        const double score_b =
            soi_iterate(y, x, fwd, iterations, params, seg_y, seg_x, mode, true, std::move(s0t));
        // score_a is -1 when no round produced pairs. A strictly higher score is needed to switch,
        // so ties keep the forward result.
        best = std::max(score_a, -1.0);
        if (score_b > best) {
            best_map = inverse_map(fwd, ly);
            best = score_b;
        }
    }

    // Neighbourhood seeding needs at least 3 neighbours per residue. With a smaller close_k, only
    // the superposition-based runs take part.
    if (k >= 3) {
        const std::vector<std::uint32_t> nb_x = close_neighbour_lists(x, k);
        const std::vector<std::uint32_t> nb_y = close_neighbour_lists(y, k);
        ScoreMatrix sk = neighbourhood_matrix(x, y, nb_x, nb_y, k, d0, d8);
        DpScratch dp;
        {
            AlignMap map_k(ly, -1);
            // In ordered mode, an order-keeping alignment on the neighbourhood scores (gap value
            // -0.6) seeds the map, which the greedy assignment then completes. Otherwise the
            // assignment starts from an empty map.
            if (mode == kSoiOrderedMode) {
                dp.ensure(std::max(lx, ly), std::max(lx, ly));
                map_k = nw_align_scores(dp, sk.v.data(), sk.cols, lx, ly, -0.6);
            }
            greedy_assignment(sk, lx, ly, map_k, seg_x, seg_y, mode);
            // The seeded pairs give a superposition, and the iteration restarts from the score
            // matrix of the moved x. use_given_map is false, so map_k only receives the best map
            // found.
            MapSuperposition sup = superpose_by_map(x, y, map_k, params);
            const double score_c = soi_iterate(x, y, map_k, iterations, params, seg_x, seg_y, mode,
                                               false, soi_score_matrix(sup.xt, y, d0, d8));
            if (score_c > best) {
                best_map = map_k;
                best = score_c;
            }
        }
        {
            // The transposed copy serves the y-to-x run. The original is then released so that
            // only one lx*ly matrix is held at a time.
            const ScoreMatrix skt = transpose_score_matrix(sk);
            sk = ScoreMatrix();
            // This is the x-indexed map for the reversed run. dp was sized to max(lx, ly) above,
            // which also covers the swapped dimensions.
            std::vector<std::int32_t> fwd_k(lx, -1);
            if (mode == kSoiOrderedMode)
                fwd_k = nw_align_scores(dp, skt.v.data(), skt.cols, ly, lx, -0.6);
            greedy_assignment(skt, ly, lx, fwd_k, seg_y, seg_x, mode);
            MapSuperposition sup = superpose_by_map(y, x, fwd_k, params);
            const double score_d = soi_iterate(y, x, fwd_k, iterations, params, seg_y, seg_x, mode,
                                               false, soi_score_matrix(sup.xt, x, d0, d8));
            if (score_d > best) {
                best_map = inverse_map(fwd_k, ly);
                best = score_d;
            }
        }
    }

    // A working copy: the distance cut below removes pairs from map while best_map stays intact.
    AlignMap map = best_map;
    if (std::none_of(map.begin(), map.end(), [](std::int32_t v) { return v >= 0; }))
        return empty_result(ly, opt);

    SearchScratch scratch;
    const double lmin = static_cast<double>(std::min(lx, ly));
    // The final transform comes from a standard score over all kept pairs, normalised by the
    // shorter length.
    const RigidTransform t0 = standard_alignment_score(x, y, map, 1, params.d0_search, lmin, d8,
                                                       d0, false, scratch)
                                  .transform;
    std::vector<Point> xt(lx);
    apply_rigid_transform(t0, x, xt);

    SoiAlignResult r;
    // Distance cut in x order.
    const std::vector<std::int32_t> fwd = forward_map(map, lx);
    std::vector<Point> moved, target, plain;
    // n_paired counts every pair before the cut. Pairs farther apart than d8 after t0 are dropped
    // from map, so n_aligned counts only the survivors.
    for (std::size_t i = 0; i < lx; ++i) {
        const std::int32_t j = fwd[i];
        if (j < 0) continue;
        ++r.n_paired;
        const Point& yj = y[static_cast<std::size_t>(j)];
        if (std::sqrt(dist2(xt[i], yj)) > d8) {
            map[static_cast<std::size_t>(j)] = -1;
            continue;
        }
        moved.push_back(xt[i]);
        plain.push_back(x[i]);
        target.push_back(yj);
    }
    r.n_aligned = moved.size();
    // This is the RMSD of the surviving pairs after their own optimal fit, not after t0.
    if (!moved.empty())
        if (auto fit = kabsch(moved, target, KabschMode::RmsdOnly))
            r.rmsd = std::sqrt(fit->squared_deviation / static_cast<double>(moved.size()));
    auto search = [&](const std::vector<Point>& a, const std::vector<Point>& b, const ScoreParams& p) {
        return superposition_search(a, b, 1, 0, p, p.d0_search, scratch).score;
    };
    const ScoreParams px = final_score_params(static_cast<double>(lx), opt.is_rna);
    r.d0_x = px.d0;
    // This score is normalised with parameters built from the x length, with the pairs listed in x
    // order.
    if (!plain.empty()) r.tm2 = search(plain, target, px);

    // The same pairs in y order.
    plain.clear();
    target.clear();
    for (std::size_t j = 0; j < ly; ++j) {
        const std::int32_t i = map[j];
        if (i < 0) continue;
        const std::size_t ii = static_cast<std::size_t>(i);
        if (std::sqrt(dist2(xt[ii], y[j])) > d8) continue;
        plain.push_back(x[ii]);
        target.push_back(y[j]);
    }
    const ScoreParams py = final_score_params(static_cast<double>(ly), opt.is_rna);
    r.d0_y = py.d0;
    if (!plain.empty()) {
        r.tm1 = search(plain, target, py);
        // The extra scores are computed only when pairs exist. A norm_mode of 1 or above adds a
        // score normalised by the mean of the two lengths.
        if (opt.norm_mode >= 1) {
            const ScoreParams pa =
                final_score_params((static_cast<double>(lx) + static_cast<double>(ly)) / 2.0, opt.is_rna);
            r.tm3 = search(plain, target, pa);
            r.d0_avg = pa.d0;
        }
        if (opt.use_user_length) {
            const ScoreParams pu = final_score_params(opt.user_length, opt.is_rna);
            r.tm4 = search(plain, target, pu);
            r.d0_user = pu.d0;
        }
        if (opt.use_user_d0) {
            // The user d0 is passed as given, its companion value is clamped to 4.5..8.0, and the
            // length field is ly.
            const ScoreParams pd{0.5, static_cast<double>(ly), 0.0, opt.user_d0,
                                 std::clamp(opt.user_d0, 4.5, 8.0), 4.25};
            r.tm5 = search(plain, target, pd);
        }
    }
    r.d0_out = opt.is_rna ? 3.5 : 5.0;

    // Columns 0..ly-1 follow y, each with its partner; unpaired x residues come last.
    r.pair_distances.assign(ly, -1.0);
    // There is one column per y residue plus one per unpaired x residue. For example, lx = 120, ly
    // = 100 and 80 kept pairs give 100 + 40 = 140 columns.
    const std::size_t cols = lx + ly - r.n_aligned;
    std::string ax(cols, '-'), ay(cols, '-'), mk(cols, ' ');
    std::vector<bool> used(lx, false);
    std::size_t identical = 0;
    for (std::size_t j = 0; j < ly; ++j) {
        ay[j] = seq_y[j];
        const std::int32_t i = map[j];
        if (i < 0) continue;
        const std::size_t ii = static_cast<std::size_t>(i);
        used[ii] = true;
        ax[j] = seq_x[ii];
        const double d = std::sqrt(dist2(xt[ii], y[j]));
        r.pair_distances[j] = d;
        // ':' marks pairs closer than d0_out and '.' the rest. Columns after ly keep a blank
        // marker.
        mk[j] = d < r.d0_out ? ':' : '.';
        if (seq_x[ii] == seq_y[j]) ++identical;
    }
    std::size_t c = ly;
    // The c < cols guard keeps every write in range.
    for (std::size_t i = 0; i < lx && c < cols; ++i)
        if (!used[i]) ax[c++] = seq_x[i];
    r.identical_pairs = static_cast<double>(identical);
    // The strings are filled only at output level 1 or below. Each sequence string is kept only if
    // it is valid UTF-8; otherwise that field keeps its default.
    if (opt.output_level <= 1) {
        if (valid_utf8(ax)) r.aligned_seq_x = std::move(ax);
        if (valid_utf8(ay)) r.aligned_seq_y = std::move(ay);
        r.alignment_markers = std::move(mk);
    }
    r.alignment_map = std::move(map);
    r.transform = t0;
    return r;
}

}  // namespace align
