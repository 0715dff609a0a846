"""``vexal serve`` as a user runs it: a process that prints a connection string and serves
until it is stopped, read through Microsoft's ODBC Driver 18 for SQL Server by pyodbc and by
``vexal probe`` and ``vexal compare``; its argument errors, a port already taken, and how
Ctrl-C, SIGTERM and a closed terminal end it."""

from __future__ import annotations

import concurrent.futures
import hashlib
import importlib.metadata
import json
import os
import re
import resource
import socket
import ssl
import subprocess
import time
from collections.abc import Iterator
from pathlib import Path

import pyarrow.parquet as pq
import pyodbc
import pytest
from support.cli_run import STOPS, VEXAL, Stop, assert_one_line_error, vexal
from support.process_status import not_under_sanitizers
from support.serve_process import Served, serve
from support.tds_endpoint import write_certificate

# Every test runs the vexal command, a Python interpreter that imports the native modules.
pytestmark = pytest.mark.python_child

# A hang fails the test instead of stalling the suite; no figure depends on it.
START_TIMEOUT_S = 60

ORDERS = "id:serial,qty:int32,name:string,amount:float64,at:timestamp,flag:bool,day:date"
ORDERS_ROWS = 3_000
SEED = 7
NULL_FRACTION = 0.1


def generated_rows(tmp_path: Path, schema: str, rows: int, seed: int, null_fraction: float):
    """The rows ``vexal generate`` writes for these arguments."""
    path = tmp_path / f"generated-{seed}-{rows}.parquet"
    result = vexal(
        "generate", schema, "-n", rows, "--seed", seed, "--null-fraction", null_fraction,
        "-o", path, cwd=tmp_path,
    )  # fmt: skip
    assert result.returncode == 0, result.stderr
    return [tuple(row.values()) for row in pq.read_table(path).to_pylist()]


def read_all(served: Served, table: str) -> list[tuple]:
    with served.connect() as connection:
        rows = connection.cursor().execute(f"SELECT * FROM {table}").fetchall()
    return [tuple(row) for row in rows]


def nothing_listens_on(port: int) -> bool:
    try:
        socket.create_connection(("127.0.0.1", port), timeout=10).close()
    except ConnectionRefusedError:
        return True
    return False


# ---------------------------------------------------------------------------------------------
# Serving one table to the driver, the probe and the readers


@pytest.fixture(scope="module")
def orders(tmp_path_factory) -> Iterator[Served]:
    folder = tmp_path_factory.mktemp("serve")
    with serve(
        ORDERS, "-n", ORDERS_ROWS, "--table", "orders", "--seed", SEED,
        "--null-fraction", NULL_FRACTION, cwd=folder,
    ) as served:  # fmt: skip
        yield served


def test_serve_prints_the_table_and_a_connection_string_for_the_wheels_driver(orders):
    from vexal._odbc_drivers import mssql_driver_library

    assert orders.conn_str.startswith(f"Driver={mssql_driver_library()};Server=127.0.0.1,")
    assert re.fullmatch(
        r"Driver=[^;]+;Server=127\.0\.0\.1,\d+;Encrypt=no;UID=vexal;PWD=[\w-]{16,}", orders.conn_str
    )
    assert orders.printed.count(orders.conn_str.split("PWD=")[1]) == 1  # printed once
    assert (
        "  dbo.orders: 3,000 rows, seed 7, null fraction 0.1; id int, qty int, name nvarchar(12), "
        "amount float, at datetime2(7), flag bit, day date\n"
    ) in orders.printed
    assert "not SQL Server" in orders.printed


def test_the_served_rows_are_generates(orders, tmp_path):
    expected = generated_rows(tmp_path, ORDERS, ORDERS_ROWS, SEED, NULL_FRACTION)
    assert read_all(orders, "dbo.orders") == expected
    assert any(None in row for row in expected)


