"""Structural alphabet (encode_alphabet, batch_encode_alphabet) and diagonal rescoring."""
import os
import random

import numpy as np
import pytest

import corvane_connector as cc
from peers import peer

S = cc.py_search
DATA = os.path.join(os.path.dirname(__file__), "data")
LETTERS = "ACDEFGHIKLMNPQRSTVWY"
KEYS = ["alphabet", "states", "valid_mask", "partners", "features", "chain_ids",
        "residue_names", "residue_numbers", "insertion_codes"]

# The network's parameters, for an independent forward pass.
W1 = np.array([
    -0.1722268678, -1.9672606521, -1.1971066565, 1.7504042336, 0.163432065,
    0.5431312736, 1.3929115708, -0.0376222599, -2.4673834092, -0.1283736302,
    0.4712883037, 0.0359975634, -0.2811287178, 0.2942991827, 0.1724104928,
    0.6361653396, -0.1302349067, -0.0842831484, 0.1136620465, -0.0472359416,
    1.9965368543, -0.8703007668, 1.8688292624, -0.1868879823, -1.7723367717,
    -1.1885984213, -2.47309474, 0.3859408165, 1.317007902, -0.054041821,
    0.4361633925, -0.4440200781, -0.6084815555, 0.7188715874, -0.1178562605,
    0.3754726315, 0.5333365145, -0.0114655091, -1.5595644034, -0.0553410369,
    0.1566327088, 0.5640745404, -0.4017287265, 0.0552696278, -0.4091609125,
    -0.0320505412, -0.3841881528, 0.1339909002, -1.4142750388, -0.0604132023,
    0.2087895821, -3.2858752537, 0.3920441068, 1.3210050414, 0.082286415,
    -0.1658482069, 0.7965575314, -0.076337371, 0.2057900317, -0.0403665187,
    0.3275058711, -0.6901406896, 0.6315757922, -0.1928654901, -0.210292304,
    1.4059985446, -0.7610804987, 0.063793939, 0.2763897353, -0.1846003143,
    -0.4838101295, -0.1175717446, -0.28734795, -0.3464446204, 0.0148582216,
    -0.1314086129, -0.153637761, 0.0855018162, 0.2659753984, -0.0811586683,
    0.5619117395, -0.3128468851, 0.7334736939, -0.1512607785, -0.8333404943,
    -0.5903800217, -1.071706586, 0.1745281223, 0.5410727198, -0.0156767349,
    -0.2774208225, -0.3866371402, -0.8714487831, 0.6251887296, -0.1832997451,
    0.2206719518, 0.4408401344, 0.0590513943, -1.4831258721, -0.076498619,
])
B1 = np.array([
    1.0245867638, -1.4926808675, 0.3130785114, -3.2021502381, -0.2281178377,
    5.578766638, -4.0972078122, -3.2702652261, 3.5556555427, 1.9364610445,
])
W2 = np.array([
    0.3347282112, -1.5184838772, 1.8547389507, 0.2001630962, 0.9724777341,
    -0.3957713544, 0.0903348625, -0.2668708861, 0.7256949544, 1.4461551905,
    1.0632725954, 0.4161963761, -0.0397307463, -0.6518791914, 1.1436129808,
    0.4563974738, -1.3436090946, -1.6769469976, 0.6288599372, 0.1831226498,
    1.2163882256, 0.3521948755, -0.4576648176, -0.1925508827, 1.5210602283,
    -0.2609755099, -2.6288144588, -2.5602636337, 1.023450613, -0.0691317543,
    -1.4838846922, 1.1549808979, 1.0052598715, 3.1692533493, 0.5103576779,
    0.7795448899, 0.1526023895, -2.6014986038, 2.2734963894, -0.7457885146,
    1.9211301804, 1.114025116, 0.0707947388, -0.4369936585, 0.2339132279,
    -1.7287603617, 0.0327515565, 1.3410439491, 0.7150986791, -0.7639605999,
    0.1391594261, 0.0545081832, 0.7182645202, 0.8367604017, 0.554754436,
    0.9963818192, -2.8527927399, -3.8691627979, -0.1305387169, 0.1434724182,
    -0.442170918, 0.1956992447, 1.3185093403, 2.5910711288, 0.2015914768,
    0.7367616892, 0.5948488116, -3.423871994, 1.0316448212, 1.4361097813,
    0.3131919503, -0.7001616359, -0.1693438441, 0.6986901164, 1.4050416946,
    1.7308316231, -8.3863573074, -2.8960273266, -1.1049093008, 0.1616535187,
    1.0768537521, 0.102110371, 0.3477709591, 0.0917275921, 0.3493978977,
    -0.514511466, -1.4988065958, -0.0569137, 1.3149347305, 0.6751979589,
    1.611978054, -0.0124776661, 0.2657216787, 0.3007094562, 1.3559308052,
    0.0883702785, 0.6841580272, 0.0620875657, 0.2820377648, -0.5526571274,
])
B2 = np.array([
    1.4886397123, -0.4321816266, 0.0855838805, -1.7440025806, 2.3278360367,
    1.2142199278, -0.1186892092, 0.2401625067, -1.3057771921, 1.7858210802,
])
W3 = np.array([
    1.3703553677, -1.9180309772, 1.8812681437, 0.2356047481, -1.9477189779,
    -0.7992593646, -0.850030899, 1.8154689074, 0.5825495124, -1.0698376894,
    -1.2881025076, -0.148975715, 1.7867698669, 2.1587221622, -0.2426477373,
    -0.6772661805, -1.0091164112, 0.2385817468, 0.8227520585, 0.3772325516,
])
B3 = np.array([
    0.7516160607, -4.1037335396,
])
CENTROIDS = np.array([
    6.0871148109, 0.1378527135, 5.3684954643, -1.0903282166, 6.2579536438,
    -6.8607268333, 8.4296274185, 1.4904495478, 4.7370018959, -6.8005900383,
    0.9785035849, 9.0512943268, 0.3418712616, 1.8663223982, -1.9896321297,
    11.5104818344, 8.8626966476, -1.3270485401, -1.068498373, 2.8187260628,
    -4.4593491554, 12.5781564713, -1.0074135065, 9.1533517838, 6.3113183975,
    -2.1450026035, -3.1449542046, 9.8502054214, 7.39833e-05, 9.7484512329,
    -4.6607437134, 9.6499290466, -2.5859487057, 8.6516494751, 6.1786289215,
    1.9618425369, 5.7781481743, 3.2899901867, -1.5242400169, 4.3828644753,
])
W1, W2, W3 = W1.reshape(10, 10), W2.reshape(10, 10), W3.reshape(2, 10)
CENTROIDS = CENTROIDS.reshape(20, 2)

