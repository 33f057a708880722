"""PDB record fields and the lexer's error records, through py_io.load of small files."""
import pytest

import corvane_connector as cc
from pdb_lines import atom, hetatm, put, write

load = cc.py_io.load


def one_atom(tmp_path, line, extra=()):
    pdb = load(write(tmp_path / "x.pdb", [*extra, line]))
    assert pdb.atom_count == 1
    return pdb, pdb.atoms[0]


@pytest.mark.parametrize("cols, charge", [("  ", 0), ("2+", 2), ("1-", -1), ("9+", 9)])
def test_charge(tmp_path, cols, charge):
    _, a = one_atom(tmp_path, atom(charge=cols))
    assert a.charge == charge


@pytest.mark.parametrize("field, serial", [("  12 ", 12), ("00007", 7), ("12A45", 12), ("99999", 99999)])
def test_serial_rule(tmp_path, field, serial):
    _, a = one_atom(tmp_path, put(atom(), 7, field))
    assert a.serial_number == serial


def test_atom_fields(tmp_path):
    pdb, a = one_atom(tmp_path, hetatm(7, " FE ", "HEM", "B", -12, alt="A", icode="x", x=-1.5,
                                       y=1e3, z=-999.999, occ=0.5, b=99.99, seg="SEG1",
                                       element="FE", charge="3+"))
    assert (a.name, a.serial_number, a.element, a.charge, a.hetero) == ("FE", 7, "FE", 3, True)
    assert a.pos == (-1.5, 1000.0, -999.999)
    assert (a.occupancy, a.b_factor) == (0.5, 99.99)
    assert (a.residue_name, a.chain_id, a.residue_serial_number) == ("HEM", "B", -12)
    res = pdb.residues[0]
    assert res.insertion_code == "X"
    assert res.conformer_names == ["HEM:A"]


@pytest.mark.parametrize("name, element", [
    (" CA ", "C"), ("CA  ", "CA"), (" HG1", "H"), ("1HB ", "H"), ("HG11", "H"),
    ("HG  ", "HG"), (" N  ", "N"), ("FE  ", "FE"), ("CL1 ", "CL"), (" OXT", "O"),
])
def test_element_from_name_columns_when_element_blank(tmp_path, name, element):
    _, a = one_atom(tmp_path, atom(name=name, element="  "))
    assert a.element == element


def test_element_columns_win_over_name(tmp_path):
    _, a = one_atom(tmp_path, atom(name="CA  ", element=" C"))
    assert a.element == "C"


@pytest.mark.parametrize("cut", [66, 72, 76, 78, 79])
def test_right_trimmed_lines_read_as_padded(tmp_path, data_dir, cut):
    # Trailing blanks stripped (columns past the end are blanks): no errors, same atoms.
    line = atom(name=" CB ", element="  ", seg="    ")
    trimmed = line[:cut].rstrip()
    pdb, a = one_atom(tmp_path, trimmed, extra=["HEADER    TRIMMED", "TER"])
    assert (a.name, a.element, a.charge, a.occupancy, a.b_factor) == ("CB", "C", 0, 1.0, 10.0)
    # HEADER keeps its length check.
    assert len(pdb.parse_warnings) == 1
    assert "Header too short" in pdb.parse_warnings[0]


def test_right_trimmed_real_entry(tmp_path, data_dir):
    text = (data_dir / "1aki.pdb").read_text()
    trimmed = [l.rstrip() for l in text.splitlines()]
    pdb = load(write(tmp_path / "t.pdb", trimmed))
    ref = load(str(data_dir / "1aki.pdb"))
    assert pdb.parse_warnings == []
    assert pdb.atom_names == ref.atom_names and pdb.elements == ref.elements
    assert (pdb.coords == ref.coords).all()


# Lines that make the read fail under the Python layer's Loose level: the short and the
# long description of the one error.
FAILING = [
    ("blank x", put(atom(), 31, " " * 8), "Invalid data in field",
     "The text presented is not of the right kind (real)."),
    ("bad residue number", put(atom(), 23, "  x1"), "Invalid data in field", "(integer)."),
    ("blank serial", put(atom(), 7, "     "), "Invalid number format",
     "Could not parse number: No digits found"),
    ("negative serial", put(atom(), 7, "  -12"), "Invalid number format", "No digits found"),
    ("charge blank digit", atom(charge=" 2"), "Atom charge is not correct", "is not numeric"),
    ("blank x after cut", atom()[:38], "Invalid data in field", "(real)."),
    ("charge unsigned", atom(charge="2x"), "Atom charge is not correct",
     "The charge is not properly signed, it is defined to be [0-9][+-], so two characters in total."),
    ("tab in name", atom(name="C\tB "), "Invalid characters in atom creation",
     "Failed to create atom due to invalid characters or values"),
    ("nan coordinate", put(atom(), 31, "     nan"), "Invalid characters in atom creation",
     "invalid characters or values"),
    ("inf b factor", put(atom(), 61, "   inf"), "Invalid characters in atom creation",
     "invalid characters or values"),
    ("control in residue name", atom(resname="A\x01A"), "Invalid characters in Conformer creation",
     "Failed to create conformer due to invalid characters"),
    ("control insertion code", atom(icode="\x01"), "Invalid characters in Residue creation",
     "Failed to create residue due to invalid characters"),
    ("control chain id", atom(chain="\x01"), "Invalid characters in Chain definition",
     "Failed to create chain due to invalid characters"),
    ("model number", "MODEL     one", "Invalid data in field", "(unsigned)."),
]


