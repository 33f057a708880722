"""Solvent-excluded-surface benchmark against EDTSurf (Debian, run as a black box) in the same run.

Run by hand: PYTHONPATH=build/dev python3 bench/bench_surface.py
Inputs: the protein atoms of 1aki (about 1,000 heavy atoms) and of four entries on a 2 x 2 layout
(about 8,700; the largest local entries). EDTSurf's atomic radii are measured from the outside (the van der Waals surface of
a one-atom file at its finest scale) and passed to ours as `radii`, so both mesh the same spheres.
Both are asked for 0.3 A (EDTSurf scale 1/0.3; it coarsens its grid when the box gets large, and
the spacing it used is printed), probe 1.4. Ours runs on the default pool
(CORVANE_NUM_THREADS, 8 here); EDTSurf is single-threaded. Times are best of three.
"""
import math
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time
from pathlib import Path

import numpy as np

import corvane_connector as cc

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "tests"))
from surface_checks import area, volume  # noqa: E402

DATA = Path(os.environ.get("CORVANE_DATA", "/work/shared/data/structures"))
SPACING = 0.3
PROBE = 1.4
EDT = shutil.which("EDTSurf") or shutil.which("edtsurf")


def protein_lines(name):
    """ATOM records of the first model, heavy atoms, first alternate location."""
    out = []
    for line in (DATA / name).read_text().splitlines():
        if line.startswith("ENDMDL"):
            break
        if not line.startswith("ATOM") or line[16] not in " A":
            continue
        if line[76:78].strip() in ("H", "D"):
            continue
        out.append(line)
    return out


