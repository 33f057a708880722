import gzip
import pathlib
import random
import threading

import numpy as np
import pytest

from corvane_connector import py_msa
from peers import peer

SearchEngine = py_msa.SearchEngine
ROOT = pathlib.Path(__file__).resolve().parent.parent
LETTERS = "ACDEFGHIKLMNPQRSTVWYX"
AMINO = LETTERS[:20]


def _half_bits():
    lines = (ROOT / "search/data/blosum62.txt").read_text().splitlines()
    background = [float(x) for x in lines[1].split(":")[1].split()][:20]
    rows = [l.split() for l in lines if l.strip() and not l.startswith("#")]
    return {(row[0], col): float(v) for row in rows[1:] for col, v in zip(rows[0], row[1:])}, \
        background


HALF_BITS, BACKGROUND = _half_bits()
# The integer scores the engine uses: half-bit scores x 2, rounded half away from 0.
MATRIX = {key: int(np.sign(v * 2) * np.floor(abs(v * 2) + 0.5)) for key, v in HALF_BITS.items()}
# Substitution odds of an evolved homolog: P(b | a) ~ p_b * 2^(s_ab / 2) for b != a.
SUBSTITUTE = {a: [BACKGROUND[j] * 2 ** (HALF_BITS[a, b] / 2) if b != a else 0.0
                  for j, b in enumerate(LETTERS[:20])] for a in LETTERS[:20]}


def gotoh(q, t, go=-11, ge=-1):
    """Local alignment with affine gaps; (score, q_start, q_end, t_start, t_end) or None."""
    neg = -(1 << 29)
    Q, T = len(q), len(t)
    H = [[0] * (T + 1) for _ in range(Q + 1)]
    X = [[neg] * (T + 1) for _ in range(Q + 1)]
    Y = [[neg] * (T + 1) for _ in range(Q + 1)]
    M = [[0] * (T + 1) for _ in range(Q + 1)]
    best, end = 0, None
    for i in range(1, Q + 1):
        for j in range(1, T + 1):
            M[i][j] = MATRIX[q[i - 1], t[j - 1]] + max(H[i - 1][j - 1], X[i - 1][j - 1],
                                                        Y[i - 1][j - 1])
            H[i][j] = max(0, M[i][j])
            X[i][j] = max(H[i][j - 1] + go, X[i][j - 1] + ge)
            Y[i][j] = max(H[i - 1][j] + go, Y[i - 1][j] + ge)
            if M[i][j] > best:
                best, end = M[i][j], (i, j)
    if end is None:
        return None
    i, j = end
    state = "M"
    while i > 0 and j > 0:
        if state == "M":
            if M[i][j] <= 0:
                break
            prev = (H[i - 1][j - 1], X[i - 1][j - 1], Y[i - 1][j - 1])
            state = "MXY"[max(range(3), key=lambda s: (prev[s], -s))]
            i, j = i - 1, j - 1
        elif state == "X":
            state = "X" if X[i][j - 1] + ge > H[i][j - 1] + go else "M"
            j -= 1
        else:
            state = "Y" if Y[i - 1][j] + ge > H[i - 1][j] + go else "M"
            i -= 1
    return best, i, end[0], j, end[1]


def mutate(rng, seq, identity, indels=True):
    """A homolog: residues kept with `identity`, else substituted as evolution would."""
    out = []
    for ch in seq:
        r = rng.random()
        if indels and r < 0.03:
            continue
        if indels and r < 0.06:
            out.append(rng.choice(AMINO))
        if ch not in SUBSTITUTE or rng.random() < identity:
            out.append(ch)
        else:
            out.append(rng.choices(AMINO, SUBSTITUTE[ch])[0])
    return "".join(out)


def rand_seq(rng, n):
    return "".join(rng.choice(AMINO) for _ in range(n))


def cigar_lengths(cigar):
    ops, num = [], ""
    for ch in cigar:
        if ch.isdigit():
            num += ch
        else:
            ops.append((int(num), ch))
            num = ""
    return ops


