import errno
import gzip
import os
import shutil
import stat
import tempfile

import numpy as np
import pytest

import corvane_connector as cc
from child_process import run_python
from pdb_lines import ALTLOC, atom, write

io = cc.py_io

ENTRIES = ["1aki.pdb", "1k6p.pdb.gz", "1l2y.pdb.gz", "3o5r.pdb.gz", "4gxy.pdb.gz", "5h73.pdb.gz"]


def atoms_of(pdb):
    return [
        (a.name, a.element, a.chain_id, a.residue_serial_number, a.residue_name, a.charge, a.hetero)
        for a in pdb.atoms
    ]


@pytest.mark.parametrize("entry", ENTRIES)
def test_pdb_round_trip(data_dir, tmp_path, entry):
    pdb = io.load(str(data_dir / entry))
    out = tmp_path / "out.pdb"
    io.save_pdb(pdb, str(out))
    back = io.load(str(out))
    assert back.model_count == pdb.model_count
    assert back.total_atom_count == pdb.total_atom_count
    # SEQRES-only residues come back too, and a saved file reads without warnings.
    assert back.parse_warnings == []
    assert [(r.chain_id, r.serial_number, r.name) for r in back.residues] == [
        (r.chain_id, r.serial_number, r.name) for r in pdb.residues
    ]
    assert atoms_of(back) == atoms_of(pdb)
    np.testing.assert_allclose(back.coords, pdb.coords, atol=5e-4)
    np.testing.assert_allclose(back.occupancies, pdb.occupancies, atol=5e-3)
    np.testing.assert_allclose(back.b_factors, pdb.b_factors, atol=5e-3)
    # A second save of what was read back is byte-identical: nothing drifts, ANISOU included.
    again = tmp_path / "again.pdb"
    io.save_pdb(back, str(again))
    assert again.read_bytes() == out.read_bytes()


@pytest.mark.parametrize(
    "name, marker",
    [("x.PDB", "ATOM"), ("x.Cif", "_atom_site"), ("pdb", "ATOM"), ("x.cif.pdb", "ATOM")],
)
def test_save_by_extension(data_dir, tmp_path, name, marker):
    pdb = io.load(str(data_dir / "1aki.pdb"))
    os.chdir(tmp_path)
    io.save(pdb, name)
    assert marker in (tmp_path / name).read_text()


@pytest.mark.parametrize("name", ["x.mmcif", "x.pdb.gz", "x.ent", "x"])
def test_save_refuses_other_extensions(data_dir, tmp_path, name):
    pdb = io.load(str(data_dir / "1aki.pdb"))
    path = str(tmp_path / name)
    with pytest.raises(OSError) as info:
        io.save(pdb, path)
    assert str(info.value).startswith(f"Failed to save {path}: BreakingError: Incorrect extension")
    assert "make it .pdb or .cif" in str(info.value)
    assert not os.path.exists(path)


def test_forced_formats_ignore_the_extension(data_dir, tmp_path):
    pdb = io.load(str(data_dir / "1aki.pdb"))
    io.save_pdb(pdb, str(tmp_path / "a.cif"))
    assert (tmp_path / "a.cif").read_text().startswith("HEADER")
    io.save_mmcif(pdb, str(tmp_path / "a.pdb"))
    assert (tmp_path / "a.pdb").read_text().startswith("data_1AKI")


def test_missing_directory(data_dir, tmp_path):
    pdb = io.load(str(data_dir / "1aki.pdb"))
    path = str(tmp_path / "nowhere" / "x.pdb")
    with pytest.raises(OSError, match="Could not open file") as info:
        io.save_pdb(pdb, path)
    assert "mmCIF holds" not in str(info.value)
    with pytest.raises(ValueError, match="embedded null byte"):
        io.save_pdb(pdb, str(tmp_path / "a\0b.pdb"))


def test_save_type_errors(data_dir):
    with pytest.raises(TypeError) as info:
        io.save(1, "x.pdb")
    assert str(info.value) == "argument 'pdb': 'int' object cannot be converted to 'PyPDB'"
    pdb = io.load(str(data_dir / "1aki.pdb"))
    with pytest.raises(TypeError, match="argument 'path'"):
        io.save(pdb, 3)


@pytest.fixture
def far_atom(tmp_path):
    """A structure with a coordinate that does not fit the PDB columns."""
    line = "ATOM      1  CA  ALA A   1    10000.00   0.000   0.000  1.00  0.00           C\n"
    path = tmp_path / "far.cif"
    # Written as PDB text; read through the forced PDB reader.
    path.write_text(line + "END\n")
    return io.load_pdb(str(path))


def test_blocking_limit_keeps_existing_file(far_atom, tmp_path):
    target = tmp_path / "keep.pdb"
    target.write_text("precious\n")
    with pytest.raises(OSError) as info:
        io.save_pdb(far_atom, str(target))
    assert "Atom x position out of bounds" in str(info.value)
    assert str(info.value).endswith("; mmCIF holds these values: save the structure with save_mmcif.")
    assert target.read_text() == "precious\n"
    assert sorted(p.name for p in tmp_path.iterdir()) == ["far.cif", "keep.pdb"]
    # mmCIF has no column limits.
    io.save_mmcif(far_atom, str(target))
    assert "10000.0" in target.read_text()


