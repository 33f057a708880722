import gzip
from collections import Counter, defaultdict

import numpy as np
import pytest

import corvane_connector as cc
from pdb_text import atom_line, write_pdb
from peers import peer

ah = cc.py_add_hydrogens
io = cc.py_io

# Hydrogens of an interior residue after backbone plus side-chain placement.
INTERIOR_H = {"ALA": 5, "ARG": 13, "ASN": 6, "ASP": 4, "CYS": 5, "GLN": 8, "GLU": 6, "GLY": 3,
              "HIS": 7, "ILE": 11, "LEU": 11, "LYS": 13, "MET": 9, "PHE": 9, "PRO": 7, "SER": 5,
              "THR": 7, "TRP": 10, "TYR": 9, "VAL": 9}


def heavy_lines(path, first_model=True):
    opener = gzip.open if str(path).endswith(".gz") else open
    out = []
    with opener(path, "rt") as f:
        for line in f:
            if line.startswith("ENDMDL") and first_model:
                break
            if line.startswith(("ATOM", "HETATM")) and line[76:78].strip() not in ("H", "D"):
                out.append(line)
    return out


def load_lines(tmp_path, lines, name="x.pdb"):
    path = tmp_path / name
    path.write_text("".join(lines) + "END\n")
    return io.load(str(path))


def load_atoms(tmp_path, atoms, name="x.pdb"):
    return io.load(write_pdb(tmp_path / name, atoms))


def pos(a):
    return np.array(a.pos)


def by_residue(pdb):
    """[(residue name, {atom name: position})] of the first model."""
    return [(r.name, {a.name: pos(a) for a in r.atoms}) for r in pdb.residues]


def hydrogens(pdb):
    return [a for a in pdb.atoms if a.element == "H"]


@pytest.fixture(scope="module")
def trp_cage_heavy(data_dir):
    return heavy_lines(data_dir / "1l2y.pdb.gz")


@pytest.fixture(scope="module")
def lysozyme_heavy(data_dir):
    return [l for l in heavy_lines(data_dir / "1aki.pdb") if l.startswith("ATOM")]


def residue_atoms(lines, seq, rename=None, keep=None, new_seq=None):
    """Atoms of residue `seq` as write_pdb tuples, optionally renamed and filtered."""
    out = []
    for l in lines:
        if int(l[22:26]) != seq:
            continue
        name = l[12:16].strip()
        if keep is not None and name not in keep:
            continue
        out.append((name, rename or l[17:20], l[21], new_seq or seq, float(l[30:38]),
                    float(l[38:46]), float(l[46:54]), l[76:78].strip()))
    return out


# ---------------------------------------------------------------------------------------
# Backbone amide hydrogens


def test_amide_hydrogens_on_peptide(tmp_path, trp_cage_heavy):
    p = load_lines(tmp_path, trp_cage_heavy)
    names = [r.name for r in p.residues]
    n_pro_after_first = sum(1 for n in names[1:] if n == "PRO")
    added, skipped = ah.place_peptide_hydrogens(p)
    assert (added, skipped) == (len(names) - 1 - n_pro_after_first, 1 + n_pro_after_first)
    residues = by_residue(p)
    for (_, prev), (name, cur) in zip(residues, residues[1:]):
        if name == "PRO":
            assert "H" not in cur
            continue
        h, n, ca, c = cur["H"], cur["N"], cur["CA"], prev["C"]
        assert np.linalg.norm(h - n) == pytest.approx(1.01, abs=1e-9)
        normal = np.cross(c - n, ca - n)
        assert abs(np.dot(h - n, normal / np.linalg.norm(normal))) < 1e-9
        # on the bisector away from C(i-1) and CA
        u = (n - c) / np.linalg.norm(n - c) + (n - ca) / np.linalg.norm(n - ca)
        assert np.allclose(h - n, 1.01 * u / np.linalg.norm(u))
    assert ah.place_peptide_hydrogens(p) == (0, added + skipped)


def test_amide_serials_continue_after_largest(tmp_path, trp_cage_heavy):
    p = load_lines(tmp_path, trp_cage_heavy)
    top = max(a.serial_number for a in p.atoms)
    ah.place_peptide_hydrogens(p)
    new = sorted(a.serial_number for a in hydrogens(p))
    assert new == list(range(top + 1, top + 1 + len(new)))
    # new atoms follow the residue's existing atoms
    assert p.residues[1].atoms[-1].name == "H"


def shift(atoms, d):
    return [a[:4] + (a[4] + d,) + a[5:] for a in atoms]


def as_water(atoms):
    return [("O", "HOH", "A", 3, *atoms[0][4:7], "O", True)]


@pytest.mark.parametrize("middle, last, expected", [
    (lambda r: r, lambda r: r, (2, 1)),
    # a break before the middle residue skips it; the next is placed from its C
    (lambda r: shift(r, 5.0), lambda r: shift(r, 5.0), (1, 2)),
    (lambda r: [a[:1] + ("PRO",) + a[2:] for a in r], lambda r: r, (1, 2)),
    # missing CA after a complete residue: not counted; the next residue starts anew
    (lambda r: [a for a in r if a[0] != "CA"], lambda r: r, (0, 2)),
    (lambda r: r + [("HN", "TYR", "A", 3, 0.0, 0.0, 0.0, "H")], lambda r: r, (1, 2)),
    (as_water, lambda r: r, (0, 2)),
])
def test_amide_skip_rules(tmp_path, trp_cage_heavy, middle, last, expected):
    atoms = (residue_atoms(trp_cage_heavy, 2) + middle(residue_atoms(trp_cage_heavy, 3))
             + last(residue_atoms(trp_cage_heavy, 4)))
    p = load_atoms(tmp_path, atoms)
    assert ah.place_peptide_hydrogens(p) == expected


