"""The fetch half of the demo: load generated rows into SQLite, then measure ODBC downloads.

SQLite stands in for a database server here because it needs none: its ODBC driver
(Debian's ``libsqliteodbc``) reads the file directly. Given a connection string, the same
measurements run against a real SQL Server instead.
"""

from __future__ import annotations

import datetime
import sqlite3
import tempfile
from pathlib import Path

import pyarrow as pa

from vexal import _pullprobe, rowsmith
from vexal._odbc_drivers import sqlite_odbc_driver

DEMO_TABLE = "main.orders"

# Generated kinds and the SQLite column types whose ODBC type codes the probe binds.
ORDERS_COLUMNS = {
    "id": ("serial", "INTEGER"),
    "quantity": ("int16", "SMALLINT"),
    "customer": ("int32", "INTEGER"),
    "amount": ("float64", "DOUBLE"),
    "label": ("string", "VARCHAR(40)"),
    "ordered_on": ("date", "DATE"),
    "shipped_at": ("timestamp", "TIMESTAMP"),
    "express": ("bool", "BIT"),
}


def _sqlite_value(value: object) -> object:
    # SQLite has no date or time types of its own; its ODBC driver parses ISO text
    # such as "2020-01-01" and "2020-01-01 00:00:01.000003".
    return str(value) if isinstance(value, datetime.date) else value


def load_orders_into_sqlite(path: Path, rows: int, seed: int) -> None:
    """Generate the orders table and write it into a fresh SQLite file as main.orders."""
    schema = {name: kind for name, (kind, _) in ORDERS_COLUMNS.items()}
    table = pa.table(rowsmith.generate(schema, rows=rows, seed=seed))
    declarations = ", ".join(f"{name} {sql_type}" for name, (_, sql_type) in ORDERS_COLUMNS.items())
    placeholders = ", ".join("?" for _ in ORDERS_COLUMNS)
    with sqlite3.connect(path) as connection:
        connection.execute(f"CREATE TABLE orders ({declarations})")
        connection.executemany(
            f"INSERT INTO orders VALUES ({placeholders})",
            ([_sqlite_value(v) for v in row.values()] for row in table.to_pylist()),
        )
    connection.close()


def print_pullprobe(results: dict) -> None:
    print(
        f"{'block':>7} {'rows':>9} {'blocks':>7} {'cols':>4} {'prepare ms':>10} "
        f"{'bind ms':>8} {'fetch ms':>9} {'total ms':>9} {'rows/s':>13}"
    )
    for block_size, figures in results.items():
        print(
            f"{block_size:>7} {figures['total_rows']:>9,} {figures['total_blocks']:>7,} "
            f"{figures['num_columns']:>4} {figures['prepare_s'] * 1e3:>10.2f} "
            f"{figures['describe_bind_s'] * 1e3:>8.2f} {figures['fetch_s'] * 1e3:>9.2f} "
            f"{figures['total_s'] * 1e3:>9.2f} {figures['rows_per_s']:>13,.0f}"
        )


def print_parallel_pullprobe(results: dict) -> None:
    print(
        f"{'workers':>7} {'rows':>9} {'block':>6} {'wall ms':>9} {'slowest fetch ms':>17} "
        f"{'rows/s':>13}"
    )
    for workers, figures in results.items():
        print(
            f"{workers:>7} {figures['total_rows']:>9,} {figures['block_size']:>6} "
            f"{figures['total_s'] * 1e3:>9.2f} {figures['fetch_s'] * 1e3:>17.2f} "
            f"{figures['rows_per_s']:>13,.0f}"
        )


def measure(
    conn_str: str, table: str, total_rows: int, block_sizes: list[int], worker_counts: list[int]
) -> None:
    print(f"pullprobe: SELECT * FROM {table}, one fresh connection per block size")
    print_pullprobe(_pullprobe.pullprobe(conn_str, table, block_sizes))
    print(f"\nparallel_pullprobe: ids 1..{total_rows:,} split over several connections")
    print_parallel_pullprobe(
        _pullprobe.parallel_pullprobe(conn_str, table, total_rows, worker_counts)
    )


def run(
    rows: int,
    seed: int,
    block_sizes: list[int],
    worker_counts: list[int],
    conn_str: str | None,
    table: str | None,
) -> None:
    if conn_str is not None:
        measure(conn_str, table or "orders", rows, block_sizes, worker_counts)
        return
    try:
        driver = sqlite_odbc_driver()
    except RuntimeError as error:
        print(f"\n{error}; `bash run.sh demo` installs it. Skipping the fetch measurements.")
        return
    with tempfile.TemporaryDirectory(prefix="vexal-demo-") as folder:
        database = Path(folder) / "orders.db"
        load_orders_into_sqlite(database, rows, seed)
        print(
            f"Loaded {rows:,} generated orders into SQLite ({database.stat().st_size / 2**20:.1f}"
            f" MiB); fetching through the ODBC driver {driver}\n"
        )
        conn_str = f"Driver={driver};Database={database}"
        measure(conn_str, DEMO_TABLE, rows, block_sizes, worker_counts)
