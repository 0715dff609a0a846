// Turns Arrow's status values into the exceptions the rest of the generator
// uses, carrying Arrow's own text unchanged.
#pragma once

#include <arrow/result.h>
#include <arrow/status.h>

#include <stdexcept>
#include <utility>

namespace vexal::rowsmith {

inline void throw_if_error(const arrow::Status& status) {
  if (!status.ok()) throw std::runtime_error(status.ToString());
}

template <typename T>
T value_or_throw(arrow::Result<T>&& result) {
  throw_if_error(result.status());
  return std::move(result).ValueUnsafe();
}

}  // namespace vexal::rowsmith
