"""Absurd but legal numbers (far coordinates, NaN options, degenerate boxes) end in a clear
`ValueError` or a finite result: never an endless loop, a panic or NaN reported as a result.

Every case runs in a fresh interpreter with a time limit, so a call that would spin forever
fails its case instead of hanging the suite."""

import json
import math
import time
from pathlib import Path

import numpy as np
import pytest

import corvane_connector as cc
from child_process import run_python

DATA = Path(__file__).resolve().parent / "data"
TESTS = Path(__file__).resolve().parent
TIME_LIMIT = 60

# ---------------------------------------------------------------------------------------
# Helpers the cases share


def finite(*values):
    """Asserts every number (or array) given is finite."""
    for v in values:
        assert np.all(np.isfinite(np.asarray(v, dtype=float))), v


# ---------------------------------------------------------------------------------------
# Cases: each a function of no arguments that returns on a sound finite result (checking it)
# or raises. Listed in CASES with the outcomes that count as sound: None for a finite result,
# or (exception class name, text the message must contain).

# --- Docking boxes and far ligands, non-finite options, the surface mesher's size bound

TRP_CAGE = str(DATA / "1l2y.pdb.gz")


def pdbqt_carbon(serial, x="0.000"):
    """A carbon atom line of a PDBQT text, its x field given as text (such as 1e300)."""
    return f"ATOM  {serial:5d}  C   LIG A   1    {x:>8}   0.000   0.000  1.00  0.00    +0.000 C"


RECEPTOR = pdbqt_carbon(1) + "\n"
LIGAND = pdbqt_carbon(1, "1.500") + "\n" + pdbqt_carbon(2, "3.000") + "\n"
# Legal in its eight columns; its squared distances overflow.
FAR_LIGAND = pdbqt_carbon(1, "1.500") + "\n" + pdbqt_carbon(2, "1e300") + "\n"
SHORT = dict(exhaustiveness=1, global_steps=5)
NO_GRID_ROOM = ("ValueError", "box size must be greater than 0 along every axis; along axis 0")
FAR = ("ValueError", "ligand atom serial 2 has x = 1e+300: coordinates must lie within")


def dock_grid_box_of_size_1e_300():
    cc.py_vina.dock(RECEPTOR, LIGAND, center=(10, 10, 10), size=(1e-300,) * 3, use_grid=True, **SHORT)


def dock_grid_box_centred_at_1e300():
    cc.py_vina.dock(RECEPTOR, LIGAND, center=(1e300, 0, 0), size=(10, 10, 10), use_grid=True, **SHORT)


def dock_autobox_of_a_ligand_atom_at_1e300():
    cc.py_vina.dock(RECEPTOR, FAR_LIGAND, **SHORT)


def local_only_of_a_ligand_atom_at_1e300():
    cc.py_vina.local_only(RECEPTOR, FAR_LIGAND)


def score_only_of_a_ligand_atom_at_1e300():
    # a fixed pose: the far atom meets nothing, and the score stays that of the near one
    near = cc.py_vina.score_only(RECEPTOR, pdbqt_carbon(1, "1.500") + "\n")
    got = [s.as_dict() for s in cc.py_vina.batch_score_only(RECEPTOR, [FAR_LIGAND])]
    finite(list(got[0].values()))
    assert got[0] == cc.py_vina.score_only(RECEPTOR, FAR_LIGAND).as_dict() == near.as_dict()


def batch_local_only_of_a_ligand_atom_at_1e300():
    cc.py_vina.batch_local_only(RECEPTOR, [LIGAND, FAR_LIGAND])


def ses_mesh_of_atoms_1e20_apart_is_refused_at_once():
    coords = np.array([[i * 1e20, 0.0, 0.0] for i in range(48)])
    start = time.perf_counter()
    try:
        cc.py_surface.ses_mesh_py(coords, radii=np.full(48, 1.7))
    except ValueError:
        if time.perf_counter() - start > 1.0:
            raise AssertionError(f"refused only after {time.perf_counter() - start:.1f} s")
        raise


def trp_cage():
    return cc.py_io.load(TRP_CAGE)


