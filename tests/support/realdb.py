"""Real databases for the fetch benchmark: throwaway PostgreSQL and MariaDB servers and a SQLite
file.

All three are reached through the third-party ODBC drivers that `bash run.sh setup` installs
(psqlODBC, MariaDB Connector/ODBC and the SQLite3 ODBC driver), named in the connection string
by the name their packages registered in unixODBC's odbcinst.ini (vexal._odbc_drivers), so no
DSN is needed and no architecture's library folder is spelled out.

Every table is made with ``vexal.rowsmith.generate`` and loaded into each database:

- PostgreSQL keeps them in schema ``dbo``, so a one-part name such as ``orders`` works as the
  benchmark qualifies it (``dbo.orders``).
- SQLite has no schema ``dbo`` on the driver's own connection (an ATTACH made from Python
  would not be visible there), so SQLite tables are named in the two-part form
  ``main.orders``, which the benchmark passes on unchanged.
- MariaDB has no schemas inside a database: its tables sit in the database ``vexal`` and are
  named ``vexal.orders`` (database.table), which the benchmark passes on unchanged too.

The fixtures that start the servers and load the tables (``postgres_db``, ``sqlite_db``,
``mariadb_db`` and ``database``, each of them in turn) are in tests/conftest.py.
"""

from __future__ import annotations

import contextlib
import getpass
import glob
import io
import os
import pwd
import re
import secrets
import shutil
import signal
import socket
import sqlite3
import subprocess
import tempfile
import time
from dataclasses import dataclass
from pathlib import Path

import pyarrow as pa
import pyarrow.csv as pacsv

from vexal._odbc_drivers import mariadb_odbc_driver, postgresql_odbc_driver
from vexal.rowsmith import generate

SETUP_HINT = "run `bash run.sh setup` to install it"


# ---------------------------------------------------------------------------------------------
# The tables


@dataclass(frozen=True)
class Column:
    name: str
    kind: str  # a vexal.rowsmith type name
    postgres: str | None  # column type in PostgreSQL; None leaves the column out there
    sqlite: str | None  # declared type in SQLite; None leaves the column out there
    mariadb: str | None  # column type in MariaDB; None leaves the column out there


@dataclass(frozen=True)
class Table:
    name: str
    rows: int
    columns: tuple[Column, ...]
    null_fraction: float = 0.05

    def columns_for(self, engine: str) -> list[Column]:
        return [column for column in self.columns if getattr(column, engine) is not None]


# One column per kind the drivers map. The comments give the SQL type code each driver reports
# for the column (psqlODBC / SQLite3 ODBC / MariaDB Connector/ODBC), which decides how the
# benchmark binds it.
ORDER_COLUMNS = (
    Column("id", "serial", "integer", "INTEGER", "INT"),  # 4 / 4 / 4
    Column("priority", "int8", None, "TINYINT", "TINYINT"),  # - / -6 / -6 (signed)
    Column("quantity", "int16", "smallint", "SMALLINT", "SMALLINT"),  # 5 / 5 / 5
    Column("store", "int32", "integer", "INTEGER", "INT"),  # 4 / 4 / 4
    Column("amount_cents", "int64", "bigint", "BIGINT", "BIGINT"),  # -5 / -5 / -5
    Column("weight", "float32", "real", "REAL", "FLOAT"),  # 7 / 8 / 7
    Column("price", "float64", "double precision", "DOUBLE", "DOUBLE"),  # 6 / 8 / 8
    Column("discount", "float64", "numeric(14,4)", "NUMERIC(14,4)", "DECIMAL(14,4)"),  # 2 / 8 / 3
    Column("customer", "string", "varchar(40)", "VARCHAR(40)", "VARCHAR(40)"),  # 12 / 12 / 12
    Column("note", "string", "text", "TEXT", "TEXT"),  # -1 / -1 / -1
    Column("ordered_on", "date", "date", "DATE", "DATE"),  # 91 / 91 / 91
    Column("placed_at", "timestamp", "timestamp", "TIMESTAMP", "DATETIME(6)"),  # 93 / 93 / 93
    # MariaDB's BOOLEAN is TINYINT(1), reported as a signed tinyint.
    Column("paid", "bool", "boolean", "BOOLEAN", "BOOLEAN"),  # -7 / -7 / -6
    Column("payload", "binary", "bytea", "BLOB", "LONGBLOB"),  # -4 (size 0) / -2 / -4
    # MariaDB's own UUID type would be reported as text, SQL_CHAR of 36.
    Column("token", "uuid", "uuid", "VARBINARY(16)", "BINARY(16)"),  # -11 / -3 / -2
)

