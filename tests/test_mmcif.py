"""Reading mmCIF files through py_io: real entries, agreement with their PDB files, and the
errors of bad files as users see them."""
import gzip
import random

import pytest

import corvane_connector as cc

io = cc.py_io

ENTRIES = ["1aki", "1k6p", "1l2y", "3o5r", "4gxy", "5h73"]

HEAD = """data_t
loop_
_atom_site.group_PDB
_atom_site.id
_atom_site.type_symbol
_atom_site.label_atom_id
_atom_site.label_comp_id
_atom_site.label_asym_id
_atom_site.label_seq_id
_atom_site.Cartn_x
_atom_site.Cartn_y
_atom_site.Cartn_z
"""


def write(tmp_path, text, name="t.cif"):
    path = tmp_path / name
    path.write_bytes(text if isinstance(text, bytes) else text.encode())
    return str(path)


def pdb_file(data_dir, entry):
    for name in (f"{entry}.pdb", f"{entry}.pdb.gz"):
        if (data_dir / name).exists():
            return data_dir / name
    pytest.skip(f"no PDB file of {entry}")


def rows(pdb):
    """Per model, the primary atoms as (chain, residue number, name, element, x, y, z)."""
    out = []
    for model in pdb.models:
        out.append([(a.chain_id, a.residue_serial_number, a.name, a.element, a.x, a.y, a.z)
                    for a in model.atoms])
    return out


@pytest.mark.parametrize("entry", ENTRIES)
def test_real_entries_load_and_agree_with_their_pdb_files(data_dir, entry):
    cif = io.load(str(data_dir / f"{entry}.cif.gz"))
    assert cif.identifier == entry.upper()
    assert cif.parse_warnings == []
    pdb = io.load(str(pdb_file(data_dir, entry)))
    a, b = rows(cif), rows(pdb)
    assert len(a) == len(b)
    for ma, mb in zip(a, b):
        assert len(ma) == len(mb)
        for ra, rb in zip(ma, mb):
            assert ra[:4] == rb[:4]
            assert ra[4:] == pytest.approx(rb[4:], abs=1e-9)


def test_nmr_entry_has_all_models(data_dir):
    s = io.load(str(data_dir / "1l2y.cif.gz"))
    assert s.model_count == 38
    assert [m.serial_number for m in s.models] == list(range(1, 39))
    assert s.total_atom_count == 38 * s.atom_count
    assert s.atom_count == 304


def test_load_mmcif_reads_plain_text_whatever_the_name(data_dir, tmp_path):
    with gzip.open(data_dir / "1aki.cif.gz", "rb") as f:
        path = write(tmp_path, f.read(), "entry.txt")
    assert io.load_mmcif(path).atom_count == 1079


def test_alternative_locations(data_dir):
    s = io.load_mmcif(str(data_dir / "mmcif_altloc.cif"))
    (res,) = s.residues
    assert res.conformer_count == 3
    assert res.name is None
    assert [a.name for a in res.atoms][:2] == ["N", "CA"]
    assert s.atom_count == 10  # the primary (A) conformer


def test_values_that_break_simple_tokenisers(tmp_path):
    text = HEAD + (
        "ATOM 1 O \"O5'\" DA A 1 1.0 2.0 3.0\n"
        "ATOM 2 C 'C'1' DA A 1 4.0 5.0 6.0\n"
        "ATOM 3 C .C1 DA A 1 7.0 8.0 9.0\n"
    )
    s = io.load_mmcif(write(tmp_path, text))
    assert s.atom_names == ["O5'", "C'1", ".C1"]
    assert s.coords.tolist() == [[1, 2, 3], [4, 5, 6], [7, 8, 9]]


@pytest.mark.parametrize("text, expected", [
    (b"data_t\n_a '\xff'\n", "Buffer could not be read"),
    ("loop_\n_a\n1\n", "Data Block not opened"),
    ("data_t\n_a 'x\n", "No valid Value"),
    ("data_t\nloop_\n_a\n_b\n1 2 3\n", "Loop has incorrect number of data items"),
    ("data_t\n", "No Atoms"),
    (HEAD.replace("_atom_site.id\n", "") + "ATOM C CA ALA A 1 1 2 3\n",
     "Missing column in coordinate atoms data loop"),
    (HEAD + "ATOM 1 C CA ALA A 1 '1.0' 2 3\n", "The 'atom_site.Cartn_x' column should contain a number."),
    (HEAD + "ATM 1 C CA ALA A 1 1 2 3\n", "Atom type not correct"),
])
def test_bad_files_raise_oserror(tmp_path, text, expected):
    path = write(tmp_path, text)
    with pytest.raises(OSError) as e:
        io.load_mmcif(path)
    assert str(e.value).startswith(f"Failed to read {path}: ")
    assert expected in str(e.value)


def test_lexer_errors_show_the_line(tmp_path):
    path = write(tmp_path, "data_t\r\n_cell.length_a 10\r\n\r\n10.5 _x 1\r\n")
    with pytest.raises(OSError) as e:
        io.load_mmcif(path)
    message = str(e.value)
    assert "BreakingError: No valid DataItem" in message
    assert "4 │ 10.5 _x 1\n" in message


def test_duplicated_ids_are_a_warning(tmp_path):
    text = HEAD + "ATOM 1 N N ALA A 1 1 2 3\nATOM 1 C CA ALA A 1 1 2 3\n"
    s = io.load_mmcif(write(tmp_path, text))
    assert s.atom_count == 2
    assert len(s.parse_warnings) == 1
    assert s.parse_warnings[0].startswith("LooseWarning: Duplicated atom IDs")
    assert "1 atom IDs occurred more than once" in s.parse_warnings[0]


