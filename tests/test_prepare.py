import ctypes
import gzip
import warnings
from collections import Counter, defaultdict

import numpy as np
import pytest

import corvane_connector as cc
from pdb_text import write_pdb
from peers import peer

ah = cc.py_add_hydrogens
io = cc.py_io
ffm = cc.py_forcefield

KEYS = {
    "atoms_reconstructed": int, "hydrogens_added": int, "hydrogens_skipped": int,
    "initial_energy": float, "final_energy": float, "minimizer_steps": int,
    "converged": bool, "minimized": bool, "heavy_relaxed": bool, "minimizer_status": str,
    "n_unassigned_atoms": int, "n_unassigned_nonwater": int, "skipped_no_protein": bool,
    "incomplete_ff": bool, "untyped_cofactors": bool, "n_heavy_clashes": int,
    "n_heavy_atoms": int, "max_heavy_overlap": float, "clash_residue_indices": list,
    "clash_count_inferred": bool, "n_models": int, "has_altlocs": bool,
    "has_insertion_codes": bool, "n_missing_heavy_atoms": int,
    "has_nonstandard_residues": bool, "has_metals": bool, "n_chain_gaps": int,
    "n_chirality_outliers": int, "chirality_residue_indices": list, "components": dict,
}
COMPONENTS = ["bond_stretch", "angle_bend", "torsion", "improper_torsion", "vdw",
              "electrostatic", "solvation"]
# Heavy atoms of each standard residue (no terminal oxygen).
HEAVY = {"ALA": 5, "ARG": 11, "ASN": 8, "ASP": 8, "CYS": 6, "GLN": 9, "GLU": 9, "GLY": 4,
         "HIS": 10, "ILE": 8, "LEU": 8, "LYS": 9, "MET": 8, "PHE": 11, "PRO": 7, "SER": 6,
         "THR": 7, "TRP": 14, "TYR": 12, "VAL": 7}
# Only the structure checks: no rebuilding, hydrogens or minimisation.
CHECKS_ONLY = dict(reconstruct=False, hydrogens="none", minimize=False)


def first_model_lines(path):
    out = []
    with gzip.open(path, "rt") as f:
        for line in f:
            if line.startswith("ENDMDL"):
                break
            if line.startswith(("ATOM", "HETATM")):
                out.append(line)
    return out


def as_tuples(lines):
    return [(l[12:16].strip(), l[17:20], l[21], int(l[22:26]), float(l[30:38]),
             float(l[38:46]), float(l[46:54]), l[76:78].strip()) for l in lines]


@pytest.fixture(scope="module")
def trp(data_dir):
    """Trp-cage, first model, with its hydrogens."""
    return as_tuples(first_model_lines(data_dir / "1l2y.pdb.gz"))


@pytest.fixture
def load(tmp_path):
    counter = iter(range(10**6))

    def make(atoms):
        return io.load(write_pdb(tmp_path / f"s{next(counter)}.pdb", atoms))
    return make


def coords(pdb):
    return np.array([a.pos for a in pdb.atoms])


def prepare_one(pdb, **kw):
    return ah.batch_prepare([pdb], **kw)[0]


# ---------------------------------------------------------------------------------------
# Report

@pytest.mark.parametrize("kw", [{}, {"minimize": False}, {"ff": "amber96"}])
def test_report_keys_and_types(load, trp, kw):
    r = prepare_one(load(trp), **kw)
    assert list(r) == list(KEYS)
    for key, t in KEYS.items():
        assert type(r[key]) is t, key
    assert all(type(i) is int for i in r["clash_residue_indices"] + r["chirality_residue_indices"])
    assert list(r["components"]) == COMPONENTS
    assert all(type(v) is float for v in r["components"].values())
    if kw.get("minimize", True):
        assert r["minimized"] and r["minimizer_status"] == "converged_gradient"
        assert r["final_energy"] < r["initial_energy"]
        assert sum(r["components"].values()) == pytest.approx(r["final_energy"])
    else:
        assert (r["minimizer_status"], r["minimized"], r["final_energy"]) == ("", False, 0.0)
        assert set(r["components"].values()) == {0.0}


@pytest.mark.parametrize("ff, constrain_heavy, relaxed", [
    ("charmm19_eef1", True, False), ("charmm", None, True), ("amber96", None, False),
    ("amber", False, True)])
