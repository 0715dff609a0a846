"""The staging tables of loads: names that say who made them and when, and the sweep that
drops those a load left behind.

A load through several connections (and in MariaDB and MySQL one that creates its table) fills
a staging table of its own, which takes the table's place at the end (``parallel_insert``).
A failure drops it, but a load that cannot reach its database any more (the server died, the
client was killed with SIGKILL or its machine went down) cannot, and leaves it behind. So a
staging table's name says who made it and when::

    vexal_stage_<host>_<pid>_<unix time>_<random>
    vexal_stage_3f9a1c07_48213_1767381234_a1b2c3

<host> is 8 hex digits of the SHA-256 of the host name and the process's pid namespace (the
processes among which <pid> names one process, so that two containers of one host name are two
hosts), <pid> the making process's id, <unix time> the second it was made by that host's clock,
and <random> tells apart two loads of one process in one second. Such a name has at most 49
characters, and 53 with the ``_old`` that MariaDB's swap gives a replaced table for a moment:
within every database's identifier length (PostgreSQL's 63 bytes is the shortest).

``sweep`` drops the staging tables of a schema whose load cannot be running any more:

- one made on this host by a process that has ended;
- one made longer ago than any load runs (``STALE_AFTER_S``, a day), wherever it was made:
  the processes of another host cannot be seen from here, and on this host a process id
  may have been taken by another process since;
- one of an earlier vexal (``vexal_load_`` and 12 hex digits, which say nothing of their
  maker) older than a day, where the database keeps the time a table was made (MariaDB,
  MySQL, SQL Server). PostgreSQL and SQLite keep none: such tables are left, and listed.

A table whose load may still be running is never touched. The names dropped are the
catalogue's, quoted; nothing a caller gave reaches the SQL but the gated schema name, as a
parameter.
"""

from __future__ import annotations

import contextlib
import hashlib
import os
import re
import secrets
import socket
import time
from dataclasses import dataclass

from vexal.databases.dialects import Dialect
from vexal.databases.target import Target, odbc_error_text
from vexal.errors import RunError
from vexal.progress import Progress

PREFIX = "vexal_stage_"
# A day. The slowest load path measured (psqlODBC through one connection, about 29,000
# rows/s) puts 2.5 billion rows into a table in that time, more than any test table holds;
# and a dead load of this host is swept at once, whatever its age. This bound is for the
# tables of other hosts, of reused process ids and of earlier versions.
STALE_AFTER_S = 24 * 3600
# The LIKE pattern that finds every staging table, new and old, in a catalogue (its _ is a
# wildcard there: the names found are matched exactly below).
CATALOGUE_PATTERN = "vexal%"

_NAME = re.compile(
    r"vexal_stage_(?P<host>[0-9a-f]{8})_(?P<pid>[0-9]{1,10})_(?P<created>[0-9]{1,12})"
    r"_(?P<token>[0-9a-f]{6})(?:_old)?",
    re.IGNORECASE,
)
# Staging tables of the versions before these names: a random part alone.
_OLD_NAME = re.compile(r"vexal_load_[0-9a-f]{12}(?:_old)?", re.IGNORECASE)


def this_host() -> str:
    """The <host> part of the names this process makes."""
    try:
        pid_namespace = os.readlink("/proc/self/ns/pid")  # such as "pid:[4026531836]"
    except OSError:  # not Linux: one namespace
        pid_namespace = ""
    identity = f"{socket.gethostname()}\0{pid_namespace}"
    return hashlib.sha256(identity.encode("utf-8", "surrogateescape")).hexdigest()[:8]


@dataclass(frozen=True)
class StagingName:
    """Who made a staging table and when, as its name says."""

    host: str
    pid: int
    created: int  # unix time, by the making host's clock
    token: str

    @classmethod
    def new(cls) -> StagingName:
        """The name of a staging table that this process makes now."""
        return cls(this_host(), os.getpid(), int(time.time()), secrets.token_hex(3))

    @classmethod
    def parse(cls, name: str) -> StagingName | None:
        """The parts of a staging table's name (the ``_old`` form too); None for any other."""
        match = _NAME.fullmatch(name)
        if match is None:
            return None
        return cls(
            match["host"].lower(), int(match["pid"]), int(match["created"]), match["token"].lower()
        )

    def __str__(self) -> str:
        return f"{PREFIX}{self.host}_{self.pid}_{self.created}_{self.token}"


@dataclass(frozen=True)
class SweptTable:
    """A staging table the sweep met: its name as the catalogue gives it (schema.table), and
    why it was dropped or left."""

    name: str
    why: str


@dataclass(frozen=True)
class SweepResult:
    """What a sweep of one schema did: the tables it dropped, those it left (a load may still
    be running, or their age is unknown), and those it could not drop, with the error."""

    schema: str
    dropped: tuple[SweptTable, ...]
    left: tuple[SweptTable, ...]
    failed: tuple[SweptTable, ...]


@dataclass(frozen=True)
class _Listed:
    schema: str
    table: str
    age_s: int | None  # by the database's clock; None where it keeps no creation time


def _running(pid: int) -> bool:
    """Whether a process of this id runs in this process's pid namespace."""
    try:
        os.kill(pid, 0)
    except ProcessLookupError:
        return False
    except PermissionError:  # another user's
        return True
    return True


