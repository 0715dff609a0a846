"""The numbers of the TDS protocol, for the endpoint and its tests: every one in one place.

Those that the encoder in ``vexal._tds`` writes too (packet types and status bits, token types,
column flags, type bytes, length forms, the collation, the date epoch) live in its C++ header
``endpoint/tds_constants.h`` and are taken from the module here; the others, which only the
Python side reads or writes (DONE's status bits and commands, ENVCHANGE types, PRELOGIN
options, LOGIN7 flags, RPC procedure numbers, transaction-manager requests), are written here.

Every integer of a token stream is little-endian; only a packet's header is big-endian.
"""

from __future__ import annotations

import struct

from vexal import _tds

# ---- Packets --------------------------------------------------------------------------------

PacketType = _tds.PacketType
# Type, status, length (the header included), SPID, packet number, window.
PACKET_HEADER = struct.Struct(">BBHHBB")
STATUS_END_OF_MESSAGE = _tds.STATUS_END_OF_MESSAGE
SMALLEST_PACKET_SIZE = _tds.SMALLEST_PACKET_SIZE
LARGEST_PACKET_SIZE = _tds.LARGEST_PACKET_SIZE
# What a client sends before the login agrees on a packet size, and the server answers in.
LOGIN_PACKET_SIZE = 4096

TDS_VERSION_7_4 = 0x74000004

# ---- PRELOGIN and LOGIN7 --------------------------------------------------------------------

PRELOGIN_VERSION = 0x00
PRELOGIN_ENCRYPTION = 0x01
PRELOGIN_INSTANCE = 0x02
PRELOGIN_THREAD_ID = 0x03
PRELOGIN_MARS = 0x04
PRELOGIN_TERMINATOR = 0xFF
# PRELOGIN's ENCRYPTION values: available but off (the login alone encrypted), on, not
# available, required.
ENCRYPT_OFF = 0x00
ENCRYPT_ON = 0x01
ENCRYPT_NOT_SUPPORTED = 0x02
ENCRYPT_REQUIRED = 0x03

# LOGIN7's OptionFlags1 and OptionFlags2 as ODBC drivers send them: little-endian integers,
# ASCII and IEEE floats, a failed USE of the database or of the language is fatal, SET LANGUAGE
# on; and the client is ODBC.
LOGIN_OPTION_FLAGS_1 = 0xE0
LOGIN_OPTION_FLAGS_2 = 0x03
# LOGIN7 scrambles the password: each byte's halves swapped, then XORed with this.
PASSWORD_MASK = 0xA5

# ---- Requests -------------------------------------------------------------------------------

# The ALL_HEADERS header that names the transaction a request runs in.
TRANSACTION_DESCRIPTOR_HEADER = 0x0002

# RPC: a procedure called by number instead of by name, and the system procedures' numbers.
PROCEDURE_BY_NUMBER = 0xFFFF
PROCEDURE_NAMES = {
    1: "sp_cursor",
    2: "sp_cursoropen",
    3: "sp_cursorprepare",
    4: "sp_cursorexecute",
    5: "sp_cursorprepexec",
    6: "sp_cursorunprepare",
    7: "sp_cursorfetch",
    8: "sp_cursoroption",
    9: "sp_cursorclose",
    10: "sp_executesql",
    11: "sp_prepare",
    12: "sp_execute",
    13: "sp_prepexec",
    14: "sp_prepexecrpc",
    15: "sp_unprepare",
}
# An RPC's option flags: the client has the result's metadata already.
RPC_NO_METADATA = 0x02
# What may stand between two requests of one RPC message: the batch flag, and the NoExec and
# the older batch flags.
RPC_SEPARATORS = (0x80, 0xFE, 0xFF)
# A parameter's status flags: an output parameter (passed by reference).
PARAMETER_BY_REFERENCE = 0x01

# Transaction-manager requests, and the flag of a COMMIT or ROLLBACK that begins the next.
TRANSACTION_BEGIN = 5
TRANSACTION_COMMIT = 7
TRANSACTION_ROLLBACK = 8
TRANSACTION_SAVE = 9
BEGIN_NEXT_TRANSACTION = 0x01

# ---- Tokens ---------------------------------------------------------------------------------

TokenType = _tds.TokenType
COLUMN_NULLABLE = _tds.COLUMN_NULLABLE
# COLMETADATA's column count when the metadata is as before: for a re-execution that asked for
# no metadata.
NO_METADATA_COLUMNS = 0xFFFF

