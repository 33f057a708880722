// Module py_pdb: PyPDB and its detached part copies PyModel, PyChain, PyResidue, PyAtom.
#include <cstdio>

#include "modules.hpp"
#include "np.hpp"
#include "pdb_object.hpp"

namespace cc {

using brelix::Atom;
using brelix::Chain;
using brelix::Conformer;
using brelix::Model;
using brelix::Residue;

// ---------------------------------------------------------------------------------------
// Part copies

namespace {

// Copies of levels whose atoms are re-created by atom_clone (fresh counters).
Conformer clone_conformer(const Conformer& c) {
    Conformer r;
    r.name = c.name;
    r.alternative_location = c.alternative_location;
    r.modification = c.modification;
    r.atoms.reserve(c.atoms.size());
    // Atoms go through atom_clone rather than a plain copy; the conformer's other fields are
    // copied as values.
    for (const Atom& a : c.atoms) r.atoms.push_back(brelix::atom_clone(a));
    return r;
}
// Each clone_* level builds its children with the clone of the level below, down to atom_clone, so
// every part object holds its own tree of values.
Residue clone_residue(const Residue& res) {
    Residue r;
    r.serial_number = res.serial_number;
    r.insertion_code = res.insertion_code;
    r.conformers.reserve(res.conformers.size());
    for (const Conformer& c : res.conformers) r.conformers.push_back(clone_conformer(c));
    return r;
}
Chain clone_chain(const Chain& ch) {
    Chain r;
    r.id = ch.id;
    // Chain copies carry the database reference as well as the id.
    r.database_reference = ch.database_reference;
    r.residues.reserve(ch.residues.size());
    for (const Residue& res : ch.residues) r.residues.push_back(clone_residue(res));
    return r;
}
Model clone_model(const Model& m) {
    Model r;
    r.serial_number = m.serial_number;
    r.chains.reserve(m.chains.size());
    for (const Chain& c : m.chains) r.chains.push_back(clone_chain(c));
    return r;
}

}  // namespace

// The four part types are value holders wrapped as Python objects; each keeps its own copy, and
// none of their class specs declares a setter.
struct ModelPart {
    Model model;
};
struct ChainPart {
    Chain chain;
};
// A residue copy plus the id of the chain it was taken from, which collect_residues fills in.
struct ResiduePart {
    Residue residue;
    std::string chain_id;
};
// An atom plus its residue and chain context, flattened in by collect_atoms so PyAtom getters need
// no parent object; residue_serial_number is 0 until set.
struct AtomPart {
    Atom atom;
    std::string residue_name;
    std::string chain_id;
    std::optional<std::string> insertion_code;
    std::int64_t residue_serial_number = 0;
};

namespace {

// Appends one AtomPart per atom of the residue's primary conformer.
void collect_atoms(const Residue& res, const std::string& chain_id, std::vector<AtomPart>& out) {
    // A residue without a primary conformer adds no atoms.
    const Conformer* c = brelix::primary_conformer(res);
    if (!c) return;
    const std::string* common = brelix::common_residue_name(res);
    // When the conformers give no common name the atoms get an empty residue_name, unlike
    // PyResidue.name (None) and its repr ("?").
    std::string name = common ? *common : std::string();
    // The insertion code and serial number come from the residue, shared by all atoms of its
    // primary conformer.
    for (const Atom& a : c->atoms)
        out.push_back(AtomPart{brelix::atom_clone(a), name, chain_id, res.insertion_code,
                               res.serial_number});
}
void collect_atoms(const Chain& ch, std::vector<AtomPart>& out) {
    // Walks residues in chain order, tagging each atom with ch.id; the Model overload walks chains
    // the same way, so atoms come out in chain, residue, atom order.
    for (const Residue& r : ch.residues) collect_atoms(r, ch.id, out);
}
void collect_atoms(const Model& m, std::vector<AtomPart>& out) {
    for (const Chain& c : m.chains) collect_atoms(c, out);
}

// Wraps each part by moving it into a new Python object, then clears the moved-from vector; the
// returned list holds the new objects in input order.
template <class T>
Ref wrap_all(std::vector<T>&& parts) {
    std::vector<Ref> objs;
    objs.reserve(parts.size());
    for (T& p : parts) objs.push_back(wrap<T>(std::move(p)));
    parts.clear();
    return list_of(std::move(objs));
}

Ref chains_of(const Model& m) {
    std::vector<ChainPart> out;
    out.reserve(m.chains.size());
    for (const Chain& c : m.chains) out.push_back(ChainPart{clone_chain(c)});
    return wrap_all(std::move(out));
}
// Appends rather than replaces, so callers can gather residues of many chains into one vector.
void collect_residues(const Chain& c, std::vector<ResiduePart>& out) {
    for (const Residue& r : c.residues) out.push_back(ResiduePart{clone_residue(r), c.id});
}
Ref atoms_list(std::vector<AtomPart>&& parts) { return wrap_all(std::move(parts)); }

// Fixed notation, three decimals, correctly rounded (ties to even) by the C library. Large
// magnitudes need more than a small buffer.
std::string fmt3(double v) {
    char buf[64];
    // snprintf returns the length it needed without the NUL; when that fits the 64-byte buffer the
    // result is returned at once.
    int n = std::snprintf(buf, sizeof buf, "%.3f", v);
    if (n >= 0 && static_cast<std::size_t>(n) < sizeof buf) return buf;
    // Otherwise a string of length n + 1 is written and the trailing NUL popped. For example 1e70
    // needs 75 characters and takes this path; a negative return leaves a 1-byte string that ends
    // empty.
    std::string out(static_cast<std::size_t>(n > 0 ? n : 0) + 1, '\0');
    std::snprintf(out.data(), out.size(), "%.3f", v);
    out.pop_back();
    return out;
}

}  // namespace

// ---------------------------------------------------------------------------------------
// PyModel

namespace {
Ref model_serial(const ModelPart& p) { return to_py(p.model.serial_number); }
Ref model_chain_count(const ModelPart& p) { return to_py(p.model.chains.size()); }
// Sums residues over all chains of the model.
Ref model_residue_count(const ModelPart& p) {
    std::size_t n = 0;
    for (const Chain& c : p.model.chains) n += c.residues.size();
    return to_py(n);
}
// Counts only atoms of primary conformers.
Ref model_atom_count(const ModelPart& p) { return to_py(brelix::primary_atom_count(p.model)); }
Ref model_chains(const ModelPart& p) { return chains_of(p.model); }
Ref model_residues(const ModelPart& p) {
    std::vector<ResiduePart> out;
    for (const Chain& c : p.model.chains) collect_residues(c, out);
    return wrap_all(std::move(out));
}
Ref model_atoms(const ModelPart& p) {
    std::vector<AtomPart> out;
    out.reserve(brelix::primary_atom_count(p.model));
    collect_atoms(p.model, out);
    return atoms_list(std::move(out));
}
Ref model_repr(const ModelPart& p) {
    return to_py("Model(serial=" + std::to_string(p.model.serial_number) +
                 ", chains=" + std::to_string(p.model.chains.size()) +
                 ", atoms=" + std::to_string(brelix::primary_atom_count(p.model)) + ")");
}
}  // namespace

template <>
ClassSpec class_spec<ModelPart>() {
    ClassSpec s;
    s.name = "PyModel";
    s.doc = "A structural model (e.g. NMR ensemble member).";
    // Every getter builds new copies on each access, so model.chains returns a fresh list of fresh
    // PyChain objects each time.
    s.getters = {
        getter<ModelPart, model_serial>("serial_number", "Model serial number."),
        getter<ModelPart, model_chain_count>("chain_count", "Number of chains."),
        getter<ModelPart, model_residue_count>("residue_count", "Number of residues of all chains."),
        getter<ModelPart, model_atom_count>("atom_count", "Number of atoms (primary conformers)."),
        getter<ModelPart, model_chains>("chains", "Copies of the chains, in order."),
        getter<ModelPart, model_residues>("residues", "Copies of every residue of every chain."),
        getter<ModelPart, model_atoms>("atoms", "Atoms of the primary conformers, in order."),
    };
    s.slots = {{Py_tp_repr, reinterpret_cast<void*>(&repr_fn<ModelPart, model_repr>)}};
    return s;
}

// ---------------------------------------------------------------------------------------
// PyChain

namespace {
Ref chain_id(const ChainPart& p) { return to_py(p.chain.id); }
Ref chain_residue_count(const ChainPart& p) { return to_py(p.chain.residues.size()); }
Ref chain_atom_count(const ChainPart& p) { return to_py(brelix::primary_atom_count(p.chain)); }
Ref chain_residues(const ChainPart& p) {
    std::vector<ResiduePart> out;
    out.reserve(p.chain.residues.size());
    collect_residues(p.chain, out);
    return wrap_all(std::move(out));
}
Ref chain_atoms(const ChainPart& p) {
    std::vector<AtomPart> out;
    out.reserve(brelix::primary_atom_count(p.chain));
    collect_atoms(p.chain, out);
    return atoms_list(std::move(out));
}
// len() of a chain counts residues, while atom_count counts primary-conformer atoms.
Py_ssize_t chain_len(const ChainPart& p) { return static_cast<Py_ssize_t>(p.chain.residues.size()); }
Ref chain_repr(const ChainPart& p) {
    return to_py("Chain(id='" + p.chain.id + "', residues=" +
                 std::to_string(p.chain.residues.size()) +
                 ", atoms=" + std::to_string(brelix::primary_atom_count(p.chain)) + ")");
}
}  // namespace

template <>
ClassSpec class_spec<ChainPart>() {
    ClassSpec s;
    s.name = "PyChain";
    s.doc = "A chain in a structural model.";
    s.getters = {
        getter<ChainPart, chain_id>("id", "Chain identifier."),
        getter<ChainPart, chain_residue_count>("residue_count", "Number of residues."),
        getter<ChainPart, chain_atom_count>("atom_count", "Number of atoms (primary conformers)."),
        getter<ChainPart, chain_residues>("residues", "Copies of the residues, in order."),
        getter<ChainPart, chain_atoms>("atoms", "Atoms of the primary conformers, in order."),
    };
    // len() support comes from the sequence length slot; no item access is defined.
    s.slots = {{Py_tp_repr, reinterpret_cast<void*>(&repr_fn<ChainPart, chain_repr>)},
               {Py_sq_length, reinterpret_cast<void*>(&len_fn<ChainPart, chain_len>)}};
    return s;
}

// ---------------------------------------------------------------------------------------
// PyResidue

namespace {
Ref residue_name(const ResiduePart& p) {
    const std::string* n = brelix::common_residue_name(p.residue);
    return n ? to_py(*n) : none();
}
Ref residue_serial(const ResiduePart& p) { return to_py(p.residue.serial_number); }
Ref residue_icode(const ResiduePart& p) { return to_py(p.residue.insertion_code); }
Ref residue_chain_id(const ResiduePart& p) { return to_py(p.chain_id); }
// Looks only at the first conformer's name; a residue without conformers is not an amino acid.
Ref residue_is_aa(const ResiduePart& p) {
    return to_py(!p.residue.conformers.empty() &&
                 brelix::is_amino_acid_name(p.residue.conformers.front().name));
}
Ref residue_conformer_count(const ResiduePart& p) { return to_py(p.residue.conformers.size()); }
Ref residue_conformer_names(const ResiduePart& p) {
    std::vector<std::string> names;
    // Example: a conformer named "SER" with alternative location A is listed as "SER:A", one
    // without as "SER".
    for (const Conformer& c : p.residue.conformers)
        names.push_back(c.alternative_location ? c.name + ":" + *c.alternative_location : c.name);
    return to_py(names);
}
Ref residue_atoms(const ResiduePart& p) {
    std::vector<AtomPart> out;
    out.reserve(brelix::primary_atom_count(p.residue));
    collect_atoms(p.residue, p.chain_id, out);
    return atoms_list(std::move(out));
}
// len() of a residue is its primary-conformer atom count, not its conformer count.
Py_ssize_t residue_len(const ResiduePart& p) {
    return static_cast<Py_ssize_t>(brelix::primary_atom_count(p.residue));
}
Ref residue_repr(const ResiduePart& p) {
    const std::string* n = brelix::common_residue_name(p.residue);
    // "?" stands in when the conformers give no common name.
    return to_py("Residue(name='" + (n ? *n : std::string("?")) +
                 "', serial=" + std::to_string(p.residue.serial_number) +
                 ", atoms=" + std::to_string(brelix::primary_atom_count(p.residue)) + ")");
}
}  // namespace

template <>
ClassSpec class_spec<ResiduePart>() {
    ClassSpec s;
    s.name = "PyResidue";
    s.doc =
        "A residue (amino acid, nucleotide, or ligand).\n\nFlattens brelix's Residue+Conformer: "
        "exposes atoms from the primary\nconformer by default, with access to alternates via "
        "`conformer_names`.";
    s.getters = {
        getter<ResiduePart, residue_name>("name", "Residue name, or None when conformers disagree."),
        getter<ResiduePart, residue_serial>("serial_number", "Residue serial number."),
        getter<ResiduePart, residue_icode>("insertion_code", "Insertion code, or None."),
        getter<ResiduePart, residue_chain_id>("chain_id", "Id of the chain the residue came from."),
        getter<ResiduePart, residue_is_aa>("is_amino_acid", "True for amino-acid residues."),
        getter<ResiduePart, residue_conformer_count>("conformer_count", "Number of conformers."),
        getter<ResiduePart, residue_conformer_names>("conformer_names",
                                                      "Conformer names (name or name:altloc)."),
        getter<ResiduePart, residue_atoms>("atoms", "Atoms of the primary conformer."),
    };
    s.slots = {{Py_tp_repr, reinterpret_cast<void*>(&repr_fn<ResiduePart, residue_repr>)},
               {Py_sq_length, reinterpret_cast<void*>(&len_fn<ResiduePart, residue_len>)}};
    return s;
}

// ---------------------------------------------------------------------------------------
// PyAtom

namespace {
Ref atom_name(const AtomPart& p) { return to_py(p.atom.name); }
Ref atom_serial(const AtomPart& p) { return to_py(p.atom.serial_number); }
Ref atom_x(const AtomPart& p) { return to_py(p.atom.x); }
Ref atom_y(const AtomPart& p) { return to_py(p.atom.y); }
Ref atom_z(const AtomPart& p) { return to_py(p.atom.z); }
Ref atom_pos(const AtomPart& p) { return tuple(p.atom.x, p.atom.y, p.atom.z); }
Ref atom_element(const AtomPart& p) {
    // element 0 means no element was set, reported as None here; repr and PyPDB.elements show "?"
    // instead.
    if (p.atom.element == 0) return none();
    return to_py(p.atom.element_symbol());
}
Ref atom_b(const AtomPart& p) { return to_py(p.atom.b_factor); }
Ref atom_occ(const AtomPart& p) { return to_py(p.atom.occupancy); }
Ref atom_charge(const AtomPart& p) { return to_py(p.atom.charge); }
Ref atom_hetero(const AtomPart& p) { return to_py(p.atom.hetero); }
Ref atom_is_backbone(const AtomPart& p) {
    // Exact, case-sensitive comparison against these names: "CA" or "HA2" count as backbone, "CB"
    // or "ca" do not.
    static constexpr std::string_view kBackbone[] = {"N",  "CA", "C",  "O",   "H",  "H1",
                                                     "H2", "H3", "HA", "HA2", "HA3"};
    for (auto n : kBackbone)
        if (p.atom.name == n) return to_py(true);
    return to_py(false);
}
// Empty string when the residue had no common name.
Ref atom_residue_name(const AtomPart& p) { return to_py(p.residue_name); }
Ref atom_chain_id(const AtomPart& p) { return to_py(p.chain_id); }
Ref atom_residue_serial(const AtomPart& p) { return to_py(p.residue_serial_number); }
Ref atom_repr(const AtomPart& p) {
    // Coordinates are shown through fmt3, e.g. x = 12.5 prints as "12.500".
    std::string el = p.atom.element ? std::string(p.atom.element_symbol()) : std::string("?");
    return to_py("Atom(name='" + p.atom.name + "', serial=" + std::to_string(p.atom.serial_number) +
                 ", element=" + el + ", pos=(" + fmt3(p.atom.x) + ", " + fmt3(p.atom.y) + ", " +
                 fmt3(p.atom.z) + "))");
}
}  // namespace

template <>
ClassSpec class_spec<AtomPart>() {
    ClassSpec s;
    s.name = "PyAtom";
    s.doc = "A single atom in a structure.";
    s.getters = {
        getter<AtomPart, atom_name>("name", "Atom name."),
        getter<AtomPart, atom_serial>("serial_number", "Atom serial number."),
        getter<AtomPart, atom_x>("x", "x coordinate (Angstrom)."),
        getter<AtomPart, atom_y>("y", "y coordinate (Angstrom)."),
        getter<AtomPart, atom_z>("z", "z coordinate (Angstrom)."),
        getter<AtomPart, atom_pos>("pos", "(x, y, z) in Angstrom."),
        getter<AtomPart, atom_element>("element", "Element symbol (upper case), or None."),
        getter<AtomPart, atom_b>("b_factor", "Temperature factor."),
        getter<AtomPart, atom_occ>("occupancy", "Occupancy."),
        getter<AtomPart, atom_charge>("charge", "Formal charge."),
        getter<AtomPart, atom_hetero>("hetero", "True for HETATM atoms."),
        getter<AtomPart, atom_is_backbone>("is_backbone", "True for backbone atom names."),
        getter<AtomPart, atom_residue_name>("residue_name", "Name of the atom's residue."),
        getter<AtomPart, atom_chain_id>("chain_id", "Id of the atom's chain."),
        getter<AtomPart, atom_residue_serial>("residue_serial_number",
                                              "Serial number of the atom's residue."),
    };
    s.slots = {{Py_tp_repr, reinterpret_cast<void*>(&repr_fn<AtomPart, atom_repr>)}};
    return s;
}

// ---------------------------------------------------------------------------------------
// PyPDB

template <>
ClassSpec class_spec<PdbHolder>();

// Relies on the class_spec<PdbHolder> declaration above, since its definition comes later in the
// file.
PyTypeObject* pypdb_type() { return class_type<PdbHolder>(); }
// PyObject_TypeCheck also accepts instances of subclasses.
bool is_pypdb(PyObject* o) { return PyObject_TypeCheck(o, pypdb_type()); }
// Does no type check itself; the take functions call is_pypdb first.
PdbHolder& pdb_holder(PyObject* o) { return unwrap<PdbHolder>(o); }

// Builds a PyPDB without tp_new: tp_alloc gives the instance storage and the holder is
// placement-constructed into its value field, taking the parsed structure and its warnings by
// move.
Ref new_pypdb(brelix::PDB pdb, std::vector<std::string> warnings) {
    PyTypeObject* tp = pypdb_type();
    PyObject* obj = tp->tp_alloc(tp, 0);
    // A tp_alloc failure leaves a Python error set, which PyError carries out.
    if (!obj) throw PyError{};
    new (&reinterpret_cast<Instance<PdbHolder>*>(obj)->value)
        PdbHolder(std::move(pdb), std::move(warnings));
    return Ref::steal(obj);
}

// access counts shared borrowers when non-negative and is -1 while a mutable borrow is out. The
// loop adds one unless the value is negative; compare_exchange_weak reloads cur on failure, so the
// negativity test reruns on the fresh value. Example: 2 becomes 3, while -1 raises.
PdbRef PdbRef::take(PyObject* o) {
    if (!o || !is_pypdb(o)) raise_cannot_convert(o ? o : Py_None, "PyPDB");
    PdbHolder& h = pdb_holder(o);
    std::int64_t cur = h.access.load();
    do {
        if (cur < 0) raise_runtime("Already mutably borrowed");
    } while (!h.access.compare_exchange_weak(cur, cur + 1));
    PdbRef r;
    r.obj_ = Ref::borrow(o);
    r.h_ = &h;
    return r;
}

PdbMut PdbMut::take(PyObject* o) {
    if (!o || !is_pypdb(o)) raise_cannot_convert(o ? o : Py_None, "PyPDB");
    PdbHolder& h = pdb_holder(o);
    std::int64_t expected = 0;
    // Succeeds only from 0, so any shared borrow or another mutable one is refused. A single
    // strong exchange is used because there is no retry loop that could absorb a spurious failure.
    if (!h.access.compare_exchange_strong(expected, -1)) raise_runtime("Already borrowed");
    PdbMut r;
    r.obj_ = Ref::borrow(o);
    r.h_ = &h;
    return r;
}

namespace {

// Getters of PyPDB hold shared access for their own duration.
template <Ref (*F)(const PdbRef&)>
PyObject* pdb_getter(PyObject* self, void*) {
    // C++ exceptions must not cross into CPython, so any of them, including a refused borrow,
    // becomes a Python error and a null return.
    try {
        PdbRef r = PdbRef::take(self);
        return F(r).release();
    } catch (...) {
        translate_current_exception();
        return nullptr;
    }
}
// The setter is null, so every PyPDB attribute built here is read-only.
template <Ref (*F)(const PdbRef&)>
PyGetSetDef pdb_get(const char* name, const char* doc) {
    return PyGetSetDef{name, &pdb_getter<F>, nullptr, doc, nullptr};
}

// nullptr for a structure with no models; the first-model counts below then give 0.
const Model* first_model(const brelix::PDB& p) { return p.models.empty() ? nullptr : &p.models[0]; }

// Calls f(chain, residue, atom) for every atom of every model's primary conformers.
template <class F>
void for_all_model_atoms(const brelix::PDB& p, F&& f) {
    for (const Model& m : p.models)
        for (const Chain& c : m.chains)
            for (const Residue& r : c.residues) {
                const Conformer* conf = brelix::primary_conformer(r);
                // Residues without a primary conformer are skipped, as in collect_atoms.
                if (!conf) continue;
                for (const Atom& a : conf->atoms) f(c, r, a);
            }
}
// pdb_residue_names and pdb_chain_ids size their lists by this count and fill one slot per
// callback of for_all_model_atoms, so both must count the same atoms.
std::size_t all_model_atom_count(const brelix::PDB& p) {
    std::size_t n = 0;
    for (const Model& m : p.models) n += brelix::primary_atom_count(m);
    return n;
}

Ref pdb_identifier(const PdbRef& r) { return to_py(r->identifier); }
Ref pdb_warnings(const PdbRef& r) { return to_py(r.warnings()); }
Ref pdb_model_count(const PdbRef& r) { return to_py(r->models.size()); }
// Only the first model is counted.
Ref pdb_chain_count(const PdbRef& r) {
    const Model* m = first_model(*r);
    return to_py(m ? m->chains.size() : 0);
}
std::size_t residue_count(const brelix::PDB& p) {
    const Model* m = first_model(p);
    std::size_t n = 0;
    if (m)
        for (const Chain& c : m->chains) n += c.residues.size();
    return n;
}
std::size_t atom_count(const brelix::PDB& p) {
    const Model* m = first_model(p);
    return m ? brelix::primary_atom_count(*m) : 0;
}
Ref pdb_residue_count(const PdbRef& r) { return to_py(residue_count(*r)); }
Ref pdb_atom_count(const PdbRef& r) { return to_py(atom_count(*r)); }
Ref pdb_total_atom_count(const PdbRef& r) { return to_py(all_model_atom_count(*r)); }
// Deep copies of every model, in order.
Ref pdb_models(const PdbRef& r) {
    std::vector<ModelPart> out;
    out.reserve(r->models.size());
    for (const Model& m : r->models) out.push_back(ModelPart{clone_model(m)});
    return wrap_all(std::move(out));
}
// Chains of all models are flattened into one list; the copies do not record which model each came
// from.
Ref pdb_chains(const PdbRef& r) {
    std::vector<ChainPart> out;
    for (const Model& m : r->models)
        for (const Chain& c : m.chains) out.push_back(ChainPart{clone_chain(c)});
    return wrap_all(std::move(out));
}
Ref pdb_residues(const PdbRef& r) {
    std::vector<ResiduePart> out;
    for (const Model& m : r->models)
        for (const Chain& c : m.chains) collect_residues(c, out);
    return wrap_all(std::move(out));
}
// Only the first model; with no models the list is empty.
Ref pdb_atoms(const PdbRef& r) {
    std::vector<AtomPart> out;
    if (const Model* m = first_model(*r)) {
        out.reserve(brelix::primary_atom_count(*m));
        collect_atoms(*m, out);
    }
    return atoms_list(std::move(out));
}
// Fills one flat buffer of doubles, width values per atom of brelix::primary_atoms, so f must push
// exactly width values. Width 1 gives shape (N,), otherwise (N, width): 10 atoms at width 3 give
// 30 doubles shaped (10, 3).
template <class F>
Ref per_atom_f64(const PdbRef& r, std::size_t width, F&& f) {
    auto atoms = brelix::primary_atoms(*r);
    std::size_t n = atoms.size();
    std::vector<double> buf;
    buf.reserve(n * width);
    for (const Atom& a : atoms) f(a, buf);
    std::vector<npy_intp> shape{static_cast<npy_intp>(n)};
    if (width > 1) shape.push_back(static_cast<npy_intp>(width));
    return array_from(std::move(buf), std::move(shape));
}
Ref pdb_coords(const PdbRef& r) {
    return per_atom_f64(r, 3, [](const Atom& a, std::vector<double>& b) {
        b.push_back(a.x);
        b.push_back(a.y);
        b.push_back(a.z);
    });
}
Ref pdb_b_factors(const PdbRef& r) {
    return per_atom_f64(r, 1, [](const Atom& a, std::vector<double>& b) { b.push_back(a.b_factor); });
}
Ref pdb_occupancies(const PdbRef& r) {
    return per_atom_f64(r, 1,
                        [](const Atom& a, std::vector<double>& b) { b.push_back(a.occupancy); });
}
Ref pdb_atom_names(const PdbRef& r) {
    auto atoms = brelix::primary_atoms(*r);
    // The list is created at its final size and filled by index; PyList_SET_ITEM steals each new
    // reference.
    Ref list = check(PyList_New(static_cast<Py_ssize_t>(atoms.size())));
    Py_ssize_t i = 0;
    for (const Atom& a : atoms) PyList_SET_ITEM(list.get(), i++, to_py(a.name).release());
    return list;
}
Ref pdb_elements(const PdbRef& r) {
    auto atoms = brelix::primary_atoms(*r);
    Ref list = check(PyList_New(static_cast<Py_ssize_t>(atoms.size())));
    Py_ssize_t i = 0;
    // Atoms without an element get "?" rather than None.
    for (const Atom& a : atoms)
        PyList_SET_ITEM(list.get(), i++,
                        to_py(a.element ? a.element_symbol() : std::string_view("?")).release());
    return list;
}
Ref pdb_residue_names(const PdbRef& r) {
    // One entry per primary-conformer atom of every model, in model, chain, residue order.
    Ref list = check(PyList_New(static_cast<Py_ssize_t>(all_model_atom_count(*r))));
    Py_ssize_t i = 0;
    const Residue* last = nullptr;
    Ref name;
    for_all_model_atoms(*r, [&](const Chain&, const Residue& res, const Atom&) {
        // The name object is made once per residue, detected by a change of address, and shared by
        // all its atoms: a residue with 8 atoms fills 8 slots with the same str. Ref(name) adds
        // the reference that PyList_SET_ITEM steals.
        if (&res != last) {
            const std::string* n = brelix::common_residue_name(res);
            name = to_py(n ? std::string_view(*n) : std::string_view("?"));
            last = &res;
        }
        PyList_SET_ITEM(list.get(), i++, Ref(name).release());
    });
    return list;
}
Ref pdb_chain_ids(const PdbRef& r) {
    Ref list = check(PyList_New(static_cast<Py_ssize_t>(all_model_atom_count(*r))));
    Py_ssize_t i = 0;
    const Chain* last = nullptr;
    Ref id;
    for_all_model_atoms(*r, [&](const Chain& c, const Residue&, const Atom&) {
        // Same caching per chain, so consecutive atoms of one chain share one id object.
        if (&c != last) {
            id = to_py(c.id);
            last = &c;
        }
        PyList_SET_ITEM(list.get(), i++, Ref(id).release());
    });
    return list;
}
// int64 array of length all_model_atom_count, one serial per visited atom.
Ref pdb_residue_serials(const PdbRef& r) {
    std::vector<std::int64_t> buf;
    buf.reserve(all_model_atom_count(*r));
    for_all_model_atoms(*r, [&](const Chain&, const Residue& res, const Atom&) {
        buf.push_back(res.serial_number);
    });
    npy_intp n = static_cast<npy_intp>(buf.size());
    return array_from(std::move(buf), {n});
}

// len() is the first model's primary atom count; -1 with an error set is the failure value of the
// length slots.
Py_ssize_t pdb_len(PyObject* self) {
    try {
        PdbRef r = PdbRef::take(self);
        return static_cast<Py_ssize_t>(atom_count(*r));
    } catch (...) {
        translate_current_exception();
        return -1;
    }
}
PyObject* pdb_repr(PyObject* self) {
    try {
        PdbRef r = PdbRef::take(self);
        const brelix::PDB& p = *r;
        const Model* m = first_model(p);
        // "unknown" when the structure has no identifier; chains, residues and atoms count the
        // first model only.
        std::string s = "PDB(id='" + (p.identifier ? *p.identifier : std::string("unknown")) +
                        "', models=" + std::to_string(p.models.size()) +
                        ", chains=" + std::to_string(m ? m->chains.size() : 0) +
                        ", residues=" + std::to_string(residue_count(p)) +
                        ", atoms=" + std::to_string(atom_count(p)) + ")";
        return to_py(s).release();
    } catch (...) {
        translate_current_exception();
        return nullptr;
    }
}

}  // namespace

template <>
ClassSpec class_spec<PdbHolder>() {
    ClassSpec s;
    s.name = "PyPDB";
    s.doc =
        "A parsed PDB or mmCIF structure.\n\nProvides hierarchy navigation "
        "(models/chains/residues/atoms) and\nbulk numpy array extraction for coordinates, "
        "B-factors, etc.";
    s.getters = {
        pdb_get<pdb_identifier>("identifier", "Structure identifier, or None."),
        pdb_get<pdb_warnings>("parse_warnings", "Rendered non-fatal problems of the read."),
        pdb_get<pdb_model_count>("model_count", "Number of models."),
        pdb_get<pdb_chain_count>("chain_count", "Number of chains of the first model."),
        pdb_get<pdb_residue_count>("residue_count", "Number of residues of the first model."),
        pdb_get<pdb_atom_count>("atom_count", "Number of atoms of the first model (primary conformers)."),
        pdb_get<pdb_total_atom_count>("total_atom_count", "Number of atoms over all models."),
        pdb_get<pdb_models>("models", "Copies of every model."),
        pdb_get<pdb_chains>("chains", "Copies of every chain of every model."),
        pdb_get<pdb_residues>("residues", "Copies of every residue of every model."),
        pdb_get<pdb_atoms>("atoms", "Atoms of the first model (primary conformers)."),
        pdb_get<pdb_coords>("coords", "Coordinates of the first model's atoms, shape (N, 3)."),
        pdb_get<pdb_b_factors>("b_factors", "B factors of the first model's atoms, shape (N,)."),
        pdb_get<pdb_occupancies>("occupancies", "Occupancies of the first model's atoms, shape (N,)."),
        pdb_get<pdb_atom_names>("atom_names", "Names of the first model's atoms."),
        pdb_get<pdb_elements>("elements", "Element symbols of the first model's atoms ('?' if none)."),
        pdb_get<pdb_residue_names>("residue_names", "Residue name of every atom of every model."),
        pdb_get<pdb_chain_ids>("chain_ids", "Chain id of every atom of every model."),
        pdb_get<pdb_residue_serials>("residue_serial_numbers",
                                     "Residue serial number of every atom of every model."),
    };
    // sq_length and mp_length both map to pdb_len, so len() gives the same count through either
    // protocol.
    s.slots = {{Py_tp_repr, reinterpret_cast<void*>(&pdb_repr)},
               {Py_sq_length, reinterpret_cast<void*>(&pdb_len)},
               {Py_mp_length, reinterpret_cast<void*>(&pdb_len)}};
    return s;
}

void init_py_pdb(PyObject* module) {
    // PyPDB is registered through pypdb_type, the same type new_pypdb allocates.
    add_object(module, "PyPDB", reinterpret_cast<PyObject*>(pypdb_type()));
    add_object(module, "PyModel", reinterpret_cast<PyObject*>(class_type<ModelPart>()));
    add_object(module, "PyChain", reinterpret_cast<PyObject*>(class_type<ChainPart>()));
    add_object(module, "PyResidue", reinterpret_cast<PyObject*>(class_type<ResiduePart>()));
    add_object(module, "PyAtom", reinterpret_cast<PyObject*>(class_type<AtomPart>()));
}

}  // namespace cc
