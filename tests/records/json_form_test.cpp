/*
 * Checks the general rules of reading and writing that records build on: integer ranges, error
 * wording, unknown and repeated keys, records given as arrays, nesting depth and output. Small
 * sample records each switch on a rule or two through a json_form overload, found by
 * argument-dependent lookup because std::type_identity<T> brings in the namespace of T. Texts take
 * two routes. Parsed to a nlohmann value first, a repeated key has already shrunk to its last
 * value; read directly from text, the repeats are still visible, so tests that refuse them must
 * use that route.
 */
#include "records/json_document.hpp"
#include "records/json_form.hpp"

#include "records/helpers.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

namespace tessalytack::records::sample {

// Small records that show the rules one at a time.
struct Strict {
  std::int64_t a = 0;
  std::optional<std::string> b;
  bool c = false;
};
// The order of the field calls is the order of elements in the array form and of the keys listed
// in messages. Of the three, b accepts null because it is optional, and c may be missing because
// it is defaulted.
constexpr auto json_form(std::type_identity<Strict>) {
  return record<Strict>("Strict", field("a", &Strict::a), field("b", &Strict::b),
                        field("c", &Strict::c, Rule::defaulted))
      .refusing_unknown_keys();
}

// This record and the next two differ in their number of keys, because the wording for an unknown
// key depends on it.
struct StrictPair {
  std::int64_t a = 0;
  std::int64_t b = 0;
};
constexpr auto json_form(std::type_identity<StrictPair>) {
  return record<StrictPair>("StrictPair", field("a", &StrictPair::a), field("b", &StrictPair::b))
      .refusing_unknown_keys();
}

struct StrictOne {
  std::int64_t a = 0;
};
constexpr auto json_form(std::type_identity<StrictOne>) {
  return record<StrictOne>("StrictOne", field("a", &StrictOne::a)).refusing_unknown_keys();
}

struct Empty {};
constexpr auto json_form(std::type_identity<Empty>) { return record<Empty>("Empty").refusing_unknown_keys(); }

struct NoRepeats {
  std::int64_t a = 0;
};
// Carries the refusal of repeats in its own form, which gives RepeatedKeys::as_record_says a rule
// to follow. Unknown keys are still passed over.
constexpr auto json_form(std::type_identity<NoRepeats>) {
  return record<NoRepeats>("NoRepeats", field("a", &NoRepeats::a)).refusing_repeated_keys();
}

} // namespace tessalytack::records::sample

