"""Loading a table: create it in a database through ODBC and fill it with generated rows or
the rows of a file (``load``, which ``vexal load`` calls).

The column types are the database's (``dialects``), or its driver's catalogue's for a
database vexal has not met (``driver_catalogue``). Through one connection the whole load is
one transaction. Through several (``jobs``, default the number of cores; SQLite takes one
writer) the rows go into a staging table, which takes the table's place at the end
(``parallel_insert``). Either way, after a failure or Ctrl-C the table is as it was, and a
load that waits for another session's lock ends on Ctrl-C, SIGTERM or SIGHUP too
(``lock_waits``). A load first drops the staging tables that earlier loads left in its
schema and whose load has ended (``staging``; ``sweep_staging`` does only that).

The rows go by the database's own bulk path where vexal has one (PostgreSQL, SQLite, SQL
Server), else through ODBC parameter arrays (``methods``).
"""

from __future__ import annotations

import contextlib
import dataclasses
import os
import re
import threading
import time
import traceback
from collections.abc import Callable, Mapping
from dataclasses import dataclass, replace
from pathlib import Path

import arrow_odbc
import pyarrow as pa

from vexal import rowsmith
from vexal.databases import dialects, driver_catalogue, methods
from vexal.databases.bulk import BulkLoad, NoBulkForm, table_exists
from vexal.databases.column_limits import Check, limit_of, limits_check
from vexal.databases.lock_waits import lock_waits_cancelled_on_signals
from vexal.databases.parallel_insert import Insert, SharedBatches, load_through_staging
from vexal.databases.staging import SweepResult, raise_for_failures, sweep, sweep_before_load
from vexal.databases.target import SQLITE_LOCK_TIMEOUT_MS, Target, target_of
from vexal.errors import RunError, UsageError
from vexal.files import sources
from vexal.machine import usable_cores
from vexal.progress import SILENT, Progress
from vexal.schema.parsing import ColumnType, check_generator_arguments, schema_or_shape
from vexal.schema.text_bounds import TextBound, text_bounds

IF_EXISTS = ("fail", "replace", "append")
DEFAULT_BATCH_ROWS = 65536
# A load into a SQLite file that has waited this long for another connection's write lock
# says so; shorter waits are not worth a line.
LOCK_NOTICE_AFTER_S = 3.0


@dataclass(frozen=True)
class LoadResult:
    """What a load did: the rows it loaded into which table, how, and how fast."""

    table: str  # schema.table
    rows: int
    dialect: str  # the database as vexal declared its columns, such as "PostgreSQL"
    columns: tuple[tuple[str, str], ...]  # (name, declared type; "" where appended as is)
    seconds: float  # from the first connection of the load to its commit
    method: str = methods.ODBC  # how the rows went in: "bulk" or "odbc" (methods.METHODS)
    details: tuple[str, ...] = ()  # the bulk path's options, such as "TABLOCK"

    @property
    def rows_per_s(self) -> float:
        return self.rows / self.seconds if self.seconds > 0 else float("inf")

    def to_dict(self) -> dict:
        return {
            "table": self.table,
            "rows": self.rows,
            "dialect": self.dialect,
            "columns": [{"name": name, "sql_type": sql_type} for name, sql_type in self.columns],
            "seconds": self.seconds,
            "rows_per_s": self.rows_per_s,
            "method": self.method,
            "details": list(self.details),
        }


@dataclass
class Source:
    """The rows to load: a reader, the row count when known, and what bounds each text column
    (``vexal.schema.text_bounds``; a column without a bound is declared as unbounded text)."""

    reader: pa.RecordBatchReader
    rows: int | None
    text_bounds: dict[str, TextBound] = dataclasses.field(default_factory=dict)
    # The column of generated row numbers (the first serial one), which a created table
    # gets as its primary key unless told otherwise.
    key: str | None = None


@dataclass(frozen=True)
class _Options:
    if_exists: str
    batch_rows: int
    types_from_driver: bool
    jobs: int | None
    method: str | None  # as asked; None: bulk where the database has it
    key: bool  # whether a created table gets the source's key column as its primary key
    table_lock: bool = False  # SQL Server's bulk copy with TABLOCK


