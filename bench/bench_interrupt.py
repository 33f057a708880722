"""What Ctrl-C support costs a batch call when no signal comes: batches of tiny items (the worst
case for the per-item stop check) and many calls on a handful of items (the per-call cost of
watching for signals), against a build without it.

Run by hand: python bench/bench_interrupt.py OTHER_BUILD_DIR
where OTHER_BUILD_DIR holds the module built without the feature and this checkout's module is
found on PYTHONPATH. Both run in fresh processes, alternately, in the same run; the figures are
the best of several rounds. The results of both builds are compared for equality as well.
"""
import os
import subprocess
import sys
from pathlib import Path

ENTRY = Path(__file__).resolve().parents[1] / "tests" / "data" / "ff" / "1l2y_model1.pdb.gz"

CHILD = r"""
import hashlib, pickle, sys, time
import corvane_connector as cc
entry, n_items, rounds = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
structures = [cc.py_io.load(entry) for _ in range(n_items)]
small = structures[:8]
a = cc.py_analysis

def best(fn, repeat=rounds):
    times = []
    for _ in range(repeat):
        t = time.perf_counter()
        fn()
        times.append(time.perf_counter() - t)
    return min(times)

cases = {
    "batch_radius_of_gyration": lambda: a.batch_radius_of_gyration(structures, n_threads=4),
    "batch_radius_of_gyration 1t": lambda: a.batch_radius_of_gyration(structures, n_threads=1),
    "batch_extract_ca": lambda: a.batch_extract_ca(structures, n_threads=4),
    "batch_dihedrals": lambda: a.batch_dihedrals(structures, n_threads=4),
    "8-item calls x200": lambda: [a.batch_radius_of_gyration(small, n_threads=4) for _ in range(200)],
}
digest = hashlib.sha256()
for name, fn in cases.items():
    digest.update(pickle.dumps(fn()))
    print(name, best(fn))
print("results", digest.hexdigest())
"""


def run(build, n_items, rounds):
    env = dict(os.environ, PYTHONPATH=build)
    out = subprocess.run([sys.executable, "-c", CHILD, str(ENTRY), str(n_items), str(rounds)],
                         env=env, capture_output=True, text=True, check=True).stdout
    figures, digest = {}, None
    for line in out.splitlines():
        name, value = line.rsplit(" ", 1)
        if name == "results":
            digest = value
        else:
            figures[name] = float(value)
    return figures, digest


def main():
    if len(sys.argv) < 2:
        sys.exit(__doc__)
    other = sys.argv[1]
    ours = os.environ.get("PYTHONPATH", "")
    n_items, rounds, passes = 10000, 9, 4
    best = {"ours": {}, "other": {}}
    digests = set()
    for _ in range(passes):
        for label, build in (("ours", ours), ("other", other)):
            figures, digest = run(build, n_items, rounds)
            digests.add(digest)
            for k, v in figures.items():
                best[label][k] = min(v, best[label].get(k, v))
    print(f"{n_items} x {ENTRY.name}, best of {rounds} calls x {passes} processes per build")
    for k in best["ours"]:
        o, b = best["ours"][k], best["other"][k]
        print(f"{k:28s} ours {o*1e3:9.2f} ms  other {b*1e3:9.2f} ms  overhead {100*(o/b-1):+6.2f} %")
    print("results identical" if len(digests) == 1 else "RESULTS DIFFER")


if __name__ == "__main__":
    main()