def test_amide_conformers_named_apart_are_not_proline(tmp_path, trp_cage_heavy):
    mid = residue_atoms(trp_cage_heavy, 3, keep={"N", "CA", "C", "O"})
    atoms = (residue_atoms(trp_cage_heavy, 2)
             + [a[:1] + ("PRO",) + a[2:] + (False, "A", 0.5) for a in mid]
             + [a[:1] + ("SER",) + a[2:] + (False, "B", 0.5) for a in mid])
    p = load_atoms(tmp_path, atoms)
    assert ah.place_peptide_hydrogens(p) == (1, 1)


def test_amide_coincident_previous_carbon(tmp_path):
    # N on top of C(i-1): the direction comes from CA alone
    atoms = [("N", "GLY", "A", 1, -1.4, 0, 0, "N"), ("CA", "GLY", "A", 1, -0.5, 1.0, 0, "C"),
             ("C", "GLY", "A", 1, 0.0, 0.0, 0.0, "C"),
             ("N", "GLY", "A", 2, 0.0, 0.0, 0.0, "N"), ("CA", "GLY", "A", 2, 1.0, 1.0, 0.0, "C"),
             ("C", "GLY", "A", 2, 2.0, 0.0, 0.0, "C")]
    p = load_atoms(tmp_path, atoms)
    assert ah.place_peptide_hydrogens(p) == (1, 1)
    h = [a for a in p.atoms if a.name == "H"][0]
    assert np.allclose(pos(h), -1.01 * np.array([1, 1, 0]) / np.sqrt(2))


def test_amide_with_coords_returns_every_amide_h(tmp_path, trp_cage_heavy):
    p = load_lines(tmp_path, trp_cage_heavy)
    (added, skipped), xyz = ah.place_peptide_hydrogens_with_coords(p)
    assert xyz.shape == (added, 3) and xyz.dtype == np.float64 and xyz.flags.c_contiguous
    (again, k), xyz2 = ah.place_peptide_hydrogens_with_coords(p)
    assert again == 0 and k == added + skipped
    assert np.array_equal(xyz, xyz2)
    assert np.allclose(xyz, [a.pos for a in p.atoms if a.name == "H"])


def test_amide_with_coords_empty(tmp_path):
    p = load_atoms(tmp_path, [("O", "HOH", "A", 1, 0, 0, 0, "O", True)])
    (counts, xyz) = ah.place_peptide_hydrogens_with_coords(p)
    assert counts == (0, 0) and xyz.shape == (0, 3)


# ---------------------------------------------------------------------------------------
# Side-chain hydrogens


@pytest.fixture
def ags(tmp_path, trp_cage_heavy):
    """Heavy-atom ALA-GLY-SER built from trp-cage residues, OXT on the serine."""
    ala = residue_atoms(trp_cage_heavy, 2, "ALA", {"N", "CA", "C", "O", "CB"}, 1)
    gly = residue_atoms(trp_cage_heavy, 10, "GLY", None, 2)
    ser = residue_atoms(trp_cage_heavy, 13, "SER", None, 3)
    ser.append(("OXT", "SER", "A", 3, *_oxt(ser), "O"))
    return load_atoms(tmp_path, ala + gly + ser)


def _oxt(res):
    at = {a[0]: np.array(a[4:7]) for a in res}
    ca, c, o = at["CA"], at["C"], at["O"]
    axis = (c - ca) / np.linalg.norm(c - ca)
    v = o - c
    mirrored = 2 * np.dot(v, axis) * axis - v
    return tuple(c + mirrored)


def names_by_residue(pdb):
    return [sorted(a.name for a in r.atoms if a.element == "H") for r in pdb.residues]


@pytest.mark.parametrize("polar_only, expected, names", [
    (False, (14, 0), [["H1", "H2", "H3", "HA", "HB1", "HB2", "HB3"], ["HA2", "HA3"],
                      ["HA", "HB2", "HB3", "HG", "HXT"]]),
    (True, (4, 0), [["H1", "H2", "H3"], [], ["HG"]]),
])
def test_sidechain_tripeptide(ags, polar_only, expected, names):
    assert ah.place_sidechain_hydrogens(ags, polar_only=polar_only) == expected
    assert names_by_residue(ags) == names
    assert ah.place_sidechain_hydrogens(ags, polar_only=polar_only) == (0, 1 if not polar_only else 0)


def test_sidechain_disulfide_has_no_hg(tmp_path):
    def cys(seq, sg):
        return [("N", "CYS", "A", seq, sg[0] - 2.5, 1.0, 0.5, "N"),
                ("CA", "CYS", "A", seq, sg[0] - 2.5, 0.0, 1.2, "C"),
                ("C", "CYS", "A", seq, sg[0] - 3.5, -0.5, 2.0, "C"),
                ("CB", "CYS", "A", seq, sg[0] - 1.3, -0.4, 0.2, "C"),
                ("SG", "CYS", "A", seq, *sg, "S")]
    p = load_atoms(tmp_path, cys(1, (0.0, 0.0, 0.0)) + cys(5, (2.05, 0.0, 0.0)))
    ah.place_sidechain_hydrogens(p)
    assert names_by_residue(p) == [["H1", "H2", "H3", "HA", "HB2", "HB3"], ["HA", "HB2", "HB3"]]


def test_sidechain_partial_pair_and_variants(tmp_path, trp_cage_heavy):
    leu = residue_atoms(trp_cage_heavy, 2)
    hb2 = ("HB2", "LEU", "A", 2, 0.0, 0.0, 0.0, "H")
    atoms = (residue_atoms(trp_cage_heavy, 1, "ASH") + leu + [hb2]
             + residue_atoms(trp_cage_heavy, 3, "CYX") + residue_atoms(trp_cage_heavy, 4, "LYN"))
    p = load_atoms(tmp_path, atoms)
    added, skipped = ah.place_sidechain_hydrogens(p)
    # the chain's first and last residue have no table but take the terminal rule; the
    # interior CYX counts as skipped
    assert skipped == 1
    got = names_by_residue(p)
    assert got[0] == ["H1", "H2", "H3"] and got[2] == [] and got[3] == []
    assert got[1].count("HB2") == 1 and "HB3" in got[1]


