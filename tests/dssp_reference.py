"""All-pairs NumPy version of the backbone, hydrogen-bond and DSSP rules, used by the tests as
an independent check of the engines (it reads the structure only through PyPDB's getters)."""

import numpy as np


def backbone(pdb):
    """Arrays n, ca, c, o, h (k, 3), chain (k,), has_h (k,) and the (chain id, serial,
    insertion code) of every entry."""
    rows = []
    models = pdb.models
    if models:
        for ci, chain in enumerate(models[0].chains):
            start = len(rows)
            for res in chain.residues:
                if res.conformer_count == 0 or not res.is_amino_acid:
                    continue
                pro = res.name == "PRO"
                slot = {}
                for a in res.atoms:
                    name = a.name.strip()
                    if name in ("N", "CA", "C", "O"):
                        slot[name] = a.pos
                    elif name in ("H", "HN"):
                        slot["H"] = a.pos
                if not all(k in slot for k in ("N", "CA", "C", "O")):
                    continue
                missing = "H" not in slot and not pro
                rows.append({
                    "n": slot["N"], "ca": slot["CA"], "c": slot["C"], "o": slot["O"],
                    "h": slot["H"] if ("H" in slot and not pro) else (0.0, 0.0, 0.0),
                    "chain": ci, "has_h": not pro, "missing": missing,
                    "id": (chain.id, res.serial_number, res.insertion_code),
                })
            if len(rows) > start and rows[start]["missing"]:
                rows[start]["has_h"] = False
            for i in range(start + 1, len(rows)):
                if rows[i]["missing"]:
                    rows[i]["h"] = _place_h(rows[i - 1], rows[i])
    get = lambda key: np.array([r[key] for r in rows], dtype=np.float64).reshape(-1, 3)
    return {
        "n": get("n"), "ca": get("ca"), "c": get("c"), "o": get("o"), "h": get("h"),
        "chain": np.array([r["chain"] for r in rows], dtype=np.int64),
        "has_h": np.array([r["has_h"] for r in rows], dtype=bool),
        "ids": [r["id"] for r in rows],
    }


def _unit(v):
    length = np.sqrt(v[0] * v[0] + v[1] * v[1] + v[2] * v[2])
    return v / length if length >= 1e-10 else np.zeros(3)


def _place_h(prev, cur):
    n = np.array(cur["n"])
    s = _unit(n - np.array(prev["c"])) + _unit(n - np.array(cur["ca"]))
    length = np.sqrt(s[0] * s[0] + s[1] * s[1] + s[2] * s[2])
    if length < 1e-10:
        return tuple(n)
    return tuple(n + (s / length) * 1.01)


def _dist(a, b):
    d = a[:, None, :] - b[None, :, :]
    return np.sqrt(d[..., 0] * d[..., 0] + d[..., 1] * d[..., 1] + d[..., 2] * d[..., 2])


def energies(bb):
    """(E, rON, allowed): the energy matrix (acceptor rows, donor columns), the O-N distances
    and the mask of pairs that pass every filter."""
    k = len(bb["chain"])
    r_on, r_ch = _dist(bb["o"], bb["n"]), _dist(bb["c"], bb["h"])
    r_oh, r_cn = _dist(bb["o"], bb["h"]), _dist(bb["c"], bb["n"])
    idx = np.arange(k)
    allowed = (
        (bb["chain"][:, None] == bb["chain"][None, :])
        & (np.abs(idx[:, None] - idx[None, :]) >= 2)
        & bb["has_h"][None, :]
        & ~(r_on > 5.2)
        & ~((r_on < 0.01) | (r_ch < 0.01) | (r_oh < 0.01) | (r_cn < 0.01))
    )
    with np.errstate(divide="ignore", invalid="ignore"):
        e = (((1.0 / r_on + 1.0 / r_ch) - 1.0 / r_oh) - 1.0 / r_cn) * 27.888
    return e, r_on, allowed


def hbond_rows(bb, cutoff=-0.5):
    e, r_on, allowed = energies(bb)
    acc, don = np.nonzero(allowed & (e < cutoff))
    return np.column_stack([acc.astype(np.float64), don.astype(np.float64), e[acc, don],
                            r_on[acc, don]]).reshape(-1, 4)


