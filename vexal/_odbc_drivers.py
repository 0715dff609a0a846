"""The ODBC drivers vexal's commands connect through, found in the driver manager's registry.

``odbcinst -q -d`` lists the registered driver sections (Debian's ``libsqliteodbc`` and
``odbc-postgresql`` packages register theirs in /etc/odbcinst.ini). The name returned is the
section's, for use as ``Driver={name}`` in a connection string.
"""

from __future__ import annotations

import re
import subprocess

SETUP_HINT = "install it with `bash run.sh setup` (Debian packages libsqliteodbc, odbc-postgresql)"


def _registered_drivers() -> list[str]:
    try:
        listing = subprocess.run(
            ["odbcinst", "-q", "-d"], capture_output=True, text=True, timeout=30, check=False
        ).stdout
    except (OSError, subprocess.SubprocessError):
        return []
    return re.findall(r"^\[(.+)\]\s*$", listing, flags=re.MULTILINE)


def _find(pattern: str, description: str) -> str:
    for name in _registered_drivers():
        if re.fullmatch(pattern, name, flags=re.IGNORECASE):
            return name
    raise RuntimeError(
        f"the {description} is not registered with the ODBC driver manager: {SETUP_HINT}"
    )


def sqlite_odbc_driver() -> str:
    """The registered name of the SQLite3 ODBC driver, such as "SQLite3"."""
    return _find(r"sqlite ?3.*", "SQLite3 ODBC driver")


def postgresql_odbc_driver() -> str:
    """The registered name of psqlODBC, preferring its Unicode build."""
    try:
        return _find(r"postgresql unicode.*", "PostgreSQL ODBC driver")
    except RuntimeError:
        return _find(r"postgresql.*", "PostgreSQL ODBC driver")