def test_worked_example():
    engine = SearchEngine([(7, "ACDEFGHIK")])
    assert engine.search("ACDEFGHIK") == [{
        "target_id": 7, "prefilter_score": 4, "best_diagonal": 0, "ungapped_score": 102,
        "score": 102, "query_start": 0, "query_end": 9, "target_start": 0, "target_end": 9,
        "cigar": "9M"}]
    assert engine.target_count() == 1


@pytest.mark.parametrize("gaps", [(-11, -1), (0, 0), (-(2**31), -(2**31))])
def test_hits_match_reference_alignment(gaps):
    rng = random.Random(11)
    queries = [rand_seq(rng, rng.randint(60, 110)) for _ in range(4)]
    targets = []
    for n, q in enumerate(queries):
        for ident in (0.5, 0.8):
            targets.append((100 * n + int(ident * 10),
                            rand_seq(rng, rng.randint(0, 30)) + mutate(rng, q, ident)
                            + rand_seq(rng, rng.randint(0, 30))))
    seqs = dict(targets)
    engine = SearchEngine(targets, k=4, gap_open=gaps[0], gap_extend=gaps[1])
    n_hits = 0
    for q in queries:
        hits = engine.search(q)
        assert [h["score"] for h in hits] == sorted((h["score"] for h in hits), reverse=True)
        for h in hits:
            t = seqs[h["target_id"]]
            ref = gotoh(q, t, *gaps)
            assert (h["score"], h["query_start"], h["query_end"], h["target_start"],
                    h["target_end"]) == ref
            ops = cigar_lengths(h["cigar"])
            assert ops[0][1] == "M" and ops[-1][1] == "M"
            assert sum(n for n, op in ops if op in "MI") == h["query_end"] - h["query_start"]
            assert sum(n for n, op in ops if op in "MD") == h["target_end"] - h["target_start"]
            assert all(a[1] != b[1] for a, b in zip(ops, ops[1:]))
            n_hits += 1
    assert n_hits >= len(targets)


def test_scores_beyond_16_bits():
    seq = "WC" * 900 + "ACDEFGHIK"
    expected = 900 * (MATRIX["W", "W"] + MATRIX["C", "C"]) + 102
    for targets in ([(1, seq)], [(1, seq), (2, seq[:-9]), (3, "ACDEFGHIK")]):
        hit = SearchEngine(targets).search(seq)[0]
        assert (hit["target_id"], hit["score"], hit["cigar"]) == (1, expected, "1809M")


def test_gap_costs_and_custom_penalties():
    left, right = "WCWHWMWYWF" * 2, "FYWMHWCWYW" * 2
    engine = SearchEngine([(1, left + "G" + right), (2, left + "GG" + right)], k=3)
    query = left + right
    hits = {h["target_id"]: h for h in engine.search(query)}
    full = gotoh(query, query)[0]
    assert hits[1]["score"] == full - 11 and hits[1]["cigar"] == "20M1D20M"
    assert hits[2]["score"] == full - 12 and hits[2]["cigar"] == "20M2D20M"
    cheap = {h["target_id"]: h for h in
             SearchEngine([(2, left + "GG" + right)], k=3, gap_open=-2, gap_extend=0)
             .search(query)}
    assert cheap[2]["score"] == full - 2


@pytest.mark.parametrize("targets, exc, text", [
    ("ACDEF", TypeError, "argument 'targets'"),
    ([[1, "ACDEF"]], TypeError, "argument 'targets'"),
    ([(1, "ACDEF", 3)], ValueError, "expected tuple of length 2, but got tuple of length 3"),
    ([(-1, "ACDEF")], OverflowError, "out of range integral type conversion attempted"),
    ([(4294967296, "ACDEF")], OverflowError, "out of range integral type conversion attempted"),
    ([(1, b"ACDEF")], TypeError, "argument 'targets'"),
    ([("1", "ACDEF")], TypeError, "argument 'targets'"),
    ([(5, "WWWWWWWWWW"), (6, "ACDEF"), (5, "ACDEFGHIK"), (6, "ACDEF")], ValueError,
     "^engine build failed: target id 5 appears more than once in targets; the engine requires unique ids$"),
])
def test_bad_targets(targets, exc, text):
    with pytest.raises(exc, match=text):
        SearchEngine(targets)


REDUCE_FAIL = "engine build failed: reduced-alphabet construction failed: invalid reduce_to or unknown index"


