"""Ctrl-C stops long calls.

Each case runs in a child process: it prints a line right before the long call, the parent
sends SIGINT a moment later, and the child must see KeyboardInterrupt from the call and exit
cleanly. Every call here would otherwise run for minutes or hours.
"""
import signal
import subprocess
import sys
import textwrap
import time
from pathlib import Path

import pytest

from child_process import child_env

TESTS = Path(__file__).resolve().parent
DATA = TESTS / "data"

pytestmark = pytest.mark.skipif(sys.platform == "win32", reason="POSIX signals")

CHILD = """
import sys, time
sys.path.insert(0, {tests!r})
import numpy as np
import corvane_connector as cc
DATA = {data!r}
{setup}
print("ready", {delay}, flush=True)
t0 = time.monotonic()
try:
    {call}
except KeyboardInterrupt:
    print("stopped after", time.monotonic() - t0, flush=True)
    sys.exit(0)
print("finished", flush=True)
sys.exit(3)
"""

LONG_CALLS = {
    "batch": (
        "paths = [DATA + '/1aki.pdb'] * 1_000_000",
        "cc.py_sasa.load_and_sasa(paths, n_threads=2)",
    ),
    "md": (
        "pdb = cc.py_io.load(DATA + '/1l2y.pdb.gz')",
        "cc.py_forcefield.run_md(pdb, n_steps=10**12, snapshot_freq=0)",
    ),
    "solve": (
        "from meshes import icosphere\nV, F = icosphere(3, radius=10.0)",
        "cc.py_electrostatics.solve_surface_py(V, F, np.zeros((1, 3)), np.ones(1), tol=1e-300, "
        "max_iter=10**12)",
    ),
    "dock": (
        "rec = open(DATA + '/vina/5h73_pocket.pdbqt').read()\n"
        "lig = open(DATA + '/vina/5h73_7l7.pdbqt').read()",
        "cc.py_vina.dock(rec, lig, exhaustiveness=4, global_steps=10**12, n_threads=2)",
    ),
    "many_to_many": (
        "pdb = cc.py_io.load(DATA + '/1aki.pdb')",
        "cc.py_align_funcs.tm_align_many_to_many([pdb] * 300, [pdb] * 300, n_threads=2)",
    ),
    # One sphere wider than all the others makes the mesher's atom cells that wide: each atom
    # then meets every other while the grid is built and seeded.
    "coarse_mesh": (
        "x = np.vstack([[0.0, 0, 0], np.random.default_rng(0).uniform(-200, 200, (300_000, 3))])\n"
        "r = np.r_[300.0, np.full(300_000, 1.5)]",
        "cc.py_surface.ses_mesh_coarse_py(x, radii=r, spacing=10.0)",
    ),
}


def run_child(setup, call, delay=0.8, timeout=60):
    """Runs the call in a child, interrupts it `delay` s after it starts; returns its output."""
    script = CHILD.format(tests=str(TESTS), data=str(DATA), setup=setup, call=call, delay=delay)
    child = subprocess.Popen([sys.executable, "-c", script], stdout=subprocess.PIPE,
                             stderr=subprocess.PIPE, text=True, env=child_env())
    try:
        line = child.stdout.readline()
        assert line.startswith("ready"), line + child.stderr.read()
        time.sleep(float(line.split()[1]))
        child.send_signal(signal.SIGINT)
        out, err = child.communicate(timeout=timeout)
    finally:
        if child.poll() is None:
            child.kill()
            child.communicate()
    return child.returncode, out, err


@pytest.mark.parametrize("kind", sorted(LONG_CALLS))
def test_sigint_stops_a_long_call(kind):
    setup, call = LONG_CALLS[kind]
    code, out, err = run_child(setup, call)
    assert out.startswith("stopped after"), (out, err)
    # The call was under way when the signal came, and nothing else went wrong on the way out.
    assert float(out.split()[2]) >= 0.7
    assert code == 0 and err == "", err


def test_sigint_stops_only_the_main_threads_call():
    # A call on another thread neither takes the signal nor is stopped by it.
    setup = textwrap.dedent("""
        import threading
        paths = [DATA + '/1aki.pdb'] * 400
        expected = cc.py_sasa.load_and_sasa(paths[:1])[0].value
        other = {}
        def work():
            other['result'] = cc.py_sasa.load_and_sasa(paths, n_threads=1)
        worker = threading.Thread(target=work)
        pdb = cc.py_io.load(DATA + '/1l2y.pdb.gz')
        worker.start()
    """)
    call = textwrap.dedent("""
        try:
            cc.py_forcefield.run_md(pdb, n_steps=10**12, snapshot_freq=0)
        finally:
            worker.join()
            r = other['result']
            assert r.n_ok == len(paths) and all(v == expected for v in r.values)
            print('worker ok', flush=True)
    """).replace("\n", "\n    ")
    code, out, err = run_child(setup, call)
    assert out.startswith("worker ok\nstopped after"), (out, err)
    assert code == 0 and err == "", err


def test_stopped_batch_prepare_leaves_every_structure_as_it_was():
    # Thirty chunks' worth of structures (one listed twice); the signal comes once the first
    # chunks are done, timed by preparing one chunk beforehand, with room for a change of load.
    setup = textwrap.dedent("""
        def state(p):
            return (p.atom_count, p.coords.tobytes(), tuple(p.atom_names))
        def load():
            return cc.py_io.load(DATA + '/ff/1l2y_model1.pdb.gz')
        probe = [load() for _ in range(200)]
        cc.py_add_hydrogens.batch_prepare(probe[:20], minimize=False, n_threads=2)
        t = time.monotonic()
        cc.py_add_hydrogens.batch_prepare(probe, minimize=False, n_threads=2)
        delay = 1.5 * (time.monotonic() - t) + 0.05
        structures = [load() for _ in range(6000)]
        structures[1500] = structures[3]
        before = [state(p) for p in structures]
        assert before[0] != state(probe[0])
    """)
    call = textwrap.dedent("""
        try:
            cc.py_add_hydrogens.batch_prepare(structures, minimize=False, n_threads=2)
        finally:
            assert [state(p) for p in structures] == before
            print('unchanged', flush=True)
    """).replace("\n", "\n    ")
    code, out, err = run_child(setup, call, delay="delay")
    assert out.startswith("unchanged\nstopped after"), (out, err)
    assert code == 0 and err == "", err


def test_handlers_run_during_a_call_and_decide_what_it_raises():
    # A handler that returns lets the call finish with the same result; one that raises stops
    # the call with its own exception.
    script = textwrap.dedent(f"""
        import signal, sys
        import corvane_connector as cc
        pdb = cc.py_io.load({str(DATA / "1l2y.pdb.gz")!r})
        def md(n):
            return cc.py_forcefield.run_md(pdb, n_steps=n, snapshot_freq=0)["coords"]
        reference = md(2000)
        ticks = []
        signal.signal(signal.SIGALRM, lambda *a: ticks.append(1))
        signal.setitimer(signal.ITIMER_REAL, 0.05, 0.05)
        again = md(2000)
        signal.setitimer(signal.ITIMER_REAL, 0)
        assert again.tobytes() == reference.tobytes() and len(ticks) >= 3, len(ticks)

        class Late(Exception):
            pass
        def late(*a):
            raise Late()
        signal.signal(signal.SIGALRM, late)
        signal.setitimer(signal.ITIMER_REAL, 0.3)
        try:
            md(10**12)
        except Late:
            print("ok")
    """)
    done = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=120)
    assert done.stdout == "ok\n" and done.stderr == "", done.stderr
