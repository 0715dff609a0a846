"""A stand-in for Microsoft's SQL Server ODBC driver, for testing ``vexal._pullprobe``.

The driver is our own C++ library in ``odbc_standin`` beside this file (a test component, not
part of the wheel). It serves synthetic tables that the connection string declares, answers
exactly the statements the fetch benchmark sends, describes columns with SQL Server's type codes
and names, fetches column-wise row arrays (typed, or as narrow or UTF-16 text), injects faults on
request and keeps a journal that tests read in-process.

Loading
-------
unixODBC 2.3.11 treats a ``Driver=`` value that names no section of odbcinst.ini as the path of
the driver library, so the absolute path of the built library is all a connection string
needs: no odbcinst.ini entry and no DSN. The ``standin_driver`` fixture loads the same path
with ``ctypes.CDLL``; the dynamic loader hands back the instance that the driver manager uses,
so the journal functions see every call the benchmark made through unixODBC. The ctypes handle
also keeps the library loaded between connections, so its journal survives the driver
manager's unloading after the last disconnect.

Connection-string grammar
-------------------------
Keys are matched without regard to case; keys the driver does not know (Server, Database, ...)
are ignored, as drivers do::

    Driver=<absolute path>
    Table=<schema>.<table>|<rows>|<column>|<column>|...     (once per table)
    Faults=<fault>,<fault>,...
    PacketSize=<n>                                         (recorded as received)

A column is ``<name> <type>`` or ``<name> <type>:<value length>``. The types and what the driver
reports for them (SQLDescribeCol type code, column size):

- char(n) 1, n; varchar(n) 12, n; varchar(max) 12, 0; text -1, 2147483647
- nchar(n) -8, n; nvarchar(n) -9, n; nvarchar(max) -9, 0; ntext -10, 1073741823
- binary(n) -2, n; varbinary(n) -3, n; varbinary(max) -3, 0; image -4, 2147483647
- decimal(p,s) 3, p; numeric(p,s) 2, p; float 6, 53; real 7, 24
- bigint -5; int 4; smallint 5; tinyint -6 (unsigned, as SQL Server's); bit -7
- date 91; datetime, smalldatetime, datetime2 93; time -154; datetimeoffset -155;
  uniqueidentifier -11
- odbc(code,size): a type as other drivers report it (SQL_DOUBLE 8, SQL_DATETIME 9, a signed
  tinyint -6 as SQLite's driver has it, SQL_TYPE_TIME 92 or ODBC 2's time 10 as a time of
  day in whole seconds, or a code nobody maps)

SQLColAttribute answers three fields; a ``col-attribute:K`` fault fails all of them for column K,
any other field is [HY091]:

- SQL_DESC_UNSIGNED: true for tinyint and for every type that is not a number, false for the
  other numbers and for odbc(-6,size).
- SQL_DESC_TYPE_NAME: the declared type without its arguments, as SQL Server names its types
  ("int", "nvarchar", "datetimeoffset", "uniqueidentifier"; lower case whatever the
  declaration's spelling), and "odbc(<code>)" for odbc(code,size). Written into the caller's
  buffer with its length; a buffer too short for it and its terminator gets the start of it,
  with SQL_SUCCESS_WITH_INFO and 01004.
- SQL_DESC_OCTET_LENGTH: bytes of the longest value. char(n), varchar(n), binary(n),
  varbinary(n) n; nchar(n), nvarchar(n) 2n; the (max) types 0; text and image 2147483647,
  ntext 2147483646; decimal(p,s) and numeric(p,s) p + 2 (ODBC's transfer octet length); the
  other types the size of their C value (int 4, float 8, date 6, datetime2 16, time 12,
  datetimeoffset 20, uniqueidentifier 16, odbc(92,size) 6); a code nobody maps its size.

SQLGetInfo answers, among others, SQL_DRIVER_NAME "libvexal_odbc_standin.so" (the library's
file name), SQL_DRIVER_VER "01.00.0000", SQL_DRIVER_ODBC_VER "03.80", SQL_DBMS_NAME "Microsoft
SQL Server" (the stand-in stands for SQL Server's driver) and SQL_DBMS_VER "16.00.0000"
(``DRIVER_INFO``).

Values are cheap functions of the row number r (1 to rows): integer columns hold r (so ``id`` is
the row number and the id-range condition selects rows r = a..b), tinyint columns r wrapped to a
byte (0 to 255; -128 to 127 for odbc(-6,size)), bit columns r's lowest bit, float and decimal
columns r + 0.5 (whatever their precision), real columns r + 0.25, dates, timestamps and times
hold fields that step with r, text columns hold ``value length`` copies of one letter, binary
columns ``value length`` bytes, and a code nobody maps (which no typed C type takes) text like a
text column. The value length defaults to n for char(n), nchar(n) and binary(n), to min(n, 16) or 16
for the other text and binary types and for a code nobody maps with its size n (16 with size 0).

Each column is delivered as its own C type (SQL_C_SLONG for int, SQL_C_TYPE_TIME for
odbc(92,size), SQL_C_BINARY for time and datetimeoffset, ...) or, whatever its type, as text:
SQL_C_CHAR or SQL_C_WCHAR (UTF-16, two bytes a unit), any other C type is [07006] at SQLBindCol.
The text form is SQL Server's: decimal digits for numbers ("7", "7.25", "7.5", a decimal(p,s)
with s (up to 38) fraction digits as in "7.5000"), ISO text with as many fraction digits as the
type keeps for dates, timestamps and times ("2007-08-08", "2007-08-08 07:07:00.0070000" for
datetime2, "... 07:07:00.007" for datetime, "07:07:00.0000007" for time, "07:07:00" for
odbc(92,size), "... +01:00" after a datetimeoffset), a guid's 36 characters in upper case, two
upper-case hexadecimal digits per byte for binary values, and the letters of text values. The
indicator is the value's length in bytes without the terminator (two a unit for SQL_C_WCHAR). A
longer value than the bound buffer holds besides its terminator (a buffer too short for the
terminator gets nothing) is cut, and binary data to a shorter SQL_C_BINARY buffer too, with
SQL_SUCCESS_WITH_INFO and SQLSTATE 01004. A tinyint that the bound C type cannot hold (128 and
up as SQL_C_STINYINT, below 0 as SQL_C_UTINYINT) is not written: its row is in error, with one
[22003] "Numeric value out of range (row i of the block)" record per such row, and SQLFetch
returns SQL_SUCCESS_WITH_INFO.

Statements: exactly ``SELECT * FROM <name>`` optionally followed by
``WHERE id >= <a> AND id <= <b>`` or by ``WHERE 1 = 0`` (no rows, the table's columns: how a
client asks for a description), through SQLPrepare and SQLExecute or through SQLExecDirect,
which does both steps in one call. Table names match without regard to case, as on a default
SQL Server collation. As with SQL Server's deferred preparation, statement errors surface at
SQLExecute (or SQLExecDirect): 42000 for any other text, 42S02 "Invalid object name '<name>'."
for an undeclared table, 42S22 "Invalid column name 'id'." for the range form on a table
without ``id``.

Faults
------
``step[:number[:how]][@range start]``; a fault with ``@a`` applies only to statements whose
id range starts at a (one worker of a parallel run). Every message starts with ``PREFIX``.

- ``connect:N``: SQLDriverConnect fails with N records (0 to 1000), each
  [08001] "Injected connect failure (record i of N)".
- ``connect-info``: SQLDriverConnect succeeds with SQL_SUCCESS_WITH_INFO and SQL Server's two
  01000 login messages.
- ``prepare`` / ``execute``: [HY000] "Injected prepare failure" / "Injected execute failure",
  at SQLPrepare / SQLExecute or, for a statement executed directly, at SQLExecDirect.
  ``execute:not-utf8`` says "Injected execute failure (café in Latin-1)" with é as Latin-1's
  one byte 0xE9, which is not UTF-8; ``execute:cut-utf8`` says "Injected execute failure: "
  and 300 é in UTF-8, more than a 512-byte buffer holds (``CUT_UTF8_MESSAGE``).
- ``describe:K``: SQLDescribeCol of column K fails (its type output stays untouched).
- ``col-attribute:K``: SQLColAttribute of column K fails for every field, [HY000] "Injected
  SQLColAttribute failure (column K)".
- ``row-array-size`` / ``rows-fetched-ptr``: [HY024] "Injected refusal of
  SQL_ATTR_ROW_ARRAY_SIZE" / "... SQL_ATTR_ROWS_FETCHED_PTR". A row-array size of 0 is refused
  without any fault, [HY024] "Invalid attribute value".
- ``substitute-row-array-size:N``: SQL_ATTR_ROW_ARRAY_SIZE takes N rows instead of the size
  asked for and returns SQL_SUCCESS_WITH_INFO with [01S02] "Option value changed", as a driver
  does that cannot use the size asked for; ``substitute-row-array-size:N:silent`` returns
  SQL_SUCCESS. The journal's attribute log keeps the size asked for. With a row-array size of
  0 the stand-in's SQLFetch fails with [HY000] rather than delivering rows forever as psqlODBC
  does, so that a benchmark that let it happen fails its test instead of hanging it.
- ``bind:K``: SQLBindCol of column K fails, [HY000] "Injected bind failure (column K)".
- ``fetch:K``: the K-th SQLFetch fails, [08S01] "Injected fetch failure (block K)";
  ``fetch:K:error``, ``fetch:K:still-executing``, ``fetch:K:need-data`` return SQL_ERROR,
  SQL_STILL_EXECUTING or SQL_NEED_DATA with no record at all.
- ``crash:K``: the K-th SQLFetch ends the process with SIGSEGV, as a driver's invalid memory
  access would, after writing ``PREFIX`` "Injected crash at SQLFetch K" and a newline to
  standard error. It takes down whatever process loaded the driver, so only a child process
  may declare it.
- ``delay:MS``: sleep MS milliseconds before each block that has rows.

Refusing connection attribute 1219 (the bulk-copy option) cannot be declared in the connection
string: the benchmark sets it before connecting, so unixODBC stores it and hands it to the
driver before the connection string. ``StandinDriver.refusing_connect_attribute`` switches the
refusal on for the whole process instead. unixODBC 2.3.11 ignores the driver's answer to such a
stored attribute, so the refusal shows only in the journal, never to the application.

Through unixODBC, a driver's diagnostic records reach the application ordered by SQLSTATE
(descending), which is why every injected connect record has the same state: equal states keep
the driver's order. And unixODBC reports a driver's type codes 9, 10 and 11 (ODBC 2's date,
time and timestamp) to an ODBC 3 application as 91, 92 and 93.

Journal
-------
``StandinDriver`` reads what the driver received: connection strings, statements (the texts of
SQLPrepare and SQLExecDirect), executions (the name of each SQLPrepare, SQLExecute and
SQLExecDirect call, in order), attributes (``"dbc 1219=1"``, ``"dbc PacketSize=16384"``,
``"stmt 27=512"``, ``"stmt 26=ptr"``), bindings (column, C type, buffer length), warnings
(``"SQLFetch 01004"``, ``"SQLColAttribute 01004"``, once per call and SQLSTATE) and the number
of its handles still alive. Parallel workers append in whatever order they run.

The fixtures that build, load and check the driver (``standin_driver_path``, ``standin_driver``
and ``standin``) are in tests/conftest.py.
"""