def test_sidechain_n_terminal_proline_takes_two(tmp_path, trp_cage_heavy):
    pro = residue_atoms(trp_cage_heavy, 12, None, None, 1)
    p = load_atoms(tmp_path, pro + residue_atoms(trp_cage_heavy, 13, None, None, 2))
    ah.place_sidechain_hydrogens(p)
    r = by_residue(p)[0][1]
    assert "H1" not in r and {"H2", "H3"} <= set(r)
    for h in ("H2", "H3"):
        assert np.linalg.norm(r[h] - r["N"]) == pytest.approx(1.01)
        for other in ("CA", "CD"):
            assert np.linalg.norm(r[h] - r[other]) > 1.9


def test_sidechain_geometry_lengths_and_angles(tmp_path, lysozyme_heavy):
    p = load_lines(tmp_path, lysozyme_heavy)
    ah.place_sidechain_hydrogens(p)
    ring = {"CD1", "CD2", "CE1", "CE2", "CE3", "CZ", "CZ2", "CZ3", "CH2"}
    for name, atoms in by_residue(p):
        heavy = [a for a in atoms if not a.startswith("H")]
        for h in (a for a in atoms if a.startswith("H")):
            centre = min(heavy, key=lambda a: np.linalg.norm(atoms[a] - atoms[h]))
            length = {"N": 1.01, "O": 0.96, "S": 1.34}.get(centre[0], 1.09)
            if name in ("PHE", "TYR", "TRP", "HIS") and centre in ring:
                length = 1.08
            assert np.linalg.norm(atoms[h] - atoms[centre]) == pytest.approx(length), (name, h)
        if name == "ASN":
            # both amide hydrogens in the plane of the amide group, HD21 cis to OD1
            n, cg, od1 = atoms["ND2"], atoms["CG"], atoms["OD1"]
            normal = np.cross(cg - n, od1 - n)
            normal /= np.linalg.norm(normal)
            for h in ("HD21", "HD22"):
                assert abs(np.dot(atoms[h] - n, normal)) < 1e-9
                cos = np.dot(atoms[h] - n, cg - n) / np.linalg.norm(atoms[h] - n) / np.linalg.norm(cg - n)
                assert cos == pytest.approx(-0.5)
            assert np.linalg.norm(atoms["HD21"] - od1) < np.linalg.norm(atoms["HD22"] - od1)
        if name == "TRP":
            ne1, cd1, ce2 = atoms["NE1"], atoms["CD1"], atoms["CE2"]
            assert np.linalg.norm(atoms["HE1"] - ne1) == pytest.approx(1.01)
            assert np.linalg.norm(atoms["HE1"] - cd1) == pytest.approx(
                np.linalg.norm(atoms["HE1"] - ce2), abs=0.05)


# ---------------------------------------------------------------------------------------
# Histidine ring protons

RING_NEIGHBOURS = {"ND1": ("CG", "CE1"), "NE2": ("CD2", "CE1")}
ELEMENT = {"O": "O", "N": "N", "N1": "N", "NE2": "N", "H1": "H", "HD1": "H", "ZN": "ZN",
           "FE": "FE"}
HIS_CH = ["HA", "HB2", "HB3", "HD2", "HE1"]


def unit(v):
    return v / np.linalg.norm(v)


def ring_point(at, n, d, up=False):
    """The point d from ring nitrogen n on its external bisector, or along the ring normal."""
    a, b = (at[k] - at[n] for k in RING_NEIGHBOURS[n])
    return at[n] + d * unit(np.cross(a, b) if up else -(unit(a) + unit(b)))


# partners: (atom, residue, seq, ring nitrogen, distance[, along the ring normal]); each
# (residue, seq) is one residue of chain B
@pytest.mark.parametrize("partners, ring", [
    ([], {"HE2"}),
    ([("O", "GLY", 1, "ND1", 2.9)], {"HD1"}),
    ([("O", "HOH", 1, "ND1", 3.15)], {"HD1"}),
    ([("O", "HOH", 1, "ND1", 3.25)], {"HE2"}),
    ([("O", "HOH", 1, "NE2", 2.9)], {"HE2"}),
    ([("O", "HOH", 1, "ND1", 2.9), ("O", "HOH", 2, "NE2", 3.0)], {"HE2"}),
    ([("N1", "LIG", 1, "ND1", 3.0)], {"HD1"}),
    # nitrogens that carry or take a hydrogen accept none
    ([("N1", "LIG", 1, "ND1", 3.0), ("H1", "LIG", 1, "ND1", 4.0)], {"HE2"}),
    ([("N", "GLY", 1, "ND1", 2.9)], {"HE2"}),
    ([("NE2", "HIS", 1, "ND1", 2.9)], {"HE2"}),
    ([("NE2", "HID", 1, "ND1", 2.9)], {"HD1"}),
    # a ring nitrogen bound to a metal takes none, whatever faces the other
    ([("ZN", "ZN", 1, "NE2", 2.1)], {"HD1"}),
    ([("ZN", "ZN", 1, "NE2", 2.55)], {"HD1"}),
    ([("ZN", "ZN", 1, "NE2", 2.7)], {"HE2"}),
    ([("FE", "HEM", 1, "NE2", 2.0)], {"HD1"}),
    ([("ZN", "ZN", 1, "ND1", 2.1), ("O", "HOH", 1, "ND1", 3.0, True)], {"HE2"}),
    ([("ZN", "ZN", 1, "ND1", 2.1), ("ZN", "ZN", 2, "NE2", 2.1)], set()),
], ids=["isolated", "backbone O at ND1", "water in reach", "water out of reach",
        "water at NE2", "water at both", "ligand N", "ligand NH", "backbone N",
        "undecided HIS", "HID NE2", "zinc at NE2", "zinc in reach", "zinc out of reach",
        "heme iron", "metal before acceptor", "zinc at both"])
