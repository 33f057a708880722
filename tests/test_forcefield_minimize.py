from pathlib import Path

import numpy as np
import pytest

import corvane_connector as cc
from pdb_text import write_pdb

ff = cc.py_forcefield
DATA = Path(__file__).resolve().parent / "data" / "ff"
KEYS = ["coords", "initial_energy", "final_energy", "steps", "converged", "accepted_steps",
        "status"]
SEVEN = ["bond_stretch", "angle_bend", "torsion", "improper_torsion", "vdw", "electrostatic",
         "solvation"]
STATUSES = {"converged_gradient", "converged_energy", "max_steps", "line_search_failed",
            "numerical_failure", "not_run"}
UNKNOWN = ("Unknown force field '{}'. Use 'amber96', 'amber96_obc' (aliases: 'amber96+obc', "
           "'amber96_obc2'), 'amber96_obc_cutoff', or 'charmm19_eef1'.")


@pytest.fixture(scope="module")
def trp_cage():
    return cc.py_io.load(str(DATA / "1l2y_model1.pdb.gz"))


@pytest.fixture(scope="module")
def no_hydrogens(tmp_path_factory):
    path = tmp_path_factory.mktemp("noh") / "gly.pdb"
    return cc.py_io.load(write_pdb(path, [
        ("N", "GLY", "A", 1, 0.0, 0.0, 0.0, "N"), ("CA", "GLY", "A", 1, 1.46, 0.0, 0.0, "C"),
        ("C", "GLY", "A", 1, 2.0, 1.42, 0.0, "C"), ("O", "GLY", "A", 1, 1.3, 2.4, 0.0, "O")]))


def input_coords(pdb):
    """Topology-order coordinates of a structure whose atoms are all in the topology."""
    return np.array(pdb.coords, dtype=float)


def test_minimize_hydrogens_moves_only_hydrogens(trp_cage):
    r = ff.minimize_hydrogens(trp_cage, max_steps=50)
    assert list(r) == KEYS + ["energy_components"]
    assert list(r["energy_components"]) == SEVEN
    assert r["status"] in STATUSES and r["steps"] <= 50
    assert r["coords"].shape == (304, 3) and r["coords"].flags["C_CONTIGUOUS"]
    assert r["final_energy"] < r["initial_energy"]
    assert r["initial_energy"] == ff.compute_energy(trp_cage)["total"]
    assert r["final_energy"] == pytest.approx(sum(r["energy_components"].values()), abs=1e-9)
    before = input_coords(trp_cage)
    types = ff.dump_topology(trp_cage)["atom_identities"]
    heavy = np.array([not name.startswith(("H", "1H", "2H", "3H")) for _, _, name in types])
    assert np.array_equal(r["coords"][heavy], before[heavy])
    assert not np.array_equal(r["coords"][~heavy], before[~heavy])
    # The structure itself keeps its coordinates.
    assert np.array_equal(input_coords(trp_cage), before)


@pytest.mark.parametrize("kwargs,status", [
    ({"max_steps": 0}, "not_run"),
    ({"max_steps": 1}, "max_steps"),
    ({"gradient_tolerance": 1e9}, "converged_gradient"),
])
def test_minimize_hydrogens_outcomes(trp_cage, kwargs, status):
    r = ff.minimize_hydrogens(trp_cage, **kwargs)
    assert r["status"] == status
    assert r["converged"] is (status == "converged_gradient")
    if status != "max_steps":
        assert np.array_equal(r["coords"], input_coords(trp_cage))
        assert r["accepted_steps"] == 0


def test_structure_without_hydrogens_is_not_run(no_hydrogens):
    r = ff.minimize_hydrogens(no_hydrogens)
    assert (r["status"], r["steps"], r["converged"]) == ("not_run", 0, False)
    assert np.array_equal(r["coords"], input_coords(no_hydrogens))


METHOD_NAMES = ("'lbfgs' (alias 'l-bfgs'), 'cg' (alias 'conjugate_gradient') or 'sd' "
                "(alias 'steepest_descent')")


@pytest.mark.parametrize("alias, name", [("steepest_descent", "sd"), ("conjugate_gradient", "cg"),
                                         ("l-bfgs", "lbfgs")])
def test_method_aliases(trp_cage, alias, name):
    a = ff.minimize_hydrogens(trp_cage, max_steps=5, method=alias)
    b = ff.minimize_hydrogens(trp_cage, max_steps=5, method=name)
    assert np.array_equal(a["coords"], b["coords"])
    sd = ff.minimize_hydrogens(trp_cage, max_steps=5, method="sd")
    assert np.array_equal(a["coords"], sd["coords"]) == (name == "sd")


