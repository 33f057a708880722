"""Supervision features of protein chains: atom layouts, torsions, frames and padded batches."""
import math

import numpy as np
import pytest

import corvane_connector as cc
import supervision_reference as ref
from pdb_text import write_pdb

sv = cc.py_supervision
io = cc.py_io

ANGLES = ("phi", "psi", "omega", "chi_angles")


def load(data_dir, name):
    return io.load(str(data_dir / name))


def assert_features_equal(got, want):
    assert list(got) == ref.KEYS
    for k in ref.KEYS:
        a, b = got[k], want[k]
        assert (a.shape, a.dtype) == (b.shape, b.dtype), k
        if k in ANGLES:
            # Angles near ±π may land on either side of the cut.
            np.testing.assert_allclose(np.angle(np.exp(1j * (a - b.astype(float)))), 0,
                                       atol=1e-5, err_msg=k)
        else:
            np.testing.assert_allclose(a, b, rtol=0, atol=2e-6, err_msg=k)


def test_module_layout():
    assert sv.__all__ == ["extract_structure_supervision_chain",
                          "batch_extract_structure_supervision"]
    assert sv.extract_structure_supervision_chain.__text_signature__ == "(structure, chain_id=None)"
    assert sv.batch_extract_structure_supervision.__doc__ is None or \
        sv.batch_extract_structure_supervision.__doc__ == ""
    assert sv.batch_extract_structure_supervision.__text_signature__ == (
        "(structures, chain_ids=None, n_threads=None)")


@pytest.mark.parametrize("name, chain", [("1aki.pdb", "A"), ("3o5r.pdb.gz", "A"),
                                         ("5h73.pdb.gz", "A"), ("1k6p.pdb.gz", "B"),
                                         ("1l2y.pdb.gz", None)])
def test_real_chains_match_numpy_reference(data_dir, name, chain):
    pdb = load(data_dir, name)
    got = sv.extract_structure_supervision_chain(pdb, chain)
    (ch,) = [c for c in pdb.models[0].chains if chain in (None, c.id)]
    assert_features_equal(got, ref.features(*ref.chain_input(ch)))
    assert all(a.flags.c_contiguous and a.flags.writeable for a in got.values())


@pytest.mark.parametrize("name", ["1aki.pdb", "3o5r.pdb.gz"])
def test_real_chain_agrees_with_structure_and_analysis(data_dir, name):
    pdb = load(data_dir, name)
    d = sv.extract_structure_supervision_chain(pdb)
    residues = [r for r in pdb.models[0].chains[0].residues if r.is_amino_acid]
    for i, r in enumerate(residues):
        seen = set()
        for a in r.atoms:
            if a.name in ref.SLOT and a.name not in seen:
                seen.add(a.name)
                k = ref.SLOT[a.name]
                assert d["all_atom_mask"][i, k] == 1
                np.testing.assert_array_equal(d["all_atom_positions"][i, k],
                                              np.float32(a.pos))
        assert d["all_atom_mask"][i].sum() == len(seen)
    # The analysis module marks chain breaks NaN; where it gives an angle the two agree.
    for key, deg in zip(("phi", "psi", "omega"), cc.py_analysis.backbone_dihedrals(pdb)):
        deg = np.asarray(deg)
        both = ~np.isnan(deg) & (d[key + "_mask"] == 1)
        assert both.sum() > len(residues) - 5
        diff = np.angle(np.exp(1j * (np.radians(deg[both]) - d[key][both])))
        assert np.abs(diff).max() < 1e-5


# --- synthetic chains -------------------------------------------------------------------

def place(a, b, c, bond, angle, torsion):
    """The point d with |cd| = bond, angle bcd and dihedral abcd (degrees)."""
    bc = (c - b) / np.linalg.norm(c - b)
    n = np.cross(b - a, bc)
    n /= np.linalg.norm(n)
    m = np.array([bc, np.cross(n, bc), n]).T
    th, ph = math.radians(angle), math.radians(torsion)
    d2 = bond * np.array([-math.cos(th), math.sin(th) * math.cos(ph), math.sin(th) * math.sin(ph)])
    return c + m @ d2


def backbone(names, phi, psi, omega=180.0):
    """Atoms of an ideal chain built from internal coordinates: (name, resname, seq, xyz)."""
    n, ca = np.array([0.0, 1.458, 0.0]), np.zeros(3)
    c = place(np.array([1.0, 1.5, 0.0]), n, ca, 1.525, 111.2, -60.0)
    atoms = []
    for i, res in enumerate(names):
        o = place(n, ca, c, 1.231, 120.5, psi + 180.0)
        cb = place(c, n, ca, 1.53, 110.5, -122.5)
        atoms += [("N", res, i + 1, n), ("CA", res, i + 1, ca), ("C", res, i + 1, c),
                  ("O", res, i + 1, o)]
        if res != "GLY":
            atoms.append(("CB", res, i + 1, cb))
        n = place(n, ca, c, 1.329, 116.2, psi)
        ca = place(ca, c, n, 1.458, 121.7, omega)
        c = place(c, n, ca, 1.525, 111.2, phi)
    return atoms


