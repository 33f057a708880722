"""Surface-area benchmark against peers measured in the same run.

Run by hand: PYTHONPATH=build/dev python3 bench/bench_sasa.py
Single-thread SASA at 960 points on 10,000- and 50,000-atom structures (tiled copies of a
real entry) against freesasa (Shrake-Rupley, same points, radii and coordinates) and
Biopython; the parallel path's scaling with the default pool size; batch_total_sasa over 100
structures by thread count.
"""
import os
import subprocess
import sys
import tempfile
import time
from pathlib import Path

import numpy as np

import corvane_connector as cc

DATA = Path(os.environ.get("CORVANE_DATA", "/work/shared/data/structures"))
BONDI = {"H": 1.20, "C": 1.70, "N": 1.55, "O": 1.52, "S": 1.80}


def tiled_pdb(n_atoms, path):
    src = [l for l in (DATA / "5h73.pdb").read_text().splitlines()
           if l.startswith(("ATOM", "HETATM"))]
    xyz = np.array([[float(l[30:38]), float(l[38:46]), float(l[46:54])] for l in src])
    span = xyz.max(0) - xyz.min(0) + 2.0
    out, k, serial = [], 0, 1
    while len(out) < n_atoms:
        shift = np.array([(k % 4) * span[0], (k // 4 % 4) * span[1], (k // 16) * span[2]])
        chain = "ABCDEFGHIJKLMNOPQRSTUVWXYZ"[k % 26]
        for l, p in zip(src, xyz + shift):
            if len(out) == n_atoms:
                break
            out.append(f"{l[:6]}{serial % 100000:>5}{l[11:21]}{chain}{l[22:30]}"
                       f"{p[0]:8.3f}{p[1]:8.3f}{p[2]:8.3f}{l[54:]}")
            serial += 1
        k += 1
    path.write_text("\n".join(out) + "\nEND\n")
    return str(path)


def best(f, repeat=3):
    times = []
    for _ in range(repeat):
        t = time.perf_counter()
        value = f()
        times.append(time.perf_counter() - t)
    return min(times), value


def child_total(path, threads):
    code = ("import time, corvane_connector as cc; p = cc.py_io.load(%r); "
            "cc.py_sasa.total_sasa(p); ts = []\n"
            "for _ in range(3):\n"
            "    t = time.perf_counter(); cc.py_sasa.total_sasa(p); ts.append(time.perf_counter() - t)\n"
            "print(min(ts))") % path
    env = dict(os.environ, CORVANE_NUM_THREADS=str(threads))
    return float(subprocess.run([sys.executable, "-c", code], env=env, check=True,
                                capture_output=True, text=True).stdout)


def main():
    import freesasa
    from Bio.PDB import PDBParser
    from Bio.PDB.SASA import ShrakeRupley

    cores = os.cpu_count()
    # Scaling figures mean little when other processes hold cores.
    print(f"cores: {cores}, load average: {os.getloadavg()[0]:.1f}")
    tmp = Path(tempfile.mkdtemp())
    for n in (10_000, 50_000):
        path = tiled_pdb(n, tmp / f"tiled_{n}.pdb")
        pdb = cc.py_io.load(path)
        radii = np.array([BONDI.get(e, 1.5) for e in pdb.elements])
        ours, total = best(lambda: cc.py_sasa.batch_total_sasa([pdb], n_threads=1)[0])
        params = freesasa.Parameters({"algorithm": freesasa.ShrakeRupley, "n-points": 960,
                                      "probe-radius": 1.4, "n-threads": 1})
        fs, fs_total = best(lambda: freesasa.calcCoord(pdb.coords.ravel(), radii,
                                                       params).totalArea())
        structure = PDBParser(QUIET=True).get_structure("t", path)
        sr = ShrakeRupley(probe_radius=1.4, n_points=960, radii_dict=BONDI)
        bp, _ = best(lambda: sr.compute(structure[0], level="M"), repeat=1)
        bp_total = structure[0].sasa
        print(f"{n} atoms, 1 thread, 960 points: ours {ours:.3f} s, freesasa {fs:.3f} s "
              f"(x{fs / ours:.2f}), Biopython {bp:.3f} s (x{bp / ours:.2f}); "
              f"totals {total:.3f} / {fs_total:.3f} / {bp_total:.3f}")
        base = child_total(path, 1)
        for k in sorted({2, 4, cores}):
            t = child_total(path, k)
            print(f"  parallel path, {k} threads: {base / t:.2f}x speed-up "
                  f"({base / t / k:.2f} of linear)")

    lysozyme = cc.py_io.load(str(DATA / "1aki.pdb"))
    structures = [lysozyme] * 100
    t1, ref = best(lambda: cc.py_sasa.batch_total_sasa(structures, n_threads=1), repeat=1)
    print(f"batch_total_sasa, 100 structures: 1 thread {t1:.3f} s")
    for k in sorted({2, 4, cores}):
        tk, got = best(lambda: cc.py_sasa.batch_total_sasa(structures, n_threads=k), repeat=2)
        assert got.tobytes() == ref.tobytes()
        print(f"  n_threads={k}: {t1 / tk:.2f}x speed-up (pool size is also capped by "
              f"available memory: one thread per 4 GiB)")


if __name__ == "__main__":
    main()
