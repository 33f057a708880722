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