from __future__ import annotations

import contextlib
import ctypes
import fcntl
import os
import re
import shutil
import subprocess
import sys
from collections.abc import Iterator, Sequence
from dataclasses import dataclass, field
from pathlib import Path

SOURCE_DIR = Path(__file__).resolve().parent / "odbc_standin"
PROJECT_DIR = SOURCE_DIR.parents[2]
BUILD_DIR = PROJECT_DIR / "build" / "odbc_standin"
# With VEXAL_SANITIZE=1 in the environment (as `bash run.sh sanitize` sets it) the driver is
# built with the same sanitizers as the extension modules, in a folder of its own.
SANITIZE = os.environ.get("VEXAL_SANITIZE") == "1"
SANITIZE_BUILD_DIR = PROJECT_DIR / "build" / "odbc_standin-sanitize"
LIBRARY_NAME = "libvexal_odbc_standin.so"

PREFIX = "[vexal][ODBC stand-in]"
# What the driver answers SQLGetInfo about itself and the server it stands for.
DRIVER_INFO = {
    "driver_name": LIBRARY_NAME,
    "driver_version": "01.00.0000",
    "odbc_version": "03.80",
    "dbms_name": "Microsoft SQL Server",
    "dbms_version": "16.00.0000",
}
# The message of the ``execute:cut-utf8`` fault as the driver holds it, before any buffer cuts it.
CUT_UTF8_MESSAGE = PREFIX + "Injected execute failure: " + "\u00e9" * 300

