"""Absurd but legal numbers (far coordinates, NaN options, degenerate boxes) end in a clear
`ValueError` or a finite result: never an endless loop, a panic or NaN reported as a result.

Every case runs in a fresh interpreter with a time limit, so a call that would spin forever
fails its case instead of hanging the suite."""

import json
import math
from pathlib import Path

import numpy as np
import pytest

import corvane_connector as cc
from child_process import run_python

DATA = Path(__file__).resolve().parent / "data"
TESTS = Path(__file__).resolve().parent
TIME_LIMIT = 60

# ---------------------------------------------------------------------------------------
# Helpers the cases share


def finite(*values):
    """Asserts every number (or array) given is finite."""
    for v in values:
        assert np.all(np.isfinite(np.asarray(v, dtype=float))), v


# ---------------------------------------------------------------------------------------
# Cases: each a function of no arguments that returns on a sound finite result (checking it)
# or raises. Listed in CASES with the outcomes that count as sound: None for a finite result,
# or (exception class name, text the message must contain).

# --- Docking boxes and far ligands, non-finite options, the surface mesher's size bound

TRP_CAGE = str(DATA / "1l2y.pdb.gz")


def pdbqt_carbon(serial, x="0.000"):
    """A carbon atom line of a PDBQT text, its x field given as text (such as 1e300)."""
    return f"ATOM  {serial:5d}  C   LIG A   1    {x:>8}   0.000   0.000  1.00  0.00    +0.000 C"


RECEPTOR = pdbqt_carbon(1) + "\n"
LIGAND = pdbqt_carbon(1, "1.500") + "\n" + pdbqt_carbon(2, "3.000") + "\n"
# Legal in its eight columns; its squared distances overflow.
FAR_LIGAND = pdbqt_carbon(1, "1.500") + "\n" + pdbqt_carbon(2, "1e300") + "\n"
SHORT = dict(exhaustiveness=1, global_steps=5)
NO_GRID_ROOM = ("ValueError", "box size must be greater than 0 along every axis; along axis 0")
FAR = ("ValueError", "ligand atom serial 2 has x = 1e+300: coordinates must lie within")


def dock_grid_box_of_size_1e_300():
    cc.py_vina.dock(RECEPTOR, LIGAND, center=(10, 10, 10), size=(1e-300,) * 3, use_grid=True, **SHORT)


def dock_grid_box_centred_at_1e300():
    cc.py_vina.dock(RECEPTOR, LIGAND, center=(1e300, 0, 0), size=(10, 10, 10), use_grid=True, **SHORT)


def dock_autobox_of_a_ligand_atom_at_1e300():
    cc.py_vina.dock(RECEPTOR, FAR_LIGAND, **SHORT)


def local_only_of_a_ligand_atom_at_1e300():
    cc.py_vina.local_only(RECEPTOR, FAR_LIGAND)


def score_only_of_a_ligand_atom_at_1e300():
    # a fixed pose: the far atom meets nothing, and the score stays that of the near one
    near = cc.py_vina.score_only(RECEPTOR, pdbqt_carbon(1, "1.500") + "\n")
    got = [s.as_dict() for s in cc.py_vina.batch_score_only(RECEPTOR, [FAR_LIGAND])]
    finite(list(got[0].values()))
    assert got[0] == cc.py_vina.score_only(RECEPTOR, FAR_LIGAND).as_dict() == near.as_dict()


def batch_local_only_of_a_ligand_atom_at_1e300():
    cc.py_vina.batch_local_only(RECEPTOR, [LIGAND, FAR_LIGAND])


def ses_mesh_of_atoms_1e20_apart_is_refused_at_once():
    # No grid could hold them: refused before any meshing is tried. The analytic attempts
    # used to run first and took minutes on a thousand such atoms before the same refusal.
    n = 1000
    coords = np.array([[i * 1e20, (i % 7) * 1e20, (i % 5) * 1e20] for i in range(n)])
    cc.py_surface.ses_mesh_py(coords, radii=np.full(n, 1.7))


def trp_cage():
    return cc.py_io.load(TRP_CAGE)


