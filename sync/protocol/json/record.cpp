/*
 * Reads typed values out of a parsed JSON tree, refusing a wrong kind instead of converting it.
 * Record::open resolves a declared member list to one pointer per place, by name from an object or
 * by position from an array, so that required and optional treat both forms alike. The read
 * functions then check and extract single values. The record's pointers and the views from
 * read_name point into the tree, which must outlive them unchanged.
 */
#include "sync/protocol/json/record.hpp"

#include <fmt/format.h>

#include <limits>

namespace tessalytack::sync::json {

namespace {

// kind_name brings its own article, so expected needs one too: "expected a string, found an
// integer".
std::unexpected<std::string> wrong_kind(std::string_view expected, const Value& value) {
  return std::unexpected(fmt::format("expected {}, found {}", expected, value.kind_name()));
}

} // namespace

std::expected<Record, std::string> Record::open(const Value& value, std::span<const std::string_view> members,
                                                RecordForms forms) {
  Record record;
  record.names_ = members;
  // A null pointer marks an absent member, and find gives the same for a name the object lacks. It
  // differs from a member that is present with the JSON value null.
  record.values_.assign(members.size(), nullptr);
  if (value.members() != nullptr) {
    for (std::size_t place = 0; place < members.size(); ++place)
      record.values_[place] = value.find(members[place]);
    return record;
  }
  if (const auto* array = value.array(); array != nullptr && forms == RecordForms::ObjectOrArray) {
    // The loop below indexes the array by place, so the sizes have to agree first. An array cannot
    // leave out trailing members; it has to hold null in their place.
    if (array->size() != members.size())
      return std::unexpected(fmt::format("expected {} elements, found {}", members.size(), array->size()));
    for (std::size_t place = 0; place < members.size(); ++place)
      record.values_[place] = &(*array)[place];
    return record;
  }
  return wrong_kind(forms == RecordForms::ObjectOrArray ? "an object or an array" : "an object", value);
}

// place is not range checked and must be below the number of declared members. On success the
// pointer is never null.
std::expected<const Value*, std::string> Record::required(std::size_t place) const {
  if (values_[place] == nullptr)
    return std::unexpected(fmt::format("missing field {}", names_[place]));
  return values_[place];
}

const Value* Record::optional(std::size_t place) const {
  const Value* value = values_[place];
  return value == nullptr || value->is_null() ? nullptr : value;
}

std::expected<std::uint64_t, std::string> read_u64(const Value& value) {
  if (const auto* number = value.unsigned_integer())
    return *number;
  // Value stores a signed integer only when it is built from a negative number, so finding one is
  // enough to know the sign.
  if (value.signed_integer() != nullptr)
    return std::unexpected(std::string("a negative number where an unsigned one is expected"));
  return wrong_kind("an unsigned integer", value);
}

std::expected<std::uint32_t, std::string> read_u32(const Value& value) {
  auto number = read_u64(value);
  if (!number)
    return std::unexpected(std::move(number).error());
  // Tested before the cast, which would turn 4294967296 into 0.
  if (*number > std::numeric_limits<std::uint32_t>::max())
    return std::unexpected(fmt::format("{} does not fit in 32 bits", *number));
  return static_cast<std::uint32_t>(*number);
}

std::expected<bool, std::string> read_bool(const Value& value) {
  if (const auto* flag = value.boolean())
    return *flag;
  return wrong_kind("a boolean", value);
}

std::expected<std::string, std::string> read_text(const Value& value) {
  if (const auto* text = value.text())
    return *text;
  return wrong_kind("a string", value);
}

std::expected<Uuid, std::string> read_uuid(const Value& value) {
  const auto* text = value.text();
  if (text == nullptr)
    return wrong_kind("a UUID string", value);
  return Uuid::parse(*text);
}

// Accepts "active", {"active":null} and {"active":{}} alike. The view refers to the string inside
// value, not to a copy.
std::expected<std::string_view, std::string> read_name(const Value& value) {
  if (const auto* text = value.text())
    return std::string_view(*text);
  const auto* object = value.members();
  if (object == nullptr)
    return wrong_kind("a name", value);
  if (object->size() != 1)
    return std::unexpected(fmt::format("expected an object of one name, found {} members", object->size()));
  const Value& inner = object->front().value;
  const auto* inner_object = inner.members();
  // A name that carries content is refused: {"active":1} gives "the name active holds an integer".
  if (!inner.is_null() && (inner_object == nullptr || !inner_object->empty()))
    return std::unexpected(fmt::format("the name {} holds {}", object->front().name, inner.kind_name()));
  return std::string_view(object->front().name);
}

std::expected<std::size_t, std::string> read_listed_name(const Value& value, std::span<const std::string_view> names) {
  auto name = read_name(value);
  if (!name)
    return std::unexpected(std::move(name).error());
  // Names are compared byte for byte, so "Active" does not match "active".
  for (std::size_t place = 0; place < names.size(); ++place)
    if (names[place] == *name)
      return place;
  return std::unexpected(fmt::format("unknown name {}", *name));
}

// size counts decoded bytes, not base64 characters.
std::expected<std::vector<std::uint8_t>, std::string> read_bytes(const Value& value, std::size_t size) {
  const auto* text = value.text();
  if (text == nullptr)
    return wrong_kind("a base64 string", value);
  return decode_base64_exact(*text, size);
}

} // namespace tessalytack::sync::json
