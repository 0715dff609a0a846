"""The exporter: its Arrow C stream, how consumers read it, and who frees what."""

import ctypes
import gc

import polars as pl
import pyarrow as pa
import pytest
from support import reference_generator as ref
from support.rowsmith_helpers import ARROW_TYPES, CANONICAL_KINDS, physical_values, read_batch

from vexal.rowsmith import generate

ALL_KINDS = [(kind, kind) for kind in CANONICAL_KINDS]
ALL_KINDS_SCHEMA = dict(ALL_KINDS)
STREAM_CAPSULE_NAME = b"arrow_array_stream"

PyCapsule_GetName = ctypes.pythonapi.PyCapsule_GetName
PyCapsule_GetName.argtypes = [ctypes.py_object]
PyCapsule_GetName.restype = ctypes.c_char_p
PyCapsule_IsValid = ctypes.pythonapi.PyCapsule_IsValid
PyCapsule_IsValid.argtypes = [ctypes.py_object, ctypes.c_char_p]
PyCapsule_IsValid.restype = ctypes.c_int


class CapsuleHolder:
    """Hands a consumer one capsule that was exported earlier."""

    def __init__(self, capsule) -> None:
        self.capsule = capsule

    def __arrow_c_stream__(self, requested_schema=None):
        return self.capsule


def first_data_address(table: pa.Table, column: str) -> int:
    return table.column(column).chunk(0).buffers()[1].address


def polars_frame(obj) -> pl.DataFrame:
    # Depending on the polars version, from_arrow on a stream object gives either a
    # DataFrame or a Series of structs with one field per column.
    return obj.struct.unnest() if isinstance(obj, pl.Series) else obj


# ---------------------------------------------------------------------------------------------
# The stream's schema and batches


@pytest.mark.parametrize("null_fraction", [0.0, 1.0])
def test_every_field_is_nullable_without_metadata(null_fraction):
    schema = read_batch(generate(ALL_KINDS_SCHEMA, rows=2, null_fraction=null_fraction)).schema
    assert schema.names == list(CANONICAL_KINDS)
    assert schema.types == [ARROW_TYPES[kind] for kind in CANONICAL_KINDS]
    assert all(field.nullable for field in schema)
    assert all(not field.metadata for field in schema)
    assert not schema.metadata


@pytest.mark.parametrize("rows", [1, 1_000_000])
def test_stream_holds_exactly_one_batch(rows):
    reader = pa.RecordBatchReader.from_stream(generate({"id": "serial", "v": "int8"}, rows=rows))
    batch = reader.read_next_batch()
    assert batch.num_rows == rows
    assert batch.column("id")[rows - 1].as_py() == rows
    with pytest.raises(StopIteration):
        reader.read_next_batch()


def test_capsule_is_named_for_a_stream():
    capsule = generate({"a": "int8"}, rows=1).__arrow_c_stream__()
    assert type(capsule).__name__ == "PyCapsule"
    assert PyCapsule_GetName(capsule) == STREAM_CAPSULE_NAME
    assert PyCapsule_IsValid(capsule, STREAM_CAPSULE_NAME) == 1


# ---------------------------------------------------------------------------------------------
# Consumers


def test_pyarrow_consumers_receive_the_generated_data():
    exporter = generate(ALL_KINDS_SCHEMA, rows=200, seed=77, null_fraction=0.2)
    expected = ref.generate(ALL_KINDS, 200, 77, 0.2)
    from_reader = pa.RecordBatchReader.from_stream(exporter).read_all()
    from_table = pa.table(exporter)
    for table in (from_reader, from_table):
        assert [physical_values(column.combine_chunks()) for column in table.columns] == expected
    assert from_table.equals(from_reader)


@pytest.mark.parametrize("read", [pl.from_arrow, pl.DataFrame], ids=["from_arrow", "DataFrame"])
def test_polars_receives_the_same_data(read):
    exporter = generate(ALL_KINDS_SCHEMA, rows=200, seed=77, null_fraction=0.2)
    table = pa.table(exporter)
    frame = polars_frame(read(exporter))
    assert frame.columns == list(CANONICAL_KINDS)
    assert frame.height == 200
    for name in CANONICAL_KINDS:
        assert frame[name].to_list() == table.column(name).to_pylist(), name


def test_reads_share_the_batch_buffers():
    exporter = generate({"a": "int64", "s": "string", "u": "uuid"}, rows=1000)
    first = pa.RecordBatchReader.from_stream(exporter).read_all()
    second = pa.table(exporter)
    for name in ("a", "s", "u"):
        assert first_data_address(first, name) == first_data_address(second, name), name


