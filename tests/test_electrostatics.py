import math
import warnings
from pathlib import Path

import numpy as np
import pytest

import corvane_connector as cc
from meshes import flipped, icosphere, tetrahedron, union

es = cc.py_electrostatics
DATA = Path(__file__).resolve().parent / "data"

BORN = 694.6767492493138
VOLT = 14.399639772478396
KEYS = ["surface_potential", "rfenergy", "iterations", "residual", "converged", "n_elements",
        "watertight", "oriented", "is_outward", "signed_volume", "n_components", "n_cavities",
        "components_touch", "charge_components", "n_duplicate_faces", "n_self_intersections",
        "flipped_to_outward", "quadrature", "capped_panels", "min_angle_deg", "max_aspect_ratio",
        "n_near_degenerate", "min_charge_gap_ratio", "n_charges_outside"]


def solve(V, F, pos, q, **kw):
    """The solve with its warnings collected: (result dict, warning texts)."""
    with warnings.catch_warnings(record=True) as w:
        warnings.simplefilter("always")
        r = es.solve_surface_py(np.ascontiguousarray(V, float), np.ascontiguousarray(F, np.int64),
                                np.atleast_2d(np.asarray(pos, float)), np.atleast_1d(np.asarray(q, float)),
                                **kw)
    return r, [str(x.message) for x in w]


def solve_error(V, F, pos, q, **kw):
    with warnings.catch_warnings(record=True) as w:
        warnings.simplefilter("always")
        with pytest.raises(ValueError) as e:
            es.solve_surface_py(V, F, np.atleast_2d(np.asarray(pos, float)),
                                np.atleast_1d(np.asarray(q, float)), **kw)
    return str(e.value), [str(x.message) for x in w]


@pytest.fixture(scope="module")
def sphere2():
    return icosphere(2, 2.0)


@pytest.fixture(scope="module")
def sphere3():
    return icosphere(3, 2.0)


def nonlocal_sphere_law(q, R, eps_sigma=78.0, eps_inf=1.8, lam=20.0):
    kappa = math.sqrt(eps_sigma / eps_inf) / lam
    return BORN * q * q / R * ((1 / eps_sigma - 1) + (1 / eps_inf - 1 / eps_sigma) / (1 + kappa * R))


# ---------------------------------------------------------------------------------------
# Born sphere and the continuum laws


@pytest.mark.parametrize("level, bound", [(2, 0.03), (3, 0.005)])
def test_local_born_sphere_converges(level, bound):
    V, F = icosphere(level, 2.0)
    r, w = solve(V, F, [0, 0, 0], 1.0)
    exact = es.born_energy_py(1.0, 2.0)
    assert abs(r["rfenergy"] / exact - 1) < bound
    assert r["converged"] and r["residual"] <= 1e-7 and r["iterations"] > 0
    assert w == []


def test_local_born_sphere_5120_energy_and_potential():
    V, F = icosphere(4, 2.0)
    r, _ = solve(V, F, [0, 0, 0], 1.0)
    assert abs(r["rfenergy"] / es.born_energy_py(1.0, 2.0) - 1) < 0.0015
    # The centred charge gives the same total potential everywhere on the sphere.
    assert abs(r["surface_potential"].mean() / (VOLT / (78.0 * 2.0)) - 1) < 0.01


def test_surface_potential_sign_and_spread_on_coarse_mesh(sphere2):
    V, F = sphere2
    r, _ = solve(V, F, [0, 0, 0], 1.0)
    phi = r["surface_potential"]
    expected = VOLT / (78.0 * 2.0)
    assert phi.shape == (len(V),)
    assert np.all(phi > 0)
    assert abs(phi.mean() / expected - 1) < 0.05


@pytest.mark.parametrize("level, bound", [(2, 0.012), (3, 0.003)])
def test_nonlocal_sphere_converges_to_its_law(level, bound):
    V, F = icosphere(level, 2.0)
    r, _ = solve(V, F, [0, 0, 0], 1.0, nonlocal_=True)
    assert abs(r["rfenergy"] / nonlocal_sphere_law(1.0, 2.0) - 1) < bound
    assert r["quadrature"] == "fixed" and r["capped_panels"] == 0


