import gzip
import os
import subprocess
import sys
import textwrap
from pathlib import Path

import numpy as np
import pytest

from child_process import child_env

import corvane_connector as cc
import dssp_reference as ref

DATA = Path(__file__).resolve().parent / "data"
hb = cc.py_hbond


@pytest.fixture(scope="module")
def entries(tmp_path_factory):
    tmp = tmp_path_factory.mktemp("hbond")
    out = {"1aki": cc.py_io.load(str(DATA / "1aki.pdb"))}
    for name in ("1k6p", "3o5r"):
        path = tmp / f"{name}.pdb"
        path.write_bytes(gzip.decompress((DATA / "dssp" / f"{name}.pdb.gz").read_bytes()))
        out[name] = cc.py_io.load(str(path))
    return out


@pytest.mark.parametrize("name", ["1aki", "3o5r"])
@pytest.mark.parametrize("cutoff", [3.5, 2.9])
def test_geometric_matches_reference(entries, name, cutoff):
    pdb = entries[name]
    rows = hb.geometric_hbonds(pdb, dist_cutoff=cutoff)
    want = ref.geometric_rows(pdb, cutoff)
    assert rows.dtype == np.float64 and rows.flags.c_contiguous
    assert rows.shape == want.shape and len(want) > 0
    assert np.array_equal(rows, want)


@pytest.mark.parametrize("cutoff", [-0.5, 0.0, 1, -2.0])
def test_backbone_cutoffs(entries, cutoff):
    pdb = entries["1k6p"]
    rows = hb.backbone_hbonds(pdb, cutoff)
    assert np.array_equal(rows, ref.hbond_rows(ref.backbone(pdb), cutoff))
    assert np.all(rows[:, 2] < cutoff)
    assert np.array_equal(rows[:, :2], np.round(rows[:, :2]))
    counts = hb.hbond_count_per_residue(pdb, energy_cutoff=cutoff)
    assert counts.sum() == 2 * len(rows)
    if cutoff > 0:
        assert np.any(rows[:, 2] > 0)


def test_defaults_and_batches(entries):
    pdbs = list(entries.values())
    rows = [hb.backbone_hbonds(p) for p in pdbs]
    counts = [hb.hbond_count_per_residue(p) for p in pdbs]
    assert np.array_equal(rows[0], hb.backbone_hbonds(pdbs[0], -0.5))
    for n_threads in (None, 1, 4, 0, -3):
        got = hb.batch_backbone_hbonds(pdbs, n_threads=n_threads)
        assert all(g.dtype == np.float64 and g.shape[1] == 4 for g in got)
        assert all(np.array_equal(a, b) for a, b in zip(got, rows))
        got = hb.batch_hbond_count(pdbs, -0.5, n_threads)
        assert all(g.dtype == np.uint32 and np.array_equal(a, b) for g, a, b in zip(got, got, counts))
    cut = hb.batch_backbone_hbonds(pdbs[:1], energy_cutoff=-1)
    assert np.array_equal(cut[0], hb.backbone_hbonds(pdbs[0], -1))
    assert hb.batch_backbone_hbonds([]) == [] and hb.batch_hbond_count([]) == []


def test_empty_results(tmp_path):
    path = tmp_path / "waters.pdb"
    path.write_text(
        "HETATM    1  O   HOH A 101      10.000  10.000  10.000  1.00 20.00           O\n"
        "HETATM    2  O   HOH B 102      12.000  10.000  10.000  1.00 20.00           O\n"
        "END\n")
    pdb = cc.py_io.load(str(path))
    assert hb.backbone_hbonds(pdb).shape == (0, 4)
    assert hb.hbond_count_per_residue(pdb).shape == (0,)
    assert hb.batch_backbone_hbonds([pdb])[0].shape == (0, 4)
    # Two waters of different residues: one row each way.
    assert np.array_equal(hb.geometric_hbonds(pdb), [[0, 1, 2.0], [1, 0, 2.0]])
    assert hb.geometric_hbonds(pdb, 1.0).shape == (0, 3)


@pytest.mark.parametrize(
    "call, exc, message",
    [
        (lambda p: hb.backbone_hbonds(None), TypeError, "argument 'pdb': 'NoneType' object cannot be converted to 'PyPDB'"),
        (lambda p: hb.backbone_hbonds(p, None), TypeError, "argument 'energy_cutoff': "),
        (lambda p: hb.hbond_count_per_residue(p, energy_cutoff="x"), TypeError, "argument 'energy_cutoff': "),
        (lambda p: hb.geometric_hbonds(p, dist_cutoff=None), TypeError, "argument 'dist_cutoff': "),
        (lambda p: hb.batch_hbond_count((p,)), TypeError, "argument 'structures': 'tuple' object cannot be converted to 'PyList'"),
        (lambda p: hb.batch_backbone_hbonds([p, "x"]), TypeError, "'str' object cannot be converted to 'PyPDB'"),
        (lambda p: hb.batch_hbond_count([p], None), TypeError, "argument 'energy_cutoff': "),
        (lambda p: hb.batch_backbone_hbonds([p], -0.5, 2**31), OverflowError, None),
        (lambda p: hb.batch_backbone_hbonds([p], -0.5, -2**31 - 1), OverflowError, None),
        (lambda p: hb.batch_hbond_count([p], n_threads=1.5), TypeError, "argument 'n_threads': "),
    ],
)
def test_argument_errors(entries, call, exc, message):
    with pytest.raises(exc) as info:
        call(entries["1aki"])
    if message is not None:
        assert str(info.value).startswith(message)


