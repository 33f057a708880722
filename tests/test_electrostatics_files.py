import errno
import os
import shutil
import subprocess
from pathlib import Path

import numpy as np
import pytest

import corvane_connector as cc
from child_process import run_python
from meshes import icosphere

es = cc.py_electrostatics
DATA = Path(__file__).resolve().parent / "data"


def write(tmp_path, name, text):
    p = tmp_path / name
    p.write_bytes(text.encode() if isinstance(text, str) else text)
    return str(p)


# ---------------------------------------------------------------------------------------
# OFF


def test_off_with_comments_and_blank_lines(tmp_path):
    path = write(tmp_path, "m.off", "# made by hand\n\nOFF\r\n# counts\n4 2 5\n0 0 0\n\n1 0 0 extra\n"
                 "0 1 0\n0 0 1\n3 0 1 2 255 0 0\n  # between faces\n3 0 2 3\ntrailing junk\n")
    m = es.read_off_py(path)
    assert list(m) == ["vertices", "triangles"]
    assert m["vertices"].dtype == np.float64 and m["triangles"].dtype == np.int64
    np.testing.assert_array_equal(m["vertices"], [[0, 0, 0], [1, 0, 0], [0, 1, 0], [0, 0, 1]])
    np.testing.assert_array_equal(m["triangles"], [[0, 1, 2], [0, 2, 3]])


def test_off_empty_counts(tmp_path):
    m = es.read_off_py(write(tmp_path, "e.off", "OFF\n0 0 0\n"))
    assert m["vertices"].shape == (0, 3) and m["triangles"].shape == (0, 3)


@pytest.mark.parametrize("text, message", [
    ("", "empty OFF file"),
    ("# only a comment\n\n", "empty OFF file"),
    ("OFF 3 1 0\n", 'expected OFF magic, got "OFF 3 1 0"'),
    ("COFF\n", 'expected OFF magic, got "COFF"'),
    ("OFF\n", "missing OFF counts line"),
    ("OFF\n3\n", "OFF counts line needs n_nodes n_elem"),
    ("OFF\n-3 1\n", 'expected integer, got "-3"'),
    ("OFF\n3 1\n0 0 0\n", "OFF truncated in node block"),
    ("OFF\n1 1\n0 0\n", 'OFF node line needs x y z: "0 0"'),
    ("OFF\n1 0\n0 0 x\n", 'expected float, got "x"'),
    ("OFF\n1 0\n0 0 1e\n", 'expected float, got "1e"'),
    ("OFF\n1 0\n0 0 0x10\n", 'expected float, got "0x10"'),
    ("OFF\n3 2\n0 0 0\n1 0 0\n0 1 0\n3 0 1 2\n", "OFF truncated in element block"),
    ("OFF\n4 1\n0 0 0\n1 0 0\n0 1 0\n0 0 1\n4 0 1 2 3\n",
     "OFF reader supports triangles only, got valence 4"),
    ("OFF\n3 1\n0 0 0\n1 0 0\n0 1 0\n3 0 1\n", 'OFF triangle needs 3 indices: "3 0 1"'),
    ("OFF\n5 1\n0 0 0\n1 0 0\n0 1 0\n0 0 1\n1 1 1\n3 0 1 7\n", "index 7 out of range 0..5"),
    ("OFF\n1 0\n\"\\\t0 0\n", 'expected float, got "\\"\\\\"'),
    ("OFF\n1 0\n0 0 0\x01\n", 'expected float, got "0\\u{1}"'),
])
def test_off_errors(tmp_path, text, message):
    with pytest.raises(ValueError) as e:
        es.read_off_py(write(tmp_path, "bad.off", text))
    assert str(e.value) == message


def test_off_float_forms(tmp_path):
    m = es.read_off_py(write(tmp_path, "f.off", "OFF\n2 0\n+1.5 -.25 3.\n1E2 -0 .5e+1\n"))
    v = m["vertices"]
    assert v[0].tolist() == [1.5, -0.25, 3.0]
    assert v[1].tolist() == [100.0, 0.0, 5.0]
    # inf and nan are float tokens, but no vertex holds one
    with pytest.raises(ValueError) as e:
        es.read_off_py(write(tmp_path, "g.off", "OFF\n2 0\n+1.5 -.25 3.\n1E2 inf -NaN\n"))
    assert str(e.value) == 'line 4: expected a finite number, got "inf"'


