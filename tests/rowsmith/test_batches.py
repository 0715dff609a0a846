"""generate_batches: windows of a table streamed batch by batch, identical to one generate call."""

import doctest
import functools
import threading

import polars as pl
import pyarrow as pa
import pytest
from support.rowsmith_helpers import CANONICAL_KINDS, concatenated_layout, slot_layout

from vexal.rowsmith import BatchStreamExporter, generate, generate_batches

# Every kind, so that each column starts where a different mix of kinds left the generator.
ALL_KINDS_SCHEMA = {f"c_{kind}": kind for kind in CANONICAL_KINDS}
# Long enough that generate fills one-draw columns in two lanes, split at the middle row.
TABLE_ROWS = 300_000
SPLIT_ROW = TABLE_ROWS // 2
SEED = 2024


@functools.cache
def whole_table(null_fraction: float) -> pa.RecordBatch:
    reader = pa.RecordBatchReader.from_stream(
        generate(ALL_KINDS_SCHEMA, TABLE_ROWS, SEED, null_fraction)
    )
    return reader.read_next_batch()


def read_rowsmith_or_skip():
    try:
        import dask.dataframe  # noqa: F401

        from vexal.dask import read_rowsmith
    except ImportError:
        return pytest.param(None, marks=pytest.mark.skip(reason="vexal[dask] is not installed"))
    return read_rowsmith


def read_stream(stream) -> list[pa.RecordBatch]:
    return list(pa.RecordBatchReader.from_stream(stream))


# ---------------------------------------------------------------------------------------------
# The contract: a window's batches are the same rows of generate's batch, bit for bit

WINDOWS = {
    "start": (0, 3_000),
    "across the two-lane split": (SPLIT_ROW - 1_500, 3_000),
    "end": (TABLE_ROWS - 2_500, None),
    "inside binary's 16-row cycle": (13, 29),
    "long, in the middle": (77_777, 40_000),
    "one row": (SPLIT_ROW, 1),
}


# One-row batches only over short windows, for time.
WINDOW_CASES = [
    pytest.param(first_row, row_count, batch_rows, id=f"{name}, batches of {batch_rows}")
    for name, (first_row, row_count) in WINDOWS.items()
    for batch_rows in (1, 7, 4096, 1 << 20)
    if batch_rows > 1 or (row_count or TABLE_ROWS - first_row) <= 100
]


@pytest.mark.parametrize("null_fraction", [0.0, 0.001, 0.5])
@pytest.mark.parametrize("first_row, row_count, batch_rows", WINDOW_CASES)
def test_window_equals_the_same_rows_of_generate(null_fraction, first_row, row_count, batch_rows):
    expected_rows = TABLE_ROWS - first_row if row_count is None else row_count
    stream = generate_batches(
        ALL_KINDS_SCHEMA,
        TABLE_ROWS,
        SEED,
        null_fraction,
        batch_rows=batch_rows,
        first_row=first_row,
        row_count=row_count,
    )
    batches = read_stream(stream)

    sizes = [batch.num_rows for batch in batches]
    assert sum(sizes) == expected_rows
    assert all(size == batch_rows for size in sizes[:-1])
    assert 0 < sizes[-1] <= batch_rows
    expected = whole_table(null_fraction).slice(first_row, expected_rows)
    for name in ALL_KINDS_SCHEMA:
        got = concatenated_layout([batch.column(name) for batch in batches])
        assert got == slot_layout(expected.column(name)), name