@pytest.mark.parametrize("polar_only", [False, True])
def test_histidine_ring_proton_by_surroundings(tmp_path, lysozyme_heavy, partners, ring,
                                               polar_only):
    his = residue_atoms(lysozyme_heavy, 15, new_seq=1)
    at = {a[0]: np.array(a[4:7]) for a in his}
    extra = [(name, res, "B", seq, *ring_point(at, n, d, *up), ELEMENT[name],
              res not in ("GLY", "HIS", "HID")) for name, res, seq, n, d, *up in partners]
    p = load_atoms(tmp_path, his + extra)
    # a lone residue is its chain's first and last: H1, H2, H3 and no HXT
    n_other = 3 if polar_only else 3 + len(HIS_CH)
    assert ah.place_sidechain_hydrogens(p, polar_only=polar_only) == (n_other + len(ring), 0)
    names = {a.name for a in p.residues[0].atoms}
    assert names & {"HD1", "HE2"} == ring
    assert (set(HIS_CH) <= names) != polar_only
    general = load_atoms(tmp_path, his + extra, "g.pdb")
    ah.place_general_hydrogens(general)
    assert {a.name for a in general.residues[0].atoms} & {"HD1", "HE2"} == ring


@pytest.mark.parametrize("given, partner", [("HD1", "NE2"), ("HE2", "ND1")])
def test_histidine_keeps_its_ring_proton(tmp_path, lysozyme_heavy, given, partner):
    his = residue_atoms(lysozyme_heavy, 15, new_seq=1)
    at = {a[0]: np.array(a[4:7]) for a in his}
    n = "ND1" if given == "HD1" else "NE2"
    # an acceptor facing the other nitrogen would otherwise draw the proton there
    p = load_atoms(tmp_path, his + [(given, "HIS", "A", 1, *ring_point(at, n, 1.01), "H"),
                                    ("O", "HOH", "B", 1, *ring_point(at, partner, 2.9), "O", True)])
    assert ah.place_sidechain_hydrogens(p) == (3 + len(HIS_CH), 0)
    assert {a.name for a in p.residues[0].atoms} & {"HD1", "HE2"} == {given}


@pytest.mark.parametrize("name, ring", [("HID", {"HD1"}), ("HIE", {"HE2"}),
                                        ("HIP", {"HD1", "HE2"}), ("HIS", None)])
@pytest.mark.parametrize("polar_only", [False, True])
def test_histidine_forms_inside_a_chain(tmp_path, lysozyme_heavy, name, ring, polar_only):
    atoms = [a[:1] + (name if a[3] == 15 else a[1],) + a[2:]
             for seq in (14, 15, 16) for a in residue_atoms(lysozyme_heavy, seq)]
    p = load_atoms(tmp_path, atoms)
    added, skipped = ah.place_sidechain_hydrogens(p, polar_only=polar_only)
    assert skipped == 0
    res = p.residues[1]
    assert res.name == name
    x = {a.name: pos(a) for a in res.atoms}
    got = {n for n in x if n in ("HD1", "HE2")}
    assert got == ring if ring else len(got) == 1
    new = {a.name for a in res.atoms if a.element == "H"}
    assert new == got | (set() if polar_only else set(HIS_CH))
    for h in got:
        n = "ND1" if h == "HD1" else "NE2"
        a, b = (unit(x[k] - x[n]) for k in RING_NEIGHBOURS[n])
        # in the ring plane on the external bisector, 1.01 A from the nitrogen
        assert np.allclose(x[h] - x[n], -1.01 * unit(a + b), atol=1e-9)
    assert ah.place_all_hydrogens(p, polar_only=polar_only)[0] == 2  # the backbone H only


# ---------------------------------------------------------------------------------------
# All hydrogens on real proteins


@pytest.fixture(scope="module")
def protonated(tmp_path_factory, lysozyme_heavy, trp_cage_heavy):
    out = []
    for i, lines in enumerate((lysozyme_heavy, trp_cage_heavy)):
        p = load_lines(tmp_path_factory.mktemp("prot"), lines, f"p{i}.pdb")
        out.append((p, ah.place_all_hydrogens(p)))
    return out


def test_all_hydrogens_counts_per_residue(protonated):
    seen = set()
    for p, _ in protonated:
        residues = p.residues
        sg = [pos(a) for a in p.atoms if a.name == "SG"]
        for r in residues[1:-1]:
            n_h = sum(1 for a in r.atoms if a.element == "H")
            expected = INTERIOR_H[r.name]
            if r.name == "CYS":
                mine = [pos(a) for a in r.atoms if a.name == "SG"][0]
                expected -= any(0.1 < np.linalg.norm(mine - o) < 2.5 for o in sg)
            assert n_h == expected, r
            seen.add(r.name)
    assert len(seen) >= 18


def test_all_hydrogens_second_call_adds_nothing(protonated):
    for p, (added, skipped) in protonated:
        n = len(p.atoms)
        again, _ = ah.place_all_hydrogens(p)
        assert again == 0 and len(p.atoms) == n
        names = [(a.residue_serial_number, a.name) for a in p.atoms]
        assert len(set(names)) == len(names)


def test_polar_only_places_backbone_and_polar(tmp_path, lysozyme_heavy):
    p = load_lines(tmp_path, lysozyme_heavy)
    ah.place_all_hydrogens(p, polar_only=True)
    polar = {"H", "H1", "H2", "H3", "HE", "HH11", "HH12", "HH21", "HH22", "HZ1", "HZ2", "HZ3",
             "HD21", "HD22", "HE21", "HE22", "HG", "HG1", "HH", "HE1", "HD1", "HE2"}
    got = {(a.residue_name, a.name) for a in hydrogens(p)}
    assert {n for _, n in got} <= polar
    assert ("TRP", "HE1") in got and ("LYS", "HZ1") in got and ("ALA", "H") in got
    assert not any(r == "HIS" and n == "HE1" for r, n in got)
    assert ("HIS", "HD1") in got or ("HIS", "HE2") in got


