/*
 * Builds a SearchEngine from in-memory id/sequence pairs, from a database, or from a database plus
 * a prebuilt on-disk k-mer index, then answers queries against it. Each construction path settles
 * the reduced alphabet, skip code and k-mer alphabet size through make_reduced_alphabet before the
 * index is built or checked, and stores scores quantized by bit_factor. A query passes through
 * prefilter, which collapses k-mer postings into one best diagonal per target, then a cheap
 * ungapped score on that diagonal, then gapped local alignment in small groups. build_msa lays the
 * resulting hits out as rows of query length.
 */
#include "search/engine.hpp"

#include "local_align.hpp"

#include "diagnostics/out_of_memory.hpp"

#include <algorithm>
#include <cmath>

namespace search {

namespace {

// With a reduced alphabet, k-mers are coded over the reduced classes, so the table base shrinks to
// reduced_size.
std::uint32_t kmer_alphabet(const std::optional<ReducedAlphabet>& reduced) {
    return static_cast<std::uint32_t>(reduced ? reduced->reduced_size : kAlphabetSize);
}

[[noreturn]] void build_failure(const std::string& what) { throw SearchFailure(what); }

}  // namespace

std::size_t SearchEngine::target_count() const {
    if (const auto* mem = std::get_if<InMemoryTargets>(&targets)) return mem->by_id.size();
    return std::get<DatabaseTargets>(targets).db.index.size();
}

namespace {

// Entry bytes without the customary final NUL.
std::string_view sequence_bytes(const MmseqsDb& db, const DbIndexEntry& entry) {
    auto bytes = db.entry_bytes(entry);
    if (!bytes.empty() && bytes.back() == 0) bytes = bytes.first(bytes.size() - 1);
    return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

}  // namespace

// For in-memory targets this returns a pointer into by_id that stays valid while the engine lives.
// For database targets it binary-searches sorted_keys, decodes the entry into scratch and returns
// &scratch, which the next fetch into the same scratch overwrites. It returns nullptr for an id it
// does not hold.
const std::vector<std::uint8_t>* SearchEngine::fetch_target(
    std::uint32_t id, std::vector<std::uint8_t>& scratch) const {
    if (const auto* mem = std::get_if<InMemoryTargets>(&targets)) {
        auto it = mem->by_id.find(id);
        return it == mem->by_id.end() ? nullptr : &it->second;
    }
    const auto& dbt = std::get<DatabaseTargets>(targets);
    auto it = std::lower_bound(dbt.sorted_keys.begin(), dbt.sorted_keys.end(), id);
    if (it == dbt.sorted_keys.end() || *it != id) return nullptr;
    const auto& entry = dbt.db.index[dbt.positions[it - dbt.sorted_keys.begin()]];
    scratch = encode_sequence(alphabet, sequence_bytes(dbt.db, entry));
    return &scratch;
}

// Gap costs are given as non-positive numbers, and zero is accepted.
void check_options(const SearchOptions& o) {
    // NaN, zero and negative factors empty every score; an infinite one saturates them all.
    if (!(std::isfinite(o.bit_factor) && o.bit_factor > 0.0f))
        throw SearchFailure("bit_factor must be finite and > 0");
    if (o.gap_open > 0)
        throw SearchFailure("gap_open must not be positive, got " + std::to_string(o.gap_open));
    if (o.gap_extend > 0)
        throw SearchFailure("gap_extend must not be positive, got " +
                            std::to_string(o.gap_extend));
}

namespace {

// Any failure to build the reduced alphabet, or a result without an unknown class, becomes a
// SearchFailure. The skip code then lives in the same code space the k-mers are walked in.
// kmer_alphabet_size is set last because it depends on e.reduced.
void make_reduced_alphabet(SearchEngine& e, const SubstitutionMatrix& matrix) {
    if (e.options.reduce_to) {
        e.reduced = build_reduced_alphabet(matrix, *e.options.reduce_to, e.alphabet.unknown_code());
        if (!e.reduced || !e.reduced->unknown)
            build_failure("reduced-alphabet construction failed: invalid reduce_to or unknown index");
        e.skip_code = *e.reduced->unknown;
    } else {
        e.skip_code = e.alphabet.unknown_code();
    }
    e.kmer_alphabet_size = kmer_alphabet(e.reduced);
}

// The steps the indexing construction paths share once the targets are coded: reduce,
// index, score.
void assemble_engine(SearchEngine& e, const SubstitutionMatrix& matrix,
                     std::vector<IndexTarget> list) {
    const auto& o = e.options;
    make_reduced_alphabet(e, matrix);
    // Targets are mapped to reduced codes before indexing; prefilter maps each query the same way,
    // so their k-mer codes agree.
    if (e.reduced)
        for (auto& t : list) map_to_reduced(*e.reduced, t.codes);
    // Refused here so a bad k is a reported error, not an encoder failure or an allocation abort.
    if (o.k == 0) build_failure("k-mer size k must be at least 1");
    // The limit is tested before each multiplication, so table never overflows or passes
    // kMaxTableSize. For example, base 21 and k = 7 give 21^7 = 1,801,088,541 entries.
    std::uint64_t table = 1;
    for (std::size_t j = 0; j < o.k; ++j) {
        if (table > kMaxTableSize / e.kmer_alphabet_size) {
            build_failure("k-mer table of " + std::to_string(e.kmer_alphabet_size) + "^" +
                          std::to_string(o.k) + " entries exceeds the limit of " +
                          std::to_string(kMaxTableSize) + " entries");
        }
        table *= e.kmer_alphabet_size;
    }
    // A position overflow comes back as a value rather than an exception and is reported with the
    // sequence id.
    auto [index, overflow] =
        build_kmer_index(new_kmer_encoder(e.kmer_alphabet_size, o.k), list, e.skip_code);
    if (overflow)
        build_failure("index build failed: k-mer position " + std::to_string(overflow->position) +
                      " in sequence " + std::to_string(overflow->id) + " exceeds u16::MAX (" +
                      std::to_string(kMaxPosition) +
                      "); sequence must be chunked before indexing");
    // The encoded copies are released once the index holds its postings.
    list.clear();
    list.shrink_to_fit();
    e.index = std::move(index);
    e.scores = widen_scores(quantize_scores(matrix.scores, o.bit_factor));
}

}  // namespace

// Each sequence is encoded once. by_id gets a copy for fetching, and the codes are moved into list
// for indexing. A duplicate id stops the build.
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
        // Swapping with an empty string releases the text's memory as each pair is consumed.
        std::string().swap(p.sequence);
        // Hits found on one sequence would be aligned against another under the same id.
        if (!mem.by_id.try_emplace(p.id, codes).second)
            build_failure("target id " + std::to_string(p.id) +
                          " appears more than once in targets; the engine requires unique ids");
        list.push_back(IndexTarget{p.id, std::move(codes)});
    }
    e.targets = std::move(mem);
    assemble_engine(e, matrix, std::move(list));
    return e;
}

