"""``vexal load``: create a table in a database and fill it with generated rows or a file."""

from __future__ import annotations

import argparse
import contextlib
import dataclasses
import re
import threading
import time
import traceback
from collections.abc import Callable
from dataclasses import dataclass, replace
from pathlib import Path

import arrow_odbc
import pyarrow as pa

from vexal import rowsmith
from vexal.cli import arguments
from vexal.cli.output import LateNotice, progress
from vexal.cli.shape_option import add_shape_option, schema_of_args
from vexal.cli.target_options import add_target_arguments, target_from_args
from vexal.databases import dialects, driver_catalogue
from vexal.databases.parallel_insert import Insert, SharedBatches, load_through_staging
from vexal.databases.target import SQLITE_LOCK_TIMEOUT_MS, Target
from vexal.errors import RunError, UsageError
from vexal.files import arrow_files
from vexal.schema.parsing import check_generator_arguments
from vexal.schema.text_bounds import TextBound, text_bounds

EXAMPLES = """\
examples:
  vexal load --sqlite bench.db --table orders id:serial,name:string,at:timestamp -n 1000000
  vexal load --conn-str "Driver={ODBC Driver 18 for SQL Server};Server=db;..." \\
      --table sales.orders schema.json -n 1000000 --if-exists replace
  vexal load --sqlite bench.db --table orders --from orders.parquet --if-exists append
  vexal load --sqlite bench.db --table lineitem --shape lineitem -n 6,000,000

Column types are chosen for the database (SQL Server, PostgreSQL, SQLite, MariaDB or MySQL);
see the README. A one-part --table name is in the connection's default schema.
Through one connection the whole load is one transaction. Through several (--jobs, default
the number of cores; SQLite takes one writer) the rows go into a staging table, which takes
the table's place at the end. Either way, after a failure or Ctrl-C the table is as it was.
"""


def add_parser(subparsers) -> argparse.ArgumentParser:
    parser = subparsers.add_parser(
        "load",
        help="create a table in a database and fill it with generated rows or a file",
        description="Create a table through ODBC and insert generated rows, or the rows of a file.",
        epilog=EXAMPLES,
    )
    add_target_arguments(parser)
    parser.add_argument(
        "schema",
        metavar="SCHEMA",
        nargs="?",
        help="name:type,... or a JSON file, with -n ROWS (instead of --from)",
    )
    add_shape_option(parser)
    parser.add_argument(
        "-n", "--rows", metavar="ROWS", type=arguments.positive_int, help="rows to generate"
    )
    arguments.add_generator_options(parser)
    parser.add_argument(
        "--from",
        dest="source",
        metavar="FILE",
        help="load a Parquet, Arrow IPC or CSV file, or a folder of part files, instead",
    )
    parser.add_argument(
        "--if-exists",
        choices=("fail", "replace", "append"),
        default="fail",
        help="when the table exists: fail (default), replace it, or append to it",
    )
    parser.add_argument(
        "--batch-rows",
        metavar="K",
        type=arguments.positive_int,
        default=65536,
        help="rows sent to the database per round trip (default 65536)",
    )
    parser.add_argument(
        "--types-from-driver",
        action="store_true",
        help="take the column types from the driver's catalogue (SQLGetTypeInfo), as for a "
        "database vexal does not know",
    )
    parser.add_argument(
        "--jobs",
        metavar="J",
        type=arguments.positive_int,
        help="connections inserting at once (default: the number of cores; SQLite: always 1)",
    )
    return parser


# A load into a SQLite file that has waited this long for another connection's write lock
# says so; shorter waits are not worth a line.
LOCK_NOTICE_AFTER_S = 3.0


def _check_source_arguments(args: argparse.Namespace) -> None:
    generated = args.schema is not None or args.shape is not None
    if args.source is not None:
        if generated or args.rows is not None:
            raise UsageError("give either SCHEMA -n ROWS or --from FILE, not both")
    elif not generated:
        raise UsageError("give SCHEMA -n ROWS (rows to generate) or --from FILE")
    elif args.rows is None:
        what = "SCHEMA" if args.schema is not None else "--shape"
        raise UsageError(f"{what} needs -n ROWS, the number of rows to generate")