def test_probe_measures_the_served_table(orders, tmp_path):
    result = vexal(
        "probe", "--conn-str", orders.conn_str, "--table", "dbo.orders", "--repeat", "1",
        "--block-sizes", "1024", "--workers", "1,2", "--json", "probe.json", cwd=tmp_path,
    )  # fmt: skip
    assert result.returncode == 0, result.stderr
    report = json.loads((tmp_path / "probe.json").read_text())
    # The driver names the endpoint as it names SQL Server; the endpoint says what it is.
    assert report["data_source"]["dbms_name"] == "Microsoft SQL Server"
    assert report["data_source"]["served_by"] == {
        "name": "vexal endpoint",
        "version": importlib.metadata.version("vexal"),
    }
    assert report["ceiling"]["rows"] == ORDERS_ROWS
    parallel = report["parallel"]
    assert parallel["total_rows"] == ORDERS_ROWS and parallel["skipped"] is None
    assert [point["rows"] for point in parallel["by_workers"].values()] == [ORDERS_ROWS] * 2
    assert orders.conn_str.split("PWD=")[1] not in result.stdout + result.stderr


def test_compare_measures_the_readers_of_the_served_table(orders, tmp_path):
    result = vexal(
        "compare", "--conn-str", orders.conn_str, "--table", "dbo.orders", "--repeat", "1",
        "--block-sizes", "1024", "--json", "compare.json", cwd=tmp_path,
    )  # fmt: skip
    assert result.returncode == 0, result.stderr
    document = json.loads((tmp_path / "compare.json").read_text())
    assert document["data_source"]["served_by"]["name"] == "vexal endpoint"
    readers = document["readers"]
    # By default every installed reader of SQL Server (the suite installs the readers extra),
    # each with the road it takes.
    assert {name: figures["path"] for name, figures in readers.items()} == {
        "pyodbc": "odbc",
        "arrow-odbc": "odbc",
        "polars": "odbc",
        "pandas": "odbc",
        "mssql-python": "odbc",
        "mssql-python-arrow": "odbc",
        "connectorx": "tds",
        "pymssql": "tds",
    }
    for name, figures in readers.items():
        assert figures["rows"] == ORDERS_ROWS, (name, figures)


def test_compare_reads_the_served_table_on_as_many_connections_as_the_ceiling(orders, tmp_path):
    result = vexal(
        "compare", "--conn-str", orders.conn_str, "--table", "dbo.orders", "--repeat", "1",
        "--block-sizes", "1024", "--readers", "connectorx:partitions=2", "--json", "compare.json",
        cwd=tmp_path,
    )  # fmt: skip
    assert result.returncode == 0, result.stderr
    report = json.loads((tmp_path / "compare.json").read_text())
    partitioned = report["readers"]["connectorx:partitions=2"]
    assert partitioned["rows"] == ORDERS_ROWS and partitioned["connections"] == 2
    assert report["parallel"]["by_workers"]["2"]["rows"] == ORDERS_ROWS
    assert partitioned["measured_against"] == "parallel_pullprobe on 2 connections"


# ---------------------------------------------------------------------------------------------
# A tables file


def test_a_tables_file_serves_its_tables_beside_the_command_lines(tmp_path):
    (tmp_path / "events.json").write_text('{"id": "serial", "kind": "int16", "at": "timestamp"}')
    tables = [
        # A schema file beside the tables file, its own seed and null fraction.
        {
            "name": "sales.events",
            "schema": "events.json",
            "rows": "1,500",
            "seed": 3,
            "null_fraction": 0.2,
        },  # fmt: skip
        # --seed and --null-fraction of the command line, a schema object.
        {"name": "tiny", "schema": {"id": "serial", "label": "string"}, "rows": 10},
        {
            "name": "wide_text",
            "schema": "id:serial,note:string",
            "rows": 20,
            "declared_types": {"note": "varchar(max)"},
        },  # fmt: skip
    ]
    (tmp_path / "tables.json").write_text(json.dumps(tables))
    with serve(
        "id:serial,x:int64", "-n", 5, "--table", "first", "--tables", "tables.json",
        "--seed", 11, cwd=tmp_path,
    ) as served:  # fmt: skip
        assert "serving 4 tables" in served.printed
        table_lines = [line for line in served.printed.splitlines() if line.startswith("  ")]
        assert [line.split(":")[0].strip() for line in table_lines] == [
            "dbo.first",
            "sales.events",
            "dbo.tiny",
            "dbo.wide_text",
        ]
        assert "note varchar(max)" in table_lines[3]
        events = "id:serial,kind:int16,at:timestamp"
        assert read_all(served, "sales.events") == generated_rows(tmp_path, events, 1500, 3, 0.2)
        assert read_all(served, "tiny") == generated_rows(
            tmp_path, "id:serial,label:string", 10, 11, 0.0
        )
        assert read_all(served, "dbo.first") == generated_rows(
            tmp_path, "id:serial,x:int64", 5, 11, 0.0
        )