# The journal's logs, numbered as the library exports them.
_CONNECTION_STRINGS = 0
_STATEMENTS = 1
_ATTRIBUTES = 2
_BINDINGS = 3
_WARNINGS = 4
_EXECUTIONS = 5

_HANDLE_KINDS = {"env": 1, "dbc": 2, "stmt": 3}

# Characters that would end a declaration early in the connection string.
_RESERVED = set(";|{}=,")


@dataclass(frozen=True)
class Table:
    """A synthetic table: schema-qualified name, row count and (name, type[, length]) columns."""

    name: str
    rows: int
    columns: Sequence[tuple] = field(default_factory=lambda: [("id", "int")])

    def declaration(self) -> str:
        parts = [self.name, str(self.rows)]
        for column in self.columns:
            name, sql_type, *length = column
            parts.append(f"{name} {sql_type}" + (f":{length[0]}" if length else ""))
        for part in parts:
            # Commas may appear inside a type, as in decimal(18,4).
            if set(part) & (_RESERVED - {","}):
                raise ValueError(f"cannot declare {part!r} in a connection string")
        return "|".join(parts)


def connection_string(
    driver_path: str,
    tables: Sequence[Table] = (),
    faults: Sequence[str] = (),
    packet_size: int | None = None,
) -> str:
    """``Driver=...;Table=...;Faults=...[;PacketSize=n]``, without a trailing semicolon."""
    pairs = [f"Driver={driver_path}"]
    pairs += [f"Table={table.declaration()}" for table in tables]
    if faults:
        for fault in faults:
            if set(fault) & _RESERVED:
                raise ValueError(f"cannot declare fault {fault!r} in a connection string")
        pairs.append("Faults=" + ",".join(faults))
    if packet_size is not None:
        pairs.append(f"PacketSize={packet_size}")
    return ";".join(pairs)