def load(
    table: str,
    *,
    conn_str: str | None = None,
    sqlite: str | os.PathLike | None = None,
    schema: Mapping[str, ColumnType] | str | None = None,
    shape: str | None = None,
    rows: int | None = None,
    seed: int = 42,
    null_fraction: float = 0.0,
    source: str | os.PathLike | None = None,
    if_exists: str = "fail",
    batch_rows: int = DEFAULT_BATCH_ROWS,
    types_from_driver: bool = False,
    jobs: int | None = None,
    method: str | None = None,
    key: bool = True,
    table_lock: bool = False,
    progress: Progress = SILENT,
) -> LoadResult:
    """Creates ``table`` (NAME or SCHEMA.NAME) in the database that ``conn_str`` or the SQLite
    file ``sqlite`` (exactly one) names, and fills it with ``rows`` generated rows of
    ``schema`` (a dict of name -> type, or the text or JSON file of ``vexal generate``'s
    SCHEMA) or of the named ``shape``, or with the rows of the file or part folder
    ``source``. A part folder with a manifest is proven whole against it before anything is
    connected to (``vexal.files.manifest``); of one without, ``progress`` hears a notice.

    ``if_exists`` says what to do with a table that exists: "fail" (``RunError``),
    "replace" or "append". ``batch_rows`` rows go to the database per round trip, through
    ``jobs`` connections at once (default: the number of cores; MariaDB and MySQL one for a
    table without a primary key, which measured fastest). ``types_from_driver`` takes
    the column types from the driver's catalogue, as for a database vexal does not know.
    ``method`` is "bulk" (the database's own bulk path) or "odbc" (ODBC parameter arrays);
    None, the default, takes bulk where the database has it (``vexal.databases.methods``).
    A table made for generated rows gets their first serial column as its primary key,
    unless ``key`` is False. ``table_lock`` asks SQL Server's bulk copy for TABLOCK.
    Bad arguments raise ``UsageError`` before anything is connected to; a failure raises
    ``RunError`` (or the driver's error) and leaves the table as it was.
    """
    loaded = _source(schema, shape, rows, seed, null_fraction, source, batch_rows, progress)
    return load_source(
        target_of(conn_str=conn_str, sqlite=sqlite, table=table),
        loaded,
        if_exists=if_exists,
        batch_rows=batch_rows,
        types_from_driver=types_from_driver,
        jobs=jobs,
        method=method,
        key=key,
        table_lock=table_lock,
        progress=progress,
    )


def _check_source_arguments(
    schema: object, shape: str | None, rows: int | None, source: object
) -> None:
    generated = schema is not None or shape is not None
    if source is not None:
        if generated or rows is not None:
            raise UsageError("give either SCHEMA -n ROWS or --from FILE, not both")
    elif not generated:
        raise UsageError("give SCHEMA -n ROWS (rows to generate) or --from FILE")
    elif rows is None:
        what = "SCHEMA" if schema is not None else "--shape"
        raise UsageError(f"{what} needs -n ROWS, the number of rows to generate")


def _positive(value: object, what: str) -> None:
    if isinstance(value, bool) or not isinstance(value, int) or value < 1:
        raise UsageError(f"{what} must be a whole number of at least 1, not {value!r}")


def _source(
    schema: Mapping[str, ColumnType] | str | None,
    shape: str | None,
    rows: int | None,
    seed: int,
    null_fraction: float,
    source: str | os.PathLike | None,
    batch_rows: int,
    progress: Progress,
) -> Source:
    _check_source_arguments(schema, shape, rows, source)
    _positive(batch_rows, "batch_rows")
    if source is not None:
        return Source(*sources.open_source(str(source), batch_rows, progress.notice))
    _positive(rows, "rows")
    kinds = schema_or_shape(schema, shape, rows)
    # The generator would cut a name at its NUL before any database could refuse it.
    dialects.refuse_nul_in_names(list(kinds))
    check_generator_arguments(kinds, rows, seed, null_fraction, batch_rows)
    stream = rowsmith.generate_batches(kinds, rows, seed, null_fraction, batch_rows=batch_rows)
    reader = pa.RecordBatchReader.from_stream(stream)
    serial = [name for name, kind in kinds.items() if _type_name(kind) == "serial"]
    return Source(reader, rows, text_bounds(kinds, rows), serial[0] if serial else None)