def test_nonlocal_with_equal_dielectrics_is_local(sphere2):
    V, F = sphere2
    loc, _ = solve(V, F, [0.3, 0, 0], 1.0, eps_sigma=5.0)
    nl, _ = solve(V, F, [0.3, 0, 0], 1.0, eps_sigma=5.0, eps_inf=5.0, nonlocal_=True)
    assert nl["rfenergy"] == pytest.approx(loc["rfenergy"], rel=2e-3)


def test_adaptive_nonlocal_close_to_fixed(sphere2):
    V, F = sphere2
    fixed, _ = solve(V, F, [0, 0, 0], 1.0, nonlocal_=True, lambda_=2.0)
    adaptive, w = solve(V, F, [0, 0, 0], 1.0, nonlocal_=True, lambda_=2.0, quadrature="adaptive")
    assert adaptive["quadrature"] == "adaptive"
    law = nonlocal_sphere_law(1.0, 2.0, lam=2.0)
    assert abs(adaptive["rfenergy"] / law - 1) < 0.03
    assert adaptive["rfenergy"] != fixed["rfenergy"]
    assert all("depth cap" not in m for m in w) or adaptive["capped_panels"] > 0


def test_energy_scales_with_charge_squared_and_potential_linearly(sphere2):
    V, F = sphere2
    one, _ = solve(V, F, [0.4, -0.2, 0.1], 1.0)
    two, _ = solve(V, F, [0.4, -0.2, 0.1], -2.0)
    assert two["rfenergy"] == pytest.approx(4 * one["rfenergy"], rel=1e-6)
    np.testing.assert_allclose(two["surface_potential"], -2 * one["surface_potential"], rtol=1e-6)


def test_zero_charges_give_zero_energy_and_potential(sphere2):
    V, F = sphere2
    r, _ = solve(V, F, [[0, 0, 0], [0.5, 0, 0]], [0.0, 0.0])
    assert r["rfenergy"] == 0.0
    assert r["iterations"] == 0 and r["converged"]
    assert np.all(r["surface_potential"] == 0.0)


def test_result_keys_and_clean_mesh_figures(sphere2):
    V, F = sphere2
    r, w = solve(V, F, [0, 0, 0], 1.0)
    assert list(r) == KEYS
    assert r["n_elements"] == 320
    assert r["watertight"] and r["oriented"] and r["is_outward"]
    assert r["signed_volume"] > 0
    assert (r["n_components"], r["n_cavities"], r["n_duplicate_faces"]) == (1, 0, 0)
    assert r["n_self_intersections"] == 0 and type(r["n_self_intersections"]) is int
    assert r["charge_components"] == [0]
    assert not r["components_touch"] and not r["flipped_to_outward"]
    assert r["n_near_degenerate"] == 0 and r["n_charges_outside"] == 0
    assert 40 < r["min_angle_deg"] <= 60 and 1 <= r["max_aspect_ratio"] < 1.5
    assert r["min_charge_gap_ratio"] > 1


# ---------------------------------------------------------------------------------------
# The acceptance gate


def test_tetrahedron_with_centred_charge_gets_the_close_advisory_only():
    V, F = tetrahedron()
    r, w = solve(V, F, [0, 0, 0], 1.0)
    assert r["is_outward"] and r["n_self_intersections"] == 0
    assert r["min_angle_deg"] == pytest.approx(60.0)
    assert r["max_aspect_ratio"] == pytest.approx(1.0)
    assert w == ["mesh/charge quality: a charge is close to the surface (0.20\u00d7 the local element size)"]


def test_inward_mesh_is_reoriented(sphere2):
    V, F = sphere2
    out, _ = solve(V, F, [0, 0, 0], 1.0)
    r, w = solve(V, flipped(F), [0, 0, 0], 1.0)
    assert r["flipped_to_outward"] and r["is_outward"] and r["signed_volume"] > 0
    assert w == ["one or more mesh components were re-oriented outward-from-solute (by nesting parity) so "
                 "the double-layer sign is correct."]
    assert r["rfenergy"] == pytest.approx(out["rfenergy"], rel=1e-12)


