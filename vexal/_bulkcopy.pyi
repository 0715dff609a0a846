"""Bulk copy into SQL Server through the bulk-copy API of Microsoft's ODBC driver, from
Arrow."""

from collections.abc import Callable, Sequence

class BcpConnection:
    """A connection of Microsoft's ODBC driver with bulk copy on and autocommit off. Not to be
    shared between threads."""

    def __init__(self, conn_str: str, driver_library: str) -> None:
        """Connects; driver_library is the path of the driver the connection string names.
        RuntimeError for a connection that fails or is made by another driver."""

    def execute(self, sql: str, parameters: Sequence[str | None] = []) -> None:
        """Runs a statement with text parameters (?), in the connection's transaction."""

    def scalar(self, sql: str, parameters: Sequence[str | None] = []) -> int | None:
        """The first column of the first row as an int (None for NULL or no row)."""

    def commit(self) -> None: ...
    def rollback(self) -> None: ...
    def copy(
        self,
        table: str,
        rows: object,
        copied: Callable[[int], None],
        columns: Sequence[int] = [],
        table_columns: int = 0,
        table_lock: bool = False,
        batch_rows: int = 0,
    ) -> int:
        """Bulk-copies the Arrow stream's rows (``__arrow_c_stream__``) into table
        (schema.name), its columns into the table's columns of those 1-based ordinals (empty:
        in the table's order), the table's other columns of its table_columns NULL;
        copied(rows) hears of the rows as each batch is sent. batch_rows rows go per
        bcp_batch (0: one per record batch). Returns the rows copied. RuntimeError with the
        driver's messages when the copy fails."""
