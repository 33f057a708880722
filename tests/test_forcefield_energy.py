import gzip
import io
import re
import subprocess
import sys
import warnings
from pathlib import Path

import pytest

from child_process import child_env

import corvane_connector as cc
import pdb_text
from peers import peer

ff = cc.py_forcefield
DATA = Path(__file__).resolve().parent / "data" / "ff"
ENERGIES = ["bond_stretch", "angle_bend", "torsion", "improper_torsion", "vdw", "electrostatic",
            "solvation", "total"]
COUNTS = ["n_unassigned_atoms", "n_topo_atoms", "n_bonds", "n_angles", "n_torsions",
          "n_impropers", "n_excluded_pairs", "n_14_pairs"]
UNKNOWN_ENERGY = ("Unknown force field '{}'. Use 'charmm19_eef1', 'amber96', 'amber96_obc' "
                  "(aliases: 'amber96+obc', 'amber96_obc2'), or 'amber96_obc_cutoff'.")
UNKNOWN = ("Unknown force field '{}'. Use 'amber96', 'amber96_obc' (aliases: 'amber96+obc', "
           "'amber96_obc2'), 'amber96_obc_cutoff', or 'charmm19_eef1'.")


def load(name):
    return cc.py_io.load(str(DATA / f"{name}.pdb.gz"))


@pytest.fixture(scope="module")
def trp_cage():
    return load("1l2y_model1")


@pytest.fixture(scope="module")
def lysozyme():
    return load("1aki_h")


def write_pdb(path, rows):
    return cc.py_io.load(pdb_text.write_pdb(path, rows))


def test_energy_dict_layout(trp_cage):
    e = ff.compute_energy(trp_cage)
    assert list(e) == ENERGIES + COUNTS
    assert all(type(e[k]) is float for k in ENERGIES)
    assert all(type(e[k]) is int for k in COUNTS)
    assert e["n_topo_atoms"] == 304 and e["n_unassigned_atoms"] == 0
    assert e["solvation"] == 0.0
    assert e["total"] == (((((((e["bond_stretch"] + e["angle_bend"]) + e["torsion"])
                              + e["improper_torsion"]) + e["vdw"]) + e["electrostatic"])
                           + e["solvation"]))


@pytest.mark.parametrize("alias,name", [("amber", "amber96"), ("amber96+obc", "amber96_obc"),
                                        ("amber96_obc2", "amber96_obc"),
                                        ("amber96+obc_cutoff", "amber96_obc_cutoff"),
                                        ("charmm", "charmm19_eef1"), ("charmm19", "charmm19_eef1")])
def test_force_field_aliases(trp_cage, alias, name):
    assert ff.compute_energy(trp_cage, alias) == ff.compute_energy(trp_cage, name)


def test_solvation_models_differ(trp_cage):
    plain, obc, cut, charmm = (ff.compute_energy(trp_cage, n) for n in
                               ("amber96", "amber96_obc", "amber96_obc_cutoff", "charmm19_eef1"))
    assert obc["solvation"] < 0 and cut["solvation"] < 0 and charmm["solvation"] < 0
    assert obc["solvation"] != cut["solvation"]
    assert obc["vdw"] == plain["vdw"] and obc["bond_stretch"] == plain["bond_stretch"]
    assert charmm["n_topo_atoms"] < plain["n_topo_atoms"]  # polar hydrogens only


@pytest.mark.parametrize("name,cutoff", [("amber96", None), ("amber96_obc", None),
                                         ("amber96_obc_cutoff", None), ("amber96", 8.0),
                                         ("charmm19_eef1", None), ("charmm19_eef1", 6.0),
                                         ("charmm19_eef1", 12.0)])
def test_all_pairs_and_list_paths_agree(lysozyme, name, cutoff):
    full = ff.compute_energy(lysozyme, name, nbl_threshold=10**9, nonbonded_cutoff=cutoff)
    listed = ff.compute_energy(lysozyme, name, nbl_threshold=0, nonbonded_cutoff=cutoff)
    for k in ENERGIES:
        assert listed[k] == pytest.approx(full[k], rel=1e-9, abs=1e-8), k
    assert [listed[k] for k in COUNTS] == [full[k] for k in COUNTS]