# DONE status bits.
DONE_FINAL = 0x00
DONE_MORE = 0x01
DONE_ERROR = 0x02
DONE_COUNT = 0x10
DONE_ATTENTION = 0x20

# The command a DONE token reports (CurCmd), as SQL Server fills it in.
COMMAND_SELECT = 0xC1
COMMAND_INSERT = 0xC3
COMMAND_CREATE_TABLE = 0xC6
COMMAND_DROP_TABLE = 0xC7
COMMAND_EXECUTE = 0xE0

# ENVCHANGE types.
ENV_DATABASE = 1
ENV_LANGUAGE = 2
ENV_PACKET_SIZE = 4
ENV_COLLATION = 7
ENV_BEGIN_TRANSACTION = 8
ENV_COMMIT_TRANSACTION = 9
ENV_ROLLBACK_TRANSACTION = 10

# LOGINACK's interface: SQL Server's T-SQL.
INTERFACE_SQL = 1
# RETURNVALUE's status: an output parameter.
RETURN_VALUE_OUTPUT = 0x01

# ---- Types and values -----------------------------------------------------------------------

DataType = _tds.DataType
COLLATION = _tds.COLLATION
DAYS_FROM_YEAR_ONE_TO_1970 = _tds.DAYS_FROM_YEAR_ONE_TO_1970
time_value_bytes = _tds.time_value_bytes

# Lengths that are no lengths: (max) types, whose values come in chunks (PLP), and nulls.
PLP_LENGTH = _tds.PLP_LENGTH
PLP_NULL = _tds.PLP_NULL
SHORT_LENGTH_NULL = _tds.SHORT_LENGTH_NULL
LONG_LENGTH_NULL = 0xFFFFFFFF

# The type bytes by how their TYPE_INFO and value are laid out.
# Fixed length: the value's size follows from the type byte.
FIXED_SIZES = {
    DataType.NULL: 0,
    DataType.INT1: 1,
    DataType.BIT: 1,
    DataType.INT2: 2,
    DataType.INT4: 4,
    DataType.DATETIME4: 4,
    DataType.FLT4: 4,
    DataType.MONEY: 8,
    DataType.DATETIME: 8,
    DataType.FLT8: 8,
    DataType.MONEY4: 4,
    DataType.INT8: 8,
}
# A length byte, and a length byte before each value.
BYTE_LENGTH_TYPES = frozenset(
    {
        DataType.GUID,
        DataType.INTN,
        DataType.BITN,
        DataType.FLTN,
        DataType.MONEYN,
        DataType.DATETIMEN,
    }
)
# A length, a precision and a scale byte.
DECIMAL_TYPES = frozenset(
    {DataType.DECIMAL, DataType.NUMERIC, DataType.DECIMALN, DataType.NUMERICN}
)
# A scale byte: the fraction digits.
SCALED_TIME_TYPES = frozenset({DataType.TIMEN, DataType.DATETIME2N, DataType.DATETIMEOFFSETN})
# A 2-byte length, and a collation for text.
SHORT_LENGTH_TEXT_TYPES = frozenset(
    {DataType.BIGVARCHAR, DataType.BIGCHAR, DataType.NVARCHAR, DataType.NCHAR}
)
SHORT_LENGTH_BYTE_TYPES = frozenset({DataType.BIGVARBINARY, DataType.BIGBINARY})
# A 4-byte length, and a collation for text and ntext.
LONG_LENGTH_TYPES = frozenset({DataType.IMAGE, DataType.TEXT, DataType.NTEXT})

# The type bytes by what their values are.
INTEGER_TYPES = frozenset(
    {DataType.INTN, DataType.INT1, DataType.INT2, DataType.INT4, DataType.INT8}
)
FLOAT_TYPES = frozenset({DataType.FLTN, DataType.FLT4, DataType.FLT8})
BIT_TYPES = frozenset({DataType.BIT, DataType.BITN})
# Text in UTF-16, and text in the collation's code page (Windows-1252).
WIDE_TEXT_TYPES = frozenset({DataType.NVARCHAR, DataType.NCHAR, DataType.NTEXT})
NARROW_TEXT_TYPES = frozenset({DataType.BIGVARCHAR, DataType.BIGCHAR, DataType.TEXT})
BYTE_TYPES = frozenset({DataType.BIGVARBINARY, DataType.BIGBINARY, DataType.IMAGE})
