"""Supervision features written plainly in NumPy from the residue atom tables.

The oracle of the supervision tests and the peer of the supervision benchmark. Input: one
chain as residue names plus flat per-atom arrays (residue index, atom name, float32 xyz).
"""
import numpy as np

ATOM37 = ("N CA C CB O CG CG1 CG2 OG OG1 SG CD CD1 CD2 ND1 ND2 OD1 OD2 SD CE CE1 CE2 CE3 NE "
          "NE1 NE2 OE1 OE2 CH2 NH1 NH2 OH CZ CZ2 CZ3 NZ OXT").split()
TYPES = "ALA CYS ASP GLU PHE GLY HIS ILE LYS LEU MET ASN PRO GLN ARG SER THR VAL TRP TYR".split()
ATOM14 = {
    "ALA": "N CA C O CB", "CYS": "N CA C O CB SG", "ASP": "N CA C O CB CG OD1 OD2",
    "GLU": "N CA C O CB CG CD OE1 OE2", "PHE": "N CA C O CB CG CD1 CD2 CE1 CE2 CZ",
    "GLY": "N CA C O", "HIS": "N CA C O CB CG ND1 CD2 CE1 NE2", "ILE": "N CA C O CB CG1 CG2 CD1",
    "LYS": "N CA C O CB CG CD CE NZ", "LEU": "N CA C O CB CG CD1 CD2",
    "MET": "N CA C O CB CG SD CE", "ASN": "N CA C O CB CG OD1 ND2", "PRO": "N CA C O CB CG CD",
    "GLN": "N CA C O CB CG CD OE1 NE2", "ARG": "N CA C O CB CG CD NE CZ NH1 NH2",
    "SER": "N CA C O CB OG", "THR": "N CA C O CB OG1 CG2", "VAL": "N CA C O CB CG1 CG2",
    "TRP": "N CA C O CB CG CD1 CD2 NE1 CE2 CE3 CZ2 CZ3 CH2",
    "TYR": "N CA C O CB CG CD1 CD2 CE1 CE2 CZ OH",
}
_CHI1 = "N CA CB CG"
_CHI2 = "CA CB CG CD"
CHI = {
    "CYS": ["N CA CB SG"], "ASP": [_CHI1, "CA CB CG OD1"],
    "GLU": [_CHI1, _CHI2, "CB CG CD OE1"], "PHE": [_CHI1, "CA CB CG CD1"],
    "HIS": [_CHI1, "CA CB CG ND1"], "ILE": ["N CA CB CG1", "CA CB CG1 CD1"],
    "LYS": [_CHI1, _CHI2, "CB CG CD CE", "CG CD CE NZ"], "LEU": [_CHI1, "CA CB CG CD1"],
    "MET": [_CHI1, "CA CB CG SD", "CB CG SD CE"], "ASN": [_CHI1, "CA CB CG OD1"],
    "PRO": [_CHI1, _CHI2], "GLN": [_CHI1, _CHI2, "CB CG CD OE1"],
    "ARG": [_CHI1, _CHI2, "CB CG CD NE", "CG CD NE CZ"], "SER": ["N CA CB OG"],
    "THR": ["N CA CB OG1"], "VAL": ["N CA CB CG1"], "TRP": [_CHI1, "CA CB CG CD1"],
    "TYR": [_CHI1, "CA CB CG CD1"],
}
AMBIGUOUS = {"ASP": ("OD1", "OD2"), "GLU": ("OE1", "OE2"), "PHE": ("CD1", "CD2", "CE1", "CE2"),
             "TYR": ("CD1", "CD2", "CE1", "CE2")}
AMINO_ACIDS = set(TYPES) | {"ASH", "ASX", "CYX", "GLH", "HID", "HIE", "HIM", "HIP", "LYN",
                            "SEC", "PYL"}

KEYS = ("aatype residue_index seq_mask all_atom_positions all_atom_mask atom37_atom_exists "
        "atom14_gt_positions atom14_gt_exists atom14_atom_exists residx_atom14_to_atom37 "
        "residx_atom37_to_atom14 atom14_atom_is_ambiguous pseudo_beta pseudo_beta_mask phi psi "
        "omega phi_mask psi_mask omega_mask chi_angles chi_mask rigidgroups_gt_frames "
        "rigidgroups_gt_exists rigidgroups_group_exists rigidgroups_group_is_ambiguous").split()
INT_KEYS = {"aatype", "residue_index", "residx_atom14_to_atom37", "residx_atom37_to_atom14"}


