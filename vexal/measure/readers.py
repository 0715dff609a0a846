"""The readers that ``vexal compare`` measures.

Each reader reads every row of one query the way a user of its library would: connect,
execute, and hold all rows in Python objects or Arrow memory. Readers are native code that can
take their process down (arrow-odbc aborts the interpreter on some driver answers), so every
reader runs in a fresh interpreter of its own (``reader_process`` starts it, ``reader_child``
runs in it).

This file imports only the standard library and ``vexal.databases.connection_strings`` at
the top, so the child loads no more than the reader it measures needs: each reader imports
its library when it reads.
"""

from __future__ import annotations

import contextlib
import re
import warnings
from collections.abc import Callable, Mapping
from dataclasses import dataclass, field
from typing import Any

from vexal.databases.connection_strings import without_attributes


@dataclass(frozen=True)
class Reader:
    name: str
    modules: tuple[str, ...]  # every module it imports; one missing means "not installed"
    read: Callable[[str, str], Any]  # (conn_str, query) -> every row, held in memory
    core: bool  # measured by default even when not installed (then reported as skipped)
    # The distributions whose versions a results file records, the reader's own first.
    packages: tuple[str, ...] = ()
    # How it reads, as a results file records it: the call and the options it runs with.
    options: Mapping[str, str] = field(default_factory=dict)
    # The only data sources (their SQL_DBMS_NAME) it can read; empty for any ODBC source.
    dbms_names: tuple[str, ...] = ()

    def reads(self, dbms_name: str) -> bool:
        """Whether it can read a data source of this DBMS."""
        return not self.dbms_names or dbms_name in self.dbms_names


def _read_pyodbc(conn_str: str, query: str) -> Any:
    import pyodbc

    with contextlib.closing(pyodbc.connect(conn_str, autocommit=True)) as connection:
        return connection.cursor().execute(query).fetchall()


# arrow-odbc binds a buffer as large as the longest value a column's type allows, and refuses
# a column with no such bound (varchar(max), text, JSON) unless it is given one, as its own
# documentation tells users to do. Values of vexal's (max) columns reach 49,152 bytes of UTF-8
# (16,384 UTF-16 units of up to three bytes); a longer one is arrow-odbc's error, reported.
ARROW_ODBC_LONGEST_VALUE = 65_536  # bytes, for text and binary alike


def _read_arrow_odbc(conn_str: str, query: str) -> Any:
    from arrow_odbc import read_arrow_batches_from_odbc

    reader = read_arrow_batches_from_odbc(
        query,
        conn_str,
        max_text_size=ARROW_ODBC_LONGEST_VALUE,
        max_binary_size=ARROW_ODBC_LONGEST_VALUE,
    )
    return reader.into_pyarrow_record_batch_reader().read_all()


# polars takes a string for an ODBC connection string only when its Driver value is in
# braces ("Driver={...}"); ODBC accepts the value with or without them.
_UNBRACED_DRIVER = re.compile(r"(^|;)(\s*driver\s*=\s*)([^{;][^;]*)", re.IGNORECASE)


def braced_driver(conn_str: str) -> str:
    """The connection string with its Driver value in braces, as polars recognises it."""
    return _UNBRACED_DRIVER.sub(lambda m: f"{m[1]}{m[2]}{{{m[3].strip()}}}", conn_str, count=1)


def _read_polars(conn_str: str, query: str) -> Any:
    import polars

    return polars.read_database(query, connection=braced_driver(conn_str))


def _read_pandas(conn_str: str, query: str) -> Any:
    import pandas
    import pyodbc

    with contextlib.closing(pyodbc.connect(conn_str, autocommit=True)) as connection:
        # pandas warns that it has only tested SQLAlchemy connections; a plain DB-API
        # connection is what users of pyodbc hand it.
        with warnings.catch_warnings():
            warnings.simplefilter("ignore", UserWarning)
            return pandas.read_sql(query, connection)


def _read_turbodbc(conn_str: str, query: str) -> Any:
    import turbodbc

    with contextlib.closing(turbodbc.connect(connection_string=conn_str)) as connection:
        cursor = connection.cursor()
        cursor.execute(query)
        return cursor.fetchallarrow()


# mssql-python brings its own copy of Microsoft's driver and names it itself: a connection
# string that sets Driver (or APP) is refused.
_KEYS_MSSQL_PYTHON_SETS = ("Driver", "APP")


def mssql_python_conn_str(conn_str: str) -> str:
    """The ODBC connection string in the form mssql-python takes: without a Driver."""
    return without_attributes(conn_str, _KEYS_MSSQL_PYTHON_SETS)


def _read_mssql_python(conn_str: str, query: str) -> Any:
    import mssql_python

    # Its pool would keep a closed connection logged in for the next run; every reader's run
    # logs in, as a user's first read does.
    mssql_python.pooling(enabled=False)
    connection = mssql_python.connect(mssql_python_conn_str(conn_str), autocommit=True)
    with contextlib.closing(connection):
        return connection.cursor().execute(query).fetchall()


READERS = {
    reader.name: reader
    for reader in (
        Reader(
            "pyodbc",
            ("pyodbc",),
            _read_pyodbc,
            core=True,
            packages=("pyodbc",),
            options={"call": "pyodbc.connect(cs, autocommit=True).cursor().execute(q).fetchall()"},
        ),
        Reader(
            "arrow-odbc",
            ("arrow_odbc", "pyarrow"),
            _read_arrow_odbc,
            core=True,
            packages=("arrow-odbc", "pyarrow"),
            options={
                "call": "read_arrow_batches_from_odbc(q, cs, max_text_size=65536, "
                "max_binary_size=65536).into_pyarrow_record_batch_reader().read_all()",
                "batch_size": "arrow-odbc's default",
            },
        ),
        Reader(
            "polars",
            ("polars", "arrow_odbc", "pyarrow"),
            _read_polars,
            core=True,
            packages=("polars", "arrow-odbc", "pyarrow"),
            options={"call": "polars.read_database(q, connection=cs)"},
        ),
        Reader(
            "pandas",
            ("pandas", "pyodbc"),
            _read_pandas,
            core=True,
            packages=("pandas", "pyodbc"),
            options={"call": "pandas.read_sql(q, pyodbc.connect(cs, autocommit=True))"},
        ),
        Reader(
            "turbodbc",
            ("turbodbc", "pyarrow"),
            _read_turbodbc,
            core=False,
            packages=("turbodbc", "pyarrow"),
            options={"call": "turbodbc.connect(connection_string=cs).cursor().fetchallarrow()"},
        ),
        Reader(
            "mssql-python",
            ("mssql_python",),
            _read_mssql_python,
            core=False,
            packages=("mssql-python", "mssql-python-odbc"),
            options={
                "call": "mssql_python.connect(cs, autocommit=True).cursor().execute(q).fetchall()",
                "conn_str": "without Driver: mssql-python loads its own ODBC Driver 18",
                "pooling": "off: every run logs in",
            },
            dbms_names=("Microsoft SQL Server",),
        ),
    )
}
