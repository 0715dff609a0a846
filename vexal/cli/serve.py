"""``vexal serve``: serve generated tables over TDS on loopback, as SQL Server would serve
them, until stopped.

The tables come from SCHEMA, ``-n`` and ``--table`` (one table), from a JSON file of tables
(``--tables``), or both. Each is checked before anything listens, then ``vexal.endpoint``
serves them on 127.0.0.1 and the command prints the connection string that reaches them
through Microsoft's ODBC Driver 18 for SQL Server, with a password made for this run (or
taken from ``VEXAL_SERVE_PASSWORD``). It serves until Ctrl-C, SIGTERM or SIGHUP, which end it
as they end every command (``vexal.cli``): the endpoint is stopped on the way out.

Encryption is each client's choice unless ``--encryption`` says otherwise, with a self-signed
certificate made for the run unless ``--tls-cert`` and ``--tls-key`` give one.
"""

from __future__ import annotations

import argparse
import errno
import json
import logging
import os
import secrets
import signal
import sys
from collections.abc import Mapping
from dataclasses import dataclass, field
from pathlib import Path

from vexal import _odbc_drivers
from vexal.cli import arguments
from vexal.cli.shape_option import add_shape_option, schema_of_args
from vexal.databases.connection_strings import quoted_value
from vexal.endpoint import Endpoint, GeneratedTable, Latency, TableRegistry
from vexal.endpoint.server import DEFAULT_LOGIN_TIMEOUT_S, DEFAULT_MAX_CONNECTIONS
from vexal.endpoint.tls import Encryption, ServerCertificate
from vexal.errors import RunError, UsageError

USER = "vexal"
PASSWORD_VARIABLE = "VEXAL_SERVE_PASSWORD"
DRIVER_NAME = "ODBC Driver 18 for SQL Server"

DESCRIPTION = """\
Serve generated tables over TDS 7.4 on 127.0.0.1, so that Microsoft's ODBC Driver 18 for SQL
Server (and every reader on top of it) reads them as it reads SQL Server's. This is not SQL
Server: it answers SELECTs of whole tables, of their columns and of id ranges, COUNT(*) and
MAX, and what `vexal load` sends (the tables it makes are kept in memory until the endpoint
stops), and refuses anything else with SQL Server's own error. The rows are those `vexal generate`
writes for the same SCHEMA, ROWS, --seed and --null-fraction, made as clients read them. What a
probe or reader measures here is the client's side alone: the driver and the reader, with no
database's cost in the way. Prints the connection string, then serves until Ctrl-C."""

EXAMPLES = f"""\
examples:
  vexal serve id:serial,name:string,amount:float64 -n 1,000,000 --table orders
  vexal serve schema.json -n 10,000,000 --table sales.orders --port 14330 --seed 7
  vexal serve --tables tables.json
  vexal serve "id:serial,price:decimal(15,2),note:nvarchar(max)" -n 100,000 --table notes
  vexal serve --shape lineitem -n 6,000,000     # served as dbo.lineitem

--tables FILE holds a JSON list of tables, each an object with "name" (NAME or SCHEMA.NAME;
one-part names are in dbo), "schema" (name:type,... , an object of name -> type string or
type object, or a schema file's path, relative to FILE's folder), "rows", and optionally
"seed" and "null_fraction" (default --seed and --null-fraction) and "declared_types" (column
-> SQL Server type, such as "varchar(max)" or "datetimeoffset"):

  [{{"name": "orders", "schema": "id:serial,qty:int32,name:string", "rows": 1000000}},
   {{"name": "sales.events", "schema": {{"id": "serial", "at": "timestamp"}}, "rows": 500,
    "seed": 7, "null_fraction": 0.1}}]

The login is user {USER} with a password made for the run, printed once in the connection
string; set {PASSWORD_VARIABLE} to choose it. With --encryption optional (the default) each
client chooses: the driver's Encrypt=yes;TrustServerCertificate=yes encrypts everything,
Encrypt=no the login alone, and Encrypt=strict (TDS 8.0) wants a certificate it trusts
(ServerCertificate=PATH of --tls-cert's file).
"""

