// Module py_search: the structural alphabet and diagonal rescoring.
#include "align/alphabet.hpp"
#include "modules.hpp"
#include "np.hpp"
#include "parallel.hpp"
#include "pdb_object.hpp"

namespace cc {

namespace {

// Texts that repeat from residue to residue (chain ids, residue names) become one Python
// object each, shared by the lists.
class TextCache {
public:
    // Linear search over the texts seen so far. It stays short because a structure has few
    // distinct chain ids and residue names: chain "A" over 300 residues yields one Python string,
    // shared by 300 list slots.
    Ref get(const std::string& text) {
        for (auto& [t, obj] : entries_)
            if (t == text) return obj;
        entries_.emplace_back(text, to_py(text));
        return entries_.back().second;
    }

private:
    // Kept in first-seen order; it lives only for one dict build, so objects are never shared
    // between calls.
    std::vector<std::pair<std::string, Ref>> entries_;
};

// Converts one encoding into a dict of parallel per-residue columns, all of length n. The
// "features" array is shaped n×10, so enc.features must hold 10 values per residue.
Ref alphabet_result_dict(const std::vector<align::AlphabetResidue>& residues,
                         align::AlphabetEncoding&& enc) {
    const std::size_t n = residues.size();
    std::string letters(n, ' ');
    std::vector<std::uint8_t> valid(n);
    std::vector<std::int32_t> numbers(n);
    std::vector<Ref> chains(n), names(n), codes(n);
    TextCache texts;
    for (std::size_t i = 0; i < n; ++i) {
        // Each state is an index into kStateLetters, so every state must lie within that table.
        letters[i] = align::kStateLetters[enc.states[i]];
        valid[i] = enc.valid[i] ? 1 : 0;
        numbers[i] = residues[i].serial_number;
        chains[i] = texts.get(residues[i].chain_id);
        names[i] = texts.get(residues[i].residue_name);
        // A residue without an insertion code gets None rather than an empty string.
        codes[i] = residues[i].insertion_code ? texts.get(*residues[i].insertion_code) : none();
    }
    const auto rows = static_cast<npy_intp>(n);
    Ref d = check(PyDict_New());
    dict_set(d.get(), "alphabet", to_py(letters));
    dict_set(d.get(), "states", array_from(std::move(enc.states), {rows}));
    dict_set(d.get(), "valid_mask", bool_array_from(std::move(valid), {rows}));
    dict_set(d.get(), "partners", array_from(std::move(enc.partners), {rows}));
    dict_set(d.get(), "features", array_from(std::move(enc.features), {rows, 10}));
    dict_set(d.get(), "chain_ids", list_of(std::move(chains)));
    dict_set(d.get(), "residue_names", list_of(std::move(names)));
    dict_set(d.get(), "residue_numbers", array_from(std::move(numbers), {rows}));
    dict_set(d.get(), "insertion_codes", list_of(std::move(codes)));
    return d;
}

// Residues are collected with the interpreter lock held; only the encoding runs without it.
PyObject* encode_alphabet(Call& c) {
    PdbRef pdb = pdb_arg(c, 0);
    auto residues = align::collect_alphabet_residues(pdb->models);
    auto enc = nogil([&] { return align::encode_structural_alphabet(residues); });
    return alphabet_result_dict(residues, std::move(enc)).release();
}

PyObject* batch_encode_alphabet(Call& c) {
    PyObject* list = c.list(0);
    std::size_t n_threads = c.n_threads(1);
    // Shared access to every structure is held until the call ends, so the residues are
    // collected on the workers too.
    auto refs = walk_list(list, batch_item_structure_ref);
    // Results come back in input order; each dict is then built on the calling thread, one after
    // another.
    auto results = pool_map(n_threads, refs.size(), [&](std::size_t i) {
        auto residues = align::collect_alphabet_residues(refs[i]->models);
        auto enc = align::encode_structural_alphabet(residues);
        return std::make_pair(std::move(residues), std::move(enc));
    });
    std::vector<Ref> out;
    out.reserve(results.size());
    for (auto& [residues, enc] : results)
        out.push_back(alphabet_result_dict(residues, std::move(enc)));
    return list_of(std::move(out)).release();
}

// Any sequence of texts except a text itself.
std::vector<std::string> str_sequence(PyObject* o) {
    std::vector<std::string> out;
    for (const Ref& item : sequence_items(o)) out.push_back(str_from(item.get()));
    return out;
}

PyObject* diagonal_rescore_batch(Call& c) {
    std::string query_alphabet = c.str(0);
    std::string query_aa = c.str(1);
    auto alphabets = c.convert(2, str_sequence);
    auto aas = c.convert(3, str_sequence);
    std::size_t n_threads = c.n_threads(4);
    // The lengths are checked after both lists are converted and before any scoring starts.
    if (alphabets.size() != aas.size())
        raise_value("target_alphabets and target_aas must have the same length, got " +
                    std::to_string(alphabets.size()) + " and " + std::to_string(aas.size()));
    // Built once and shared read-only by all workers.
    const align::DiagonalQuery query(query_alphabet, query_aa);
    auto scores = pool_map(n_threads, alphabets.size(), [&](std::size_t i) {
        // Each worker thread keeps its own scratch buffer across the targets it scores, so no two
        // threads share it and a target needs no fresh allocation.
        thread_local std::vector<std::int64_t> scratch;
        return query.score(alphabets[i], aas[i], scratch);
    });
    return to_py(scores).release();
}

// diagonal_rescore_batch needs its first four arguments; the other functions need only their
// first.
constexpr Fn kEncodeAlphabet{
    .name = "encode_alphabet",
    .doc = "encode_alphabet(pdb)\n--\n\nEncode a structure into the 20-state structural "
           "alphabet.\n\nReturns a dict with the state letters (\"alphabet\"), the states, "
           "valid mask, partners and features arrays and the residues' chain ids, names, "
           "numbers and insertion codes.",
    .params = {"pdb"},
    .n_required = 1,
    .body = &encode_alphabet};
constexpr Fn kBatchEncodeAlphabet{
    .name = "batch_encode_alphabet",
    .doc = "batch_encode_alphabet(structures, n_threads=None)\n--\n\nEncode many structures "
           "into the structural alphabet in parallel.\n\nReturns a list of dicts in input "
           "order, each as returned by encode_alphabet.",
    .params = {"structures", "n_threads"},
    .n_required = 1,
    .body = &batch_encode_alphabet};
constexpr Fn kDiagonalRescoreBatch{
    .name = "diagonal_rescore_batch",
    .doc = "diagonal_rescore_batch(query_alphabet, query_aa, target_alphabets, target_aas, "
           "n_threads=None)\n--\n\nScore targets against a query by the best ungapped "
           "diagonal segment of structural-state plus amino-acid substitution scores, divided "
           "by the longer length.\n\nReturns a list of floats, one per target, in target order.",
    .params = {"query_alphabet", "query_aa", "target_alphabets", "target_aas", "n_threads"},
    .n_required = 4,
    .body = &diagonal_rescore_batch};

}  // namespace

void init_py_search(PyObject* module) {
    add_function<kEncodeAlphabet>(module);
    add_function<kBatchEncodeAlphabet>(module);
    add_function<kDiagonalRescoreBatch>(module);
}

}  // namespace cc
