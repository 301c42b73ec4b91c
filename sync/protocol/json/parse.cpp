/*
 * Parses one JSON text into a Value tree by recursive descent. document reads a single value
 * between optional white space, and parse_value picks the method for it from its first character.
 * The parsing methods share the position at_: each starts on the first character of its part and
 * on success leaves at_ just past it. The first refusal ends the parse and travels up unchanged,
 * carrying the byte position where it arose.
 */
#include "sync/protocol/json/parse.hpp"

#include <fmt/format.h>

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <utility>

namespace tessalytack::sync::json {

namespace {

// JSON allows just these four characters; std::isspace would also take vertical tab and form feed.
bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

int hex_value(char c) {
  if (c >= '0' && c <= '9')
    return c - '0';
  if (c >= 'a' && c <= 'f')
    return c - 'a' + 10;
  if (c >= 'A' && c <= 'F')
    return c - 'A' + 10;
  return -1;
}

// Expects a code point of at most U+10FFFF that is no surrogate; parse_string joins surrogate
// pairs before calling. U+20AC takes the three-byte branch and gives 0xe2 0x82 0xac.
void append_utf8(std::string& out, std::uint32_t code) {
  if (code < 0x80) {
    out.push_back(static_cast<char>(code));
  } else if (code < 0x800) {
    out.push_back(static_cast<char>(0xc0 | (code >> 6)));
    out.push_back(static_cast<char>(0x80 | (code & 0x3f)));
  } else if (code < 0x10000) {
    out.push_back(static_cast<char>(0xe0 | (code >> 12)));
    out.push_back(static_cast<char>(0x80 | ((code >> 6) & 0x3f)));
    out.push_back(static_cast<char>(0x80 | (code & 0x3f)));
  } else {
    out.push_back(static_cast<char>(0xf0 | (code >> 18)));
    out.push_back(static_cast<char>(0x80 | ((code >> 12) & 0x3f)));
    out.push_back(static_cast<char>(0x80 | ((code >> 6) & 0x3f)));
    out.push_back(static_cast<char>(0x80 | (code & 0x3f)));
  }
}

// The length of the well-formed UTF-8 sequence at `at` (not ASCII), or 0.
std::size_t utf8_sequence(std::string_view text, std::size_t at) {
  // char may be signed, in which case bytes from 0x80 up would compare as negative numbers.
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char lead = byte(at);
  std::size_t length = 0;
  // low and high bound the second byte only; later bytes may use the full 0x80 to 0xbf. For
  // example 0xed 0xa0 0x80 would encode the surrogate U+D800 and is refused because 0xa0 is above
  // 0x9f.
  std::uint32_t low = 0x80;
  std::uint32_t high = 0xbf;
  // Leads 0xc0 and 0xc1 could only start overlong forms of ASCII, so they are refused along with
  // stray continuation bytes and leads above 0xf4.
  if (lead >= 0xc2 && lead <= 0xdf) {
    length = 2;
  } else if (lead >= 0xe0 && lead <= 0xef) {
    length = 3;
    if (lead == 0xe0)
      low = 0xa0; // overlong
    if (lead == 0xed)
      high = 0x9f; // surrogates
  } else if (lead >= 0xf0 && lead <= 0xf4) {
    length = 4;
    if (lead == 0xf0)
      low = 0x90; // overlong
    if (lead == 0xf4)
      high = 0x8f; // beyond U+10FFFF
  } else {
    return 0;
  }
  // Has to come before the reads below, which would otherwise run past the end when a sequence is
  // cut short.
  if (at + length > text.size())
    return 0;
  if (byte(at + 1) < low || byte(at + 1) > high)
    return 0;
  for (std::size_t i = 2; i < length; ++i)
    if (byte(at + i) < 0x80 || byte(at + i) > 0xbf)
      return 0;
  return length;
}

// One pass over one text. It holds only a view, so the text must stay alive until document
// returns; the strings in the resulting tree are copies.
class Parser {
public:
  Parser(std::string_view text, ParseOptions options) : text_(text), options_(options) {}

