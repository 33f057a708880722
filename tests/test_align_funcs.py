import re
import shutil
import subprocess

import numpy as np
import pytest

import corvane_connector as cc

f = cc.py_align_funcs
ALIGN = "align"


def ca_records(path):
    return [l for l in open(path) if l.startswith("ATOM") and l[12:16] == " CA "]


def write_ca(path, records, coords=None):
    lines = []
    for k, rec in enumerate(records):
        if coords is not None:
            x, y, z = coords[k]
            rec = f"{rec[:30]}{x:8.3f}{y:8.3f}{z:8.3f}{rec[54:]}"
        lines.append(rec)
    path.write_text("".join(lines) + "END\n")
    return cc.py_io.load(str(path))


def coords_of(records):
    return np.array([[float(r[30:38]), float(r[38:46]), float(r[46:54])] for r in records])


@pytest.fixture(scope="module")
def chains(data_dir):
    names = ["1aki_A", "1k6p_A", "1k6p_B", "3o5r_A", "5h73_A", "1l2y_A"]
    return {n: cc.py_io.load(str(data_dir / ALIGN / f"ca_{n}.pdb")) for n in names}


def test_registration():
    assert cc.py_align.__all__ == ["PyAlignResult"]
    assert cc.py_structure.__all__ == ["PyStructureData"]
    assert cc.py_transform.__all__ == ["PyTransform"]
    assert f.__all__[:3] == ["tm_align_pair", "tm_align_one_to_many", "tm_align_many_to_many"]
    assert f.__all__[-2:] == ["BatchItem", "BatchResult"]
    docs = {
        cc.py_align.PyAlignResult: "Python-visible alignment result.",
        cc.py_structure.PyStructureData: "Python-visible structure data loaded from PDB/mmCIF.",
        cc.py_transform.PyTransform: "Python-visible rotation/translation transform.",
    }
    for cls, doc in docs.items():
        assert cls.__doc__ == doc and cls.__module__ == "builtins"
        with pytest.raises(TypeError, match=f"^No constructor defined for {cls.__name__}$"):
            cls()
    assert f.tm_align_pair.__text_signature__ == "(pdb1, pdb2, chain1=None, chain2=None, fast=False)"


def test_rigid_copy_recovers_transform(tmp_path, data_dir):
    recs = ca_records(data_dir / ALIGN / "ca_3o5r_A.pdb")
    x = coords_of(recs)
    a = 1.1
    rot = np.array([[np.cos(a), 0, np.sin(a)], [0, 1, 0], [-np.sin(a), 0, np.cos(a)]])
    t = np.array([12.5, -3.0, 40.0])
    mobile = write_ca(tmp_path / "x.pdb", recs)
    target = write_ca(tmp_path / "y.pdb", recs, x @ rot.T + t)
    for fast in (False, True):
        r = f.tm_align_pair(mobile, target, fast=fast)
        assert r.tm_score_chain1 == pytest.approx(1.0, abs=1e-6)
        assert r.tm_score_chain2 == pytest.approx(1.0, abs=1e-6)
        assert r.rmsd < 0.01 and r.n_aligned == len(recs) and r.seq_identity == 1.0
        assert r.alignment_markers == ":" * len(recs)
        np.testing.assert_allclose(r.rotation_matrix, rot, atol=1e-4)
        np.testing.assert_allclose(r.translation, t, atol=1e-2)
        assert isinstance(r.translation, list)
        moved = cc.py_geometry.apply_transform(x, r.rotation_matrix, np.array(r.translation))
        np.testing.assert_allclose(moved, x @ rot.T + t, atol=0.01)


def test_result_transform_goes_straight_into_apply_transform(chains, data_dir):
    r = f.tm_align_pair(chains["1k6p_A"], chains["1k6p_B"])
    moved = cc.py_geometry.apply_transform(coords_of(ca_records(data_dir / ALIGN / "ca_1k6p_A.pdb")),
                                           r.rotation_matrix, r.translation)
    y = coords_of(ca_records(data_dir / ALIGN / "ca_1k6p_B.pdb"))
    # Walk the alignment: ':' marks a pair closer than 5 Å under the result's superposition.
    ix = iy = close = 0
    for a, b, mark in zip(r.aligned_seq_x, r.aligned_seq_y, r.alignment_markers):
        if a != "-" and b != "-":
            d = np.linalg.norm(moved[ix] - y[iy])
            assert (d < 5.0) == (mark == ":")
            close += mark == ":"
        ix, iy = ix + (a != "-"), iy + (b != "-")
    assert close > 0.9 * len(y)


