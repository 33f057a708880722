"""Structural-alphabet and diagonal-rescoring benchmark against mini3di in the same run.

Run by hand: PYTHONPATH=build/dev python3 bench/bench_alphabet.py
Encodes a 1,032-residue structure (eight shifted copies of 1aki) single-threaded against
mini3di's encoder on the same N, CA, C, CB arrays; 1,000 structures with
batch_encode_alphabet by thread count (speed-up over 1 thread); rescoring of 1,000 targets of
300 letters against a 300-letter query by thread count, with a vectorised NumPy version of the
same scoring as the single-thread reference.
"""
import os
import random
import sys
import tempfile
import time

import numpy as np

import corvane_connector as cc

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "tests"))
from test_structural_alphabet import BLOSUM, STATE, backbone  # noqa: E402

DATA = os.path.join(os.path.dirname(__file__), "..", "tests", "data")


def best(f, repeat=3):
    times = []
    for _ in range(repeat):
        t = time.perf_counter()
        f()
        times.append(time.perf_counter() - t)
    return min(times)


def big_structure():
    lines = [l for l in open(os.path.join(DATA, "1aki.pdb")) if l.startswith("ATOM")]
    out, serial = [], 1
    for copy in range(8):
        for l in lines:
            x, y, z = (float(l[30:38]) + 60 * copy, float(l[38:46]), float(l[46:54]))
            res = int(l[22:26]) + 200 * copy
            out.append(f"{l[:6]}{serial:>5}{l[11:22]}{res:>4}{l[26:30]}{x:8.3f}{y:8.3f}{z:8.3f}{l[54:]}")
            serial += 1
    path = os.path.join(tempfile.mkdtemp(), "big.pdb")
    open(path, "w").write("".join(out) + "END\n")
    return cc.py_io.load(path)


def numpy_rescore(q_s, q_a, targets):
    state = np.array(STATE)
    blosum = np.array(BLOSUM)
    out = []
    for t_s, t_a in targets:
        m = state[np.ix_(q_s, t_s)] + blosum[np.ix_(q_a, t_a)]
        best_v = 0
        for d in range(-(m.shape[1] - 1), m.shape[0]):
            run = 0
            for v in np.diagonal(m, -d):
                run = max(0, run + v)
                best_v = max(best_v, run)
        out.append(best_v / max(len(q_s), len(t_s)))
    return out


def main():
    pdb = big_structure()
    n_res = len(cc.py_search.encode_alphabet(pdb)["alphabet"])
    t_ours = best(lambda: cc.py_search.encode_alphabet(pdb))
    try:
        import mini3di
        bb = backbone(pdb)
        enc = mini3di.Encoder()
        t_peer = best(lambda: enc.encode_atoms(bb[:, 1], bb[:, 3], bb[:, 0], bb[:, 2]))
        print(f"encode {n_res} residues: ours {t_ours * 1e3:.2f} ms, mini3di {t_peer * 1e3:.1f} ms,"
              f" ratio {t_peer / t_ours:.1f}")
    except ImportError:
        print(f"encode {n_res} residues: ours {t_ours * 1e3:.2f} ms (mini3di not installed)")

    small = [cc.py_io.load(os.path.join(DATA, n)) for n in ("1aki.pdb", "3o5r.pdb.gz", "1k6p.pdb.gz")]
    many = [small[i % 3] for i in range(1000)]
    base = None
    for n in (1, 2, 4, 8):
        t = best(lambda: cc.py_search.batch_encode_alphabet(many, n_threads=n))
        base = base or t
        print(f"batch_encode_alphabet 1000 structures, {n} threads: {t * 1e3:.1f} ms, "
              f"speed-up {base / t:.2f}")

    rng = random.Random(1)
    letters = "ACDEFGHIKLMNPQRSTVWY"
    rand = lambda: "".join(rng.choice(letters) for _ in range(300))  # noqa: E731
    qs, qa = rand(), rand()
    ts = [rand() for _ in range(1000)]
    ta = [rand() for _ in range(1000)]
    base = None
    for n in (1, 2, 4, 8):
        t = best(lambda: cc.py_search.diagonal_rescore_batch(qs, qa, ts, ta, n_threads=n))
        base = base or t
        print(f"rescore 1000 x 300 x 300, {n} threads: {t * 1e3:.1f} ms, speed-up {base / t:.2f}")
    sidx = {c: i for i, c in enumerate(letters)}
    aidx = {c: i for i, c in enumerate("ARNDCQEGHILKMFPSTWYV")}
    enc_s = lambda s: np.array([sidx[c] for c in s])  # noqa: E731
    enc_a = lambda s: np.array([aidx[c] for c in s])  # noqa: E731
    sub = [(enc_s(ts[i]), enc_a(ta[i])) for i in range(10)]
    t_np = best(lambda: numpy_rescore(enc_s(qs), enc_a(qa), sub), repeat=1) * 100
    print(f"rescore, NumPy reference (extrapolated from 10 targets): {t_np * 1e3:.0f} ms, "
          f"ratio to ours on 1 thread {t_np / base:.0f}")


if __name__ == "__main__":
    main()
