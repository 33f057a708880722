import gzip
import re

import numpy as np
import pytest

import corvane_connector as cc

f = cc.py_align_funcs


def ca_records(data_dir, name):
    return [l for l in open(data_dir / "align" / f"ca_{name}.pdb")
            if l.startswith("ATOM") and l[12:16] == " CA "]


def coords_of(records):
    return np.array([[float(r[30:38]), float(r[38:46]), float(r[46:54])] for r in records])


def placed(records, coords=None, chain=None):
    """The records with new coordinates and/or chain id."""
    out = []
    for k, r in enumerate(records):
        if coords is not None:
            x, y, z = coords[k]
            r = f"{r[:30]}{x:8.3f}{y:8.3f}{z:8.3f}{r[54:]}"
        if chain is not None:
            r = f"{r[:21]}{chain}{r[22:]}"
        out.append(r)
    return out


def load(path, records):
    path.write_text("".join(records) + "END\n")
    return cc.py_io.load(str(path))


def rotation(axis, degrees):
    a = np.asarray(axis, float) / np.linalg.norm(axis)
    t = np.radians(degrees)
    k = np.array([[0, -a[2], a[1]], [a[2], 0, -a[0]], [-a[1], a[0], 0]])
    return np.eye(3) + np.sin(t) * k + (1 - np.cos(t)) * k @ k


def angle_of(r):
    return np.degrees(np.arccos(np.clip((np.trace(r) - 1) / 2, -1, 1)))


MOVE = (rotation([1, 2, -1], 65), np.array([14.0, -30.0, 7.5]))


def test_registration_and_classes(data_dir):
    assert f.__all__ == [
        "tm_align_pair", "tm_align_one_to_many", "tm_align_many_to_many",
        "soi_align_pair", "soi_align_one_to_many", "soi_align_many_to_many",
        "flex_align_pair", "flex_align_one_to_many", "flex_align_many_to_many",
        "mm_align_pair", "mm_align_one_to_many", "mm_align_many_to_many",
        "PySoiAlignResult", "PyFlexAlignResult", "PyMMAlignResult", "PyChainPairResult",
        "BatchItem", "BatchResult"]
    docs = {
        f.PySoiAlignResult: "Result from SOI-align (sequence-order independent alignment).",
        f.PyFlexAlignResult: "Result from FlexAlign (flexible hinge-based alignment).",
        f.PyMMAlignResult: "Result of MM-align (multi-chain complex alignment).",
        f.PyChainPairResult: "Per-chain alignment result within an MM-align result.",
    }
    for cls, doc in docs.items():
        assert cls.__doc__ == doc and cls.__module__ == "builtins"
        with pytest.raises(TypeError, match=f"^No constructor defined for {cls.__name__}$"):
            cls()
    sigs = {
        "soi_align_pair": "(pdb1, pdb2, chain1=None, chain2=None, fast=False)",
        "flex_align_many_to_many": "(queries, targets, n_threads=None, chain=None, fast=False, strict=False)",
        "mm_align_pair": "(pdb1, pdb2)",
        "mm_align_one_to_many": "(query, targets, n_threads=None, strict=False)",
    }
    for name, sig in sigs.items():
        assert getattr(f, name).__text_signature__ == sig
    pdb = cc.py_io.load(str(data_dir / "1k6p.pdb.gz"))
    mm = f.mm_align_pair(pdb, pdb)
    pair = mm.chain_pairs[0]
    assert repr(pair).startswith("<builtins.PyChainPairResult object at ")
    with pytest.raises(AttributeError):
        mm.total_score = 1.0
    assert mm.chain_pairs[0] is not mm.chain_pairs[0]


