"""TM-align speed against the reference TMalign program, measured in the same run.

    PYTHONPATH=build/dev python3 bench/bench_tmalign.py [--pairs-reps 5]

Per-pair time on 300-residue chains (normal and fast mode) against the reference
program, whose process start-up and file reading are taken out by subtracting the time of
a trivial run (two 5-residue chains); then the speed-up of tm_align_many_to_many on 50 x 50
structures with all cores against one thread. Chains are cut from the entries in the
shared data folder and written as CA-only PDB files to a temporary folder.
"""
import argparse
import os
import shutil
import subprocess
import tempfile
import time
from pathlib import Path

import corvane_connector as cc

DATA = Path(os.environ.get("CORVANE_DATA", "/work/shared/data/structures"))


def ca_lines(entry, chain):
    out = []
    for line in open(DATA / f"{entry}.pdb"):
        if line.startswith("ENDMDL"):
            break
        if line.startswith("ATOM") and line[21] == chain and line[12:16] == " CA " and line[16] in " A":
            out.append(line[:16] + " " + line[17:])
    return out


def write(folder, name, lines):
    path = folder / f"{name}.pdb"
    path.write_text("".join(lines) + "END\n")
    return path


def best_of(fn, reps):
    times = []
    for _ in range(reps):
        t0 = time.perf_counter()
        fn()
        times.append(time.perf_counter() - t0)
    return min(times)


def reference_time(a, b, reps):
    return best_of(lambda: subprocess.run(["TMalign", str(a), str(b)], capture_output=True, check=True), reps)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--reps", type=int, default=5)
    args = ap.parse_args()
    tmp = Path(tempfile.mkdtemp(prefix="bench_tmalign_"))
    try:
        long = ca_lines("5h73", "A")
        # Three pairs of 300-residue chains cut at different offsets of one 363-residue chain.
        cuts = {o: write(tmp, f"c300_{o}", long[o:o + 300]) for o in (0, 20, 40, 63)}
        pairs = [(cuts[0], cuts[40]), (cuts[20], cuts[63]), (cuts[0], cuts[63])]
        tiny = write(tmp, "tiny", long[:5])

        have_ref = shutil.which("TMalign") is not None
        base = best_of(lambda: subprocess.run(["TMalign", str(tiny), str(tiny)], capture_output=True), 3 * args.reps) if have_ref else 0.0
        print(f"reference start-up baseline: {base * 1e3:.1f} ms" if have_ref else "reference TMalign not installed")
        print(f"{'pair':>24} {'ours normal':>12} {'ours fast':>10} {'reference':>10} {'ratio normal':>13} {'ratio fast':>11}")
        sums = [0.0, 0.0, 0.0]
        for a, b in pairs:
            pa, pb = cc.py_io.load(str(a)), cc.py_io.load(str(b))
            tn = best_of(lambda: cc.py_align_funcs.tm_align_pair(pa, pb), args.reps)
            tf = best_of(lambda: cc.py_align_funcs.tm_align_pair(pa, pb, fast=True), args.reps)
            tr = reference_time(a, b, args.reps) - base if have_ref else float("nan")
            sums = [sums[0] + tn, sums[1] + tf, sums[2] + tr]
            print(f"{a.stem + '/' + b.stem:>24} {tn * 1e3:10.1f}ms {tf * 1e3:8.1f}ms {tr * 1e3:8.1f}ms "
                  f"{tr / tn:13.2f} {tr / tf:11.2f}")
        print(f"{'mean':>24} {sums[0] / 3 * 1e3:10.1f}ms {sums[1] / 3 * 1e3:8.1f}ms {sums[2] / 3 * 1e3:8.1f}ms "
              f"{sums[2] / sums[0]:13.2f} {sums[2] / sums[1]:11.2f}")
        print("(ratio = reference time / our time; the reference build has no fast mode, so both ratios"
              " use its one mode)")

        # 50 structures of 40 to 150 residues cut from six real chains.
        sources = [ca_lines("1aki", "A"), ca_lines("1k6p", "A"), ca_lines("1k6p", "B"),
                   ca_lines("3o5r", "A"), long]
        structs = []
        k = 0
        while len(structs) < 50:
            src = sources[k % len(sources)]
            n = 40 + (k * 37) % 110
            start = (k * 13) % max(1, len(src) - n)
            part = src[start:start + n]
            if len(part) >= 40:
                structs.append(cc.py_io.load(str(write(tmp, f"s{k}", part))))
            k += 1
        cores = os.cpu_count() or 1
        t1 = best_of(lambda: cc.py_align_funcs.tm_align_many_to_many(structs, structs, n_threads=1), 1)
        tn = best_of(lambda: cc.py_align_funcs.tm_align_many_to_many(structs, structs), 2)
        print(f"many_to_many 50x50: 1 thread {t1:.2f} s, {cores} threads {tn:.2f} s, "
              f"speed-up {t1 / tn:.2f} (target {0.7 * cores:.1f})")
    finally:
        shutil.rmtree(tmp, ignore_errors=True)


if __name__ == "__main__":
    main()
