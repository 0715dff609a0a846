// The gate between a caller's table name and statement text: a name passes
// only as one or two plain identifiers, which need no quoting in any SQL
// dialect. The fetch probe qualifies its table names through it, and
// vexal._tds hands it to Python, where the command line's --table and the
// endpoint's table names pass through the same gate.
#pragma once

#include <optional>
#include <string_view>

namespace vexal::text {

// Non-empty, ASCII letters, digits and underscores only, not starting with a
// digit. Whatever the locale: a byte beyond ASCII never passes.
constexpr bool is_plain_identifier(std::string_view text) {
  if (text.empty() || (text.front() >= '0' && text.front() <= '9')) return false;
  for (const char c : text) {
    const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    if (!letter && !(c >= '0' && c <= '9') && c != '_') return false;
  }
  return true;
}

// The parts of a plain name: NAME, or SCHEMA.NAME of two plain identifiers.
struct PlainName {
  std::optional<std::string_view> schema;  // none for a one-part name
  std::string_view name;
};

// The parts of `text`, or none when it is not a plain name. The views point
// into `text`.
constexpr std::optional<PlainName> split_plain_name(std::string_view text) {
  if (is_plain_identifier(text)) return PlainName{std::nullopt, text};
  const auto dot = text.find('.');
  if (dot == std::string_view::npos) return std::nullopt;
  const std::string_view schema = text.substr(0, dot);
  const std::string_view name = text.substr(dot + 1);
  if (!is_plain_identifier(schema) || !is_plain_identifier(name)) return std::nullopt;
  return PlainName{schema, name};
}

}  // namespace vexal::text
