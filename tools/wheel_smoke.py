"""Smoke check of an installed vexal wheel, for `bash run.sh wheel`.

run.sh installs the repaired wheel into a fresh virtual environment and runs this file there
with no compiler within reach. It checks that nothing could have been built on the spot; that
every native module the build lists loads from the wheel, with pyarrow's libarrow and the
system's libodbc; that the wheel requires the pyarrow series it was built against; that
`generate` makes a table pyarrow reads; that `pullprobe` measures a SQLite table through the
SQLite3 ODBC driver and turns a bad connection string into RuntimeError; and that the TDS
encoder turns that table into a result's tokens. Exits non-zero at the first failed check.
"""

from __future__ import annotations

import importlib
import os
import shutil
import sqlite3
import sys
import tempfile
from pathlib import Path

COMPILERS = ("gcc", "g++", "cc", "c++", "clang", "clang++")
ROWS = 1000


def check(condition: bool, failure: str) -> None:
    if not condition:
        sys.exit(f"wheel smoke: {failure}")


def no_compiler_reachable() -> None:
    on_path = [found for found in map(shutil.which, COMPILERS) if found]
    check(not on_path, f"a compiler is on PATH: {on_path}")
    for variable in ("CC", "CXX"):
        named = os.environ.get(variable)
        check(named is not None and not os.path.exists(named), f"{variable} names a compiler")


def modules_come_from_the_wheel() -> None:
    import vexal
    from vexal import _arrow_build

    environment = Path(sys.prefix).resolve()
    for name in _arrow_build.NATIVE_MODULES:
        location = Path(str(importlib.import_module(name).__file__)).resolve()
        check(environment in location.parents, f"{name} loaded from {location}")
    modules = ", ".join(_arrow_build.NATIVE_MODULES)
    print(f"wheel smoke: {modules} in {Path(vexal.__file__).parent}")


def libraries_mapped() -> None:
    """libarrow from the installed pyarrow, libodbc from the system, none from the wheel."""
    import pyarrow

    mapped = {line.split()[-1] for line in open("/proc/self/maps") if "/" in line}
    pyarrow_dir = Path(pyarrow.__file__).resolve().parent
    libarrow = [path for path in mapped if Path(path).name.startswith("libarrow.so")]
    libodbc = [path for path in mapped if Path(path).name.startswith("libodbc.so")]
    check(bool(libarrow), "libarrow is not loaded")
    check(
        all(Path(path).resolve().parent == pyarrow_dir for path in libarrow),
        f"libarrow loaded from outside pyarrow: {libarrow}",
    )
    check(bool(libodbc), "libodbc is not loaded")
    check(not any(".libs" in path for path in libodbc), f"libodbc from the wheel: {libodbc}")
    print(f"wheel smoke: pyarrow {pyarrow.__version__}, {' '.join(sorted(libarrow + libodbc))}")


def requires_the_pyarrow_it_was_built_against() -> None:
    from importlib.metadata import requires, version

    from vexal import _arrow_build

    series = _arrow_build.PYARROW_VERSION.split(".")[:2]
    wanted = f"pyarrow=={'.'.join(series)}.*"
    requirements = requires("vexal") or []
    check(wanted in requirements, f"the wheel does not require {wanted}: {requirements}")
    check(
        version("pyarrow").split(".")[:2] == series, f"pip installed pyarrow {version('pyarrow')}"
    )
    print(f"wheel smoke: built against pyarrow {_arrow_build.PYARROW_VERSION}, requires {wanted}")


def generate_reads_back() -> None:
    import pyarrow as pa

    from vexal.rowsmith import generate

    exporter = generate({"id": "serial", "name": "string", "score": "float64"}, rows=ROWS, seed=3)
    table = pa.RecordBatchReader.from_stream(exporter).read_all()
    check(table.num_rows == ROWS, f"generate gave {table.num_rows} rows, not {ROWS}")
    check(table.column_names == ["id", "name", "score"], f"columns {table.column_names}")
    check(table["id"].to_pylist() == list(range(1, ROWS + 1)), "serial ids are not 1..rows")
    print(f"wheel smoke: generate made {table.num_rows} rows x {table.num_columns} columns")


