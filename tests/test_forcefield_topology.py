import gzip
import json
import warnings
from pathlib import Path

import pytest

import corvane_connector as cc
from peers import peer

ff = cc.py_forcefield
DATA = Path(__file__).resolve().parent / "data"
AMBER96_INI = Path(__file__).resolve().parents[1] / "core" / "data" / "amber96.ini"

UNKNOWN = ("Unknown force field '{}'. Use 'amber96', 'amber96_obc' (aliases: 'amber96+obc', "
           "'amber96_obc2'), 'amber96_obc_cutoff', or 'charmm19_eef1'.")

REFERENCES = ["1l2y_model1", "1aki_h", "1k6p_h"]


def load(name):
    return cc.py_io.load(str(DATA / "ff" / f"{name}.pdb.gz"))


@pytest.fixture(scope="module")
def trp_cage():
    return load("1l2y_model1")


def write_pdb(path, rows):
    """rows: (name, resname, chain, resseq, x, y, z, element)."""
    lines = []
    for i, (name, res, chain, seq, x, y, z, el) in enumerate(rows, 1):
        padded = name if len(name) == 4 else f" {name:<3}"
        lines.append(f"ATOM  {i:5d} {padded} {res:>3} {chain}{seq:4d}    "
                     f"{x:8.3f}{y:8.3f}{z:8.3f}  1.00  0.00          {el:>2}")
    path.write_text("\n".join(lines + ["END", ""]))
    return cc.py_io.load(str(path))


def test_dump_shape(trp_cage):
    d = ff.dump_topology(trp_cage)
    assert list(d) == ["bonds", "angles", "torsions", "impropers", "atom_identities",
                       "atom_types", "atom_charges"]
    n = len(d["atom_types"])
    assert n == 304 == len(d["atom_charges"]) == len(d["atom_identities"])
    assert d["atom_identities"][0] == (0, "ASN", "N")
    assert all(isinstance(q, float) for q in d["atom_charges"])
    for key, width in (("bonds", 2), ("angles", 3), ("torsions", 4), ("impropers", 4)):
        assert d[key] and all(isinstance(t, tuple) and len(t) == width for t in d[key])
        assert all(0 <= i < n for t in d[key] for i in t)
    assert abs(sum(d["atom_charges"]) - 1.0) < 1e-6  # Trp-cage carries +1


def test_only_the_first_model_is_read(trp_cage):
    every_model = cc.py_io.load(str(DATA / "1l2y.pdb.gz"))
    assert len(every_model.models) == 38
    assert ff.dump_topology(every_model) == ff.dump_topology(trp_cage)


@pytest.mark.parametrize("name", ["amber", "amber96_obc", "amber96+obc", "amber96_obc2",
                                  "amber96_obc_cutoff", "amber96+obc_cutoff"])
def test_amber_names_give_the_same_topology(trp_cage, name):
    assert ff.dump_topology(trp_cage, ff=name) == ff.dump_topology(trp_cage)


def test_charmm_names(trp_cage):
    d = ff.dump_topology(trp_cage, "charmm19_eef1")
    assert ff.dump_topology(trp_cage, ff="charmm") == d == ff.dump_topology(trp_cage, "charmm19")
    # Polar hydrogens only: no aliphatic or aromatic hydrogen takes part.
    names = {(res, atom) for _, res, atom in d["atom_identities"]}
    assert ("TRP", "HE1") in names and ("TRP", "HZ2") not in names
    assert not any(atom in ("HA", "HB2", "HB3") for _, atom in names)
    # The EEF1 tables neutralise ionic groups and chain ends.
    assert abs(sum(d["atom_charges"])) < 1e-9


@pytest.mark.parametrize("name", ["AMBER96", "amber96 ", "charmm22", ""])
def test_unknown_force_field(trp_cage, name):
    with pytest.raises(ValueError) as e:
        ff.dump_topology(trp_cage, ff=name)
    assert str(e.value) == UNKNOWN.format(name)


@pytest.mark.parametrize("args, exc", [((1,), TypeError), ((None,), TypeError)])
def test_bad_arguments(args, exc):
    with pytest.raises(exc, match="argument 'pdb'"):
        ff.dump_topology(*args)


def test_ff_none_is_a_type_error(trp_cage):
    with pytest.raises(TypeError, match="argument 'ff'"):
        ff.dump_topology(trp_cage, ff=None)


