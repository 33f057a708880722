import gzip
import shutil
import subprocess
from pathlib import Path

import numpy as np
import pytest

import corvane_connector as cc
import dssp_reference as ref

DATA = Path(__file__).resolve().parent / "data"
dssp = cc.py_dssp


def pdb_text(name):
    path = DATA / "dssp" / f"{name}.pdb.gz" if name != "1aki" else DATA / "1aki.pdb"
    raw = path.read_bytes()
    return (gzip.decompress(raw) if path.suffix == ".gz" else raw).decode()


def atom_lines(text):
    return [l for l in text.splitlines() if l.startswith(("ATOM", "HETATM"))]


def edit_atoms(text, fn):
    """Applies fn to every ATOM/HETATM line; fn returns the new line or None to drop it.
    SSBOND records are dropped: the edited atoms may no longer be where they point."""
    out = []
    for line in text.splitlines():
        if line.startswith("SSBOND"):
            continue
        if line.startswith(("ATOM", "HETATM")):
            line = fn(line)
            if line is None:
                continue
        out.append(line)
    return "\n".join(out) + "\n"


def resseq(line):
    return int(line[22:26])


def split_chain(line):  # residues after 64 of 1aki form a chain of their own
    return line[:21] + "B" + line[22:] if resseq(line) > 64 and line[21] == "A" else line


def punch_gaps(line):  # whole residues and single backbone atoms go missing
    if line[21] == "A" and resseq(line) in (30, 31, 32):
        return None
    if line[21] == "B" and resseq(line) == 50 and line[12:16].strip() == "O":
        return None
    return line


def swap_altlocs(line):  # the former B conformers become primary
    alt = {"A": "B", "B": "A"}.get(line[16], line[16])
    return line[:16] + alt + line[17:]


def strip_hydrogens(line):
    return None if line[76:78].strip() == "H" else line


def second_model_only(text):
    out, model = [], 0
    for line in text.splitlines():
        if line.startswith("MODEL "):
            model += 1
        if model == 2:
            out.append(line)
            if line.startswith("ENDMDL"):
                break
    return "\n".join(out) + "\nEND\n"


def residue_subset(line):  # a fragment, ligands kept
    return line if line.startswith("HETATM") or 100 <= resseq(line) <= 250 else None


def _place(a, b, c, bond, angle, torsion):
    angle, torsion = np.radians(angle), np.radians(torsion)
    bc = (c - b) / np.linalg.norm(c - b)
    n = np.cross(b - a, bc)
    n /= np.linalg.norm(n)
    m = np.cross(n, bc)
    d = np.array([-bond * np.cos(angle), bond * np.sin(angle) * np.cos(torsion),
                  bond * np.sin(angle) * np.sin(torsion)])
    return c + d[0] * bc + d[1] * m + d[2] * n


def ideal_backbone(segments):
    """Backbone atoms (PDB text) of one chain built from (count, phi, psi) segments."""
    n_at, ca, c = np.zeros(3), np.array([1.458, 0, 0]), None
    c = _place(np.array([0.0, 1, 0]), n_at, ca, 1.525, 111.2, -60)
    lines, serial, res = [], 0, 0
    torsions = [(phi, psi) for count, phi, psi in segments for _ in range(count)]
    for phi, psi in torsions:
        res += 1
        o = _place(n_at, ca, c, 1.231, 120.5, psi + 180)
        for name, xyz in (("N", n_at), ("CA", ca), ("C", c), ("O", o)):
            serial += 1
            lines.append(f"ATOM  {serial:5d}  {name:<3s} ALA A{res:4d}    "
                         f"{xyz[0]:8.3f}{xyz[1]:8.3f}{xyz[2]:8.3f}  1.00  0.00           {name[0]}")
        n_next = _place(n_at, ca, c, 1.329, 116.2, psi)
        ca_next = _place(ca, c, n_next, 1.458, 121.7, 180)
        c = _place(c, n_next, ca_next, 1.525, 111.2, phi)
        n_at, ca = n_next, ca_next
    return "\n".join(lines) + "\nEND\n"


