"""Pools in a process and in its forked children, measured in one run.

Run by hand: PYTHONPATH=build/dev python3 bench/bench_threads.py
Times, in the parent, in a child forked after the parent has used its pools, and in the parent
after the fork: a default surface-area batch (48 x 4gxy), a default DSSP batch (480 x 1aki) and
eight single-structure surface areas (the process-wide pool); the batch on one thread gives the
serial reference. A child whose pools were lost runs near that reference.
"""
import os
import sys
import timeit
from pathlib import Path

import corvane_connector as cc

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "tests"))
from child_process import forked  # noqa: E402

DATA = Path(os.environ.get("CORVANE_DATA", "/work/shared/data/structures"))
big = cc.py_io.load(str(DATA / "4gxy.pdb"))
small = cc.py_io.load(str(DATA / "1aki.pdb"))


def best(f):
    return min(timeit.repeat(f, number=1, repeat=3))


def measure():
    return {
        "batch_total_sasa": best(lambda: cc.py_sasa.batch_total_sasa([big] * 48)),
        "batch_dssp": best(lambda: cc.py_dssp.batch_dssp([small] * 480)),
        "8 x total_sasa": best(lambda: [cc.py_sasa.total_sasa(big) for _ in range(8)]),
    }


rows = {"parent": measure()}
serial = best(lambda: cc.py_sasa.batch_total_sasa([big] * 48, n_threads=1))
rows["forked child"] = forked(measure)
rows["parent after fork"] = measure()
print(f"{os.cpu_count()} CPUs, {len(os.sched_getaffinity(0))} usable; "
      f"batch_total_sasa on one thread: {serial:.3f} s")
print(f"{'':18}" + "".join(f"{k:>18}" for k in rows["parent"]))
for name, row in rows.items():
    print(f"{name:18}" + "".join(f"{v:>16.3f} s" for v in row.values()))