@pytest.mark.parametrize("kwargs, exc, text", [
    ({"reduce_to": 0}, ValueError, REDUCE_FAIL),
    ({"reduce_to": 1}, ValueError, REDUCE_FAIL),
    ({"reduce_to": 22}, ValueError, REDUCE_FAIL),
    ({"k": 0}, ValueError, "engine build failed: k-mer size k must be at least 1"),
    ({"k": 8}, ValueError, r"engine build failed: k-mer table of 13\^8 entries exceeds the "
     r"limit of 268435456 entries"),
    ({"k": 40, "reduce_to": None}, ValueError, r"engine build failed: k-mer table of 21\^40"),
    ({"gap_open": 1}, ValueError, "gap_open must not be positive, got 1"),
    ({"gap_extend": 2}, ValueError, "gap_extend must not be positive, got 2"),
    ({"k": -1}, OverflowError, None),
    ({"gap_open": 2**31}, OverflowError, "out of range integral type conversion attempted"),
    ({"bit_factor": "x"}, TypeError, "argument 'bit_factor'"),
    ({"bit_factor": float("nan")}, ValueError, "^bit_factor must be finite and > 0$"),
    ({"bit_factor": 0.0}, ValueError, "^bit_factor must be finite and > 0$"),
    ({"bit_factor": -2.0}, ValueError, "^bit_factor must be finite and > 0$"),
    ({"bit_factor": float("inf")}, ValueError, "^bit_factor must be finite and > 0$"),
    ({"bit_factor": 1e300}, ValueError, "^bit_factor must be finite and > 0$"),
    ({"bit_factor": 1e-300}, ValueError, "^bit_factor must be finite and > 0$"),
    ({"use_gpu": 1}, TypeError, "argument 'use_gpu'"),
    ({"max_results": -1}, OverflowError, None),
])
def test_bad_options(kwargs, exc, text):
    with pytest.raises(exc, match=text):
        SearchEngine([(1, "ACDEFGHIK")], **kwargs)


def test_overlong_target_and_query():
    k = 6
    SearchEngine([(3, "A" * (k + 65535))])
    with pytest.raises(ValueError, match=r"^engine build failed: index build failed: k-mer "
                       r"position 65536 in sequence 3 exceeds u16::MAX \(65535\); sequence "
                       r"must be chunked before indexing$"):
        SearchEngine([(1, "ACD"), (3, "A" * (k + 65536))])
    engine = SearchEngine([(1, "ACDEFGHIK")])
    assert engine.search("A" * (k + 65535)) == []
    for call in (engine.search, engine.search_and_build_msa):
        with pytest.raises(ValueError, match="exceeds the limit of 65541"):
            call("A" * (k + 65536))


def test_signature_and_surface():
    assert SearchEngine.__module__ == "corvane_connector.py_msa"
    assert SearchEngine.__text_signature__ == (
        "(targets, k=6, reduce_to=..., bit_factor=2.0, gap_open=..., gap_extend=..., "
        "min_score=0, max_prefilter_hits=..., max_results=None, use_gpu=True)")
    assert SearchEngine.target_count.__doc__ == "Number of targets indexed."
    assert SearchEngine.__doc__.endswith("\n\nIds are integers in 0 \u2026 2^32 \u2212 1.")
    assert py_msa.__all__ == ["SearchEngine"]
    e = SearchEngine(targets=[(1, "ACDEFGHIK")], k=6, reduce_to=13, bit_factor=2.0,
                     gap_open=-11, gap_extend=-1, min_score=0, max_prefilter_hits=1000,
                     max_results=None, use_gpu=True)
    assert e.search(query="ACDEFGHIK")[0]["score"] == 102


def test_edge_targets_and_queries():
    empty = SearchEngine([])
    assert empty.target_count() == 0 and empty.search("ACDEFGHIK") == []
    e = SearchEngine([(1, "ACDEFGHIK")])
    assert e.search("") == [] and e.search("ACDEF") == [] and e.search("XXXXXXXXX") == []
    assert SearchEngine(((1, "ACDEFGHIK"),)).target_count() == 1