_TABLE_KEYS = {"name", "schema", "rows", "seed", "null_fraction", "declared_types"}


def port_number(text: str) -> int:
    """A TCP port, 1 to 65535, or 0 for any free one."""
    try:
        value = int(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"{text!r} is not a port number") from None
    if not 0 <= value <= 65535:
        raise argparse.ArgumentTypeError(f"must be from 0 to 65535, not {text!r}")
    return value


def milliseconds(text: str) -> float:
    """A latency in milliseconds, 0 or more and finite."""
    try:
        value = float(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"{text!r} is not a number") from None
    if not 0 <= value < float("inf"):  # also false for NaN
        raise argparse.ArgumentTypeError(f"must be 0 milliseconds or more, not {text!r}")
    return value


def add_parser(subparsers) -> argparse.ArgumentParser:
    parser = subparsers.add_parser(
        "serve",
        help="serve generated tables to SQL Server's ODBC driver, without SQL Server",
        description=DESCRIPTION,
        epilog=EXAMPLES,
    )
    parser.add_argument("schema", metavar="SCHEMA", nargs="?", help="name:type,... or a JSON file")
    add_shape_option(parser)
    parser.add_argument(
        "-n", "--rows", metavar="ROWS", type=arguments.positive_int, help="number of rows"
    )
    parser.add_argument(
        "--table", metavar="NAME", help="the table's name, NAME or SCHEMA.NAME (default dbo)"
    )
    parser.add_argument("--tables", metavar="FILE", help="a JSON file of more tables (see below)")
    arguments.add_generator_options(parser)
    parser.add_argument(
        "--port",
        metavar="P",
        type=port_number,
        default=0,
        help="TCP port on 127.0.0.1 (default: a free one, printed)",
    )
    parser.add_argument(
        "--login-timeout",
        metavar="S",
        type=arguments.positive_seconds,
        default=DEFAULT_LOGIN_TIMEOUT_S,
        help="seconds a client has from connecting to logging in (default: %(default)g)",
    )
    parser.add_argument(
        "--idle-timeout",
        metavar="S",
        type=arguments.positive_seconds,
        help="close a logged-in connection after S seconds without a request (default: never)",
    )
    parser.add_argument(
        "--max-connections",
        metavar="N",
        type=arguments.positive_int,
        default=DEFAULT_MAX_CONNECTIONS,
        help="connections served at once; one more is closed at once (default: %(default)d)",
    )
    parser.add_argument(
        "--transaction-log",
        metavar="SIZE",
        type=arguments.byte_size,
        help="what the rows not yet committed may take, every connection's together, such as"
        " 8GiB; a statement beyond it fails with SQL Server's error 9002 (default: half of"
        " the machine's memory)",
    )
    parser.add_argument(
        "--encryption",
        choices=[choice.value for choice in Encryption],
        default=Encryption.OPTIONAL.value,
        help="off: never encrypt; optional: as each client asks; required: encrypt every"
        " connection (default: %(default)s)",
    )
    parser.add_argument(
        "--tls-cert",
        metavar="PATH",
        help="the server's certificate, PEM, with --tls-key (default: a self-signed one made for"
        " the run)",
    )
    parser.add_argument(
        "--tls-key", metavar="PATH", help="the certificate's private key, PEM, unencrypted"
    )
    parser.add_argument(
        "--latency",
        metavar="MS",
        type=milliseconds,
        default=0.0,
        help="wait MS milliseconds before each answer, as a server a round trip away (default: 0)",
    )
    parser.add_argument(
        "--latency-each-packet",
        action="store_true",
        help="with --latency, wait as long before each packet of an answer too",
    )
    parser.add_argument(
        "--verbose",
        action="store_true",
        help="log every login, and every refused one, on standard error",
    )
    return parser


# ---- the tables ----------------------------------------------------------------------------