def test_default_threshold_uses_the_list_above_2000_atoms(lysozyme):
    # 1960 atoms: the default evaluates all pairs, bit for bit.
    assert ff.compute_energy(lysozyme) == ff.compute_energy(lysozyme, nbl_threshold=10**9)
    assert ff.compute_energy(lysozyme, nbl_threshold=None) == ff.compute_energy(lysozyme)


def test_cutoff_replaces_the_parameter_sets_own(lysozyme):
    default = ff.compute_energy(lysozyme, "charmm19_eef1")
    wide = ff.compute_energy(lysozyme, "charmm19_eef1", nonbonded_cutoff=30.0)
    assert wide["electrostatic"] != default["electrostatic"]
    # The EEF1 range stays 9 A whatever the nonbonded cutoff.
    assert wide["solvation"] == pytest.approx(default["solvation"], rel=1e-12)


@pytest.mark.parametrize("r,factor", [(6.9, 1.0), (8.0, 17**2 * 62 / 32**3), (9.1, 0.0)])
def test_charmm_switching_on_a_hand_built_pair(tmp_path, r, factor):
    pdb = write_pdb(tmp_path / "pair.pdb", [("CA", "ALA", "A", 1, 0.0, 0.0, 0.0, "C"),
                                            ("CA", "ALA", "B", 1, r, 0.0, 0.0, "C")])
    switched = ff.compute_energy(pdb, "charmm19")
    # A cutoff far away leaves the pair unswitched.
    bare = ff.compute_energy(pdb, "charmm19", nonbonded_cutoff=1000.0)
    assert bare["vdw"] < 0 and bare["electrostatic"] > 0
    assert switched["vdw"] == pytest.approx(factor * bare["vdw"], rel=1e-12, abs=1e-15)
    assert switched["electrostatic"] == pytest.approx(factor * bare["electrostatic"], rel=1e-12,
                                                      abs=1e-15)
    # Distance-dependent dielectric: 332 q^2 / r^2 with CHARMM19's CA charge 0.1.
    assert bare["electrostatic"] == pytest.approx(332.0 * 0.01 / r**2, rel=1e-3)
    assert switched["solvation"] == bare["solvation"] < 0


def test_structure_without_topology_atoms(tmp_path):
    water = write_pdb(tmp_path / "w.pdb", [("O", "HOH", "A", 1, 0.0, 0.0, 0.0, "O")])
    for name in ("amber96", "amber96_obc", "charmm19_eef1"):
        for threshold in (0, None):
            e = ff.compute_energy(water, name, nbl_threshold=threshold)
            assert all(e[k] == 0 for k in ENERGIES + COUNTS)


def test_obc_debug_line_sums_to_solvation(tmp_path):
    code = ("import corvane_connector as cc\n"
            f"p = cc.py_io.load({str(DATA / '1l2y_model1.pdb.gz')!r})\n"
            "print(repr(cc.py_forcefield.compute_energy(p, 'amber96_obc')['solvation']))\n"
            "cc.py_forcefield.compute_energy(p, 'amber96_obc', nbl_threshold=0)\n")
    env = child_env({"CORVANE_OBC_DEBUG": ""})
    out = subprocess.run([sys.executable, "-c", code], env=env, capture_output=True, text=True,
                         check=True)
    lines = out.stderr.splitlines()
    assert len(lines) == 1  # the list evaluation writes nothing
    m = re.fullmatch(r"\[obc\] n=304 self_sum=(\S+) pair_sum=(\S+) \(e²/Å\)  G_self=(\S+) "
                     r"G_pair=(\S+) kcal/mol  R_eff min/mean/max = (\S+)/(\S+)/(\S+) Å", lines[0])
    assert m, lines[0]
    g_self, g_pair = float(m[3]), float(m[4])
    assert g_self + g_pair == pytest.approx(float(out.stdout), abs=2e-3)
    assert float(m[5]) <= float(m[6]) <= float(m[7])
    # A value that is not valid text leaves the line off.
    env = child_env({"CORVANE_OBC_DEBUG": b"\xff\xfe"})
    out = subprocess.run([sys.executable, "-c", code], env=env, capture_output=True, text=True,
                         check=True)
    assert out.stderr == ""