@pytest.mark.parametrize("entry", ["1aki.pdb", "5h73.pdb.gz"])
def test_polar_hydrogens_match_independent_placer(tmp_path, data_dir, entry):
    """Rigid polar hydrogens (amide H, indole NH, amide NH2) as another placer puts them."""
    hydride = peer("hydride")
    struc = peer("biotite.structure")
    bpdb = peer("biotite.structure.io.pdb")
    path = tmp_path / "heavy.pdb"
    protein = [l for l in heavy_lines(data_dir / entry) if l.startswith("ATOM")]
    path.write_text("".join(protein) + "END\n")
    atoms = bpdb.PDBFile.read(str(path)).get_structure(model=1, extra_fields=["charge"])
    atoms.bonds = struc.connect_via_residue_names(atoms)
    ref_atoms, _ = hydride.add_hydrogen(atoms)
    ref = {(a.chain_id, int(a.res_id), a.atom_name): a.coord for a in ref_atoms if a.element == "H"}
    p = io.load(str(path))
    ah.place_all_hydrogens(p)
    rigid = {("*", "H"), ("TRP", "HE1"), ("ASN", "HD21"), ("ASN", "HD22"), ("GLN", "HE21"),
             ("GLN", "HE22"), ("ARG", "HE"), ("ARG", "HH11"), ("ARG", "HH12"), ("ARG", "HH21"),
             ("ARG", "HH22")}
    n = 0
    for a in hydrogens(p):
        key = (a.chain_id, a.residue_serial_number, a.name)
        # the peer protonates arginine as neutral, leaving out one guanidinium hydrogen
        if (a.residue_name, a.name) in rigid and a.residue_name == "ARG" and key not in ref:
            continue
        if (a.residue_name, a.name) in rigid or ("*", a.name) in rigid:
            d = np.linalg.norm(ref[key] - pos(a))
            assert d < 0.3, (a.residue_name, a.residue_serial_number, a.name, d)
            n += 1
    assert n > 120


# ---------------------------------------------------------------------------------------
# General hydrogens


def ligand(atoms, res="LIG", seq=1):
    return [(n, res, "B", seq, x, y, z, e, True) for n, e, x, y, z in atoms]


def carbon_ring(n, edge):
    r = edge / (2 * np.sin(np.pi / n))
    return [(f"C{i}", "C", r * np.cos(2 * np.pi * i / n), r * np.sin(2 * np.pi * i / n), 0.0)
            for i in range(n)]


BENZENE = carbon_ring(6, 1.39)


@pytest.mark.parametrize("atoms, expected", [
    ([("CL", "CL", 0, 0, 0)], {"CL": 1}),
    ([("C", "C", 0, 0, 0)], {"C": 0}),
    ([("O", "O", 0, 0, 0)], {"O": 2}),
    ([("C1", "C", 0, 0, 0), ("C2", "C", 1.52, 0, 0), ("O", "O", 2.0, 1.35, 0)],
     {"C1": 3, "C2": 2, "O": 1}),
    (BENZENE, {f"C{i}": 1 for i in range(6)}),
    # 1.36 A reads as a double bond unless the bond is in a ring of up to nine atoms
    (carbon_ring(6, 1.36), {f"C{i}": 1 for i in range(6)}),
    (carbon_ring(9, 1.36), {f"C{i}": 1 for i in range(9)}),
    (carbon_ring(10, 1.36), {f"C{i}": 0 for i in range(10)}),
    ([("C1", "C", 0, 0, 0), ("C2", "C", 1.46, 0, 0), ("N", "N", 2.62, 0, 0)],
     {"C1": 3, "C2": 0, "N": 0}),
    ([("C1", "C", 0, 0, 0), ("C2", "C", 1.20, 0, 0)], {"C1": 1, "C2": 1}),
])
def test_general_hydrogen_counts(tmp_path, atoms, expected):
    p = load_atoms(tmp_path, ligand(atoms))
    added, skipped = ah.place_general_hydrogens(p)
    assert (added, skipped) == (sum(expected.values()), 0)
    heavy = {a.name: pos(a) for a in p.atoms if a.element != "H"}
    attached = Counter()
    for h in hydrogens(p):
        owner = min(heavy, key=lambda n: np.linalg.norm(heavy[n] - pos(h)))
        attached[owner] += 1
    assert {n: attached[n] for n in expected} == expected


def test_general_geometry(tmp_path):
    p = load_atoms(tmp_path, ligand(BENZENE) + ligand([("CL", "CL", 10, 0, 0)], "CL", 2))
    ah.place_general_hydrogens(p)
    hs = hydrogens(p)
    ring = [h for h in hs if h.residue_name == "LIG"]
    for h in ring:
        r = np.linalg.norm(pos(h)[:2])
        assert r == pytest.approx(1.39 + 1.0907, abs=1e-3) and pos(h)[2] == pytest.approx(0)
    cl = [h for h in hs if h.residue_name == "CL"][0]
    assert np.allclose(pos(cl), [10 + 1.01 + 0.33 - 0.026184650020476586, 0, 0])
    # acetylene: the hydrogen on the extension of the triple bond
    p = load_atoms(tmp_path, ligand([("C1", "C", 0, 0, 0), ("C2", "C", 1.20, 0, 0)]), "y.pdb")
    ah.place_general_hydrogens(p)
    xs = sorted(pos(h)[0] for h in hydrogens(p))
    assert np.allclose(xs, [-1.0907, 2.2907], atol=1e-4)


def test_general_methylene_lies_in_double_bond_plane(tmp_path):
    # propene: C1=C2 1.34 A, C2-C3 1.50 A, all in z = 0
    p = load_atoms(tmp_path, ligand([("C1", "C", 0, 0, 0), ("C2", "C", 1.34, 0, 0),
                                     ("C3", "C", 2.09, 1.3, 0)]))
    ah.place_general_hydrogens(p)
    c1 = [pos(h) for h in hydrogens(p) if np.linalg.norm(pos(h)) < 1.2]
    assert len(c1) == 2
    for h in c1:
        assert h[2] == pytest.approx(0, abs=1e-12)
        assert np.dot(h, [1, 0, 0]) / np.linalg.norm(h) == pytest.approx(-0.5)


