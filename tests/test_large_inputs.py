"""Inputs far larger than their files: long gzip lines, blank gzip streams, endless devices.
Each read runs in a child process, so its peak memory can be measured and bounded."""
import json
import os
import subprocess
import sys
import textwrap
import zlib

import pytest

from pdb_lines import atom

MIB = 1 << 20
SIZE = 256 * MIB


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
    out = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True,
                         env=dict(os.environ), timeout=120)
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


@pytest.mark.parametrize("loader", ["load_pdb", "load_mmcif"])
def test_endless_device_is_a_memory_error_naming_it(loader):
    msg, _ = run_child(f"""
        try:
            cc.py_io.{loader}("/dev/zero")
        except MemoryError as e:
            result = str(e)
    """, limit_as=512 * MIB)
    assert msg == "Out of memory while reading /dev/zero"