def test_soi_circular_permutation(tmp_path, data_dir):
    recs = ca_records(data_dir, "1aki_A")
    x = coords_of(recs)
    rot, shift = MOVE
    order = list(range(30, len(recs))) + list(range(30))
    permuted = [f"{r[:22]}{k + 1:4d}{r[26:]}" for k, r in enumerate(placed(
        [recs[i] for i in order], x[order] @ rot.T + shift))]
    perm = load(tmp_path / "perm.pdb", permuted)
    orig = load(tmp_path / "orig.pdb", recs)

    for fast in (False, True):
        soi = f.soi_align_pair(perm, orig, fast=fast)
        tm = f.tm_align_pair(perm, orig, fast=fast)
        assert soi.tm_score_chain1 >= 0.95 and soi.tm_score_chain2 >= 0.95
        assert tm.tm_score_chain1 < 0.85
    assert soi.n_aligned == len(recs) and soi.rmsd < 0.01
    assert soi.seq_identity == float(len(recs))  # a count, not a fraction
    # Columns follow structure 2, each holding its partner from structure 1.
    assert soi.aligned_seq_x == soi.aligned_seq_y == f.tm_align_pair(orig, orig).aligned_seq_y
    np.testing.assert_allclose(soi.rotation_matrix, rot.T, atol=1e-4)
    assert soi.rotation_matrix.shape == (3, 3) and isinstance(soi.translation, list)
    np.testing.assert_allclose(soi.translation, -rot.T @ shift, atol=1e-2)
    assert repr(soi) == (f"SoiAlignResult(TM1={soi.tm_score_chain1:.4f}, TM2={soi.tm_score_chain2:.4f}, "
                         f"RMSD={soi.rmsd:.2f}, Lali={soi.n_aligned})")


@pytest.fixture
def lysozyme_hinge(tmp_path, data_dir):
    """Lysozyme and a copy whose beta domain (residues 36-84) turned 40 degrees about the
    axis through the two hinge residues, then moved as a whole."""
    recs = ca_records(data_dir, "1aki_A")
    x = coords_of(recs)
    lo, hi = 35, 83
    bent = x.copy()
    r = rotation(x[hi] - x[lo], 40)
    bent[lo:hi + 1] = (x[lo:hi + 1] - x[lo]) @ r.T + x[lo]
    rot, shift = MOVE
    return (load(tmp_path / "bent.pdb", placed(recs, bent @ rot.T + shift)),
            load(tmp_path / "orig.pdb", recs), load(tmp_path / "rigid.pdb", placed(recs, x @ rot.T + shift)))


def test_flex_hinge_and_rigid_copy(lysozyme_hinge):
    bent, orig, rigid = lysozyme_hinge
    for fast in (False, True):
        r = f.flex_align_pair(bent, orig, fast=fast)
        assert r.tm_score_chain1 >= 0.95 and r.hinge_count >= 1
        assert f.tm_align_pair(bent, orig, fast=fast).tm_score_chain1 < 0.85
    k = r.hinge_count + 1
    rots, trans = r.rotation_matrices, r.translations
    assert rots.shape == (k, 3, 3) and trans.shape == (k, 3)
    # One segment undoes the rigid move (the alpha domain), another also the 40 degree turn.
    turns = [angle_of(m @ MOVE[0]) for m in rots]
    assert min(turns) < 5.0 and any(abs(t - 40) < 0.5 for t in turns)
    assert r.seq_identity == float(r.n_aligned) == 129.0
    assert repr(r) == (f"FlexAlignResult(TM1={r.tm_score_chain1:.4f}, TM2={r.tm_score_chain2:.4f}, "
                       f"RMSD={r.rmsd:.2f}, Lali={r.n_aligned}, hinges={r.hinge_count})")

    s = f.flex_align_pair(rigid, orig)
    assert s.hinge_count == 0 and s.tm_score_chain1 == pytest.approx(1.0, abs=1e-6)
    assert s.rotation_matrices.shape == (1, 3, 3) and s.translations.shape == (1, 3)
    np.testing.assert_allclose(s.rotation_matrices[0], MOVE[0].T, atol=1e-4)
    s.rotation_matrices[0, 0, 0] = 99.0
    assert s.rotation_matrices[0, 0, 0] != 99.0


@pytest.mark.parametrize("fn", [f.soi_align_pair, f.flex_align_pair, f.mm_align_pair])
def test_pair_errors(tmp_path, data_dir, fn):
    recs = ca_records(data_dir, "1aki_A")
    good = load(tmp_path / "good.pdb", recs)
    short = load(tmp_path / "short.pdb", recs[:2])
    waters = load(tmp_path / "het.pdb", ["HETATM" + r[6:] for r in recs[:5]])
    if fn is f.mm_align_pair:
        with pytest.raises(ValueError, match=r"^No chains with CA/C3' atoms found in unknown$"):
            fn(good, waters)
        # A two-residue chain takes no part; the result is empty, not an error.
        r = fn(short, good)
        assert (r.chain_pairs, r.chain_assignments, r.total_score) == ([], [], 0.0)
        assert repr(r) == "MMAlignResult(total_score=0.0000, chain_pairs=0)"
        return
    with pytest.raises(ValueError, match=r"^No CA/C3' atoms found in unknown chain Z$"):
        fn(good, good, chain2="Z")
    with pytest.raises(TypeError, match=r"^argument 'fast': 'NoneType' object cannot be converted to 'PyBool'$"):
        fn(good, good, fast=None)
    if fn is f.flex_align_pair:
        with pytest.raises(RuntimeError, match=r"^Sequence too short \(< 3 residues\)$"):
            fn(short, good)
    else:
        assert fn(short, good).n_aligned <= 2