def test_docstrings():
    assert hb.__all__ == ["backbone_hbonds", "geometric_hbonds", "hbond_count_per_residue",
                          "batch_hbond_count", "batch_backbone_hbonds"]
    heads = {
        "backbone_hbonds": "(pdb, energy_cutoff=...)|Detect backbone hydrogen bonds using the Kabsch-Sander energy criterion.",
        "geometric_hbonds": "(pdb, dist_cutoff=3.5)|Detect geometric hydrogen bonds between polar atoms.",
        "hbond_count_per_residue": "(pdb, energy_cutoff=...)|Count backbone H-bonds per residue (how many H-bonds each residue participates in).",
        "batch_hbond_count": "(structures, energy_cutoff=..., n_threads=None)|Per-residue H-bond counts for many structures in parallel.",
        "batch_backbone_hbonds": "(structures, energy_cutoff=..., n_threads=None)|Batch backbone H-bonds for many structures in parallel.",
    }
    for name, head in heads.items():
        signature, summary = head.split("|")
        fn = getattr(hb, name)
        assert fn.__text_signature__ == signature
        assert fn.__doc__.startswith(summary + "\n\n")


# A 100,000-residue structure (backbone atoms of lysozyme, tiled over a grid of copies) must
# run in memory linear in its size; an all-pairs table would need 10 GB. Under a tight
# address-space limit the same call must raise MemoryError instead of aborting.
LARGE = textwrap.dedent("""
    import resource, sys
    import corvane_connector as cc

    def vm_bytes():
        for line in open("/proc/self/status"):
            if line.startswith("VmSize:"):
                return int(line.split()[1]) * 1024

    pdb = cc.py_io.load(sys.argv[1])
    resource.setrlimit(resource.RLIMIT_AS, (vm_bytes() + (1 << 30),) * 2)
    ss = cc.py_dssp.dssp(pdb)
    rows = cc.py_hbond.backbone_hbonds(pdb)
    counts = cc.py_hbond.hbond_count_per_residue(pdb)
    assert counts.sum() == 2 * len(rows)
    print(len(ss), ss.count("H"), len(rows))
    del rows, counts
    resource.setrlimit(resource.RLIMIT_AS, (vm_bytes() + (4 << 20),) * 2)
    try:
        cc.py_dssp.dssp(pdb)
    except MemoryError:
        print("MemoryError")
""")


# Address-space limits and a sanitizer's shadow memory do not mix.
@pytest.mark.skipif("libasan" in os.environ.get("LD_PRELOAD", ""), reason="sanitizer build")
def test_large_structure_linear_memory_and_memory_error(tmp_path):
    backbone = [l for l in (DATA / "1aki.pdb").read_text().splitlines()
                if l.startswith("ATOM") and l[12:16].strip() in ("N", "CA", "C", "O")]
    per_copy = len({l[22:27] for l in backbone})
    copies = -(-100_000 // per_copy)
    chain_ids = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789"
    copies_per_chain = 9999 // per_copy - 1
    out, serial = [], 0
    for k in range(copies):
        chain = chain_ids[k // copies_per_chain]
        offset = (k % copies_per_chain) * (per_copy + 1)
        shift = np.array([k % 30, (k // 30) % 30, k // 900], dtype=float) * 60.0
        for l in backbone:
            serial = serial % 99999 + 1
            xyz = np.array([float(l[30:38]), float(l[38:46]), float(l[46:54])]) + shift
            out.append(f"{l[:6]}{serial:5d}{l[11:21]}{chain}{resseq_shift(l, offset)}"
                       f"{xyz[0]:8.3f}{xyz[1]:8.3f}{xyz[2]:8.3f}{l[54:]}")
    path = tmp_path / "large.pdb"
    path.write_text("\n".join(out) + "\nEND\n")
    res = subprocess.run([sys.executable, "-c", LARGE, str(path)], capture_output=True,
                         text=True, timeout=600, env=child_env())
    assert res.returncode == 0, res.stderr
    first, last = res.stdout.split("\n")[:2]
    n, n_helix, n_rows = map(int, first.split())
    assert n == copies * per_copy >= 100_000 and n_helix > 0.2 * n and n_rows > n // 2
    assert last == "MemoryError"


def resseq_shift(line, offset):
    return f"{int(line[22:26]) + offset:4d}{line[26]}   "
