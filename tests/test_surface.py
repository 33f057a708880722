import hashlib
import json

import numpy as np
import pytest

import corvane_connector as cc

from child_process import run_python
from surface_checks import area, assert_closed_and_consistent, components, volume

surface = cc.py_surface
R15 = np.array([1.5, 1.5])

# Analytic SES of probe 1.4: one sphere r 1.5; two r 1.5 spheres 2 Å apart.
ANALYTIC = {
    "sphere": (np.array([[0.0, 0, 0], [0.0, 0, 0]]), 28.274, 14.137),
    "two_spheres": (np.array([[0.0, 0, 0], [2.0, 0, 0]]), 46.391, 26.693),
}


def coarse(coords, radii=R15, **kw):
    m = surface.ses_mesh_coarse_py(coords, radii=radii, **kw)
    assert list(m) == ["vertices", "triangles"]
    return m["vertices"], m["triangles"]


@pytest.mark.parametrize("case", sorted(ANALYTIC))
def test_coarse_matches_analytic_ses_and_converges(case):
    coords, want_area, want_volume = ANALYTIC[case]
    errors = []
    for spacing in (0.3, 0.15):
        v, f = coarse(coords, spacing=spacing)
        assert_closed_and_consistent(v, f)
        assert len(components(f)) == 1
        a, vol = area(v, f), volume(v, f)
        if spacing == 0.3:
            assert a == pytest.approx(want_area, rel=0.05)
            assert vol == pytest.approx(want_volume, rel=0.05)
        errors.append(abs(a - want_area) + abs(vol - want_volume))
    assert errors[1] < errors[0]


def test_probe_zero_meshes_the_union_of_spheres():
    # Two r 1.5 spheres 2 Å apart: caps of height 0.5 removed from each sphere.
    v, f = coarse(ANALYTIC["two_spheres"][0], probe=0.0, spacing=0.1)
    assert_closed_and_consistent(v, f)
    cap_area = 2 * np.pi * 1.5 * 0.5
    cap_volume = np.pi * 0.25 * (3 * 1.5 - 0.5) / 3
    assert area(v, f) == pytest.approx(2 * (4 * np.pi * 2.25 - cap_area), rel=0.02)
    assert volume(v, f) == pytest.approx(2 * (4 / 3 * np.pi * 3.375 - cap_volume), rel=0.02)


def test_separate_atoms_give_separate_pieces():
    v, f = coarse(np.array([[0.0, 0, 0], [12.0, 0, 0]]), spacing=0.5)
    assert_closed_and_consistent(v, f)
    parts = components(f)
    assert len(parts) == 2
    used = [set(f[p].ravel().tolist()) for p in parts]
    assert not used[0] & used[1]
    for p in parts:
        assert volume(v, f[p]) > 0


@pytest.mark.parametrize("axis", [0, 1, 2])
def test_thin_bar_along_a_face_diagonal_stays_manifold(axis):
    # Two small overlapping spheres put the only inside nodes on the diagonal of one grid face,
    # joined through the face's saddle: the cells on both sides each see one disk crossing that
    # face twice, which once squeezed the tube to a single edge of four triangles.
    bar = np.roll(np.array([[0.0, 0.0, 0.05], [1.0, 1.0, 0.05]]), axis + 1, axis=1)
    v, f = coarse(bar, radii=np.array([0.75, 0.75]), probe=0.0, spacing=1.0)
    assert_closed_and_consistent(v, f)
    assert volume(v, f) > 0


def test_protein_mesh_is_closed(data_dir):
    pdb = cc.py_io.load(str(data_dir / "1aki.pdb"))
    v, f = surface.ses_mesh_coarse_py(np.asarray(pdb.coords), elements=list(pdb.elements),
                                      spacing=0.6).values()
    assert_closed_and_consistent(v, f)
    assert volume(v, f) > 0
    # Lysozyme: roughly 6,000 Å² of molecular surface.
    assert 4000 < area(v, f) < 9000


