"""Exact lines of the PDB writer, from small files read and saved again."""
import gzip

import pytest

import corvane_connector as cc

from pdb_lines import atom, hetatm, put, write

io = cc.py_io


def saved_lines(tmp_path, lines):
    src = write(tmp_path / "in.pdb", lines + ["END"])
    out = tmp_path / "out.pdb"
    io.save_pdb(io.load(src), str(out))
    return out.read_text().splitlines()


def first(lines, prefix):
    return next(l for l in lines if l.startswith(prefix))


BASE = "ATOM      1  CA  ALA A   1       1.000  -2.500  10.000  1.00 20.00           C"


@pytest.mark.parametrize(
    "line, expected",
    [
        (atom(x=1, y=-2.5, z=10, b=20), BASE),
        (atom(serial=99999, x=1, y=-2.5, z=10, b=20), BASE.replace("ATOM      1", "ATOM  99999")),
        (atom(resseq=-12, x=1, y=-2.5, z=10, b=20), BASE.replace("A   1", "A -12")),
        (atom(charge="2-", x=1, y=-2.5, z=10, b=20), BASE + "2-"),
        (atom(charge="9+", x=1, y=-2.5, z=10, b=20), BASE + "9+"),
        (atom(x=-0.0001, y=-2.5, z=10, b=20), BASE.replace("   1.000", "  -0.000")),
        (atom(alt="B", icode="A", x=1, y=-2.5, z=10, b=20),
         BASE.replace(" ALA A   1 ", "BALA A   1A")),
        # Text fields keep their leading zeros (ligand codes).
        (hetatm(resname="0G7", x=1, y=-2.5, z=10, b=20),
         "HETATM" + BASE[6:].replace("ALA", "0G7")),
        # Blank element columns: the element comes from the name columns.
        (atom(name="1HB ", element="  ", x=1, y=-2.5, z=10, b=20),
         BASE[:12] + " 1HB" + BASE[16:76] + " H"),
        # Names of two-letter elements start in column 13, four-character names fill 13-16.
        (hetatm(name="CA  ", resname=" CA", element="CA", x=1, y=-2.5, z=10, b=20),
         "HETATM" + BASE[6:12] + "CA    CA" + BASE[20:76] + "CA"),
        (atom(name="HD21", resname="ASN", element=" H", x=1, y=-2.5, z=10, b=20),
         BASE[:12] + "HD21 ASN" + BASE[20:76] + " H"),
    ],
)
def test_atom_lines(tmp_path, line, expected):
    assert first(saved_lines(tmp_path, [line]), ("ATOM", "HETATM")) == expected


def test_serial_wrap_written_as_zero(tmp_path):
    lines = [atom(serial=99999), atom(serial=0, name=" CB ")]
    out = saved_lines(tmp_path, lines)
    atoms = [l for l in out if l.startswith("ATOM")]
    assert atoms[1][6:11] == "    0"
    # The reader adds the wrap back.
    back = io.load(str(tmp_path / "out.pdb"))
    assert [a.serial_number for a in back.atoms] == [99999, 100000]


def test_anisou_round_trip_is_exact(tmp_path):
    base = atom(x=1, y=-2.5, z=10, b=20)
    anisou = put("ANISOU" + base[6:27], 29, "    100   1234    577    -12      0      1")
    out = saved_lines(tmp_path, [base, anisou])
    assert first(out, "ANISOU")[28:70] == "    100   1234    577    -12      0      1"


def test_models_ter_and_end(tmp_path):
    lines = ["MODEL        1", atom(), atom(serial=2, name=" CB "), "ENDMDL",
             "MODEL        2", atom(), atom(serial=2, name=" CB "), "ENDMDL"]
    out = saved_lines(tmp_path, lines)
    records = [l[:6].strip() for l in out]
    assert records == ["MODEL", "ATOM", "ATOM", "TER", "ENDMDL",
                       "MODEL", "ATOM", "ATOM", "TER", "ENDMDL", "END"]
    assert out[0] == "MODEL        1"
    assert out[3] == "TER       2      ALA A   1"
    # Padded as in archive files: readers that take the record name from six columns know it.
    assert out[-1] == "END" + " " * 77


def test_single_model_has_no_model_records(tmp_path):
    out = saved_lines(tmp_path, [atom()])
    assert [l[:6].strip() for l in out] == ["ATOM", "TER", "END"]


