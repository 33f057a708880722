"""Sequence search of py_msa.SearchEngine against mmseqs2 (Debian binary) and pyhmmer's
phmmer, measured in the same run.

    PYTHONPATH=build/dev python3 bench/bench_msa.py [--targets 100000] [--queries 100]
                                                    [--decoys 10000] [--threads 8]

1. Sensitivity: the protein chains of the shared structures are mutated (substitutions and
   small indels) to 30-90 % identity and hidden among random decoys drawn from the BLOSUM62
   background; each original chain is the query. A planted copy counts as found by the
   engine when it ranks above every decoy, by the peers when it is reported with E < 0.01.
   The engine runs with its default options and with the sensitive ones below.
2. Speed: `targets` random 300-residue targets, `queries` of which carry a planted homolog
   at 60 % identity. Index build and per-query time of the engine (one Python thread each,
   and `threads` Python threads sharing one engine) against mmseqs2 createdb + createindex
   and search with `threads` threads, and phmmer with `threads` CPUs. Recall = planted
   homolog reported first.
"""
import argparse
import gzip
import os
import random
import shutil
import subprocess
import tempfile
import threading
import time
from concurrent.futures import ThreadPoolExecutor
from pathlib import Path

from corvane_connector import py_msa

DATA = Path(os.environ.get("CORVANE_DATA", "/work/shared/data/structures"))
AMINO = "ACDEFGHIKLMNPQRSTVWY"
BACKGROUND = [0.07422, 0.02469, 0.05363, 0.05431, 0.04742, 0.07415, 0.02621, 0.06792, 0.05815,
              0.09891, 0.02499, 0.04465, 0.03854, 0.03426, 0.05161, 0.05723, 0.05089, 0.07292,
              0.01303, 0.03228]
# Remote homologs need every target sharing a 4-mer aligned, and gap penalties on the
# scale of the doubled matrix.
SENSITIVE = {"k": 4, "max_prefilter_hits": None, "gap_open": -22, "gap_extend": -2}
THREE = dict(zip("ALA ARG ASN ASP CYS GLN GLU GLY HIS ILE LEU LYS MET PHE PRO SER THR TRP TYR "
                 "VAL".split(), "ARNDCQEGHILKMFPSTWYV"))


def chains():
    out = {}
    for p in sorted(DATA.glob("*.pdb")):
        seqres = {}
        for line in open(p):
            if line.startswith("SEQRES"):
                seqres.setdefault(line[11], []).extend(line[19:].split())
        for c, res in seqres.items():
            s = "".join(THREE.get(r, "X") for r in res)
            if len(s) >= 50 and s.count("X") < len(s) // 10 and s not in out.values():
                out[f"{p.stem}_{c}"] = s
    return out


def rand_seq(rng, n):
    return "".join(rng.choices(AMINO, BACKGROUND, k=n))


def substitution_odds():
    """P(b | a) ~ p_b * 2^(s_ab / 2), b != a: how an evolved homolog substitutes."""
    text = (Path(__file__).resolve().parent.parent / "search/data/blosum62.txt").read_text()
    rows = [l.split() for l in text.splitlines() if l.strip() and not l.startswith("#")]
    half = {(r[0], c): float(v) for r in rows[1:] for c, v in zip(rows[0], r[1:])}
    return {a: [p * 2 ** (half[a, b] / 2) if b != a else 0.0 for b, p in zip(AMINO, BACKGROUND)]
            for a in AMINO}


ODDS = substitution_odds()


def mutate(rng, seq, identity):
    out = []
    for ch in seq:
        r = rng.random()
        if r < 0.02:
            continue
        if r < 0.04:
            out.append(rand_seq(rng, rng.randint(1, 3)))
        keep = ch not in ODDS or rng.random() < identity
        out.append(ch if keep else rng.choices(AMINO, ODDS[ch])[0])
    return "".join(out)


def write_fasta(path, records):
    with open(path, "w") as f:
        for name, seq in records:
            f.write(f">{name}\n{seq}\n")


