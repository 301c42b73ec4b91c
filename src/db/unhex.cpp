#include "db/unhex.hpp"

#include "base/try.hpp"
#include "base/hex_digit.hpp"
#include "db/sql_function.hpp"

#include <sqlite3.h>

#include <optional>
#include <string_view>
#include <vector>

namespace tessalytack::db {

namespace {

// The length of the UTF-8 character that starts at `i` (1 for a stray byte).
std::size_t char_length(std::string_view text, std::size_t i) {
  std::size_t length = 1;
  while (i + length < text.size() && (static_cast<unsigned char>(text[i + length]) & 0xc0) == 0x80)
    ++length;
  return length;
}

// The decoded bytes, or nothing where SQLite's unhex answers NULL: a character that is neither
// a hex digit nor one of `ignored`, or a digit without its partner right after it.
std::optional<std::vector<unsigned char>> decode(std::string_view hex, std::string_view ignored) {
  std::vector<unsigned char> bytes;
  bytes.reserve(hex.size() / 2);
  std::size_t i = 0;
  while (i < hex.size()) {
    const int high = hex_digit_value(hex[i]);
    if (high >= 0) {
      if (i + 1 >= hex.size() || hex_digit_value(hex[i + 1]) < 0)
        return std::nullopt;
      bytes.push_back(static_cast<unsigned char>(high * 16 + hex_digit_value(hex[i + 1])));
      i += 2;
      continue;
    }
    const std::size_t length = char_length(hex, i);
    if (ignored.find(hex.substr(i, length)) == std::string_view::npos)
      return std::nullopt;
    i += length;
  }
  return bytes;
}

std::string_view as_text(sqlite3_value* value) {
  // Numbers and blobs are read as their text, as SQLite's own unhex does.
  const auto* bytes = reinterpret_cast<const char*>(sqlite3_value_text(value));
  return bytes == nullptr ? std::string_view() : std::string_view(bytes, sqlite3_value_bytes(value));
}

void unhex(FunctionCall& call) {
  for (int i = 0; i < call.argument_count(); ++i) {
    if (call.type_of(i) == SQLITE_NULL) {
      call.result_null();
      return;
    }
  }
  const std::string_view hex = as_text(call.argument(0));
  const std::string_view ignored = call.argument_count() > 1 ? as_text(call.argument(1)) : std::string_view();
  auto bytes = decode(hex, ignored);
  if (!bytes) {
    call.result_null();
    return;
  }
  call.result_blob(*bytes);
}

} // namespace

std::expected<void, DbError> register_unhex(Connection& connection) {
  constexpr auto flags = FunctionFlags::Deterministic | FunctionFlags::Innocuous;
  TRY(create_function(connection, "unhex", 1, flags, unhex));
  return create_function(connection, "unhex", 2, flags, unhex);
}

} // namespace tessalytack::db