# (function, parameter, call with the value v): each must refuse a NaN under the parameter's
# name; gradient_tolerance must also refuse -1.
OPTIONS = [
    ("geometric_hbonds", "dist_cutoff", lambda v: cc.py_hbond.geometric_hbonds(trp_cage(), dist_cutoff=v)),
    ("backbone_hbonds", "energy_cutoff", lambda v: cc.py_hbond.backbone_hbonds(trp_cage(), energy_cutoff=v)),
    ("hbond_count_per_residue", "energy_cutoff",
     lambda v: cc.py_hbond.hbond_count_per_residue(trp_cage(), energy_cutoff=v)),
    ("batch_backbone_hbonds", "energy_cutoff",
     lambda v: cc.py_hbond.batch_backbone_hbonds([trp_cage()], energy_cutoff=v)),
    ("batch_hbond_count", "energy_cutoff", lambda v: cc.py_hbond.batch_hbond_count([trp_cage()], energy_cutoff=v)),
    ("ca_contact_map", "cutoff", lambda v: cc.py_analysis.ca_contact_map(trp_cage(), v)),
    ("batch_contact_maps", "cutoff", lambda v: cc.py_analysis.batch_contact_maps([trp_cage()], v)),
    ("load_and_contact_maps", "cutoff", lambda v: cc.py_analysis.load_and_contact_maps([TRP_CAGE], v)),
    ("load_and_analyze", "cutoff", lambda v: cc.py_analysis.load_and_analyze([TRP_CAGE], v)),
    ("minimize_structure", "gradient_tolerance",
     lambda v: cc.py_forcefield.minimize_structure(trp_cage(), max_steps=2, gradient_tolerance=v)),
    ("minimize_hydrogens", "gradient_tolerance",
     lambda v: cc.py_forcefield.minimize_hydrogens(trp_cage(), max_steps=2, gradient_tolerance=v)),
    ("batch_minimize_hydrogens", "gradient_tolerance",
     lambda v: cc.py_forcefield.batch_minimize_hydrogens([trp_cage()], max_steps=2, gradient_tolerance=v)),
    ("load_and_minimize_hydrogens", "gradient_tolerance",
     lambda v: cc.py_forcefield.load_and_minimize_hydrogens([TRP_CAGE], max_steps=2, gradient_tolerance=v)),
    ("batch_prepare", "gradient_tolerance",
     lambda v: cc.py_add_hydrogens.batch_prepare([trp_cage()], minimize_steps=2, gradient_tolerance=v)),
]


def option_case(function, value, call):
    """A case calling `call` with `value`, registered under a name the child can look up."""
    def case():
        call(value)
    case.__name__ = f"{function}_with_{'nan' if math.isnan(value) else 'negative'}_option"
    globals()[case.__name__] = case
    return case


# --- Structural aligners: far coordinates and the superposition search ---------------
# A 12-residue chain cut from 1l2y, its coordinates rewritten through Arrow (mmCIF and Arrow
# take any finite number).


def chain12(move=lambda xyz, table: xyz):
    """The first 12 residues of 1l2y (first model), the atom positions replaced by
    move(xyz, table), table holding the atoms' other columns."""
    import pyarrow as pa

    pdb = cc.py_io.load(str(DATA / "1l2y.pdb.gz"))
    table = pa.ipc.open_file(cc.py_arrow.to_arrow_ipc(pdb)).read_all()
    model, residue = (table.column(c).to_numpy() for c in ("model", "residue_serial"))
    table = table.filter(pa.array((model == 0) & (residue <= 12)))
    xyz = move(np.stack([table.column(c).to_numpy() for c in "xyz"], axis=1), table)
    for i, c in enumerate("xyz"):
        table = table.set_column(table.schema.get_field_index(c), c, pa.array(xyz[:, i]))
    sink = pa.BufferOutputStream()
    with pa.ipc.new_file(sink, table.schema) as w:
        w.write_table(table)
    (_, out), = cc.py_arrow.from_arrow_ipc(sink.getvalue().to_pybytes())
    return out


def far_chain():
    """The chain scaled out to about 1e17 Angstrom."""
    return chain12(lambda xyz, _: xyz * 1e16)


def scattered_chain():
    """Positions strewn over +-1e8 Angstrom, the edge of the aligners' range: squared distances
    pass 2^53, where a threshold widened by 0.5 stops changing."""
    return chain12(lambda xyz, _: np.random.default_rng(0).uniform(-1e8, 1e8, xyz.shape))


