"""Vina scoring, PDBQT reading, local optimisation and their batch forms (py_vina)."""
import math
import re
from pathlib import Path

import numpy as np
import pytest

import corvane_connector as cc
from peers import peer

v = cc.py_vina
DATA = Path(__file__).parent / "data" / "vina"


def atom(serial, x, y, z, ad_type, record="ATOM  ", charge="+0.000"):
    return f"{record}{serial:5d}  C   LIG A   1    {x:8.3f}{y:8.3f}{z:8.3f}  1.00  0.00    {charge:>6} {ad_type}"


def text(*lines):
    return "\n".join(lines) + "\n"


@pytest.fixture(scope="module")
def complex_1k6p():
    return (DATA / "1k6p_pocket.pdbqt").read_text(), (DATA / "1k6p_xn3.pdbqt").read_text()


@pytest.fixture(scope="module")
def complex_5h73():
    return (DATA / "5h73_pocket.pdbqt").read_text(), (DATA / "5h73_7l7.pdbqt").read_text()


def heavy_coords(pdbqt):
    return np.array([[float(l[30:38]), float(l[38:46]), float(l[46:54])]
                     for l in pdbqt.splitlines()
                     if l.startswith(("ATOM", "HETATM")) and l[77:].strip() not in ("H", "HD", "W")])


# ---------------------------------------------------------------------------------------
# Scoring


@pytest.mark.parametrize("receptor,ligand,expected", [
    # two hydrophobic carbons 4 A apart: gauss terms and the hydrophobic term
    (text(atom(1, 0, 0, 0, "C")), text(atom(1, 4, 0, 0, "C")), -0.066020356603),
    # an N-H donor (the HD makes the N a donor) and an OA acceptor 2.9 A apart
    (text(atom(1, 0, 0, 0, "N"), atom(2, 0, -1.0, 0, "HD")), text(atom(1, 2.9, 0, 0, "OA")), -0.210083029054),
])
def test_two_atom_energies(receptor, ligand, expected):
    s = v.score_only(receptor, ligand)
    assert s.total == pytest.approx(expected, abs=1e-12)
    assert s.lig_grids == s.total and s.conf_independent == 0.0


@pytest.mark.parametrize("ligand_type,same_as_carbon", [
    ("C", True),
    ("G0", False),   # dummy atoms take part in no pair term
    ("CG0", True),   # a macrocycle carbon counts as a carbon against the receptor
])
def test_atom_classes_against_receptor(ligand_type, same_as_carbon):
    rec = text(atom(1, 0, 0, 0, "C"))
    carbon = v.score_only(rec, text(atom(1, 4, 0, 0, "C"))).total
    got = v.score_only(rec, text(atom(1, 4, 0, 0, ligand_type))).total
    assert got == (carbon if same_as_carbon else 0.0)


def test_cutoff_and_clash_capping():
    rec = text(atom(1, 0, 0, 0, "C"))
    assert v.score_only(rec, text(atom(1, 8.0, 0, 0, "C"))).total == 0.0
    assert v.score_only(rec, text(atom(1, 7.999, 0, 0, "C"))).total != 0.0
    # a deep clash is capped near v = 1000: e * 1000 / (1000 + e) stays below 1000
    many = text(*[atom(i + 1, 0.01 * i, 0, 0, "C") for i in range(200)])
    clash = v.score_only(many, text(atom(1, 0.5, 0, 0, "C")))
    assert 500 < clash.lig_grids < 1000


