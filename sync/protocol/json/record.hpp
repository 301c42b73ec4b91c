// Reading typed records out of a JSON tree by the wire's member rules: records from an object
// (members by name, unknown ones skipped) or, where allowed, from an array in declaration order;
// unsigned members as integers only, names from a fixed list, canonical base64 of a fixed size
// and the four UUID forms. Each answers the value or a refusal text. Any thread.
#pragma once

#include "sync/protocol/base64.hpp"
#include "sync/protocol/json/value.hpp"
#include "sync/protocol/uuid.hpp"

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tessalytack::sync::json {

enum class RecordForms {
  ObjectOnly,
  // Also an array of the members in declaration order, of exactly their count.
  ObjectOrArray,
};

// The members of one record, looked up by their place in the declaration.
class Record {
public:
  // `members` is the declaration, which must outlive the record.
  [[nodiscard]] static std::expected<Record, std::string>
  open(const Value& value, std::span<const std::string_view> members, RecordForms forms = RecordForms::ObjectOrArray);

  // Absent members give null.
  const Value* get(std::size_t place) const { return values_[place]; }
  // A required member: refused when absent ("missing field name"); null is a value here, for
  // the caller's type check to refuse or keep.
  [[nodiscard]] std::expected<const Value*, std::string> required(std::size_t place) const;
  // An optional member: absent and null both read as none.
  const Value* optional(std::size_t place) const;

private:
  std::span<const std::string_view> names_;
  std::vector<const Value*> values_;
};

[[nodiscard]] std::expected<std::uint64_t, std::string> read_u64(const Value& value);
[[nodiscard]] std::expected<std::uint32_t, std::string> read_u32(const Value& value);
[[nodiscard]] std::expected<bool, std::string> read_bool(const Value& value);
[[nodiscard]] std::expected<std::string, std::string> read_text(const Value& value);
[[nodiscard]] std::expected<Uuid, std::string> read_uuid(const Value& value);
// A name of a name list: a string, or an object with exactly one member whose value is null or
// an empty object. Answers the name; the caller matches it against its list.
[[nodiscard]] std::expected<std::string_view, std::string> read_name(const Value& value);
// As read_name, then the name's place in `names`; a name outside the list is refused.
[[nodiscard]] std::expected<std::size_t, std::string> read_listed_name(const Value& value,
                                                                       std::span<const std::string_view> names);
// A base64 string of exactly `size` bytes, else "<n> bytes, expected <size>".
[[nodiscard]] std::expected<std::vector<std::uint8_t>, std::string> read_bytes(const Value& value, std::size_t size);

template <std::size_t N>
[[nodiscard]] std::expected<std::array<std::uint8_t, N>, std::string> read_byte_array(const Value& value) {
  const auto* text = value.text();
  if (text == nullptr)
    return std::unexpected(std::string("expected a base64 string, found ") + std::string(value.kind_name()));
  return decode_base64_array<N>(*text);
}

} // namespace tessalytack::sync::json
