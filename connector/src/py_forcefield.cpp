// Module py_forcefield: force-field topologies (energies, minimisation and dynamics join
// this module in the registration order of the module initialiser).
#include <string>
#include <vector>

#include "core/forcefield/params.hpp"
#include "core/forcefield/topology.hpp"
#include "modules.hpp"
#include "parallel.hpp"
#include "pdb_object.hpp"

namespace cc {

namespace {

constexpr const char* kUnknownForceField =
    "Unknown force field '{}'. Use 'amber96', 'amber96_obc' (aliases: 'amber96+obc', "
    "'amber96_obc2'), 'amber96_obc_cutoff', or 'charmm19_eef1'.";

std::string fill(std::string_view pattern, std::string_view value) {
    std::string out(pattern);
    auto at = out.find("{}");
    if (at != std::string::npos) out.replace(at, 2, value);
    return out;
}

// Runs a force-field computation; a failure inside it becomes the ValueError
// "{name}: force-field computation failed on this input. ..." (MemoryError stays).
template <class F>
decltype(auto) ff_guard(const char* name, F&& f) {
    std::string detail;
    try {
        return std::forward<F>(f)();
    } catch (const std::bad_alloc&) {
        throw;
    } catch (const PyError&) {
        throw;
    } catch (const std::exception& e) {
        detail = e.what();
    } catch (...) {
    }
    if (detail.empty()) detail = "internal panic with no message";
    raise_value(std::string(name) +
                ": force-field computation failed on this input. This usually means the "
                "structure contains a residue or atom the force field has no parameters "
                "for. Details: " + detail);
}

template <std::size_t N>
Ref index_tuples(const std::vector<std::array<std::size_t, N>>& items) {
    Ref list = check(PyList_New(static_cast<Py_ssize_t>(items.size())));
    for (std::size_t i = 0; i < items.size(); ++i) {
        Ref t = check(PyTuple_New(N));
        for (std::size_t k = 0; k < N; ++k)
            PyTuple_SET_ITEM(t.get(), static_cast<Py_ssize_t>(k), to_py(items[i][k]).release());
        PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), t.release());
    }
    return list;
}

Ref index_pairs(const std::vector<core::ff::IndexPair>& items) {
    Ref list = check(PyList_New(static_cast<Py_ssize_t>(items.size())));
    for (std::size_t i = 0; i < items.size(); ++i)
        PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i),
                        tuple(items[i].first, items[i].second).release());
    return list;
}

struct AtomIdentity {
    std::size_t residue_index;
    std::string residue_name;
    std::string atom_name;
};

// "atom_charges": one float per topology atom.
void set_atom_charges_item(PyObject* dict, const std::vector<double>& charges) {
    dict_set(dict, "atom_charges", to_py(charges));
}

// "atom_identities": one (int, str, str) per topology atom.
void set_atom_identities_item(PyObject* dict, const std::vector<AtomIdentity>& ids) {
    Ref list = check(PyList_New(static_cast<Py_ssize_t>(ids.size())));
    for (std::size_t i = 0; i < ids.size(); ++i)
        PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i),
                        tuple(ids[i].residue_index, ids[i].residue_name, ids[i].atom_name).release());
    dict_set(dict, "atom_identities", std::move(list));
}

PyObject* dump_topology(Call& c) {
    PdbRef pdb = pdb_arg(c, 0);
    std::string ff = c.arg(1) ? c.str(1) : std::string("amber96");
    auto choice = core::ff::force_field_choice(ff);
    if (!choice) raise_value(fill(kUnknownForceField, ff));

    core::ff::Topology top = ff_guard("dump_topology", [&] {
        if (*choice == core::ff::ForceFieldChoice::Charmm19Eef1) {
            auto params = core::ff::load_charmm19_eef1_params();
            return core::ff::build_topology_charmm19(pdb->models, params);
        }
        auto params = core::ff::load_amber96_params(*choice);
        return core::ff::build_topology_amber96(pdb->models, params);
    });

    std::vector<AtomIdentity> ids;
    std::vector<std::string> types;
    std::vector<double> charges;
    ids.reserve(top.atoms.size());
    types.reserve(top.atoms.size());
    charges.reserve(top.atoms.size());
    for (auto& a : top.atoms) {
        ids.push_back({a.residue_index, std::move(a.residue_name), std::move(a.atom_name)});
        types.push_back(std::move(a.atom_type));
        charges.push_back(a.charge);
    }

    Ref dict = check(PyDict_New());
    dict_set(dict.get(), "bonds", index_pairs(top.bonds));
    dict_set(dict.get(), "angles", index_tuples(top.angles));
    dict_set(dict.get(), "torsions", index_tuples(top.torsions));
    dict_set(dict.get(), "impropers", index_tuples(top.impropers));
    set_atom_identities_item(dict.get(), ids);
    dict_set(dict.get(), "atom_types", to_py(types));
    set_atom_charges_item(dict.get(), charges);
    return dict.release();
}

constexpr Fn kDumpTopology{
    .name = "dump_topology",
    .doc = "dump_topology(pdb, ff=\"amber96\")\n--\n\n"
           "Build the force-field topology of the first model and return it as a dict:\n"
           "bonds, angles, torsions and impropers as tuples of 0-based atom indices,\n"
           "atom_identities as (residue index, residue name, atom name), atom_types and\n"
           "atom_charges per topology atom.\n\n"
           "Args:\n    pdb: The structure (PyPDB).\n"
           "    ff: 'amber96', 'amber96_obc', 'amber96_obc_cutoff' or 'charmm19_eef1'.",
    .params = {"pdb", "ff"},
    .n_required = 1,
    .body = &dump_topology};

}  // namespace

void init_py_forcefield(PyObject* module) {
    // Registration order: compute_energy, batch_compute_energy, dump_topology,
    // minimize_hydrogens, minimize_structure, batch_minimize_hydrogens,
    // load_and_minimize_hydrogens, the batch classes, run_md, gpu_available, gpu_info.
    add_function<kDumpTopology>(module);
    register_batch_classes(module);
}

}  // namespace cc