def test_piece_of_longer_chain(tmp_path, data_dir):
    recs = ca_records(data_dir / ALIGN / "ca_5h73_A.pdb")[:200]
    whole = write_ca(tmp_path / "whole.pdb", recs)
    piece = write_ca(tmp_path / "piece.pdb", recs[120:170])
    r = f.tm_align_pair(whole, piece)
    assert r.tm_score_chain1 > 0.99  # normalised by the piece (structure 2)
    assert r.tm_score_chain2 < 0.35
    assert repr(r) == (f"AlignResult(TM1={r.tm_score_chain1:.4f}, TM2={r.tm_score_chain2:.4f}, "
                       f"RMSD={r.rmsd:.2f}, Lali={r.n_aligned})")
    assert r.aligned_seq_y == "-" * 120 + r.aligned_seq_y[120:170] + "-" * 30
    m = r.rotation_matrix
    m[0, 0] = 99.0
    assert r.rotation_matrix[0, 0] != 99.0


def test_chain_selection(data_dir):
    pdb = cc.py_io.load(str(data_dir / "1aki.pdb"))
    same = f.tm_align_pair(pdb, pdb, chain1="A", chain2=None)
    assert same.n_aligned == 129
    with pytest.raises(ValueError, match=r"^No CA/C3' atoms found in 1AKI chain Z$"):
        f.tm_align_pair(pdb, pdb, chain1="Z")


@pytest.mark.parametrize("args, kwargs, exc, message", [
    (("P", 1), {}, TypeError, "argument 'pdb2': 'int' object cannot be converted to 'PyPDB'"),
    (("P", "P"), {"chain1": 3}, TypeError,
     "argument 'chain1': 'int' object cannot be converted to 'PyString'"),
    (("P", "P"), {"fast": None}, TypeError,
     "argument 'fast': 'NoneType' object cannot be converted to 'PyBool'"),
    (("P", "SHORT"), {}, RuntimeError, "Sequence too short (< 3 residues)"),
    (("HET", "P"), {}, ValueError, "No CA/C3' atoms found in unknown"),
])
def test_pair_errors(tmp_path, chains, data_dir, args, kwargs, exc, message):
    recs = ca_records(data_dir / ALIGN / "ca_1aki_A.pdb")
    objs = {
        "P": chains["1aki_A"],
        "SHORT": write_ca(tmp_path / "short.pdb", recs[:2]),
        "HET": write_ca(tmp_path / "het.pdb", ["HETATM" + r[6:] for r in recs[:5]]),
    }
    resolved = [objs.get(a, a) if isinstance(a, str) else a for a in args]
    with pytest.raises(exc) as e:
        f.tm_align_pair(*resolved, **kwargs)
    assert str(e.value) == message


def same_result(a, b):
    return (a.tm_score_chain1, a.tm_score_chain2, a.rmsd, a.n_aligned, a.aligned_seq_x,
            a.aligned_seq_y, a.alignment_markers, a.translation) == \
           (b.tm_score_chain1, b.tm_score_chain2, b.rmsd, b.n_aligned, b.aligned_seq_x,
            b.aligned_seq_y, b.alignment_markers, b.translation)


@pytest.mark.parametrize("fast", [False, True])
def test_batches_equal_pairwise(chains, tmp_path, data_dir, fast):
    short = write_ca(tmp_path / "short.pdb", ca_records(data_dir / ALIGN / "ca_1aki_A.pdb")[:2])
    het = write_ca(tmp_path / "het.pdb", ["HETATM" + r[6:] for r in ca_records(data_dir / ALIGN / "ca_1aki_A.pdb")[:5]])
    qs = [chains["1aki_A"], het, chains["1l2y_A"]]
    ts = [chains["3o5r_A"], chains["1k6p_B"], short, chains["1aki_A"]]

    one = f.tm_align_one_to_many(qs[0], ts, n_threads=3, fast=fast)
    assert [it.index for it in one.items] == [0, 1, 2, 3]
    assert [it.ok for it in one.items] == [True, True, False, True]
    assert one.items[2].error == "Sequence too short (< 3 residues)"
    for it, t in zip(one.items, ts):
        if it.ok:
            assert same_result(it.value, f.tm_align_pair(qs[0], t, fast=fast))

    many = f.tm_align_many_to_many(qs, ts, n_threads=0, fast=fast)
    assert len(many.items) == 12
    for k, it in enumerate(many.items):
        qi, ti = divmod(k, 4)
        if qi == 1:
            assert it.error == "query 1: No CA/C3' atoms found in unknown"
        elif ti == 2:
            assert it.error == f"query {qi}, target 2: Sequence too short (< 3 residues)"
        else:
            assert it.value[:2] == (qi, ti)
            assert same_result(it.value[2], f.tm_align_pair(qs[qi], ts[ti], fast=fast))