ORDERS = Table("orders", 100_000, ORDER_COLUMNS)
ORDERS_SMALL = Table("orders_small", 1_003, ORDER_COLUMNS)
ORDERS_EMPTY = Table("orders_empty", 0, ORDER_COLUMNS)
# Loaded into PostgreSQL's schema public only, with its own row count, so that a test can
# tell which of the two orders_small tables a name reached.
PUBLIC_ORDERS_SMALL = Table("orders_small", 17, ORDER_COLUMNS)

# No id column: a whole-table read works, the id-range statements of the parallel run don't.
EVENTS = Table(
    "events",
    500,
    (
        Column("seq", "serial", "integer", "INTEGER", "INT"),
        Column("label", "string", "varchar(30)", "VARCHAR(30)", "VARCHAR(30)"),
        Column("logged_at", "timestamp", "timestamp", "TIMESTAMP", "DATETIME(6)"),
    ),
)

# Ends in a time column, which every driver reports as SQL_TYPE_TIME (92).
SHIFTS = Table(
    "shifts",
    50,
    (
        Column("id", "serial", "integer", "INTEGER", "INT"),
        Column("label", "string", "varchar(30)", "VARCHAR(30)", "VARCHAR(30)"),
        Column("starts", "time", "time", "TIME", "TIME(6)"),
    ),
)
TABLES = (ORDERS, ORDERS_SMALL, ORDERS_EMPTY, EVENTS, SHIFTS)

# MariaDB only. Connector/ODBC 3.1.15 reports FLOAT as SQL_REAL (7), which the benchmark binds
# as SQL_C_FLOAT; the driver steps through a column bound so by 8 bytes a row (the size of
# ODBC's SQLFLOAT, a double), so row k of a block lands at byte 8k: with 4-byte rows, every
# block of more than half the row-array size would write past the end of the buffer. Without
# nulls, as a null row writes nothing there.
FLOATS = Table(
    "floats",
    20_000,
    (Column("id", "serial", None, None, "INT"), Column("f", "float32", None, None, "FLOAT")),
    null_fraction=0.0,
)


def expected_columns(table: Table, engine: str) -> int:
    return len(table.columns_for(engine))


def generated(table: Table, engine: str) -> pa.Table | None:
    """The table's rows for one engine, or None when it has no rows."""
    if table.rows == 0:
        return None
    columns = table.columns_for(engine)
    exporter = generate(
        {column.name: column.kind for column in columns},
        rows=table.rows,
        seed=7,
        null_fraction=table.null_fraction,
    )
    return pa.RecordBatchReader.from_stream(exporter).read_all()


def create_statement(table: Table, engine: str, qualified_name: str) -> str:
    columns = ", ".join(
        f"{column.name} {getattr(column, engine)}" for column in table.columns_for(engine)
    )
    return f"CREATE TABLE {qualified_name} ({columns})"


# The readers of `vexal compare` that read each database here, with the road each takes.
READERS_HERE = {
    "postgres": {
        "pyodbc": "odbc",
        "arrow-odbc": "odbc",
        "polars": "odbc",
        "pandas": "odbc",
        "connectorx": "postgresql",
        "adbc": "postgresql",
        "duckdb": "postgresql",
    },
    "sqlite": {
        "pyodbc": "odbc",
        "arrow-odbc": "odbc",
        "polars": "odbc",
        "pandas": "odbc",
        "connectorx": "sqlite",
        "adbc": "sqlite",
        "duckdb": "sqlite",
    },
    "mariadb": {
        "pyodbc": "odbc",
        "arrow-odbc": "odbc",
        "polars": "odbc",
        "pandas": "odbc",
        "connectorx": "mysql",
        "duckdb": "mysql",
    },
}


# ---------------------------------------------------------------------------------------------
# Database handles the tests work with


