"""TDS result encoding for the endpoint: Arrow record batches as SQL Server sends rows."""

import enum
from collections.abc import Sequence
from typing import SupportsIndex, SupportsInt

_Int = SupportsInt | SupportsIndex

# ---- The protocol's numbers (endpoint/tds_constants.h) ----------------------------------------

class PacketType(enum.IntEnum):
    """The type byte of a packet."""

    SQL_BATCH = ...
    RPC = ...
    TABULAR_RESULT = ...
    ATTENTION = ...
    BULK_LOAD = ...
    TRANSACTION_MANAGER = ...
    LOGIN7 = ...
    SSPI = ...
    PRELOGIN = ...

PACKET_HEADER_BYTES: int
SMALLEST_PACKET_SIZE: int
LARGEST_PACKET_SIZE: int
STATUS_NORMAL: int
STATUS_END_OF_MESSAGE: int

class TokenType(enum.IntEnum):
    """The type byte of a token."""

    RETURNSTATUS = ...
    COLMETADATA = ...
    ERROR = ...
    INFO = ...
    RETURNVALUE = ...
    LOGINACK = ...
    ROW = ...
    NBCROW = ...
    ENVCHANGE = ...
    DONE = ...
    DONEPROC = ...
    DONEINPROC = ...

COLUMN_NULLABLE: int
COLUMN_UPDATEABLE: int

class DataType(enum.IntEnum):
    """The type byte of a TYPE_INFO."""

    NULL = ...
    INT1 = ...
    BIT = ...
    INT2 = ...
    INT4 = ...
    DATETIME4 = ...
    FLT4 = ...
    MONEY = ...
    DATETIME = ...
    FLT8 = ...
    MONEY4 = ...
    INT8 = ...
    GUID = ...
    INTN = ...
    DECIMAL = ...
    NUMERIC = ...
    BITN = ...
    DECIMALN = ...
    NUMERICN = ...
    FLTN = ...
    MONEYN = ...
    DATETIMEN = ...
    DATEN = ...
    TIMEN = ...
    DATETIME2N = ...
    DATETIMEOFFSETN = ...
    BIGVARBINARY = ...
    BIGVARCHAR = ...
    BIGBINARY = ...
    BIGCHAR = ...
    NVARCHAR = ...
    NCHAR = ...
    IMAGE = ...
    TEXT = ...
    NTEXT = ...

PLP_LENGTH: int
SHORT_LENGTH_NULL: int
PLP_NULL: int
COLLATION: bytes
DAYS_FROM_YEAR_ONE_TO_1970: int

def time_value_bytes(scale: _Int) -> int:
    """The bytes of a time of day with this many fraction digits, in time, datetime2 and
    datetimeoffset values."""

# ---- SQL Server types --------------------------------------------------------------------------

class TypeRefusalReason(enum.Enum):
    """Why a SQL Server type name is refused."""

    UNKNOWN_TYPE = ...
    LENGTH = ...
    PRECISION = ...
    FRACTION_DIGITS = ...
    MALFORMED = ...

class SqlTypeRefusal(ValueError):
    """A SQL Server type name the endpoint does not serve."""

    reason: TypeRefusalReason
    # The bound the name broke (the longest length, the largest precision, the most fraction
    # digits), or None.
    limit: int | None

def canonical_sql_type(text: str) -> str:
    """The canonical name of a SQL Server column type the endpoint serves, such as
    'datetime2(7)' for 'DATETIME2'; SqlTypeRefusal for one it does not serve."""

# ---- Plain identifiers -------------------------------------------------------------------------

def is_plain_identifier(text: str) -> bool:
    """Whether the text is one plain identifier: ASCII letters, digits and _, not starting
    with a digit."""

def split_plain_name(name: str) -> tuple[str | None, str] | None:
    """(schema, name) of NAME (schema None) or SCHEMA.NAME of plain identifiers; None for any
    other text. The gate the fetch probe qualifies its table names by."""

# ---- Encoding ----------------------------------------------------------------------------------

class PacketFramer:
    """One connection's outgoing TDS messages, cut into packets. Not to be shared between
    threads."""

    def __init__(self, packet_size: _Int, spid: _Int) -> None:
        """A packet size outside 512 to 32767 raises ValueError."""

    @property
    def packet_size(self) -> int:
        """The packet size the messages are cut by."""

    @property
    def buffered(self) -> int:
        """Bytes of the current message not yet handed out."""

    def write(self, tokens: bytes) -> None:
        """Appends tokens to the current message."""

    def take_packets(self) -> bytes:
        """The packets of the current message that more follows, ready to send (may be
        empty)."""

    def finish(self) -> bytes:
        """The rest of the current message, its last packet marked end of message."""

class ResultEncoder:
    """The COLMETADATA and row tokens of one result set. Not to be shared between threads."""

    def __init__(self, schema: object, columns: Sequence[tuple[str, str, bool]]) -> None:
        """schema: an Arrow schema (``__arrow_c_schema__``); columns: (name, SQL Server type,
        nullable) per field. ValueError for a declared type that cannot hold its field's
        values."""

    @property
    def columns(self) -> list[tuple[str, str, bool]]:
        """(name, canonical SQL Server type, nullable) per column."""

    def column_metadata(self) -> bytes:
        """The COLMETADATA token."""

    def write_rows(self, framer: PacketFramer, batch: object) -> None:
        """Appends a row token per row of the record batch (``__arrow_c_array__``) to the
        framer's message, the GIL released. OverflowError for a value its column's type cannot
        hold; then no row of the batch is appended."""

# ---- Decoding a bulk load ---------------------------------------------------------------------

class BulkLoadRefused(ValueError):
    """A bulk load the endpoint does not take: a malformed stream, or a type it does not
    store."""

class BulkLoadDecoder:
    """The rows of one BULK LOAD message, decoded into Arrow arrays. Fed packet by packet;
    not to be shared between threads."""

    def __init__(self, rows_per_batch: int = 65536) -> None:
        """``rows_per_batch``: about how many rows each ``take_rows`` hands over, reserved
        ahead so that the columns need not grow while a batch fills."""

    def feed(self, payload: bytes | memoryview) -> None:
        """Decodes a packet's payload (bytes, or a contiguous view of them), the GIL
        released; what ends mid-token waits for the next. BulkLoadRefused for a stream the
        endpoint does not take."""

    @property
    def has_metadata(self) -> bool:
        """Whether COLMETADATA has arrived."""

    @property
    def done(self) -> bool:
        """Whether the DONE that ends the stream has arrived."""

    @property
    def pending_bytes(self) -> int:
        """The bytes of a token begun and not yet ended."""

    @property
    def buffered_rows(self) -> int:
        """Rows decoded since the last take_rows."""

    @property
    def total_rows(self) -> int:
        """Rows decoded in all."""

    def take_rows(self) -> tuple[object, object]:
        """The rows decoded since the last call, as (schema, array) capsules of the Arrow C
        data interface; the columns are named and typed as COLMETADATA says."""

def read_parameter_array(
    payload: bytes,
) -> (
    tuple[int, int, list[tuple[str, bool, int, int, bytes | None]], int, tuple[object, object]]
    | None
):
    """The parameter array an RPC message holds, read with the GIL released: a call of
    sp_executesql or sp_execute per row, the same statement parameters in each, and values
    whose TYPE_INFO every call repeats. (procedure number, options, [(name, output, type
    byte, length, value bytes or None)] of the statement parameters, calls, (schema, array)
    capsules of a column per value parameter); None for any other message, which the Python
    reader then takes."""
