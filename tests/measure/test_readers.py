"""The readers of ``vexal compare``: each definition reads a real database's table with the
values it holds (in a child interpreter, as compare runs it, since some readers abort theirs),
how the settings of the command line are read, and how a reader of another protocol finds the
server of an ODBC connection string."""

from __future__ import annotations

import json
import subprocess
import sys

import pytest
from support.cli_run import unicode_psqlodbc
from support.realdb import EVENTS, READERS_HERE, generated
from support.tds_endpoint import TableSpec, serving

from vexal.measure import reader_process, readers

pytestmark = pytest.mark.python_child

DBMS_OF = {"postgres": "PostgreSQL", "sqlite": "SQLite", "mariadb": "MariaDB"}
SCHEMA_OF = {"postgres": "dbo", "sqlite": "main", "mariadb": "vexal"}

# Reads with a reader's definition in a fresh interpreter and prints, sorted by the first
# column, the row count and the first two columns of the first, second and last rows, as text.
_SAMPLE = r"""
import json, math, sys
from vexal.measure import reader_process, readers

request = json.load(sys.stdin)
source = readers.Source(**request["source"])
reader = readers.definition(request["name"], source.dbms_name)
choice = readers.Choice(request["name"], tuple(request["given"].items()))
values, _ = choice.settings(reader, source.dbms_name)
result = reader.read(source, values)
if isinstance(result, list):
    rows = [tuple(row) for row in result]
elif hasattr(result, "itertuples"):  # pandas
    rows = list(result.itertuples(index=False, name=None))
elif hasattr(result, "to_arrow"):  # polars
    rows = result.rows()
else:  # Arrow
    rows = [tuple(row.values()) for row in result.to_pylist()]
rows.sort(key=lambda row: row[0])

def text(value):
    if value is None or (isinstance(value, float) and math.isnan(value)):
        return None
    return str(int(value)) if isinstance(value, float) and value.is_integer() else str(value)

picked = [rows[0], rows[1], rows[-1]]
print(json.dumps({"rows": len(rows), "sample": [[text(v) for v in row[:2]] for row in picked]}))
"""


def read_sample(name: str, source: readers.Source, given: dict | None = None) -> dict:
    request = {"name": name, "source": vars(source), "given": given or {}}
    run = subprocess.run(
        [sys.executable, "-c", _SAMPLE],
        input=json.dumps(request),
        capture_output=True,
        text=True,
        timeout=120,
    )
    assert run.returncode == 0, run.stderr[-2000:]
    return json.loads(run.stdout)


def source_of(database, table_name: str) -> readers.Source:
    conn_str = database.conn_str
    if database.engine == "postgres":
        conn_str = unicode_psqlodbc(conn_str)
    engine = database.engine
    return readers.Source(conn_str, DBMS_OF[engine], SCHEMA_OF[engine], table_name)


def expected_sample(engine: str) -> list[list[str | None]]:
    table = generated(EVENTS, engine)
    rows = sorted(zip(table["seq"].to_pylist(), table["label"].to_pylist()))
    return [[str(seq), label] for seq, label in (rows[0], rows[1], rows[-1])]


@pytest.mark.parametrize(
    ("engine", "name"),
    [(engine, name) for engine, names in READERS_HERE.items() for name in names],
    ids=[f"{name} on {engine}" for engine, names in READERS_HERE.items() for name in names],
)
def test_each_reader_reads_every_row_and_its_values(request, engine, name):
    database = request.getfixturevalue(f"{engine}_db")
    source = source_of(database, EVENTS.name)
    reader = readers.definition(name, source.dbms_name)
    assert reader.path == READERS_HERE[engine][name]

    read = read_sample(name, source)

    assert read == {"rows": EVENTS.rows, "sample": expected_sample(engine)}


# The endpoint's table: a name and an id of its own, so that the sample is sorted alike.
SERVED = TableSpec("events", "id:serial,label:string,at:timestamp", 2_000)
READERS_OF_THE_ENDPOINT = {
    "pyodbc": "odbc",
    "arrow-odbc": "odbc",
    "polars": "odbc",
    "pandas": "odbc",
    "mssql-python": "odbc",
    "mssql-python-arrow": "odbc",
    "pymssql": "tds",
    "connectorx": "tds",
}


@pytest.fixture(scope="module")
def served_events():
    with serving((SERVED,)) as served:
        yield readers.Source(served.conn_str(), "Microsoft SQL Server", "dbo", SERVED.name)


@pytest.mark.parametrize("name", list(READERS_OF_THE_ENDPOINT), ids=lambda name: f"{name}")
def test_each_reader_reads_the_endpoints_table_and_its_values(served_events, name):
    assert readers.definition(name, served_events.dbms_name).path == READERS_OF_THE_ENDPOINT[name]

    read = read_sample(name, served_events)

    table = SERVED.generated()
    rows = sorted(zip(table["id"].to_pylist(), table["label"].to_pylist()))
    sample = [[str(i), label] for i, label in (rows[0], rows[1], rows[-1])]
    assert read == {"rows": SERVED.rows, "sample": sample}


