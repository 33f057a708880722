// Module py_align_funcs: pairwise, one-to-many and many-to-many structural alignment.
// Inputs are extracted under the interpreter lock; the engines run without it on owned
// copies, one pair per pool task in the batch forms.
#include <string>
#include <variant>
#include <vector>

#include "align_batch.hpp"
#include "align_ext.hpp"
#include "align_objects.hpp"
#include "modules.hpp"
#include "parallel.hpp"
#include "pdb_object.hpp"

namespace cc {

// Builds the engine input from a structure, optionally limited to one chain; a failed extraction
// raises with the error's display text instead of returning anything.
align::StructureData alignment_input(const brelix::PDB& pdb,
                                     const std::optional<std::string>& chain) {
    // The view points into *chain, which outlives this call because the caller owns it.
    auto r = align::structure_data_from_pdb(
        pdb, chain ? std::optional<std::string_view>(*chain) : std::nullopt);
    if (!r) raise_value(r.error().display());
    return std::move(r).value();
}

// Unlike alignment_input, a failed alignment does not raise: the error's display text is returned
// inside TmOutcome, so a batch task can record it as a failed item.
TmOutcome run_tm_align(const align::StructureData& a, const align::StructureData& b, bool fast,
                       align::TmAlignWorkspace& ws) {
    // Only fast is set; every other option keeps its default.
    align::TmAlignOptions opt;
    opt.fast = fast;
    auto r = align::tm_align(a.coords, b.coords, a.sequence, b.sequence, a.sec_structure,
                             b.sec_structure, opt, ws);
    if (!r) return r.error().display();
    return std::move(r).value();
}

namespace {

// A pool task's alignment with a workspace of its own.
TmOutcome align_pair(const align::StructureData& a, const align::StructureData& b, bool fast) {
    // A new workspace per call means concurrent pool tasks never share scratch memory.
    align::TmAlignWorkspace ws;
    return run_tm_align(a, b, fast, ws);
}

PyObject* tm_align_pair(Call& c) {
    // All three entry points use align_pair as the per-pair engine; pair_fn, one_to_many_fn and
    // many_to_many_fn handle argument parsing, threading and result packing.
    return pair_fn<align::AlignResult, align_pair>(c);
}

PyObject* tm_align_one_to_many(Call& c) {
    return one_to_many_fn<align::AlignResult, align_pair>(c);
}

// Items are (query_index, target_index, result), row-major.
PyObject* tm_align_many_to_many(Call& c) {
    return many_to_many_fn<align::AlignResult, align_pair>(c);
}

// n_required = 2 makes only the first two params mandatory; the rest are optional. The text before
// "\n--\n\n" is the signature line that CPython reads for introspection.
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
    // Registers the three TM-align functions, then the extension functions and classes and the
    // batch result classes on the same module.
    add_function<kTmAlignPair>(module);
    add_function<kTmAlignOneToMany>(module);
    add_function<kTmAlignManyToMany>(module);
    add_align_ext_functions(module);
    add_align_ext_classes(module);
    register_batch_classes(module);
}

}  // namespace cc
