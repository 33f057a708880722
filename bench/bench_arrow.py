"""Columnar export benchmark against pyarrow measured in the same run.

Run by hand: PYTHONPATH=build/dev python3 bench/bench_arrow.py
For 100,000 and 1,000,000 atoms: to_arrow_ipc, from_arrow_ipc, to_parquet and from_parquet
against pyarrow building the same 17-column table from NumPy arrays and writing or reading it
(IPC file bytes; Parquet with ZSTD level 1). Ratio = pyarrow time / ours. Our readers build
the whole structure hierarchy, while pyarrow's IPC read maps the bytes without copying; the
"/numpy" rows compare against pyarrow reading and materialising every column instead.
"""
import os
import tempfile
import time

import numpy as np
import pyarrow as pa
import pyarrow.parquet as pq

import corvane_connector as cc

NAMES = np.array(["N", "CA", "C", "O", "CB", "CG", "CD", "NE"])
ELEMENTS = np.array(["N", "C", "C", "O", "C", "C", "C", "N"])


def columns(n):
    i = np.arange(n)
    rng = np.random.default_rng(1)
    return {
        "structure_id": np.full(n, "bench"), "model": np.zeros(n, np.uint32),
        "chain_id": np.array(list("ABCDEFGH"))[(i // 100_000) % 8],
        "residue_name": np.full(n, "ARG"), "residue_serial": (i // 8).astype(np.int64),
        "insertion_code": None, "conformer_id": None, "atom_name": NAMES[i % 8],
        "atom_serial": (i + 1).astype(np.int64), "element": ELEMENTS[i % 8],
        "x": rng.random(n) * 100, "y": rng.random(n) * 100, "z": rng.random(n) * 100,
        "b_factor": rng.random(n) * 50, "occupancy": np.ones(n),
        "is_hetero": np.zeros(n, bool), "is_backbone": (i % 8) < 4,
    }


SCHEMA = pa.schema([
    ("structure_id", pa.string(), False), ("model", pa.uint32(), False),
    ("chain_id", pa.string(), False), ("residue_name", pa.string(), False),
    ("residue_serial", pa.int64(), False), ("insertion_code", pa.string()),
    ("conformer_id", pa.string()), ("atom_name", pa.string(), False),
    ("atom_serial", pa.int64(), False), ("element", pa.string()),
    ("x", pa.float64(), False), ("y", pa.float64(), False), ("z", pa.float64(), False),
    ("b_factor", pa.float64(), False), ("occupancy", pa.float64(), False),
    ("is_hetero", pa.bool_(), False), ("is_backbone", pa.bool_(), False)])


def pa_table(cols):
    n = len(cols["x"])
    arrays = [pa.nulls(n, pa.string()) if cols[f.name] is None
              else pa.array(cols[f.name], type=f.type) for f in SCHEMA]
    return pa.Table.from_arrays(arrays, schema=SCHEMA)


def pa_ipc(table):
    sink = pa.BufferOutputStream()
    with pa.ipc.new_file(sink, table.schema) as w:
        w.write_table(table)
    return sink.getvalue().to_pybytes()


def best(f, repeat=5):
    times = []
    for _ in range(repeat):
        t = time.perf_counter()
        f()
        times.append(time.perf_counter() - t)
    return min(times)


def main():
    A = cc.py_arrow
    tmp = tempfile.mkdtemp()
    ours_pq, theirs_pq = os.path.join(tmp, "o.parquet"), os.path.join(tmp, "p.parquet")
    print(f"{'atoms':>9} {'operation':<16} {'ours':>10} {'pyarrow':>10} {'ratio':>6}")
    for n in (100_000, 1_000_000):
        cols = columns(n)
        (_, pdb), = A.from_arrow_ipc(pa_ipc(pa_table(cols)))
        data = A.to_arrow_ipc(pdb, "bench")
        rows = [
            ("to_arrow_ipc", lambda: A.to_arrow_ipc(pdb, "bench"),
             lambda: pa_ipc(pa_table(cols))),
            ("from_arrow_ipc", lambda: A.from_arrow_ipc(data),
             lambda: pa.ipc.open_file(data).read_all()),
            ("to_parquet", lambda: A.to_parquet(pdb, ours_pq, "bench"),
             lambda: pq.write_table(pa_table(cols), theirs_pq, compression="zstd",
                                    compression_level=1)),
            ("from_parquet", lambda: A.from_parquet(ours_pq), lambda: pq.read_table(theirs_pq)),
            # Reading into usable values: every column materialised as a NumPy array.
            ("from_ipc/numpy", lambda: A.from_arrow_ipc(data),
             lambda: [c.to_numpy(zero_copy_only=False)
                      for c in pa.ipc.open_file(data).read_all().columns]),
            ("from_pq/numpy", lambda: A.from_parquet(ours_pq),
             lambda: [c.to_numpy(zero_copy_only=False)
                      for c in pq.read_table(theirs_pq).columns]),
        ]
        for name, ours, theirs in rows:
            t_ours, t_pa = best(ours), best(theirs)
            print(f"{n:>9} {name:<16} {t_ours * 1e3:>8.1f}ms {t_pa * 1e3:>8.1f}ms "
                  f"{t_pa / t_ours:>6.2f}")


if __name__ == "__main__":
    main()
