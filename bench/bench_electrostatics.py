"""Boundary-element electrostatics benchmark against bempp-cl measured in the same run.

Run by hand: PYTHONPATH=build/dev python3 bench/bench_electrostatics.py [structure.pdb]
- Local dense solve on a 5,120-triangle sphere with off-centre charges: time and peak memory
  against bempp-cl (DP0 Galerkin, the same mesh and charges, zero ionic strength); bempp-cl's
  first solve includes its JIT compilation, so its second (warm) solve is reported as well.
- The mesh acceptance gate on 20,480 triangles: time and peak memory (a charge outside the
  body makes the gate refuse the solve, so only the gate runs).
- Cross-check on a real protein (default 1L2Y with AMBER96 charges written as PQR): the mesh
  comes from py_surface.ses_mesh_coarse_py when it exists, else from EDTSurf; both solvers get
  the same mesh and charges, eps 1 / 80. bempp-cl's first-kind system needs thousands of GMRES
  steps on the sliver-bearing grid meshes, so that case takes minutes.
Every case runs in a fresh process so that peak RSS belongs to that case alone.
"""
import json
import os
import resource
import shutil
import subprocess
import sys
import tempfile
import time
import warnings
from pathlib import Path

import numpy as np

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE.parent / "tests"))
from meshes import icosphere  # noqa: E402

DATA = Path(os.environ.get("CORVANE_DATA", "/work/shared/data/structures"))
UNIT = 694.6767492493138  # kJ/mol · Å / e², the energy factor with the ½ folded in


def sphere_case(level, radius=10.0, n_charges=12, seed=7):
    rng = np.random.default_rng(seed)
    V, F = icosphere(level, radius)
    d = rng.normal(size=(n_charges, 3))
    pos = d / np.linalg.norm(d, axis=1)[:, None] * rng.uniform(0, 0.6 * radius, (n_charges, 1))
    q = rng.choice([-1.0, 1.0], n_charges) * rng.uniform(0.2, 1.0, n_charges)
    return V, F, pos, q


def peak_mib():
    return resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024.0


def ours(V, F, pos, q, eps_out=78.0, **kw):
    import corvane_connector as cc
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        return cc.py_electrostatics.solve_surface_py(
            np.ascontiguousarray(V, float), np.ascontiguousarray(F, np.int64), pos, q,
            eps_sigma=eps_out, **kw)


def bempp_energy(V, F, pos, q, eps_in=1.0, eps_out=78.0):
    import bempp_cl.api as bempp
    grid = bempp.Grid(np.ascontiguousarray(V.T), np.ascontiguousarray(F.T.astype(np.uint32)))
    space = bempp.function_space(grid, "DP", 0)
    ident = bempp.operators.boundary.sparse.identity(space, space, space)
    slp = bempp.operators.boundary.laplace.single_layer(space, space, space)
    dlp = bempp.operators.boundary.laplace.double_layer(space, space, space)
    A = bempp.BlockedOperator(2, 2)
    A[0, 0] = 0.5 * ident + dlp
    A[0, 1] = -slp
    A[1, 0] = 0.5 * ident - dlp
    A[1, 1] = (eps_in / eps_out) * slp

    @bempp.real_callable
    def coulomb(x, n, domain_index, result):
        r = np.sqrt(((pos - x) ** 2).sum(axis=1))
        result[0] = (q / r).sum() / (4 * np.pi * eps_in)

    rhs = [bempp.GridFunction(space, fun=coulomb), bempp.GridFunction.from_zeros(space)]
    (phi, dphi), _ = bempp.linalg.gmres(A, rhs, tol=1e-6)
    slp_pot = bempp.operators.potential.laplace.single_layer(space, pos.T)
    dlp_pot = bempp.operators.potential.laplace.double_layer(space, pos.T)
    reac = (slp_pot * dphi - dlp_pot * phi)[0]
    return float((q * reac).sum() * 4 * np.pi * UNIT)