AMINO = {"ALA", "ARG", "ASH", "ASN", "ASP", "ASX", "CYS", "CYX", "GLH", "GLN", "GLU", "GLY",
         "HID", "HIE", "HIM", "HIP", "HIS", "ILE", "LEU", "LYN", "LYS", "MET", "PHE", "PRO",
         "SER", "THR", "TRP", "TYR", "VAL", "SEC", "PYL"}


def load(name):
    return cc.py_io.load(os.path.join(DATA, name))


def backbone(pdb, model=0):
    """(N, 4, 3) positions of N, CA, C, CB per amino-acid residue (NaN where absent)."""
    out = []
    for chain in pdb.models[model].chains:
        for r in chain.residues:
            if r.name not in AMINO:
                continue
            pos = {a.name: (a.x, a.y, a.z) for a in r.atoms}
            out.append([pos.get(k, (np.nan,) * 3) for k in ("N", "CA", "C", "CB")])
    return np.array(out, float).reshape(-1, 4, 3)


def unit(v):
    n = np.linalg.norm(v)
    return np.zeros(3) if n < 1e-12 else v / n


def reference_encoding(bb):
    """Straightforward NumPy encoder of one model's residues."""
    n = len(bb)
    states, partners = np.full(n, 2), np.full(n, -1)
    feats, valid = np.zeros((n, 10)), np.zeros(n, bool)
    if n <= 2:
        return states, partners, feats, valid
    N, CA, C, CB = bb[:, 0], bb[:, 1], bb[:, 2], bb[:, 3]
    complete = ~np.isnan(CA[:, 0]) & ~np.isnan(N[:, 0]) & ~np.isnan(C[:, 0])
    valid = complete.copy()
    centres = np.full((n, 3), np.nan)
    for i in np.nonzero(complete)[0]:
        cb = CB[i]
        if np.isnan(cb[0]):
            b1, b2 = unit(C[i] - CA[i]), unit(N[i] - CA[i])
            p = b2 + b1 / 3
            q = np.cross(b1, p)
            cb = CA[i] + 1.5336 * (np.sqrt(8 / 9) * (-0.5 * unit(p) - np.sqrt(3) / 2 * unit(q)) - b1 / 3)
        v = cb - CA[i]
        k = unit(np.cross(v, N[i] - CA[i]))
        rot = -np.cross(k, v) + k * np.dot(k, v)   # 270 degrees about k
        centres[i] = CA[i] + 2 * rot
    inner = [j for j in range(1, n - 1) if complete[j]]
    for i in inner:
        cands = [j for j in inner if j != i]
        if not cands:
            valid[i] = False
            continue
        d = [np.linalg.norm(centres[j] - centres[i]) for j in cands]
        partners[i] = cands[int(np.argmin(d))]
    valid[0] = valid[n - 1] = False
    for i in range(1, n - 1):
        j = partners[i]
        if not valid[i] or j < 0 or not complete[j - 1:j + 2].all():
            valid[i] = False
            continue
        if np.isnan(CA[i - 1, 0]) or np.isnan(CA[i + 1, 0]):
            valid[i] = False
            continue
        a = CA
        u1, u2 = unit(a[i] - a[i - 1]), unit(a[i + 1] - a[i])
        u3, u4, u5 = unit(a[j] - a[j - 1]), unit(a[j + 1] - a[j]), unit(a[j] - a[i])
        s, dd = (1.0 if j > i else -1.0), float(abs(j - i))
        x = np.array([u1 @ u2, u3 @ u4, u1 @ u5, u3 @ u5, u1 @ u4, u2 @ u3, u1 @ u3,
                      np.linalg.norm(a[i] - a[j]), s * min(dd, 4), s * np.log(dd + 1)])
        feats[i] = x
        h = np.maximum(0, W1 @ x + B1)
        g = np.maximum(0, W2 @ h + B2)
        e = W3 @ g + B3
        states[i] = int(np.argmin(((CENTROIDS - e) ** 2).sum(1)))
    return states, partners, feats, valid


