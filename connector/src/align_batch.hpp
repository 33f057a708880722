// The call machinery of the aligners: the pairwise form; for batches, list items prepared
// into engine inputs (a failed extraction becomes that item's failure text), one-to-many and
// row-major many-to-many runs on a pool, and their BatchResults with the "query {}" /
// "target {}" prefixes.
#pragma once

#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "align/mmalign.hpp"
#include "align/structure_data.hpp"
#include "align_objects.hpp"
#include "parallel.hpp"
#include "pdb_object.hpp"

namespace cc {

// A prepared list item: its engine input, or the failure text of its extraction.
template <class In>
using Prepared = std::variant<In, std::string>;
template <class Res>
using Outcome = std::variant<Res, std::string>;

using Chains = std::vector<align::ComplexChain>;

// Extracts one list item for a batch. `PdbRef::take` holds the item, and an extraction error is
// returned as its display text rather than raised. One unreadable target therefore fails only its
// own entry and does not abort the whole batch.
inline Prepared<align::StructureData> batch_item_query_chain(PyObject* item,
                                                      const std::optional<std::string>& chain) {
    PdbRef ref = PdbRef::take(item);
    auto r = align::structure_data_from_pdb(
        ref.pdb(), chain ? std::optional<std::string_view>(*chain) : std::nullopt);
    if (!r) return r.error().display();
    return std::move(r).value();
}

// Same pattern as the single-chain form, but for multi-chain complexes: a failed
// `chain_structures_from_pdb` becomes that item's failure text.
inline Prepared<Chains> batch_item_complex_chains(PyObject* item) {
    PdbRef ref = PdbRef::take(item);
    auto r = align::chain_structures_from_pdb(ref.pdb());
    if (!r) return r.error().display();
    return std::move(r).value();
}

// `walk_list` yields one `Prepared` per list item in list order, so index i of the result is item
// i. The same optional chain selector applies to every item.
inline std::vector<Prepared<align::StructureData>> collect_alignment_inputs(
    PyObject* list, const std::optional<std::string>& chain) {
    return walk_list(list, [&](PyObject* item) { return batch_item_query_chain(item, chain); });
}

// One `Prepared<Chains>` per list item, in order; there is no chain selector, because every chain
// of each complex is used.
inline std::vector<Prepared<Chains>> collect_complex_inputs(PyObject* list) {
    return walk_list(list, [](PyObject* item) { return batch_item_complex_chains(item); });
}

// Each target's outcome against the query, in target order.
template <class In, class Run>
auto one_to_many(std::size_t n_threads, const In& query, const std::vector<Prepared<In>>& targets,
                 Run&& run) {
    using Out = std::decay_t<decltype(run(query, query))>;
    // Task i handles target i, so outcomes stay in target order. A target that failed extraction
    // passes its text through unprefixed and the engine is skipped, which requires `Out` to be
    // constructible from a string.
    return pool_map(n_threads, targets.size(), [&](std::size_t i) -> Out {
        if (auto* err = std::get_if<std::string>(&targets[i])) return Out(*err);
        return run(query, std::get<In>(targets[i]));
    });
}

// Every (query, target) pair's outcome in row-major order, failures with their prefixes.
template <class In, class Run>
auto many_to_many(std::size_t n_threads, const std::vector<Prepared<In>>& qs,
                  const std::vector<Prepared<In>>& ts, Run&& run) {
    using Out = std::decay_t<decltype(run(std::declval<const In&>(), std::declval<const In&>()))>;
    // Pairs are flattened row-major as k = qi * nt + ti. With nt = 3, k = 7 gives qi = 2 and ti =
    // 1. An empty target list makes zero tasks, so the division by nt never runs.
    const std::size_t nt = ts.size();
    return pool_map(n_threads, qs.size() * nt, [&](std::size_t k) -> Out {
        const std::size_t qi = k / nt, ti = k % nt;
        // The query is checked before the target. A pair where both failed extraction reports only
        // the query, and every pair in a failed query's row repeats that query's text.
        if (auto* err = std::get_if<std::string>(&qs[qi]))
            return Out("query " + std::to_string(qi) + ": " + *err);
        if (auto* err = std::get_if<std::string>(&ts[ti]))
            return Out("target " + std::to_string(ti) + ": " + *err);
        // Only pairs where both inputs were extracted reach the engine. An engine failure gets
        // both indices in its prefix, e.g. "query 2, target 1: <text>".
        Out o = run(std::get<In>(qs[qi]), std::get<In>(ts[ti]));
        if (auto* err = std::get_if<std::string>(&o))
            return Out("query " + std::to_string(qi) + ", target " + std::to_string(ti) + ": " + *err);
        return o;
    });
}

// Turns each outcome into a failure entry holding its text or a success entry wrapping the result,
// keeping outcome order. `build_batch_result` then applies `strict`.
template <class Res>
Ref one_to_many_result(std::vector<Outcome<Res>>&& outcomes, bool strict) {
    std::vector<BatchEntry> entries;
    entries.reserve(outcomes.size());
    for (auto& o : outcomes) {
        if (auto* err = std::get_if<std::string>(&o)) entries.push_back(BatchEntry::failure(std::move(*err)));
        else entries.push_back(BatchEntry::success(wrap(std::move(std::get<Res>(o)))));
    }
    return build_batch_result(std::move(entries), strict);
}

// Success entries are (query index, target index, result) tuples, recomputed from k with the same
// row-major rule. `nt` must therefore equal the target count passed to `many_to_many`. Failure
// entries carry only their prefixed text.
template <class Res>
Ref many_to_many_result(std::vector<Outcome<Res>>&& outcomes, std::size_t nt, bool strict) {
    std::vector<BatchEntry> entries;
    entries.reserve(outcomes.size());
    for (std::size_t k = 0; k < outcomes.size(); ++k) {
        auto& o = outcomes[k];
        if (auto* err = std::get_if<std::string>(&o)) {
            entries.push_back(BatchEntry::failure(std::move(*err)));
            continue;
        }
        entries.push_back(BatchEntry::success(tuple(k / nt, k % nt, wrap(std::move(std::get<Res>(o))))));
    }
    return build_batch_result(std::move(entries), strict);
}

// Positional arguments are 0 query, 1 targets list, 2 n_threads, 3 chain, 4 fast, 5 strict. The
// one chain selector applies to both the query and every target.
template <class Res, Outcome<Res> (*Run)(const align::StructureData&, const align::StructureData&, bool)>
PyObject* one_to_many_fn(Call& c) {
    PdbRef query = pdb_arg(c, 0);
    PyObject* targets = c.list(1);
    const std::size_t n_threads = c.n_threads(2);
    auto chain = c.opt_str(3);
    const bool fast = c.boolean(4, false);
    const bool strict = c.boolean(5, false);
    // The query is extracted once, before the targets list is walked. The pool then shares this
    // one `StructureData` read-only across every task.
    const align::StructureData q = alignment_input(query.pdb(), chain);
    const auto prepared = collect_alignment_inputs(targets, chain);
    // `fast` is captured by value so each pool task calls the engine with the same flag.
    auto outcomes = one_to_many(n_threads, q, prepared,
                                [fast](const align::StructureData& a, const align::StructureData& b) {
                                    return Run(a, b, fast);
                                });
    return one_to_many_result<Res>(std::move(outcomes), strict).release();
}

// Same argument layout as `one_to_many_fn`, but with a queries list at position 0. Both lists are
// fully extracted before any pool task starts.
template <class Res, Outcome<Res> (*Run)(const align::StructureData&, const align::StructureData&, bool)>
PyObject* many_to_many_fn(Call& c) {
    PyObject* queries = c.list(0);
    PyObject* targets = c.list(1);
    const std::size_t n_threads = c.n_threads(2);
    auto chain = c.opt_str(3);
    const bool fast = c.boolean(4, false);
    const bool strict = c.boolean(5, false);
    const auto qs = collect_alignment_inputs(queries, chain);
    const auto ts = collect_alignment_inputs(targets, chain);
    auto outcomes = many_to_many(n_threads, qs, ts,
                                 [fast](const align::StructureData& a, const align::StructureData& b) {
                                     return Run(a, b, fast);
                                 });
    // `ts.size()` is the same nt `many_to_many` used to flatten, so the tuple indices match the
    // prefixes.
    return many_to_many_result<Res>(std::move(outcomes), ts.size(), strict).release();
}

// The single-chain aligners share their argument lists; `Run` gives an outcome.
template <class Res, Outcome<Res> (*Run)(const align::StructureData&, const align::StructureData&, bool)>
PyObject* pair_fn(Call& c) {
    // Takes two PDB objects, a separate optional chain for each, and `fast`. There is no strict
    // flag: an engine failure is raised as a runtime error instead of being collected.
    PdbRef p1 = pdb_arg(c, 0);
    PdbRef p2 = pdb_arg(c, 1);
    auto chain1 = c.opt_str(2);
    auto chain2 = c.opt_str(3);
    const bool fast = c.boolean(4, false);
    // Both inputs are built before `nogil`, so only the engine call runs inside the released
    // section.
    const align::StructureData a = alignment_input(p1.pdb(), chain1);
    const align::StructureData b = alignment_input(p2.pdb(), chain2);
    Outcome<Res> out = nogil([&] { return Run(a, b, fast); });
    // On success the result is moved into a new Python object of the class registered for `Res`.
    if (auto* err = std::get_if<std::string>(&out)) raise_runtime(*err);
    return wrap(std::move(std::get<Res>(out))).release();
}

}  // namespace cc
