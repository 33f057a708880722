import gzip
import math

import numpy as np
import pytest

import corvane_connector as cc
from pdb_text import write_pdb
from peers import peer

sasa = cc.py_sasa
io = cc.py_io

BONDI = {"H": 1.20, "C": 1.70, "N": 1.55, "O": 1.52, "S": 1.80, "SE": 1.90, "ZN": 1.39,
         "CL": 1.75, "FE": 1.56}


@pytest.fixture(scope="module")
def lysozyme(data_dir):
    return io.load(str(data_dir / "1aki.pdb"))


def reference_sasa(coords, radii, n_points, probe):
    """Shrake-Rupley written out with NumPy: golden spiral, all-pairs neighbours."""
    step = 2.0 / n_points
    z, angle, pts = step * -0.5 + 1.0, 0.0, []
    for _ in range(n_points):
        s = math.sqrt(max(1.0 - z * z, 0.0))
        pts.append((math.cos(angle) * s, math.sin(angle) * s, z))
        z -= step
        angle += 2.399963229728653
    pts = np.array(pts)
    r = radii + probe
    d2 = ((coords[:, None, :] - coords[None, :, :]) ** 2).sum(-1)
    out = np.empty(len(coords))
    for i in range(len(coords)):
        nb = np.flatnonzero((d2[i] < (r[i] + r) ** 2) & (np.arange(len(coords)) != i))
        p = coords[i] + r[i] * pts
        e = p[:, None, :] - coords[nb][None, :, :]
        dist2 = (e[..., 0] ** 2 + e[..., 1] ** 2) + e[..., 2] ** 2
        k = np.count_nonzero(~(r[nb] ** 2 > dist2).any(axis=1))
        out[i] = r[i] ** 2 * ((1.0 / n_points) * k * 4 * math.pi)
    return out


def bondi_radii(pdb):
    return np.array([BONDI.get(e, 1.5) for e in pdb.elements])


def test_module_layout():
    assert sasa.__all__ == [
        "atom_sasa", "residue_sasa", "relative_sasa", "total_sasa", "batch_atom_sasa",
        "batch_residue_sasa", "batch_relative_sasa", "batch_total_sasa", "load_and_sasa",
        "BatchItem", "BatchResult"]
    assert sasa.atom_sasa.__text_signature__ == '(pdb, probe=1.4, n_points=960, radii="bondi")'
    assert sasa.load_and_sasa.__doc__.splitlines()[0] == (
        "Load files and compute total SASA in one parallel call.")


@pytest.mark.parametrize("element, name, radius", [("C", "C1", 1.70), ("SE", "SE", 1.90),
                                                   ("ZN", "ZN", 1.39), ("CL", "CL", 1.75)])
def test_isolated_atom_is_analytic(tmp_path, element, name, radius):
    path = write_pdb(tmp_path / "one.pdb", [(name, "LIG", "A", 1, 1.0, 2.0, 3.0, element, True)])
    pdb = io.load(path)
    expected = (radius + 1.4) * (radius + 1.4) * (1.0 * 4 * math.pi)
    assert sasa.total_sasa(pdb) == expected
    assert sasa.atom_sasa(pdb).tolist() == [expected]


def test_matches_numpy_reference(lysozyme):
    assert lysozyme.atom_count > 500  # the parallel path
    ref = reference_sasa(lysozyme.coords, bondi_radii(lysozyme), 960, 1.4)
    got = sasa.atom_sasa(lysozyme)
    assert got.dtype == np.float64 and got.flags.c_contiguous and got.flags.writeable
    np.testing.assert_allclose(got, ref, rtol=0, atol=1e-9)


def test_totals_identical_across_threads_and_forms(lysozyme, data_dir):
    total = sasa.total_sasa(lysozyme)
    running = -0.0
    for a in sasa.atom_sasa(lysozyme).tolist():
        running += a
    assert total == running  # summed in atom order
    for n_threads in (1, 2, 8, None):
        batch = sasa.batch_total_sasa([lysozyme, lysozyme], n_threads=n_threads)
        assert batch.tolist() == [total, total]
        loaded = sasa.load_and_sasa([str(data_dir / "1aki.pdb")], n_threads=n_threads)
        assert loaded.values == [total]
    atoms = sasa.atom_sasa(lysozyme)
    assert sasa.batch_atom_sasa([lysozyme])[0].tobytes() == atoms.tobytes()
    residues = sasa.residue_sasa(lysozyme)
    assert sasa.batch_residue_sasa([lysozyme], n_threads=3)[0].tobytes() == residues.tobytes()
    rel = sasa.relative_sasa(lysozyme, radii="protor")
    np.testing.assert_array_equal(sasa.batch_relative_sasa([lysozyme], radii="protor")[0], rel)


def test_biopython_peer(data_dir, lysozyme):
    PDB = peer("Bio.PDB", "biopython")
    from Bio.PDB.SASA import ShrakeRupley
    structure = PDB.PDBParser(QUIET=True).get_structure("x", str(data_dir / "1aki.pdb"))
    ShrakeRupley(probe_radius=1.4, n_points=960, radii_dict=BONDI).compute(structure[0],
                                                                           level="M")
    theirs = structure[0].sasa
    ours = sasa.total_sasa(lysozyme)
    assert abs(ours - theirs) / theirs < 1e-3


def test_freesasa_peer(lysozyme):
    freesasa = peer("freesasa")
    params = freesasa.Parameters({"algorithm": freesasa.ShrakeRupley, "n-points": 960,
                                  "probe-radius": 1.4})
    radii = bondi_radii(lysozyme)
    theirs = freesasa.calcCoord(lysozyme.coords.ravel(), radii, params).totalArea()
    ours = sasa.total_sasa(lysozyme)
    assert abs(ours - theirs) / theirs < 5e-3


