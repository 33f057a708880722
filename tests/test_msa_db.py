import os
import random
import shutil
import struct
import subprocess

import numpy as np
import pytest

from child_process import run_python
from corvane_connector import py_msa

SearchEngine = py_msa.SearchEngine
AMINO = "ACDEFGHIKLMNPQRSTVWY"
# Reduced classes of the default engine, by residue letter.
REDUCED13 = dict(zip("ACDEFGHIKLMNPQRSTVWYX", [0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 9, 2, 10, 3, 8, 11,
                                               11, 7, 4, 4, 12]))
OPEN_FAIL = "open_from_mmseqs_db_with_kmi failed: "
BUILD_FAIL = "mmseqs DB build failed: "


def write_db(prefix, entries=None, *, index=None, dbtype=b"\0\0\0\0", data=None):
    """An MMseqs2-layout database: entries (key, sequence) stored as sequence, LF, NUL."""
    blob, lines = b"", []
    for key, seq in entries or []:
        rec = seq.encode() + b"\n\0"
        lines.append(f"{key}\t{len(blob)}\t{len(rec)}\n")
        blob += rec
    with open(prefix, "wb") as f:
        f.write(blob if data is None else data)
    with open(f"{prefix}.index", "wb") as f:
        f.write("".join(lines).encode() if index is None else index)
    if dbtype is not None:
        with open(f"{prefix}.dbtype", "wb") as f:
            f.write(dbtype)
    return str(prefix)


def rand_seq(rng, n):
    return "".join(rng.choice(AMINO) for _ in range(n))


@pytest.fixture(scope="module")
def corpus():
    rng = random.Random(7)
    targets = [(rng.randrange(1, 2**32), rand_seq(rng, rng.randint(20, 200))) for _ in range(60)]
    queries = [t[1][5:120] for t in targets[:6]] + [rand_seq(rng, 80)]
    return targets, queries


@pytest.fixture
def db(tmp_path, corpus):
    return write_db(tmp_path / "db", corpus[0])


@pytest.mark.parametrize("options", [{}, {"k": 4, "reduce_to": None}, {"k": 3, "reduce_to": 10}])
def test_three_construction_paths_agree(tmp_path, corpus, db, options):
    targets, queries = corpus
    pairs = SearchEngine(targets, **options)
    from_db = SearchEngine.from_mmseqs_db(db, **options)
    kmi = str(tmp_path / "index.kmi")
    assert from_db.write_kmer_index(kmi) is None
    mapped = SearchEngine.open_from_mmseqs_db_with_kmi(db, kmi, **options)
    assert pairs.target_count() == from_db.target_count() == mapped.target_count() == 60
    for q in queries:
        expected = pairs.search(q)
        assert from_db.search(q) == expected == mapped.search(q)
        a, b = pairs.search_and_build_msa(q), mapped.search_and_build_msa(q)
        assert all(np.array_equal(a[key], b[key]) for key in a)
    assert any(pairs.search(q) for q in queries)
    # The pairs engine writes the same file, only not tied to a database.
    kmi2 = str(tmp_path / "pairs.kmi")
    pairs.write_kmer_index(kmi2)
    blob, blob2 = open(kmi, "rb").read(), open(kmi2, "rb").read()
    assert blob[:60] + blob[64:] == blob2[:60] + blob2[64:]
    assert blob2[60:64] == b"\0\0\0\0" and blob[60:64] != b"\0\0\0\0"


def kmi_fields(blob):
    magic, version, alpha, k, table, n, off_pos, id_pos, pos_pos, rsize, _ = struct.unpack_from(
        "<4sIIIQQQQQII", blob)
    return dict(magic=magic, version=version, alphabet_size=alpha, kmer_size=k, table_size=table,
                n_entries=n, offsets_byte_pos=off_pos, entries_seq_id_pos=id_pos,
                entries_pos_pos=pos_pos, reducer_section_size=rsize)


