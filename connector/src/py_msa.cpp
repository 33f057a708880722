// py_msa: the protein sequence search engine and its MSA tensors.
#include <cmath>
#include <limits>
#include <memory>

#include "modules.hpp"
#include "np.hpp"
#include "search/engine.hpp"

namespace cc {

namespace {

// Holds the engine behind a pointer to const, so once wrap_engine has boxed it no method reachable
// from Python can change it; engine_of is the way back to it.
struct EngineBox {
    std::unique_ptr<const search::SearchEngine> engine;
};

// convert_options reads these nine by position, k at offset 0 through use_gpu at offset 8, so this
// order and those offsets must change together; each Fn's params lists them right after its own
// leading parameters.
#define ENGINE_OPTIONS "k", "reduce_to", "bit_factor", "gap_open", "gap_extend", "min_score", \
                       "max_prefilter_hits", "max_results", "use_gpu"
// Docstring text only: the values applied come from convert_options and, for fields it leaves
// untouched, from SearchOptions' own defaults, so a changed default has to be changed there too.
#define ENGINE_OPTIONS_SIG                                                                 \
    "k=6, reduce_to=13, bit_factor=2.0, gap_open=-11, gap_extend=-1, min_score=0, "        \
    "max_prefilter_hits=1000, max_results=None, use_gpu=True"

// The nine options that follow each construction path's own leading parameters.
search::SearchOptions convert_options(Call& c, int first) {
    // Default-constructed, so every field whose argument is left out keeps the SearchOptions
    // default.
    search::SearchOptions o;
    o.k = c.usize(first, 6);
    // Three states: with no argument at this position the default stays; with an argument that
    // c.given rejects, the option is cleared to nullopt; otherwise it is read as an unsigned size.
    if (c.arg(first + 1))
        o.reduce_to = c.given(first + 1) ? std::optional(c.usize(first + 1)) : std::nullopt;
    const double bit_factor = c.f64(first + 2, 2.0);
    // Narrowing a double beyond the float range is undefined: such a factor becomes infinite
    // and is refused with the others below.
    constexpr float kInf = std::numeric_limits<float>::infinity();
    // Example: 1e39 lies beyond the float maximum and becomes +infinity, -1e39 becomes -infinity,
    // while 2.0 or a NaN go straight through the cast.
    o.bit_factor = std::fabs(bit_factor) <= std::numeric_limits<float>::max() || std::isnan(bit_factor)
                       ? static_cast<float>(bit_factor)
                       : (bit_factor > 0 ? kInf : -kInf);
    o.gap_open = c.i32(first + 3, -11);
    o.gap_extend = c.i32(first + 4, -1);
    o.min_score = c.i32(first + 5, 0);
    // Same three-state handling as reduce_to.
    if (c.arg(first + 6))
        o.max_prefilter_hits = c.given(first + 6) ? std::optional(c.usize(first + 6)) : std::nullopt;
    // Unlike the two options above there is no clearing branch: only a given value is stored, and
    // anything else leaves the SearchOptions default.
    if (c.given(first + 7)) o.max_results = c.usize(first + 7);
    o.use_gpu = c.boolean(first + 8, true);
    // The options are validated together after conversion; a SearchFailure message is passed
    // unchanged to raise_value.
    try {
        search::check_options(o);
    } catch (const search::SearchFailure& f) {
        raise_value(f.what());
    }
    return o;
}

// Argument 0 must be a sequence of (id, sequence) 2-tuples; a str is refused up front because it
// is itself a sequence and would otherwise be walked character by character. An empty sequence
// yields an empty vector.
std::vector<search::IdSequence> convert_targets(Call& c) {
    return c.convert(0, [](PyObject* seq) {
        if (PyUnicode_Check(seq) || !PySequence_Check(seq)) raise_cannot_convert(seq, "Sequence");
        const Py_ssize_t n = PySequence_Size(seq);
        // A negative size means the sequence protocol failed with a Python error already set,
        // which PyError carries out.
        if (n < 0) throw PyError{};
        std::vector<search::IdSequence> out;
        out.reserve(static_cast<std::size_t>(n));
        for (Py_ssize_t i = 0; i < n; ++i) {
            // PySequence_GetItem returns a new reference; the Ref releases it at the end of each
            // iteration.
            Ref item = check(PySequence_GetItem(seq, i));
            if (!PyTuple_Check(item.get())) raise_cannot_convert(item.get(), "PyTuple");
            const Py_ssize_t len = PyTuple_GET_SIZE(item.get());
            if (len != 2)
                raise_value("expected tuple of length 2, but got tuple of length " +
                            std::to_string(len));
            const long long id = i64_from(PyTuple_GET_ITEM(item.get(), 0));
            // Ids must fit in 32 bits: for example (4294967296, "MK") or (-1, "MK") raise an
            // overflow error rather than wrapping.
            if (id < 0 || id > 4294967295LL) raise_overflow();
            out.push_back({static_cast<std::uint32_t>(id), str_from(PyTuple_GET_ITEM(item.get(), 1))});
        }
        return out;
    });
}

Ref wrap_engine(search::SearchEngine&& e) {
    // The engine is moved onto the heap so the Python instance owns it through EngineBox.
    return wrap(EngineBox{std::make_unique<const search::SearchEngine>(std::move(e))});
}

const search::SearchEngine& engine_of(PyObject* self) { return *unwrap<EngineBox>(self).engine; }

// Targets come from position 0 and the options from position 1, the order kNew declares; build
// failures are reported with an "engine build failed: " prefix.
PyObject* engine_new_body(Call& c) {
    auto targets = convert_targets(c);
    auto options = convert_options(c, 1);
    try {
        return wrap_engine(search::build_engine_from_pairs(std::move(targets), options)).release();
    } catch (const search::SearchFailure& f) {
        raise_value(std::string("engine build failed: ") + f.what());
    }
}

constexpr Fn kNew{.name = "__new__",
                  .params = {"targets", ENGINE_OPTIONS},
                  .n_required = 1,
                  .body = &engine_new_body,
                  .cls = "SearchEngine"};

// tp_new receives a tuple and a dict; this flattens them into the layout call_fastcall expects:
// positional values first, then keyword values, with their names in a tuple in the same order. For
// SearchEngine(t, k=5) that gives values [t, 5], nargs 1 and kwnames ("k",).
PyObject* engine_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
    std::vector<PyObject*> values;
    const Py_ssize_t nargs = PyTuple_GET_SIZE(args);
    for (Py_ssize_t i = 0; i < nargs; ++i) values.push_back(PyTuple_GET_ITEM(args, i));
    Ref kwnames;
    if (kwargs && PyDict_GET_SIZE(kwargs) > 0) {
        // Owns the new tuple; a null result leaves the Python error from PyTuple_New in place for
        // the return below.
        kwnames = Ref::steal(PyTuple_New(PyDict_GET_SIZE(kwargs)));
        if (!kwnames) return nullptr;
        Py_ssize_t pos = 0, k = 0;
        PyObject *key, *value;
        while (PyDict_Next(kwargs, &pos, &key, &value)) {
            // PyTuple_SET_ITEM steals a reference and PyDict_Next hands out borrowed ones, so each
            // key gets its own reference first; the values stay borrowed, which holds while kwargs
            // lives through the call.
            Py_INCREF(key);
            PyTuple_SET_ITEM(kwnames.get(), k++, key);
            values.push_back(value);
        }
    }
    // The type object stands in the self position, as construction has no instance yet.
    return call_fastcall(kNew, reinterpret_cast<PyObject*>(type), values.data(), nargs,
                         kwnames.get());
}

// Refuses a query whose traceback would exceed the bound a target has.
std::vector<std::uint8_t> encode_query(const search::SearchEngine& e, const std::string& query) {
    // Encoding goes by the engine's alphabet, and the length checked is that of the encoded codes,
    // not of the raw string.
    auto codes = search::encode_sequence(e.alphabet, query);
    const std::size_t limit = search::max_query_length(e);
    // For instance, if max_query_length gave 1000, a 1200-residue query would be refused with a
    // message naming both numbers instead of being searched.
    if (codes.size() > limit)
        raise_value("query of " + std::to_string(codes.size()) +
                    " residues exceeds the limit of " + std::to_string(limit) +
                    "; split it before searching");
    return codes;
}

// A mapped index damaged past the checks of its open is refused per query.
template <class F>
decltype(auto) guard_corrupt(F&& f) {
    // decltype(auto) keeps the callable's exact return type; only KmiCorrupt is translated, and
    // any other exception passes through untouched.
    try {
        return std::forward<F>(f)();
    } catch (const search::KmiCorrupt& x) {
        raise_value(x.what());
    }
}

// Each hit becomes a dict with ten keys, kept in the order search_query returns them; the cigar is
// rendered to text by cigar_text.
PyObject* search_body(Call& c) {
    const auto& e = engine_of(c.self);
    const std::string query = c.str(0);
    const auto codes = encode_query(e, query);
    const auto hits = guard_corrupt([&] { return search::search_query(e, codes); });
    std::vector<Ref> out;
    out.reserve(hits.size());
    for (const auto& h : hits) {
        // check raises if PyDict_New fails, and the dicts already built are released with their
        // Refs in out.
        Ref d = check(PyDict_New());
        dict_set(d.get(), "target_id", to_py(h.target_id));
        dict_set(d.get(), "prefilter_score", to_py(h.prefilter_score));
        dict_set(d.get(), "best_diagonal", to_py(h.best_diagonal));
        dict_set(d.get(), "ungapped_score", to_py(h.ungapped_score));
        dict_set(d.get(), "score", to_py(h.score));
        dict_set(d.get(), "query_start", to_py(h.query_start));
        dict_set(d.get(), "query_end", to_py(h.query_end));
        dict_set(d.get(), "target_start", to_py(h.target_start));
        dict_set(d.get(), "target_end", to_py(h.target_end));
        dict_set(d.get(), "cigar", to_py(search::cigar_text(h.cigar)));
        out.push_back(std::move(d));
    }
    return list_of(std::move(out)).release();
}

constexpr Fn kSearch{
    .name = "search",
    .doc = "search($self, query)\n--\n\n"
           "Run a single query and return a list of hit dicts sorted by gapped alignment score, "
           "descending.",
    .params = {"query"},
    .n_required = 1,
    .body = &search_body,
    .cls = "SearchEngine"};

PyObject* msa_body(Call& c) {
    const auto& e = engine_of(c.self);
    const std::string query = c.str(0);
    // max_seqs defaults to 256 and gap to 21, read as an unsigned byte; the gap value is handed to
    // build_msa and echoed back as gap_idx.
    const std::size_t max_seqs = c.usize(1, 256);
    const std::uint8_t gap = c.u8(2, 21);
    const auto codes = encode_query(e, query);
    auto b = guard_corrupt(
        [&] { return search::build_msa(e, codes, max_seqs, gap); });
    // Shapes need npy_intp: a 100-residue query with 5 rows gives aatype and seq_mask of shape
    // (100,) and msa, deletion_matrix and msa_mask of shape (5, 100).
    const auto L = static_cast<npy_intp>(b.query_len);
    const auto N = static_cast<npy_intp>(b.n_seqs);
    Ref d = check(PyDict_New());
    dict_set(d.get(), "query_len", to_py(b.query_len));
    dict_set(d.get(), "n_seqs", to_py(b.n_seqs));
    dict_set(d.get(), "gap_idx", to_py(gap));
    // Each buffer is moved into array_from, so the bundle b is not read again after these lines.
    dict_set(d.get(), "aatype", array_from(std::move(b.aatype), {L}));
    dict_set(d.get(), "seq_mask", array_from(std::move(b.seq_mask), {L}));
    dict_set(d.get(), "msa", array_from(std::move(b.msa), {N, L}));
    dict_set(d.get(), "deletion_matrix", array_from(std::move(b.deletion_matrix), {N, L}));
    dict_set(d.get(), "msa_mask", array_from(std::move(b.msa_mask), {N, L}));
    return d.release();
}

constexpr Fn kMsa{
    .name = "search_and_build_msa",
    .doc = "search_and_build_msa($self, query, max_seqs=256, gap_idx=21)\n--\n\n"
           "Run a single query and return its MSA tensor bundle: a dict with query_len, n_seqs, "
           "gap_idx, aatype (L,) uint8, seq_mask (L,) float32, msa (N, L) uint8, "
           "deletion_matrix (N, L) uint8 and msa_mask (N, L) float32. Row 0 is the query; each "
           "further row is one hit laid over the query positions it covers, best hits first, at "
           "most max_seqs rows in all.",
    .params = {"query", "max_seqs", "gap_idx"},
    .n_required = 1,
    .body = &msa_body,
    .cls = "SearchEngine"};

PyObject* target_count_body(Call& c) { return to_py(engine_of(c.self).target_count()).release(); }

constexpr Fn kTargetCount{.name = "target_count",
                          .doc = "target_count($self)\n--\n\nNumber of targets indexed.",
                          .body = &target_count_body,
                          .cls = "SearchEngine",
                          .no_args = true};

PyObject* from_db_body(Call& c) {
    // Every Python argument is converted before nogil, since the lambda runs without the GIL and
    // touches only the C++ prefix and options.
    const std::string prefix = c.path(0);
    auto options = convert_options(c, 1);
    try {
        // Releasing the GIL lets other Python threads run during the database build; only
        // SearchFailure is turned into an error, with the "mmseqs DB build failed: " prefix.
        return wrap_engine(nogil([&] { return search::build_engine_from_db(prefix, options); }))
            .release();
    } catch (const search::SearchFailure& f) {
        raise_value(std::string("mmseqs DB build failed: ") + f.what());
    }
}

constexpr Fn kFromDb{
    .name = "from_mmseqs_db",
    .doc = "from_mmseqs_db($type, prefix, " ENGINE_OPTIONS_SIG ")\n--\n\n"
           "Build an engine from a sequence database in the MMseqs2 layout.\n\n"
           "prefix is the path the database was created under: the data blob is the prefix "
           "itself and the side files (.index, .dbtype, optional .lookup and .source) lie beside "
           "it. Sequences are encoded straight from the database, without a Python list of "
           "(id, sequence) pairs, which corpora too large for Python objects need. The options "
           "mirror the constructor's.",
    .params = {"prefix", ENGINE_OPTIONS},
    .n_required = 1,
    .body = &from_db_body,
    .cls = "SearchEngine"};

PyObject* open_kmi_body(Call& c) {
    const std::string db_prefix = c.path(0);
    const std::string kmi_path = c.path(1);
    // Two leading paths, so the options start at position 2, matching kOpenKmi's params.
    auto options = convert_options(c, 2);
    try {
        return wrap_engine(nogil([&] { return search::open_engine_with_kmi(db_prefix, kmi_path, options); }))
            .release();
    } catch (const search::SearchFailure& f) {
        raise_value(std::string("open_from_mmseqs_db_with_kmi failed: ") + f.what());
    }
}

constexpr Fn kOpenKmi{
    .name = "open_from_mmseqs_db_with_kmi",
    .doc = "open_from_mmseqs_db_with_kmi($type, db_prefix, kmi_path, " ENGINE_OPTIONS_SIG
           ")\n--\n\n"
           "Open a database in the MMseqs2 layout together with a .kmi k-mer index written for "
           "it by write_kmer_index.\n\n"
           "Neither the database nor the postings are loaded into memory: both are mapped and "
           "paged in on demand, so peak resident memory is bounded by what a query's prefilter "
           "touches plus per-hit scratch. This is for archive-scale corpora whose index build "
           "at every construction would be prohibitive.\n\n"
           "Three consistency checks are made: kmer_size equals k; alphabet_size matches "
           "reduce_to when set, else the full alphabet size; and the stored reducer mapping "
           "matches the one the matrix, the alphabet and reduce_to produce (two matrices at one "
           "reduce_to can give different mappings). A .kmi written from a database also records "
           "a fingerprint of its .index and its entry count, and opens only against that "
           "database. The options mirror from_mmseqs_db.\n\n"
           "The files stay mapped for the engine's life: truncating or rewriting them in place "
           "from outside meanwhile kills the process with SIGBUS on the next access, as with "
           "databases mapped by other search tools (replacing them by rename is safe).",
    .params = {"db_prefix", "kmi_path", ENGINE_OPTIONS},
    .n_required = 2,
    .body = &open_kmi_body,
    .cls = "SearchEngine"};

// Only KmiFailure is translated here; on success the method returns None.
PyObject* write_kmi_body(Call& c) {
    const auto& e = engine_of(c.self);
    const std::string path = c.path(0);
    try {
        // The engine never changes after construction, so it is read without the lock.
        nogil([&] { search::write_kmer_index(e, path); });
    } catch (const search::KmiFailure& f) {
        raise_value(std::string("write_kmer_index failed: ") + f.what());
    }
    return none().release();
}

constexpr Fn kWriteKmi{
    .name = "write_kmer_index",
    .doc = "write_kmer_index($self, path)\n--\n\n"
           "Persist the k-mer index to a .kmi file, to pair with open_from_mmseqs_db_with_kmi "
           "later, so that the expensive index build runs once per corpus. Errors when the "
           "engine's index is already on disk.",
    .params = {"path"},
    .n_required = 1,
    .body = &write_kmi_body,
    .cls = "SearchEngine"};

// Copies the generated definition and adds METH_CLASS so Python passes the type, not an instance,
// as the first argument; from_mmseqs_db and open_from_mmseqs_db_with_kmi use it as alternate
// constructors.
template <const Fn& F>
PyMethodDef class_method() {
    PyMethodDef d = *method_def<F>();
    d.ml_flags |= METH_CLASS;
    return d;
}

}  // namespace

