import numpy as np
import pytest

import corvane_connector as cc

g = cc.py_geometry
NC = "The given array is not contiguous"


def rotation(a, b):
    rz = np.array([[np.cos(a), -np.sin(a), 0], [np.sin(a), np.cos(a), 0], [0, 0, 1]])
    rx = np.array([[1, 0, 0], [0, np.cos(b), -np.sin(b)], [0, np.sin(b), np.cos(b)]])
    return rx @ rz


@pytest.fixture
def pair():
    rng = np.random.default_rng(7)
    x = rng.normal(size=(25, 3)) * 8.0
    r, t = rotation(0.8, -0.3), np.array([3.0, -1.5, 10.0])
    return x, x @ r.T + t, r, t


def test_registration():
    assert g.__all__ == ["kabsch_superpose", "rmsd", "rmsd_no_super", "apply_transform",
                         "assign_secondary_structure", "tm_score"]
    assert g.__doc__ == ""
    assert g.tm_score.__text_signature__ == "(x, y, invmap)"
    assert g.apply_transform.__doc__.splitlines()[0] == \
        "Apply a rotation and translation to coordinates: y = R @ x + t."


def test_superposition_recovers_motion(pair):
    x, y, r, t = pair
    rmsd, rot, trans = g.kabsch_superpose(x, y)
    assert rmsd == pytest.approx(0.0, abs=1e-5)
    np.testing.assert_allclose(rot, r, atol=1e-9)
    np.testing.assert_allclose(trans, t, atol=1e-9)
    assert rot.flags.c_contiguous and rot.flags.writeable and trans.shape == (3,)
    assert g.rmsd(x, y) == pytest.approx(0.0, abs=1e-5)
    np.testing.assert_allclose(g.apply_transform(x, rot, trans), y, atol=1e-9)


def test_rmsd_without_superposition():
    x = np.arange(12.0).reshape(4, 3)
    shifted = x + [1.0, 0.0, 0.0]
    assert g.rmsd_no_super(x, shifted) == pytest.approx(1.0)
    assert g.rmsd(x, shifted) == pytest.approx(0.0, abs=1e-6)


def test_one_point():
    rmsd, rot, trans = g.kabsch_superpose(np.array([[1.0, 2, 3]]), np.array([[4.0, 0, -1]]))
    assert rmsd == 0.0
    np.testing.assert_array_equal(rot, np.eye(3))
    np.testing.assert_array_equal(trans, [3.0, -2.0, -4.0])


def test_fortran_order_is_read_by_strides(pair):
    x, _, r, t = pair
    # r.T is a Fortran-ordered view: it must mean the transposed matrix.
    out = g.apply_transform(x, r.T, t)
    np.testing.assert_allclose(out, x @ r + t, atol=1e-12)
    np.testing.assert_allclose(g.apply_transform(np.asfortranarray(x), r, t), x @ r.T + t, atol=1e-12)
    same = g.apply_transform(x, np.eye(3), np.zeros(3))
    np.testing.assert_array_equal(same, x)
    assert same is not x
    # Any sequence of three numbers serves as the translation.
    for seq in (t.tolist(), tuple(t), [int(round(v)) for v in t]):
        np.testing.assert_array_equal(g.apply_transform(x, r, seq), g.apply_transform(x, r, np.array(seq, float)))


