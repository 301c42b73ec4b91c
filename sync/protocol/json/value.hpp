// The JSON tree every sync wire record is read from: numbers keep their kind (unsigned 64-bit,
// signed 64-bit for negative values, or double), so a clock never passes through a double; an
// object holds each name once, in ascending byte order. Any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace tessalytack::sync::json {

struct Member;
class Value;
using Array = std::vector<Value>;
// Sorted by name, each name once.
using Object = std::vector<Member>;

class Value {
public:
  using Data = std::variant<std::nullptr_t, bool, std::uint64_t, std::int64_t, double, std::string, Array, Object>;

  Value();
  Value(std::nullptr_t);
  Value(bool value);
  Value(std::uint64_t value);
  // Negative values stay signed; others become unsigned, the kind a reader gives them.
  Value(std::int64_t value);
  Value(int value);
  Value(double value);
  Value(std::string value);
  Value(std::string_view value);
  Value(const char* value);
  Value(Array value);
  // Sorts the members by name; a name given twice keeps its later value.
  static Value object(std::vector<Member> members);

  bool is_null() const { return std::holds_alternative<std::nullptr_t>(data_); }
  const bool* boolean() const { return std::get_if<bool>(&data_); }
  const std::uint64_t* unsigned_integer() const { return std::get_if<std::uint64_t>(&data_); }
  const std::int64_t* signed_integer() const { return std::get_if<std::int64_t>(&data_); }
  const double* floating() const { return std::get_if<double>(&data_); }
  const std::string* text() const { return std::get_if<std::string>(&data_); }
  const Array* array() const { return std::get_if<Array>(&data_); }
  const Object* members() const { return std::get_if<Object>(&data_); }
  // The member named `name` of an object; null when this is no object or has no such member.
  const Value* find(std::string_view name) const;

  const Data& data() const { return data_; }
  Data& data() { return data_; }
  // The JSON kind in words, for refusal texts ("a string", "an object").
  std::string_view kind_name() const;

  friend bool operator==(const Value& a, const Value& b);

private:
  struct ObjectTag {};
  Value(ObjectTag, Object members);
  Data data_;
};

struct Member {
  std::string name;
  Value value;
  friend bool operator==(const Member&, const Member&) = default;
};

// Defined once Member is complete: the variant's special members need every alternative whole.
inline Value::Value() : data_(nullptr) {}
inline Value::Value(std::nullptr_t) : data_(nullptr) {}
inline Value::Value(bool value) : data_(value) {}
inline Value::Value(std::uint64_t value) : data_(value) {}
inline Value::Value(int value) : Value(static_cast<std::int64_t>(value)) {}
inline Value::Value(double value) : data_(value) {}
inline Value::Value(std::string value) : data_(std::move(value)) {}
inline Value::Value(std::string_view value) : data_(std::string(value)) {}
inline Value::Value(const char* value) : data_(std::string(value)) {}
inline Value::Value(Array value) : data_(std::move(value)) {}
inline Value::Value(ObjectTag, Object members) : data_(std::move(members)) {}

// Puts members in ascending byte order of their names; a repeated name keeps its last value.
void sort_members(Object& members);

} // namespace tessalytack::sync::json
