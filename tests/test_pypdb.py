"""PyPDB and its part classes: getters, counts, reprs and detached copies."""
import numpy as np
import pytest

import corvane_connector as cc
from pdb_lines import atom, hetatm, put, write

pp = cc.py_pdb

HEADER = "HEADER    TEST STRUCTURE                          01-JAN-24   9XYZ"


@pytest.fixture
def small(tmp_path):
    """Chain A: SER 1 with locations A/B, HID 2, water 3, an atom without element (4);
    chain B: ALA 5 with locations B/C."""
    lines = [
        HEADER,
        atom(1, " N  ", "SER", alt="A", x=1.0, element=" N"),
        atom(2, " CA ", "SER", alt="A", x=2.0),
        atom(3, " N  ", "SER", alt="B", x=1.5, element=" N"),
        atom(4, " CA ", "SER", alt="B", x=2.5),
        atom(5, " N  ", "HID", resseq=2, element=" N"),
        atom(6, " CA ", "HID", resseq=2),
        atom(7, " HA3", "HID", resseq=2, element=" H"),
        atom(8, " H1 ", "HID", resseq=2, element=" H"),
        atom(9, " CB ", "HID", resseq=2, b=20.5),
        put(hetatm(10, " O  ", "HOH", resseq=3, occ=0.25, element=" O"), 31, " -2.0625"),
        hetatm(11, " X  ", "UNK", resseq=4, element="  "),
        atom(12, " CB ", "ALA", chain="B", resseq=5, alt="B", x=7.0),
        atom(13, " CB ", "ALA", chain="B", resseq=5, alt="C", x=8.0),
    ]
    return cc.py_io.load(write(tmp_path / "small.pdb", lines))


def test_counts_and_repr(small):
    assert small.identifier == "9XYZ"
    assert small.parse_warnings == []
    assert (small.model_count, small.chain_count, small.residue_count) == (1, 2, 5)
    assert small.atom_count == len(small) == small.total_atom_count == 10
    assert repr(small) == "PDB(id='9XYZ', models=1, chains=2, residues=5, atoms=10)"


def test_per_atom_lists_follow_primary_conformers(small):
    assert small.atom_names == ["N", "CA", "N", "CA", "HA3", "H1", "CB", "O", "X", "CB"]
    assert small.elements == ["N", "C", "N", "C", "H", "H", "C", "O", "?", "C"]
    assert small.residue_names == ["SER"] * 2 + ["HID"] * 5 + ["HOH", "UNK", "ALA"]
    assert small.chain_ids == ["A"] * 9 + ["B"]
    rs = small.residue_serial_numbers
    assert rs.dtype == np.int64 and rs.tolist() == [1, 1, 2, 2, 2, 2, 2, 3, 4, 5]
    coords = small.coords
    assert coords.dtype == np.float64 and coords.shape == (10, 3)
    assert coords.flags.c_contiguous and coords.flags.writeable
    assert coords[:, 0].tolist() == [1.0, 2.0, 1.0, 1.0, 1.0, 1.0, 1.0, -2.0625, 1.0, 7.0]
    assert small.b_factors[6] == 20.5 and small.b_factors.shape == (10,)
    assert small.occupancies[7] == 0.25
    # Arrays are fresh copies: changing one changes nothing else.
    coords[:] = 0
    assert small.coords[0, 0] == 1.0


def test_parts(small):
    (model,) = small.models
    assert repr(model) == "Model(serial=0, chains=2, atoms=10)"
    assert (model.serial_number, model.chain_count, model.residue_count, model.atom_count) == (0, 2, 5, 10)
    with pytest.raises(TypeError):
        len(model)
    a, b = model.chains
    assert (a.id, a.residue_count, a.atom_count, len(a)) == ("A", 4, 9, 4)
    assert repr(b) == "Chain(id='B', residues=1, atoms=1)"
    assert [r.chain_id for r in a.residues] == ["A"] * 4
    assert [x.chain_id for x in b.atoms] == ["B"]

    ser, hid, hoh, unk = a.residues
    assert (ser.name, ser.serial_number, ser.insertion_code) == ("SER", 1, None)
    assert (ser.conformer_count, ser.conformer_names) == (2, ["SER:A", "SER:B"])
    assert len(ser) == 2 and [x.x for x in ser.atoms] == [1.0, 2.0]
    assert repr(ser) == "Residue(name='SER', serial=1, atoms=2)"
    assert hid.is_amino_acid and ser.is_amino_acid and not hoh.is_amino_acid
    (ala,) = b.residues
    assert [x.x for x in ala.atoms] == [7.0]  # B before C

    assert len(small.chains) == 2 and len(small.residues) == 5 and len(small.atoms) == 10


def test_atom_getters_and_repr(small):
    atoms = small.atoms
    n = atoms[0]
    assert (n.name, n.serial_number, n.element, n.charge, n.hetero) == ("N", 1, "N", 0, False)
    assert (n.x, n.y, n.z) == n.pos == (1.0, 2.0, 3.0)
    assert (n.residue_name, n.chain_id, n.residue_serial_number) == ("SER", "A", 1)
    assert repr(n) == "Atom(name='N', serial=1, element=N, pos=(1.000, 2.000, 3.000))"
    water = atoms[7]
    assert water.hetero and water.occupancy == 0.25
    # Three decimals, ties to the even digit.
    assert repr(water) == "Atom(name='O', serial=10, element=O, pos=(-2.062, 2.000, 3.000))"
    assert atoms[8].element is None
    assert "element=?" in repr(atoms[8])
    backbone = {x.name: x.is_backbone for x in atoms}
    assert backbone == {"N": True, "CA": True, "HA3": True, "H1": True, "CB": False,
                        "O": True, "X": False}