def test_replaces_existing_file_atomically(data_dir, tmp_path):
    pdb = io.load(str(data_dir / "1aki.pdb"))
    target = tmp_path / "x.pdb"
    target.write_text("old\n")
    os.chmod(target, 0o640)
    io.save(pdb, str(target))
    assert target.read_text().startswith("HEADER")
    assert oct(os.stat(target).st_mode & 0o777) == "0o640"
    assert [p.name for p in tmp_path.iterdir()] == ["x.pdb"]


@pytest.mark.parametrize("entry", ENTRIES)
def test_mmcif_round_trip(data_dir, tmp_path, entry):
    pdb = io.load(str(data_dir / entry))
    out = tmp_path / "out.cif"
    io.save_mmcif(pdb, str(out))
    back = io.load(str(out))
    assert back.parse_warnings == []
    assert back.model_count == pdb.model_count
    assert back.total_atom_count == pdb.total_atom_count
    assert atoms_of(back) == atoms_of(pdb)
    np.testing.assert_allclose(back.coords, pdb.coords, atol=5e-6)
    np.testing.assert_allclose(back.occupancies, pdb.occupancies, atol=5e-6)
    np.testing.assert_allclose(back.b_factors, pdb.b_factors, atol=5e-6)
    # mmCIF carries atoms only: residues without atoms (SEQRES-only) do not come back, and with
    # them the label_seq_id numbering; otherwise a second save is byte-identical.
    if back.residue_count == pdb.residue_count:
        again = tmp_path / "again.cif"
        io.save_mmcif(back, str(again))
        assert again.read_bytes() == out.read_bytes()


def test_mmcif_quotes_values_that_need_it(tmp_path):
    # Atom names with a quote and ligand codes that look like CIF syntax read back unchanged.
    lines = [
        "HETATM    1  O'  0G7 A   1       1.000   2.000   3.000  1.00  0.00           O",
        "HETATM    2  C1  _AB A   2       1.000   2.000   3.000  1.00  0.00           C",
        "HETATM    3 #C2  $AB A   3       1.000   2.000   3.000  1.00  0.00           C",
        "END",
    ]
    src = tmp_path / "odd.pdb"
    src.write_text("\n".join(lines) + "\n")
    pdb = io.load(str(src))
    out = tmp_path / "odd.cif"
    io.save_mmcif(pdb, str(out))
    back = io.load(str(out))
    assert [(a.name, a.residue_name) for a in back.atoms] == [
        (a.name, a.residue_name) for a in pdb.atoms
    ]


@pytest.fixture
def small(data_dir):
    return io.load(str(data_dir / "1aki.pdb"))


@pytest.mark.parametrize("relative", [True, False])
def test_symbolic_link_target_is_replaced(small, tmp_path, relative):
    real_dir = tmp_path / "real"
    real_dir.mkdir()
    target = real_dir / "t.pdb"
    target.write_text("old\n")
    os.chmod(target, 0o600)
    link = tmp_path / "link.pdb"
    link.symlink_to(os.path.join("real", "t.pdb") if relative else target)
    io.save(small, str(link))
    assert link.is_symlink() and os.readlink(link) == (
        os.path.join("real", "t.pdb") if relative else str(target))
    assert target.read_text().startswith("HEADER")
    assert oct(os.stat(target).st_mode & 0o777) == "0o600"
    assert sorted(p.name for p in real_dir.iterdir()) == ["t.pdb"]


def test_dangling_link_creates_its_target(small, tmp_path):
    link = tmp_path / "link.cif"
    link.symlink_to("made.cif")
    io.save(small, str(link))
    assert link.is_symlink() and (tmp_path / "made.cif").read_text().startswith("data_")


@pytest.mark.parametrize("name", ["loop.pdb", "loop.cif"])
def test_link_loop_is_refused_not_replaced(small, tmp_path, name):
    link = tmp_path / name
    link.symlink_to(name)
    with pytest.raises(OSError, match=os.strerror(errno.ELOOP)):
        io.save(small, str(link))
    assert link.is_symlink() and os.readlink(link) == name
    assert os.listdir(tmp_path) == [name]


@pytest.mark.parametrize("name, head", [("pipe.pdb", "HEADER"), ("pipe.cif", "data_")])
def test_fifo_is_written_in_place(data_dir, tmp_path, name, head):
    fifo = tmp_path / name
    os.mkfifo(fifo)
    # The reader is a thread of the saving process: the save must let go of the interpreter
    # lock while it blocks on the FIFO. A child process keeps a deadlock from hanging the suite.
    script = f"""
import threading, corvane_connector as cc
out = []
reader = threading.Thread(target=lambda: out.append(open({str(fifo)!r}, "rb").read()))
reader.start()
cc.py_io.save(cc.py_io.load({str(data_dir / "1aki.pdb")!r}), {str(fifo)!r})
reader.join()
print(out[0][:{len(head)}].decode(), len(out[0]))
"""
    run = run_python(script, timeout=60)
    first, size = run.stdout.split()
    assert first == head and int(size) > 10000
    assert stat.S_ISFIFO(os.lstat(fifo).st_mode)
    assert sorted(p.name for p in tmp_path.iterdir()) == [name]