def one_far_atom():
    """The chain with the x of residue 2's CA at 1e300, whose square overflows."""
    def move(xyz, table):
        ca2 = (table.column("residue_serial").to_numpy() == 2) & \
            (table.column("atom_name").to_numpy(zero_copy_only=False) == "CA")
        xyz[ca2, 0] = 1e300
        return xyz
    return chain12(move)


def finite_result(r):
    """Asserts every number an alignment result holds is finite (chain pairs included)."""
    for name in dir(r):
        if name.startswith("_"):
            continue
        v = getattr(r, name)
        if isinstance(v, str):
            continue
        if name == "chain_pairs":
            for pair in v:
                finite_result(pair)
        else:
            finite(v)


PAIR_ALIGNERS = ["tm_align_pair", "soi_align_pair", "flex_align_pair", "mm_align_pair"]


def aligner_case(name, aligner, first, second=None):
    """A case aligning first() onto second() (onto itself without second) with one pairwise
    aligner; a finite result passes."""
    def case():
        a = first()
        b = second() if second else a
        finite_result(getattr(cc.py_align_funcs, aligner)(a, b))
    case.__name__ = name
    globals()[name] = case
    return case


def far_chain_tm_align_one_to_many():
    r = cc.py_align_funcs.tm_align_one_to_many(chain12(), [far_chain(), chain12()])
    assert "Coordinate out of range" in r[0].error
    finite_result(r[1].value)


def far_chain_tm_align_many_to_many():
    far, near = far_chain(), chain12()
    r = cc.py_align_funcs.tm_align_many_to_many([far, near], [near, far])
    assert r[0].error.startswith("query 0: Coordinate out of range")
    finite_result(r[2].value[2])
    assert r[3].error.startswith("target 1: Coordinate out of range")


def scattered_chain_batches():
    near, scattered = chain12(), scattered_chain()
    for item in cc.py_align_funcs.tm_align_many_to_many([near, scattered], [scattered, near]):
        finite_result(item.value[2])
    for item in cc.py_align_funcs.soi_align_one_to_many(scattered, [near, scattered]):
        finite_result(item.value)


def far_points_rmsd():
    x = np.random.default_rng(1).normal(size=(12, 3))
    x[1, 0] = 1e300
    return cc.py_geometry.rmsd(x, x)


def far_points_kabsch_superpose():
    x = np.random.default_rng(1).normal(size=(12, 3)) * 1e17
    return cc.py_geometry.kabsch_superpose(x, x[::-1].copy())


def far_points_tm_score():
    x = np.random.default_rng(1).normal(size=(12, 3)) * 1e50
    return cc.py_geometry.tm_score(x, x[::-1].copy(), np.arange(12, dtype=np.int32))


def nan_point_rmsd_no_super():
    x = np.zeros((4, 3))
    y = x.copy()
    y[2, 1] = math.nan
    return cc.py_geometry.rmsd_no_super(x, y)


# --- Docking boxes without a grid, v_curl, the GMRES tolerance, mesh and charge files, the
# SASA probe


def dock_box(name, center, size):
    """A case docking LIGAND without a grid in the box (center, size)."""
    def case():
        poses = cc.py_vina.dock(RECEPTOR, LIGAND, center=center, size=size, **SHORT)
        assert poses
        for p in poses:
            finite(p.total, p.search_energy, p.coords)
    case.__name__ = name
    globals()[name] = case
    return case


NO_ROOM = ("ValueError", "box size must be greater than 0 along every axis; along axis 0 the box from ")
NARROW = ("ValueError", "A wide once rounded, too narrow to search")


def local_only_v_curl(batch, value):
    def case():
        if batch:
            cc.py_vina.batch_local_only(RECEPTOR, [LIGAND], v_curl=value)
        else:
            cc.py_vina.local_only(RECEPTOR, LIGAND, v_curl=value)
    case.__name__ = f"{'batch_' if batch else ''}local_only_with_v_curl_{value}".replace("-", "minus_")
    globals()[case.__name__] = case
    return case