@pytest.mark.parametrize("reduce_to, k", [(13, 3), (None, 2)])
def test_kmi_layout(tmp_path, reduce_to, k):
    targets = [(3, "ACDEFGHIKX"), (1, "WWYACD"), (8, "AC")]
    path = str(tmp_path / "i.kmi")
    SearchEngine(targets, k=k, reduce_to=reduce_to).write_kmer_index(path)
    blob = open(path, "rb").read()
    h = kmi_fields(blob)
    alpha = reduce_to or 21
    r = 33 if reduce_to else 0
    assert (h["magic"], h["version"], h["alphabet_size"], h["kmer_size"]) == (b"FKMI", 2, alpha, k)
    assert h["table_size"] == alpha ** k and h["reducer_section_size"] == r
    assert h["offsets_byte_pos"] == 64 + r
    assert h["entries_seq_id_pos"] == 64 + r + 8 * (alpha ** k + 1)
    assert h["entries_pos_pos"] == h["entries_seq_id_pos"] + 4 * h["n_entries"]
    assert len(blob) == h["entries_pos_pos"] + 2 * h["n_entries"]
    assert blob[60:64] == b"\0\0\0\0"
    if reduce_to:
        assert struct.unpack_from("<IIBBH", blob, 64) == (21, 13, 1, 12, 0)
        assert list(blob[76:97]) == [REDUCED13[c] for c in "ACDEFGHIKLMNPQRSTVWYX"]
    offsets = np.frombuffer(blob, "<u8", alpha ** k + 1, h["offsets_byte_pos"])
    ids = np.frombuffer(blob, "<u4", h["n_entries"], h["entries_seq_id_pos"])
    pos = np.frombuffer(blob, "<u2", h["n_entries"], h["entries_pos_pos"])
    assert offsets[-1] == h["n_entries"] and (np.diff(offsets.astype(np.int64)) >= 0).all()
    # Every posting names a window of its target whose code is the posting's bucket.
    letters = "ACDEFGHIKLMNPQRSTVWYX"
    code_of = (lambda c: REDUCED13[c]) if reduce_to else letters.index
    seqs = dict(targets)
    expected = sorted((i, p) for i, s in targets for p in range(len(s) - k + 1)
                      if "X" not in s[p:p + k])
    got = []
    for c in range(alpha ** k):
        for e in range(offsets[c], offsets[c + 1]):
            window = seqs[int(ids[e])][pos[e]:pos[e] + k]
            assert sum(code_of(ch) * alpha ** j for j, ch in enumerate(window)) == c
            got.append((int(ids[e]), int(pos[e])))
    assert sorted(got) == expected


# ---- database reader ----

@pytest.mark.parametrize("dbtype, text", [
    (b"\0\0\0", "dbtype file must be exactly 4 bytes, got 3"),
    (b"\0\0\0\0\0", "dbtype file must be exactly 4 bytes, got 5"),
    (b"\0\0\0\x80", "compressed DB (dbtype bit 31 set) is not supported yet; use an uncompressed DB"),
])
def test_bad_dbtype(tmp_path, dbtype, text):
    prefix = write_db(tmp_path / "db", [(1, "ACDEFGHIK")], dbtype=dbtype)
    with pytest.raises(ValueError) as err:
        SearchEngine.from_mmseqs_db(prefix)
    assert str(err.value) == BUILD_FAIL + "mmseqs DB open failed: " + text


@pytest.mark.parametrize("line", ["1 0 5", "1\t0\t5\t", "1\t0\t5\t7", "-1\t0\t5", "4294967296\t0\t5",
                                  "1\t0", "1\t-0\t5", "1\t 0\t5", "x\t0\t5",
                                  "1\t0\t18446744073709551616"])
def test_malformed_index_line(tmp_path, line):
    prefix = write_db(tmp_path / "db", index=f"2\t0\t5\n{line}\r\n".encode(), data=b"ACDE\n")
    with pytest.raises(ValueError) as err:
        SearchEngine.from_mmseqs_db(prefix)
    assert str(err.value) == BUILD_FAIL + "mmseqs DB open failed: malformed index line: " + line


def test_index_line_shows_invalid_utf8_as_replacement(tmp_path):
    prefix = write_db(tmp_path / "db", index=b"1\t0\t\xff5\n", data=b"ACDE\n")
    with pytest.raises(ValueError, match="malformed index line: 1\t0\t\ufffd5$"):
        SearchEngine.from_mmseqs_db(prefix)


def test_index_line_endings_signs_and_blank_lines(tmp_path):
    data = b"ACDEFGHIK\n\0WWWWW"
    index = b"\r\n7\t+0\t11\r\n\n\n9\t11\t5\r\r\n3\t16\t0"
    prefix = write_db(tmp_path / "db", index=index, data=data, dbtype=b"\x01\0\0\0")
    e = SearchEngine.from_mmseqs_db(prefix)
    assert e.target_count() == 3
    assert [h["target_id"] for h in e.search("ACDEFGHIK")] == [7]