def test_element_radii_are_case_sensitive_with_default():
    coords = np.array([[0.0, 0, 0], [2.5, 0, 0]])
    by_radius = coarse(coords, radii=np.array([1.7, 1.5]), spacing=0.4)
    by_symbol = surface.ses_mesh_coarse_py(coords, elements=["C", "Xx"], spacing=0.4)
    wrong_case = surface.ses_mesh_coarse_py(coords, elements=[" C ", "CL"], spacing=0.4)
    for m in (by_symbol, wrong_case):
        np.testing.assert_array_equal(m["vertices"], by_radius[0])
        np.testing.assert_array_equal(m["triangles"], by_radius[1])


THREADS_SCRIPT = """
import hashlib, sys, numpy as np, corvane_connector as cc
pdb = cc.py_io.load(sys.argv[1])
m = cc.py_surface.ses_mesh_coarse_py(np.asarray(pdb.coords), elements=list(pdb.elements), spacing=0.5)
print(hashlib.sha256(m["vertices"].tobytes() + m["triangles"].tobytes()).hexdigest())
"""


def test_result_does_not_depend_on_thread_count(data_dir):
    path = str(data_dir / "1aki.pdb")
    digests = {n: run_python(THREADS_SCRIPT, path, env_extra={"CORVANE_NUM_THREADS": str(n)}).stdout
               for n in (1, 8)}
    assert digests[1] == digests[8] != ""


def test_profile_lines_only_when_asked():
    script = ("import numpy as np, corvane_connector as cc\n"
              "cc.py_surface.ses_mesh_coarse_py(np.array([[0.,0,0],[2,0,0]]), radii=np.array([1.5,1.5]))")
    for off in ({}, {"SES_SDF_PROF": b"\xff"}):
        assert "SDF" not in run_python(script, env_extra=off).stderr
    loud = run_python(script, env_extra={"SES_SDF_PROF": ""}).stderr.splitlines()
    stages = [line.split(":")[0] for line in loud]
    assert stages == ["  SDF atomgrid_build", "  SDF occupancy", "  SDF seed+flood", "  SDF finalize",
                      "  SDF dual_contour"]
    assert loud[-1].endswith("(grid 16x14x14 = 3136 nodes)")
    assert loud[0].endswith("ms")


C2 = np.array([[0.0, 0, 0], [2.0, 0, 0]])
BAD = [
    (dict(coords=C2, radii=R15, probe=-0.1), ValueError, "probe must be finite and >= 0"),
    (dict(coords=C2, radii=R15, probe=float("nan")), ValueError, "probe must be finite and >= 0"),
    (dict(coords=C2, radii=R15, spacing=0.0), ValueError, "spacing must be finite and > 0"),
    (dict(coords=C2, radii=R15, spacing=-1.0), ValueError, "spacing must be finite and > 0"),
    (dict(coords=C2, radii=R15, spacing=float("nan")), ValueError, "spacing must be finite and > 0"),
    (dict(coords=np.zeros((3, 2)), radii=R15), ValueError, "coords must be an Nx3 array"),
    (dict(coords=np.asfortranarray(np.zeros((2, 3))), radii=R15), ValueError,
     "coords not C-contiguous: The given array is not contiguous"),
    (dict(coords=C2, radii=R15, elements=["C", "C"]), ValueError,
     "pass exactly one of `radii` or `elements`, not both"),
    (dict(coords=C2), ValueError, "provide either `radii` or `elements`"),
    (dict(coords=C2, radii=np.ones(3)), ValueError, "radii length must match the atom count"),
    (dict(coords=C2, radii=np.ones(4)[::2]), ValueError,
     "radii not C-contiguous: The given array is not contiguous"),
    (dict(coords=C2, elements=["C"]), ValueError, "elements length must match the atom count"),
    (dict(coords=np.array([[0.0, 0, 0], [1, 1, 1], [2, 2, 2], [np.nan, 0, 0]]), radii=np.ones(4)),
     ValueError, "non-finite coordinate at atom 3"),
    (dict(coords=C2, radii=np.array([-1.0, 1.0])), ValueError,
     "radius at atom 0 must be finite and positive (got -1)"),
    (dict(coords=C2, radii=np.array([1.0, 0.0])), ValueError,
     "radius at atom 1 must be finite and positive (got 0)"),
    (dict(coords=C2, radii=np.array([1.0, np.nan])), ValueError,
     "radius at atom 1 must be finite and positive (got NaN)"),
    (dict(coords=C2, radii=np.array([np.inf, 1.0])), ValueError,
     "radius at atom 0 must be finite and positive (got inf)"),
    (dict(coords=np.zeros((1, 3)), radii=np.ones(1)), ValueError, "need at least 2 atoms to mesh an SES"),
    (dict(coords=np.zeros((0, 3)), radii=np.ones(0)), ValueError, "need at least 2 atoms to mesh an SES"),
    (dict(coords=C2.astype(np.float32), radii=R15), TypeError, "argument 'coords': "),
    (dict(coords=C2, radii=[1.5, 1.5]), TypeError, "argument 'radii': "),
    (dict(coords=C2, elements=("C", "C")), TypeError, "argument 'elements': "),
    (dict(coords=C2, elements=["C", 6]), TypeError, "argument 'elements': "),
    (dict(coords=C2, radii=R15, spacing=20.0), ValueError,
     "grid spacing 20 finds no surface: the atoms fall between its nodes"),
]