def test_microheterogeneity_does_not_stop_a_save(tmp_path):
    # Residue 2 holds SER (altloc A) and ALA (altloc B): SEQRES takes the primary conformer's name.
    lines = [
        "DBREF  XXXX A    1     3  UNP    P00000   TEST_HUMAN       1      3",
        "SEQRES   1 A    3  GLY SER VAL",
        atom(serial=1, name=" CA ", resname="GLY", resseq=1),
        atom(serial=2, name=" CA ", resname="SER", resseq=2, alt="A", occ=0.5),
        atom(serial=3, name=" CA ", resname="ALA", resseq=2, alt="B", occ=0.5),
        atom(serial=4, name=" CA ", resname="VAL", resseq=3),
    ]
    out = saved_lines(tmp_path, lines)
    assert first(out, "SEQRES").endswith("GLY SER VAL")


def coordinate_records(text):
    """MODEL lines, and columns 1-27 and 77-78 of ATOM/HETATM lines: the columns the layout fixes."""
    return [l[:27] + "|" + l[76:78] if l.startswith(("ATOM", "HETATM")) else l[:14]
            for l in text.splitlines() if l.startswith(("ATOM  ", "HETATM", "MODEL "))]


@pytest.mark.parametrize("entry", ["1aki.pdb", "5h73.pdb.gz", "1l2y.pdb.gz"])
def test_saved_columns_are_the_archive_layout(data_dir, tmp_path, entry):
    src = data_dir / entry
    original = (gzip.open(src, "rt") if entry.endswith(".gz") else open(src)).read()
    out = tmp_path / "out.pdb"
    io.save_pdb(io.load(str(src)), str(out))
    saved = coordinate_records(out.read_text())
    assert saved == coordinate_records(original)


def test_left_aligned_files_of_earlier_versions_still_read(data_dir):
    # Written by the writer before it took the archive layout: every field left-aligned.
    old = io.load(str(data_dir / "1l2y_2models_left_aligned.pdb.gz"))
    new = io.load(str(data_dir / "1l2y_2models.pdb.gz"))
    assert old.parse_warnings == []
    assert [m.serial_number for m in old.models] == [m.serial_number for m in new.models]
    fields = lambda p: [(a.serial_number, a.name, a.element, a.residue_name, a.chain_id,
                         a.residue_serial_number) for m in p.models for a in m.atoms]
    assert fields(old) == fields(new)
    assert (old.coords == new.coords).all()


CIF_HEAD = "data_t\nloop_\n" + "".join(f"_atom_site.{c}\n" for c in (
    "group_PDB", "id", "type_symbol", "label_atom_id", "label_comp_id", "label_asym_id",
    "label_seq_id", "auth_seq_id", "Cartn_x", "Cartn_y", "Cartn_z", "occupancy",
    "B_iso_or_equiv", "pdbx_formal_charge"))


def cif_structure(tmp_path, residues):
    """A structure read from mmCIF, whose values PDB columns may not hold: one atom per
    (chain, residue number, residue name[, atom name, charge, occupancy, B factor])."""
    rows = []
    for i, (chain, seq, resname, *rest) in enumerate(residues):
        name, charge, occ, b = rest + ["CA", 0, 1.0, 10.0][len(rest):]
        rows.append(f"ATOM {i + 1} C {name} {resname} {chain} {seq} {seq} 1 2 3 {occ} {b} {charge}")
    path = tmp_path / "in.cif"
    path.write_text(CIF_HEAD + "\n".join(rows) + "\n")
    return io.load(str(path))


TOO_HIGH = "Residue ({}, None) has a serial number which is too high, max is 9999."
MISREAD = ("Residue ({}, None) would be read back as {}: after a residue 9999 the reader takes "
           "a 0 for 10000 and counts on from there.")


@pytest.mark.parametrize(
    "residues, refusal",
    [
        ([("A", 1, "ALA")], None),
        ([("A", 1, "ABCD")], 'Conformer ("ABCD", None) has a name which is too long, max 3 chars.'),
        ([("A", 1, "A1AA6")],
         'Conformer ("A1AA6", None) has a name which is too long, max 3 chars.'),
        ([("A", 9999, "ALA")], None),
        ([("A", 10000, "ALA")], TOO_HIGH.format(10000)),
        ([("A", 123456, "ALA")], TOO_HIGH.format(123456)),
        # The reader counts on past 9999 when a 0 follows it.
        ([("A", n, "ALA") for n in (9998, 9999, 10000, 10001)], None),
        ([("A", 9999, "ALA"), ("A", 10000, "ALA"), ("B", 1, "ALA")], MISREAD.format(1, 10001)),
        ([("A", 9999, "ALA"), ("B", 0, "ALA")], MISREAD.format(0, 10000)),
        ([("A", -999, "ALA")], None),
        ([("A", -1000, "ALA")],
         "Residue (-1000, None) has a serial number which is too low, min is -999."),
        ([("A", 1, "ASN", "HD21")], None),
        ([("A", 1, "LIG", "C1234")], "Atom 0 has a name which is too long, max 4 chars."),
        ([("A", 1, "ALA", "CA", -9)], None),
        ([("A", 1, "ALA", "CA", -10)],
         "Atom 0 has a charge which is out of bounds, max is 9 min is -9."),
        ([("A", 1, "ALA", "CA", 0, -99.99, 999.99)], None),
        ([("A", 1, "ALA", "CA", 0, -100.0)],
         "Atom 0 has a occupancy which is out of bounds, min is -99.99."),
        ([("A", 1, "ALA", "CA", 0, 1.0, 1000.0)],
         "Atom 0 has a b factor which is out of bounds, max is 999.99."),
    ],
)
def test_saved_values_read_back_or_the_save_is_refused(tmp_path, residues, refusal):
    pdb = cif_structure(tmp_path, residues)
    out = tmp_path / "out.pdb"
    if refusal:
        with pytest.raises(OSError) as info:
            io.save_pdb(pdb, str(out))
        assert "StrictWarning" in str(info.value) and refusal in str(info.value)
        assert str(info.value).endswith("; mmCIF holds these values: save the structure with save_mmcif.")
        assert not out.exists()
        return
    io.save_pdb(pdb, str(out))
    values = lambda p: [(a.chain_id, a.residue_serial_number, a.residue_name, a.name, a.charge,
                         a.occupancy, a.b_factor) for a in p.atoms]
    assert values(io.load(str(out))) == values(pdb)


