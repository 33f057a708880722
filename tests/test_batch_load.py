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


def test_gil_released_while_loading(paths):
    import threading
    import time

    ticks = []
    stop = threading.Event()

    def tick():
        while not stop.is_set():
            ticks.append(time.perf_counter())
            time.sleep(0.001)

    t = threading.Thread(target=tick)
    t.start()
    try:
        start = time.perf_counter()
        io.batch_load(paths * 40, n_threads=1)
        end = time.perf_counter()
    finally:
        stop.set()
        t.join()
    during = [x for x in ticks if start < x < end]
    # The ticker keeps running while the batch reads files without the interpreter lock.
    assert len(during) >= 3


def ticks_during(call):
    """How often another Python thread ran while `call` ran."""
    import threading
    import time

    ticks = []
    stop = threading.Event()

    def tick():
        while not stop.is_set():
            ticks.append(time.perf_counter())
            time.sleep(0.0005)

    t = threading.Thread(target=tick)
    t.start()
    try:
        time.sleep(0.01)
        start = time.perf_counter()
        call()
        end = time.perf_counter()
    finally:
        stop.set()
        t.join()
    return len([x for x in ticks if start < x < end]), end - start


def test_single_file_loaders_and_savers_keep_the_lock(tmp_path):
    from pdb_lines import atom, write

    lines = [atom(i % 99999 + 1, " CA ", "ALA", chain="AB"[i // 50000], resseq=i // 4 % 9999 + 1)
             for i in range(100000)]
    path = write(tmp_path / "big.pdb", lines)
    pdb = io.load(path)
    for call in (lambda: io.load(path), lambda: io.load_pdb(path),
                 lambda: io.save(pdb, str(tmp_path / "out.pdb"))):
        n, seconds = ticks_during(call)
        # At most a switch at either end of the call; a released lock would give dozens.
        assert n <= 2, (n, seconds)
    n, _ = ticks_during(lambda: io.batch_load([path] * 4, n_threads=1))
    assert n >= 3