def broken(kind):
    V, F = icosphere(1, 2.0)
    if kind == "hole":
        F = F[1:]
    elif kind == "flip_one":
        F = F.copy()
        F[0] = F[0, [0, 2, 1]]
    elif kind == "duplicate":
        F = np.vstack([F, F[:1, [1, 2, 0]]])
    elif kind == "touching":
        V2, F2 = icosphere(1, 2.0, center=(4.0, 0, 0))
        # Move the second sphere so one of its vertices is the first sphere's (2, 0, 0) vertex.
        i = int(np.argmin(np.linalg.norm(V - [2, 0, 0], axis=1)))
        j = int(np.argmin(np.linalg.norm(V2 - [2, 0, 0], axis=1)))
        V2 = V2 + (V[i] - V2[j])
        V, F = union((V, F), (V2, F2))
        F = np.where(F == len(V) - len(V2) + j, i, F)
    elif kind == "overlapping":
        V, F = union((V, F), icosphere(1, 2.0, center=(1.0, 0.3, 0.2)))
    return np.ascontiguousarray(V), np.ascontiguousarray(F)


@pytest.mark.parametrize("kind, fatal", [
    ("hole", ["3 non-manifold/boundary edge(s): the surface is not closed, so interior/exterior (and the "
              "molecular potential) are undefined",
              "inconsistent triangle winding: the double-layer sign is unreliable (orient the mesh "
              "consistently)"]),
    ("flip_one", ["inconsistent triangle winding: the double-layer sign is unreliable (orient the mesh "
                  "consistently)"]),
    ("duplicate", ["3 non-manifold/boundary edge(s): the surface is not closed, so interior/exterior (and "
                   "the molecular potential) are undefined",
                   "inconsistent triangle winding: the double-layer sign is unreliable (orient the mesh "
                   "consistently)",
                   "1 duplicate (coincident) face(s): the surface is double-counted"]),
    ("touching", ["two surface components touch (share a vertex): the region topology (and so the "
                  "nesting/cavity classification) is ill-defined \u2014 separate the components"]),
])
def test_gate_rejects_broken_meshes(kind, fatal):
    V, F = broken(kind)
    msg, w = solve_error(V, F, [-0.5, 0, 0], 1.0)
    assert msg == ("mesh/charge quality unacceptable for a reliable solve: " + "; ".join(fatal)
                   + ". Fix the mesh/charge placement, or set allow_low_quality to override.")
    for text in fatal:
        assert "mesh/charge quality: " + text in w


def test_touching_bodies_also_get_the_components_advisory():
    V, F = broken("touching")
    _, w = solve_error(V, F, [-0.5, 0, 0], 1.0)
    assert ("mesh/charge quality: 2 disconnected surface components: ensure each charge is assigned to "
            "(inside) the correct body \u2014 a mis-assigned charge is a silent error") in w


def test_interpenetrating_bodies_count_self_intersections():
    V, F = broken("overlapping")
    r, w = solve(V, F, [-1.0, 0, 0], 1.0, allow_low_quality=True)
    assert r["n_self_intersections"] > 0
    assert any("self-intersecting triangle pair(s)" in m for m in w)


def test_one_huge_triangle_makes_the_intersection_check_inconclusive():
    V, F = icosphere(2, 2.0)
    big = np.array([[100.0, 0, 0], [0, 100.0, 0], [0, 0, 100.0]])
    V, F = union((V, F), (big, np.array([[0, 1, 2]])))
    r, w = solve(V, F, [0, 0, 0], 1.0, allow_low_quality=True)
    assert r["n_self_intersections"] is None
    assert any("self-intersection check was inconclusive" in m for m in w)


def test_buried_cavity_is_an_advisory_for_the_local_solve_and_refused_nonlocally():
    outer = icosphere(2, 4.0)
    inner = icosphere(1, 1.0)
    V, F = union(outer, (inner[0], flipped(inner[1])))
    r, w = solve(V, F, [2.5, 0, 0], 1.0)
    assert (r["n_components"], r["n_cavities"]) == (2, 1)
    assert r["is_outward"] and not r["flipped_to_outward"]
    assert r["charge_components"] == [0]
    assert ("mesh/charge quality: 1 buried cavity / nested component(s): handled via nesting orientation "
            "(cavity science gate passes), but multi-region is less-exercised than the single-body case "
            "\u2014 sanity-check the result") in w
    msg, _ = solve_error(V, F, [2.5, 0, 0], 1.0, nonlocal_=True)
    assert msg.startswith("1 buried cavity / nested component(s) with nonlocal=true: ")


def test_cavity_wound_outward_is_flipped_by_nesting_parity():
    outer = icosphere(2, 4.0)
    V, F = union(outer, icosphere(1, 1.0))
    r, w = solve(V, F, [2.5, 0, 0], 1.0)
    assert r["flipped_to_outward"] and r["is_outward"] and r["n_cavities"] == 1


