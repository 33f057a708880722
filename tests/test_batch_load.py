import os
import signal
import subprocess
import sys
import threading

import pytest

import corvane_connector as cc

io = cc.py_io


@pytest.mark.parametrize("loader", [io.batch_load, io.batch_load_tolerant])
def test_empty_list(loader):
    assert loader([]) == []


@pytest.mark.parametrize("loader", [io.batch_load, io.batch_load_tolerant])
@pytest.mark.parametrize(
    "paths, message",
    [
        ("a.pdb", "argument 'paths': 'str' object cannot be converted to 'PyList'"),
        (("a.pdb",), "argument 'paths': 'tuple' object cannot be converted to 'PyList'"),
        (["missing.pdb", 3, None], "'int' object cannot be converted to 'PyString'"),
    ],
)
def test_argument_errors(loader, paths, message):
    with pytest.raises(TypeError) as info:
        loader(paths)
    assert str(info.value) == message


@pytest.mark.parametrize("n_threads", [2**31, -(2**31) - 1])
def test_n_threads_out_of_range(n_threads):
    with pytest.raises(OverflowError, match="out of range integral type conversion attempted"):
        io.batch_load([], n_threads)


def test_missing_files(tmp_path):
    missing = [str(tmp_path / "a.pdb"), str(tmp_path / "b.cif")]
    with pytest.raises(OSError, match="^Failed to read .*a.pdb: "):
        io.batch_load(missing, n_threads=2)
    assert io.batch_load_tolerant(missing, n_threads=-1) == []


@pytest.fixture(scope="module")
def paths(data_dir):
    return [str(data_dir / n) for n in ["1aki.pdb", "1k6p.pdb.gz", "1l2y.pdb.gz", "3o5r.pdb.gz"]]


def summary(p):
    return (p.identifier, p.model_count, p.total_atom_count, p.coords.tobytes())


@pytest.mark.parametrize("n_threads", [None, 0, -1, 1, 2, 64])
def test_results_in_input_order(paths, n_threads):
    singles = [summary(io.load(p)) for p in paths]
    many = paths * 3
    assert [summary(p) for p in io.batch_load(many, n_threads=n_threads)] == singles * 3


def test_first_failure_in_input_order(paths, tmp_path):
    bad = [paths[0], str(tmp_path / "b.pdb"), str(tmp_path / "c.pdb")]
    with pytest.raises(OSError, match=r"^Failed to read .*b\.pdb: "):
        io.batch_load(bad)
    result = io.batch_load_tolerant(bad + [paths[1]])
    assert [i for i, _ in result] == [0, 3]
    assert summary(result[1][1]) == summary(io.load(paths[1]))


@pytest.fixture
def no_preemption():
    """The running thread keeps the interpreter lock until it blocks or native code releases
    it, so whether another thread ran during a call says exactly whether the call let go."""
    old = sys.getswitchinterval()
    sys.setswitchinterval(1000.0)
    yield
    sys.setswitchinterval(old)


def other_thread_ran_during(call):
    go, ran = threading.Event(), threading.Event()

    def helper():
        go.wait()
        ran.set()

    t = threading.Thread(target=helper)
    t.start()  # returns once the helper blocks in go.wait(): nothing preempts it before
    try:
        go.set()
        call()
        return ran.is_set()
    finally:
        go.set()
        t.join()


def test_gil_released_while_loading(paths, tmp_path, no_preemption):
    # The batch reads a FIFO whose only writer is a Python thread: the batch can only finish
    # if it lets that thread run. A watchdog ends the FIFO after a minute rather than hang.
    fifo = tmp_path / "pipe.pdb"
    os.mkfifo(fifo)
    with open(paths[0], "rb") as f:
        text = f.read()

    def writer():
        with open(fifo, "wb") as f:
            f.write(text)

    watchdog = subprocess.Popen(["sh", "-c", f"sleep 60; : > '{fifo}'"], start_new_session=True)
    t = threading.Thread(target=writer)
    try:
        t.start()
        result = io.batch_load([str(fifo)], n_threads=1)
    finally:
        os.killpg(watchdog.pid, signal.SIGKILL)  # the shell and its sleep
        watchdog.wait()
        t.join()
    assert summary(result[0]) == summary(io.load(paths[0]))


def test_single_file_loaders_keep_the_lock_and_savers_release_it(tmp_path, no_preemption):
    from pdb_lines import atom, write

    lines = [atom(i % 99999 + 1, " CA ", "ALA", chain="AB"[i // 50000], resseq=i // 4 % 9999 + 1)
             for i in range(20000)]
    path = write(tmp_path / "big.pdb", lines)
    pdb = io.load(path)
    for call in (lambda: io.load(path), lambda: io.load_pdb(path)):
        assert not other_thread_ran_during(call)
    # A save may block on its target (a FIFO, a slow disk): it must let other threads run.
    for call in (lambda: io.save(pdb, str(tmp_path / "out.pdb")),
                 lambda: io.save_pdb(pdb, str(tmp_path / "out2.pdb")),
                 lambda: io.save_mmcif(pdb, str(tmp_path / "out.cif"))):
        assert other_thread_ran_during(call)
