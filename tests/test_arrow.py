"""Columnar export: Arrow IPC bytes, the structure summary and Parquet files, and back."""
import os
import random
import shutil
import subprocess

import pytest

import corvane_connector as cc
from peers import peer

pa = peer("pyarrow")
pq = peer("pyarrow.parquet")

A = cc.py_arrow
DATA = os.path.join(os.path.dirname(__file__), "data")

SCHEMA = [
    ("structure_id", pa.string(), False), ("model", pa.uint32(), False),
    ("chain_id", pa.string(), False), ("residue_name", pa.string(), False),
    ("residue_serial", pa.int64(), False), ("insertion_code", pa.string(), True),
    ("conformer_id", pa.string(), True), ("atom_name", pa.string(), False),
    ("atom_serial", pa.int64(), False), ("element", pa.string(), True),
    ("x", pa.float64(), False), ("y", pa.float64(), False), ("z", pa.float64(), False),
    ("b_factor", pa.float64(), False), ("occupancy", pa.float64(), False),
    ("is_hetero", pa.bool_(), False), ("is_backbone", pa.bool_(), False),
]
ARROW_SCHEMA = pa.schema([pa.field(n, t, nullable=k) for n, t, k in SCHEMA])


def load(name):
    return cc.py_io.load(os.path.join(DATA, name))


def table_of(pdb, structure_id=None):
    return pa.ipc.open_file(A.to_arrow_ipc(pdb, structure_id)).read_all()


def ipc_of(table):
    sink = pa.BufferOutputStream()
    with pa.ipc.new_file(sink, table.schema) as w:
        for batch in table.to_batches():
            w.write_batch(batch)
    return sink.getvalue().to_pybytes()


def rows(**cols):
    """A per-atom table from a few columns; the rest take plain defaults."""
    n = len(next(iter(cols.values())))
    base = {
        "structure_id": ["s"] * n, "model": [0] * n, "chain_id": ["A"] * n,
        "residue_name": ["GLY"] * n, "residue_serial": [1] * n, "insertion_code": [None] * n,
        "conformer_id": [None] * n, "atom_name": ["CA"] * n, "atom_serial": list(range(1, n + 1)),
        "element": ["C"] * n, "x": [0.0] * n, "y": [0.0] * n, "z": [0.0] * n,
        "b_factor": [0.0] * n, "occupancy": [1.0] * n, "is_hetero": [False] * n,
        "is_backbone": [False] * n,
    }
    base.update(cols)
    names = [f for f in base if f in ARROW_SCHEMA.names]
    arrays = [pa.array(base[f], type=ARROW_SCHEMA.field(f).type) for f in names]
    return pa.Table.from_arrays(arrays, names=names)


def test_ipc_file_layout_and_schema():
    data = A.to_arrow_ipc(load("1aki.pdb"))
    assert data[:6] == b"ARROW1" and data[6:64] == bytes(58) and data[-6:] == b"ARROW1"
    reader = pa.ipc.open_file(data)
    assert reader.num_record_batches == 1
    assert reader.schema.equals(ARROW_SCHEMA, check_metadata=True)
    assert reader.schema.metadata is None
    assert all(f.metadata is None for f in reader.schema)
    t = reader.read_all()
    assert t.num_rows == 1079
    first = t.slice(0, 1).to_pylist()[0]
    assert first == {
        "structure_id": "unknown", "model": 0, "chain_id": "A", "residue_name": "LYS",
        "residue_serial": 1, "insertion_code": None, "conformer_id": None, "atom_name": "N",
        "atom_serial": 1, "element": "N", "x": 35.365, "y": 22.342, "z": -11.98,
        "b_factor": 22.28, "occupancy": 1.0, "is_hetero": False, "is_backbone": True,
    }
    polars = peer("polars")
    assert polars.read_ipc(data).shape == (1079, 17)


