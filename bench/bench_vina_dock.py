"""dock against the `vina` package's dock on the same inputs and box, at default exhaustiveness
on 8 threads.

    PYTHONPATH=build/dev python3 bench/bench_vina_dock.py [--reps 3] [--ligand FMN] [--keep FMN] [--rigid]

Inputs are made in the run with obabel from PDB entry 5h73: the protein with polar hydrogens
(2,773 heavy atoms, about 3,400 atom records), plus the hetero groups named by --keep (orotate,
ORO, binds on the flavin: dock it with --keep FMN), and a ligand from the same entry in its
crystal pose (FMN: 31 heavy atoms; 7L7: 20; ORO: 11), flexible or, with --rigid, without
torsions. The box is the ligand's bounding box grown by 6 A on every side, given to both
programs. The reference's time includes computing its affinity maps (it cannot dock without
them); ours includes reading both texts and, with use_grid=True, building the grid cache.

Each repetition uses its own seed for both programs. Printed per variant: best wall time, speed
ratio (vina time / ours), best top score (total, kcal/mol), the top pose's RMSD to the crystal
pose per seed (heavy atoms, matched by atom name, no superposition) and how many seeds put a
pose within 2 A first.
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


def make_inputs(tmp, resname, keep, rigid):
    pdb = (DATA / "5h73.pdb").read_text().splitlines()
    (tmp / "rec.pdb").write_text("\n".join(l for l in pdb if l.startswith("ATOM") or
                                          (l.startswith("HETATM") and l[17:20] in keep)) + "\nEND\n")
    (tmp / "lig.pdb").write_text("\n".join(l for l in pdb if l.startswith("HETATM") and l[17:20] == resname)
                                 + "\nEND\n")
    subprocess.run(["obabel", str(tmp / "rec.pdb"), "-h", "-xr", "-O", str(tmp / "rec.pdbqt")],
                   check=True, capture_output=True)
    subprocess.run(["obabel", str(tmp / "lig.pdb"), "-h", *(["-xr"] if rigid else []), "-O", str(tmp / "lig.pdbqt")],
                   check=True, capture_output=True)
    lig = (tmp / "lig.pdbqt").read_text()
    if rigid:  # a single root fragment
        lig = "ROOT\n" + "".join(l + "\n" for l in lig.splitlines() if l.startswith("ATOM")) + "ENDROOT\nTORSDOF 0\n"
    return tmp / "rec.pdbqt", lig


def heavy_by_name(pdbqt):
    """Heavy-atom coordinates of the first model, keyed by atom name."""
    out = {}
    for l in pdbqt.splitlines():
        if l.startswith("ENDMDL"):
            break
        if l.startswith(("ATOM", "HETATM")) and l[77:].strip() not in ("H", "HD"):
            out[l[12:16].strip()] = [float(l[30:38]), float(l[38:46]), float(l[46:54])]
    return out


def rmsd_to(crystal, pose):
    names = list(crystal)
    a = np.array([crystal[n] for n in names])
    b = np.array([pose[n] for n in names])
    return float(np.sqrt(((a - b) ** 2).sum(1).mean()))


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--reps", type=int, default=3)
    ap.add_argument("--ligand", default="FMN")
    ap.add_argument("--keep", default="", help="comma-separated hetero groups kept in the receptor")
    ap.add_argument("--rigid", action="store_true")
    ap.add_argument("--threads", type=int, default=8)
    args = ap.parse_args()
    from vina import Vina

    with tempfile.TemporaryDirectory() as d:
        keep = [k for k in args.keep.split(",") if k]
        rec_path, lig = make_inputs(Path(d), args.ligand, keep, args.rigid)
        rec = rec_path.read_text()
        crystal = heavy_by_name(lig)
        names = [l[12:16].strip() for l in lig.splitlines()
                 if l.startswith(("ATOM", "HETATM")) and l[77:].strip() not in ("H", "HD")]
        xyz = np.array(list(crystal.values()))
        center = (xyz.min(0) + xyz.max(0)) / 2
        size = xyz.max(0) - xyz.min(0) + 12.0
        print(f"machine load {os.getloadavg()[0]:.1f} on {os.cpu_count()} cores; "
              f"receptor {sum(1 for l in rec.splitlines() if l.startswith('ATOM'))} atom records"
              f"{' with ' + ','.join(keep) if keep else ''}, ligand {args.ligand} {len(xyz)} heavy atoms"
              f"{' rigid' if args.rigid else ''}, box {np.round(size, 1).tolist()}")

        def ref_run(seed):
            r = Vina(sf_name="vina", verbosity=0, cpu=args.threads, seed=seed)
            r.set_receptor(str(rec_path))
            r.set_ligand_from_string(lig)
            r.compute_vina_maps(center=list(center), box_size=list(size))
            r.dock(exhaustiveness=8, n_poses=9)
            return r.energies(n_poses=1)[0][0], rmsd_to(crystal, heavy_by_name(r.poses(n_poses=1)))

        def ours_run(seed, use_grid):
            poses = v.dock(rec, lig, center=tuple(center), size=tuple(size), use_grid=use_grid, seed=seed,
                           n_threads=args.threads)
            return poses[0].total, rmsd_to(crystal, dict(zip(names, poses[0].coords.tolist())))

        def report(label, run, t_ref=None):
            times, tops, rmsds = [], [], []
            for rep in range(args.reps):
                t = time.perf_counter()
                top, rmsd = run(rep + 1)
                times.append(time.perf_counter() - t)
                tops.append(top)
                rmsds.append(rmsd)
            t_best = min(times)
            ratio = f"   speed ratio {t_ref / t_best:6.2f}x" if t_ref else " " * 23
            print(f"{label:20s} {t_best:7.2f} s   top {min(tops):8.3f}{ratio}   top-pose RMSD to crystal "
                  f"{' '.join(f'{r:.2f}' for r in rmsds)} A ({sum(r < 2.0 for r in rmsds)}/{len(rmsds)} within 2 A)")
            return t_best

        t_ref = report("vina dock", ref_run)
        report("ours use_grid=True", lambda seed: ours_run(seed, True), t_ref)
        report("ours use_grid=False", lambda seed: ours_run(seed, False), t_ref)


if __name__ == "__main__":
    main()