def test_prepared_coordinates_give_reported_energy(data_dir, ff, constrain_heavy, relaxed):
    # 1aki carries four disulfides, whose residues the topology types under another name
    pdbs = [io.load(str(data_dir / "1l2y.pdb.gz")), io.load(str(data_dir / "1aki.pdb"))]
    reports = ah.batch_prepare(pdbs, ff=ff, constrain_heavy=constrain_heavy, minimize_steps=15)
    name = "amber96" if ff.startswith("amber") else "charmm19_eef1"
    for pdb, r in zip(pdbs, reports):
        assert r["minimized"] and r["heavy_relaxed"] == relaxed
        assert ffm.compute_energy(pdb, ff=name)["total"] == \
            pytest.approx(r["final_energy"], rel=1e-9, abs=1e-6)


def heavy_positions(pdb):
    return {(r.chain_id, r.serial_number, a.name): a.pos
            for r in pdb.residues for a in r.atoms if a.element != "H"}


@pytest.mark.parametrize("constrain_heavy, moved", [(True, False), (False, True)])
def test_heavy_atoms_frozen_or_free(load, trp, constrain_heavy, moved):
    heavy_input = [a for a in trp if a[-1] != "H"]
    pdb = load(heavy_input)
    before = heavy_positions(pdb)
    r = prepare_one(pdb, constrain_heavy=constrain_heavy)
    assert r["heavy_relaxed"] == moved
    after = heavy_positions(pdb)
    assert set(before) <= set(after)
    assert any(before[k] != after[k] for k in before) == moved


# ---------------------------------------------------------------------------------------
# Checks on crafted structures

def two_carbons(d):
    return [("CA", "GLY", "A", 1, 0.0, 0.0, 0.0, "C"), ("CA", "GLY", "B", 1, d, 0.0, 0.0, "C")]


@pytest.mark.parametrize("d, n, overlap", [(2.9, 1, 0.5), (3.0, 0, 0.0)])
def test_heavy_clash_threshold(load, d, n, overlap):
    r = prepare_one(load(two_carbons(d)), **CHECKS_ONLY)
    assert (r["n_heavy_clashes"], r["n_heavy_atoms"]) == (n, 2)
    assert r["max_heavy_overlap"] == pytest.approx(overlap)
    assert r["clash_residue_indices"] == ([0, 1] if n else [])
    assert r["clash_count_inferred"] is False


@pytest.mark.parametrize("d, gaps", [(2.5, 0), (2.51, 1)])
def test_chain_gap_threshold(load, d, gaps):
    atoms = [("N", "GLY", "A", 1, -2.4, 1.0, 0.0, "N"), ("CA", "GLY", "A", 1, -1.5, 0.0, 0.0, "C"),
             ("C", "GLY", "A", 1, 0.0, 0.0, 0.0, "C"), ("N", "GLY", "A", 2, d, 0.0, 0.0, "N"),
             ("CA", "GLY", "A", 2, d + 1.0, 1.0, 0.0, "C"), ("C", "GLY", "A", 2, d + 2.4, 0.5, 0.0, "C")]
    r = prepare_one(load(atoms), **CHECKS_ONLY)
    assert r["n_chain_gaps"] == gaps


# Residues a SEQRES walk adds without atoms are absent from an mmCIF atom list: either way a
# run of unobserved residues inside a chain is one gap.
@pytest.mark.parametrize("removed, gaps", [((), 0), ((range(50, 53),), 1),
                                           ((range(50, 53), range(100, 101)), 2)])
def test_chain_gaps_agree_between_pdb_and_mmcif(tmp_path, data_dir, removed, gaps):
    gemmi = peer("gemmi")
    dropped = {seq for r in removed for seq in r}
    lines = [l for l in (data_dir / "1aki.pdb").read_text().splitlines()
             if not (l.startswith(("ATOM", "ANISOU")) and int(l[22:26]) in dropped)]
    pdb_path = tmp_path / "gapped.pdb"
    pdb_path.write_text("\n".join(lines) + "\n")
    st = gemmi.read_structure(str(pdb_path))
    st.setup_entities()
    cif_path = tmp_path / "gapped.cif"
    st.make_mmcif_document().write_file(str(cif_path))
    from_pdb, from_cif = io.load(str(pdb_path)), io.load(str(cif_path))
    assert len(from_pdb.residues) - len(from_cif.residues) == len(dropped)  # SEQRES fills in
    assert [prepare_one(p, **CHECKS_ONLY)["n_chain_gaps"] for p in (from_pdb, from_cif)] == \
        [gaps, gaps]


