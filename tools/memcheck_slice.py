"""A small, representative workload of every native module, for running under valgrind.

`bash run.sh valgrind` runs it under memcheck against the installed package in .venv. Each
module the build lists (``vexal._arrow_build.NATIVE_MODULES``) has a workload here, and a module
without one fails the run:

- vexal.rowsmith: generate a table with a column of every supported kind and of every shaped
  form (ranges, Zipf skew, decimals up to 38 digits, ASCII and Unicode text, categories as
  text and as a dictionary, a column's own null fraction) (with and without nulls, in several
  batches), export it through the Arrow C stream interface, read it back
  with pyarrow and drop it; also a stream that is exported but never read, and one that is
  never exported. generate_batches: windows streamed in several batches with and without
  nulls (long enough to walk the draws of earlier rows), a stream abandoned half-read, a
  schema capsule and a stream capsule dropped unconsumed.
- vexal._pullprobe: pullprobe and parallel_pullprobe against the test suite's ODBC stand-in
  driver (built by tests/support/standin.py), typed, as narrow and as wide text (every column,
  and some by name, with values cut to their buffers), prepared and executed directly;
  describe_table; a driver that takes a larger block size than asked for (the buffers must hold
  what it writes), a failing fetch, a failing worker, a failing connection, a failing column
  description, a substituted block size of 0, a driver message cut inside a character and the
  description of an undeclared table, so the error paths free what they took.
- vexal._tds: a generated table of every kind encoded as a result, with and without nulls
  (NBCROW and ROW tokens), in chunks cut into packets; a value its column cannot hold, a type
  name refused with its reason and a declared type that does not fit, so the error paths free
  what they took.
- vexal._wireprobe: the SQLite drain over a generated file, the TDS drain against an endpoint
  served in this process (packets of 512 bytes, so values cross packet boundaries), and the
  error paths of each drain: a table name refused, a file or server that is not there, a
  refused login, a missing table.
- vexal._bulkcopy: a bulk copy through Microsoft's ODBC driver into an endpoint served in this
  process, of integers, decimals, timestamps, text beyond the BMP and nulls, in two record
  batches, committed and counted; and the error paths: a refused login and a missing table.
- vexal._tds again: the parameter-array reader over the RPC messages of a parameter-array
  insert, through the same driver and endpoint.

It prints one line per step and exits non-zero if a result is not what the step expects.
"""

from __future__ import annotations

import sys
from pathlib import Path

import pyarrow as pa

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "tests"))

from support.standin import StandinDriver, Table, build_driver  # noqa: E402

from vexal import _arrow_build, _tds  # noqa: E402
from vexal._pullprobe import describe_table, parallel_pullprobe, pullprobe  # noqa: E402
from vexal.endpoint import GeneratedTable  # noqa: E402
from vexal.rowsmith import generate, generate_batches, supported_types  # noqa: E402

ROWS = 3000
SHAPED = {
    "s_int": "int64(1..200000, zipf=1.1)",
    "s_float": "float32(-5..5)",
    "s_date": "date(1992-01-01..1998-12-31)",
    "s_timestamp": "timestamp(2020-01-01..2020-12-31)",
    "s_decimal": "decimal(15,2,0.01..999.99)",
    "s_wide_decimal": "decimal(38,4)",
    "s_varchar": "varchar(0..40)",
    "s_nvarchar": "nvarchar(max, 0..300)",
    "s_nchar": "nchar(5)",
    "s_category": "category('AIR','RAIL','SHIP', zipf=1.2)",
    "s_dictionary": {"type": "category", "count": 50, "dictionary": True, "null_fraction": 0.5},
}


def every_kind() -> dict:
    return {**{f"c_{kind}": kind for kind in supported_types()}, **SHAPED}


def generate_every_kind() -> None:
    schema = every_kind()
    for seed, null_fraction in ((1, 0.0), (2, 0.3), (3, 1.0)):
        table = pa.table(generate(schema, rows=ROWS, seed=seed, null_fraction=null_fraction))
        assert table.num_rows == ROWS and table.num_columns == len(schema), table.shape
        table.validate(full=True)
        print(f"rowsmith: {ROWS} rows of {len(schema)} kinds, null fraction {null_fraction}")
    # A stream handed out and released unread, and an exporter never exported.
    capsule = generate(schema, rows=10).__arrow_c_stream__()
    del capsule
    generate(schema, rows=10)
    print("rowsmith: unread stream, unexported generator")