def pdb_text(residues, models=1):
    """A PDB text from (name, {atom: xyz}) residues, repeated over `models` models."""
    lines = []
    for m in range(models):
        serial = 1
        if models > 1:
            lines.append(f"MODEL     {m + 1:>4}")
        for k, (name, atoms) in enumerate(residues, start=1):
            for atom, (x, y, z) in atoms.items():
                el = atom[0]
                lines.append(f"ATOM  {serial:>5} {atom:<4} {name} A{k:>4}    "
                             f"{x:8.3f}{y:8.3f}{z:8.3f}  1.00  0.00          {el:>2}")
                serial += 1
        if models > 1:
            lines.append("ENDMDL")
    return "\n".join(lines + ["END", ""])


def residues_of(pdb, count=None):
    out = []
    for chain in pdb.models[0].chains:
        for r in chain.residues:
            if r.name in AMINO:
                out.append((r.name, {a.name: (a.x, a.y, a.z) for a in r.atoms
                                     if a.name in ("N", "CA", "C", "CB", "O")}))
    return out[:count]


def write_load(tmp_path, text, name="x.pdb"):
    path = tmp_path / name
    path.write_text(text)
    return cc.py_io.load(str(path))


@pytest.mark.parametrize("name", ["1aki.pdb", "3o5r.pdb.gz", "1k6p.pdb.gz"])
def test_matches_independent_encoder(name):
    pdb = load(name)
    d = S.encode_alphabet(pdb)
    assert list(d) == KEYS
    states, partners, feats, valid = reference_encoding(backbone(pdb))
    n = len(states)
    assert d["states"].dtype == np.uint8 and d["states"].shape == (n,)
    assert d["valid_mask"].dtype == np.bool_ and d["partners"].dtype == np.int32
    assert d["features"].shape == (n, 10) and d["residue_numbers"].dtype == np.int32
    assert np.array_equal(d["valid_mask"], valid)
    assert np.array_equal(d["partners"], partners)
    assert np.allclose(d["features"], feats, rtol=0, atol=1e-12)
    assert np.array_equal(d["states"], states)
    assert d["alphabet"] == "".join(LETTERS[s] for s in states)
    assert valid.mean() > 0.9