def mirror_cb(atoms, seq):
    """The residue's CB reflected through its N-CA-C plane (a D-amino acid)."""
    p = {a[0]: np.array(a[4:7]) for a in atoms if a[3] == seq}
    n = np.cross(p["N"] - p["CA"], p["C"] - p["CA"])
    n /= np.linalg.norm(n)
    cb = p["CB"] - 2 * np.dot(p["CB"] - p["CA"], n) * n
    return [a[:4] + tuple(cb) + a[7:] if (a[3], a[0]) == (seq, "CB") else a for a in atoms]


def test_mirrored_cb_is_one_chirality_outlier(load, trp):
    heavy = [a for a in trp if a[-1] != "H"]
    assert prepare_one(load(heavy))["n_chirality_outliers"] == 0
    r = prepare_one(load(mirror_cb(heavy, 5)))
    assert (r["n_chirality_outliers"], r["chirality_residue_indices"]) == (1, [4])


def grid_atoms(names, res, chain, seq, start, element="C"):
    return [(nm, res, chain, seq, start + 4.0 * i, 0.0, 0.0, element) for i, nm in enumerate(names)]


def flag_structure(n_gly, n_extra, n_ligand):
    """n_gly typed glycines, n_extra untyped atoms in one of them, n_ligand untyped ligand atoms."""
    atoms = []
    for g in range(n_gly):
        atoms += grid_atoms(["N", "CA", "C", "O"], "GLY", "A", g + 1, 0.0, "C")
        atoms = [a[:5] + (4.0 * g,) + a[6:] if a[3] == g + 1 else a for a in atoms]
    atoms += [(f"X{i}", "GLY", "A", 1, 4.0 * i, 0.0, 40.0, "C") for i in range(n_extra)]
    atoms += [(f"C{i}", "LIG", "L", 1, 4.0 * i, 0.0, 80.0, "C") for i in range(n_ligand)]
    return atoms


@pytest.mark.parametrize("n_gly, n_extra, n_ligand, skipped, incomplete, cofactors", [
    (5, 0, 20, False, False, True),    # 40 non-water atoms, 20 untyped: not more than half
    (5, 0, 21, True, False, False),
    (5, 11, 0, False, True, False),    # 11 untyped polymer atoms, far above 2 %
    (5, 10, 0, False, False, False),
    (5, 10, 1, False, False, True),
    (134, 11, 0, False, True, False),  # 547 non-water atoms: 11 is just over 2 %
    (135, 11, 0, False, False, False),  # 551: 11 is not
])
def test_untyped_atom_flags(load, n_gly, n_extra, n_ligand, skipped, incomplete, cofactors):
    r = prepare_one(load(flag_structure(n_gly, n_extra, n_ligand)), ff="amber96", **CHECKS_ONLY)
    assert r["n_unassigned_nonwater"] == n_extra + n_ligand
    assert (r["skipped_no_protein"], r["incomplete_ff"], r["untyped_cofactors"]) == \
        (skipped, incomplete, cofactors)


def test_too_many_untyped_atoms_skip_minimisation(load, trp):
    heavy = [a for a in trp if a[-1] != "H"]
    ligand = [(f"C{i}", "LIG", "L", 1, 100.0 + 4.0 * i, 0.0, 0.0, "C") for i in range(len(heavy) + 50)]
    r = prepare_one(load(heavy + ligand))
    assert r["skipped_no_protein"] and not r["minimized"] and r["minimizer_status"] == ""
    assert r["hydrogens_added"] > 0


# ---------------------------------------------------------------------------------------
# Options

def test_no_hydrogens_means_no_minimisation(load, trp):
    pdb = load(trp)
    r = prepare_one(pdb, hydrogens="none")
    assert (r["hydrogens_added"], r["hydrogens_skipped"]) == (0, 0)
    assert r["minimizer_status"] == "" and r["initial_energy"] == 0.0
    assert not any(a.element == "H" for a in pdb.atoms)


def test_minimize_false_keeps_coordinates_and_still_checks(load, trp):
    pdb = load(trp)
    before = coords(pdb)
    r = prepare_one(pdb, minimize=False, reconstruct=False, strip_hydrogens=False,
                    hydrogens="none")
    assert np.array_equal(coords(pdb), before)
    assert (r["minimized"], r["converged"], r["heavy_relaxed"]) == (False, False, False)
    assert r["n_heavy_atoms"] > 0 and r["n_models"] == 1


