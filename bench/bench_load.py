"""Benchmark of PDB loading against gemmi (a peer structure parser run as a black box).

Tiles the ATOM lines of a real entry into many chains (>= 100,000 atoms by default),
writes plain and gzip copies, and reports in one run:
  * load time (best of N) of py_io.load vs gemmi.read_structure, plain and gzip, as ratios;
  * resident memory per atom held by a loaded structure (measured in a fresh process);
  * the time of PyPDB.coords on a structure of 1,000,000 atoms.

Usage: PYTHONPATH=build/dev python3 bench/bench_load.py [--entry PATH] [--atoms N] [--repeat R]
(Idle BLAS threads of NumPy compete for the CPU on a busy machine; OPENBLAS_NUM_THREADS=1
steadies the timings of both readers.)
"""
import argparse
import gzip
import os
import subprocess
import sys
import tempfile
import time
from pathlib import Path

CHAIN_IDS = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789"


def tiled_pdb(entry: Path, n_atoms: int) -> str:
    atoms = [l.rstrip("\n") for l in entry.read_text().splitlines()
             if l.startswith("ATOM  ")]
    per_chain = 50
    out = []
    serial = 0
    copy = 0
    while serial < n_atoms:
        chain = CHAIN_IDS[copy % per_chain]
        res_shift = (copy // per_chain) * 200
        for line in atoms:
            serial += 1
            res = int(line[22:26]) + res_shift
            out.append(f"{line[:6]}{serial % 100000:5d}{line[11:21]}{chain}{res:4d}{line[26:]}")
        out.append("TER")
        copy += 1
    out.append("END")
    return "\n".join(out) + "\n"


def best_of(fn, repeat):
    best = float("inf")
    for _ in range(repeat):
        t = time.perf_counter()
        fn()
        best = min(best, time.perf_counter() - t)
    return best


RSS_PROBE = r"""
import sys, gc
def rss():
    with open('/proc/self/statm') as f:
        return int(f.read().split()[1]) * __import__('os').sysconf('SC_PAGE_SIZE')
import corvane_connector as cc
{warm}
gc.collect()
before = rss()
obj = {load}
gc.collect()
after = rss()
print(after - before, {count})
"""


def rss_per_atom(path, small, which):
    if which == "ours":
        warm = "cc.py_io.load(sys.argv[2])"
        load = "cc.py_io.load(sys.argv[1])"
        count = "obj.total_atom_count"
    else:
        warm = "import gemmi; gemmi.read_structure(sys.argv[2])"
        load = "gemmi.read_structure(sys.argv[1])"
        count = "obj[0].count_atom_sites()"
    code = RSS_PROBE.format(warm=warm, load=load, count=count)
    out = subprocess.run([sys.executable, "-c", code, str(path), str(small)], check=True,
                         capture_output=True, text=True, env=os.environ).stdout.split()
    delta, n = int(out[0]), int(out[1])
    return delta / n


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--entry", default="/work/shared/data/structures/1aki.pdb")
    ap.add_argument("--atoms", type=int, default=100_000)
    ap.add_argument("--repeat", type=int, default=7)
    args = ap.parse_args()

    import corvane_connector as cc
    try:
        import gemmi
    except ImportError:
        gemmi = None

    with tempfile.TemporaryDirectory() as tmp:
        tmp = Path(tmp)
        text = tiled_pdb(Path(args.entry), args.atoms)
        plain = tmp / "tiled.pdb"
        plain.write_text(text)
        gz = tmp / "tiled.pdb.gz"
        gz.write_bytes(gzip.compress(text.encode(), 6))
        n = cc.py_io.load(str(plain)).atom_count
        print(f"structure: {n} atoms, {plain.stat().st_size / 1e6:.1f} MB plain, "
              f"{gz.stat().st_size / 1e6:.1f} MB gzip")

        for label, path in (("plain", plain), ("gzip", gz)):
            ours = best_of(lambda: cc.py_io.load(str(path)), args.repeat)
            line = f"{label:6s} ours {ours * 1e3:8.2f} ms"
            if gemmi is not None:
                peer = best_of(lambda: gemmi.read_structure(str(path)), args.repeat)
                line += f"   gemmi {peer * 1e3:8.2f} ms   ours/gemmi {ours / peer:5.2f}"
            print(line)

        # Warm-up with the small entry so lazily built tables are not counted.
        ours_b = rss_per_atom(plain, args.entry, "ours")
        line = f"resident memory after load: ours {ours_b:6.1f} bytes/atom"
        if gemmi is not None:
            line += f"   gemmi {rss_per_atom(plain, args.entry, 'gemmi'):6.1f} bytes/atom"
        print(line)

        big = tmp / "big.pdb"
        big.write_text(tiled_pdb(Path(args.entry), 1_000_000))
        pdb = cc.py_io.load(str(big))
        t = best_of(lambda: pdb.coords, args.repeat)
        print(f"PyPDB.coords of {pdb.atom_count} atoms: {t * 1e3:.2f} ms")
        t_load = best_of(lambda: cc.py_io.load(str(big)), 3)
        line = f"load of {pdb.atom_count} atoms: ours {t_load * 1e3:.1f} ms"
        if gemmi is not None:
            t_peer = best_of(lambda: gemmi.read_structure(str(big)), 3)
            line += f"   gemmi {t_peer * 1e3:.1f} ms   ours/gemmi {t_load / t_peer:5.2f}"
        print(line)


if __name__ == "__main__":
    main()