@dataclass(frozen=True)
class Database:
    engine: str  # "postgres", "sqlite" or "mariadb"
    conn_str: str
    # Put in front of a table name for the benchmark: PostgreSQL tables sit in dbo and are
    # passed by their one-part name; SQLite ones are passed as main.<name>, MariaDB ones as
    # vexal.<name> (database.table: MariaDB has no schemas inside a database).
    name_prefix: str

    def table_name(self, table: Table) -> str:
        return self.name_prefix + table.name

    def with_database(self, database: str) -> str:
        """The connection string with another Database= value."""
        return re.sub(r"Database=[^;]*", lambda _: f"Database={database}", self.conn_str)


def setup_missing(*paths: Path) -> str | None:
    for path in paths:
        if not path.exists():
            return f"{path} is missing: {SETUP_HINT}"
    return None


def driver_missing(find_driver) -> str | None:
    """Why an ODBC driver cannot be used here (find_driver raised), or None."""
    try:
        find_driver()
    except RuntimeError as error:
        return f"{error}; {SETUP_HINT}"
    return None


def postgres_missing() -> str | None:
    """Why a PostgreSQL server cannot be started and reached here, or None."""
    bin_dir = postgres_bin_dir()
    if bin_dir is None:
        return f"PostgreSQL server binaries are missing: {SETUP_HINT}"
    reason = setup_missing(bin_dir / "pg_ctl", bin_dir / "psql") or driver_missing(
        postgresql_odbc_driver
    )
    if reason is None and os.geteuid() == 0:
        try:
            pwd.getpwnam(PostgresServer.SUPERUSER)
        except KeyError:
            reason = f"system user 'postgres' is missing: {SETUP_HINT}"
    return reason


# ---------------------------------------------------------------------------------------------
# PostgreSQL


def postgres_bin_dir() -> Path | None:
    """The bin folder of the newest PostgreSQL server installed from Debian's packages."""
    candidates = []
    for initdb in glob.glob("/usr/lib/postgresql/*/bin/initdb"):
        version = Path(initdb).parent.parent.name
        if version.isdigit():
            candidates.append((int(version), Path(initdb).parent))
    return max(candidates)[1] if candidates else None


def free_loopback_port() -> int:
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


