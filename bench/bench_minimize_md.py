"""Minimisation and dynamics: corvane_connector vs OpenMM's CPU platform (one thread each).

- L-BFGS minimisation of ~1,500 atoms (five Trp-cage copies, tests/data/ff/1l2y_model1.pdb.gz,
  on a 40 A grid), AMBER96, 15 A cutoff switched from 13 A on both sides. Ours
  stops when the largest per-atom force is below 0.1 kcal/mol/A; OpenMM's
  LocalEnergyMinimizer gets the same number as its tolerance (0.1 kcal/mol/A = 4.184
  kJ/mol/nm, which OpenMM compares with the RMS force, a looser test). Time and final energy.
- 1,000 MD steps (dt 1 fs, no thermostat, no constraints) on ~600 atoms (two Trp-cage
  copies) and ~5,900 atoms (three copies of protonated lysozyme, tests/data/ff/1aki_h.pdb.gz): time per step; ours keeps a neighbour
  list from 2,000 atoms on.
- batch_minimize_hydrogens over 64 structures on 1, 2, 4 and 8 threads.

    PYTHONPATH=build/dev python3 bench/bench_minimize_md.py
"""
import tempfile
import time
from pathlib import Path

import corvane_connector as cc
from bench_energy import make_protein, timed

KJ = 4.184


TRP_CAGE = Path(__file__).resolve().parents[1] / "tests" / "data" / "ff" / "1l2y_model1.pdb.gz"


def openmm_context(path):
    try:
        import openmm as mm
        import openmm.app as app
        import openmm.unit as unit
    except ImportError:
        return None
    pdb = app.PDBFile(str(path))
    system = app.ForceField("amber96.xml").createSystem(
        pdb.topology, nonbondedMethod=app.CutoffNonPeriodic, nonbondedCutoff=1.5 * unit.nanometer,
        constraints=None, rigidWater=False)
    for f in system.getForces():
        if isinstance(f, mm.NonbondedForce):
            f.setUseSwitchingFunction(True)
            f.setSwitchingDistance(1.3 * unit.nanometer)
    ctx = mm.Context(system, mm.VerletIntegrator(0.001), mm.Platform.getPlatformByName("CPU"),
                     {"Threads": "1"})
    ctx.setPositions(pdb.positions)
    return mm, unit, ctx


def bench_minimize(tmp):
    path = Path(tmp) / "min.pdb"
    n = make_protein(path, 5, source=TRP_CAGE)
    pdb = cc.py_io.load(str(path))
    t0 = time.perf_counter()
    r = cc.py_forcefield.minimize_structure(pdb, max_steps=100000, gradient_tolerance=0.1)
    ours = time.perf_counter() - t0
    print(f"\nL-BFGS minimisation, {n} atoms")
    print(f"  corvane: {ours:7.2f} s  {r['steps']} steps, {r['status']}, "
          f"E {r['initial_energy']:.1f} -> {r['final_energy']:.1f} kcal/mol")
    peer = openmm_context(path)
    if peer is None:
        print("  OpenMM not installed: no peer timing")
        return
    mm, unit, ctx = peer
    e0 = ctx.getState(getEnergy=True).getPotentialEnergy().value_in_unit(unit.kilojoule_per_mole)
    t0 = time.perf_counter()
    mm.LocalEnergyMinimizer.minimize(ctx, 0.1 * KJ * 10, 0)
    theirs = time.perf_counter() - t0
    e1 = ctx.getState(getEnergy=True).getPotentialEnergy().value_in_unit(unit.kilojoule_per_mole)
    print(f"  OpenMM:  {theirs:7.2f} s  E {e0 / KJ:.1f} -> {e1 / KJ:.1f} kcal/mol")
    print(f"  ratio (OpenMM / ours): {theirs / ours:.2f}")


def bench_md(tmp):
    for label, make in (("600", lambda p: make_protein(p, 2, source=TRP_CAGE)),
                        ("5,900", lambda p: make_protein(p, 3))):
        path = Path(tmp) / f"md{label}.pdb"
        n = make(path)
        pdb = cc.py_io.load(str(path))
        steps = 1000
        ours = timed(lambda: cc.py_forcefield.run_md(pdb, n_steps=steps, thermostat_tau=0.0,
                                                     snapshot_freq=100), 1) / steps
        print(f"\nMD {steps} steps, {n} atoms")
        print(f"  corvane: {ours * 1e3:8.3f} ms/step")
        peer = openmm_context(path)
        if peer is None:
            print("  OpenMM not installed: no peer timing")
            continue
        mm, unit, ctx = peer
        ctx.setVelocitiesToTemperature(300 * unit.kelvin)
        integrator = ctx.getIntegrator()
        theirs = timed(lambda: integrator.step(steps), 1) / steps
        print(f"  OpenMM:  {theirs * 1e3:8.3f} ms/step")
        print(f"  ratio (OpenMM / ours): {theirs / ours:.2f}")


def bench_batch():
    pdb = cc.py_io.load(str(TRP_CAGE))
    items = [pdb] * 64
    print("\nbatch_minimize_hydrogens, 64 x 304 atoms, 100 steps each")
    base = None
    for threads in (1, 2, 4, 8):
        t = timed(lambda: cc.py_forcefield.batch_minimize_hydrogens(items, max_steps=100,
                                                                    n_threads=threads), 3)
        base = base or t
        print(f"  {threads} threads: {t * 1e3:8.1f} ms  speed-up {base / t:.2f} "
              f"({base / t / threads:.2f} of linear)")


def main():
    with tempfile.TemporaryDirectory() as tmp:
        bench_minimize(tmp)
        bench_md(tmp)
    bench_batch()


if __name__ == "__main__":
    main()