def write_atoms(path, atoms, chain="A"):
    return write_pdb(path, [(nm, res, chain, seq, *xyz, nm[0]) for nm, res, seq, xyz in atoms])


def test_ideal_helix(tmp_path):
    names = ["ALA", "GLY", "ALA", "SER", "ALA", "GLY", "ALA", "ALA"]
    pdb = io.load(write_atoms(tmp_path / "h.pdb", backbone(names, -57.0, -47.0)))
    d = sv.extract_structure_supervision_chain(pdb)
    L = len(names)
    np.testing.assert_allclose(d["phi"][1:], math.radians(-57), atol=2e-3)
    np.testing.assert_allclose(d["psi"][:-1], math.radians(-47), atol=2e-3)
    np.testing.assert_allclose(np.abs(d["omega"][1:]), math.pi, atol=2e-3)
    for key, zero in (("phi_mask", 0), ("omega_mask", 0), ("psi_mask", L - 1)):
        expect = np.ones(L, np.float32)
        expect[zero] = 0
        np.testing.assert_array_equal(d[key], expect)
    assert d["phi"][0] == d["omega"][0] == d["psi"][-1] == 0

    gly = np.array(names) == "GLY"
    np.testing.assert_array_equal(d["pseudo_beta"][gly], d["all_atom_positions"][gly, 1])
    np.testing.assert_array_equal(d["pseudo_beta"][~gly], d["all_atom_positions"][~gly, 3])
    assert d["pseudo_beta_mask"].tolist() == [1.0] * L

    fr = d["rigidgroups_gt_frames"].astype(np.float64)
    np.testing.assert_array_equal(fr[:, :, 3], np.tile([0, 0, 0, 1], (L, 8, 1)))
    r = fr[:, :, :3, :3]
    np.testing.assert_allclose(r @ r.transpose(0, 1, 3, 2), np.broadcast_to(np.eye(3), r.shape),
                               atol=1e-6)
    np.testing.assert_allclose(np.linalg.det(r), 1, atol=1e-6)
    # Backbone frame: origin CA, x toward C, N on the +y side.
    pos = d["all_atom_positions"].astype(np.float64)
    np.testing.assert_allclose(fr[:, 0, :3, 3], pos[:, 1], atol=1e-6)
    x = pos[:, 2] - pos[:, 1]
    np.testing.assert_allclose(r[:, 0, :, 0], x / np.linalg.norm(x, axis=1)[:, None], atol=1e-6)
    assert (np.einsum("ij,ij->i", r[:, 0, :, 1], pos[:, 0] - pos[:, 1]) > 0).all()
    # Groups 0 and 3 from atoms; SER alone has chi1 (group 4), here without its OG atom.
    np.testing.assert_array_equal(d["rigidgroups_gt_exists"][:, [0, 3]], 1)
    assert d["rigidgroups_gt_exists"][:, [1, 2, 4, 5, 6, 7]].sum() == 0
    assert d["rigidgroups_group_exists"][3].tolist() == [1, 0, 0, 1, 1, 0, 0, 0]
    np.testing.assert_array_equal(fr[3, 4], np.eye(4))
    assert d["chi_mask"].sum() == 0


def line_atoms(*residues):
    """Rows (name, resname, chain, seq, x, y, z, element[, hetero[, altloc]]) with distinct
    positions, from (resname, seq, names[, hetero[, altloc]]) groups."""
    rows, k = [], 0
    for group in residues:
        res, seq, names, *rest = group
        for nm in names.split():
            k += 1
            rows.append((nm, res, "A", seq, 1.1 * k, 0.7 * k % 5, 0.3 * k * k % 7, nm[0], *rest))
    return rows