def test_zero_steps_is_not_run_with_energies(load, trp):
    pdb = load(trp)
    r = prepare_one(pdb, minimize_steps=0, ff="amber96")
    assert (r["minimizer_status"], r["minimized"], r["minimizer_steps"]) == ("not_run", False, 0)
    assert r["initial_energy"] == r["final_energy"] != 0.0
    assert ffm.compute_energy(pdb, ff="amber96")["total"] == pytest.approx(r["final_energy"])


def test_method_names_are_exact(load, trp):
    heavy = [a for a in trp if a[-1] != "H"]
    run = {m: prepare_one(load(heavy), minimize_method=m, minimize_steps=30)
           for m in ("cg", "conjugate_gradient", "sd", "steepest_descent", "lbfgs", "l-bfgs")}
    assert run["cg"] == run["conjugate_gradient"] and run["sd"] == run["steepest_descent"]
    assert run["lbfgs"] == run["l-bfgs"]
    assert run["cg"] != run["sd"] and run["lbfgs"] != run["cg"]


@pytest.mark.parametrize("mode", ["all", "backbone", "general"])
def test_hydrogen_modes(load, trp, mode):
    heavy = [a for a in trp if a[-1] != "H"]
    pdb = load(heavy)
    r = prepare_one(pdb, hydrogens=mode, minimize=False)
    names = Counter(a.name for a in pdb.atoms if a.element == "H")
    assert sum(names.values()) == r["hydrogens_added"] > 0
    if mode == "backbone":
        assert set(names) == {"H"}
    else:
        # for CHARMM19 the rule tables place polar hydrogens only; the general placer all
        assert ("HA" in names) == (mode == "general") and "H" in names


def test_amber_places_carbon_hydrogens(load, trp):
    pdb = load([a for a in trp if a[-1] != "H"])
    prepare_one(pdb, ff="amber96", minimize=False)
    assert "HA" in {a.name for a in pdb.atoms}


@pytest.mark.parametrize("kind", ["hydrogens only", "water only", "ions only"])
def test_structures_without_protein(load, trp, kind):
    if kind == "hydrogens only":
        atoms = [a for a in trp if a[-1] == "H" and a[3] == 2]
    elif kind == "water only":
        atoms = grid_atoms(["O"], "HOH", "W", 1, 0.0, "O") + grid_atoms(["O"], "HOH", "W", 2, 9.0, "O")
    else:
        atoms = grid_atoms(["ZN"], "ZN", "Z", 1, 0.0, "ZN")
    pdb = load(atoms)
    r = prepare_one(pdb)
    # an ion has no residue template, so the clash check leaves it out
    assert r["n_heavy_atoms"] == 0 and r["skipped_no_protein"] == (kind == "ions only")
    assert not r["minimized"] and r["hydrogens_added"] == 0 and r["n_heavy_clashes"] == 0
    assert r["has_metals"] == (kind == "ions only")
    assert r["n_missing_heavy_atoms"] == (HEAVY["LEU"] if kind == "hydrogens only" else 0)
    assert ah.batch_prepare([]) == []


# ---------------------------------------------------------------------------------------
# Mended behaviour

def hydrogen_pairs_closer_than(pdb, d):
    h = np.array([a.pos for a in pdb.atoms if a.element == "H"])
    diff = np.linalg.norm(h[:, None] - h[None], axis=-1)
    return int((diff[np.triu_indices(len(h), 1)] < d).sum())


def test_kept_hydrogens_are_never_doubled(load, trp):
    # residue 6 (TRP) lacks its ring: reconstruction rebuilds it along with template hydrogens
    atoms = [a for a in trp if not (a[3] == 6 and a[0] in ("CZ2", "CH2", "CZ3"))]
    pdb = load(atoms)
    n_h = sum(a[-1] == "H" for a in atoms)
    r = prepare_one(pdb, strip_hydrogens=False, minimize=False)
    assert r["atoms_reconstructed"] == 3
    assert sum(a.element == "H" for a in pdb.atoms) == n_h + r["hydrogens_added"]
    assert hydrogen_pairs_closer_than(pdb, 0.8) == 0
    assert r["n_missing_heavy_atoms"] == 0


def counter(pdb):
    return ctypes.c_int64.from_address(id(pdb) + object.__basicsize__)


@pytest.fixture(scope="module")
def trp_path(tmp_path_factory, trp):
    return write_pdb(tmp_path_factory.mktemp("p") / "trp.pdb", [a for a in trp if a[-1] != "H"])


