"""Benchmark: loading a large mmCIF file, against gemmi's reader measured in the same run.

The file is made from a real entry: its atom site rows are repeated, each copy under new
chain identifiers and atom ids, until the file reaches the requested size.

    PYTHONPATH=build/dev python3 bench/bench_mmcif.py [--entry PATH] [--mb 60] [--repeat 3]

Prints load times (best of --repeat), the time ratio gemmi / ours (>= 1 means ours is at
least as fast) and the peak memory of each load relative to the file size (each load runs
in a fresh subprocess; peak resident memory after the load minus the resident memory
before it).
"""
import argparse
import os
import re
import subprocess
import sys
import tempfile
import time
from pathlib import Path

DEFAULT_ENTRY = Path("/work/shared/data/structures/1aki.cif")


def chain_name(k):
    letters = "ABCDEFGHIJKLMNOPQRSTUVWXYZ"
    name = ""
    k += 1
    while k:
        k, r = divmod(k - 1, 26)
        name = letters[r] + name
    return name


def make_file(entry, target_bytes, out):
    lines = entry.read_text().splitlines()
    start = next(i for i, l in enumerate(lines) if l.startswith("_atom_site."))
    header = lines[start - 1:start]  # "loop_"
    names = []
    i = start
    while lines[i].startswith("_atom_site."):
        names.append(lines[i].strip())
        i += 1
    rows = []
    while i < len(lines) and lines[i].startswith(("ATOM", "HETATM")):
        rows.append(re.split(r"(\s+)", lines[i].rstrip()))  # tokens at even positions
        i += 1
    col = {n: k for k, n in enumerate(names)}
    c_id = col["_atom_site.id"]
    c_chains = [col[n] for n in ("_atom_site.label_asym_id", "_atom_site.auth_asym_id") if n in col]
    with open(out, "w") as f:
        f.write("data_BENCH\n#\nloop_\n" + "\n".join(names) + "\n")
        atom_id = 1
        copy = 0
        while f.tell() < target_bytes:
            name = chain_name(copy)
            chunk = []
            for r in rows:
                r = list(r)
                r[2 * c_id] = str(atom_id)
                atom_id += 1
                for c in c_chains:
                    r[2 * c] = name
                chunk.append("".join(r))
            f.write("\n".join(chunk) + "\n")
            copy += 1
        f.write("#\n")
    return copy, atom_id - 1


# VmHWM rather than ru_maxrss: the latter keeps the peak of the forking parent across exec.
CHILD = r"""
import sys
which, path = sys.argv[1], sys.argv[2]
def status_kb(key):
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith(key):
                return int(line.split()[1])
if which == "ours":
    import corvane_connector as cc
    load = cc.py_io.load_mmcif
else:
    import gemmi
    load = gemmi.read_structure
before = status_kb("VmRSS:")
s = load(path)
print(max(status_kb("VmHWM:") - before, 0) * 1024)
"""


def peak_bytes(which, path):
    out = subprocess.run([sys.executable, "-c", CHILD, which, path], check=True,
                         capture_output=True, text=True, env=os.environ)
    return int(out.stdout.strip().splitlines()[-1])


def best_time(fn, path, repeat):
    best = float("inf")
    for _ in range(repeat):
        t0 = time.perf_counter()
        s = fn(path)
        best = min(best, time.perf_counter() - t0)
        del s
    return best


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--entry", type=Path, default=DEFAULT_ENTRY)
    ap.add_argument("--mb", type=float, default=60.0)
    ap.add_argument("--repeat", type=int, default=3)
    args = ap.parse_args()

    import corvane_connector as cc
    import gemmi

    with tempfile.TemporaryDirectory() as tmp:
        path = os.path.join(tmp, "bench.cif")
        copies, atoms = make_file(args.entry, int(args.mb * 1e6), path)
        size = os.path.getsize(path)
        print(f"file: {size / 1e6:.1f} MB, {copies} chains, {atoms} atoms (from {args.entry.name})")

        ours = best_time(cc.py_io.load_mmcif, path, args.repeat)
        peer = best_time(gemmi.read_structure, path, args.repeat)
        print(f"corvane load_mmcif:    {ours:.3f} s  ({size / 1e6 / ours:.0f} MB/s)")
        print(f"gemmi read_structure:  {peer:.3f} s  ({size / 1e6 / peer:.0f} MB/s)")
        print(f"time ratio gemmi/ours: {peer / ours:.2f}  (target >= 1.0)")

        mem_ours = peak_bytes("ours", path)
        mem_peer = peak_bytes("gemmi", path)
        print(f"peak memory ours:  {mem_ours / size:.2f} x file size  (target <= 3.0)")
        print(f"peak memory gemmi: {mem_peer / size:.2f} x file size")


if __name__ == "__main__":
    main()