def test_unknown_residues_and_atoms(tmp_path):
    pdb = write_pdb(tmp_path / "lig.pdb", [
        ("N", "ALA", "A", 1, 0.0, 0.0, 0.0, "N"),
        ("CA", "ALA", "A", 1, 1.46, 0.0, 0.0, "C"),
        ("C", "ALA", "A", 1, 2.0, 1.42, 0.0, "C"),
        ("O", "ALA", "A", 1, 1.3, 2.4, 0.0, "O"),
        ("CX", "ALA", "A", 1, 1.9, -0.8, 1.2, "C"),
        ("FE", "HEM", "A", 2, 10.0, 10.0, 10.0, "FE"),
        ("C1", "HEM", "A", 2, 11.5, 10.0, 10.0, "C"),
        ("NA", "HEM", "A", 2, 12.0, 12.0, 10.0, "N"),
        ("O", "HOH", "A", 3, 20.0, 20.0, 20.0, "O"),
    ])
    d = ff.dump_topology(pdb)
    ids = d["atom_identities"]
    assert [i[0] for i in ids] == [0, 0, 0, 0, 0, 1, 1, 1]  # water left out
    types = dict(zip([i[2] for i in ids], d["atom_types"]))
    charges = dict(zip([i[2] for i in ids], d["atom_charges"]))
    assert types["CX"] == "CT" and charges["CX"] == 0.0
    assert types["FE"] == "CT" and charges["FE"] == 0.0
    assert types["NA"] == "N"
    # The residue without template is bonded by distance: Fe-C 1.5 A yes, C-N 2.06 A no.
    assert (5, 6) in d["bonds"] and (6, 7) not in d["bonds"]


# A hydrogen the template cannot place (HB3 without HB2) still gets its bond to CB.
def test_lone_methylene_hydrogen_is_bonded(tmp_path):
    pdb = write_pdb(tmp_path / "ser.pdb", [
        ("N", "SER", "A", 1, 0.000, 1.400, 0.000, "N"),
        ("CA", "SER", "A", 1, 0.000, 0.000, 0.000, "C"),
        ("C", "SER", "A", 1, 1.500, -0.400, 0.000, "C"),
        ("O", "SER", "A", 1, 2.300, 0.500, 0.000, "O"),
        ("CB", "SER", "A", 1, -0.750, -0.650, 1.200, "C"),
        ("OG", "SER", "A", 1, -2.100, -0.300, 1.200, "O"),
        ("HB3", "SER", "A", 1, -0.350, -0.300, 2.150, "H"),
    ])
    d = ff.dump_topology(pdb)
    names = [i[2] for i in d["atom_identities"]]
    hb3, cb = names.index("HB3"), names.index("CB")
    assert (cb, hb3) in d["bonds"]
    assert any(a[1] == cb and hb3 in (a[0], a[2]) for a in d["angles"])


# ---------------------------------------------------------------------------------------
# Histidine forms


@pytest.fixture(scope="module")
def his_peptides(tmp_path_factory):
    """Lysozyme 14-16 with both ring hydrogens on HIS 15, protonated for each force field."""
    folder = tmp_path_factory.mktemp("his")
    lines = [l for l in (DATA / "1aki.pdb").read_text().splitlines()
             if l.startswith("ATOM") and 14 <= int(l[22:26]) <= 16]
    (folder / "hip.pdb").write_text("\n".join(lines).replace(" HIS ", " HIP ") + "\nEND\n")
    out = {}
    for name in ("amber96", "charmm19_eef1"):
        pdb = cc.py_io.load(str(folder / "hip.pdb"))
        cc.py_add_hydrogens.place_all_hydrogens(pdb, polar_only=name != "amber96")
        out[name] = [(a.name, "HIS" if a.residue_name == "HIP" else a.residue_name, a.chain_id,
                      a.residue_serial_number, *a.pos, a.element) for a in pdb.atoms]
    return out


def energy_and_warnings(pdb, name):
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        e = ff.compute_energy(pdb, name)
    return e, [str(w.message) for w in caught if w.category is UserWarning]


# Ring nitrogen types and the residue's charge by the ring hydrogens a HIS carries; HID, HIE
# and HIP name the same forms.
@pytest.mark.parametrize("name, ring, named, types, charge", [
    ("amber96", {"HD1"}, "HID", ("NA", "NB"), 0),
    ("amber96", {"HE2"}, "HIE", ("NB", "NA"), 0),
    ("amber96", {"HD1", "HE2"}, "HIP", ("NA", "NA"), 1),
    ("charmm19_eef1", {"HD1"}, "HID", ("NH1", "NR"), 0),
    ("charmm19_eef1", {"HE2"}, "HIE", ("NR", "NH1"), 0),
    ("charmm19_eef1", {"HD1", "HE2"}, "HIP", ("NH1", "NH1"), 1),
    # without either the residue stays HIS, short of what that form carries
    ("amber96", set(), None, ("NA", "NA"), None),
    ("charmm19_eef1", set(), None, ("NH1", "NR"), None),
], ids=[f"{f}-{r}" for f in ("amber96", "charmm19") for r in ("HD1", "HE2", "both")]
    + ["amber96-none", "charmm19-none"])
