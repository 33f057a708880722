"""One AMBER96 energy evaluation: corvane_connector compute_energy vs OpenMM (CPU platform).

Proteins: protonated lysozyme (tests/data/ff/1aki_h.pdb.gz, 1,960 atoms) and ten copies of
it packed on a 40 A grid (19,600 atoms). Both engines use a 15 A nonbonded cutoff and one
thread (one evaluation of ours runs on one thread); OpenMM uses CutoffNonPeriodic with a
switching function from 13 A, as ours does.

- "energy": ours all pairs (nbl_threshold huge), the list path (nbl_threshold=0) and the
  default, energy only; OpenMM getState(energy).
- "energy+forces": ours run_md with n_steps=0 (parameter text, topology, neighbour-list state,
  initial velocities and one energy-and-forces evaluation); OpenMM getState(energy, forces).
- "AMBER96 + OBC": ours compute_energy(ff="amber96_obc") at its default threshold (the GB
  term without a cutoff); OpenMM amber96.xml + amber96_obc.xml with the GB force switched to
  NoCutoff and its surface term off (ours has none), nonbonded terms as above.
Our times include parsing the parameter text and building the topology on every call; OpenMM's
exclude createSystem and Context creation, which are reported separately ("setup + first").
Every time is the median of --repeat runs (default 5); the load average is printed, since
the ratios mean little on a busy machine.

Also batch_compute_energy over 64 structures on 1, 2, 4 and 8 threads (speed-up vs 1 thread).
A final table lists the ratio of every row compared with OpenMM (bench_minimize_md.py prints
the same table with its own rows added).

    PYTHONPATH=build/dev python3 bench/bench_energy.py [--repeat N]
"""
import argparse
import gzip
import os
import statistics
import tempfile
import time
from pathlib import Path

import corvane_connector as cc

ROOT = Path(__file__).resolve().parents[1]
SOURCE = ROOT / "tests" / "data" / "ff" / "1aki_h.pdb.gz"