template <>
ClassSpec class_spec<EngineBox>() {
    ClassSpec s;
    s.name = "SearchEngine";
    s.module = "corvane_connector.py_msa";
    s.doc =
        "SearchEngine(targets, k=6, reduce_to=..., bit_factor=2.0, gap_open=..., gap_extend=..., "
        "min_score=0, max_prefilter_hits=..., max_results=None, use_gpu=True)\n--\n\n"
        "Protein sequence search engine over a fixed set of targets.\n\n"
        "Construction takes the targets, (id, sequence) pairs, and the indexing options, and "
        "builds the k-mer index up front; search and search_and_build_msa then work per query.\n\n"
        "Ids are integers in 0 \u2026 2^32 \u2212 1.";
    // The two class methods build engines without going through tp_new; the other four need an
    // instance and reach its engine through engine_of.
    s.methods = {class_method<kFromDb>(), class_method<kOpenKmi>(), *method_def<kWriteKmi>(),
                 *method_def<kSearch>(), *method_def<kMsa>(), *method_def<kTargetCount>()};
    // Routes SearchEngine(...) through engine_new and so through kNew's parameter handling.
    s.tp_new = &engine_new;
    return s;
}

void init_py_msa(PyObject* module) {
    // The MSA method returns numpy arrays, so module setup is abandoned by throwing PyError when
    // numpy is not ready.
    if (!numpy_ready()) throw PyError{};
    add_object(module, "SearchEngine", reinterpret_cast<PyObject*>(class_type<EngineBox>()));
}

}  // namespace cc