@dataclass(frozen=True)
class TableRequest:
    """One table to serve, as the command line or the tables file gives it."""

    name: str
    schema: str | Mapping[str, object]
    rows: int
    seed: int
    null_fraction: float
    declared_types: Mapping[str, str] = field(default_factory=dict)
    origin: str = ""  # where it was given, for messages: "" or "tables.json, table 2"


def _table_from_arguments(args: argparse.Namespace) -> list[TableRequest]:
    if args.shape is not None:
        # A shape names its table itself (dbo.lineitem) unless --table says otherwise.
        if args.rows is None:
            raise UsageError("--shape NAME needs -n ROWS")
        schema = schema_of_args(args)
        name = args.table or args.shape
        return [TableRequest(name, schema, args.rows, args.seed, args.null_fraction)]
    options = {"-n ROWS": args.rows, "--table NAME": args.table}
    if args.schema is None:
        given = [option.split()[0] for option, value in options.items() if value is not None]
        if given:
            raise UsageError(f"{' and '.join(given)} need SCHEMA")
        return []
    missing = [option for option, value in options.items() if value is None]
    if missing:
        raise UsageError(f"SCHEMA needs {' and '.join(missing)}")
    return [TableRequest(args.table, args.schema, args.rows, args.seed, args.null_fraction)]


def _entry_value(entry: dict, key: str, convert, where: str, default=None):
    """An entry's value passed through an option's type (such as ``arguments.seed``)."""
    if key not in entry:
        if default is None:
            raise UsageError(f"{where} has no {key!r}")
        return default
    value = entry[key]
    if isinstance(value, bool) or not isinstance(value, (int, float, str)):
        raise UsageError(f"{where}: {key!r} must be a number, not {json.dumps(value)}")
    try:
        return convert(str(value))
    except argparse.ArgumentTypeError as error:
        raise UsageError(f"{where}: {key!r} {error}") from None


def _string_mapping(value: object) -> bool:
    return isinstance(value, dict) and all(isinstance(item, str) for item in value.values())


def _schema_mapping(value: object) -> bool:
    """An object of name -> type, each type a type string or an object."""
    return isinstance(value, dict) and all(isinstance(item, (str, dict)) for item in value.values())


def _schema_of_entry(value: object, folder: Path, where: str) -> str | Mapping[str, object]:
    if _schema_mapping(value):
        return value
    if not isinstance(value, str):
        raise UsageError(
            f"{where}: 'schema' must be name:type,..., an object of name -> type or a file"
        )
    # A schema file is found beside the tables file; an inline schema holds a colon.
    beside = folder / value
    return str(beside) if beside.is_file() or ":" not in value else value


def tables_from_file(path: Path, seed: int, null_fraction: float) -> list[TableRequest]:
    """The tables of a tables file; ``UsageError`` naming the file and the table for anything
    amiss. Entries without a seed or null fraction take ``seed`` and ``null_fraction``."""
    try:
        document = json.loads(path.read_text(encoding="utf-8"))
    except FileNotFoundError:
        raise UsageError(f"tables file {str(path)!r} does not exist") from None
    except (OSError, UnicodeDecodeError) as error:
        raise UsageError(f"cannot read tables file {str(path)!r}: {error}") from None
    except json.JSONDecodeError as error:
        raise UsageError(f"tables file {str(path)!r} is not valid JSON: {error}") from None
    if not isinstance(document, list) or not document:
        raise UsageError(f"tables file {str(path)!r} must hold a JSON list of table objects")
    requests = []
    for number, entry in enumerate(document, start=1):
        where = f"tables file {str(path)!r}, table {number}"
        if not isinstance(entry, dict):
            raise UsageError(f"{where} is not a JSON object")
        name = entry.get("name")
        if not isinstance(name, str) or not name:
            raise UsageError(f"{where} has no 'name' string")
        where = f"{where} ({name})"
        unknown = sorted(set(entry) - _TABLE_KEYS)
        if unknown:
            raise UsageError(
                f"{where}: unknown key {', '.join(map(repr, unknown))}; "
                f"the keys are {', '.join(sorted(_TABLE_KEYS))}"
            )
        if "schema" not in entry:
            raise UsageError(f"{where} has no 'schema'")
        declared = entry.get("declared_types", {})
        if not _string_mapping(declared):
            raise UsageError(f"{where}: 'declared_types' must be an object of column -> type")
        requests.append(
            TableRequest(
                name,
                _schema_of_entry(entry["schema"], path.parent, where),
                _entry_value(entry, "rows", arguments.positive_int, where),
                _entry_value(entry, "seed", arguments.seed, where, seed),
                _entry_value(entry, "null_fraction", arguments.fraction, where, null_fraction),
                declared,
                where,
            )
        )
    return requests


