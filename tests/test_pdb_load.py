"""Loading real PDB entries through py_io, plain and gzip, and the read entry points."""
import gzip
import zlib
import shutil

import numpy as np
import pytest

import corvane_connector as cc

io = cc.py_io


def read_text(path):
    if str(path).endswith(".gz"):
        with gzip.open(path, "rt") as f:
            return f.read()
    return path.read_text()


def independent_counts(text):
    """Models, first-model chains/residues/primary atoms and all-model primary atoms,
    counted straight from the ATOM/HETATM columns."""
    models = []
    current = None
    for line in text.splitlines():
        if line.startswith("MODEL "):
            current = None
        if not line.startswith(("ATOM  ", "HETATM")):
            continue
        if current is None:
            current = {}
            models.append(current)
        key = (line[21], int(line[22:26]), line[26].strip())
        alt = line[16].strip()
        current.setdefault(key, []).append(alt)

    def primary(alts):
        labelled = [a for a in alts if a]
        if not labelled:
            return len(alts)
        first = "A" if "A" in labelled else labelled[0]
        return len(alts) - len(labelled) + labelled.count(first)

    first = models[0]
    return {
        "models": len(models),
        "chains": len({k[0] for k in first}),
        "residues": len(first),
        "atoms": sum(primary(a) for a in first.values()),
        "total": sum(primary(a) for m in models for a in m.values()),
    }


def file_rows(text, model=1):
    rows, n = [], 0
    for line in text.splitlines():
        if line.startswith("MODEL "):
            n += 1
        if line.startswith(("ATOM  ", "HETATM")) and n <= model:
            if n == model or n == 0:
                rows.append((float(line[30:38]), float(line[38:46]), float(line[46:54])))
    return np.array(rows)


@pytest.mark.parametrize("name", ["1aki.pdb", "1l2y.pdb.gz", "3o5r.pdb.gz", "1k6p.pdb.gz"])
def test_real_entries_counts(data_dir, name):
    path = data_dir / name
    pdb = io.load(str(path))
    exp = independent_counts(read_text(path))
    assert pdb.model_count == exp["models"]
    assert pdb.chain_count == exp["chains"]
    assert pdb.residue_count == exp["residues"]
    assert pdb.atom_count == len(pdb) == exp["atoms"]
    assert pdb.total_atom_count == exp["total"]
    assert pdb.identifier == name[:4].upper()
    assert pdb.parse_warnings == []


@pytest.mark.parametrize("name", ["1aki.pdb", "1l2y.pdb.gz"])
def test_coords_equal_file_columns(data_dir, name):
    path = data_dir / name
    pdb = io.load(str(path))
    np.testing.assert_array_equal(pdb.coords, file_rows(read_text(path)))


def test_altloc_entry_rows_are_primary_conformers(data_dir):
    # 3o5r: alternate locations A/B; A atoms plus the unlabelled ones, no B atoms.
    text = read_text(data_dir / "3o5r.pdb.gz")
    rows = {
        (float(l[30:38]), float(l[38:46]), float(l[46:54]))
        for l in text.splitlines()
        if l.startswith(("ATOM  ", "HETATM")) and l[16] in " A"
    }
    pdb = io.load(str(data_dir / "3o5r.pdb.gz"))
    got = {tuple(r) for r in pdb.coords}
    assert got == rows
    assert pdb.atom_count == len([l for l in text.splitlines()
                                  if l.startswith(("ATOM  ", "HETATM")) and l[16] in " A"])
    glu = next(r for r in pdb.residues if r.serial_number == 20)
    assert glu.conformer_names == ["GLU:A", "GLU:B"]


def test_nmr_models(data_dir):
    pdb = io.load(str(data_dir / "1l2y.pdb.gz"))
    models = pdb.models
    assert [m.serial_number for m in models] == list(range(1, 39))
    assert all(m.atom_count == 304 for m in models)
    assert len(pdb.chain_ids) == 38 * 304


def test_gzip_matches_plain(tmp_path, data_dir):
    plain = tmp_path / "x.pdb"
    shutil.copy(data_dir / "1aki.pdb", plain)
    gz = tmp_path / "x.pdb.gz"
    gz.write_bytes(gzip.compress(plain.read_bytes()))
    a, b = io.load(str(plain)), io.load(str(gz))
    np.testing.assert_array_equal(a.coords, b.coords)
    assert a.atom_names == b.atom_names


