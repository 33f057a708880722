"""score_only and local_only against the `vina` package, and the scaling of their batch forms.

    PYTHONPATH=build/dev python3 bench/bench_vina_local.py [--reps 5]

Inputs are made in the run with obabel from PDB entry 5h73: the protein with all hydrogens kept
(about 5,500 atom records, 2,773 heavy atoms) and its FMN cofactor (31 heavy atoms, 40 records
with polar hydrogens) as a flexible ligand in its crystal pose.

1. End-to-end time from PDBQT text to the result. The reference needs affinity maps for both
   scoring and local optimisation; its time includes reading both inputs and computing maps
   over the ligand's box grown by 6 A (its own cheapest path); its score-only time after the
   maps is printed too.
2. batch_score_only over 512 and batch_local_only over 128 copies of the ligand at 1, 2, 4 and
   8 threads: speed-up over 1 thread divided by the thread count (1.0 = linear). The machine's
   load average is printed: other processes on the cores make these figures pessimistic.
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


def make_inputs(tmp):
    pdb = (DATA / "5h73.pdb").read_text().splitlines()
    (tmp / "rec.pdb").write_text("\n".join(l for l in pdb if l.startswith("ATOM")) + "\nEND\n")
    (tmp / "lig.pdb").write_text("\n".join(l for l in pdb if l.startswith("HETATM") and l[17:20] == "FMN")
                                 + "\nEND\n")
    subprocess.run(["obabel", str(tmp / "rec.pdb"), "-h", "-xr", "-xh", "-O", str(tmp / "rec.pdbqt")],
                   check=True, capture_output=True)
    subprocess.run(["obabel", str(tmp / "lig.pdb"), "-h", "-O", str(tmp / "lig.pdbqt")],
                   check=True, capture_output=True)
    return (tmp / "rec.pdbqt"), (tmp / "lig.pdbqt").read_text()


def best_of(reps, f):
    times = []
    for _ in range(reps):
        t = time.perf_counter()
        f()
        times.append(time.perf_counter() - t)
    return min(times)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--reps", type=int, default=5)
    args = ap.parse_args()
    from vina import Vina

    with tempfile.TemporaryDirectory() as d:
        rec_path, lig = make_inputs(Path(d))
        rec = rec_path.read_text()
        n_rec = sum(1 for l in rec.splitlines() if l.startswith("ATOM"))
        n_lig = sum(1 for l in lig.splitlines() if l.startswith("ATOM"))
        xyz = np.array([[float(l[30:38]), float(l[38:46]), float(l[46:54])]
                        for l in lig.splitlines() if l.startswith("ATOM")])
        center = list((xyz.min(0) + xyz.max(0)) / 2)
        size = list(xyz.max(0) - xyz.min(0) + 12.0)
        print(f"receptor {n_rec} atom records, ligand {n_lig} atom records")

        def ref_setup():
            r = Vina(sf_name="vina", verbosity=0)
            r.set_receptor(str(rec_path))
            r.set_ligand_from_string(lig)
            r.compute_vina_maps(center=center, box_size=size)
            return r

        state = {}
        t_ref_score = best_of(args.reps, lambda: ref_setup().score())
        t_ref_opt = best_of(args.reps, lambda: ref_setup().optimize())
        ready = ref_setup()
        ref_score = ready.score()
        t_ref_score_only = best_of(args.reps, ready.score)
        t_score = best_of(args.reps, lambda: state.update(s=v.score_only(rec, lig)))
        t_local = best_of(args.reps, lambda: state.update(o=v.local_only(rec, lig)))
        ref_opt = ready.optimize()
        print(f"score_only   ours {t_score * 1e3:8.2f} ms   vina {t_ref_score * 1e3:8.2f} ms "
              f"(score after maps {t_ref_score_only * 1e3:.2f} ms)   speed ratio {t_ref_score / t_score:6.2f}x")
        print(f"local_only   ours {t_local * 1e3:8.2f} ms   vina {t_ref_opt * 1e3:8.2f} ms   "
              f"speed ratio {t_ref_opt / t_local:6.2f}x")
        print(f"   total: ours {state['s'].total:.3f} / vina {ref_score[0]:.3f};  local search energy: "
              f"ours {state['o'].bfgs.final_energy:.3f} / vina {ref_opt[1] + ref_opt[5]:.3f}")

        print(f"load average {os.getloadavg()[0]:.1f} on {os.cpu_count()} logical processors")
        for name, fn, ligs in (("batch_score_only", v.batch_score_only, [lig] * 512),
                               ("batch_local_only", v.batch_local_only, [lig] * 128)):
            base = None
            line = []
            for n in (1, 2, 4, 8):
                t = best_of(max(1, args.reps // 2), lambda: fn(rec, ligs, n_threads=n))
                base = base or t
                line.append(f"{n}T {base / t / n:4.2f}")
            print(f"{name:17s} efficiency (speed-up / threads): " + "  ".join(line))


if __name__ == "__main__":
    main()