@pytest.mark.parametrize("data, index, text", [
    (b"ACDE", b"1\t0\t4\n2\t2\t3\n", "index offset 2 + length 3 exceeds data blob size 4"),
    (b"", b"1\t0\t1\n", "index offset 0 + length 1 exceeds data blob size 0"),
    (b"AC", b"1\t18446744073709551615\t2\n",
     "index offset 18446744073709551615 + length 2 exceeds data blob size 2"),
])
def test_entry_out_of_bounds(tmp_path, data, index, text):
    prefix = write_db(tmp_path / "db", index=index, data=data)
    with pytest.raises(ValueError) as err:
        SearchEngine.from_mmseqs_db(prefix)
    assert str(err.value) == BUILD_FAIL + "mmseqs DB open failed: " + text


def test_empty_database(tmp_path):
    prefix = write_db(tmp_path / "db", [])
    e = SearchEngine.from_mmseqs_db(prefix, k=3)
    assert e.target_count() == 0 and e.search("ACDEFG") == []
    e.write_kmer_index(str(tmp_path / "e.kmi"))
    m = SearchEngine.open_from_mmseqs_db_with_kmi(prefix, str(tmp_path / "e.kmi"), k=3)
    assert m.target_count() == 0 and m.search("ACDEFG") == []


@pytest.mark.parametrize("missing", ["", ".index", ".dbtype"])
def test_missing_database_files(tmp_path, missing):
    prefix = write_db(tmp_path / "db", [(1, "ACDEFGHIK")])
    os.remove(prefix + missing)
    with pytest.raises(ValueError) as err:
        SearchEngine.from_mmseqs_db(prefix)
    assert str(err.value) == (BUILD_FAIL + "mmseqs DB open failed: io error: "
                              + os.strerror(2))


def test_nul_in_prefix():
    with pytest.raises(ValueError, match="argument 'prefix': embedded null byte"):
        SearchEngine.from_mmseqs_db("db\0x")


@pytest.mark.parametrize("suffix, content, text", [
    (".lookup", "1\tname\t0\n2\tonly-two\n", "malformed lookup line: 2\tonly-two"),
    (".lookup", "1\tname\t0\tx\n", "malformed lookup line: 1\tname\t0\tx"),
    (".source", "3\ta\tb\n4 no tab\n", "malformed source line: 4 no tab"),
    (".source", "x\tname\n", "malformed source line: x\tname"),
    (".lookup", "1\t\t0\r\n\n", None),
    (".source", "3\ta\tb\n", None),
])
def test_side_files(tmp_path, suffix, content, text):
    prefix = write_db(tmp_path / "db", [(1, "ACDEFGHIK")])
    with open(prefix + suffix, "w") as f:
        f.write(content)
    if text is None:
        assert SearchEngine.from_mmseqs_db(prefix).target_count() == 1
    else:
        with pytest.raises(ValueError) as err:
            SearchEngine.from_mmseqs_db(prefix)
        assert str(err.value) == BUILD_FAIL + "mmseqs DB open failed: " + text


def test_duplicate_keys_refused_in_both_paths(tmp_path):
    text = ("DB key 42 appears more than once in the index; the engine requires unique keys. "
            "Rebuild the DB via `mmseqs createdb` (or `fasta_to_mmseqs_db`) so each sequence "
            "gets a distinct key.")
    good = write_db(tmp_path / "good", [(42, "ACDEFGHIK"), (7, "WWWWWWW")])
    kmi = str(tmp_path / "g.kmi")
    SearchEngine.from_mmseqs_db(good).write_kmer_index(kmi)
    dup = write_db(tmp_path / "dup", [(42, "ACDEFGHIK"), (7, "WWWWWWW"), (42, "MMMMMMM")])
    with pytest.raises(ValueError) as err:
        SearchEngine.from_mmseqs_db(dup)
    assert str(err.value) == BUILD_FAIL + text
    with pytest.raises(ValueError) as err:
        SearchEngine.open_from_mmseqs_db_with_kmi(dup, kmi)
    assert str(err.value) == OPEN_FAIL + text