@pytest.mark.parametrize("bad, error", [
    (lambda p: "x", TypeError),
    (lambda p: None, TypeError),
    ("exclusive", RuntimeError),
])
def test_bad_item_late_in_list_changes_nothing(trp_path, bad, error):
    pdbs = [io.load(trp_path) for _ in range(201)]
    n_atoms = [len(p.atoms) for p in pdbs]
    if bad == "exclusive":
        items = list(pdbs)
        counter(pdbs[200]).value = -1
    else:
        items = pdbs[:200] + [bad(pdbs[0])]
    try:
        with pytest.raises(error):
            ah.batch_prepare(items, minimize=False)
    finally:
        counter(pdbs[200]).value = 0
    assert [len(p.atoms) for p in pdbs] == n_atoms
    assert all(counter(p).value == 0 for p in pdbs)


def test_shared_holder_refuses_write_back(trp_path):
    pdb = io.load(trp_path)
    n = len(pdb.atoms)
    counter(pdb).value = 1
    try:
        with pytest.raises(RuntimeError):
            ah.batch_prepare([pdb], minimize=False)
        assert counter(pdb).value == 1
    finally:
        counter(pdb).value = 0
    assert len(pdb.atoms) == n


# ---------------------------------------------------------------------------------------
# Bad arguments

@pytest.mark.parametrize("name", ["AMBER96", "amber99", "charmm22", ""])
def test_unknown_ff(trp_path, name):
    pdb = io.load(trp_path)
    n = len(pdb.atoms)
    for items in ([pdb], []):
        with pytest.raises(ValueError) as e:
            ah.batch_prepare(items, ff=name)
        assert str(e.value) == f"Unknown ff '{name}'. Use 'amber96' or 'charmm19_eef1'."
    assert len(pdb.atoms) == n


@pytest.mark.parametrize("kw, error", [
    ({"structures": (1,)}, TypeError),
    ({"minimize_steps": -1}, OverflowError),
    ({"n_threads": 2**31}, OverflowError),
    ({"constrain_heavy": "yes"}, TypeError),
    ({"hydrogens": 3}, TypeError),
    ({"gradient_tolerance": "1"}, TypeError),
    ({"hydrogens": "All"}, "Unknown hydrogens 'All'. Use 'all', 'backbone', 'general' or 'none'."),
    ({"hydrogens": ""}, "Unknown hydrogens ''. Use 'all', 'backbone', 'general' or 'none'."),
    ({"minimize_method": "lbgfs"}, "Unknown minimize_method 'lbgfs'. Use 'lbfgs' (alias "
     "'l-bfgs'), 'cg' (alias 'conjugate_gradient') or 'sd' (alias 'steepest_descent')."),
    ({"minimize_method": "CG", "structures": []}, "Unknown minimize_method 'CG'."),
])
def test_argument_errors(trp_path, kw, error):
    pdb = io.load(trp_path)
    kw = {"structures": [pdb], **kw}
    if isinstance(error, str):
        with pytest.raises(ValueError) as e:
            ah.batch_prepare(**kw)
        assert str(e.value).startswith(error)
    else:
        with pytest.raises(error):
            ah.batch_prepare(**kw)
    assert not any(a.element == "H" for a in pdb.atoms)


# ---------------------------------------------------------------------------------------
# Batches

def test_chunks_write_back_in_input_order(trp_path, trp, load):
    short = [a for a in trp if a[-1] != "H" and a[3] <= 10]
    full = io.load(trp_path)
    items = [full] + [io.load(trp_path) if i % 2 else load(short) for i in range(199)] + [full]
    reports = ah.batch_prepare(items, hydrogens="backbone", strip_hydrogens=False,
                               reconstruct=False, minimize=False)
    sizes = [r["n_heavy_atoms"] for r in reports]
    assert sizes[1] < sizes[2]
    assert sizes[1:200] == [sizes[2] if i % 2 else sizes[1] for i in range(199)]
    # the second chunk copies the structure the first chunk prepared: nothing left to add
    assert reports[0]["hydrogens_added"] > 0 and reports[200]["hydrogens_added"] == 0


def test_same_object_twice_in_a_chunk(trp_path):
    pdb = io.load(trp_path)
    r = ah.batch_prepare([pdb, pdb], minimize=False, n_threads=-1)
    assert r[0] == r[1] and r[0]["hydrogens_added"] > 0
    assert sum(a.element == "H" for a in pdb.atoms) == r[0]["hydrogens_added"]


def test_thread_count_does_not_change_results(data_dir, trp_path):
    paths = [trp_path, str(data_dir / "3o5r.pdb.gz")] * 4
    out = []
    for n in (1, 8):
        pdbs = [io.load(p) for p in paths]
        reports = ah.batch_prepare(pdbs, n_threads=n, minimize_steps=10)
        out.append((reports, [coords(p).tolist() for p in pdbs]))
    assert out[0] == out[1]