def test_truncated_and_damaged_files_never_crash(data_dir, tmp_path):
    text = gzip.decompress((data_dir / "1aki.cif.gz").read_bytes())
    rng = random.Random(7)
    path = tmp_path / "cut.cif"
    for _ in range(150):
        cut = bytearray(text[:rng.randrange(len(text))])
        for _ in range(rng.randrange(3)):
            if cut:
                cut[rng.randrange(len(cut))] = rng.randrange(256)
        path.write_bytes(bytes(cut))
        try:
            io.load_mmcif(str(path))
        except OSError:
            pass


def test_rows_without_chain_name_form_a_chain_of_a_free_name(data_dir):
    # Both chain columns blank: the rows form one chain, named by the first letter that no
    # other chain of the model uses, with one warning.
    s = io.load(str(data_dir / "mmcif_blank_chains.cif"))
    assert [(c.id, [r.name for r in c.residues]) for c in s.models[0].chains] == [
        ("A", ["DG"]), ("C", ["DC", "DT"]), ("B", ["DA"])]
    assert s.parse_warnings == [
        "LooseWarning: Chain name not provided\n3 atoms have no value in "
        "'atom_site.auth_asym_id' nor in 'atom_site.label_asym_id'; they form chain C.\n"]


DIAGONAL_SCALE = [
    "SCALE1      0.020000  0.000000  0.000000        0.50000",
    "SCALE2      0.000000  0.040000  0.000000        0.00000",
    "SCALE3      0.000000  0.000000  0.050000        0.00000",
]


def matrix_items(name, matrix, vector):
    return "".join(f"_atom_sites.{name}_matrix[{i + 1}][{j + 1}] {v}\n"
                   for i, row in enumerate(matrix) for j, v in enumerate(row)) + \
        "".join(f"_atom_sites.{name}_vector[{i + 1}] {v}\n" for i, v in enumerate(vector))


DIAGONAL = [[0.02, 0, 0], [0, 0.04, 0], [0, 0, 0.05]]


@pytest.mark.parametrize("items, scale", [
    # The archive's name of the scale (Cartesian to fractional).
    (matrix_items("fract_transf", DIAGONAL, [0.5, 0, 0]), DIAGONAL_SCALE),
    # Its inverse (fractional to Cartesian) alone gives the scale by inversion.
    (matrix_items("Cartn_transf", [[50, 0, 0], [0, 25, 0], [0, 0, 20]], [-25, 0, 0]),
     DIAGONAL_SCALE),
    (matrix_items("Cartn_transf", [[50, 0, 0], [0, 25, 0], [0, 0, 0]], [0, 0, 0]), []),
    (matrix_items("fract_transf", DIAGONAL, [0.5, 0, 0]) + matrix_items(
        "Cartn_transf", [[1, 0, 0], [0, 1, 0], [0, 0, 1]], [0, 0, 0]), DIAGONAL_SCALE),
])
def test_scale_is_read_and_written_under_its_own_name(tmp_path, items, scale):
    s = io.load_mmcif(write(tmp_path, HEAD.replace("loop_", items + "loop_") +
                            "ATOM 1 C CA ALA A 1 1 2 3\n"))
    assert s.parse_warnings == []
    scale_lines = lambda path: [l for l in open(path).read().splitlines() if l.startswith("SCALE")]
    io.save_pdb(s, str(tmp_path / "a.pdb"))
    assert scale_lines(tmp_path / "a.pdb") == scale
    io.save_mmcif(s, str(tmp_path / "a.cif"))
    text = (tmp_path / "a.cif").read_text()
    assert "Cartn_transf" not in text
    assert ("_atom_sites.fract_transf_matrix[2][2]  0.04\n" in text) == bool(scale)
    io.save_pdb(io.load(str(tmp_path / "a.cif")), str(tmp_path / "b.pdb"))
    assert scale_lines(tmp_path / "b.pdb") == scale


def test_files_of_the_earlier_writer_still_read(tmp_path):
    # Ids counted from 0 and repeated for atoms shared by alternative conformers, model 0, and
    # the scale under the name of its inverse.
    text = HEAD.replace("loop_", matrix_items("Cartn_transf", DIAGONAL, [0.5, 0, 0]) + "loop_")
    text = text.replace("_atom_site.Cartn_z\n", "_atom_site.Cartn_z\n_atom_site.label_alt_id\n"
                        "_atom_site.pdbx_PDB_model_num\n")
    text += ("ATOM 1 C CB SER A 1 1 2 3 A 0\nATOM 0 N N SER A 1 4 5 6 A 0\n"
             "ATOM 2 C CB SER A 1 7 8 9 B 0\nATOM 0 N N SER A 1 4 5 6 B 0\n")
    s = io.load_mmcif(write(tmp_path, text))
    assert [w.splitlines()[0] for w in s.parse_warnings] == ["LooseWarning: Duplicated atom IDs"]
    assert [m.serial_number for m in s.models] == [0]
    assert [(r.name, r.conformer_count, len(r.atoms)) for r in s.residues] == [("SER", 2, 2)]
    # Read as any file holding Cartn_transf alone: the scale is the inverse of what it holds.
    io.save_pdb(s, str(tmp_path / "a.pdb"))
    assert [l for l in (tmp_path / "a.pdb").read_text().splitlines() if l.startswith("SCALE1")] == [
        "SCALE1     50.000000  0.000000  0.000000      -25.00000"]
