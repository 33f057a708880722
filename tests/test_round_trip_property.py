"""Every structure a save accepts loads back with the same models, chains, residues and atoms;
what a format cannot hold is refused: models, chains and residues are never renumbered or
merged."""
import random

import pytest

import corvane_connector as cc
from pdb_lines import atom, hetatm, write

io = cc.py_io


def shape(pdb, serials=True):
    # mmCIF carries the atom's id rather than its serial number, so serials are compared for
    # PDB only.
    return [
        (m.serial_number, [
            (c.id, [
                (r.serial_number, r.insertion_code, tuple(r.conformer_names), tuple(
                    (a.name, a.serial_number if serials else None, a.element,
                     round(a.x, 3), round(a.y, 3), round(a.z, 3),
                     round(a.occupancy, 2), round(a.b_factor, 2), a.charge, a.hetero)
                    for a in r.atoms))
                for r in c.residues])
            for c in m.chains])
        for m in pdb.models]


def fuzzed_pdb(rnd):
    """A random structure as PDB text: repeated model serials, blank and odd chain ids,
    insertion codes, negative and large numbers, alternative locations, charges."""
    serials = [rnd.choice([1, 1, 2, 3, 7, 9999]) for _ in range(rnd.choice([1, 1, 2, 3]))]
    chains = []
    for cid in rnd.sample("ABCab1 ", rnd.randint(1, 3)):
        residues, seq = [], rnd.randint(-20, 50)
        for _ in range(rnd.randint(1, 5)):
            seq += rnd.choice([1, 1, 2, 2000])
            alts = rnd.choice([[" "], [" "], ["A", "B"], ["A"]])
            atoms = [(rnd.choice([" N  ", " CA ", " O  ", "FE  ", " H1 ", "O1P ", "HG11"]), alt,
                      dict(occ=rnd.choice([1.0, 0.5, 0.25]), b=round(rnd.uniform(0, 99), 2),
                           element=rnd.choice([" C", " N", "FE", "  ", " H"]),
                           charge=rnd.choice(["  ", "1+", "2-"])))
                     for alt in alts for _ in range(rnd.randint(1, 3))]
            residues.append((seq, rnd.choice("   AB"), rnd.choice(["ALA", "HOH", "LIG", "  A"]),
                             atoms, rnd.random() < 0.2))
        chains.append((cid, residues))
    lines = []
    for serial in serials:
        if len(serials) > 1 or serial != 1:
            lines.append(f"MODEL     {serial:4d}")
        n = 0
        for cid, residues in chains:
            for seq, icode, name, atoms, het in residues:
                for aname, alt, kw in atoms:
                    n += 1
                    lines.append((hetatm if het else atom)(
                        n, aname, name, cid, seq, alt=alt, icode=icode,
                        x=rnd.uniform(-999, 9999), y=rnd.uniform(-999, 999),
                        z=rnd.uniform(-99, 99), **kw))
            if rnd.random() < 0.5:
                lines.append("TER")
        if len(serials) > 1 or serial != 1:
            lines.append("ENDMDL")
    return lines + ["END"]


@pytest.mark.parametrize("seed", range(4))
def test_fuzzed_structures_reload_equal(tmp_path, seed):
    rnd = random.Random(seed)
    saved = {"pdb": 0, "cif": 0}
    for i in range(40):
        try:
            pdb = io.load(write(tmp_path / "in.pdb", fuzzed_pdb(rnd)))
        except OSError:
            continue
        for ext in saved:
            out = tmp_path / f"out.{ext}"
            try:
                io.save(pdb, str(out))
            except OSError as e:
                assert "Model serial number repeated" in str(e), str(e)
                continue
            saved[ext] += 1
            back = io.load(str(out))
            expected = shape(pdb, ext == "pdb")
            if ext == "cif" and any(n == 0 for n, _ in expected):
                # mmCIF numbers models from 1: a model 0 moves every model up by one.
                expected = [(n + 1, chains) for n, chains in expected]
            assert shape(back, ext == "pdb") == expected, (seed, i, ext)
    assert min(saved.values()) > 0


def test_repeated_model_serial(tmp_path):
    path = write(tmp_path / "m.pdb", ["MODEL        1", atom(1), "ENDMDL",
                                      "MODEL        1", atom(1, x=5), "ENDMDL"])
    pdb = io.load(path)
    assert [m.serial_number for m in pdb.models] == [1, 1]
    (w,) = pdb.parse_warnings
    assert w.startswith("LooseWarning: Model serial number repeated")
    assert "Model 1 appears more than once" in w
    # PDB holds both models; mmCIF would join them, so that save refuses.
    io.save(pdb, str(tmp_path / "m2.pdb"))
    assert io.load(str(tmp_path / "m2.pdb")).model_count == 2
    with pytest.raises(OSError, match="StrictWarning: Model serial number repeated"):
        io.save(pdb, str(tmp_path / "m.cif"))
    assert not (tmp_path / "m.cif").exists()


@pytest.mark.parametrize("value", ["1e308", "-1e308"])
def test_huge_values_reload_from_mmcif(tmp_path, value):
    lines = [atom(1), atom(2, " CB ")]
    lines[1] = lines[1][:46] + f"{value:>8s}" + lines[1][54:]
    pdb = io.load(write(tmp_path / "h.pdb", lines))
    io.save(pdb, str(tmp_path / "h.cif"))
    assert io.load(str(tmp_path / "h.cif")).atoms[1].z == float(value)


def test_lone_model_keeps_its_serial(tmp_path):
    pdb = io.load(write(tmp_path / "one.pdb", ["MODEL        3", atom(1), "ENDMDL"]))
    io.save(pdb, str(tmp_path / "one2.pdb"))
    assert [m.serial_number for m in io.load(str(tmp_path / "one2.pdb")).models] == [3]