# ---------------------------------------------------------------------------------------------
# Errors


TABLES_FILES = {
    "list.json": '[{"name": "t", "schema": "id:serial", "rows": 5}]',
    "object.json": '{"name": "t", "schema": "id:serial", "rows": 5}',
    "broken.json": '[{"name": "t",',
    "typo.json": '[{"name": "t", "schema": "id:serial", "rows": 5, "sede": 3}]',
    "no_rows.json": '[{"name": "t", "schema": "id:serial"}]',
    "zero_rows.json": '[{"name": "t", "schema": "id:serial", "rows": 0}]',
    "fraction.json": '[{"name": "t", "schema": "id:serial", "rows": 5, "null_fraction": 2}]',
    "bad_type.json": '[{"name": "t", "schema": {"id": "serial", "x": "nope"}, "rows": 5}]',
    "declared.json": '[{"name": "t", "schema": "id:serial", "rows": 5,'
    ' "declared_types": {"id": "varchar(max)"}}]',
    "twice.json": '[{"name": "T", "schema": "id:serial", "rows": 5},'
    ' {"name": "dbo.t", "schema": "id:serial", "rows": 5}]',
}


@pytest.mark.parametrize(
    ("args", "message"),
    [
        ([], "nothing to serve: give SCHEMA -n ROWS --table NAME, or --tables FILE"),
        (["id:serial", "--table", "t"], "SCHEMA needs -n ROWS"),
        (["id:serial", "-n", "5"], "SCHEMA needs --table NAME"),
        (["-n", "5", "--table", "t"], "-n and --table need SCHEMA"),
        (["--shape", "lineitem"], "--shape NAME needs -n ROWS"),
        (["id:serial", "--shape", "taxi", "-n", "5"], "either SCHEMA or --shape NAME"),
        (["--shape", "orders", "-n", "5"], "invalid choice: 'orders'"),
        (["id:nope", "-n", "5", "--table", "t"], "nope"),
        (["id:serial", "-n", "5", "--table", "1t"], "table name '1t'"),
        (["id:serial", "-n", "5", "--table", "a.b.c"], "table name 'a.b.c'"),
        (["id:serial", "-n", "0", "--table", "t"], "must be at least 1"),
        (["id:serial", "-n", "5", "--table", "t", "--port", "70000"], "from 0 to 65535"),
        (["id:serial", "-n", "5", "--table", "t", "--login-timeout", "0"], "seconds above 0"),
        (["id:serial", "-n", "5", "--table", "t", "--idle-timeout", "soon"], "'soon' is not a"),
        (["id:serial", "-n", "5", "--table", "t", "--max-connections", "0"], "at least 1"),
        (["id:serial", "-n", "5", "--table", "t", "--encryption", "on"], "invalid choice: 'on'"),
        (["id:serial", "-n", "5", "--table", "t", "--latency", "-1"], "0 milliseconds or more"),
        (["id:serial", "-n", "5", "--table", "t", "--latency", "nan"], "0 milliseconds or more"),
        (["id:serial", "-n", "5", "--table", "t", "--latency", "20ms"], "'20ms' is not a number"),
        (
            ["id:serial", "-n", "5", "--table", "t", "--latency-each-packet"],
            "--latency-each-packet needs --latency MS",
        ),
        (
            ["id:serial", "-n", "5", "--table", "t", "--tls-cert", "c.pem"],
            "--tls-cert PATH needs --tls-key PATH",
        ),
        (
            ["id:serial", "-n", "5", "--table", "t", "--tls-key", "k.pem"],
            "--tls-key PATH needs --tls-cert PATH",
        ),
        (
            [
                "id:serial",
                "-n",
                "5",
                "--table",
                "t",
                "--tls-cert",
                "c.pem",
                "--tls-key",
                "k.pem",
                "--encryption",
                "off",
            ],
            "--tls-cert and --tls-key are of no use with --encryption off",
        ),  # fmt: skip
        (
            ["id:serial", "-n", "5", "--table", "t", "--tls-cert", "c.pem", "--tls-key", "k.pem"],
            "cannot use the TLS certificate 'c.pem' with the key 'k.pem': No such file or "
            "directory",
        ),
        (
            ["id:serial", "-n", "5", "--table", "t", "--transaction-log", "8 gigs"],
            "argument --transaction-log: '8 gigs' is not a size",
        ),
        (
            ["id:serial", "-n", "5", "--table", "t", "--transaction-log", "0MiB"],
            "argument --transaction-log: must be at least 1 byte",
        ),
        (["--tables", "missing.json"], "tables file 'missing.json' does not exist"),
        (["--tables", "object.json"], "must hold a JSON list of table objects"),
        (["--tables", "broken.json"], "tables file 'broken.json' is not valid JSON"),
        (["--tables", "typo.json"], "table 1 (t): unknown key 'sede'"),
        (["--tables", "no_rows.json"], "table 1 (t) has no 'rows'"),
        (["--tables", "zero_rows.json"], "table 1 (t): 'rows' must be at least 1"),
        (["--tables", "fraction.json"], "'null_fraction' must be from 0.0 to 1.0"),
        (["--tables", "bad_type.json"], "table 1 (t): Unknown column type: 'nope'"),
        (
            ["--tables", "declared.json"],
            "table 1 (t): column 'id' of type int32 cannot be served as varchar(max)",
        ),
        (["--tables", "twice.json"], "table 2 (dbo.t): the table dbo.t is given twice"),
        (
            ["id:serial", "-n", "5", "--table", "T", "--tables", "list.json"],
            "table 1 (t): the table dbo.t is given twice",
        ),
    ],
)
def test_bad_arguments_are_one_line_and_nothing_listens(tmp_path, args, message):
    for name, text in TABLES_FILES.items():
        (tmp_path / name).write_text(text)
    result = vexal("serve", *args, cwd=tmp_path, timeout=60)
    assert message in assert_one_line_error(result, 2)
    assert result.stdout == ""