@pytest.mark.parametrize("kwargs, exc, message", BAD)
def test_bad_input_is_refused(kwargs, exc, message):
    with pytest.raises(exc) as info:
        surface.ses_mesh_coarse_py(**kwargs)
    if exc is ValueError:
        assert str(info.value) == message
    else:
        assert str(info.value).startswith(message)


def test_unbounded_grid_is_refused_before_allocating():
    far = np.array([[0.0, 0, 0], [5000.0, 5000, 5000]])
    with pytest.raises(ValueError, match="grid spacing .* too fine"):
        surface.ses_mesh_coarse_py(far, radii=R15, spacing=0.001)


def test_docstring_and_signature():
    assert surface.ses_mesh_coarse_py.__text_signature__ == (
        "(coords, radii=None, elements=None, probe=1.4, spacing=1.0)")
    doc = surface.ses_mesh_coarse_py.__doc__
    assert "signed-distance grid" in doc and "spacing" in doc and "triangles" in doc


# ---------------------------------------------------------------------------------------------
# ses_mesh_py: the analytic surface with its retries and fallback

def ses(coords, radii, **kw):
    m = surface.ses_mesh_py(np.asarray(coords, dtype=float), radii=np.asarray(radii, dtype=float), **kw)
    assert list(m) == ["vertices", "triangles", "area", "volume", "watertight", "method", "perturbations"]
    return m


@pytest.mark.parametrize("radii, distance, want_area, want_volume", [
    ((1.5, 1.5), 2.0, 46.391, 26.693),
    ((1.7, 1.5), 2.5, 56.235, 34.529),
    ((1.5, 1.5), 3.0, 53.896, 30.131),
])
def test_analytic_two_spheres(radii, distance, want_area, want_volume):
    m = ses([[0, 0, 0], [distance, 0, 0]], radii)
    assert (m["method"], m["perturbations"], m["watertight"]) == ("analytic", 0, True)
    assert m["area"] == pytest.approx(want_area, rel=0.01)
    assert m["volume"] == pytest.approx(want_volume, rel=0.01)
    v, f = m["vertices"], m["triangles"]
    assert_closed_and_consistent(v, f)
    assert m["area"] == pytest.approx(area(v, f)) and m["volume"] == pytest.approx(volume(v, f))


def test_far_atoms_are_two_icospheres():
    m = ses([[0, 0, 0], [20, 0, 0]], [1.5, 1.5])
    assert (m["method"], m["perturbations"], m["watertight"]) == ("analytic", 0, True)
    assert len(m["triangles"]) == 2 * 20480
    parts = components(m["triangles"])
    assert len(parts) == 2
    for p in parts:
        assert volume(m["vertices"], m["triangles"][p]) == pytest.approx(4 / 3 * np.pi * 1.5 ** 3, rel=0.01)


