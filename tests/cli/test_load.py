"""``vexal load`` as a child process, into SQLite and the suite's PostgreSQL by each method
(bulk: the ADBC SQLite driver and binary COPY; odbc: the SQLite3 ODBC driver and psqlODBC) and
into MariaDB through Connector/ODBC: the loaded tables count the rows and hold the values of
``generate`` through one connection or several (``--jobs``, a staging table), ``--if-exists``
does what it says, odd column names stay names, a serial column is the key, long text stays
within MariaDB's packets, and failures, bad arguments, Ctrl-C, SIGTERM and a hang-up leave the
database as it was, with no staging table behind, a load waiting for another session's lock
among them."""

from __future__ import annotations

import contextlib
import datetime
import itertools
import json
import sqlite3
import time
import uuid
from dataclasses import dataclass, replace
from decimal import Decimal
from pathlib import Path

import numpy as np
import pyarrow as pa
import pyarrow.parquet as pq
import pyodbc
import pytest
from support.cli_run import EIGHT_COLUMNS, STOPS, act_when, assert_one_line_error, stop_when, vexal
from support.realdb import MariaDBServer, driver_missing

from vexal import rowsmith
from vexal._odbc_drivers import postgresql_odbc_driver, sqlite_odbc_driver
from vexal._pullprobe import pullprobe
from vexal.databases.target import split_table_name
from vexal.endpoint.loaded_tables import LoadedTable
from vexal.endpoint.registry import TableRegistry
from vexal.endpoint.tables import Column
from vexal.errors import UsageError

# The tests run the vexal command, a Python interpreter that imports the native modules.
pytestmark = pytest.mark.python_child


_table_numbers = itertools.count(1)


@dataclass
class Engine:
    """One database the tests load into, and how to look at what arrived."""

    name: str
    target_args: list[str]  # --sqlite FILE or --conn-str CS
    conn_str: str
    default_schema: str
    sqlite_file: Path | None = None
    method: str | None = None  # --method, where the database has more than one

    def with_method(self, method: str | None) -> Engine:
        return replace(self, method=method)

    @property
    def method_args(self) -> list[str]:
        return [] if self.method is None else ["--method", self.method]

    @property
    def inserting(self) -> str:
        """A query of the sessions that insert a load's rows into a table of public."""
        if self.name == "mariadb":
            return "SELECT id FROM information_schema.processlist WHERE info LIKE 'INSERT INTO %'"
        statement = 'COPY "public"%FROM STDIN%' if self.method == "bulk" else "INSERT INTO public.%"
        return f"SELECT pid FROM pg_stat_activity WHERE query LIKE '{statement}'"

    def connect(self) -> pyodbc.Connection:
        connection = pyodbc.connect(self.conn_str, autocommit=True)
        # psqlODBC's ANSI driver cannot hand text out as wide characters, pyodbc's default.
        connection.setdecoding(pyodbc.SQL_CHAR, encoding="utf-8")
        connection.setdecoding(pyodbc.SQL_WCHAR, encoding="utf-8")
        return connection

    def rows(self, sql: str) -> list[tuple]:
        with self.connect() as connection:
            return [tuple(row) for row in connection.execute(sql).fetchall()]

    def count(self, table: str) -> int:
        return self.rows(f"SELECT COUNT(*) FROM {self.default_schema}.{table}")[0][0]

    def exists(self, table: str) -> bool:
        try:
            self.count(table)
        except pyodbc.Error:
            return False
        return True

    def staging_tables(self) -> list[str]:
        """Staging tables of loads through several connections, which none may leave."""
        if self.name == "sqlite":
            name, catalog = "name", "main.sqlite_master"
        else:
            name, catalog = "table_name", "information_schema.tables"
        query = f"SELECT {name} FROM {catalog} WHERE {name} LIKE 'vexal_stage_%'"
        return [row[0] for row in self.rows(query)]

    def column_names(self, table: str) -> list[str]:
        with self.connect() as connection:
            cursor = connection.execute(f"SELECT * FROM {self.default_schema}.{table} WHERE 1 = 0")
            return [column[0] for column in cursor.description]


@pytest.fixture(scope="module")
def postgres_load_db(postgres_server) -> str:
    postgres_server.psql("postgres", "CREATE DATABASE vexal_load")
    return postgres_server.conn_str("vexal_load")


@pytest.fixture(params=["bulk", "odbc"])
def postgres(request) -> Engine:
    """PostgreSQL, loaded by each method in turn."""
    if reason := driver_missing(postgresql_odbc_driver):
        pytest.skip(reason)
    conn_str = request.getfixturevalue("postgres_load_db")
    # A one-part name is in the connection's default schema: public.
    return Engine("postgres", ["--conn-str", conn_str], conn_str, "public", method=request.param)


@pytest.fixture(scope="module")
def mariadb_load_db(mariadb_server, mariadb_db) -> str:
    """A database of its own, for the user that mariadb_db made."""
    user = f"'{MariaDBServer.USER}'@'127.0.0.1'"
    mariadb_server.sql(
        f"CREATE DATABASE vexal_load CHARACTER SET utf8mb4; GRANT ALL ON vexal_load.* TO {user}"
    )
    return mariadb_server.conn_str("vexal_load")


