import sys

import pytest

import corvane_connector as cc

SUBMODULES = [
    "py_add_hydrogens", "py_align", "py_align_funcs", "py_arrow", "py_analysis", "py_dssp",
    "py_electrostatics", "py_forcefield", "py_geometry", "py_hbond", "py_io", "py_msa",
    "py_pdb", "py_sasa", "py_search", "py_supervision", "py_structure", "py_surface",
    "py_transform", "py_vina",
]


def test_submodules_registered_in_order():
    assert cc.__all__ == SUBMODULES
    for name in SUBMODULES:
        mod = getattr(cc, name)
        assert mod.__name__ == name
        assert f"corvane_connector.{name}" not in sys.modules
    assert cc.__doc__.startswith("corvane_connector \u2014 ")


def test_module_contents_in_order():
    assert cc.py_io.__all__ == ["load", "load_pdb", "load_mmcif", "batch_load",
                                "batch_load_tolerant", "save", "save_pdb", "save_mmcif"]
    assert cc.py_pdb.__all__ == ["PyPDB", "PyModel", "PyChain", "PyResidue", "PyAtom"]


NO_DOCSTRING = {"py_add_hydrogens", "py_analysis", "py_arrow", "py_electrostatics"}


@pytest.mark.parametrize("name", SUBMODULES)
def test_module_docstrings(name):
    want = {"py_vina": "Python module entry point: corvane_connector.py_vina"}.get(name, "")
    assert getattr(cc, name).__doc__ == (None if name in NO_DOCSTRING else want)


def test_dotted_import_fails():
    with pytest.raises(ImportError):
        __import__("corvane_connector.py_io")


def test_function_metadata():
    load = cc.py_io.load
    assert load.__text_signature__ == "(path)"
    assert load.__module__ == "py_io"
    assert load.__self__ is cc.py_io


@pytest.mark.parametrize(
    "args, kwargs, message",
    [
        ((), {}, "load() missing 1 required positional argument: 'path'"),
        (("a", "b"), {}, "load() takes 1 positional arguments but 2 were given"),
        (("a",), {"x": 1}, "load() got an unexpected keyword argument 'x'"),
        (("a",), {"path": "b"}, "load() got multiple values for argument 'path'"),
        ((1,), {}, "argument 'path': 'int' object cannot be converted to 'PyString'"),
    ],
)
def test_argument_messages(args, kwargs, message):
    with pytest.raises(TypeError) as info:
        cc.py_io.load(*args, **kwargs)
    assert str(info.value) == message
    assert info.value.__cause__ is None


@pytest.mark.parametrize("cls", ["PyPDB", "PyModel", "PyChain", "PyResidue", "PyAtom"])
def test_classes_have_no_constructor(cls):
    with pytest.raises(TypeError, match=f"^No constructor defined for {cls}$"):
        getattr(cc.py_pdb, cls)()
    assert getattr(cc.py_pdb, cls).__module__ == "builtins"


def test_panic_exception_is_base_exception():
    assert issubclass(cc.PanicException, BaseException)
    assert not issubclass(cc.PanicException, Exception)


def test_second_interpreter_refused():
    _testcapi = pytest.importorskip("_testcapi")
    import os

    here = os.path.dirname(cc.__file__)
    code = (
        "import sys\n"
        f"sys.path.insert(0, {here!r})\n"
        "try:\n"
        "    import corvane_connector\n"
        "    raise RuntimeError(\"imported\")\n"
        "except ImportError:\n"
        "    pass\n"
    )
    assert _testcapi.run_in_subinterp(code) == 0


def test_initialisers_return_the_same_objects():
    import importlib.machinery
    import importlib.util

    loader = importlib.machinery.ExtensionFileLoader("py_io", cc.__file__)
    spec = importlib.util.spec_from_file_location("py_io", cc.__file__, loader=loader)
    mod = importlib.util.module_from_spec(spec)
    assert mod is cc.py_io


class Index:
    def __init__(self, exc):
        self.exc = exc

    def __index__(self):
        raise self.exc


def type_error_with_cause():
    e = TypeError("no index")
    e.__cause__ = KeyError("root")
    return e