def test_general_names_are_unique_in_residue(tmp_path):
    atoms = ligand([("C1", "C", 0, 0, 0), ("C2", "C", 1.52, 0, 0), ("O", "O", 2.0, 1.35, 0),
                    ("H1", "H", -0.36, -1.03, 0.0)])
    p = load_atoms(tmp_path, atoms)
    added, _ = ah.place_general_hydrogens(p)
    assert added == 5
    names = [h.name for h in hydrogens(p)]
    assert sorted(names) == ["H1", "H2", "H3", "H4", "H5", "H6"]
    assert ah.place_general_hydrogens(p) == (0, 0)


def test_general_waters(tmp_path, trp_cage_heavy):
    water = [("O", "HOH", "W", 1, 1.0, 2.0, 3.0, "O", True),
             ("O", "HOH", "W", 2, 9.0, 2.0, 3.0, "O", True),
             ("H1", "HOH", "W", 2, 9.5, 2.5, 3.0, "H", True)]
    atoms = residue_atoms(trp_cage_heavy, 2) + water
    p = load_atoms(tmp_path, atoms)
    assert ah.place_general_hydrogens(p)[0] == ah.place_all_hydrogens(load_atoms(tmp_path, atoms, "b.pdb"))[0]
    p = load_atoms(tmp_path, atoms, "c.pdb")
    base = ah.place_all_hydrogens(load_atoms(tmp_path, atoms, "d.pdb"))
    added, skipped = ah.place_general_hydrogens(p, include_water=True)
    assert (added, skipped) == (base[0] + 2, base[1])
    new = [h for h in hydrogens(p) if h.residue_name == "HOH" and h.residue_serial_number == 1]
    assert sorted(h.name for h in new) == ["H1", "H2"]
    for h in new:
        assert np.linalg.norm(pos(h) - [1, 2, 3]) == pytest.approx(0.96)
        assert pos(h)[1] > 2.0


ETHANOL = [("C1", "C", 0, 0, 0), ("C2", "C", 1.52, 0, 0), ("O", "O", 2.0, 1.35, 0)]


@pytest.mark.parametrize("source", [("3o5r.pdb.gz", "FK5"), ("5h73.pdb.gz", "ACT"), BENZENE, ETHANOL],
                         ids=["FK5", "ACT", "benzene", "ethanol"])
def test_general_ligand_counts_match_openbabel(tmp_path, data_dir, source):
    import shutil
    import subprocess
    obabel = shutil.which("obabel")
    if obabel is None:
        pytest.skip("obabel not installed")
    if isinstance(source, tuple):
        file, res = source
        lines = [l for l in gzip.open(data_dir / file, "rt")
                 if l.startswith("HETATM") and l[17:20] == res]
        first = lines[0][21:26]
        src = tmp_path / "lig.pdb"
        src.write_text("".join(l for l in lines if l[21:26] == first) + "END\n")
    else:
        src = write_pdb(tmp_path / "lig.pdb", ligand(source))
    p = io.load(str(src))
    added, _ = ah.place_general_hydrogens(p)
    out = subprocess.run([obabel, str(src), "-h", "-opdb"], capture_output=True, text=True,
                         check=True).stdout
    n_obabel = sum(1 for l in out.splitlines()
                   if l.startswith(("ATOM", "HETATM")) and l[76:78].strip() == "H")
    assert added == n_obabel > 0


# ---------------------------------------------------------------------------------------
# Template reconstruction

TEMPLATES = ["ALA", "ARG", "ASN", "ASP", "CYS", "GLN", "GLU", "GLY", "HID", "HIE", "HIP", "HIS",
             "ILE", "LEU", "LYS", "MET", "PHE", "PRO", "SER", "THR", "TRP", "TYR", "VAL"]
N_TEMPLATE_ATOMS = {"ALA": 10, "ARG": 24, "ASN": 14, "ASP": 12, "CYS": 11, "GLN": 17, "GLU": 15,
                    "GLY": 7, "HID": 17, "HIE": 17, "HIP": 18, "HIS": 18, "ILE": 19, "LEU": 19,
                    "LYS": 22, "MET": 17, "PHE": 20, "PRO": 14, "SER": 11, "THR": 14, "TRP": 24,
                    "TYR": 21, "VAL": 16}


@pytest.fixture(scope="module")
def complete_templates(tmp_path_factory, trp_cage_heavy):
    """Each template rebuilt from a real N, CA, C (trp-cage residue 3)."""
    bb = residue_atoms(trp_cage_heavy, 3, keep={"N", "CA", "C"})
    out = {}
    for name in TEMPLATES:
        p = load_atoms(tmp_path_factory.mktemp("t"), [a[:1] + (name,) + a[2:] for a in bb])
        out[name] = (p, ah.reconstruct_fragments(p))
    return out


@pytest.mark.parametrize("name", TEMPLATES)
def test_reconstruct_from_backbone(complete_templates, name):
    p, added = complete_templates[name]
    assert added == N_TEMPLATE_ATOMS[name] - 3
    atoms = {a.name: a for a in p.atoms}
    assert len(atoms) == N_TEMPLATE_ATOMS[name]
    for a in p.atoms[3:]:
        assert a.b_factor == (0.0 if a.element == "H" else 20.0)
        assert a.occupancy == 1.0 and not a.hetero
    x = {n: pos(a) for n, a in atoms.items()}
    # backbone bond lengths of the templates (ideal geometry) and L chirality
    assert np.linalg.norm(x["C"] - x["O"]) == pytest.approx(1.25, abs=0.04)
    if "CB" in x:
        v = np.dot(np.cross(x["N"] - x["CA"], x["C"] - x["CA"]), x["CB"] - x["CA"])
        assert v > 1.5
        assert np.linalg.norm(x["CB"] - x["CA"]) == pytest.approx(1.53, abs=0.03)
    assert ah.reconstruct_fragments(p) == 0


