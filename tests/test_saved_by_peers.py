"""Saved files as other programs read them: gemmi, mkdssp, pdbfixer and Biopython, run as
black boxes."""

import gzip
import shutil
import subprocess
import warnings

import pytest

import corvane_connector as cc
from pdb_lines import atom, write
from peers import peer

io = cc.py_io

needs_mkdssp = pytest.mark.skipif(shutil.which("mkdssp") is None, reason="mkdssp not installed")


@pytest.fixture
def gemmi():
    return peer("gemmi")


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


@pytest.fixture
def altloc_1aki(data_dir, tmp_path):
    """1aki whose Ser 24 side chain stands in locations A and B: its backbone atoms, without
    location, are shared by both conformers."""
    lines = []
    for line in (data_dir / "1aki.pdb").read_text().splitlines():
        if line.startswith("ATOM") and line[17:26] == "SER A  24" and line[13:16] not in (
                "N  ", "CA ", "C  ", "O  "):
            lines += [line[:16] + alt + line[17:54] + "  0.50" + line[60:] for alt in "AB"]
        else:
            lines.append(line)
    return io.load(write(tmp_path / "altloc.pdb", lines))


@pytest.mark.parametrize("ext", ["pdb", "cif"])
def test_gemmi_reads_unique_ids_in_a_saved_altloc_structure(gemmi, altloc_1aki, tmp_path, ext):
    out = tmp_path / f"saved.{ext}"
    io.save(altloc_1aki, str(out))
    st = gemmi.read_structure(str(out))
    rows = sum(l.startswith(("ATOM", "HETATM")) for l in out.read_text().splitlines())
    serials = [a.serial for chain in st[0] for res in chain for a in res]
    assert len(serials) == len(set(serials)) == rows
    ser24 = st[0]["A"]["24"][0]
    assert sorted((a.name, a.altloc) for a in ser24 if a.name in ("CA", "OG")) == [
        ("CA", "A"), ("CA", "B"), ("OG", "A"), ("OG", "B")]


@needs_mkdssp
def test_mkdssp_reads_a_saved_mmcif_of_an_altloc_structure(altloc_1aki, tmp_path):
    # A repeated _atom_site.id made it refuse the file.
    out = tmp_path / "saved.cif"
    io.save_mmcif(altloc_1aki, str(out))
    subprocess.run(["mkdssp", str(out), str(tmp_path / "saved.dssp")], check=True,
                   capture_output=True, timeout=30)


def test_pdbfixer_finds_the_missing_residues_of_a_saved_file(data_dir, tmp_path):
    fixer = peer("pdbfixer")
    # 4gxy cut down to its phosphorus atoms, one atom of each other residue and its water: nine
    # residues of the sequence have no atoms.
    archive = tmp_path / "archive.pdb"
    archive.write_bytes(gzip.open(data_dir / "4gxy_p_trace.pdb.gz").read())
    saved = tmp_path / "saved.pdb"
    io.save_pdb(io.load(str(archive)), str(saved))

    def missing(path):
        f = fixer.PDBFixer(filename=str(path))
        f.findMissingResidues()
        return f.missingResidues

    assert sum(map(len, missing(archive).values())) == 9
    assert missing(saved) == missing(archive)


def test_biopython_reads_a_saved_file_without_warnings(data_dir, tmp_path):
    bio = peer("Bio.PDB", "biopython")
    out = tmp_path / "saved.pdb"
    io.save_pdb(io.load(str(data_dir / "1aki.pdb")), str(out))
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        st = bio.PDBParser().get_structure("1aki", str(out))
    assert len(list(st.get_atoms())) == 1079