@pytest.mark.parametrize(
    ("table", "served_as"), [([], "dbo.lineitem"), (["--table", "s.li"], "s.li")]
)
def test_a_shape_is_served_under_its_name_or_the_tables(tmp_path, table, served_as):
    with serve("--shape", "lineitem", "-n", 20, *table, cwd=tmp_path) as served:
        assert f"  {served_as}: 20 rows, seed 42; l_orderkey bigint, " in served.printed
        expected = generated_rows_of_shape(tmp_path, "lineitem", 20)
        assert read_all(served, served_as) == expected


def generated_rows_of_shape(tmp_path: Path, shape: str, rows: int) -> list[tuple]:
    path = tmp_path / f"{shape}.parquet"
    result = vexal("generate", "--shape", shape, "-n", rows, "-o", path, cwd=tmp_path)
    assert result.returncode == 0, result.stderr
    return [tuple(row.values()) for row in pq.read_table(path).to_pylist()]


# ---------------------------------------------------------------------------------------------
# Encryption


@pytest.mark.parametrize(
    ("args", "printed", "tls_line"),
    [
        ([], "Encrypt=no", "TLS: optional, with a certificate made for this run, SHA-256 "),
        (
            ["--encryption", "required"],
            "Encrypt=yes;TrustServerCertificate=yes",
            "TLS: required, with a certificate made for this run, SHA-256 ",
        ),
        (["--encryption", "required", "--given"], "Encrypt=yes", "TLS: required, with a "),
        (["--encryption", "off"], "Encrypt=no", "TLS: off (nothing is encrypted, the password "),
    ],
    ids=["optional", "required", "required, with a certificate given", "off"],
)
def test_the_connection_string_printed_reaches_the_endpoint_as_it_encrypts(
    tmp_path, args, printed, tls_line
):
    cert_path, key_path = write_certificate(tmp_path)
    if "--given" in args:
        args = [arg for arg in args if arg != "--given"]
        args += ["--tls-cert", cert_path, "--tls-key", key_path]
        tls_line += f"certificate given, SHA-256 {sha256_of(cert_path)}\n"
    with serve("id:serial", "-n", 5, "--table", "t", *args, cwd=tmp_path) as served:
        assert f";Server=127.0.0.1,{served.port};{printed};UID=vexal;" in served.conn_str
        assert tls_line in served.printed
        conn_str = served.conn_str
        if "--tls-cert" in args:  # a certificate of the operator's, which the client knows
            conn_str = conn_str.replace(
                "Encrypt=yes", f"Encrypt=strict;ServerCertificate={cert_path}"
            )
        with pyodbc.connect(conn_str, autocommit=True, timeout=10) as connection:
            assert connection.cursor().execute("SELECT COUNT(*) FROM t").fetchval() == 5