@dataclass
class Source:
    """The rows to load: a reader, the row count when known, and what bounds each text column
    (``vexal.schema.text_bounds``; a column without a bound is declared as unbounded text)."""

    reader: pa.RecordBatchReader
    rows: int | None
    text_bounds: dict[str, TextBound] = dataclasses.field(default_factory=dict)


def _source(args: argparse.Namespace) -> Source:
    _check_source_arguments(args)
    if args.source is not None:
        return Source(*arrow_files.open_source(args.source, args.batch_rows))
    schema = schema_of_args(args)
    check_generator_arguments(schema, args.rows, args.seed, args.null_fraction)
    stream = rowsmith.generate_batches(
        schema, args.rows, args.seed, args.null_fraction, batch_rows=args.batch_rows
    )
    reader = pa.RecordBatchReader.from_stream(stream)
    return Source(reader, args.rows, text_bounds(schema, args.rows))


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


def _exists(connection: arrow_odbc.Connection, target: Target, dialect: dialects.Dialect) -> bool:
    if dialect.count_named is None:
        return target.listed_in_catalogue()
    return _count(connection, dialect.count_named(target.schema, target.table)) > 0


def _dialect(target: Target, args: argparse.Namespace) -> dialects.Dialect:
    """The database's dialect, or for one vexal has not met (or with --types-from-driver) the
    column types of its driver's catalogue."""
    dbms_name = target.dbms_name()
    known = dialects.known_dialect(dbms_name)
    if known is not None and not args.types_from_driver:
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