def test_atom_containing_its_neighbour_keeps_its_surface():
    # The small atom lies wholly inside the large one: no contact arc anywhere.
    m = ses([[0, 0, 0], [0.5, 0, 0]], [3.0, 1.0], grid=0.1)
    assert m["method"] == "analytic" and m["watertight"]
    assert m["volume"] == pytest.approx(4 / 3 * np.pi * 27, rel=0.01)


@pytest.mark.parametrize("coords", [
    [[0, 0, 0], [0, 0, 0]],
    [[0, 0, 0], [1e-7, 0, 0]],
    [[0, 0, 0], [0, 0, 0], [2, 0, 0]],
])
def test_coincident_atoms_give_a_closed_mesh(coords):
    m = ses(coords, [1.5] * len(coords), n_theta=8, n_phi=2, grid=0.2)
    assert m["watertight"] and m["volume"] > 0
    assert_closed_and_consistent(m["vertices"], m["triangles"])
    if len(coords) == 2:
        assert m["method"] == "analytic"
        assert m["volume"] == pytest.approx(4 / 3 * np.pi * 1.5 ** 3, rel=0.02)


def regular_polygon(n, side):
    angles = 2 * np.pi * np.arange(n) / n
    return side / (2 * np.sin(np.pi / n)) * np.stack([np.cos(angles), np.sin(angles), 0 * angles], 1)


@pytest.mark.parametrize("ring", [np.array([[0.0, 0, 0], [3, 0, 0], [3, 3, 0], [0, 3, 0]]),
                                  regular_polygon(5, 2.6), regular_polygon(6, 2.6)], ids=["square", "pentagon", "hexagon"])
def test_probe_touching_many_atoms_at_once_is_exact(ring):
    # Equal atoms on a polygon: the probe above and below its centre touches all at once.
    n = len(ring)
    m = ses(ring, [1.6] * n, n_theta=16, n_phi=4, grid=0.15)
    assert (m["method"], m["perturbations"], m["watertight"]) == ("analytic", 0, True)
    assert_closed_and_consistent(m["vertices"], m["triangles"])
    bent = ring.copy()
    bent[0, 2] += 1e-3
    near = ses(bent, [1.6] * n, n_theta=16, n_phi=4, grid=0.15)
    assert near["method"] == "analytic"
    assert m["area"] == pytest.approx(near["area"], rel=1e-4)
    assert m["volume"] == pytest.approx(near["volume"], rel=1e-4)


TETRA = ([[0.0, 0, 0], [3.0, 0, 0], [1.5, 2.5, 0], [1.5, 1.0, 2.0]], [1.6, 1.5, 1.7, 1.6])


@pytest.mark.parametrize("extra, radius", [([1.5, 2.5, 0], 1.7), ([0.0, 0, 0], 1.6), ([3.0, 0, 0], 1.5)])
def test_duplicate_atom_is_exact_not_perturbed(extra, radius):
    # A repeated atom (as some structure files carry) makes every probe on it cospherical; the
    # surface is that of the atoms without the copy, exactly.
    kw = dict(n_theta=16, n_phi=4, grid=0.15)
    m = ses(TETRA[0] + [extra], TETRA[1] + [radius], **kw)
    alone = ses(*TETRA, **kw)
    assert (m["method"], m["perturbations"], m["watertight"]) == ("analytic", 0, True)
    np.testing.assert_array_equal(m["vertices"], alone["vertices"])
    np.testing.assert_array_equal(m["triangles"], alone["triangles"])


def test_long_probe_intersection_arc_meshes_on_the_first_attempt():
    # Three atoms of a real entry: the two probes on either side of their plane cut each other
    # along a circle that stays inside one probe's triangle for about 275 degrees and leaves it
    # nearly tangent to an edge; ten chords over that arc crossed the edge.
    x = [[0.0, 0, 0], [4.155, -1.011, -0.998], [3.097, 4.327, -1.882]]
    m = ses(x, [1.52, 1.7, 1.7])
    assert (m["method"], m["perturbations"], m["watertight"]) == ("analytic", 0, True)
    assert_closed_and_consistent(m["vertices"], m["triangles"])
    assert m["area"] == pytest.approx(ses(x, [1.52, 1.7, 1.7], n_phi=40)["area"], rel=2e-3)