def dssp(bb):
    k = len(bb["chain"])
    if k == 0:
        return ""
    e, _, allowed = energies(bb)
    bond = allowed & (e < -0.5)
    chain = bb["chain"]

    marks = {t: [" "] * k for t in (3, 4, 5)}
    for i in range(k):
        for t in (3, 4, 5):
            if i + t < k and bond[i, i + t] and chain[i] == chain[i + t]:
                m = marks[t]
                m[i] = "X" if m[i] in "X<" else ">"
                for p in range(i + 1, i + t):
                    if m[p] == " ":
                        m[p] = str(t)
                m[i + t] = "X" if m[i + t] in "X>" else "<"

    bridges = [[] for _ in range(k)]
    if k >= 6:
        ii, kk = np.nonzero(np.triu(np.ones((k, k), dtype=bool), 2))
        sel = (ii >= 1) & (ii <= k - 4) & (kk <= k - 2)
        ii, kk = ii[sel], kk[sel]
        same = chain[ii] == chain[kk]
        par = (bond[ii - 1, kk] & bond[kk, ii + 1]) | (bond[kk - 1, ii] & bond[ii, kk + 1])
        anti = (bond[ii, kk] & bond[kk, ii]) | (bond[ii - 1, kk + 1] & bond[kk - 1, ii + 1])
        for i, p, is_par, is_anti in zip(ii[same], kk[same], par[same], anti[same]):
            if is_par:
                bridges[i].append((p, 1))
                bridges[p].append((i, 1))
            if is_anti:
                bridges[i].append((p, 2))
                bridges[p].append((i, 2))

    ladder = [False] * k
    for i in range(1, k - 1):
        for p, kind in bridges[i]:
            d = 1 if kind == 2 else -1
            for q, kind2 in bridges[i - 1]:
                if kind2 == kind and q - p == d:
                    ladder[i] = ladder[p] = ladder[i - 1] = ladder[q] = True
            for q, kind2 in bridges[i + 1]:
                if kind2 == kind and q - p == -d:
                    ladder[i] = ladder[p] = ladder[i + 1] = ladder[q] = True

    ss = ["C"] * k
    starts = lambda m, i: m[i - 1] in ">X" and m[i] in ">X"
    for i in range(1, k):
        if starts(marks[5], i):
            for p in range(i, min(i + 4, k - 1) + 1):
                ss[p] = "I"
    for i in range(1, k):
        if starts(marks[3], i):
            for p in range(i, min(i + 2, k - 1) + 1):
                if ss[p] != "H":
                    ss[p] = "G"
    for x in range(k):
        if bridges[x]:
            if ladder[x]:
                ss[x] = "E"
            elif ss[x] in "CST":
                ss[x] = "B"
    for i in range(1, k):
        if starts(marks[4], i):
            for p in range(i, min(i + 3, k - 1) + 1):
                ss[p] = "H"
    for x in range(k):
        if ss[x] in "GI":
            prev = ss[x - 1] if x > 0 else "C"
            nxt = ss[x + 1] if x + 1 < k else "C"
            if ss[x] != prev and ss[x] != nxt:
                ss[x] = "T"
    for x in range(k):
        if ss[x] == "C" and any(marks[t][x] in "345" for t in (3, 4, 5)):
            ss[x] = "T"
    ca = bb["ca"]
    for m in range(2, k - 2):
        if ss[m] != "C" or not (chain[m - 2] == chain[m] == chain[m + 2]):
            continue
        a, b = ca[m] - ca[m - 2], ca[m + 2] - ca[m]
        la = np.sqrt(a[0] * a[0] + a[1] * a[1] + a[2] * a[2])
        lb = np.sqrt(b[0] * b[0] + b[1] * b[1] + b[2] * b[2])
        if not (la > 1e-6 and lb > 1e-6):
            continue
        cos = np.clip((a[0] * b[0] + a[1] * b[1] + a[2] * b[2]) / (la * lb), -1.0, 1.0)
        if np.arccos(cos) * 180.0 / np.pi > 70.0:
            ss[m] = "S"
    return "".join(ss)


def geometric_rows(pdb, cutoff):
    """Rows (donor atom, acceptor atom, distance) of the all-pairs polar-atom rule."""
    donors, acceptors = [], []
    models = pdb.models
    if models:
        atom_index = residue_index = 0
        for chain in models[0].chains:
            for res in chain.residues:
                for a in res.atoms:
                    item = (np.array(a.pos), atom_index, residue_index)
                    if a.element in ("N", "O"):
                        donors.append(item)
                    if a.element in ("O", "S"):
                        acceptors.append(item)
                    atom_index += 1
                residue_index += 1
    rows = []
    for dp, da, dr in donors:
        for ap, aa, ar in acceptors:
            if da == aa or dr == ar:
                continue
            d = dp - ap
            d2 = d[0] * d[0] + d[1] * d[1] + d[2] * d[2]
            if d2 < cutoff * cutoff:
                rows.append((float(da), float(aa), np.sqrt(d2)))
    return np.array(rows, dtype=np.float64).reshape(-1, 3)