def make_protein(path, copies, spacing=40.0, source=SOURCE):
    atoms = [l for l in gzip.open(source, "rt").read().splitlines()
             if l.startswith(("ATOM", "HETATM"))]
    out, serial = [], 1
    for k in range(copies):
        chain = "ABCDEFGHIJ"[k]
        dx, dy, dz = (k % 2) * spacing, (k // 2 % 2) * spacing, (k // 4) * spacing
        for line in atoms:
            x = float(line[30:38]) + dx
            y = float(line[38:46]) + dy
            z = float(line[46:54]) + dz
            out.append(f"{line[:6]}{serial % 100000:5d}{line[11:21]}{chain}{line[22:30]}"
                       f"{x:8.3f}{y:8.3f}{z:8.3f}{line[54:]}")
            serial += 1
        out.append("TER")
    path.write_text("\n".join(out + ["END", ""]))
    return serial - 1


def timed(fn, repeat):
    times = []
    for _ in range(repeat):
        t0 = time.perf_counter()
        fn()
        times.append(time.perf_counter() - t0)
    return statistics.median(times)


def load_average():
    return "load average " + " ".join(f"{v:.1f}" for v in os.getloadavg())


# (case, OpenMM seconds, ours seconds) of every row compared with OpenMM, in run order.
SUMMARY = []


def print_summary():
    if not SUMMARY:
        return
    width = max(len(case) for case, _, _ in SUMMARY)
    print(f"\nsummary, OpenMM CPU with Threads=1 vs ours on one thread, medians "
          f"({load_average()})")
    print(f"  {'case':{width}s}  {'OpenMM':>10s}  {'ours':>10s}  ratio (OpenMM / ours)")
    for case, peer, ours in SUMMARY:
        print(f"  {case:{width}s}  {peer * 1e3:8.1f}ms  {ours * 1e3:8.1f}ms  {peer / ours:.2f}")


def openmm_times(path, repeat, obc=False):
    try:
        import openmm as mm
        import openmm.app as app
        import openmm.unit as unit
    except ImportError:
        return None
    t0 = time.perf_counter()
    pdb = app.PDBFile(str(path))
    forcefield = app.ForceField(*(("amber96.xml", "amber96_obc.xml") if obc else ("amber96.xml",)))
    system = forcefield.createSystem(pdb.topology, nonbondedMethod=app.CutoffNonPeriodic,
                                     nonbondedCutoff=1.5 * unit.nanometer, constraints=None,
                                     rigidWater=False)
    for f in system.getForces():
        if isinstance(f, mm.NonbondedForce):
            f.setUseSwitchingFunction(True)
            f.setSwitchingDistance(1.3 * unit.nanometer)
        if isinstance(f, mm.GBSAOBCForce):
            f.setNonbondedMethod(mm.GBSAOBCForce.NoCutoff)
            f.setSurfaceAreaEnergy(0.0)
    platform = mm.Platform.getPlatformByName("CPU")
    ctx = mm.Context(system, mm.VerletIntegrator(0.001), platform, {"Threads": "1"})
    ctx.setPositions(pdb.positions)
    ctx.getState(getEnergy=True, getForces=True)
    setup = time.perf_counter() - t0
    energy = timed(lambda: ctx.getState(getEnergy=True), repeat)
    if obc:
        return setup, energy, None
    forces = timed(lambda: ctx.getState(getEnergy=True, getForces=True), repeat)
    return setup, energy, forces


def bench_energies(tmp, repeat):
    ff = cc.py_forcefield
    for copies in (1, 10):
        path = Path(tmp) / f"protein{copies}.pdb"
        n = make_protein(path, copies)
        pdb = cc.py_io.load(str(path))
        t0 = time.perf_counter()
        ff.compute_energy(pdb, nbl_threshold=0)
        first = time.perf_counter() - t0
        energy = timed(lambda: ff.compute_energy(pdb, nbl_threshold=10**9), repeat) \
            if n <= 5000 else None
        listed = timed(lambda: ff.compute_energy(pdb, nbl_threshold=0), repeat)
        default = timed(lambda: ff.compute_energy(pdb), repeat)
        forces = timed(lambda: ff.run_md(pdb, n_steps=0), repeat)
        obc = timed(lambda: ff.compute_energy(pdb, "amber96_obc"), repeat)
        print(f"\n{n} atoms ({load_average()})")
        if energy is not None:
            print(f"  corvane energy (all pairs):   {energy * 1e3:9.1f} ms")
        print(f"  corvane energy (list path):   {listed * 1e3:9.1f} ms  (first call "
              f"{first * 1e3:.1f} ms)")
        print(f"  corvane energy (default):     {default * 1e3:9.1f} ms")
        print(f"  corvane energy+forces:        {forces * 1e3:9.1f} ms")
        print(f"  corvane AMBER96+OBC energy:   {obc * 1e3:9.1f} ms")
        peer = openmm_times(path, repeat)
        if peer is None:
            print("  OpenMM not installed: no peer timing")
            continue
        setup, p_energy, p_forces = peer
        _, p_obc, _ = openmm_times(path, repeat, obc=True)
        print(f"  OpenMM energy:                {p_energy * 1e3:9.1f} ms")
        print(f"  OpenMM energy+forces:         {p_forces * 1e3:9.1f} ms")
        print(f"  OpenMM AMBER96+OBC energy:    {p_obc * 1e3:9.1f} ms")
        print(f"  OpenMM setup + first:         {setup * 1e3:9.1f} ms")
        if energy is not None:
            print(f"  ratio energy, all pairs (OpenMM / ours): {p_energy / energy:.2f}")
        print(f"  ratio energy, list path (OpenMM / ours): {p_energy / listed:.2f}")
        print(f"  ratio energy, default (OpenMM / ours):   {p_energy / default:.2f}")
        print(f"  ratio energy+forces (OpenMM / ours):     {p_forces / forces:.2f}")
        print(f"  ratio AMBER96+OBC energy (OpenMM / ours): {p_obc / obc:.2f}")
        print(f"  ratio setup+first (OpenMM / ours):       {setup / first:.2f}")
        SUMMARY.append((f"AMBER96 energy, {n:,} atoms", p_energy, default))
        SUMMARY.append((f"AMBER96 + OBC, no cutoff, {n:,} atoms", p_obc, obc))


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--repeat", type=int, default=5)
    ap.add_argument("--no-batch", action="store_true")
    args = ap.parse_args()
    ff = cc.py_forcefield
    print(f"start: {load_average()}")
    with tempfile.TemporaryDirectory() as tmp:
        bench_energies(tmp, args.repeat)

        if not args.no_batch:
            pdb = cc.py_io.load(str(SOURCE))
            items = [pdb] * 64
            base = None
            print(f"\nbatch_compute_energy, 64 x 1,960 atoms ({load_average()})")
            for threads in (1, 2, 4, 8):
                t = timed(lambda: ff.batch_compute_energy(items, n_threads=threads), 3)
                base = base or t
                print(f"  {threads} threads: {t * 1e3:8.1f} ms  speed-up {base / t:.2f} "
                      f"({base / t / threads:.2f} of linear)")
    print_summary()
    print(f"\nend: {load_average()}")


if __name__ == "__main__":
    main()