def test_charges_are_assigned_to_the_deepest_enclosing_body():
    # A ball inside the cavity of a shell: a charge in the ball is inside three surfaces.
    shell_out, shell_in, ball = icosphere(2, 6.0), icosphere(2, 4.0), icosphere(1, 2.0)
    V, F = union(shell_out, (shell_in[0], flipped(shell_in[1])), ball)
    r, _ = solve(V, F, [[0, 0, 0], [5.0, 0, 0], [3.0, 0, 0]], [1.0, 1.0, 0.5], allow_low_quality=True)
    assert r["charge_components"] == [2, 0, None]
    assert r["n_charges_outside"] == 1  # the cavity charge: winding +1 of the shell, -1 of its inside


def test_charge_outside_is_fatal_unless_allowed(sphere2):
    V, F = sphere2
    text = ("1 charge(s) lie outside the closed surface (winding number \u2248 0): the interior-source "
            "model is violated \u2014 check charge placement / mesh closure")
    msg, w = solve_error(V, F, [[0, 0, 0], [5, 0, 0]], [1.0, 1.0])
    assert text in msg
    r, w = solve(V, F, [[0, 0, 0], [5, 0, 0]], [1.0, 1.0], allow_low_quality=True)
    assert "mesh/charge quality: " + text in w
    assert r["charge_components"] == [0, None] and r["n_charges_outside"] == 1


def test_charge_on_the_surface_is_near_singular(sphere2):
    V, F = sphere2
    msg, _ = solve_error(V, F, V[0] * 0.999, 1.0)
    assert "a charge is within 0.00\u00d7 the local element size of the surface (< 0.01)" in msg


def test_one_triangle_is_refused_as_open():
    V = np.array([[0, 0, 0], [1, 0, 0], [0, 1, 0]], float)
    msg, _ = solve_error(V, np.array([[0, 1, 2]]), [0.2, 0.2, 1.0], 1.0)
    assert msg.startswith("mesh/charge quality unacceptable for a reliable solve: 3 non-manifold/boundary")


def test_sliver_triangles_are_reported():
    # The face A, B, C is a sliver: its third vertex sits 5e-4 off the long edge.
    V = np.array([[0, 0, 0], [10, 0, 0], [5, 5e-4, 0], [5, 0, 5]], float)
    F = np.array([[0, 2, 1], [0, 1, 3], [1, 2, 3], [2, 0, 3]])
    msg, w = solve_error(V, F, V.mean(axis=0), 1.0)
    assert "near-degenerate (sliver / unreliable-normal) triangle(s)" in msg
    assert any(m.startswith("mesh/charge quality: smallest triangle angle ") for m in w)
    assert any(m.startswith("mesh/charge quality: max aspect ratio ") for m in w)


# ---------------------------------------------------------------------------------------
# Request checks


V0, F0 = icosphere(1, 2.0)
P0, Q0 = np.zeros((1, 3)), np.array([1.0])


