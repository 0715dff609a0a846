"""The wire ceilings: each drain counts every row of a real server's result over its own
protocol (PostgreSQL, MariaDB, SQLite, and TDS from the vexal endpoint), and fails in one
message where it cannot."""

from __future__ import annotations

from types import SimpleNamespace

import pytest
from support.realdb import ORDERS, ORDERS_EMPTY, ORDERS_SMALL, Database
from support.tds_endpoint import TABLES as SERVED_TABLES
from support.tds_endpoint import USER, serving

import vexal
from vexal import _wireprobe
from vexal.databases.target import Target
from vexal.measure.ceiling import Point, Run, Strategy
from vexal.measure.compare import CompareResult
from vexal.measure.probe import ProbeResult, WireCeiling
from vexal.measure.reader_process import ReaderOutcome
from vexal.measure.wire_ceiling import WAYS, drain, drain_parameters

PATH_OF_ENGINE = {"postgres": "postgresql", "mariadb": "mysql", "sqlite": "sqlite"}


@pytest.mark.parametrize(
    "table", [ORDERS, ORDERS_SMALL, ORDERS_EMPTY], ids=lambda table: f"table {table.name}"
)
def test_every_drain_of_a_database_counts_every_row(database: Database, table) -> None:
    path = PATH_OF_ENGINE[database.engine]
    for way in WAYS[path]:
        figures = drain(way.name, database.conn_str, database.table_name(table))
        assert figures["rows"] == figures["total_rows"] == table.rows, way.name
        parts = [figures[part] for part in ("connect_s", "execute_s", "fetch_s", "close_s")]
        assert all(part >= 0 for part in parts) and figures["connect_s"] > 0, way.name


@pytest.fixture(scope="module")
def endpoint():
    with serving() as served:
        yield served


@pytest.mark.parametrize("served", SERVED_TABLES, ids=lambda served: f"served table {served.name}")
def test_the_tds_drain_counts_every_row_the_endpoint_serves(endpoint, served) -> None:
    figures = drain("tds", endpoint.conn_str(), f"dbo.{served.name}")
    assert figures["rows"] == served.rows
    # Every row's bytes crossed the wire: at least the id column's four bytes a row.
    assert figures["wire_bytes"] > 4 * served.rows


@pytest.mark.parametrize(
    "packet_size", [512, 4096, 32767], ids=lambda size: f"packets of {size} bytes"
)
def test_the_tds_drain_walks_values_across_packet_boundaries(endpoint, packet_size) -> None:
    port = str(endpoint.endpoint.port)
    figures = _wireprobe.tds(
        "127.0.0.1", port, USER, endpoint.password, "dbo.wide", packet_size=packet_size
    )
    assert figures["rows"] == 200_000


def test_the_tds_drain_reports_a_refused_login(endpoint) -> None:
    with pytest.raises(RuntimeError, match="refused the login: .*[Ll]ogin failed"):
        drain("tds", endpoint.conn_str(password="wrong"), "dbo.wide")


def test_the_tds_drain_refuses_a_server_that_requires_encryption() -> None:
    with serving(SERVED_TABLES[:1], encryption="required") as served:
        with pytest.raises(RuntimeError, match="requires encryption"):
            drain("tds", served.conn_str(), "dbo.all_kinds")


@pytest.mark.parametrize(
    "way", [way.name for ways in WAYS.values() for way in ways], ids=lambda name: f"drain {name}"
)
def test_a_table_name_that_is_no_plain_name_is_refused_before_connecting(way) -> None:
    # No server listens on these parameters: the refusal must come first.
    arguments = {
        "postgres_copy": {"parameters": {"host": "127.0.0.1", "port": "1"}},
        "postgres_extended": {"parameters": {"host": "127.0.0.1", "port": "1"}},
        "mysql": dict(host="127.0.0.1", port=1, user="u", password="p", database="d"),
        "mysql_binary": dict(host="127.0.0.1", port=1, user="u", password="p", database="d"),
        "tds": dict(host="127.0.0.1", port="1", user="u", password="p"),
        "sqlite": dict(path="/nonexistent/x.db"),
    }[way]
    with pytest.raises(ValueError, match="invalid table name"):
        getattr(_wireprobe, way)(**arguments, table="t; DROP TABLE t")


def test_a_missing_table_is_the_database_s_error(database: Database) -> None:
    path = PATH_OF_ENGINE[database.engine]
    for way in WAYS[path]:
        with pytest.raises(RuntimeError, match="(?i)no_such_table|doesn't exist|no such table"):
            drain(
                way.name,
                database.conn_str,
                database.table_name(ORDERS).replace("orders", "no_such_table"),
            )