class PostgresServer:
    """A PostgreSQL server of its own in a temporary folder, trusting every local login.

    The server refuses to run as root, so under root every server command runs as the
    system user ``postgres`` that Debian's package creates. It listens on 127.0.0.1 at a free
    port and on a unix socket in its folder; psql loads data through the socket.
    """

    SUPERUSER = "postgres"
    START_ATTEMPTS = 3  # a free port can be taken by someone else before the server binds it

    def __init__(self, bin_dir: Path) -> None:
        self.bin_dir = bin_dir
        self.base = Path(tempfile.mkdtemp(prefix="vexal-pg-"))
        self.data = self.base / "data"
        self.log = self.base / "server.log"
        self.port = 0
        self.run_as: list[str] = []
        if os.geteuid() == 0:
            account = pwd.getpwnam(self.SUPERUSER)
            os.chown(self.base, account.pw_uid, account.pw_gid)
            self.run_as = [shutil.which("runuser") or "/usr/sbin/runuser", "-u", "postgres", "--"]

    def start(self) -> None:
        try:
            self._run_server_tool(
                "initdb",
                ["-D", self.data, "-U", self.SUPERUSER, "-A", "trust", "-E", "UTF8"]
                + ["--locale=C", "--no-sync", "--no-instructions"],
            )
            for attempt in range(1, self.START_ATTEMPTS + 1):
                self.port = free_loopback_port()
                if self._pg_ctl_start():
                    return
                if attempt == self.START_ATTEMPTS or "could not bind" not in self.server_log():
                    raise RuntimeError(
                        f"PostgreSQL did not start on port {self.port}:\n{self.server_log()}"
                    )
        except BaseException:
            self.stop()
            raise

    def _pg_ctl_start(self) -> bool:
        options = " ".join(
            [
                "-c listen_addresses=127.0.0.1",
                f"-c port={self.port}",
                f"-c unix_socket_directories={self.base}",
                "-c fsync=off",
                "-c synchronous_commit=off",
                "-c full_page_writes=off",
            ]
        )
        # pg_ctl's own messages go to a file: a pipe could be held open by the server it forks.
        with open(self.base / "pg_ctl.out", "w") as out:
            result = subprocess.run(
                [*self._tool("pg_ctl"), "start", "-D", self.data, "-l", self.log]
                + ["-w", "-t", "30", "-o", options],
                stdin=subprocess.DEVNULL,
                stdout=out,
                stderr=subprocess.STDOUT,
                cwd=self.base,
                timeout=60,
            )
        return result.returncode == 0

    def stop(self) -> None:
        """Stops the server if it runs and removes its folder; never raises."""
        if (self.data / "postmaster.pid").exists():
            with contextlib.suppress(subprocess.SubprocessError, OSError):
                subprocess.run(
                    [*self._tool("pg_ctl"), "stop", "-D", self.data, "-m", "immediate"]
                    + ["-w", "-t", "30"],
                    stdin=subprocess.DEVNULL,
                    stdout=subprocess.DEVNULL,
                    stderr=subprocess.DEVNULL,
                    cwd=self.base,
                    timeout=60,
                )
            self._kill_leftover_postmaster()
        shutil.rmtree(self.base, ignore_errors=True)

    def crash(self) -> None:
        """Kills the server outright, as a crash of its machine would end it: SIGKILL to the
        postmaster and to every process it started, at once. Its folder stays, for
        ``restart``."""
        postmaster = int((self.data / "postmaster.pid").read_text().splitlines()[0])
        server = [postmaster, *children_of(postmaster)]
        for pid in server:
            with contextlib.suppress(ProcessLookupError):
                os.kill(pid, signal.SIGKILL)
        wait_until_ended(server)

    def restart(self) -> None:
        """Starts the server again on its port and folder, after ``crash``; it recovers from
        its write-ahead log first."""
        if not self._pg_ctl_start():
            raise RuntimeError(f"PostgreSQL did not start again:\n{self.server_log()}")

    def _kill_leftover_postmaster(self) -> None:
        with contextlib.suppress(OSError, ValueError, IndexError):
            pid = int((self.data / "postmaster.pid").read_text().splitlines()[0])
            os.kill(pid, signal.SIGKILL)

    def server_log(self) -> str:
        texts = []
        for path in (self.base / "pg_ctl.out", self.log):
            with contextlib.suppress(OSError):
                texts.append(path.read_text(errors="replace"))
        return "\n".join(texts)

    def psql(self, database: str, sql: str, stdin: bytes | None = None) -> None:
        """Runs one statement through psql over the unix socket; raises with psql's errors."""
        command = [self.bin_dir / "psql", "-X", "-q", "-v", "ON_ERROR_STOP=1"]
        command += ["-h", self.base, "-p", str(self.port), "-U", self.SUPERUSER, "-d", database]
        result = subprocess.run(
            [*command, "-c", sql],
            input=stdin or b"",
            capture_output=True,
            timeout=300,
        )
        if result.returncode != 0:
            raise RuntimeError(f"psql failed on {sql!r}:\n{result.stderr.decode(errors='replace')}")

    def conn_str(self, database: str) -> str:
        # BoolsAsChar=0 makes psqlODBC report boolean as SQL_BIT instead of a varchar.
        driver = postgresql_odbc_driver()
        return (
            f"Driver={driver};Servername=127.0.0.1;Port={self.port};Database={database};"
            f"Username={self.SUPERUSER};BoolsAsChar=0"
        )

    def _tool(self, name: str) -> list[str]:
        return [*self.run_as, str(self.bin_dir / name)]

    def _run_server_tool(self, name: str, args: list) -> None:
        result = subprocess.run(
            [*self._tool(name), *map(str, args)],
            stdin=subprocess.DEVNULL,
            capture_output=True,
            cwd=self.base,
            timeout=120,
        )
        if result.returncode != 0:
            output = (result.stdout + result.stderr).decode(errors="replace")
            raise RuntimeError(f"{name} failed:\n{output}")


def postgres_csv(table: Table, data: pa.Table) -> bytes:
    """The rows as CSV that COPY reads: nulls unquoted and empty, bytes in hex."""
    columns = []
    for column, values in zip(table.columns_for("postgres"), data.columns):
        if column.postgres == "bytea":
            values = pa.array(
                [None if v is None else "\\x" + v.hex() for v in values.to_pylist()], pa.string()
            )
        elif column.postgres == "uuid":
            values = pa.array([None if v is None else v.hex() for v in values.to_pylist()])
        elif column.postgres == "time":
            values = values.cast(pa.time64("us"))
        columns.append(values)
    sink = io.BytesIO()
    pacsv.write_csv(pa.table(columns, names=data.column_names), sink)
    return sink.getvalue()