namespace {

// Rethrows a failure of the nested step with the text of its engine error kind.
template <class F>
void nested(const char* layer, F&& f) {
    // Only these three failure types are rewritten with the layer prefix as SearchFailure; any
    // other exception passes through unchanged.
    try {
        f();
    } catch (const DbFailure& x) {
        build_failure(layer + std::string(x.what()));
    } catch (const KmiFailure& x) {
        build_failure(layer + std::string(x.what()));
    } catch (const SearchFailure& x) {
        build_failure(layer + std::string(x.what()));
    }
}

// positions holds the database indices sorted by key, and sorted_keys the keys in that order, so
// fetch_target can binary-search a key and reach its entry. The cap keeps positions within uint32.
// Sorting makes equal keys adjacent, so one pass over neighbours finds every duplicate.
DatabaseTargets sorted_key_index(MmseqsDb db) {
    const std::size_t n = db.index.size();
    constexpr std::uint64_t kCap = 4294967295u;
    if (n > kCap)
        build_failure("DB has " + std::to_string(n) + " entries; the sorted-keys engine caps "
                      "entries at " + std::to_string(kCap) + " (u32 position index). Bump "
                      "TargetSource position type to u64 before loading a DB this large.");
    DatabaseTargets t;
    t.positions.resize(n);
    for (std::size_t i = 0; i < n; ++i) t.positions[i] = static_cast<std::uint32_t>(i);
    std::sort(t.positions.begin(), t.positions.end(),
              [&](std::uint32_t a, std::uint32_t b) { return db.index[a].key < db.index[b].key; });
    t.sorted_keys.resize(n);
    for (std::size_t i = 0; i < n; ++i) t.sorted_keys[i] = db.index[t.positions[i]].key;
    for (std::size_t i = 1; i < n; ++i)
        if (t.sorted_keys[i] == t.sorted_keys[i - 1])
            build_failure("DB key " + std::to_string(t.sorted_keys[i]) +
                          " appears more than once in the index; the engine requires unique "
                          "keys. Rebuild the DB via `mmseqs createdb` (or `fasta_to_mmseqs_db`) "
                          "so each sequence gets a distinct key.");
    t.db = std::move(db);
    return t;
}

}  // namespace