def test_gzip_multi_member_reads_every_member(tmp_path, data_dir):
    data = (data_dir / "1aki.pdb").read_bytes()
    cut = data.index(b"ATOM    500")
    gz = tmp_path / "multi.pdb.gz"
    gz.write_bytes(gzip.compress(data[:cut]) + gzip.compress(data[cut:]))
    assert io.load(str(gz)).atom_count == io.load(str(data_dir / "1aki.pdb")).atom_count


@pytest.mark.parametrize("mangle", [
    lambda z: z[: len(z) // 2],           # truncated inside the stream
    lambda z: z[:-6],                     # trailer cut off
    lambda z: z[:200] + b"\xff" * 64 + z[264:],  # corrupt deflate data
    lambda z: b"",                        # empty file
])
def test_gzip_damage_is_a_read_error(tmp_path, data_dir, mangle):
    z = gzip.compress((data_dir / "1aki.pdb").read_bytes())
    gz = tmp_path / "bad.pdb.gz"
    gz.write_bytes(mangle(z))
    with pytest.raises(OSError, match="Could read line"):
        io.load(str(gz))


def test_gzip_zero_padding_after_last_member(tmp_path, data_dir):
    gz = tmp_path / "pad.pdb.gz"
    gz.write_bytes(gzip.compress((data_dir / "1aki.pdb").read_bytes()) + b"\0" * 512)
    assert io.load(str(gz)).atom_count == 1079


def test_load_pdb_never_decompresses(tmp_path, data_dir):
    gz = tmp_path / "x.pdb.gz"
    gz.write_bytes(gzip.compress((data_dir / "1aki.pdb").read_bytes()))
    with pytest.raises(OSError, match="Could read line"):
        io.load_pdb(str(gz))


def test_load_pdb_reads_any_name(tmp_path, data_dir):
    p = tmp_path / "structure.txt"
    shutil.copy(data_dir / "1aki.pdb", p)
    assert io.load_pdb(str(p)).atom_count == 1079


def big_random_pdb(n=20000, seed=3):
    import random
    from pdb_lines import atom
    rnd = random.Random(seed)
    lines = [atom(i % 100000, " CA ", "GLY", "ABCDE"[i // 5000], (i % 5000) + 1,
                  x=rnd.uniform(-999, 999), y=rnd.uniform(-999, 999), z=rnd.uniform(-999, 999),
                  b=rnd.uniform(0, 99))
             for i in range(1, n + 1)]
    return "\n".join(lines) + "\n"


def test_large_gzip_read_ahead_matches_plain(tmp_path):
    text = big_random_pdb()
    plain = tmp_path / "big.pdb"
    plain.write_text(text)
    gz = tmp_path / "big.pdb.gz"
    gz.write_bytes(gzip.compress(text.encode(), 9))
    assert gz.stat().st_size > 256 * 1024  # large enough to decompress ahead of the parser
    a, b = io.load(str(plain)), io.load(str(gz))
    assert a.atom_count == b.atom_count == 20000
    np.testing.assert_array_equal(a.coords, b.coords)
    # A truncated stream fails at the line after the last one that could be decompressed.
    z = gz.read_bytes()
    cut = z[: len(z) * 2 // 3]
    gz.write_bytes(cut)
    d = zlib.decompressobj(31)
    prefix = d.decompress(cut)
    with pytest.raises(OSError) as err:
        io.load(str(gz))
    lines = prefix.count(b"\n")
    assert f"Could not read line {lines + 1} while" in str(err.value)


@pytest.mark.parametrize("kind", ["pdb", "cif"])
def test_large_multi_member_gzip_streams(tmp_path, kind):
    # Several members: inflated as a stream (ahead of the parser for PDB), not in one call.
    plain = tmp_path / "big.pdb"
    plain.write_text(big_random_pdb())
    if kind == "cif":
        io.save(io.load(str(plain)), str(tmp_path / "big.cif"))
        plain = tmp_path / "big.cif"
    data = plain.read_bytes()
    cut = data.index(b"\n", len(data) // 3) + 1
    gz = tmp_path / f"big.{kind}.gz"
    gz.write_bytes(gzip.compress(data[:cut], 9) + gzip.compress(data[cut:], 9))
    a, b = io.load(str(plain)), io.load(str(gz))
    assert a.atom_count == b.atom_count == 20000
    np.testing.assert_array_equal(a.coords, b.coords)


@pytest.mark.parametrize("name", ["a/b.pdb", "b.pdb1", "b.pdb.gz", "b.pdb1.gz"])
def test_pdb_names(tmp_path, data_dir, name):
    path = tmp_path / name
    path.parent.mkdir(exist_ok=True)
    data = (data_dir / "1aki.pdb").read_bytes()
    path.write_bytes(gzip.compress(data) if name.endswith(".gz") else data)
    assert io.load(str(path)).atom_count == 1079


@pytest.mark.parametrize("name", ["b.cif", "b.mmcif", "b.cif.gz"])
def test_mmcif_names_choose_the_mmcif_reader(tmp_path, data_dir, name):
    # PDB content under an mmCIF name is handed to the mmCIF reader, which refuses it;
    # load_pdb reads the plain file whatever its name.
    data = (data_dir / "1aki.pdb").read_bytes()
    path = tmp_path / name
    path.write_bytes(gzip.compress(data) if name.endswith(".gz") else data)
    with pytest.raises(OSError):
        io.load(str(path))
    if not name.endswith(".gz"):
        assert io.load_pdb(str(path)).atom_count == 1079


@pytest.mark.parametrize("name", ["b.PDB", "b", ".pdb", "b.txt", "b.gz", "b.txt.gz", ".pdb.gz",
                                  "b.pdb.gz.gz", "..", "dir/"])
def test_missing_extension(tmp_path, name):
    path = str(tmp_path / name) if name != "dir/" else str(tmp_path) + "/"
    with pytest.raises(OSError) as err:
        io.load(path)
    msg = str(err.value)
    assert msg.startswith(f"Failed to read {path}: BreakingError: Missing extension")
    assert "The given file does not have an extension, make it .pdb or .cif" in msg


@pytest.mark.parametrize("loader, name, long", [
    (io.load, "missing.pdb", "make sure the path is correct, you have permission, and that it "
                             "is not open in another program."),
    (io.load_pdb, "missing.pdb", "not open in another program."),
    (io.load_mmcif, "missing.cif", "not open in another program."),
    (io.load, "missing.cif", "not open in another program."),
    (io.load, "missing.pdb.gz", "Could not open the given file, make sure it exists and you "
                                "have the correct permissions"),
])
def test_missing_file(tmp_path, loader, name, long):
    with pytest.raises(OSError) as err:
        loader(str(tmp_path / name))
    assert "BreakingError: Could not open file" in str(err.value)
    assert long in str(err.value)


@pytest.mark.parametrize("loader, suffix", [(io.load, ".pdb"), (io.load_pdb, ""),
                                            (io.load, ".pdb.gz"), (io.load_mmcif, "")])
def test_path_with_nul_is_refused_not_truncated(tmp_path, data_dir, loader, suffix):
    real = tmp_path / "real.pdb"
    shutil.copy(data_dir / "1aki.pdb", real)
    (tmp_path / "real.pdb.gz").write_bytes(gzip.compress(real.read_bytes()))
    # The name up to the NUL is a readable file; the whole name is none.
    path = (str(tmp_path / "real.pdb.gz") + "\0.pdb.gz" if suffix == ".pdb.gz"
            else str(real) + "\0" + suffix)
    with pytest.raises(ValueError, match="argument 'path': embedded null byte"):
        loader(path)


@pytest.mark.parametrize("compressed", [False, True])
def test_mmcif_buffer_must_be_utf8(tmp_path, compressed):
    data = b"data_x\n_entry.id caf\xe9\n"
    path = tmp_path / ("x.cif.gz" if compressed else "x.cif")
    path.write_bytes(gzip.compress(data) if compressed else data)
    with pytest.raises(OSError) as err:
        io.load(str(path))
    assert "BreakingError: Buffer could not be read" in str(err.value)
    assert "The buffer provided to `open_raw` could not be read to end." in str(err.value)
    if not compressed:
        with pytest.raises(OSError, match="Buffer could not be read"):
            io.load_mmcif(str(path))


def test_truncated_gzip_mmcif_is_a_buffer_error(tmp_path):
    z = gzip.compress(b"data_x\n_entry.id X\n" * 2000)
    path = tmp_path / "t.cif.gz"
    path.write_bytes(z[: len(z) // 2])
    with pytest.raises(OSError, match="Buffer could not be read"):
        io.load(str(path))
