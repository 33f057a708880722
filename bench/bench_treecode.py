"""Treecode benchmark: local solves of a centred unit charge in icospheres of 5,120, 20,480 and
81,920 triangles and in a real protein's default coarse mesh, on 1 and 8 threads, timed against
the dense path in the same run; then nonlocal solves of the 20,480-triangle sphere and the protein.

Run by hand after building build/dev: python3 bench/bench_treecode.py
The solve request only switches to the treecode above the dense budget, so the timing runs go
through a small C++ driver (bench/treecode_driver.cpp, compiled here against the built static
libraries) that calls the dense and treecode entry points directly. Reported: time and peak
memory per size and path, the crossover size, the growth exponents of time and memory, the
20,480 -> 81,920 growth factor, and the speed-up of one pair of Laplace and one pair of Yukawa
treecode products on 1 to 8 threads.
The protein is 5h73 from the shared data (CORVANE_BENCH_PDB to choose another), meshed with the
default coarse mesher and the charge put at the mean of its atoms.
"""
import json
import math
import os
import subprocess
import sys
import tempfile
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
BUILD = Path(os.environ.get("CORVANE_BUILD", ROOT / "build" / "dev"))
sys.path.insert(0, str(BUILD))
sys.path.insert(0, str(ROOT / "tests"))
import corvane_connector as cc  # noqa: E402
from meshes import icosphere  # noqa: E402

PDB = Path(os.environ.get("CORVANE_BENCH_PDB", ROOT.parent / "shared/data/structures/5h73.pdb"))


def compile_driver(out):
    cmd = ["c++", "-O2", "-std=c++20", "-ffp-contract=off", f"-I{ROOT / 'electrostatics/include'}",
           f"-I{ROOT / 'core/include'}", str(ROOT / "bench/treecode_driver.cpp"),
           str(BUILD / "electrostatics/libelectrostatics.a"), str(BUILD / "brelix/libbrelix.a"),
           str(BUILD / "core/libcore.a"), str(BUILD / "diagnostics/libdiagnostics.a"), "-ltbb", "-lz", "-o", str(out)]
    subprocess.run(cmd, check=True)


def run(driver, mesh, mode, threads):
    r = subprocess.run([str(driver), str(mesh), mode, str(threads)], capture_output=True, text=True, check=True)
    return json.loads(r.stdout)


def slope(xs, ys):
    lx, ly = [math.log(x) for x in xs], [math.log(y) for y in ys]
    mx, my = sum(lx) / len(lx), sum(ly) / len(ly)
    return sum((a - mx) * (b - my) for a, b in zip(lx, ly)) / sum((a - mx) ** 2 for a in lx)


def protein_mesh(out):
    """The default coarse mesh of the entry, moved so that the mean of its atoms is the origin."""
    import numpy as np
    pdb = cc.py_io.load(str(PDB))
    xyz = np.asarray(pdb.coords)
    m = cc.py_surface.ses_mesh_coarse_py(xyz, elements=list(pdb.elements))
    cc.py_electrostatics.write_off_py(str(out), m["vertices"] - xyz.mean(axis=0),
                                      np.asarray(m["triangles"], np.int64))


def main():
    threads = int(os.environ.get("CORVANE_NUM_THREADS", "8"))
    exact = cc.py_electrostatics.born_energy_py(1.0, 2.0)
    with tempfile.TemporaryDirectory() as d:
        driver = Path(d) / "driver"
        compile_driver(driver)
        meshes = {}
        for level in (3, 4, 5, 6):
            V, F = icosphere(level, 2.0)
            meshes[level] = Path(d) / f"s{level}.off"
            cc.py_electrostatics.write_off_py(str(meshes[level]), V, F)
        meshes["protein"] = Path(d) / "protein.off"
        protein_mesh(meshes["protein"])
        tree, tree1 = {}, {}
        for level in (4, 5, 6, "protein"):
            for nt, into in ((1, tree1), (threads, tree)):
                t = run(driver, meshes[level], "tree", nt)
                into[level] = t
                born = "" if level == "protein" else f", Born error {100 * abs(t['energy'] / exact - 1):.3f} %"
                print(f"treecode {t['n']:>6} triangles, {nt} thread(s): {t['seconds']:8.2f} s, "
                      f"{t['peak_mib']:7.0f} MiB, {t['iterations']} iterations, energy {t['energy']:.6f}{born}")
            print(f"  {threads}-thread speed-up {tree1[level]['seconds'] / tree[level]['seconds']:.2f} "
                  f"({tree1[level]['seconds'] / tree[level]['seconds'] / threads:.2f} of linear)")
        for nt, t in ((1, tree1), (threads, tree)):
            print(f"treecode growth 20,480 -> 81,920 triangles on {nt} thread(s): "
                  f"{t[6]['seconds'] / t[5]['seconds']:.2f}x")
        # The dense path at 20,480 triangles would hold 6.4 GB; its N² law is measured below that.
        dense = {}
        for level in (3, 4):
            t = run(driver, meshes[level], "dense", threads)
            dense[level] = t
            print(f"dense    {t['n']:>6} triangles: {t['seconds']:8.2f} s, {t['peak_mib']:7.0f} MiB, "
                  f"Born error {100 * abs(t['energy'] / exact - 1):.3f} %")
        ns = [tree[lv]["n"] for lv in (4, 5, 6)]
        print(f"treecode growth: time ~ N^{slope(ns, [tree[lv]['seconds'] for lv in (4, 5, 6)]):.2f}, "
              f"memory ~ N^{slope(ns, [tree[lv]['peak_mib'] for lv in (4, 5, 6)]):.2f}")
        dn = [dense[lv]["n"] for lv in (3, 4)]
        dexp = slope(dn, [dense[lv]["seconds"] for lv in (3, 4)])
        texp = slope(ns[:2], [tree[lv]["seconds"] for lv in (4, 5)])
        # Where the two power laws through the 5,120-triangle points cross.
        lt, ld = math.log(tree[4]["seconds"]), math.log(dense[4]["seconds"])
        cross = dn[1] * math.exp((lt - ld) / (dexp - texp)) if dexp > texp else float("inf")
        print(f"ratio treecode/dense at {dn[1]}: time {tree[4]['seconds'] / dense[4]['seconds']:.2f}, memory "
              f"{tree[4]['peak_mib'] / dense[4]['peak_mib']:.3f}; dense time ~N^{dexp:.2f}; estimated time "
              f"crossover ~{cross:,.0f} triangles")
        for mode, name in (("apply", "treecode products"), ("yukawa-apply", "Yukawa treecode products")):
            base = None
            for t in (1, 2, 4, 8):
                s = run(driver, meshes[5], mode, t)["seconds"]
                base = base or s
                print(f"{name}, {ns[1]} triangles, {t} thread(s): {s:.3f} s, speed-up {base / s:.2f} "
                      f"({base / s / t:.2f} of linear)")
        # The nonlocal solve adds the two Yukawa operators, which dominate its time; it runs on the
        # pool only, and the protein (many minutes) only with CORVANE_BENCH_NONLOCAL_PROTEIN=1.
        for level in (5, "protein") if os.environ.get("CORVANE_BENCH_NONLOCAL_PROTEIN") else (5,):
            t = run(driver, meshes[level], "nonlocal", threads)
            print(f"nonlocal treecode {t['n']:>6} triangles, {threads} thread(s): {t['seconds']:8.2f} s, "
                  f"{t['peak_mib']:7.0f} MiB, {t['iterations']} iterations, energy {t['energy']:.6f}")


if __name__ == "__main__":
    main()