# (function, parameter, call with the value v): each must refuse a NaN under the parameter's
# name; gradient_tolerance must also refuse -1.
OPTIONS = [
    ("geometric_hbonds", "dist_cutoff", lambda v: cc.py_hbond.geometric_hbonds(trp_cage(), dist_cutoff=v)),
    ("backbone_hbonds", "energy_cutoff", lambda v: cc.py_hbond.backbone_hbonds(trp_cage(), energy_cutoff=v)),
    ("hbond_count_per_residue", "energy_cutoff",
     lambda v: cc.py_hbond.hbond_count_per_residue(trp_cage(), energy_cutoff=v)),
    ("batch_backbone_hbonds", "energy_cutoff",
     lambda v: cc.py_hbond.batch_backbone_hbonds([trp_cage()], energy_cutoff=v)),
    ("batch_hbond_count", "energy_cutoff", lambda v: cc.py_hbond.batch_hbond_count([trp_cage()], energy_cutoff=v)),
    ("ca_contact_map", "cutoff", lambda v: cc.py_analysis.ca_contact_map(trp_cage(), v)),
    ("batch_contact_maps", "cutoff", lambda v: cc.py_analysis.batch_contact_maps([trp_cage()], v)),
    ("load_and_contact_maps", "cutoff", lambda v: cc.py_analysis.load_and_contact_maps([TRP_CAGE], v)),
    ("load_and_analyze", "cutoff", lambda v: cc.py_analysis.load_and_analyze([TRP_CAGE], v)),
    ("minimize_structure", "gradient_tolerance",
     lambda v: cc.py_forcefield.minimize_structure(trp_cage(), max_steps=2, gradient_tolerance=v)),
    ("minimize_hydrogens", "gradient_tolerance",
     lambda v: cc.py_forcefield.minimize_hydrogens(trp_cage(), max_steps=2, gradient_tolerance=v)),
    ("batch_minimize_hydrogens", "gradient_tolerance",
     lambda v: cc.py_forcefield.batch_minimize_hydrogens([trp_cage()], max_steps=2, gradient_tolerance=v)),
    ("load_and_minimize_hydrogens", "gradient_tolerance",
     lambda v: cc.py_forcefield.load_and_minimize_hydrogens([TRP_CAGE], max_steps=2, gradient_tolerance=v)),
    ("batch_prepare", "gradient_tolerance",
     lambda v: cc.py_add_hydrogens.batch_prepare([trp_cage()], minimize_steps=2, gradient_tolerance=v)),
]


def option_case(function, value, call):
    """A case calling `call` with `value`, registered under a name the child can look up."""
    def case():
        call(value)
    case.__name__ = f"{function}_with_{'nan' if math.isnan(value) else 'negative'}_option"
    globals()[case.__name__] = case
    return case


CASES = [
    # Docking boxes and far ligands, non-finite options, the surface mesher's size bound
    (dock_grid_box_of_size_1e_300, NO_GRID_ROOM),
    (dock_grid_box_centred_at_1e300, NO_GRID_ROOM),
    (dock_autobox_of_a_ligand_atom_at_1e300, FAR),
    (local_only_of_a_ligand_atom_at_1e300, FAR),
    (score_only_of_a_ligand_atom_at_1e300, None),
    (batch_local_only_of_a_ligand_atom_at_1e300, FAR),
    (ses_mesh_of_atoms_1e20_apart_is_refused_at_once, ("ValueError", "is too fine for this molecule")),
    *[(option_case(f, math.nan, call), ("ValueError", f"{param} must be a finite number"))
      for f, param, call in OPTIONS],
    *[(option_case(f, -1.0, call), ("ValueError", f"{param} must be non-negative"))
      for f, param, call in OPTIONS if param == "gradient_tolerance"],
]


def run(name):
    """In the child: runs one case and prints its outcome as JSON."""
    try:
        globals()[name]()
    except BaseException as e:  # a PanicException derives from BaseException
        print(json.dumps({"error": type(e).__name__, "message": str(e)}))
        return
    print(json.dumps({"error": None}))


@pytest.mark.parametrize("case, sound", CASES)
def test_absurd_number_ends_clearly(case, sound):
    script = (f"import sys; sys.path.insert(0, {str(TESTS)!r}); "
              f"import test_hostile_numbers as t; t.run({case.__name__!r})")
    out = run_python(script, timeout=TIME_LIMIT, check=False)
    assert out.returncode == 0, out.stderr[-2000:]
    got = json.loads(out.stdout.strip().splitlines()[-1])
    allowed = sound if isinstance(sound, list) else [sound]
    for s in allowed:
        if s is None and got["error"] is None:
            return
        if s is not None and got["error"] == s[0] and s[1] in got["message"]:
            return
    pytest.fail(f"{case.__name__}: {got}")