def injected_connect_records(count: int) -> str:
    """The diagnostic text of the ``connect:N`` fault as the benchmark reports it: the first
    ten records, joined by "; "."""
    return "; ".join(
        f"[08001] {PREFIX}Injected connect failure (record {i} of {count})"
        for i in range(1, min(count, 10) + 1)
    )


class StandinDriver:
    """The built driver library, loaded in-process to read its journal."""

    def __init__(self, path: Path):
        self.path = str(path)
        self._lib = ctypes.CDLL(self.path)
        self._lib.standin_log_size.argtypes = [ctypes.c_int]
        self._lib.standin_log_size.restype = ctypes.c_longlong
        self._lib.standin_log_entry.argtypes = [
            ctypes.c_int,
            ctypes.c_longlong,
            ctypes.c_char_p,
            ctypes.c_longlong,
        ]
        self._lib.standin_log_entry.restype = ctypes.c_longlong
        self._lib.standin_live_handles.argtypes = [ctypes.c_int]
        self._lib.standin_live_handles.restype = ctypes.c_longlong
        self._lib.standin_reset_logs.argtypes = []
        self._lib.standin_reset_logs.restype = None
        self._lib.standin_refuse_connect_attribute.argtypes = [ctypes.c_longlong]
        self._lib.standin_refuse_connect_attribute.restype = None

    def connection_string(
        self,
        tables: Sequence[Table] = (),
        faults: Sequence[str] = (),
        packet_size: int | None = None,
    ) -> str:
        """``connection_string`` for this driver."""
        return connection_string(self.path, tables, faults, packet_size)

    def _log(self, log: int) -> list[str]:
        entries = []
        for index in range(self._lib.standin_log_size(log)):
            length = self._lib.standin_log_entry(log, index, None, 0)
            buffer = ctypes.create_string_buffer(length + 1)
            self._lib.standin_log_entry(log, index, buffer, length + 1)
            entries.append(buffer.value.decode("utf-8"))
        return entries

    def connection_strings(self) -> list[str]:
        """SQLDriverConnect input strings, as received."""
        return self._log(_CONNECTION_STRINGS)

    def statements(self) -> list[str]:
        """SQLPrepare and SQLExecDirect texts, as received."""
        return self._log(_STATEMENTS)

    def executions(self) -> list[str]:
        """``"SQLPrepare"``, ``"SQLExecute"`` or ``"SQLExecDirect"`` for each such call."""
        return self._log(_EXECUTIONS)

    def attributes(self) -> list[str]:
        """Connection and statement attributes and PacketSize values, in arrival order."""
        return self._log(_ATTRIBUTES)

    def packet_sizes(self) -> list[str]:
        """The PacketSize value of each connection string that had one."""
        prefix = "dbc PacketSize="
        return [a[len(prefix) :] for a in self.attributes() if a.startswith(prefix)]

    def bindings(self) -> list[tuple[int, int, int]]:
        """(column, C type, buffer length) of each SQLBindCol call."""
        return [tuple(int(n) for n in entry.split()) for entry in self._log(_BINDINGS)]

    def warnings(self) -> list[str]:
        """``"<function> <SQLSTATE>"`` for each SQL_SUCCESS_WITH_INFO the driver returned."""
        return self._log(_WARNINGS)

    def live_handles(self) -> dict[str, int]:
        """Handles of each kind that were allocated and not yet freed."""
        return {kind: self._lib.standin_live_handles(k) for kind, k in _HANDLE_KINDS.items()}

    def reset_logs(self) -> None:
        self._lib.standin_reset_logs()

    @contextlib.contextmanager
    def refusing_connect_attribute(self, attribute: int) -> Iterator[None]:
        """Make SQLSetConnectAttr refuse ``attribute`` on every connection for a while."""
        self._lib.standin_refuse_connect_attribute(attribute)
        try:
            yield
        finally:
            self._lib.standin_refuse_connect_attribute(0)


