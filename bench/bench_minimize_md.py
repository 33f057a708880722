"""Minimisation, dynamics and preparation: corvane_connector vs OpenMM's CPU platform (one
thread each), AMBER96 with a 15 A cutoff switched from 13 A on both sides.

Proteins: protonated lysozyme (tests/data/ff/1aki_h.pdb.gz, 1,960 atoms) and ten copies of it
on a 40 A grid (19,600 atoms).

- L-BFGS to a force tolerance on 1,960 atoms: ours stops when the largest per-atom force is
  below 0.1 kcal/mol/A; OpenMM's LocalEnergyMinimizer gets the same number as its tolerance
  (0.1 kcal/mol/A = 4.184 kJ/mol/nm, which OpenMM compares with the RMS force, a looser
  test), and again with a reporter that stops it by our test, the largest per-atom force
  (the reporter's own time is left out). Time and final energy.
- L-BFGS time per iteration at 1,960 and 19,600 atoms: both run a fixed number of iterations
  from the same start (ours max_steps, OpenMM maxIterations); our time includes the
  parameter text, the topology and the list build of the call.
- MD step (energy, forces and velocity-Verlet integration; dt 1 fs, no thermostat, no
  constraints) at 1,960 and 19,600 atoms: ours (run_md(n) - run_md(0)) / n, so the set-up of
  the call is left out; OpenMM integrator.step(n) / n.
- batch_prepare(ff="amber96") on one ~360-residue protein against pdbfixer + OpenMM restrained
  minimisation (the cases of bench_prepare.py).
- batch_minimize_hydrogens over 64 structures on 1, 2, 4 and 8 threads.
- The energy rows of bench_energy.py (AMBER96 and AMBER96 + OBC energies), then a final table
  with the ratio of every row compared with OpenMM.

Every time is the median of --repeat runs (default 5); the load average is printed with each
section, since the ratios mean little on a busy machine.

    PYTHONPATH=build/dev python3 bench/bench_minimize_md.py [--repeat N]
"""
import argparse
import math
import statistics
import tempfile
import time
from pathlib import Path

import corvane_connector as cc
from bench_energy import SUMMARY, bench_energies, load_average, make_protein, print_summary, timed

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
    return mm, unit, ctx, pdb.positions


def median_of(fn, repeat):
    values = [fn() for _ in range(repeat)]
    return statistics.median(values), values


def bench_minimize_to_tolerance(tmp, repeat):
    path = Path(tmp) / "min.pdb"
    n = make_protein(path, 1)
    pdb = cc.py_io.load(str(path))
    r = {}

    def ours():
        t0 = time.perf_counter()
        r.update(cc.py_forcefield.minimize_structure(pdb, max_steps=100000,
                                                     gradient_tolerance=0.1))
        return time.perf_counter() - t0

    t_ours, _ = median_of(ours, repeat)
    print(f"\nL-BFGS to force tolerance 0.1, {n} atoms ({load_average()})")
    print(f"  corvane: {t_ours:7.2f} s  {r['steps']} steps, {r['status']}, "
          f"E {r['initial_energy']:.1f} -> {r['final_energy']:.1f} kcal/mol")
    peer = openmm_context(path)
    if peer is None:
        print("  OpenMM not installed: no peer timing")
        return
    mm, unit, ctx, start = peer
    energies = []

    def theirs():
        ctx.setPositions(start)
        t0 = time.perf_counter()
        mm.LocalEnergyMinimizer.minimize(ctx, 0.1 * KJ * 10, 0)
        t = time.perf_counter() - t0
        energies.append(ctx.getState(getEnergy=True).getPotentialEnergy()
                        .value_in_unit(unit.kilojoule_per_mole) / KJ)
        return t

    t_peer, _ = median_of(theirs, repeat)
    print(f"  OpenMM (RMS force test):      {t_peer:7.2f} s  final E {energies[-1]:.1f} kcal/mol")
    print(f"  ratio (OpenMM / ours): {t_peer / t_ours:.2f}")

    class StopAtMaxForce(mm.MinimizationReporter):
        """Stops the minimiser once the largest per-atom gradient norm is below `tol`."""

        def __init__(self, tol):
            super().__init__()
            self.tol, self.spent, self.max_force, self.iterations = tol, 0.0, math.inf, 0

        def report(self, iteration, x, grad, args):
            t0 = time.perf_counter()
            g = list(grad)
            self.max_force = math.sqrt(max(g[i] * g[i] + g[i + 1] * g[i + 1] + g[i + 2] * g[i + 2]
                                           for i in range(0, len(g), 3)))
            self.iterations += 1
            self.spent += time.perf_counter() - t0
            return self.max_force < self.tol

    reporters = []

    def same_test():
        ctx.setPositions(start)
        reporter = StopAtMaxForce(0.1 * KJ * 10)
        t0 = time.perf_counter()
        mm.LocalEnergyMinimizer.minimize(ctx, 1e-6, 0, reporter)
        t = time.perf_counter() - t0 - reporter.spent
        reporters.append(reporter)
        energies.append(ctx.getState(getEnergy=True).getPotentialEnergy()
                        .value_in_unit(unit.kilojoule_per_mole) / KJ)
        return t

    t_same, _ = median_of(same_test, repeat)
    last = reporters[-1]
    print(f"  OpenMM (largest force test):  {t_same:7.2f} s  {last.iterations} iterations, "
          f"largest force {last.max_force / (KJ * 10):.3f} kcal/mol/A, final E "
          f"{energies[-1]:.1f} kcal/mol (reporter {last.spent * 1e3:.0f} ms left out)")
    print(f"  ratio (OpenMM / ours): {t_same / t_ours:.2f}")
    SUMMARY.append((f"L-BFGS to largest force 0.1 kcal/mol/A, {n:,} atoms", t_same, t_ours))