def _qualified(name: str) -> str:
    return name if "." in name else f"dbo.{name}"


def served_tables(requests: list[TableRequest]) -> tuple[object, list[object]]:
    """The endpoint's registry of every requested table, and the tables in their order, each
    made and checked as the endpoint serves it; ``UsageError`` for a bad name, schema or
    declared type, and for two tables of one name (names are compared without regard to
    case, as SQL Server compares them)."""
    registry = TableRegistry()
    tables = []
    names = set()
    for request in requests:
        where = f"{request.origin}: " if request.origin else ""
        try:
            table = GeneratedTable(
                request.schema,
                request.rows,
                request.seed,
                request.null_fraction,
                declared_types=request.declared_types,
            )
            registry.add(request.name, table)
        except (ValueError, TypeError, OverflowError) as error:
            raise UsageError(f"{where}{error}") from None
        name = _qualified(request.name).lower()
        if name in names:
            raise UsageError(f"{where}the table {_qualified(request.name)} is given twice")
        names.add(name)
        tables.append(table)
    return registry, tables


# ---- what is printed -----------------------------------------------------------------------


def driver_for_conn_str() -> tuple[str, str | None]:
    """What the printed connection string names as its Driver, and a note when the user must
    install something first: the wheel's library when the mssql extra is installed, else the
    name Microsoft's packages register in unixODBC."""
    try:
        return str(_odbc_drivers.mssql_driver_library()), None
    except RuntimeError:
        pass
    try:
        registered = _odbc_drivers.registered_drivers(_odbc_drivers.registry_file())
    except RuntimeError:
        registered = {}
    braced = "{" + DRIVER_NAME + "}"
    if DRIVER_NAME.lower() in {name.lower() for name in registered}:
        return braced, None
    return braced, (
        f"Microsoft's {DRIVER_NAME} is not installed here: vexal's commands find it once "
        "vexal's mssql extra is installed (pip install 'vexal[mssql]'), other programs once "
        "it is registered in unixODBC"
    )


def conn_str(driver: str, port: int, password: str, encryption: str = "Encrypt=no") -> str:
    return (
        f"Driver={driver};Server=127.0.0.1,{port};{encryption};UID={USER};"
        f"PWD={quoted_value(password)}"
    )


def certificate_of_args(args: argparse.Namespace) -> ServerCertificate | None:
    """The certificate of --tls-cert and --tls-key, None for one made for the run;
    ``UsageError`` for one of the two alone, for either with --encryption off, and for files
    that do not load."""
    given = {"--tls-cert PATH": args.tls_cert, "--tls-key PATH": args.tls_key}
    if all(value is None for value in given.values()):
        return None
    if Encryption(args.encryption) is Encryption.OFF:
        raise UsageError("--tls-cert and --tls-key are of no use with --encryption off")
    missing = [option for option, value in given.items() if value is None]
    if missing:
        other = next(option for option in given if option not in missing)
        raise UsageError(f"{other} needs {missing[0]}")
    try:
        return ServerCertificate.load(args.tls_cert, args.tls_key)
    except ValueError as error:
        raise UsageError(str(error)) from None


def encrypt_keywords(endpoint) -> str:
    """What the printed connection string says of encryption: nothing encrypted but the login
    unless the endpoint requires it, and then a certificate made for the run trusted as it
    is, since no client can trust it otherwise."""
    if endpoint.encryption is not Encryption.REQUIRED:
        return "Encrypt=no"
    if endpoint.certificate.made:
        return "Encrypt=yes;TrustServerCertificate=yes"
    return "Encrypt=yes"