@pytest.mark.parametrize(
    "value, error, message",
    [
        (Index(TypeError("no index")), TypeError, "argument 'n_threads': no index"),
        (Index(ValueError("bad index")), ValueError, "bad index"),
        (1.0, TypeError, "argument 'n_threads': 'float' object cannot be interpreted as an integer"),
        ("2", TypeError, "argument 'n_threads': 'str' object cannot be interpreted as an integer"),
        (2**31, OverflowError, "argument 'n_threads': out of range integral type conversion attempted"),
        (10**100, OverflowError, "argument 'n_threads': out of range integral type conversion attempted"),
    ],
)
def test_integer_conversion_errors(value, error, message):
    with pytest.raises(error) as info:
        cc.py_io.batch_load([], n_threads=value)
    assert str(info.value) == message
    assert info.value.__cause__ is None


def test_wrapped_type_error_keeps_the_underlying_cause():
    with pytest.raises(TypeError) as info:
        cc.py_io.batch_load([], n_threads=Index(type_error_with_cause()))
    assert str(info.value) == "argument 'n_threads': no index"
    assert isinstance(info.value.__cause__, KeyError)


@pytest.mark.parametrize("n_points", [-1, 2**64, -(2**70)])
def test_unsigned_out_of_range(data_dir, n_points):
    pdb = cc.py_io.load(str(data_dir / "1l2y.pdb.gz"))
    with pytest.raises(OverflowError, match="^argument 'n_points': out of range integral type conversion attempted$"):
        cc.py_sasa.total_sasa(pdb, n_points=n_points)


def test_subclasses_of_builtin_types_are_accepted(data_dir):
    class Str(str):
        pass

    class List(list):
        pass

    class Int(int):
        pass

    path = Str(data_dir / "1l2y.pdb.gz")
    (pdb,) = cc.py_io.batch_load(List([path]), n_threads=Int(2))
    assert cc.py_io.load(path).total_atom_count == pdb.total_atom_count


def test_keyword_that_is_not_utf8():
    with pytest.raises(TypeError) as info:
        cc.py_io.load("x", **{"\ud800": 1})
    assert info.value.args[0] == "load() got an unexpected keyword argument '\ud800'"


def test_unaligned_array_arguments():
    import numpy as np

    # A view one byte into a buffer: contiguous, float64, but not aligned.
    raw = bytearray(8 * 12 + 1)
    a = np.frombuffer(raw, dtype=np.float64, offset=1, count=12).reshape(4, 3)
    a[:] = np.arange(12.0).reshape(4, 3)
    assert not a.flags.aligned
    assert cc.py_geometry.rmsd_no_super(a, a + 1.0) == pytest.approx(3**0.5)


@pytest.mark.parametrize(
    "func, args, kwargs, message",
    [
        ("py_io.save", (), {}, "save() missing 2 required positional arguments: 'pdb' and 'path'"),
        ("py_geometry.tm_score", (), {},
         "tm_score() missing 3 required positional arguments: 'x', 'y', and 'invmap'"),
        ("py_geometry.tm_score", (1,), {"invmap": 2},
         "tm_score() missing 1 required positional argument: 'y'"),
        ("py_io.batch_load", ([], 1, 2), {},
         "batch_load() takes from 1 to 2 positional arguments but 3 were given"),
        # Surplus positionals are reported before keywords, keywords before missing arguments.
        ("py_io.load", ("a", "b"), {"x": 1}, "load() takes 1 positional arguments but 2 were given"),
        ("py_io.save", (), {"x": 1}, "save() got an unexpected keyword argument 'x'"),
        ("py_io.save", (1,), {"pdb": 2}, "save() got multiple values for argument 'pdb'"),
        # Conversion follows parameter order, whatever the order of the keywords.
        ("py_io.save", (), {"path": 3, "pdb": 1},
         "argument 'pdb': 'int' object cannot be converted to 'PyPDB'"),
    ],
)
def test_argument_matching(func, args, kwargs, message):
    module, name = func.split(".")
    with pytest.raises(TypeError) as info:
        getattr(getattr(cc, module), name)(*args, **kwargs)
    assert str(info.value) == message


@pytest.mark.parametrize(
    "call",
    [lambda: cc.py_io.load("x\ud800.pdb"), lambda: cc.py_io.batch_load(["a.pdb", "x\ud800.pdb"])],
)
def test_text_that_is_not_utf8(call):
    # The interpreter's encoding error, not an argument error.
    with pytest.raises(UnicodeEncodeError):
        call()