def test_small_and_edge_structures(tmp_path):
    res = residues_of(load("1aki.pdb"), 12)
    two = S.encode_alphabet(write_load(tmp_path, pdb_text(res[:2])))
    assert two["alphabet"] == "DD" and list(two["partners"]) == [-1, -1]
    assert not two["valid_mask"].any() and not two["features"].any()
    d = S.encode_alphabet(write_load(tmp_path, pdb_text(res)))
    assert not d["valid_mask"][0] and not d["valid_mask"][-1]
    assert d["partners"][0] == -1 and d["partners"][-1] == -1
    # without CB the virtual centre comes from the approximate CB
    no_cb = [(n, {k: v for k, v in a.items() if k != "CB"}) for n, a in res]
    got = S.encode_alphabet(write_load(tmp_path, pdb_text(no_cb)))
    bb = backbone(write_load(tmp_path, pdb_text(no_cb)))
    assert np.array_equal(got["states"], reference_encoding(bb)[0])
    # a residue whose next neighbour lost its CA gets no state
    holed = list(res)
    holed[6] = (holed[6][0], {k: v for k, v in holed[6][1].items() if k != "CA"})
    h = S.encode_alphabet(write_load(tmp_path, pdb_text(holed)))
    assert not h["valid_mask"][5] and not h["valid_mask"][7] and h["alphabet"][5] == "D"
    assert not h["features"][5].any()
    # waters, ligands and MSE are not collected
    extra = res[:4] + [("MSE", res[4][1]), ("HOH", {"O": (1.0, 2.0, 3.0)})]
    assert len(S.encode_alphabet(write_load(tmp_path, pdb_text(extra)))["alphabet"]) == 4


def test_models_are_encoded_apart(tmp_path):
    res = residues_of(load("1aki.pdb"), 30)
    single = S.encode_alphabet(write_load(tmp_path, pdb_text(res)))
    ens = S.encode_alphabet(write_load(tmp_path, pdb_text(res, models=3), "e.pdb"))
    assert ens["alphabet"] == single["alphabet"] * 3
    assert np.array_equal(ens["valid_mask"], np.tile(single["valid_mask"], 3))
    part = ens["partners"].reshape(3, -1)
    assert np.array_equal(part - np.arange(3)[:, None] * 30 * (part >= 0), np.tile(single["partners"], (3, 1)))


def test_batch_equals_single_and_argument_errors():
    pdbs = [load(n) for n in ("1aki.pdb", "3o5r.pdb.gz", "1l2y.pdb.gz", "1k6p.pdb.gz")]
    singles = [S.encode_alphabet(p) for p in pdbs]
    for n_threads in (None, 1, 4):
        batch = S.batch_encode_alphabet(pdbs, n_threads=n_threads)
        for a, b in zip(batch, singles):
            assert list(a) == KEYS
            for k in KEYS:
                assert np.array_equal(a[k], b[k]) if isinstance(a[k], np.ndarray) else a[k] == b[k]
    assert S.batch_encode_alphabet([]) == []
    with pytest.raises(TypeError, match="argument 'structures'"):
        S.batch_encode_alphabet(tuple(pdbs))
    with pytest.raises(TypeError):
        S.batch_encode_alphabet([pdbs[0], "x"])
    with pytest.raises(TypeError, match="argument 'pdb'"):
        S.encode_alphabet(None)


def test_no_amino_acids_gives_empty_result(tmp_path):
    d = S.encode_alphabet(write_load(tmp_path, pdb_text([("HOH", {"O": (0.0, 0.0, 0.0)})])))
    assert d["alphabet"] == "" and d["features"].shape == (0, 10)
    assert d["chain_ids"] == [] and d["insertion_codes"] == []


def test_agrees_with_peer_on_geometry():
    """The peer encoder sees the same partners and features; its network weights are its own."""
    mini3di = peer("mini3di")
    pdb = load("1aki.pdb")
    d = S.encode_alphabet(pdb)
    bb = backbone(pdb)
    ca, n, c, cb = bb[:, 1], bb[:, 0], bb[:, 2], bb[:, 3]
    feats = np.ma.filled(mini3di.FeatureEncoder().encode_atoms(ca, cb, n, c).astype(float), np.nan)
    partners = np.asarray(mini3di.PartnerIndexEncoder().encode_atoms(ca, cb, n, c))
    valid = d["valid_mask"]
    assert np.array_equal(partners[valid], d["partners"][valid])
    assert np.allclose(feats[valid], d["features"][valid], atol=1e-4)