@pytest.fixture
def mariadb(request) -> Engine:
    conn_str = request.getfixturevalue("mariadb_load_db")
    # A one-part name is in the connection's database.
    return Engine("mariadb", ["--conn-str", conn_str], conn_str, "vexal_load")


# Each database by each of its methods: PostgreSQL and SQLite by bulk and by ODBC, MariaDB by
# ODBC, which is all it has.
ENGINES = ["sqlite-bulk", "sqlite-odbc", "postgres-bulk", "postgres-odbc", "mariadb"]


@pytest.fixture(params=ENGINES)
def engine(request, tmp_path) -> Engine:
    name, _, method = request.param.partition("-")
    if name == "postgres":
        if reason := driver_missing(postgresql_odbc_driver):
            pytest.skip(reason)
        conn_str = request.getfixturevalue("postgres_load_db")
        return Engine("postgres", ["--conn-str", conn_str], conn_str, "public", method=method)
    if name == "mariadb":
        return request.getfixturevalue("mariadb")
    if reason := driver_missing(sqlite_odbc_driver):
        pytest.skip(reason)
    path = tmp_path / "load.db"
    conn_str = f"Driver={sqlite_odbc_driver()};Database={path}"
    return Engine("sqlite", ["--sqlite", str(path)], conn_str, "main", path, method)


@pytest.fixture
def table() -> str:
    """A table name of its own for each test (the PostgreSQL database is shared)."""
    return f"t{next(_table_numbers)}"


def generated(schema: str, rows: int, seed: int = 42, null_fraction: float = 0.0) -> pa.Table:
    columns = dict(item.split(":") for item in schema.split(","))
    return pa.table(rowsmith.generate(columns, rows, seed, null_fraction))


def guid(value: bytes | None) -> str | None:
    return None if value is None else str(uuid.UUID(bytes_le=value))


def load(engine: Engine, table: str, *args: object, cwd: Path):
    return vexal("load", *engine.target_args, "--table", table, *engine.method_args, *args, cwd=cwd)


# SQLite takes one writer at a time: --jobs 3 loads through one connection there.
@pytest.mark.parametrize("jobs", [1, 3])
def test_a_generated_table_arrives_with_every_value(engine, table, tmp_path, jobs):
    result = load(
        engine,
        table,
        EIGHT_COLUMNS,
        "-n",
        5000,
        "--seed",
        3,
        "--null-fraction",
        0.1,
        "--batch-rows",
        999,
        "--jobs",
        jobs,
        cwd=tmp_path,
    )

    assert result.returncode == 0, result.stderr
    # The one-part name went into the connection's default schema, and the output says so.
    assert f"Loaded 5,000 rows into {engine.default_schema}.{table} " in result.stdout
    assert f" by {engine.method or 'odbc'} in " in result.stdout
    assert_eight_columns_arrived(engine, table, generated(EIGHT_COLUMNS, 5000, 3, 0.1))


def assert_eight_columns_arrived(
    engine: Engine, table: str, data: pa.Table, timestamp_unit: str = "us"
) -> None:
    """The table holds the rows of EIGHT_COLUMNS that ``data`` holds, value by value, the
    timestamps to ``timestamp_unit``."""
    ts = data.schema.get_field_index("ts")
    data = data.set_column(ts, "ts", data["ts"].cast(pa.timestamp(timestamp_unit), safe=False))
    expected = data.to_pydict()
    expected["u"] = [guid(value) for value in expected["u"]]
    text = "CHAR(36)" if engine.name == "mariadb" else "VARCHAR(36)"
    columns = f"id, i32, i64, f64, s, ts, b, CAST(u AS {text})"
    loaded = engine.rows(f"SELECT {columns} FROM {engine.default_schema}.{table} ORDER BY id")
    expected_rows = list(zip(*expected.values()))
    assert [row[:3] + row[4:] for row in loaded] == [row[:3] + row[4:] for row in expected_rows]
    # The SQLite3 ODBC driver reads doubles back through 15-digit text; the file holds them
    # exactly.
    assert [row[3] is None for row in loaded] == [row[3] is None for row in expected_rows]
    doubles = [(row[3], want[3]) for row, want in zip(loaded, expected_rows) if want[3] is not None]
    assert [got for got, _ in doubles] == pytest.approx([want for _, want in doubles], rel=1e-14)
    assert engine.staging_tables() == []