def write_pdb(entries, path):
    """Entries on a 2 x 2 layout 6 A apart, each as its own chain."""
    out, serial = [], 1
    boxes = [np.array([[float(l[30:38]), float(l[38:46]), float(l[46:54])] for l in lines])
             for lines in entries]
    cell = max(np.ptp(b, axis=0)[:2].max() for b in boxes) + 6.0
    for k, (lines, xyz) in enumerate(zip(entries, boxes)):
        shift = np.array([(k % 2) * cell, (k // 2) * cell, 0.0]) - xyz.mean(axis=0)
        for l, p in zip(lines, xyz + shift):
            out.append(f"ATOM  {serial % 100000:>5}{l[11:16]} {l[17:21]}{'ABCD'[k]}{l[22:30]}"
                       f"{p[0]:8.3f}{p[1]:8.3f}{p[2]:8.3f}{l[54:]}")
            serial += 1
    Path(path).write_text("\n".join(out) + "\nEND\n")
    return out


def run_edtsurf(pdb, workdir, scale, surface_type):
    out = os.path.join(workdir, "out")
    t = time.perf_counter()
    res = subprocess.run([EDT, "-i", pdb, "-o", out, "-t", "2", "-s", str(surface_type), "-c", "1",
                          "-p", str(PROBE), "-f", f"{scale:.6f}", "-h", "1"],
                         capture_output=True, text=True, cwd=workdir, check=True)
    wall = time.perf_counter() - t
    m = re.search(r"Total area ([\d.]+) and volume ([\d.]+)", res.stdout)
    core_time = float(re.search(r"Total time ([\d.]+) seconds", res.stdout).group(1))
    tris = int(re.search(r"No\. triangles (\d+)", res.stdout).group(1))
    used_scale = float(re.search(r"scale factor\s+([\d.]+)", res.stdout).group(1))
    return wall, core_time, float(m.group(1)), float(m.group(2)), tris, used_scale


def edtsurf_radius(line, workdir, cache):
    """Radius EDTSurf gives one atom, from the area of its van der Waals surface."""
    key = (line[17:20], line[12:16], line[76:78])
    if key not in cache:
        one = os.path.join(workdir, "one.pdb")
        Path(one).write_text(line[:30] + "   0.000   0.000   0.000" + line[54:] + "\nEND\n")
        a = run_edtsurf(one, workdir, 20.0, 1)[2]
        cache[key] = math.sqrt(a / (4 * math.pi))
    return cache[key]


def edtsurf_spheres(entries, pdb, workdir, cache):
    """The entries written side by side to `pdb`; their atom centres and EDTSurf's radii for them."""
    lines = write_pdb(entries, pdb)
    coords = np.array([[float(l[30:38]), float(l[38:46]), float(l[46:54])] for l in lines])
    return coords, np.array([edtsurf_radius(l, workdir, cache) for l in lines])


def best(f, repeat=3):
    times, value = [], None
    for _ in range(repeat):
        t = time.perf_counter()
        value = f()
        times.append(time.perf_counter() - t)
    return min(times), value


def main():
    if EDT is None:
        sys.exit("EDTSurf not found")
    cases = {
        "1aki (1k atoms)": [protein_lines("1aki.pdb")],
        "4 entries (10k atoms)": [protein_lines(n) for n in ("4gxy.pdb", "5h73.pdb", "3o5r.pdb",
                                                              "1k6p.pdb")],
    }
    cache = {}
    print(f"spacing {SPACING} A, probe {PROBE}; ours on {os.environ.get('CORVANE_NUM_THREADS', 'all')} "
          f"threads, EDTSurf single-threaded")
    with tempfile.TemporaryDirectory() as tmp:
        for name, entries in cases.items():
            pdb = os.path.join(tmp, "in.pdb")
            coords, radii = edtsurf_spheres(entries, pdb, tmp, cache)
            edt = [run_edtsurf(pdb, tmp, 1.0 / SPACING, 3) for _ in range(3)]
            wall = min(e[0] for e in edt)
            core_time = min(e[1] for e in edt)
            _, e_area, e_vol, e_tris, used_scale = edt[0][1:]
            cc.py_surface.ses_mesh_coarse_py(coords, radii=radii, probe=PROBE, spacing=SPACING)
            t, m = best(lambda: cc.py_surface.ses_mesh_coarse_py(coords, radii=radii, probe=PROBE,
                                                                 spacing=SPACING))
            v, f = m["vertices"], m["triangles"]
            a, vol = area(v, f), volume(v, f)
            print(f"\n{name}: {len(coords)} atoms")
            print(f"  ours     {t:7.3f} s  {len(f):>9} triangles  area {a:10.1f}  volume {vol:11.1f}"
                  f"  ({len(f) / t / 1e6:.2f} M triangles/s)")
            print(f"  EDTSurf  {wall:7.3f} s  {e_tris:>9} triangles  area {e_area:10.1f}  volume {e_vol:11.1f}"
                  f"  (its own timer {core_time:.3f} s; it used spacing {1 / used_scale:.3f} A)")
            print(f"  speed-up {wall / t:.2f}x wall ({core_time / t:.2f}x against its own timer); "
                  f"area ratio {a / e_area:.4f}, volume ratio {vol / e_vol:.4f}")
            if abs(1.0 / used_scale - SPACING) > 1e-3:
                # EDTSurf coarsened its grid: compare at the spacing it used as well.
                h = 1.0 / used_scale
                t2, m2 = best(lambda: cc.py_surface.ses_mesh_coarse_py(coords, radii=radii, probe=PROBE,
                                                                       spacing=h))
                a2, vol2 = area(m2["vertices"], m2["triangles"]), volume(m2["vertices"], m2["triangles"])
                print(f"  ours at {h:.3f} A {t2:7.3f} s  {len(m2['triangles']):>9} triangles  area {a2:10.1f}"
                      f"  volume {vol2:11.1f}; speed-up {wall / t2:.2f}x wall ({core_time / t2:.2f}x its timer);"
                      f" area ratio {a2 / e_area:.4f}, volume ratio {vol2 / e_vol:.4f}")


if __name__ == "__main__":
    main()
