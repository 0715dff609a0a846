"""The TDS endpoint for tests: started on a free loopback port, reached through Microsoft's
ODBC Driver 18 for SQL Server from the ``mssql-python-odbc`` wheel (vexal's ``mssql`` extra,
which ``bash run.sh setup`` installs), and always stopped.

The driver is named by its library's absolute path, so no odbcinst.ini entry is needed. When
it is missing, ``driver_library`` raises and every test that connects fails: the endpoint's
tests are meant to run wherever the suite runs, never to pass by being skipped.

The tables served (all seeded, as ``vexal generate`` would make them):

- ``all_kinds``: one column of every rowsmith kind, declared as ``vexal load`` declares it
- ``declared``: text and timestamps declared otherwise (varchar(n), varchar(max),
  nvarchar(max), datetime, datetimeoffset)
- ``wide``: 200,000 rows of eight columns, longer than the socket's buffers hold
"""

from __future__ import annotations

import contextlib
import datetime
import secrets
import uuid
from collections.abc import Iterator
from dataclasses import dataclass
from decimal import Decimal
from pathlib import Path

import pyarrow as pa

from vexal._odbc_drivers import mssql_driver_library
from vexal.endpoint import Endpoint, GeneratedTable, ServedTable, TableRegistry
from vexal.rowsmith import generate

USER = "vexal_test"
SEED = 7
NULL_FRACTION = 0.1


@dataclass(frozen=True)
class TableSpec:
    name: str
    schema: str
    rows: int
    declared_types: tuple[tuple[str, str], ...] = ()

    def served(self) -> ServedTable:
        return GeneratedTable(
            self.schema, self.rows, SEED, NULL_FRACTION, declared_types=dict(self.declared_types)
        )

    def generated(self, seed: int = SEED, null_fraction: float = NULL_FRACTION) -> pa.Table:
        """The rows the endpoint serves, made as ``vexal generate`` makes them (or those of
        another seed and null fraction)."""
        kinds = dict(item.split(":") for item in self.schema.split(","))
        return pa.RecordBatchReader.from_stream(
            generate(kinds, self.rows, seed, null_fraction)
        ).read_all()


@dataclass(frozen=True)
class ServedAs:
    """A table made elsewhere (such as from Arrow data), served under a name."""

    name: str
    table: ServedTable

    def served(self) -> ServedTable:
        return self.table


# 20,000 rows: more than one generated batch and one encoded chunk (16,384 rows each).
ALL_KINDS = TableSpec(
    "all_kinds",
    "id:serial,i8:int8,i16:int16,i32:int32,i64:int64,u8:uint8,u16:uint16,u32:uint32,"
    "u64:uint64,b:bool,f32:float32,f64:float64,s:string,d:date,t:time,ts:timestamp,"
    "du:duration,bin:binary,u:uuid",
    20_000,
)
DECLARED = TableSpec(
    "declared",
    "id:serial,vs:string,vm:string,nm:string,dt:timestamp,dto:timestamp",
    5_000,
    (
        ("vs", "varchar(20)"),
        ("vm", "varchar(max)"),
        ("nm", "nvarchar(max)"),
        ("dt", "datetime"),
        ("dto", "datetimeoffset"),
    ),
)
WIDE = TableSpec(
    "wide",
    "id:serial,i32:int32,i64:int64,f64:float64,s:string,ts:timestamp,b:bool,u:uuid",
    200_000,
)
TABLES = (ALL_KINDS, DECLARED, WIDE)


def driver_library() -> Path:
    """The driver's library; RuntimeError with the fix when the mssql extra is missing."""
    return mssql_driver_library()


@dataclass(frozen=True)
class ServedEndpoint:
    endpoint: Endpoint
    password: str
    registry: TableRegistry  # the committed tables, as every connection sees them

    def conn_str(
        self, extra: str = "", *, password: str | None = None, encrypt: str = "Encrypt=no"
    ) -> str:
        """Through the driver; ``encrypt`` holds its encryption keywords (by default, the
        login alone encrypted)."""
        text = (
            f"Driver={driver_library()};Server=127.0.0.1,{self.endpoint.port};{encrypt};"
            f"UID={USER};PWD={self.password if password is None else password}"
        )
        return f"{text};{extra}" if extra else text