def rescore_reference(qa, qaa, ta, taa):
    sidx = {ch: i for i, ch in enumerate("ACDEFGHIKLMNPQRSTVWY")}
    q, t = min(len(qa), len(qaa)), min(len(ta), len(taa))
    if not q or not t:
        return 0.0
    def sc(a, b, c, d):
        return STATE[sidx.get(a.upper(), 20)][sidx.get(b.upper(), 20)] + \
            BLOSUM[AIDX.get(c.upper(), 20)][AIDX.get(d.upper(), 20)]
    best = 0
    for delta in range(1 - t, q):
        k, l, run = max(delta, 0), max(-delta, 0), 0
        while k < q and l < t:
            run = max(0, run + sc(qa[k], ta[l], qaa[k], taa[l]))
            best = max(best, run)
            k, l = k + 1, l + 1
    return best / max(q, t)


@pytest.mark.parametrize("qa, qaa, ta, taa, score", [
    ("AAAA", "AAAA", "AAAA", "AAAA", 10.0),
    ("A", "W", "E", "W", 13.0),
    ("AAAA", "AA", "AA", "AA", 10.0),        # pairs are cut to their shorter text
    ("aaaa", "aaaa", "AAAA", "AAAA", 10.0),  # lower case folds
    ("XZ-", "XZ-", "XZ-", "XZ-", 0.0),
    ("E", "W", "", "W", 0.0),
    ("", "", "A", "A", 0.0),
    ("M", "C", "E", "W", 0.0),               # nothing positive
])
def test_rescore_worked_examples(qa, qaa, ta, taa, score):
    assert S.diagonal_rescore_batch(qa, qaa, [ta], [taa]) == [score]


def test_rescore_random_against_reference():
    rng = random.Random(3)
    alpha = "ACDEFGHIKLMNPQRSTVWYXacde-"
    qa = "".join(rng.choice(alpha) for _ in range(40))
    qaa = "".join(rng.choice(alpha) for _ in range(37))
    ta = ["".join(rng.choice(alpha) for _ in range(rng.randint(0, 50))) for _ in range(30)]
    taa = ["".join(rng.choice(alpha) for _ in range(rng.randint(0, 50))) for _ in range(30)]
    got = S.diagonal_rescore_batch(qa, qaa, tuple(ta), taa, n_threads=3)
    assert got == [rescore_reference(qa, qaa, a, b) for a, b in zip(ta, taa)]
    assert S.diagonal_rescore_batch(qa, qaa, [], []) == []


def test_rescore_argument_errors():
    with pytest.raises(ValueError, match="^target_alphabets and target_aas must have the same "
                                         "length, got 2 and 1$"):
        S.diagonal_rescore_batch("A", "A", ["A", "C"], ["A"])
    with pytest.raises(TypeError, match="argument 'target_alphabets'"):
        S.diagonal_rescore_batch("A", "A", "AC", ["A", "C"])
    with pytest.raises(TypeError, match="argument 'target_aas'"):
        S.diagonal_rescore_batch("A", "A", ["A"], [1])
    with pytest.raises(TypeError, match="argument 'query_aa'"):
        S.diagonal_rescore_batch("A", None, ["A"], ["A"])


