"""Reads that produce many errors: merging stays linear and rendering stays bounded."""
import re

import pytest

import corvane_connector as cc
from pdb_lines import atom, write

load = cc.py_io.load


def anisou(serial):
    return (f"ANISOU{serial:5d}  CA  ALA A   1      100    200    300      0      0      0"
            "       C  ")


def test_many_distinct_errors_merge_by_first_match(tmp_path):
    # Every ANISOU names a missing atom, so each serial is its own record; serial 7 comes
    # twice and its two lines merge into the first record for 7.
    n = 33592
    lines = [anisou(s) for s in range(1, n + 1)] + [anisou(7), atom(99999)]
    with pytest.raises(OSError) as err:
        load(write(tmp_path / "many.pdb", lines))
    msg = str(err.value)
    assert msg.count("InvalidatingError: Atom not found for ANISOU record") == n
    records = msg.split("; InvalidatingError")
    seven = [r for r in records if "serial number 7 (name" in r]
    assert len(seven) == 1
    assert re.findall(r"^(\d+) *│ ANISOU", seven[0], re.M) == ["7", str(n + 1)]
    # File order of the records is kept.
    order = [int(m) for m in re.findall(r"serial number (\d+) \(name", msg)]
    assert order == list(range(1, n + 1))


@pytest.mark.parametrize("count, shown, more", [(20, 20, None), (21, 20, 1), (5000, 20, 4980)])
def test_rendering_shows_at_most_twenty_rows(tmp_path, count, shown, more):
    bad = atom(charge="1x")
    with pytest.raises(OSError) as err:
        load(write(tmp_path / "e.pdb", [bad] * count))
    msg = str(err.value)
    assert len(re.findall(r"^\d+ *│ ATOM", msg, re.M)) == shown
    tail = re.findall(r"… and (\d+) more", msg)
    assert tail == ([] if more is None else [str(more)])
    # The record still closes and ends with its long description.
    assert msg.rstrip().endswith("so two characters in total.")
    assert "╵\nThe charge is not properly signed" in msg


def test_mmcif_text_read_as_pdb_gives_a_bounded_message(tmp_path):
    # Every loop row is a line the PDB reader cannot use; the message stays small.
    rows = [f"ATOM   {i:<5} C CA  . ALA A 1 {i:<4} ? 1.000 2.000 3.000 1.00 10.00 ? 1 ALA A CA 1"
            for i in range(1, 20001)]
    path = tmp_path / "x.cif"
    path.write_text("data_x\nloop_\n_atom_site.group_PDB\n" + "\n".join(rows) + "\n")
    with pytest.raises(OSError) as err:
        cc.py_io.load_pdb(str(path))
    msg = str(err.value)
    assert "Invalid data in field" in msg and "… and " in msg
    assert len(msg) < 20000


@pytest.mark.parametrize("field_col", [31, 55])
def test_huge_line_renders_as_a_long_one(tmp_path, field_col):
    # A line past the size kept whole renders exactly as a long line kept whole.
    def message(length):
        line = atom().ljust(length, "y")
        line = line[:field_col - 1] + "  x.xxx " + line[field_col + 7:]
        with pytest.raises(OSError) as err:
            load(write(tmp_path / "l.pdb", [line]))
        return str(err.value)

    assert message(5000) == message(100_000)
    assert message(3000) == message(5000)