# ---------------------------------------------------------------------------------------
# Real entries

ENTRIES = ["1aki.pdb", "1k6p.pdb.gz", "3o5r.pdb.gz", "5h73.pdb.gz"]


@pytest.fixture(scope="module")
def prepared(data_dir):
    inputs = [io.load(str(data_dir / e)) for e in ENTRIES]
    baseline = ah.batch_prepare(inputs, **CHECKS_ONLY)
    pdbs = [io.load(str(data_dir / e)) for e in ENTRIES]
    return pdbs, ah.batch_prepare(pdbs), baseline


@pytest.mark.parametrize("i", range(len(ENTRIES)), ids=ENTRIES)
def test_real_entries(prepared, i):
    pdbs, reports, baseline = prepared
    pdb, r = pdbs[i], reports[i]
    assert r["minimized"] and not r["skipped_no_protein"] and not r["incomplete_ff"]
    # residues the file lists without any atom cannot be rebuilt
    unbuilt = sum(HEAVY.get(res.name, 0) for res in pdb.residues if not res.atoms)
    assert r["n_missing_heavy_atoms"] == unbuilt
    assert set(r["clash_residue_indices"]) <= set(baseline[i]["clash_residue_indices"])
    assert r["n_heavy_clashes"] <= baseline[i]["n_heavy_clashes"]
    assert r["n_chirality_outliers"] == 0 and r["n_models"] == 1


def ring_hydrogens(pdb):
    return {(r.chain_id, r.serial_number): {a.name for a in r.atoms} & {"HD1", "HE2"}
            for r in pdb.residues if r.name == "HIS"}


@pytest.mark.parametrize("ff", ["amber96", "charmm19_eef1"])
def test_histidines_are_complete_for_each_force_field(data_dir, ff):
    pdb = io.load(str(data_dir / "3o5r.pdb.gz"))
    r = prepare_one(pdb, ff=ff, minimize_steps=15)
    ring = ring_hydrogens(pdb)
    # three histidines, each with one ring N-H; both neutral forms occur
    assert len(ring) == 3 and all(len(h) == 1 for h in ring.values())
    assert set().union(*ring.values()) == {"HD1", "HE2"}
    with warnings.catch_warnings():
        warnings.simplefilter("error")  # no residue lacks a template atom
        energy = ffm.compute_energy(pdb, ff=ff)
    assert energy["total"] == pytest.approx(r["final_energy"], rel=1e-9, abs=1e-6)


def test_prepared_histidine_is_accepted_by_openmm(tmp_path, data_dir):
    app = peer("openmm.app")
    protein = [l for l in (data_dir / "1aki.pdb").read_text().splitlines(True)
               if l.startswith("ATOM")]
    (tmp_path / "in.pdb").write_text("".join(protein) + "END\n")
    pdb = io.load(str(tmp_path / "in.pdb"))
    prepare_one(pdb, ff="amber96", minimize=False)
    assert ring_hydrogens(pdb) == {("A", 15): {"HD1"}}
    io.save(pdb, str(tmp_path / "out.pdb"))
    # the peer has no template for a protonated carboxyl terminus
    text = [l for l in (tmp_path / "out.pdb").read_text().splitlines(True) if l[12:16] != " HXT"]
    (tmp_path / "peer.pdb").write_text("".join(text))
    topology = app.PDBFile(str(tmp_path / "peer.pdb")).topology
    system = app.ForceField("amber96.xml").createSystem(topology)
    assert system.getNumParticles() == len(pdb.atoms) - 1


def residue_charges(pdb):
    topo = ffm.dump_topology(pdb, ff="amber96")
    q = defaultdict(float)
    for (ri, name, _), c in zip(topo["atom_identities"], topo["atom_charges"]):
        q[(ri, name)] += c
    return q


def test_amber_charges_are_integral(data_dir):
    trp = io.load(str(data_dir / "1l2y.pdb.gz"))
    prepare_one(trp, ff="amber96", minimize=False)
    assert sum(residue_charges(trp).values()) == pytest.approx(1.0)
    lys = io.load(str(data_dir / "1aki.pdb"))
    prepare_one(lys, ff="amber96", minimize=False)
    q = residue_charges(lys)
    off = {k for k, v in q.items() if abs(v - round(v)) > 1e-6}
    assert off == set()