@pytest.mark.parametrize("jobs", [1, 2])
def test_types_from_the_drivers_catalogue_hold_what_was_loaded(engine, table, tmp_path, jobs):
    # The way a database vexal has not met is loaded, forced on ones it knows: bound the ODBC
    # way, whatever the method would be otherwise.
    engine = engine.with_method(None)
    args = ["-n", 3000, "--null-fraction", 0.1, "--jobs", jobs, "--types-from-driver"]

    result = load(engine, table, EIGHT_COLUMNS, *args, cwd=tmp_path)

    assert result.returncode == 0, result.stderr
    [chosen] = [line for line in result.stdout.splitlines() if "driver's catalogue" in line]
    assert chosen.startswith("Column types from the driver's catalogue: id ")
    # Timestamps are bound, the ODBC way, and the SQLite3 ODBC driver keeps their
    # milliseconds; MariaDB's catalogue lists DATETIME, which holds whole seconds.
    unit = {"sqlite": "ms", "mariadb": "s"}.get(engine.name, "us")
    assert_eight_columns_arrived(engine, table, generated(EIGHT_COLUMNS, 3000, 42, 0.1), unit)
    # replace, through a staging table of the driver's types when there are several jobs
    replaced = load(
        engine, table, "id:serial", "-n", 5, *args[4:], "--if-exists", "replace", cwd=tmp_path
    )
    assert replaced.returncode == 0, replaced.stderr
    assert engine.count(table) == 5
    assert engine.staging_tables() == []


