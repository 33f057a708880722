// Initialisers of the twenty submodules, one file each.
#pragma once

#include "frame.hpp"

namespace cc {
// Each initialiser fills the module object it is given; lib.cpp pairs init_<name> with the module
// named <name> through CORVANE_MODULE, so an initialiser added here also needs that macro line, a
// kSubmodules entry and a CORVANE_EXPORT line.
void init_py_add_hydrogens(PyObject* module);
void init_py_align(PyObject* module);
void init_py_align_funcs(PyObject* module);
void init_py_arrow(PyObject* module);
void init_py_analysis(PyObject* module);
void init_py_dssp(PyObject* module);
void init_py_electrostatics(PyObject* module);
void init_py_forcefield(PyObject* module);
void init_py_geometry(PyObject* module);
void init_py_hbond(PyObject* module);
void init_py_io(PyObject* module);
void init_py_msa(PyObject* module);
void init_py_pdb(PyObject* module);
void init_py_sasa(PyObject* module);
void init_py_search(PyObject* module);
void init_py_supervision(PyObject* module);
void init_py_structure(PyObject* module);
void init_py_surface(PyObject* module);
void init_py_transform(PyObject* module);
void init_py_vina(PyObject* module);
}  // namespace cc