LIGAND = hetatm(3, " C1 ", "LIG", resseq=3)
WATER = hetatm(4, " O  ", "HOH", resseq=4, element=" O")


@pytest.mark.parametrize(
    "lines, records, ter",
    [
        # TER follows the polymer; the chain's ligands and waters come after it.
        ([atom(1), atom(2, resname="GLY", resseq=2), LIGAND, WATER],
         "ATOM ATOM TER HETATM HETATM", ["TER       2      GLY A   2"]),
        # A modified residue ends the polymer.
        (["MODRES 1ABC MSE A    2  MET  SELENOMETHIONINE", atom(1),
          hetatm(2, "SE  ", "MSE", resseq=2, element="SE"),
          hetatm(3, "ZN  ", " ZN", resseq=3, element="ZN")],
         "ATOM HETATM TER HETATM", ["TER       2      MSE A   2"]),
        ([atom(1, " P  ", "  A", element=" P"), hetatm(2, "MG  ", " MG", resseq=2, element="MG")],
         "ATOM TER HETATM", ["TER       1        A A   1"]),
        # A chain without polymer ends with its last atom.
        ([hetatm(1, " O  ", "HOH", "W", 1, element=" O"),
          hetatm(2, " O  ", "HOH", "W", 2, element=" O")],
         "HETATM HETATM TER", ["TER       2      HOH W   2"]),
        ([atom(1), WATER, atom(5, chain="B")],
         "ATOM TER HETATM ATOM TER", ["TER       1      ALA A   1", "TER       5      ALA B   1"]),
    ],
)
def test_ter_follows_the_polymer(tmp_path, lines, records, ter):
    out = saved_lines(tmp_path, lines)
    assert " ".join(l[:6].strip() for l in out if not l.startswith(("MODRES", "END"))) == records
    assert [l for l in out if l.startswith("TER")] == ter
    # The reader gathers the ligands and waters back into their chain.
    src = io.load(str(tmp_path / "in.pdb"))
    back = io.load(str(tmp_path / "out.pdb"))
    residues = lambda p: [(r.chain_id, r.serial_number, r.name) for r in p.residues]
    assert residues(back) == residues(src)


def test_files_of_the_earlier_writer_still_read(tmp_path):
    # Shared atoms repeated their serials, TER followed the waters, END stood alone.
    anisou = lambda line: put("ANISOU" + line[6:27], 29, "    100    200    300      0      0      0")
    ca_a, ca_b = atom(2, " CA ", "SER", alt="A", occ=0.5), atom(2, " CA ", "SER", alt="B", occ=0.5)
    lines = [atom(3, " CB ", "SER", alt="A", occ=0.5), atom(1, " N  ", "SER", alt="A", occ=0.5),
             ca_a, anisou(ca_a), atom(4, " CB ", "SER", alt="B", occ=0.5),
             atom(1, " N  ", "SER", alt="B", occ=0.5), ca_b, anisou(ca_b),
             atom(5, " N  ", "GLY", resseq=2), WATER, "TER       4      HOH A   4", "END"]
    pdb = io.load(write(tmp_path / "old.pdb", lines))
    assert pdb.parse_warnings == []
    assert [(r.chain_id, r.serial_number, r.name, r.conformer_count) for r in pdb.residues] == [
        ("A", 1, "SER", 2), ("A", 2, "GLY", 1), ("A", 4, "HOH", 1)]
    assert [a.serial_number for a in pdb.atoms] == [3, 1, 2, 5, 4]
