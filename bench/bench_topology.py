"""Topology building: corvane_connector dump_topology vs OpenMM ForceField.createSystem.

Both sides get the same ~10,000-atom protein (five translated copies of protonated
lysozyme, tests/data/ff/1aki_h.pdb.gz, as chains A-E). Ours is timed per call, which
includes parsing the embedded AMBER96 text, building the topology and converting it to
Python lists; OpenMM is timed for createSystem alone (its force field XML is loaded once,
outside the timing). Ratio = OpenMM time / our time (higher is better for us).

    PYTHONPATH=build/dev python3 bench/bench_topology.py [--repeat N]
"""
import argparse
import tempfile
from pathlib import Path

import corvane_connector as cc
from bench_energy import make_protein, timed


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--repeat", type=int, default=5)
    args = ap.parse_args()
    with tempfile.TemporaryDirectory() as tmp:
        pdb_path = Path(tmp) / "protein.pdb"
        n = make_protein(pdb_path, 5, spacing=70.0)
        tiny_path = Path(tmp) / "tiny.pdb"
        tiny_path.write_text("ATOM      1  N   ALA A   1       0.000   0.000   0.000  1.00  0.00           N\nEND\n")

        pdb = cc.py_io.load(str(pdb_path))
        tiny = cc.py_io.load(str(tiny_path))
        ours = timed(lambda: cc.py_forcefield.dump_topology(pdb), args.repeat)
        parse = timed(lambda: cc.py_forcefield.dump_topology(tiny), args.repeat * 10)
        n_topo = len(cc.py_forcefield.dump_topology(pdb)["atom_types"])
        print(f"protein: {n} atoms ({n_topo} in the topology)")
        print(f"corvane dump_topology:        {ours * 1e3:9.2f} ms  (parameter text alone {parse * 1e3:.2f} ms)")

        try:
            import openmm.app as app
        except ImportError:
            print("OpenMM not installed: no peer timing")
            return
        ff = app.ForceField("amber96.xml")
        omm_pdb = app.PDBFile(str(pdb_path))
        peer = timed(lambda: ff.createSystem(omm_pdb.topology, nonbondedMethod=app.NoCutoff,
                                             constraints=None, rigidWater=False), args.repeat)
        print(f"OpenMM ForceField.createSystem: {peer * 1e3:9.2f} ms")
        print(f"ratio (OpenMM / corvane): {peer / ours:.1f}")


if __name__ == "__main__":
    main()