VARIANTS = {
    "1aki": lambda: pdb_text("1aki"),
    "1k6p": lambda: pdb_text("1k6p"),
    "3o5r": lambda: pdb_text("3o5r"),
    "5h73": lambda: pdb_text("5h73"),
    "1l2y": lambda: pdb_text("1l2y"),
    "1aki-two-chains": lambda: edit_atoms(pdb_text("1aki"), split_chain),
    "1k6p-gaps": lambda: edit_atoms(pdb_text("1k6p"), punch_gaps),
    "3o5r-altloc-b": lambda: edit_atoms(pdb_text("3o5r"), swap_altlocs),
    "1l2y-no-h": lambda: edit_atoms(pdb_text("1l2y"), strip_hydrogens),
    "1l2y-model-2": lambda: second_model_only(pdb_text("1l2y")),
    "5h73-fragment": lambda: edit_atoms(pdb_text("5h73"), residue_subset),
    "ideal-helices": lambda: ideal_backbone([(12, -57, -47), (4, -120, 130), (14, -57, -70),
                                             (4, -120, 130), (10, -49, -26), (3, -80, 150)]),
}
CIF_ENTRIES = ["1aki", "3o5r"]


@pytest.fixture(scope="module")
def structures(tmp_path_factory):
    tmp = tmp_path_factory.mktemp("dssp")
    out = {}
    for name, make in VARIANTS.items():
        path = tmp / f"{name}.pdb"
        path.write_text(make())
        out[name] = path
    for name in CIF_ENTRIES:
        path = tmp / f"{name}.cif"
        path.write_bytes(gzip.decompress((DATA / "dssp" / f"{name}.cif.gz").read_bytes()))
        out[f"{name}.cif"] = path
    return out


@pytest.mark.parametrize("name", list(VARIANTS) + [f"{e}.cif" for e in CIF_ENTRIES])
def test_matches_reference(structures, name):
    pdb = cc.py_io.load(str(structures[name]))
    bb = ref.backbone(pdb)
    letters = dssp.dssp(pdb)
    assert len(letters) == len(bb["chain"]) > 0
    assert letters == ref.dssp(bb)
    codes = dssp.dssp_array(pdb)
    assert codes.dtype == np.uint8 and codes.flags.c_contiguous and codes.flags.writeable
    assert codes.tobytes() == letters.encode()

    rows = cc.py_hbond.backbone_hbonds(pdb)
    want = ref.hbond_rows(bb)
    assert rows.dtype == np.float64 and rows.shape == want.shape
    assert np.array_equal(rows, want)
    counts = cc.py_hbond.hbond_count_per_residue(pdb)
    expect = np.bincount(want[:, :2].astype(np.int64).ravel(), minlength=len(bb["chain"]))
    assert counts.dtype == np.uint32 and np.array_equal(counts, expect)


def test_variants_exercise_the_rules(structures):
    # The fixtures are only useful if they carry every kind of letter between them.
    seen = set()
    for name in VARIANTS:
        seen |= set(dssp.dssp(cc.py_io.load(str(structures[name]))))
    assert seen == set("HGIEBTSC")


def test_later_models_never_count(structures):
    full = dssp.dssp(cc.py_io.load(str(structures["1l2y"])))
    one_model = structures["1l2y"].with_name("1l2y-first.pdb")
    text = structures["1l2y"].read_text()
    one_model.write_text(text[:text.index("\nENDMDL")] + "\nENDMDL\nEND\n")
    assert dssp.dssp(cc.py_io.load(str(one_model))) == full


def mkdssp_three_state(path, tmp_path):
    out = tmp_path / (path.stem + ".dssp")
    subprocess.run(["mkdssp", "--output-format", "dssp", str(path), str(out)], check=True,
                   capture_output=True, timeout=120)
    states = {}
    body = out.read_text().split("  #  RESIDUE", 1)[1].splitlines()[1:]
    for line in body:
        if line[13] == "!":
            continue
        key = (line[11], int(line[5:10]), line[10].strip() or None)
        states[key] = line[16]
    return states


THREE = {"H": "H", "G": "H", "I": "H", "E": "E", "B": "E"}


@pytest.mark.skipif(shutil.which("mkdssp") is None, reason="mkdssp not installed")
# (mkdssp 4.2 aborts on the NMR entry, so it is left out here.)
@pytest.mark.parametrize("name", ["1aki", "1k6p", "3o5r", "5h73", "1aki-two-chains"])
def test_three_state_agreement_with_mkdssp(structures, tmp_path, name):
    src = structures[name]
    theirs = mkdssp_three_state(src, tmp_path)
    pdb = cc.py_io.load(str(src))
    ids = ref.backbone(pdb)["ids"]
    ours = dssp.dssp(pdb)
    pairs = [(THREE.get(s, "C"), THREE.get(theirs[i], "C")) for i, s in zip(ids, ours)
             if i in theirs]
    assert len(pairs) >= 0.9 * len(ours)
    agreement = sum(a == b for a, b in pairs) / len(pairs)
    assert agreement >= 0.9, agreement


