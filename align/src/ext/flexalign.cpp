// FlexAlign: rigid superposition, then hinge segments for the residues left unaligned.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <stdexcept>

#include "align/flexalign.hpp"
#include "align/se.hpp"
#include "align/tmalign.hpp"

namespace align {

// Formats the two TM-scores, RMSD, aligned count and hinge count into a fixed 192-byte buffer;
// snprintf truncates anything longer instead of writing past it.
std::string FlexAlignResult::display() const {
    char buf[192];
    std::snprintf(buf, sizeof buf,
                  "FlexAlignResult(TM1=%.4f, TM2=%.4f, RMSD=%.2f, Lali=%llu, hinges=%llu)", tm1,
                  tm2, rmsd, static_cast<unsigned long long>(n_aligned),
                  static_cast<unsigned long long>(hinge_count));
    return buf;
}

// Returns a new vector the same size as points with each point moved by t, leaving the input as it
// was for the other transforms applied to it later.
std::vector<Point> transformed_points(const RigidTransform& t, std::span<const Point> points) {
    std::vector<Point> out(points.size());
    apply_rigid_transform(t, points, out);
    return out;
}

// Moves short runs of segment labels into neighbouring segments so that segments form contiguous
// stretches. mk holds one label per alignment column (' ' where no pair is aligned), col_res maps
// each column to its y residue or -1, and labels holds one label per y residue. Every change goes
// through relabel, so mk and labels stay in step. Four passes run in order, and each visits the
// labels from the highest digit down to '0'.
void smooth_segment_labels(std::string& mk, const std::vector<std::int64_t>& col_res,
                           std::string& labels, std::size_t k_count) {
    const std::size_t n = mk.size();
    if (col_res.size() < n) throw std::logic_error("column residues shorter than the markers");
    constexpr char blank = ' ';
    auto has_y = [&](std::size_t p) { return col_res[p] >= 0; };
    // Writes the new label to the column and, when the column carries a y residue, to that residue
    // as well; labels.at throws if col_res points past the end of labels.
    auto relabel = [&](std::size_t p, char v) {
        mk[p] = v;
        if (col_res[p] >= 0) labels.at(static_cast<std::size_t>(col_res[p])) = v;
    };
    // Scans leftwards for the closest non-blank column and reports its distance in dist; when
    // there is none it returns blank with dist 0.
    auto nearest_left = [&](std::size_t p, std::size_t& dist) {
        for (std::size_t q = p; q-- > 0;)
            if (mk[q] != blank) {
                dist = p - q;
                return mk[q];
            }
        dist = 0;
        return blank;
    };
    // Mirror of nearest_left, scanning towards the end of mk.
    auto nearest_right = [&](std::size_t p, std::size_t& dist) {
        for (std::size_t q = p + 1; q < n; ++q)
            if (mk[q] != blank) {
                dist = q - p;
                return mk[q];
            }
        dist = 0;
        return blank;
    };
    // Calls body with '0'+k for k from k_count-1 down to 0, so with k_count 3 the order is '2',
    // '1', '0'.
    auto for_labels = [&](auto&& body) {
        for (std::size_t k = k_count; k-- > 0;) body(static_cast<char>('0' + k));
    };

    // Single columns between equal labels.
    for_labels([&](char c) {
        // A column whose label differs from its neighbours takes theirs. The first column takes
        // the second column's label, a middle column changes only when both neighbours agree, and
        // the last column takes the previous label. For example, "010" becomes "000".
        for (std::size_t p = 0; p < n; ++p) {
            if (!has_y(p) || labels.at(static_cast<std::size_t>(col_res[p])) != c) continue;
            // A single column has no neighbour to copy from.
            if (n < 2) continue;
            if (p == 0) {
                if (mk[1] != c && mk[1] != blank) relabel(p, mk[1]);
            } else if (p + 1 < n) {
                if (mk[p + 1] == mk[p - 1] && mk[p + 1] != c && mk[p + 1] != blank)
                    relabel(p, mk[p + 1]);
            } else if (mk[p - 1] != c && mk[p - 1] != blank) {
                relabel(p, mk[p - 1]);
            }
        }
    });
    // Single columns between blanks.
    for_labels([&](char c) {
        for (std::size_t p = 0; p < n; ++p) {
            if (!has_y(p) || mk[p] != c) continue;
            // Columns with a blank directly on each side are left to the last pass; the others
            // look past blanks to the nearest labelled columns.
            if (p > 0 && p + 1 < n && mk[p - 1] == blank && mk[p + 1] == blank) continue;
            std::size_t dl, dr;
            const char l = nearest_left(p, dl), r = nearest_right(p, dr);
            // A label that continues on either side is not isolated.
            if (l == c || r == c) continue;
            // Neighbours with different labels leave the column for the distance rule of the last
            // pass. Example: in "0 10" the '1' has a '0' at distance 2 on its left and at distance
            // 1 on its right; both sides agree, so it becomes '0'.
            if (l != blank && r != blank && l != r) continue;
            if (r != blank) relabel(p, r);
            else if (l != blank) relabel(p, l);
        }
    });
    // Pairs of columns.
    if (n > 1) {
        for_labels([&](char c) {
            for (std::size_t p = 0; p + 1 < n; ++p) {
                if (!has_y(p)) continue;
                if (p == 0) {
                    // A leading pair of c followed by a different label joins that label, so "110"
                    // becomes "000".
                    if (n >= 3 && mk[0] == c && mk[1] == c && mk[2] != blank && mk[2] != c) {
                        const char v = mk[2];
                        relabel(0, v);
                        relabel(1, v);
                    }
                    continue;
                }
                if (mk[p] != c || mk[p + 1] != c) continue;
                // Inside the string, a pair changes only when the labels just before and just
                // after it agree, so "0110" becomes "0000"; a pair at the very end takes the label
                // before it.
                if (p + 2 < n) {
                    const char v = mk[p + 2];
                    if (v != blank && v != c && v == mk[p - 1]) {
                        relabel(p, v);
                        relabel(p + 1, v);
                    }
                } else {
                    const char v = mk[p - 1];
                    if (v != blank && v != c) {
                        relabel(p, v);
                        relabel(p + 1, v);
                    }
                }
            }
        });
    }
    // Remaining single columns: to the nearer neighbouring label, ties to the right.
    for_labels([&](char c) {
        for (std::size_t p = 0; p < n; ++p) {
            if (!has_y(p) || mk[p] != c) continue;
            std::size_t dl, dr;
            const char l = nearest_left(p, dl);
            // A c column that has no c as its nearest labelled column on either side moves to the
            // closer side, or to the left label when nothing lies to its right. Example: "00 1
            // 22" ends as "00 0  22", since the '1' has a '0' at distance 2 and a '2' at distance
            // 3.
            if (l == c) continue;
            const char r = nearest_right(p, dr);
            if (r == blank) {
                relabel(p, l);
                continue;
            }
            if (r == c) continue;
            if (l == blank) relabel(p, r);
            else relabel(p, dl < dr ? l : r);
        }
    });
}

// Superposes x onto y rigidly, then, while enough residues stay unpaired, adds up to nine further
// transforms, each found by TM-aligning only the leftover residues. Each aligned pair is then
// given to the transform that fits it best, the labels are smoothed, and the scores are rebuilt
// from each pair's own transform. An error from the first TM-align is returned; a failure in a
// later one only ends the hinge search.
diagnostics::Result<FlexAlignResult> flex_align(std::span<const Point> x, std::span<const Point> y,
                                                std::string_view seq_x, std::string_view seq_y,
                                                std::string_view sec_x, std::string_view sec_y,
                                                const FlexAlignOptions& opt) {
    const std::size_t lx = x.size(), ly = y.size();
    if (seq_x.size() < lx || seq_y.size() < ly || sec_x.size() < lx || sec_y.size() < ly)
        throw std::logic_error("sequence shorter than its coordinates");
    // Cutting the strings to the coordinate counts keeps every residue index used below inside all
    // three inputs.
    seq_x = seq_x.substr(0, lx);
    seq_y = seq_y.substr(0, ly);
    sec_x = sec_x.substr(0, lx);
    sec_y = sec_y.substr(0, ly);
    // Segment labels are single digits.
    const std::uint64_t max_hinges = std::min<std::uint64_t>(opt.max_hinges, 9);

    TmAlignOptions tm;
    if (!opt.user_alignment.empty()) tm.user_alignment = opt.user_alignment;
    tm.user_length = opt.user_length;
    tm.user_d0 = opt.user_d0;
    tm.tm_cut = -1.0;
    tm.init_mode = opt.init_mode;
    tm.norm_mode = opt.norm_mode;
    tm.use_user_length = opt.use_user_length;
    tm.use_user_d0 = opt.use_user_d0;
    tm.fast = opt.fast;
    tm.is_rna = opt.is_rna;
    SeOptions se;
    se.user_alignment = opt.user_alignment;
    se.norm_length = opt.user_length;
    se.user_d0 = opt.user_d0;
    se.output_level = 0;
    se.is_rna = opt.is_rna;
    // SE takes the user alignment only in init mode 3; in other modes it runs its own dynamic
    // programming even when user_alignment is filled.
    se.use_user_alignment = opt.init_mode == 3;
    se.average_norm = opt.norm_mode != 0;
    se.scale_by_user_d0 = opt.use_user_d0;
    se.norm_length_mode = opt.use_user_length ? 1 : 0;

    TmAlignWorkspace ws;
    auto r0 = tm_align(x, y, seq_x, seq_y, sec_x, sec_y, tm, ws);
    if (!r0) return r0.take_error();
    std::vector<RigidTransform> transforms{r0->transform};

    // The first SE run has hinge 1 and no initial map, so every kept pair is marked '1'; replacing
    // '1' with '0' makes the rigid core segment 0.
    SeResult s = se_align(transformed_points(transforms[0], x), y, seq_x, seq_y, se, nullptr, 1, ws.dp);
    std::replace(s.markers.begin(), s.markers.end(), '1', '0');

    const std::size_t lmin = std::min(lx, ly);
    // Each round needs at least five residues of the shorter chain still unpaired. h counts
    // accepted hinges and grows only when a round is kept.
    for (std::uint64_t h = 0; max_hinges > 0 && s.n_aligned + 5 <= lmin;) {
        std::vector<Point> ux, uy;
        std::string useq_x, useq_y, usec_x, usec_y;
        const std::size_t cols = std::min(s.seqx_aligned.size(), s.seqy_aligned.size());
        std::size_t ix = 0, iy = 0;
        // Walks the alignment columns with one residue cursor per chain and collects each residue
        // that sits opposite a gap; these leftovers are what the next superposition fits.
        for (std::size_t c = 0; c < cols; ++c) {
            const bool has_x = s.seqx_aligned[c] != '-', has_y = s.seqy_aligned[c] != '-';
            if (has_x) {
                if (!has_y && ix < lx) {
                    ux.push_back(x[ix]);
                    useq_x.push_back(seq_x[ix]);
                    usec_x.push_back(sec_x[ix]);
                }
                ++ix;
            }
            if (has_y) {
                if (!has_x && iy < ly) {
                    uy.push_back(y[iy]);
                    useq_y.push_back(seq_y[iy]);
                    usec_y.push_back(sec_y[iy]);
                }
                ++iy;
            }
        }
        // TM-align needs at least three points on each side.
        if (ux.size() < 3 || uy.size() < 3) break;
        auto rh = tm_align(ux, uy, useq_x, useq_y, usec_x, usec_y, tm, ws);
        if (!rh) break;
        const RigidTransform th = rh->transform;
        // The new transform moves all of x, and SE starts from the current map with marker h+1, so
        // only pairs that are new relative to that map carry the new digit.
        SeResult s2 = se_align(transformed_points(th, x), y, seq_x, seq_y, se, &s.invmap,
                               static_cast<int>(h + 1), ws.dp);
        const char mark = static_cast<char>('0' + h + 1);
        const auto added = std::count(s2.markers.begin(), s2.markers.end(), mark);
        // A hinge is kept only when it adds at least five newly marked pairs and raises the
        // aligned count by at least five; otherwise the previous result stands.
        if (added < 5 || s2.n_aligned < s.n_aligned + 5) break;
        s = std::move(s2);
        transforms.push_back(th);
        if (++h == max_hinges) break;
    }

    FlexAlignResult out;
    out.alignment_map = s.invmap;
    out.aligned_seq_x = std::move(s.seqx_aligned);
    out.aligned_seq_y = std::move(s.seqy_aligned);
    out.column_distances = std::move(s.column_distances);
    out.d0_out = s.d0_marker;
    out.n_paired = s.n_paired;
    out.n_aligned = s.n_aligned;
    // With no accepted hinge, the SE scores of the rigid alignment are reported unchanged.
    if (transforms.size() == 1) {
        out.transforms = std::move(transforms);
        out.alignment_markers = std::move(s.markers);
        out.tm1 = s.tm_by_y;
        out.tm2 = s.tm_by_x;
        out.tm3 = s.tm_by_average;
        out.tm4 = s.tm_by_norm_length;
        out.tm5 = s.tm_by_user_d0;
        out.d0_y = s.d0_y;
        out.d0_x = s.d0_x;
        out.d0_user = s.d0_norm_length;
        out.d0_avg = s.d0_average;
        out.rmsd = s.rmsd;
        out.identical_pairs = s.n_identical;
        out.hinge_count = 0;
        return out;
    }

    // Each aligned pair goes to the segment that brings it closest (ties to the lowest).
    std::size_t k_count = transforms.size();
    const AlignMap& map = out.alignment_map;
    std::vector<double> best(ly, -1.0);
    std::string labels(ly, ' ');
    // Looping k downwards with <= lets a lower segment overwrite an equal distance, which is how
    // ties end at the lowest index.
    for (std::size_t k = k_count; k-- > 0;) {
        const std::vector<Point> xk = transformed_points(transforms[k], x);
        for (std::size_t j = 0; j < ly; ++j) {
            const std::int32_t i = map[j];
            if (i < 0) continue;
            const double d = std::sqrt(dist2(xk[static_cast<std::size_t>(i)], y[j]));
            if (best[j] < 0 || d <= best[j]) {
                best[j] = d;
                labels[j] = static_cast<char>('0' + k);
            }
        }
    }

    std::string mk = std::move(s.markers);
    const std::string& ay = out.aligned_seq_y;
    // col_res links each column to its y residue so the smoother can update mk and labels
    // together; columns with a gap in y keep -1 and their blank marker.
    std::vector<std::int64_t> col_res(mk.size(), -1);
    {
        std::size_t r = 0;
        for (std::size_t p = 0; p < mk.size() && p < ay.size(); ++p) {
            if (ay[p] == '-') continue;
            if (r < ly) {
                col_res[p] = static_cast<std::int64_t>(r);
                // Columns with a y residue take that residue's segment digit, or ' ' when the
                // residue is unpaired, replacing SE's ':', '.' and hinge marks.
                mk[p] = labels[r];
            }
            ++r;
        }
    }
    smooth_segment_labels(mk, col_res, labels, k_count);

    // Distances under each pair's own segment.
    std::vector<std::vector<Point>> moved(k_count);
    for (std::size_t j = 0; j < ly; ++j) {
        const std::int32_t i = map[j];
        // Pairs whose label was cleared keep the closest distance found over all segments.
        if (i < 0 || labels[j] == ' ') continue;
        const std::size_t k = static_cast<std::size_t>(labels[j] - '0');
        if (moved[k].empty()) moved[k] = transformed_points(transforms[k], x);
        best[j] = std::sqrt(dist2(moved[k][static_cast<std::size_t>(i)], y[j]));
    }

    // The d0 values are recomputed from the lengths because the scores below are rebuilt from the
    // per-segment distances.
    out.d0_x = final_d0(static_cast<double>(lx), opt.is_rna);
    out.d0_y = final_d0(static_cast<double>(ly), opt.is_rna);
    if (opt.norm_mode == 1)
        out.d0_avg = final_d0((static_cast<double>(lx) + static_cast<double>(ly)) / 2.0, opt.is_rna);
    if (opt.use_user_length) out.d0_user = final_d0(opt.user_length, opt.is_rna);
    double s1 = 0.0, s2 = 0.0, s3 = 0.0, s4 = 0.0, s5 = 0.0, sd2 = 0.0;
    // Each pair contributes 1/(1+(d/d0)^2): d equal to d0 gives 0.5, and d equal to 2·d0 gives
    // 0.2.
    auto term = [](double d, double d0) {
        const double q = d / d0;
        return 1.0 / (1.0 + q * q);
    };
    for (std::size_t j = 0; j < ly; ++j) {
        if (map[j] < 0 || best[j] < 0) continue;
        const double d = best[j];
        s1 += term(d, out.d0_y);
        s2 += term(d, out.d0_x);
        if (opt.norm_mode == 1) s3 += term(d, out.d0_avg);
        if (opt.use_user_length) s4 += term(d, out.d0_user);
        if (opt.use_user_d0) s5 += term(d, opt.user_d0);
        sd2 += d * d;
    }
    out.tm1 = s1 / static_cast<double>(ly);
    out.tm2 = s2 / static_cast<double>(lx);
    if (opt.norm_mode == 1) out.tm3 = s3 / ((static_cast<double>(lx) + static_cast<double>(ly)) / 2.0);
    // When user_length is not positive, the raw sum is stored undivided.
    if (opt.use_user_length) out.tm4 = opt.user_length > 0 ? s4 / opt.user_length : s4;
    if (opt.use_user_d0) out.tm5 = s5 / static_cast<double>(ly);
    // The divisor is SE's aligned count, while sd2 sums every mapped pair that has a distance.
    out.rmsd = out.n_aligned ? std::sqrt(sd2 / static_cast<double>(out.n_aligned)) : 0.0;

    const std::size_t cols = std::min({mk.size(), out.aligned_seq_x.size(), ay.size()});
    std::size_t identical = 0;
    for (std::size_t p = 0; p < cols; ++p)
        if (mk[p] != ' ' && out.aligned_seq_x[p] == ay[p]) ++identical;
    out.identical_pairs = static_cast<double>(identical);

    // Trailing segments that lost every pair are dropped; empty middle ones stay.
    while (k_count > 1 && mk.find(static_cast<char>('0' + k_count - 1)) == std::string::npos)
        --k_count;
    // Example: with segments 0 to 3, where digit 3 no longer appears but 2 does, k_count drops to
    // 3 and hinge_count becomes 2.
    transforms.resize(k_count);
    out.transforms = std::move(transforms);
    out.alignment_markers = std::move(mk);
    out.hinge_count = k_count - 1;
    return out;
}

}  // namespace align