def test_options_shape_results():
    rng = random.Random(5)
    base = rand_seq(rng, 80)
    targets = [(9, base), (2, base), (4, mutate(rng, base, 0.7, indels=False))]
    default = SearchEngine(targets, k=4).search(base)
    assert [h["target_id"] for h in default[:2]] == [2, 9]  # equal scores: ascending id
    assert SearchEngine(targets, k=4, use_gpu=False).search(base) == default
    assert SearchEngine(targets, k=4, max_prefilter_hits=0).search(base) == []
    assert SearchEngine(targets, k=4, max_prefilter_hits=None).search(base) == default
    assert SearchEngine(targets, k=4, max_results=1).search(base) == default[:1]
    assert SearchEngine(targets, k=4, min_score=10**6).search(base) == []
    full = SearchEngine(targets, k=4, reduce_to=None).search(base)
    assert [h["score"] for h in full] == [h["score"] for h in default]


def test_split_diagonals_pick_the_smallest():
    # Three shared 3-mers on diagonal +5 and three on diagonal -2.
    q = "WCMHY" + "KRKRKRKR" + "FPGDN"
    t = "EEEEE" + "WCMHY" + "Q" + "FPGDN"
    hit, = SearchEngine([(1, t)], k=3, reduce_to=None).search(q)
    assert (hit["best_diagonal"], hit["prefilter_score"]) == (-2, 3)


def test_concurrent_queries_match_serial():
    rng = random.Random(3)
    targets = [(i, rand_seq(rng, 120)) for i in range(200)]
    engine = SearchEngine(targets)
    queries = [mutate(rng, targets[i][1], 0.7) for i in range(0, 200, 10)]
    serial = [engine.search(q) for q in queries]
    results = [None] * len(queries)

    def run(i):
        results[i] = engine.search(queries[i])

    threads = [threading.Thread(target=run, args=(i,)) for i in range(len(queries))]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert results == serial


# ---- MSA bundle ----

MSA_KEYS = ["query_len", "n_seqs", "gap_idx", "aatype", "seq_mask", "msa", "deletion_matrix",
            "msa_mask"]


def check_bundle(b, L, N):
    assert list(b) == MSA_KEYS
    assert (b["query_len"], b["n_seqs"]) == (L, N)
    for key, dtype, shape in [("aatype", np.uint8, (L,)), ("seq_mask", np.float32, (L,)),
                              ("msa", np.uint8, (N, L)), ("deletion_matrix", np.uint8, (N, L)),
                              ("msa_mask", np.float32, (N, L))]:
        assert b[key].dtype == dtype and b[key].shape == shape, key
        assert b[key].flags.c_contiguous and b[key].flags.owndata or b[key].base is not None


def test_msa_rows_follow_the_cigar():
    rng = random.Random(8)
    left, right = rand_seq(rng, 99) + "K", "R" + rand_seq(rng, 99)
    query = left + right
    engine = SearchEngine([(1, left + rand_seq(rng, 300) + right), (2, left + "G" * 2 + right),
                           (3, rand_seq(rng, 50) + left[:60])], k=5)
    hits = engine.search(query)
    b = engine.search_and_build_msa(query, gap_idx=30)
    check_bundle(b, len(query), 1 + len(hits))
    codes = np.array([LETTERS.index(c) for c in query], dtype=np.uint8)
    assert (b["aatype"] == codes).all() and (b["msa"][0] == codes).all()
    assert b["gap_idx"] == 30 and (b["deletion_matrix"][0] == 0).all()
    assert (b["msa_mask"][0] == 1).all() and (b["seq_mask"] == 1).all()
    for row, h in enumerate(hits, start=1):
        mask = np.zeros(len(query), np.float32)
        mask[h["query_start"]:h["query_end"]] = 1
        assert (b["msa_mask"][row] == mask).all()
        assert (b["msa"][row][mask == 0] == 30).all()
    rows = {h["target_id"]: r for r, h in enumerate(hits, start=1)}
    assert b["deletion_matrix"][rows[1]][100] == 255  # a 300-residue deletion is capped
    assert b["deletion_matrix"][rows[2]][100] == 2
    assert (b["msa"][rows[2]] == codes).all()
    assert b["deletion_matrix"].sum() == 257
    best2 = engine.search_and_build_msa(query, max_seqs=2)
    assert best2["n_seqs"] == 2 and (best2["msa"][1] == b["msa"][1]).all()