def run_mmseqs(tmp, targets, queries, threads, sens):
    tdir = Path(tmp)
    write_fasta(tdir / "t.fa", [(str(i), s) for i, s in targets])
    write_fasta(tdir / "q.fa", [(str(i), s) for i, s in queries])
    quiet = {"stdout": subprocess.DEVNULL, "stderr": subprocess.DEVNULL, "check": True}
    t0 = time.perf_counter()
    subprocess.run(["mmseqs", "createdb", tdir / "t.fa", tdir / "tdb"], **quiet)
    subprocess.run(["mmseqs", "createindex", tdir / "tdb", tdir / "tmp", "--threads",
                    str(threads), "-s", str(sens)], **quiet)
    build = time.perf_counter() - t0
    subprocess.run(["mmseqs", "createdb", tdir / "q.fa", tdir / "qdb"], **quiet)
    t0 = time.perf_counter()
    subprocess.run(["mmseqs", "search", tdir / "qdb", tdir / "tdb", tdir / "res", tdir / "tmp",
                    "--threads", str(threads), "-s", str(sens), "-e", "0.01"], **quiet)
    search = time.perf_counter() - t0
    subprocess.run(["mmseqs", "convertalis", tdir / "qdb", tdir / "tdb", tdir / "res",
                    tdir / "res.m8"], **quiet)
    hits = {}
    for line in open(tdir / "res.m8"):
        q, t, *_rest, evalue, _bits = line.split("\t")
        hits.setdefault(int(q), []).append((float(evalue), int(t)))
    shutil.rmtree(tdir / "tmp", ignore_errors=True)
    return build, search, {q: [t for _, t in sorted(v)] for q, v in hits.items()}


def run_phmmer(targets, queries, threads):
    import pyhmmer
    alpha = pyhmmer.easel.Alphabet.amino()
    tseq = pyhmmer.easel.DigitalSequenceBlock(alpha, [
        pyhmmer.easel.TextSequence(name=str(i).encode(), sequence=s).digitize(alpha)
        for i, s in targets])
    qseq = [pyhmmer.easel.TextSequence(name=str(i).encode(), sequence=s).digitize(alpha)
            for i, s in queries]
    t0 = time.perf_counter()
    hits = {}
    for top in pyhmmer.hmmer.phmmer(qseq, tseq, cpus=threads, E=0.01):
        name = lambda x: int(x.decode() if isinstance(x, bytes) else x)
        hits[name(top.query.name)] = [name(h.name) for h in top if h.evalue < 0.01]
    return time.perf_counter() - t0, hits


def sensitivity(args, rng):
    proteins = chains()
    idents = [0.3, 0.4, 0.5, 0.6, 0.7, 0.8, 0.9]
    targets, planted = [], {}
    for qi, (name, seq) in enumerate(proteins.items()):
        for ident in idents:
            tid = 1_000_000 + 100 * qi + int(ident * 10)
            targets.append((tid, mutate(rng, seq, ident)))
            planted[tid] = (qi, ident)
    targets += [(i, rand_seq(rng, 300)) for i in range(args.decoys)]
    rng.shuffle(targets)
    queries = [(qi, seq) for qi, seq in enumerate(proteins.values())]
    settings = {"default": {}, "sensitive": SENSITIVE}
    ours = {}
    for label, opts in settings.items():
        engine = py_msa.SearchEngine(targets, **opts)
        ours[label] = {}
        for qi, seq in queries:
            ranked = [h["target_id"] for h in engine.search(seq)]
            first_decoy = next((r for r, t in enumerate(ranked) if t < 1_000_000), len(ranked))
            ours[label][qi] = set(ranked[:first_decoy])
    peers = {}
    if shutil.which("mmseqs"):
        with tempfile.TemporaryDirectory() as tmp:
            peers["mmseqs2"] = run_mmseqs(tmp, targets, queries, args.threads, 5.7)[2]
    try:
        peers["phmmer"] = run_phmmer(targets, queries, args.threads)[1]
    except ImportError:
        pass
    print(f"sensitivity: {len(queries)} chains x {len(idents)} identities among {args.decoys} "
          f"decoys (found = above every decoy / E < 0.01); sensitive = {SENSITIVE}")
    print("identity  " + "  ".join(f"{c:>9}" for c in [*settings, *peers]) +
          "  missed-but-peer-found (default, sensitive)")
    for ident in idents:
        tids = [t for t, (q, i) in planted.items() if i == ident]
        by_peer = lambda t: any(t in set(peers[p].get(planted[t][0], [])) for p in peers)
        cols = [sum(t in ours[label][planted[t][0]] for t in tids) for label in settings]
        cols += [sum(t in set(peers[p].get(planted[t][0], [])) for t in tids) for p in peers]
        missed = [sum(t not in ours[label][planted[t][0]] and by_peer(t) for t in tids)
                  for label in settings]
        print(f"{ident:8.1f}  " + "  ".join(f"{c:5d}/{len(tids):<3d}" for c in cols) +
              f"  {missed}")