def test_batch_matches_single_calls(trp_cage, lysozyme):
    structures = [trp_cage, lysozyme, trp_cage]
    for name in ("amber96", "amber96_obc", "charmm19_eef1"):
        got = ff.batch_compute_energy(structures, name, n_threads=2)
        assert got == [ff.compute_energy(s, name) for s in structures]
    assert ff.batch_compute_energy([trp_cage], nbl_threshold=0, nonbonded_cutoff=9.0) == \
        [ff.compute_energy(trp_cage, nbl_threshold=0, nonbonded_cutoff=9.0)]
    assert ff.batch_compute_energy([]) == []
    assert ff.batch_compute_energy(structures, n_threads=-3) == \
        ff.batch_compute_energy(structures, n_threads=1)


# A histidine keeps its name HIS whatever ring hydrogens pdbfixer gives it; OpenMM picks the
# HID, HIE or HIP template from those hydrogens, and so must we.
@pytest.fixture(scope="module")
def histidine_peptides(tmp_path_factory, data_dir):
    app = peer("openmm.app")
    pdbfixer = peer("pdbfixer")
    folder = tmp_path_factory.mktemp("his")
    lines = (data_dir / "1aki.pdb").read_text().splitlines()
    src = folder / "frag.pdb"
    src.write_text("\n".join(l for l in lines if l.startswith("ATOM") and 13 <= int(l[22:26]) <= 17)
                   + "\nEND\n")
    out = {}
    for form in ("HID", "HIE", "HIP"):
        fixer = pdbfixer.PDBFixer(filename=str(src))
        fixer.findMissingResidues()
        fixer.missingResidues = {}
        fixer.findMissingAtoms()
        fixer.addMissingAtoms()
        m = app.Modeller(fixer.topology, fixer.positions)
        m.addHydrogens(app.ForceField("amber96.xml"),
                       variants=[form if r.name == "HIS" else None for r in m.topology.residues()])
        text = io.StringIO()
        app.PDBFile.writeFile(m.topology, m.positions, text)
        out[form] = text.getvalue()
    return out


def load_text(path, text):
    path.write_text(text)
    return str(path)


def terms_against_openmm(ours, theirs):
    return [(ours["bond_stretch"], theirs["HarmonicBondForce"]),
            (ours["angle_bend"], theirs["HarmonicAngleForce"]),
            (ours["torsion"] + ours["improper_torsion"], theirs["PeriodicTorsionForce"]),
            (ours["vdw"], theirs["lj"]),
            (ours["electrostatic"], theirs["coulomb"] * COULOMB_RATIO),
            (ours["solvation"], theirs["GBSAOBCForce"] * COULOMB_RATIO)]


@pytest.mark.parametrize("form,ring,charge", [("HID", {"HD1"}, 2), ("HIE", {"HE2"}, 2),
                                              ("HIP", {"HD1", "HE2"}, 3)])
def test_histidine_named_his_takes_its_form(tmp_path, histidine_peptides, form, ring, charge):
    text = histidine_peptides[form]
    his = [l for l in text.splitlines() if l[17:20] == "HIS"]
    assert {l[12:16].strip() for l in his} & {"HD1", "HE2"} == ring
    pdb = cc.py_io.load(load_text(tmp_path / "his.pdb", text))
    renamed = cc.py_io.load(load_text(tmp_path / "renamed.pdb",
                                                text.replace(" HIS ", f" {form} ")))
    with warnings.catch_warnings():
        warnings.simplefilter("error")  # complete residues: nothing to warn about
        ours = ff.compute_energy(pdb, "amber96_obc", nonbonded_cutoff=1e4, nbl_threshold=10**9)
    for mine, reference in terms_against_openmm(ours, openmm_terms(text)):
        assert mine == pytest.approx(reference, rel=1e-3)
    assert ours == ff.compute_energy(renamed, "amber96_obc", nonbonded_cutoff=1e4,
                                     nbl_threshold=10**9)
    assert sum(ff.dump_topology(pdb)["atom_charges"]) == pytest.approx(charge, abs=1e-9)
    minimized = ff.minimize_structure(pdb, max_steps=5)
    assert minimized["initial_energy"] == pytest.approx(
        ff.minimize_structure(renamed, max_steps=5)["initial_energy"], rel=1e-12)


