"""Saved files as other programs read them: gemmi and mkdssp, run as black boxes."""

import gzip
import shutil
import subprocess

import pytest

import corvane_connector as cc
from pdb_lines import atom, write

io = cc.py_io

needs_mkdssp = pytest.mark.skipif(shutil.which("mkdssp") is None, reason="mkdssp not installed")


@pytest.fixture
def gemmi():
    return pytest.importorskip("gemmi")


def test_gemmi_reads_every_model_of_a_saved_ensemble(gemmi, data_dir, tmp_path):
    pdb = io.load(str(data_dir / "1l2y.pdb.gz"))  # 38 models: serials of two digits
    out = tmp_path / "ensemble.pdb"
    io.save_pdb(pdb, str(out))
    st = gemmi.read_structure(str(out))
    assert [m.num for m in st] == [m.serial_number for m in pdb.models] == list(range(1, 39))
    assert all(m.count_atom_sites() == pdb.atom_count for m in st)


def dssp_rows(pdb_path, tmp_path):
    out = tmp_path / (pdb_path.name + ".dssp")
    # An archive file takes well under a second; a misread one ran for minutes.
    subprocess.run(["mkdssp", str(pdb_path), str(out)], check=True, capture_output=True, timeout=30)
    text = out.read_text()
    # Number, residue, chain, amino acid and secondary structure of every residue; a bridged
    # cysteine is named by its bridge's letter only where SSBOND records pair it, and saved
    # files hold no SSBOND records.
    rows = text[text.index("  #  RESIDUE"):].splitlines()[1:]
    return [row[:13] + ("C" if row[13].islower() else row[13]) + row[14:17] for row in rows]


@needs_mkdssp
@pytest.mark.parametrize("entry", ["1aki.pdb", "5h73.pdb.gz"])  # 5h73 has site remarks
def test_mkdssp_reads_a_saved_crystal_entry_as_the_archive_file(data_dir, tmp_path, entry):
    src = data_dir / entry
    archive = tmp_path / "archive.pdb"
    archive.write_bytes((gzip.open(src) if entry.endswith(".gz") else open(src, "rb")).read())
    saved = tmp_path / "saved.pdb"
    io.save_pdb(io.load(str(src)), str(saved))
    rows = dssp_rows(saved, tmp_path)
    assert len(rows) > 100
    assert rows == dssp_rows(archive, tmp_path)


def test_gemmi_reads_a_saved_mmcif_with_two_ncs_operators(gemmi, tmp_path):
    lines = [
        "MTRIX1   1  0.000000 -1.000000  0.000000        1.00000    1",
        "MTRIX2   1  1.000000  0.000000  0.000000        2.00000    1",
        "MTRIX3   1  0.000000  0.000000  1.000000        3.00000    1",
        "MTRIX1   2 -1.000000  0.000000  0.000000       10.00000",
        "MTRIX2   2  0.000000 -1.000000  0.000000        5.00000",
        "MTRIX3   2  0.000000  0.000000  1.000000       -2.50000",
        atom(1), atom(2, name=" CB "),
    ]
    pdb = io.load(write(tmp_path / "ncs.pdb", lines + ["END"]))
    out = tmp_path / "ncs.cif"
    io.save_mmcif(pdb, str(out))
    st = gemmi.read_structure(str(out))
    assert [(op.id, op.given) for op in st.ncs] == [("1", True), ("2", False)]
    assert st.ncs[0].tr.mat.tolist() == [[0, -1, 0], [1, 0, 0], [0, 0, 1]]
    assert st.ncs[1].tr.mat.tolist() == [[-1, 0, 0], [0, -1, 0], [0, 0, 1]]
    assert st.ncs[1].tr.vec.tolist() == [10, 5, -2.5]