def pullprobe_measures_sqlite() -> None:
    from vexal._odbc_drivers import sqlite_odbc_driver
    from vexal._pullprobe import pullprobe

    try:
        pullprobe("Driver=/nonexistent/odbc-driver.so", "orders", [64])
    except RuntimeError as error:
        print(f"wheel smoke: a bad connection string raises RuntimeError: {error}")
    else:
        check(False, "pullprobe through a driver that does not exist did not raise")

    driver = sqlite_odbc_driver()
    with tempfile.TemporaryDirectory(prefix="vexal-wheel-smoke-") as folder:
        database = Path(folder) / "orders.db"
        with sqlite3.connect(database) as connection:
            connection.execute("CREATE TABLE orders (id INTEGER, amount DOUBLE)")
            connection.executemany(
                "INSERT INTO orders VALUES (?, ?)", ((i, i * 0.5) for i in range(1, ROWS + 1))
            )
        connection.close()
        figures = pullprobe(f"Driver={driver};Database={database}", "main.orders", [64])[64]
    check(figures["total_rows"] == ROWS, f"pullprobe fetched {figures['total_rows']} rows")
    check(figures["num_columns"] == 2, f"pullprobe bound {figures['num_columns']} columns")
    print(f"wheel smoke: pullprobe fetched {figures['total_rows']} rows through {driver}")


def tds_encodes_a_result() -> None:
    import pyarrow as pa

    from vexal import _tds
    from vexal.rowsmith import generate

    exporter = generate({"id": "serial", "name": "string", "score": "float64"}, rows=ROWS, seed=3)
    table = pa.RecordBatchReader.from_stream(exporter).read_all()
    declared = [("id", "int", False), ("name", "nvarchar(max)", True), ("score", "float", True)]
    encoder = _tds.ResultEncoder(table.schema, declared)
    framer = _tds.PacketFramer(4096, 51)
    framer.write(encoder.column_metadata())
    for batch in table.to_batches():
        encoder.write_rows(framer, batch)
    sent = len(framer.take_packets()) + len(framer.finish())
    check(sent > ROWS * 10, f"the TDS encoder sent {sent} bytes for {ROWS} rows")
    print(f"wheel smoke: the TDS encoder sent {ROWS} rows in {sent:,} bytes")


def wire_drains_sqlite() -> None:
    from vexal import _wireprobe

    with tempfile.TemporaryDirectory(prefix="vexal-wheel-smoke-") as folder:
        database = Path(folder) / "orders.db"
        with sqlite3.connect(database) as connection:
            connection.execute("CREATE TABLE orders (id INTEGER, amount DOUBLE)")
            connection.executemany(
                "INSERT INTO orders VALUES (?, ?)", ((i, i * 0.5) for i in range(1, ROWS + 1))
            )
        connection.close()
        figures = _wireprobe.sqlite(str(database), "main.orders")
    check(figures["rows"] == ROWS, f"the SQLite drain counted {figures['rows']} rows")
    try:
        _wireprobe.postgres_copy({"host": "127.0.0.1", "port": "1"}, "orders")
    except RuntimeError as error:
        print(f"wheel smoke: libpq answers a closed port with RuntimeError: {error}")
    else:
        check(False, "a PostgreSQL drain to a closed port did not raise")
    print(f"wheel smoke: the SQLite drain counted {figures['rows']} rows")


def main() -> None:
    no_compiler_reachable()
    modules_come_from_the_wheel()
    requires_the_pyarrow_it_was_built_against()
    generate_reads_back()
    pullprobe_measures_sqlite()
    tds_encodes_a_result()
    wire_drains_sqlite()
    libraries_mapped()
    print("wheel smoke: passed")


if __name__ == "__main__":
    main()
