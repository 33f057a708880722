"""Assembly of models, chains, residues and conformers by the PDB reader."""
import pytest

import corvane_connector as cc
from pdb_lines import atom, hetatm, write

load = cc.py_io.load


def read(tmp_path, lines):
    return load(write(tmp_path / "p.pdb", lines))


def model_block(serial, atoms):
    return [f"MODEL     {serial:4d}", *atoms, "ENDMDL"]


def test_models(tmp_path):
    a = [atom(1, " N  ", element=" N"), atom(2)]
    assert [m.serial_number for m in read(tmp_path, a).models] == [0]
    pdb = read(tmp_path, model_block(1, a) + model_block(2, a))
    assert [m.serial_number for m in pdb.models] == [1, 2]
    # Atoms before the first MODEL record form a model of serial 0.
    pdb = read(tmp_path, a + model_block(1, a))
    assert [m.serial_number for m in pdb.models] == [0, 1]
    # A MODEL record with no atoms after it leaves nothing behind.
    pdb = read(tmp_path, ["MODEL        1", "MODEL        5", *a, "ENDMDL", "MODEL        6"])
    assert [m.serial_number for m in pdb.models] == [5]


def test_model_records_without_atoms_fail_with_no_atoms(tmp_path):
    path = write(tmp_path / "empty.pdb", ["MODEL        1", "ENDMDL", "END"])
    with pytest.raises(OSError, match="BreakingError: No Atoms") as err:
        load(path)
    assert "No Atoms in the given PDB struct while validating." in str(err.value)


def test_endmdl_and_end_close_nothing(tmp_path):
    pdb = read(tmp_path, ["MODEL        1", atom(1), "ENDMDL", atom(2, resseq=2), "END",
                          atom(3, resseq=3)])
    assert pdb.model_count == 1
    assert pdb.residue_count == 3


def test_default_chain_letters_follow_ter_records(tmp_path):
    lines = []
    for i in range(27):
        lines += [atom(i + 1, chain=" ", resseq=i + 1), "TER"]
    pdb = read(tmp_path, lines)
    ids = [c.id for c in pdb.chains]
    assert ids == [chr(ord("A") + i) for i in range(26)]
    # After 26 TER records the letter is A again, which collects both stretches.
    assert [r.serial_number for r in pdb.chains[0].residues] == [1, 27]
    # Explicit chain ids are kept, their TER records still advance the letter.
    pdb = read(tmp_path, [atom(1, chain="X"), "TER", atom(2, chain=" ")])
    assert [c.id for c in pdb.chains] == ["X", "B"]


def test_default_chain_letter_not_reset_by_model(tmp_path):
    a = atom(1, chain=" ")
    pdb = read(tmp_path, model_block(1, [a, "TER"]) + model_block(2, [a, "TER"]))
    assert [[c.id for c in m.chains] for m in pdb.models] == [["A"], ["B"]]


def test_serial_wrap_around(tmp_path):
    pdb = read(tmp_path, [atom(99998, resseq=9999), atom(99999, resseq=9999),
                          atom(0, resseq=0), atom(1, resseq=0)])
    assert [a.serial_number for a in pdb.atoms] == [99998, 99999, 100000, 100001]
    assert [r.serial_number for r in pdb.residues] == [9999, 10000]
    assert [a.serial_number for a in read(tmp_path, [atom(0)]).atoms] == [0]


def test_scattered_residue_atoms_join_their_residue(tmp_path):
    pdb = read(tmp_path, [atom(1, " N  ", chain="A", resseq=5, element=" N"),
                          atom(2, chain="B", resseq=5),
                          atom(3, " C  ", chain="A", resseq=5)])
    a, b = pdb.chains
    assert (a.id, b.id) == ("A", "B")
    assert len(a.residues) == 1
    assert [x.name for x in a.residues[0].atoms] == ["N", "C"]


def test_same_key_different_names_share_the_residue(tmp_path):
    # Two conformers are made; the end-of-read merge folds the later unlabelled one into
    # the other with half its occupancy.
    pdb = read(tmp_path, [atom(1, resname="ALA"), atom(2, " CB ", resname="GLY")])
    (res,) = pdb.residues
    assert res.conformer_names == ["ALA"]
    assert [(a.name, a.occupancy) for a in res.atoms] == [("CA", 1.0), ("CB", 0.5)]


def test_insertion_codes_key_residues(tmp_path):
    pdb = read(tmp_path, [atom(1, resseq=10), atom(2, resseq=10, icode="A"),
                          atom(3, resseq=10, icode="a")])
    assert [(r.serial_number, r.insertion_code) for r in pdb.residues] == \
        [(10, None), (10, "A"), (10, "A")]


def test_alternative_locations_merge_unlabelled_atoms(tmp_path):
    # (none, A, B): the shared atom is copied into A and B with a third of its occupancy.
    pdb = read(tmp_path, [atom(1, " N  ", resname="SER", element=" N"),
                          atom(2, " CA ", resname="SER", alt="A", occ=0.5),
                          atom(3, " CA ", resname="SER", alt="B", occ=0.5)])
    (res,) = pdb.residues
    assert res.conformer_names == ["SER:A", "SER:B"]
    assert [(a.name, a.occupancy) for a in res.atoms] == [("CA", 0.5), ("N", 1 / 3)]
    assert pdb.total_atom_count == 2


def test_anisou_without_its_atom(tmp_path):
    anisou = "ANISOU    5  CA  ALA A   1      100    200    300      0      0      0       C  "
    path = write(tmp_path / "a.pdb", [anisou, atom(5)])
    with pytest.raises(OSError) as err:
        load(path)
    assert "InvalidatingError: Atom not found for ANISOU record" in str(err.value)
    assert ("Could not find atom with serial number 5 (name: CA) for anisotropic "
            "temperature factors") in str(err.value)
    pdb = read(tmp_path, [atom(5), anisou])
    assert pdb.parse_warnings == []


def test_models_must_correspond(tmp_path):
    base = [atom(1, " N  ", element=" N"), atom(2)]
    # One more water in model 2: a LooseWarning, the read succeeds.
    pdb = read(tmp_path, model_block(1, base) + model_block(2, base + [hetatm(3, " O  ", "HOH", resseq=9, element=" O")]))
    assert pdb.model_count == 2
    (w,) = pdb.parse_warnings
    assert "LooseWarning: Invalid Model" in w
    assert "Model 2 does not have the same amount of atoms (Normal + Hetero) (3) as the first model (2)." in w
    # Different atom names: StrictWarnings, the read fails.
    other = [atom(1, " N  ", element=" N"), atom(2, " CB ")]
    path = write(tmp_path / "m.pdb", model_block(1, base) + model_block(2, other))
    with pytest.raises(OSError, match="StrictWarning: Atoms in Models not corresponding"):
        load(path)


def test_invalid_utf8_line_fails_the_read_with_its_number(tmp_path):
    lines = [atom(i, resseq=i) for i in range(1, 57)] + ["REMARK   1 caf\udce9"]
    path = write(tmp_path / "u.pdb", lines)
    with pytest.raises(OSError) as err:
        load(path)
    msg = str(err.value)
    assert "BreakingError: Could read line" in msg
    assert "Could not read line 57 while parsing the input file." in msg
    # Only this error is reported.
    assert msg.count("Error:") == 1


def test_errors_of_several_lines_merge(tmp_path):
    bad = atom(charge="1x")
    path = write(tmp_path / "e.pdb", [bad, bad, bad])
    with pytest.raises(OSError) as err:
        load(path)
    assert str(err.value).count("Atom charge is not correct") == 1