// Every entry is encoded before the index is built. The database itself is kept and moved into the
// sorted targets, so each later fetch decodes the entry again from its bytes.
SearchEngine build_engine_from_db(const std::string& prefix, const SearchOptions& options) {
    SearchEngine e;
    e.options = options;
    e.alphabet = default_alphabet();
    const SubstitutionMatrix matrix = parse_blosum62();
    MmseqsDb db;
    nested("mmseqs DB open failed: ", [&] { db = open_mmseqs_db(prefix); });
    std::vector<IndexTarget> list;
    list.reserve(db.index.size());
    for (const auto& entry : db.index)
        list.push_back(IndexTarget{entry.key, encode_sequence(e.alphabet, sequence_bytes(db, entry))});
    nested("search engine build failed: ", [&] { assemble_engine(e, matrix, std::move(list)); });
    e.targets = sorted_key_index(std::move(db));
    return e;
}

// No index is built here. The file's k, alphabet size, reducer mapping and database fingerprint
// are each checked against this engine, and any mismatch throws. Both mappings are advised for
// random access, since lookups jump between postings and entries.
SearchEngine open_engine_with_kmi(const std::string& db_prefix, const std::string& kmi_path,
                                  const SearchOptions& options) {
    SearchEngine e;
    e.options = options;
    e.alphabet = default_alphabet();
    const SubstitutionMatrix matrix = parse_blosum62();
    MmseqsDb db;
    nested("mmseqs DB open failed: ", [&] { db = open_mmseqs_db(db_prefix); });
    KmiIndexView view;
    nested("on-disk k-mer index open failed: ", [&] { view = open_kmi_file(kmi_path); });
    nested("search engine build failed: ", [&] { make_reduced_alphabet(e, matrix); });
    auto mismatch = [](const char* name, std::uint64_t disk, std::uint64_t want) {
        build_failure(std::string("kmer index parameter mismatch: ") + name + " on disk = " +
                      std::to_string(disk) + ", engine expects " + std::to_string(want));
    };
    if (view.kmer_size != options.k) mismatch("kmer_size", view.kmer_size, options.k);
    if (view.alphabet_size != e.kmer_alphabet_size)
        mismatch("alphabet_size", view.alphabet_size, e.kmer_alphabet_size);
    const auto mine = reducer_section_of(e.reduced);
    const auto& theirs = view.reducer;
    // Both reducers must be absent, or present with equal fields; unknown_index is compared only
    // when the marker says an unknown class is set.
    const bool same =
        (!mine && !theirs) ||
        (mine && theirs && mine->full_size == theirs->full_size &&
         mine->reduced_size == theirs->reduced_size &&
         mine->unknown_marker == theirs->unknown_marker &&
         (mine->unknown_marker != 1 || mine->unknown_index == theirs->unknown_index) &&
         mine->mapping == theirs->mapping);
    if (!same)
        build_failure(
            "kmer index reducer mapping differs from the engine's reducer. The substitution "
            "matrix used at build time and the matrix passed to open must produce the same "
            "full-to-reduced equivalence classes; different matrices at the same reduced_size "
            "do not.");
    e.scores = widen_scores(quantize_scores(matrix.scores, options.bit_factor));
    db.data.advise_random();
    view.map.advise_random();
    // The fingerprint is taken before db is moved into the targets.
    const std::uint32_t fingerprint = index_fingerprint(db);
    e.targets = sorted_key_index(std::move(db));
    // The postings name targets of one database: the same keys in another would return other
    // sequences silently. Files from before the fingerprint hold 0 there and open as before.
    if (view.db_fingerprint != 0 && view.db_fingerprint != fingerprint)
        mismatch("database_fingerprint", view.db_fingerprint, fingerprint);
    e.index = std::move(view);
    return e;
}

