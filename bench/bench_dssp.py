"""DSSP speed against mkdssp and mdtraj, measured in the same run.

Structures of about 2,000 and 20,000 residues are tiled from a real entry (copies on a grid,
far enough apart not to interact). Parse time is excluded for this module and for mdtraj
(the structure is loaded before timing); mkdssp is a separate program, so its time is the
whole run (reading, hydrogen bonds, accessibility, writing).

    PYTHONPATH=build/dev python3 bench/bench_dssp.py [entry.pdb]
"""

import shutil
import subprocess
import sys
import tempfile
import time
from pathlib import Path

import numpy as np

import corvane_connector as cc

DEFAULT_ENTRY = Path("/work/shared/data/structures/1aki.pdb")
CHAIN_IDS = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789"


def tile(entry, target, path):
    lines = [l for l in entry.read_text().splitlines() if l.startswith("ATOM")]
    per_copy = len({(l[21], l[22:27]) for l in lines})
    copies = -(-target // per_copy)
    copies_per_chain = max(1, 9999 // (per_copy + 1) - 1)
    out, serial = ["HEADER    TILED COPIES"], 0
    for k in range(copies):
        chain = CHAIN_IDS[(k // copies_per_chain) % len(CHAIN_IDS)]
        offset = (k % copies_per_chain) * (per_copy + 1)
        shift = np.array([k % 20, (k // 20) % 20, k // 400], dtype=float) * 70.0
        seen = {}
        for l in lines:
            key = (l[21], l[22:27])
            seen.setdefault(key, len(seen))
            serial = serial % 99999 + 1
            xyz = np.array([float(l[30:38]), float(l[38:46]), float(l[46:54])]) + shift
            out.append(f"{l[:6]}{serial:5d}{l[11:21]}{chain}{seen[key] + 1 + offset:4d} "
                       f"   {xyz[0]:8.3f}{xyz[1]:8.3f}{xyz[2]:8.3f}{l[54:]}")
    path.write_text("\n".join(out) + "\nEND\n")
    return copies * per_copy


def best(fn, repeats):
    times = []
    for _ in range(repeats):
        t0 = time.perf_counter()
        fn()
        times.append(time.perf_counter() - t0)
    return min(times)


def main():
    entry = Path(sys.argv[1]) if len(sys.argv) > 1 else DEFAULT_ENTRY
    try:
        import mdtraj
    except ImportError:
        mdtraj = None
    mkdssp = shutil.which("mkdssp")
    with tempfile.TemporaryDirectory() as tmp:
        tmp = Path(tmp)
        for target in (2_000, 20_000):
            path = tmp / f"tiled_{target}.pdb"
            n = tile(entry, target, path)
            repeats = 5 if target <= 2_000 else 3
            pdb = cc.py_io.load(str(path))
            letters = cc.py_dssp.dssp(pdb)
            ours = best(lambda: cc.py_dssp.dssp(pdb), repeats)
            print(f"{n} residues ({len(letters)} assigned): corvane dssp {ours * 1e3:.2f} ms")
            if mdtraj is not None:
                traj = mdtraj.load_pdb(str(path))
                t = best(lambda: mdtraj.compute_dssp(traj, simplified=False), repeats)
                print(f"  mdtraj.compute_dssp {t * 1e3:.2f} ms  ratio mdtraj/corvane = {t / ours:.1f}")
            else:
                print("  mdtraj not installed")
            if mkdssp is not None:
                out = tmp / "out.dssp"
                run = lambda: subprocess.run([mkdssp, "--output-format", "dssp", str(path),
                                              str(out)], check=True, capture_output=True)
                t = best(run, min(repeats, 3))
                print(f"  mkdssp (whole run) {t * 1e3:.2f} ms  ratio mkdssp/corvane = {t / ours:.1f}")
            else:
                print("  mkdssp not installed")


if __name__ == "__main__":
    main()