@pytest.mark.parametrize("line, short, long", [c[1:] for c in FAILING], ids=[c[0] for c in FAILING])
def test_failing_lines(tmp_path, line, short, long):
    path = write(tmp_path / "bad.pdb", [atom(1, name=" N  ", element=" N"), line, atom(3, resseq=2)])
    with pytest.raises(OSError) as err:
        load(path)
    msg = str(err.value)
    assert msg.startswith(f"Failed to read {path}: ")
    assert f"InvalidatingError: {short}" in msg
    assert long in msg


# Lines whose problems are warnings: the read succeeds and keeps them.
WARNING = [
    ("short header", "HEADER    HYDROLASE", "LooseWarning: Header too short",
     "The HEADER is too short, the min is 66 characters."),
    ("unknown remark number", "REMARK  42 hello", "LooseWarning: Remark type number invalid",
     "The remark-type-number is not valid, see wwPDB v3.30 for all valid numbers."),
]


@pytest.mark.parametrize("line, short, long", [c[1:] for c in WARNING], ids=[c[0] for c in WARNING])
def test_warning_lines(tmp_path, line, short, long):
    pdb = load(write(tmp_path / "w.pdb", [line, atom()]))
    assert pdb.atom_count == 1
    assert len(pdb.parse_warnings) == 1
    assert short in pdb.parse_warnings[0] and long in pdb.parse_warnings[0]


# Lines that simulation, visualisation and ligand programs write: read with warnings, values
# (occupancy, B factor, charge) as given or defaulted, no REMARK kept.
LENIENT = [
    ("remark without number", "REMARK    THIS IS A SIMULATION BOX", (1.0, 10.0, 0),
     ["Remark type number invalid"]),
    ("remark free text", "REMARK original generated coordinate pdb file", (1.0, 10.0, 0),
     ["Remark type number invalid"]),
    ("blank occupancy", put(atom(), 55, " " * 6), (1.0, 10.0, 0),
     ["The occupancy field is blank"]),
    ("blank b factor", put(atom(occ=0.5), 61, " " * 6), (0.5, 0.0, 0),
     ["The B factor field is blank"]),
    ("cut after z", atom(b=30)[:54], (1.0, 0.0, 0),
     ["The occupancy field is blank", "The B factor field is blank"]),
    ("charge sign first", atom(charge="+2"), (1.0, 10.0, 2), ["is written sign first"]),
    ("charge minus first", atom(charge="-1"), (1.0, 10.0, -1), ["is written sign first"]),
    ("charge plus zero", atom(charge="+0"), (1.0, 10.0, 0), ["is written sign first"]),
]


@pytest.mark.parametrize("line, values, warnings", [c[1:] for c in LENIENT],
                         ids=[c[0] for c in LENIENT])
def test_lenient_lines(tmp_path, line, values, warnings):
    lines = [line, atom(2)] if line.startswith("REMARK") else [line]
    pdb = load(write(tmp_path / "w.pdb", lines))
    a = pdb.atoms[0]
    assert (a.occupancy, a.b_factor, a.charge) == values
    assert len(pdb.parse_warnings) == len(warnings)
    for w, text in zip(pdb.parse_warnings, warnings):
        assert w.startswith("LooseWarning: ") and text in w


@pytest.mark.parametrize("line", [
    "ATOM 1" + atom()[6:],            # not the ATOM record name
    "atom  " + atom()[6:],            # lower case
    "FOOBAR whatever",                # unknown record
    "MODEL",                          # too short to be a MODEL record
    "CRYST1 not even numbers",        # CRYST1 is not read by the Python loaders
    "MASTER        1    1",           # nor MASTER
    "REMARK   2 " + "x" * 120,        # no length check under Loose
    "HEADER",                         # six bytes: nothing
    "",
])
def test_ignored_lines(tmp_path, line):
    pdb = load(write(tmp_path / "i.pdb", [atom(), line]))
    assert pdb.atom_count == 1 and pdb.parse_warnings == []


def test_header_identifier_as_it_stands(tmp_path):
    header = "HEADER    HYDROLASE                               19-MAY-97   1aK "
    pdb = load(write(tmp_path / "h.pdb", [header, atom()]))
    assert pdb.identifier == "1aK "
    pdb = load(write(tmp_path / "h2.pdb", [header, put(header, 63, "2XYZ"), atom()]))
    assert pdb.identifier == "2XYZ"


def test_crlf_line_ends(tmp_path):
    pdb = load(write(tmp_path / "crlf.pdb", [atom(charge="1-"), "TER", atom(2, chain=" ")],
                     newline="\r\n"))
    assert pdb.parse_warnings == []
    assert [a.charge for a in pdb.atoms] == [-1, 0]
    assert pdb.chain_count == 2


@pytest.mark.parametrize("compressed", [False, True])
def test_rendered_field_error(tmp_path, compressed):
    import gzip
    bad = put(atom(2), 31, "   x.xxx")
    data = "\n".join([atom(1), atom(3, resseq=2), bad]) + "\n"
    path = tmp_path / ("r.pdb.gz" if compressed else "r.pdb")
    path.write_bytes(gzip.compress(data.encode()) if compressed else data.encode())
    with pytest.raises(OSError) as err:
        load(str(path))
    header = "  \u2577" if compressed else f"  \u256d\u2500[{path}:3:31]"
    marker = " " * 30 + "\u2576" + "\u2500" * 6 + "\u2574"
    assert str(err.value) == (
        f"Failed to read {path}: InvalidatingError: Invalid data in field\n"
        f"{header}\n"
        f"3 \u2502 {bad}\n"
        f"  \u254e {marker}\n"
        "  \u2575\n"
        "The text presented is not of the right kind (real).\n")