def speed(args, rng):
    n, nq = args.targets, args.queries
    targets = [(i, rand_seq(rng, 300)) for i in range(n)]
    homolog_of = {}
    queries = []
    for qi in range(nq):
        tid = rng.randrange(n)
        homolog_of[qi] = tid
        queries.append((qi, mutate(rng, targets[tid][1], 0.6)[:300]))
    t0 = time.perf_counter()
    engine = py_msa.SearchEngine(targets, k=args.k)
    build = time.perf_counter() - t0
    t0 = time.perf_counter()
    ours = {qi: [h["target_id"] for h in engine.search(s)] for qi, s in queries}
    serial = (time.perf_counter() - t0) / nq
    t0 = time.perf_counter()
    with ThreadPoolExecutor(args.threads) as pool:
        list(pool.map(lambda q: engine.search(q[1]), queries))
    threaded = (time.perf_counter() - t0) / nq
    recall = lambda hits: sum(bool(hits.get(q)) and hits[q][0] == homolog_of[q]
                              for q in homolog_of) / nq
    print(f"speed (engine k={args.k}): {n} x 300 targets, {nq} queries of 300 (planted homolog at 60 %)")
    print(f"engine   build {build:7.2f} s  per query {serial * 1e3:8.2f} ms (1 thread), "
          f"{threaded * 1e3:8.2f} ms ({args.threads} Python threads)  recall {recall(ours):.2f}")
    if shutil.which("mmseqs"):
        with tempfile.TemporaryDirectory() as tmp:
            mb, ms, mh = run_mmseqs(tmp, targets, queries, args.threads, 5.7)
        print(f"mmseqs2  build {mb:7.2f} s  per query {ms / nq * 1e3:8.2f} ms ({args.threads} "
              f"threads)  recall {recall(mh):.2f}")
        print(f"ratios (peer time / engine time): build {mb / build:.2f}x, per query "
              f"{ms / nq / serial:.2f}x vs 1 thread, {ms / nq / threaded:.2f}x vs "
              f"{args.threads} Python threads")
    try:
        ps, ph = run_phmmer(targets, queries, args.threads)
        print(f"phmmer   per query {ps / nq * 1e3:8.2f} ms ({args.threads} cpus)  recall "
              f"{recall(ph):.2f}  ratio {ps / nq / serial:.2f}x")
    except ImportError:
        pass


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--targets", type=int, default=100_000)
    ap.add_argument("--queries", type=int, default=100)
    ap.add_argument("--decoys", type=int, default=10_000)
    ap.add_argument("--threads", type=int, default=8)
    ap.add_argument("--k", type=int, default=6, help="k-mer length of the engine (speed)")
    ap.add_argument("--skip", choices=["sensitivity", "speed"])
    args = ap.parse_args()
    rng = random.Random(2024)
    if args.skip != "sensitivity":
        sensitivity(args, rng)
    if args.skip != "speed":
        speed(args, rng)


if __name__ == "__main__":
    main()