def test_overlong_database_sequence(tmp_path):
    prefix = write_db(tmp_path / "db", [(5, "A" * (6 + 65536))])
    with pytest.raises(ValueError) as err:
        SearchEngine.from_mmseqs_db(prefix)
    assert str(err.value) == (BUILD_FAIL + "search engine build failed: index build failed: "
                              "k-mer position 65536 in sequence 5 exceeds u16::MAX (65535); "
                              "sequence must be chunked before indexing")
    with pytest.raises(ValueError, match="^" + BUILD_FAIL + "search engine build failed: "
                       "reduced-alphabet construction failed"):
        SearchEngine.from_mmseqs_db(prefix, reduce_to=1)


# ---- .kmi files ----

@pytest.fixture
def kmi_file(tmp_path, db):
    path = str(tmp_path / "db.kmi")
    SearchEngine.from_mmseqs_db(db, k=3).write_kmer_index(path)
    return path


def patched(path, edits=(), append=b""):
    blob = bytearray(open(path, "rb").read())
    for at, fmt, value in edits:
        struct.pack_into(fmt, blob, at, value)
    with open(path, "wb") as f:
        f.write(bytes(blob) + append)


def tail_offset_at(path):
    h = kmi_fields(open(path, "rb").read())
    return h["offsets_byte_pos"] + 8 * h["table_size"], h


@pytest.mark.parametrize("make, text", [
    (lambda p: open(p, "wb").write(b"FKMI" + b"\0" * 59),
     "file too small to contain a .kmi header (got 63 bytes, need \u2265 64)"),
    (lambda p: patched(p, [(0, "<I", 0x04034B50)]),
     "bad magic: expected FKMI, got [80, 75, 3, 4]"),
    (lambda p: patched(p, [(4, "<I", 1)]), "unsupported .kmi version 1 (reader handles 2)"),
    (lambda p: patched(p, [(4, "<I", 3)]), "unsupported .kmi version 3 (reader handles 2)"),
    (lambda p: patched(p, [(56, "<I", 5)]),
     "reducer section malformed: reducer_section_size=5 < prologue=12"),
    (lambda p: patched(p, [(56, "<I", 1 << 30)]),
     "reducer section malformed: reducer section end=1073741888 exceeds file size"),
    (lambda p: patched(p, [(64, "<I", 20)]),
     "reducer section malformed: reducer_section_size=33 != prologue + full_size (12 + 20)"),
    (lambda p: patched(p, [(72, "B", 2)]),
     "reducer section malformed: unknown_marker=2 (expected 0 or 1)"),
    (lambda p: patched(p, [(32, "<Q", 64)]),
     "layout mismatch in .kmi header: offsets_byte_pos = 64, expected 97"),
    (lambda p: patched(p, [(40, "<Q", 5)]),
     "layout mismatch in .kmi header: entries_seq_id_pos = 5, expected 17681"),
    (lambda p: patched(p, [(48, "<Q", 5)]), "layout mismatch in .kmi header: entries_pos_pos = 5"),
    (lambda p: patched(p, append=b"\0"), "file size "),
    (lambda p: patched(p, [(tail_offset_at(p)[0], "<Q", 1)]),
     "offsets tail invariant failed: offsets[table_size] = 1, expected n_entries = "),
    (lambda p: patched(p, [(16, "<Q", 2**62)]), "corrupt .kmi header: the offsets section overflows"),
    (lambda p: patched(p, [(24, "<Q", 2**63)]), "corrupt .kmi header: the id section overflows"),
    (lambda p: patched(p, [(12, "<I", 0)]),
     "layout mismatch in .kmi header: kmer_size = 0, expected at least 1"),
    (lambda p: patched(p, [(8, "<I", 1)]),
     "layout mismatch in .kmi header: alphabet_size = 1, expected at least 2"),
    (lambda p: patched(p, [(8, "<I", 14)]),
     "layout mismatch in .kmi header: table_size = 2197, expected 2744 (alphabet_size^kmer_size)"),
    (lambda p: os.remove(p), "io error: " + os.strerror(2)),
])
def test_kmi_open_errors(db, kmi_file, make, text):
    make(kmi_file)
    with pytest.raises(ValueError) as err:
        SearchEngine.open_from_mmseqs_db_with_kmi(db, kmi_file, k=3)
    assert str(err.value).startswith(OPEN_FAIL + "on-disk k-mer index open failed: " + text)


