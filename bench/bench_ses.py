"""Analytic SES benchmark against EDTSurf (Debian, run as a black box) in the same run.

Run by hand: PYTHONPATH=build/dev python3 bench/bench_ses.py
ses_mesh_py at its defaults (n_theta 48, n_phi 10, grid 0.04) on about 1,000 atoms (1aki) and about
5,000 (4gxy and 3o5r side by side), with EDTSurf's atomic radii (measured from the outside, see
bench_surface.py) so both mesh the same spheres; EDTSurf at its default scale, molecular surface,
probe 1.4. Prints time, triangles, area and volume side by side; ours is exact where EDTSurf is
grid-based, so area and volume differ by EDTSurf's discretisation. Then every local entry alone
against our grid mesher at 0.2 A and EDTSurf, all with EDTSurf's radii. Last, ours on 1 and on 8
threads (CORVANE_NUM_THREADS, a fresh process each) against EDTSurf on the same two inputs, with
the peak resident memory the call adds, per triangle and against the size of the returned arrays.
"""
import os
import sys
import tempfile
import time
from pathlib import Path

import numpy as np

import corvane_connector as cc

sys.path.insert(0, str(Path(__file__).resolve().parent))
import bench_surface as grid_bench  # noqa: E402


def run_edtsurf_default(pdb, workdir):
    import re
    import subprocess
    out = os.path.join(workdir, "out")
    t = time.perf_counter()
    res = subprocess.run([grid_bench.EDT, "-i", pdb, "-o", out, "-t", "2", "-s", "3", "-c", "1", "-p", "1.4",
                          "-h", "1"], capture_output=True, text=True, cwd=workdir, check=True)
    wall = time.perf_counter() - t
    m = re.search(r"Total area ([\d.]+) and volume ([\d.]+)", res.stdout)
    tris = int(re.search(r"No\. triangles (\d+)", res.stdout).group(1))
    core_time = float(re.search(r"Total time ([\d.]+) seconds", res.stdout).group(1))
    return wall, core_time, tris, float(m.group(1)), float(m.group(2))


def main():
    if grid_bench.EDT is None:
        sys.exit("EDTSurf not found")
    cases = {
        "1aki (1k atoms)": ["1aki.pdb"],
        "4gxy + 3o5r (5k atoms)": ["4gxy.pdb", "3o5r.pdb"],
    }
    cache = {}
    with tempfile.TemporaryDirectory() as tmp:
        for name, entries in cases.items():
            pdb = os.path.join(tmp, "in.pdb")
            coords, radii = grid_bench.edtsurf_spheres([grid_bench.protein_lines(e) for e in entries], pdb,
                                                        tmp, cache)
            edt = [run_edtsurf_default(pdb, tmp) for _ in range(3)]
            wall = min(e[0] for e in edt)
            core_time = min(e[1] for e in edt)
            _, _, e_tris, e_area, e_vol = edt[0]
            t = time.perf_counter()
            m = cc.py_surface.ses_mesh_py(coords, radii=radii)
            ours = time.perf_counter() - t
            print(f"\n{name}: {len(coords)} atoms")
            print(f"  ours     {ours:8.2f} s  {len(m['triangles']):>9} triangles  area {m['area']:10.1f}"
                  f"  volume {m['volume']:11.1f}  method {m['method']}, watertight {m['watertight']}")
            print(f"  EDTSurf  {wall:8.2f} s  {e_tris:>9} triangles  area {e_area:10.1f}  volume {e_vol:11.1f}"
                  f"  (its own timer {core_time:.2f} s)")
            print(f"  time ratio ours/EDTSurf {ours / wall:.2f} (wall), {ours / core_time:.2f} (its timer); "
                  f"area ratio {m['area'] / e_area:.4f}, volume ratio {m['volume'] / e_vol:.4f}")


