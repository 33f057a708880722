"""Hydrogen-placement benchmark against peers measured in the same run.

Run by hand: PYTHONPATH=build/dev python3 bench/bench_add_hydrogens.py
place_all_hydrogens on a 10,000-heavy-atom protein (ten tiled copies of lysozyme, one chain
each) against hydride's add_hydrogen and pdbfixer's addMissingHydrogens on the same file
(peer timings exclude reading and, for hydride, bond perception); then
batch_place_peptide_hydrogens over 32 copies of the tiled protein by thread count.
"""
import os
import sys
import tempfile
import time
from pathlib import Path

import numpy as np

import corvane_connector as cc

DATA = Path(os.environ.get("CORVANE_DATA", "/work/shared/data/structures"))


def tiled_heavy(n_copies, path):
    src = [l for l in (DATA / "1aki.pdb").read_text().splitlines()
           if l.startswith("ATOM") and l[76:78].strip() != "H"]
    xyz = np.array([[float(l[30:38]), float(l[38:46]), float(l[46:54])] for l in src])
    span = xyz.max(0) - xyz.min(0) + 4.0
    out, serial = [], 1
    for k in range(n_copies):
        shift = np.array([(k % 4) * span[0], (k // 4 % 4) * span[1], 0.0])
        chain = "ABCDEFGHIJKLMNOP"[k]
        for l, p in zip(src, xyz + shift):
            out.append(f"{l[:6]}{serial:>5}{l[11:21]}{chain}{l[22:30]}"
                       f"{p[0]:8.3f}{p[1]:8.3f}{p[2]:8.3f}{l[54:]}")
            serial += 1
        out.append("TER")
    path.write_text("\n".join(out) + "\nEND\n")
    return str(path)


def best(setup, run, repeat=3):
    times = []
    for _ in range(repeat):
        arg = setup()
        t = time.perf_counter()
        run(arg)
        times.append(time.perf_counter() - t)
    return min(times)


def main():
    tmp = Path(tempfile.mkdtemp())
    path = tiled_heavy(10, tmp / "tiled.pdb")
    n_atoms = len(cc.py_io.load(path).atoms)
    ours = best(lambda: cc.py_io.load(path), cc.py_add_hydrogens.place_all_hydrogens, repeat=5)
    print(f"place_all_hydrogens, {n_atoms} heavy atoms: {ours * 1e3:.2f} ms")

    peers = {}
    try:
        import biotite.structure as struc
        import biotite.structure.io.pdb as bpdb
        import hydride

        def hydride_input():
            atoms = bpdb.PDBFile.read(path).get_structure(model=1, extra_fields=["charge"])
            atoms.bonds = struc.connect_via_residue_names(atoms)
            return atoms

        peers["hydride"] = best(hydride_input, hydride.add_hydrogen, repeat=2)
    except ImportError:
        print("hydride not installed")
    try:
        from pdbfixer import PDBFixer

        peers["pdbfixer"] = best(lambda: PDBFixer(filename=path),
                                 lambda f: f.addMissingHydrogens(7.0), repeat=2)
    except ImportError:
        print("pdbfixer not installed")
    for name, t in peers.items():
        print(f"  {name}: {t * 1e3:.1f} ms -> ours {t / ours:.1f}x faster")
    if peers:
        print(f"  against the faster peer: {min(peers.values()) / ours:.1f}x (target >= 10x)")

    one = path
    n_items = 32
    base = None
    print(f"batch_place_peptide_hydrogens, {n_items} structures of "
          f"{len(cc.py_io.load(one).atoms)} atoms:")
    for threads in (1, 2, 4, 8):
        t = best(lambda: cc.py_io.batch_load([one] * n_items),
                 lambda items: cc.py_add_hydrogens.batch_place_peptide_hydrogens(items, threads))
        base = base or t
        speedup = base / t
        print(f"  {threads} threads: {t * 1e3:.1f} ms, speed-up {speedup:.2f} "
              f"({speedup / threads:.2f} of linear)")


if __name__ == "__main__":
    sys.exit(main())