@pytest.mark.parametrize("null_fraction", [0.0, 0.3])
def test_consecutive_windows_make_up_the_table(null_fraction):
    """Windows made apart, as by several processes, put together give the whole table."""
    rows, parts = 50_003, 4
    bounds = [rows * k // parts for k in range(parts + 1)]
    schema = {"id": "serial", "n": "int64", "b": "binary", "u": "uuid", "s": "string"}
    windows = [
        pa.RecordBatchReader.from_stream(
            generate_batches(schema, rows, 9, null_fraction, first_row=start, row_count=end - start)
        ).read_all()
        for start, end in zip(bounds, bounds[1:])
    ]
    whole = pa.RecordBatchReader.from_stream(generate(schema, rows, 9, null_fraction)).read_all()
    assert pa.concat_tables(windows).equals(whole)


def test_windows_deep_into_a_huge_table_need_no_earlier_rows():
    """A window far into a table holds that window's rows (here shown by row-number kinds)."""
    rows = 1_000_000_000
    stream = generate_batches(
        {"id": "serial", "t": "timestamp"}, rows, first_row=rows - 3, row_count=3
    )
    batch = read_stream(stream)[0]
    assert batch.column("id").to_pylist() == [rows - 2, rows - 1, rows]
    assert batch.column("t").cast(pa.int64()).to_pylist() == [
        1577836800000000 + 1000003 * i for i in range(rows - 3, rows)
    ]


def test_empty_window_gives_the_schema_and_no_batch():
    stream = generate_batches(ALL_KINDS_SCHEMA, 10, 1, 0.5, first_row=10)
    reader = pa.RecordBatchReader.from_stream(stream)
    assert reader.schema == whole_table(0.0).schema
    assert list(reader) == []
    assert stream.row_count == 0


# ---------------------------------------------------------------------------------------------
# The object: schema without a stream, fresh independent streams, its window


def test_schema_is_exported_without_a_stream():
    stream = generate_batches(ALL_KINDS_SCHEMA, 10)
    capsule = stream.__arrow_c_schema__()
    assert type(capsule).__name__ == "PyCapsule"
    assert pa.schema(stream) == whole_table(0.0).schema


def test_every_stream_starts_at_the_first_row_and_streams_are_independent():
    stream = generate_batches(
        ALL_KINDS_SCHEMA, 100_000, 3, 0.2, batch_rows=1_000, first_row=5_000, row_count=20_000
    )
    first = pa.RecordBatchReader.from_stream(stream)
    second = pa.RecordBatchReader.from_stream(stream)
    interleaved = []
    for _ in range(5):
        interleaved.append(first.read_next_batch())
        interleaved.append(second.read_next_batch())
    assert all(a.equals(b) for a, b in zip(interleaved[::2], interleaved[1::2]))
    rest = pa.Table.from_batches(interleaved[::2] + list(first))
    assert rest.equals(pa.RecordBatchReader.from_stream(stream).read_all())


def test_streams_of_one_object_read_on_two_threads_at_once():
    stream = generate_batches(ALL_KINDS_SCHEMA, 200_000, 5, 0.1, batch_rows=10_000)
    whole = generate(ALL_KINDS_SCHEMA, 200_000, 5, 0.1)
    expected = pa.RecordBatchReader.from_stream(whole).read_all()
    results = [None, None]

    def read(k):
        results[k] = pa.RecordBatchReader.from_stream(stream).read_all()

    threads = [threading.Thread(target=read, args=(k,)) for k in range(2)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    assert all(result.combine_chunks().equals(expected.combine_chunks()) for result in results)


def test_requested_schema_is_ignored_and_polars_reads_the_stream():
    stream = generate_batches({"a": "int32", "s": "string"}, 1_000, batch_rows=300)
    capsule = stream.__arrow_c_stream__(requested_schema=pa.schema([("x", pa.int8())]))
    assert pa.RecordBatchReader._import_from_c_capsule(capsule).schema.names == ["a", "s"]
    frame = pl.from_arrow(pa.RecordBatchReader.from_stream(stream))
    assert frame.height == 1_000


def test_window_properties_and_defaults():
    stream = generate_batches({"a": "int8"}, 1_000, first_row=100)
    assert isinstance(stream, BatchStreamExporter)
    assert (stream.first_row, stream.row_count, stream.batch_rows) == (100, 900, 65536)
    with pytest.raises(TypeError):
        generate_batches({"a": "int8"}, 1_000, 42, 0.0, 10)  # the window is keyword-only
    with pytest.raises(TypeError, match="No constructor defined"):
        BatchStreamExporter()


def test_a_long_stream_keeps_memory_flat():
    """Only the batch being read is alive: allocation never grows with the rows read."""
    schema = {"id": "serial", "n": "int64", "s": "string", "b": "binary"}
    rows, batch_rows = 5_000_000, 50_000
    reader = pa.RecordBatchReader.from_stream(generate_batches(schema, rows, batch_rows=batch_rows))
    baseline = pa.total_allocated_bytes()
    peak = 0
    read = 0
    for batch in reader:
        read += batch.num_rows
        peak = max(peak, pa.total_allocated_bytes() - baseline)
        del batch
    assert read == rows
    one_batch = batch_rows * (4 + 8 + 17 + 8 + 12)  # values, offsets and string/binary bytes
    assert peak < 3 * one_batch


# ---------------------------------------------------------------------------------------------
# Arguments: generate's checks first, with its texts and in its order, then the window's

ERRORS = [
    ({"rows": 0, "batch_rows": 0}, "rows must be positive"),
    ({"null_fraction": 1.5, "first_row": -1}, r"null_fraction must be in \[0.0, 1.0\]"),
    ({"schema": {}, "batch_rows": 0}, "schema must have at least one column"),
    ({"schema": {"a": "nope"}, "batch_rows": 0}, "Unknown column type: 'nope'"),
    ({"schema": {"id": "serial"}, "rows": 2**31, "batch_rows": 0}, "at most 2147483647"),
    ({"batch_rows": 0, "first_row": -1}, "batch_rows must be positive"),
    ({"first_row": -1}, r"first_row must be in \[0, rows\]"),
    ({"first_row": 11}, r"first_row must be in \[0, rows\]"),
    ({"row_count": -1}, "row_count must not be negative"),
    ({"first_row": 4, "row_count": 7}, "first_row \\+ row_count must not exceed rows"),
]


@pytest.mark.parametrize("arguments, message", ERRORS)
def test_bad_arguments_are_refused_in_order(arguments, message):
    arguments = {"schema": {"a": "int8"}, "rows": 10, **arguments}
    with pytest.raises(ValueError, match=message):
        generate_batches(**arguments)


@pytest.mark.parametrize("schema", [{"id": "serial"}, {"a": "int8", "key": "identity"}])
def test_serial_keys_never_wrap(schema):
    """A serial column is int32: a longer table would repeat its keys, so it is refused."""
    message = "rows must be at most 2147483647 when the schema has a serial column"
    for call in (generate, generate_batches):
        with pytest.raises(ValueError, match=message):
            call(schema, rows=2**31)
    last = generate_batches({"id": "serial"}, 2**31 - 1, first_row=2**31 - 2)
    assert read_stream(last)[0].column("id").to_pylist() == [2**31 - 1]
    assert read_stream(generate_batches({"n": "int8"}, 2**31, first_row=2**31 - 1))


@pytest.mark.parametrize("call", [generate, generate_batches])
def test_column_names_must_be_utf8(call):
    with pytest.raises(ValueError, match=r"column name is not valid UTF-8: 'a\\xff'"):
        call({"ok": "int8", b"a\xff": "int8"}, rows=1)
    stream = call({"\u00e9t\u00e9".encode(): "int8"}, rows=1)
    assert pa.RecordBatchReader.from_stream(stream).schema.names == ["\u00e9t\u00e9"]


@pytest.mark.parametrize("function", [generate_batches, read_rowsmith_or_skip()])
def test_docstring_examples_hold(function, tmp_path, monkeypatch):
    """The examples run as written (files they write go to a temporary folder)."""
    monkeypatch.chdir(tmp_path)
    parser = doctest.DocTestParser()
    test = parser.get_doctest(function.__doc__, {}, function.__name__, None, 0)
    runner = doctest.DocTestRunner(optionflags=doctest.ELLIPSIS)
    runner.run(test)
    assert runner.failures == 0 and runner.tries > 0