def test_residue_rules(tmp_path):
    rows = line_atoms(
        ("ASP", 1, "N CA C O CB CG OD1 OD2 HA"),
        ("HOH", 2, "O", True),
        ("HID", 3, "N CA C O CB CG ND1"),
        ("MSE", 4, "N CA C O CB", True),
        ("ALA", 50, "N CA C O CB", False, "A"),
        ("SER", 50, "N CA C O CB OG", False, "B"),
        ("PHE", 51, "N CA C O CB CA CG CD1 CD2 CE1 CE2 CZ OXT"),
    )
    pdb = io.load(write_pdb(tmp_path / "r.pdb", rows))
    d = sv.extract_structure_supervision_chain(pdb)
    assert d["aatype"].tolist() == [2, 20, 20, 4]  # ASP, HID, ALA/SER conformers, PHE
    assert d["residue_index"].tolist() == [0, 1, 2, 3]
    # The hydrogen has no slot; non-standard residues keep their atoms but no atom14 data.
    assert d["all_atom_mask"].sum(1).tolist() == [8, 7, 5, 12]
    for key in ("atom14_atom_exists", "atom14_gt_exists", "atom37_atom_exists"):
        assert d[key][1:3].sum() == 0, key
    assert d["rigidgroups_group_exists"][1:3].tolist() == [[1, 0, 0, 1, 0, 0, 0, 0]] * 2
    assert d["rigidgroups_gt_exists"][1:3, [0, 3]].tolist() == [[1, 1]] * 2
    # The first CA of PHE wins over the second; OXT fills slot 36 only.
    phe_ca = next(r[4:7] for r in rows if r[1] == "PHE" and r[0] == "CA")
    np.testing.assert_allclose(d["all_atom_positions"][3, 1], phe_ca, atol=1e-3)
    assert d["all_atom_mask"][3, 36] == 1 and d["atom37_atom_exists"][3, 36] == 0
    assert 36 not in d["residx_atom14_to_atom37"][3]
    # Ambiguous atoms and groups.
    assert np.nonzero(d["atom14_atom_is_ambiguous"][0])[0].tolist() == [6, 7]
    assert np.nonzero(d["atom14_atom_is_ambiguous"][3])[0].tolist() == [6, 7, 8, 9]
    assert np.nonzero(d["rigidgroups_group_is_ambiguous"])[0].tolist() == [0, 3]
    assert np.nonzero(d["rigidgroups_group_is_ambiguous"])[1].tolist() == [5, 5]
    # Torsions run across the skipped ligand and the gap in numbering.
    assert d["phi_mask"].tolist() == [0, 1, 1, 1]
    assert d["psi_mask"].tolist() == [1, 1, 1, 0]
    # Maps between the layouts are inverse where both are defined.
    to37, to14 = d["residx_atom14_to_atom37"], d["residx_atom37_to_atom14"]
    assert to37[0].tolist() == [0, 1, 2, 4, 3, 5, 16, 17, 0, 0, 0, 0, 0, 0]
    assert [to14[0, k] for k in to37[0][:8]] == list(range(8))


def test_degenerate_geometry(tmp_path):
    # Every atom of the second residue on one line: identity frames, zero torsions, masks 1.
    rows = [("N", "ALA", "A", 1, 0, 0, 0, "N"), ("CA", "ALA", "A", 1, 1.5, 0, 0, "C"),
            ("C", "ALA", "A", 1, 3, 0, 0, "C"), ("O", "ALA", "A", 1, 3.5, 1, 0, "O"),
            ("N", "SER", "A", 2, 4.5, 0, 0, "N"), ("CA", "SER", "A", 2, 6, 0, 0, "C"),
            ("C", "SER", "A", 2, 7.5, 0, 0, "C"), ("CB", "SER", "A", 2, 9, 0, 0, "C"),
            ("OG", "SER", "A", 2, 10.5, 0, 0, "O")]
    d = sv.extract_structure_supervision_chain(io.load(write_pdb(tmp_path / "d.pdb", rows)))
    assert d["rigidgroups_gt_exists"][1].tolist() == [1, 0, 0, 0, 1, 0, 0, 0]
    np.testing.assert_array_equal(d["rigidgroups_gt_frames"][1, [0, 4]], [np.eye(4)] * 2)
    assert (d["phi"][1], d["phi_mask"][1], d["chi_angles"][1, 0], d["chi_mask"][1, 0]) == \
        (0, 1, 0, 1)
    assert d["rigidgroups_gt_exists"][0].tolist() == [1, 0, 0, 1, 0, 0, 0, 0]
    assert not np.array_equal(d["rigidgroups_gt_frames"][0, 3], np.eye(4))


# --- batches ----------------------------------------------------------------------------

@pytest.fixture(scope="module")
def chains(tmp_path_factory):
    """Structures of 3 and 5 residues, and a two-chain one (A of 4, B of 2)."""
    tmp = tmp_path_factory.mktemp("sv")
    atoms = backbone(["ALA", "ASP", "PHE", "GLY", "LYS"], -120.0, 130.0)
    three = io.load(write_atoms(tmp / "a.pdb", [a for a in atoms if a[2] <= 3]))
    five = io.load(write_atoms(tmp / "b.pdb", atoms))
    rows = [(nm, res, ch, seq, *xyz, nm[0]) for ch, sub in (("A", atoms[:19]), ("B", atoms[:9]))
            for nm, res, seq, xyz in sub]
    two = io.load(write_pdb(tmp / "c.pdb", rows))
    return three, five, two