def test_reconstruct_bonds_match_templates_on_real_backbone(tmp_path, trp_cage_heavy):
    # Real, slightly non-ideal backbones: new bonds keep template lengths within 0.02 A.
    ref = {}
    bb = residue_atoms(trp_cage_heavy, 3, keep={"N", "CA", "C"})
    tpl = load_atoms(tmp_path, [a[:1] + ("TRP",) + a[2:] for a in bb], "t.pdb")
    ah.reconstruct_fragments(tpl)
    ref = {a.name: pos(a) for a in tpl.atoms}
    for seq in (6, 9, 15):
        bb = residue_atoms(trp_cage_heavy, seq, keep={"N", "CA", "C"})
        p = load_atoms(tmp_path, [a[:1] + ("TRP",) + a[2:] for a in bb], f"r{seq}.pdb")
        ah.reconstruct_fragments(p)
        got = {a.name: pos(a) for a in p.atoms}
        for a, b in [("CB", "CA"), ("CG", "CB"), ("CD1", "CG"), ("NE1", "CD1"), ("CZ2", "CE2"),
                     ("O", "C"), ("H", "N"), ("HE1", "NE1"), ("CH2", "CZ3")]:
            assert np.linalg.norm(got[a] - got[b]) == pytest.approx(
                np.linalg.norm(ref[a] - ref[b]), abs=0.02)


@pytest.mark.parametrize("case, expected", [
    ("complete", 0),
    ("two atoms", 0),
    ("ligand", 0),
    ("no template", 0),
    ("names differ", 0),
])
def test_reconstruct_leaves_alone(tmp_path, trp_cage_heavy, complete_templates, case, expected):
    bb = residue_atoms(trp_cage_heavy, 3, keep={"N", "CA", "C"})
    atoms = {
        "complete": [(a.name, "ALA", "A", 1, *a.pos, a.element)
                     for a in complete_templates["ALA"][0].atoms],
        "two atoms": [a[:1] + ("ALA",) + a[2:] for a in bb[:2]],
        "ligand": [a[:1] + ("LIG",) + a[2:] for a in bb],
        "no template": [a[:1] + ("CYX",) + a[2:] for a in bb],
        "names differ": [a[:1] + ("ALA",) + a[2:] + (False, "A") for a in bb]
        + [a[:1] + ("SER",) + a[2:] + (False, "B") for a in bb],
    }[case]
    p = load_atoms(tmp_path, atoms)
    assert ah.reconstruct_fragments(p) == expected


def test_reconstruct_serials_and_his(tmp_path, trp_cage_heavy):
    bb = residue_atoms(trp_cage_heavy, 3, keep={"N", "CA", "C"})
    p = load_atoms(tmp_path, [a[:1] + ("HIS",) + a[2:] for a in bb]
                   + [a[:1] + ("GLY",) + a[2:3] + (4,) + a[4:] for a in bb])
    assert ah.reconstruct_fragments(p) == 15 + 4
    his = p.residues[0]
    assert {"HD1", "HE2", "ND1", "NE2"} <= {a.name for a in his.atoms}
    serials = [a.serial_number for a in p.atoms]
    assert serials[3:18] == list(range(7, 22))


# ---------------------------------------------------------------------------------------
# Alternate locations and models


def altloc_residue(occupancies, altlocs):
    out = []
    for alt, occ, res in zip(altlocs, occupancies, ["SER"] * len(altlocs)):
        for i, n in enumerate(("N", "CA", "C")):
            out.append((n, res, "A", 1, float(i), 0.0, 0.0, n[0], False, alt, occ))
    return out


@pytest.mark.parametrize("occupancies, by_occupancy, kept_x_shift", [
    ((0.5, 0.5), True, 1),
    ((0.5, 0.5), False, 0),
    ((0.6, 0.4), True, 0),
    ((0.3, 0.7), False, 0),
])
def test_collapse_altlocs_choice(tmp_path, occupancies, by_occupancy, kept_x_shift):
    atoms = altloc_residue(occupancies, "AB")
    # mark the conformers apart by their position
    atoms = [a[:4] + (a[4] + 10 * (a[9] == "B"),) + a[5:] for a in atoms]
    p = load_atoms(tmp_path, atoms + [("O", "HOH", "A", 2, 5, 5, 5, "O", True, "A", 1.0)])
    assert ah.collapse_altlocs(p, by_occupancy=by_occupancy) == 2
    r = p.residues[0]
    assert r.conformer_count == 1 and r.conformer_names == ["SER"]
    assert r.atoms[0].pos[0] == 10.0 * kept_x_shift
    assert ah.collapse_altlocs(p) == 0


def test_select_model(tmp_path, data_dir):
    p = io.load(str(data_dir / "1l2y.pdb.gz"))
    n = p.model_count
    second = [m for m in p.models][1]
    assert ah.select_model(p, n) is False and p.model_count == n
    assert ah.select_model(p, 1) is True and p.model_count == 1
    assert p.models[0].serial_number == second.serial_number
    assert np.allclose(p.coords, [a.pos for a in second.chains[0].residues[0].atoms][:1] + [
        a.pos for r in second.chains[0].residues for a in r.atoms][1:])
    assert ah.select_model(p, 0) is False
    with pytest.raises(OverflowError):
        ah.select_model(p, -1)
    with pytest.raises(TypeError, match="argument 'index'"):
        ah.select_model(p, "1")


# ---------------------------------------------------------------------------------------
# Batch form, arguments and access


def test_batch_place_peptide_hydrogens(tmp_path, trp_cage_heavy, lysozyme_heavy):
    assert ah.batch_place_peptide_hydrogens([]) == []
    a = load_lines(tmp_path, trp_cage_heavy, "a.pdb")
    b = load_lines(tmp_path, lysozyme_heavy, "b.pdb")
    singles = [load_lines(tmp_path, trp_cage_heavy, "c.pdb"), load_lines(tmp_path, lysozyme_heavy, "d.pdb")]
    expected = [ah.place_peptide_hydrogens(s) for s in singles]
    assert ah.batch_place_peptide_hydrogens([a, b], n_threads=2) == expected
    for got, want in zip((a, b), singles):
        assert np.array_equal(got.coords, want.coords)