def sha256_of(cert_path: Path) -> str:
    der = ssl.PEM_cert_to_DER_cert(cert_path.read_text())
    return ":".join(f"{byte:02X}" for byte in hashlib.sha256(der).digest())


def test_a_port_in_use_is_a_one_line_failure(tmp_path):
    with socket.create_server(("127.0.0.1", 0)) as taken:
        port = taken.getsockname()[1]
        result = vexal("serve", "id:serial", "-n", 5, "--table", "t", "--port", port, cwd=tmp_path)
    assert assert_one_line_error(result, 1) == (
        f"vexal: error: cannot listen on 127.0.0.1:{port}: the port is in use"
    )
    assert result.stdout == ""


# ---------------------------------------------------------------------------------------------
# Limits on clients


def closed_by_the_server(sock: socket.socket) -> bool:
    """Whether the server closes the connection before the start timeout; whatever it sends
    before is dropped."""
    sock.settimeout(START_TIMEOUT_S)
    try:
        while sock.recv(65536):
            pass
    except ConnectionResetError:
        pass
    except TimeoutError:
        return False
    return True


def test_the_login_and_idle_timeouts_and_the_connection_cap_as_given(tmp_path):
    with serve(
        "id:serial", "-n", 5, "--table", "t", "--login-timeout", 1, "--idle-timeout", 1,
        "--max-connections", 1, cwd=tmp_path,
    ) as served:  # fmt: skip
        with socket.create_connection(("127.0.0.1", served.port)) as silent:
            started = time.monotonic()
            # The one connection allowed is taken: another is closed as soon as it comes.
            with socket.create_connection(("127.0.0.1", served.port)) as extra:
                assert closed_by_the_server(extra)
            assert closed_by_the_server(silent)
            assert time.monotonic() - started > 0.9
        deadline = time.monotonic() + START_TIMEOUT_S
        while True:  # until the silent one's slot is let go
            try:
                connection = served.connect()
                break
            except pyodbc.Error:
                if time.monotonic() > deadline:
                    raise
        with connection:
            assert connection.cursor().execute("SELECT COUNT(*) FROM t").fetchval() == 5
            time.sleep(2)  # idle past the idle timeout: the server has let it go
            with pytest.raises(pyodbc.Error):
                connection.cursor().execute("SELECT COUNT(*) FROM t").fetchval()
        served.process.terminate()
        assert served.process.wait(timeout=60) == 143
        logged = served.process.stderr.read().decode().splitlines()
    assert any(
        line.startswith("vexal: endpoint: 127.0.0.1:")
        and line.endswith("connection refused: the maximum number of 1 connections has already"
                          " been reached")
        for line in logged
    ), logged  # fmt: skip
    assert any(
        line.endswith("login refused, closing the connection: no login within 1 s")
        for line in logged
    ), logged


