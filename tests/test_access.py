"""Shared access to PyPDB: refused while exclusive access is held, given back on every path.

No function that takes exclusive access exists yet, so an exclusive holder is simulated by
writing the object's access counter (0 free, n > 0 shared, -1 exclusive), which sits right
after the object header.
"""
import ctypes

import pytest

import corvane_connector as cc

io = cc.py_io
sasa = cc.py_sasa
af = cc.py_align_funcs
sv = cc.py_supervision


def counter(pdb):
    return ctypes.c_int64.from_address(id(pdb) + object.__basicsize__)


@pytest.fixture(scope="module")
def pair(data_dir):
    return io.load(str(data_dir / "1l2y.pdb.gz")), io.load(str(data_dir / "1k6p.pdb.gz"))


@pytest.fixture
def held(pair):
    """(p, q) with p's counter at the value given by the test, reset afterwards."""
    p, q = pair
    yield p, q
    counter(p).value = 0
    counter(q).value = 0


# Calls that take access to p (and sometimes q); the ones marked "fails" fail after taking it.
CALLS = {
    "getter": lambda p, q, tmp: p.coords,
    "len": lambda p, q, tmp: len(p),
    "repr": lambda p, q, tmp: repr(p),
    "save": lambda p, q, tmp: io.save(p, str(tmp / "x.pdb")),
    "save, path of wrong type": lambda p, q, tmp: io.save(p, 3),
    "save, refused extension": lambda p, q, tmp: io.save(p, str(tmp / "x.ent")),
    "save_pdb, no directory": lambda p, q, tmp: io.save_pdb(p, str(tmp / "no" / "x.pdb")),
    "total_sasa": lambda p, q, tmp: sasa.total_sasa(p, n_points=20),
    "total_sasa, bad radii": lambda p, q, tmp: sasa.total_sasa(p, radii="x"),
    "pair, second of wrong type": lambda p, q, tmp: af.tm_align_pair(p, 3),
    "pair, later keyword fails": lambda p, q, tmp: af.tm_align_pair(q, p, chain1=3),
    "one_to_many": lambda p, q, tmp: af.tm_align_one_to_many(q, [q, p]),
    "one_to_many, bad item": lambda p, q, tmp: af.tm_align_one_to_many(p, [q, "x"]),
    "one_to_many, bad n_threads": lambda p, q, tmp: af.tm_align_one_to_many(p, [p], n_threads="x"),
    "batch refs": lambda p, q, tmp: sasa.batch_atom_sasa([q, p, p], n_points=20),
    "batch refs, bad item": lambda p, q, tmp: sasa.batch_atom_sasa([q, p, 3], n_points=20),
    "batch copies": lambda p, q, tmp: sasa.batch_total_sasa([p, q, p], n_points=20),
    "many_to_many complexes": lambda p, q, tmp: af.mm_align_many_to_many([q], [q, p, 3]),
    "batch backbones": lambda p, q, tmp: cc.py_dssp.batch_dssp([q, p, "x"]),
    "batch refs, hbond": lambda p, q, tmp: cc.py_hbond.batch_hbond_count([q, p, p]),
    "supervision": lambda p, q, tmp: sv.extract_structure_supervision_chain(p),
    "supervision batch": lambda p, q, tmp: sv.batch_extract_structure_supervision((q, p),
                                                                                   ["B", None]),
    "supervision batch, item fails": lambda p, q, tmp: sv.batch_extract_structure_supervision(
        [q, p, q]),
    "compute_energy": lambda p, q, tmp: cc.py_forcefield.compute_energy(p),
    "compute_energy, bad ff": lambda p, q, tmp: cc.py_forcefield.compute_energy(p, "x"),
    "batch_compute_energy": lambda p, q, tmp: cc.py_forcefield.batch_compute_energy([q, p]),
    "batch_compute_energy, bad item": lambda p, q, tmp: cc.py_forcefield.batch_compute_energy(
        [q, p, 3]),
    "minimize_hydrogens": lambda p, q, tmp: cc.py_forcefield.minimize_hydrogens(p, max_steps=2),
    "minimize_structure, bad ff": lambda p, q, tmp: cc.py_forcefield.minimize_structure(p, ff="x"),
    "batch_minimize_hydrogens": lambda p, q, tmp: cc.py_forcefield.batch_minimize_hydrogens(
        [q, p], max_steps=0),
    "run_md": lambda p, q, tmp: cc.py_forcefield.run_md(p, n_steps=1),
    "run_md, bad dt": lambda p, q, tmp: cc.py_forcefield.run_md(p, dt=0.0),
}


@pytest.mark.parametrize("start", [0, 3])
@pytest.mark.parametrize("call", CALLS.values(), ids=CALLS.keys())
def test_access_given_back(held, tmp_path, call, start):
    p, q = held
    counter(p).value = start
    try:
        call(p, q, tmp_path)
    except (TypeError, ValueError, OSError):
        pass
    assert (counter(p).value, counter(q).value) == (start, 0)


@pytest.mark.parametrize("call", CALLS.values(), ids=CALLS.keys())
def test_shared_access_refused_while_exclusive(held, tmp_path, call):
    p, q = held
    counter(p).value = -1
    try:
        call(p, q, tmp_path)
    except RuntimeError as e:
        # Raised as it is: never wrapped as an argument error.
        assert str(e) == "Already mutably borrowed"
        assert e.__cause__ is None
    else:
        pytest.fail("shared access was given while exclusive access was held")
    assert (counter(p).value, counter(q).value) == (-1, 0)
    assert not (tmp_path / "x.pdb").exists()
