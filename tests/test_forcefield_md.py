import gzip
import math
from pathlib import Path

import numpy as np
import pytest

import corvane_connector as cc
from pdb_text import write_pdb

ff = cc.py_forcefield
DATA = Path(__file__).resolve().parent / "data" / "ff"
KEYS = ["coords", "velocities", "trajectory", "energy", "n_steps", "dt", "temperature_target",
        "thermostat_tau"]
FRAME = ["step", "time_ps", "kinetic_energy", "potential_energy", "total_energy", "temperature"]


@pytest.fixture(scope="module")
def peptide(tmp_path_factory):
    """The first three residues of Trp-cage, hydrogens included (56 atoms)."""
    lines = [l for l in gzip.open(DATA / "1l2y_model1.pdb.gz", "rt")
             if l.startswith("ATOM") and int(l[22:26]) <= 3]
    path = tmp_path_factory.mktemp("md") / "pep.pdb"
    path.write_text("".join(lines) + "END\n")
    return cc.py_io.load(str(path))


def test_result_layout(peptide):
    r = ff.run_md(peptide, n_steps=25, snapshot_freq=10)
    assert list(r) == KEYS
    assert [f["step"] for f in r["trajectory"]] == [0, 10, 20, 25]
    assert all(list(f) == FRAME for f in r["trajectory"])
    assert r["trajectory"][2]["time_ps"] == pytest.approx(0.02)
    assert list(r["energy"]) == ["bond_stretch", "angle_bend", "torsion", "improper_torsion",
                                 "vdw", "electrostatic", "solvation"]
    assert r["coords"].shape == r["velocities"].shape == (56, 3)
    assert (r["n_steps"], r["dt"], r["temperature_target"], r["thermostat_tau"]) == \
        (25, 0.001, 300.0, 0.2)
    last = r["trajectory"][-1]
    assert last["potential_energy"] == pytest.approx(sum(r["energy"].values()), abs=1e-9)
    assert last["total_energy"] == last["potential_energy"] + last["kinetic_energy"]


def test_no_steps_and_every_step(peptide):
    r = ff.run_md(peptide, n_steps=0)
    assert len(r["trajectory"]) == 1
    assert np.array_equal(r["coords"], np.array(peptide.coords))
    start = ff.compute_energy(peptide)
    assert r["trajectory"][0]["potential_energy"] == pytest.approx(start["total"], rel=1e-12)
    assert [f["step"] for f in ff.run_md(peptide, n_steps=3, snapshot_freq=0)["trajectory"]] == \
        [0, 1, 2, 3]
    # The last step is recorded once when it is also a multiple.
    assert [f["step"] for f in ff.run_md(peptide, n_steps=20, snapshot_freq=10)["trajectory"]] == \
        [0, 10, 20]


def test_fixed_seed_and_zero_temperature(peptide):
    a = ff.run_md(peptide, n_steps=10)
    b = ff.run_md(peptide, n_steps=10)
    assert np.array_equal(a["coords"], b["coords"]) and a["trajectory"] == b["trajectory"]
    cold = ff.run_md(peptide, n_steps=0, temperature=0.0)
    assert not cold["velocities"].any() and cold["trajectory"][0]["temperature"] == 0.0
    # Centre-of-mass motion is removed.
    mass = {"H": 1.008, "C": 12.011, "N": 14.007, "O": 15.999}
    m = np.array([mass[n.lstrip("123")[0]]
                  for _, _, n in ff.dump_topology(peptide)["atom_identities"]])
    assert np.abs(m @ a["velocities"]).max() < 1e-9 * m.sum()


def test_constant_energy_without_thermostat(peptide):
    r = ff.run_md(peptide, n_steps=2000, dt=0.0005, thermostat_tau=0.0, snapshot_freq=50)
    totals = [f["total_energy"] for f in r["trajectory"]]
    kinetic = np.mean([f["kinetic_energy"] for f in r["trajectory"]])
    assert (max(totals) - min(totals)) / kinetic < 0.005


def test_shake_keeps_hydrogen_bonds_rigid(peptide):
    r = ff.run_md(peptide, n_steps=200, shake=True)
    top = ff.dump_topology(peptide)
    names = [n for _, _, n in top["atom_identities"]]
    is_h = [n.lstrip("123").startswith("H") for n in names]
    lengths = [np.linalg.norm(r["coords"][i] - r["coords"][j])
               for i, j in top["bonds"] if is_h[i] != is_h[j]]
    assert len(lengths) > 20
    # Every X-H bond sits at one of AMBER96's few X-H lengths.
    assert all(any(abs(d - r0) < 1e-5 for r0 in (0.96, 1.01, 1.08, 1.09)) for d in lengths)


def test_single_atom(tmp_path):
    one = cc.py_io.load(write_pdb(tmp_path / "one.pdb", [("CA", "ALA", "A", 1, 0, 0, 0, "C")]))
    r = ff.run_md(one, n_steps=5)
    assert not r["velocities"].any()
    assert all(f["temperature"] == 0.0 for f in r["trajectory"])


def test_diverging_dynamics_raise_naming_the_step(peptide):
    # 5 fs without constraints is too long for the hydrogen bonds: the run blows up, and stops
    # at the first step that moves an atom 10 A, long before the numbers turn NaN.
    with pytest.raises(RuntimeError, match=r"^run_md: dynamics diverged at step (\d+): atom \S+ "
                       r"\(serial \d+\) of [A-Z]+ A\d+ moved \S+ A in one step of dt = 0.005 ps \(dt is "
                       r"in ps") as e:
        ff.run_md(peptide, n_steps=1000, dt=0.005, thermostat_tau=0.0)
    step = int(e.value.args[0].split("step ")[1].split(":")[0])
    # Every frame before that step was finite.
    r = ff.run_md(peptide, n_steps=step - 1, dt=0.005, thermostat_tau=0.0, snapshot_freq=1)
    assert np.isfinite(r["coords"]).all()
    assert all(math.isfinite(f["total_energy"]) for f in r["trajectory"])


@pytest.mark.parametrize("kwargs,exc,text", [
    ({"dt": 0.0}, ValueError, "dt must be a finite number > 0"),
    ({"dt": -0.001}, ValueError, "dt must be a finite number > 0"),
    ({"dt": math.nan}, ValueError, "dt must be a finite number > 0"),
    ({"temperature": -1.0}, ValueError, "temperature must be a finite number >= 0"),
    ({"temperature": math.inf}, ValueError, "temperature must be a finite number >= 0"),
    ({"thermostat_tau": math.nan}, ValueError, "thermostat_tau must be a finite number"),
    ({"n_steps": -1}, OverflowError, None),
    ({"snapshot_freq": -1}, OverflowError, None),
    ({"shake": 1}, TypeError, None),
])
def test_bad_arguments(peptide, kwargs, exc, text):
    with pytest.raises(exc) as e:
        ff.run_md(peptide, **{"n_steps": 2, **kwargs})
    if text:
        assert str(e.value) == text
