#include "tds_drain.h"

#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string_view>
#include <system_error>
#include <vector>

#include "tds_constants.h"

namespace vexal::wire {
namespace {

using tds::DataType;
using tds::PacketType;
using tds::TokenType;

// The client's side of a login, which the endpoint's constants leave to clients: the TDS
// version asked for (7.4), the option flags of an ODBC client (ODBC on, USE DATABASE and
// SET LANGUAGE warnings, ...), the mask passwords are sent under, and PRELOGIN's options.
constexpr std::uint32_t kTdsVersion74 = 0x74000004;
constexpr std::uint8_t kLoginOptionFlags1 = 0xE0;
constexpr std::uint8_t kLoginOptionFlags2 = 0x03;
constexpr std::uint8_t kPasswordMask = 0xA5;
constexpr std::uint8_t kPreloginVersion = 0x00;
constexpr std::uint8_t kPreloginEncryption = 0x01;
constexpr std::uint8_t kPreloginTerminator = 0xFF;
constexpr std::uint8_t kEncryptNotSupported = 0x02;
constexpr std::uint8_t kEncryptRequired = 0x03;
constexpr std::size_t kLoginPacketSize = 4096;
// DONE's status: more tokens follow this one (absent on a message's last DONE), an error.
constexpr std::uint16_t kDoneMore = 0x0001;
// Tokens of a result that the endpoint's constants do not name: ORDER, TABNAME, COLINFO,
// FEATUREEXTACK and SESSIONSTATE, each passed over.
constexpr std::uint8_t kOrderToken = 0xA9;
constexpr std::uint8_t kTabNameToken = 0xA4;
constexpr std::uint8_t kColInfoToken = 0xA5;
constexpr std::uint8_t kFeatureExtAckToken = 0xAE;
constexpr std::uint8_t kSessionStateToken = 0xE4;
constexpr std::uint8_t kSqlVariant = 0x62;

class Socket {
 public:
  Socket(const std::string& host, const std::string& port) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    if (const int code = getaddrinfo(host.c_str(), port.c_str(), &hints, &found); code != 0) {
      throw std::runtime_error("cannot resolve " + host + ": " + gai_strerror(code));
    }
    std::unique_ptr<addrinfo, decltype(&freeaddrinfo)> addresses(found, freeaddrinfo);
    int last_error = 0;
    for (const addrinfo* address = found; address != nullptr; address = address->ai_next) {
      const int descriptor =
          ::socket(address->ai_family, address->ai_socktype, address->ai_protocol);
      if (descriptor < 0) {
        last_error = errno;
        continue;
      }
      if (::connect(descriptor, address->ai_addr, address->ai_addrlen) == 0) {
        descriptor_ = descriptor;
        const int on = 1;
        ::setsockopt(descriptor_, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
        return;
      }
      last_error = errno;
      ::close(descriptor);
    }
    throw std::runtime_error("cannot connect to " + host + "," + port + ": " +
                             std::generic_category().message(last_error));
  }
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;
  ~Socket() { ::close(descriptor_); }

  void send_all(const std::uint8_t* data, std::size_t size) {
    while (size > 0) {
      const ssize_t sent = ::send(descriptor_, data, size, MSG_NOSIGNAL);
      if (sent < 0) {
        if (errno == EINTR) continue;
        throw std::system_error(errno, std::generic_category(), "sending to the TDS server");
      }
      data += sent;
      size -= static_cast<std::size_t>(sent);
    }
  }

  // Some bytes, at most `size`; throws when the server has closed the connection.
  std::size_t receive(std::uint8_t* data, std::size_t size) {
    for (;;) {
      const ssize_t got = ::recv(descriptor_, data, size, 0);
      if (got > 0) return static_cast<std::size_t>(got);
      if (got == 0) throw std::runtime_error("the TDS server closed the connection");
      if (errno != EINTR) {
        throw std::system_error(errno, std::generic_category(), "reading from the TDS server");
      }
    }
  }

