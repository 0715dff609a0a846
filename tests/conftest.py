"""What tests of every folder share: the support package on the import path, and the fixtures of
the stand-in ODBC driver and of the real databases.

Session-scoped fixtures are made once per test process: once per pytest-xdist worker that asks
for them, so every worker builds on the same driver library and starts servers of its own.
"""

import contextlib
import sqlite3
import sys
from collections.abc import Iterator
from pathlib import Path

import pytest

# The suite runs with --import-mode=importlib, which leaves sys.path alone. Put only this
# folder on it (not the project root, whose vexal/ lacks the built modules) so that test
# files import the helpers of the support package.
sys.path.insert(0, str(Path(__file__).resolve().parent))

from support.realdb import (  # noqa: E402
    FLOATS,
    PUBLIC_ORDERS_SMALL,
    TABLES,
    Database,
    MariaDBServer,
    PostgresServer,
    driver_missing,
    load_mariadb,
    load_postgres,
    load_sqlite,
    mariadb_missing,
    postgres_bin_dir,
    postgres_missing,
    remove_psqlodbc_log,
    servers_left_out,
)
from support.small_disks import small_file_system  # noqa: E402
from support.standin import StandinDriver, build_driver  # noqa: E402

from vexal._odbc_drivers import sqlite_odbc_driver  # noqa: E402

# ---- the stand-in driver (support/standin.py) --------------------------------------------


@pytest.fixture(scope="session")
def standin_driver_path() -> str:
    """Absolute path of the built stand-in driver library."""
    return str(build_driver())


@pytest.fixture(scope="session")
def standin_driver(standin_driver_path: str) -> StandinDriver:
    """The stand-in driver, loaded in-process for reading its journal."""
    return StandinDriver(Path(standin_driver_path))


@pytest.fixture
def standin(standin_driver: StandinDriver) -> Iterator[StandinDriver]:
    """The driver with an empty journal; afterwards every handle it gave out must be freed."""
    standin_driver.reset_logs()
    yield standin_driver
    live = standin_driver.live_handles()
    if any(live.values()):
        pytest.fail(f"stand-in driver handles still alive after the test: {live}")


# ---- the real databases (support/realdb.py) ----------------------------------------------


@pytest.fixture(scope="session")
def postgres_server():
    reason = servers_left_out() or postgres_missing()
    if reason:
        pytest.skip(reason)
    server = PostgresServer(postgres_bin_dir())
    server.start()
    try:
        yield server
    finally:
        server.stop()
        remove_psqlodbc_log()


@pytest.fixture(scope="session")
def postgres_db(postgres_server) -> Database:
    name = "vexal"
    postgres_server.psql("postgres", f"CREATE DATABASE {name}")
    postgres_server.psql(name, "CREATE SCHEMA dbo")
    # One-part names mean the connection's default schema: dbo here, where the tables are.
    postgres_server.psql(name, f"ALTER DATABASE {name} SET search_path = dbo, public")
    for table in TABLES:
        load_postgres(postgres_server, name, "dbo", table)
    load_postgres(postgres_server, name, "public", PUBLIC_ORDERS_SMALL)
    return Database("postgres", postgres_server.conn_str(name), name_prefix="")


@pytest.fixture(scope="session")
def sqlite_db(tmp_path_factory) -> Database:
    reason = driver_missing(sqlite_odbc_driver)
    if reason:
        pytest.skip(reason)
    path = tmp_path_factory.mktemp("sqlite") / "vexal.db"
    with contextlib.closing(sqlite3.connect(path)) as connection:
        with connection:
            for table in TABLES:
                load_sqlite(connection, table)
    conn_str = f"Driver={sqlite_odbc_driver()};Database={path}"
    return Database("sqlite", conn_str, name_prefix="main.")


@pytest.fixture(scope="session")
def mariadb_server():
    reason = servers_left_out() or mariadb_missing()
    if reason:
        pytest.skip(reason)
    server = MariaDBServer()
    server.start()
    try:
        yield server
    finally:
        server.stop()


@pytest.fixture(scope="session")
def mariadb_db(mariadb_server) -> Database:
    name = "vexal"
    user = f"'{MariaDBServer.USER}'@'127.0.0.1'"
    mariadb_server.sql(
        f"CREATE DATABASE {name} CHARACTER SET utf8mb4; "
        f"CREATE USER {user} IDENTIFIED BY '{mariadb_server.password}'; "
        f"GRANT ALL ON {name}.* TO {user}"
    )
    for table in (*TABLES, FLOATS):
        load_mariadb(mariadb_server, name, table)
    return Database("mariadb", mariadb_server.conn_str(name), name_prefix=f"{name}.")


@pytest.fixture(scope="session", params=["postgres", "sqlite", "mariadb"])
def database(request) -> Database:
    """Each real database in turn."""
    return request.getfixturevalue(f"{request.param}_db")


@pytest.fixture
def small_disk(tmp_path) -> Iterator[Path]:
    """A folder on a file system of its own that holds 2 MiB (a tmpfs mount)."""
    folder = tmp_path / "small"
    folder.mkdir()
    with small_file_system(folder, "2m"):
        yield folder
