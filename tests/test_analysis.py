import gzip
import math

import numpy as np
import pytest

import corvane_connector as cc
from pdb_text import write_pdb

an = cc.py_analysis
io = cc.py_io


@pytest.fixture(scope="module")
def lysozyme(data_dir):
    return io.load(str(data_dir / "1aki.pdb"))


def first_model_lines(path):
    opener = gzip.open if str(path).endswith(".gz") else open
    out = []
    with opener(path, "rt") as f:
        for line in f:
            if line.startswith("ENDMDL"):
                break
            if line.startswith(("ATOM", "HETATM")) and line[16] in " A":
                out.append(line)
    return out


def ca_from_text(path):
    return np.array([[float(l[30:38]), float(l[38:46]), float(l[46:54])]
                     for l in first_model_lines(path) if l[12:16].strip() == "CA"
                     and l[76:78].strip() != "CA"]).reshape(-1, 3)


def numpy_dihedral(p0, p1, p2, p3):
    b0, b1, b2 = p0 - p1, p2 - p1, p3 - p2
    b1 = b1 / np.linalg.norm(b1)
    v = b0 - np.dot(b0, b1) * b1
    w = b2 - np.dot(b2, b1) * b1
    return math.degrees(math.atan2(np.dot(np.cross(b1, v), w), np.dot(v, w)))


def backbone_from_text(path):
    res = {}
    order = []
    for l in first_model_lines(path):
        if l.startswith("ATOM") and l[12:16].strip() in ("N", "CA", "C"):
            key = (l[21], l[22:27])
            if key not in res:
                res[key] = {}
                order.append(key)
            res[key][l[12:16].strip()] = np.array([float(l[30:38]), float(l[38:46]),
                                                   float(l[46:54])])
    return [(k[0], res[k]) for k in order if len(res[k]) == 3]


def reference_angles(path):
    bb = backbone_from_text(path)
    n = len(bb)
    phi, psi, omega = (np.full(n, np.nan) for _ in range(3))
    for i in range(1, n):
        (ca, a), (cb, b) = bb[i - 1], bb[i]
        if ca != cb or np.linalg.norm(b["CA"] - a["CA"]) > 4.5:
            continue
        phi[i] = numpy_dihedral(a["C"], b["N"], b["CA"], b["C"])
        omega[i] = numpy_dihedral(a["CA"], a["C"], b["N"], b["CA"])
        psi[i - 1] = numpy_dihedral(a["N"], a["CA"], a["C"], b["N"])
    return phi, psi, omega


def assert_angles(got, ref):
    for g, r in zip(got, ref):
        assert g.dtype == np.float64 and g.shape == r.shape
        np.testing.assert_array_equal(np.isnan(g), np.isnan(r))
        d = np.abs((g - r + 180.0) % 360.0 - 180.0)
        assert np.nanmax(d, initial=0.0) < 1e-6


def test_module_layout():
    assert an.__all__ == [
        "extract_ca_coords", "ca_distance_matrix", "ca_contact_map", "backbone_dihedrals",
        "centroid", "radius_of_gyration", "batch_extract_ca", "batch_distance_matrices",
        "batch_contact_maps", "batch_dihedrals", "batch_radius_of_gyration",
        "load_and_extract_ca", "load_and_distance_matrices", "load_and_contact_maps",
        "load_and_dihedrals", "load_and_analyze"]
    assert an.backbone_dihedrals.__doc__ == (
        "Compute backbone phi/psi/omega angles.\n"
        "Returns tuple of (phi, psi, omega) as 1D numpy arrays. NaN for undefined.")
    assert an.load_and_analyze.__text_signature__ == "(paths, cutoff=8.0, n_threads=None)"


@pytest.mark.parametrize("name", ["1aki.pdb", "1l2y_2models.pdb.gz", "3o5r.pdb.gz"])
def test_descriptors_match_numpy(data_dir, name):
    path = data_dir / name
    pdb = io.load(str(path))
    ca = an.extract_ca_coords(pdb)
    np.testing.assert_array_equal(ca, ca_from_text(path))  # model 1, primary conformers
    d = an.ca_distance_matrix(pdb)
    ref = np.sqrt(((ca[:, None, :] - ca[None, :, :]) ** 2).sum(-1))
    np.testing.assert_allclose(d, ref, rtol=0, atol=1e-12)
    assert (d == d.T).all() and (np.diag(d) == 0).all()
    cmap = an.ca_contact_map(pdb, 8)
    assert cmap.dtype == np.bool_ and (cmap == (d <= 8.0)).all()
    assert_angles(an.backbone_dihedrals(pdb), reference_angles(path))
    xyz = pdb.coords
    np.testing.assert_allclose(an.centroid(pdb), xyz.mean(axis=0), rtol=1e-14)
    rg = math.sqrt(((xyz - xyz.mean(axis=0)) ** 2).sum(axis=1).mean())
    assert an.radius_of_gyration(pdb) == pytest.approx(rg, rel=1e-12)


def test_chain_break_and_calcium(tmp_path, data_dir):
    # Residue 50 removed from lysozyme: a CA-CA gap over 4.5 Å. A calcium ion named CA added.
    lines = [l for l in (data_dir / "1aki.pdb").read_text().splitlines(True)
             if not (l.startswith("ATOM") and l[22:26].strip() == "50")]
    ca_ion = "HETATM 9999 CA    CA A 901      10.000  10.000  10.000  1.00 20.00          CA  \n"
    path = tmp_path / "gap.pdb"
    path.write_text("".join(l for l in lines if not l.startswith("END")) + ca_ion + "END\n")
    pdb = io.load(str(path))
    phi, psi, omega = an.backbone_dihedrals(pdb)
    ref = reference_angles(path)
    assert_angles((phi, psi, omega), ref)
    assert math.isnan(phi[49]) and math.isnan(omega[49]) and math.isnan(psi[48])
    assert math.isnan(phi[0]) and math.isnan(psi[-1])
    assert len(an.extract_ca_coords(pdb)) == 128
    assert an.batch_extract_ca([pdb])[0].shape == (128, 3)