def solve_surface_tol(value):
    def case():
        from meshes import icosphere
        vertices, triangles = icosphere(1, radius=3.0)
        cc.py_electrostatics.solve_surface_py(vertices, triangles, np.zeros((1, 3)), np.ones(1), tol=value)
    case.__name__ = f"solve_surface_with_tol_{value:g}".replace("+", "").replace("-", "minus_")
    globals()[case.__name__] = case
    return case


def read_files(name, reader, *texts):
    """A case reading the texts, written to files in a fresh folder, with one of the readers."""
    def case():
        import tempfile
        folder = Path(tempfile.mkdtemp())
        paths = []
        for i, text in enumerate(texts):
            paths.append(folder / f"{i}.txt")
            paths[-1].write_text(text)
        getattr(cc.py_electrostatics, reader)(*map(str, paths))
    case.__name__ = name
    globals()[name] = case
    return case


def not_finite(line, token):
    return ("ValueError", f'line {line}: expected a finite number, got "{token}"')


def pqr_atom(x="0.000", charge="0.5000"):
    return f"ATOM      1  N   ALA A   1    {x:>8}   0.000   0.000 {charge} 1.8240\n"


HMO_NODES = "head\nBEG_NODL_DATA\n2\n1 0 0 0\n2 {} 0 0\nEND_NODL_DATA\nBEG_ELEM_DATA\n0\nEND_ELEM_DATA\n"
FILE_CASES = [
    (read_files("read_off_nan_vertex", "read_off_py", "OFF\n# two points\n2 0\n\n0 0 0\n0 NaN 0\n"),
     not_finite(6, "NaN")),
    (read_files("read_off_overflowing_vertex", "read_off_py", "OFF\n1 0\n0 0 1e400\n"), not_finite(3, "1e400")),
    (read_files("read_pqr_infinite_coordinate", "read_pqr_py", "REMARK\n" + pqr_atom(x="inf")),
     not_finite(2, "inf")),
    (read_files("read_pqr_nan_charge", "read_pqr_py", pqr_atom() + pqr_atom(charge="-nan")), not_finite(2, "-nan")),
    (read_files("read_pqr_nan_coordinate_of_zero_charge", "read_pqr_py", pqr_atom(x="nan", charge="0.0")),
     not_finite(1, "nan")),
    (read_files("read_msms_infinite_vertex", "read_msms_py", "#\n#\n2 0 1.5 1.4\n0 0 0\n-Infinity 0 0 0 0 1\n",
                "#\n#\n0 0 1.5 1.4\n"), not_finite(5, "-Infinity")),
    (read_files("read_hmo_infinite_node", "read_hmo_py", HMO_NODES.format("inf")), not_finite(5, "inf")),
    (read_files("read_hmo_nan_charge", "read_hmo_py",
                HMO_NODES.format("1") + "BEG_CHARGE_DATA\n1\n1 0 0 0 nan\nEND_CHARGE_DATA\n"), not_finite(12, "nan")),
]

# Every function of py_sasa, called with the probe p.
SASA = [
    ("atom_sasa", lambda p: cc.py_sasa.atom_sasa(trp_cage(), probe=p, n_points=30)),
    ("residue_sasa", lambda p: cc.py_sasa.residue_sasa(trp_cage(), probe=p, n_points=30)),
    ("relative_sasa", lambda p: cc.py_sasa.relative_sasa(trp_cage(), probe=p, n_points=30)),
    ("total_sasa", lambda p: cc.py_sasa.total_sasa(trp_cage(), probe=p, n_points=30)),
    ("batch_atom_sasa", lambda p: cc.py_sasa.batch_atom_sasa([trp_cage()], probe=p, n_points=30)),
    ("batch_residue_sasa", lambda p: cc.py_sasa.batch_residue_sasa([trp_cage()], probe=p, n_points=30)),
    ("batch_relative_sasa", lambda p: cc.py_sasa.batch_relative_sasa([trp_cage()], probe=p, n_points=30)),
    ("batch_total_sasa", lambda p: cc.py_sasa.batch_total_sasa([trp_cage()], probe=p, n_points=30)),
    ("load_and_sasa", lambda p: cc.py_sasa.load_and_sasa([TRP_CAGE], probe=p, n_points=30, strict=True).values),
]


