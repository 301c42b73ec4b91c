// The one compact JSON writer of the sync wire and the stored sync state: no white space, keys in
// the order the caller writes them, floats in their shortest round-trip form. Any thread.
#pragma once

#include "sync/protocol/json/value.hpp"
#include "sync/protocol/uuid.hpp"

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tessalytack::sync::json {

// Appends to a caller's buffer; commas between members and items are the writer's.
class Writer {
public:
  explicit Writer(std::string& out) : out_(out) {}

  void begin_object();
  void end_object();
  void begin_array();
  void end_array();
  // The name of the next member of the open object.
  void key(std::string_view name);

  void null();
  void boolean(bool value);
  void unsigned_integer(std::uint64_t value);
  void signed_integer(std::int64_t value);
  // Shortest text that reads back to the same double; integral values end in ".0"; not finite
  // values have no JSON form and are written as null.
  void floating(double value);
  void text(std::string_view value);
  void uuid(const Uuid& value);
  // Standard base64 with "=" padding.
  void bytes(std::span<const std::uint8_t> value);
  void value(const Value& value);

private:
  void before_value();

  std::string& out_;
  // Per open array or object: whether it already holds an item. A key is followed by its value
  // without a comma. Bytes rather than bits: it is read for every value written.
  std::vector<std::uint8_t> filled_;
  bool after_key_ = false;
};

// The shortest decimal form of a finite double, as Writer::floating writes it: plain digits for
// magnitudes from 1e-5 up to below 1e16 ("1.0", "0.001", "1000000000000000.0"), else a mantissa
// and exponent without "+" ("1e16", "1.5e-7").
void append_double(std::string& out, double value);

// Standard JSON escaping: quotation mark, backslash and control characters; the rest as UTF-8.
void append_quoted(std::string& out, std::string_view text);

} // namespace tessalytack::sync::json
