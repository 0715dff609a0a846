// A growable run of bytes whose new space is left uninitialised: the encoders
// reserve the most a range of rows can take, write what the rows really take
// and give the rest back, so zero-filling the reserve first would be wasted.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

namespace vexal::tds {

class ByteBuffer {
 public:
  ByteBuffer() = default;

  std::size_t size() const { return size_; }
  const std::uint8_t* data() const { return data_.get(); }
  std::uint8_t* data() { return data_.get(); }

  // Makes room for `bytes` more and returns where they start; size() counts
  // them until truncate() gives back what was not written.
  std::uint8_t* extend(std::size_t bytes);
  void append(const void* bytes, std::size_t count);
  void truncate(std::size_t new_size);
  // Drops the first `count` bytes, moving the rest to the front.
  void consume_front(std::size_t count);

 private:
  std::unique_ptr<std::uint8_t[]> data_;
  std::size_t size_ = 0;
  std::size_t capacity_ = 0;
};

}  // namespace vexal::tds
