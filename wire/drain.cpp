#include "drain.h"

#include <stdexcept>

#include "plain_identifier.h"

namespace vexal::wire {

std::string select_all(const std::string& table) {
  if (!text::split_plain_name(table)) {
    throw std::invalid_argument("invalid table name '" + table +
                                "': use NAME or SCHEMA.NAME of plain identifiers");
  }
  return "SELECT * FROM " + table;
}

}  // namespace vexal::wire