def sasa_probe_1e153(name, call):
    def case():
        call(1e153)
    case.__name__ = f"{name}_with_probe_1e153"
    globals()[case.__name__] = case
    return case


def sasa_at_the_probe_limit():
    for name, call in SASA:
        got = call(1e100)
        # relative areas of unknown residue types are NaN by design
        for r in (got if name.startswith(("batch", "load")) else [got]):
            r = np.asarray(r, dtype=float)
            assert not np.any(np.isinf(r)) and np.nanmax(r) > 1e200, name


IO_CASES = [
    (dock_box("dock_box_centred_at_1e300", (1e300, 0, 0), (20, 20, 20)), NO_ROOM),
    (dock_box("dock_box_centred_at_1e20", (1e20, 0, 0), (20, 20, 20)), NO_ROOM),
    (dock_box("dock_box_of_size_1e_300", (10, 10, 10), (1e-300,) * 3), NARROW),
    # far from the receptor, but a box with room: the caller's choice
    (dock_box("dock_box_centred_at_1e6", (1e6, 0, 0), (20, 20, 20)), None),
    *[(local_only_v_curl(batch, v), ("ValueError", "v_curl must be a finite number or inf"))
      for batch in (False, True) for v in (math.nan, -math.inf)],
    *[(solve_surface_tol(v), ("ValueError", f"tol must be in (0, 1), got {v:g}")) for v in (1.0, 1e300)],
    *[(solve_surface_tol(v), ("ValueError", "need tol > 0, max_iter > 0, and restart > 0")) for v in (0.0, math.inf)],
    *FILE_CASES,
    *[(sasa_probe_1e153(f, call), ("ValueError", "probe must be at most 1e+100 A, where the areas"))
      for f, call in SASA],
    (sasa_at_the_probe_limit, None),
]


# --- Engines: grid spacings and weld tolerances beyond the meshers' reach, diverging
# dynamics, energies of coinciding and far atoms


def coarse_mesh_case(spacing):
    """A case meshing two atoms on a grid of `spacing`, so coarse that no node falls near them:
    the mesher once walked one atom-grid ring per cell of the gap, without end."""
    def case():
        cc.py_surface.ses_mesh_coarse_py(np.array([[0.0, 0, 0], [1.5, 0, 0]]), radii=np.full(2, 1.7),
                                         spacing=spacing)
    case.__name__ = "ses_mesh_coarse_with_spacing_" + f"{spacing:g}".replace(".", "_").replace("+", "")
    globals()[case.__name__] = case
    return case


def ses_mesh_falling_back_to_a_grid_of_spacing_1e20():
    # The analytic mesh fails here (a cap without a pole), so the grid takes the spacing.
    cc.py_surface.ses_mesh_py(np.array([[0.0, 0, 0], [2.0001, 0, 0]]), radii=np.array([3.0, 1.0]),
                              n_theta=12, n_phi=3, sdf_spacing=1e20)


def ses_mesh_with_weld_eps_1e_20():
    five = np.array([[0, 0, 0], [1.5, 0, 0], [0, 1.6, 0], [0.2, 0.3, 1.4], [1.1, 1.2, 1.3]], float)
    cc.py_surface.ses_mesh_py(five, radii=np.full(5, 1.7), weld_eps=1e-20)


def md_case(name, **options):
    """A case running dynamics of Trp-cage; a result must be finite throughout."""
    def case():
        r = cc.py_forcefield.run_md(trp_cage(), **options)
        finite(r["coords"], r["velocities"], list(r["energy"].values()),
               [list(f.values()) for f in r["trajectory"]])
    case.__name__ = name
    globals()[name] = case
    return case


def ca_onto_n(xyz, _):
    """The CA of the first residue moved onto its N."""
    xyz[1] = xyz[0]
    return xyz


def o_far(xyz, _):
    """The O of the first residue moved to x = 1e160, where squared distances overflow."""
    xyz[3, 0] = 1e160
    return xyz


def energy_case(name, call):
    """A case making the call `call()`, registered under `name`."""
    def case():
        call()
    case.__name__ = name
    globals()[name] = case
    return case


def minimizer_of_coinciding_atoms_reports_numerical_failure():
    r = cc.py_forcefield.minimize_structure(chain12(ca_onto_n), max_steps=5)
    assert r["status"] == "numerical_failure", r["status"]