@pytest.mark.parametrize("args, kw, message", [
    ((V0[:, :2].copy(), F0, P0, Q0), {}, "vertices must be V\u00d73"),
    ((V0, F0[:, :2].copy(), P0, Q0), {}, "triangles must be F\u00d73"),
    ((V0, F0, np.zeros((1, 2)), Q0), {}, "charge_positions must be Q\u00d73"),
    ((V0, F0, P0, np.array([1.0, 2.0])), {}, "charge_values length must match charge_positions"),
    ((V0, F0, np.zeros((0, 3)), np.zeros(0)), {}, "need at least one triangle and one charge"),
    ((V0, np.zeros((0, 3), np.int64), P0, Q0), {}, "need at least one triangle and one charge"),
    ((V0, F0, P0, Q0), {"tol": 0.0}, "need tol > 0, max_iter > 0, and restart > 0"),
    ((V0, F0, P0, Q0), {"tol": float("nan")}, "need tol > 0, max_iter > 0, and restart > 0"),
    ((V0, F0, P0, Q0), {"restart": 0}, "need tol > 0, max_iter > 0, and restart > 0"),
    ((V0, F0, P0, Q0), {"max_iter": 0}, "need tol > 0, max_iter > 0, and restart > 0"),
    ((V0, F0, P0, Q0), {"eps_omega": -1.0}, "eps_omega must be finite and > 0"),
    ((V0, F0, P0, Q0), {"eps_sigma": float("inf")}, "eps_sigma must be finite and > 0"),
    ((V0, F0, P0, Q0), {"eps_inf": 0.0}, "eps_inf must be finite and > 0"),
    ((V0, F0, P0, Q0), {"lambda_": 0.0}, "lambda_ must be finite and > 0"),
    ((V0, F0, P0, Q0), {"quadrature": "Adaptive"}, "quadrature must be 'fixed' or 'adaptive', got 'Adaptive'"),
    ((np.asfortranarray(V0), F0, P0, Q0), {}, "vertices not C-contiguous: The given array is not contiguous"),
    ((V0, F0[:, ::-1], P0, Q0), {}, "triangles not C-contiguous: The given array is not contiguous"),
    ((V0, F0, np.zeros((2, 6))[:1, ::2], Q0), {},
     "charge_positions not C-contiguous: The given array is not contiguous"),
    ((V0, F0, np.zeros((2, 3)), np.array([1.0, 0.0, 1.0, 0.0])[::2]), {},
     "charge_values not C-contiguous: The given array is not contiguous"),
    ((V0, np.where(F0 == 0, -1, F0), P0, Q0), {}, "triangle index out of range"),
    ((V0, np.where(F0 == 0, len(V0), F0), P0, Q0), {}, "triangle index out of range"),
    ((V0, np.where(F0 == 0, -1, F0).astype(np.int8), P0, Q0), {}, "triangle index out of range"),
    ((V0, np.where(F0 == 0, len(V0), F0).astype(np.uint32), P0, Q0), {}, "triangle index out of range"),
    ((V0, np.where(F0 == 0, np.uint64(2**63), F0.astype(np.uint64)), P0, Q0), {}, "triangle index out of range"),
    ((np.where(np.arange(3) == 0, np.nan, V0), F0, P0, Q0), {},
     "non-finite value in vertices / charge positions / charge values"),
    ((V0, F0, P0, np.array([np.nan])), {}, "non-finite value in vertices / charge positions / charge values"),
])
def test_request_errors(args, kw, message):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        with pytest.raises(ValueError) as e:
            es.solve_surface_py(*args, **kw)
    assert str(e.value) == message


def test_coincident_vertices_make_a_degenerate_triangle():
    V = V0.copy()
    a, b = F0[5][0], F0[5][1]
    V[b] = V[a]
    msg, _ = solve_error(V, F0, P0, Q0)
    first = next(i for i, t in enumerate(F0) if a in t and b in t)
    assert msg == f"degenerate (zero-area / collinear) triangle at index {first}"


@pytest.mark.parametrize("args, kw, error", [
    ((V0.astype(np.float32), F0, P0, Q0), {}, TypeError),
    ((V0, F0.astype(np.float64), P0, Q0), {}, TypeError),
    ((V0, F0.astype(bool), P0, Q0), {}, TypeError),
    ((V0, F0.ravel(), P0, Q0), {}, TypeError),
    ((V0.ravel(), F0, P0, Q0), {}, TypeError),
    ((V0, F0, P0, Q0.reshape(1, 1)), {}, TypeError),
    ((V0.tolist(), F0, P0, Q0), {}, TypeError),
    ((V0, F0, P0, Q0), {"restart": -1}, OverflowError),
    ((V0, F0, P0, Q0), {"nonlocal_": 1}, TypeError),
])
def test_argument_types(args, kw, error):
    with pytest.raises(error):
        es.solve_surface_py(*args, **kw)


def test_argument_type_message_names_the_parameter():
    with pytest.raises(TypeError, match="^argument 'triangles': "):
        es.solve_surface_py(V0, F0.astype(np.float64), P0, Q0)


@pytest.mark.parametrize("dtype", [np.int8, np.uint8, np.int16, np.uint16, np.int32, np.uint32, np.uint64,
                                   np.dtype(">i4"), np.dtype(">u8")])
def test_triangles_of_any_integer_type(dtype):
    want, _ = solve(V0, F0, P0, Q0)
    got, _ = solve(V0, F0.astype(dtype), P0, Q0)
    assert got["rfenergy"] == want["rfenergy"]
    np.testing.assert_array_equal(got["surface_potential"], want["surface_potential"])


