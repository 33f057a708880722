"""Threads and processes: exit with a call in flight, confined CPUs, CORVANE_NUM_THREADS, fork.

Each case runs in a fresh interpreter: pools, the CPUs a process may use and the environment
variable are process-wide and read on first use.
"""
import json
import os
import signal
import sys
import textwrap
from pathlib import Path

import pytest

from child_process import run_python

DATA = Path(__file__).resolve().parent / "data"

pytestmark = pytest.mark.skipif(not sys.platform.startswith("linux"),
                                reason="counts threads in /proc/self/task")

CPUS = sorted(os.sched_getaffinity(0)) if hasattr(os, "sched_getaffinity") else []
needs_four_cpus = pytest.mark.skipif(len(CPUS) < 4, reason="needs four or more CPUs to confine to two")

PRELUDE = """
import json, os, sys, threading, time
sys.path.insert(0, {tests!r})
import corvane_connector as cc
pdb = cc.py_io.load({data!r} + '/1aki.pdb')

def threads():
    return len(os.listdir('/proc/self/task'))

def new_threads(call):
    # The threads a call leaves behind once its pool has settled: the pool's workers and, for
    # a call that Ctrl-C can stop, the module's own thread that ran it. The library starts
    # workers as work comes, so the calls counted last long enough for all of them to start.
    before = threads()
    call()
    time.sleep(0.3)
    return threads() - before
"""


def child(body, setup="", env_extra=None, check=True):
    script = PRELUDE.format(tests=str(DATA.parent), data=str(DATA)) + setup + textwrap.dedent(body)
    return run_python(script, env_extra=env_extra, timeout=120, check=check)


@pytest.mark.parametrize("call", ["cc.py_sasa.total_sasa(pdb)", "cc.py_dssp.dssp(pdb)",
                                  "cc.py_sasa.batch_total_sasa([pdb] * 8)"])
@pytest.mark.parametrize("ending, code", [("sys.exit(7)", 7), ("pass", 0),
                                          ("raise KeyboardInterrupt", -signal.SIGINT)])
def test_exit_with_daemon_threads_inside_calls(call, ending, code):
    r = child(f"""
        def work():
            while True:
                {call}
        for _ in range(3):
            threading.Thread(target=work, daemon=True).start()
        time.sleep(0.3)
        {ending}
    """, check=False)
    assert r.returncode == code, r.stderr
    assert "terminate called" not in r.stderr
    if code != -signal.SIGINT:
        assert r.stderr == ""


BATCH = "cc.py_dssp.batch_dssp([pdb] * 640{})"
SASA_BATCH = "cc.py_sasa.batch_total_sasa([pdb] * 32{})"
SINGLE = "[cc.py_sasa.total_sasa(pdb) for _ in range(10)]"


@needs_four_cpus
@pytest.mark.parametrize("confine, call, expected", [
    # One thread per CPU the process may use: a worker beside the calling thread, which for a
    # batch is the module's own.
    ("affinity", BATCH.format(""), {2}),
    ("affinity", SINGLE, {1}),
    # A request beyond the CPUs still gets every worker it asks for...
    ("affinity", BATCH.format(", n_threads=6"), {6}),
    # ...but the surface-area batches cut it to the CPUs (and to memory).
    ("affinity", SASA_BATCH.format(", n_threads=6"), {1, 2}),
    # The variable stands in for the CPUs in every default.
    ("variable", BATCH.format(""), {2}),
    ("variable", SINGLE, {1}),
    ("variable", SASA_BATCH.format(""), {1, 2}),
    ("variable", "cc.py_sasa.load_and_sasa([{path!r}] * 32)", {1, 2}),
])
def test_default_pools_follow_the_usable_cpus_and_the_variable(confine, call, expected):
    setup, env = "", None
    if confine == "affinity":
        setup = f"os.sched_setaffinity(0, {CPUS[:2]!r})\n"
    else:
        env = {"CORVANE_NUM_THREADS": "2"}
    call = call.replace("{path!r}", repr(str(DATA / "1aki.pdb")))
    r = child(f"print(new_threads(lambda: {call}))", setup=setup, env_extra=env)
    assert r.stderr == ""
    assert int(r.stdout) in expected


FORK = """
from child_process import forked

def results():
    return cc.py_dssp.batch_dssp([pdb] * 64, n_threads=4), cc.py_sasa.total_sasa(pdb)
"""


def test_forked_children_have_pools_like_a_fresh_process():
    # Each count is a process's first pool of its kind: the process-wide pool's workers, then
    # a batch's three workers and the module's own thread.
    r = child("""
        single = lambda: [cc.py_sasa.total_sasa(pdb) for _ in range(10)]
        batch = lambda: cc.py_dssp.batch_dssp([pdb] * 640, n_threads=4)
        fresh = new_threads(single)
        expected = json.loads(json.dumps(results()))
        print(json.dumps({
            "fresh": fresh,
            "child default": forked(lambda: new_threads(single)),
            "child batch": forked(lambda: new_threads(batch)),
            "child results": forked(results) == expected,
            # The parent's threads ended at the forks; its pools start anew.
            "parent batch": new_threads(batch),
            "parent results": json.loads(json.dumps(results())) == expected,
        }))
    """, setup=FORK)
    got = json.loads(r.stdout)
    assert got == {"fresh": got["fresh"], "child default": got["fresh"], "child batch": 4,
                   "child results": True, "parent batch": 4, "parent results": True}


@pytest.mark.skipif("libasan" in os.environ.get("LD_PRELOAD", ""),
                    reason="the address sanitizer's allocator can deadlock a child forked while "
                           "another thread allocates")
def test_fork_while_another_thread_is_inside_a_pool():
    # The child cannot have that call's workers, nor use the threading library the fork caught
    # at work; it still computes, on one thread.
    r = child("""
        expected = json.loads(json.dumps(results()))
        stop = False
        def busy():
            while not stop:
                cc.py_dssp.batch_dssp([pdb] * 256, n_threads=4)
        t = threading.Thread(target=busy)
        t.start()
        time.sleep(0.2)
        got = [forked(results) == expected for _ in range(20)]
        stop = True
        t.join()
        print(got)
    """, setup=FORK)
    assert r.stdout.strip() == str([True] * 20), r.stderr
