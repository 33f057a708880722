"""Single-thread Shrake-Rupley against freesasa (a peer library run as a black box).

Same coordinates, Bondi radii, 960 test points and 1.4 Å probe on tiled copies of a real entry
of 17,000 and 343,000 atoms; prints both times and freesasa / ours (above 1: faster here),
and the relative difference of the totals (the point sets differ, so the totals agree to a
fraction of a percent, not bit for bit).

Usage: PYTHONPATH=build/dev python3 bench/bench_sasa_engine.py [--sizes 17000,343000]
"""
import argparse
import sys
import tempfile
import time
from pathlib import Path

import numpy as np

sys.path.insert(0, str(Path(__file__).resolve().parent))
from bench_sasa import BONDI, tiled_pdb  # noqa: E402

import corvane_connector as cc  # noqa: E402


def best(f, repeat):
    times, value = [], None
    for _ in range(repeat):
        t = time.perf_counter()
        value = f()
        times.append(time.perf_counter() - t)
    return min(times), value


def main():
    import freesasa

    ap = argparse.ArgumentParser()
    ap.add_argument("--sizes", default="17000,343000")
    ap.add_argument("--repeat", type=int, default=3)
    args = ap.parse_args()
    tmp = Path(tempfile.mkdtemp())
    for n in (int(s) for s in args.sizes.split(",")):
        pdb = cc.py_io.load(tiled_pdb(n, tmp / f"t{n}.pdb"))
        radii = np.array([BONDI.get(e, 1.5) for e in pdb.elements])
        coords = pdb.coords.ravel()
        repeat = args.repeat if n < 100_000 else 1
        ours, total = best(lambda: cc.py_sasa.batch_total_sasa([pdb], n_threads=1)[0], repeat)
        params = freesasa.Parameters({"algorithm": freesasa.ShrakeRupley, "n-points": 960,
                                      "probe-radius": 1.4, "n-threads": 1})
        peer, peer_total = best(lambda: freesasa.calcCoord(coords, radii, params).totalArea(),
                                repeat)
        print(f"{n:>7d} atoms, 1 thread, 960 points: ours {ours:.3f} s, freesasa {peer:.3f} s,"
              f" freesasa/ours {peer / ours:.2f}; totals differ by "
              f"{abs(total - peer_total) / peer_total:.2e}")


if __name__ == "__main__":
    main()