def test_invalid_utf8_is_a_value_error(tmp_path):
    with pytest.raises(ValueError):
        es.read_off_py(write(tmp_path, "u.off", b"OFF\n1 0\n0 0 \xff\n"))


@pytest.mark.parametrize("reader", ["off", "hmo", "pqr", "msms"])
def test_missing_file_and_directory(tmp_path, reader):
    fn = getattr(es, f"read_{reader}_py")
    missing = [str(tmp_path / "nope")] * (2 if reader == "msms" else 1)
    with pytest.raises(FileNotFoundError):
        fn(*missing)
    with pytest.raises(OSError) as e:
        fn(*[str(tmp_path)] * len(missing))
    assert not isinstance(e.value, FileNotFoundError)


def test_write_then_read_round_trip(tmp_path):
    V, F = icosphere(2, 1.7, center=(1e3, -2.5, 1 / 3))
    path = str(tmp_path / "s.off")
    assert es.write_off_py(path, V, F) is None
    m = es.read_off_py(path)
    np.testing.assert_array_equal(m["triangles"], F)
    np.testing.assert_allclose(m["vertices"], V, rtol=0, atol=1e-10)


def test_write_format(tmp_path):
    path = str(tmp_path / "t.off")
    es.write_off_py(path, np.array([[0.5, -0.0, 1 / 3], [1e6, 2, 3], [0, 1, 0]]), np.array([[0, 1, 2]]))
    assert open(path).read() == ("OFF\n3 1 0\n0.5000000000 -0.0000000000 0.3333333333\n"
                                 "1000000.0000000000 2.0000000000 3.0000000000\n"
                                 "0.0000000000 1.0000000000 0.0000000000\n3 0 1 2\n")


@pytest.mark.parametrize("V, F, message", [
    (np.zeros((3, 2)), np.zeros((1, 3), np.int64), "vertices must be V\u00d73"),
    (np.zeros((3, 3)), np.zeros((1, 4), np.int64), "triangles must be F\u00d73"),
    (np.asfortranarray(np.zeros((3, 3))), np.zeros((1, 3), np.int64),
     "vertices not C-contiguous: The given array is not contiguous"),
    (np.zeros((3, 3)), np.zeros((2, 3), np.int64)[:, ::-1],
     "triangles not C-contiguous: The given array is not contiguous"),
    (np.array([[0, 0, np.nan], [1, 0, 0], [0, 1, 0]]), np.array([[0, 1, 2]]), "non-finite vertex coordinate"),
    (np.zeros((3, 3)), np.array([[0, 1, 3]]), "triangle index 3 out of range 0..3"),
    (np.zeros((3, 3)), np.array([[0, -1, 2]]), "triangle index -1 out of range 0..3"),
    (np.zeros((3, 3)), np.array([[0, -1, 2]], np.int8), "triangle index -1 out of range 0..3"),
    (np.zeros((3, 3)), np.array([[0, 1, 3]], np.uint32), "triangle index 3 out of range 0..3"),
    (np.zeros((3, 3)), np.array([[0, 1, 2**64 - 1]], np.uint64),
     "triangle index 18446744073709551615 out of range 0..3"),
])
def test_write_errors_touch_no_file(tmp_path, V, F, message):
    path = tmp_path / "x.off"
    with pytest.raises(ValueError) as e:
        es.write_off_py(str(path), V, F)
    assert str(e.value) == message
    assert not path.exists()


@pytest.mark.parametrize("F", [np.array([[0, 1, 2]], np.float64), np.array([[0, 1, 1]], bool)])
def test_write_refuses_triangles_that_are_not_integers(tmp_path, F):
    with pytest.raises(TypeError, match="^argument 'triangles': "):
        es.write_off_py(str(tmp_path / "x.off"), np.zeros((3, 3)), F)