def test_two_model_ensemble(tmp_path):
    lines = []
    for m in (1, 2):
        lines.append(f"MODEL     {m:4d}")
        serial = 1
        for r in range(1, 11):
            for name in (" N  ", " CA ", " C  ", " O  ", " CB ", " CG ", " CD ", " CE "):
                lines.append(atom(serial, name, "LYS", resseq=r))
                serial += 1
        lines.append("ENDMDL")
    pdb = cc.py_io.load(write(tmp_path / "ens.pdb", lines))
    assert (pdb.model_count, pdb.chain_count, pdb.residue_count) == (2, 1, 10)
    assert (pdb.atom_count, pdb.total_atom_count, len(pdb)) == (80, 160, 80)
    assert pdb.coords.shape == (80, 3)
    assert (len(pdb.chains), len(pdb.residues), len(pdb.atoms)) == (2, 20, 80)
    assert len(pdb.chain_ids) == len(pdb.residue_names) == pdb.residue_serial_numbers.size == 160


@pytest.mark.parametrize("cls", ["PyPDB", "PyModel", "PyChain", "PyResidue", "PyAtom"])
def test_no_constructor(cls):
    with pytest.raises(TypeError, match=f"No constructor defined for {cls}"):
        getattr(pp, cls)()


def test_read_only(small):
    with pytest.raises(AttributeError):
        small.identifier = "x"
    with pytest.raises(AttributeError):
        small.atoms[0].x = 5.0


@pytest.mark.parametrize(
    "field, shown",
    [("  0.0005", "0.001"), ("  1.0005", "1.000"), ("  2.1875", "2.188"), (" -2.1875", "-2.188"),
     ("-999.999", "-999.999")],
)
def test_atom_repr_rounds_the_exact_value(tmp_path, field, shown):
    # 0.0005 is stored just above the tie and 1.0005 just below; 2.1875 is an exact tie.
    pdb = cc.py_io.load(write(tmp_path / "r.pdb", [put(atom(1, " CA ", "GLY"), 31, field)]))
    assert repr(pdb.atoms[0]) == f"Atom(name='CA', serial=1, element=C, pos=({shown}, 2.000, 3.000))"


def test_residue_whose_conformers_disagree_on_the_name(tmp_path):
    lines = [atom(1, " N  ", "SER", alt="A"), atom(2, " CA ", "SER", alt="A"),
             atom(3, " CB ", "ALA", alt="B"), atom(4, " CA ", "GLY", resseq=2)]
    pdb = cc.py_io.load(write(tmp_path / "mix.pdb", lines))
    res = pdb.residues[0]
    assert (res.name, res.is_amino_acid, res.conformer_names) == (None, True, ["SER:A", "ALA:B"])
    assert repr(res) == "Residue(name='?', serial=1, atoms=2)"
    assert pdb.residue_names == ["?", "?", "GLY"]
    for atoms in (pdb.atoms, pdb.models[0].atoms, pdb.chains[0].atoms):
        assert [a.residue_name for a in atoms] == ["", "", "GLY"]
    assert [a.residue_name for a in res.atoms] == ["", ""]


@pytest.mark.parametrize(
    "cls, names",
    [
        ("PyPDB", "identifier parse_warnings model_count chain_count residue_count atom_count "
                  "total_atom_count models chains residues atoms coords b_factors occupancies "
                  "atom_names elements residue_names chain_ids residue_serial_numbers"),
        ("PyModel", "serial_number chain_count residue_count atom_count chains residues atoms"),
        ("PyChain", "id residue_count atom_count residues atoms"),
        ("PyResidue", "name serial_number insertion_code chain_id is_amino_acid conformer_count "
                      "conformer_names atoms"),
        ("PyAtom", "name serial_number x y z pos element b_factor occupancy charge hetero "
                   "is_backbone residue_name chain_id residue_serial_number"),
    ],
)
def test_getters_in_order(cls, names):
    assert [k for k in vars(getattr(pp, cls)) if not k.startswith("__")] == names.split()


def test_class_docstrings():
    assert pp.PyPDB.__doc__ == (
        "A parsed PDB or mmCIF structure.\n\nProvides hierarchy navigation "
        "(models/chains/residues/atoms) and\nbulk numpy array extraction for coordinates, "
        "B-factors, etc.")
    assert pp.PyModel.__doc__ == "A structural model (e.g. NMR ensemble member)."
    assert pp.PyChain.__doc__ == "A chain in a structural model."
    assert pp.PyResidue.__doc__ == (
        "A residue (amino acid, nucleotide, or ligand).\n\nFlattens brelix's Residue+Conformer: "
        "exposes atoms from the primary\nconformer by default, with access to alternates via "
        "`conformer_names`.")
    assert pp.PyAtom.__doc__ == "A single atom in a structure."
