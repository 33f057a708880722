#include "search/engine.hpp"

#include <algorithm>
#include <limits>

namespace search {

namespace {

std::uint32_t kmer_alphabet(const std::optional<ReducedAlphabet>& reduced) {
    return static_cast<std::uint32_t>(reduced ? reduced->reduced_size : kAlphabetSize);
}

[[noreturn]] void build_failure(const std::string& what) { throw SearchFailure(what); }

}  // namespace

std::size_t SearchEngine::target_count() const {
    return std::visit([](const auto& t) -> std::size_t { return t.by_id.size(); }, targets);
}

const std::vector<std::uint8_t>* SearchEngine::fetch_target(std::uint32_t id,
                                                            std::vector<std::uint8_t>&) const {
    const auto& mem = std::get<InMemoryTargets>(targets);
    auto it = mem.by_id.find(id);
    return it == mem.by_id.end() ? nullptr : &it->second;
}

void check_options(const SearchOptions& o) {
    if (o.gap_open > 0)
        throw SearchFailure("gap_open must not be positive, got " + std::to_string(o.gap_open));
    if (o.gap_extend > 0)
        throw SearchFailure("gap_extend must not be positive, got " +
                            std::to_string(o.gap_extend));
}

namespace {

// The steps every construction path shares once the targets are coded: reduce, index, score.
void assemble_engine(SearchEngine& e, const SubstitutionMatrix& matrix,
                     std::vector<IndexTarget> list) {
    const auto& o = e.options;
    if (o.reduce_to) {
        e.reduced = build_reduced_alphabet(matrix, *o.reduce_to, e.alphabet.unknown_code());
        if (!e.reduced || !e.reduced->unknown)
            build_failure("reduced-alphabet construction failed: invalid reduce_to or unknown index");
        for (auto& t : list) map_to_reduced(*e.reduced, t.codes);
        e.skip_code = *e.reduced->unknown;
    } else {
        e.skip_code = e.alphabet.unknown_code();
    }
    e.kmer_alphabet_size = kmer_alphabet(e.reduced);
    // Refused here so a bad k is a reported error, not an encoder failure or an allocation abort.
    if (o.k == 0) build_failure("k-mer size k must be at least 1");
    std::uint64_t table = 1;
    for (std::size_t j = 0; j < o.k; ++j) {
        if (table > kMaxTableSize / e.kmer_alphabet_size) {
            build_failure("k-mer table of " + std::to_string(e.kmer_alphabet_size) + "^" +
                          std::to_string(o.k) + " entries exceeds the limit of " +
                          std::to_string(kMaxTableSize) + " entries");
        }
        table *= e.kmer_alphabet_size;
    }
    auto [index, overflow] =
        build_kmer_index(new_kmer_encoder(e.kmer_alphabet_size, o.k), list, e.skip_code);
    if (overflow)
        build_failure("index build failed: k-mer position " + std::to_string(overflow->position) +
                      " in sequence " + std::to_string(overflow->id) + " exceeds u16::MAX (" +
                      std::to_string(kMaxPosition) +
                      "); sequence must be chunked before indexing");
    list.clear();
    list.shrink_to_fit();
    e.index = std::move(index);
    e.scores = widen_scores(quantize_scores(matrix.scores, o.bit_factor));
}

}  // namespace

SearchEngine build_engine_from_pairs(std::vector<IdSequence> pairs, const SearchOptions& options) {
    SearchEngine e;
    e.options = options;
    e.alphabet = default_alphabet();
    const SubstitutionMatrix matrix = parse_blosum62();
    InMemoryTargets mem;
    std::vector<IndexTarget> list;
    list.reserve(pairs.size());
    for (auto& p : pairs) {
        auto codes = encode_sequence(e.alphabet, p.sequence);
        std::string().swap(p.sequence);
        mem.by_id.insert_or_assign(p.id, codes);
        list.push_back(IndexTarget{p.id, std::move(codes)});
    }
    e.targets = std::move(mem);
    assemble_engine(e, matrix, std::move(list));
    return e;
}

std::string cigar_text(const std::vector<CigarOp>& cigar) {
    static constexpr char kLetters[] = {'M', 'I', 'D'};
    std::string s;
    for (const auto& op : cigar) {
        s += std::to_string(op.len);
        s += kLetters[static_cast<int>(op.op)];
    }
    return s;
}

std::size_t max_query_length(const SearchEngine& engine) {
    return kMaxPosition + engine.options.k;
}

namespace {

// Posting lookup of one k-mer code.
template <class F>
void for_each_posting(const SearchEngine& e, std::uint64_t code, F&& f) {
    const auto& idx = std::get<KmerIndex>(e.index);
    if (code >= idx.encoder.table_size) return;
    const std::uint64_t begin = idx.offsets[code], end = idx.offsets[code + 1];
    for (std::uint64_t i = begin; i < end; ++i) f(idx.ids[i], idx.positions[i]);
}

struct Candidate {
    std::uint32_t id;
    std::uint32_t count;
    std::int32_t diagonal;
};

std::vector<Candidate> prefilter(const SearchEngine& e, std::span<const std::uint8_t> query) {
    std::vector<std::uint8_t> kq(query.begin(), query.end());
    if (e.reduced) map_to_reduced(*e.reduced, kq);
    const auto& enc = std::visit([](const auto& i) -> const KmerEncoder& { return i.encoder; },
                                 e.index);
    // One key per k-mer hit: target id high, diagonal (sign bit flipped so it sorts as signed) low.
    std::vector<std::uint64_t> keys;
    for_each_kmer(kq, enc, e.skip_code, [&](std::size_t qp, std::uint64_t code) {
        for_each_posting(e, code, [&](std::uint32_t id, std::uint16_t tp) {
            const auto d = static_cast<std::int32_t>(static_cast<std::int64_t>(tp) -
                                                     static_cast<std::int64_t>(qp));
            keys.push_back((std::uint64_t{id} << 32) |
                           (static_cast<std::uint32_t>(d) ^ 0x80000000u));
        });
    });
    std::sort(keys.begin(), keys.end());
    std::vector<Candidate> cands;
    std::size_t i = 0;
    while (i < keys.size()) {
        const std::uint32_t id = static_cast<std::uint32_t>(keys[i] >> 32);
        Candidate best{id, 0, 0};
        while (i < keys.size() && (keys[i] >> 32) == id) {
            std::size_t j = i;
            while (j < keys.size() && keys[j] == keys[i]) ++j;
            const auto count = static_cast<std::uint32_t>(j - i);
            // Diagonals ascend, so the first maximum is the smallest diagonal among equals.
            if (count > best.count) {
                best.count = count;
                best.diagonal = static_cast<std::int32_t>(
                    static_cast<std::uint32_t>(keys[i]) ^ 0x80000000u);
            }
            i = j;
        }
        cands.push_back(best);
    }
    std::sort(cands.begin(), cands.end(), [](const Candidate& a, const Candidate& b) {
        return a.count != b.count ? a.count > b.count : a.id < b.id;
    });
    if (e.options.max_prefilter_hits && cands.size() > *e.options.max_prefilter_hits)
        cands.resize(*e.options.max_prefilter_hits);
    return cands;
}

std::int32_t ungapped_score(const std::int32_t* scores, std::span<const std::uint8_t> q,
                            std::span<const std::uint8_t> t, std::int32_t d) {
    const std::int64_t Q = static_cast<std::int64_t>(q.size());
    const std::int64_t T = static_cast<std::int64_t>(t.size());
    const std::int64_t lo = std::max<std::int64_t>(0, -static_cast<std::int64_t>(d));
    const std::int64_t hi = std::min<std::int64_t>(Q, T - d);
    std::int64_t run = 0, best = 0;
    for (std::int64_t p = lo; p < hi; ++p) {
        run += scores[kAlphabetSize * q[static_cast<std::size_t>(p)] +
                      t[static_cast<std::size_t>(p + d)]];
        if (run >= 0) best = std::max(best, run);
        else run = 0;
    }
    return static_cast<std::int32_t>(best);
}

// Gotoh local alignment with a byte of traceback per cell. 32-bit cells when the gap
// penalties cannot drive a score past the 32-bit range, 64-bit otherwise.
struct LocalAligner {
    std::vector<std::int32_t> h32, x32, y32;
    std::vector<std::int64_t> h64, x64, y64;
    std::vector<std::uint8_t> tb;