 private:
  int descriptor_ = -1;
};

// The payload bytes of the server's messages, read through one large buffer, the packet
// headers taken out as they pass.
class MessageReader {
 public:
  explicit MessageReader(Socket& socket) : socket_(socket), buffer_(1 << 18) {}

  std::uint8_t u8() {
    if (left_in_packet_ == 0) start_packet();
    if (at_ == end_) refill();
    --left_in_packet_;
    return buffer_[at_++];
  }
  std::uint16_t u16() { return static_cast<std::uint16_t>(u8() | (u8() << 8)); }
  std::uint32_t u32() {
    const std::uint32_t low = u16();
    return low | (static_cast<std::uint32_t>(u16()) << 16);
  }
  std::uint64_t u64() {
    const std::uint64_t low = u32();
    return low | (static_cast<std::uint64_t>(u32()) << 32);
  }

  void skip(std::uint64_t count) {
    while (count > 0) {
      if (left_in_packet_ == 0) start_packet();
      if (at_ == end_) refill();
      const std::uint64_t step =
          std::min<std::uint64_t>({count, left_in_packet_, static_cast<std::uint64_t>(end_ - at_)});
      at_ += step;
      left_in_packet_ -= step;
      count -= step;
    }
  }

  // Text of `units` UTF-16 code units, kept as far as it is ASCII (for messages).
  std::string utf16(std::size_t units) {
    std::string text;
    for (std::size_t i = 0; i < units; ++i) {
      const std::uint16_t unit = u16();
      text.push_back(unit < 0x80 ? static_cast<char>(unit) : '?');
    }
    return text;
  }

  // Whether the message's last packet has been read to its end.
  bool message_over() const { return last_packet_ && left_in_packet_ == 0; }
  std::int64_t bytes_received() const { return received_; }

 private:
  void refill() {
    const std::size_t got = socket_.receive(buffer_.data(), buffer_.size());
    at_ = 0;
    end_ = got;
    received_ += static_cast<std::int64_t>(got);
  }

  void start_packet() {
    if (last_packet_) throw std::runtime_error("the TDS server's message ended inside a token");
    std::array<std::uint8_t, tds::kPacketHeaderBytes> header{};
    for (auto& byte : header) {
      if (at_ == end_) refill();
      byte = buffer_[at_++];
    }
    const std::size_t length = (std::size_t{header[2]} << 8) | header[3];
    if (header[0] != tds::byte_of(PacketType::kTabularResult) || length < tds::kPacketHeaderBytes) {
      throw std::runtime_error("the TDS server sent a packet that is not a tabular result");
    }
    last_packet_ = (header[1] & tds::kStatusEndOfMessage) != 0;
    left_in_packet_ = length - tds::kPacketHeaderBytes;
  }

 public:
  // Ready for the next message.
  void next_message() { last_packet_ = false; }

