"""vexal._odbc_drivers: drivers found in unixODBC's registry, by their library's file name.

Each case is an odbcinst.ini of its own, made the registry through ODBCSYSINI, and is read
twice: through `odbcinst -j`, and with odbcinst out of reach, as on a machine that has only
the driver manager's library. The real registry is what the real-driver tests connect with.
"""

from __future__ import annotations

import re
import shutil

import pytest

from vexal._odbc_drivers import mariadb_odbc_driver, postgresql_odbc_driver, sqlite_odbc_driver

DEBIAN_AMD64 = """
[PostgreSQL ANSI]
Driver=psqlodbca.so
[PostgreSQL Unicode]
Driver=psqlodbcw.so
[SQLite]
Driver=libsqliteodbc.so
[SQLite3]
Driver=libsqlite3odbc.so
[MariaDB Unicode]
Driver=libmaodbc.so
Description=MariaDB Connector/ODBC(Unicode)
Threading=0
"""
# Absolute paths of another architecture, a Driver64 key, and names of the registrant's choice.
OTHER_LAYOUT = """
[ODBC]
Trace=No
[PostgreSQL]
Driver64=/usr/lib64/psqlodbcw.so
[sqlite for arm]
Driver=/usr/lib/aarch64-linux-gnu/odbc/libsqlite3odbc.so
[MariaDB ODBC 3.1 Driver]
Driver64=/usr/lib64/libmaodbc.so
"""
ONLY_SQLITE2 = """
[SQLite]
Driver=libsqliteodbc.so
"""

# The expected result per lookup: the registered name in braces, or the package a message names.
CASES = [
    (DEBIAN_AMD64, "{SQLite3}", "{PostgreSQL ANSI}", "{MariaDB Unicode}"),
    (OTHER_LAYOUT, "{sqlite for arm}", "{PostgreSQL}", "{MariaDB ODBC 3.1 Driver}"),
    (ONLY_SQLITE2, "libsqliteodbc", "odbc-postgresql", "odbc-mariadb"),
    (None, "libsqliteodbc", "odbc-postgresql", "odbc-mariadb"),  # no odbcinst.ini at all
]


@pytest.fixture(params=["odbcinst", "no odbcinst"])
def registry(request, tmp_path, monkeypatch):
    """Writes the given text as the registry (None: no file) and returns its path."""
    if request.param == "odbcinst" and shutil.which("odbcinst") is None:
        pytest.skip("odbcinst is missing: run `bash run.sh setup` to install it")
    if request.param == "no odbcinst":
        monkeypatch.setenv("PATH", str(tmp_path / "empty"))
    monkeypatch.setenv("ODBCSYSINI", str(tmp_path))
    path = tmp_path / "odbcinst.ini"

    def write(text: str | None):
        if text is not None:
            path.write_text(text)
        return path

    return write


@pytest.mark.parametrize("text, sqlite, postgresql, mariadb", CASES)
def test_drivers_are_found_by_their_library(registry, text, sqlite, postgresql, mariadb):
    path = registry(text)
    for find, expected in (
        (sqlite_odbc_driver, sqlite),
        (postgresql_odbc_driver, postgresql),
        (mariadb_odbc_driver, mariadb),
    ):
        if expected.startswith("{"):
            assert find() == expected
        else:
            # Not registered: one line that names the registry and the package to install.
            with pytest.raises(RuntimeError) as raised:
                find()
            message = str(raised.value)
            assert "\n" not in message
            assert str(path) in message and expected in message


def test_an_unreadable_registry_is_a_runtime_error(registry):
    path = registry("Driver=without a section\n")
    with pytest.raises(
        RuntimeError, match=re.escape(f"cannot read the ODBC driver registry {path}: ")
    ):
        sqlite_odbc_driver()