def _type_name(kind: ColumnType) -> str:
    """A column type's name: the text of a bare kind, the ``type`` of a type object."""
    return str(kind.get("type", "") if isinstance(kind, dict) else kind).strip().lower()


def _connection_string(target: Target, dialect: dialects.Dialect) -> str:
    """The target's connection string with the options that make inserting fast."""
    if dialect is not dialects.POSTGRESQL or re.search(
        r"(^|;)\s*protocol\s*=", target.conn_str, re.I
    ):
        return target.conn_str
    # psqlODBC wraps every statement in a savepoint unless told to roll back the whole
    # transaction on an error, which is what a load that is one transaction does anyway.
    return target.conn_str.rstrip(";") + ";Protocol=7.4-1"


def _count(connection: arrow_odbc.Connection, query: tuple[str, list[str]]) -> int:
    sql, parameters = query
    batches = list(connection.read_arrow_batches(sql, parameters=parameters))
    return int(batches[0].column(0)[0].as_py())


def _round_trip_bytes(connection: arrow_odbc.Connection, dialect: dialects.Dialect) -> int | None:
    """The most bytes one round trip may carry: half the server's largest message, the rest
    left for the protocol's own; None where the database has no such limit."""
    if dialect.packet_limit is None:
        return None
    return _count(connection, (dialect.packet_limit, [])) // 2


def _limits_check(
    connection: arrow_odbc.Connection,
    target: Target,
    dialect: dialects.Dialect,
    options: _Options,
    schema: pa.Schema,
) -> Check | None:
    """The check of appended batches against what the table's columns hold, where rows are
    appended to a table of the database's own that may be narrower than they are."""
    if options.if_exists != "append" or dialect.column_limits is None:
        return None
    sql, parameters = dialect.column_limits(target.schema, target.table)
    limits = [
        limit_of(*row)
        for batch in connection.read_arrow_batches(sql, parameters=parameters)
        for row in zip(*(column.to_pylist() for column in batch.columns))
    ]
    return limits_check(schema, [limit for limit in limits if limit is not None])


def _exists(connection: arrow_odbc.Connection, target: Target, dialect: dialects.Dialect) -> bool:
    if dialect.count_named is None:
        return target.listed_in_catalogue()
    return _count(connection, dialect.count_named(target.schema, target.table)) > 0


def _lock_waits_end_on_signals(
    connection: arrow_odbc.Connection,
    target: Target,
    dialect: dialects.Dialect,
    sessions: list[int],
) -> contextlib.AbstractContextManager:
    """Where the database lets a wait for a lock be cancelled, a block in which Ctrl-C,
    SIGTERM and SIGHUP end such a wait of ``connection``'s, or of another session of the load
    that takes the table's locks (a bulk loader's own connection) once it is added to
    ``sessions`` (``lock_waits``). The load's other connections insert into its staging
    table, which no other session knows to lock."""
    if dialect.lock_waiter is None:
        return contextlib.nullcontext()
    sessions.append(_count(connection, (dialect.session_id, [])))

    @contextlib.contextmanager
    def cancelling():
        # The load's own connection string, credentials and all, which no message repeats.
        with target.catalogue_connection() as watcher:
            with contextlib.closing(watcher.cursor()) as cursor:

                def cancel(held: Callable[[], bool]) -> None:
                    for session in list(sessions):
                        dialect.cancel_lock_wait(cursor, session, held)

                yield cancel

    return lock_waits_cancelled_on_signals(cancelling)


def _dialect(target: Target, types_from_driver: bool) -> dialects.Dialect:
    """The database's dialect, or for one vexal has not met (or with ``types_from_driver``)
    the column types of its driver's catalogue."""
    dbms_name = target.dbms_name()
    known = dialects.known_dialect(dbms_name)
    if known is not None and not types_from_driver:
        return known
    with target.catalogue_connection() as connection:
        if known is None:
            return driver_catalogue.catalogue_dialect(connection, dbms_name)
        # Only the column types change: the statements stay the database's own.
        planner = driver_catalogue.catalogue_planner(connection)
        return replace(known, name=f"{known.name}, column types from its driver", planner=planner)