def bench_minimize_per_iteration(tmp, repeat):
    for copies, iters in ((1, 50), (10, 10)):
        path = Path(tmp) / f"iter{copies}.pdb"
        n = make_protein(path, copies)
        pdb = cc.py_io.load(str(path))
        steps = []

        def ours():
            t0 = time.perf_counter()
            r = cc.py_forcefield.minimize_structure(pdb, max_steps=iters, gradient_tolerance=0.0)
            t = time.perf_counter() - t0
            steps.append(r["steps"])
            return t / r["steps"]

        t_ours, _ = median_of(ours, repeat)
        print(f"\nL-BFGS per iteration, {n} atoms, {iters} iterations ({load_average()})")
        print(f"  corvane: {t_ours * 1e3:8.2f} ms/iteration ({steps[-1]} iterations)")
        peer = openmm_context(path)
        if peer is None:
            print("  OpenMM not installed: no peer timing")
            continue
        mm, unit, ctx, start = peer

        def theirs():
            ctx.setPositions(start)
            t0 = time.perf_counter()
            mm.LocalEnergyMinimizer.minimize(ctx, 1e-6, iters)
            return (time.perf_counter() - t0) / iters

        t_peer, _ = median_of(theirs, repeat)
        print(f"  OpenMM:  {t_peer * 1e3:8.2f} ms/iteration")
        print(f"  ratio (OpenMM / ours): {t_peer / t_ours:.2f}")
        SUMMARY.append((f"L-BFGS iteration, {n:,} atoms", t_peer, t_ours))


def bench_md(tmp, repeat):
    for copies, steps in ((1, 200), (10, 20)):
        path = Path(tmp) / f"md{copies}.pdb"
        n = make_protein(path, copies)
        pdb = cc.py_io.load(str(path))

        def run(k):
            return lambda: cc.py_forcefield.run_md(pdb, n_steps=k, thermostat_tau=0.0,
                                                   snapshot_freq=max(k, 1))

        ours = (timed(run(steps), repeat) - timed(run(0), repeat)) / steps
        print(f"\nMD, {n} atoms, {steps} steps ({load_average()})")
        print(f"  corvane: {ours * 1e3:8.3f} ms/step")
        peer = openmm_context(path)
        if peer is None:
            print("  OpenMM not installed: no peer timing")
            continue
        mm, unit, ctx, _ = peer
        ctx.setVelocitiesToTemperature(300 * unit.kelvin)
        integrator = ctx.getIntegrator()
        integrator.step(1)
        theirs = timed(lambda: integrator.step(steps), repeat) / steps
        print(f"  OpenMM:  {theirs * 1e3:8.3f} ms/step")
        print(f"  ratio (OpenMM / ours): {theirs / ours:.2f}")
        SUMMARY.append((f"MD step, {n:,} atoms", theirs, ours))


def bench_prepare_amber96(tmp, repeat):
    import bench_prepare as bp
    path = Path(tmp) / "prot.pdb"
    n_res = bp.protein_only(bp.DATA / "5h73.pdb.gz", "A", path)
    t_ours, _ = median_of(lambda: bp.ours(path, ff="amber96")[0], repeat)
    _, r, n = bp.ours(path, ff="amber96")
    print(f"\nbatch_prepare(ff=\"amber96\"), {n_res} residues (5h73 chain A), one thread "
          f"({load_average()})")
    print(f"  corvane: {t_ours:7.2f} s  {n} atoms, {r['minimizer_steps']} steps, "
          f"{r['minimizer_status']}")
    runs = []
    for _ in range(repeat):
        p = bp.peer(path)
        if p is None:
            print("  pdbfixer/openmm not installed")
            return
        runs.append(p[0])
    t_peer = statistics.median(runs)
    print(f"  pdbfixer + OpenMM: {t_peer:7.2f} s")
    print(f"  ratio (peer / ours): {t_peer / t_ours:.2f}")
    SUMMARY.append((f'batch_prepare(ff="amber96"), {n_res} residues', t_peer, t_ours))


def bench_batch():
    pdb = cc.py_io.load(str(TRP_CAGE))
    items = [pdb] * 64
    print(f"\nbatch_minimize_hydrogens, 64 x 304 atoms, 100 steps each ({load_average()})")
    base = None
    for threads in (1, 2, 4, 8):
        t = timed(lambda: cc.py_forcefield.batch_minimize_hydrogens(items, max_steps=100,
                                                                    n_threads=threads), 3)
        base = base or t
        print(f"  {threads} threads: {t * 1e3:8.1f} ms  speed-up {base / t:.2f} "
              f"({base / t / threads:.2f} of linear)")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--repeat", type=int, default=5)
    ap.add_argument("--only",
                    choices=["energy", "tolerance", "iteration", "md", "prepare", "batch"])
    args = ap.parse_args()
    print(f"start: {load_average()}")
    with tempfile.TemporaryDirectory() as tmp:
        sections = {
            "energy": lambda: bench_energies(tmp, args.repeat),
            "tolerance": lambda: bench_minimize_to_tolerance(tmp, args.repeat),
            "iteration": lambda: bench_minimize_per_iteration(tmp, args.repeat),
            "md": lambda: bench_md(tmp, args.repeat),
            "prepare": lambda: bench_prepare_amber96(tmp, args.repeat),
            "batch": bench_batch,
        }
        for name, run in sections.items():
            if args.only in (None, name):
                run()
    print_summary()
    print(f"\nend: {load_average()}")


if __name__ == "__main__":
    main()
