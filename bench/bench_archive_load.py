"""Loading real-archive style files against gemmi (a peer parser run as a black box).

For a 17k-atom, a 343k-atom and a 1.7-million-atom structure (tiled copies of a real entry),
plain and gzip, PDB and mmCIF, reports in one run: best elapsed and CPU time (all threads of
the process, so a helper thread's time counts) of py_io.load and gemmi.read_structure, their
ratios (gemmi / ours: above 1 means faster here), and the peak resident bytes per atom of one
load in a fresh process. Also the linear-time cases: 33,592 distinct errors, and a gzip file
holding one long line.

Usage: PYTHONPATH=build/dev python3 bench/bench_archive_load.py [--sizes 17000,343000,1700000]
       [--repeat R]
"""
import argparse
import gzip
import json
import os
import subprocess
import sys
import tempfile
import time
import zlib
from pathlib import Path

DATA = Path(os.environ.get("CORVANE_DATA", "/work/shared/data/structures"))
CHAIN_IDS = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789"


def tiled_lines(n_atoms):
    src = [l for l in (DATA / "1aki.pdb").read_text().splitlines() if l.startswith("ATOM  ")]
    out, serial, copy = [], 0, 0
    while serial < n_atoms:
        chain = CHAIN_IDS[copy % len(CHAIN_IDS)]
        shift = (copy // len(CHAIN_IDS)) * 200
        for line in src:
            if serial == n_atoms:
                break
            serial += 1
            res = int(line[22:26]) + shift
            out.append(f"{line[:6]}{serial % 100000:5d}{line[11:21]}{chain}{res:4d}{line[26:]}")
        out.append("TER")
        copy += 1
    return out + ["END"]


def timed(fn, repeat):
    best_wall = best_cpu = float("inf")
    for _ in range(repeat):
        w, c = time.perf_counter(), time.process_time()
        fn()
        best_wall = min(best_wall, time.perf_counter() - w)
        best_cpu = min(best_cpu, time.process_time() - c)
    return best_wall, best_cpu


PEAK = r"""
import sys
which, path = sys.argv[1], sys.argv[2]
if which == "ours":
    import corvane_connector as cc
    load = lambda p: cc.py_io.load(p)
    count = lambda s: s.total_atom_count
else:
    import gemmi
    load = lambda p: gemmi.read_structure(p)
    count = lambda s: sum(1 for m in s for c in m for r in c for a in r)
def status(key):
    with open("/proc/self/status") as f:
        return next(int(l.split()[1]) for l in f if l.startswith(key)) * 1024
# Reset the peak to the present set, so the import's own peak does not hide the load's.
with open("/proc/self/clear_refs", "w") as f:
    f.write("5")
before = status("VmRSS:")
s = load(path)
after = status("VmHWM:")
print(after - before, count(s))
"""


def peak_per_atom(which, path):
    out = subprocess.run([sys.executable, "-c", PEAK, which, str(path)], check=True,
                         capture_output=True, text=True, env=os.environ).stdout.split()
    return int(out[0]) / int(out[1])


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--sizes", default="17000,343000,1700000")
    ap.add_argument("--repeat", type=int, default=5)
    args = ap.parse_args()
    import corvane_connector as cc
    import gemmi

    print(f"{'file':28s} {'ours ms':>9s} {'gemmi ms':>9s} {'wall x':>7s} {'cpu x':>7s}"
          f" {'ours B/atom':>12s} {'gemmi B/atom':>13s}")
    with tempfile.TemporaryDirectory() as tmp:
        tmp = Path(tmp)
        for n in (int(s) for s in args.sizes.split(",")):
            pdb_text = "\n".join(tiled_lines(n)) + "\n"
            files = {}
            files["pdb"] = tmp / f"s{n}.pdb"
            files["pdb"].write_text(pdb_text)
            cc.py_io.save_mmcif(cc.py_io.load(str(files["pdb"])), str(tmp / f"s{n}.cif"))
            files["cif"] = tmp / f"s{n}.cif"
            for kind in ("pdb", "cif"):
                gz = tmp / f"s{n}.{kind}.gz"
                gz.write_bytes(gzip.compress(files[kind].read_bytes(), 6))
                files[kind + ".gz"] = gz
            repeat = args.repeat if n < 1_000_000 else max(2, args.repeat // 2)
            for kind, path in files.items():
                ours = timed(lambda: cc.py_io.load(str(path)), repeat)
                peer = timed(lambda: gemmi.read_structure(str(path)), repeat)
                print(f"{n:>8d} atoms {kind:14s} {ours[0] * 1e3:9.1f} {peer[0] * 1e3:9.1f}"
                      f" {peer[0] / ours[0]:7.2f} {peer[1] / ours[1]:7.2f}"
                      f" {peak_per_atom('ours', path):12.0f} {peak_per_atom('gemmi', path):13.0f}")

        # Linear-time cases (no peer): the time per unit stays flat as the input grows.
        for n_errors in (8398, 33592):
            many = tmp / "errors.pdb"
            many.write_text("".join(
                f"ANISOU{s:5d}  CA  ALA A   1      100    200    300      0      0      0"
                "       C  \n" for s in range(1, n_errors + 1)))
            ms = failed_load_ms(cc, many)
            print(f"{n_errors} distinct errors: {ms:.0f} ms ({ms / n_errors * 1e3:.1f} us each)")
        for size in (64 << 20, 256 << 20):
            line = tmp / "line.pdb.gz"
            with open(line, "wb") as f:
                for member in (b"ATOM  " + b"x" * (size - 6), b"\nEND\n"):
                    z = zlib.compressobj(6, zlib.DEFLATED, 31)
                    f.write(z.compress(member) + z.flush())
            ms = failed_load_ms(cc, line)
            print(f"one {size >> 20} MiB line in a gzip stream: {ms:.0f} ms "
                  f"({ms / (size >> 20):.2f} ms per MiB)")


def failed_load_ms(cc, path):
    t = time.perf_counter()
    try:
        cc.py_io.load(str(path))
    except OSError:
        pass
    return (time.perf_counter() - t) * 1e3

if __name__ == "__main__":
    main()
