"""SearchEngine over an MMseqs2-layout database with a .kmi index file, against the engine
whose index is built in memory and against mmseqs2 (Debian binary), in the same run.

    PYTHONPATH=build/dev python3 bench/bench_msa_kmi.py [--targets 1000000] [--length 100]
                                                        [--queries 100] [--threads 8]

1. The database is written by `mmseqs createdb` from random targets; `queries` of them get a
   planted homolog (60 % identity) as query. The engine indexes it (from_mmseqs_db) and
   writes the .kmi file.
2. Opening a .kmi (header, checks and mapping; the database beside it has one entry) for
   .kmi files of 1 %, 10 % and 100 % of the targets: the time should not grow with the size.
3. Peak resident memory of a fresh process that opens the engine and runs the queries:
   mapped database + .kmi against the in-memory index. Resident pages of the mapped files
   are shared page cache (the kernel maps cached neighbours of each faulted page too), so
   the anonymous part is printed beside the peak.
4. Per-query time of the mapped engine and the in-memory engine (one thread; the methods
   hold the interpreter lock) against mmseqs2 search with `threads` threads, with recall of
   the planted homologs (reported first).
"""
import argparse
import json
import random
import shutil
import subprocess
import sys
import tempfile
import time
from pathlib import Path

from corvane_connector import py_msa

AMINO = "ACDEFGHIKLMNPQRSTVWY"
QUIET = {"stdout": subprocess.DEVNULL, "stderr": subprocess.DEVNULL, "check": True}

# Runs in a fresh process so its peak resident size is the engine's alone.
CHILD = r"""
import json, resource, sys, time
from corvane_connector import py_msa
mode, db, kmi, qfile = sys.argv[1:5]
queries = json.load(open(qfile))
t0 = time.perf_counter()
if mode == "kmi":
    e = py_msa.SearchEngine.open_from_mmseqs_db_with_kmi(db, kmi)
else:
    e = py_msa.SearchEngine.from_mmseqs_db(db)
opened = time.perf_counter() - t0
t0 = time.perf_counter()
first = [([h["target_id"] for h in e.search(q)] or [None])[0] for q in queries]
per_query = (time.perf_counter() - t0) / len(queries)
try:  # ru_maxrss survives exec on Linux and would report the parent's peak
    status = {l.split(":")[0]: int(l.split()[1]) / 1024 for l in open("/proc/self/status")
              if l.startswith(("VmHWM", "RssAnon"))}
except OSError:
    status = {"VmHWM": resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024, "RssAnon": -1}
print(json.dumps({"open": opened, "per_query": per_query, "rss_mb": status["VmHWM"],
                  "anon_mb": status["RssAnon"], "first": first}))
"""


def mutate(rng, seq, identity):
    return "".join(c if rng.random() < identity else rng.choice(AMINO) for c in seq)


def createdb(tmp, name, records):
    fasta = tmp / f"{name}.fa"
    with open(fasta, "w") as f:
        for i, s in records:
            f.write(f">{i}\n{s}\n")
    subprocess.run(["mmseqs", "createdb", fasta, tmp / name], **QUIET)
    fasta.unlink()
    keys = {}
    for line in open(tmp / f"{name}.lookup"):
        key, label, _ = line.split("\t")
        keys[int(label)] = int(key)
    return str(tmp / name), keys


def kmi_open_time(tiny, kmi, reps=20):
    best = float("inf")
    for _ in range(reps):
        t0 = time.perf_counter()
        py_msa.SearchEngine.open_from_mmseqs_db_with_kmi(tiny, kmi)
        best = min(best, time.perf_counter() - t0)
    return best


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--targets", type=int, default=1_000_000)
    ap.add_argument("--length", type=int, default=100)
    ap.add_argument("--queries", type=int, default=100)
    ap.add_argument("--threads", type=int, default=8)
    args = ap.parse_args()
    if not shutil.which("mmseqs"):
        sys.exit("mmseqs not found")
    rng = random.Random(11)
    with tempfile.TemporaryDirectory() as tmpname:
        tmp = Path(tmpname)
        targets = [(i, "".join(rng.choices(AMINO, k=args.length))) for i in range(args.targets)]
        planted = rng.sample(range(args.targets), args.queries)
        queries = [mutate(rng, targets[t][1], 0.6) for t in planted]
        db, keys = createdb(tmp, "db", targets)
        truth = [keys[t] for t in planted]

        print(f"{args.targets} targets of {args.length}, {args.queries} queries")
        tiny, _ = createdb(tmp, "tiny", [(0, "ACDEFGHIKLMNPQ")])
        sizes = sorted({max(1, args.targets // 100), max(1, args.targets // 10), args.targets})
        for n in sizes:
            sub = db if n == args.targets else createdb(tmp, f"db{n}", targets[:n])[0]
            t0 = time.perf_counter()
            engine = py_msa.SearchEngine.from_mmseqs_db(sub)
            build = time.perf_counter() - t0
            kmi = str(tmp / f"{n}.kmi")
            t0 = time.perf_counter()
            engine.write_kmer_index(kmi)
            write = time.perf_counter() - t0
            del engine
            size = Path(kmi).stat().st_size / 2**20
            print(f".kmi of {n:>8} targets: {size:8.1f} MiB, index build {build:6.2f} s, "
                  f"write {write:5.2f} s, open {kmi_open_time(tiny, kmi) * 1e3:6.2f} ms")

        qfile = tmp / "q.json"
        qfile.write_text(json.dumps(queries))
        results = {}
        for mode in ("kmi", "built"):
            out = subprocess.run([sys.executable, "-c", CHILD, mode, db,
                                  str(tmp / f"{args.targets}.kmi"), qfile],
                                 capture_output=True, text=True, check=True).stdout
            results[mode] = json.loads(out)
        recall = lambda firsts: sum(a == b for a, b in zip(firsts, truth)) / len(truth)
        for mode, r in results.items():
            print(f"engine ({mode:5}): construction {r['open']:7.3f} s, per query "
                  f"{r['per_query'] * 1e3:8.2f} ms, peak RSS {r['rss_mb']:8.1f} MiB "
                  f"(anonymous at the end {r['anon_mb']:7.1f} MiB), "
                  f"recall {recall(r['first']):.2f}")

        qdb, _ = createdb(tmp, "q", list(enumerate(queries)))
        t0 = time.perf_counter()
        subprocess.run(["mmseqs", "createindex", db, tmp / "tmp", "--threads", str(args.threads)],
                       **QUIET)
        mm_index = time.perf_counter() - t0
        t0 = time.perf_counter()
        subprocess.run(["mmseqs", "search", qdb, db, tmp / "res", tmp / "tmp", "--threads",
                        str(args.threads)], **QUIET)
        mm_search = (time.perf_counter() - t0) / args.queries
        subprocess.run(["mmseqs", "convertalis", qdb, db, tmp / "res", tmp / "res.m8"], **QUIET)
        first = {}
        for line in open(tmp / "res.m8"):
            q, t = line.split("\t")[:2]
            first.setdefault(int(q), int(t))
        # convertalis names queries and targets by their FASTA labels.
        mm_recall = sum(first.get(i) == planted[i] for i in range(len(planted))) / len(planted)
        print(f"mmseqs2        : createindex {mm_index:6.2f} s, per query {mm_search * 1e3:8.2f} "
              f"ms ({args.threads} threads), recall {mm_recall:.2f}")
        for mode, r in results.items():
            print(f"ratio mmseqs2 / engine ({mode}) per query: {mm_search / r['per_query']:.2f}x")


if __name__ == "__main__":
    main()
