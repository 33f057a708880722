"""batch_load of many copies of a real entry: scaling with threads, and against a peer parser
(gemmi) called from a Python thread pool. Run by hand: python bench/bench_batch_load.py"""
import os
import shutil
import sys
import tempfile
import time
from concurrent.futures import ThreadPoolExecutor
from pathlib import Path

import corvane_connector as cc

ENTRY = Path(__file__).resolve().parents[2] / "shared" / "data" / "structures" / "1aki.pdb"
if len(sys.argv) > 1:
    ENTRY = Path(sys.argv[1])
COPIES = 64


def best(fn, repeat=7):
    # The previous result stays alive while the next call is timed, so freeing the loaded
    # structures (the caller's business, done on the calling thread) is not part of the figure.
    times = []
    previous = None
    for _ in range(repeat):
        t = time.perf_counter()
        result = fn()
        times.append(time.perf_counter() - t)
        previous = result
    del previous
    return min(times)


def main():
    cores = os.cpu_count() or 1
    with tempfile.TemporaryDirectory() as d:
        paths = []
        for i in range(COPIES):
            p = os.path.join(d, f"copy{i}.pdb")
            shutil.copy(ENTRY, p)
            paths.append(p)
        t1 = best(lambda: cc.py_io.batch_load(paths, n_threads=1))
        tn = best(lambda: cc.py_io.batch_load(paths))
        print(f"batch_load {COPIES} x {ENTRY.name}: 1 thread {t1*1e3:.1f} ms, {cores} threads {tn*1e3:.1f} ms")
        print(f"speed-up {t1/tn:.2f} (target >= {0.7*cores:.1f})")
        try:
            import gemmi
        except ImportError:
            print("gemmi not installed; peer comparison skipped")
            return
        with ThreadPoolExecutor(cores) as ex:
            tg = best(lambda: list(ex.map(gemmi.read_structure, paths)))
        print(f"gemmi in a {cores}-thread pool: {tg*1e3:.1f} ms; ratio peer/ours {tg/tn:.2f} (target >= 1)")


if __name__ == "__main__":
    main()