def test_connectorx_partitions_read_every_row_once(postgres_db):
    source = source_of(postgres_db, EVENTS.name)

    read = read_sample("connectorx", source, {"partitions": "3", "partition_on": "seq"})

    assert read == {"rows": EVENTS.rows, "sample": expected_sample("postgres")}


@pytest.mark.parametrize(
    ("conn_str", "dbms_name", "login"),
    [
        pytest.param(
            "Driver=psqlodbcw.so;Servername=127.0.0.1;Port=5433;Database=vexal;Username=bench",
            "PostgreSQL",
            readers.Login("127.0.0.1", 5433, "vexal", "bench", ""),
            id="psqlODBC's keys",
        ),
        pytest.param(
            "Driver=x;Server=db.local;Database=shop;UID=me;PWD={p;w=d}",
            "MariaDB",
            readers.Login("db.local", 3306, "shop", "me", "p;w=d"),
            id="MariaDB's keys, its default port and a braced password",
        ),
        pytest.param(
            "Driver=x;Server=tcp:10.0.0.5,14330;UID=sa;PWD=s",
            "Microsoft SQL Server",
            readers.Login("10.0.0.5", 14330, "", "sa", "s"),
            id="SQL Server's host and port in one value",
        ),
    ],
)
def test_the_login_of_an_odbc_connection_string(conn_str, dbms_name, login):
    assert readers.login_of(readers.Source(conn_str, dbms_name, "s", "t")) == login


def test_a_url_quotes_what_would_end_its_parts():
    login = readers.Login("h", 1, "d b", "u@x", "p:/@?#")
    assert login.url("postgresql") == "postgresql://u%40x:p%3A%2F%40%3F%23@h:1/d%20b"


def test_a_connection_string_naming_no_server_is_refused_for_a_network_reader():
    with pytest.raises(ValueError, match="names no Server"):
        readers.login_of(readers.Source("DSN=shop", "PostgreSQL", "s", "t"))


@pytest.mark.parametrize(
    ("item", "label", "given"),
    [
        ("pyodbc", "pyodbc", ()),
        ("connectorx:partitions=4", "connectorx:partitions=4", (("partitions", "4"),)),
        (
            "connectorx:partitions=2:protocol=binary",
            "connectorx:partitions=2:protocol=binary",
            (("partitions", "2"), ("protocol", "binary")),
        ),
    ],
    ids=["a name alone", "a name and a setting", "two settings"],
)
def test_a_reader_of_the_command_line(item, label, given):
    choice = readers.choose(item)
    assert (choice.label, choice.given) == (label, given)


@pytest.mark.parametrize(
    ("call", "text", "message"),
    [
        (readers.choose, "odbc-magic", "unknown reader 'odbc-magic'"),
        (readers.choose, "connectorx:partitions=0", "connectorx.partitions='0': must be"),
        (readers.choose, "connectorx:partitions", "is not KEY=VALUE"),
        (readers.choose, "duckdb:threads=many", "duckdb.threads='many'"),
        (readers.choose, "connectorx:partition_on=id;drop", "plain column name"),
        (readers.reader_setting, "pyodbc.speed=11", "pyodbc has no setting 'speed'"),
        (readers.reader_setting, "pyodbc.decoding=no-such-codec", "unknown encoding"),
        (readers.reader_setting, "pyodbc", "is not NAME.KEY=VALUE"),
        (readers.reader_setting, "nope.key=1", "unknown reader 'nope'"),
    ],
    ids=[
        "an unknown reader",
        "partitions below 1",
        "a setting without a value",
        "a number that is none",
        "a column that is no plain name",
        "an unknown setting",
        "an encoding Python does not know",
        "an option without a setting",
        "an option of an unknown reader",
    ],
)
def test_a_bad_reader_setting_says_what_is_wrong(call, text, message):
    with pytest.raises(readers.BadSetting, match=message.replace("(", r"\(")):
        call(text)


def test_a_mending_default_is_taken_on_its_database_only_and_yields_to_the_users():
    [pyodbc] = readers.definitions("pyodbc")
    mended, why = readers.Choice("pyodbc").settings(pyodbc, "MariaDB")
    assert mended == {"decoding": "utf-8"}
    assert "decoding=utf-8 by default on MariaDB" in why["decoding"]
    assert readers.Choice("pyodbc").settings(pyodbc, "PostgreSQL") == ({"decoding": None}, {})
    given = readers.Choice("pyodbc", (("decoding", "latin-1"),))
    assert given.settings(pyodbc, "MariaDB") == ({"decoding": "latin-1"}, {})


@pytest.mark.parametrize(
    ("text", "shown"),
    [
        (
            "cannot connect to mysql://me:s3cret@127.0.0.1:3306/shop",
            "cannot connect to mysql://me:***@127.0.0.1:3306/shop",
        ),
        ("PWD=s3cret;UID=me failed", "PWD=***;UID=me failed"),
        ("postgresql://me@h:5432/db has no password", "postgresql://me@h:5432/db has no password"),
    ],
    ids=["a URL's password", "the connection string's", "a URL without one"],
)
def test_what_a_reader_says_is_shown_without_the_password(text, shown):
    assert reader_process.redacted(text, "Driver=x;PWD=s3cret") == shown
