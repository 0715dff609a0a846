"""What every results file records about its run, so that files from other days, machines,
drivers or vexal versions can be put side by side and their differences seen.

``results_document`` wraps a command's figures with: the format and its version, the UTC time,
vexal's version, the command line (secrets redacted), the machine (CPU model, cores, memory,
operating system, Python), and the data source and table as the driver describes them.
"""

from __future__ import annotations

import datetime
import os
import platform
from collections.abc import Mapping, Sequence

from vexal.databases.redact import redact
from vexal.machine import usable_cores

FORMAT = "vexal-results"
FORMAT_VERSION = 1


def vexal_version() -> str:
    return package_version("vexal") or "unknown"


def package_version(name: str) -> str | None:
    """The installed version of a distribution, or None when it is not installed."""
    from importlib import metadata

    try:
        return metadata.version(name)
    except metadata.PackageNotFoundError:
        return None


def _cpu_model() -> str:
    try:
        with open("/proc/cpuinfo") as cpuinfo:
            for line in cpuinfo:
                if line.startswith("model name"):
                    return line.partition(":")[2].strip()
    except OSError:
        pass
    return platform.processor() or platform.machine()


def _memory_bytes() -> int | None:
    try:
        return os.sysconf("SC_PAGE_SIZE") * os.sysconf("SC_PHYS_PAGES")
    except (ValueError, OSError, AttributeError):
        return None


def _os_name() -> str:
    try:
        release = platform.freedesktop_os_release()
        name = release.get("PRETTY_NAME") or release.get("NAME", "")
    except OSError:
        name = ""
    kernel = f"{platform.system()} {platform.release()}"
    return f"{name} ({kernel})" if name else kernel


def machine() -> dict:
    return {
        "hostname": platform.node(),
        "cpu_model": _cpu_model(),
        "cores": os.cpu_count(),
        "usable_cores": usable_cores(),
        "memory_bytes": _memory_bytes(),
        "os": _os_name(),
        "python": f"{platform.python_implementation()} {platform.python_version()}",
    }


def command_line(argv: Sequence[str], conn_str: str | None) -> list[str]:
    """The command line as run, every secret attribute's value in it as ``***``
    (``PWD=***``), wherever a word holds one."""
    return [redact(word, conn_str or "") for word in ["vexal", *argv]]


def data_source(description: Mapping) -> dict:
    """The driver and DBMS of ``describe_table``'s answer, and what served the data when it
    was no DBMS of that name (``served_by``: vexal's TDS endpoint, or None)."""
    keys = ("driver_name", "driver_version", "odbc_version", "dbms_name", "dbms_version")
    return {
        **{key: description.get(key, "") for key in keys},
        "served_by": description.get("served_by"),
    }


def table(description: Mapping, rows: int | None) -> dict:
    """The table of ``describe_table``'s answer: its name, rows and every column's type."""
    return {
        "name": description["table"],
        "rows": rows,
        "columns": [
            {
                "name": column["name"],
                "type_name": column["type_name"],
                "sql_type": column["sql_type"],
                "column_size": column["column_size"],
                "decimal_digits": column["decimal_digits"],
            }
            for column in description["columns"]
        ],
    }


def column_types(description: Mapping) -> str:
    """ "id integer, key uuid": the columns as the data source names their types."""
    return ", ".join(
        f"{column['name']} {column['type_name'] or column['sql_type']}"
        for column in description["columns"]
    )


def results_document(
    command: str,
    argv: Sequence[str] | None,
    conn_str: str | None,
    description: Mapping | None,
    rows: int | None,
    options: Mapping,
    figures: Mapping,
    error: str | None = None,
) -> dict:
    """A results file's whole content: what describes the run, then the command's figures,
    then the error that ended it early (None when it finished)."""
    return {
        "format": FORMAT,
        "format_version": FORMAT_VERSION,
        "command": command,
        "created_utc": datetime.datetime.now(datetime.timezone.utc).isoformat(timespec="seconds"),
        "vexal_version": vexal_version(),
        # None where the library was called from Python rather than by the command.
        "command_line": None if argv is None else command_line(argv, conn_str),
        "machine": machine(),
        "data_source": data_source(description) if description else None,
        "table": table(description, rows) if description else None,
        "options": dict(options),
        **figures,
        "error": error,
    }
