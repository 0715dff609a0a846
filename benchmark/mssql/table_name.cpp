#include "table_name.h"

#include <stdexcept>
#include <string_view>

#include "plain_identifier.h"
#include "printable_text.h"

namespace vexal::strategy::mssql::sql {
namespace {

constexpr std::string_view kDefaultSchema = "dbo";

}  // namespace

std::string qualify_table(const std::string& name) {
  const auto parts = text::split_plain_name(name);
  if (!parts) throw std::runtime_error("Invalid table identifier: " + text::printable(name));
  if (!parts->schema) return std::string(kDefaultSchema) + "." + name;
  return name;
}

}  // namespace vexal::strategy::mssql::sql