def test_directory_target_cannot_be_opened(small, tmp_path):
    (tmp_path / "d.pdb").mkdir()
    with pytest.raises(OSError, match="Could not open file"):
        io.save(small, str(tmp_path / "d.pdb"))


def test_read_only_file_is_not_replaced(small):
    # Run as an unprivileged user: the owner could write anyway.
    top = tempfile.mkdtemp()
    try:
        os.chmod(top, 0o777)
        target = os.path.join(top, "ro.pdb")
        with open(target, "w") as f:
            f.write("keep\n")
        os.chmod(target, 0o444)
        r, w = os.pipe()
        pid = os.fork()
        if pid == 0:
            os.close(r)
            code = 2
            try:
                if os.geteuid() == 0:
                    os.setgid(65534)
                    os.setuid(65534)
                io.save(small, target)
                code = 1
            except OSError as e:
                os.write(w, str(e).encode()[:4000])
                code = 0
            finally:
                os._exit(code)
        os.close(w)
        with os.fdopen(r, "rb") as f:
            msg = f.read().decode()
        _, status = os.waitpid(pid, 0)
        assert os.WEXITSTATUS(status) == 0, msg
        assert "BreakingError: Could not open file" in msg
        with open(target) as f:
            assert f.read() == "keep\n"
        assert os.listdir(top) == ["ro.pdb"]
    finally:
        shutil.rmtree(top)


def saved_ids(path):
    """(model number, atom id) of every atom record of a saved PDB or mmCIF file, in order."""
    lines = path.read_text().splitlines()
    if path.suffix == ".pdb":
        model, out = 0, []
        for l in lines:
            if l.startswith("MODEL"):
                model = int(l[10:])
            elif l.startswith(("ATOM", "HETATM")):
                out.append((model, int(l[6:11])))
        return out
    columns = [l.strip() for l in lines if l.startswith("_atom_site.")]
    first = lines.index(columns[-1]) + 1
    rows = [l.split() for l in lines[first:lines.index("#", first)]]
    return [(int(r[columns.index("_atom_site.pdbx_PDB_model_num")]),
             int(r[columns.index("_atom_site.id")])) for r in rows]


@pytest.mark.parametrize(
    "models, pdb_numbers, cif_numbers",
    [
        ([None], [0], [1]),  # no MODEL records: model 0, which mmCIF numbers 1
        ([None, 1], [0, 1], [1, 2]),  # atoms before the first MODEL record form model 0
        ([3, 5], [3, 5], [3, 5]),
        ([None, 18446744073709551615], [0, 18446744073709551615], [1, 18446744073709551615]),
    ],
)
def test_saved_atom_ids_are_unique(tmp_path, models, pdb_numbers, cif_numbers):
    lines = []
    for n in models:
        lines += ([] if n is None else [f"MODEL {n:>8}"]) + ALTLOC + ["ENDMDL"]
    pdb = io.load(write(tmp_path / "in.pdb", lines + ["END"]))
    rows = 7  # N and CA in each of the two conformers
    for ext, numbers in (("pdb", pdb_numbers), ("cif", cif_numbers)):
        out = tmp_path / f"out.{ext}"
        io.save(pdb, str(out))
        ids = saved_ids(out)
        assert [m for m, _ in ids] == [n for n in numbers for _ in range(rows)]
        if ext == "cif":
            # Numbered 1, 2, 3 ... in written order across the file.
            assert [i for _, i in ids] == list(range(1, rows * len(models) + 1))
        else:
            # Unique within each model, and ANISOU lines carry the serial of their atom.
            for n in numbers:
                serials = [i for m, i in ids if m == n]
                assert sorted(serials) == list(range(1, rows + 1))
            text = out.read_text().splitlines()
            anisou = [k for k, l in enumerate(text) if l.startswith("ANISOU")]
            assert len(anisou) == 2 * len(models)
            assert all(text[k][6:27] == text[k - 1][6:27] for k in anisou)
        if numbers[-1] < 2**63:
            back = io.load(str(out))
            assert back.parse_warnings == []
            assert [m.serial_number for m in back.models] == numbers
            # Nothing drifts: the factors stay on both copies of CA.
            again = tmp_path / f"again.{ext}"
            io.save(back, str(again))
            assert again.read_bytes() == out.read_bytes()


def test_models_whose_serials_are_unique_keep_them(tmp_path):
    lines = [atom(7), atom(3, " CB "), atom(99999, " C  "), atom(0, " O  ", resseq=2)]
    pdb = io.load(write(tmp_path / "in.pdb", lines + ["END"]))
    out = tmp_path / "out.pdb"
    io.save_pdb(pdb, str(out))
    assert [i for _, i in saved_ids(out)] == [7, 3, 99999, 0]
    assert [a.serial_number for a in io.load(str(out)).atoms] == [7, 3, 99999, 100000]