def test_running_out_of_file_descriptors_refuses_clients_for_a_while_only(tmp_path):
    with serve(
        "id:serial", "-n", 5, "--table", "t", "--login-timeout", 1, cwd=tmp_path
    ) as served:  # fmt: skip
        pid = served.process.pid
        in_use = len(os.listdir(f"/proc/{pid}/fd"))
        _, hard = resource.prlimit(pid, resource.RLIMIT_NOFILE)
        resource.prlimit(pid, resource.RLIMIT_NOFILE, (in_use + 4, hard))
        # More clients than descriptors left: accept() fails while they wait, until the
        # login timeout lets the first ones go.
        silent = [socket.create_connection(("127.0.0.1", served.port)) for _ in range(12)]
        for sock in silent:
            assert closed_by_the_server(sock)
            sock.close()
        with served.connect() as connection:
            assert connection.cursor().execute("SELECT COUNT(*) FROM t").fetchval() == 5
        served.process.terminate()
        assert served.process.wait(timeout=60) == 143
        logged = served.process.stderr.read().decode()
    assert "accepting a connection failed: [Errno 24] Too many open files" in logged


# ---------------------------------------------------------------------------------------------
# Latency: a server across a network


@pytest.mark.parametrize(
    ("options", "printed", "least_packets"),
    [
        (["--latency", 40], "Latency: 40 ms before each answer", 1),
        (
            ["--latency", 40, "--latency-each-packet"],
            "Latency: 40 ms before each answer and each packet",
            5,
        ),
    ],
    ids=["before each answer", "before each packet too"],
)
def test_latency_delays_the_answers_and_leaves_them_whole(
    tmp_path, options, printed, least_packets
):
    # 5,000 ids of 6 bytes each in their ROW tokens: 30 KB, eight packets of 4,096 bytes.
    with serve("id:serial,n:int64", "-n", 5_000, "--table", "t", *options, cwd=tmp_path) as served:
        assert printed in served.printed
        with served.connect() as connection:
            cursor = connection.cursor()
            started = time.monotonic()
            rows = cursor.execute("SELECT id FROM t").fetchall()
            took = time.monotonic() - started
    assert [row.id for row in rows] == list(range(1, 5_001))
    assert took >= least_packets * 0.040


# ---------------------------------------------------------------------------------------------
# Memory: what a connection leaves behind, and what connections hold at once

# 1,200 rows of 30 KB on average, 36 MB: a result many times a chunk's bound (a couple of
# megabytes), which a server holding a result whole, or keeping it after the connection,
# shows at once in its resident set.
LONG_TEXT = "id:serial,body:varchar(max, 20000..40000)"
LONG_TEXT_ROWS = 1_200
LONG_TEXT_BYTES = LONG_TEXT_ROWS * 30_000


def server_memory(served: Served) -> dict[str, int]:
    """The server's resident set now and at its highest ("VmRSS", "VmHWM"), in bytes."""
    status = Path(f"/proc/{served.process.pid}/status").read_text()
    return {key: int(re.search(rf"^{key}:\s+(\d+) kB", status, re.M)[1]) * 1024
            for key in ("VmRSS", "VmHWM")}  # fmt: skip


def read_long_text(served: Served, top: str = "") -> int:
    """Reads the table through its own connection, a few rows at a time; its text's bytes."""
    with served.connect() as connection:
        cursor = connection.cursor().execute(f"SELECT {top} * FROM long_text")
        read = 0
        while rows := cursor.fetchmany(100):
            read += sum(len(row.body) for row in rows)
    return read


@pytest.fixture
def long_text(tmp_path) -> Iterator[Served]:
    """The server, once it has served a first chunk: what it holds from then on is its own
    (modules imported, the allocator's pools), whatever it reads."""
    with serve(LONG_TEXT, "-n", LONG_TEXT_ROWS, "--table", "long_text", cwd=tmp_path) as served:
        read_long_text(served, top="TOP 10")
        yield served


@not_under_sanitizers
def test_sequential_reads_of_long_text_leave_the_servers_memory_flat(long_text):
    before = server_memory(long_text)
    read = read_long_text(long_text)
    assert read > LONG_TEXT_BYTES * 0.9
    first = server_memory(long_text)
    for _ in range(49):
        assert read_long_text(long_text) == read
    after = server_memory(long_text)
    # 49 more reads of 36 MB each leave less than one read's worth behind...
    assert after["VmRSS"] - first["VmRSS"] < LONG_TEXT_BYTES / 2, (before, first, after)
    # ...and no read ever held the result whole (nor twice, encoded beside its rows).
    assert after["VmHWM"] - before["VmRSS"] < LONG_TEXT_BYTES, (before, first, after)


