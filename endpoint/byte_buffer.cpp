#include "byte_buffer.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>

namespace vexal::tds {

std::uint8_t* ByteBuffer::extend(std::size_t bytes) {
  const std::size_t needed = size_ + bytes;
  if (needed > capacity_) {
    // Doubling keeps the copies of a growing message linear in its size.
    const std::size_t capacity = std::max({needed, capacity_ * 2, std::size_t{4096}});
    auto grown = std::make_unique_for_overwrite<std::uint8_t[]>(capacity);
    if (size_ > 0) std::memcpy(grown.get(), data_.get(), size_);
    data_ = std::move(grown);
    capacity_ = capacity;
  }
  std::uint8_t* start = data_.get() + size_;
  size_ = needed;
  return start;
}

void ByteBuffer::append(const void* bytes, std::size_t count) {
  if (count == 0) return;
  std::memcpy(extend(count), bytes, count);
}

void ByteBuffer::truncate(std::size_t new_size) {
  if (new_size > size_) throw std::logic_error("ByteBuffer::truncate: beyond the end");
  size_ = new_size;
}

void ByteBuffer::consume_front(std::size_t count) {
  if (count > size_) throw std::logic_error("ByteBuffer::consume_front: beyond the end");
  if (count < size_) std::memmove(data_.get(), data_.get() + count, size_ - count);
  size_ -= count;
}

}  // namespace vexal::tds
