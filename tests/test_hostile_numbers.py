"""Absurd but legal numbers (far coordinates, NaN options, degenerate boxes) end in a clear
`ValueError` or a finite result: never an endless loop, a panic or NaN reported as a result.

Every case runs in a fresh interpreter with a time limit, so a call that would spin forever
fails its case instead of hanging the suite."""

import json
import math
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

# --- Structural aligners: far coordinates and the superposition search ---------------
# A 12-residue chain cut from 1l2y, its coordinates rewritten through Arrow (mmCIF and Arrow
# take any finite number).


def chain12(move=lambda xyz, table: xyz):
    """The first 12 residues of 1l2y (first model), the atom positions replaced by
    move(xyz, table), table holding the atoms' other columns."""
    import pyarrow as pa

    pdb = cc.py_io.load(str(DATA / "1l2y.pdb.gz"))
    table = pa.ipc.open_file(cc.py_arrow.to_arrow_ipc(pdb)).read_all()
    model, residue = (table.column(c).to_numpy() for c in ("model", "residue_serial"))
    table = table.filter(pa.array((model == 0) & (residue <= 12)))
    xyz = move(np.stack([table.column(c).to_numpy() for c in "xyz"], axis=1), table)
    for i, c in enumerate("xyz"):
        table = table.set_column(table.schema.get_field_index(c), c, pa.array(xyz[:, i]))
    sink = pa.BufferOutputStream()
    with pa.ipc.new_file(sink, table.schema) as w:
        w.write_table(table)
    (_, out), = cc.py_arrow.from_arrow_ipc(sink.getvalue().to_pybytes())
    return out


def far_chain():
    """The chain scaled out to about 1e17 Angstrom."""
    return chain12(lambda xyz, _: xyz * 1e16)


def scattered_chain():
    """Positions strewn over +-1e8 Angstrom, the edge of the aligners' range: squared distances
    pass 2^53, where a threshold widened by 0.5 stops changing."""
    return chain12(lambda xyz, _: np.random.default_rng(0).uniform(-1e8, 1e8, xyz.shape))


def one_far_atom():
    """The chain with the x of residue 2's CA at 1e300, whose square overflows."""
    def move(xyz, table):
        ca2 = (table.column("residue_serial").to_numpy() == 2) & \
            (table.column("atom_name").to_numpy(zero_copy_only=False) == "CA")
        xyz[ca2, 0] = 1e300
        return xyz
    return chain12(move)


def finite_result(r):
    """Asserts every number an alignment result holds is finite (chain pairs included)."""
    for name in dir(r):
        if name.startswith("_"):
            continue
        v = getattr(r, name)
        if isinstance(v, str):
            continue
        if name == "chain_pairs":
            for pair in v:
                finite_result(pair)
        else:
            finite(v)


PAIR_ALIGNERS = ["tm_align_pair", "soi_align_pair", "flex_align_pair", "mm_align_pair"]


def aligner_case(name, aligner, first, second=None):
    """A case aligning first() onto second() (onto itself without second) with one pairwise
    aligner; a finite result passes."""
    def case():
        a = first()
        b = second() if second else a
        finite_result(getattr(cc.py_align_funcs, aligner)(a, b))
    case.__name__ = name
    globals()[name] = case
    return case


def far_chain_tm_align_one_to_many():
    r = cc.py_align_funcs.tm_align_one_to_many(chain12(), [far_chain(), chain12()])
    assert "Coordinate out of range" in r[0].error
    finite_result(r[1].value)


def far_chain_tm_align_many_to_many():
    far, near = far_chain(), chain12()
    r = cc.py_align_funcs.tm_align_many_to_many([far, near], [near, far])
    assert r[0].error.startswith("query 0: Coordinate out of range")
    finite_result(r[2].value[2])
    assert r[3].error.startswith("target 1: Coordinate out of range")


def scattered_chain_batches():
    near, scattered = chain12(), scattered_chain()
    for item in cc.py_align_funcs.tm_align_many_to_many([near, scattered], [scattered, near]):
        finite_result(item.value[2])
    for item in cc.py_align_funcs.soi_align_one_to_many(scattered, [near, scattered]):
        finite_result(item.value)


def far_points_rmsd():
    x = np.random.default_rng(1).normal(size=(12, 3))
    x[1, 0] = 1e300
    return cc.py_geometry.rmsd(x, x)


def far_points_kabsch_superpose():
    x = np.random.default_rng(1).normal(size=(12, 3)) * 1e17
    return cc.py_geometry.kabsch_superpose(x, x[::-1].copy())


def far_points_tm_score():
    x = np.random.default_rng(1).normal(size=(12, 3)) * 1e50
    return cc.py_geometry.tm_score(x, x[::-1].copy(), np.arange(12, dtype=np.int32))


def nan_point_rmsd_no_super():
    x = np.zeros((4, 3))
    y = x.copy()
    y[2, 1] = math.nan
    return cc.py_geometry.rmsd_no_super(x, y)


OUT_OF_RANGE = ("ValueError", "Coordinate out of range")
ALIGN_CASES = [
    *[(aligner_case(f"far_chain_{a}", a, far_chain, chain12), OUT_OF_RANGE) for a in PAIR_ALIGNERS],
    (far_chain_tm_align_one_to_many, None),
    (far_chain_tm_align_many_to_many, None),
    *[(aligner_case(f"scattered_chain_{a}", a, scattered_chain, chain12), None)
      for a in PAIR_ALIGNERS],
    (scattered_chain_batches, None),
    *[(aligner_case(f"one_far_atom_self_{a}", a, one_far_atom), OUT_OF_RANGE)
      for a in PAIR_ALIGNERS],
    (far_points_rmsd, OUT_OF_RANGE),
    (far_points_kabsch_superpose, OUT_OF_RANGE),
    (far_points_tm_score, OUT_OF_RANGE),
    (nan_point_rmsd_no_super, OUT_OF_RANGE),
]

CASES = [
    *ALIGN_CASES,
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