@pytest.mark.parametrize("name", ["1aki.pdb", "1l2y.pdb.gz", "mmcif_altloc.cif", "3o5r.pdb.gz"])
def test_round_trips_keep_every_atom(name, tmp_path):
    pdb = load(name)
    table = table_of(pdb, "x")
    (sid, back), = A.from_arrow_ipc(A.to_arrow_ipc(pdb, "x"))
    assert sid == "x" and back.parse_warnings == []
    assert back.model_count == pdb.model_count
    assert table_of(back, "x").equals(table)
    path = str(tmp_path / "t.parquet")
    A.to_parquet(pdb, path, "x")
    (sid, back), = A.from_parquet(path)
    assert sid == "x" and table_of(back, "x").equals(table)
    # every conformer is exported, not only the primary ones
    assert table.num_rows >= pdb.atom_count


def test_models_altlocs_and_backbone_flags():
    multi = table_of(load("1l2y.pdb.gz"))
    assert sorted(set(multi.column("model").to_pylist())) == list(range(38))
    alt = table_of(load("mmcif_altloc.cif"))
    assert {"A", "B"} <= set(alt.column("conformer_id").to_pylist())
    t = table_of(load("1aki.pdb")).to_pydict()
    for name, bb in zip(t["atom_name"], t["is_backbone"]):
        assert bb == (name in ("N", "CA", "C", "O"))


def test_structure_id_and_summary():
    pdb = load("1l2y.pdb.gz")
    assert set(table_of(pdb).column("structure_id").to_pylist()) == {"unknown"}
    assert set(table_of(pdb, "").column("structure_id").to_pylist()) == {""}
    summary = pa.ipc.open_file(A.to_structure_arrow_ipc(pdb, "trp")).read_all()
    assert [(f.name, str(f.type), f.nullable) for f in summary.schema] == [
        ("structure_id", "string", False), ("atom_count", "int64", False),
        ("residue_count", "int64", False), ("chain_count", "uint32", False),
        ("model_count", "uint32", False), ("chains", "string", False)]
    assert summary.to_pylist() == [{"structure_id": "trp", "atom_count": 304,
                                    "residue_count": 20, "chain_count": 1,
                                    "model_count": 38, "chains": "A"}]
    with pytest.raises(RuntimeError, match="Missing column 'model'"):
        A.from_arrow_ipc(A.to_structure_arrow_ipc(pdb))


def test_grouping_rules():
    t = rows(structure_id=["b", "a", "b", "b", "b", "b"],
             model=[2, 0, 0, 2, 2, 2],
             chain_id=[" B ", "A", "A", "b", " B ", " B "],
             residue_serial=[5, 1, 1, 6, 5, 5],
             residue_name=["ser", "ALA", "ALA", "GLY", "ser", "ser"],
             insertion_code=["a", None, None, None, "a", "a"],
             conformer_id=[None, None, None, None, "a", "A"],
             atom_name=["CA", "CA", "FE", "CB", "CA", "ZN1"],
             element=[None, "", None, "", "C", ""])
    result = A.from_arrow_ipc(ipc_of(t))
    assert [sid for sid, _ in result] == ["b", "a"]
    b = table_of(result[0][1]).to_pydict()
    assert b["model"] == [0, 1, 1, 1, 1]  # model values 0 and 2 become positions 0 and 1
    assert b["atom_name"] == ["FE", "CA", "CA", "ZN1", "CB"]
    assert b["chain_id"] == ["A", "B", "B", "B", "b"]
    assert b["residue_name"] == ["ALA", "SER", "SER", "SER", "GLY"]
    assert b["insertion_code"] == [None, "A", "A", "A", None]
    assert b["conformer_id"] == [None, None, "A", "A", None]
    # a null element stays absent; an empty one is inferred from the name
    assert b["element"] == [None, None, "C", None, "C"]
    a = table_of(result[1][1]).to_pydict()
    assert a["element"] == ["CA"] and a["atom_name"] == ["CA"]


