"""Small closed meshes built in Python for the electrostatics tests."""
import numpy as np
def icosphere(level, radius=1.0, center=(0, 0, 0)):
    """The icosahedron refined `level` times and projected onto the sphere."""
    t = (1 + 5 ** 0.5) / 2
    v = [(-1,t,0),(1,t,0),(-1,-t,0),(1,-t,0),(0,-1,t),(0,1,t),(0,-1,-t),(0,1,-t),(t,0,-1),(t,0,1),(-t,0,-1),(-t,0,1)]
    f = [(0,11,5),(0,5,1),(0,1,7),(0,7,10),(0,10,11),(1,5,9),(5,11,4),(11,10,2),(10,7,6),(7,1,8),
         (3,9,4),(3,4,2),(3,2,6),(3,6,8),(3,8,9),(4,9,5),(2,4,11),(6,2,10),(8,6,7),(9,8,1)]
    verts = [np.array(p, float) / np.linalg.norm(p) for p in v]
    for _ in range(level):
        cache = {}
        def mid(a, b):
            k = (min(a,b), max(a,b))
            if k not in cache:
                m = verts[a] + verts[b]; verts.append(m / np.linalg.norm(m)); cache[k] = len(verts) - 1
            return cache[k]
        nf = []
        for a, b, c in f:
            ab, bc, ca = mid(a,b), mid(b,c), mid(c,a)
            nf += [(a,ab,ca),(b,bc,ab),(c,ca,bc),(ab,bc,ca)]
        f = nf
    V = np.array(verts) * radius + np.asarray(center, float)
    return V, np.array(f, dtype=np.int64)


def tetrahedron():
    """A regular tetrahedron centred at the origin, wound outward."""
    V = np.array([(1, 1, 1), (1, -1, -1), (-1, 1, -1), (-1, -1, 1)], float)
    F = np.array([(0, 1, 2), (0, 3, 1), (0, 2, 3), (1, 3, 2)], dtype=np.int64)
    return V, F


def flipped(F):
    """Every triangle wound the other way."""
    return np.ascontiguousarray(F[:, [0, 2, 1]])


def union(*meshes):
    """Several meshes as one vertex and triangle list."""
    vs, fs, off = [], [], 0
    for V, F in meshes:
        vs.append(V)
        fs.append(F + off)
        off += len(V)
    return np.vstack(vs), np.vstack(fs)
