// A parameter array read from one RPC message: what ODBC drivers send for an
// INSERT bound with SQL_ATTR_PARAMSET_SIZE (arrow-odbc's bulk insert), one
// call of sp_executesql or sp_execute per row, each with the same statement
// (or prepared handle) and a typed parameter per inserted value. The calls'
// statement parameters are handed back as sent; each value parameter's values
// over the calls become one Arrow array, as `ValueColumn` decodes them.
//
// Only the common shape is read here: every call the same procedure, called by
// number, with the same leading parameters, the same number of parameters and
// the same TYPE_INFO for each, of a type whose values the endpoint inserts. Any
// other message (and any malformed one) is left to the endpoint's Python
// reader, which answers each case as SQL Server does.
#pragma once

#include <arrow/array.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace vexal::tds {

// A statement parameter of the calls (sp_executesql's statement and
// declarations, sp_execute's handle): its TYPE_INFO and its value's bytes.
struct LeadingParameter {
  std::string name;  // UTF-8; empty for an unnamed one
  bool output = false;
  std::uint8_t type = 0;
  std::uint32_t length = 0;  // the TYPE_INFO's largest length
  bool null = false;
  std::string data;  // the value as sent, chunks joined
};

struct ParameterArray {
  std::uint16_t procedure = 0;  // the system procedure's number
  std::uint16_t options = 0;    // the first call's option flags
  std::vector<LeadingParameter> leading;
  std::int64_t calls = 0;
  std::vector<std::shared_ptr<arrow::Array>> values;  // one per value parameter
};

// The parameter array the RPC message `payload` holds (ALL_HEADERS first), or
// nothing where it holds a single call or any other shape than the one above.
std::optional<ParameterArray> read_parameter_array(const std::uint8_t* payload, std::size_t size);

}  // namespace vexal::tds
