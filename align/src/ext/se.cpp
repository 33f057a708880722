// Alignment of placed chains.
#include <cmath>
#include <limits>
#include <stdexcept>

#include "align/nw_core.hpp"
#include "align/se.hpp"

namespace align {

namespace {

// One pair that passed the distance cutoff: its x index, y index and distance, collected in y
// order to build the alignment strings.
struct Kept {
    std::size_t i, j;
    double d;
};

}  // namespace

// Overload that supplies its own scratch buffer for the dynamic programming.
SeResult se_align(std::span<const Point> x, std::span<const Point> y, std::string_view seq_x,
                  std::string_view seq_y, const SeOptions& opt, const AlignMap* initial,
                  int hinge) {
    DpScratch dp;
    return se_align(x, y, seq_x, seq_y, opt, initial, hinge, dp);
}

// Pairs residues of x and y, which are already in a common frame, and scores the pairs. The map
// comes from the user alignment when requested; otherwise it comes from dynamic programming on
// distances, optionally seeded by initial. Pairs farther apart than d8 are dropped, TM-scores
// under several d0 values and the RMSD are summed, and for output levels up to 1 the gapped
// strings and markers are built.
SeResult se_align(std::span<const Point> x, std::span<const Point> y, std::string_view seq_x,
                  std::string_view seq_y, const SeOptions& opt, const AlignMap* initial,
                  int hinge, DpScratch& dp) {
    const std::size_t xlen = x.size(), ylen = y.size();
    if (ylen == 0) throw std::logic_error("se_align needs a non-empty y");
    // Above output level 1 only scores are produced, so the sequences need not cover the
    // coordinates.
    const bool strings = opt.output_level <= 1;
    if (strings && (seq_x.size() < xlen || seq_y.size() < ylen))
        throw std::logic_error("sequence shorter than its coordinates");
    // A hinge of 1 or more turns on seeded mode even without an initial map; every kept pair not
    // in the seed then gets the hinge digit as its marker.
    const bool use_initial = hinge >= 1;

    // search_len sets both the DP d0 and the d8 cutoff; mode 2 replaces it with
    // floor(norm_length), clamped at 0.
    double search_len = static_cast<double>(std::min(xlen, ylen));
    if (opt.norm_length_mode == 2) {
        const double n = std::floor(opt.norm_length);
        search_len = n > 0 ? n : 0.0;
    }
    const double d0_search =
        search_len <= 19 ? 0.9680000000000001
                         : 1.24 * std::pow(search_len - 15.0, 1.0 / 3.0) - 1.8 + 0.8;
    // Example: a search_len of 100 gives 1.5·100^0.3+3.5 ≈ 1.5·3.98+3.5 ≈ 9.5.
    const double d8 = 1.5 * std::pow(search_len, 0.3) + 3.5;

    SeResult r;
    r.d0_y = final_d0(static_cast<double>(ylen), opt.is_rna);
    r.d0_x = final_d0(static_cast<double>(xlen), opt.is_rna);
    const double avg_len = (static_cast<double>(xlen) + static_cast<double>(ylen)) * 0.5;
    if (opt.average_norm) r.d0_average = final_d0(avg_len, opt.is_rna);
    if (opt.norm_length_mode > 0) r.d0_norm_length = final_d0(opt.norm_length, opt.is_rna);
    // Pairs closer than this get ':' and the others get '.'.
    r.d0_marker = opt.is_rna ? 3.5 : 5.0;

    AlignMap& invmap = r.invmap;
    invmap.assign(ylen, -1);
    AlignMap init(ylen, -1);
    if (use_initial && initial) {
        const std::size_t n = std::min(initial->size(), ylen);
        for (std::size_t j = 0; j < n; ++j) {
            const std::int32_t i = (*initial)[j];
            // Each seed entry must index into x; a negative entry means unpaired.
            if (i >= 0 && static_cast<std::size_t>(i) >= xlen)
                throw std::logic_error("initial alignment entry out of range");
            invmap[j] = init[j] = i < 0 ? -1 : i;
        }
    }

    if (opt.use_user_alignment) {
        if (opt.user_alignment.size() >= 2) {
            const std::string& a = opt.user_alignment[0];
            const std::string& b = opt.user_alignment[1];
            const std::size_t n = std::min(a.size(), b.size());
            long long ix = -1, iy = -1;
            // ix and iy count the residues seen in each row. A column with residues in both rows
            // pairs them, and the walk stops at the first y residue that lies beyond either chain.
            for (std::size_t c = 0; c < n; ++c) {
                const bool gap_a = a[c] == '-';
                if (!gap_a) ++ix;
                if (b[c] == '-') continue;
                ++iy;
                if (iy >= static_cast<long long>(ylen) || ix >= static_cast<long long>(xlen)) break;
                if (!gap_a) invmap[static_cast<std::size_t>(iy)] = static_cast<std::int32_t>(ix);
            }
        }
    } else if (xlen > 0) {
        const double inv_d02 = 1.0 / (d0_search * d0_search);
        std::vector<double> row;
        AlignMap out;
        nw_core(
            dp, xlen, ylen, 0.0,
            [&](std::size_t i, double* s) {
                const Point& p = x[i - 1];
                const std::int32_t ii = static_cast<std::int32_t>(i - 1);
                for (std::size_t j = 1; j <= ylen; ++j) {
                    // Seed pairs score 1.0, the largest value the distance term can reach, so the
                    // DP favours keeping them.
                    if (use_initial && init[j - 1] == ii) s[j] = 1.0;
                    else s[j] = 1.0 / (1.0 + dist2(p, y[j - 1]) * inv_d02);
                }
            },
            row, out);
        // Pairs of the traceback overwrite. An initial pair it left out stays only when it
        // fits between the traceback's neighbouring pairs: one that reuses a residue of the
        // path, or crosses it, would pair a residue twice and scramble the alignment rows.
        std::vector<std::int32_t> next_i(ylen);
        std::int32_t nxt = std::numeric_limits<std::int32_t>::max();
        // next_i[j] holds the x index of the first traceback pair after column j, or INT32_MAX
        // when none follows.
        for (std::size_t j = ylen; j-- > 0;) {
            next_i[j] = nxt;
            if (out[j] >= 0) nxt = out[j];
        }
        std::int32_t prev = -1;
        for (std::size_t j = 0; j < ylen; ++j) {
            if (out[j] >= 0) {
                invmap[j] = prev = out[j];
            } else if (invmap[j] >= 0 && !(invmap[j] > prev && invmap[j] < next_i[j])) {
                invmap[j] = -1;
            }
        }
    }

    std::vector<Kept> kept;
    kept.reserve(ylen);
    double sum_y = 0.0, sum_x = 0.0, sum_avg = 0.0, sum_norm = 0.0, sum_user = 0.0, sum_d2 = 0.0;
    for (std::size_t j = 0; j < ylen; ++j) {
        const std::int32_t ii = invmap[j];
        if (ii < 0) continue;
        if (static_cast<std::size_t>(ii) >= xlen)
            throw std::logic_error("alignment entry out of range");
        const std::size_t i = static_cast<std::size_t>(ii);
        ++r.n_paired;
        const double d = std::sqrt(dist2(x[i], y[j]));
        const bool from_initial = init[j] == ii;
        // Pairs beyond d8 are dropped unless they come from the user alignment or the seed. In
        // seeded mode the map entry is cleared as well; otherwise it stays. n_paired counts such
        // pairs either way.
        if (!(d <= d8 || opt.use_user_alignment || from_initial)) {
            if (use_initial) invmap[j] = -1;
            continue;
        }
        ++r.n_aligned;
        if (strings) kept.push_back({i, j, d});
        // Seed pairs count in n_aligned and in the strings but add nothing to the TM or RMSD sums.
        if (from_initial) continue;
        auto term = [d](double d0) {
            const double q = d / d0;
            return 1.0 / (1.0 + q * q);
        };
        sum_y += term(r.d0_y);
        sum_x += term(r.d0_x);
        if (opt.average_norm) sum_avg += term(r.d0_average);
        if (opt.norm_length_mode > 0) sum_norm += term(r.d0_norm_length);
        if (opt.scale_by_user_d0) sum_user += term(opt.user_d0);
        sum_d2 += d * d;
    }
    // Each TM-score divides by its own length (ylen, xlen, the average, or norm_length), however
    // many pairs contributed.
    r.tm_by_y = sum_y / static_cast<double>(ylen);
    r.tm_by_x = sum_x / static_cast<double>(xlen);
    if (opt.average_norm) r.tm_by_average = sum_avg / avg_len;
    if (opt.norm_length_mode > 0) r.tm_by_norm_length = sum_norm / opt.norm_length;
    if (opt.scale_by_user_d0) r.tm_by_user_d0 = sum_user / static_cast<double>(ylen);
    r.rmsd = r.n_aligned ? std::sqrt(sum_d2 / static_cast<double>(r.n_aligned)) : 0.0;

    if (!strings) return r;
    // A gapped alignment has at most xlen+ylen columns.
    const std::size_t cols = xlen + ylen;
    std::string& ax = r.seqx_aligned;
    std::string& ay = r.seqy_aligned;
    std::string& mk = r.markers;
    ax.reserve(cols);
    ay.reserve(cols);
    mk.reserve(cols);
    r.column_distances.reserve(cols);
    auto gap_column = [&](char a, char b) {
        ax.push_back(a);
        ay.push_back(b);
        mk.push_back(' ');
        r.column_distances.push_back(0.0);
    };
    std::size_t nx = 0, ny = 0;
    std::size_t identical = 0;
    const char hinge_mark = static_cast<char>('0' + hinge);
    for (const Kept& k : kept) {
        // Before each pair, the unpaired x residues and then the unpaired y residues are emitted
        // as gap columns with blank markers and distance 0.
        for (; nx < k.i; ++nx) gap_column(seq_x[nx], '-');
        for (; ny < k.j; ++ny) gap_column('-', seq_y[ny]);
        ax.push_back(seq_x[k.i]);
        ay.push_back(seq_y[k.j]);
        // Example for a protein with no seed: a pair 3.2 apart gets ':', and one 6.0 apart gets
        // '.'.
        if (use_initial && init[k.j] != static_cast<std::int32_t>(k.i)) mk.push_back(hinge_mark);
        else mk.push_back(k.d < r.d0_marker ? ':' : '.');
        r.column_distances.push_back(k.d);
        if (seq_x[k.i] == seq_y[k.j]) ++identical;
        // nx only moves forward.
        if (k.i + 1 > nx) nx = k.i + 1;
        ny = k.j + 1;
    }
    for (; nx < xlen; ++nx) gap_column(seq_x[nx], '-');
    for (; ny < ylen; ++ny) gap_column('-', seq_y[ny]);
    r.n_identical = static_cast<double>(identical);
    return r;
}

}  // namespace align
