"""The ODBC drivers the demo and the tests measure through, found in unixODBC's driver registry.

unixODBC keeps its registry of installed drivers in an odbcinst.ini file (``odbcinst -j`` names
it; ``/etc/odbcinst.ini`` unless ODBCSYSINI says otherwise), and a distribution's driver package
adds a section there: Debian's ``libsqliteodbc`` adds ``[SQLite3]`` with
``Driver=libsqlite3odbc.so``. A connection string that names the section, ``Driver={SQLite3}``,
lets the driver manager find the library wherever the platform keeps it, so nothing here
knows an architecture's library folder.

    from vexal._odbc_drivers import sqlite_odbc_driver
    conn_str = f"Driver={sqlite_odbc_driver()};Database=/tmp/orders.db"

Each function returns the registered name in braces, ready to stand after ``Driver=``, and
raises ``RuntimeError`` with a one-line message when no such driver is registered.

Microsoft's ODBC Driver 18 for SQL Server is the exception: it comes as a Python wheel
(``mssql-python-odbc``, vexal's ``mssql`` extra) that registers nothing, and
``mssql_driver_library`` finds its library file, which a connection string names by its
absolute path (``Driver=/.../libmsodbcsql-18.6.so.2.1``).
"""

from __future__ import annotations

import configparser
import importlib.util
import os
import platform
import shutil
import subprocess
from pathlib import Path, PurePath

DEFAULT_REGISTRY = Path("/etc/odbcinst.ini")


def sqlite_odbc_driver() -> str:
    """The SQLite3 ODBC driver (Debian's libsqliteodbc), as ``{name}`` for ``Driver=``."""
    return registered_driver("SQLite3 ODBC driver", ("libsqlite3odbc",), "libsqliteodbc")


def postgresql_odbc_driver() -> str:
    """psqlODBC, its ANSI build when registered (Debian's odbc-postgresql), as ``{name}``."""
    return registered_driver("psqlODBC driver", ("psqlodbca", "psqlodbcw"), "odbc-postgresql")


def mariadb_odbc_driver() -> str:
    """MariaDB Connector/ODBC (Debian's odbc-mariadb, registered as ``[MariaDB Unicode]``), as
    ``{name}``. One library serves both the ANSI and the Unicode entry points."""
    return registered_driver("MariaDB Connector/ODBC", ("libmaodbc",), "odbc-mariadb")


def mssql_driver_library() -> Path:
    """The library of Microsoft's ODBC Driver 18 for SQL Server inside the installed
    ``mssql-python-odbc`` wheel, for this machine's Linux family and architecture.

    The wheel holds one build per family (``debian_ubuntu``, ``rhel``, ``suse``), each as
    ``libs/linux/<family>/<arch>/lib/libmsodbcsql-18.*.so*`` with its message resources in
    ``../share/resources``, where the driver looks for them."""
    wheel = importlib.util.find_spec("mssql_python_odbc")
    if wheel is None or wheel.origin is None:
        raise RuntimeError(
            "Microsoft's ODBC Driver 18 for SQL Server is not installed: "
            "install vexal's mssql extra (pip install 'vexal[mssql]')"
        )
    arch_folder = Path(wheel.origin).parent / "libs" / "linux" / linux_family() / platform.machine()
    libraries = sorted((arch_folder / "lib").glob("libmsodbcsql-18.*.so*"))
    if not libraries:
        raise RuntimeError(
            f"the mssql-python-odbc package holds no driver library in {arch_folder / 'lib'}"
        )
    return libraries[-1]


def linux_family(os_release: Path = Path("/etc/os-release")) -> str:
    """The folder of ``mssql-python-odbc`` whose build fits this Linux: read from the ID and
    ID_LIKE of os-release, Debian's build where nothing says otherwise."""
    ids: list[str] = []
    try:
        for line in os_release.read_text(encoding="utf-8").splitlines():
            key, _, value = line.partition("=")
            if key in ("ID", "ID_LIKE"):
                ids += value.strip().strip('"').lower().split()
    except OSError:
        pass
    if any(name in ("rhel", "fedora", "centos") for name in ids):
        return "rhel"
    if any("suse" in name or name == "sles" for name in ids):
        return "suse"
    return "debian_ubuntu"


def registered_driver(description: str, library_stems: tuple[str, ...], package: str) -> str:
    """The first registered driver whose library file name starts with one of `library_stems`,
    tried in their order of preference."""
    registry = registry_file()
    drivers = registered_drivers(registry)
    for stem in library_stems:
        for name, library in drivers.items():
            if PurePath(library).name.startswith(stem):
                return "{" + name + "}"
    raise RuntimeError(
        f"the {description} is not registered in {registry}: install Debian's {package} package"
    )


def registry_file() -> Path:
    """The odbcinst.ini that unixODBC reads: what ``odbcinst -j`` reports, else where it looks
    by default (``odbcinst`` comes with the unixodbc package, and a machine may have only the
    driver manager's library)."""
    odbcinst = shutil.which("odbcinst")
    if odbcinst is not None:
        report = subprocess.run([odbcinst, "-j"], capture_output=True, text=True, timeout=30)
        for line in report.stdout.splitlines():
            label, _, value = line.partition(":")
            if label.startswith("DRIVERS") and value.strip():
                return Path(value.strip())
    folder = os.environ.get("ODBCSYSINI")
    if folder:
        return Path(folder, os.environ.get("ODBCINSTINI", "odbcinst.ini"))
    return DEFAULT_REGISTRY


def registered_drivers(registry: Path) -> dict[str, str]:
    """Each registered driver's name and library (its Driver64= or Driver= value); empty when
    the file does not exist."""
    parser = configparser.ConfigParser(interpolation=None, strict=False)
    try:
        parser.read(registry, encoding="utf-8")
    except (configparser.Error, UnicodeDecodeError) as error:
        first_line = str(error).splitlines()[0]
        raise RuntimeError(
            f"cannot read the ODBC driver registry {registry}: {first_line}"
        ) from None
    drivers = {}
    for name in parser.sections():
        library = parser[name].get("driver64") or parser[name].get("driver")
        if library:
            drivers[name] = library
    return drivers