@pytest.mark.parametrize("written, opened, text", [
    ({"k": 3}, {"k": 3, "reduce_to": None},
     "kmer index parameter mismatch: alphabet_size on disk = 13, engine expects 21"),
    ({"k": 3}, {"k": 2, "reduce_to": None},
     "kmer index parameter mismatch: kmer_size on disk = 3, engine expects 2"),
    ({"k": 3, "reduce_to": None}, {"k": 3, "reduce_to": 21},
     "kmer index reducer mapping differs from the engine's reducer. The substitution matrix used "
     "at build time and the matrix passed to open must produce the same full-to-reduced "
     "equivalence classes; different matrices at the same reduced_size do not."),
    ({"k": 3}, {"k": 3, "reduce_to": 0},
     "search engine build failed: reduced-alphabet construction failed: invalid reduce_to or "
     "unknown index"),
])
def test_kmi_parameter_checks(tmp_path, db, written, opened, text):
    path = str(tmp_path / "p.kmi")
    SearchEngine.from_mmseqs_db(db, **written).write_kmer_index(path)
    with pytest.raises(ValueError) as err:
        SearchEngine.open_from_mmseqs_db_with_kmi(db, path, **opened)
    assert str(err.value) == OPEN_FAIL + text


def test_kmi_reducer_mapping_must_match(db, kmi_file):
    patched(kmi_file, [(76 + 1, "B", 0)])  # C joins A's class on disk
    with pytest.raises(ValueError, match="reducer mapping differs"):
        SearchEngine.open_from_mmseqs_db_with_kmi(db, kmi_file, k=3)


def test_write_errors_and_atomic_replace(tmp_path, db, kmi_file):
    engine = SearchEngine.from_mmseqs_db(db, k=3)
    missing = str(tmp_path / "no" / "x.kmi")
    with pytest.raises(ValueError) as err:
        engine.write_kmer_index(missing)
    assert str(err.value) == "write_kmer_index failed: io error: " + os.strerror(2)
    mapped = SearchEngine.open_from_mmseqs_db_with_kmi(db, kmi_file, k=3)
    before = sorted(os.listdir(tmp_path))
    with pytest.raises(ValueError) as err:
        mapped.write_kmer_index(str(tmp_path / "other.kmi"))
    assert str(err.value) == ("write_kmer_index failed: io error: engine already backs its k-mer "
                              "index on disk; nothing to serialize")
    assert sorted(os.listdir(tmp_path)) == before
    # Replacing the file under a live mapping leaves the mapping readable and the new file whole.
    old = mapped.search("ACDEFGHIKLMN")
    SearchEngine.from_mmseqs_db(db, k=3, reduce_to=None).write_kmer_index(kmi_file)
    assert sorted(os.listdir(tmp_path)) == before
    assert mapped.search("ACDEFGHIKLMN") == old
    SearchEngine.open_from_mmseqs_db_with_kmi(db, kmi_file, k=3, reduce_to=None)


def test_corrupt_interior_offsets_are_refused_per_query(db, kmi_file, corpus):
    blob = bytearray(open(kmi_file, "rb").read())
    h = kmi_fields(blob)
    for c in range(h["table_size"]):
        struct.pack_into("<Q", blob, h["offsets_byte_pos"] + 8 * c, (c % 2) * (h["n_entries"] + 5))
    open(kmi_file, "wb").write(bytes(blob))
    engine = SearchEngine.open_from_mmseqs_db_with_kmi(db, kmi_file, k=3)
    with pytest.raises(ValueError, match=r"^corrupt \.kmi file: postings of k-mer code \d+ end at"):
        for q in corpus[1]:
            engine.search(q)


def test_kmi_is_tied_to_its_database(tmp_path, corpus, db, kmi_file):
    # Same keys, other sequences: the postings would name the wrong residues.
    other = write_db(tmp_path / "other", [(key, seq[::-1] + "A") for key, seq in corpus[0]])
    with pytest.raises(ValueError, match=r"^" + OPEN_FAIL + r"kmer index parameter mismatch: "
                       r"database_fingerprint on disk = \d+, engine expects \d+$"):
        SearchEngine.open_from_mmseqs_db_with_kmi(other, kmi_file, k=3)
    # A file that records no database (older files, or one written from pairs) still opens.
    patched(kmi_file, [(60, "<I", 0)])
    assert SearchEngine.open_from_mmseqs_db_with_kmi(other, kmi_file, k=3).target_count() == 60


