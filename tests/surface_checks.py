"""Mesh measures computed independently of the module, for the surface tests."""
from collections import Counter

import numpy as np


def area(v, f):
    p0, p1, p2 = v[f[:, 0]], v[f[:, 1]], v[f[:, 2]]
    return float(0.5 * np.linalg.norm(np.cross(p1 - p0, p2 - p0), axis=1).sum())


def volume(v, f):
    p0, p1, p2 = v[f[:, 0]], v[f[:, 1]], v[f[:, 2]]
    return float((p0 * np.cross(p1, p2)).sum() / 6.0)


def directed_edges(f):
    return np.concatenate([f[:, [0, 1]], f[:, [1, 2]], f[:, [2, 0]]])


def assert_closed_and_consistent(v, f):
    """Every undirected edge used twice, once in each direction; no repeated index."""
    assert v.dtype == np.float64 and v.ndim == 2 and v.shape[1] == 3 and v.flags.c_contiguous
    assert f.dtype == np.uint32 and f.ndim == 2 and f.shape[1] == 3
    assert len(f) > 0
    assert int(f.max()) < len(v)
    assert np.all((f[:, 0] != f[:, 1]) & (f[:, 1] != f[:, 2]) & (f[:, 0] != f[:, 2]))
    directed = Counter(map(tuple, directed_edges(f).tolist()))
    assert all(n == 1 for n in directed.values()), "a directed edge repeats: inconsistent winding"
    assert all((b, a) in directed for (a, b) in directed), "an open edge"


def components(f):
    """Edge-connected components as lists of triangle indices."""
    parent = list(range(len(f)))

    def find(x):
        while parent[x] != x:
            parent[x] = parent[parent[x]]
            x = parent[x]
        return x

    first = {}
    for t, tri in enumerate(f.tolist()):
        for a, b in ((tri[0], tri[1]), (tri[1], tri[2]), (tri[2], tri[0])):
            key = (min(a, b), max(a, b))
            if key in first:
                parent[find(t)] = find(first[key])
            else:
                first[key] = t
    groups = {}
    for t in range(len(f)):
        groups.setdefault(find(t), []).append(t)
    return list(groups.values())
