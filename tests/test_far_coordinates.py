"""Coordinates far beyond any real structure (legal in mmCIF and Arrow input) must reach no
undefined float-to-integer conversion: cell grids, neighbour lists and grids size and index
themselves in floating point first. Run under scripts/sanitize.sh, any such cast aborts."""

import math

import pytest

import corvane_connector as cc
from peers import peer

pa = peer("pyarrow")


def moved(pdb, atom, value):
    """The structure with one coordinate of one atom replaced, round-tripped through Arrow."""
    table = pa.ipc.open_file(cc.py_arrow.to_arrow_ipc(pdb)).read_all()
    x = table.column("x").to_numpy().copy()
    x[atom] = value
    table = table.set_column(table.schema.get_field_index("x"), "x", pa.array(x))
    sink = pa.BufferOutputStream()
    with pa.ipc.new_file(sink, table.schema) as w:
        w.write_table(table)
    (_, out), = cc.py_arrow.from_arrow_ipc(sink.getvalue().to_pybytes())
    return out


CALLS = {
    "total_sasa": lambda p: cc.py_sasa.total_sasa(p),
    "batch_total_sasa": lambda p: cc.py_sasa.batch_total_sasa([p]),
    "backbone_hbonds": lambda p: cc.py_hbond.backbone_hbonds(p),
    "geometric_hbonds": lambda p: cc.py_hbond.geometric_hbonds(p),
    "dssp": lambda p: cc.py_dssp.dssp(p),
    "contact_map": lambda p: cc.py_analysis.ca_contact_map(p, 8.0),
    "energy_with_neighbour_list": lambda p: cc.py_forcefield.compute_energy(p, nbl_threshold=0),
    "minimize_hydrogens": lambda p: cc.py_forcefield.minimize_hydrogens(p, max_steps=3),
    "batch_prepare": lambda p: cc.py_add_hydrogens.batch_prepare([p]),
    "place_all_hydrogens": lambda p: cc.py_add_hydrogens.place_all_hydrogens(p),
    "supervision": lambda p: cc.py_supervision.extract_structure_supervision_chain(p, "A"),
}


@pytest.fixture(scope="module")
def lysozyme(data_dir):
    return cc.py_io.load(str(data_dir / "1aki.pdb"))


@pytest.mark.parametrize("value", [1e25, -1e300, 1.7e308])
@pytest.mark.parametrize("name", list(CALLS))
def test_far_coordinate_is_no_undefined_cast(lysozyme, name, value):
    pdb = moved(lysozyme, 5, value)
    try:
        CALLS[name](pdb)
    except (ValueError, RuntimeError):
        pass  # a refusal is a sound result; a crash or a sanitizer report is not


@pytest.mark.parametrize("method", ["sd", "cg", "lbfgs"])
def test_minimisers_report_failure_not_nan_coordinates(lysozyme, method):
    pdb = moved(lysozyme, 5, -1e300)
    r = cc.py_forcefield.minimize_structure(pdb, max_steps=5, method=method)
    assert r["status"] == "numerical_failure" and not r["converged"]
    coords = r["coords"]
    assert coords[5][0] == -1e300 and all(map(math.isfinite, [c for row in coords for c in row]))
