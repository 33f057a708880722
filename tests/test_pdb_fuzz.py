"""Bad input never crashes the PDB reader: random and mutated real lines, plain and gzip.

pytest runs a short seeded round. For a long run (also under the sanitizer build):
    PYTHONPATH=build/dev python3 tests/test_pdb_fuzz.py --iterations 20000 [--seed S]
"""
import gzip
import random
import sys
from pathlib import Path

import corvane_connector as cc

DATA = Path(__file__).resolve().parent / "data"
RECORDS = ["ATOM  ", "HETATM", "ANISOU", "HEADER", "REMARK", "CRYST1", "SCALE1", "SCALE2",
           "SCALE3", "ORIGX1", "ORIGX2", "ORIGX3", "MTRIX1", "MTRIX2", "MTRIX3", "MODEL ",
           "MASTER", "DBREF ", "DBREF1", "DBREF2", "SEQRES", "SEQADV", "MODRES", "SSBOND",
           "ENDMDL", "TER   ", "END   ", "TER", "END"]
ODD = [b"\x00", b"\t", b"\r", b"\xff", b"\xc3\xa9", b"\xe2\x82\xac", b"\xf0\x9f\x98\x80", b"\xc3",
       b"-", b"+", b".", b"e", b"nan", b"inf", b"9" * 25, b" ", b"\x7f", b"\x0b"]


def real_lines():
    lines = (DATA / "1aki.pdb").read_bytes().splitlines()
    for name in ("3o5r.pdb.gz", "1l2y.pdb.gz"):
        lines += gzip.decompress((DATA / name).read_bytes()).splitlines()[:3000]
    return lines


def mutate(rnd, line):
    kind = rnd.randrange(8)
    if kind == 0 and line:
        i = rnd.randrange(len(line))
        return line[:i] + bytes([rnd.randrange(256)]) + line[i + 1:]
    if kind == 1:
        i = rnd.randrange(len(line) + 1)
        return line[:i] + rnd.choice(ODD) + line[i:]
    if kind == 2:
        return line[: rnd.randrange(len(line) + 1)]
    if kind == 3:
        return rnd.choice(RECORDS).encode() + line[6:]
    if kind == 4:  # a field replaced by a random number text
        i = rnd.randrange(6, 80)
        num = rnd.choice([b"%d" % rnd.randint(-10**20, 10**20), b"%.3f" % rnd.uniform(-1e5, 1e5),
                          b"99999", b"0", b"9999", b"-1", b"1e308", b"-0"])
        return line[:i] + num + line[i + len(num):]
    if kind == 5:
        return bytes(rnd.randrange(32, 127) for _ in range(rnd.randrange(120)))
    if kind == 6:
        return rnd.choice(RECORDS).encode() + bytes(rnd.randrange(256) for _ in range(rnd.randrange(90)))
    return line


def make_file(rnd, pool):
    n = rnd.randrange(1, 60)
    start = rnd.randrange(len(pool))
    lines = pool[start:start + n] if rnd.random() < 0.7 else rnd.sample(pool, n)
    lines = [mutate(rnd, l) if rnd.random() < 0.3 else l for l in lines]
    sep = rnd.choice([b"\n", b"\r\n", b"\n", b"\r"])
    data = sep.join(lines) + (sep if rnd.random() < 0.8 else b"")
    return data


def run_one(rnd, pool, tmp):
    data = make_file(rnd, pool)
    mode = rnd.randrange(4)
    if mode == 0:
        path = tmp / "f.pdb.gz"
        z = gzip.compress(data)
        if rnd.random() < 0.5:  # damage the stream
            i = rnd.randrange(len(z))
            z = z[:i] + (bytes([rnd.randrange(256)]) + z[i + 1:] if rnd.random() < 0.5 else b"")
        path.write_bytes(z)
        loader = cc.py_io.load
    else:
        path = tmp / "f.pdb"
        path.write_bytes(data)
        loader = rnd.choice([cc.py_io.load, cc.py_io.load_pdb])
    try:
        pdb = loader(str(path))
    except OSError:
        return False
    # Walk everything the object offers.
    repr(pdb), pdb.coords, pdb.elements, pdb.residue_names, pdb.chain_ids, pdb.parse_warnings
    for a in pdb.atoms:
        repr(a)
    for m in pdb.models:
        repr(m)
    return True


def fuzz(iterations, seed, tmp):
    rnd = random.Random(seed)
    pool = real_lines()
    ok = 0
    for _ in range(iterations):
        ok += run_one(rnd, pool, tmp)
    return ok


def test_fuzz_seeded(tmp_path):
    loaded = fuzz(300, 12345, tmp_path)
    assert 0 < loaded < 300  # both outcomes occur


if __name__ == "__main__":
    import argparse
    import tempfile
    ap = argparse.ArgumentParser()
    ap.add_argument("--iterations", type=int, default=20000)
    ap.add_argument("--seed", type=int, default=random.randrange(1 << 30))
    args = ap.parse_args()
    with tempfile.TemporaryDirectory() as d:
        print(f"seed {args.seed}: ", end="", flush=True)
        n = fuzz(args.iterations, args.seed, Path(d))
        print(f"{args.iterations} files, {n} loaded, no crash")
    sys.exit(0)