CROSSED_CHARTS = {
    # A probe's patch spans 84 degrees from its chart's axis, and its long chords, straight on the
    # sphere's chord planes, bow in the equidistant chart until two of them cross there under
    # every tilt of the axis.
    "bowing_chords": ([[0.0, 0.0, 0.0], [-0.382, -4.988, -2.94], [1.414, -5.163, -0.193]], [1.55, 1.52, 1.7]),
    # The same within half a degree of a hemisphere.
    "bowing_chords_wide": ([[0.0, 0.0, 0.0], [-1.752, 2.834, -4.866], [-0.623, 3.954, 0.252]], [1.52, 1.7, 1.7]),
    # A neighbouring probe cuts a patch in two pieces 179 degrees across, too wide for one chart.
    "two_pieces": ([[0.0, 0.0, 0.0], [3.817, 3.707, -1.557], [3.181, -1.523, 1.47]], [1.7, 1.7, 1.7]),
}


@pytest.mark.parametrize("x, r", CROSSED_CHARTS.values(), ids=CROSSED_CHARTS.keys())
def test_probe_patches_whose_chart_crossed_mesh_on_the_first_attempt(x, r):
    # Three atoms of real entries each.
    m = ses(x, r)
    assert (m["method"], m["perturbations"], m["watertight"]) == ("analytic", 0, True)
    assert_closed_and_consistent(m["vertices"], m["triangles"])
    fine = ses(x, r, n_phi=40)
    assert m["area"] == pytest.approx(fine["area"], rel=2e-3)
    assert m["volume"] == pytest.approx(fine["volume"], rel=2e-3)


def test_nearly_collinear_centres_give_no_far_probe():
    # Four ring atoms of a real entry, three of them collinear to 1e-4: the line where their two
    # radical planes meet lies far away, and rounding there once placed a probe touching none of them.
    x = [[0.0, 0.0, 0.0], [1.16, 0.454, -0.873], [2.489, -0.156, -0.476], [4.93, -1.276, 0.253]]
    m = ses(x, [1.7] * 4)
    assert (m["method"], m["perturbations"], m["watertight"]) == ("analytic", 0, True)
    assert_closed_and_consistent(m["vertices"], m["triangles"])
    bent = ses(np.array(x) + np.array([[0, 0, 0]] * 3 + [[0, 0, 0.01]]), [1.7] * 4)
    assert bent["method"] == "analytic"
    assert m["area"] == pytest.approx(bent["area"], rel=1e-3)
    assert m["volume"] == pytest.approx(bent["volume"], rel=1e-3)


# Five atoms of a real entry, three of them nearly on top of each other: the copies of a boundary
# point where caps cross nearly tangent spread over more than weld_eps, and welding each to the
# first kept vertex within reach left the mesh open.
SPREAD_COPIES = ([[0.0, 0, 0], [-3.12, 1.593, 5.473], [-2.866, 7.664, 3.419], [-4.098, 7.597, 3.233], [-2.373, 7.9, 4.533]],
                 [1.7051224297400889, 2.0497249053811717, 1.8, 1.8, 1.8])


def test_copies_spread_over_more_than_the_weld_tolerance_are_joined():
    x, r = SPREAD_COPIES
    m = ses(x, r)
    assert (m["method"], m["perturbations"], m["watertight"]) == ("analytic", 0, True)
    assert_closed_and_consistent(m["vertices"], m["triangles"])
    assert m["area"] == pytest.approx(ses(x, r, weld_eps=2e-5)["area"], rel=1e-8)


ONE_PASS_SCRIPT = """
import json, sys, numpy as np, corvane_connector as cc
x, r = json.loads(sys.argv[1])
m = cc.py_surface.ses_mesh_py(np.array(x, dtype=float), radii=np.array(r, dtype=float))
print(m["method"], m["perturbations"], m["watertight"])
"""