FORCE_FIELDS = ["amber96", "amber96_obc", "amber96_obc_cutoff", "charmm19_eef1"]
COINCIDE = ("atoms CA (serial 2) of ASN A1 and N (serial 1) of ASN A1 coincide, so the bond angle at N "
            "has no value")
FAR_ATOM = "atom O (serial 4) of ASN A1 has x = 1e+160: coordinates must lie within +-1e+100 A"


DIVERGED_IN_PS = "in one step of dt = {} ps (dt is in ps, 0.001 for 1 fs"
ENGINE_CASES = [
    *[(coarse_mesh_case(s), ("ValueError", "finds no surface: the atoms fall between its nodes"))
      for s in (3e16, 1e20, 2.0 ** 63, 1e300)],
    (ses_mesh_falling_back_to_a_grid_of_spacing_1e20, ("ValueError", "grid spacing 1e+20 finds no surface")),
    (ses_mesh_with_weld_eps_1e_20, ("ValueError", "weld_eps (1e-20) must be at least 1.0436e-15")),
    (md_case("md_steps_of_half_a_ps", n_steps=5, dt=0.5), ("RuntimeError", "diverged at step 1: atom ")),
    (md_case("md_step_given_in_fs", n_steps=5, dt=2.0), ("RuntimeError", DIVERGED_IN_PS.format(2))),
    (md_case("md_at_1e100_kelvin", n_steps=5, temperature=1e100), ("RuntimeError", "faster than light")),
    (md_case("md_shake_with_step_1e_200", n_steps=5, dt=1e-200, shake=True),
     ("RuntimeError", "step 1: atom N (serial 1) of ASN A1 moves at 4.47e+192 A/ps, faster than light")),
    (md_case("md_shake_with_step_2", n_steps=5, dt=2.0, shake=True),
     ("RuntimeError", "diverged at step 1: the energy or a position is no longer finite")),
    # Hot, with a long step, and still sound: no bound trips.
    (md_case("md_at_2000_kelvin", n_steps=300, dt=0.002, shake=True, temperature=2000.0), None),
    *[(energy_case(f"compute_energy_{ff}_of_coinciding_atoms",
                   lambda ff=ff: cc.py_forcefield.compute_energy(chain12(ca_onto_n), ff=ff)),
       ("ValueError", COINCIDE)) for ff in FORCE_FIELDS],
    *[(energy_case(f"compute_energy_{ff}_of_a_far_atom",
                   lambda ff=ff: cc.py_forcefield.compute_energy(chain12(o_far), ff=ff, nbl_threshold=0)),
       ("ValueError", FAR_ATOM)) for ff in FORCE_FIELDS],
    (energy_case("batch_compute_energy_of_coinciding_atoms",
                 lambda: cc.py_forcefield.batch_compute_energy([chain12(), chain12(ca_onto_n)],
                                                               ff="charmm19_eef1")),
     ("RuntimeError", COINCIDE)),
    (energy_case("batch_compute_energy_of_a_far_atom",
                 lambda: cc.py_forcefield.batch_compute_energy([chain12(o_far)], ff="amber96_obc")),
     ("RuntimeError", FAR_ATOM)),
    (minimizer_of_coinciding_atoms_reports_numerical_failure, None),
]


OUT_OF_RANGE = ("ValueError", "Coordinate out of range")


# --- Geometry, analysis, hydrogen bonds, supervision features and argument conversion ---

# Distance cutoffs are compared squared, so a negative one used to act as its magnitude.
DISTANCE_OPTIONS = [(f, param, call) for f, param, call in OPTIONS if param in ("dist_cutoff", "cutoff")]


def nan_point_apply_transform():
    x = np.zeros((4, 3))
    x[2, 1] = math.nan
    cc.py_geometry.apply_transform(x, np.eye(3), np.zeros(3))


def nan_rotation_apply_transform():
    r = np.eye(3)
    r[1, 2] = math.nan
    cc.py_geometry.apply_transform(np.zeros((4, 3)), r, np.zeros(3))


def nan_point_assign_secondary_structure():
    x = np.arange(24.0).reshape(8, 3)
    x[5, 0] = math.nan
    cc.py_geometry.assign_secondary_structure(x)


