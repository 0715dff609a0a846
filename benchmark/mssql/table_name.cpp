#include "table_name.h"

#include <cctype>
#include <stdexcept>
#include <string_view>

#include "printable_text.h"

namespace vexal::strategy::mssql::sql {
namespace {

constexpr std::string_view kDefaultSchema = "dbo";

bool is_plain_identifier(std::string_view text) {
  if (text.empty() || (text.front() >= '0' && text.front() <= '9')) return false;
  for (const char c : text) {
    if (c != '_' && std::isalnum(static_cast<unsigned char>(c)) == 0) return false;
  }
  return true;
}

}  // namespace

std::string qualify_table(const std::string& name) {
  if (is_plain_identifier(name)) return std::string(kDefaultSchema) + "." + name;

  const auto dot = name.find('.');
  if (dot != std::string::npos) {
    const std::string_view whole(name);
    if (is_plain_identifier(whole.substr(0, dot)) && is_plain_identifier(whole.substr(dot + 1))) {
      return name;
    }
  }
  throw std::runtime_error("Invalid table identifier: " + text::printable(name));
}

}  // namespace vexal::strategy::mssql::sql