def test_batch_and_load_and_equal_single(data_dir, tmp_path):
    paths = [str(data_dir / n) for n in ("1aki.pdb", "1l2y_2models.pdb.gz", "3o5r.pdb.gz")]
    pdbs = [io.load(p) for p in paths]
    for n_threads in (1, 0, -3, None):
        for got, p in zip(an.batch_extract_ca(pdbs, n_threads), pdbs):
            np.testing.assert_array_equal(got, an.extract_ca_coords(p))
        for got, p in zip(an.batch_distance_matrices(pdbs, n_threads=n_threads), pdbs):
            np.testing.assert_array_equal(got, an.ca_distance_matrix(p))
        for got, p in zip(an.batch_contact_maps(pdbs, 8.0, n_threads), pdbs):
            np.testing.assert_array_equal(got, an.ca_contact_map(p, 8.0))
        for got, p in zip(an.batch_dihedrals(pdbs, n_threads), pdbs):
            np.testing.assert_array_equal(np.array(got), np.array(an.backbone_dihedrals(p)))
        np.testing.assert_array_equal(an.batch_radius_of_gyration(pdbs, n_threads),
                                      [an.radius_of_gyration(p) for p in pdbs])
    with_gap = [paths[0], str(tmp_path / "missing.pdb"), paths[2]]
    assert [i for i, _ in an.load_and_extract_ca(with_gap)] == [0, 2]
    got = an.load_and_distance_matrices(with_gap, 2)
    np.testing.assert_array_equal(got[1][1], an.ca_distance_matrix(pdbs[2]))
    got = an.load_and_contact_maps(with_gap, 6.5)
    np.testing.assert_array_equal(got[0][1], an.ca_contact_map(pdbs[0], 6.5))
    (i0, *angles0), _ = an.load_and_dihedrals(with_gap)
    np.testing.assert_array_equal(np.array(angles0), np.array(an.backbone_dihedrals(pdbs[0])))
    records = an.load_and_analyze(paths, n_threads=3)
    assert [r["index"] for r in records] == [0, 1, 2]
    for r, p, path in zip(records, pdbs, paths):
        assert list(r) == ["index", "path", "n_atoms", "n_chains", "n_residues", "n_ca", "rg",
                           "ca_coords", "distance_matrix", "contact_map", "phi", "psi", "omega"]
        assert r["path"] == path and r["n_atoms"] == p.atom_count
        assert r["n_chains"] == p.chain_count and r["n_residues"] == p.residue_count
        assert r["n_ca"] == len(r["ca_coords"]) and r["rg"] == an.radius_of_gyration(p)
        np.testing.assert_array_equal(r["distance_matrix"], an.ca_distance_matrix(p))
        assert (r["contact_map"] == (r["distance_matrix"] <= 8.0)).all()
        np.testing.assert_array_equal(np.array([r["phi"], r["psi"], r["omega"]]),
                                      np.array(an.backbone_dihedrals(p)))
    assert an.load_and_analyze([str(tmp_path / "x.pdb")]) == []


@pytest.mark.parametrize(
    "call, exc, message",
    [
        (lambda p: an.ca_contact_map(p), TypeError,
         "ca_contact_map() missing 1 required positional argument: 'cutoff'"),
        (lambda p: an.ca_contact_map(p, None), TypeError, "argument 'cutoff': "),
        (lambda p: an.load_and_analyze([], None), TypeError, "argument 'cutoff': "),
        (lambda p: an.centroid([p]), TypeError,
         "argument 'pdb': 'list' object cannot be converted to 'PyPDB'"),
        (lambda p: an.batch_dihedrals((p,)), TypeError,
         "argument 'structures': 'tuple' object cannot be converted to 'PyList'"),
        (lambda p: an.batch_dihedrals([p, 1]), TypeError,
         "'int' object cannot be converted to 'PyPDB'"),
        (lambda p: an.load_and_dihedrals(["a.pdb", 1]), TypeError,
         "'int' object cannot be converted to 'PyString'"),
        (lambda p: an.load_and_extract_ca(("a.pdb",)), TypeError,
         "argument 'paths': 'tuple' object cannot be converted to 'PyList'"),
        (lambda p: an.batch_extract_ca([p], "2"), TypeError, "argument 'n_threads': "),
        (lambda p: an.batch_radius_of_gyration([p], 2**31), OverflowError,
         "argument 'n_threads': out of range integral type conversion attempted"),
    ],
)
def test_argument_errors(lysozyme, call, exc, message):
    with pytest.raises(exc) as info:
        call(lysozyme)
    assert str(info.value).startswith(message)


def test_empty_inputs(tmp_path):
    assert an.batch_radius_of_gyration([]).shape == (0,)
    assert an.batch_contact_maps([], 1.0) == [] and an.load_and_analyze([]) == []
    pdb = io.load(write_pdb(tmp_path / "w.pdb", [("O", "HOH", "A", 1, 1.0, 2.0, 3.0, "O", True)]))
    assert an.extract_ca_coords(pdb).shape == (0, 3)
    assert an.ca_distance_matrix(pdb).shape == (0, 0)
    assert an.ca_contact_map(pdb, 1.0).shape == (0, 0)
    assert [a.shape for a in an.backbone_dihedrals(pdb)] == [(0,), (0,), (0,)]
    assert an.centroid(pdb).tolist() == [1.0, 2.0, 3.0]