def no_points_rmsd():
    cc.py_geometry.rmsd(np.zeros((0, 3)), np.zeros((0, 3)))


def no_points_rmsd_no_super():
    cc.py_geometry.rmsd_no_super(np.zeros((0, 3)), np.zeros((0, 3)))


def one_far_x(value):
    """The 12-residue chain with the x of its 18th atom (residue 2's CA) set to value."""
    def move(xyz, _):
        xyz[17, 0] = value
        return xyz
    return chain12(move)


def far_atom_radius_of_gyration():
    cc.py_analysis.radius_of_gyration(one_far_x(1e300))


def far_atom_batch_radius_of_gyration():
    cc.py_analysis.batch_radius_of_gyration([chain12(), one_far_x(-1e300)])


def far_atom_load_and_analyze():
    import tempfile
    folder = tempfile.mkdtemp()
    paths = [f"{folder}/near.cif", f"{folder}/far.cif"]
    cc.py_io.save(chain12(), paths[0])
    cc.py_io.save(one_far_x(1e300), paths[1])
    # The file names the atom by the serial the writer gave it.
    with pytest.raises(ValueError) as e:
        cc.py_analysis.load_and_analyze(paths)
    assert str(e.value).startswith(paths[1] + ": atom serial ") and NOT_HELD in str(e.value)


def far_atom_supervision_chain():
    # Beyond the float32 range by a hair; 3.4e38 itself gives finite arrays.
    sv = cc.py_supervision
    for v in sv.extract_structure_supervision_chain(one_far_x(3.4e38)).values():
        finite(v)
    sv.extract_structure_supervision_chain(one_far_x(3.41e38))


def far_atom_batch_supervision():
    cc.py_supervision.batch_extract_structure_supervision([chain12(), one_far_x(-1e300)])


def coincident_n_and_ca_backbone_dihedrals():
    # Residue 5's N placed on its CA: the angles through that bond have no plane to measure.
    def move(xyz, table):
        names = table.column("atom_name").to_numpy(zero_copy_only=False)
        res5 = table.column("residue_serial").to_numpy() == 5
        xyz[res5 & (names == "N")] = xyz[res5 & (names == "CA")]
        return xyz
    pdb = chain12(move)
    single = cc.py_analysis.backbone_dihedrals(pdb)
    (batch,) = cc.py_analysis.batch_dihedrals([pdb])
    for phi, psi, omega in (single, batch):
        assert math.isnan(phi[4]) and math.isnan(psi[4]) and math.isnan(omega[4])
        finite(phi[1:4], phi[5:], psi[:4], psi[5:-1], omega[1:4], omega[5:])


def huge_int_case(name, call):
    def case():
        call(2**70)
    case.__name__ = f"integer_beyond_64_bits_for_{name}"
    globals()[case.__name__] = case
    return case


# (argument name, call with the integer v): every path that converts an integer names it.
INTEGER_ARGUMENTS = [
    ("n_threads", lambda v: cc.py_analysis.batch_radius_of_gyration([], v)),
    ("n_points", lambda v: cc.py_sasa.total_sasa(trp_cage(), n_points=v)),
    ("max_steps", lambda v: cc.py_forcefield.minimize_structure(trp_cage(), max_steps=-v)),
    ("gap_idx", lambda v: cc.py_msa.SearchEngine([(1, "ACDEF")]).search_and_build_msa("ACDEF", gap_idx=v)),
    ("targets", lambda v: cc.py_msa.SearchEngine([(1, "ACDEF"), (v, "ACDEF")])),
    ("index", lambda v: cc.py_sasa.load_and_sasa([TRP_CAGE], n_points=50)[v]),
]