def _jobs(args: argparse.Namespace, dialect: dialects.Dialect, rows: int | None) -> int:
    """Connections to insert through: --jobs or the number of cores, one for a database that
    takes one writer at a time, and no more than there are batches."""
    if dialect.single_writer:
        return 1
    jobs = args.jobs or arguments.cores()
    if rows is not None:
        jobs = min(jobs, max(1, -(-rows // args.batch_rows)))
    return jobs


def _insert(
    connection: arrow_odbc.Connection,
    target: Target,
    dialect: dialects.Dialect,
    source: Source,
    args: argparse.Namespace,
    write_lock_taken: Callable[[], None],
) -> int:
    """Creates the table as --if-exists says and inserts every row; returns the row count.
    Through one connection, ``write_lock_taken`` is called once the transaction has written,
    before the first row."""
    exists = _exists(connection, target, dialect)
    if exists and args.if_exists == "fail":
        raise RunError(f"table {target.qualified_name} exists; use --if-exists replace or append")
    creates = not exists or args.if_exists == "replace"
    fields = list(source.reader.schema)
    plans = [
        _column_plan(dialect, field, source.text_bounds.get(field.name), creates)
        for field in fields
    ]
    columns = [(field.name, plan.sql_type) for field, plan in zip(fields, plans)]
    if creates and dialect.planner is not None:
        chosen = ", ".join(f"{name} {sql_type}" for name, sql_type in columns)
        print(f"Column types from the driver's catalogue: {chosen}", flush=True)
    # arrow-odbc takes a name enclosed in quotes as it stands, so the quoting is ours.
    names = [dialect.quote(field.name) for field in fields]
    empty = [plan.convert(pa.nulls(0, field.type)) for field, plan in zip(fields, plans)]
    out_schema = pa.schema([pa.field(name, array.type) for name, array in zip(names, empty)])

    def convert(batch: pa.RecordBatch) -> pa.RecordBatch:
        converted = [plan.convert(column) for plan, column in zip(plans, batch.columns)]
        return pa.RecordBatch.from_arrays(converted, schema=out_schema)

    loaded = 0
    jobs = _jobs(args, dialect, source.rows)
    with progress(f"loading {target.qualified_name}", source.rows, quiet=args.quiet) as bar:
        lock = threading.Lock()

        def on_rows(rows: int) -> None:
            nonlocal loaded
            with lock:
                loaded += rows
            bar.advance(rows)

        insert = Insert(
            _connection_string(target, dialect), convert, out_schema, args.batch_rows, on_rows
        )
        batches = SharedBatches(source.reader)
        # Where CREATE TABLE commits by itself, a table made here would outlive a failed load:
        # it is made under a staging name and renamed into place at the end.
        if jobs > 1 or (creates and not dialect.transactional_ddl):
            load_through_staging(
                connection,
                dialect,
                target.schema,
                target.table,
                columns,
                if_exists=args.if_exists if exists else None,
                insert=insert,
                batches=batches,
                jobs=jobs,
            )
            return loaded
        # One connection: the whole load, the table's creation included, is one transaction.
        if exists and args.if_exists == "replace":
            connection.execute(f"DROP TABLE {target.qualified_name}")
        if not exists or args.if_exists == "replace":
            connection.execute(dialect.create_table(target.qualified_name, columns))
        elif dialect.single_writer:
            # The database's one write lock is taken now, not by the first chunk of rows, so
            # that a wait for it is over when the notice of waiting is cancelled.
            connection.execute(f"DELETE FROM {target.qualified_name} WHERE 1 = 0")
        write_lock_taken()
        insert.into(connection, target.qualified_name, batches)
        connection.commit()
    return loaded


def _roll_back(connection: arrow_odbc.Connection, dialect: dialects.Dialect) -> None:
    """Rolls the load's transaction back, as far as the database lets it; never raises.

    SQLite rolls a transaction back by itself on some errors, a full disk among them, and
    its ODBC driver does not notice: its ROLLBACK then fails ("no transaction is active"), it
    goes on believing a transaction is open and refuses to disconnect ("incomplete
    transaction"), and arrow-odbc answers that with a panic that aborts the process. A
    transaction opened only to be rolled back puts the driver right."""
    try:
        connection.rollback()
    except Exception:
        if dialect is not dialects.SQLITE:
            return
        with contextlib.suppress(Exception):
            connection.execute("BEGIN")
            connection.rollback()


def _remove_sqlite_files(path: Path) -> None:
    for suffix in ("", "-wal", "-shm", "-journal"):
        with contextlib.suppress(FileNotFoundError):
            Path(f"{path}{suffix}").unlink()


def _lock_wait_notice(target: Target) -> LateNotice:
    """What a load into a SQLite file says when another connection's write lock keeps it
    waiting (the driver waits silently, for up to SQLITE_LOCK_TIMEOUT_MS)."""
    limit_s = SQLITE_LOCK_TIMEOUT_MS // 1000
    return LateNotice(
        f"waiting for another connection to release its write lock on {target.sqlite_path} "
        f"(up to {limit_s} s)",
        LOCK_NOTICE_AFTER_S,
    )


def run(args: argparse.Namespace) -> None:
    load_source(args, _source(args))


def load_source(args: argparse.Namespace, source: Source) -> None:
    """Loads ``source`` into the table the arguments name, as they say."""
    target = target_from_args(args)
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
        lock_wait = _lock_wait_notice(target)
        lock_wait.start()
    try:
        dialect = _dialect(target, args)
        target.resolve_schema()
        start = time.perf_counter()
        connection = arrow_odbc.connect(_connection_string(target, dialect), autocommit=False)
        try:
            write_lock_taken = lock_wait.cancel if lock_wait else lambda: None
            rows = _insert(connection, target, dialect, source, args, write_lock_taken)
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
    rate = rows / seconds if seconds > 0 else float("inf")
    print(
        f"Loaded {rows:,} rows into {target.qualified_name} ({dialect.name}) "
        f"in {seconds:.2f} s: {rate:,.0f} rows/s"
    )