def test_rotatable_bond_adjustment():
    # ROOT C-C, a BRANCH to a C that carries one more C: both bond atoms have two neighbours -> 1.0
    lig = text("ROOT", atom(1, 10, 0, 0, "C"), atom(2, 11.5, 0, 0, "C"), "ENDROOT", "BRANCH   2   3",
               atom(3, 12.2, 1.3, 0, "C"), atom(4, 13.7, 1.3, 0, "C"), "ENDBRANCH   2   3", "TORSDOF 1")
    rec = text(atom(1, 13, 4.5, 0, "C"), atom(2, 9, 3.5, 0, "C"))
    s = v.score_only(rec, lig)
    assert s.total == pytest.approx(s.lig_grids / (1 + 0.05846 * 1.0), rel=1e-15)
    assert s.conf_independent == s.total - s.lig_grids
    # a BRANCH to a terminal atom counts half
    term = text("ROOT", atom(1, 10, 0, 0, "C"), atom(2, 11.5, 0, 0, "C"), "ENDROOT", "BRANCH   2   3",
                atom(3, 12.2, 1.3, 0, "C"), "ENDBRANCH   2   3")
    s = v.score_only(rec, term)
    assert s.total == pytest.approx(s.lig_grids / (1 + 0.05846 * 0.5), rel=1e-15)


def test_intra_pairs_only_across_rotatable_bonds():
    # a chain of five carbons over four fragments: only the pair 1-5 is more than three bonds apart
    # and in fragments that share no rigid piece
    chain = [atom(i + 1, 1.5 * i, 0.3 * (i % 2), 0, "C") for i in range(5)]
    lig = text("ROOT", chain[0], chain[1], "ENDROOT", "BRANCH   2   3", chain[2], "BRANCH   3   4", chain[3],
               "BRANCH   4   5", chain[4], "ENDBRANCH   4   5", "ENDBRANCH   3   4", "ENDBRANCH   2   3")
    s = v.score_only("", lig)
    assert s.lig_intra != 0.0 and s.intramolecular == s.lig_intra
    rigid = text(*chain)  # one rigid piece: no intra-ligand pair at all
    assert v.score_only("", rigid).lig_intra == 0.0


def test_hydrogens_and_line_endings_do_not_change_the_score(complex_5h73):
    rec, lig = complex_5h73
    base = v.score_only(rec, lig).as_dict()
    assert v.score_only(rec.replace("\n", "\r\n"), lig.replace("\n", "\r\n")).as_dict() == base
    # an extra H (not HD) is dropped and does not change the typing of its neighbour
    first = next(l for l in lig.splitlines() if l.startswith("ATOM"))
    x, y, z = float(first[30:38]), float(first[38:46]), float(first[46:54])
    with_h = lig.replace(first, first + "\n" + atom(99, x + 1.0, y, z, "H"), 1)
    assert v.score_only(rec, with_h).as_dict() == base


def at_x(line, x_text):
    """An atom line with its x field replaced by a text such as 1e+25."""
    return line[:30] + f"{x_text:>8}" + line[38:]


@pytest.mark.parametrize("x", ["1e+19", "1e+25", "-1e+25", "1e+308"])
def test_far_atoms_change_nothing(complex_5h73, rigid_5h73, x):
    rec, lig = complex_5h73
    far = at_x(atom(9999, 0, 0, 0, "C"), x) + "\n"
    assert v.score_only(rec + far, lig).as_dict() == v.score_only(rec, lig).as_dict()
    a, b = v.local_only(rec + far, lig), v.local_only(rec, lig)
    assert np.array_equal(a.coords, b.coords) and a.total == b.total
    rec, rigid = rigid_5h73
    with_far = rigid.replace("ENDROOT", far + "ENDROOT")
    assert v.score_only(rec, with_far).lig_grids == v.score_only(rec, rigid).lig_grids


@pytest.mark.parametrize("lig", ["", text(atom(1, 0, 0, 0, "HD")),
                                 text("ROOT", atom(1, 0, 0, 0, "H"), atom(2, 1, 0, 0, "HD"), "ENDROOT")])
def test_nothing_to_score_is_refused_as_local_only_refuses_it(lig):
    rec = text(atom(1, 5, 5, 5, "C"))
    with pytest.raises(ValueError, match="^PDBQT parse error: ") as want:
        v.local_only(rec, lig)
    expected = "^" + re.escape(str(want.value)) + "$"
    with pytest.raises(ValueError, match=expected):
        v.score_only(rec, lig)
    with pytest.raises(ValueError, match=expected):
        v.batch_score_only(rec, [text(atom(1, 0, 0, 0, "C")), lig])


