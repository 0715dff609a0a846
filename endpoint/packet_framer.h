// Cuts a server's token stream into TDS packets. Every packet starts with an
// 8-byte header (type, status, big-endian length, SPID, packet number,
// window); all but the last of a message are exactly the packet size the
// login agreed on, and only the last carries the end-of-message status.
//
// Tokens are appended to payload() as they are made; take_ready() hands out
// the packets that are certainly not the message's last, so that a long
// result leaves as it is encoded, and finish() the rest.
#pragma once

#include <cstddef>
#include <cstdint>

#include "byte_buffer.h"
#include "tds_constants.h"

namespace vexal::tds {

class PacketFramer {
 public:
  // A packet size outside what TDS allows (512 to 32767) is refused.
  PacketFramer(std::size_t packet_size, std::uint16_t spid,
               PacketType packet_type = PacketType::kTabularResult);

  ByteBuffer& payload() { return payload_; }
  std::size_t packet_size() const { return packet_size_; }

  // Bytes that take_ready() would write: the full packets that more payload
  // follows. The last full packet is held back until then, as it may turn
  // out to be the message's last.
  std::size_t ready_bytes() const;
  void take_ready(std::uint8_t* out);

  // Bytes that take_final() would write: the whole remaining payload (at
  // least one packet, empty if there is no payload).
  std::size_t final_bytes() const;
  // Writes them, the last packet marked end of message, and starts the next
  // message's packet numbering.
  void take_final(std::uint8_t* out);

 private:
  std::size_t ready_packets() const;
  std::uint8_t* write_packet(std::uint8_t* out, const std::uint8_t* data, std::size_t bytes,
                             bool end_of_message);

  std::size_t packet_size_;
  std::size_t payload_per_packet_;
  std::uint16_t spid_;
  PacketType packet_type_;
  std::uint8_t packet_number_ = 1;
  ByteBuffer payload_;
};

}  // namespace vexal::tds