def missing_warnings(call):
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        result = call()
    return result, [str(w.message) for w in caught if w.category is UserWarning]


@pytest.mark.parametrize("source,name,expected", [
    ("1aki", "amber96", "960 template atoms are missing in 129 residues (LYS A1, VAL A2, PHE A3, "
                        "GLY A4, ARG A5, ...)"),
    ("1aki", "charmm19_eef1", "263 template atoms are missing in 127 residues (LYS A1,"),
    ("1aki_h", "amber96", None),
    ("1aki_h", "charmm19_eef1", None),
    ("1l2y_model1", "amber96_obc", None),
])
def test_missing_template_atoms_warn_once(data_dir, source, name, expected):
    pdb = cc.py_io.load(str(data_dir / "1aki.pdb") if source == "1aki" else
                        str(DATA / f"{source}.pdb.gz"))
    energy, messages = missing_warnings(lambda: ff.compute_energy(pdb, name))
    assert list(energy) == ENERGIES + COUNTS
    if expected is None:
        assert messages == []
        return
    assert len(messages) == 1 and expected in messages[0], messages
    batch, batch_messages = missing_warnings(lambda: ff.batch_compute_energy([pdb, pdb], name))
    assert batch == [energy, energy]
    assert len(batch_messages) == 1 and "(structure 0: LYS A1, VAL A2," in batch_messages[0]
    calls = [lambda: ff.minimize_structure(pdb, max_steps=1, ff=name)]
    if name == "amber96":  # the hydrogen minimisers and dynamics run AMBER96 only
        path = str(data_dir / "1aki.pdb")
        calls += [lambda: ff.minimize_hydrogens(pdb, max_steps=1),
                  lambda: ff.batch_minimize_hydrogens([pdb, pdb], max_steps=1),
                  lambda: ff.load_and_minimize_hydrogens(["missing.pdb", path], max_steps=1),
                  lambda: ff.run_md(pdb, n_steps=1)]
    for call in calls:
        _, got = missing_warnings(call)
        assert len(got) == 1 and "template atoms are missing" in got[0], got


def test_histidine_without_ring_hydrogens_is_doubly_protonated(tmp_path, histidine_peptides):
    text = "\n".join(l for l in histidine_peptides["HIP"].splitlines()
                     if not (l[17:20] == "HIS" and l[12:16].strip() in ("HD1", "HE2")))
    pdb = cc.py_io.load(load_text(tmp_path / "bare.pdb", text))
    _, messages = missing_warnings(lambda: ff.compute_energy(pdb))
    assert len(messages) == 1 and messages[0].startswith("2 template atoms are missing in 1 "
                                                         "residues (HIS A3)")
    assert sum(ff.dump_topology(pdb)["atom_charges"]) == pytest.approx(3 - 0.3866 - 0.3911,
                                                                       abs=1e-9)


@pytest.mark.parametrize("call,exc,text", [
    (lambda p: ff.compute_energy(p, "AMBER96"), ValueError, UNKNOWN_ENERGY.format("AMBER96")),
    (lambda p: ff.batch_compute_energy([p], "charmm22"), ValueError, UNKNOWN.format("charmm22")),
    (lambda p: ff.batch_compute_energy([p, 3], "x"), ValueError, UNKNOWN.format("x")),
    (lambda p: ff.compute_energy(p, nbl_threshold=-1), OverflowError, None),
    (lambda p: ff.batch_compute_energy([p], nbl_threshold=-1), OverflowError, None),
    (lambda p: ff.compute_energy(p, nonbonded_cutoff=-1.0), ValueError,
     "nonbonded_cutoff must be a non-negative number"),
    (lambda p: ff.compute_energy(p, nonbonded_cutoff=float("nan")), ValueError,
     "nonbonded_cutoff must be a non-negative number"),
    (lambda p: ff.batch_compute_energy((p,)), TypeError,
     "argument 'structures': 'tuple' object cannot be converted to 'PyList'"),
    (lambda p: ff.batch_compute_energy([p, "x"]), TypeError,
     "'str' object cannot be converted to 'PyPDB'"),
    (lambda p: ff.compute_energy("x"), TypeError,
     "argument 'pdb': 'str' object cannot be converted to 'PyPDB'"),
    (lambda p: ff.compute_energy(p, ff=None), TypeError, None),
])
def test_bad_arguments(trp_cage, call, exc, text):
    with pytest.raises(exc) as e:
        call(trp_cage)
    if text is not None:
        assert str(e.value) == text