def _tables():
    slot = {n: k for k, n in enumerate(ATOM37)}
    a14 = np.full((21, 14), -1, np.int64)
    amb14 = np.zeros((21, 14), np.float32)
    chi = np.zeros((21, 4, 4), np.int64)
    nchi = np.zeros(21, np.int64)
    groups = np.zeros((21, 8, 3), np.int64)
    group_exists = np.zeros((21, 8), np.float32)
    amb_group = np.zeros((21, 8), np.float32)
    groups[:, 0] = [slot["C"], slot["CA"], slot["N"]]
    groups[:, 3] = [slot["CA"], slot["C"], slot["O"]]
    group_exists[:, [0, 3]] = 1
    for t, name in enumerate(TYPES):
        for j, a in enumerate(ATOM14[name].split()):
            a14[t, j] = slot[a]
            amb14[t, j] = a in AMBIGUOUS.get(name, ())
        quads = CHI.get(name, [])
        nchi[t] = len(quads)
        for c, q in enumerate(quads):
            chi[t, c] = [slot[a] for a in q.split()]
            groups[t, 4 + c] = chi[t, c, 1:]
            group_exists[t, 4 + c] = 1
        if name in AMBIGUOUS:
            amb_group[t, 3 + len(quads)] = 1
    return slot, a14, amb14, chi, nchi, groups, group_exists, amb_group


SLOT, A14, AMB14, CHI_SLOTS, NCHI, GROUPS, GROUP_EXISTS, AMB_GROUP = _tables()


def chain_input(chain):
    """(names, atom residue index, atom names, float32 xyz) of a PyChain, protein residues only."""
    names, res, atoms, xyz = [], [], [], []
    for r in chain.residues:
        if not r.is_amino_acid:
            continue
        for a in r.atoms:
            res.append(len(names))
            atoms.append(a.name)
            xyz.append(a.pos)
        names.append(r.name or "UNK")
    return (names, np.array(res, np.int64), np.array(atoms, dtype=str),
            np.array(xyz, np.float64).reshape(-1, 3).astype(np.float32))


def dihedral(p0, p1, p2, p3):
    b1, b2, b3 = p1 - p0, p2 - p1, p3 - p2
    A, B = np.cross(b1, b2), np.cross(b2, b3)
    nA = np.linalg.norm(A, axis=-1, keepdims=True)
    nB = np.linalg.norm(B, axis=-1, keepdims=True)
    with np.errstate(invalid="ignore", divide="ignore"):
        a, b = A / nA, B / nB
        e = b2 / np.maximum(np.linalg.norm(b2, axis=-1, keepdims=True), 1e-8)
    m = np.cross(a, e)
    out = np.arctan2(-(m * b).sum(-1), (a * b).sum(-1))
    return np.where((nA[..., 0] < 1e-8) | (nB[..., 0] < 1e-8), 0.0, out).astype(np.float32)


def frames(p1, p2, p3, backbone):
    """(..., 4, 4) frames of point triples (..., 3); the identity where degenerate."""
    with np.errstate(invalid="ignore", divide="ignore"):
        v = p2 - p1
        nv = np.linalg.norm(v, axis=-1, keepdims=True)
        e1 = v / nv
        w = p3 - p2
        w = w - (e1 * w).sum(-1, keepdims=True) * e1
        nw = np.linalg.norm(w, axis=-1, keepdims=True)
        e2 = w / nw
        t = np.cross(e1, e2)
        nt = np.linalg.norm(t, axis=-1, keepdims=True)
        e3 = t / nt
    sign = np.where(backbone, -1.0, 1.0)[..., None]
    out = np.zeros(p1.shape[:-1] + (4, 4))
    out[..., :3, 0] = sign * e1
    out[..., :3, 1] = e2
    out[..., :3, 2] = sign * e3
    out[..., :3, 3] = p2
    out[..., 3, 3] = 1
    bad = ((nv < 1e-8) | (nw < 1e-8) | (nt < 1e-8))[..., 0]
    out[bad] = np.eye(4)
    return out.astype(np.float32)


