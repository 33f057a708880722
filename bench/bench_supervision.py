"""Supervision-feature benchmark against NumPy implementations measured in the same run.

Run by hand: PYTHONPATH=build/dev python3 bench/bench_supervision.py
A 1,000-residue chain and a batch of 256 x 300-residue chains, one thread and eight. Two NumPy
peers over the same atom tables: a straightforward one that walks the residues (below) and the
whole-array one of tests/supervision_reference.py. Both are timed on atom arrays extracted
beforehand, so their figures leave out reading the structure, which ours include.
"""
import os
import sys
import tempfile
import time
from pathlib import Path

import numpy as np

import corvane_connector as cc

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "tests"))
import supervision_reference as ref  # noqa: E402

DATA = Path(os.environ.get("CORVANE_DATA", "/work/shared/data/structures"))
sv = cc.py_supervision


def per_residue_features(names, atom_res, atom_names, xyz):
    """The features residue by residue, NumPy for the geometry."""
    L = len(names)
    out = {k: np.zeros((L,) + v.shape[1:], v.dtype)
           for k, v in ref.features(names[:1], atom_res[:0], atom_names[:0], xyz[:0]).items()}
    atoms = [{} for _ in range(L)]
    for r, a, p in zip(atom_res, atom_names, xyz):
        if a in ref.SLOT:
            atoms[r].setdefault(a, p.astype(np.float64))
    for i, name in enumerate(names):
        t = ref.TYPES.index(name) if name in ref.TYPES else 20
        at = atoms[i]
        out["aatype"][i], out["residue_index"][i], out["seq_mask"][i] = t, i, 1
        for a, p in at.items():
            out["all_atom_positions"][i, ref.SLOT[a]] = p
            out["all_atom_mask"][i, ref.SLOT[a]] = 1
        for j, a in enumerate(ref.ATOM14.get(name, "").split()):
            k = ref.SLOT[a]
            out["atom37_atom_exists"][i, k] = out["atom14_atom_exists"][i, j] = 1
            out["residx_atom14_to_atom37"][i, j], out["residx_atom37_to_atom14"][i, k] = k, j
            out["atom14_atom_is_ambiguous"][i, j] = a in ref.AMBIGUOUS.get(name, ())
            if a in at:
                out["atom14_gt_positions"][i, j], out["atom14_gt_exists"][i, j] = at[a], 1
        pb = "CA" if name == "GLY" else "CB"
        if pb in at:
            out["pseudo_beta"][i], out["pseudo_beta_mask"][i] = at[pb], 1
        quads = [q.split() for q in ref.CHI.get(name, [])]
        for c, q in enumerate(quads):
            if all(a in at for a in q):
                out["chi_angles"][i, c] = ref.dihedral(*(at[a] for a in q))
                out["chi_mask"][i, c] = 1
        groups = [(0, "C CA N"), (3, "CA C O")] + [(4 + c, " ".join(q[1:]))
                                                  for c, q in enumerate(quads)]
        out["rigidgroups_gt_frames"][i] = np.eye(4)
        for g, trip in groups:
            out["rigidgroups_group_exists"][i, g] = 1
            trip = trip.split()
            if all(a in at for a in trip):
                out["rigidgroups_gt_frames"][i, g] = ref.frames(*(at[a] for a in trip), g == 0)
                out["rigidgroups_gt_exists"][i, g] = 1
        if name in ref.AMBIGUOUS:
            out["rigidgroups_group_is_ambiguous"][i, 3 + len(quads)] = 1
        prev = atoms[i - 1] if i else {}
        nxt = atoms[i + 1] if i + 1 < L else {}
        if all(a in at for a in ("N", "CA", "C")) and "C" in prev:
            out["phi"][i] = ref.dihedral(prev["C"], at["N"], at["CA"], at["C"])
            out["phi_mask"][i] = 1
        if "CA" in prev and "C" in prev and "N" in at and "CA" in at:
            out["omega"][i] = ref.dihedral(prev["CA"], prev["C"], at["N"], at["CA"])
            out["omega_mask"][i] = 1
        if all(a in at for a in ("N", "CA", "C")) and "N" in nxt:
            out["psi"][i] = ref.dihedral(at["N"], at["CA"], at["C"], nxt["N"])
            out["psi_mask"][i] = 1
    return out


