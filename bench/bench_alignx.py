"""SOI-align, FlexAlign and MM-align speed against the TM-align runs they compare with or
are made of, measured in the same run.

    PYTHONPATH=build/dev python3 bench/bench_alignx.py [--reps 5]

1. Per-pair time of soi_align_pair and flex_align_pair on 300-residue pairs against
   tm_align_pair on the same pair (normal and fast mode). Pairs: two overlapping cuts of
   one chain, a circular permutation (first 30 residues moved to the end) of a rigidly
   moved copy, and a copy whose C-terminal part turned 40 degrees about a hinge.
2. mm_align_pair of a 4-chain complex against a rigidly moved copy listing its chains in
   another order, against the 20 fast TM-align runs it performs (16 chain pairs for the
   table, 4 for the final pairs), timed as tm_align_pair on single-chain structures.
"""
import argparse
import os
import tempfile
import time
from pathlib import Path

import numpy as np

import corvane_connector as cc

f = cc.py_align_funcs
DATA = Path(os.environ.get("CORVANE_DATA", "/work/shared/data/structures"))


def ca_lines(entry, chain):
    out = []
    for line in open(DATA / f"{entry}.pdb"):
        if line.startswith("ENDMDL"):
            break
        if line.startswith("ATOM") and line[21] == chain and line[12:16] == " CA " and line[16] in " A":
            out.append(line[:16] + " " + line[17:])
    return out


def xyz(lines):
    return np.array([[float(l[30:38]), float(l[38:46]), float(l[46:54])] for l in lines])


def placed(lines, coords, chain=None, renumber=False):
    out = []
    for k, (l, (x, y, z)) in enumerate(zip(lines, coords)):
        if renumber:
            l = f"{l[:22]}{k + 1:4d}{l[26:]}"
        if chain is not None:
            l = f"{l[:21]}{chain}{l[22:]}"
        out.append(f"{l[:30]}{x:8.3f}{y:8.3f}{z:8.3f}{l[54:]}")
    return out


def rotation(axis, degrees):
    a = np.asarray(axis, float) / np.linalg.norm(axis)
    t = np.radians(degrees)
    k = np.array([[0, -a[2], a[1]], [a[2], 0, -a[0]], [-a[1], a[0], 0]])
    return np.eye(3) + np.sin(t) * k + (1 - np.cos(t)) * k @ k


ROT, SHIFT = rotation([1, 2, -1], 65), np.array([14.0, -30.0, 7.5])


def load(folder, name, lines):
    path = folder / f"{name}.pdb"
    path.write_text("".join(lines) + "END\n")
    return cc.py_io.load(str(path))


def best_of(fn, reps):
    times = []
    for _ in range(reps):
        t0 = time.perf_counter()
        fn()
        times.append(time.perf_counter() - t0)
    return min(times)


def pairs_300(tmp):
    long = ca_lines("5h73", "A")
    a = long[:300]
    x = xyz(a)
    out = {"overlapping cuts": (load(tmp, "cut0", a), load(tmp, "cut40", long[40:340]))}
    order = list(range(30, 300)) + list(range(30))
    perm = placed([a[i] for i in order], x[order] @ ROT.T + SHIFT, renumber=True)
    out["circular permutation"] = (load(tmp, "perm", perm), out["overlapping cuts"][0])
    lo = 180
    bent = x.copy()
    bent[lo:] = (x[lo:] - x[lo]) @ rotation(np.cross(x[lo:].mean(0) - x[:lo].mean(0), [0, 0, 1]), 40).T + x[lo]
    out["hinge 40 deg"] = (load(tmp, "bent", placed(a, bent)), out["overlapping cuts"][0])
    return out


def complex_4(tmp):
    parts = {"A": ca_lines("1k6p", "A"), "B": ca_lines("1k6p", "B"), "C": ca_lines("1aki", "A"),
             "D": ca_lines("3o5r", "A")}
    # Spread the chains so that they form one compact assembly without overlapping much.
    offsets = {"A": (0, 0, 0), "B": (0, 0, 0), "C": (45, 0, 0), "D": (0, 45, 0)}
    coords = {k: xyz(v) + offsets[k] for k, v in parts.items()}
    query = sum((placed(parts[k], coords[k], k) for k in "ABCD"), [])
    target = sum((placed(parts[k], coords[k] @ ROT.T + SHIFT, k) for k in "CADB"), [])
    singles_q = {k: load(tmp, f"q{k}", placed(parts[k], coords[k], k)) for k in "ABCD"}
    singles_t = {k: load(tmp, f"t{k}", placed(parts[k], coords[k] @ ROT.T + SHIFT, k)) for k in "ABCD"}
    return load(tmp, "query", query), load(tmp, "target", target), singles_q, singles_t


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--reps", type=int, default=5)
    args = ap.parse_args()
    tmp = Path(tempfile.mkdtemp(prefix="bench_alignx_"))

    print("per-pair time on 300-residue pairs (best of %d)" % args.reps)
    print(f"{'pair':22s} {'mode':6s} {'TM-align':>9s} {'SOI':>9s} {'SOI/TM':>7s} {'Flex':>9s} {'Flex/TM':>8s}"
          f"   TM1 (TM, SOI, Flex)")
    for name, (x, y) in pairs_300(tmp).items():
        for fast in (False, True):
            t_tm = best_of(lambda: f.tm_align_pair(x, y, fast=fast), args.reps)
            t_soi = best_of(lambda: f.soi_align_pair(x, y, fast=fast), args.reps)
            t_flex = best_of(lambda: f.flex_align_pair(x, y, fast=fast), args.reps)
            scores = (f.tm_align_pair(x, y, fast=fast).tm_score_chain1,
                      f.soi_align_pair(x, y, fast=fast).tm_score_chain1,
                      f.flex_align_pair(x, y, fast=fast).tm_score_chain1)
            print(f"{name:22s} {'fast' if fast else 'normal':6s} {t_tm * 1e3:7.1f}ms {t_soi * 1e3:7.1f}ms "
                  f"{t_soi / t_tm:7.2f} {t_flex * 1e3:7.1f}ms {t_flex / t_tm:8.2f}   "
                  + ", ".join(f"{s:.3f}" for s in scores))

    q, t, sq, st = complex_4(tmp)
    r = f.mm_align_pair(q, t)
    t_mm = best_of(lambda: f.mm_align_pair(q, t), args.reps)
    ids = "ABCD"
    target_ids = "CADB"

    def made_of():
        for a in ids:
            for b in target_ids:
                f.tm_align_pair(sq[a], st[b], fast=True)
        for qi, ti in r.chain_assignments:
            f.tm_align_pair(sq[ids[qi]], st[target_ids[ti]], fast=True)

    t_parts = best_of(made_of, args.reps)
    print()
    print(f"MM-align, 4-chain complex ({sum(len(ca_lines(*e)) for e in [('1k6p', 'A'), ('1k6p', 'B'), ('1aki', 'A'), ('3o5r', 'A')])} residues) "
          f"against a moved copy with chains reordered: {r}, assignments {r.chain_assignments}")
    print(f"  mm_align_pair {t_mm * 1e3:.1f} ms; its 20 fast TM-align runs {t_parts * 1e3:.1f} ms; "
          f"ratio {t_mm / t_parts:.2f} (overhead {100 * (t_mm / t_parts - 1):+.0f}%)")


if __name__ == "__main__":
    main()