def _column_plan(
    dialect: dialects.Dialect, field: pa.Field, text: TextBound | None, creates: bool
) -> dialects.ColumnPlan:
    """The column's type and conversion. Appending to a table needs no type name: a column
    whose type the dialect cannot name goes as it is, and the database converts it."""
    try:
        return dialect.plan(field, text)
    except RunError:
        if creates:
            raise
        return dialects.ColumnPlan("")


def _jobs(options: _Options, dialect: dialects.Dialect, rows: int | None, keyed: bool) -> int:
    """Connections to insert through: ``jobs``, or the number of cores (the database's own
    number for a table without a primary key, where it has one), one for a database that
    takes one writer at a time, and no more than there are batches."""
    if dialect.single_writer:
        return 1
    default = usable_cores() if keyed else dialect.keyless_jobs or usable_cores()
    jobs = options.jobs or default
    if rows is not None:
        jobs = min(jobs, max(1, -(-rows // options.batch_rows)))
    return jobs


class _RowCount:
    """The rows that the inserting connections report, from any of their threads, added up;
    each report advances ``bar``."""

    def __init__(self, bar) -> None:
        self.rows = 0
        self._bar = bar
        self._lock = threading.Lock()

    def __call__(self, rows: int) -> None:
        with self._lock:
            self.rows += rows
        self._bar.advance(rows)


def _insert(
    connection: arrow_odbc.Connection,
    target: Target,
    dialect: dialects.Dialect,
    source: Source,
    options: _Options,
    progress: Progress,
    write_lock_taken: Callable[[], None],
    session_opened: Callable[[int], None],
) -> tuple[int, list[tuple[str, str]], str, tuple[str, ...]]:
    """Creates the table as ``if_exists`` says and inserts every row; returns the row count,
    the columns as declared, the method they went by and its options. Through one connection,
    ``write_lock_taken`` is called once the transaction has written, before the first row;
    ``session_opened`` hears the session id of a bulk loader's connection that takes the
    table's locks."""
    fields = list(source.reader.schema)
    dialect.check_names(target.table, [field.name for field in fields])
    check = _limits_check(connection, target, dialect, options, source.reader.schema)
    chosen = methods.chosen_method(options.method, dialect, options.types_from_driver)
    methods.check_table_lock(options.table_lock, chosen, dialect)
    if chosen == methods.BULK:
        try:
            return _insert_in_bulk(
                target, dialect, source, options, progress, write_lock_taken, session_opened, check
            )
        except NoBulkForm as reason:
            if options.method == methods.BULK:
                raise
            progress.notice(f"loading through ODBC: {reason}")
    if dialect.begin_writing is not None:
        connection.execute(dialect.begin_writing)  # waits for the write lock
        write_lock_taken()
    exists = _exists(connection, target, dialect)
    if exists and options.if_exists == "fail":
        raise table_exists(target)
    creates = not exists or options.if_exists == "replace"
    plans = [
        _column_plan(dialect, field, source.text_bounds.get(field.name), creates)
        for field in fields
    ]
    columns = [(field.name, plan.sql_type) for field, plan in zip(fields, plans)]
    if creates and dialect.planner is not None:
        chosen = ", ".join(f"{name} {sql_type}" for name, sql_type in columns)
        progress.note(f"Column types from the driver's catalogue: {chosen}")
    key = source.key if options.key and creates else None
    # arrow-odbc takes a name enclosed in quotes as it stands, so the quoting is ours.
    names = [dialect.quote(field.name) for field in fields]
    empty = [plan.convert(pa.nulls(0, field.type)) for field, plan in zip(fields, plans)]
    out_schema = pa.schema([pa.field(name, array.type) for name, array in zip(names, empty)])

    def convert(batch: pa.RecordBatch, first_row: int) -> pa.RecordBatch:
        try:
            converted = [plan.convert(column) for plan, column in zip(plans, batch.columns)]
        except dialects.UnholdableValue as refused:
            raise refused.in_source(first_row) from None
        return pa.RecordBatch.from_arrays(converted, schema=out_schema)

    jobs = _jobs(options, dialect, source.rows, key is not None)
    with progress.bar(f"loading {target.qualified_name}", source.rows) as bar:
        on_rows = _RowCount(bar)

        insert = Insert(
            _connection_string(target, dialect),
            convert,
            out_schema,
            options.batch_rows,
            on_rows,
            _round_trip_bytes(connection, dialect),
        )
        batches = SharedBatches(source.reader, check)
        # Where CREATE TABLE commits by itself, a table made here would outlive a failed load:
        # it is made under a staging name and renamed into place at the end.
        if jobs > 1 or (creates and not dialect.transactional_ddl):
            load_through_staging(
                connection,
                dialect,
                target.schema,
                target.table,
                columns,
                if_exists=options.if_exists if exists else None,
                insert=insert,
                batches=batches,
                jobs=jobs,
                key=key,
                reconnect=lambda: arrow_odbc.connect(
                    _connection_string(target, dialect), autocommit=True
                ),
            )
            return on_rows.rows, columns, methods.ODBC, ()
        # One connection: the whole load, the table's creation included, is one transaction.
        if exists and options.if_exists == "replace":
            connection.execute(f"DROP TABLE {target.qualified_name}")
        if not exists or options.if_exists == "replace":
            connection.execute(dialect.create_table(target.qualified_name, columns, key))
        write_lock_taken()
        insert.into(connection, target.qualified_name, batches)
        for sql in dialect.add_key(target.qualified_name, key):
            connection.execute(sql)
        _commit(connection, dialect)
    return on_rows.rows, columns, methods.ODBC, ()


def _insert_in_bulk(
    target: Target,
    dialect: dialects.Dialect,
    source: Source,
    options: _Options,
    progress: Progress,
    write_lock_taken: Callable[[], None],
    session_opened: Callable[[int], None],
    check: Check | None,
) -> tuple[int, list[tuple[str, str]], str, tuple[str, ...]]:
    """``_insert`` by the database's bulk loader, through connections of its own."""
    with progress.bar(f"loading {target.qualified_name}", source.rows) as bar:
        on_rows = _RowCount(bar)

        request = BulkLoad(
            target,
            dialect,
            list(source.reader.schema),
            source.text_bounds,
            options.if_exists,
            _jobs(options, dialect, source.rows, options.key and source.key is not None),
            SharedBatches(source.reader, check),
            on_rows,
            write_lock_taken,
            source.key if options.key else None,
            session_opened,
            options.table_lock,
        )
        columns = methods.bulk_loader(dialect)(request)
    details = methods.bulk_details(dialect, request, options.batch_rows)
    return on_rows.rows, columns, methods.BULK, details


def _commit(connection: arrow_odbc.Connection, dialect: dialects.Dialect) -> None:
    if dialect.begin_writing is not None:
        connection.execute("COMMIT")  # the transaction is ours, not the driver's
    else:
        connection.commit()


def _roll_back(connection: arrow_odbc.Connection, dialect: dialects.Dialect) -> None:
    """Rolls the load's transaction back, as far as the database lets it; never raises.

    Where the load began the transaction itself (SQLite), the driver knows of none: SQLite
    may have rolled it back by itself already (on a full disk, among other errors), and the
    ROLLBACK that then fails ("no transaction is active") leaves nothing open."""
    with contextlib.suppress(Exception):
        if dialect.begin_writing is not None:
            connection.execute("ROLLBACK")
        else:
            connection.rollback()


def _remove_sqlite_files(path: Path) -> None:
    for suffix in ("", "-wal", "-shm", "-journal"):
        with contextlib.suppress(FileNotFoundError):
            Path(f"{path}{suffix}").unlink()


class _LateNotice:
    """A notice told only if a wait that is usually too short to mention (for a lock, say)
    outlasts ``after_s`` seconds: ``start`` when the wait may begin, ``cancel`` once it is
    over."""

    def __init__(self, message: str, after_s: float, progress: Progress) -> None:
        self._timer = threading.Timer(after_s, progress.notice, args=(message,))
        self._timer.daemon = True  # never keeps the process alive

    def start(self) -> None:
        self._timer.start()

    def cancel(self) -> None:
        self._timer.cancel()


def _lock_wait_notice(target: Target, progress: Progress) -> _LateNotice:
    """What a load into a SQLite file says when another connection's write lock keeps it
    waiting (the driver waits silently, for up to SQLITE_LOCK_TIMEOUT_MS)."""
    limit_s = SQLITE_LOCK_TIMEOUT_MS // 1000
    return _LateNotice(
        f"waiting for another connection to release its write lock on {target.sqlite_path} "
        f"(up to {limit_s} s)",
        LOCK_NOTICE_AFTER_S,
        progress,
    )


def load_source(
    target: Target,
    source: Source,
    *,
    if_exists: str = "fail",
    batch_rows: int = DEFAULT_BATCH_ROWS,
    types_from_driver: bool = False,
    jobs: int | None = None,
    method: str | None = None,
    key: bool = True,
    table_lock: bool = False,
    progress: Progress = SILENT,
) -> LoadResult:
    """Loads ``source`` into ``target``, as ``load`` does."""
    if if_exists not in IF_EXISTS:
        raise UsageError(f"if_exists must be one of {', '.join(IF_EXISTS)}, not {if_exists!r}")
    _positive(batch_rows, "batch_rows")
    if jobs is not None:
        _positive(jobs, "jobs")
    methods.check_method(method)
    options = _Options(if_exists, batch_rows, types_from_driver, jobs, method, key, table_lock)
    new_sqlite_file = None
    lock_wait = None
    if target.is_sqlite:
        folder = target.sqlite_path.parent
        if not folder.is_dir():
            raise RunError(f"cannot make {target.sqlite_path}: the folder {folder} does not exist")
        if not target.sqlite_path.exists():
            new_sqlite_file = target.sqlite_path
        # From the first connection, whose journal-mode switch may wait too, until the
        # load's transaction holds the write lock.
        lock_wait = _lock_wait_notice(target, progress)
        lock_wait.start()
    try:
        dialect = _dialect(target, types_from_driver)
        target.resolve_schema()
        sweep_before_load(target, dialect, progress)
        start = time.perf_counter()
        autocommit = dialect.begin_writing is not None  # the load begins its own transaction
        connection = arrow_odbc.connect(_connection_string(target, dialect), autocommit=autocommit)
        try:
            write_lock_taken = lock_wait.cancel if lock_wait else lambda: None
            sessions: list[int] = []  # those whose waits for a lock a signal ends
            with _lock_waits_end_on_signals(connection, target, dialect, sessions):
                rows, columns, method, details = _insert(
                    connection,
                    target,
                    dialect,
                    source,
                    options,
                    progress,
                    write_lock_taken,
                    sessions.append,
                )
        except BaseException as error:
            _roll_back(connection, dialect)
            # The frames of the traceback hold the connection too; without their variables
            # the `del` below is its last reference.
            traceback.clear_frames(error.__traceback__)
            raise
        finally:
            del connection  # disconnects, so that a new SQLite file can be removed
        seconds = time.perf_counter() - start
    except BaseException:
        if new_sqlite_file is not None:
            _remove_sqlite_files(new_sqlite_file)
        raise
    finally:
        if lock_wait:
            lock_wait.cancel()
    return LoadResult(
        target.qualified_name, rows, dialect.name, tuple(columns), seconds, method, details
    )


def sweep_staging(
    table: str,
    *,
    conn_str: str | None = None,
    sqlite: str | os.PathLike | None = None,
    progress: Progress = SILENT,
) -> SweepResult:
    """Drops the staging tables that earlier loads left in the schema of ``table`` (NAME or
    SCHEMA.NAME: the schema a load of it would sweep first) and whose load cannot be running
    any more (``vexal.databases.staging``); ``progress`` hears of each. ``RunError`` after
    the others when one cannot be dropped."""
    target = target_of(conn_str=conn_str, sqlite=sqlite, table=table)
    if target.is_sqlite and not target.sqlite_path.is_file():
        # Its driver would make an empty one, and a sweep makes nothing.
        raise UsageError(f"no SQLite database file {sqlite}")
    dialect = _dialect(target, types_from_driver=False)
    target.resolve_schema()
    return raise_for_failures(sweep(target, dialect, progress))