AIDX = {ch: i for i, ch in enumerate("ARNDCQEGHILKMFPSTWYV")}
BLOSUM = [[int(v) for v in row.split()] for row in """
4 -1 -2 -2 0 -1 -1 0 -2 -1 -1 -1 -1 -2 -1 1 0 -3 -2 0
-1 5 0 -2 -3 1 0 -2 0 -3 -2 2 -1 -3 -2 -1 -1 -3 -2 -3
-2 0 6 1 -3 0 0 0 1 -3 -3 0 -2 -3 -2 1 0 -4 -2 -3
-2 -2 1 6 -3 0 2 -1 -1 -3 -4 -1 -3 -3 -1 0 -1 -4 -3 -3
0 -3 -3 -3 9 -3 -4 -3 -3 -1 -1 -3 -1 -2 -3 -1 -1 -2 -2 -1
-1 1 0 0 -3 5 2 -2 0 -3 -2 1 0 -3 -1 0 -1 -2 -1 -2
-1 0 0 2 -4 2 5 -2 0 -3 -3 1 -2 -3 -1 0 -1 -3 -2 -2
0 -2 0 -1 -3 -2 -2 6 -2 -4 -4 -2 -3 -3 -2 0 -2 -2 -3 -3
-2 0 1 -1 -3 0 0 -2 8 -3 -3 -1 -2 -1 -2 -1 -2 -2 2 -3
-1 -3 -3 -3 -1 -3 -3 -4 -3 4 2 -3 1 0 -3 -2 -1 -3 -1 3
-1 -2 -3 -4 -1 -2 -3 -4 -3 2 4 -2 2 0 -3 -2 -1 -2 -1 1
-1 2 0 -1 -3 1 1 -2 -1 -3 -2 5 -1 -3 -1 0 -1 -3 -2 -2
-1 -1 -2 -3 -1 0 -2 -3 -2 1 2 -1 5 0 -2 -1 -1 -1 -1 1
-2 -3 -3 -3 -2 -3 -3 -3 -1 0 0 -3 0 6 -4 -2 -2 1 3 -1
-1 -2 -2 -1 -3 -1 -1 -2 -2 -3 -3 -1 -2 -4 7 -1 -1 -4 -3 -2
1 -1 1 0 -1 0 0 0 -1 -2 -2 0 -1 -2 -1 4 1 -3 -2 -2
0 -1 0 -1 -1 -1 -1 -2 -2 -1 -1 -1 -1 -2 -1 1 5 -2 -2 0
-3 -3 -4 -4 -2 -2 -3 -2 -2 -3 -2 -3 -1 1 -4 -3 -2 11 2 -3
-2 -2 -2 -3 -2 -1 -2 -3 2 -1 -1 -2 -1 3 -3 -2 -2 2 7 -1
0 -3 -3 -3 -1 -2 -2 -3 -3 3 1 -2 1 -1 -2 -2 0 -3 -1 4
""".strip().splitlines()]
STATE = [[int(v) for v in row.split()] for row in """
6 -3 1 2 3 -2 -2 -7 -3 -3 -10 -5 -1 1 -4 -7 -5 -6 0 -2
-3 6 -2 -8 -5 -4 -4 -12 -13 1 -14 0 0 1 -1 0 -8 1 -7 -9
1 -2 4 -3 0 1 1 -3 -5 -4 -5 -2 1 -1 -1 -4 -2 -3 -2 -2
2 -8 -3 9 -2 -7 -4 -12 -10 -7 -17 -8 -6 -3 -8 -10 -10 -13 -6 -3
3 -5 0 -2 7 -3 -3 -5 1 -3 -9 -5 -2 2 -5 -8 -3 -7 4 -4
-2 -4 1 -7 -3 6 3 0 -7 -7 -1 -2 -2 -4 3 -3 4 -6 -4 -2
-2 -4 1 -4 -3 3 6 -4 -7 -6 -6 0 -1 -3 1 -3 -1 -5 -5 3
-7 -12 -3 -12 -5 0 -4 8 -5 -11 7 -7 -6 -6 -3 -9 6 -12 -5 -8
-3 -13 -5 -10 1 -7 -7 -5 9 -11 -8 -12 -6 -5 -9 -14 -5 -15 5 -8
-3 1 -4 -7 -3 -7 -6 -11 -11 6 -16 -3 -2 2 -4 -4 -9 0 -8 -9
-10 -14 -5 -17 -9 -1 -6 7 -8 -16 10 -9 -9 -10 -5 -10 3 -16 -6 -9
-5 0 -2 -8 -5 -2 0 -7 -12 -3 -9 7 0 -2 2 3 -4 0 -8 -5
-1 0 1 -6 -2 -2 -1 -6 -6 -2 -9 0 4 0 0 -2 -4 0 -4 -5
1 1 -1 -3 2 -4 -3 -6 -5 2 -10 -2 0 5 -2 -4 -5 -1 -2 -5
-4 -1 -1 -8 -5 3 1 -3 -9 -4 -5 2 0 -2 6 2 0 -1 -6 -3
-7 0 -4 -10 -8 -3 -3 -9 -14 -4 -10 3 -2 -4 2 6 -6 0 -11 -9
-5 -8 -2 -10 -3 4 -1 6 -5 -9 3 -4 -4 -5 0 -6 8 -9 -5 -5
-6 1 -3 -13 -7 -6 -5 -12 -15 0 -16 0 0 -1 -1 0 -9 3 -10 -11
0 -7 -2 -6 4 -4 -5 -5 5 -8 -6 -8 -4 -2 -6 -11 -5 -10 8 -6
-2 -9 -2 -3 -4 -2 3 -8 -8 -9 -9 -5 -5 -5 -3 -9 -5 -11 -6 9
""".strip().splitlines()]
for table in (STATE, BLOSUM):
    for row in table:
        row.append(0)
    table.append([0] * 21)