@pytest.mark.parametrize("call", [
    lambda p, m: ff.minimize_hydrogens(p, method=m),
    lambda p, m: ff.minimize_structure(p, method=m),
    lambda p, m: ff.batch_minimize_hydrogens([p], method=m),
    lambda p, m: ff.load_and_minimize_hydrogens([], method=m),
])
@pytest.mark.parametrize("method", ["CG", "lbgfs", "", "steepest"])
def test_unknown_method_raises(trp_cage, call, method):
    with pytest.raises(ValueError) as e:
        call(trp_cage, method)
    assert str(e.value) == f"Unknown method '{method}'. Use {METHOD_NAMES}."


@pytest.mark.parametrize("name", ["amber96", "amber96_obc", "amber96+obc_cutoff", "charmm"])
@pytest.mark.parametrize("method", ["lbfgs", "cg", "sd"])
def test_minimize_structure(trp_cage, name, method):
    r = ff.minimize_structure(trp_cage, max_steps=8, method=method, ff=name)
    assert list(r) == KEYS + ["energy_components"]
    assert r["initial_energy"] == pytest.approx(ff.compute_energy(trp_cage, name)["total"],
                                                rel=1e-12)
    assert r["final_energy"] < r["initial_energy"]
    assert r["coords"].shape == (ff.compute_energy(trp_cage, name)["n_topo_atoms"], 3)


def test_minimize_structure_unknown_ff_and_bad_steps(trp_cage):
    with pytest.raises(ValueError) as e:
        ff.minimize_structure(trp_cage, ff="amber99")
    assert str(e.value) == UNKNOWN.format("amber99")
    with pytest.raises(OverflowError):
        ff.minimize_structure(trp_cage, max_steps=-1)
    with pytest.raises(OverflowError):
        ff.minimize_hydrogens(trp_cage, max_steps=-1)


def test_batch_matches_single_calls(trp_cage, no_hydrogens):
    items = [trp_cage, no_hydrogens, trp_cage]
    got = ff.batch_minimize_hydrogens(items, max_steps=10, n_threads=2)
    assert len(got) == 3
    for item, r in zip(items, got):
        single = ff.minimize_hydrogens(item, max_steps=10)
        assert list(r) == KEYS + ["energy_components"]
        assert r["energy_components"] == {k: single["energy_components"][k] for k in SEVEN[:6]}
        assert np.array_equal(r["coords"], single["coords"])
        assert r["status"] == single["status"]
    assert ff.batch_minimize_hydrogens([]) == []


def test_batch_chunks_and_bad_items(no_hydrogens):
    many = [no_hydrogens] * 1001
    got = ff.batch_minimize_hydrogens(many, max_steps=0)
    assert len(got) == 1001 and all(r["status"] == "not_run" for r in got)
    with pytest.raises(TypeError) as e:
        ff.batch_minimize_hydrogens(many[:700] + ["x"] + many[:5], max_steps=0)
    assert str(e.value) == "'str' object cannot be converted to 'PyPDB'"
    with pytest.raises(TypeError):
        ff.batch_minimize_hydrogens((no_hydrogens,))


def test_load_and_minimize_hydrogens(tmp_path):
    good = str(DATA / "1l2y_model1.pdb.gz")
    missing = str(tmp_path / "missing.pdb")
    res = ff.load_and_minimize_hydrogens([good, missing, good], max_steps=5, n_threads=2)
    assert (res.n_attempted, res.n_failed) == (3, 1)
    items = list(res)
    assert [i.ok for i in items] == [True, False, True]
    assert list(items[0].value) == KEYS
    single = ff.minimize_hydrogens(cc.py_io.load(good), max_steps=5)
    assert np.array_equal(items[0].value["coords"], single["coords"])
    assert items[1].error
    with pytest.raises(RuntimeError) as e:
        ff.load_and_minimize_hydrogens([good, missing], max_steps=0, strict=True)
    assert str(e.value).startswith("batch item 1 failed (strict mode): ")
    assert ff.load_and_minimize_hydrogens([]).n_attempted == 0
    with pytest.raises(TypeError):
        ff.load_and_minimize_hydrogens([good, 3])


def test_signatures():
    assert ff.minimize_hydrogens.__text_signature__ == \
        '(pdb, max_steps=500, gradient_tolerance=0.1, method="sd")'
    assert list(ff.__all__)[:7] == ["compute_energy", "batch_compute_energy", "dump_topology",
                                    "minimize_hydrogens", "minimize_structure",
                                    "batch_minimize_hydrogens", "load_and_minimize_hydrogens"]
