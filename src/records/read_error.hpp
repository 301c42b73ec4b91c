// The JSON reader's failures and the exact texts they carry. A command that cannot read an
// argument shows the text to the person inside its error record, so the wording is fixed here.
// Any thread.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace tessalytack::records {

enum class ReadErrorKind {
  syntax, // the text is not one JSON value
  missing_field,
  duplicate_field,
  unknown_field,
  unknown_variant,
  invalid_type,
  invalid_value,
  invalid_length,
};

struct ReadError {
  ReadErrorKind kind;
  std::string message;

  friend bool operator==(const ReadError&, const ReadError&) = default;
};

// How a value found in the JSON is named in invalid-type and invalid-value texts.
namespace found {
std::string null();
std::string boolean(bool value);
std::string integer(std::int64_t value);
std::string integer(std::uint64_t value);
std::string floating(double value);
std::string string(std::string_view value);
std::string sequence();
std::string map();
std::string bytes();
} // namespace found

[[nodiscard]] ReadError missing_field(std::string_view key);
[[nodiscard]] ReadError duplicate_field(std::string_view key);
// `keys` are the record's keys in declared order; none gives ", there are no fields".
[[nodiscard]] ReadError unknown_field(std::string_view key, std::span<const std::string_view> keys);
[[nodiscard]] ReadError unknown_variant(std::string_view word, std::span<const std::string_view> words);
[[nodiscard]] ReadError invalid_type(std::string_view found, std::string_view wanted);
[[nodiscard]] ReadError invalid_value(std::string_view found, std::string_view wanted);
[[nodiscard]] ReadError invalid_length(std::size_t given, std::string_view wanted);
[[nodiscard]] ReadError syntax_error(std::string_view detail);

// The shortest text that reads back as the same double, laid out as the reader names numbers:
// "1.0", "0.001", "1e-7", "1.5e300".
std::string shortest_number_text(double value);

} // namespace tessalytack::records