def test_batch_pads_and_equals_singles(chains):
    three, five, two = chains
    b = sv.batch_extract_structure_supervision((three, five, two), chain_ids=[None, None, "B"],
                                               n_threads=2)
    assert list(b) == ref.KEYS
    singles = [sv.extract_structure_supervision_chain(three),
               sv.extract_structure_supervision_chain(five),
               sv.extract_structure_supervision_chain(two, "B")]
    for k in ref.KEYS:
        assert b[k].shape[:2] == (3, 5) and b[k].dtype == singles[0][k].dtype
        assert b[k].shape[2:] == singles[0][k].shape[1:]
        for row, s in enumerate(singles):
            n = len(s[k])
            np.testing.assert_array_equal(b[k][row, :n], s[k], err_msg=k)
            assert not b[k][row, n:].any(), k  # padding is zero, frames included
    assert b["seq_mask"].sum(1).tolist() == [3, 5, 2]


def test_batch_independent_of_thread_count(data_dir):
    pdbs = [load(data_dir, n) for n in ("1aki.pdb", "3o5r.pdb.gz", "1l2y.pdb.gz")] * 3
    runs = [sv.batch_extract_structure_supervision(pdbs, n_threads=n) for n in (1, 4, 0, -3, None)]
    for r in runs[1:]:
        for k in ref.KEYS:
            np.testing.assert_array_equal(r[k], runs[0][k])


def test_empty_batch():
    b = sv.batch_extract_structure_supervision([])
    assert list(b) == ref.KEYS
    assert b["aatype"].shape == (0, 0) and b["aatype"].dtype == np.int32
    assert b["all_atom_positions"].shape == (0, 0, 37, 3)
    assert b["rigidgroups_gt_frames"].shape == (0, 0, 8, 4, 4)


CHAIN_LEVEL = ("structure_supervision_example v0 is chain-level; pass chain_id for multi-chain "
               "structures")
NO_PROTEIN = "structure_supervision_example currently requires a protein chain"


@pytest.fixture(scope="module")
def structures(chains, data_dir):
    three, five, two = chains
    return {"three": three, "two": two, "rna": load(data_dir, "4gxy.pdb.gz")}


ERRORS = [
    (lambda s: sv.extract_structure_supervision_chain(s["two"]), ValueError, CHAIN_LEVEL),
    (lambda s: sv.extract_structure_supervision_chain(s["two"], "C"), ValueError,
     "chain_id C not found in model 1"),
    (lambda s: sv.extract_structure_supervision_chain(s["rna"]), ValueError, NO_PROTEIN),
    (lambda s: sv.extract_structure_supervision_chain(3), TypeError,
     "argument 'structure': 'int' object cannot be converted to 'PyPDB'"),
    (lambda s: sv.extract_structure_supervision_chain(s["three"], 1), TypeError,
     "argument 'chain_id': 'int' object cannot be converted to 'PyString'"),
    (lambda s: sv.batch_extract_structure_supervision("ab"), TypeError,
     "argument 'structures': 'str' object cannot be converted to 'Sequence'"),
    (lambda s: sv.batch_extract_structure_supervision(3), TypeError,
     "argument 'structures': 'int' object cannot be converted to 'Sequence'"),
    (lambda s: sv.batch_extract_structure_supervision([s["three"], 3]), TypeError,
     "argument 'structures': 'int' object cannot be converted to 'PyPDB'"),
    (lambda s: sv.batch_extract_structure_supervision([s["three"]], [1]), TypeError,
     "argument 'chain_ids': 'int' object cannot be converted to 'PyString'"),
    (lambda s: sv.batch_extract_structure_supervision([s["three"]], "A"), TypeError,
     "argument 'chain_ids': 'str' object cannot be converted to 'Sequence'"),
    (lambda s: sv.batch_extract_structure_supervision([s["three"]], n_threads="x"), TypeError,
     "argument 'n_threads': 'str' object cannot be interpreted as an integer"),
    (lambda s: sv.batch_extract_structure_supervision([s["three"]], n_threads=2**31),
     OverflowError, "argument 'n_threads': out of range integral type conversion attempted"),
    (lambda s: sv.batch_extract_structure_supervision([s["three"]] * 2, ["A"]), ValueError,
     "expected 2 chain_ids, got 1"),
    # The first failing item in input order wins.
    (lambda s: sv.batch_extract_structure_supervision([s["three"], s["two"], s["rna"]]),
     ValueError, CHAIN_LEVEL),
    (lambda s: sv.batch_extract_structure_supervision([s["three"], s["rna"], s["two"]]),
     ValueError, NO_PROTEIN),
    (lambda s: sv.batch_extract_structure_supervision([s["two"]] * 2, [None, "B"]),
     ValueError, CHAIN_LEVEL),
]


@pytest.mark.parametrize("call, exc, message", ERRORS)
def test_errors(structures, call, exc, message):
    with pytest.raises(exc) as e:
        call(structures)
    assert str(e.value) == message