    static bool fits_32(std::int64_t go, std::int64_t ge) {
        return go >= -(std::int64_t{1} << 20) && ge >= -(std::int64_t{1} << 14);
    }

    bool align(const std::int32_t* scores, std::span<const std::uint8_t> q,
               std::span<const std::uint8_t> t, std::int64_t go, std::int64_t ge, SearchHit& hit) {
        if (fits_32(go, ge)) return run<std::int32_t>(h32, x32, y32, scores, q, t, go, ge, hit);
        return run<std::int64_t>(h64, x64, y64, scores, q, t, go, ge, hit);
    }

    template <class S>
    bool run(std::vector<S>& hr, std::vector<S>& xr, std::vector<S>& yr,
             const std::int32_t* scores, std::span<const std::uint8_t> q,
             std::span<const std::uint8_t> t, std::int64_t go64, std::int64_t ge64,
             SearchHit& hit) {
        constexpr S kNeg = -(S{1} << 29);
        const S go = static_cast<S>(go64), ge = static_cast<S>(ge64);
        const std::size_t Q = q.size(), T = t.size();
        const std::size_t W = T + 1;
        // One row each of H, X, Y, updated in place: cell j holds the previous row until
        // it is overwritten, so the diagonal and upper neighbours are read before that.
        hr.assign(W, 0);
        xr.assign(W, kNeg);
        yr.assign(W, kNeg);
        tb.assign((Q + 1) * W, 0);
        S best = 0;
        std::size_t bi = 0, bj = 0;
        const std::uint8_t* tc = t.data();
        for (std::size_t i = 1; i <= Q; ++i) {
            const std::int32_t* srow = scores + kAlphabetSize * q[i - 1];
            std::uint8_t* trow = tb.data() + i * W;
            S h_diag = 0, x_diag = kNeg, y_diag = kNeg;
            S h_left = 0, x_left = kNeg;
            S row_best = best;
            std::size_t row_bj = 0;
            for (std::size_t j = 1; j <= T; ++j) {
                const S h_up = hr[j], x_up = xr[j], y_up = yr[j];
                S from = h_diag;
                std::uint8_t src = 1;
                if (x_diag > from) { from = x_diag; src = 2; }
                if (y_diag > from) { from = y_diag; src = 3; }
                const S m = static_cast<S>(srow[tc[j - 1]]) + from;
                std::uint8_t bits = m <= 0 ? 0 : src;
                const S h = m > 0 ? m : 0;
                const S xo = h_left + go, xe = x_left + ge;
                S x = xo;
                if (xe > xo) { x = xe; bits |= 4; }
                const S yo = h_up + go, ye = y_up + ge;
                S y = yo;
                if (ye > yo) { y = ye; bits |= 8; }
                trow[j] = bits;
                hr[j] = h;
                xr[j] = x;
                yr[j] = y;
                if (m > row_best) { row_best = m; row_bj = j; }
                h_diag = h_up;
                x_diag = x_up;
                y_diag = y_up;
                h_left = h;
                x_left = x;
            }
            if (row_bj != 0) { best = row_best; bi = i; bj = row_bj; }
        }
        if (best <= 0) return false;
        hit.score = static_cast<std::int32_t>(best);
        hit.query_end = bi;
        hit.target_end = bj;
        std::vector<CigarOp> runs;
        auto step = [&](CigarKind k) {
            if (!runs.empty() && runs.back().op == k) ++runs.back().len;
            else runs.push_back({k, 1});
        };
        std::size_t i = bi, j = bj;
        int state = 1;  // 1 M, 2 X (D), 3 Y (I)
        while (true) {
            const std::uint8_t b = tb[i * W + j];
            if (state == 1) {
                if ((b & 3) == 0) break;
                step(CigarKind::M);
                --i;
                --j;
                state = b & 3;
            } else if (state == 2) {
                step(CigarKind::D);
                --j;
                state = (b & 4) ? 2 : 1;
            } else {
                step(CigarKind::I);
                --i;
                state = (b & 8) ? 3 : 1;
            }
            if (i == 0 || j == 0) break;
        }
        std::reverse(runs.begin(), runs.end());
        hit.cigar = std::move(runs);
        hit.query_start = i;
        hit.target_start = j;
        return true;
    }
};

}  // namespace

std::vector<SearchHit> search_query(const SearchEngine& e,
                                    std::span<const std::uint8_t> query) {
    std::vector<SearchHit> hits;
    if (query.empty()) return hits;
    const auto cands = prefilter(e, query);
    LocalAligner aligner;
    std::vector<std::uint8_t> scratch;
    const std::int32_t* scores = e.scores.data();
    for (const auto& c : cands) {
        const auto* target = e.fetch_target(c.id, scratch);
        if (!target || target->empty()) continue;
        const std::int32_t ug = ungapped_score(scores, query, *target, c.diagonal);
        if (ug < 1) continue;
        SearchHit hit;
        if (!aligner.align(scores, query, *target, e.options.gap_open, e.options.gap_extend, hit))
            continue;
        if (hit.score < e.options.min_score) continue;
        hit.target_id = c.id;
        hit.prefilter_score = c.count;
        hit.best_diagonal = c.diagonal;
        hit.ungapped_score = ug;
        hits.push_back(std::move(hit));
    }
    std::stable_sort(hits.begin(), hits.end(),
                     [](const SearchHit& a, const SearchHit& b) { return a.score > b.score; });
    if (e.options.max_results && hits.size() > *e.options.max_results)
        hits.resize(*e.options.max_results);
    return hits;
}

MsaBundle build_msa(const SearchEngine& e, std::span<const std::uint8_t> query,
                    std::size_t max_seqs, std::uint8_t gap_idx) {
    const std::size_t L = query.size();
    const auto hits = search_query(e, query);
    const std::size_t n_rows = max_seqs >= 2 ? std::min(hits.size(), max_seqs - 1) : 0;
    // Each target fetched once, even when several hits name it.
    std::unordered_map<std::uint32_t, std::vector<std::uint8_t>> fetched;
    for (std::size_t h = 0; h < n_rows; ++h) {
        const std::uint32_t id = hits[h].target_id;
        if (fetched.count(id)) continue;
        std::vector<std::uint8_t> scratch;
        if (const auto* t = e.fetch_target(id, scratch)) fetched.emplace(id, *t);
    }
    MsaBundle b;
    b.query_len = L;
    b.aatype.assign(query.begin(), query.end());
    b.seq_mask.assign(L, 1.0f);
    b.msa.assign(query.begin(), query.end());
    b.deletion_matrix.assign(L, 0);
    b.msa_mask.assign(L, 1.0f);
    std::size_t n = 1;
    for (std::size_t h = 0; h < n_rows; ++h) {
        const auto& hit = hits[h];
        auto it = fetched.find(hit.target_id);
        if (it == fetched.end()) continue;
        const auto& t = it->second;
        const std::size_t row = b.msa.size();
        b.msa.resize(row + L, gap_idx);
        b.deletion_matrix.resize(row + L, 0);
        b.msa_mask.resize(row + L, 0.0f);
        for (std::size_t p = hit.query_start; p < hit.query_end; ++p) b.msa_mask[row + p] = 1.0f;
        std::size_t q = hit.query_start, tp = hit.target_start;
        unsigned pending = 0;
        for (const auto& op : hit.cigar) {
            if (op.len == 0) continue;
            switch (op.op) {
                case CigarKind::M:
                    b.deletion_matrix[row + q] = static_cast<std::uint8_t>(pending);
                    for (std::size_t s = 0; s < op.len; ++s) b.msa[row + q++] = t[tp++];
                    pending = 0;
                    break;
                case CigarKind::I:
                    b.deletion_matrix[row + q] = static_cast<std::uint8_t>(pending);
                    for (std::size_t s = 0; s < op.len; ++s) b.msa[row + q++] = gap_idx;
                    pending = 0;
                    break;
                case CigarKind::D:
                    pending = static_cast<unsigned>(
                        std::min<std::size_t>(255, pending + std::min<std::size_t>(op.len, 255)));
                    tp += op.len;
                    break;
            }
        }
        ++n;
    }
    b.n_seqs = n;
    return b;
}

}  // namespace search