def stream_windows() -> None:
    schema = every_kind()
    for null_fraction in (0.0, 0.3):
        whole = pa.table(generate(schema, rows=ROWS, seed=4, null_fraction=null_fraction))
        stream = generate_batches(
            schema, ROWS, 4, null_fraction, batch_rows=700, first_row=2500, row_count=400
        )
        window = pa.RecordBatchReader.from_stream(stream).read_all()
        assert window.equals(whole.slice(2500, 400)), null_fraction
        print(f"rowsmith: a window of {window.num_rows} rows, null fraction {null_fraction}")
    # A stream abandoned after one batch, and capsules dropped unconsumed.
    stream = generate_batches(schema, ROWS, batch_rows=1000)
    reader = pa.RecordBatchReader.from_stream(stream)
    reader.read_next_batch()
    del reader, stream
    capsules = generate_batches(schema, 10)
    capsules.__arrow_c_schema__()
    capsules.__arrow_c_stream__()
    print("rowsmith: half-read stream, unconsumed schema and stream capsules")


def fetch_through_standin(driver: StandinDriver) -> None:
    orders = Table(
        "dbo.orders",
        2000,
        [
            ("id", "int"),
            ("name", "nvarchar(20)"),
            ("note", "varchar(max)"),
            ("amount", "decimal(18,4)"),
            ("placed", "datetime2"),
            ("flag", "bit"),
            ("blob", "varbinary(16)"),
            ("level", "tinyint"),
        ],
    )
    conn_str = driver.connection_string([orders])
    results = pullprobe(conn_str, "orders", [1, 64, 1000])
    assert all(entry["total_rows"] == orders.rows for entry in results.values()), results
    print(f"pullprobe: block sizes {sorted(results)}")

    results = parallel_pullprobe(conn_str, "orders", orders.rows, [1, 2, 4], block_size=128)
    assert all(entry["total_rows"] == orders.rows for entry in results.values()), results
    print(f"parallel_pullprobe: worker counts {sorted(results)}")

    described = describe_table(conn_str, "orders")
    assert [c["name"] for c in described["columns"]] == [c[0] for c in orders.columns], described
    print(f"describe_table: {len(described['columns'])} columns of {described['dbms_name']}")

    # Types that bind only as text, and values longer than their text buffers hold (01004).
    texts = Table(
        "dbo.texts",
        500,
        [
            ("id", "int"),
            ("zone", "datetimeoffset"),
            ("starts", "odbc(92,8)"),
            ("token", "uniqueidentifier"),
            ("code", "char(4)", 30),
            ("blob", "binary(4)", 5),
        ],
    )
    text_conn_str = driver.connection_string([texts])
    for bind in ("char", "wchar"):
        results = pullprobe(text_conn_str, "texts", [1, 64], bind=bind)
        assert all(entry["total_rows"] == texts.rows for entry in results.values()), results
        print(f"pullprobe: every column bound as {bind}")
    results = pullprobe(
        conn_str,
        "orders",
        [64],
        column_binds={"name": "wchar", "note": "char", "blob": "char"},
        execution="direct",
    )
    assert results[64]["total_rows"] == orders.rows, results
    print("pullprobe: three columns bound as text by name, executed directly")
    results = parallel_pullprobe(
        text_conn_str, "texts", texts.rows, [2], 64, bind="char", execution="direct"
    )
    assert results[2]["total_rows"] == texts.rows, results
    print("parallel_pullprobe: as text, executed directly")

    larger = driver.connection_string([orders], faults=["substitute-row-array-size:256"])
    results = pullprobe(larger, "orders", [64])
    assert results[64]["block_size"] == 256 and results[64]["total_rows"] == orders.rows, results
    print("pullprobe: the driver took 256 rows per block for 64")

    failures = [
        (
            "fetch failure",
            lambda: pullprobe(
                driver.connection_string([orders], faults=["fetch:2"]), "orders", [64]
            ),
        ),
        (
            "connect failure",
            lambda: pullprobe(
                driver.connection_string([orders], faults=["connect:3"]), "orders", [64]
            ),
        ),
        (
            "failing column description",
            lambda: pullprobe(
                driver.connection_string([orders], faults=["col-attribute:8"]), "orders", [64]
            ),
        ),
        (
            "substituted block size of 0",
            lambda: pullprobe(
                driver.connection_string([orders], faults=["substitute-row-array-size:0"]),
                "orders",
                [64],
            ),
        ),
        (
            "message cut inside a character",
            lambda: pullprobe(
                driver.connection_string([orders], faults=["execute:cut-utf8"]), "orders", [64]
            ),
        ),
        (
            "description of an undeclared table",
            lambda: describe_table(conn_str, "missing"),
        ),
        (
            "failing worker",
            lambda: parallel_pullprobe(
                driver.connection_string([orders], faults=["execute@1001"]),
                "orders",
                orders.rows,
                [2],
            ),
        ),
    ]
    for name, call in failures:
        try:
            call()
        except RuntimeError as error:
            print(f"expected error ({name}): {str(error).splitlines()[0]}")
        else:
            raise AssertionError(f"{name} did not raise")

    live = driver.live_handles()
    assert not any(live.values()), live