def test_batch_place_peptide_hydrogens_chunks(tmp_path, trp_cage_heavy):
    few = "".join(residue_atoms_lines(trp_cage_heavy, range(2, 5)))
    path = tmp_path / "tri.pdb"
    path.write_text(few + "END\n")
    items = io.batch_load([str(path)] * 501)
    # a bad item after the first chunk fails the call before any structure changes
    with pytest.raises(TypeError, match="'int' object cannot be converted to 'PyPDB'"):
        ah.batch_place_peptide_hydrogens(items + [3], n_threads=4)
    assert not any(hydrogens(p) for p in items)
    out = ah.batch_place_peptide_hydrogens(items, n_threads=4)
    assert out == [(2, 1)] * 501
    assert all(len(hydrogens(p)) == 2 for p in items)


def residue_atoms_lines(lines, seqs):
    return [l for l in lines if int(l[22:26]) in seqs]


def test_batch_bad_items(tmp_path, trp_cage_heavy):
    p = load_lines(tmp_path, trp_cage_heavy)
    with pytest.raises(TypeError, match="argument 'structures'"):
        ah.batch_place_peptide_hydrogens((p,))
    with pytest.raises(TypeError):
        ah.batch_place_peptide_hydrogens([p, 3])
    assert not hydrogens(p)


def counter(pdb):
    import ctypes
    return ctypes.c_int64.from_address(id(pdb) + object.__basicsize__)


@pytest.mark.parametrize("call", [
    lambda p: ah.place_peptide_hydrogens(p),
    lambda p: ah.place_peptide_hydrogens_with_coords(p),
    lambda p: ah.place_sidechain_hydrogens(p),
    lambda p: ah.place_all_hydrogens(p),
    lambda p: ah.place_general_hydrogens(p),
    lambda p: ah.reconstruct_fragments(p),
    lambda p: ah.collapse_altlocs(p),
    lambda p: ah.select_model(p, 1),
    lambda p: ah.batch_place_peptide_hydrogens([p]),
])
@pytest.mark.parametrize("held", [1, -1])
def test_access_conflicts(tmp_path, trp_cage_heavy, call, held):
    p = load_lines(tmp_path, trp_cage_heavy)
    counter(p).value = held
    try:
        with pytest.raises(RuntimeError, match="Already"):
            call(p)
    finally:
        counter(p).value = 0
    assert not hydrogens(p)


@pytest.mark.parametrize("call, message", [
    (lambda p: ah.place_peptide_hydrogens(3), "argument 'pdb': 'int' object cannot be converted to 'PyPDB'"),
    (lambda p: ah.place_sidechain_hydrogens(p, polar_only=1), "argument 'polar_only'"),
    (lambda p: ah.place_general_hydrogens(p, include_water="yes"), "argument 'include_water'"),
    (lambda p: ah.collapse_altlocs(p, by_occupancy=None), "argument 'by_occupancy'"),
    (lambda p: ah.batch_place_peptide_hydrogens([p], n_threads="x"), "argument 'n_threads'"),
])
def test_argument_errors(tmp_path, trp_cage_heavy, call, message):
    p = load_lines(tmp_path, trp_cage_heavy)
    with pytest.raises(TypeError, match=message):
        call(p)
    assert counter(p).value == 0


def test_functions_are_documented():
    for name in ("place_peptide_hydrogens", "place_peptide_hydrogens_with_coords",
                 "place_sidechain_hydrogens", "place_all_hydrogens", "place_general_hydrogens",
                 "reconstruct_fragments", "collapse_altlocs", "select_model",
                 "batch_place_peptide_hydrogens"):
        f = getattr(ah, name)
        assert f.__self__ is ah and f.__text_signature__.startswith("(")


def test_names_already_taken_are_not_repeated(tmp_path, trp_cage_heavy):
    first = residue_atoms(trp_cage_heavy, 2, None, None, 1)
    h3 = ("H3", "LEU", "A", 1, *(np.array(first[0][4:7]) + [0.0, 0.0, 1.01]), "H")
    p = load_atoms(tmp_path, first + [h3] + residue_atoms(trp_cage_heavy, 3, None, None, 2))
    ah.place_all_hydrogens(p)
    names = [a.name for a in p.residues[0].atoms if a.element == "H"]
    assert sorted(n for n in names if n in ("H1", "H2", "H3")) == ["H1", "H2", "H3"]
    assert len(names) == len(set(names))


def test_new_atoms_go_to_first_conformer_once(tmp_path, trp_cage_heavy):
    # conformer B comes first, A is the primary one: geometry from A, atoms appended to B,
    # and a second call sees them there
    prev = residue_atoms(trp_cage_heavy, 2)
    mid = residue_atoms(trp_cage_heavy, 3)
    atoms = (prev + [a + (False, "B", 0.5) for a in shift(mid, 0.2)]
             + [a + (False, "A", 0.5) for a in mid])
    p = load_atoms(tmp_path, atoms)
    assert ah.place_peptide_hydrogens(p) == (1, 1)
    assert ah.place_peptide_hydrogens(p) == (0, 2)
    assert ah.place_sidechain_hydrogens(p)[0] > 0
    assert ah.place_sidechain_hydrogens(p)[0] == 0


# Added atoms take their serial as id, past every serial of the model and every numeric id of
# the structure: mmCIF reads number serials from 0 and keep the file's ids, and a multi-model
# file numbers its ids on across models.
@pytest.mark.parametrize("source", ["1aki.pdb", "1aki.cif.gz", "3o5r.pdb.gz", "1l2y.cif.gz"])
def test_added_atoms_keep_mmcif_ids_unique(tmp_path, data_dir, source):
    p = io.load(str(data_dir / source))
    top = max(a.serial_number for a in p.atoms)
    for place in (ah.reconstruct_fragments, ah.place_all_hydrogens, ah.place_general_hydrogens):
        place(p)
    added = [a.serial_number for a in p.atoms if a.serial_number > top]
    assert len(added) > 10 and len(set(added)) == len(added)
    out = tmp_path / "placed.cif"
    io.save(p, str(out))
    rows = [l.split() for l in out.read_text().splitlines() if l.startswith(("ATOM", "HETATM"))]
    ids = [r[1] for r in rows]
    assert len(set(ids)) == len(ids)
    assert not [w for w in io.load(str(out)).parse_warnings if "Duplicated atom IDs" in w]