@not_under_sanitizers
def test_concurrent_reads_of_long_text_hold_a_few_chunks_each(long_text):
    connections = 6
    before = server_memory(long_text)
    with concurrent.futures.ThreadPoolExecutor(connections) as pool:
        reads = list(pool.map(lambda _: read_long_text(long_text), range(connections)))
    assert len(set(reads)) == 1
    after = server_memory(long_text)
    # A server holding each result whole would need 6 x 36 MB at least; a chunk is 2 MiB,
    # and each connection holds it a few times over (rows, encoded, on their way out).
    bound = connections * 12 * 2**20 + 64 * 2**20
    assert after["VmHWM"] - before["VmRSS"] < bound, after
    # What the connections freed stays with the allocator's per-thread arenas for reuse (68 MB
    # after six on Python 3.13): within the same bound, and never the results themselves. The
    # sequential reads above show nothing is kept from one connection to the next.
    assert after["VmRSS"] - before["VmRSS"] < bound, after


# ---------------------------------------------------------------------------------------------
# Stopping


@pytest.mark.parametrize("stop", STOPS)
def test_a_signal_stops_serving_and_nothing_is_left_listening(tmp_path, stop: Stop):
    with serve("id:serial,s:string", "-n", 100_000, "--table", "t", cwd=tmp_path) as served:
        # A client in the middle of a result, and one idle, are let go.
        reading = served.connect()
        cursor = reading.cursor().execute("SELECT * FROM dbo.t")
        cursor.fetchmany(10)
        idle = served.connect()
        stop.send(served.process)
        assert served.process.wait(timeout=60) == stop.exit_code
        assert served.process.stderr.read().decode().splitlines() == stop.stderr
        assert nothing_listens_on(served.port)
        for connection in (reading, idle):
            with pytest.raises(pyodbc.Error):
                connection.cursor().execute("SELECT COUNT(*) FROM dbo.t").fetchall()


# ---------------------------------------------------------------------------------------------
# The driver by its registered name, where unixODBC has none registered


def test_the_registered_name_falls_back_on_the_wheels_driver_with_one_note(orders, tmp_path):
    # An empty folder as unixODBC's configuration: no driver is registered at all.
    (tmp_path / "odbc").mkdir()
    env = {**os.environ, "ODBCSYSINI": str(tmp_path / "odbc")}
    by_name = re.sub(r"^Driver=[^;]+", "Driver={ODBC Driver 18 for SQL Server}", orders.conn_str)
    note = (
        "vexal: note: no driver named 'ODBC Driver 18 for SQL Server' is registered in "
        f"{tmp_path / 'odbc' / 'odbcinst.ini'}; using Microsoft's ODBC Driver 18 for SQL Server "
        "from the mssql-python-odbc package ("
    )
    for command in (
        ["probe", "--block-sizes", "1024", "--workers", "1"],
        ["compare", "--block-sizes", "1024", "--readers", "pyodbc,polars"],
    ):
        result = subprocess.run(
            [VEXAL, *command, "--conn-str", by_name, "--table", "dbo.orders", "--repeat", "1",
             "--json", "out.json"],
            cwd=tmp_path, env=env, capture_output=True, text=True, timeout=300,
        )  # fmt: skip
        assert result.returncode == 0, result.stderr
        notes = [line for line in result.stderr.splitlines() if line.startswith("vexal: note:")]
        assert len(notes) == 1 and notes[0].startswith(note), result.stderr
        report = json.loads((tmp_path / "out.json").read_text())
        # The connection string is recorded as typed, its password masked where it stands.
        recorded = report["command_line"][report["command_line"].index("--conn-str") + 1]
        assert recorded == re.sub(r"PWD=[^;]*", "PWD=***", by_name)
        if command[0] == "compare":
            assert report["readers"]["pyodbc"]["rows"] == ORDERS_ROWS
            assert report["readers"]["polars"]["rows"] == ORDERS_ROWS
        else:
            assert report["ceiling"]["rows"] == ORDERS_ROWS
