"""Inputs far larger than their files: long gzip lines, blank gzip streams, endless devices.
Each read runs in a child process, so its peak memory can be measured and bounded."""
import json
import os
import re
import textwrap
import zlib

import pytest

from child_process import run_python
from pdb_lines import atom

MIB = 1 << 20
SIZE = 256 * MIB
# The address sanitizer's operator new aborts when memory runs out instead of throwing.
NEEDS_THROWING_NEW = pytest.mark.skipif("libasan" in os.environ.get("LD_PRELOAD", ""),
                                        reason="operator new does not throw under the sanitizer")


def gzip_members(path, parts):
    """A gzip file with one member per part; a part is bytes or (byte, count) repeated."""
    with open(path, "wb") as f:
        for part in parts:
            z = zlib.compressobj(1, zlib.DEFLATED, 31)
            chunks = [part] if isinstance(part, bytes) else [part[0] * MIB] * (part[1] // MIB)
            for c in chunks:
                f.write(z.compress(c))
            f.write(z.flush())
    return str(path)


def run_child(code, limit_as=None):
    """Runs `code` after importing the module; it sets `result`. Returns (result, peak growth
    in bytes of the resident set during `code`)."""
    script = textwrap.dedent("""
        import json, resource
        import corvane_connector as cc
        limit = {limit}
        if limit:
            with open("/proc/self/status") as f:
                vm = next(int(l.split()[1]) for l in f if l.startswith("VmSize:")) * 1024
            resource.setrlimit(resource.RLIMIT_AS, (vm + limit, vm + limit))
        before = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
        result = None
    """).format(limit=limit_as) + textwrap.dedent(code) + textwrap.dedent("""
        after = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
        print(json.dumps([result, (after - before) * 1024]))
    """)
    out = run_python(script, timeout=120, check=False)
    assert out.returncode == 0, out.stderr
    return json.loads(out.stdout.splitlines()[-1])


def test_long_line_in_a_gzip_stream(tmp_path):
    # Two members take the streaming path; the long line spans hundreds of blocks.
    head = (atom(1) + "\n").encode()
    path = gzip_members(tmp_path / "long.pdb.gz", [head, (b"x", SIZE),
                                                 ("\n" + atom(2, resseq=2) + "\n").encode()])
    (atoms, warnings), grown = run_child(f"""
        pdb = cc.py_io.load({path!r})
        result = [pdb.atom_count, len(pdb.parse_warnings)]
    """)
    assert atoms == 2
    # Memory holds the line being read, not a multiple of it.
    assert grown < 1.4 * SIZE


@pytest.mark.parametrize("members", [1, 2])
def test_gzip_of_blanks_read_as_mmcif(tmp_path, members):
    parts = [(b" ", SIZE)] if members == 1 else [(b" ", SIZE // 2), (b" ", SIZE // 2)]
    path = gzip_members(tmp_path / "blank.cif.gz", parts)
    msg, grown = run_child(f"""
        try:
            cc.py_io.load({path!r})
        except OSError as e:
            result = str(e)
    """)
    assert msg.startswith(f"Failed to read {path}: ")
    assert grown < 1.4 * SIZE


@pytest.mark.parametrize("call, operation", [
    ("cc.py_io.load_pdb('/dev/zero')", "reading /dev/zero"),
    ("cc.py_io.load_mmcif('/dev/zero')", "reading /dev/zero"),
    ("cc.py_io.batch_load([{zero!r}])", "reading {zero}"),
    ("cc.py_sasa.load_and_sasa([{zero!r}])", "reading {zero}"),
    ("cc.py_dssp.load_and_dssp([{zero!r}])", "reading {zero}"),
    pytest.param("cc.py_msa.SearchEngine([(1, 'A' * 60000)], k=3).search('A' * 65000)",
                 "collecting prefilter k-mer hits", marks=NEEDS_THROWING_NEW),
    pytest.param("import random; r = random.Random(1); s = lambda n: ''.join(r.choice("
                 "'ACDEFGHIKLMNPQRSTVWY') for _ in range(n)); "
                 "cc.py_msa.SearchEngine([(1, s(60000))], k=3).search(s(65000))",
                 "building the search traceback", marks=NEEDS_THROWING_NEW),
    ("cc.py_sasa.batch_total_sasa([cc.py_io.load({lysozyme!r})], n_points=2**62)",
     "placing surface test points"),
])
def test_memory_error_names_the_operation_and_its_size(tmp_path, data_dir, call, operation):
    zero = str(tmp_path / "zero.pdb")
    os.symlink("/dev/zero", zero)
    names = dict(zero=zero, lysozyme=str(data_dir / "1aki.pdb"))
    msg, _ = run_child(f"""
        try:
            {call.format(**names)}
        except MemoryError as e:
            result = str(e)
    """, limit_as=512 * MIB)
    assert re.fullmatch(r"Out of memory while " + re.escape(operation.format(**names)) +
                        r" \(\d+ bytes wanted\)", msg), msg
