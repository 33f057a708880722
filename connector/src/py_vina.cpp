// Module py_vina: Vina scoring, local optimisation and docking of PDBQT texts, with their
// result classes. Texts are copied under the interpreter lock; all reading and computing runs
// without it.
#include <atomic>
#include <cmath>
#include <cstdio>
#include <limits>
#include <tuple>

#include "core/far_coordinates.hpp"
#include "core/threads.hpp"
#include "modules.hpp"
#include "np.hpp"
#include "parallel.hpp"
#include "vina/vina.hpp"

namespace cc {

namespace {

// ---------------------------------------------------------------------------------------
// Result values

struct VinaScoreComponents {
    // v holds the eight components in the slot order of kComponentNames; sc_field<K> and as_dict
    // index it the same way.
    vina::ScoreComponents v{};
};

// These are plain values copied from the engine's BFGS statistics in local_one.
struct BfgsOutcome {
    double initial_energy = 0.0;
    double final_energy = 0.0;
    std::uint64_t n_evals = 0;
    std::uint64_t n_steps = 0;
    bool converged = false;
};

struct VinaLocalOnlyOutcome {
    VinaScoreComponents components;
    BfgsOutcome bfgs;
    // coords are flat, three doubles per row, and row i belongs to serials[i].
    std::vector<double> coords;  // N x 3
    std::vector<std::uint32_t> serials;
};

struct VinaDockPose {
    VinaScoreComponents components;
    // search_energy is the value the search ranks by, kept apart from components.
    double search_energy = 0.0;
    std::vector<double> coords;  // N x 3
    std::vector<std::uint32_t> serials;
    vina::Vec3 center{};
};

// The array index is the slot number. It must stay in step with the getter order in
// class_spec<VinaScoreComponents> and with as_dict.
constexpr const char* kComponentNames[8] = {"total",      "lig_grids", "inter_pairs",      "flex_grids",
                                            "intra_pairs", "lig_intra", "conf_independent", "intramolecular"};

// Fixed-point with four decimals; non-finite values as NaN, inf and -inf.
std::string fmt4(double v) {
    if (std::isnan(v)) return "NaN";
    if (std::isinf(v)) return v > 0 ? "inf" : "-inf";
    // The %.4f form of the largest finite double takes about 315 characters, well within 512.
    char buf[512];
    std::snprintf(buf, sizeof buf, "%.4f", v);
    return buf;
}

// Why a call, or one item of a list form, is refused: the whole text of its ValueError.
struct Refusal {
    // message is the full ValueError text, prefix included, so the raise sites add nothing to it.
    std::string message;
};
template <class T>
using Checked = std::variant<T, Refusal>;

// Every PDBQT failure shown to Python goes through this, so all of them share the "PDBQT parse
// error: " prefix.
Refusal parse_refusal(const vina::PdbqtError& e) { return {"PDBQT parse error: " + e.message}; }

// On a Refusal this raises ValueError from the calling thread; otherwise it moves the value out of
// the variant.
template <class T>
T take(Checked<T>&& p) {
    if (auto* r = std::get_if<Refusal>(&p)) raise_value(r->message);
    return std::move(std::get<T>(p));
}

// A ligand so far spread that its squares overflow would come back from optimisation and
// docking as NaN poses, or as a convergence that never happened; refused before either runs.
// Scoring a fixed pose needs no such check: a far atom simply meets nothing.
std::optional<Refusal> far_ligand_coordinate(const vina::Molecule& ligand) {
    // f->index is an atom index into ligand.coords, and the message names that atom's PDBQT serial
    // rather than its row.
    const std::optional<core::FarCoordinate> f = core::first_far_coordinate(ligand.coords, vina::kMaxCoordinate);
    if (!f) return std::nullopt;
    return Refusal{core::far_coordinate_message(
        "ligand atom serial " + std::to_string(static_cast<unsigned>(ligand.serials[f->index])), *f,
        vina::kMaxCoordinate, "the squares that optimisation forms stay finite numbers")};
}

// A fresh array is built on every getter access from a copy of the stored vector. Its row count is
// size/3, so 12 doubles give shape (4, 3).
Ref coords_array(const std::vector<double>& flat) {
    std::vector<double> copy = flat;
    return array_from(std::move(copy), {static_cast<npy_intp>(flat.size() / 3), 3});
}
Ref serials_array(const std::vector<std::uint32_t>& s) {
    std::vector<std::uint32_t> copy = s;
    return array_from(std::move(copy), {static_cast<npy_intp>(s.size())});
}
// Each point contributes its three components in order, giving the flat N×3 layout used by
// coords_array.
std::vector<double> flatten(const std::vector<vina::Vec3>& v) {
    std::vector<double> out;
    out.reserve(3 * v.size());
    for (const vina::Vec3& p : v) out.insert(out.end(), p.begin(), p.end());
    return out;
}

// ---------------------------------------------------------------------------------------
// Classes

template <int K>
Ref sc_field(const VinaScoreComponents& s) {
    return to_py(s.v[K]);
}
// Only five of the eight slots appear; inter_pairs, flex_grids and intra_pairs are left out of the
// repr.
Ref sc_repr(const VinaScoreComponents& s) {
    return to_py("VinaScoreComponents(total=" + fmt4(s.v[0]) + ", lig_grids=" + fmt4(s.v[1]) +
                 ", lig_intra=" + fmt4(s.v[5]) + ", conf_independent=" + fmt4(s.v[6]) +
                 ", intramolecular=" + fmt4(s.v[7]) + ")");
}
// Any C++ exception is turned into a Python error and nullptr is returned, as the C API expects
// from a method.
PyObject* sc_as_dict(PyObject* self, PyObject*) {
    try {
        const VinaScoreComponents& s = unwrap<VinaScoreComponents>(self);
        Ref d = check(PyDict_New());
        for (int k = 0; k < 8; ++k) dict_set(d.get(), kComponentNames[k], to_py(s.v[k]));
        return d.release();
    } catch (...) {
        translate_current_exception();
        return nullptr;
    }
}

Ref bf_initial(const BfgsOutcome& b) { return to_py(b.initial_energy); }
Ref bf_final(const BfgsOutcome& b) { return to_py(b.final_energy); }
Ref bf_evals(const BfgsOutcome& b) { return to_py(b.n_evals); }
Ref bf_steps(const BfgsOutcome& b) { return to_py(b.n_steps); }
Ref bf_converged(const BfgsOutcome& b) { return to_py(b.converged); }
Ref bf_repr(const BfgsOutcome& b) {
    return to_py("BfgsOutcome(n_steps=" + std::to_string(b.n_steps) + ", n_evals=" + std::to_string(b.n_evals) +
                 ", converged=" + (b.converged ? "true" : "false") + ", initial_energy=" + fmt4(b.initial_energy) +
                 ", final_energy=" + fmt4(b.final_energy) + ")");
}

Ref lo_components(const VinaLocalOnlyOutcome& o) { return wrap(o.components); }
Ref lo_bfgs(const VinaLocalOnlyOutcome& o) { return wrap(o.bfgs); }
Ref lo_coords(const VinaLocalOnlyOutcome& o) { return coords_array(o.coords); }
Ref lo_serials(const VinaLocalOnlyOutcome& o) { return serials_array(o.serials); }
// total is slot 0 of the components, without building a VinaScoreComponents object.
Ref lo_total(const VinaLocalOnlyOutcome& o) { return to_py(o.components.v[0]); }
Ref lo_repr(const VinaLocalOnlyOutcome& o) {
    return to_py("VinaLocalOnlyOutcome(total=" + fmt4(o.components.v[0]) + ", n_steps=" +
                 std::to_string(o.bfgs.n_steps) + ", converged=" + (o.bfgs.converged ? "true" : "false") + ")");
}

// The pose getters mirror the local-only ones; center is the pose's root position copied into a
// (3,) array.
Ref dp_components(const VinaDockPose& p) { return wrap(p.components); }
Ref dp_search_energy(const VinaDockPose& p) { return to_py(p.search_energy); }
Ref dp_total(const VinaDockPose& p) { return to_py(p.components.v[0]); }
Ref dp_coords(const VinaDockPose& p) { return coords_array(p.coords); }
Ref dp_serials(const VinaDockPose& p) { return serials_array(p.serials); }
Ref dp_center(const VinaDockPose& p) {
    return array_from(std::vector<double>(p.center.begin(), p.center.end()), {3});
}
Ref dp_repr(const VinaDockPose& p) {
    return to_py("VinaDockPose(total=" + fmt4(p.components.v[0]) + ", search_energy=" + fmt4(p.search_energy) + ")");
}

}  // namespace

template <>
ClassSpec class_spec<VinaScoreComponents>() {
    ClassSpec s;
    s.name = "VinaScoreComponents";
    s.doc = "The eight energy components (kcal/mol) of one Vina scoring, in slot order: total, lig_grids, "
            "inter_pairs, flex_grids, intra_pairs, lig_intra, conf_independent, intramolecular.";
    // Each getter's template argument K must match its slot in kComponentNames; as_dict uses the
    // same order.
    s.getters = {
        getter<VinaScoreComponents, sc_field<0>>("total", "Reported affinity: lig_grids after the rotatable-bond adjustment."),
        getter<VinaScoreComponents, sc_field<1>>("lig_grids", "Ligand-receptor pair energy."),
        getter<VinaScoreComponents, sc_field<2>>("inter_pairs", "Ligand-flexible side chain energy (always 0.0)."),
        getter<VinaScoreComponents, sc_field<3>>("flex_grids", "Flexible side chain-receptor energy (always 0.0)."),
        getter<VinaScoreComponents, sc_field<4>>("intra_pairs", "Flexible side chain internal energy (always 0.0)."),
        getter<VinaScoreComponents, sc_field<5>>("lig_intra", "Intra-ligand energy over pairs separated by rotatable bonds."),
        getter<VinaScoreComponents, sc_field<6>>("conf_independent", "total minus lig_grids."),
        getter<VinaScoreComponents, sc_field<7>>("intramolecular", "Intramolecular reference energy (equals lig_intra)."),
    };
    // METH_NOARGS means sc_as_dict receives a null second argument, which it ignores.
    s.methods = {PyMethodDef{"as_dict", &sc_as_dict, METH_NOARGS,
                             "as_dict($self)\n--\n\nThe eight components as a dict, in slot order."}};
    s.slots = {{Py_tp_repr, reinterpret_cast<void*>(&repr_fn<VinaScoreComponents, sc_repr>)}};
    return s;
}

template <>
ClassSpec class_spec<BfgsOutcome>() {
    ClassSpec s;
    s.name = "BfgsOutcome";
    s.doc = "BFGS convergence statistics surfaced from `local_only`.";
    // These are five read-only getters over copied values; nothing on BfgsOutcome reaches back
    // into the engine.
    s.getters = {
        getter<BfgsOutcome, bf_initial>("initial_energy", "Search energy at the starting pose."),
        getter<BfgsOutcome, bf_final>("final_energy", "Search energy at the returned pose."),
        getter<BfgsOutcome, bf_evals>("n_evals", "Energy-and-gradient evaluations, line-search trials included."),
        getter<BfgsOutcome, bf_steps>("n_steps", "Outer BFGS iterations performed."),
        getter<BfgsOutcome, bf_converged>("converged", "True when the gradient norm fell below 1e-5."),
    };
    s.slots = {{Py_tp_repr, reinterpret_cast<void*>(&repr_fn<BfgsOutcome, bf_repr>)}};
    return s;
}

template <>
ClassSpec class_spec<VinaLocalOnlyOutcome>() {
    ClassSpec s;
    s.name = "VinaLocalOnlyOutcome";
    s.doc = "Full output of `local_only`: refined pose + score + BFGS stats.";
    s.getters = {
        getter<VinaLocalOnlyOutcome, lo_components>("components", "Score components at the refined pose."),
        getter<VinaLocalOnlyOutcome, lo_bfgs>("bfgs", "BFGS statistics."),
        getter<VinaLocalOnlyOutcome, lo_coords>("coords", "Refined heavy-atom coordinates, shape (N, 3)."),
        getter<VinaLocalOnlyOutcome, lo_serials>("original_serials", "PDBQT serial of each row of coords."),
        getter<VinaLocalOnlyOutcome, lo_total>("total", "components.total."),
    };
    s.slots = {{Py_tp_repr, reinterpret_cast<void*>(&repr_fn<VinaLocalOnlyOutcome, lo_repr>)}};
    return s;
}

template <>
ClassSpec class_spec<VinaDockPose>() {
    ClassSpec s;
    s.name = "VinaDockPose";
    s.doc = "One docked binding mode from `dock`: refined pose + score.";
    s.getters = {
        getter<VinaDockPose, dp_components>("components", "Score components of the pose."),
        getter<VinaDockPose, dp_search_energy>("search_energy", "Energy the search ranks by (lower is better)."),
        getter<VinaDockPose, dp_total>("total", "components.total."),
        getter<VinaDockPose, dp_coords>("coords", "Heavy-atom coordinates, shape (N, 3)."),
        getter<VinaDockPose, dp_serials>("original_serials", "PDBQT serial of each row of coords."),
        getter<VinaDockPose, dp_center>("center", "Position of the ligand's root for this pose."),
    };
    s.slots = {{Py_tp_repr, reinterpret_cast<void*>(&repr_fn<VinaDockPose, dp_repr>)}};
    return s;
}

namespace {

// ---------------------------------------------------------------------------------------
// Engine steps (no interpreter lock)

struct Ligand {
    vina::Molecule mol;
    vina::PdbqtStructure structure;
};

// The same text is parsed twice, once into a molecule and once into the PDBQT structure. A
// molecule error is returned first, so the structure parse runs only on text that built a
// molecule.
vina::Parsed<Ligand> read_ligand(const std::string& text) {
    auto mol = vina::build_molecule(text);
    if (auto* e = std::get_if<vina::PdbqtError>(&mol)) return std::move(*e);
    auto st = vina::parse_pdbqt(text);
    if (auto* e = std::get_if<vina::PdbqtError>(&st)) return std::move(*e);
    return Ligand{std::move(std::get<vina::Molecule>(mol)), std::move(std::get<vina::PdbqtStructure>(st))};
}

// The receptor of score_only, local_only and their list forms; its failure ends the call
// before any ligand is read.
Checked<vina::Molecule> read_receptor(const std::string& text) {
    auto rec = vina::build_molecule(text);
    if (auto* e = std::get_if<vina::PdbqtError>(&rec)) return parse_refusal(*e);
    return std::move(std::get<vina::Molecule>(rec));
}

Checked<VinaScoreComponents> score_one(const vina::ReceptorAtoms& receptor, const std::string& text) {
    auto lig = read_ligand(text);
    if (auto* e = std::get_if<vina::PdbqtError>(&lig)) return parse_refusal(*e);
    const Ligand& l = std::get<Ligand>(lig);
    // Nothing to score: refused as local_only refuses it, not reported as a zero affinity.
    if (l.mol.size() == 0) return parse_refusal(vina::PdbqtError{vina::kNoRootAtom});
    // The curl is fixed at 1000.0 here, the same as the v_curl default of the optimising calls.
    return VinaScoreComponents{vina::score_pose(receptor, l.mol, vina::build_intra_pairs(l.mol), l.structure.branches,
                                                vina::precalculate(), 1000.0)};
}

Checked<VinaLocalOnlyOutcome> local_one(const vina::ReceptorAtoms& atoms, const std::string& text,
                                        const vina::LocalOnlyOptions& opt) {
    auto lig = read_ligand(text);
    if (auto* e = std::get_if<vina::PdbqtError>(&lig)) return parse_refusal(*e);
    const Ligand& l = std::get<Ligand>(lig);
    // The far-coordinate check runs after parsing and before the pipeline, so a parse error wins
    // over a far atom.
    if (auto r = far_ligand_coordinate(l.mol)) return std::move(*r);
    auto run = vina::local_only_pipeline(atoms, l.mol, l.structure, vina::precalculate(), opt);
    if (auto* e = std::get_if<vina::PdbqtError>(&run)) return parse_refusal(*e);
    vina::LocalOnlyResult& r = std::get<vina::LocalOnlyResult>(run);
    VinaLocalOnlyOutcome o;
    o.components.v = r.components;
    // The engine's statistics are copied field by field in BfgsOutcome's declaration order.
    o.bfgs = {r.bfgs.initial_energy, r.bfgs.final_energy, r.bfgs.n_evals, r.bfgs.n_steps, r.bfgs.converged};
    o.coords = flatten(r.coords);
    // Serials come from the parsed ligand, so row i of the refined coords keeps the serial of
    // input atom i.
    o.serials = l.mol.serials;
    return o;
}

// Runs f(i) for every ligand on a pool for the call. Once a ligand has failed, later ones are
// not started; earlier ones still run, so the failure raised is the first in input order
// whatever the thread count.
template <class T, class F>
std::vector<T> batch_map(std::size_t n_threads, std::size_t n, F&& f) {
    // Each index writes only its own slot, so the threads need no lock on these vectors.
    std::vector<std::optional<T>> slots(n);
    std::vector<std::optional<Refusal>> errors(n);
    // first_failure equal to n means no ligand has failed yet.
    std::atomic<std::size_t> first_failure{n};
    run_in_pool(n_threads, [&] {
        core::parallel_for_index(n, [&](std::size_t i) {
            // Only indices above the earliest known failure are skipped. Lower indices still run,
            // so an earlier failure can still replace it.
            if (i > first_failure.load(std::memory_order_relaxed)) return;
            Checked<T> r = f(i);
            if (auto* e = std::get_if<Refusal>(&r)) {
                errors[i] = std::move(*e);
                std::size_t cur = first_failure.load();
                // A compare-exchange loop lowers first_failure to the minimum failed index. For
                // example, if failures at 7 and then 3 occur, the value goes from n to 7 to 3; a
                // later failure at 5 sees 3 and leaves it.
                while (i < cur && !first_failure.compare_exchange_weak(cur, i)) {
                }
                return;
            }
            slots[i].emplace(std::move(std::get<T>(r)));
        });
    });
    // Refusal is thrown as a plain value and caught by run_batch; the message is that of the
    // lowest failed index.
    if (first_failure.load() < n) throw *errors[first_failure.load()];
    std::vector<T> out;
    out.reserve(n);
    // When nothing failed, no index was skipped, so every slot is filled before this dereference.
    for (auto& s : slots) out.push_back(std::move(*s));
    return out;
}

// A sequence of texts; a single str is refused.
std::vector<std::string> text_sequence(Call& c, int i) {
    return c.convert(i, [](PyObject* o) {
        // A str is itself a sequence of characters, so it is refused explicitly; otherwise one
        // text would be split into one-character ligands.
        if (PyUnicode_Check(o) || !PySequence_Check(o)) raise_cannot_convert(o, "Sequence");
        Ref fast = check(PySequence_Fast(o, "expected a sequence"));
        const Py_ssize_t n = PySequence_Fast_GET_SIZE(fast.get());
        std::vector<std::string> out;
        out.reserve(static_cast<std::size_t>(n));
        for (Py_ssize_t k = 0; k < n; ++k) out.push_back(str_from(PySequence_Fast_GET_ITEM(fast.get(), k)));
        return out;
    });
}

// An omitted max_steps stays std::nullopt, which the docstring describes as (N + 25) // 3 steps
// for N heavy atoms.
std::optional<std::uint64_t> max_steps_arg(Call& c, int i) {
    if (!c.given(i)) return std::nullopt;
    return c.u64(i);
}

// +inf is a meaningful curl: it disables the capping of positive pair energies. NaN and -inf
// turn every capped energy into NaN.
double v_curl_arg(Call& c, int i) {
    // +inf passes; -inf and NaN are refused, because they would turn every capped energy into NaN.
    const double v = c.f64(i, 1000.0);
    if (std::isnan(v) || v == -std::numeric_limits<double>::infinity())
        raise_value("v_curl must be a finite number or inf");
    return v;
}

// ---------------------------------------------------------------------------------------
// Functions

PyObject* score_only(Call& c) {
    // Both texts are copied while the interpreter lock is held, because the lambda below runs
    // without it.
    const std::string receptor = c.str(0);
    const std::string ligand = c.str(1);
    Checked<VinaScoreComponents> r = nogil([&]() -> Checked<VinaScoreComponents> {
        auto rec = read_receptor(receptor);
        if (auto* e = std::get_if<Refusal>(&rec)) return std::move(*e);
        return score_one(vina::ReceptorAtoms(std::get<vina::Molecule>(rec)), ligand);
    });
    // take raises ValueError for a refusal; otherwise the components are wrapped as a Python
    // object.
    return wrap(take(std::move(r))).release();
}

PyObject* local_only(Call& c) {
    const std::string receptor = c.str(0);
    const std::string ligand = c.str(1);
    vina::LocalOnlyOptions opt;
    // max_steps and v_curl sit at indices 2 and 3, the two keyword-only parameters of kLocalOnly.
    opt.max_steps = max_steps_arg(c, 2);
    opt.v_curl = v_curl_arg(c, 3);
    Checked<VinaLocalOnlyOutcome> r = nogil([&]() -> Checked<VinaLocalOnlyOutcome> {
        auto rec = read_receptor(receptor);
        if (auto* e = std::get_if<Refusal>(&rec)) return std::move(*e);
        return local_one(vina::ReceptorAtoms(std::get<vina::Molecule>(rec)), ligand, opt);
    });
    return wrap(take(std::move(r))).release();
}

template <class T>
Ref list_of_wrapped(std::vector<T>&& values) {
    std::vector<Ref> items;
    items.reserve(values.size());
    // Each value is moved into its wrapper, so values holds moved-from elements afterwards.
    for (T& v : values) items.push_back(wrap(std::move(v)));
    return list_of(std::move(items));
}

// The shared steps of the list forms: the receptor is read once (its failure ends the call
// before any pool exists), then item(receptor atoms, text) runs per ligand on the pool.
template <class T, class Item>
PyObject* run_batch(const std::string& receptor, const std::vector<std::string>& ligands, std::size_t threads,
                    Item&& item) {
    // The failure is stored rather than raised inside the lambda, and is raised only after
    // interruptible has returned.
    std::optional<Refusal> failure;
    std::vector<T> out;
    interruptible([&] {
        auto rec = read_receptor(receptor);
        if (auto* e = std::get_if<Refusal>(&rec)) {
            failure = std::move(*e);
            return;
        }
        const vina::ReceptorAtoms atoms(std::get<vina::Molecule>(rec));
        // The shared precalculated table is requested once before the pool starts, so the batch
        // items do not all ask for it at the same time.
        vina::precalculate();
        try {
            // Only Refusal is caught here; any other exception leaves through interruptible.
            out = batch_map<T>(threads, ligands.size(), [&](std::size_t i) { return item(atoms, ligands[i]); });
        } catch (Refusal& e) {
            failure = std::move(e);
        }
    });
    if (failure) raise_value(failure->message);
    return list_of_wrapped(std::move(out)).release();
}

PyObject* batch_score_only(Call& c) {
    const std::string receptor = c.str(0);
    const std::vector<std::string> ligands = text_sequence(c, 1);
    // n_threads is index 2 here, but in batch_local_only it comes before max_steps and v_curl.
    const std::size_t threads = c.n_threads(2);
    return run_batch<VinaScoreComponents>(
        receptor, ligands, threads,
        [](const vina::ReceptorAtoms& atoms, const std::string& t) { return score_one(atoms, t); });
}

PyObject* batch_local_only(Call& c) {
    const std::string receptor = c.str(0);
    const std::vector<std::string> ligands = text_sequence(c, 1);
    const std::size_t threads = c.n_threads(2);
    vina::LocalOnlyOptions opt;
    // Indices 3 and 4 follow n_threads in the kBatchLocalOnly params.
    opt.max_steps = max_steps_arg(c, 3);
    opt.v_curl = v_curl_arg(c, 4);
    return run_batch<VinaLocalOnlyOutcome>(
        receptor, ligands, threads,
        [&](const vina::ReceptorAtoms& atoms, const std::string& t) { return local_one(atoms, t, opt); });
}

// A 3-tuple (or tuple subclass) of numbers.
std::optional<vina::Vec3> vec3_arg(Call& c, int i) {
    if (!c.given(i)) return std::nullopt;
    return c.convert(i, [](PyObject* o) {
        // Lists and other sequences are refused; only a tuple, or a tuple subclass, of exactly
        // three items converts. A wrong length raises TypeError naming that length.
        if (!PyTuple_Check(o)) raise_cannot_convert(o, "PyTuple");
        if (PyTuple_GET_SIZE(o) != 3)
            raise_type("expected a tuple of length 3, got one of length " + std::to_string(PyTuple_GET_SIZE(o)));
        vina::Vec3 v{};
        // Each item goes through f64_from, so non-finite values pass here and are checked by dock.
        for (int k = 0; k < 3; ++k) v[k] = f64_from(PyTuple_GET_ITEM(o, k));
        return v;
    });
}

// A count computed in floating point: exact digits while they are exact, else scientific.
std::string fmt_count(double v) {
    char buf[64];
    // Below 2^53 every integer is exact in a double, so it prints as digits. Larger counts print
    // in scientific form, for example 1.5e17 as "1.500e+17".
    std::snprintf(buf, sizeof buf, v < 9007199254740992.0 ? "%.0f" : "%.3e", v);
    return buf;
}

std::string fmt_vec(const vina::Vec3& v) {
    return "(" + fmt4(v[0]) + ", " + fmt4(v[1]) + ", " + fmt4(v[2]) + ")";
}

// A centre far out, or a size below the spacing of doubles there, leaves the box no width once
// rounded (or a width too small for cells per A to be finite). Refused with and without a grid:
// a grid would have no cells, and without one every replicate would start at the one point and
// be held there by the box penalty.
std::optional<std::string> narrow_box(const vina::Vec3& lo, const vina::Vec3& hi, const vina::MonteCarloParams& mp) {
    // The axis number in the message is 0-based. The width is hi minus lo after rounding, so a
    // nominal size can print as 0 when the centre is large.
    for (int k = 0; k < 3; ++k)
        if (!vina::GridCache::span_fits(hi[k] - lo[k], mp.grid_spacing)) {
            char buf[256];
            std::snprintf(buf, sizeof buf,
                          "box size must be greater than 0 along every axis; along axis %d the box from %g to %g is "
                          "%g A wide once rounded, too narrow %s",
                          k, lo[k], hi[k], hi[k] - lo[k], mp.use_grid ? "for a grid" : "to search");
            return buf;
        }
    return std::nullopt;
}

// The argument indices 0 to 10 follow the params order of kDock.
PyObject* dock(Call& c) {
    const std::string receptor = c.str(0);
    const std::string ligand = c.str(1);
    const std::optional<vina::Vec3> center = vec3_arg(c, 2);
    const std::optional<vina::Vec3> size = vec3_arg(c, 3);
    const double padding = c.f64(4, 6.0);
    vina::MonteCarloParams mp;
    mp.exhaustiveness = c.u64(5, 8);
    mp.n_poses = c.u64(6, 9);
    mp.seed = c.u64(7, 0);
    mp.global_steps = c.u64(8, 2500);
    mp.use_grid = c.boolean(9, false);
    const std::size_t threads = c.n_threads(10);
    // Giving only center, or only size, is refused; omitting both selects the autobox.
    if (center.has_value() != size.has_value())
        raise_value("center and size must be given together (or both omitted to autobox the ligand)");
    // Bad boxes are refused before any work: they would otherwise sample empty ranges or build
    // grids without cells.
    if (center && !(std::isfinite((*center)[0]) && std::isfinite((*center)[1]) && std::isfinite((*center)[2])))
        raise_value("center must hold three finite numbers, got " + fmt_vec(*center));
    // Writing the test as !(x > 0) also rejects NaN sizes; a size of (10, 0, 10) fails here.
    if (size && !((*size)[0] > 0 && (*size)[1] > 0 && (*size)[2] > 0 && std::isfinite((*size)[0]) &&
                  std::isfinite((*size)[1]) && std::isfinite((*size)[2])))
        raise_value("size must hold three finite numbers greater than 0, got " + fmt_vec(*size));
    // A negative padding passes this check; the autobox size test below catches the case where it
    // leaves no width.
    if (!std::isfinite(padding)) raise_value("padding must be a finite number, got " + fmt4(padding));

    // Each of the three outcomes chooses its own Python exception, raised after interruptible
    // returns. Each return sets at most one of them.
    std::optional<vina::PdbqtError> failure;
    std::string bad_box, no_memory;
    std::vector<VinaDockPose> out;
    interruptible([&] {
        auto rec = vina::build_molecule(receptor);
        // A receptor parse error is reported before the ligand text is even read.
        if (auto* e = std::get_if<vina::PdbqtError>(&rec)) return void(failure = std::move(*e));
        auto lig = read_ligand(ligand);
        if (auto* e = std::get_if<vina::PdbqtError>(&lig)) return void(failure = std::move(*e));
        const vina::Molecule& r = std::get<vina::Molecule>(rec);
        const Ligand& l = std::get<Ligand>(lig);
        // Hydrogens and waters are dropped during parsing, so a ligand made only of them reaches
        // this check with no atoms.
        if (l.mol.size() == 0) return void(bad_box = "ligand has no atom to dock (hydrogens and waters are not kept)");
        auto tree = vina::build_torsion_tree(l.mol, l.structure);
        if (auto* e = std::get_if<vina::PdbqtError>(&tree)) return void(failure = std::move(*e));
        vina::Vec3 c0{}, s0{};
        if (center) {
            c0 = *center;
            s0 = *size;
        } else {
            // Per the docstring, the autobox is the ligand's bounding box grown by padding on each
            // side. A 4 Å span with padding -3 gives a size of -2, which the check below refuses.
            std::tie(c0, s0) = vina::auto_box(l.mol.coords, padding);
            if (!(s0[0] > 0 && s0[1] > 0 && s0[2] > 0))
                return void(bad_box = "box size must be greater than 0 along every axis; autobox with padding " +
                                      fmt4(padding) + " gave " + fmt_vec(s0));
        }
        vina::Vec3 lo{}, hi{};
        for (int k = 0; k < 3; ++k) {
            // Corners are computed from the centre and half the size; a finite centre and size can
            // still overflow at ±1e308.
            lo[k] = c0[k] - s0[k] / 2, hi[k] = c0[k] + s0[k] / 2;
            // Corners or spans beyond the double range would sample infinities.
            if (!std::isfinite(lo[k]) || !std::isfinite(hi[k]) || !std::isfinite(hi[k] - lo[k]))
                return void(bad_box = "the box corners " + fmt_vec(lo) + " and " + fmt_vec(hi) +
                                      " are not finite numbers");
        }
        const vina::Precalculate& pre = vina::precalculate();
        // narrow is computed in both modes. With a grid it is refused before the far-ligand check;
        // without one it is refused after it.
        const std::optional<std::string> narrow = narrow_box(lo, hi, mp);
        if (mp.use_grid) {
            if (narrow) return void(bad_box = *narrow);
            // The cell count is estimated in double so a huge box cannot overflow an integer.
            // Writing !(values <= limit) also refuses NaN.
            const double values = vina::GridCache::value_count(l.mol, lo, hi, mp.grid_spacing);
            if (!(values <= static_cast<double>(vina::GridCache::kMaxValues)))
                return void(bad_box = "the grid cache for this box would hold " + fmt_count(values) +
                                      " values, more than the limit of " + std::to_string(vina::GridCache::kMaxValues) +
                                      "; use a smaller box or use_grid=False");
        }
        if (auto f = far_ligand_coordinate(l.mol)) return void(bad_box = f->message);
        // Without a grid a ligand too far to optimise is named first, as the likelier cause.
        if (narrow) return void(bad_box = *narrow);
        // Replicate slots and pose lists are allocated as the replicates run; a count that cannot
        // fit is refused up front rather than left to the allocator (or the system's OOM killer).
        const double need = vina::replicate_pose_bytes(l.mol.size(), std::get<vina::TorsionTree>(tree).n_torsions(), mp);
        const double have = static_cast<double>(core::available_memory_bytes());
        if (need > have)
            return void(no_memory = "dock: the pose lists of " + std::to_string(mp.exhaustiveness) +
                                    " replicates may need " + fmt_count(need) + " bytes, more than the " +
                                    fmt_count(have) + " bytes of memory available");
        std::vector<vina::DockPose> poses;
        // Replicates run on a pool of the requested thread count; per the docstring, the seed
        // keeps results the same whatever that count is.
        run_in_pool(threads, [&] {
            poses = vina::dock_replicates(r, l.mol, l.structure, std::get<vina::TorsionTree>(tree), pre, c0, s0, mp);
        });
        out.reserve(poses.size());
        // Each engine pose is converted in its given order, so the list keeps the ranking of
        // dock_replicates.
        for (vina::DockPose& p : poses) {
            VinaDockPose d;
            d.components.v = p.components;
            d.search_energy = p.search_energy;
            d.coords = flatten(p.coords);
            d.serials = l.mol.serials;
            // center is the root position of the pose's conformation, not the centre of the search
            // box.
            d.center = p.conf.position;
            out.push_back(std::move(d));
        }
    });
    // A parse failure gets the shared "PDBQT parse error: " prefix; box refusals raise their text
    // as it stands.
    if (failure) raise_value(parse_refusal(*failure).message);
    if (!bad_box.empty()) raise_value(bad_box);
    // A memory refusal raises MemoryError rather than ValueError.
    if (!no_memory.empty()) raise(PyExc_MemoryError, no_memory);
    return list_of_wrapped(std::move(out)).release();
}

// The docstrings' first lines carry the signatures shown by help(); the params order sets the
// indices the bodies read.
constexpr Fn kScoreOnly{
    .name = "score_only",
    .doc = "score_only(receptor_pdbqt, ligand_pdbqt)\n--\n\n"
           "Score a ligand in its input pose against a rigid receptor with the Vina scoring function.\n\n"
           "Both inputs are PDBQT text, not file paths. Returns a VinaScoreComponents (kcal/mol).",
    .params = {"receptor_pdbqt", "ligand_pdbqt"},
    .n_required = 2,
    .body = &score_only};
// n_kwonly=2 makes max_steps and v_curl keyword-only, matching the "*" in the signature line.
constexpr Fn kLocalOnly{
    .name = "local_only",
    .doc = "local_only(receptor_pdbqt, ligand_pdbqt, *, max_steps=None, v_curl=1000.0)\n--\n\n"
           "Refine the ligand pose to the nearest local minimum of the Vina search energy by BFGS over\n"
           "position, orientation and torsions, then score it.\n\n"
           "Both inputs are PDBQT text, not file paths. max_steps=None uses (N + 25) // 3 steps for N\n"
           "heavy atoms. Returns a VinaLocalOnlyOutcome.",
    .params = {"receptor_pdbqt", "ligand_pdbqt", "max_steps", "v_curl"},
    .n_required = 2,
    .body = &local_only,
    .n_kwonly = 2};
constexpr Fn kBatchScoreOnly{
    .name = "batch_score_only",
    .doc = "batch_score_only(receptor_pdbqt, ligands_pdbqt, *, n_threads=None)\n--\n\n"
           "Score many ligands against one receptor in parallel.\n\n"
           "Inputs are PDBQT text, not file paths. The receptor is parsed once and the precalculated\n"
           "table is built once; n_threads of None or 0 uses every core. Results come back in input\n"
           "order as a list of VinaScoreComponents; one unreadable ligand fails the whole call.",
    .params = {"receptor_pdbqt", "ligands_pdbqt", "n_threads"},
    .n_required = 2,
    .body = &batch_score_only,
    .n_kwonly = 1};
constexpr Fn kBatchLocalOnly{
    .name = "batch_local_only",
    .doc = "batch_local_only(receptor_pdbqt, ligands_pdbqt, *, n_threads=None, max_steps=None, v_curl=1000.0)\n--\n\n"
           "local_only for many ligands against one receptor in parallel.\n\n"
           "Inputs are PDBQT text, not file paths. The receptor is parsed once; n_threads of None or 0\n"
           "uses every core. Results come back in input order as a list of VinaLocalOnlyOutcome.",
    .params = {"receptor_pdbqt", "ligands_pdbqt", "n_threads", "max_steps", "v_curl"},
    .n_required = 2,
    .body = &batch_local_only,
    .n_kwonly = 3};
// n_kwonly=9 makes everything after the two texts keyword-only.
constexpr Fn kDock{
    .name = "dock",
    .doc = "dock(receptor_pdbqt, ligand_pdbqt, *, center=None, size=None, padding=6.0, exhaustiveness=8, n_poses=9, "
           "seed=0, global_steps=2500, use_grid=False, n_threads=None)\n--\n\n"
           "Dock a flexible ligand into a rigid receptor by Monte-Carlo global search with BFGS refinement\n"
           "and return the ranked binding modes, best first, as a list of VinaDockPose.\n\n"
           "Inputs are PDBQT text, not file paths. The box is given as center and size (3-tuples in A)\n"
           "or, when both are omitted, is the bounding box of the ligand's input coordinates grown by\n"
           "padding A on every side. exhaustiveness independent replicates run in parallel; seed makes a\n"
           "run reproducible whatever n_threads is; global_steps is the number of Monte-Carlo steps per\n"
           "replicate. use_grid=True searches on a precomputed grid of the receptor energy instead of\n"
           "receptor atom pairs, then refines the poses it keeps against the receptor atoms and ranks\n"
           "them by that energy; the returned scores never use the grid. Poses lie within 3 kcal/mol\n"
           "of the best and at least 0.5 A RMSD apart; at most n_poses are returned.",
    .params = {"receptor_pdbqt", "ligand_pdbqt", "center", "size", "padding", "exhaustiveness", "n_poses", "seed",
               "global_steps", "use_grid", "n_threads"},
    .n_required = 2,
    .body = &dock,
    .n_kwonly = 9};

}  // namespace

// The four result classes are registered before the functions that return them.
void init_py_vina(PyObject* module) {
    add_object(module, "VinaScoreComponents", reinterpret_cast<PyObject*>(class_type<VinaScoreComponents>()));
    add_object(module, "BfgsOutcome", reinterpret_cast<PyObject*>(class_type<BfgsOutcome>()));
    add_object(module, "VinaLocalOnlyOutcome", reinterpret_cast<PyObject*>(class_type<VinaLocalOnlyOutcome>()));
    add_object(module, "VinaDockPose", reinterpret_cast<PyObject*>(class_type<VinaDockPose>()));
    add_function<kScoreOnly>(module);
    add_function<kLocalOnly>(module);
    add_function<kBatchScoreOnly>(module);
    add_function<kBatchLocalOnly>(module);
    add_function<kDock>(module);
}

}  // namespace cc