def load_postgres(server: PostgresServer, database: str, schema: str, table: Table) -> None:
    qualified = f"{schema}.{table.name}"
    server.psql(database, create_statement(table, "postgres", qualified))
    data = generated(table, "postgres")
    if data is not None:
        server.psql(
            database,
            f"COPY {qualified} FROM STDIN WITH (FORMAT csv, HEADER true)",
            stdin=postgres_csv(table, data),
        )
    server.psql(database, f"ANALYZE {qualified}")


def remove_psqlodbc_log() -> None:
    # Debian's odbcinst.ini switches psqlODBC's communication log on (CommLog=1 in its driver
    # section), and the driver then writes /tmp/psqlodbc_<program>_<user><pid>.log, or
    # psqlodbc_<user><pid>.log when it cannot name the program, whatever the connection
    # string says.
    owner = f"{getpass.getuser()}{os.getpid()}.log"
    for pattern in (f"/tmp/psqlodbc_{owner}", f"/tmp/psqlodbc_*_{owner}"):
        for path in glob.glob(pattern):
            with contextlib.suppress(OSError):
                os.remove(path)


def servers_left_out() -> str | None:
    """Why the database servers are not started in this run, or None. The matrix job sets
    VEXAL_SKIP_SERVER_TESTS: the servers and their drivers are the same programs under every
    interpreter, and the test job runs their tests; the matrix runs the rest."""
    if os.environ.get("VEXAL_SKIP_SERVER_TESTS"):
        return "VEXAL_SKIP_SERVER_TESTS is set: the database servers' tests run in the test job"
    return None


# ---------------------------------------------------------------------------------------------
# SQLite


def sqlite_rows(data: pa.Table) -> list[tuple]:
    """The rows as Python values that sqlite3 stores the way the ODBC driver reads them back:
    dates, timestamps and times as ISO text, booleans as 0 and 1, bytes as blobs."""
    columns = []
    for values in data.columns:
        if pa.types.is_time(values.type):
            values = values.cast(pa.time64("us"))
        if pa.types.is_temporal(values.type):
            values = values.cast(pa.string())
        columns.append(values.to_pylist())
    return list(zip(*columns))


def load_sqlite(connection: sqlite3.Connection, table: Table) -> None:
    connection.execute(create_statement(table, "sqlite", table.name))
    data = generated(table, "sqlite")
    if data is not None:
        marks = ", ".join("?" * data.num_columns)
        connection.executemany(f"INSERT INTO {table.name} VALUES ({marks})", sqlite_rows(data))


# ---------------------------------------------------------------------------------------------
# MariaDB


def mariadb_tool(name: str) -> Path | None:
    """A MariaDB program: from PATH, or from the sbin and bin folders where Debian's packages
    put them (mariadbd sits in /usr/sbin, which a non-root PATH often lacks)."""
    found = shutil.which(name) or shutil.which(name, path="/usr/sbin:/usr/bin")
    return Path(found) if found else None


def mariadb_missing() -> str | None:
    """Why a MariaDB server cannot be started and reached here, or None."""
    for tool in MariaDBServer.TOOLS:
        if mariadb_tool(tool) is None:
            return f"MariaDB's {tool} is missing: {SETUP_HINT}"
    return driver_missing(mariadb_odbc_driver)


