#include "packet_framer.h"

#include <algorithm>
#include <stdexcept>
#include <string>

#include "wire_bytes.h"

namespace vexal::tds {

PacketFramer::PacketFramer(std::size_t packet_size, std::uint16_t spid, PacketType packet_type)
    : packet_size_(packet_size),
      payload_per_packet_(packet_size - kPacketHeaderBytes),
      spid_(spid),
      packet_type_(packet_type) {
  if (packet_size < kSmallestPacket || packet_size > kLargestPacket) {
    throw std::invalid_argument("packet size " + std::to_string(packet_size) + " is outside " +
                                std::to_string(kSmallestPacket) + " to " +
                                std::to_string(kLargestPacket));
  }
}

std::size_t PacketFramer::ready_packets() const {
  // Strictly more than the full packets: the last one stays for finish().
  return payload_.size() == 0 ? 0 : (payload_.size() - 1) / payload_per_packet_;
}

std::size_t PacketFramer::ready_bytes() const { return ready_packets() * packet_size_; }

void PacketFramer::take_ready(std::uint8_t* out) {
  const std::size_t packets = ready_packets();
  const std::uint8_t* data = payload_.data();
  for (std::size_t i = 0; i < packets; ++i) {
    out = write_packet(out, data + i * payload_per_packet_, payload_per_packet_, false);
  }
  payload_.consume_front(packets * payload_per_packet_);
}

std::size_t PacketFramer::final_bytes() const {
  const std::size_t packets =
      std::max<std::size_t>(1, (payload_.size() + payload_per_packet_ - 1) / payload_per_packet_);
  return payload_.size() + packets * kPacketHeaderBytes;
}

void PacketFramer::take_final(std::uint8_t* out) {
  const std::uint8_t* data = payload_.data();
  std::size_t left = payload_.size();
  do {
    const std::size_t bytes = std::min(left, payload_per_packet_);
    out = write_packet(out, data, bytes, bytes == left);
    data += bytes;
    left -= bytes;
  } while (left > 0);
  payload_.truncate(0);
  packet_number_ = 1;
}

std::uint8_t* PacketFramer::write_packet(std::uint8_t* out, const std::uint8_t* data,
                                         std::size_t bytes, bool end_of_message) {
  const std::size_t length = bytes + kPacketHeaderBytes;
  out[0] = byte_of(packet_type_);
  out[1] = end_of_message ? kStatusEndOfMessage : kStatusNormal;
  // The header's two 16-bit fields are big-endian, unlike everything after it.
  out[2] = static_cast<std::uint8_t>(length >> 8);
  out[3] = static_cast<std::uint8_t>(length);
  out[4] = static_cast<std::uint8_t>(spid_ >> 8);
  out[5] = static_cast<std::uint8_t>(spid_);
  out[6] = packet_number_++;  // wraps at 256, as TDS numbers packets
  out[7] = 0;                 // window: unused
  return store_bytes(out + kPacketHeaderBytes, data, bytes);
}

}  // namespace vexal::tds
