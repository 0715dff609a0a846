"""How ``load`` sends the rows: ``bulk``, the database's own fast path where vexal has one
(PostgreSQL's binary COPY, ``bulk_postgresql``; the ADBC SQLite driver's native binding,
``bulk_sqlite``; SQL Server's bulk copy through Microsoft's ODBC driver, ``bulk_sqlserver``),
or ``odbc``, arrow-odbc's parameter arrays, which every ODBC driver takes.

Left to vexal, a load goes by ``bulk`` where the database has it and by ``odbc`` everywhere
else (MariaDB, MySQL, a database vexal has not met, column types from the
driver's catalogue, which are bound the ODBC way); and by ``odbc`` too where the bulk path
finds, before writing anything, that it cannot take the load (``bulk.NoBulkForm``).
"""

from __future__ import annotations

from collections.abc import Callable

from vexal.databases import bulk_postgresql, bulk_sqlite, bulk_sqlserver, dialects
from vexal.databases.bulk import BulkLoad
from vexal.errors import UsageError

BULK = "bulk"
ODBC = "odbc"
METHODS = (BULK, ODBC)

_BULK_LOADERS: dict[str, Callable[[BulkLoad], list[tuple[str, str]]]] = {
    dialects.POSTGRESQL.name: bulk_postgresql.load,
    dialects.SQLITE.name: bulk_sqlite.load,
    dialects.SQL_SERVER.name: bulk_sqlserver.load,
}


def bulk_loader(dialect: dialects.Dialect) -> Callable[[BulkLoad], list[tuple[str, str]]] | None:
    """The bulk loader of the dialect's database, or None where it has none."""
    if dialect.planner is not None:  # column types from the driver's catalogue
        return None
    return _BULK_LOADERS.get(dialect.name)


def check_method(method: str | None) -> None:
    if method is not None and method not in METHODS:
        raise UsageError(f"method must be one of {', '.join(METHODS)}, not {method!r}")


def chosen_method(method: str | None, dialect: dialects.Dialect, types_from_driver: bool) -> str:
    """The method a load goes by: ``method`` as asked (``UsageError`` for a bulk load the
    database or the options cannot take), or where None, bulk where there is a loader."""
    if method == ODBC:
        return ODBC
    if method == BULK:
        if types_from_driver:
            raise UsageError(
                "--types-from-driver binds values the ODBC way: use it with --method odbc"
            )
        if bulk_loader(dialect) is None:
            raise UsageError(f"{dialect.name} has no bulk method in vexal: use --method odbc")
        return BULK
    return BULK if not types_from_driver and bulk_loader(dialect) is not None else ODBC


def bulk_details(dialect: dialects.Dialect, request: BulkLoad, batch_rows: int) -> tuple[str, ...]:
    """What a bulk load's options were, where the database's bulk path has any, for what
    ``load`` reports."""
    if dialect.name == dialects.SQL_SERVER.name:
        return bulk_sqlserver.details(request, batch_rows)
    return ()


def check_table_lock(table_lock: bool, method: str, dialect: dialects.Dialect) -> None:
    if table_lock and (method != BULK or dialect.name != dialects.SQL_SERVER.name):
        raise UsageError("--tablock is an option of SQL Server's bulk copy (--method bulk)")