def test_write_takes_unsigned_and_narrow_triangles(tmp_path):
    V, F = icosphere(1, 1.0)
    for dtype in (np.uint32, np.int16, np.dtype(">u2")):
        path = str(tmp_path / "s.off")
        es.write_off_py(path, V, F.astype(dtype))
        np.testing.assert_array_equal(es.read_off_py(path)["triangles"], F)


def test_write_into_missing_directory(tmp_path):
    with pytest.raises(FileNotFoundError):
        es.write_off_py(str(tmp_path / "no" / "x.off"), np.zeros((0, 3)), np.zeros((0, 3), np.int64))


@pytest.mark.parametrize("call", [
    lambda p: es.read_off_py(p), lambda p: es.read_hmo_py(p), lambda p: es.read_pqr_py(p),
    lambda p: es.read_msms_py(p, p), lambda p: es.write_off_py(p, np.zeros((3, 3)), np.array([[0, 1, 2]])),
])
def test_path_with_nul_is_refused(tmp_path, call):
    # Cut at the NUL the name would be this existing file: it must be neither read nor replaced.
    victim = tmp_path / "victim.off"
    victim.write_text("OFF\n0 0 0\n")
    with pytest.raises(ValueError, match="embedded null byte"):
        call(str(victim) + "\0x")
    assert victim.read_text() == "OFF\n0 0 0\n"


def test_failed_write_keeps_the_old_file(tmp_path):
    # A file-size limit stops the write part-way; the old file must survive whole.
    path = tmp_path / "old.off"
    path.write_text("OFF\n0 0 0\n")
    script = f"""
import resource, signal, numpy as np, corvane_connector as cc
signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
resource.setrlimit(resource.RLIMIT_FSIZE, (4096, 4096))
try:
    cc.py_electrostatics.write_off_py({str(path)!r}, np.zeros((1000, 3)), np.zeros((0, 3), np.int64))
except OSError as e:
    print("OSError", e)
"""
    out = run_python(script, timeout=60)
    assert out.stdout.startswith("OSError"), out.stdout
    assert path.read_text() == "OFF\n0 0 0\n"
    assert os.listdir(tmp_path) == ["old.off"]


def test_write_through_link_loop_is_refused(tmp_path):
    link = tmp_path / "loop.off"
    link.symlink_to("loop.off")
    with pytest.raises(OSError, match=os.strerror(errno.ELOOP)):
        es.write_off_py(str(link), np.zeros((3, 3)), np.array([[0, 1, 2]]))
    assert link.is_symlink()


# ---------------------------------------------------------------------------------------
# HMO


HMO = """header line
BEG_NODL_DATA
4
1 0.0 0.0 0.0
2 1.0 0.0 0.0

3 0.0 1.0 0.0
4 0.0 0.0 1.0
END_NODL_DATA
ignored
BEG_ELEM_DATA
2
1 0 0 1 2 3 extra
2 0 0 1 3 4
END_ELEM_DATA
BEG_CHARGE_DATA
2
1 0.1 0.2 0.3 -1.0
2 0.2 0.2 0.2 0.0
END_CHARGE_DATA
"""


def test_hmo(tmp_path):
    m = es.read_hmo_py(write(tmp_path, "a.hmo", HMO))
    assert list(m) == ["vertices", "triangles", "charge_positions", "charge_values"]
    assert m["vertices"].shape == (4, 3)
    np.testing.assert_array_equal(m["triangles"], [[0, 1, 2], [0, 2, 3]])
    np.testing.assert_array_equal(m["charge_positions"], [[0.1, 0.2, 0.3], [0.2, 0.2, 0.2]])
    np.testing.assert_array_equal(m["charge_values"], [-1.0, 0.0])


def test_hmo_without_charges(tmp_path):
    text = HMO[:HMO.index("BEG_CHARGE_DATA")]
    m = es.read_hmo_py(write(tmp_path, "b.hmo", text))
    assert m["charge_positions"].shape == (0, 3) and m["charge_values"].shape == (0,)