class MariaDBServer:
    """A MariaDB server of its own in a temporary folder.

    Its data folder is made by mariadb-install-db; root logs in without a password through the
    unix socket in the folder, where the mariadb client loads data, and the ODBC tests log in
    over TCP on 127.0.0.1 as ``USER`` with a password. Run as root, the server is told to stay
    root (``--user=root``), so that every file it makes belongs to the user who made the folder.
    The server process is a child of this one and dies with it (see dying_with_this_process),
    so even a test run killed outright leaves no server behind.
    """

    TOOLS = ("mariadb-install-db", "mariadbd", "mariadb")
    USER = "vexal"
    START_ATTEMPTS = 3  # a free port can be taken by someone else before the server binds it
    READY_TIMEOUT_S = 60
    # A throwaway server: nothing is flushed to disk for durability, a small redo log keeps
    # the data folder small and quick to make, and the buffer pool holds every table.
    SPEED_OPTIONS = (
        "--innodb-flush-log-at-trx-commit=0",
        "--innodb-doublewrite=0",
        "--innodb-flush-method=nosync",
        "--innodb-log-file-size=8M",
        "--innodb-buffer-pool-size=256M",
        "--skip-log-bin",
    )

    def __init__(self) -> None:
        self.base = Path(tempfile.mkdtemp(prefix="vexal-mariadb-"))
        self.data = self.base / "data"
        self.socket = self.base / "mariadbd.sock"
        self.log = self.base / "server.log"
        self.port = 0
        self.password = secrets.token_hex(12)
        self.process: subprocess.Popen | None = None
        self.run_as_root = ["--user=root"] if os.geteuid() == 0 else []

    def start(self) -> None:
        try:
            self._install()
            for attempt in range(1, self.START_ATTEMPTS + 1):
                self.port = free_loopback_port()
                if self._start_server():
                    return
                if (
                    attempt == self.START_ATTEMPTS
                    or "Address already in use" not in self.server_log()
                ):
                    raise RuntimeError(
                        f"MariaDB did not start on port {self.port}:\n{self.server_log()}"
                    )
        except BaseException:
            self.stop()
            raise

    def _install(self) -> None:
        result = subprocess.run(
            [
                mariadb_tool("mariadb-install-db"),
                "--no-defaults",
                f"--datadir={self.data}",
                # Its own temporary files too, apart from every other server's on the machine.
                f"--tmpdir={self.base}",
                "--auth-root-authentication-method=normal",
                "--skip-test-db",
                "--skip-name-resolve",
                *self.run_as_root,
                *self.SPEED_OPTIONS,
            ],
            stdin=subprocess.DEVNULL,
            capture_output=True,
            cwd=self.base,
            timeout=120,
        )
        if result.returncode != 0:
            output = (result.stdout + result.stderr).decode(errors="replace")
            raise RuntimeError(f"mariadb-install-db failed:\n{output}")

    def _start_server(self) -> bool:
        """Starts the server and waits until it answers; False when it ended first."""
        with open(self.log, "ab") as log:
            self.process = subprocess.Popen(
                [
                    *dying_with_this_process(),
                    mariadb_tool("mariadbd"),
                    "--no-defaults",
                    f"--datadir={self.data}",
                    f"--socket={self.socket}",
                    "--bind-address=127.0.0.1",
                    f"--port={self.port}",
                    f"--pid-file={self.base / 'mariadbd.pid'}",
                    f"--tmpdir={self.base}",
                    "--skip-name-resolve",
                    "--local-infile=1",
                    *self.run_as_root,
                    *self.SPEED_OPTIONS,
                ],
                stdin=subprocess.DEVNULL,
                stdout=log,
                stderr=log,
                cwd=self.base,
            )
        deadline = time.monotonic() + self.READY_TIMEOUT_S
        while time.monotonic() < deadline:
            if self.process.poll() is not None:
                return False
            if self._answers():
                return True
            time.sleep(0.1)
        raise RuntimeError(
            f"MariaDB did not answer within {self.READY_TIMEOUT_S} s:\n{self.server_log()}"
        )

    def _answers(self) -> bool:
        result = subprocess.run(
            [*self._client(), "-e", "SELECT 1"],
            stdin=subprocess.DEVNULL,
            capture_output=True,
            timeout=30,
        )
        return result.returncode == 0

    def stop(self) -> None:
        """Stops the server if it runs and removes its folder; never raises."""
        if self.process is not None and self.process.poll() is None:
            self.process.terminate()  # a clean shutdown, quick with nothing to flush
            try:
                self.process.wait(timeout=30)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()
        shutil.rmtree(self.base, ignore_errors=True)

    def crash(self) -> None:
        """Kills the server outright with SIGKILL; its folder stays, for ``restart``."""
        self.process.kill()
        self.process.wait()

    def restart(self) -> None:
        """Starts the server again on its port and folder, after ``crash``; InnoDB recovers
        from its redo log first."""
        if not self._start_server():
            raise RuntimeError(f"MariaDB did not start again:\n{self.server_log()}")

    def server_log(self) -> str:
        with contextlib.suppress(OSError):
            return self.log.read_text(errors="replace")
        return ""

    def sql(self, sql: str) -> None:
        """Runs statements as root through the mariadb client over the unix socket; raises with
        the client's errors."""
        result = subprocess.run(
            [*self._client(), "--local-infile=1", "-e", sql],
            stdin=subprocess.DEVNULL,
            capture_output=True,
            timeout=300,
        )
        if result.returncode != 0:
            raise RuntimeError(
                f"mariadb failed on {sql!r}:\n{result.stderr.decode(errors='replace')}"
            )

    def _client(self) -> list:
        return [mariadb_tool("mariadb"), "--no-defaults", f"--socket={self.socket}", "-uroot"]

    def conn_str(self, database: str) -> str:
        return (
            f"Driver={mariadb_odbc_driver()};Server=127.0.0.1;Port={self.port};"
            f"Database={database};UID={self.USER};PWD={self.password}"
        )