NOT_HELD = "coordinates must lie within +-1e+140 A, where the squared deviations of the radius of gyration"
GEOM_CASES = [
    *[(option_case(f, -3.5, call), ("ValueError", f"{param} must be non-negative"))
      for f, param, call in DISTANCE_OPTIONS],
    (nan_point_apply_transform, ("ValueError", "Coordinate out of range in coords: row 2, column 1 is NaN")),
    (nan_rotation_apply_transform, ("ValueError", "rotation[1, 2] must be a finite number")),
    (nan_point_assign_secondary_structure,
     ("ValueError", "Coordinate out of range in coords: row 5, column 0 is NaN")),
    (no_points_rmsd, ("ValueError", "Empty coordinate arrays")),
    (no_points_rmsd_no_super, ("ValueError", "Empty coordinate arrays")),
    (far_atom_radius_of_gyration, ("ValueError", f"atom serial 18 has x = 1e+300: {NOT_HELD}")),
    (far_atom_batch_radius_of_gyration, ("ValueError", f"structure 1: atom serial 18 has x = -1e+300: {NOT_HELD}")),
    (far_atom_load_and_analyze, None),
    (far_atom_supervision_chain, ("ValueError", "structure_supervision_example cannot hold atom CA of residue 2 "
                                  "in chain A: x = 3.41e+38 lies beyond the float32 range")),
    (far_atom_batch_supervision, ("ValueError", "cannot hold atom CA of residue 2 in chain A: x = -1e+300")),
    (coincident_n_and_ca_backbone_dihedrals, None),
    *[(huge_int_case(name, call),
       ("OverflowError", f"argument '{name}': out of range integral type conversion attempted"))
      for name, call in INTEGER_ARGUMENTS],
]

CASES = [
    # Docking boxes and far ligands, non-finite options, the surface mesher's size bound
    (dock_grid_box_of_size_1e_300, NO_GRID_ROOM),
    (dock_grid_box_centred_at_1e300, NO_GRID_ROOM),
    (dock_autobox_of_a_ligand_atom_at_1e300, FAR),
    (local_only_of_a_ligand_atom_at_1e300, FAR),
    (score_only_of_a_ligand_atom_at_1e300, None),
    (batch_local_only_of_a_ligand_atom_at_1e300, FAR),
    (ses_mesh_of_atoms_1e20_apart_is_refused_at_once, ("ValueError", "is too fine for this molecule")),
    *[(option_case(f, math.nan, call), ("ValueError", f"{param} must be a finite number"))
      for f, param, call in OPTIONS],
    *[(option_case(f, -1.0, call), ("ValueError", f"{param} must be non-negative"))
      for f, param, call in OPTIONS if param == "gradient_tolerance"],
    # Structural aligners: far coordinates and the superposition search
    *[(aligner_case(f"far_chain_{a}", a, far_chain, chain12), OUT_OF_RANGE) for a in PAIR_ALIGNERS],
    (far_chain_tm_align_one_to_many, None),
    (far_chain_tm_align_many_to_many, None),
    *[(aligner_case(f"scattered_chain_{a}", a, scattered_chain, chain12), None)
      for a in PAIR_ALIGNERS],
    (scattered_chain_batches, None),
    *[(aligner_case(f"one_far_atom_self_{a}", a, one_far_atom), OUT_OF_RANGE)
      for a in PAIR_ALIGNERS],
    (far_points_rmsd, OUT_OF_RANGE),
    (far_points_kabsch_superpose, OUT_OF_RANGE),
    (far_points_tm_score, OUT_OF_RANGE),
    (nan_point_rmsd_no_super, OUT_OF_RANGE),
    *IO_CASES,
    *GEOM_CASES,
    *ENGINE_CASES,
]


def run(name):
    """In the child: runs one case and prints its outcome as JSON."""
    try:
        globals()[name]()
    except BaseException as e:  # a PanicException derives from BaseException
        print(json.dumps({"error": type(e).__name__, "message": str(e)}))
        return
    print(json.dumps({"error": None}))


@pytest.mark.parametrize("case, sound", CASES)
def test_absurd_number_ends_clearly(case, sound):
    script = (f"import sys; sys.path.insert(0, {str(TESTS)!r}); "
              f"import test_hostile_numbers as t; t.run({case.__name__!r})")
    out = run_python(script, timeout=TIME_LIMIT, check=False)
    assert out.returncode == 0, out.stderr[-2000:]
    got = json.loads(out.stdout.strip().splitlines()[-1])
    allowed = sound if isinstance(sound, list) else [sound]
    for s in allowed:
        if s is None and got["error"] is None:
            return
        if s is not None and got["error"] == s[0] and s[1] in got["message"]:
            return
    pytest.fail(f"{case.__name__}: {got}")
