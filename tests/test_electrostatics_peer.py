"""Cross-check of the local solve against bempp-cl run as a black box.

bempp-cl compiles its kernels on first use (about a minute), so this module runs only when
CORVANE_SLOW_PEERS is set; bench/bench_electrostatics.py makes the same comparison on a protein.
"""
import os
import sys
from pathlib import Path

import numpy as np
import pytest

import corvane_connector as cc
from meshes import icosphere
from peers import peer

if not os.environ.get("CORVANE_SLOW_PEERS"):
    pytest.skip("set CORVANE_SLOW_PEERS=1 to compile and run bempp-cl", allow_module_level=True)
peer("bempp_cl.api")
sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "bench"))
from bench_electrostatics import bempp_energy  # noqa: E402


def test_off_centre_charges_in_an_ellipsoid_agree_with_bempp():
    V, F = icosphere(3, 1.0)
    V = np.ascontiguousarray(V * [6.0, 4.0, 3.5])
    pos = np.array([[2.0, 0.5, 0.3], [-1.5, -1.0, 0.8], [0.3, 1.8, -1.2]])
    q = np.array([1.0, -0.6, 0.4])
    ours = cc.py_electrostatics.solve_surface_py(V, F, pos, q, eps_sigma=80.0)["rfenergy"]
    assert ours == pytest.approx(bempp_energy(V, F, pos, q, eps_out=80.0), rel=0.02)