 private:
  Socket& socket_;
  std::vector<std::uint8_t> buffer_;
  std::size_t at_ = 0;
  std::size_t end_ = 0;
  std::uint64_t left_in_packet_ = 0;
  bool last_packet_ = false;
  std::int64_t received_ = 0;
};

void send_message(Socket& socket, PacketType type, const std::vector<std::uint8_t>& payload,
                  std::size_t packet_size) {
  const std::size_t step = packet_size - tds::kPacketHeaderBytes;
  std::size_t at = 0;
  std::uint8_t number = 1;
  std::vector<std::uint8_t> packet;
  do {
    const std::size_t chunk = std::min(step, payload.size() - at);
    const std::size_t length = chunk + tds::kPacketHeaderBytes;
    const bool last = at + chunk == payload.size();
    packet.assign({tds::byte_of(type), last ? tds::kStatusEndOfMessage : tds::kStatusNormal,
                   static_cast<std::uint8_t>(length >> 8), static_cast<std::uint8_t>(length), 0, 0,
                   number++, 0});
    packet.insert(packet.end(), payload.begin() + static_cast<std::ptrdiff_t>(at),
                  payload.begin() + static_cast<std::ptrdiff_t>(at + chunk));
    socket.send_all(packet.data(), packet.size());
    at += chunk;
  } while (at < payload.size());
}

void put16(std::vector<std::uint8_t>& out, std::uint16_t value) {
  out.push_back(static_cast<std::uint8_t>(value));
  out.push_back(static_cast<std::uint8_t>(value >> 8));
}
void put32(std::vector<std::uint8_t>& out, std::uint32_t value) {
  put16(out, static_cast<std::uint16_t>(value));
  put16(out, static_cast<std::uint16_t>(value >> 16));
}

// UTF-16LE of text taken as UTF-8 (code points beyond the BMP as surrogate pairs).
std::vector<std::uint8_t> utf16le(std::string_view text) {
  std::vector<std::uint8_t> out;
  for (std::size_t i = 0; i < text.size();) {
    const auto lead = static_cast<unsigned char>(text[i]);
    const int extra = lead < 0x80 ? 0 : lead < 0xE0 ? 1 : lead < 0xF0 ? 2 : 3;
    if (i + static_cast<std::size_t>(extra) >= text.size()) {
      throw std::invalid_argument("a login value is not UTF-8");
    }
    std::uint32_t code = extra == 0 ? lead : lead & (0x3F >> extra);
    for (int k = 1; k <= extra; ++k) code = (code << 6) | (text[i + k] & 0x3F);
    i += static_cast<std::size_t>(extra) + 1;
    if (code >= 0x10000) {
      code -= 0x10000;
      put16(out, static_cast<std::uint16_t>(0xD800 | (code >> 10)));
      put16(out, static_cast<std::uint16_t>(0xDC00 | (code & 0x3FF)));
    } else {
      put16(out, static_cast<std::uint16_t>(code));
    }
  }
  return out;
}

std::vector<std::uint8_t> prelogin_payload() {
  // VERSION (6 bytes) and ENCRYPTION (1 byte): a client that cannot encrypt.
  std::vector<std::uint8_t> out = {
      kPreloginVersion, 0, 11, 0, 6, kPreloginEncryption, 0, 17, 0, 1, kPreloginTerminator};
  out.insert(out.end(), {18, 6, 0, 0, 0, 0, kEncryptNotSupported});
  return out;
}

std::vector<std::uint8_t> login7_payload(const TdsParameters& parameters) {
  std::vector<std::uint8_t> password = utf16le(parameters.password);
  for (auto& byte : password) {
    byte = static_cast<std::uint8_t>(((byte << 4) | (byte >> 4)) ^ kPasswordMask);
  }
  const std::vector<std::vector<std::uint8_t>> texts = {utf16le("vexal"),
                                                        utf16le(parameters.user),
                                                        password,
                                                        utf16le("vexal wire"),
                                                        {},
                                                        {},
                                                        utf16le("vexal wire"),
                                                        {},
                                                        utf16le(parameters.database)};
  // The fixed part: 36 bytes, an offset and length for each text, the client id (6 bytes),
  // then SSPI, the file to attach and the new password (offsets and lengths), and SSPI's long
  // length.
  const std::size_t fixed = 36 + 4 * texts.size() + 6 + 4 * 3 + 4;
  std::vector<std::uint8_t> body;
  std::vector<std::uint8_t> data;
  for (const auto& text : texts) {
    put16(body, static_cast<std::uint16_t>(fixed + data.size()));
    put16(body, static_cast<std::uint16_t>(text.size() / 2));
    data.insert(data.end(), text.begin(), text.end());
  }
  body.insert(body.end(), 6, 0);
  for (int i = 0; i < 3; ++i) {
    put16(body, static_cast<std::uint16_t>(fixed + data.size()));
    put16(body, 0);
  }
  put32(body, 0);
  std::vector<std::uint8_t> out;
  put32(out, static_cast<std::uint32_t>(36 + body.size() + data.size()));
  put32(out, kTdsVersion74);
  put32(out, static_cast<std::uint32_t>(parameters.packet_size));
  put32(out, 0);  // client program version
  put32(out, static_cast<std::uint32_t>(getpid()));
  put32(out, 0);  // connection id
  out.insert(out.end(), {kLoginOptionFlags1, kLoginOptionFlags2, 0, 0});
  put32(out, 0);       // time zone
  put32(out, 0x0409);  // US English
  out.insert(out.end(), body.begin(), body.end());
  out.insert(out.end(), data.begin(), data.end());
  return out;
}

std::vector<std::uint8_t> batch_payload(const std::string& sql) {
  // ALL_HEADERS holding the transaction descriptor header: no transaction, one request.
  std::vector<std::uint8_t> out;
  put32(out, 22);
  put32(out, 18);
  put16(out, 2);
  put32(out, 0);
  put32(out, 0);
  put32(out, 1);
  const auto text = utf16le(sql);
  out.insert(out.end(), text.begin(), text.end());
  return out;
}

// How a column's value is laid out in a row: what precedes its bytes.
enum class ValueForm : std::uint8_t {
  kFixed,
  kByteLength,
  kShortLength,
  kLongLength,
  kPlp,
  kTextPointer
};

struct ColumnForm {
  ValueForm form;
  std::uint32_t fixed_bytes = 0;  // for kFixed
};

std::string hex(std::uint8_t byte) {
  constexpr char kDigits[] = "0123456789ABCDEF";
  return std::string("0x") + kDigits[byte >> 4] + kDigits[byte & 0xF];
}

std::uint32_t fixed_size_of(std::uint8_t type) {
  switch (static_cast<DataType>(type)) {
    case DataType::kNull:
      return 0;
    case DataType::kInt1:
    case DataType::kBit:
      return 1;
    case DataType::kInt2:
      return 2;
    case DataType::kInt4:
    case DataType::kDateTime4:
    case DataType::kFloat4:
    case DataType::kMoney4:
      return 4;
    case DataType::kMoney:
    case DataType::kDateTime:
    case DataType::kFloat8:
    case DataType::kInt8:
      return 8;
    default:
      return UINT32_MAX;
  }
}

// Reads one column's TYPE_INFO (and, for the old large types, the table name after it).
ColumnForm read_type_info(MessageReader& in) {
  const std::uint8_t type = in.u8();
  if (const std::uint32_t size = fixed_size_of(type); size != UINT32_MAX) {
    return {ValueForm::kFixed, size};
  }
  switch (static_cast<DataType>(type)) {
    case DataType::kGuid:
    case DataType::kIntN:
    case DataType::kBitN:
    case DataType::kFloatN:
    case DataType::kMoneyN:
    case DataType::kDateTimeN:
      in.skip(1);
      return {ValueForm::kByteLength};
    case DataType::kDecimal:
    case DataType::kNumeric:
    case DataType::kDecimalN:
    case DataType::kNumericN:
      in.skip(3);  // length, precision, scale
      return {ValueForm::kByteLength};
    case DataType::kDateN:
      return {ValueForm::kByteLength};
    case DataType::kTimeN:
    case DataType::kDateTime2N:
    case DataType::kDateTimeOffsetN:
      in.skip(1);  // scale
      return {ValueForm::kByteLength};
    case DataType::kBigVarBinary:
    case DataType::kBigBinary: {
      const std::uint16_t length = in.u16();
      return {length == tds::kPlpLength ? ValueForm::kPlp : ValueForm::kShortLength};
    }
    case DataType::kBigVarChar:
    case DataType::kBigChar:
    case DataType::kNVarChar:
    case DataType::kNChar: {
      const std::uint16_t length = in.u16();
      in.skip(tds::kCollation.size());
      return {length == tds::kPlpLength ? ValueForm::kPlp : ValueForm::kShortLength};
    }
    case DataType::kText:
    case DataType::kNText:
    case DataType::kImage: {
      in.skip(4);
      if (type != tds::byte_of(DataType::kImage)) in.skip(tds::kCollation.size());
      const std::uint8_t parts = in.u8();
      for (std::uint8_t part = 0; part < parts; ++part) in.skip(2 * std::uint64_t{in.u16()});
      return {ValueForm::kTextPointer};
    }
    default:
      if (type == kSqlVariant) {
        in.skip(4);
        return {ValueForm::kLongLength};
      }
      throw std::runtime_error("the TDS result has a column of type " + hex(type) +
                               ", which the wire drain does not walk");
  }
}

std::vector<ColumnForm> read_column_metadata(MessageReader& in) {
  const std::uint16_t count = in.u16();
  std::vector<ColumnForm> columns;
  if (count == 0xFFFF) return columns;  // no metadata
  columns.reserve(count);
  for (std::uint16_t i = 0; i < count; ++i) {
    in.skip(4 + 2);  // user type, flags
    columns.push_back(read_type_info(in));
    in.skip(2 * std::uint64_t{in.u8()});  // the column's name
  }
  return columns;
}

void skip_value(MessageReader& in, const ColumnForm& column) {
  switch (column.form) {
    case ValueForm::kFixed:
      in.skip(column.fixed_bytes);
      return;
    case ValueForm::kByteLength:
      in.skip(in.u8());
      return;
    case ValueForm::kShortLength: {
      const std::uint16_t length = in.u16();
      if (length != tds::kShortLengthNull) in.skip(length);
      return;
    }
    case ValueForm::kLongLength:
      in.skip(in.u32());
      return;
    case ValueForm::kPlp: {
      if (in.u64() == tds::kPlpNull) return;
      for (std::uint32_t chunk = in.u32(); chunk != 0; chunk = in.u32()) in.skip(chunk);
      return;
    }
    case ValueForm::kTextPointer: {
      const std::uint8_t pointer = in.u8();
      if (pointer == 0) return;  // null
      in.skip(pointer + 8);      // the text pointer and its timestamp
      in.skip(in.u32());
      return;
    }
  }
}

// What the tokens of one message came to.
struct MessageTokens {
  std::int64_t rows = 0;
  bool logged_in = false;
  std::string error;  // the first ERROR token's message
};

// Walks the tokens of the next message until its final DONE. `first_row` is called at the
// first ROW or NBCROW.
template <typename OnFirstRow>
MessageTokens walk_message(MessageReader& in, OnFirstRow&& first_row) {
  in.next_message();
  MessageTokens seen;
  std::vector<ColumnForm> columns;
  std::vector<std::uint8_t> nulls;
  for (;;) {
    const std::uint8_t token = in.u8();
    switch (token) {
      case tds::byte_of(TokenType::kRow):
        if (seen.rows++ == 0) first_row();
        for (const auto& column : columns) skip_value(in, column);
        break;
      case tds::byte_of(TokenType::kNbcRow): {
        if (seen.rows++ == 0) first_row();
        nulls.resize((columns.size() + 7) / 8);
        for (auto& byte : nulls) byte = in.u8();
        for (std::size_t i = 0; i < columns.size(); ++i) {
          if (!(nulls[i / 8] & (1u << (i % 8)))) skip_value(in, columns[i]);
        }
        break;
      }
      case tds::byte_of(TokenType::kColMetadata):
        columns = read_column_metadata(in);
        break;
      case tds::byte_of(TokenType::kDone):
      case tds::byte_of(TokenType::kDoneProc):
      case tds::byte_of(TokenType::kDoneInProc): {
        const std::uint16_t status = in.u16();
        in.skip(2 + 8);  // the command and the row count
        if (!(status & kDoneMore)) {
          if (!in.message_over()) {
            throw std::runtime_error("the TDS server sent more after its final DONE");
          }
          return seen;
        }
        break;
      }
      case tds::byte_of(TokenType::kError): {
        const std::uint16_t length = in.u16();
        if (!seen.error.empty()) {
          in.skip(length);
          break;
        }
        in.skip(4 + 1 + 1);  // number, state, class
        const std::uint16_t units = in.u16();
        seen.error = in.utf16(units);
        in.skip(length - 6 - 2 - 2 * std::uint64_t{units});
        break;
      }
      case tds::byte_of(TokenType::kLoginAck):
        seen.logged_in = true;
        in.skip(in.u16());
        break;
      case tds::byte_of(TokenType::kInfo):
      case tds::byte_of(TokenType::kEnvChange):
      case kOrderToken:
      case kTabNameToken:
      case kColInfoToken:
        in.skip(in.u16());
        break;
      case tds::byte_of(TokenType::kReturnStatus):
        in.skip(4);
        break;
      case kSessionStateToken:
        in.skip(in.u32());
        break;
      case kFeatureExtAckToken:
        for (std::uint8_t feature = in.u8(); feature != 0xFF; feature = in.u8()) in.skip(in.u32());
        break;
      default:
        throw std::runtime_error("the TDS server sent token " + hex(token) +
                                 ", which the wire drain does not walk");
    }
  }
}

// The server's answer to PRELOGIN: its ENCRYPTION option, or none.
void read_prelogin_answer(MessageReader& in) {
  in.next_message();
  std::vector<std::uint8_t> payload;
  while (!in.message_over()) payload.push_back(in.u8());
  for (std::size_t at = 0; at + 5 <= payload.size() && payload[at] != kPreloginTerminator;
       at += 5) {
    if (payload[at] != kPreloginEncryption) continue;
    const std::size_t offset = (std::size_t{payload[at + 1]} << 8) | payload[at + 2];
    if (offset < payload.size() && payload[offset] == kEncryptRequired) {
      throw std::runtime_error(
          "the TDS server requires encryption, which the wire drain does not speak");
    }
  }
}

}  // namespace

DrainFigures drain_tds(const TdsParameters& parameters, const std::string& table) {
  if (parameters.packet_size < tds::kSmallestPacket ||
      parameters.packet_size > tds::kLargestPacket) {
    throw std::invalid_argument("packet_size must be from 512 to 32767");
  }
  const std::string statement = select_all(table);
  DrainFigures figures;
  Stopwatch watch;
  auto connection = std::make_unique<Socket>(parameters.host, parameters.port);
  Socket& socket = *connection;
  auto reader = std::make_unique<MessageReader>(socket);
  MessageReader& in = *reader;
  send_message(socket, PacketType::kPrelogin, prelogin_payload(), kLoginPacketSize);
  read_prelogin_answer(in);
  send_message(socket, PacketType::kLogin7, login7_payload(parameters), kLoginPacketSize);
  const MessageTokens login = walk_message(in, [] {});
  if (!login.logged_in) {
    throw std::runtime_error("the TDS server refused the login: " +
                             (login.error.empty() ? std::string("no reason given") : login.error));
  }
  figures.connect_s = watch.lap();
  const std::int64_t before = in.bytes_received();
  send_message(socket, PacketType::kSqlBatch, batch_payload(statement), kLoginPacketSize);
  bool first = false;
  const MessageTokens result = walk_message(in, [&] {
    figures.execute_s = watch.lap();
    first = true;
  });
  if (!result.error.empty()) throw std::runtime_error("the TDS server: " + result.error);
  if (!first) figures.execute_s = watch.lap();
  figures.fetch_s = watch.lap();
  figures.rows = result.rows;
  figures.wire_bytes = in.bytes_received() - before;
  reader.reset();
  connection.reset();
  figures.close_s = watch.lap();
  return figures;
}

}  // namespace vexal::wire