# ---------------------------------------------------------------------------------------
# Reading errors


BAD = [
    ("MODEL        1\n" + atom(1, 0, 0, 0, "C"), 1,
     "multi-MODEL PDBQT not supported; use vina_split to extract a single pose"),
    ("REMARK x\nENDMDL\n", 2, "multi-MODEL PDBQT not supported; use vina_split to extract a single pose"),
    (atom(1, 0, 0, 0, "C")[:77] + "\n", 1, "expected at least 78 columns, got 77"),
    (atom(1, 0, 0, 0, "Xx"), 1, "unknown AutoDock atom type Xx"),
    (atom(1, 0, 0, 0, "MG"), 1, "unknown AutoDock atom type MG"),
    (atom(1, 0, 0, 0, "C")[:77] + "    \n", 1, "unknown AutoDock atom type "),
    ("ATOM     -5" + atom(1, 0, 0, 0, "C")[11:], 1, "column 7-11 (Atom number) is not a valid number: -5"),
    ("ATOM       " + atom(1, 0, 0, 0, "C")[11:], 1, "column 7-11 (Atom number) is not a valid number: "),
    (atom(1, 0, 0, 0, "C")[:30] + "   1.0.0" + atom(1, 0, 0, 0, "C")[38:], 1,
     "column 31-38 (Coordinate) is not a valid number: 1.0.0"),
    (atom(1, 0, 0, 0, "C", charge="abc"), 1, "column 69-76 (Charge) is not a valid number: abc"),
    # non-finite numbers would poison every distance
    (atom(1, 0, 0, 0, "C")[:30] + "     nan" + atom(1, 0, 0, 0, "C")[38:], 1,
     "column 31-38 (Coordinate) is not a valid number: nan"),
    (atom(1, 0, 0, 0, "C")[:46] + "  -1e999" + atom(1, 0, 0, 0, "C")[54:], 1,
     "column 47-54 (Coordinate) is not a valid number: -1e999"),
    (atom(1, 0, 0, 0, "C", charge="inf"), 1, "column 69-76 (Charge) is not a valid number: inf"),
    ("REMARK\n\n\nFOO bar\n", 4, "unknown or inappropriate record tag: FOO"),
    ("   \n", 1, "unknown or inappropriate record tag: "),
    ("ROOTEND\n", 1, "unknown or inappropriate record tag: ROOTEND"),
    ("ROOT\nBRANCH 3\n", 2, "malformed BRANCH \u2014 expected two integer atom serials"),
    ("BRANCH a 4\n", 1, "malformed BRANCH \u2014 expected two integer atom serials"),
    ("ENDROOT\n", 1, "ENDROOT without a matching ROOT"),
    ("ENDBRANCH 1 2\n", 1, "ENDBRANCH without a matching BRANCH"),
]


@pytest.mark.parametrize("bad,line,message", BAD)
@pytest.mark.parametrize("as_receptor", [True, False])
def test_pdbqt_errors(bad, line, message, as_receptor):
    good = text(atom(1, 0, 0, 0, "C"))
    args = (bad, good) if as_receptor else (good, bad)
    with pytest.raises(ValueError) as e:
        v.score_only(*args)
    assert str(e.value) == f"PDBQT parse error: line {line}: {message}"


def test_receptor_error_is_reported_first():
    with pytest.raises(ValueError, match="line 1: ENDROOT"):
        v.score_only("ENDROOT\n", "ENDBRANCH\n")


def test_accepted_oddities():
    rec = text(atom(1, 0, 0, 0, "C"))
    ref = v.score_only(rec, text(atom(12, 4, 0, 0, "S"))).total
    se = text(atom(12, 4, 0, 0, "Se"))
    plus = "ATOM    +12" + se[11:]
    blank_charge = se[:68] + " " * 8 + se[76:]
    lines = ["REMARK a", "USER b", "TORSDOF 4", "TER", "END", "ENDRO", plus]
    for lig in (se, plus, blank_charge, text(*lines)):
        assert v.score_only(rec, lig).total == ref
    assert v.score_only("", se).total == 0.0