  std::expected<Value, std::string> document() {
    skip_space();
    auto value = parse_value(0);
    if (!value)
      return value;
    skip_space();
    // Without this test "1 2" would be accepted as 1.
    if (at_ != text_.size())
      return fail("text after the value");
    return value;
  }

private:
  // at_ counts from 0 and the message from 1. In "[1 2]" parsing stops with at_ at 3, which gives
  // "expected , or ] at byte 4".
  std::unexpected<std::string> fail(std::string_view what) const {
    return std::unexpected(fmt::format("{} at byte {}", what, at_ + 1));
  }

  void skip_space() {
    while (at_ < text_.size() && is_space(text_[at_]))
      ++at_;
  }

  // Increments before comparing, so with max_values 2 the third value is refused. Member names are
  // not counted.
  bool count_value() { return ++values_ <= options_.max_values; }

  // depth is the number of arrays and objects already open around this value. The value is counted
  // before anything is built for it, so the limit also stops a long array while it is still being
  // read.
  std::expected<Value, std::string> parse_value(std::size_t depth) {
    if (at_ >= text_.size())
      return fail("the text ends where a value was expected");
    if (!count_value())
      return fail("too many values");
    const char c = text_[at_];
    switch (c) {
    case '{':
      return parse_object(depth + 1);
    case '[':
      return parse_array(depth + 1);
    case '"': {
      auto text = parse_string();
      if (!text)
        return std::unexpected(std::move(text).error());
      return Value(std::move(*text));
    }
    case 't':
      return word("true", Value(true));
    case 'f':
      return word("false", Value(false));
    case 'n':
      return word("null", Value(nullptr));
    default:
      if (c == '-' || is_digit(c))
        return parse_number();
      return fail("not a JSON value");
    }
  }

  // Compares just the length of name, so in "truex" the word is accepted and the caller then
  // refuses the x. substr clips at the end of the text, so a cut-off "tr" simply differs.
  std::expected<Value, std::string> word(std::string_view name, Value value) {
    if (text_.substr(at_, name.size()) != name)
      return fail("not a JSON value");
    at_ += name.size();
    return value;
  }

  std::expected<Value, std::string> parse_array(std::size_t depth) {
    // The outermost array or object has depth 1, so 127 levels pass and the 128th is refused. This
    // also bounds the recursion and with it the call stack.
    if (depth > kMaxDepth)
      return fail("nested too deeply");
    ++at_;
    Array items;
    skip_space();
    // An empty array is recognised only here. After a comma the loop demands a value, so "[1,]" is
    // refused.
    if (at_ < text_.size() && text_[at_] == ']') {
      ++at_;
      return Value(std::move(items));
    }
    while (true) {
      skip_space();
      auto item = parse_value(depth);
      if (!item)
        return item;
      items.push_back(std::move(*item));
      skip_space();
      if (at_ >= text_.size())
        return fail("the text ends inside an array");
      if (text_[at_] == ',') {
        ++at_;
        continue;
      }
      if (text_[at_] == ']') {
        ++at_;
        return Value(std::move(items));
      }
      return fail("expected , or ]");
    }
  }