ONE_PASS = {
    # A copy of an atom inside the other atoms' surface.
    "duplicate_atom": (TETRA[0] + [[1.5, 2.5, 0]], TETRA[1] + [1.7]),
    # Long arcs whose coarse chords cross in the chart are resampled with their neighbour's copy.
    **CROSSED_CHARTS,
}


@pytest.mark.parametrize("case", sorted(ONE_PASS))
def test_attempt_zero_is_not_repeated(case):
    # The surface comes out of the first construction: no failure, no exact repeat, no jitter.
    run = run_python(ONE_PASS_SCRIPT, json.dumps(ONE_PASS[case]), env_extra={"SES_DEBUG_CROSS": "1"})
    assert run.stdout.split() == ["analytic", "0", "True"]
    assert "[SES_RETRY]" not in run.stderr


def test_analytic_failure_falls_back_to_the_grid():
    # The small atom barely pokes out of the large one: the large atom's cap has no pole.
    m = ses([[0, 0, 0], [2.0001, 0, 0]], [3.0, 1.0], n_theta=12, n_phi=3, sdf_spacing=0.4)
    assert (m["method"], m["perturbations"]) == ("numerical_grid", 0)
    assert m["watertight"] and m["volume"] > 0


@pytest.fixture(scope="module")
def trp_cage(data_dir):
    pdb = cc.py_io.load(str(data_dir / "1l2y.pdb.gz"))
    elements = list(pdb.elements)
    keep = [i for i, e in enumerate(elements) if e != "H"]
    return np.ascontiguousarray(np.asarray(pdb.coords)[keep]), [elements[i] for i in keep]


def test_protein_analytic_matches_grid(trp_cage):
    coords, elements = trp_cage
    m = surface.ses_mesh_py(coords, elements=elements, n_theta=24, n_phi=5, grid=0.1)
    assert (m["method"], m["watertight"]) == ("analytic", True)
    assert_closed_and_consistent(m["vertices"], m["triangles"])
    g = surface.ses_mesh_coarse_py(coords, elements=elements, spacing=0.2)
    assert m["area"] == pytest.approx(area(g["vertices"], g["triangles"]), rel=0.03)
    assert m["volume"] == pytest.approx(volume(g["vertices"], g["triangles"]), rel=0.02)


# Offsets of three decimals, as a structure file writes them; the last is beyond 9999.999 in x.
@pytest.mark.parametrize("offset", [(9000.0, -250.5, 0.001), (1e6, -1e6, 1e6), (-999999.999, 123456.789, -31.25)])
def test_surface_does_not_depend_on_where_the_molecule_sits(trp_cage, offset):
    coords, elements = trp_cage
    kw = dict(elements=elements, n_theta=24, n_phi=5, grid=0.1)
    here = surface.ses_mesh_py(coords, **kw)
    moved = np.ascontiguousarray(coords + np.array(offset))
    there = surface.ses_mesh_py(moved, **kw)
    assert (there["method"], there["perturbations"], there["watertight"]) == ("analytic", 0, True)
    assert there["area"] == pytest.approx(here["area"], rel=1e-9, abs=0)
    assert there["volume"] == pytest.approx(here["volume"], rel=1e-9, abs=0)
    np.testing.assert_array_equal(there["triangles"], here["triangles"])
    np.testing.assert_allclose(there["vertices"] - np.array(offset), here["vertices"], rtol=0, atol=1e-6)
    # The grid mesher alone: the same mesh, wound outward.
    g0 = surface.ses_mesh_coarse_py(coords, elements=elements, spacing=0.5)
    g1 = surface.ses_mesh_coarse_py(moved, elements=elements, spacing=0.5)
    np.testing.assert_array_equal(g1["triangles"], g0["triangles"])
    assert volume(g1["vertices"] - np.array(offset), g1["triangles"]) == pytest.approx(
        volume(g0["vertices"], g0["triangles"]), rel=1e-9)
    assert volume(g0["vertices"], g0["triangles"]) > 0