@pytest.mark.parametrize(
    ("path", "conn_str", "expected"),
    [
        (
            "postgresql",
            "Driver=x;Servername=db;Port=5433;Database=d;Username=u;Password={p;w}",
            {
                "parameters": {
                    "host": "db",
                    "port": "5433",
                    "dbname": "d",
                    "user": "u",
                    "password": "p;w",
                }
            },
        ),
        (
            "postgresql",
            "Driver=x;Server=db;Database=d;UID=u",
            {"parameters": {"host": "db", "dbname": "d", "user": "u"}},
        ),
        (
            "tds",
            "Driver=x;Server=tcp:db,14330;UID=u;PWD=p;Database=d",
            {"host": "db", "port": "14330", "user": "u", "password": "p", "database": "d"},
        ),
        (
            "tds",
            "Driver=x;Server=db;UID=u;PWD=p",
            {"host": "db", "port": "1433", "user": "u", "password": "p", "database": ""},
        ),
        (
            "mysql",
            "Driver=x;Server=db;Port=3307;Database=d;UID=u;PWD=p",
            {
                "host": "db",
                "port": 3307,
                "user": "u",
                "password": "p",
                "database": "d",
                "unix_socket": "",
            },
        ),
        ("sqlite", "Driver=x;Database=/tmp/a b.db;JournalMode=WAL", {"path": "/tmp/a b.db"}),
    ],
    ids=[
        "PostgreSQL keys of psqlODBC, a password in braces",
        "PostgreSQL keys of other drivers, no port",
        "SQL Server's tcp:host,port",
        "SQL Server's default port",
        "MariaDB's keys",
        "SQLite's file",
    ],
)
def test_the_drains_connect_where_the_odbc_connection_string_says(path, conn_str, expected):
    assert drain_parameters(path, conn_str) == expected


# ---- readers against the ceiling of their own path -----------------------------------------


def point_of(strategy, rates: list[float], rows: int = 1000) -> Point:
    runs = [
        Run(
            {"total_rows": rows, "fetch_s": 1.0},
            {"wall_s": rows / rate, "cpu_user_s": 0.0, "cpu_system_s": 0.0},
        )
        for rate in rates
    ]
    return Point(strategy, "test", runs=runs)


@pytest.mark.parametrize(
    ("path", "wire_rates", "reader_rate", "of_its_path", "of_fastest", "above"),
    [
        ("odbc", [290, 300, 310], 90, 90, 30, False),
        (None, [290, 300, 310], 90, 90, 30, False),
        ("postgresql", [290, 300, 310], 150, 50, 50, False),
        ("postgresql", [290, 300, 310], 320, 320 / 3, 320 / 3, True),
        ("postgresql", [290, 300, 310], 305, 305 / 3, 305 / 3, False),
        ("postgresql", None, 150, None, 150, False),
    ],
    ids=[
        "an ODBC reader: a share of ODBC's ceiling and of the wire's",
        "a reader of an earlier vexal, naming no path, is judged by ODBC's",
        "a wire reader above ODBC's ceiling is judged by its own path's",
        "a wire reader above every run of its path's ceiling is flagged",
        "a wire reader within its path's spread is not",
        "a wire reader whose path was not measured has no share of it",
    ],
)
def test_a_reader_is_a_share_of_its_own_path_and_of_the_fastest(
    path, wire_rates, reader_rate, of_its_path, of_fastest, above
):
    odbc = point_of(Strategy(64, (("id", "typed"),)), [95, 100, 105])
    probed = ProbeResult(Target(conn_str="", schema="main", table="t"), ceiling=odbc)
    if wire_rates is not None:
        probed.wire = WireCeiling("postgresql", [point_of(WAYS["postgresql"][0], wire_rates)])
    outcome = ReaderOutcome(
        "a reader",
        rows=1000,
        runs=({"wall_s": 1000 / reader_rate, "cpu_user_s": 0.0, "cpu_system_s": 0.0},),
        # The definition run, of which the outcome takes its path.
        reader=SimpleNamespace(path=path) if path is not None else None,
    )
    result = CompareResult(probed)

    assert result.percent_of_ceiling(outcome) == (
        None if of_its_path is None else pytest.approx(of_its_path)
    )
    assert result.percent_of_fastest(outcome) == pytest.approx(of_fastest)
    assert result.above_ceiling(outcome) is above


@pytest.mark.python_child
def test_a_probe_of_the_endpoint_has_the_tds_ceiling_beside_odbc_s(endpoint) -> None:
    result = vexal.probe(
        "dbo.wide", conn_str=endpoint.conn_str(), block_sizes=[4096], repeat=1, workers=[1]
    )
    document = result.to_dict()
    wire = document["wire_ceiling"]
    assert wire["path"] == "tds" and not wire["refused"] and wire["rows"] == 200_000
    assert wire["peak_rss_bytes"]["median"] > 0
    assert document["fastest_path"] in ("odbc", "tds")
    # The endpoint answers no SUM: the payload is left out, and the note says why.
    assert document["payload_bytes"] is None
    assert any(note.startswith("payload bytes per second not measured") for note in result.notes)