namespace tessalytack::records {
namespace {

using testing::FailureCase;
using testing::read_message;

// An integer outside the range is an invalid value; everything else is an invalid type. 2.0 and
// 1e2 are refused although they are whole, since the parser reads them as floating point, and 1e2
// is then named as 100.0.
TEST(JsonIntegers, RangeAndKindChecked) {
  const FailureCase u32_cases[] = {
      {"0", "read"},
      {"4294967295", "read"},
      {"4294967296", "invalid value: integer `4294967296`, expected u32"},
      {"-1", "invalid value: integer `-1`, expected u32"},
      {"1.5", "invalid type: floating point `1.5`, expected u32"},
      {"2.0", "invalid type: floating point `2.0`, expected u32"},
      {"1e2", "invalid type: floating point `100.0`, expected u32"},
      {R"("12")", R"(invalid type: string "12", expected u32)"},
      {"null", "invalid type: null, expected u32"},
      {"true", "invalid type: boolean `true`, expected u32"},
      {"[1]", "invalid type: sequence, expected u32"},
      {R"({"a":1})", "invalid type: map, expected u32"},
  };
  for (const auto& [json, message] : u32_cases)
    EXPECT_EQ(read_message<std::uint32_t>(json), message) << json;

  // 9223372036854775808 still fits an unsigned 64-bit integer, so it is reported as an integer out
  // of range. 18446744073709551616 fits no integer type of the parser and arrives as a double, so
  // it is named as a floating point number, with rounded digits. The same happens one below the
  // smallest i64.
  const FailureCase i64_cases[] = {
      {"9223372036854775807", "read"},
      {"-9223372036854775808", "read"},
      {"9223372036854775808", "invalid value: integer `9223372036854775808`, expected i64"},
      {"18446744073709551616", "invalid type: floating point `1.8446744073709552e19`, expected i64"},
      {"-9223372036854775809", "invalid type: floating point `-9.223372036854776e18`, expected i64"},
  };
  for (const auto& [json, message] : i64_cases)
    EXPECT_EQ(read_message<std::int64_t>(json), message) << json;

  EXPECT_EQ(read_message<std::uint64_t>("18446744073709551615"), "read");
  EXPECT_EQ(read_message<std::uint64_t>("-3"), "invalid value: integer `-3`, expected u64");
  // 2147483648 and 65536 are each one past the largest value of their type.
  EXPECT_EQ(read_message<std::int32_t>("2147483648"), "invalid value: integer `2147483648`, expected i32");
  EXPECT_EQ(read_message<std::uint16_t>("65536"), "invalid value: integer `65536`, expected u16");
}

TEST(JsonIntegers, SixtyFourBitValuesRoundTripExactly) {
  // 2^53 + 1 is the first integer a double cannot hold.
  for (std::string_view text : {"9007199254740993", "9223372036854775807", "-9223372036854775807"}) {
    // A detour through a double would show in the text: 9007199254740993 would come back as
    // 9007199254740992.
    const auto value = read_json<std::int64_t>(nlohmann::json::parse(text));
    ASSERT_TRUE(value.has_value());
    EXPECT_EQ(to_json_text(*value), text);
  }
  const auto from_text = read_json_text<std::uint64_t>("18446744073709551615", RepeatedKeys::refused);
  ASSERT_TRUE(from_text.has_value());
  EXPECT_EQ(*from_text, std::numeric_limits<std::uint64_t>::max());
}

TEST(JsonFoundWords, NumbersAndTextsAreNamedAsTheReaderWritesThem) {
  // Whole numbers keep a ".0" so that they still read as floating point. The rows mark where the
  // exponent form begins: 1e15 is written out but 1e16 is not, and 0.00001 is written out but 1e-6
  // is not. Negative zero keeps its sign.
  const std::pair<double, std::string_view> numbers[] = {
      {1.0, "1.0"},
      {0.1, "0.1"},
      {-2.5, "-2.5"},
      {123.456, "123.456"},
      {1e15, "1000000000000000.0"},
      {1e16, "1e16"},
      {1.5e300, "1.5e300"},
      {0.00001, "0.00001"},
      {0.000001, "1e-6"},
      {1.5e-7, "1.5e-7"},
      {5e-324, "5e-324"},
      {-0.0, "-0.0"},
  };
  for (const auto& [number, text] : numbers)
    EXPECT_EQ(shortest_number_text(number), text) << text;

  // Reading a string as a bool is just a way to get it quoted in a message. Quotes, backslashes
  // and control characters are escaped, and so are characters that would be invisible or would
  // merge with a neighbour, such as a zero-width space or a lone combining accent. The composed é
  // stays as it is.
  const FailureCase texts[] = {
      {R"("a\"b\\c")", R"(invalid type: string "a\"b\\c", expected a boolean)"},
      {R"("line\nnext\ttab\r")", R"(invalid type: string "line\nnext\ttab\r", expected a boolean)"},
      {R"("\u0000\u0007")", R"(invalid type: string "\0\u{7}", expected a boolean)"},
      {R"("é ü")", R"(invalid type: string "é ü", expected a boolean)"},
      {R"("a\u00a0b\u200bc")", R"(invalid type: string "a\u{a0}b\u{200b}c", expected a boolean)"},
      {R"("e\u0301")", R"(invalid type: string "e\u{301}", expected a boolean)"},
  };
  for (const auto& [json, message] : texts)
    EXPECT_EQ(read_message<bool>(json), message) << json;
}

TEST(JsonRecords, UnknownKeysAreSkippedOrRefusedWithTheKeyList) {
  using namespace sample;
  // Three known keys are listed after "one of", two are joined by "or", one stands alone, and a
  // record without any says so.
  EXPECT_EQ(read_message<Strict>(R"({"a":1,"x":2})"), "unknown field `x`, expected one of `a`, `b`, `c`");
  EXPECT_EQ(read_message<StrictPair>(R"({"x":2})"), "unknown field `x`, expected `a` or `b`");
  EXPECT_EQ(read_message<StrictOne>(R"({"a":1,"id":2})"), "unknown field `id`, expected `a`");
  EXPECT_EQ(read_message<Empty>(R"({"x":1})"), "unknown field `x`, there are no fields");
  EXPECT_EQ(read_message<Empty>("{}"), "read");
  // The unknown key is refused where it stands, before a later missing key is noticed.
  EXPECT_EQ(read_message<StrictPair>(R"({"a":1,"c":3})"), "unknown field `c`, expected `a` or `b`");
  // No unknown key gets in the way here and c is defaulted, so the missing a is what is reported.
  EXPECT_EQ(read_message<Strict>(R"({"b":"x"})"), "missing field `a`");
}

TEST(JsonRecords, RepeatedKeysCountOnceUnlessRefused) {
  using namespace sample;
  // A parsed value has already kept the last one.
  EXPECT_EQ(testing::read_or_fail<StrictOne>(R"({"a":-1,"a":2})").a, 2);

  // Read from text, the earlier value is passed over unread unless repeats are refused.
  const auto last = read_json_text<StrictOne>(R"({"a":"no","a":2})", RepeatedKeys::as_record_says);
  ASSERT_TRUE(last.has_value());
  EXPECT_EQ(last->a, 2);
  // The argument is stricter than the record: StrictOne has no rule about repeats, yet the second
  // a is refused.
  const auto refused = read_json_text<StrictOne>(R"({"a":1,"a":2})", RepeatedKeys::refused);
  EXPECT_EQ(refused.error(), (ReadError{ReadErrorKind::duplicate_field, "duplicate field `a`"}));
  // The first occurrence is read before the second is refused.
  EXPECT_EQ(read_json_text<StrictOne>(R"({"a":"no","a":2})", RepeatedKeys::refused).error().message,
            R"(invalid type: string "no", expected i64)");
  // The same argument that let StrictOne take the last value refuses here, because the rule now
  // comes from the record.
  EXPECT_EQ(read_json_text<NoRepeats>(R"({"a":1,"a":2})", RepeatedKeys::as_record_says).error().message,
            "duplicate field `a`");
  // Keys the record does not know may repeat.
  EXPECT_TRUE(read_json_text<NoRepeats>(R"({"x":1,"x":2,"a":3})", RepeatedKeys::refused).has_value());
}

TEST(JsonRecords, ArrayFormReadsByPosition) {
  using namespace sample;
  // Elements go to fields in declared order: 5 to a, "b" to b and true to c.
  const auto both = testing::read_or_fail<Strict>(R"([5,"b",true])");
  EXPECT_EQ(both.a, 5);
  EXPECT_EQ(both.b, "b");
  EXPECT_TRUE(both.c);
  // A defaulted last element may be left off; others may not.
  EXPECT_EQ(read_message<Strict>(R"([5,null])"), "read");
  EXPECT_EQ(read_message<Strict>("[5]"), "invalid length 1, expected struct Strict with 3 elements");
  EXPECT_EQ(read_message<Strict>("[]"), "invalid length 0, expected struct Strict with 3 elements");
  EXPECT_EQ(read_message<Strict>(R"([5,null,false,1])"), "invalid length 4, expected fewer elements in array");
  // An element that fails is reported before the length.
  EXPECT_EQ(read_message<Strict>(R"(["5",null,false,1])"), R"(invalid type: string "5", expected i64)");
  // A value that is neither an object nor an array is refused by the name of the record, not of
  // its first field.
  EXPECT_EQ(read_message<Strict>("7"), "invalid type: integer `7`, expected struct Strict");
}

TEST(JsonDocument, ParsesOneValueAndKeepsRepeatedKeys) {
  const auto document = Document::parse(R"(  {"a":1,"b":[true,{"a":2,"a":3}],"a":4} )");
  ASSERT_TRUE(document.has_value());
  const Json& root = document->root();
  // The members are a, b and a again, since a repeat is kept beside the first and does not replace
  // it. They are reached by position because a lookup by key could give only one of the two.
  ASSERT_EQ(root.size(), 3U);
  EXPECT_EQ(std::next(root.begin(), 2).key(), "a");
  EXPECT_EQ(*root.begin(), 1);
  EXPECT_EQ(std::next(root.begin())->at(1).size(), 2U);

  // Besides broken syntax, the list has a number too large for a double and a byte that is not
  // valid UTF-8. nlohmann starts its own messages with a bracketed exception name, which must not
  // reach the caller.
  for (std::string_view bad : {"", "{", R"({"a":1} x)", "[1,]", "1e400", "{\"a\":\"\xff\"}", "nul"}) {
    const auto failed = Document::parse(bad);
    ASSERT_FALSE(failed.has_value()) << bad;
    EXPECT_EQ(failed.error().kind, ReadErrorKind::syntax) << bad;
    EXPECT_FALSE(failed.error().message.starts_with("[json.exception")) << failed.error().message;
  }
}

TEST(JsonDocument, PlainParseKeepsTheLastOfRepeatedKeysInTheFirstPlace) {
  // Where Document keeps repeats, this parser folds them at every level: a ends as 4 and the inner
  // c as 3.
  const auto value = parse_json(R"({"a":1,"b":{"c":2,"c":3},"a":4})");
  ASSERT_TRUE(value.has_value());
  EXPECT_EQ(value->dump(), R"({"a":4,"b":{"c":3}})");
  EXPECT_EQ(parse_json("[1,]").error().kind, ReadErrorKind::syntax);
}

// Values nested this deep are walked by recursive writers, copies and comparisons afterwards, so
// both readers refuse them while reading, with a loop that no depth of input can overflow.
TEST(JsonDocument, BothReadersRefuseNestingBeyondTheLimit) {
  // Wraps a 1 in the given number of levels, so two levels of brackets give [[1]].
  const auto nested = [](std::size_t levels, std::string_view open, std::string_view close) {
    std::string text;
    for (std::size_t i = 0; i < levels; ++i)
      text += open;
    text += "1";
    for (std::size_t i = 0; i < levels; ++i)
      text += close;
    return text;
  };
  const std::string deepest_arrays = nested(kMaxJsonNesting, "[", "]");
  const std::string deepest_objects = nested(kMaxJsonNesting, R"({"k":)", "}");
  // These brackets are never closed, yet the expected error is the one about depth, so the limit
  // has to act before the end of the text is reached.
  const std::string hostile = std::string(1'000'000, '[');
  struct Case {
    std::string text;
    bool reads;
  };
  // Exactly kMaxJsonNesting levels read and one more does not, for arrays and for objects alike.
  const std::vector<Case> cases{{deepest_arrays, true},
                                {deepest_objects, true},
                                {"[" + deepest_arrays + "]", false},
                                {R"({"k":)" + deepest_objects + "}", false},
                                {hostile, false}};
  for (const Case& c : cases) {
    const auto plain = parse_json(c.text);
    const auto document = Document::parse(c.text);
    EXPECT_EQ(plain.has_value(), c.reads) << c.text.substr(0, 20);
    EXPECT_EQ(document.has_value(), c.reads) << c.text.substr(0, 20);
    if (!c.reads) {
      // The message spells out the limit, so this text has to follow a change of kMaxJsonNesting.
      // Both readers must report the same error.
      EXPECT_EQ(plain.error(), (ReadError{ReadErrorKind::syntax, "the value nests deeper than 127 levels"}));
      EXPECT_EQ(document.error(), plain.error());
    }
  }
}

// JSON has no form for NaN or infinity, so they become null. The stray byte FF is replaced by
// U+FFFD, the bytes EF BF BD, where nlohmann's default dump would throw.
TEST(JsonWriting, NonFiniteNumbersAndBadBytesNeverFailTheWrite) {
  EXPECT_EQ(to_json_text(std::numeric_limits<double>::quiet_NaN()), "null");
  EXPECT_EQ(to_json_text(-std::numeric_limits<double>::infinity()), "null");
  EXPECT_EQ(to_json_text(0.25), "0.25");
  EXPECT_EQ(to_json_text(std::string("a\xff")), "\"a\xEF\xBF\xBD\"");
  EXPECT_EQ(to_json_text(std::optional<std::int64_t>()), "null");
  EXPECT_EQ(to_json_text(std::vector<std::string>{"x", "y"}), R"(["x","y"])");
}

} // namespace
} // namespace tessalytack::records