def complex_records(data_dir):
    lines = gzip.open(data_dir / "1k6p.pdb.gz", "rt").read().splitlines(True)
    return [l for l in lines if l.startswith("ATOM")]


def test_mm_self_reordered_and_moved(tmp_path, data_dir):
    recs = complex_records(data_dir)
    pdb = load(tmp_path / "c.pdb", recs)
    same = f.mm_align_pair(pdb, pdb)
    assert same.chain_assignments == [(0, 0), (1, 1)]
    assert same.total_score == pytest.approx(2.0, abs=1e-9)
    assert all(p.tm_score == pytest.approx(1.0) and p.rmsd < 1e-6 for p in same.chain_pairs)
    assert repr(same) == f"MMAlignResult(total_score={same.total_score:.4f}, chain_pairs=2)"

    swapped = load(tmp_path / "ba.pdb", [r for r in recs if r[21] == "B"] + [r for r in recs if r[21] == "A"])
    r = f.mm_align_pair(swapped, pdb)
    assert r.chain_assignments == [(0, 1), (1, 0)]
    assert [(p.query_chain, p.target_chain) for p in r.chain_pairs] == [(0, 1), (1, 0)]

    # Against a rigidly moved copy each pair scores as TM-align of the two chains, and the
    # total is the sum of the chain pairs' TM-scores of the fast TM-align it is built on.
    rot, shift = MOVE
    moved = load(tmp_path / "m.pdb", placed(recs, coords_of(recs) @ rot.T + shift))
    r = f.mm_align_pair(pdb, moved)
    ids = ["A", "B"]
    total = 0.0
    for p in r.chain_pairs:
        c1, c2 = ids[p.query_chain], ids[p.target_chain]
        tm = f.tm_align_pair(pdb, moved, chain1=c1, chain2=c2)
        assert p.tm_score == pytest.approx(tm.tm_score_chain1, abs=1e-3)
        assert p.n_aligned == tm.n_aligned and p.rmsd == pytest.approx(tm.rmsd, abs=1e-3)
        assert p.aligned_seq_x.replace("-", "") == tm.aligned_seq_x.replace("-", "")
        total += f.tm_align_pair(pdb, moved, chain1=c1, chain2=c2, fast=True).tm_score_chain1
    assert r.chain_assignments == [(0, 0), (1, 1)]
    assert r.total_score == pytest.approx(total, abs=1e-12)


def test_mm_homo_oligomer_and_extra_chains(tmp_path, data_dir):
    # Three copies of one chain placed without symmetry: the centroid-seeded search must
    # recover which copy is which when the target lists them in another order.
    base = ca_records(data_dir, "1k6p_A")
    x = coords_of(base)
    c = x.mean(axis=0)
    copies = {"A": x,
              "B": (x - c) @ rotation([0, 0, 1], 120).T + c + [35, 5, 0],
              "C": (x - c) @ rotation([1, 0, 1], 200).T + c + [-8, 40, 12]}
    rot, shift = MOVE
    query = load(tmp_path / "q.pdb", sum((placed(base, copies[k], k) for k in "ABC"), []))
    target = load(tmp_path / "t.pdb", sum((placed(base, copies[k] @ rot.T + shift, k) for k in "CAB"), []))
    r = f.mm_align_pair(query, target)
    assert r.chain_assignments == [(0, 1), (1, 2), (2, 0)]
    assert all(p.tm_score > 0.99 for p in r.chain_pairs)
    assert r.total_score == pytest.approx(3.0, abs=1e-3)
    same = f.mm_align_pair(query, query)
    assert same.chain_assignments == [(0, 0), (1, 1), (2, 2)]
    assert same.total_score == pytest.approx(3.0, abs=1e-6)

    # Extra query chains stay unassigned; a two-residue chain is never part of the result.
    extra = load(tmp_path / "e.pdb", placed(base, copies["A"], "A") + placed(base[:2], None, "S")
                 + placed(base, copies["B"], "B"))
    one = load(tmp_path / "one.pdb", placed(base, copies["B"], "B"))
    r = f.mm_align_pair(extra, one)
    assert r.chain_assignments in ([(0, 0)], [(2, 0)])
    assert len(r.chain_pairs) == 1