def same(d, r):
    return all(np.allclose(d[k], r[k], atol=1e-5) for k in ref.KEYS
               if k not in ("phi", "psi", "omega", "chi_angles"))


def best(f, repeat=5):
    times = []
    for _ in range(repeat):
        t = time.perf_counter()
        value = f()
        times.append(time.perf_counter() - t)
    return min(times), value


def protein_residues(path):
    """ATOM lines of chain A grouped by residue, in order."""
    groups, key = [], None
    for line in path.read_text().splitlines():
        if line.startswith("ENDMDL"):
            break
        if not line.startswith("ATOM") or line[21] != "A":
            continue
        if line[22:27] != key:
            key = line[22:27]
            groups.append([])
        groups[-1].append(line)
    return groups


def chain_file(path, residues, n):
    """A chain of n residues cycling through `residues`, renumbered 1..n; the copies are put
    side by side, not on top of one another."""
    out, serial = [], 1
    for i in range(n):
        shift = 40.0 * (i // len(residues))
        for line in residues[i % len(residues)]:
            x = float(line[30:38]) + shift
            out.append(f"{line[:6]}{serial % 100000:>5}{line[11:22]}{(i + 1) % 10000:>4} "
                       f"{line[27:30]}{x:8.3f}{line[38:]}")
            serial += 1
    path.write_text("\n".join(out) + "\nEND\n")
    return str(path)


def main():
    cores = os.cpu_count()
    print(f"cores: {cores}, load average: {os.getloadavg()[0]:.1f}")
    tmp = Path(tempfile.mkdtemp())
    residues = protein_residues(DATA / "5h73.pdb")
    big = cc.py_io.load(chain_file(tmp / "big.pdb", residues, 1000))
    big_in = ref.chain_input(big.models[0].chains[0])
    ours, d = best(lambda: sv.extract_structure_supervision_chain(big))
    whole, r = best(lambda: ref.features(*big_in))
    plain, r2 = best(lambda: per_residue_features(*big_in), repeat=2)
    assert same(d, r) and same(d, r2)
    print(f"one chain of 1000 residues: ours {ours * 1e3:.2f} ms; per-residue numpy "
          f"{plain * 1e3:.0f} ms (ratio {plain / ours:.0f}x); whole-array numpy "
          f"{whole * 1e3:.1f} ms (ratio {whole / ours:.1f}x)")

    chains = []
    for b in range(256):
        window = residues[b % 50:] + residues[:b % 50]
        chains.append(cc.py_io.load(chain_file(tmp / f"c{b}.pdb", window, 300)))
    inputs = [ref.chain_input(p.models[0].chains[0]) for p in chains]
    whole, _ = best(lambda: [ref.features(*x) for x in inputs], repeat=2)
    # The per-residue peer on 32 of the chains, scaled to 256.
    plain, _ = best(lambda: [per_residue_features(*x) for x in inputs[:32]], repeat=1)
    plain *= 8
    t1, _ = best(lambda: sv.batch_extract_structure_supervision(chains, n_threads=1))
    t8, _ = best(lambda: sv.batch_extract_structure_supervision(chains, n_threads=8))
    print(f"batch 256 x 300: ours 1 thread {t1 * 1e3:.1f} ms, 8 threads {t8 * 1e3:.1f} ms; "
          f"scaling {t1 / t8:.2f}x = {t1 / t8 / 8:.2f} of linear")
    print(f"  per-residue numpy {plain:.1f} s: ratio {plain / t1:.0f}x (1 thread), "
          f"{plain / t8:.0f}x (8 threads)")
    print(f"  whole-array numpy {whole * 1e3:.0f} ms: ratio {whole / t1:.1f}x (1 thread), "
          f"{whole / t8:.1f}x (8 threads)")


if __name__ == "__main__":
    main()
