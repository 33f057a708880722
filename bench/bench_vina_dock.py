"""dock against the `vina` package's dock on the same inputs and box, at default exhaustiveness
on 8 threads.

    PYTHONPATH=build/dev python3 bench/bench_vina_dock.py [--reps 1] [--ligand FMN]

Inputs are made in the run with obabel from PDB entry 5h73: the protein with polar hydrogens
(2,773 heavy atoms, about 3,400 atom records) and a ligand from the same entry in its crystal
pose (FMN: 31 heavy atoms; 7L7: 20). The box is the ligand's bounding box grown by 6 A on every
side, given to both programs. The reference's time includes computing its affinity maps (it
cannot dock without them); ours includes reading both texts and, with use_grid=True, building
the grid cache.

Printed per variant: wall time, speed ratio (vina time / ours), top score (total, kcal/mol) of
each, and the RMSD of our top pose to the crystal pose.
"""
import argparse
import os
import subprocess
import tempfile
import time
from pathlib import Path

import numpy as np

import corvane_connector as cc

v = cc.py_vina
DATA = Path(os.environ.get("CORVANE_DATA", "/work/shared/data/structures"))


def make_inputs(tmp, resname):
    pdb = (DATA / "5h73.pdb").read_text().splitlines()
    (tmp / "rec.pdb").write_text("\n".join(l for l in pdb if l.startswith("ATOM")) + "\nEND\n")
    (tmp / "lig.pdb").write_text("\n".join(l for l in pdb if l.startswith("HETATM") and l[17:20] == resname)
                                 + "\nEND\n")
    subprocess.run(["obabel", str(tmp / "rec.pdb"), "-h", "-xr", "-O", str(tmp / "rec.pdbqt")],
                   check=True, capture_output=True)
    subprocess.run(["obabel", str(tmp / "lig.pdb"), "-h", "-O", str(tmp / "lig.pdbqt")],
                   check=True, capture_output=True)
    return tmp / "rec.pdbqt", (tmp / "lig.pdbqt").read_text()


def heavy(lig):
    return np.array([[float(l[30:38]), float(l[38:46]), float(l[46:54])] for l in lig.splitlines()
                     if l.startswith("ATOM") and l[77:].strip() not in ("H", "HD")])


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--reps", type=int, default=1)
    ap.add_argument("--ligand", default="FMN")
    ap.add_argument("--threads", type=int, default=8)
    args = ap.parse_args()
    from vina import Vina

    with tempfile.TemporaryDirectory() as d:
        rec_path, lig = make_inputs(Path(d), args.ligand)
        rec = rec_path.read_text()
        xyz = heavy(lig)
        center = (xyz.min(0) + xyz.max(0)) / 2
        size = xyz.max(0) - xyz.min(0) + 12.0
        print(f"receptor {sum(1 for l in rec.splitlines() if l.startswith('ATOM'))} atom records, "
              f"ligand {args.ligand} {len(xyz)} heavy atoms, box {np.round(size, 1).tolist()}")

        def ref_run(seed):
            r = Vina(sf_name="vina", verbosity=0, cpu=args.threads, seed=seed)
            r.set_receptor(str(rec_path))
            r.set_ligand_from_string(lig)
            r.compute_vina_maps(center=list(center), box_size=list(size))
            r.dock(exhaustiveness=8, n_poses=9)
            return r.energies(n_poses=1)[0][0]

        ref_times, ref_tops = [], []
        for rep in range(args.reps):
            t = time.perf_counter()
            ref_tops.append(ref_run(rep + 1))
            ref_times.append(time.perf_counter() - t)
        t_ref = min(ref_times)
        print(f"vina dock            {t_ref:7.2f} s   top {min(ref_tops):8.3f}")

        for use_grid in (True, False):
            times, tops, rmsds = [], [], []
            for rep in range(args.reps):
                t = time.perf_counter()
                poses = v.dock(rec, lig, center=tuple(center), size=tuple(size), use_grid=use_grid, seed=rep,
                               n_threads=args.threads)
                times.append(time.perf_counter() - t)
                tops.append(poses[0].total)
                rmsds.append(float(np.sqrt(((poses[0].coords - xyz) ** 2).sum(1).mean())))
            t_ours = min(times)
            print(f"ours use_grid={use_grid!s:5s}  {t_ours:7.2f} s   top {min(tops):8.3f}   speed ratio "
                  f"{t_ref / t_ours:6.2f}x   top-pose RMSD to crystal {min(rmsds):.2f} A")


if __name__ == "__main__":
    main()
