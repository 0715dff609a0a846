// Arrow's UTF-8 text in the two forms SQL Server sends text in, and back:
// UTF-16LE for nchar and nvarchar, and the collation's code page
// (Windows-1252) for char and varchar.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace vexal::tds {

// Writes `text` as UTF-16LE at `out` and returns the end: at most two bytes
// per byte of `text`. A malformed UTF-8 sequence becomes U+FFFD.
std::uint8_t* write_utf16le(std::string_view text, std::uint8_t* out);

// Writes `text` in Windows-1252 at `out` and returns the end: at most one
// byte per byte of `text`. A character the code page lacks becomes '?', as
// SQL Server stores it in such a column.
std::uint8_t* write_windows1252(std::string_view text, std::uint8_t* out);

// Appends UTF-16LE text (`bytes` long, an odd last byte ignored) to `out` as
// UTF-8; a lone surrogate becomes U+FFFD.
void append_utf8_of_utf16le(const std::uint8_t* data, std::size_t bytes, std::string& out);

// Appends Windows-1252 text to `out` as UTF-8; the five bytes the code page
// leaves unassigned become U+FFFD.
void append_utf8_of_windows1252(const std::uint8_t* data, std::size_t bytes, std::string& out);

}  // namespace vexal::tds