  std::expected<Value, std::string> parse_object(std::size_t depth) {
    if (depth > kMaxDepth)
      return fail("nested too deeply");
    ++at_;
    std::vector<Member> members;
    skip_space();
    if (at_ < text_.size() && text_[at_] == '}') {
      ++at_;
      return Value::object(std::move(members));
    }
    while (true) {
      skip_space();
      // This also refuses a trailing comma: in {"a":1,} the closing brace stands where a quote is
      // needed.
      if (at_ >= text_.size() || text_[at_] != '"')
        return fail("expected a member name");
      auto name = parse_string();
      if (!name)
        return std::unexpected(std::move(name).error());
      skip_space();
      if (at_ >= text_.size() || text_[at_] != ':')
        return fail("expected :");
      ++at_;
      skip_space();
      auto value = parse_value(depth);
      if (!value)
        return value;
      // Members stay in text order until the end, because Value::object relies on that order to
      // tell which of two equal names came later.
      members.push_back(Member{std::move(*name), std::move(*value)});
      skip_space();
      if (at_ >= text_.size())
        return fail("the text ends inside an object");
      if (text_[at_] == ',') {
        ++at_;
        continue;
      }
      if (text_[at_] == '}') {
        ++at_;
        break;
      }
      return fail("expected , or }");
    }
    if (options_.repeated_names == RepeatedNames::Refuse) {
      const std::size_t given = members.size();
      auto object = Value::object(std::move(members));
      if (object.members()->size() != given)
        return fail("a member name given twice");
      return object;
    }
    return Value::object(std::move(members));
  }

  // Reads four hex digits as one UTF-16 code unit: "00e9" gives 0xe9. at_ moves only once all four
  // are valid, so a bad digit is reported at the start of the group.
  std::expected<std::uint32_t, std::string> hex4() {
    if (at_ + 4 > text_.size())
      return fail("the text ends inside an escape");
    std::uint32_t code = 0;
    for (std::size_t i = 0; i < 4; ++i) {
      const int value = hex_value(text_[at_ + i]);
      if (value < 0)
        return fail("a bad \\u escape");
      code = code * 16 + static_cast<std::uint32_t>(value);
    }
    at_ += 4;
    return code;
  }

  // Called with at_ on the opening quote, for member names and string values alike. Returns the
  // decoded text without its quotes.
  std::expected<std::string, std::string> parse_string() {
    ++at_;
    std::string out;
    while (true) {
      if (at_ >= text_.size())
        return fail("the text ends inside a string");
      const char c = text_[at_];
      const auto byte = static_cast<unsigned char>(c);
      if (c == '"') {
        ++at_;
        return out;
      }
      // Uses the unsigned byte: with a signed char, UTF-8 bytes would be negative and pass for
      // control characters.
      if (byte < 0x20)
        return fail("a control character inside a string");
      if (byte >= 0x80) {
        const std::size_t length = utf8_sequence(text_, at_);
        if (length == 0)
          return fail("a string that is not UTF-8");
        out.append(text_.substr(at_, length));
        at_ += length;
        continue;
      }
      if (c != '\\') {
        out.push_back(c);
        ++at_;
        continue;
      }
      ++at_;
      if (at_ >= text_.size())
        return fail("the text ends inside an escape");
      // Steps past the escape letter at once, so that hex4 starts on the first digit.
      const char escape = text_[at_++];
      switch (escape) {
      case '"':
      case '\\':
      case '/':
        out.push_back(escape);
        break;
      case 'b':
        out.push_back('\b');
        break;
      case 'f':
        out.push_back('\f');
        break;
      case 'n':
        out.push_back('\n');
        break;
      case 'r':
        out.push_back('\r');
        break;
      case 't':
        out.push_back('\t');
        break;
      case 'u': {
        auto code = hex4();
        if (!code)
          return std::unexpected(std::move(code).error());
        // A low surrogate is valid only as the second half of a pair, and the branch below
        // consumes it there. One met here has no high half before it.
        if (*code >= 0xdc00 && *code <= 0xdfff)
          return fail("a lone low surrogate");
        if (*code >= 0xd800 && *code <= 0xdbff) {
          if (text_.substr(at_, 2) != "\\u")
            return fail("an unpaired high surrogate");
          at_ += 2;
          auto low = hex4();
          if (!low)
            return std::unexpected(std::move(low).error());
          if (*low < 0xdc00 || *low > 0xdfff)
            return fail("an unpaired high surrogate");
          *code = 0x10000 + ((*code - 0xd800) << 10) + (*low - 0xdc00);
        }
        append_utf8(out, *code);
        break;
      }
      default:
        return fail("a bad escape");
      }
    }
  }

