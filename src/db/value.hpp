// An SQLite value with its storage class, for columns read as "any" and for parameters
// whose type is only known at run time. Any thread.
#pragma once

#include <cstdint>
#include <string>
#include <variant>
#include <vector>

namespace tessalytack::db {

// SQLite's name of a storage class (SQLITE_INTEGER … SQLITE_NULL), as error messages show it.
const char* storage_class_name(int type);

struct Null {
  bool operator==(const Null&) const = default;
};

using Blob = std::vector<unsigned char>;

struct Value {
  std::variant<Null, std::int64_t, double, std::string, Blob> data;

  bool is_null() const { return std::holds_alternative<Null>(data); }
  bool operator==(const Value&) const = default;
};

} // namespace tessalytack::db