def test_kinds_the_targets_lack_arrive_converted(engine, table, tmp_path):
    schema = "id:serial,i8:int8,big:uint64,d:duration,t:time,day:date,blob:binary"
    result = load(engine, table, schema, "-n", 300, "--null-fraction", 0.2, cwd=tmp_path)

    assert result.returncode == 0, result.stderr
    data = generated(schema, 300, null_fraction=0.2).to_pydict()
    as_hex = engine.name == "sqlite"  # SQLite keeps bytes as hex text, see dialects.py
    expected = zip(
        data["id"],
        data["i8"],
        data["big"],
        [None if d is None else d // datetime.timedelta(microseconds=1) for d in data["d"]],
        data["t"],
        data["day"],
        [None if b is None or not as_hex else b.hex() for b in data["blob"]]
        if as_hex
        else data["blob"],
    )
    loaded = engine.rows(f"SELECT * FROM {engine.default_schema}.{table} ORDER BY id")
    # numeric(20,0) comes back as a Decimal
    loaded = [(*row[:2], None if row[2] is None else int(row[2]), *row[3:]) for row in loaded]
    assert loaded == list(expected)


def test_the_other_integer_and_float_kinds_arrive_with_every_value(engine, table, tmp_path):
    schema = "id:serial,i16:int16,u8:uint8,u16:uint16,u32:uint32,f32:float32"
    result = load(engine, table, schema, "-n", 2000, "--null-fraction", 0.1, cwd=tmp_path)

    assert result.returncode == 0, result.stderr
    expected = list(zip(*generated(schema, 2000, null_fraction=0.1).to_pydict().values()))
    loaded = engine.rows(f"SELECT * FROM {engine.default_schema}.{table} ORDER BY id")
    assert [row[:5] for row in loaded] == [row[:5] for row in expected]
    # Drivers hand a REAL out through text of 8 or 9 digits, which names the same float32.
    as_float32 = [None if row[5] is None else np.float32(row[5]) for row in loaded]
    assert as_float32 == [row[5] for row in expected]


def test_every_kind_keeps_its_nulls(engine, table, tmp_path):
    schema = ",".join(f"c_{kind}:{kind}" for kind in rowsmith.supported_types())
    result = load(engine, table, schema, "-n", 500, "--null-fraction", 0.3, cwd=tmp_path)

    assert result.returncode == 0, result.stderr
    data = generated(schema, 500, null_fraction=0.3)
    counts = ", ".join(f"COUNT(c_{kind})" for kind in rowsmith.supported_types())
    loaded = engine.rows(f"SELECT {counts} FROM {engine.default_schema}.{table}")[0]
    assert list(loaded) == [500 - column.null_count for column in data.columns]


@pytest.mark.parametrize("jobs", [1, 2])
def test_if_exists_fail_replace_and_append(engine, table, tmp_path, jobs):
    def load_ids(*args: object):
        return load(engine, table, *args, "--batch-rows", 3, "--jobs", jobs, cwd=tmp_path)

    # No key: the appended rows' ids are the same again.
    assert load_ids("id:serial", "-n", 10, "--no-key").returncode == 0

    refused = load_ids("id:serial", "-n", 20)
    assert "exists; use --if-exists replace or append" in assert_one_line_error(refused, 1)
    assert engine.count(table) == 10

    appended = load_ids("id:serial", "-n", 5, "--if-exists", "append")
    assert appended.returncode == 0, appended.stderr
    assert sorted(engine.rows(f"SELECT id FROM {engine.default_schema}.{table}")) == [
        (i,) for i in sorted([*range(1, 11), *range(1, 6)])
    ]

    replaced = load_ids("id:serial,x:int64", "-n", 7, "--if-exists", "replace")
    assert replaced.returncode == 0, replaced.stderr
    assert engine.count(table) == 7
    assert engine.column_names(table) == ["id", "x"]
    assert engine.staging_tables() == []


@pytest.mark.parametrize("parts", [1, 3])
def test_from_a_generated_file_or_part_folder(engine, table, tmp_path, parts):
    output = "orders.parquet" if parts == 1 else "orders"
    made = vexal(
        "generate", EIGHT_COLUMNS, "-n", 2500, "-o", output, "--parts", parts, cwd=tmp_path
    )
    assert made.returncode == 0, made.stderr

    result = load(engine, table, "--from", output, "--batch-rows", 1000, cwd=tmp_path)

    assert result.returncode == 0, result.stderr
    assert "Loaded 2,500 rows" in result.stdout
    ids = engine.rows(f"SELECT id, s FROM {engine.default_schema}.{table} ORDER BY id")
    assert ids == list(
        zip(*generated(EIGHT_COLUMNS, 2500).select(["id", "s"]).to_pydict().values())
    )


def test_column_names_are_quoted_not_pasted(engine, table, tmp_path):
    victim = f"{table}_victim"  # of its own: the PostgreSQL database is shared
    names = ['we"ird', f"x); DROP TABLE {victim}; --", "select", "Mixed Case", "[b]"]
    (tmp_path / "s.json").write_text(json.dumps({name: "int32" for name in names}))
    assert load(engine, victim, "id:serial", "-n", 1, cwd=tmp_path).returncode == 0

    result = load(engine, table, "s.json", "-n", 3, cwd=tmp_path)

    assert result.returncode == 0, result.stderr
    assert engine.column_names(table) == names
    assert engine.count(table) == 3
    assert engine.count(victim) == 1


@pytest.mark.parametrize(
    ("args", "message"),
    [
        pytest.param(
            ["--table", "1orders", "id:serial", "-n", 1],
            "invalid table name '1orders'",
            id="digit-first",
        ),
        pytest.param(
            ["--table", "a.b.c", "id:serial", "-n", 1], "invalid table name", id="three-parts"
        ),
        pytest.param(
            ["--table", "t; DROP TABLE x", "id:serial", "-n", 1],
            "invalid table name",
            id="statement",
        ),
        pytest.param(["--table", "t", "id:serial"], "needs -n ROWS", id="schema-without-rows"),
        pytest.param(["--table", "t"], "SCHEMA -n ROWS", id="nothing-to-load"),
        pytest.param(
            ["--table", "t", "id:serial", "-n", 1, "--from", "x.parquet"],
            "not both",
            id="both-sources",
        ),
        pytest.param(
            ["--table", "t", "--from", "missing.parquet"], "does not exist", id="missing-file"
        ),
        pytest.param(
            ["--table", "t", "--from", "s.txt"], "cannot tell the format", id="unknown-format"
        ),
        pytest.param(
            ["--table", "t", "id:serial,x:money", "-n", 1],
            "Unknown column type: 'money'",
            id="type",
        ),
        pytest.param(["--table", "t", "id:serial", "-n", 0], "must be at least 1", id="zero-rows"),
        pytest.param(
            ["--table", "t", "id:serial", "-n", 1, "--if-exists", "merge"],
            "invalid choice",
            id="if-exists",
        ),
    ],
)
def test_bad_arguments_exit_2_and_touch_no_database(tmp_path, args, message):
    (tmp_path / "s.txt").write_text("x")
    result = vexal("load", "--sqlite", "new.db", *args, cwd=tmp_path)
    assert message in assert_one_line_error(result, 2)
    assert not (tmp_path / "new.db").exists()


@pytest.mark.parametrize(
    "target",
    [
        pytest.param([], id="neither"),
        pytest.param(["--sqlite", "a.db", "--conn-str", "Driver=x"], id="both"),
    ],
)
def test_exactly_one_of_conn_str_and_sqlite(tmp_path, target):
    result = vexal("load", *target, "--table", "t", "id:serial", "-n", 1, cwd=tmp_path)
    assert "--conn-str" in assert_one_line_error(result, 2)
    assert list(tmp_path.iterdir()) == []


@pytest.mark.parametrize(
    ("target", "message"),
    [
        pytest.param(["--conn-str", "Driver=/no/such/driver.so"], "cannot connect", id="no-driver"),
        pytest.param(["--sqlite", "no/such/folder/x.db"], "does not exist", id="no-folder"),
    ],
)
def test_failures_while_running_exit_1_with_one_line(tmp_path, target, message):
    result = vexal("load", *target, "--table", "t", "id:serial", "-n", 1, cwd=tmp_path)
    assert message in assert_one_line_error(result, 1)
    assert list(tmp_path.iterdir()) == []


def test_a_failed_load_into_a_new_sqlite_file_removes_it(tmp_path):
    # A uint64 above 2**63 - 1 does not fit SQLite's integers: the load stops after the
    # first batches went in.
    values = pa.array([*range(99_999), 2**64 - 1], pa.uint64())
    data = pa.table({"id": pa.array(range(100_000), pa.int64()), "big": values})
    pq.write_table(data, tmp_path / "big.parquet")
    result = vexal(
        "load", "--sqlite", "new.db", "--table", "t", "--from", "big.parquet", cwd=tmp_path
    )
    assert_one_line_error(result, 1)
    assert sorted(path.name for path in tmp_path.iterdir()) == ["big.parquet"]


@pytest.mark.parametrize("stop", STOPS)
@pytest.mark.parametrize("jobs", [1, 2])
def test_a_stopped_load_is_rolled_back(engine, table, tmp_path, jobs, stop):
    wal = Path(f"{engine.sqlite_file}-wal")

    def under_way() -> bool:
        if engine.name == "sqlite":
            return wal.exists() and wal.stat().st_size > 1 << 20
        return len(engine.rows(engine.inserting)) >= jobs

    args = ["load", *engine.target_args, "--table", table, *engine.method_args]
    args += [EIGHT_COLUMNS, "-n", 20_000_000]

    result = stop_when([*args, "--jobs", jobs], tmp_path, under_way, stop)

    assert result.returncode == stop.exit_code, result.stderr
    assert result.stderr.strip().splitlines() == stop.stderr
    if engine.name == "sqlite":
        assert list(tmp_path.iterdir()) == []  # the file it made is gone again
    else:
        assert not engine.exists(table)
        assert engine.staging_tables() == []


# A load fails when a connection inserting its rows does (its server process ended, as a
# server that stops ends it), and the target stays as it was: replaced tables keep their
# rows, appended ones gain none. Through several connections the others stop too. SQLite has
# one writer.
@pytest.mark.parametrize("if_exists", ["replace", "append"])
@pytest.mark.parametrize("jobs", [1, 2])
def test_a_connection_that_fails_fails_the_load(postgres, table, tmp_path, jobs, if_exists):
    assert load(postgres, table, EIGHT_COLUMNS, "-n", 10, "--no-key", cwd=tmp_path).returncode == 0
    loaders: list[tuple] = []
    killed: list[tuple] = []

    def all_inserting() -> bool:
        loaders[:] = postgres.rows(postgres.inserting)
        return len(loaders) >= jobs

    def kill_one(process) -> None:
        killed.extend(postgres.rows(f"SELECT pg_terminate_backend({loaders[0][0]})"))

    args = ["load", *postgres.target_args, "--table", table, *postgres.method_args]
    args += [EIGHT_COLUMNS, "-n", 20_000_000, "--jobs", jobs, "--if-exists", if_exists]

    result = act_when(args, tmp_path, all_inserting, kill_one)

    assert killed == [(True,)]
    assert_one_line_error(result, 1)
    assert postgres.count(table) == 10
    assert postgres.staging_tables() == []


def test_an_append_that_the_table_refuses_leaves_it_as_it_was(postgres, table, tmp_path):
    # The last row does not fit the table's integer column: through two connections the
    # staging table (of the table's own types) refuses it, and the table keeps its rows.
    assert load(postgres, table, "id:serial", "-n", 10, "--no-key", cwd=tmp_path).returncode == 0
    ids = pa.array([*range(100), 2**40], pa.int64())
    pq.write_table(pa.table({"id": ids}), tmp_path / "wide.parquet")

    result = load(
        postgres,
        table,
        "--from",
        "wide.parquet",
        "--if-exists",
        "append",
        "--batch-rows",
        10,
        "--jobs",
        2,
        cwd=tmp_path,
    )

    assert "out of range" in assert_one_line_error(result, 1)
    assert postgres.count(table) == 10
    assert postgres.staging_tables() == []


@pytest.mark.parametrize(
    "name",
    [
        "orders",
        "_t1",
        "Sales.Orders",
        "dbo.x",
        "",
        "1x",
        "a.1x",
        ".x",
        "x.",
        "a.b.c",
        "[dbo].[x]",
        "x y",
        "x;",
        "#t",
        "x ",
        "é",
        "a-b",
    ],
)
def test_table_names_pass_the_same_gate_as_the_probe(name):
    try:
        pullprobe("Driver=/no/such/driver.so", name, [])  # checks the name, connects to nothing
        probe_accepts = True
    except RuntimeError:
        probe_accepts = False
    try:
        split_table_name(name, "dbo")
        load_accepts = True
    except UsageError:
        load_accepts = False
    try:
        TableRegistry().add(name, LoadedTable([Column("id", "int")]))
        endpoint_accepts = True
    except ValueError:
        endpoint_accepts = False
    assert load_accepts == probe_accepts == endpoint_accepts


def test_a_table_name_with_an_undecodable_byte_is_refused_as_any_other():
    # A command line's byte that is not UTF-8 arrives as a lone surrogate, which has no UTF-8.
    with pytest.raises(UsageError, match="invalid table name"):
        split_table_name("orders\udcff", "dbo")


def test_a_date_odbc_cannot_hold_stops_the_load_and_changes_nothing(engine, table, tmp_path):
    # The last of 20 batches holds a date in the year 56728; through two connections the
    # other one has rows in its open transaction by then, which must not keep the staging
    # table from being dropped.
    days = pa.array([*range(199), 20_000_000], pa.int32()).cast(pa.date32())
    pq.write_table(pa.table({"id": pa.array(range(200)), "d": days}), tmp_path / "far.parquet")
    args = ["--from", "far.parquet", "--batch-rows", 10, "--jobs", 2]

    result = load(engine, table, *args, cwd=tmp_path)

    if engine.name == "postgres" and engine.method == "bulk":
        # COPY sends dates as PostgreSQL's own, whose years reach 5874897.
        assert result.returncode == 0, result.stderr
        assert engine.rows(f"SELECT CAST(d AS text) FROM public.{table} WHERE id = 199") == [
            ("56728-02-22",)
        ]
        return
    assert "column 'd' holds a value in the year 56728" in assert_one_line_error(result, 1)
    if engine.name == "sqlite":
        assert sorted(path.name for path in tmp_path.iterdir()) == ["far.parquet"]
    else:
        assert not engine.exists(table)
        assert engine.staging_tables() == []


@pytest.mark.parametrize("jobs", [1, 2])
def test_append_converts_to_the_tables_own_types(postgres, table, tmp_path, jobs):
    # Text into a date column: the server converts what psqlODBC sends, through one
    # connection or through a staging table of the table's own types.
    with postgres.connect() as connection:
        connection.execute(f"CREATE TABLE public.{table} (id bigint, day date)")
    days = pa.array([f"2024-01-{k % 28 + 1:02d}" for k in range(100)])
    pq.write_table(pa.table({"id": pa.array(range(100)), "day": days}), tmp_path / "days.parquet")
    args = ["--from", "days.parquet", "--if-exists", "append", "--batch-rows", 10, "--jobs", jobs]

    result = load(postgres, table, *args, cwd=tmp_path)

    assert result.returncode == 0, result.stderr
    loaded = postgres.rows(f"SELECT id, day FROM public.{table} ORDER BY id")
    assert [(id_, str(day)) for id_, day in loaded] == list(zip(range(100), days.to_pylist()))
    assert postgres.staging_tables() == []


def test_a_type_the_drivers_catalogue_lacks_is_refused_unless_appending(tmp_path):
    # The SQLite3 ODBC driver lists no DECIMAL or NUMERIC type.
    prices = pa.array([Decimal("1.25"), None, Decimal("-3.50")], pa.decimal128(10, 2))
    pq.write_table(pa.table({"id": [1, 2, 3], "price": prices}), tmp_path / "p.parquet")
    args = ["--table", "t", "--from", "p.parquet", "--types-from-driver"]

    refused = vexal("load", "--sqlite", "new.db", *args, cwd=tmp_path)

    line = assert_one_line_error(refused, 1)
    assert "column 'price' has the type decimal128(10, 2), for which the driver lists no" in line
    assert sorted(path.name for path in tmp_path.iterdir()) == ["p.parquet"]
    # An append needs no type names: the table's own column takes the values.
    with contextlib.closing(sqlite3.connect(tmp_path / "old.db")) as connection:
        connection.execute("CREATE TABLE t (id INTEGER, price NUMERIC(10,2))")
        connection.commit()
    appended = vexal("load", "--sqlite", "old.db", *args, "--if-exists", "append", cwd=tmp_path)
    assert appended.returncode == 0, appended.stderr
    with contextlib.closing(sqlite3.connect(tmp_path / "old.db")) as connection:
        rows = connection.execute("SELECT id, price FROM t ORDER BY id").fetchall()
    assert rows == [(1, 1.25), (2, None), (3, -3.5)]


def write_text_with_nul(path: Path) -> None:
    """30 rows whose text in row 25 (in the third batch of ten) holds a NUL character."""
    texts = [f"v{k}" for k in range(30)]
    texts[24] = "a\x00b"
    pq.write_table(pa.table({"id": pa.array(range(30), pa.int64()), "s": texts}), path)


@pytest.mark.parametrize("if_exists", ["fail", "append"])
@pytest.mark.parametrize("jobs", [1, 2])
def test_text_with_nul_is_refused_by_postgresql(postgres, table, tmp_path, jobs, if_exists):
    # PostgreSQL's text cannot hold a NUL (psqlODBC would cut the value there): the load stops
    # as the batch holding it is converted, before it is sent, and names the row.
    write_text_with_nul(tmp_path / "nul.parquet")
    if if_exists == "append":
        assert load(postgres, table, "id:int64,s:string", "-n", 5, cwd=tmp_path).returncode == 0
    args = ["--from", "nul.parquet", "--if-exists", if_exists, "--batch-rows", 10, "--jobs", jobs]

    result = load(postgres, table, *args, cwd=tmp_path)

    line = assert_one_line_error(result, 1)
    assert "row 25 of column 's' holds a NUL character" in line
    if if_exists == "append":
        assert postgres.count(table) == 5
    else:
        assert not postgres.exists(table)
    assert postgres.staging_tables() == []


@pytest.mark.parametrize("engine", ["sqlite-bulk", "sqlite-odbc", "mariadb"], indirect=True)
def test_text_with_nul_is_kept_where_the_database_holds_it(engine, table, tmp_path):
    write_text_with_nul(tmp_path / "nul.parquet")

    result = load(engine, table, "--from", "nul.parquet", "--batch-rows", 10, cwd=tmp_path)

    assert result.returncode == 0, result.stderr
    query = f"SELECT s FROM {engine.default_schema}.{table} WHERE id = 24"
    if engine.name == "sqlite":  # the SQLite3 ODBC driver would cut it on the way out
        with contextlib.closing(sqlite3.connect(engine.sqlite_file)) as connection:
            assert connection.execute(query).fetchall() == [("a\x00b",)]
    else:
        assert engine.rows(query) == [("a\x00b",)]


@pytest.mark.parametrize(
    ("engine", "name", "message"),
    [
        *(
            pytest.param(engine, "a\x00b", "holds a NUL character", id=f"{engine}-nul")
            for engine in ENGINES
        ),
        # 64 bytes of UTF-8 in 32 characters: over PostgreSQL's 63 bytes.
        pytest.param("postgres-bulk", "é" * 32, "is 64 bytes of UTF-8 long", id="postgres-64"),
        pytest.param("mariadb", "c" * 65, "is 65 characters long", id="mariadb-65"),
    ],
    indirect=["engine"],
)
@pytest.mark.parametrize("source", ["schema", "file"])
def test_column_names_a_database_cannot_keep_are_refused(
    engine, table, tmp_path, name, message, source
):
    if source == "schema":
        (tmp_path / "s.json").write_text(json.dumps({"id": "serial", name: "int32"}))
        args = ["s.json", "-n", 3]
    else:
        data = pa.table({"id": pa.array([1, 2, 3]), name: pa.array([4, 5, 6], pa.int32())})
        pq.write_table(data, tmp_path / "s.parquet")
        args = ["--from", "s.parquet"]
    before = sorted(tmp_path.iterdir())

    result = load(engine, table, *args, cwd=tmp_path)

    line = assert_one_line_error(result, 2)
    assert f"column name {name!r} {message}" in line
    if engine.name == "sqlite":
        assert sorted(tmp_path.iterdir()) == before  # no database file made
    else:
        assert not engine.exists(table)
        assert engine.staging_tables() == []


# 63 bytes of UTF-8 in PostgreSQL, 64 characters (128 bytes) in MariaDB.
@pytest.mark.parametrize(
    ("engine", "name"),
    [("postgres-bulk", "é" * 31 + "c"), ("postgres-odbc", "é" * 31 + "c"), ("mariadb", "é" * 64)],
    indirect=["engine"],
)
def test_column_names_as_long_as_the_database_keeps_arrive_whole(engine, table, tmp_path, name):
    (tmp_path / "s.json").write_text(json.dumps({"id": "serial", name: "int32"}))

    result = load(engine, table, "s.json", "-n", 3, cwd=tmp_path)

    assert result.returncode == 0, result.stderr
    # Read as text: the drivers' column descriptions garble names beyond ASCII.
    names = engine.rows(
        "SELECT column_name FROM information_schema.columns WHERE table_schema = "
        f"'{engine.default_schema}' AND table_name = '{table}' ORDER BY ordinal_position"
    )
    assert names == [("id",), (name,)]


# How another session holds a lock on a table in an open transaction, and the sessions that
# wait for one, by database.
TABLE_LOCKS = {
    "postgres": "LOCK TABLE public.{table} IN ACCESS EXCLUSIVE MODE",
    "mariadb": "LOCK TABLES vexal_load.{table} WRITE",
}
LOCK_WAITERS = {
    "postgres": "SELECT pid FROM pg_stat_activity WHERE wait_event_type = 'Lock'",
    "mariadb": "SELECT id FROM information_schema.processlist WHERE state LIKE 'Waiting for%lock'",
}


# The load's statement waits on the server, inside a native call, which a signal handled in
# Python alone would not end until the other session let go. Each way of loading waits at a
# statement of its own: the insert, the staging table's copy of the target's columns, the
# DROP of the table it replaces, the swap of the staging table into its place.
@pytest.mark.parametrize("stop", STOPS)
@pytest.mark.parametrize(
    "if_exists, jobs",
    [
        pytest.param("append", 1, id="append-through-one-connection"),
        pytest.param("append", 2, id="append-through-a-staging-table"),
        pytest.param("replace", 1, id="replace-through-one-connection"),
        pytest.param("replace", 2, id="replace-through-a-staging-table"),
    ],
)
@pytest.mark.parametrize("engine", ["postgres-bulk", "postgres-odbc", "mariadb"], indirect=True)
def test_a_load_waiting_for_a_lock_ends_when_stopped(
    engine, table, tmp_path, if_exists, jobs, stop
):
    # No key: the load appends the same ids again.
    assert load(engine, table, "id:serial", "-n", 10, "--no-key", cwd=tmp_path).returncode == 0
    holder = engine.connect()
    holder.autocommit = False
    holder.execute(TABLE_LOCKS[engine.name].format(table=table))
    args = ["load", *engine.target_args, "--table", table, *engine.method_args]
    args += ["id:serial", "-n", 100, "--no-key"]
    args += ["--if-exists", if_exists, "--jobs", jobs]
    stopped_at: list[float] = []

    def send(process) -> None:
        stop.send(process)
        stopped_at.append(time.monotonic())

    try:
        # The lock is held until the test lets go, far longer than the command may take.
        result = act_when(
            args, tmp_path, lambda: bool(engine.rows(LOCK_WAITERS[engine.name])), send
        )
        ended_after = time.monotonic() - stopped_at[0]
    finally:
        holder.rollback()
        holder.close()

    assert result.returncode == stop.exit_code, result.stderr
    assert result.stderr.strip().splitlines() == stop.stderr
    assert ended_after < 10  # (it ends within about a second)
    assert engine.count(table) == 10
    assert engine.staging_tables() == []


@pytest.mark.parametrize("jobs", [1, 2])
def test_a_value_the_server_refuses_halfway_leaves_the_table_as_it_was(
    postgres, table, tmp_path, jobs
):
    # Row 25 of 30 (in the third batch of ten) breaks the table's CHECK, which nothing but
    # the server knows: it refuses the row after the first batches went in, by either method.
    with postgres.connect() as connection:
        connection.execute(f"CREATE TABLE public.{table} (id bigint CHECK (id <> 24), s text)")
        connection.execute(f"INSERT INTO public.{table} VALUES (-1, 'old')")
    data = pa.table({"id": pa.array(range(30), pa.int64()), "s": ["abc"] * 30})
    pq.write_table(data, tmp_path / "long.parquet")
    args = ["--from", "long.parquet", "--if-exists", "append", "--batch-rows", 10, "--jobs", jobs]

    result = load(postgres, table, *args, cwd=tmp_path)

    assert "violates check constraint" in assert_one_line_error(result, 1)
    assert postgres.rows(f"SELECT id, s FROM public.{table}") == [(-1, "old")]
    assert postgres.staging_tables() == []


@pytest.mark.parametrize(
    ("engine", "args", "message"),
    [
        pytest.param(
            "mariadb", [], "MariaDB has no bulk method in vexal: use --method odbc", id="mariadb"
        ),
        pytest.param(
            "sqlite-bulk",
            ["--types-from-driver"],
            "--types-from-driver binds values the ODBC way: use it with --method odbc",
            id="types-from-driver",
        ),
    ],
    indirect=["engine"],
)
def test_a_bulk_load_the_database_cannot_take_exits_2(engine, table, tmp_path, args, message):
    result = load(engine, table, "id:serial", "-n", 3, "--method", "bulk", *args, cwd=tmp_path)

    assert message in assert_one_line_error(result, 2)
    if engine.name == "sqlite":
        assert list(tmp_path.iterdir()) == []
    else:
        assert not engine.exists(table)


def primary_key(engine: Engine, table: str) -> list[str]:
    """The columns of the table's primary key, as the database's catalogue lists them."""
    if engine.name == "sqlite":
        with contextlib.closing(sqlite3.connect(engine.sqlite_file)) as connection:
            info = connection.execute(f"PRAGMA table_info({table})").fetchall()
        return [row[1] for row in info if row[5]]
    return [
        row[0]
        for row in engine.rows(
            "SELECT k.column_name FROM information_schema.table_constraints c "
            "JOIN information_schema.key_column_usage k ON k.constraint_name = c.constraint_name "
            "AND k.table_schema = c.table_schema AND k.table_name = c.table_name "
            "WHERE c.constraint_type = 'PRIMARY KEY' "
            f"AND c.table_schema = '{engine.default_schema}' AND c.table_name = '{table}'"
        )
    ]


@pytest.mark.parametrize("jobs", [1, 2])
def test_a_created_tables_serial_column_is_its_key(engine, table, tmp_path, jobs):
    schema = "x:int32,id:serial,s:string"
    args = ["--batch-rows", 100, "--jobs", jobs]
    assert load(engine, table, schema, "-n", 1000, *args, cwd=tmp_path).returncode == 0
    assert primary_key(engine, table) == ["id"]

    # Its rows' ids again: the key refuses them, and the table is as it was.
    refused = load(engine, table, schema, "-n", 10, "--if-exists", "append", *args, cwd=tmp_path)
    assert_one_line_error(refused, 1)
    assert engine.count(table) == 1000

    replaced = load(
        engine, table, schema, "-n", 10, "--if-exists", "replace", *args, "--no-key", cwd=tmp_path
    )
    assert replaced.returncode == 0, replaced.stderr
    assert primary_key(engine, table) == []
    assert engine.count(table) == 10
    assert engine.staging_tables() == []


@pytest.mark.parametrize("jobs", [1, 2])
def test_long_text_goes_to_mariadb_in_round_trips_within_its_largest_packet(
    mariadb, table, tmp_path, jobs
):
    # 2,000 rows of 20,000 to 40,000 characters are about 60 MB, a batch of the default
    # size: the server's default max_allowed_packet of 16 MiB would refuse them in one.
    schema = "id:serial,note:varchar(max, 20000..40000)"

    result = load(mariadb, table, schema, "-n", 2000, "--jobs", jobs, cwd=tmp_path)

    assert result.returncode == 0, result.stderr
    assert mariadb.rows("SELECT @@max_allowed_packet") == [(16 * 1024 * 1024,)]
    kinds = {"id": "serial", "note": "varchar(max, 20000..40000)"}
    lengths = pa.table(rowsmith.generate(kinds, 2000, 42, 0.0))["note"].to_pylist()
    loaded = mariadb.rows(f"SELECT id, CHAR_LENGTH(note) FROM vexal_load.{table} ORDER BY id")
    assert loaded == [(k + 1, len(text)) for k, text in enumerate(lengths)]
