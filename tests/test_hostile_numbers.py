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