@pytest.mark.parametrize("n_branches,ok", [(63, True), (64, False)])
def test_fragment_limit(n_branches, ok):
    lines = ["ROOT", atom(1, 0, 0, 0, "C"), "ENDROOT"]
    lines += [f"BRANCH 1 {i + 2}" for i in range(n_branches)]
    lig = text(*lines)
    if ok:
        v.score_only("", lig)
    else:
        with pytest.raises(ValueError, match="^PDBQT parse error: ligand has 65 torsion fragments; "
                                             r"corvane-vina supports at most 64 \(u64 fragment mask\)$"):
            v.score_only("", lig)


@pytest.mark.parametrize("lig,message", [
    # a BRANCH whose child side is a hydrogen: it is dropped, so the bond cannot be placed
    (text("ROOT", atom(1, 0, 0, 0, "OA"), "ENDROOT", "BRANCH   1   2", atom(2, 0.9, 0, 0, "HD"),
          "ENDBRANCH   1   2"), "BRANCH atom 2 is not a kept heavy atom"),
    (text("ROOT", atom(1, 0, 0, 0, "C"), "ENDROOT", "BRANCH   7   2", atom(2, 1.5, 0, 0, "C"),
          "ENDBRANCH   7   2"), "BRANCH atom 7 is not a kept heavy atom"),
    (text("ROOT", atom(1, 0, 0, 0, "HD"), "ENDROOT", "BRANCH   1   2", atom(2, 1.5, 0, 0, "C"),
          "ENDBRANCH   1   2"), "ligand must have at least one ROOT atom"),
    (text("ROOT", atom(1, 0, 0, 0, "C"), "ENDROOT", "BRANCH   1   2", atom(2, 0, 0, 0, "C"),
          "ENDBRANCH   1   2"), "the two bond atoms coincide"),
    (text("ROOT", atom(1, 0, 0, 0, "C"), "ENDROOT", "ROOT", atom(2, 1.5, 0, 0, "C"), "ENDROOT"),
     "second ROOT"),
    ("", "ligand must have at least one ROOT atom"),
])
def test_torsion_tree_failures_are_parse_errors(lig, message):
    rec = text(atom(1, 5, 5, 5, "C"))
    with pytest.raises(ValueError, match="^PDBQT parse error: .*" + message):
        v.local_only(rec, lig)
    with pytest.raises(ValueError, match="^PDBQT parse error: .*" + message):
        v.batch_local_only(rec, [lig])


# ---------------------------------------------------------------------------------------
# Local optimisation


def test_local_only_default_and_zero_steps(complex_5h73):
    rec, lig = complex_5h73
    start = heavy_coords(lig)
    zero = v.local_only(rec, lig, max_steps=0)
    assert (zero.bfgs.n_steps, zero.bfgs.n_evals, zero.bfgs.converged) == (0, 1, False)
    assert zero.bfgs.final_energy == zero.bfgs.initial_energy
    np.testing.assert_allclose(zero.coords, start, atol=1e-9)
    assert zero.components.as_dict() == v.score_only(rec, lig).as_dict()

    out = v.local_only(rec, lig)
    assert out.coords.shape == (len(start), 3) and out.coords.dtype == np.float64
    assert out.original_serials.dtype == np.uint32
    assert out.original_serials.tolist() == [int(l[6:11]) for l in lig.splitlines() if l.startswith("ATOM")]
    assert out.bfgs.n_steps <= (len(start) + 25) // 3
    assert out.bfgs.final_energy < out.bfgs.initial_energy
    assert out.total == out.components.total
    assert out.components.total < zero.components.total