def test_empty_structures_and_tables(tmp_path):
    # an empty batch is an empty result, whatever columns it has
    for schema in (ARROW_SCHEMA, pa.schema([("other", pa.int8())])):
        sink = pa.BufferOutputStream()
        with pa.ipc.new_file(sink, schema) as w:
            w.write_batch(pa.RecordBatch.from_pylist([], schema=schema))
        assert A.from_arrow_ipc(sink.getvalue().to_pybytes()) == []
    schema_only = pa.BufferOutputStream()
    pa.ipc.new_file(schema_only, ARROW_SCHEMA).close()
    with pytest.raises(ValueError, match="^No record batches in IPC data$"):
        A.from_arrow_ipc(schema_only.getvalue().to_pybytes())
    empty_parquet = tmp_path / "empty.parquet"
    pq.write_table(rows(atom_name=["CA"]).slice(0, 0), empty_parquet)
    with pytest.raises(RuntimeError, match="^Parquet file contains no rows$"):
        A.from_parquet(str(empty_parquet))


def test_missing_columns_are_named_in_schema_order():
    t = rows(atom_name=["CA"]).drop(["element", "is_backbone"])
    with pytest.raises(RuntimeError) as e:
        A.from_arrow_ipc(ipc_of(t))
    names = ", ".join(f'"{n}"' for n in t.schema.names)
    assert str(e.value) == (f"Missing column 'element' \u2014 expected atom schema "
                            f"(got columns: [{names}])")
    (_, pdb), = A.from_arrow_ipc(ipc_of(rows(atom_name=["CA"]).drop(
        ["insertion_code", "conformer_id", "is_backbone"])))
    assert pdb.atom_count == 1


@pytest.mark.parametrize("column, value, text", [
    ("model", pa.array([0], pa.int64()), "Column 'model' has type int64, expected uint32"),
    ("chain_id", pa.array(["A"], pa.large_string()), "Column 'chain_id' has type large_string"),
    ("x", pa.array([1], pa.int32()), "Column 'x' has type int32, expected double"),
    ("chain_id", pa.array([None], pa.string()), "'chain_id' at row 0: null"),
    ("chain_id", pa.array(["  "], pa.string()), "'chain_id' at row 0: must be printable"),
    ("residue_name", pa.array(["A\u00e9"], pa.string()), "'residue_name' at row 0"),
    ("insertion_code", pa.array([""], pa.string()), "'insertion_code' at row 0"),
    ("atom_serial", pa.array([None], pa.int64()), "'atom_serial' at row 0: null"),
    ("y", pa.array([float("nan")], pa.float64()), "'y' at row 0: not a finite number"),
    ("occupancy", pa.array([float("inf")], pa.float64()), "'occupancy' at row 0"),
    ("is_hetero", pa.array([None], pa.bool_()), "'is_hetero' at row 0: null"),
])
def test_refused_tables_name_column_and_row(column, value, text, tmp_path):
    t = rows(atom_name=["CA"])
    t = t.set_column(t.schema.get_field_index(column), column, value)
    with pytest.raises(ValueError, match=text.replace("(", r"\(")):
        A.from_arrow_ipc(ipc_of(t))
    path = tmp_path / "bad.parquet"
    pq.write_table(t, path)
    with pytest.raises(ValueError, match=text.replace("(", r"\(")):
        A.from_parquet(str(path))


def test_several_batches_and_row_groups_are_joined(tmp_path):
    pdb = load("1aki.pdb")
    t = table_of(pdb)
    shuffled = pa.Table.from_batches(t.to_batches(max_chunksize=100))
    data = ipc_of(shuffled)
    assert pa.ipc.open_file(data).num_record_batches > 1
    (_, back), = A.from_arrow_ipc(data)
    assert table_of(back).equals(t)
    path = tmp_path / "groups.parquet"
    pq.write_table(t, path, row_group_size=300)
    assert pq.ParquetFile(path).num_row_groups == 4
    (_, back), = A.from_parquet(str(path))
    assert table_of(back).equals(t)
    # rows of one residue split apart are gathered at their first place
    order = list(range(0, t.num_rows, 2)) + list(range(1, t.num_rows, 2))
    (_, back), = A.from_arrow_ipc(ipc_of(t.take(order)))
    assert back.residue_count == pdb.residue_count