def features(names, atom_res, atom_names, xyz):
    L = len(names)
    aatype = np.array([TYPES.index(n) if n in TYPES else 20 for n in names], np.int64)
    uniq, inv = np.unique(atom_names, return_inverse=True)
    uslot = np.array([SLOT.get(u, -1) for u in uniq], np.int64)
    slot = uslot[inv.reshape(-1)] if len(uniq) else np.zeros(0, np.int64)
    keep = slot >= 0
    flat = atom_res[keep] * 37 + slot[keep]
    flat, first = np.unique(flat, return_index=True)  # the first atom of a name wins
    pos37 = np.zeros((L * 37, 3), np.float32)
    mask37 = np.zeros(L * 37, np.float32)
    pos37[flat] = xyz[keep][first]
    mask37[flat] = 1
    pos37, mask37 = pos37.reshape(L, 37, 3), mask37.reshape(L, 37)
    rows = np.arange(L)[:, None]

    a14 = A14[aatype]
    exists14 = (a14 >= 0).astype(np.float32)
    a14c = np.maximum(a14, 0)
    exists37 = np.zeros((L, 37), np.float32)
    to14 = np.zeros((L, 37), np.int64)
    r, j = np.nonzero(a14 >= 0)
    exists37[r, a14[r, j]] = 1
    to14[r, a14[r, j]] = j
    gt14 = mask37[rows, a14c] * exists14
    pos14 = pos37[rows, a14c] * gt14[..., None]

    pb = np.where(aatype == 5, 1, 3)
    pb_mask = mask37[np.arange(L), pb]
    pb_pos = pos37[np.arange(L), pb] * pb_mask[:, None]

    p = pos37.astype(np.float64)
    n, ca, c = p[:, 0], p[:, 1], p[:, 2]
    hn, hca, hc = mask37[:, 0] > 0, mask37[:, 1] > 0, mask37[:, 2] > 0
    phi, psi, omega = (np.zeros(L, np.float32) for _ in range(3))
    phi_m, psi_m, omega_m = (np.zeros(L, np.float32) for _ in range(3))
    if L > 1:
        m = hc[:-1] & hn[1:] & hca[1:] & hc[1:]
        phi[1:] = np.where(m, dihedral(c[:-1], n[1:], ca[1:], c[1:]), 0)
        phi_m[1:] = m
        m = hca[:-1] & hc[:-1] & hn[1:] & hca[1:]
        omega[1:] = np.where(m, dihedral(ca[:-1], c[:-1], n[1:], ca[1:]), 0)
        omega_m[1:] = m
        m = hn[:-1] & hca[:-1] & hc[:-1] & hn[1:]
        psi[:-1] = np.where(m, dihedral(n[:-1], ca[:-1], c[:-1], n[1:]), 0)
        psi_m[:-1] = m

    q = CHI_SLOTS[aatype]  # (L, 4, 4)
    chi_m = (mask37[rows[..., None], q].min(-1) > 0) & (np.arange(4) < NCHI[aatype][:, None])
    qp = p[rows[..., None], q]
    chi = np.where(chi_m, dihedral(qp[..., 0, :], qp[..., 1, :], qp[..., 2, :], qp[..., 3, :]), 0)

    g = GROUPS[aatype]  # (L, 8, 3)
    g_exists = GROUP_EXISTS[aatype]
    gt = (mask37[rows[..., None], g].min(-1) > 0) & (g_exists > 0)
    gp = p[rows[..., None], g]
    fr = frames(gp[..., 0, :], gp[..., 1, :], gp[..., 2, :], np.arange(8) == 0)
    fr = np.where(gt[..., None, None], fr, np.eye(4, dtype=np.float32))

    out = {
        "aatype": aatype, "residue_index": np.arange(L), "seq_mask": np.ones(L),
        "all_atom_positions": pos37, "all_atom_mask": mask37, "atom37_atom_exists": exists37,
        "atom14_gt_positions": pos14, "atom14_gt_exists": gt14, "atom14_atom_exists": exists14,
        "residx_atom14_to_atom37": a14c, "residx_atom37_to_atom14": to14,
        "atom14_atom_is_ambiguous": AMB14[aatype], "pseudo_beta": pb_pos,
        "pseudo_beta_mask": pb_mask, "phi": phi, "psi": psi, "omega": omega, "phi_mask": phi_m,
        "psi_mask": psi_m, "omega_mask": omega_m, "chi_angles": chi, "chi_mask": chi_m,
        "rigidgroups_gt_frames": fr, "rigidgroups_gt_exists": gt,
        "rigidgroups_group_exists": g_exists, "rigidgroups_group_is_ambiguous": AMB_GROUP[aatype],
    }
    return {k: out[k].astype(np.int32 if k in INT_KEYS else np.float32) for k in KEYS}
