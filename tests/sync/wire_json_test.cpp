// The strict JSON reader and compact writer of the sync wire: number kinds, nesting, the text
// rules, member readers, base64 and UUID forms.
#include "sync/protocol/base64.hpp"
#include "sync/protocol/json/parse.hpp"
#include "sync/protocol/json/record.hpp"
#include "sync/protocol/json/writer.hpp"
#include "sync/protocol/roster.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <string>

namespace tessalytack::sync::json {
namespace {

// After a failed parse the test is marked as failed and a default Value comes back, so the missing
// result is never dereferenced here.
Value parsed(std::string_view text) {
  auto value = parse(text);
  EXPECT_TRUE(value) << text << ": " << value.error();
  return value ? *value : Value();
}

std::string written(const Value& value) {
  std::string out;
  Writer(out).value(value);
  return out;
}

TEST(WireJson, NumbersKeepTheirKind) {
  // These are 2^64 - 1 and -2^63, the ends of the two integer ranges. Going through a double would
  // round the first one up.
  EXPECT_EQ(*parsed("18446744073709551615").unsigned_integer(), 18446744073709551615u);
  EXPECT_EQ(*parsed("-9223372036854775808").signed_integer(), INT64_MIN);
  // Beyond 64 bits, "-0", fractions and exponents are doubles.
  EXPECT_NE(parsed("18446744073709551616").floating(), nullptr);
  EXPECT_NE(parsed("-9223372036854775809").floating(), nullptr);
  // An integer has no negative zero, so "-0" has to be a double. signbit is needed because -0.0 ==
  // 0.0 is true.
  const Value minus_zero = parsed("-0");
  ASSERT_NE(minus_zero.floating(), nullptr);
  EXPECT_TRUE(std::signbit(*minus_zero.floating()));
  EXPECT_EQ(*parsed("1.0").floating(), 1.0);
  EXPECT_EQ(*parsed("1e3").floating(), 1000.0);
  // A number too small for a double becomes 0, whereas one too large, such as 1e999, is refused
  // below.
  EXPECT_EQ(*parsed("1e-400").floating(), 0.0);
  // An hlc of today's times shifted by 16 bits is read and written exactly.
  const std::uint64_t hlc = (std::uint64_t{1} << 57) + 12345;
  EXPECT_EQ(*parsed(std::to_string(hlc)).unsigned_integer(), hlc);
  EXPECT_EQ(written(Value(hlc)), std::to_string(hlc));
}

TEST(WireJson, RefusesWhatIsNotJson) {
  const char* refused[] = {
      "",
      "  ",
      "[1,]",
      "{\"a\":1,}",
      "{\"a\" 1}",
      "[1 2]",
      "tru",
      "nul",
      "-",
      "1.",
      "1e",
      "01",
      "-01",
      ".5",
      "+1",
      "\"\\x\"",
      "\"\\ud800\"",
      "\"\\udc00\"",
      "\"\\ud800\\u0041\"",
      "\"\x01\"",
      "\"\xff\"",
      "\"\xc0\xaf\"",
      "\"\xed\xa0\x80\"",
      "{1:2}",
      "[1] x",
      "1e999",
      "-1e999",
      "[",
      "{\"a\":",
      "\"abc",
  };
  for (const char* text : refused)
    EXPECT_FALSE(parse(text)) << text;
  EXPECT_EQ(parsed(" \t\r\n[ 1 , {\"a\" : null} ] \n").array()->size(), 2u);
  // The pair joins to 0x10000 + 0x3d * 0x400 + 0x200 = 0x1f600, which is f0 9f 98 80 in UTF-8.
  EXPECT_EQ(*parsed("\"\\ud83d\\ude00 \\u00e9\\n\"").text(), "\xf0\x9f\x98\x80 \xc3\xa9\n");
}

TEST(WireJson, NestsUpTo127Levels) {
  const std::string deep_ok = std::string(127, '[') + std::string(127, ']');
  EXPECT_TRUE(parse(deep_ok));
  const std::string too_deep = std::string(128, '[') + std::string(128, ']');
  EXPECT_FALSE(parse(too_deep));
  EXPECT_FALSE(parse(std::string(128, '[')));
  // 64 arrays and one object make 65 levels; the spaces between them add none.
  const std::string objects = std::string(64, '[') + std::string(63, ' ') + "{\"a\":" + "1}" + std::string(64, ']');
  EXPECT_TRUE(parse(objects));
}

TEST(WireJson, RepeatedNamesKeepTheLastOrAreRefused) {
  const Value value = parsed(R"({"b":1,"a":2,"b":3})");
  ASSERT_EQ(value.members()->size(), 2u);
  // Members are held in name order, so "a" is first although "b" was read first.
  EXPECT_EQ(value.members()->front().name, "a");
  EXPECT_EQ(*value.find("b")->unsigned_integer(), 3u);
  EXPECT_FALSE(parse(R"({"b":1,"a":2,"b":3})", ParseOptions{RepeatedNames::Refuse}));
  // The 3 is a limit on size: an array of two elements passes and one of three does not.
  EXPECT_FALSE(parse("[1,2,3]", ParseOptions{RepeatedNames::KeepLast, 3}));
  EXPECT_TRUE(parse("[1,2]", ParseOptions{RepeatedNames::KeepLast, 3}));
}

TEST(WireJson, UnsignedMembersTakeIntegersOnly) {
  EXPECT_EQ(read_u32(parsed("4294967295")), 4294967295u);
  // 4294967296 is 2^32, one too many. 1.0 and 1e3 are whole numbers, but they parse as doubles and
  // so are refused.
  for (const char* text : {"4294967296", "-1", "1.0", "-0", "1e3", "\"1\"", "null", "true"})
    EXPECT_FALSE(read_u32(parsed(text))) << text;
  EXPECT_EQ(read_u64(parsed("18446744073709551615")), 18446744073709551615u);
  // 2^64 has already become a double in the parser, so no unsigned value is there to read.
  EXPECT_FALSE(read_u64(parsed("18446744073709551616")));
}

TEST(WireJson, NamesComeAsTextsOrOneMemberObjects) {
  constexpr std::array<std::string_view, 3> statuses = {"pending", "active", "revoked"};
  // The result is the name's index in the list, here 1 for "active". In the object form the one
  // member must hold null or an empty object.
  for (const char* text : {R"("active")", R"({"active":null})", R"({"active":{}})"})
    EXPECT_EQ(read_listed_name(parsed(text), statuses), 1u) << text;
  for (const char* text : {R"("paused")", R"("Active")", R"({"active":1})", R"({})", R"({"active":null,"x":null})", "1",
                           R"({"active":{"a":1}})"})
    EXPECT_FALSE(read_listed_name(parsed(text), statuses)) << text;
}

TEST(WireJson, RecordsFromObjectsOrArrays) {
  constexpr std::array<std::string_view, 2> members = {"id", "key"};
  const Value object = parsed(R"({"key":2,"extra":3})");
  auto from_object = Record::open(object, members);
  ASSERT_TRUE(from_object);
  // get answers an absent member with a null pointer, while required turns it into an error with
  // the member's name. The unlisted "extra" does no harm.
  EXPECT_EQ(from_object->get(0), nullptr);
  EXPECT_EQ(from_object->required(0).error(), "missing field id");
  EXPECT_EQ(*(*from_object->required(1))->unsigned_integer(), 2u);
  const Value array = parsed("[1,null]");
  auto from_array = Record::open(array, members);
  ASSERT_TRUE(from_array);
  // optional treats null as absent, but required accepts it, since the member is there.
  EXPECT_EQ(from_array->optional(1), nullptr);
  EXPECT_TRUE(from_array->required(1));
  // An array has no names to go by, so its length must match the member list exactly, while an
  // object may leave members out.
  EXPECT_FALSE(Record::open(parsed("[1,2,3]"), members));
  EXPECT_FALSE(Record::open(parsed("[1]"), members));
  EXPECT_FALSE(Record::open(parsed("[1,2]"), members, RecordForms::ObjectOnly));
  EXPECT_FALSE(Record::open(parsed("\"x\""), members));
}

TEST(WireJson, UuidsInEveryStandardForm) {
  const std::string canonical = "0b6f3c4e-9d2a-4c1b-8e7f-5a6b7c8d9e0f";
  for (const std::string& text :
       {canonical, std::string("0B6F3C4E-9D2A-4C1B-8E7F-5A6B7C8D9E0F"), std::string("0b6f3c4e9d2a4c1b8e7f5a6b7c8d9e0f"),
        "{" + canonical + "}", "urn:uuid:" + canonical}) {
    auto id = read_uuid(Value(text));
    ASSERT_TRUE(id) << text;
    // Whatever form was read, text() gives lower case with hyphens.
    EXPECT_EQ(id->text(), canonical);
  }
  // Braces are accepted only around the form with hyphens, as the fourth text shows.
  for (const char* text : {"0b6f3c4e-9d2a-4c1b-8e7f-5a6b7c8d9e0", "0b6f3c4e_9d2a-4c1b-8e7f-5a6b7c8d9e0f",
                           "g b6f3c4e9d2a4c1b8e7f5a6b7c8d9e0f", "{0b6f3c4e9d2a4c1b8e7f5a6b7c8d9e0f}", ""})
    EXPECT_FALSE(read_uuid(Value(text))) << text;
  EXPECT_FALSE(read_uuid(Value(std::uint64_t{7})));
}

TEST(WireJson, Base64IsCanonicalAndSized) {
  const DeviceKey zero{};
  const std::string text = key_text(zero);
  // 32 bytes are 256 bits; at 6 bits a digit that takes 43 digits, and one "=" fills the last
  // group of four.
  EXPECT_EQ(text, std::string(43, 'A') + "=");
  EXPECT_EQ(parse_key_text(text), zero);
  EXPECT_FALSE(parse_key_text(std::string(43, 'A')));
  // 'B' in the last digit leaves a bit that no byte uses.
  EXPECT_FALSE(parse_key_text(std::string(42, 'A') + "B="));
  EXPECT_EQ(parse_key_text(std::string(40, 'A') + "AA==").error(), "31 bytes, expected 32");
  EXPECT_EQ(parse_key_text(std::string(44, 'A')).error(), "33 bytes, expected 32");
  EXPECT_EQ(read_bytes(Value(std::string(40, 'A') + "AA=="), 32).error(), "31 bytes, expected 32");
  // The lengths cover each remainder modulo 3, and so two, one or no padding characters. The last
  // entry needs "+" and "/", the two signs of the standard alphabet.
  const struct {
    std::string bytes;
    std::string text;
  } cases[] = {{"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"}, {"foob", "Zm9vYg=="}, {"\xfb\xff", "+/8="}};
  for (const auto& each : cases) {
    const std::vector<std::uint8_t> bytes(each.bytes.begin(), each.bytes.end());
    EXPECT_EQ(base64_text(bytes), each.text);
    EXPECT_EQ(decode_base64(each.text), bytes) << each.text;
  }
  // "Zh==" sets bits that belong to no byte, and "Zm-v" uses the URL alphabet. Missing or extra
  // padding and a line break are refused too.
  for (const char* bad : {"Zg=", "Zg", "Zh==", "Z===", "Zm9v=", "Zg==Zg==", "Zm-v", "Zm9v\n"})
    EXPECT_FALSE(decode_base64(bad)) << bad;
}

TEST(WireJson, WritesCompactTextAndShortestFloats) {
  // Each text has a ".0", a fraction or an exponent, so it reads back as a double and not as an
  // integer. Plain digits go up to 1e15 and the exponent form starts at 1e16. The last two are the
  // smallest and the largest positive double.
  const struct {
    double value;
    const char* text;
  } floats[] = {{1.0, "1.0"},
                {0.5, "0.5"},
                {-2.0, "-2.0"},
                {0.1, "0.1"},
                {1e15, "1000000000000000.0"},
                {1e16, "1e16"},
                {1.5e-7, "1.5e-7"},
                {0.00001, "0.00001"},
                {123.456, "123.456"},
                {1e300, "1e300"},
                {0.0, "0.0"},
                {5e-324, "5e-324"},
                {1.7976931348623157e308, "1.7976931348623157e308"}};
  for (const auto& each : floats) {
    EXPECT_EQ(written(Value(each.value)), each.text);
    // The text may be short but must still lead back to exactly the same double.
    EXPECT_EQ(*parsed(each.text).floating(), each.value) << each.text;
  }
  // JSON has no NaN or infinity, so these are written as null and do not come back as numbers.
  EXPECT_EQ(written(Value(std::nan(""))), "null");
  EXPECT_EQ(written(Value(HUGE_VAL)), "null");
  const Value tree = parsed(R"( { "b" : [ 1 , -2 , "x\"\\\u0001\u00e9" ] , "a" : { } , "c" : [ ] } )");
  // The members come out in name order, and U+0001 must stay escaped, while é is written as its
  // two UTF-8 bytes.
  EXPECT_EQ(written(tree), "{\"a\":{},\"b\":[1,-2,\"x\\\"\\\\\\u0001\xc3\xa9\"],\"c\":[]}");
  EXPECT_EQ(parsed(written(tree)), tree);
}

} // namespace
} // namespace tessalytack::sync::json