// Only an engine holding a built index can be written. Engines over in-memory targets write
// fingerprint 0, which open_engine_with_kmi does not compare against any database.
void write_kmer_index(const SearchEngine& engine, const std::string& path) {
    const auto* built = std::get_if<KmerIndex>(&engine.index);
    if (!built)
        throw KmiFailure("io error: engine already backs its k-mer index on disk; nothing to "
                         "serialize");
    const auto* db = std::get_if<DatabaseTargets>(&engine.targets);
    write_kmi_file(path, *built, engine.reduced, db ? index_fingerprint(db->db) : 0);
}

// Writes each op's length followed by its letter, so {3 M, 1 I, 2 M} gives "3M1I2M". The letter is
// chosen by CigarKind's value, so the enum order must stay M, I, D.
std::string cigar_text(const std::vector<CigarOp>& cigar) {
    static constexpr char kLetters[] = {'M', 'I', 'D'};
    std::string s;
    for (const auto& op : cigar) {
        s += std::to_string(op.len);
        s += kLetters[static_cast<int>(op.op)];
    }
    return s;
}

// The index refuses any k-mer start above kMaxPosition, so this is kMaxPosition + k.
std::size_t max_query_length(const SearchEngine& engine) {
    return kMaxPosition + engine.options.k;
}

namespace {

// Posting lookup of one k-mer code.
template <class F>
void for_each_posting(const SearchEngine& e, std::uint64_t code, F&& f) {
    // In a built index, the postings of a code are entries [offsets[code], offsets[code + 1]) of
    // ids and positions; a code outside the table yields none.
    if (const auto* idx = std::get_if<KmerIndex>(&e.index)) {
        if (code >= idx->encoder.table_size) return;
        const std::uint64_t begin = idx->offsets[code], end = idx->offsets[code + 1];
        for (std::uint64_t i = begin; i < end; ++i) f(idx->ids[i], idx->positions[i]);
        return;
    }
    std::get<KmiIndexView>(e.index).for_each_posting(code, f);
}

// count is the number of k-mer hits on diagonal, the most frequent diagonal of the target.
struct Candidate {
    std::uint32_t id;
    std::uint32_t count;
    std::int32_t diagonal;
    std::int32_t last_diagonal;  // the largest among its postings
};

// Every k-mer hit of the query becomes one key, and sorting groups the keys by target and then by
// diagonal. Each target keeps its most frequent diagonal. Candidates are ordered by count
// descending, then id ascending, and cut to max_prefilter_hits.
std::vector<Candidate> prefilter(const SearchEngine& e, std::span<const std::uint8_t> query) {
    std::vector<std::uint8_t> kq(query.begin(), query.end());
    if (e.reduced) map_to_reduced(*e.reduced, kq);
    const auto& enc = std::visit([](const auto& i) -> const KmerEncoder& { return i.encoder; },
                                 e.index);
    // One key per k-mer hit: target id high, diagonal (sign bit flipped so it sorts as signed) low.
    std::vector<std::uint64_t> keys;
    try {
        for_each_kmer(kq, enc, e.skip_code, [&](std::size_t qp, std::uint64_t code) {
            for_each_posting(e, code, [&](std::uint32_t id, std::uint16_t tp) {
                // The diagonal is target position minus query position; for example, tp 10 and qp
                // 4 give 6.
                const auto d = static_cast<std::int32_t>(static_cast<std::int64_t>(tp) -
                                                         static_cast<std::int64_t>(qp));
                // Flipping the sign bit makes -1 (0xFFFFFFFF) become 0x7FFFFFFF, which sorts below
                // 0 (0x80000000), as signed order requires.
                keys.push_back((std::uint64_t{id} << 32) |
                               (static_cast<std::uint32_t>(d) ^ 0x80000000u));
            });
        });
    } catch (const std::bad_alloc&) {
        // The vector was growing to twice its capacity.
        throw diagnostics::OutOfMemory("collecting prefilter k-mer hits",
                                       diagnostics::bytes_of(2 * keys.capacity() + 1, sizeof(std::uint64_t)));
    }
    std::sort(keys.begin(), keys.end());
    std::vector<Candidate> cands;
    std::size_t i = 0;
    while (i < keys.size()) {
        const std::uint32_t id = static_cast<std::uint32_t>(keys[i] >> 32);
        Candidate best{id, 0, 0, 0};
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
        // keys[i - 1] is the last key of this target, which holds its largest diagonal.
        best.last_diagonal =
            static_cast<std::int32_t>(static_cast<std::uint32_t>(keys[i - 1]) ^ 0x80000000u);
        cands.push_back(best);
    }
    std::sort(cands.begin(), cands.end(), [](const Candidate& a, const Candidate& b) {
        return a.count != b.count ? a.count > b.count : a.id < b.id;
    });
    if (e.options.max_prefilter_hits && cands.size() > *e.options.max_prefilter_hits)
        cands.resize(*e.options.max_prefilter_hits);
    return cands;
}

// Walks diagonal d, where target position = query position + d, only over positions inside both
// sequences. It keeps a running sum, restarting at zero whenever the sum goes negative, and
// returns the best sum, which is never negative and is 0 when the sequences do not overlap on d.
// Rows of the table are kAlphabetSize wide.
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

}  // namespace