def test_histidine_typed_by_ring_hydrogens(tmp_path, his_peptides, name, ring, named, types,
                                           charge):
    rows = [r for r in his_peptides[name]
            if r[1] != "HIS" or r[0] not in {"HD1", "HE2"} - ring]
    pdb = write_pdb(tmp_path / "his.pdb", rows)
    d = ff.dump_topology(pdb, name)
    his = [(a[2], t, q) for a, t, q in zip(d["atom_identities"], d["atom_types"],
                                          d["atom_charges"]) if a[0] == 1]
    assert {a for a, _, _ in his} >= ring
    assert tuple(t for a in ("ND1", "NE2") for b, t, _ in his if a == b) == types
    e, messages = energy_and_warnings(pdb, name)
    missing = [m for m in messages if "(HIS A15" in m or ", HIS A15" in m]
    assert len(missing) == (named is None)
    if named is None:
        return
    assert sum(q for _, _, q in his) == pytest.approx(charge, abs=1e-9)
    renamed = write_pdb(tmp_path / "named.pdb",
                        [(r[0], named if r[1] == "HIS" else r[1], *r[2:]) for r in rows])
    dn = ff.dump_topology(renamed, name)
    assert {k: v for k, v in dn.items() if k != "atom_identities"} == \
        {k: v for k, v in d.items() if k != "atom_identities"}
    assert energy_and_warnings(renamed, name) == (e, messages)


# ---------------------------------------------------------------------------------------
# Comparison with an independent AMBER96 engine


def _torsion_table():
    table = {}
    section = None
    for line in AMBER96_INI.read_text().splitlines():
        line = line.strip()
        if line.startswith("["):
            section = line.strip("[]")
            continue
        if section != "Torsions" or not line or line[0] in ";@" or line.startswith(("ver:", "key:")):
            continue
        f = line.split()
        table.setdefault(tuple(f[1:5]), []).append(float(f[7]))
    return table


def _has_barrier(table, a, b, c, d):
    for key in ((a, b, c, d), (d, c, b, a), ("*", b, c, d), ("*", c, b, a), (a, b, c, "*"),
                (d, c, b, "*"), ("*", b, c, "*"), ("*", c, b, "*")):
        if key in table:
            return any(v != 0.0 for v in table[key])
    return False


def _live_reference(name):
    peer("openmm")
    import sys
    sys.path.insert(0, str(DATA / "ff"))
    try:
        import make_reference
    finally:
        sys.path.pop(0)
    with gzip.open(DATA / "ff" / f"{name}.pdb.gz", "rt") as f:
        return make_reference.reference(f.read())


def _stored_reference(name):
    with gzip.open(DATA / "ff" / f"{name}.amber96.json.gz", "rt") as f:
        return json.load(f)


@pytest.mark.parametrize("source", ["stored", "live"])
@pytest.mark.parametrize("name", REFERENCES)
def test_matches_independent_amber96(name, source):
    ref = _stored_reference(name) if source == "stored" else _live_reference(name)
    d = ff.dump_topology(load(name))
    n = len(ref["types"])
    assert d["atom_types"] == ref["types"]
    assert len(d["atom_charges"]) == n
    bad = [i for i in range(n) if abs(d["atom_charges"][i] - ref["charges"][i]) > 1e-4]
    assert not bad, [(d["atom_identities"][i], d["atom_charges"][i], ref["charges"][i]) for i in bad[:5]]
    assert sorted(d["bonds"]) == [tuple(b) for b in ref["bonds"]]
    assert len(d["angles"]) == ref["n_angles"]

    # Torsions: every bonded path is listed; the engine keeps those with a barrier.
    table = _torsion_table()
    t = d["atom_types"]
    with_barrier = sorted(q for q in d["torsions"] if _has_barrier(table, *(t[i] for i in q)))
    assert with_barrier == [tuple(q) for q in ref["propers"]]

    assert sorted(q[2] for q in d["impropers"]) == ref["improper_centres"]

    excluded = set(d["bonds"]) | {(min(a, c), max(a, c)) for a, _, c in d["angles"]}
    pairs14 = {(min(a, e), max(a, e)) for a, _, _, e in d["torsions"]} - excluded
    assert len(excluded) == ref["n_excluded"]
    assert len(pairs14) == ref["n_14"]