SES_THREADS_SCRIPT = """
import hashlib, sys, numpy as np, corvane_connector as cc
pdb = cc.py_io.load(sys.argv[1])
m = cc.py_surface.ses_mesh_py(np.asarray(pdb.coords)[:120], elements=list(pdb.elements)[:120],
                              n_theta=12, n_phi=3, grid=0.2)
print(m["method"], hashlib.sha256(m["vertices"].tobytes() + m["triangles"].tobytes()).hexdigest())
"""


def test_ses_does_not_depend_on_thread_count(data_dir):
    path = str(data_dir / "1aki.pdb")
    out = {n: run_python(SES_THREADS_SCRIPT, path, env_extra={"CORVANE_NUM_THREADS": str(n)}).stdout
           for n in (1, 8)}
    assert out[1] == out[8] and out[1].startswith("analytic ")


def test_ses_profile_lines():
    script = ("import numpy as np, corvane_connector as cc\n"
              "cc.py_surface.ses_mesh_py(np.array([[0.,0,0],[2,0,0]]), radii=np.array([1.5,1.5]), grid=0.2)")
    for off in ({}, {"SES_PROFILE": b"on\xc3"}):
        assert run_python(script, env_extra=off).stderr == ""
    lines = run_python(script, env_extra={"SES_PROFILE": ""}).stderr.splitlines()
    assert [l.split(" ")[1] for l in lines] == ["build_graph", "toric", "cap"]
    assert lines[0].endswith("s (0 rs_faces, 1 toric)")


SES_BAD = [
    (dict(probe=0.0), "probe must be finite and > 0"),
    (dict(probe=float("inf")), "probe must be finite and > 0"),
    (dict(grid=-1.0), "grid must be finite and > 0"),
    (dict(weld_eps=0.0), "weld_eps must be finite and > 0"),
    (dict(sdf_spacing=float("nan")), "sdf_spacing must be finite and > 0"),
    (dict(probe=0.0, grid=0.0), "probe must be finite and > 0"),
    (dict(n_theta=2), "need n_theta >= 3 and n_phi >= 1"),
    (dict(n_phi=0), "need n_theta >= 3 and n_phi >= 1"),
    (dict(coords=np.zeros((1, 3)), radii=np.ones(1)), "need at least 2 atoms to mesh an SES"),
    (dict(radii=np.array([1.0, -1.0])), "radius at atom 1 must be finite and positive (got -1)"),
    (dict(n_theta=10 ** 9), "sampling too fine: lower n_theta or n_phi, or raise grid"),
    (dict(grid=1e-6), "sampling too fine: lower n_theta or n_phi, or raise grid"),
    # A tolerance that swallows an atom leaves no surface to return.
    (dict(weld_eps=1.5), "weld_eps (1.5) must be smaller than the smallest atom radius (1.5)"),
    (dict(radii=np.array([3.0, 0.2]), weld_eps=0.25),
     "weld_eps (0.25) must be smaller than the smallest atom radius (0.2)"),
    # The analytic mesh fails (no cap pole) and the fallback grid passes between the atoms.
    (dict(coords=np.array([[0.0, 0, 0], [2.0001, 0, 0]]), radii=np.array([3.0, 1.0]), n_theta=12, n_phi=3,
          sdf_spacing=20.0), "grid spacing 20 finds no surface: the atoms fall between its nodes"),
]


@pytest.mark.parametrize("kwargs, message", SES_BAD)
def test_ses_bad_input(kwargs, message):
    args = dict(coords=C2, radii=R15)
    args.update(kwargs)
    with pytest.raises(ValueError) as info:
        surface.ses_mesh_py(**args)
    assert str(info.value) == message


def test_ses_negative_counts_overflow():
    with pytest.raises(OverflowError):
        surface.ses_mesh_py(C2, radii=R15, n_theta=-1)


def test_ses_docstring_and_signature():
    f = surface.ses_mesh_py
    assert f.__text_signature__ == ("(coords, radii=None, elements=None, probe=1.4, n_theta=48, n_phi=10, "
                                    "grid=0.04, weld_eps=1e-5, sdf_spacing=0.3)")
    for word in ("radii", "elements", "perturbations", "analytic", "numerical", "watertight"):
        assert word in f.__doc__