@pytest.mark.parametrize("call, exc, message", [
    (lambda x: g.rmsd(x[:, :2], x), ValueError, "Expected Nx3 array"),
    (lambda x: g.rmsd(x, x[:, :2]), ValueError, "Expected Nx3 array"),
    (lambda x: g.rmsd(np.zeros((4, 6))[:, ::2], x[:4]), ValueError, "Array not contiguous: " + NC),
    (lambda x: g.rmsd(x, x[:-1]), ValueError, "x and y must have the same number of points"),
    (lambda x: g.rmsd_no_super(x, x[:-1]), ValueError, "x and y must have the same number of points"),
    (lambda x: g.kabsch_superpose(x[:0], x[:0]), ValueError, "Empty coordinate arrays"),
    (lambda x: g.apply_transform(x, np.zeros((3, 4)), np.zeros(2)), ValueError, "Rotation must be 3x3"),
    (lambda x: g.apply_transform(x, np.eye(3), np.zeros(2)), ValueError, "Translation must have length 3"),
    (lambda x: g.apply_transform(x, np.eye(3), [0.0, 0.0]), ValueError, "Translation must have length 3"),
    (lambda x: g.apply_transform(x, np.eye(3), (0, 0, 0, 0)), ValueError, "Translation must have length 3"),
    (lambda x: g.apply_transform(x, np.zeros((3, 4)), [0.0]), ValueError, "Rotation must be 3x3"),
    (lambda x: g.apply_transform(x, np.eye(6)[::2, ::2], np.zeros(3)), ValueError,
     "Rotation not contiguous: " + NC),
    (lambda x: g.apply_transform(x, np.eye(3), np.zeros(6)[::2]), ValueError,
     "Translation not contiguous: " + NC),
    (lambda x: g.tm_score(x, x, np.zeros(len(x) * 2, np.int32)[::2]), ValueError, "invmap not contiguous: " + NC),
    (lambda x: g.tm_score(x, x, np.zeros(3, np.int32)), ValueError, "invmap length must match y length"),
    (lambda x: g.rmsd(x.tolist(), x), TypeError,
     "argument 'x': 'list' object cannot be converted to 'PyArray<f64, Ix2>'"),
    (lambda x: g.rmsd(x, x.astype(np.float32)), TypeError,
     "argument 'y': 'ndarray' object cannot be converted to 'PyArray<f64, Ix2>'"),
    (lambda x: g.rmsd(x[None], x), TypeError,
     "argument 'x': 'ndarray' object cannot be converted to 'PyArray<f64, Ix2>'"),
    (lambda x: g.tm_score(x, x, np.zeros(len(x), np.int64)), TypeError,
     "argument 'invmap': 'ndarray' object cannot be converted to 'PyArray<i32, Ix1>'"),
    (lambda x: g.apply_transform(x, np.eye(3), np.eye(3)), TypeError,
     "argument 'translation': 'ndarray' object cannot be converted to 'PyArray<f64, Ix1>'"),
    (lambda x: g.apply_transform(x, np.eye(3), "xyz"), TypeError,
     "argument 'translation': 'str' object cannot be converted to 'PyArray<f64, Ix1>'"),
    (lambda x: g.apply_transform(x, np.eye(3), [0.0, "1", 0.0]), TypeError,
     "argument 'translation': must be real number, not str"),
])
def test_bad_input(pair, call, exc, message):
    with pytest.raises(exc) as e:
        call(pair[0])
    assert str(e.value) == message


def test_tm_score_of_alignment(pair):
    x, y, r, t = pair
    ident = np.arange(len(y), dtype=np.int32)
    tm, n, rmsd, rot, trans = g.tm_score(x, y, ident)
    assert tm == pytest.approx(1.0) and n == len(y) and rmsd == pytest.approx(0.0, abs=1e-5)
    np.testing.assert_allclose(rot, r, atol=1e-9)
    np.testing.assert_allclose(trans, t, atol=1e-9)

    tm, n, rmsd, rot, trans = g.tm_score(x, y, np.full(len(y), -1, np.int32))
    assert (tm, n, rmsd) == (0.0, 0, 0.0)
    np.testing.assert_array_equal(rot, np.eye(3))
    np.testing.assert_array_equal(trans, np.zeros(3))

    # Normalised by len(y): half the residues aligned exactly scores one half.
    half = ident.copy()
    half[::2] = -1
    assert g.tm_score(x, y, half)[0] == pytest.approx(len(y[1::2]) / len(y))


@pytest.mark.parametrize("entry", [25, 1000])
def test_tm_score_rejects_entries_beyond_x(pair, entry):
    x, y, _, _ = pair
    invmap = np.arange(len(y), dtype=np.int32)
    invmap[3] = entry
    with pytest.raises(ValueError, match=rf"invmap\[3\] = {entry}"):
        g.tm_score(x, y, invmap)


def test_tm_score_uses_d0_of_short_chains():
    # Ten residues: d0 = 0.5. Eight pairs sit exactly on y and two are 0.6 A off: the best
    # superposition is the exact one and scores 8 + 2 / (1 + 0.6² / 0.5²).
    y = np.array([[3.8 * i, 2.0 * np.sin(i), 1.0 * np.cos(2 * i)] for i in range(10)])
    x = y.copy()
    x[[2, 7], 2] += 0.6
    tm = g.tm_score(x, y, np.arange(10, dtype=np.int32))[0]
    assert tm == pytest.approx((8 + 2 / (1 + 0.36 / 0.25)) / 10, abs=1e-9)


def test_secondary_structure():
    i = np.arange(12)
    a = np.radians(100.0) * i
    helix = np.stack([2.3 * np.cos(a), 2.3 * np.sin(a), 1.5 * i], axis=1)
    assert g.assign_secondary_structure(helix) == "CCHHHHHHHHCC"
    assert g.assign_secondary_structure(helix[:4]) == "CCCC"
    assert g.assign_secondary_structure(np.zeros((0, 3))) == ""