  // Checks the JSON grammar by hand before converting, since the library conversions accept forms
  // that JSON forbids, such as "1." or "inf".
  std::expected<Value, std::string> parse_number() {
    const std::size_t start = at_;
    const bool negative = text_[at_] == '-';
    if (negative)
      ++at_;
    if (at_ >= text_.size() || !is_digit(text_[at_]))
      return fail("a number without digits");
    // "0" and "0.5" pass; "01" and "-01" are refused.
    if (text_[at_] == '0' && at_ + 1 < text_.size() && is_digit(text_[at_ + 1]))
      return fail("a number with a leading zero");
    while (at_ < text_.size() && is_digit(text_[at_]))
      ++at_;
    // Any fraction or exponent makes the number a double, even when its value is whole. "1.0" is
    // therefore no integer to read_u64.
    bool integral = true;
    if (at_ < text_.size() && text_[at_] == '.') {
      integral = false;
      ++at_;
      if (at_ >= text_.size() || !is_digit(text_[at_]))
        return fail("a number without digits after the point");
      while (at_ < text_.size() && is_digit(text_[at_]))
        ++at_;
    }
    if (at_ < text_.size() && (text_[at_] == 'e' || text_[at_] == 'E')) {
      integral = false;
      ++at_;
      if (at_ < text_.size() && (text_[at_] == '+' || text_[at_] == '-'))
        ++at_;
      if (at_ >= text_.size() || !is_digit(text_[at_]))
        return fail("a number without digits in its exponent");
      while (at_ < text_.size() && is_digit(text_[at_]))
        ++at_;
    }
    const std::string_view literal = text_.substr(start, at_ - start);
    const char* first = literal.data();
    const char* last = literal.data() + literal.size();
    // A literal too big for 64 bits fails the conversion and goes on to as_double:
    // 18446744073709551615 stays exact, one more becomes a double.
    if (integral && !negative) {
      std::uint64_t value = 0;
      if (const auto [end, error] = std::from_chars(first, last, value); error == std::errc{} && end == last)
        return Value(value);
    } else if (integral && literal != "-0") {
      // Exact down to -9223372036854775808; anything lower goes on to as_double. "-0" skips this
      // branch because an integer cannot hold a negative zero.
      std::int64_t value = 0;
      if (const auto [end, error] = std::from_chars(first, last, value); error == std::errc{} && end == last)
        return Value(value);
    }
    return as_double(literal);
  }

  std::expected<Value, std::string> as_double(std::string_view literal) {
    double value = 0;
    const auto [end, error] = std::from_chars(literal.data(), literal.data() + literal.size(), value);
    if (error == std::errc{} && end == literal.data() + literal.size())
      return Value(value);
    // Out of range is either an overflow (refused) or an underflow, which rounds towards zero.
    const std::string copy(literal);
    // from_chars reports overflow and underflow with the same error, and strtod tells them apart:
    // 1e400 gives infinity and is refused, while 1e-400 gives 0 and is kept. strtod needs a
    // terminating zero, which the view lacks, hence the copy.
    const double rounded = std::strtod(copy.c_str(), nullptr);
    if (!std::isfinite(rounded))
      return fail("a number too large for a double");
    return Value(rounded);
  }

  std::string_view text_;
  ParseOptions options_;
  // Index of the next unread byte. It never exceeds text_.size(), which the substr calls rely on,
  // as substr throws for a start beyond the end.
  std::size_t at_ = 0;
  // Runs on through all nesting levels, so the limit covers the whole tree and not a single array
  // or object.
  std::size_t values_ = 0;
};

} // namespace

std::expected<Value, std::string> parse(std::string_view text, ParseOptions options) {
  return Parser(text, options).document();
}

} // namespace tessalytack::sync::json