@contextlib.contextmanager
def serving(tables: tuple[TableSpec, ...] = TABLES, **options: object) -> Iterator[ServedEndpoint]:
    """An endpoint serving ``tables`` on a free loopback port, stopped on leaving."""
    driver_library()  # fails here, loudly, before anything starts
    registry = TableRegistry()
    for table in tables:
        registry.add(table.name, table.served())
    password = secrets.token_urlsafe(12)
    endpoint = Endpoint(registry, user=USER, password=password, **options)
    endpoint.start()
    try:
        yield ServedEndpoint(endpoint, password, registry)
    finally:
        endpoint.stop()


def write_certificate(folder: Path, host: str = "localhost") -> tuple[Path, Path]:
    """A self-signed certificate for ``host`` with an RSA key, as an operator would give one
    to ``--tls-cert`` and ``--tls-key``: the paths of its PEM files."""
    from cryptography import x509
    from cryptography.hazmat.primitives import hashes, serialization
    from cryptography.hazmat.primitives.asymmetric import rsa
    from cryptography.x509.oid import NameOID

    key = rsa.generate_private_key(public_exponent=65537, key_size=2048)
    name = x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, host)])
    now = datetime.datetime.now(datetime.timezone.utc)
    certificate = (
        x509.CertificateBuilder()
        .subject_name(name)
        .issuer_name(name)
        .public_key(key.public_key())
        .serial_number(x509.random_serial_number())
        .not_valid_before(now - datetime.timedelta(days=1))
        .not_valid_after(now + datetime.timedelta(days=30))
        .add_extension(x509.SubjectAlternativeName([x509.DNSName(host)]), critical=False)
        .sign(key, hashes.SHA256())
    )
    cert_path, key_path = folder / f"{host}.crt", folder / f"{host}.key"
    cert_path.write_bytes(certificate.public_bytes(serialization.Encoding.PEM))
    key_path.write_bytes(
        key.private_bytes(
            serialization.Encoding.PEM,
            serialization.PrivateFormat.TraditionalOpenSSL,
            serialization.NoEncryption(),
        )
    )
    return cert_path, key_path


# ---------------------------------------------------------------------------------------------
# What readers get back of the endpoint's tables, made from the generated rows


def guid_text(value: bytes | None) -> str | None:
    # The bytes are a GUID as SQL Server stores it, the first three fields little-endian.
    return None if value is None else str(uuid.UUID(bytes_le=value)).upper()


def as_pyodbc_returns(table: pa.Table) -> list[tuple]:
    """The generated rows as pyodbc hands them out for the types the endpoint declares."""
    columns = []
    for column in table.columns:
        kind = column.type
        if pa.types.is_fixed_size_binary(kind):
            values = [guid_text(v) for v in column.to_pylist()]
        elif pa.types.is_uint64(kind):
            values = [None if v is None else Decimal(v) for v in column.to_pylist()]
        elif pa.types.is_time(kind):  # time(7) arrives in microseconds, the rest cut off
            values = column.cast(pa.time64("us"), safe=False).to_pylist()
        elif pa.types.is_duration(kind):  # bigint microseconds
            values = column.cast(pa.int64()).to_pylist()
        else:
            values = column.to_pylist()
        columns.append(values)
    return list(zip(*columns))


def as_arrow_odbc_reads(table: pa.Table, read: pa.Schema) -> pa.Table:
    """The generated rows in the Arrow types arrow-odbc reads the declared types as."""
    columns = []
    for column, field in zip(table.columns, read):
        if pa.types.is_fixed_size_binary(column.type):
            column = pa.array([guid_text(v) for v in column.to_pylist()], pa.string())
        elif pa.types.is_duration(column.type):
            column = column.cast(pa.int64())
        columns.append(column.cast(field.type))
    return pa.table(columns, schema=read)


def datetime_rounding(value):
    """A datetime2 value as datetime holds it: in 1/300 s, then read back in milliseconds."""
    if value is None:
        return None
    midnight = value.replace(hour=0, minute=0, second=0, microsecond=0)
    into_day = value - midnight
    ticks = round((into_day.seconds * 1_000_000 + into_day.microseconds) * 300 / 1_000_000)
    milliseconds = round(ticks * 10 / 3)
    return midnight + pa.scalar(milliseconds * 1000, pa.duration("us")).as_py()