def test_residue_and_relative_values(tmp_path):
    atoms = [
        ("N", "ALA", "A", 1, 0.0, 0.0, 0.0, "N"), ("CA", "ALA", "A", 1, 1.4, 0.0, 0.0, "C"),
        ("O", "HOH", "A", 2, 9.0, 0.0, 0.0, "O", True),
        ("CA", "GLY", "A", 3, 20.0, 0.0, 0.0, "C"),
        ("CA", "MSE", "A", 4, 30.0, 0.0, 0.0, "C", True),
    ]
    pdb = io.load(write_pdb(tmp_path / "r.pdb", atoms))
    areas = sasa.atom_sasa(pdb)
    res = sasa.residue_sasa(pdb)
    assert res.tolist() == [-0.0 + areas[0] + areas[1], areas[2], areas[3], areas[4]]
    rel = sasa.relative_sasa(pdb)
    assert rel[0] == res[0] / 129 and rel[2] == res[2] / 104
    assert math.isnan(rel[1]) and math.isnan(rel[3])


@pytest.mark.parametrize(
    "kwargs, exc, message",
    [
        ({"radii": "vdw"}, ValueError, "Unknown radii set 'vdw'. Use 'bondi' or 'protor'."),
        ({"radii": " bondi"}, ValueError, "Unknown radii set ' bondi'. Use 'bondi' or 'protor'."),
        ({"n_points": 0, "radii": "x"}, ValueError, "n_points must be > 0"),
        ({"n_points": -1}, OverflowError, "argument 'n_points': out of range integral type conversion attempted"),
        ({"n_points": 2.0}, TypeError, "argument 'n_points': "),
        ({"probe": float("nan")}, ValueError, "probe must be a finite number"),
        ({"probe": float("inf")}, ValueError, "probe must be a finite number"),
        ({"probe": -0.1}, ValueError, "probe must be non-negative"),
        ({"probe": None}, TypeError, "argument 'probe': "),
    ],
)
def test_argument_errors(lysozyme, kwargs, exc, message):
    for call in (lambda: sasa.total_sasa(lysozyme, **kwargs),
                 lambda: sasa.batch_atom_sasa([lysozyme], **kwargs),
                 lambda: sasa.load_and_sasa(["none.pdb"], **kwargs)):
        with pytest.raises(exc) as info:
            call()
        assert str(info.value).startswith(message)


@pytest.mark.parametrize("name", ["PROTOR", "Bondi", "naccess", "FreeSASA"])
def test_radii_names(lysozyme, name):
    assert sasa.total_sasa(lysozyme, n_points=50, radii=name) > 0


def test_list_arguments(lysozyme):
    with pytest.raises(TypeError, match="^argument 'pdb': 'int' object cannot be converted to 'PyPDB'$"):
        sasa.atom_sasa(3)
    with pytest.raises(TypeError, match="^argument 'structures': 'tuple' object cannot be"):
        sasa.batch_total_sasa((lysozyme,))
    with pytest.raises(TypeError, match="^'int' object cannot be converted to 'PyPDB'$"):
        sasa.batch_atom_sasa([lysozyme, 1, "x"])
    with pytest.raises(TypeError, match="^'int' object cannot be converted to 'PyString'$"):
        sasa.load_and_sasa(["a.pdb", 7])
    with pytest.raises(TypeError, match="^argument 'paths': 'tuple' object"):
        sasa.load_and_sasa(("a.pdb",))
    assert sasa.batch_total_sasa([]).shape == (0,)
    assert sasa.batch_atom_sasa([]) == []


@pytest.mark.parametrize("n_points", [2**62, 10**10])
def test_huge_point_count_is_memory_error(lysozyme, n_points):
    # 10**10 points fit the address space but not the machine's memory.
    with pytest.raises(MemoryError):
        sasa.total_sasa(lysozyme, n_points=n_points)
    with pytest.raises(MemoryError):
        sasa.batch_total_sasa([lysozyme], n_points=n_points)


def test_load_and_sasa_failures(tmp_path, data_dir, lysozyme):
    paths = [str(tmp_path / "missing.pdb"), str(data_dir / "1aki.pdb")]
    result = sasa.load_and_sasa(paths, n_points=100)
    assert (result.n_attempted, result.n_ok, result.n_failed) == (2, 1, 1)
    assert result[0].ok is False and result[0].error
    assert result[1].value == sasa.total_sasa(lysozyme, n_points=100)
    with pytest.raises(RuntimeError, match=r"^batch item 0 failed \(strict mode\): "):
        sasa.load_and_sasa(paths, n_points=100, strict=True)


def test_wide_structure_bins_every_atom(tmp_path):
    # Far wider than 150 cell edges: two touching atoms at each end must still see each other.
    atoms = [("C1", "LIG", "A", 1, 0.0, 0.0, 0.0, "C", True),
             ("C2", "LIG", "A", 1, 1.5, 0.0, 0.0, "C", True),
             ("C3", "LIG", "A", 2, 5000.0, 0.0, 0.0, "C", True),
             ("C4", "LIG", "A", 2, 5001.5, 0.0, 0.0, "C", True)]
    pdb = io.load(write_pdb(tmp_path / "wide.pdb", atoms))
    areas = sasa.atom_sasa(pdb)
    ref = reference_sasa(pdb.coords, bondi_radii(pdb), 960, 1.4)
    np.testing.assert_array_equal(areas, ref)
    assert areas[2] == areas[0] < (1.7 + 1.4) ** 2 * 4 * math.pi
    # A probe that shrinks the neighbour cells to nothing is refused.
    with pytest.raises(ValueError, match="probe must be non-negative"):
        sasa.atom_sasa(pdb, probe=-5.0)