def test_parquet_file_properties(tmp_path):
    path = tmp_path / "s.parquet"
    A.to_parquet(load("1aki.pdb"), str(path), "1aki")
    f = pq.ParquetFile(path)
    assert f.schema_arrow.equals(ARROW_SCHEMA)
    assert b"ARROW:schema" in f.metadata.metadata
    assert f.num_row_groups == 1
    rg = f.metadata.row_group(0)
    assert {rg.column(i).compression for i in range(rg.num_columns)} == {"ZSTD"}
    assert str(f.schema.column(1).logical_type) == "Int(bitWidth=32, isSigned=false)"
    polars = peer("polars")
    assert polars.read_parquet(path).shape == (1079, 17)
    duckdb = peer("duckdb")
    assert duckdb.sql(f"select count(*) from '{path}'").fetchall() == [(1079,)]


def test_parquet_write_replaces_atomically(tmp_path):
    pdb = load("1aki.pdb")
    target = tmp_path / "t.parquet"
    target.write_bytes(b"old")
    os.chmod(target, 0o640)
    link = tmp_path / "link.parquet"
    link.symlink_to(target)
    A.to_parquet(pdb, str(link))
    assert link.is_symlink() and pq.read_table(target).num_rows == 1079
    assert os.stat(target).st_mode & 0o777 == 0o640
    assert sorted(p.name for p in tmp_path.iterdir()) == ["link.parquet", "t.parquet"]
    with pytest.raises(RuntimeError, match="No such file or directory"):
        A.to_parquet(pdb, str(tmp_path / "missing" / "t.parquet"))
    with pytest.raises(RuntimeError):
        A.from_parquet(str(tmp_path / "absent.parquet"))
    # Cut at the NUL the name would be the target: refused before any file is touched.
    with pytest.raises(ValueError, match="embedded null byte"):
        A.to_parquet(pdb, str(target) + "\0x")
    with pytest.raises(ValueError, match="embedded null byte"):
        A.from_parquet(str(target) + "\0x")


def test_argument_types():
    pdb = load("1aki.pdb")
    data = A.to_arrow_ipc(pdb)
    for bad in (bytearray(data), memoryview(data)):
        with pytest.raises(TypeError, match="argument 'data'"):
            A.from_arrow_ipc(bad)
    with pytest.raises(TypeError, match="argument 'structure_id'"):
        A.to_arrow_ipc(pdb, 5)
    with pytest.raises(TypeError, match="argument 'pdb'"):
        A.to_parquet("x", "y")
    assert A.to_arrow_ipc.__doc__.startswith("Convert a loaded structure to Arrow IPC bytes")
    assert [n for n in A.__all__] == ["to_arrow_ipc", "to_structure_arrow_ipc",
                                      "from_arrow_ipc", "to_parquet", "from_parquet"]


def test_corrupt_inputs_never_crash(tmp_path):
    pdb = load("1l2y.pdb.gz")
    data = A.to_arrow_ipc(pdb)
    path = tmp_path / "s.parquet"
    A.to_parquet(pdb, str(path))
    parquet = path.read_bytes()
    rng = random.Random(7)
    for blob, read in ((data, A.from_arrow_ipc),
                       (parquet, lambda b: (path.write_bytes(b), A.from_parquet(str(path))))):
        for _ in range(200):
            b = bytearray(blob)
            for _ in range(rng.randint(1, 4)):
                b[rng.randrange(len(b))] = rng.randrange(256)
            try:
                read(bytes(b))
            except (RuntimeError, ValueError):
                pass
        for cut in (0, 7, 64, len(blob) // 2, len(blob) - 1):
            with pytest.raises((RuntimeError, ValueError)):
                read(blob[:cut])
