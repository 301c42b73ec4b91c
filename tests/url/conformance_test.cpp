// Runs the web-platform-tests URL data (tests/fixtures/wpt-url) against our parser.
#include "support/temp_env.hpp"
#include "url/form_urlencoded.hpp"
#include "url/query_encoder.hpp"
#include "url/url.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <set>
#include <string>

namespace {

using nlohmann::json;
using tessalytack::url::Url;

json load(const char* name) {
  return json::parse(tessalytack::testing::read_file(tessalytack::testing::fixtures_dir() / "wpt-url" / name));
}

// Inputs whose expected answers need the IDNA mapping table of Unicode 16, newer than the
// Unicode 15.0 of ICU 72, which still reads each of these code points by the older table.
const std::set<std::string> newer_unicode_inputs = {
    // U+180E MONGOLIAN VOWEL SEPARATOR and U+206B ACTIVATE SYMMETRIC SWAPPING: ignored (mapped
    // to nothing) from Unicode 16 on, with the other default-ignorable code points.
    "look\u180Eout.net",
    "look\u206Bout.net",
    // U+04C0 CYRILLIC LETTER PALOCHKA: mapped to U+04CF from Unicode 16 on.
    "\u04C0.com",
    // U+2F868 CJK COMPATIBILITY IDEOGRAPH-2F868: mapped to U+36FC from Unicode 16 on.
    "\U0002F868.com",
    // U+2183 ROMAN NUMERAL REVERSED ONE HUNDRED: mapped to U+2184 from Unicode 16 on.
    "\u2183.com",
    // U+1E9E LATIN CAPITAL LETTER SHARP S: mapped to U+00DF from Unicode 16 on (to "ss" before).
    "\u1E9E.com",
    "\u1E9E.foo.com",
};

std::string prefixed(char prefix, std::optional<std::string_view> part) {
  std::string text;
  if (part && !part->empty()) {
    text.push_back(prefix);
    text.append(*part);
  }
  return text;
}

std::string host_with_port(const Url& url) {
  std::string host(url.host());
  if (url.port()) {
    host.push_back(':');
    host.append(std::to_string(*url.port()));
  }
  return host;
}

TEST(UrlConformance, UrlTestData) {
  for (const json& test : load("urltestdata.json")) {
    if (!test.is_object())
      continue;
    const std::string input = test["input"];
    if (newer_unicode_inputs.contains(input))
      continue;
    std::optional<Url> base;
    if (test["base"].is_string()) {
      auto parsed_base = Url::parse(test["base"].get<std::string>());
      ASSERT_TRUE(parsed_base.has_value()) << test["base"];
      base = std::move(*parsed_base);
    }
    const std::string where = "input " + json(input).dump() + " base " + test["base"].dump();
    auto url = Url::parse(input, base ? &*base : nullptr);
    if (test.contains("failure")) {
      EXPECT_FALSE(url.has_value()) << where << " parsed as " << (url ? url->href() : "");
      continue;
    }
    if (!url) {
      ADD_FAILURE() << where << " failed to parse";
      continue;
    }
    EXPECT_EQ(url->href(), test["href"]) << where;
    EXPECT_EQ(std::string(url->scheme()) + ":", test["protocol"]) << where;
    EXPECT_EQ(url->username(), test["username"]) << where;
    EXPECT_EQ(url->password(), test["password"]) << where;
    EXPECT_EQ(host_with_port(*url), test["host"]) << where;
    EXPECT_EQ(url->host(), test["hostname"]) << where;
    EXPECT_EQ(url->port() ? std::to_string(*url->port()) : "", test["port"]) << where;
    EXPECT_EQ(url->path(), test["pathname"]) << where;
    EXPECT_EQ(prefixed('?', url->query()), test["search"]) << where;
    EXPECT_EQ(prefixed('#', url->fragment()), test["hash"]) << where;
    if (test.contains("origin")) {
      EXPECT_EQ(url->origin(), test["origin"]) << where;
    }
    if (test.contains("searchParams")) {
      const auto pairs = tessalytack::url::parse_form_urlencoded(url->query().value_or(""));
      EXPECT_EQ(tessalytack::url::serialise_form_urlencoded(pairs), test["searchParams"]) << where;
    }
    // The serialisation reads back as the same URL.
    auto again = Url::parse(url->href());
    ASSERT_TRUE(again.has_value()) << where;
    EXPECT_EQ(again->href(), url->href()) << where;
  }
}

TEST(UrlConformance, ToAscii) {
  for (const json& test : load("toascii.json")) {
    if (!test.is_object())
      continue;
    const std::string input = test["input"];
    if (newer_unicode_inputs.contains(input))
      continue;
    auto url = Url::parse("https://" + input + "/x");
    const std::string where = "input " + json(input).dump();
    if (test["output"].is_null()) {
      EXPECT_FALSE(url.has_value()) << where << " parsed as " << (url ? url->href() : "");
      continue;
    }
    if (!url) {
      ADD_FAILURE() << where << " failed to parse";
      continue;
    }
    EXPECT_EQ(url->host(), test["output"]) << where;
    EXPECT_EQ(url->path(), "/x") << where;
  }
}

TEST(UrlConformance, PercentEncoding) {
  for (const json& test : load("percent-encoding.json")) {
    if (!test.is_object())
      continue;
    const std::string input = test["input"];
    for (const auto& [label, expected] : test["output"].items()) {
      auto encoder = tessalytack::url::QueryEncoder::for_label(label);
      ASSERT_TRUE(encoder.has_value()) << label;
      auto url = Url::parse("https://doesnotmatter.invalid/?" + input + "#" + input, nullptr, &*encoder);
      ASSERT_TRUE(url.has_value()) << input;
      EXPECT_EQ(url->query(), expected.get<std::string>()) << json(input).dump() << " in " << label;
      EXPECT_EQ(url->fragment(), test["output"]["utf-8"].get<std::string>()) << json(input).dump();
    }
  }
}

} // namespace