def _age(seconds: int) -> str:
    if seconds >= 2 * 86400:
        return f"{seconds // 86400} days"
    if seconds >= 2 * 3600:
        return f"{seconds // 3600} h"
    if seconds >= 120:
        return f"{seconds // 60} min"
    return f"{seconds} s"


def _verdict(listed: _Listed, host: str, now: float) -> tuple[bool, str] | None:
    """Whether to drop the table, and why; None for a table that is no staging table."""
    name = StagingName.parse(listed.table)
    if name is not None:
        here = name.host == host
        maker = f"process {name.pid} on {'this' if here else 'another'} host"
        age_s = int(now) - name.created
        if age_s > STALE_AFTER_S:
            return True, f"made by {maker} {_age(age_s)} ago, longer than any load runs"
        if not here:
            when = _age(max(age_s, 0))
            return False, f"made {when} ago by {maker}, whose processes cannot be seen from here"
        if not _running(name.pid):
            return True, f"left by {maker}, which has ended"
        return False, f"made by {maker}, which is still running"
    if _OLD_NAME.fullmatch(listed.table) is None:
        return None
    if listed.age_s is None:
        return False, (
            "made by an earlier vexal, whose names say nothing of their maker, in a database "
            "that keeps no creation time: drop it once no load of that version runs"
        )
    if listed.age_s > STALE_AFTER_S:
        when = _age(listed.age_s)
        return True, f"made by an earlier vexal {when} ago, longer than any load runs"
    return False, f"made by an earlier vexal {_age(listed.age_s)} ago"


def _listed(connection, dialect: Dialect, schema: str) -> list[_Listed]:
    """The tables of ``schema`` whose names begin as staging tables' do (pyodbc)."""
    import pyodbc

    with contextlib.closing(connection.cursor()) as cursor:
        if dialect.staging_tables is not None:
            sql, parameters = dialect.staging_tables(schema, CATALOGUE_PATTERN)
            rows = cursor.execute(sql, *parameters).fetchall()
            return [
                _Listed(str(row[0]), str(row[1]), None if row[2] is None else int(row[2]))
                for row in rows
            ]
        # A database vexal has not met: the driver's catalogue, which keeps no creation time.
        found = []
        for pattern in (CATALOGUE_PATTERN, CATALOGUE_PATTERN.upper()):
            try:
                rows = cursor.tables(table=pattern, schema=schema, tableType="TABLE").fetchall()
            except pyodbc.Error:
                # A database whose schemas are catalogues (MariaDB, MySQL) says so.
                rows = cursor.tables(table=pattern, catalog=schema, tableType="TABLE").fetchall()
            # A driver that has no schemas (SQLite's) names none: the table is in the one asked.
            found += [
                _Listed(row.table_schem or row.table_cat or schema, row.table_name, None)
                for row in rows
            ]
        return list(dict.fromkeys(found))


def sweep(target: Target, dialect: Dialect, progress: Progress) -> SweepResult:
    """Drops the staging tables in ``target``'s schema whose load cannot be running any more,
    each told to ``progress.notice`` as it goes; returns what it dropped, left and failed to
    drop (with the database's error). ``RunError`` when the tables cannot be listed."""
    import pyodbc

    host = this_host()
    dropped, left, failed = [], [], []
    with target.catalogue_connection() as connection:
        # Text parameters as narrow UTF-8 characters, which ANSI drivers (psqlODBC's) take,
        # not as the wide ones pyodbc sends by default.
        connection.setencoding(encoding="utf-8")
        for listed in _listed(connection, dialect, target.schema):
            verdict = _verdict(listed, host, time.time())
            if verdict is None:
                continue
            drop, why = verdict
            table = SweptTable(f"{listed.schema}.{listed.table}", why)
            if not drop:
                left.append(table)
                continue
            quoted = f"{dialect.quote(listed.schema)}.{dialect.quote(listed.table)}"
            try:
                connection.execute(f"DROP TABLE {quoted}")
            except pyodbc.Error as error:
                # Another load's sweep may have dropped it first.
                if listed in _listed(connection, dialect, target.schema):
                    failed.append(SweptTable(table.name, " ".join(odbc_error_text(error).split())))
                continue
            dropped.append(table)
            progress.notice(f"note: dropped the staging table {table.name}, {why}")
    return SweepResult(target.schema, tuple(dropped), tuple(left), tuple(failed))


def sweep_before_load(target: Target, dialect: Dialect, progress: Progress) -> None:
    """The sweep a load makes of its schema first, where loads go through staging tables (not
    into SQLite, whose one writer loads in one transaction). A table that cannot be dropped
    is told to ``progress`` and does not stop the load."""
    if dialect.single_writer and dialect.transactional_ddl:
        return
    for table in sweep(target, dialect, progress).failed:
        progress.notice(f"note: could not drop the staging table {table.name}: {table.why}")


def raise_for_failures(result: SweepResult) -> SweepResult:
    """``result``, or ``RunError`` naming the first table it could not drop."""
    if result.failed:
        first = result.failed[0]
        more = f" (and {len(result.failed) - 1} more)" if len(result.failed) > 1 else ""
        raise RunError(f"could not drop the staging table {first.name}{more}: {first.why}")
    return result
