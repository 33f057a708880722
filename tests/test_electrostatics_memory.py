"""The GMRES workspace is sized by the steps that can run, not by `restart` alone."""
import subprocess
import sys
import textwrap
from pathlib import Path

import pytest

from child_process import child_env

TESTS = Path(__file__).resolve().parent


@pytest.mark.skipif(not sys.platform.startswith("linux"), reason="RLIMIT_AS is enforced on Linux")
def test_gmres_workspace_is_bounded_by_max_iter():
    # A restart far beyond max_iter must not size the Krylov storage: the solve below fits in a
    # few MB of workspace, but not in the ~350 MB a full-length cycle would claim.
    script = textwrap.dedent(f"""
        import sys, resource, warnings
        sys.path.insert(0, {str(TESTS)!r})
        import numpy as np
        import corvane_connector as cc
        from meshes import icosphere
        warnings.simplefilter("ignore")
        V, F = icosphere(3, radius=10.0)
        def solve(restart):
            return cc.py_electrostatics.solve_surface_py(
                V, F, np.array([[1.0, 2.0, 0.5]]), np.ones(1), nonlocal_=True, tol=3e-3,
                max_iter=5, restart=restart)
        reference = solve(200)
        vm = next(int(l.split()[1]) for l in open("/proc/self/status") if l.startswith("VmSize:"))
        limit = vm * 1024 + (200 << 20)
        resource.setrlimit(resource.RLIMIT_AS, (limit, limit))
        result = solve(10**9)
        assert result["iterations"] == reference["iterations"] == 5
        assert result["rfenergy"] == reference["rfenergy"]
        assert result["surface_potential"].tobytes() == reference["surface_potential"].tobytes()
        print("ok")
    """)
    env = child_env({"CORVANE_NUM_THREADS": "2", "MALLOC_ARENA_MAX": "2"})
    done = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, env=env,
                          timeout=300)
    assert done.stdout == "ok\n", done.stderr
