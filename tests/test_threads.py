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
import corvane_connector as cc
pdb = cc.py_io.load({data!r} + '/1aki.pdb')

def threads():
    return len(os.listdir('/proc/self/task'))

def new_threads(call):
    # The threads a call leaves behind once its pool has settled: the pool's workers and, for
    # a call that Ctrl-C can stop, the module's own thread that ran it.
    before = threads()
    call()
    time.sleep(0.3)
    return threads() - before
"""


def child(body, setup="", env_extra=None, check=True):
    script = PRELUDE.format(data=str(DATA)) + setup + textwrap.dedent(body)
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


@needs_four_cpus
@pytest.mark.parametrize("call, expected", [
    # One thread per CPU the process may use: a worker beside the calling thread, which for a
    # batch is the module's own.
    ("cc.py_dssp.batch_dssp([pdb] * 64)", {2}),
    ("cc.py_sasa.total_sasa(pdb)", {1}),
    # A request beyond the CPUs still gets every worker it asks for.
    ("cc.py_dssp.batch_dssp([pdb] * 64, n_threads=6)", {6}),
    # The surface-area batches cut a request to the CPUs (and to memory).
    ("cc.py_sasa.batch_total_sasa([pdb] * 16, n_threads=6)", {1, 2}),
])
def test_pools_fit_the_cpus_the_process_may_use(call, expected):
    r = child(f"""
        os.sched_setaffinity(0, {CPUS[:2]!r})
        print(new_threads(lambda: {call}))
    """)
    assert r.stderr == ""
    assert int(r.stdout) in expected


@needs_four_cpus
def test_num_threads_variable_sizes_every_default_pool():
    r = child("""
        n = new_threads(lambda: (cc.py_sasa.batch_total_sasa([pdb] * 32),
                                 cc.py_sasa.load_and_sasa([{path!r}] * 8),
                                 cc.py_dssp.batch_dssp([pdb] * 64),
                                 cc.py_sasa.total_sasa(pdb)))
        print(n)
    """.replace("{path!r}", repr(str(DATA / "1aki.pdb"))), env_extra={"CORVANE_NUM_THREADS": "2"})
    assert r.stderr == ""
    assert int(r.stdout) == 2


FORK = """
def run():
    return cc.py_dssp.batch_dssp([pdb] * 64, n_threads=4), cc.py_sasa.total_sasa(pdb)

def counts():
    batch = new_threads(lambda: cc.py_dssp.batch_dssp([pdb] * 64, n_threads=4))
    default = new_threads(lambda: cc.py_sasa.total_sasa(pdb))
    return {"batch": batch, "default": default, "results": run()}

def forked(work):
    read, write = os.pipe()
    pid = os.fork()
    if pid == 0:
        os.write(write, json.dumps(work()).encode())
        os._exit(0)
    os.close(write)
    got = json.loads(os.read(read, 1 << 20))
    assert os.waitpid(pid, 0)[1] == 0
    return got
"""


def test_forked_child_has_pools_like_a_fresh_process():
    r = child("""
        fresh = counts()
        print(json.dumps({"fresh": fresh, "child": forked(counts), "parent": counts(),
                          "again": forked(counts)}))
    """, setup=FORK)
    got = json.loads(r.stdout)
    # Three workers and the module's own thread for the batch, before the default pool's.
    assert got["fresh"]["batch"] == 4
    assert got["child"] == got["fresh"]
    # The parent's pools start anew after a fork, and a second fork is like the first.
    assert got["parent"] == got["fresh"]
    assert got["again"] == got["fresh"]


def test_fork_while_another_thread_is_inside_a_pool():
    # The child cannot have that call's workers; it still computes, with what it has.
    r = child("""
        expected = json.loads(json.dumps(run()))
        stop = False
        def busy():
            while not stop:
                cc.py_dssp.batch_dssp([pdb] * 256, n_threads=4)
        t = threading.Thread(target=busy)
        t.start()
        time.sleep(0.2)
        got = [forked(run) == expected for _ in range(5)]
        stop = True
        t.join()
        print(got)
    """, setup=FORK)
    assert r.stdout.strip() == str([True] * 5), r.stderr