def test_batch_arguments(chains, tmp_path, data_dir):
    q = chains["1aki_A"]
    assert len(f.tm_align_one_to_many(q, []).items) == 0
    assert len(f.tm_align_many_to_many([], [q]).items) == 0
    with pytest.raises(TypeError, match=r"^'int' object cannot be converted to 'PyPDB'$"):
        f.tm_align_many_to_many([], [q, 3])
    with pytest.raises(TypeError, match=r"^argument 'targets': 'tuple' object cannot be converted to 'PyList'$"):
        f.tm_align_one_to_many(q, (q,))
    with pytest.raises(ValueError, match=r"^No CA/C3' atoms found in unknown chain Q$"):
        f.tm_align_one_to_many(q, [], chain="Q")
    short = write_ca(tmp_path / "short.pdb", ca_records(data_dir / ALIGN / "ca_1aki_A.pdb")[:2])
    with pytest.raises(RuntimeError, match=r"^batch item 1 failed \(strict mode\): Sequence too short"):
        f.tm_align_one_to_many(q, [q, short, q, short], strict=True)
    threads = [f.tm_align_one_to_many(q, [chains["3o5r_A"]], n_threads=n).items[0].value
               for n in (None, 0, -1, 1)]
    assert all(same_result(threads[0], r) for r in threads[1:])


def run_reference(*args):
    out = subprocess.run(["TMalign", *args], capture_output=True, text=True).stdout
    tms = [float(v) for v in re.findall(r"TM-score= ([\d.]+)", out)]
    m = re.search(r"Aligned length=\s*(\d+), RMSD=\s*([\d.]+)", out)
    return tms[0], tms[1], int(m.group(1)), float(m.group(2))


NAMES = ["1aki_A", "1k6p_A", "1k6p_B", "3o5r_A", "5h73_A", "1l2y_A"]
PAIRS = [(a, b) for a in NAMES for b in NAMES if a != b]


def test_stored_results(chains, data_dir):
    # Our results for every ordered pair of the six chains, normal and fast mode.
    rows = [l.split("\t") for l in (data_dir / ALIGN / "expected_tm_align_pair.tsv").read_text().splitlines()
            if not l.startswith("#")]
    assert len(rows) == 2 * len(PAIRS)
    for n1, n2, mode, tm1, tm2, lali, rmsd in rows:
        r = f.tm_align_pair(chains[n1], chains[n2], fast=mode == "fast")
        assert (r.tm_score_chain1, r.tm_score_chain2) == pytest.approx((float(tm1), float(tm2)), abs=1e-6)
        assert (r.n_aligned, r.rmsd) == (int(lali), pytest.approx(float(rmsd), abs=1e-6))


@pytest.mark.skipif(shutil.which("TMalign") is None, reason="reference TMalign not installed")
@pytest.mark.parametrize("fast", [False, True])
@pytest.mark.parametrize("n1, n2", PAIRS)
def test_reference_scores_our_alignment_alike(chains, data_dir, tmp_path, n1, n2, fast):
    # Fixed to our alignment, the reference program must report our scores, RMSD and length.
    r = f.tm_align_pair(chains[n1], chains[n2], fast=fast)
    aln = tmp_path / "aln.fasta"
    aln.write_text(f">x\n{r.aligned_seq_x}\n>y\n{r.aligned_seq_y}\n")
    tm_x, tm_y, lali, rmsd = run_reference(str(data_dir / ALIGN / f"ca_{n1}.pdb"),
                                           str(data_dir / ALIGN / f"ca_{n2}.pdb"), "-I", str(aln))
    assert r.tm_score_chain2 == pytest.approx(tm_x, abs=1e-4)
    assert r.tm_score_chain1 == pytest.approx(tm_y, abs=1e-4)
    assert r.n_aligned == lali
    assert r.rmsd == pytest.approx(rmsd, abs=0.0051)