@pytest.mark.parametrize("query, max_seqs", [("ACDEFGHIK", 0), ("ACDEFGHIK", 1), ("ACD", 256),
                                             ("", 256)])
def test_msa_query_row_only(query, max_seqs):
    b = SearchEngine([(1, "ACDEFGHIK")]).search_and_build_msa(query, max_seqs)
    check_bundle(b, len(query), 1)
    assert (b["msa_mask"] == 1).all() and (b["deletion_matrix"] == 0).all()


def test_msa_insertion_and_gap_zero():
    left, right = "WCWHWMWYWF" * 2, "FYWMHWCWYW" * 2
    engine = SearchEngine([(1, left + right)], k=3)
    b = engine.search_and_build_msa(left + "GG" + right, gap_idx=0)
    assert b["n_seqs"] == 2
    row = b["msa"][1]
    assert list(row[20:22]) == [0, 0] and (b["msa_mask"][1][20:22] == 1).all()


@pytest.mark.parametrize("kwargs, exc", [({"gap_idx": 256}, OverflowError),
                                         ({"gap_idx": -1}, OverflowError),
                                         ({"max_seqs": -1}, OverflowError),
                                         ({"max_seqs": "2"}, TypeError)])
def test_msa_bad_arguments(kwargs, exc):
    with pytest.raises(exc):
        SearchEngine([(1, "ACDEFGHIK")]).search_and_build_msa("ACDEFGHIK", **kwargs)
    with pytest.raises(TypeError, match="argument 'query'"):
        SearchEngine([]).search(5)


# ---- sensitivity against phmmer ----

THREE = dict(zip("ALA ARG ASN ASP CYS GLN GLU GLY HIS ILE LEU LYS MET PHE PRO SER THR TRP TYR "
                 "VAL".split(), "ARNDCQEGHILKMFPSTWYV"))


def seqres_chains():
    out = []
    for name in ("1aki.pdb", "1k6p.pdb.gz", "3o5r.pdb.gz"):
        path = ROOT / "tests/data" / name
        text = (gzip.open(path, "rt") if name.endswith(".gz") else open(path)).read()
        res = [r for line in text.splitlines() if line.startswith("SEQRES") and line[11] == "A"
               for r in line[19:].split()]
        out.append("".join(THREE.get(r, "X") for r in res))
    return out


def test_planted_homolog_ranks_first_wherever_phmmer_finds_it():
    pyhmmer = peer("pyhmmer")
    rng = random.Random(2024)
    proteins = seqres_chains()
    targets = [(10_000 + i, s) for i, s in enumerate(proteins)]
    targets += [(i, rand_seq(rng, 250)) for i in range(1000)]
    queries = [(100 * pi + round(ident * 10), pi, mutate(rng, seq, ident))
               for pi, seq in enumerate(proteins) for ident in (0.3, 0.4, 0.5, 0.7, 0.9)]
    alpha = pyhmmer.easel.Alphabet.amino()
    digital = lambda name, s: pyhmmer.easel.TextSequence(
        name=str(name).encode(), sequence=s).digitize(alpha)
    block = pyhmmer.easel.DigitalSequenceBlock(alpha, [digital(i, s) for i, s in targets])
    as_int = lambda x: int(x.decode() if isinstance(x, bytes) else x)
    found = {}
    for top in pyhmmer.hmmer.phmmer([digital(qid, s) for qid, _, s in queries], block, cpus=1,
                                    E=0.01):
        found[as_int(top.query.name)] = {as_int(h.name) for h in top if h.evalue < 0.01}
    # Gap penalties on the scale of the doubled matrix, and a prefilter that passes every
    # target sharing a 4-mer: the sensitivity a profile search has on such remote copies.
    engine = SearchEngine(targets, k=4, max_prefilter_hits=None, gap_open=-22, gap_extend=-2)
    checked = 0
    for qid, pi, seq in queries:
        if 10_000 + pi in found.get(qid, ()):
            hits = engine.search(seq)
            assert hits and hits[0]["target_id"] == 10_000 + pi, qid
            checked += 1
    assert checked >= 10