@pytest.mark.parametrize("edit, message", [
    (("1 0 0 1 2 3 extra", "1 0 0 0 2 3"), "1-based node id 0 out of range 1..=4"),
    (("2 0 0 1 3 4", "2 0 0 1 3 5"), "1-based node id 5 out of range 1..=4"),
    (("2 1.0 0.0 0.0", "2 1.0 0.0"), 'HMO node row needs id x y z: "2 1.0 0.0"'),
    (("2 0 0 1 3 4", "2 0 0 1 3"), 'HMO element row needs id ? ? i j k: "2 0 0 1 3"'),
    (("1 0.1 0.2 0.3 -1.0", "1 0.1 0.2 0.3"), 'HMO charge row needs id x y z val: "1 0.1 0.2 0.3"'),
    (("BEG_ELEM_DATA", "BEG_ELEMS"), "HMO file missing BEG_NODL_DATA or BEG_ELEM_DATA block"),
])
def test_hmo_errors(tmp_path, edit, message):
    with pytest.raises(ValueError) as e:
        es.read_hmo_py(write(tmp_path, "c.hmo", HMO.replace(*edit)))
    assert str(e.value) == message


def test_hmo_elements_before_nodes_fail(tmp_path):
    nodes = HMO[HMO.index("BEG_NODL_DATA"):HMO.index("ignored")]
    elems = HMO[HMO.index("BEG_ELEM_DATA"):HMO.index("BEG_CHARGE_DATA")]
    with pytest.raises(ValueError, match="^1-based node id 1 out of range 1..=0$"):
        es.read_hmo_py(write(tmp_path, "d.hmo", elems + nodes))


# ---------------------------------------------------------------------------------------
# PQR


def test_pqr(tmp_path):
    text = ("REMARK x\n"
            "ATOM      1  N   ALA A   1      1.000   2.000   3.000 -0.30 1.82\n"
            "ATOM      2  CA  ALA     1      4.0     5.0     6.0    0.00 1.90\n"
            "HETATM    3  O   HOH     2      7.0     8.0     9.0   -0.80 1.50\n"
            "ATOM 4 C 1.5 2.5 3.5 -0.0 1.0\n"
            " ATOM 5 C 1 1 1 1 1\n"
            "ATOM 6 C 0 0 0 0.5 1\n")
    m = es.read_pqr_py(write(tmp_path, "a.pqr", text))
    assert list(m) == ["charge_positions", "charge_values"]
    np.testing.assert_array_equal(m["charge_positions"], [[1, 2, 3], [0, 0, 0]])
    np.testing.assert_array_equal(m["charge_values"], [-0.3, 0.5])


@pytest.mark.parametrize("text, message", [
    ("ATOM 1 2 3", 'PQR record too short: "ATOM 1 2 3"'),
    ("ATOM 1 2 3 N", 'PQR record too short: "ATOM 1 2 3 N"'),
    ("ATOM 1 N x 2 3 0.5 1.0", 'line 1: expected float, got "x"'),
    ("REMARK\nATOM 1 N 1 2 3 0.5 1.0\nATOM 2 N 1 2 3 q 1.0 N", 'line 3: expected float, got "q"'),
    ("ATOM 1 N 1 2 3 0.5 r", 'line 1: expected float, got "N"'),
    ("ATOM 1 N 1 2 3 0.5 r N", 'line 1: expected float, got "r"'),
    ("ATOM 1 N 1 2 3 0.5 1.0x", 'line 1: expected float, got "N"'),
])
def test_pqr_errors(tmp_path, text, message):
    with pytest.raises(ValueError) as e:
        es.read_pqr_py(write(tmp_path, "b.pqr", text + "\n"))
    assert str(e.value) == message


PQR_OBABEL = DATA / "1l2y_res1-2_obabel.pqr"


