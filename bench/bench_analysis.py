"""Descriptor benchmark against peers measured in the same run.

Run by hand: PYTHONPATH=build/dev python3 bench/bench_analysis.py
ca_distance_matrix for 5,000 CA atoms against scipy.spatial.distance.cdist; load_and_analyze
over 200 files, one thread against all cores.
"""
import os
import shutil
import tempfile
import time
from pathlib import Path

import numpy as np
from scipy.spatial.distance import cdist

import corvane_connector as cc

DATA = Path(os.environ.get("CORVANE_DATA", "/work/shared/data/structures"))


def best(f, repeat=5):
    times = []
    for _ in range(repeat):
        t = time.perf_counter()
        value = f()
        times.append(time.perf_counter() - t)
    return min(times), value


def ca_trace(n, path):
    rng = np.random.default_rng(1)
    steps = rng.normal(size=(n, 3))
    steps *= 3.8 / np.linalg.norm(steps, axis=1)[:, None]
    xyz = np.cumsum(steps, axis=0) * 0.3
    lines = [f"ATOM  {i + 1:>5}  CA  ALA {'ABCD'[i // 2000]}{i % 2000 + 1:>4}    "
             f"{x:8.3f}{y:8.3f}{z:8.3f}  1.00  0.00           C  " for i, (x, y, z) in
             enumerate(xyz)]
    path.write_text("\n".join(lines) + "\nEND\n")
    return str(path)


def main():
    cores = os.cpu_count()
    # Scaling figures mean little when other processes hold cores.
    print(f"cores: {cores}, load average: {os.getloadavg()[0]:.1f}")
    tmp = Path(tempfile.mkdtemp())
    pdb = cc.py_io.load(ca_trace(5000, tmp / "trace.pdb"))
    ca = cc.py_analysis.extract_ca_coords(pdb)
    ours, d = best(lambda: cc.py_analysis.ca_distance_matrix(pdb))
    theirs, ref = best(lambda: cdist(ca, ca))
    assert np.allclose(d, ref, rtol=0, atol=1e-9)
    print(f"ca_distance_matrix, 5000 CA: ours {ours * 1e3:.1f} ms, cdist {theirs * 1e3:.1f} ms "
          f"(ratio {theirs / ours:.2f})")

    sources = [DATA / n for n in ("1aki.pdb", "3o5r.pdb", "5h73.pdb", "1k6p.pdb")]
    paths = []
    for i in range(200):
        dst = tmp / f"f{i:03d}.pdb"
        shutil.copy(sources[i % len(sources)], dst)
        paths.append(str(dst))
    t1, r1 = best(lambda: cc.py_analysis.load_and_analyze(paths, n_threads=1), repeat=2)
    tn, rn = best(lambda: cc.py_analysis.load_and_analyze(paths, n_threads=cores), repeat=3)
    assert [r["rg"] for r in r1] == [r["rg"] for r in rn]
    print(f"load_and_analyze, 200 files: 1 thread {t1:.3f} s, {cores} threads {tn:.3f} s: "
          f"{t1 / tn:.2f}x speed-up ({t1 / tn / cores:.2f} of linear)")


if __name__ == "__main__":
    main()