def encode_results() -> None:
    table = GeneratedTable(every_kind(), ROWS, seed=5, null_fraction=0.3)
    for nullable in (True, False):
        declared = [(column.name, column.sql_type, nullable) for column in table.columns]
        encoder = _tds.ResultEncoder(table.schema, declared)
        framer = _tds.PacketFramer(4096, 51)
        framer.write(encoder.column_metadata())
        sent = 0
        for batch in table.batches(0, ROWS):
            for offset in range(0, batch.num_rows, 1000):
                encoder.write_rows(framer, batch.slice(offset, 1000))
                sent += len(framer.take_packets())
        sent += len(framer.finish())
        assert sent > ROWS, sent
        print(f"_tds: {ROWS} rows of {len(declared)} columns, nullable {nullable}: {sent} bytes")

    texts = pa.record_batch([pa.array(["ok", "too long"])], names=["c"])
    encoder = _tds.ResultEncoder(texts.schema, [("c", "nvarchar(3)", True)])
    failures = [
        ("value its column cannot hold", OverflowError, lambda: encoder.write_rows(framer, texts)),
        ("refused type name", _tds.SqlTypeRefusal, lambda: _tds.canonical_sql_type("time(9)")),
        (
            "declared type that does not fit",
            ValueError,
            lambda: _tds.ResultEncoder(texts.schema, [("c", "int", True)]),
        ),
    ]
    for name, expected, call in failures:
        try:
            call()
        except expected as error:
            print(f"expected error ({name}): {error}")
        else:
            raise AssertionError(f"{name} did not raise")


def expect_error(name: str, kind: type[Exception], call) -> None:
    try:
        call()
    except kind as error:
        print(f"expected error ({name}): {str(error).splitlines()[0]}")
    else:
        raise AssertionError(f"{name} did not raise")


def drain_wire() -> None:
    import secrets
    import sqlite3
    import tempfile

    from support.tds_endpoint import ALL_KINDS, USER

    from vexal import _wireprobe
    from vexal.endpoint import Endpoint, TableRegistry

    with tempfile.TemporaryDirectory(prefix="vexal-memcheck-") as folder:
        path = str(Path(folder) / "t.db")
        with sqlite3.connect(path) as connection:
            connection.execute("CREATE TABLE t (id INTEGER, s TEXT)")
            connection.executemany(
                "INSERT INTO t VALUES (?, ?)", ((i, "x" * i) for i in range(500))
            )
        connection.close()
        figures = _wireprobe.sqlite(path, "main.t")
        assert figures["rows"] == 500, figures
        print(f"_wireprobe.sqlite: {figures['rows']} rows")
        expect_error("missing table", RuntimeError, lambda: _wireprobe.sqlite(path, "main.none"))
    expect_error("missing file", RuntimeError, lambda: _wireprobe.sqlite("/nonexistent/x", "t"))
    expect_error("table name", ValueError, lambda: _wireprobe.sqlite("/nonexistent/x", "t;"))
    closed = {"host": "127.0.0.1", "port": "1"}
    expect_error("no PostgreSQL", RuntimeError, lambda: _wireprobe.postgres_copy(closed, "t"))
    expect_error("no PostgreSQL", RuntimeError, lambda: _wireprobe.postgres_extended(closed, "t"))
    for drain in (_wireprobe.mysql, _wireprobe.mysql_binary):
        expect_error(
            "no MariaDB", RuntimeError, lambda d=drain: d("127.0.0.1", 1, "u", "p", "d", "t")
        )
    registry = TableRegistry()
    registry.add(ALL_KINDS.name, ALL_KINDS.served())
    password = secrets.token_urlsafe(12)
    endpoint = Endpoint(registry, user=USER, password=password)
    endpoint.start()
    try:
        port = str(endpoint.port)
        figures = _wireprobe.tds(
            "127.0.0.1", port, USER, password, "dbo.all_kinds", packet_size=512
        )
        assert figures["rows"] == ALL_KINDS.rows, figures
        print(f"_wireprobe.tds: {figures['rows']} rows")
        expect_error(
            "refused login",
            RuntimeError,
            lambda: _wireprobe.tds("127.0.0.1", port, USER, "wrong", "dbo.all_kinds"),
        )
        expect_error(
            "missing table",
            RuntimeError,
            lambda: _wireprobe.tds("127.0.0.1", port, USER, password, "dbo.none"),
        )
    finally:
        endpoint.stop()