def _describe_tls(endpoint) -> str:
    certificate = endpoint.certificate
    if certificate is None:
        return "TLS: off (nothing is encrypted, the password included)"
    origin = "made for this run" if certificate.made else "given"
    return (
        f"TLS: {endpoint.encryption.value}, with a certificate {origin}, SHA-256 "
        f"{certificate.sha256}"
    )


def _password() -> str:
    return os.environ.get(PASSWORD_VARIABLE) or secrets.token_urlsafe(16)


def _describe(request: TableRequest, table) -> str:
    columns = ", ".join(f"{column.name} {column.sql_type}" for column in table.columns)
    nulls = f", null fraction {request.null_fraction:g}" if request.null_fraction else ""
    return (
        f"  {_qualified(request.name)}: {request.rows:,} rows, seed {request.seed}{nulls}; "
        f"{columns}"
    )


# ---- the command ---------------------------------------------------------------------------


def _log_to_standard_error(verbose: bool) -> None:
    handler = logging.StreamHandler(sys.stderr)
    handler.setFormatter(logging.Formatter("vexal: endpoint: %(message)s"))
    log = logging.getLogger("vexal.endpoint")
    log.addHandler(handler)
    log.setLevel(logging.INFO if verbose else logging.WARNING)
    log.propagate = False


def _listen(endpoint, port: int) -> None:
    try:
        endpoint.start()
    except OSError as error:
        where = f"127.0.0.1:{port}"
        if error.errno == errno.EADDRINUSE:
            raise RunError(f"cannot listen on {where}: the port is in use") from None
        raise RunError(f"cannot listen on {where}: {error.strerror or error}") from None


def _wait_for_a_signal() -> None:
    # Ctrl-C raises KeyboardInterrupt here, and SIGTERM and SIGHUP raise SystemExit (their
    # handlers are vexal.cli's): either way the endpoint stops on the way out.
    while True:
        signal.pause()


def run(args: argparse.Namespace) -> None:
    requests = _table_from_arguments(args)
    if args.tables is not None:
        requests += tables_from_file(Path(args.tables), args.seed, args.null_fraction)
    if not requests:
        raise UsageError("nothing to serve: give SCHEMA -n ROWS --table NAME, or --tables FILE")
    registry, tables = served_tables(requests)
    certificate = certificate_of_args(args)
    if args.latency_each_packet and not args.latency:
        raise UsageError("--latency-each-packet needs --latency MS")
    latency = Latency(args.latency / 1000, args.latency_each_packet)
    password = _password()
    driver, driver_note = driver_for_conn_str()

    _log_to_standard_error(args.verbose)
    endpoint = Endpoint(
        registry,
        user=USER,
        password=password,
        port=args.port,
        login_timeout_s=args.login_timeout,
        idle_timeout_s=args.idle_timeout,
        max_connections=args.max_connections,
        transaction_log_bytes=args.transaction_log,
        encryption=args.encryption,
        certificate=certificate,
        latency=latency,
    )
    _listen(endpoint, args.port)
    try:
        count = f"{len(requests)} table{'s' if len(requests) > 1 else ''}"
        print(f"vexal serve: a TDS endpoint on 127.0.0.1:{endpoint.port} serving {count}")
        print("(not SQL Server: it answers SELECTs of these tables, and vexal load, as it would)")
        for request, table in zip(requests, tables):
            print(_describe(request, table))
        print(_describe_tls(endpoint))
        if latency.seconds:
            each = "answer and each packet" if latency.each_packet else "answer"
            print(f"Latency: {args.latency:g} ms before each {each}")
        print(f"Connection string, for {DRIVER_NAME}:")
        print(conn_str(driver, endpoint.port, password, encrypt_keywords(endpoint)))
        print("Serving until Ctrl-C.", flush=True)
        if driver_note:
            print(f"vexal: note: {driver_note}", file=sys.stderr, flush=True)
        _wait_for_a_signal()
    finally:
        endpoint.stop()
