// SOI-align, FlexAlign and MM-align in py_align_funcs: pairwise, one-to-many and
// many-to-many, and their result classes. Inputs are extracted under the interpreter lock;
// the engines run without it on owned copies, one pair per pool task in the batch forms.
#include <string>
#include <variant>
#include <vector>

#include "align_batch.hpp"
#include "align_ext.hpp"
#include "align_objects.hpp"
#include "np.hpp"
#include "parallel.hpp"
#include "pdb_object.hpp"

namespace cc {

// ---------------------------------------------------------------------------------------
// Engine and input steps

align::SoiAlignResult run_soi_align(const align::StructureData& a, const align::StructureData& b,
                                    bool fast) {
    // `close_k` is fixed at 5. The RNA flag is taken from the first structure only, and the search
    // starts from the identity transform.
    align::SoiAlignOptions opt;
    opt.close_k = 5;
    opt.is_rna = a.mol_type == align::MolType::RNA;
    opt.fast = fast;
    return align::soi_align(a.coords, b.coords, a.sequence, b.sequence, a.sec_structure,
                            b.sec_structure, align::RigidTransform::identity(), opt);
}

// Runs FlexAlign and repacks its result into a `FlexPayload`. Each segment transform is flattened
// to 12 doubles: 9 rotation values row by row, then 3 translation values. With two transforms, the
// second rotation occupies 12..20 and its translation 21..23.
std::variant<FlexPayload, std::string> run_flex_align(const align::StructureData& a,
                                                      const align::StructureData& b, bool fast) {
    align::FlexAlignOptions opt;
    // At most 9 hinges are allowed.
    opt.max_hinges = 9;
    opt.is_rna = a.mol_type == align::MolType::RNA;
    opt.fast = fast;
    auto r = align::flex_align(a.coords, b.coords, a.sequence, b.sequence, a.sec_structure,
                               b.sec_structure, opt);
    // An engine error becomes display text, so the batch forms record it as that pair's failure.
    if (!r) return r.error().display();
    align::FlexAlignResult& f = *r;
    FlexPayload p;
    p.aligned_seq_x = std::move(f.aligned_seq_x);
    p.aligned_seq_y = std::move(f.aligned_seq_y);
    // Reserves space for 12 doubles per transform, matching the layout that `per_segment` reads
    // back.
    p.segment_transforms.reserve(12 * f.transforms.size());
    for (const align::RigidTransform& t : f.transforms) {
        for (const auto& row : t.rotation) p.segment_transforms.insert(p.segment_transforms.end(), row.begin(), row.end());
        p.segment_transforms.insert(p.segment_transforms.end(), t.translation.begin(), t.translation.end());
    }
    p.tm_score_chain1 = f.tm1;
    p.tm_score_chain2 = f.tm2;
    p.rmsd = f.rmsd;
    p.n_aligned = f.n_aligned;
    // `seq_identity` holds the count of identical aligned pairs, not a fraction.
    p.seq_identity = f.identical_pairs;
    p.hinge_count = f.hinge_count;
    return p;
}

// MM-align over two chain lists. A failure becomes display text; a success is converted by
// `mm_align_result`.
std::variant<align::MMAlignResult, std::string> run_mm_align(
    const std::vector<align::ComplexChain>& a, const std::vector<align::ComplexChain>& b) {
    auto r = align::mm_align(a, b);
    if (!r) return r.error().display();
    return align::mm_align_result(std::move(*r));
}

// Unlike the batch extraction, a failure here is raised as a ValueError. It is used for the
// pairwise inputs and the one-to-many query, where there is no batch entry to hold the text.
std::vector<align::ComplexChain> complex_input(const brelix::PDB& pdb) {
    auto r = align::chain_structures_from_pdb(pdb);
    if (!r) raise_value(r.error().display());
    return std::move(r).value();
}

namespace {

// ---------------------------------------------------------------------------------------
// Result classes

using align::ChainPairResult;
using align::MMAlignResult;
using align::SoiAlignResult;

// These doc strings are shared by the SOI and Flex result classes, and `kRmsdDoc` is also used by
// the chain-pair class.
constexpr const char* kTm1Doc = "TM-score normalized by the length of structure 2 (the second structure).";
constexpr const char* kTm2Doc = "TM-score normalized by the length of structure 1 (the first structure).";
constexpr const char* kRmsdDoc = "RMSD of aligned residues.";
constexpr const char* kSeqXDoc = "Aligned sequence of structure 1 (with gaps).";
constexpr const char* kSeqYDoc = "Aligned sequence of structure 2 (with gaps).";

Ref soi_tm1(const SoiAlignResult& r) { return to_py(r.tm1); }
Ref soi_tm2(const SoiAlignResult& r) { return to_py(r.tm2); }
Ref soi_rmsd(const SoiAlignResult& r) { return to_py(r.rmsd); }
Ref soi_n_aligned(const SoiAlignResult& r) { return to_py(r.n_aligned); }
Ref soi_identity(const SoiAlignResult& r) { return to_py(r.identical_pairs); }
Ref soi_seq_x(const SoiAlignResult& r) { return to_py(r.aligned_seq_x); }
Ref soi_seq_y(const SoiAlignResult& r) { return to_py(r.aligned_seq_y); }
// The 3x3 rotation goes through `rotation_to_array` to become a numpy array.
Ref soi_rotation(const SoiAlignResult& r) { return rotation_to_array(r.transform.rotation); }
// The translation is copied into a `std::vector<double>` before conversion, so Python receives a
// list, not an array.
Ref soi_translation(const SoiAlignResult& r) {
    const auto& t = r.transform.translation;
    return to_py(std::vector<double>(t.begin(), t.end()));
}
Ref soi_repr(const SoiAlignResult& r) { return to_py(r.display()); }

// One more segment than hinges: 2 hinges give 3 segments, and 3 x 12 = 36 stored doubles.
std::size_t segments(const FlexPayload& p) { return static_cast<std::size_t>(p.hinge_count) + 1; }
Ref flex_tm1(const FlexPayload& p) { return to_py(p.tm_score_chain1); }
Ref flex_tm2(const FlexPayload& p) { return to_py(p.tm_score_chain2); }
Ref flex_rmsd(const FlexPayload& p) { return to_py(p.rmsd); }
Ref flex_n_aligned(const FlexPayload& p) { return to_py(p.n_aligned); }
Ref flex_identity(const FlexPayload& p) { return to_py(p.seq_identity); }
Ref flex_seq_x(const FlexPayload& p) { return to_py(p.aligned_seq_x); }
Ref flex_seq_y(const FlexPayload& p) { return to_py(p.aligned_seq_y); }
Ref flex_hinges(const FlexPayload& p) { return to_py(p.hinge_count); }
// Copies `width` values at `offset` of every segment; a payload shorter than its segment
// count is a broken invariant.
std::vector<double> per_segment(const FlexPayload& p, std::size_t offset, std::size_t width) {
    const std::size_t k = segments(p);
    // This guard keeps the loop below from reading past `segment_transforms`.
    if (p.segment_transforms.size() < 12 * k) throw Panic("segment transforms shorter than the segment count");
    std::vector<double> out;
    out.reserve(width * k);
    // Reads index 12 * s + offset + m. For example, the translation z of segment 1 is 12 + 9 + 2 =
    // 23.
    for (std::size_t s = 0; s < k; ++s)
        for (std::size_t m = 0; m < width; ++m) out.push_back(p.segment_transforms[12 * s + offset + m]);
    return out;
}
Ref flex_rotations(const FlexPayload& p) {
    // Offset 0 with width 9 takes each row-major rotation, so reshaping to K x 3 x 3 restores the
    // matrices.
    return array_from(per_segment(p, 0, 9), {static_cast<npy_intp>(segments(p)), 3, 3});
}
Ref flex_translations(const FlexPayload& p) {
    // Offset 9 with width 3 skips each rotation and yields a K x 3 array.
    return array_from(per_segment(p, 9, 3), {static_cast<npy_intp>(segments(p)), 3});
}
Ref flex_repr(const FlexPayload& p) {
    // `snprintf` truncates rather than overflowing if the text ever exceeds 192 bytes. The counts
    // are cast to match `%llu`.
    char buf[192];
    std::snprintf(buf, sizeof buf, "FlexAlignResult(TM1=%.4f, TM2=%.4f, RMSD=%.2f, Lali=%llu, hinges=%llu)",
                  p.tm_score_chain1, p.tm_score_chain2, p.rmsd,
                  static_cast<unsigned long long>(p.n_aligned),
                  static_cast<unsigned long long>(p.hinge_count));
    return to_py(buf);
}

Ref mm_total(const MMAlignResult& r) { return to_py(r.total_score); }
Ref mm_pairs(const MMAlignResult& r) {
    std::vector<Ref> items;
    items.reserve(r.chain_pairs.size());
    // Each chain pair is copied and wrapped as its own `PyChainPairResult`, independent of the
    // parent result.
    for (const ChainPairResult& p : r.chain_pairs) items.push_back(wrap(ChainPairResult(p)));
    return list_of(std::move(items));
}
Ref mm_assignments(const MMAlignResult& r) {
    std::vector<Ref> items;
    items.reserve(r.chain_assignments.size());
    // Each assignment becomes a (query chain index, target chain index) tuple.
    for (const auto& [q, t] : r.chain_assignments) items.push_back(tuple(q, t));
    return list_of(std::move(items));
}
Ref mm_repr(const MMAlignResult& r) { return to_py(r.display()); }

Ref cp_query(const ChainPairResult& p) { return to_py(p.query_chain); }
Ref cp_target(const ChainPairResult& p) { return to_py(p.target_chain); }
Ref cp_tm(const ChainPairResult& p) { return to_py(p.tm_score); }
Ref cp_rmsd(const ChainPairResult& p) { return to_py(p.rmsd); }
Ref cp_n_aligned(const ChainPairResult& p) { return to_py(p.n_aligned); }
Ref cp_seq_x(const ChainPairResult& p) { return to_py(p.aligned_seq_x); }
Ref cp_seq_y(const ChainPairResult& p) { return to_py(p.aligned_seq_y); }

}  // namespace

// Each getter binds a field accessor and a doc string; the repr slot calls `soi_repr`, which uses
// the result's own `display`.
template <>
ClassSpec class_spec<SoiAlignResult>() {
    ClassSpec s;
    s.name = "PySoiAlignResult";
    s.doc = "Result from SOI-align (sequence-order independent alignment).";
    s.getters = {
        getter<SoiAlignResult, soi_tm1>("tm_score_chain1", kTm1Doc),
        getter<SoiAlignResult, soi_tm2>("tm_score_chain2", kTm2Doc),
        getter<SoiAlignResult, soi_rmsd>("rmsd", kRmsdDoc),
        getter<SoiAlignResult, soi_n_aligned>("n_aligned", "Number of aligned residue pairs."),
        getter<SoiAlignResult, soi_identity>(
            "seq_identity", "Sequence identity (count of identical aligned residues)."),
        getter<SoiAlignResult, soi_seq_x>("aligned_seq_x", kSeqXDoc),
        getter<SoiAlignResult, soi_seq_y>("aligned_seq_y", kSeqYDoc),
        getter<SoiAlignResult, soi_rotation>("rotation_matrix", "Rotation matrix as 3x3 numpy array."),
        getter<SoiAlignResult, soi_translation>("translation", "Translation vector."),
    };
    // `repr_fn` adapts the typed `soi_repr` to the slot signature.
    s.slots = {{Py_tp_repr, reinterpret_cast<void*>(&repr_fn<SoiAlignResult, soi_repr>)}};
    return s;
}

template <>
ClassSpec class_spec<FlexPayload>() {
    ClassSpec s;
    s.name = "PyFlexAlignResult";
    s.doc = "Result from FlexAlign (flexible hinge-based alignment).";
    s.getters = {
        getter<FlexPayload, flex_tm1>("tm_score_chain1", kTm1Doc),
        getter<FlexPayload, flex_tm2>("tm_score_chain2", kTm2Doc),
        getter<FlexPayload, flex_rmsd>("rmsd", kRmsdDoc),
        getter<FlexPayload, flex_n_aligned>("n_aligned", "Number of aligned residue pairs."),
        getter<FlexPayload, flex_identity>("seq_identity",
                                           "Sequence identity (count of identical residues)."),
        getter<FlexPayload, flex_seq_x>("aligned_seq_x", kSeqXDoc),
        getter<FlexPayload, flex_seq_y>("aligned_seq_y", kSeqYDoc),
        getter<FlexPayload, flex_hinges>("hinge_count", "Number of hinge points detected."),
        getter<FlexPayload, flex_rotations>(
            "rotation_matrices",
            "Per-hinge-segment rotation matrices as Kx3x3 numpy array (K = hinge_count + 1)."),
        getter<FlexPayload, flex_translations>(
            "translations", "Per-hinge-segment translations as Kx3 numpy array."),
    };
    // The Flex repr is formatted locally by `flex_repr`.
    s.slots = {{Py_tp_repr, reinterpret_cast<void*>(&repr_fn<FlexPayload, flex_repr>)}};
    return s;
}

template <>
ClassSpec class_spec<MMAlignResult>() {
    ClassSpec s;
    s.name = "PyMMAlignResult";
    s.doc = "Result of MM-align (multi-chain complex alignment).";
    s.getters = {
        getter<MMAlignResult, mm_total>("total_score", "Total complex TM-score."),
        getter<MMAlignResult, mm_pairs>("chain_pairs", "Per-chain-pair results."),
        getter<MMAlignResult, mm_assignments>(
            "chain_assignments", "Chain assignment: list of (query_chain_idx, target_chain_idx)."),
    };
    // MM-align's repr uses the result's `display` text.
    s.slots = {{Py_tp_repr, reinterpret_cast<void*>(&repr_fn<MMAlignResult, mm_repr>)}};
    return s;
}

// This class sets no slots, so its instances use the default repr.
template <>
ClassSpec class_spec<ChainPairResult>() {
    ClassSpec s;
    s.name = "PyChainPairResult";
    s.doc = "Per-chain alignment result within an MM-align result.";
    s.getters = {
        getter<ChainPairResult, cp_query>("query_chain", "Chain index in complex 1."),
        getter<ChainPairResult, cp_target>("target_chain", "Chain index in complex 2."),
        getter<ChainPairResult, cp_tm>("tm_score", "TM-score normalized by target chain length."),
        getter<ChainPairResult, cp_rmsd>("rmsd", kRmsdDoc),
        getter<ChainPairResult, cp_n_aligned>("n_aligned", "Number of aligned residues."),
        getter<ChainPairResult, cp_seq_x>("aligned_seq_x",
                                          "Aligned sequence of chain in complex 1 (with gaps)."),
        getter<ChainPairResult, cp_seq_y>("aligned_seq_y",
                                          "Aligned sequence of chain in complex 2 (with gaps)."),
    };
    return s;
}

namespace {

// ---------------------------------------------------------------------------------------
// Functions

Outcome<SoiAlignResult> soi_outcome(const align::StructureData& a, const align::StructureData& b,
                                    bool fast) {
    // The SOI engine returns a plain result, with no failure path here. This adapter widens it to
    // `Outcome` so it fits the `Run` template parameter shared with FlexAlign.
    return run_soi_align(a, b, fast);
}

// Takes only two PDB objects, with no chain or fast options. Extraction failures raise ValueError
// via `complex_input`; an engine failure raises a runtime error.
PyObject* mm_align_pair(Call& c) {
    PdbRef p1 = pdb_arg(c, 0);
    PdbRef p2 = pdb_arg(c, 1);
    const Chains a = complex_input(p1.pdb());
    const Chains b = complex_input(p2.pdb());
    auto out = nogil([&] { return run_mm_align(a, b); });
    if (auto* err = std::get_if<std::string>(&out)) raise_runtime(*err);
    return wrap(std::move(std::get<MMAlignResult>(out))).release();
}

// Positional arguments are 0 query, 1 targets, 2 n_threads, 3 strict. `run_mm_align` is passed
// directly because it already takes two chain lists and returns an `Outcome`.
PyObject* mm_align_one_to_many(Call& c) {
    PdbRef query = pdb_arg(c, 0);
    PyObject* targets = c.list(1);
    const std::size_t n_threads = c.n_threads(2);
    const bool strict = c.boolean(3, false);
    const Chains q = complex_input(query.pdb());
    const auto prepared = collect_complex_inputs(targets);
    auto outcomes = one_to_many(n_threads, q, prepared, run_mm_align);
    return one_to_many_result<MMAlignResult>(std::move(outcomes), strict).release();
}

PyObject* mm_align_many_to_many(Call& c) {
    PyObject* queries = c.list(0);
    PyObject* targets = c.list(1);
    const std::size_t n_threads = c.n_threads(2);
    const bool strict = c.boolean(3, false);
    // Both complex lists are extracted before the pool runs, so the pool tasks only call the
    // engine.
    const auto qs = collect_complex_inputs(queries);
    const auto ts = collect_complex_inputs(targets);
    auto outcomes = many_to_many(n_threads, qs, ts, run_mm_align);
    return many_to_many_result<MMAlignResult>(std::move(outcomes), ts.size(), strict).release();
}

// `n_required` = 2 makes only the first two parameters mandatory. The doc text before "--" is the
// call signature.
constexpr Fn kSoiAlignPair{
    .name = "soi_align_pair",
    .doc = "soi_align_pair(pdb1, pdb2, chain1=None, chain2=None, fast=False)\n--\n\nAlign two "
           "structures using SOI-align (sequence-order independent).",
    .params = {"pdb1", "pdb2", "chain1", "chain2", "fast"},
    .n_required = 2,
    .body = &pair_fn<SoiAlignResult, soi_outcome>};
constexpr Fn kSoiAlignOneToMany{
    .name = "soi_align_one_to_many",
    .doc = "soi_align_one_to_many(query, targets, n_threads=None, chain=None, fast=False, "
           "strict=False)\n--\n\nSOI-align one query against many targets in parallel.\n\n"
           "Returns a `BatchResult` with one item per target (input order); see\n"
           "[`tm_align_one_to_many`]. Pass `strict=True` to raise on the first failure.",
    .params = {"query", "targets", "n_threads", "chain", "fast", "strict"},
    .n_required = 2,
    .body = &one_to_many_fn<SoiAlignResult, soi_outcome>};
constexpr Fn kSoiAlignManyToMany{
    .name = "soi_align_many_to_many",
    .doc = "soi_align_many_to_many(queries, targets, n_threads=None, chain=None, fast=False, "
           "strict=False)\n--\n\nSOI-align all pairs between two lists (Cartesian product).\n\n"
           "Returns a `BatchResult`; see [`tm_align_many_to_many`] for the item shape.",
    .params = {"queries", "targets", "n_threads", "chain", "fast", "strict"},
    .n_required = 2,
    .body = &many_to_many_fn<SoiAlignResult, soi_outcome>};
constexpr Fn kFlexAlignPair{
    .name = "flex_align_pair",
    .doc = "flex_align_pair(pdb1, pdb2, chain1=None, chain2=None, fast=False)\n--\n\nAlign two "
           "structures using FlexAlign (flexible, hinge-based).",
    .params = {"pdb1", "pdb2", "chain1", "chain2", "fast"},
    .n_required = 2,
    .body = &pair_fn<FlexPayload, run_flex_align>};
constexpr Fn kFlexAlignOneToMany{
    .name = "flex_align_one_to_many",
    .doc = "flex_align_one_to_many(query, targets, n_threads=None, chain=None, fast=False, "
           "strict=False)\n--\n\nFlexAlign one query against many targets in parallel.\n\n"
           "Returns a `BatchResult` with one item per target (input order); see\n"
           "[`tm_align_one_to_many`]. Pass `strict=True` to raise on the first failure.",
    .params = {"query", "targets", "n_threads", "chain", "fast", "strict"},
    .n_required = 2,
    .body = &one_to_many_fn<FlexPayload, run_flex_align>};
constexpr Fn kFlexAlignManyToMany{
    .name = "flex_align_many_to_many",
    .doc = "flex_align_many_to_many(queries, targets, n_threads=None, chain=None, fast=False, "
           "strict=False)\n--\n\nFlexAlign all pairs between two lists (Cartesian product).\n\n"
           "Returns a `BatchResult`; see [`tm_align_many_to_many`] for the item shape.",
    .params = {"queries", "targets", "n_threads", "chain", "fast", "strict"},
    .n_required = 2,
    .body = &many_to_many_fn<FlexPayload, run_flex_align>};
constexpr Fn kMmAlignPair{
    .name = "mm_align_pair",
    .doc = "mm_align_pair(pdb1, pdb2)\n--\n\nAlign two multi-chain complexes using MM-align.\n\n"
           "Automatically determines chain-to-chain correspondence and computes\ncomplex-level "
           "TM-score.",
    .params = {"pdb1", "pdb2"},
    .n_required = 2,
    .body = &mm_align_pair};
constexpr Fn kMmAlignOneToMany{
    .name = "mm_align_one_to_many",
    .doc = "mm_align_one_to_many(query, targets, n_threads=None, strict=False)\n--\n\nMM-align "
           "one query complex against many target complexes in parallel.\n\nReturns a "
           "`BatchResult` with one item per target complex (input order);\nsee "
           "[`tm_align_one_to_many`]. Pass `strict=True` to raise on the first\nfailure.",
    .params = {"query", "targets", "n_threads", "strict"},
    .n_required = 2,
    .body = &mm_align_one_to_many};
constexpr Fn kMmAlignManyToMany{
    .name = "mm_align_many_to_many",
    .doc = "mm_align_many_to_many(queries, targets, n_threads=None, strict=False)\n--\n\n"
           "MM-align all pairs between two lists of complexes (Cartesian product).\n\nReturns a "
           "`BatchResult`; see [`tm_align_many_to_many`] for the item shape.",
    .params = {"queries", "targets", "n_threads", "strict"},
    .n_required = 2,
    .body = &mm_align_many_to_many};

}  // namespace

// Registers the nine Python functions: pair, one-to-many and many-to-many for each of the three
// aligners.
void add_align_ext_functions(PyObject* module) {
    add_function<kSoiAlignPair>(module);
    add_function<kSoiAlignOneToMany>(module);
    add_function<kSoiAlignManyToMany>(module);
    add_function<kFlexAlignPair>(module);
    add_function<kFlexAlignOneToMany>(module);
    add_function<kFlexAlignManyToMany>(module);
    add_function<kMmAlignPair>(module);
    add_function<kMmAlignOneToMany>(module);
    add_function<kMmAlignManyToMany>(module);
}

// Each class is added under the same name its `ClassSpec` gives it, so module attributes and type
// names agree.
void add_align_ext_classes(PyObject* module) {
    add_object(module, "PySoiAlignResult", reinterpret_cast<PyObject*>(class_type<SoiAlignResult>()));
    add_object(module, "PyFlexAlignResult", reinterpret_cast<PyObject*>(class_type<FlexPayload>()));
    add_object(module, "PyMMAlignResult", reinterpret_cast<PyObject*>(class_type<MMAlignResult>()));
    add_object(module, "PyChainPairResult", reinterpret_cast<PyObject*>(class_type<ChainPairResult>()));
}

}  // namespace cc