def test_gpu_queries():
    assert ff.gpu_available() is False
    info = ff.gpu_info()
    assert info == {"cuda_compiled": False}
    assert ff.gpu_info() is not info


def test_module_order():
    names = [n for n in ff.__all__]
    assert names[:2] == ["compute_energy", "batch_compute_energy"]
    assert names[-2:] == ["gpu_available", "gpu_info"]
    assert ff.compute_energy.__text_signature__ == \
        '(pdb, ff="amber96", nbl_threshold=None, nonbonded_cutoff=None)'


# ---------------------------------------------------------------------------------------
# Against OpenMM (black box) with the same force field and no cutoff.

KJ = 4.184
# Both engines' Coulomb constants in kcal*A/(mol*e^2).
COULOMB_RATIO = 332.0 / (138.935456 * 10 / KJ)


def openmm_terms(pdb_text):
    mm = peer("openmm")
    app = peer("openmm.app")
    unit = peer("openmm.unit")
    pdb = app.PDBFile(io.StringIO(pdb_text))
    forcefield = app.ForceField("amber96.xml", "amber96_obc.xml")
    system = forcefield.createSystem(pdb.topology, nonbondedMethod=app.NoCutoff,
                                     constraints=None, rigidWater=False)
    groups = {}
    for k, force in enumerate(system.getForces()):
        force.setForceGroup(k)
        groups[type(force).__name__] = k
        if isinstance(force, mm.GBSAOBCForce):
            force.setSurfaceAreaEnergy(0)
        if isinstance(force, mm.NonbondedForce):
            nonbonded = force
    ctx = mm.Context(system, mm.VerletIntegrator(0.001), mm.Platform.getPlatformByName("Reference"))
    ctx.setPositions(pdb.positions)

    def energy(group):
        state = ctx.getState(getEnergy=True, groups={group})
        return state.getPotentialEnergy().value_in_unit(unit.kilojoule_per_mole) / KJ

    out = {name: energy(g) for name, g in groups.items()}
    # Charges off: what remains of the nonbonded force is Lennard-Jones.
    for i in range(nonbonded.getNumParticles()):
        _, sigma, eps = nonbonded.getParticleParameters(i)
        nonbonded.setParticleParameters(i, 0, sigma, eps)
    for i in range(nonbonded.getNumExceptions()):
        a, b, _, sigma, eps = nonbonded.getExceptionParameters(i)
        nonbonded.setExceptionParameters(i, a, b, 0, sigma, eps)
    nonbonded.updateParametersInContext(ctx)
    out["lj"] = energy(groups["NonbondedForce"])
    out["coulomb"] = out["NonbondedForce"] - out["lj"]
    return out


# 1l2y as deposited; 1aki and 1k6p protonated by pdbfixer (tests/data/ff/make_reference.py).
@pytest.mark.parametrize("name", ["1l2y_model1", "1aki_h", "1k6p_h"])
def test_terms_agree_with_openmm(name):
    with gzip.open(DATA / f"{name}.pdb.gz", "rt") as f:
        theirs = openmm_terms(f.read())
    ours = ff.compute_energy(load(name), "amber96_obc", nonbonded_cutoff=1e4, nbl_threshold=10**9)
    pairs = [(ours["bond_stretch"], theirs["HarmonicBondForce"]),
             (ours["angle_bend"], theirs["HarmonicAngleForce"]),
             (ours["torsion"] + ours["improper_torsion"], theirs["PeriodicTorsionForce"]),
             (ours["vdw"], theirs["lj"]),
             (ours["electrostatic"], theirs["coulomb"] * COULOMB_RATIO),
             (ours["solvation"], theirs["GBSAOBCForce"] * COULOMB_RATIO)]
    for mine, reference in pairs:
        assert mine == pytest.approx(reference, rel=1e-3)
