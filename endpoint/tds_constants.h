// The numbers of the TDS protocol that the endpoint's encoder writes: packet
// types and status bits, token types, column flags, type bytes, length forms,
// the collation and where dates count from. vexal._tds exports them
// (tds_module.cpp), and the endpoint's Python side and its tests take them from
// there (vexal/endpoint/protocol.py) instead of writing them again.
//
// Every integer of a token stream is little-endian; only a packet's header is
// big-endian.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace vexal::tds {

// --- Packets ------------------------------------------------------------------------------

// The header that starts every packet: type, status, length (the header
// included), SPID, packet number and window.
inline constexpr std::size_t kPacketHeaderBytes = 8;
// The packet sizes TDS allows a connection to agree on.
inline constexpr std::size_t kSmallestPacket = 512;
inline constexpr std::size_t kLargestPacket = 32767;

enum class PacketType : std::uint8_t {
  kSqlBatch = 0x01,
  kRpc = 0x03,
  kTabularResult = 0x04,  // every message the server sends
  kAttention = 0x06,
  kBulkLoad = 0x07,
  kTransactionManager = 0x0E,
  kLogin7 = 0x10,
  kSspi = 0x11,
  kPrelogin = 0x12,
};

// Packet status: more of the message follows, or this packet ends it.
inline constexpr std::uint8_t kStatusNormal = 0x00;
inline constexpr std::uint8_t kStatusEndOfMessage = 0x01;

// --- Tokens ---------------------------------------------------------------------------------

enum class TokenType : std::uint8_t {
  kReturnStatus = 0x79,
  kColMetadata = 0x81,
  kError = 0xAA,
  kInfo = 0xAB,
  kReturnValue = 0xAC,
  kLoginAck = 0xAD,
  kRow = 0xD1,
  kNbcRow = 0xD2,  // a row with a bitmap of its nulls
  kEnvChange = 0xE3,
  kDone = 0xFD,
  kDoneProc = 0xFE,
  kDoneInProc = 0xFF,
};

// The flags of a column (COLMETADATA) or an output parameter (RETURNVALUE):
// nullable, and updateable (bits 2-3 = 1: read/write), as SQL Server marks a
// table's plain columns.
inline constexpr std::uint16_t kColumnNullable = 0x0001;
inline constexpr std::uint16_t kColumnUpdateable = 0x0008;

// --- Types and values -----------------------------------------------------------------------

// The type byte that starts a TYPE_INFO. The endpoint serves every type in its
// nullable, length-prefixed form (INTN, FLTN, ...), so that one encoding serves
// columns with and without nulls; it reads the others in clients' parameters.
enum class DataType : std::uint8_t {
  // Fixed length: the type byte alone says the value's size.
  kNull = 0x1F,
  kInt1 = 0x30,
  kBit = 0x32,
  kInt2 = 0x34,
  kInt4 = 0x38,
  kDateTime4 = 0x3A,
  kFloat4 = 0x3B,
  kMoney = 0x3C,
  kDateTime = 0x3D,
  kFloat8 = 0x3E,
  kMoney4 = 0x7A,
  kInt8 = 0x7F,
  // A length byte follows the type byte, and one precedes every value.
  kGuid = 0x24,
  kIntN = 0x26,
  kDecimal = 0x37,
  kNumeric = 0x3F,
  kBitN = 0x68,
  kDecimalN = 0x6A,
  kNumericN = 0x6C,
  kFloatN = 0x6D,
  kMoneyN = 0x6E,
  kDateTimeN = 0x6F,
  // No length in the TYPE_INFO (date) or a scale byte (the others).
  kDateN = 0x28,
  kTimeN = 0x29,
  kDateTime2N = 0x2A,
  kDateTimeOffsetN = 0x2B,
  // A 2-byte length, and a collation for text; (max) values come in chunks.
  kBigVarBinary = 0xA5,
  kBigVarChar = 0xA7,
  kBigBinary = 0xAD,
  kBigChar = 0xAF,
  kNVarChar = 0xE7,
  kNChar = 0xEF,
  // A 4-byte length: the old large types.
  kImage = 0x22,
  kText = 0x23,
  kNText = 0x63,
};

// The declared length of nvarchar(max), varchar(max) and varbinary(max), whose
// values are sent in chunks (PLP: partially length-prefixed).
inline constexpr std::uint16_t kPlpLength = 0xFFFF;
// A null value of a type with a 2-byte length, and of a PLP type.
inline constexpr std::uint16_t kShortLengthNull = 0xFFFF;
inline constexpr std::uint64_t kPlpNull = 0xFFFFFFFFFFFFFFFF;

// SQL_Latin1_General_CP1_CI_AS, the default collation of a SQL Server
// installed in English: LCID 1033, case-insensitive, sort order 52. Text of
// varchar columns is sent in its code page, Windows-1252.
inline constexpr std::array<std::uint8_t, 5> kCollation = {0x09, 0x04, 0xD0, 0x00, 0x34};

// Days from 0001-01-01, where date, datetime2 and datetimeoffset count from,
// to 1970-01-01, where Arrow counts from; and the last of them, 9999-12-31.
inline constexpr std::int64_t kDaysFromYearOneTo1970 = 719162;
inline constexpr std::int64_t kLastDayFromYearOne = 3652058;
// datetime counts days from 1900-01-01 (25567 days before 1970-01-01), from
// 1753-01-01 to 9999-12-31, and the time of day in 1/300 s.
inline constexpr std::int64_t kDaysFrom1900To1970 = 25567;
inline constexpr std::int64_t kFirstDayFrom1900 = -53690;
inline constexpr std::int64_t kLastDayFrom1900 = 2958463;
inline constexpr std::int64_t kDateTimeTicksPerSecond = 300;

// The bytes of a decimal value of this precision, its sign byte included.
constexpr int decimal_value_bytes(int precision) {
  return precision <= 9 ? 5 : precision <= 19 ? 9 : precision <= 28 ? 13 : 17;
}

// The bytes of a time of day with this many fraction digits (in time,
// datetime2 and datetimeoffset values): 0-2 digits fit three bytes of
// 10^-scale seconds, 3-4 four, 5-7 five.
constexpr int time_value_bytes(int scale) { return scale <= 2 ? 3 : scale <= 4 ? 4 : 5; }

// The byte of a type or token, for writing it.
constexpr std::uint8_t byte_of(DataType type) { return static_cast<std::uint8_t>(type); }
constexpr std::uint8_t byte_of(TokenType token) { return static_cast<std::uint8_t>(token); }
constexpr std::uint8_t byte_of(PacketType packet) { return static_cast<std::uint8_t>(packet); }

}  // namespace vexal::tds