def test_batches_match_singles_for_any_thread_count(structures, tmp_path):
    names = list(VARIANTS)
    pdbs = [cc.py_io.load(str(structures[n])) for n in names]
    singles = [dssp.dssp(p) for p in pdbs]
    for n_threads in (None, 1, 3, 0, -1):
        assert dssp.batch_dssp(pdbs, n_threads) == singles
    bad = tmp_path / "missing.pdb"
    paths = [str(structures[names[0]]), str(bad), str(structures[names[1]])]
    assert dssp.load_and_dssp(paths, n_threads=2) == [(0, singles[0]), (2, singles[1])]
    assert dssp.load_and_dssp(paths[:1], 1) == [(0, singles[0])]
    assert dssp.batch_dssp([]) == [] and dssp.load_and_dssp([]) == []

    class Sub(list):
        pass

    assert dssp.batch_dssp(Sub(pdbs[:2])) == singles[:2]


def test_without_protein(tmp_path):
    path = tmp_path / "waters.pdb"
    path.write_text(
        "HETATM    1  O   HOH A 101      10.000  10.000  10.000  1.00 20.00           O\n"
        "HETATM    2  O   HOH A 102      12.000  10.000  10.000  1.00 20.00           O\n"
        "END\n")
    pdb = cc.py_io.load(str(path))
    assert dssp.dssp(pdb) == ""
    codes = dssp.dssp_array(pdb)
    assert codes.dtype == np.uint8 and codes.shape == (0,)
    assert dssp.batch_dssp([pdb]) == [""]


@pytest.fixture(scope="module")
def one(structures):
    return cc.py_io.load(str(structures["1aki"]))


@pytest.mark.parametrize(
    "call, exc, message",
    [
        (lambda p: dssp.dssp(1), TypeError, "argument 'pdb': 'int' object cannot be converted to 'PyPDB'"),
        (lambda p: dssp.dssp_array("1aki.pdb"), TypeError, "argument 'pdb': 'str' object cannot be converted to 'PyPDB'"),
        (lambda p: dssp.batch_dssp((p,)), TypeError, "argument 'structures': 'tuple' object cannot be converted to 'PyList'"),
        (lambda p: dssp.batch_dssp("abc"), TypeError, "argument 'structures': 'str' object cannot be converted to 'PyList'"),
        (lambda p: dssp.batch_dssp([p, 1, "x"]), TypeError, "'int' object cannot be converted to 'PyPDB'"),
        (lambda p: dssp.batch_dssp([p], n_threads=2**31), OverflowError, None),
        (lambda p: dssp.batch_dssp([p], n_threads="2"), TypeError, "argument 'n_threads': "),
        (lambda p: dssp.load_and_dssp(("a.pdb",)), TypeError, "argument 'paths': 'tuple' object cannot be converted to 'PyList'"),
        (lambda p: dssp.load_and_dssp(["a.pdb", 3]), TypeError, "'int' object cannot be converted to 'PyString'"),
    ],
)
def test_argument_errors(one, call, exc, message):
    with pytest.raises(exc) as info:
        call(one)
    if message is not None:
        assert str(info.value).startswith(message)


def test_docstrings():
    assert dssp.dssp.__text_signature__ == "(pdb)"
    assert dssp.dssp.__doc__.startswith(
        "Assign DSSP secondary structure to a protein structure.\n\n"
        "Returns a string of one-letter codes per amino acid residue:\n"
        "  H = alpha helix, G = 3-10 helix, I = pi helix,\n"
        "  E = extended strand, B = isolated bridge,\n"
        "  T = turn, S = bend, C = coil.\n\n"
        "Uses the Kabsch-Sander hydrogen bond energy criterion\n")
    assert dssp.dssp_array.__doc__ == (
        "Assign DSSP as a numpy array of u8 character codes.\n\n"
        "Same as dssp() but returns a numpy array for vectorized operations.")
    assert dssp.batch_dssp.__text_signature__ == "(structures, n_threads=None)"
    assert dssp.load_and_dssp.__doc__.endswith(
        "Load files and compute DSSP in one parallel call (zero GIL).")
    assert dssp.__all__ == ["dssp", "dssp_array", "batch_dssp", "load_and_dssp"]