def test_pqr_with_an_element_column():
    # Written by `obabel 1l2y_res1-2.pdb -O x.pqr --partialcharge gasteiger`: the element symbol
    # follows the radius on every ATOM line. Gasteiger charges of the neutral dipeptide sum to 0.
    m = es.read_pqr_py(str(PQR_OBABEL))
    assert m["charge_positions"].shape == (35, 3)
    np.testing.assert_array_equal(m["charge_positions"][0], [-8.901, 4.127, -0.555])
    assert m["charge_values"][0] == 0.38599613
    assert abs(m["charge_values"].sum()) < 1e-6


@pytest.mark.skipif(shutil.which("obabel") is None, reason="obabel not installed")
def test_pqr_reads_as_obabel_reads_it():
    out = subprocess.run(["obabel", "-ipqr", str(PQR_OBABEL), "-omol2"], capture_output=True, text=True,
                         check=True).stdout
    rows = out.split("@<TRIPOS>ATOM\n")[1].split("@<TRIPOS>")[0].splitlines()
    ref = np.array([[float(v) for v in r.split()[2:5] + r.split()[8:9]] for r in rows])
    m = es.read_pqr_py(str(PQR_OBABEL))
    np.testing.assert_allclose(m["charge_positions"], ref[:, :3], atol=5e-4)
    np.testing.assert_allclose(m["charge_values"], ref[:, 3], atol=5e-5)
    assert m["charge_values"].sum() == pytest.approx(ref[:, 3].sum(), abs=35 * 5e-5)


# ---------------------------------------------------------------------------------------
# MSMS

VERT = "# MSMS\n#faces\n 3 10 1.4 1.5\n0 0 0 0 0 1 7 1 2\n1 0 0 0 0 1 7 1 2\n\n0 1 0 0 0 1 7 1 2\n"
FACE = "# MSMS\n#\n 1 3 1.4 1.5\n 1 2 3 1 5\n"


def test_msms(tmp_path):
    m = es.read_msms_py(write(tmp_path, "a.vert", VERT), write(tmp_path, "a.face", FACE))
    np.testing.assert_array_equal(m["vertices"], [[0, 0, 0], [1, 0, 0], [0, 1, 0]])
    np.testing.assert_array_equal(m["triangles"], [[0, 1, 2]])


def test_msms_without_declared_counts(tmp_path):
    vert = VERT.replace(" 3 10 1.4", " x 10 1.4")
    face = FACE.replace(" 1 3 1.4 1.5", "")
    m = es.read_msms_py(write(tmp_path, "b.vert", vert), write(tmp_path, "b.face", face))
    assert m["triangles"].shape == (1, 3)


@pytest.mark.parametrize("vert, face, message", [
    ("# a\n#b\n", FACE, "MSMS .vert/.face must have 3 header lines"),
    (VERT, "#\n", "MSMS .vert/.face must have 3 header lines"),
    (VERT.replace(" 3 10", " 10 10"), FACE, "MSMS .vert declares 10 vertices, found 3"),
    (VERT.replace(" 3 10", " 10 10"), FACE.replace(" 1 3 1.4", " 2 3 1.4"),
     "MSMS .vert declares 10 vertices, found 3"),
    (VERT, FACE.replace(" 1 3 1.4", " 2 3 1.4"), "MSMS .face declares 2 faces, found 1"),
    (VERT + "1 1\n", FACE, 'MSMS vertex row needs x y z: "1 1"'),
    (VERT, FACE + "1 2\n", 'MSMS face row needs i j k: "1 2"'),
    (VERT, FACE.replace(" 1 2 3 1 5", " 1 2 4"), "1-based node id 4 out of range 1..=3"),
])
def test_msms_errors(tmp_path, vert, face, message):
    with pytest.raises(ValueError) as e:
        es.read_msms_py(write(tmp_path, "c.vert", vert), write(tmp_path, "c.face", face))
    assert str(e.value) == message


def test_mesh_from_file_solves(tmp_path):
    V, F = icosphere(2, 2.0)
    path = str(tmp_path / "s.off")
    es.write_off_py(path, V, F)
    m = es.read_off_py(path)
    r = es.solve_surface_py(m["vertices"], m["triangles"], np.zeros((1, 3)), np.ones(1))
    assert r["rfenergy"] == pytest.approx(es.born_energy_py(1.0, 2.0), rel=0.03)