def protein_case(pdb_path, workdir):
    """Mesh and charges of a protein, or None when no mesher is available."""
    import corvane_connector as cc
    pdb = cc.py_io.load(str(pdb_path))
    top = cc.py_forcefield.dump_topology(pdb, "amber96")
    coords, names = pdb.coords, pdb.atom_names
    res_of_atom = [ri for ri, res in enumerate(pdb.residues) for _ in res.atoms]
    index = {(r, n.strip()): i for i, (r, n) in enumerate(zip(res_of_atom, names))}
    lines = []
    for k, ((ri, rn, an), qv) in enumerate(zip(top["atom_identities"], top["atom_charges"])):
        x, y, z = coords[index[(ri, an)]]
        lines.append(f"ATOM  {k + 1:5d} {an:<4s} {rn} {ri + 1:4d}    {x:8.3f}{y:8.3f}{z:8.3f} {qv:7.4f} 1.5")
    pqr = Path(workdir) / "charges.pqr"
    pqr.write_text("\n".join(lines) + "\n")
    charges = cc.py_electrostatics.read_pqr_py(str(pqr))
    mesher = getattr(cc.py_surface, "ses_mesh_coarse_py", None)
    if mesher is not None:
        first = coords[: len(top["atom_charges"])]
        m = mesher(np.ascontiguousarray(first), elements=list(pdb.elements[: len(first)]), spacing=1.0)
        V, F, source = m["vertices"], np.asarray(m["triangles"], np.int64), "ses_mesh_coarse_py"
    elif shutil.which("EDTSurf"):
        subprocess.run(["EDTSurf", "-i", str(pdb_path), "-o", str(Path(workdir) / "m"), "-s", "3", "-c", "1",
                        "-p", "1.4", "-f", "2", "-h", "2"], check=True, capture_output=True)
        V, F = read_ply(Path(workdir) / "m.ply")
        source = "EDTSurf"
    else:
        return None
    pos, q = charges["charge_positions"], charges["charge_values"]
    keep = interior_charges(V, F, pos)
    return V, F, pos[keep], q[keep], source, int((~keep).sum())


def read_ply(path):
    lines = Path(path).read_text().splitlines()
    i, nv, nf = 0, 0, 0
    while lines[i] != "end_header":
        t = lines[i].split()
        if t[:2] == ["element", "vertex"]:
            nv = int(t[2])
        if t[:2] == ["element", "face"]:
            nf = int(t[2])
        i += 1
    body = lines[i + 1:]
    V = np.array([[float(x) for x in body[k].split()[:3]] for k in range(nv)])
    F = np.array([[int(x) for x in body[nv + k].split()[1:4]] for k in range(nf)], dtype=np.int64)
    return V, F


def interior_charges(V, F, pos):
    """Charges well inside the closed surface (both solvers assume interior sources)."""
    a, b, c = (V[F[:, k]][None, :, :] - pos[:, None, :] for k in range(3))
    la, lb, lc = (np.linalg.norm(x, axis=2) for x in (a, b, c))
    num = np.einsum("qfi,qfi->qf", a, np.cross(b, c))
    den = (la * lb * lc + np.einsum("qfi,qfi->qf", a, b) * lc + np.einsum("qfi,qfi->qf", a, c) * lb
           + np.einsum("qfi,qfi->qf", b, c) * la)
    winding = np.abs((2 * np.arctan2(num, den)).sum(axis=1) / (4 * np.pi))
    near = np.min(np.linalg.norm(V[None, :, :] - pos[:, None, :], axis=2), axis=1)
    return (winding > 0.5) & (near > 0.5)


