/*
 * Turns calls for single JSON values into compact text, appended straight to the caller's string.
 * Keys and values first pass through before_value, which settles the comma from a stack with one
 * entry per open array or object and a flag set between a key and its value. The caller must pair
 * each begin with its end and write a key before each value of an object. Strings and numbers are
 * formatted by free functions that know nothing of this state.
 */
#include "sync/protocol/json/writer.hpp"

#include "sync/protocol/base64.hpp"

#include <array>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <type_traits>
#include <variant>

namespace tessalytack::sync::json {

namespace {

template <typename Integer> void append_integer(std::string& out, Integer value) {
  // The longest 64-bit texts take 20 characters, such as -9223372036854775808, so to_chars cannot
  // run out of room.
  char buffer[24];
  const auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
  out.append(buffer, result.ptr);
}

} // namespace

void append_quoted(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  // One look-up a byte: most texts hold nothing to escape and go out in one append.
  static constexpr auto kEscaped = [] {
    std::array<bool, 256> escaped{};
    for (std::size_t byte = 0; byte < 0x20; ++byte)
      escaped[byte] = true;
    escaped['"'] = true;
    escaped['\\'] = true;
    return escaped;
  }();
  out.push_back('"');
  std::size_t plain = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Plain char may be signed; without the cast a UTF-8 byte of 0x80 or more could index outside
    // the table.
    const auto byte = static_cast<unsigned char>(text[i]);
    if (!kEscaped[byte])
      continue;
    // Flushes the untouched run before the escape. For a"b the quote at 1 sends out a and sets
    // plain to 2; the b goes out after the loop.
    out.append(text.substr(plain, i - plain));
    plain = i + 1;
    switch (byte) {
    case '"':
      out.append("\\\"");
      break;
    case '\\':
      out.append("\\\\");
      break;
    case '\b':
      out.append("\\b");
      break;
    case '\f':
      out.append("\\f");
      break;
    case '\n':
      out.append("\\n");
      break;
    case '\r':
      out.append("\\r");
      break;
    case '\t':
      out.append("\\t");
      break;
    default:
      out.append("\\u00");
      out.push_back(kHex[byte >> 4]);
      out.push_back(kHex[byte & 0x0f]);
    }
  }
  out.append(text.substr(plain));
  out.push_back('"');
}

void append_double(std::string& out, double value) {
  if (value == 0) {
    // Negative zero also compares equal to 0, so the sign bit tells them apart.
    out.append(std::signbit(value) ? "-0.0" : "0.0");
    return;
  }
  // The shortest round-trip digits and their exponent, from the scientific form "d.ddde±x".
  char buffer[32];
  const auto result = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::scientific);
  const std::string_view scientific(buffer, static_cast<std::size_t>(result.ptr - buffer));
  std::size_t at = 0;
  if (scientific[0] == '-') {
    out.push_back('-');
    at = 1;
  }
  const std::size_t mark = scientific.find('e');
  std::string digits;
  for (std::size_t i = at; i < mark; ++i)
    if (scientific[i] != '.')
      digits.push_back(scientific[i]);
  int exponent = 0;
  // from_chars takes a minus but no plus sign, so a plus is stepped over: "1.5e+03" gives 3,
  // "1.5e-07" gives -7.
  std::from_chars(scientific.data() + mark + (scientific[mark + 1] == '+' ? 2 : 1),
                  scientific.data() + scientific.size(), exponent);
  // The value is 0.digits × 10^point.
  const int length = static_cast<int>(digits.size());
  const int point = exponent + 1;
  if (point >= length && point <= 16) {
    // 1500 has digits 15 and point 4, so two zeros fill up to the point: 1500.0.
    out.append(digits);
    out.append(static_cast<std::size_t>(point - length), '0');
    out.append(".0");
  } else if (point > 0 && point <= 16) {
    out.append(digits.substr(0, static_cast<std::size_t>(point)));
    out.push_back('.');
    out.append(digits.substr(static_cast<std::size_t>(point)));
  } else if (point > -5 && point <= 0) {
    // 0.00012 has digits 12 and point -3, so three zeros come first. 1e-5, with point -4, still
    // lands here.
    out.append("0.");
    out.append(static_cast<std::size_t>(-point), '0');
    out.append(digits);
  } else {
    out.push_back(digits[0]);
    if (length > 1) {
      out.push_back('.');
      out.append(digits.substr(1));
    }
    out.push_back('e');
    // Back to the exponent of the d.ddd form: 1e16 has point 17 and ends in 16.
    append_integer(out, point - 1);
  }
}

// A key takes the comma of its member, so the value after it just clears the flag. With no
// container open there is no comma to place.
void Writer::before_value() {
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (!filled_.empty()) {
    if (filled_.back())
      out_.push_back(',');
    filled_.back() = 1;
  }
}

void Writer::begin_object() {
  before_value();
  out_.push_back('{');
  // Pushed after before_value, which has to mark the enclosing container and not this new one.
  filled_.push_back(0);
}

void Writer::end_object() {
  out_.push_back('}');
  // Needs an open container, as popping an empty vector is undefined.
  filled_.pop_back();
}

void Writer::begin_array() {
  before_value();
  out_.push_back('[');
  filled_.push_back(0);
}

void Writer::end_array() {
  out_.push_back(']');
  filled_.pop_back();
}

void Writer::key(std::string_view name) {
  before_value();
  append_quoted(out_, name);
  out_.push_back(':');
  after_key_ = true;
}

void Writer::null() {
  before_value();
  out_.append("null");
}

void Writer::boolean(bool value) {
  before_value();
  out_.append(value ? "true" : "false");
}

void Writer::unsigned_integer(std::uint64_t value) {
  before_value();
  append_integer(out_, value);
}

void Writer::signed_integer(std::int64_t value) {
  before_value();
  append_integer(out_, value);
}

void Writer::floating(double value) {
  before_value();
  if (!std::isfinite(value))
    out_.append("null");
  else
    append_double(out_, value);
}

void Writer::text(std::string_view value) {
  before_value();
  append_quoted(out_, value);
}

void Writer::uuid(const Uuid& value) {
  before_value();
  out_.push_back('"');
  value.append_text(out_);
  out_.push_back('"');
}

void Writer::bytes(std::span<const std::uint8_t> value) {
  before_value();
  out_.push_back('"');
  append_base64(out_, value);
  out_.push_back('"');
}

// Walks the tree depth first through the public methods, so commas follow the same rules as for
// direct calls. The parameter hides the method's name, hence this->value in the recursion.
void Writer::value(const Value& value) {
  std::visit(
      [&](const auto& held) {
        using Held = std::decay_t<decltype(held)>;
        if constexpr (std::is_same_v<Held, std::nullptr_t>) {
          null();
        } else if constexpr (std::is_same_v<Held, bool>) {
          boolean(held);
        } else if constexpr (std::is_same_v<Held, std::uint64_t>) {
          unsigned_integer(held);
        } else if constexpr (std::is_same_v<Held, std::int64_t>) {
          signed_integer(held);
        } else if constexpr (std::is_same_v<Held, double>) {
          floating(held);
        } else if constexpr (std::is_same_v<Held, std::string>) {
          text(held);
        } else if constexpr (std::is_same_v<Held, Array>) {
          begin_array();
          for (const auto& item : held)
            this->value(item);
          end_array();
        } else {
          begin_object();
          for (const auto& member : held) {
            key(member.name);
            this->value(member.value);
          }
          end_object();
        }
      },
      value.data());
}

} // namespace tessalytack::sync::json
