"""vexal._odbc_drivers: drivers found in unixODBC's registry, by their library's file name.

Each case is an odbcinst.ini of its own, made the registry through ODBCSYSINI, and is read
twice: through `odbcinst -j`, and with odbcinst out of reach, as on a machine that has only
the driver manager's library. The real registry is what the real-driver tests connect with.

Microsoft's SQL Server driver comes from the mssql-python-odbc wheel instead, found in the
installed package by this machine's Linux family.
"""

from __future__ import annotations

import re
import shutil

import pytest

from vexal import _odbc_drivers
from vexal._odbc_drivers import (
    linux_family,
    mariadb_odbc_driver,
    mssql_driver_library,
    postgresql_odbc_driver,
    sqlite_odbc_driver,
)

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


def test_the_sql_server_driver_is_found_with_its_resources():
    library = mssql_driver_library()
    assert library.name.startswith("libmsodbcsql-18.") and library.is_file()
    # The driver refuses to start without its messages beside it.
    assert (library.parent.parent / "share/resources/en_US/msodbcsqlr18.rll").is_file()


def test_a_missing_sql_server_driver_names_the_extra(monkeypatch):
    monkeypatch.setattr(_odbc_drivers.importlib.util, "find_spec", lambda name: None)
    with pytest.raises(RuntimeError, match=re.escape("install vexal's mssql extra")):
        mssql_driver_library()


@pytest.mark.parametrize(
    "os_release, family",
    [
        ('ID=debian\nVERSION_ID="12"\n', "debian_ubuntu"),
        ("ID=ubuntu\nID_LIKE=debian\n", "debian_ubuntu"),
        ('ID="rocky"\nID_LIKE="rhel centos fedora"\n', "rhel"),
        ('ID="opensuse-leap"\nID_LIKE="suse opensuse"\n', "suse"),
        ("ID=alpine\n", "debian_ubuntu"),
        (None, "debian_ubuntu"),  # no os-release at all
    ],
)
def test_the_linux_family_comes_from_os_release(tmp_path, os_release, family):
    path = tmp_path / "os-release"
    if os_release is not None:
        path.write_text(os_release)
    assert linux_family(path) == family