def entries():
    """Every local entry alone, EDTSurf's radii for all three meshes: ours analytic at the defaults,
    our grid mesher at 0.2 A, EDTSurf at its defaults; area and volume ratios against ours."""
    from surface_checks import area, volume
    cache = {}
    print(f"\n{'entry':6} {'atoms':>6} {'time s':>7} {'method':>19} {'retries':>7} {'area':>9} {'volume':>9} "
          f"{'grid0.2 A/V':>13} {'EDTSurf A/V':>13}")
    with tempfile.TemporaryDirectory() as tmp:
        for name in ("1l2y", "1aki", "3o5r", "1k6p", "5h73", "4gxy"):
            pdb = os.path.join(tmp, "in.pdb")
            coords, radii = grid_bench.edtsurf_spheres([grid_bench.protein_lines(name + ".pdb")], pdb,
                                                        tmp, cache)
            t = time.perf_counter()
            m = cc.py_surface.ses_mesh_py(coords, radii=radii)
            ours = time.perf_counter() - t
            g = cc.py_surface.ses_mesh_coarse_py(coords, radii=radii, spacing=0.2)
            ga, gv = area(g["vertices"], g["triangles"]), volume(g["vertices"], g["triangles"])
            _, _, _, ea, ev = run_edtsurf_default(pdb, tmp)
            print(f"{name:6} {len(coords):>6} {ours:>7.2f} {m['method']:>19} {m['perturbations']:>7} "
                  f"{m['area']:>9.1f} {m['volume']:>9.1f} {ga / m['area']:>6.3f}/{gv / m['volume']:.3f} "
                  f"{ea / m['area']:>6.3f}/{ev / m['volume']:.3f}")


# The peak is the child's own high-water mark (VmHWM). ru_maxrss would not do: a child started
# by vfork inherits the parent's maximum at exec, so after the large cases above it reports the
# parent's peak.
CHILD = """
import resource, sys, time, numpy as np, corvane_connector as cc
d = np.load(sys.argv[1])
def rss():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * resource.getpagesize()
def high_water():
    with open("/proc/self/status") as f:
        return next(int(l.split()[1]) * 1024 for l in f if l.startswith("VmHWM:"))
before = rss()
t = time.perf_counter()
m = cc.py_surface.ses_mesh_py(d["coords"], radii=d["radii"])
took = time.perf_counter() - t
peak = high_water()
print(took, len(m["triangles"]), m["vertices"].nbytes + m["triangles"].nbytes, max(peak - before, 0), m["method"])
"""


def threads_and_memory(repeat=3):
    """Ours on 1 and 8 threads against EDTSurf (single-threaded) on ~1,000 and ~5,000 atoms, best of
    `repeat` each; peak resident memory the call adds, per triangle and over the result's bytes."""
    import subprocess
    cases = {"1aki": ["1aki.pdb"], "4gxy + 3o5r": ["4gxy.pdb", "3o5r.pdb"]}
    cache = {}
    print(f"\n{'case':12} {'atoms':>6} {'EDTSurf s':>9} {'1 thr s':>8} {'8 thr s':>8} {'ratio 1':>8} {'ratio 8':>8} "
          f"{'triangles':>10} {'peak B/tri':>10} {'peak/result':>11}")
    with tempfile.TemporaryDirectory() as tmp:
        for name, entries in cases.items():
            pdb = os.path.join(tmp, "in.pdb")
            coords, radii = grid_bench.edtsurf_spheres([grid_bench.protein_lines(e) for e in entries], pdb,
                                                        tmp, cache)
            npz = os.path.join(tmp, "in.npz")
            np.savez(npz, coords=coords, radii=radii)
            edt = min(run_edtsurf_default(pdb, tmp)[0] for _ in range(repeat))
            ours = {}
            for threads in (1, 8):
                env = dict(os.environ, CORVANE_NUM_THREADS=str(threads))
                runs = [subprocess.run([sys.executable, "-c", CHILD, npz], capture_output=True, text=True,
                                       env=env, check=True).stdout.split() for _ in range(repeat)]
                ours[threads] = min(runs, key=lambda r: float(r[0]))
            t1, t8 = float(ours[1][0]), float(ours[8][0])
            tris, result_bytes, peak = int(ours[1][1]), int(ours[1][2]), int(ours[1][3])
            print(f"{name:12} {len(coords):>6} {edt:>9.2f} {t1:>8.2f} {t8:>8.2f} {edt / t1:>8.2f} {edt / t8:>8.2f} "
                  f"{tris:>10} {peak / tris:>10.1f} {peak / result_bytes:>11.2f}   ({ours[1][4]})")
    print("ratio = EDTSurf time / ours (>= 1 means ours is at least as fast); peak = resident memory the call "
          "adds on 1 thread")


if __name__ == "__main__":
    main()
    entries()
    threads_and_memory()