# ---- the id ranges of a parallel run ---------------------------------------------------------
#
# What parallel_pullprobe's workers should read, and what the journal's statements show that
# they asked for.


def expected_ranges(total_rows: int, workers: int) -> list[tuple[int, int]]:
    """The inclusive (lower, upper) id bounds of each worker, sorted; the last takes the rest."""
    width = int(total_rows / workers)  # rounds toward zero, like C++
    bounds = [(k * width + 1, (k + 1) * width) for k in range(workers - 1)]
    bounds.append(((workers - 1) * width + 1, total_rows))
    return sorted(bounds)


def statement_ranges(statements: list[str], table: str) -> list[tuple[int, int]]:
    """The (lower, upper) bounds of id-range statements on ``table``, sorted."""
    prefix = f"SELECT * FROM {table} WHERE id >= "
    bounds = []
    for statement in statements:
        if not statement.startswith(prefix):
            raise AssertionError(f"not a range statement on {table}: {statement!r}")
        lower, upper = statement[len(prefix) :].split(" AND id <= ")
        bounds.append((int(lower), int(upper)))
    return sorted(bounds)


def _tool(name: str) -> str | None:
    """A build tool from the virtual environment of this interpreter, else from PATH."""
    beside = Path(sys.executable).parent / name
    return str(beside) if beside.exists() else shutil.which(name)


def build_driver() -> Path:
    """Configure (once) and build the driver library; returns its absolute path.

    Up to date, this costs one no-op build. A lock file keeps two test runs on the same
    checkout from building into the same folder at once.
    """
    cmake = _tool("cmake")
    if cmake is None:
        raise RuntimeError("cmake not found; run `bash run.sh setup`")
    build_dir = SANITIZE_BUILD_DIR if SANITIZE else BUILD_DIR
    build_dir.mkdir(parents=True, exist_ok=True)
    with open(build_dir / "build.lock", "w") as lock:
        fcntl.flock(lock, fcntl.LOCK_EX)
        if configured_source(build_dir) != str(SOURCE_DIR):
            # Not configured yet, or configured from where the source lived before it moved
            # (CMake refuses to build from a cache made for another source folder).
            (build_dir / "CMakeCache.txt").unlink(missing_ok=True)
            shutil.rmtree(build_dir / "CMakeFiles", ignore_errors=True)
            configure = [cmake, "-S", str(SOURCE_DIR), "-B", str(build_dir)]
            ninja = _tool("ninja")
            if ninja is not None:
                configure += ["-G", "Ninja", f"-DCMAKE_MAKE_PROGRAM={ninja}"]
            if SANITIZE:
                configure += ["-DVEXAL_SANITIZE=ON", "-DCMAKE_BUILD_TYPE=RelWithDebInfo"]
            _run(configure)
        _run([cmake, "--build", str(build_dir)])
    return build_dir / LIBRARY_NAME


def configured_source(build_dir: Path) -> str | None:
    """The source folder ``build_dir`` was configured from, or None if it was not."""
    try:
        cache = (build_dir / "CMakeCache.txt").read_text()
    except FileNotFoundError:
        return None
    found = re.search(r"^CMAKE_HOME_DIRECTORY:INTERNAL=(.*)$", cache, re.MULTILINE)
    return found[1] if found else None


def _run(command: list[str]) -> None:
    result = subprocess.run(command, capture_output=True, text=True)
    if result.returncode != 0:
        raise RuntimeError(
            f"{' '.join(command)} failed:\n{result.stdout}\n{result.stderr}".rstrip()
        )