@pytest.fixture(scope="module")
def trp_cage_heavy():
    pdb = cc.py_io.load(str(DATA / "1l2y.pdb.gz"))
    keep = [i for i, e in enumerate(pdb.elements) if e != "H"]
    return np.ascontiguousarray(np.asarray(pdb.coords)[keep]), [pdb.elements[i] for i in keep]


@pytest.mark.parametrize("mesher, n_atoms, kw", [
    ("ses_mesh_coarse_py", None, {"spacing": 1.5}),
    # The analytic surface of the whole protein at a coarse setting self-intersects (and is
    # refused by the gate), so the analytic mesher gets the first two residues.
    ("ses_mesh_py", 15, {"n_theta": 6, "n_phi": 2, "grid": 1.0}),
])
def test_meshes_from_py_surface_go_straight_to_the_solver_and_the_writer(tmp_path, trp_cage_heavy, mesher,
                                                                         n_atoms, kw):
    X, E = trp_cage_heavy
    X, E = X[:n_atoms], E[:n_atoms]
    m = getattr(cc.py_surface, mesher)(X, elements=E, **kw)
    assert m["triangles"].dtype == np.uint32
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        r = es.solve_surface_py(m["vertices"], m["triangles"], X[[0, -1]], np.array([1.0, -1.0]))
    assert r["n_elements"] == len(m["triangles"]) and r["watertight"]
    assert r["charge_components"] == [0, 0] and -1000 < r["rfenergy"] < -100
    path = str(tmp_path / "mesh.off")
    es.write_off_py(path, m["vertices"], m["triangles"])
    np.testing.assert_array_equal(es.read_off_py(path)["triangles"], m["triangles"])


def test_adaptive_on_the_local_solve_warns_and_reports_fixed(sphere2):
    V, F = sphere2
    r, w = solve(V, F, [0, 0, 0], 1.0, quadrature="adaptive")
    assert w == ["quadrature='adaptive' has no effect on the local solve (the Laplace collocation is "
                 "analytic/exact); it applies only to nonlocal_=True."]
    assert r["quadrature"] == "fixed"


def test_solver_limits_surface_as_errors(sphere2):
    V, F = sphere2
    msg, _ = solve_error(V, F, [0, 0, 0], 1.0, max_iter=1)
    assert msg == "GMRES did not converge within max_iter"
    r, _ = solve(V, F, [0, 0, 0], 1.0, restart=1, tol=1e-5)
    exact, _ = solve(V, F, [0, 0, 0], 1.0)
    assert r["converged"] and r["rfenergy"] == pytest.approx(exact["rfenergy"], rel=1e-4)


def test_warnings_as_errors_stop_at_the_first_advisory(sphere2):
    V, F = sphere2
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        with pytest.raises(UserWarning, match="re-oriented outward"):
            es.solve_surface_py(V, flipped(F), P0, Q0)


def test_docstring_signature():
    assert es.solve_surface_py.__text_signature__ == (
        "(vertices, triangles, charge_positions, charge_values, eps_omega=1.0, "
        "eps_sigma=78.0, eps_inf=1.8, lambda_=20.0, nonlocal_=False, tol=1e-7, restart=200, "
        "max_iter=10000, allow_large=False, quadrature=\"fixed\", allow_low_quality=False)")
    assert [n for n in dir(es) if n.endswith("_py")] == sorted(
        ["born_energy_py", "solve_surface_py", "read_off_py", "read_pqr_py", "read_hmo_py",
         "read_msms_py", "write_off_py"])


# ---------------------------------------------------------------------------------------
# Born energy


def test_born_local_and_nonlocal_values():
    assert es.born_energy_py(1.0, 2.0) == BORN / 2 * (1 / 78 - 1)
    assert es.born_energy_py(-1.0, 2.0, eps_omega=1.0000000001) == BORN / 2 * (1 / 78 - 1)
    assert es.born_energy_py(1.0, 2.0, eps_inf=78.0, nonlocal_=True) == pytest.approx(BORN / 2 * (1 / 78 - 1))
    h = 2.0 * math.sqrt(78 / 1.8) / 20.0
    nl = (BORN / 2 / 78) * ((1 - 78) + ((78 - 1.8) / 1.8) * math.sinh(h) / h * math.exp(-h))
    assert es.born_energy_py(1.0, 2.0, nonlocal_=True) == pytest.approx(nl, rel=1e-14)
    # Large radii stay finite where sinh alone would overflow.
    assert math.isfinite(es.born_energy_py(1.0, 1e5, lambda_=1e-3, nonlocal_=True))