def children_of(pid: int) -> list[int]:
    """The processes whose parent is ``pid``, from /proc."""
    children = []
    for stat in glob.glob("/proc/[0-9]*/stat"):
        with contextlib.suppress(OSError, ValueError, IndexError):
            # The fields after the command's name, which is in parentheses: state, parent, ...
            fields = Path(stat).read_text().rsplit(")", 1)[1].split()
            if int(fields[1]) == pid:
                children.append(int(Path(stat).parent.name))
    return children


def wait_until_ended(pids: list[int], timeout: float = 30) -> None:
    """Waits until none of ``pids`` is there any more, reaped by its parent. (PostgreSQL
    takes a process id that answers kill(pid, 0), which an unreaped one does, for a server
    that still runs.)"""
    deadline = time.monotonic() + timeout
    while any(Path(f"/proc/{pid}").exists() for pid in pids):
        if time.monotonic() > deadline:
            raise RuntimeError(f"processes {pids} are still there {timeout} s after SIGKILL")
        time.sleep(0.05)


def dying_with_this_process() -> list[str]:
    """A prefix for a server's command line that makes the server get SIGKILL when the thread
    of this process that started it ends, killed or not (util-linux's setpriv sets the
    parent-death signal and executes the server in its place); empty where setpriv is missing."""
    setpriv = shutil.which("setpriv")
    return [setpriv, "--pdeathsig", "KILL"] if setpriv else []


def mariadb_csv(table: Table, data: pa.Table) -> bytes:
    """The rows as CSV for LOAD DATA (see load_mariadb): booleans as 0 and 1, bytes in hex,
    times in microseconds, a float32 bound for a DOUBLE column as its exact float64 value."""
    columns = []
    for column, values in zip(table.columns_for("mariadb"), data.columns):
        if pa.types.is_boolean(values.type):
            values = values.cast(pa.int8())
        elif mariadb_holds_bytes(column):
            values = pa.array([None if v is None else v.hex() for v in values.to_pylist()])
        elif pa.types.is_time(values.type):
            values = values.cast(pa.time64("us"))
        elif pa.types.is_float32(values.type) and column.mariadb == "DOUBLE":
            values = values.cast(pa.float64())
        columns.append(values)
    sink = io.BytesIO()
    pacsv.write_csv(pa.table(columns, names=data.column_names), sink)
    return sink.getvalue()


def mariadb_holds_bytes(column: Column) -> bool:
    return "BLOB" in column.mariadb or "BINARY" in column.mariadb


def load_mariadb(server: MariaDBServer, database: str, table: Table) -> None:
    qualified = f"{database}.{table.name}"
    server.sql(create_statement(table, "mariadb", qualified))
    data = generated(table, "mariadb")
    if data is None:
        return
    path = server.base / f"{table.name}.csv"
    path.write_bytes(mariadb_csv(table, data))
    # The CSV writer leaves a null empty and unquoted, which LOAD DATA reads as an empty
    # string: every field goes through a variable that NULLIF turns back into NULL (no
    # generated text or bytes value is empty), and bytes through UNHEX.
    columns = table.columns_for("mariadb")
    variables = ", ".join(f"@{column.name}" for column in columns)
    assignments = ", ".join(
        f"{column.name} = UNHEX(NULLIF(@{column.name}, ''))"
        if mariadb_holds_bytes(column)
        else f"{column.name} = NULLIF(@{column.name}, '')"
        for column in columns
    )
    server.sql(
        f"LOAD DATA LOCAL INFILE '{path}' INTO TABLE {qualified} CHARACTER SET utf8mb4 "
        "FIELDS TERMINATED BY ',' OPTIONALLY ENCLOSED BY '\"' ESCAPED BY '' "
        f"LINES TERMINATED BY '\\n' IGNORE 1 LINES ({variables}) SET {assignments}"
    )
    path.unlink()