def result_key(r):
    if isinstance(r, f.PyMMAlignResult):
        return (r.total_score, r.chain_assignments,
                [(p.tm_score, p.rmsd, p.n_aligned, p.aligned_seq_x, p.aligned_seq_y) for p in r.chain_pairs])
    key = (r.tm_score_chain1, r.tm_score_chain2, r.rmsd, r.n_aligned, r.seq_identity, r.aligned_seq_x,
           r.aligned_seq_y)
    if isinstance(r, f.PyFlexAlignResult):
        return key + (r.hinge_count, r.rotation_matrices.tolist(), r.translations.tolist())
    return key + (r.rotation_matrix.tolist(), r.translation)


METHODS = [
    ("soi", f.soi_align_pair, f.soi_align_one_to_many, f.soi_align_many_to_many),
    ("flex", f.flex_align_pair, f.flex_align_one_to_many, f.flex_align_many_to_many),
    ("mm", f.mm_align_pair, f.mm_align_one_to_many, f.mm_align_many_to_many),
]


@pytest.mark.parametrize("name, pair, one, many", METHODS, ids=[m[0] for m in METHODS])
def test_batches_equal_pairwise(tmp_path, data_dir, name, pair, one, many):
    recs = ca_records(data_dir, "1aki_A")
    het = load(tmp_path / "het.pdb", ["HETATM" + r[6:] for r in recs[:5]])
    short = load(tmp_path / "short.pdb", recs[:2])
    a = load(tmp_path / "a.pdb", recs)
    b = cc.py_io.load(str(data_dir / "align" / "ca_3o5r_A.pdb"))
    cx = cc.py_io.load(str(data_dir / "1k6p.pdb.gz"))
    extra = {} if name == "mm" else {"fast": True}
    no_atoms = ("No chains with CA/C3' atoms found in unknown" if name == "mm"
                else "No CA/C3' atoms found in unknown")

    targets = [b, het, cx, short]
    res = one(a, targets, n_threads=2, **extra)
    assert [it.index for it in res.items] == [0, 1, 2, 3]
    assert res.items[1].error == no_atoms
    if name == "flex":
        assert res.items[3].error == "Sequence too short (< 3 residues)"
    for it, t in zip(res.items, targets):
        if it.ok:
            assert result_key(it.value) == result_key(pair(a, t, **extra))

    queries = [a, het]
    res = many(queries, targets, n_threads=0, **extra)
    assert len(res.items) == 8
    for k, it in enumerate(res.items):
        qi, ti = divmod(k, 4)
        if qi == 1:
            assert it.error == f"query 1: {no_atoms}"
        elif ti == 1:
            assert it.error == f"target 1: {no_atoms}"
        elif name == "flex" and ti == 3:
            assert it.error == "query 0, target 3: Sequence too short (< 3 residues)"
        else:
            assert it.value[:2] == (qi, ti)
            assert result_key(it.value[2]) == result_key(pair(queries[qi], targets[ti], **extra))

    with pytest.raises(RuntimeError, match=r"^batch item 1 failed \(strict mode\): "):
        one(a, [b, het, b], strict=True)
    with pytest.raises(TypeError, match=r"^argument 'targets': 'tuple' object cannot be converted to 'PyList'$"):
        one(a, (b,))
    with pytest.raises(TypeError, match=r"^'int' object cannot be converted to 'PyPDB'$"):
        many([], [b, 3])
    assert len(one(a, []).items) == 0 and len(many([], [b]).items) == 0
    with pytest.raises(ValueError, match="^" + re.escape(no_atoms) + "$"):
        one(het, [b])
    firsts = [result_key(one(a, [b], n_threads=n).items[0].value) for n in (None, -1, 1)]
    assert firsts[0] == firsts[1] == firsts[2]