def run_case(name, arg):
    out = {}
    if name in ("ours_5120", "bempp_5120"):
        V, F, pos, q = sphere_case(4)
        t = time.perf_counter()
        if name == "ours_5120":
            out["energy"] = ours(V, F, pos, q)["rfenergy"]
        else:
            out["energy"] = bempp_energy(V, F, pos, q)
        out["time"] = time.perf_counter() - t
        if name == "bempp_5120":
            t = time.perf_counter()
            bempp_energy(V, F, pos, q)
            out["warm"] = time.perf_counter() - t
    elif name == "gate_20480":
        V, F = icosphere(5, 10.0)
        pos, q = np.array([[0.0, 0, 0], [30.0, 0, 0]]), np.array([1.0, 1.0])
        t = time.perf_counter()
        try:
            ours(V, F, pos, q)
        except ValueError as e:
            assert "outside the closed surface" in str(e)
        out["time"] = time.perf_counter() - t
    elif name in ("ours_protein", "bempp_protein"):
        with tempfile.TemporaryDirectory() as d:
            case = protein_case(arg, d)
            if case is None:
                return {"skipped": "no mesher"}
            V, F, pos, q, source, dropped = case
            out.update(source=source, n_triangles=len(F), n_charges=len(q), dropped=dropped)
            t = time.perf_counter()
            if name == "ours_protein":
                out["energy"] = ours(V, F, pos, q, eps_out=80.0, allow_low_quality=True)["rfenergy"]
            else:
                out["energy"] = bempp_energy(V, F, pos, q, eps_out=80.0)
            out["time"] = time.perf_counter() - t
    out["peak_mib"] = peak_mib()
    return out


def measure(name, arg=""):
    env = dict(os.environ)
    r = subprocess.run([sys.executable, __file__, "--case", name, arg], capture_output=True, text=True, env=env)
    if r.returncode != 0:
        print(r.stderr[-2000:])
        return {"error": r.returncode}
    return json.loads(r.stdout.strip().splitlines()[-1])


def main():
    protein = sys.argv[1] if len(sys.argv) > 1 else str(DATA / "1l2y.pdb")
    try:
        import bempp_cl.api  # noqa: F401
        have_bempp = True
    except ImportError:
        have_bempp = False
        print("bempp-cl not installed: peer columns skipped")
    o = measure("ours_5120")
    print(f"local dense solve, 5,120 triangles: ours {o['time']:.2f} s, {o['peak_mib']:.0f} MiB peak, "
          f"rfenergy {o['energy']:.3f} kJ/mol")
    if have_bempp:
        b = measure("bempp_5120")
        print(f"  bempp-cl: {b['time']:.2f} s cold (JIT), {b['warm']:.2f} s warm, {b['peak_mib']:.0f} MiB peak, "
              f"rfenergy {b['energy']:.3f} kJ/mol")
        print(f"  time ratio ours/bempp-cl: {o['time'] / b['warm']:.2f} (warm), {o['time'] / b['time']:.2f} (cold); "
              f"memory ratio {o['peak_mib'] / b['peak_mib']:.2f}; energy difference "
              f"{100 * abs(o['energy'] / b['energy'] - 1):.2f} %")
    g = measure("gate_20480")
    print(f"gate, 20,480 triangles: {g['time']:.2f} s, {g['peak_mib']:.0f} MiB peak"
          + (f"; {g['time'] / b['warm']:.2f}x bempp-cl's warm 5,120-triangle solve" if have_bempp else ""))
    op = measure("ours_protein", protein)
    if "skipped" in op:
        print("protein cross-check skipped: no mesher (ses_mesh_coarse_py or EDTSurf)")
        return
    print(f"protein {Path(protein).name}: {op['n_triangles']} triangles from {op['source']}, {op['n_charges']} "
          f"charges ({op['dropped']} on or outside the surface left out): ours {op['energy']:.2f} kJ/mol in "
          f"{op['time']:.2f} s, {op['peak_mib']:.0f} MiB")
    if have_bempp:
        bp = measure("bempp_protein", protein)
        print(f"  bempp-cl {bp['energy']:.2f} kJ/mol in {bp['time']:.2f} s, {bp['peak_mib']:.0f} MiB; "
              f"difference {100 * abs(op['energy'] / bp['energy'] - 1):.2f} %; time ratio "
              f"{op['time'] / bp['time']:.2f}")


if __name__ == "__main__":
    if len(sys.argv) > 2 and sys.argv[1] == "--case":
        print(json.dumps(run_case(sys.argv[2], sys.argv[3] if len(sys.argv) > 3 else "")))
    else:
        main()