// An empty query gives no hits. Candidates are fetched in prefilter order and dropped when
// missing, empty, or scoring below 1 ungapped. The rest are aligned in groups of up to kGroup, and
// hits below min_score are discarded. The stable sort by score keeps prefilter order among equal
// scores before the cut to max_results.
std::vector<SearchHit> search_query(const SearchEngine& e,
                                    std::span<const std::uint8_t> query) {
    std::vector<SearchHit> hits;
    if (query.empty()) return hits;
    const auto cands = prefilter(e, query);
    detail::LocalAligner aligner;
    const std::int32_t* scores = e.scores.data();
    // Candidates go to the aligner in small groups, in candidate order; a group owns the
    // codes of targets decoded on the fetch.
    constexpr std::size_t kGroup = 8;
    // Each pending job decodes into the slot matching its own position in jobs. flush empties
    // jobs, so the slots are reused only after their group has been aligned.
    std::vector<std::vector<std::uint8_t>> scratch(kGroup);
    std::vector<detail::AlignJob> jobs;
    std::vector<std::pair<const Candidate*, std::int32_t>> meta;
    // meta[n] belongs to jobs[n], giving each aligned hit its candidate's id, count, diagonal and
    // ungapped score.
    auto flush = [&] {
        aligner.align(scores, query, jobs, e.options.gap_open, e.options.gap_extend);
        for (std::size_t n = 0; n < jobs.size(); ++n) {
            auto& job = jobs[n];
            if (!job.aligned || job.hit.score < e.options.min_score) continue;
            job.hit.target_id = meta[n].first->id;
            job.hit.prefilter_score = meta[n].first->count;
            job.hit.best_diagonal = meta[n].first->diagonal;
            job.hit.ungapped_score = meta[n].second;
            hits.push_back(std::move(job.hit));
        }
        jobs.clear();
        meta.clear();
    };
    // A mapped index can name what its database does not hold: that file is damaged.
    const bool file_backed = std::holds_alternative<KmiIndexView>(e.index);
    for (const auto& c : cands) {
        const auto* target = e.fetch_target(c.id, scratch[jobs.size()]);
        if (file_backed) {
            if (!target)
                throw KmiCorrupt("corrupt .kmi file: a posting names target " + std::to_string(c.id) +
                                 ", which the database does not hold");
            // A posting at target position p lies on diagonal p - q for a query position
            // q >= 0, so a diagonal past the last k-mer start puts that posting past it too.
            if (static_cast<std::int64_t>(c.last_diagonal) + static_cast<std::int64_t>(e.options.k) >
                static_cast<std::int64_t>(target->size()))
                throw KmiCorrupt("corrupt .kmi file: a posting of target " + std::to_string(c.id) +
                                 " lies beyond its " + std::to_string(target->size()) + " residues");
        }
        // An in-memory engine may return nullptr for an id; that candidate is skipped here without
        // an error.
        if (!target || target->empty()) continue;
        const std::int32_t ug = ungapped_score(scores, query, *target, c.diagonal);
        if (ug < 1) continue;
        jobs.push_back(detail::AlignJob{*target, {}, false});
        meta.emplace_back(&c, ug);
        if (jobs.size() == kGroup) flush();
    }
    if (!jobs.empty()) flush();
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
    // max_seqs of 0 or 1 leaves only the query row.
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
                    // The running deletion count is capped at 255 to fit the byte; a D of 300
                    // gives 255.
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
