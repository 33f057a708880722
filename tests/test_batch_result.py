"""BatchItem and BatchResult as the per-input batch functions return them."""
import pytest

import corvane_connector as cc
from pdb_lines import hetatm, write

sasa = cc.py_sasa
af = cc.py_align_funcs

# Quote, backslash, tab, newline, NUL-free control (DEL), no-break space, zero-width space;
# the accented letter is printable and stays as it is.
ODD = 'q"b\\s\tt\nn\x7fd\u00a0z\u200bé'


@pytest.fixture(scope="module")
def paths(data_dir, tmp_path_factory):
    missing = tmp_path_factory.mktemp("batch") / f"{ODD}.pdb"
    return [str(data_dir / "1l2y.pdb.gz"), str(missing), str(data_dir / "1k6p.pdb.gz")]


@pytest.fixture(scope="module")
def result(paths):
    return sasa.load_and_sasa(paths, n_points=50)


def test_counts_and_views(result, paths):
    assert (result.n_attempted, result.n_ok, result.n_failed, len(result)) == (3, 2, 1, 3)
    assert repr(result) == "BatchResult(n_attempted=3, n_ok=2, n_failed=1)"
    ((index, error),) = result.failures
    assert index == 1 and error.startswith("BreakingError: Could not open file")
    assert paths[1] in error
    assert result.failures == result.failures and result.failures[0] is not result.failures[0]

    items = result.items
    assert [(it.index, it.ok) for it in items] == [(0, True), (1, False), (2, True)]
    assert [it is again for it, again in zip(items, result.items)] == [True] * 3
    assert (items[1].error, items[1].value) == (error, None)
    assert items[0].error is None and isinstance(items[0].value, float)
    assert result.values == [items[0].value, items[2].value]
    assert result.values[1] is items[2].value


@pytest.mark.parametrize("index, expected", [(0, 0), (2, 2), (-1, 2), (-3, 0), (True, 1)])
def test_indexing(result, index, expected):
    assert result[index] is result.items[expected]


@pytest.mark.parametrize("index", [3, -4, 2**62, -(2**62)])
def test_index_out_of_range(result, index):
    with pytest.raises(IndexError, match="^batch item index out of range$"):
        result[index]


@pytest.mark.parametrize(
    "index, kind",
    [("0", "str"), (1.0, "float"), (slice(0, 1), "slice"), (None, "NoneType")],
)
def test_index_of_wrong_type(result, index, kind):
    with pytest.raises(TypeError) as info:
        result[index]
    assert str(info.value) == f"argument 'index': '{kind}' object cannot be interpreted as an integer"
    assert info.value.__cause__ is None


def test_index_overflow_is_not_a_type_error(result):
    with pytest.raises(OverflowError):
        result[2**70]


def test_sequence_protocol(result):
    assert [it.index for it in result] == [0, 1, 2]
    assert list(result) == result.items
    assert result[1] in result
    assert object() not in result
    assert [it.index for it in reversed(result)] == [2, 1, 0]


def test_item_reprs_escape_the_error(result):
    assert repr(result[0]) == "BatchItem(index=0, ok=True)"
    text = repr(result[1])
    assert text.startswith('BatchItem(index=1, ok=False, error="BreakingError: ')
    assert text.endswith('")')
    assert 'q\\"b\\\\s\\tt\\nn\\u{7f}d\\u{a0}z\\u{200b}é' in text
    assert text.isprintable()


@pytest.mark.parametrize("cls", ["BatchItem", "BatchResult"])
def test_types_shared_and_not_constructible(cls):
    types = {getattr(m, cls) for m in (af, cc.py_forcefield, sasa)}
    assert len(types) == 1
    (tp,) = types
    assert tp.__module__ == "corvane_connector" and tp.__name__ == cls
    with pytest.raises(TypeError, match=f"^No constructor defined for {cls}$"):
        tp()


def test_getters_and_docstrings():
    def getters(tp):
        return [k for k in vars(tp) if not k.startswith("__")]

    assert getters(sasa.BatchItem) == ["index", "ok", "error", "value"]
    assert getters(sasa.BatchResult) == ["n_attempted", "n_ok", "n_failed", "failures",
                                         "values", "items"]
    assert sasa.BatchItem.__doc__ == "The outcome of processing a single input in a batch call."
    assert sasa.BatchResult.__doc__ == (
        "Result of a batch call: exactly one [`PyBatchItem`] per input, input order.")


@pytest.mark.parametrize("which", ["result", "item"])
def test_immutable(result, which):
    obj = result if which == "result" else result[1]
    for name in [k for k in vars(type(obj)) if not k.startswith("__")] + ["other"]:
        with pytest.raises(AttributeError):
            setattr(obj, name, 1)
        with pytest.raises(AttributeError):
            delattr(obj, name)
    with pytest.raises(TypeError):
        result[0] = result[1]


def test_strict_mode(paths, result, tmp_path):
    more = paths + [str(tmp_path / "also_missing.pdb")]
    with pytest.raises(RuntimeError) as info:
        sasa.load_and_sasa(more, n_points=50, strict=True)
    assert str(info.value) == f"batch item 1 failed (strict mode): {result.failures[0][1]}"
    ok = sasa.load_and_sasa([paths[0]], n_points=50, strict=True)
    assert ok.n_ok == 1


@pytest.mark.parametrize("strict", [False, True])
def test_empty_batch(strict):
    empty = sasa.load_and_sasa([], strict=strict)
    assert repr(empty) == "BatchResult(n_attempted=0, n_ok=0, n_failed=0)"
    assert (len(empty), list(empty), empty.failures, empty.values) == (0, [], [], [])


def test_alignment_batch(data_dir, tmp_path):
    query = cc.py_io.load(str(data_dir / "1l2y.pdb.gz"))
    water = cc.py_io.load(write(tmp_path / "w.pdb", [hetatm(1, " O  ", "HOH", element=" O")]))
    result = af.tm_align_one_to_many(query, [query, water, query], n_threads=2)
    assert type(result) is sasa.BatchResult
    assert result.failures == [(1, "No CA/C3' atoms found in unknown")]
    assert [round(v.tm_score_chain2, 6) for v in result.values] == [1.0, 1.0]
    assert repr(result[1]) == (
        "BatchItem(index=1, ok=False, error=\"No CA/C3' atoms found in unknown\")")
    with pytest.raises(RuntimeError, match=r"^batch item 1 failed \(strict mode\): No CA/C3'"):
        af.tm_align_one_to_many(query, [query, water], strict=True)