@pytest.mark.parametrize("args, kw, message", [
    ((float("inf"), 2.0), {}, "charge must be finite"),
    ((1.0, 0.0), {}, "radius must be finite and > 0"),
    ((1.0, -1.0), {}, "radius must be finite and > 0"),
    ((1.0, float("nan")), {}, "radius must be finite and > 0"),
    ((1.0, 2.0), {"eps_omega": 2.0}, "the Born model assumes a vacuum solute: eps_omega must be 1"),
    ((1.0, 2.0), {"eps_omega": float("nan")}, "eps_omega must be finite and > 0"),
    ((1.0, 2.0), {"eps_sigma": 0.0}, "eps_sigma must be finite and > 0"),
    ((1.0, 2.0), {"eps_inf": 0.0}, "eps_inf must be finite and > 0"),
    ((1.0, 2.0), {"lambda_": float("nan")}, "lambda_ must be finite and > 0"),
    ((1.0, 1e-320), {}, "Born energy is not finite for these arguments"),
    ((1e200, 2.0), {}, "Born energy is not finite for these arguments"),
    ((1.0, 5e-324), {"nonlocal_": True}, "Born energy is not finite for these arguments"),
])
def test_born_errors(args, kw, message):
    with pytest.raises(ValueError) as e:
        es.born_energy_py(*args, **kw)
    assert str(e.value) == message


# ---------------------------------------------------------------------------------------
# The dense memory budget (a NaN vertex stops each request right after the path is chosen)


def budget_request(n_triangles, **kw):
    V = np.array([[0, 0, 0], [1, 0, 0], [0, 1, 0], [np.nan, 0, 0]], float)
    F = np.tile(np.array([[0, 1, 2]], np.int64), (n_triangles, 1))
    return solve_error(V, F, [0.1, 0.1, 0.1], 1.0, **kw)


NONLOCAL_LIMIT = next(n for n in range(14000, 15000) if 32 * n * n > 6 * 2**30)
AUTO = ("{} triangles exceeds the dense BEM memory budget ({} GiB): auto-enabling the treecode (fast "
        "summation, p=6, \u03b8=0.5) \u2014 an O(N)-memory APPROXIMATE solve (~3e-3 matvec accuracy on the "
        "gating ladder). Set allow_large=True to force the dense matrix-free path instead.")
TREE_SLOW = ("{} triangles: the treecode (fast summation) is O(N) memory but its matvec is traversal-bound "
             "\u2014 this will be slow per GMRES iteration.")
DENSE_SLOW = ("{} triangles: the dense BEM is O(N\u00b2) in memory and time \u2014 this will be slow/RAM-heavy. "
              "Over the dense budget it switches to the O(N)-memory matrix-free GPU solve if a CUDA device is "
              "present (slower per solve, but uncapped in mesh size).")
NON_FINITE = "non-finite value in vertices / charge positions / charge values"


@pytest.mark.parametrize("n, kw, warned", [
    (20067, {}, [AUTO.format(20067, 6), TREE_SLOW.format(20067)]),
    (20066, {}, [DENSE_SLOW.format(20066)]),
    (20067, {"allow_large": True}, [DENSE_SLOW.format(20067)]),
    (NONLOCAL_LIMIT, {"nonlocal_": True}, [AUTO.format(NONLOCAL_LIMIT, 6)]),
    (NONLOCAL_LIMIT - 1, {"nonlocal_": True}, []),
    (NONLOCAL_LIMIT, {"nonlocal_": True, "quadrature": "adaptive", "allow_large": True}, []),
])
def test_budget_switch_and_size_advisories(n, kw, warned):
    msg, w = budget_request(n, **kw)
    assert msg == NON_FINITE
    assert w == warned


def test_adaptive_nonlocal_over_budget_is_refused():
    msg, w = budget_request(NONLOCAL_LIMIT, nonlocal_=True, quadrature="adaptive")
    assert msg == (f"{NONLOCAL_LIMIT} triangles would allocate ~6 GiB of dense matrices (the BEM is O(N\u00b2)); "
                   "coarsen the mesh or set allow_large to override.")
    assert w == []