def test_local_only_rigid_ligand_and_curl():
    rec = text(*[atom(i + 1, 3.0 * (i % 3), 3.0 * (i // 3), 0, "C") for i in range(9)])
    lig = text(atom(1, 3.0, 3.0, 3.2, "C"), atom(2, 4.5, 3.0, 3.2, "C"))
    out = v.local_only(rec, lig, max_steps=50, v_curl=math.inf)
    assert out.bfgs.final_energy <= out.bfgs.initial_energy
    # rigid: the bond length is kept
    assert np.linalg.norm(out.coords[0] - out.coords[1]) == pytest.approx(1.5, abs=1e-9)


# ---------------------------------------------------------------------------------------
# Batches


def test_batch_equals_single_for_any_thread_count(complex_5h73, complex_1k6p):
    rec, lig = complex_5h73
    ligs = [lig, complex_1k6p[1], lig]
    single = [v.score_only(rec, l).as_dict() for l in ligs]
    local = [v.local_only(rec, l, max_steps=6) for l in ligs]
    for n in (None, 1, 3, -3, 0):
        assert [s.as_dict() for s in v.batch_score_only(rec, ligs, n_threads=n)] == single
    for n in (1, 3):
        got = v.batch_local_only(rec, tuple(ligs), n_threads=n, max_steps=6)
        for a, b in zip(got, local):
            assert a.components.as_dict() == b.components.as_dict()
            assert np.array_equal(a.coords, b.coords)
            assert (a.bfgs.n_evals, a.bfgs.final_energy) == (b.bfgs.n_evals, b.bfgs.final_energy)
    assert v.batch_score_only(rec, []) == []


@pytest.mark.parametrize("n_threads", [1, 2, 4])
def test_batch_reports_first_failure_in_input_order(complex_5h73, n_threads):
    rec, lig = complex_5h73
    ligs = [lig] * 6 + ["REMARK\nFOO\n", lig, "BAR\n"] + [lig] * 4
    for fn in (v.batch_score_only, v.batch_local_only):
        with pytest.raises(ValueError, match=r"^PDBQT parse error: line 2: unknown or inappropriate record tag: FOO$"):
            fn(rec, ligs, n_threads=n_threads)


def test_batch_unreadable_receptor_fails_even_when_empty():
    with pytest.raises(ValueError, match="line 1: ENDROOT"):
        v.batch_score_only("ENDROOT\n", [])


# ---------------------------------------------------------------------------------------
# Arguments and result classes


@pytest.mark.parametrize("call,exc,message", [
    (lambda: v.score_only(1, ""), TypeError, "argument 'receptor_pdbqt'"),
    (lambda: v.score_only("", b""), TypeError, "argument 'ligand_pdbqt'"),
    (lambda: v.batch_score_only("", "ATOM"), TypeError, "argument 'ligands_pdbqt'"),
    (lambda: v.batch_score_only("", ["", 3]), TypeError, "argument 'ligands_pdbqt'"),
    (lambda: v.batch_score_only("", [], n_threads=2**31), OverflowError, "out of range"),
    (lambda: v.local_only("", "", max_steps=-1), OverflowError, "out of range"),
    (lambda: v.batch_local_only("", [], max_steps=-1), OverflowError, "out of range"),
    (lambda: v.local_only("", "", v_curl="x"), TypeError, "argument 'v_curl'"),
    (lambda: v.local_only("", "", 5), TypeError, "positional"),
])
def test_argument_errors(call, exc, message):
    with pytest.raises(exc, match=message):
        call()


def test_result_classes(complex_5h73):
    rec, lig = complex_5h73
    out = v.local_only(rec, lig, max_steps=3)
    s = out.components
    assert list(s.as_dict()) == ["total", "lig_grids", "inter_pairs", "flex_grids", "intra_pairs", "lig_intra",
                                 "conf_independent", "intramolecular"]
    assert list(s.as_dict().values()) == [getattr(s, k) for k in s.as_dict()]
    assert (s.inter_pairs, s.flex_grids, s.intra_pairs) == (0.0, 0.0, 0.0)
    assert repr(s) == (f"VinaScoreComponents(total={s.total:.4f}, lig_grids={s.lig_grids:.4f}, "
                       f"lig_intra={s.lig_intra:.4f}, conf_independent={s.conf_independent:.4f}, "
                       f"intramolecular={s.intramolecular:.4f})")
    b = out.bfgs
    assert repr(b) == (f"BfgsOutcome(n_steps={b.n_steps}, n_evals={b.n_evals}, "
                       f"converged={str(b.converged).lower()}, initial_energy={b.initial_energy:.4f}, "
                       f"final_energy={b.final_energy:.4f})")
    assert repr(out) == f"VinaLocalOnlyOutcome(total={out.total:.4f}, n_steps={b.n_steps}, converged=false)"
    c = out.coords
    c[:] = 0.0
    assert out.coords.any()
    for cls in (v.VinaScoreComponents, v.BfgsOutcome, v.VinaLocalOnlyOutcome):
        with pytest.raises(TypeError, match=f"No constructor defined for {cls.__name__}"):
            cls()
    with pytest.raises(AttributeError):
        s.total = 1.0
    assert v.score_only.__text_signature__ == "(receptor_pdbqt, ligand_pdbqt)"
    assert s.as_dict.__text_signature__ == "($self)"


# ---------------------------------------------------------------------------------------
# Against the reference scoring program


@pytest.fixture(scope="module")
def reference(complex_5h73, complex_1k6p, tmp_path_factory):
    """The reference program's score and local optimisation of both complexes (maps are costly:
    made once)."""
    vina = peer("vina")
    out = {}
    for name, (rec, lig) in (("complex_5h73", complex_5h73), ("complex_1k6p", complex_1k6p)):
        path = tmp_path_factory.mktemp("vina") / "rec.pdbqt"
        path.write_text(rec)
        ref = vina.Vina(sf_name="vina", verbosity=0)
        ref.set_receptor(str(path))
        ref.set_ligand_from_string(lig)
        center, size = crystal_box(lig)
        ref.compute_vina_maps(center=list(center), box_size=list(size))
        out[name] = (ref.score(), ref.optimize())
    return out


@pytest.mark.parametrize("which", ["complex_5h73", "complex_1k6p"])
def test_score_matches_reference(which, request, reference):
    rec, lig = request.getfixturevalue(which)
    ours = list(v.score_only(rec, lig).as_dict().values())
    # the reference prints three decimals
    np.testing.assert_allclose(ours, reference[which][0], atol=1e-3 + 5e-4)


def test_torsions_turn_about_the_bond_the_branch_names(complex_1k6p):
    # the writer lists another atom of "BRANCH 4 8" before atom 8; turning about 4->8 keeps every
    # bond length and angle, turning about 4->(first atom) would bend the bond at atom 4
    rec, lig = complex_1k6p
    start = heavy_coords(lig)
    out = v.local_only(rec, lig)
    d0 = np.linalg.norm(start[:, None] - start[None], axis=-1)
    d1 = np.linalg.norm(out.coords[:, None] - out.coords[None], axis=-1)
    bonded = (d0 < 2.6) & (d0 > 0)  # bonds and bond angles
    assert np.abs(out.coords - start).max() > 0.1
    np.testing.assert_allclose(d1[bonded], d0[bonded], atol=1e-9)


@pytest.mark.parametrize("which", ["complex_5h73", "complex_1k6p"])
def test_local_only_reaches_reference_minimum(which, request, reference):
    rec, lig = request.getfixturevalue(which)
    # both minimise the search energy: ligand-receptor plus intra-ligand
    theirs = reference[which][1]
    ours = v.local_only(rec, lig)
    assert ours.bfgs.final_energy <= theirs[1] + theirs[5] + 0.1
    assert ours.components.lig_grids + ours.components.lig_intra == pytest.approx(ours.bfgs.final_energy, abs=0.05)


# ---------------------------------------------------------------------------------------
# Docking


@pytest.fixture(scope="module")
def rigid_5h73(complex_5h73):
    return complex_5h73[0], (DATA / "5h73_7l7_rigid.pdbqt").read_text()


def crystal_box(lig, pad=6.0):
    xyz = heavy_coords(lig)
    return tuple((xyz.min(0) + xyz.max(0)) / 2), tuple(xyz.max(0) - xyz.min(0) + 2 * pad)


def pose_rmsd(a, b):
    return float(np.sqrt(((a - b) ** 2).sum(1).mean()))


@pytest.mark.parametrize("use_grid", [False, True])
def test_dock_is_reproducible_across_thread_counts(complex_5h73, use_grid):
    rec, lig = complex_5h73
    runs = [v.dock(rec, lig, exhaustiveness=3, global_steps=25, seed=7, use_grid=use_grid, n_threads=n)
            for n in (1, 4)]
    assert len(runs[0]) == len(runs[1]) > 0
    for a, b in zip(*runs):
        assert np.array_equal(a.coords, b.coords) and a.search_energy == b.search_energy
        assert a.components.as_dict() == b.components.as_dict()
    other = v.dock(rec, lig, exhaustiveness=3, global_steps=25, seed=8, use_grid=use_grid, n_threads=2)
    assert [p.search_energy for p in other] != [p.search_energy for p in runs[0]]


def test_dock_poses_are_ranked_distinct_and_within_the_window(complex_5h73):
    rec, lig = complex_5h73
    poses = v.dock(rec, lig, exhaustiveness=4, global_steps=40, n_poses=20, use_grid=True)
    energies = [p.search_energy for p in poses]
    assert 1 < len(poses) <= 20 and energies == sorted(energies)
    assert energies[-1] <= energies[0] + 3.0
    for i in range(len(poses)):
        for j in range(i):
            assert pose_rmsd(poses[i].coords, poses[j].coords) >= 0.5
    p = poses[0]
    assert p.total == p.components.total
    assert p.coords.shape == (len(heavy_coords(lig)), 3) and p.center.shape == (3,)
    assert p.original_serials.tolist() == [int(l[6:11]) for l in lig.splitlines() if l.startswith("ATOM")]
    assert repr(p) == f"VinaDockPose(total={p.total:.4f}, search_energy={p.search_energy:.4f})"
    # the best pose alone, and nothing at all
    assert len(v.dock(rec, lig, exhaustiveness=4, global_steps=40, n_poses=1, use_grid=True)) == 1
    for kw in ({"n_poses": 0}, {"exhaustiveness": 0}, {"global_steps": 0}):
        assert v.dock(rec, lig, **kw) == []


@pytest.mark.parametrize("seed", [1, 2, 3])
def test_grid_redocking_ranks_the_crystal_pose_first_by_its_exact_energy(rigid_5h73, seed):
    rec, lig = rigid_5h73
    center, size = crystal_box(lig)
    poses = v.dock(rec, lig, center=center, size=size, exhaustiveness=8, global_steps=1000, use_grid=True,
                   seed=seed)
    assert pose_rmsd(poses[0].coords, heavy_coords(lig)) < 2.0
    # ranked by the receptor atoms' energy at each pose, not by the grid's interpolation of it
    for p in poses:
        assert p.components.lig_grids + p.components.lig_intra == pytest.approx(p.search_energy, abs=0.05)


def test_dock_top_score_matches_reference(rigid_5h73, tmp_path):
    vina = peer("vina")
    rec, lig = rigid_5h73
    center, size = crystal_box(lig)
    path = tmp_path / "rec.pdbqt"
    path.write_text(rec)
    ref = vina.Vina(sf_name="vina", verbosity=0, cpu=2, seed=1)
    ref.set_receptor(str(path))
    ref.set_ligand_from_string(lig)
    ref.compute_vina_maps(center=list(center), box_size=list(size))
    ref.dock(exhaustiveness=1, n_poses=1)
    theirs = ref.energies(n_poses=1)[0][0]
    ours = v.dock(rec, lig, center=center, size=size, exhaustiveness=4, global_steps=100, use_grid=True)
    assert ours[0].total <= theirs + 0.5


ONE = text(atom(1, 0, 0, 0, "C"))


@pytest.mark.parametrize("kwargs,exc,message", [
    ({"center": (0, 0, 0)}, ValueError,
     r"^center and size must be given together \(or both omitted to autobox the ligand\)$"),
    ({"size": (1, 1, 1)}, ValueError, "^center and size must be given together"),
    ({"center": (0, float("nan"), 0), "size": (5, 5, 5)}, ValueError, "^center must hold three finite numbers"),
    ({"center": (0, 0, 0), "size": (5, 0, 5)}, ValueError, "^size must hold three finite numbers greater than 0"),
    ({"center": (0, 0, 0), "size": (5, -1, 5), "use_grid": True}, ValueError, "^size must hold"),
    ({"center": (0, 0, 0), "size": (5, float("inf"), 5)}, ValueError, "^size must hold"),
    ({"padding": float("nan")}, ValueError, "^padding must be a finite number"),
    ({"padding": 0.0}, ValueError, "^box size must be greater than 0 along every axis"),
    ({"center": (0, 0, 0), "size": (500, 500, 500), "use_grid": True}, ValueError,
     "grid cache for this box would hold .* values, more than the limit"),
    ({"center": [0, 0, 0], "size": (5, 5, 5)}, TypeError, "^argument 'center'"),
    ({"center": (0, 0, 0), "size": (5, 5)}, TypeError, "^argument 'size'"),
    ({"exhaustiveness": -1}, OverflowError, "out of range"),
    ({"global_steps": -1}, OverflowError, "out of range"),
    ({"use_grid": 1}, TypeError, "^argument 'use_grid'"),
])
def test_dock_argument_errors(kwargs, exc, message):
    with pytest.raises(exc, match=message):
        v.dock(ONE, ONE, **kwargs)


@pytest.mark.parametrize("x", ["1e+19", "1e+25", "-1e+25"])
def test_dock_refuses_a_grid_over_a_huge_autobox(x):
    lig = text(atom(1, 0, 0, 0, "C"), at_x(atom(2, 0, 0, 0, "C"), x))
    with pytest.raises(ValueError, match="^the grid cache for this box would hold [0-9.e+]+ values, more than"):
        v.dock(ONE, lig, use_grid=True)


def test_dock_refuses_replicates_beyond_memory():
    with pytest.raises(MemoryError, match=r"^dock: the pose lists of 1000000000 replicates may need [0-9.e+]+ bytes"):
        v.dock(ONE, ONE, exhaustiveness=10**9)


def test_dock_input_errors():
    # the box pairing is checked before the texts are read
    with pytest.raises(ValueError, match="^center and size"):
        v.dock("FOO\n", "BAR\n", center=(0, 0, 0))
    with pytest.raises(ValueError, match="^PDBQT parse error: line 1: unknown or inappropriate record tag: FOO$"):
        v.dock("FOO\n", ONE)
    with pytest.raises(ValueError, match="^ligand has no atom to dock"):
        v.dock(ONE, text(atom(1, 0, 0, 0, "HD")))
    huge = text(atom(1, 0, 0, 0, "C").replace("   0.000", "-1e308  ", 1),
                atom(2, 0, 0, 0, "C").replace("   0.000", " 1e308  ", 1))
    with pytest.raises(ValueError, match="^the box corners .* are not finite numbers$"):
        v.dock(ONE, huge, use_grid=True)
    with pytest.raises(ValueError, match="^PDBQT parse error: .*second ROOT"):
        v.dock(ONE, text("ROOT", atom(1, 0, 0, 0, "C"), "ENDROOT", "ROOT", atom(2, 1.5, 0, 0, "C"), "ENDROOT"))