@pytest.mark.parametrize("section, value, text", [
    ("ids", 5, r"a posting names target 5, which the database does not hold"),
    ("positions", 60000, r"a posting of target \d+ lies beyond its \d+ residues"),
])
def test_out_of_range_postings_are_corrupt(db, kmi_file, corpus, section, value, text):
    blob = bytearray(open(kmi_file, "rb").read())
    h = kmi_fields(blob)
    at, fmt, width = ((h["entries_seq_id_pos"], "<I", 4) if section == "ids"
                      else (h["entries_pos_pos"], "<H", 2))
    for i in range(h["n_entries"]):
        struct.pack_into(fmt, blob, at + width * i, value)
    open(kmi_file, "wb").write(bytes(blob))
    engine = SearchEngine.open_from_mmseqs_db_with_kmi(db, kmi_file, k=3)
    with pytest.raises(ValueError, match=r"^corrupt \.kmi file: " + text + "$"):
        engine.search(corpus[1][0])


@pytest.mark.parametrize("call", ["write_kmer_index", "from_mmseqs_db", "open_from_mmseqs_db_with_kmi"])
def test_fifo_served_by_a_thread_of_the_same_process(tmp_path, db, kmi_file, call):
    # The call blocks on the FIFO until a Python thread of its own process serves it, which
    # needs the interpreter lock released. A child process keeps a deadlock from hanging the suite.
    if call == "write_kmer_index":
        fifo = str(tmp_path / "out.kmi")
        serve = f"out.append(len(open({fifo!r}, 'rb').read()))"
        # Larger than a pipe's buffer (21^4 offsets), so the writer must wait for the reader.
        work = f"S.from_mmseqs_db({db!r}, k=4, reduce_to=None).write_kmer_index({fifo!r})"
        reference = str(tmp_path / "reference.kmi")
        SearchEngine.from_mmseqs_db(db, k=4, reduce_to=None).write_kmer_index(reference)
    else:
        # The database's .index comes through the FIFO.
        index = open(db + ".index", "rb").read()
        os.remove(db + ".index")
        fifo = db + ".index"
        serve = f"out.append(open({fifo!r}, 'wb').write({index!r}))"
        work = (f"S.from_mmseqs_db({db!r}, k=3)" if call == "from_mmseqs_db"
                else f"S.open_from_mmseqs_db_with_kmi({db!r}, {kmi_file!r}, k=3)")
    os.mkfifo(fifo)
    script = f"""
import threading, corvane_connector as cc
S, out = cc.py_msa.SearchEngine, []
server = threading.Thread(target=lambda: {serve})
server.start()
engine = {work}
server.join()
print(out[0])
"""
    run = run_python(script, timeout=60)
    expected = os.path.getsize(reference) if call == "write_kmer_index" else len(index)
    assert int(run.stdout) == expected


def test_kmi_byte_flips_never_crash(tmp_path, db, kmi_file, corpus):
    pristine = open(kmi_file, "rb").read()
    rng = random.Random(99)
    size = len(pristine)
    for trial in range(300):
        blob = bytearray(pristine)
        for _ in range(rng.randint(1, 4)):
            # Mostly the header and reducer section, where the checks live.
            at = rng.randrange(100) if rng.random() < 0.6 else rng.randrange(size)
            blob[at] ^= 1 << rng.randrange(8)
        path = str(tmp_path / f"f{trial % 4}.kmi")
        open(path, "wb").write(bytes(blob))
        try:
            engine = SearchEngine.open_from_mmseqs_db_with_kmi(db, path, k=3)
        except ValueError:
            continue
        for q in corpus[1][:3]:
            try:
                for h in engine.search(q):
                    assert h["score"] > 0
            except ValueError as err:
                assert str(err).startswith("corrupt .kmi file")


@pytest.mark.skipif(shutil.which("mmseqs") is None, reason="mmseqs not installed")
def test_database_written_by_mmseqs_createdb(tmp_path, corpus):
    targets, queries = corpus
    fasta = tmp_path / "t.fa"
    fasta.write_text("".join(f">t{tid}\n{seq[:60]}\n{seq[60:]}\n" for tid, seq in targets))
    subprocess.run(["mmseqs", "createdb", str(fasta), str(tmp_path / "db")], check=True,
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    keys = {}
    for line in open(tmp_path / "db.lookup"):
        key, name, _ = line.rstrip("\n").split("\t")
        keys[name] = int(key)
    pairs = SearchEngine([(keys[f"t{tid}"], seq) for tid, seq in targets])
    from_db = SearchEngine.from_mmseqs_db(str(tmp_path / "db"))
    assert from_db.target_count() == len(targets)
    for q in queries:
        assert from_db.search(q) == pairs.search(q)