def copy_in_bulk() -> None:
    import decimal

    import arrow_odbc
    import pyodbc
    from support.tds_endpoint import serving

    from vexal import _bulkcopy
    from vexal._odbc_drivers import mssql_driver_library

    batch = pa.record_batch(
        {
            "id": pa.array(range(500), pa.int32()),
            "amount": pa.array(
                [None if i % 7 == 0 else decimal.Decimal(i) / 100 for i in range(500)],
                pa.decimal128(15, 2),
            ),
            "at": pa.array(range(0, 500_000_000, 1_000_000), pa.timestamp("us")),
            "name": pa.array([None if i % 5 == 0 else "é日😀" * (i % 9) for i in range(500)]),
        }
    )
    rows = pa.Table.from_batches([batch, batch])
    driver = str(mssql_driver_library())
    with serving(()) as served:
        with pyodbc.connect(served.conn_str(), autocommit=True) as connection:
            connection.execute(
                "CREATE TABLE dbo.copied (id int, amount decimal(15,2), at datetime2, "
                "name nvarchar(40))"
            )
        copier = _bulkcopy.BcpConnection(served.conn_str(), driver)
        copied = copier.copy("dbo.copied", rows, copied=lambda count: None)
        copier.commit()
        assert copied == rows.num_rows, copied
        count = copier.scalar("SELECT COUNT(*) FROM dbo.copied")
        assert count == rows.num_rows, count
        print(f"_bulkcopy: {copied} rows copied")
        expect_error(
            "missing table",
            RuntimeError,
            lambda: copier.copy("dbo.none", rows, copied=lambda count: None),
        )
        copier.rollback()
        expect_error(
            "refused login",
            RuntimeError,
            lambda: _bulkcopy.BcpConnection(served.conn_str(password="wrong"), driver),
        )
        # A parameter-array insert, which the endpoint reads with its native reader.
        added = pa.table(
            {"id": pa.array(range(200), pa.int32()), "name": [f"p{i}" for i in range(200)]}
        )
        arrow_odbc.insert_into_table(
            added.to_reader(),
            chunk_size=64,
            table="dbo.copied",
            connection_string=served.conn_str(),
        )
        with pyodbc.connect(served.conn_str(), autocommit=True) as connection:
            total = connection.execute("SELECT COUNT(*) FROM dbo.copied").fetchone()[0]
        assert total == rows.num_rows + 200, total
        print(f"_tds: 200 rows inserted as a parameter array, {total} in the table")


# The workload of each native module.
WORKLOADS = {
    "vexal.rowsmith": lambda: (generate_every_kind(), stream_windows()),
    "vexal._pullprobe": lambda: fetch_through_standin(StandinDriver(build_driver())),
    "vexal._tds": encode_results,
    "vexal._wireprobe": drain_wire,
    "vexal._bulkcopy": copy_in_bulk,
}


def main() -> None:
    missing = sorted(set(_arrow_build.NATIVE_MODULES) - set(WORKLOADS))
    if missing:
        sys.exit(f"memcheck slice: no workload for {', '.join(missing)}")
    for module in _arrow_build.NATIVE_MODULES:
        WORKLOADS[module]()
    print("memcheck slice: done")


if __name__ == "__main__":
    main()