def test_polars_reads_numbers_without_copying():
    exporter = generate({"a": "int64", "f": "float64"}, rows=1000)
    table = pa.table(exporter)
    frame = pl.DataFrame(exporter)
    for name in ("a", "f"):
        array = frame[name].to_numpy(allow_copy=False)
        assert array.__array_interface__["data"][0] == first_data_address(table, name), name


# ---------------------------------------------------------------------------------------------
# Several streams from one exporter


def test_several_exports_give_equal_tables():
    exporter = generate(ALL_KINDS_SCHEMA, rows=300, null_fraction=0.3)
    capsules = [exporter.__arrow_c_stream__() for _ in range(3)]
    tables = [pa.RecordBatchReader.from_stream(CapsuleHolder(c)).read_all() for c in capsules]
    tables.append(pa.table(exporter))
    assert all(table.equals(tables[0]) for table in tables[1:])
    assert tables[0].num_rows == 300


def test_stream_outlives_its_exporter():
    exporter = generate(ALL_KINDS_SCHEMA, rows=100, seed=5, null_fraction=0.25)
    capsule = exporter.__arrow_c_stream__()
    del exporter
    gc.collect()
    table = pa.RecordBatchReader.from_stream(CapsuleHolder(capsule)).read_all()
    expected = ref.generate(ALL_KINDS, 100, 5, 0.25)
    assert [physical_values(column.combine_chunks()) for column in table.columns] == expected


@pytest.mark.parametrize(
    "requested_schema",
    [
        None,
        42,
        "int8",
        object(),
        pa.schema([("other", pa.string()), ("more", pa.float16())]),
        pa.schema([("a", pa.string())]).__arrow_c_schema__(),
    ],
    ids=["None", "int", "str", "object", "pyarrow schema", "schema capsule"],
)
def test_requested_schema_is_ignored(requested_schema):
    exporter = generate({"a": "int8", "b": "string"}, rows=50)
    capsule = exporter.__arrow_c_stream__(requested_schema)
    table = pa.RecordBatchReader.from_stream(CapsuleHolder(capsule)).read_all()
    assert table.schema == pa.schema([("a", pa.int8()), ("b", pa.utf8())])
    assert [column.to_pylist() for column in table.columns] == ref.generate(
        [("a", "int8"), ("b", "string")], 50
    )


def test_requested_schema_by_keyword_is_ignored():
    exporter = generate({"a": "int8"}, rows=5)
    capsule = exporter.__arrow_c_stream__(requested_schema=pa.schema([("z", pa.bool_())]))
    table = pa.RecordBatchReader.from_stream(CapsuleHolder(capsule)).read_all()
    assert table.schema == pa.schema([("a", pa.int8())])


# ---------------------------------------------------------------------------------------------
# Memory: the batch lives as long as the exporter or an unreleased stream refers to it. The
# module allocates from Arrow's default memory pool, the pool pyarrow reports on.


def test_generated_batch_is_freed_with_its_exporter():
    before = pa.total_allocated_bytes()
    exporter = generate({"a": "int64"}, rows=100_000)
    assert pa.total_allocated_bytes() - before >= 800_000
    del exporter
    gc.collect()
    assert pa.total_allocated_bytes() == before


def test_unconsumed_capsule_releases_its_stream():
    before = pa.total_allocated_bytes()
    for _ in range(50):
        exporter = generate({"a": "int64", "s": "string"}, rows=20_000)
        capsule = exporter.__arrow_c_stream__()
        del exporter
        gc.collect()
        # Only the capsule's stream still refers to the batch.
        assert pa.total_allocated_bytes() - before >= 160_000
        del capsule
        gc.collect()
        assert pa.total_allocated_bytes() == before


def test_unconsumed_capsules_of_a_live_exporter_leave_nothing_behind():
    exporter = generate({"a": "int64"}, rows=20_000)
    held = pa.total_allocated_bytes()
    for _ in range(200):
        exporter.__arrow_c_stream__()
    gc.collect()
    assert pa.total_allocated_bytes() == held
    del exporter


def test_consumed_capsule_leaves_the_stream_to_its_consumer():
    before = pa.total_allocated_bytes()
    exporter = generate({"a": "int64", "id": "serial"}, rows=20_000)
    holder = CapsuleHolder(exporter.__arrow_c_stream__())
    reader = pa.RecordBatchReader.from_stream(holder)
    # The consumer moved the stream out: dropping the capsule and the exporter must not
    # release it under the reader.
    del holder, exporter
    gc.collect()
    assert pa.total_allocated_bytes() - before >= 160_000
    table = reader.read_all()
    assert table.column("id").to_pylist() == list(range(1, 20_001))
    del reader, table
    gc.collect()
    assert pa.total_allocated_bytes() == before
