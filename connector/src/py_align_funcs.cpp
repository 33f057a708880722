// Module py_align_funcs: pairwise, one-to-many and many-to-many structural alignment.
// Inputs are extracted under the interpreter lock; the engines run without it on owned
// copies, one pair per pool task in the batch forms.
#include <string>
#include <variant>
#include <vector>

#include "align_ext.hpp"
#include "align_objects.hpp"
#include "modules.hpp"
#include "parallel.hpp"
#include "pdb_object.hpp"

namespace cc {

align::StructureData alignment_input(const brelix::PDB& pdb,
                                     const std::optional<std::string>& chain) {
    auto r = align::structure_data_from_pdb(
        pdb, chain ? std::optional<std::string_view>(*chain) : std::nullopt);
    if (!r) raise_value(r.error().display());
    return std::move(r).value();
}

TmOutcome run_tm_align(const align::StructureData& a, const align::StructureData& b, bool fast,
                       align::TmAlignWorkspace& ws) {
    align::TmAlignOptions opt;
    opt.fast = fast;
    auto r = align::tm_align(a.coords, b.coords, a.sequence, b.sequence, a.sec_structure,
                             b.sec_structure, opt, ws);
    if (!r) return r.error().display();
    return std::move(r).value();
}

namespace {

// An extracted alignment input, or the failure text of its extraction.
using Prepared = std::variant<align::StructureData, std::string>;

Prepared prepare_item(PyObject* item, const std::optional<std::string>& chain) {
    PdbRef ref = PdbRef::take(item);
    auto r = align::structure_data_from_pdb(
        ref.pdb(), chain ? std::optional<std::string_view>(*chain) : std::nullopt);
    if (!r) return r.error().display();
    return std::move(r).value();
}

std::vector<Prepared> collect_alignment_inputs(PyObject* list,
                                               const std::optional<std::string>& chain) {
    return walk_list(list, [&](PyObject* item) { return prepare_item(item, chain); });
}

// A pool task's alignment with a workspace of its own.
TmOutcome align_pair(const align::StructureData& a, const align::StructureData& b, bool fast) {
    align::TmAlignWorkspace ws;
    return run_tm_align(a, b, fast, ws);
}

// Wraps a result; a Python error while doing so becomes the entry's failure text.
template <class F>
BatchEntry entry_of(F&& make) {
    try {
        return BatchEntry::success(make());
    } catch (const PyError&) {
        PyObject *t = nullptr, *v = nullptr, *tb = nullptr;
        PyErr_Fetch(&t, &v, &tb);
        PyErr_NormalizeException(&t, &v, &tb);
        Ref type = Ref::steal(t), value = Ref::steal(v), trace = Ref::steal(tb);
        std::string text = "unknown error";
        if (value) {
            Ref s = Ref::steal(PyObject_Str(value.get()));
            const char* c = s ? PyUnicode_AsUTF8(s.get()) : nullptr;
            if (c) text = c;
            PyErr_Clear();
        }
        return BatchEntry::failure(std::move(text));
    }
}

PyObject* tm_align_pair(Call& c) {
    PdbRef p1 = pdb_arg(c, 0);
    PdbRef p2 = pdb_arg(c, 1);
    auto chain1 = c.opt_str(2);
    auto chain2 = c.opt_str(3);
    const bool fast = c.boolean(4, false);
    align::StructureData a = alignment_input(p1.pdb(), chain1);
    align::StructureData b = alignment_input(p2.pdb(), chain2);
    TmOutcome out = nogil([&] { return align_pair(a, b, fast); });
    if (auto* err = std::get_if<std::string>(&out)) raise_runtime(*err);
    return wrap(std::move(std::get<align::AlignResult>(out))).release();
}

PyObject* tm_align_one_to_many(Call& c) {
    PdbRef query = pdb_arg(c, 0);
    PyObject* targets = c.list(1);
    const std::size_t n_threads = c.n_threads(2);
    auto chain = c.opt_str(3);
    const bool fast = c.boolean(4, false);
    const bool strict = c.boolean(5, false);

    const align::StructureData q = alignment_input(query.pdb(), chain);
    const std::vector<Prepared> prepared = collect_alignment_inputs(targets, chain);

    std::vector<TmOutcome> outcomes = pool_map(n_threads, prepared.size(), [&](std::size_t i) {
        if (auto* err = std::get_if<std::string>(&prepared[i])) return TmOutcome(*err);
        return align_pair(q, std::get<align::StructureData>(prepared[i]), fast);
    });

    std::vector<BatchEntry> entries;
    entries.reserve(outcomes.size());
    for (auto& o : outcomes) {
        if (auto* err = std::get_if<std::string>(&o)) {
            entries.push_back(BatchEntry::failure(std::move(*err)));
            continue;
        }
        entries.push_back(entry_of([&] { return wrap(std::move(std::get<align::AlignResult>(o))); }));
    }
    return build_batch_result(std::move(entries), strict).release();
}

PyObject* tm_align_many_to_many(Call& c) {
    PyObject* queries = c.list(0);
    PyObject* targets = c.list(1);
    const std::size_t n_threads = c.n_threads(2);
    auto chain = c.opt_str(3);
    const bool fast = c.boolean(4, false);
    const bool strict = c.boolean(5, false);

    const std::vector<Prepared> qs = collect_alignment_inputs(queries, chain);
    const std::vector<Prepared> ts = collect_alignment_inputs(targets, chain);
    const std::size_t nq = qs.size(), nt = ts.size();

    // Row-major: pair k is (k / nt, k % nt).
    std::vector<TmOutcome> outcomes = pool_map(n_threads, nq * nt, [&](std::size_t k) {
        const std::size_t qi = k / nt, ti = k % nt;
        if (auto* err = std::get_if<std::string>(&qs[qi]))
            return TmOutcome("query " + std::to_string(qi) + ": " + *err);
        if (auto* err = std::get_if<std::string>(&ts[ti]))
            return TmOutcome("target " + std::to_string(ti) + ": " + *err);
        TmOutcome o = align_pair(std::get<align::StructureData>(qs[qi]),
                                 std::get<align::StructureData>(ts[ti]), fast);
        if (auto* err = std::get_if<std::string>(&o))
            return TmOutcome("query " + std::to_string(qi) + ", target " + std::to_string(ti) +
                             ": " + *err);
        return o;
    });

    std::vector<BatchEntry> entries;
    entries.reserve(outcomes.size());
    for (std::size_t k = 0; k < outcomes.size(); ++k) {
        auto& o = outcomes[k];
        if (auto* err = std::get_if<std::string>(&o)) {
            entries.push_back(BatchEntry::failure(std::move(*err)));
            continue;
        }
        entries.push_back(entry_of([&] {
            return tuple(k / nt, k % nt, wrap(std::move(std::get<align::AlignResult>(o))));
        }));
    }
    return build_batch_result(std::move(entries), strict).release();
}

constexpr Fn kTmAlignPair{
    .name = "tm_align_pair",
    .doc = "tm_align_pair(pdb1, pdb2, chain1=None, chain2=None, fast=False)\n--\n\nAlign two "
           "structures using TM-align.",
    .params = {"pdb1", "pdb2", "chain1", "chain2", "fast"},
    .n_required = 2,
    .body = &tm_align_pair};
constexpr Fn kTmAlignOneToMany{
    .name = "tm_align_one_to_many",
    .doc = "tm_align_one_to_many(query, targets, n_threads=None, chain=None, fast=False, "
           "strict=False)\n--\n\nAlign one query against many targets in parallel (TM-align).\n"
           "\nReturns a `BatchResult` with one item per target (input order). A target\nthat "
           "fails to extract or align is recorded as a failed item; the rest\nstill produce "
           "results. Pass `strict=True` to raise on the first failure.",
    .params = {"query", "targets", "n_threads", "chain", "fast", "strict"},
    .n_required = 2,
    .body = &tm_align_one_to_many};
constexpr Fn kTmAlignManyToMany{
    .name = "tm_align_many_to_many",
    .doc = "tm_align_many_to_many(queries, targets, n_threads=None, chain=None, fast=False, "
           "strict=False)\n--\n\nAlign all pairs between two lists (Cartesian product, "
           "TM-align).\n\nReturns a `BatchResult` with one item per `(query, target)` pair in\n"
           "row-major order; each successful item value is a `(query_index,\ntarget_index, "
           "AlignResult)` tuple. Pass `strict=True` to raise on the\nfirst failure.",
    .params = {"queries", "targets", "n_threads", "chain", "fast", "strict"},
    .n_required = 2,
    .body = &tm_align_many_to_many};

}  // namespace

void init_py_align_funcs(PyObject* module) {
    add_function<kTmAlignPair>(module);
    add_function<kTmAlignOneToMany>(module);
    add_function<kTmAlignManyToMany>(module);
    add_align_ext_functions(module);
    add_align_ext_classes(module);
    register_batch_classes(module);
}

}  // namespace cc
