// Parses mangled forms of the conformance inputs: the parser must answer (a URL or a
// failure) for every byte string, and what it writes must read back unchanged.
#include "metadata/domain.hpp"
#include "support/temp_env.hpp"
#include "url/url.hpp"
#include "url/url_key.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <random>
#include <string>
#include <vector>

namespace {

using tessalytack::url::Url;

std::vector<std::string> seed_inputs() {
  const auto data = nlohmann::json::parse(
      tessalytack::testing::read_file(tessalytack::testing::fixtures_dir() / "wpt-url" / "urltestdata.json"));
  std::vector<std::string> inputs;
  for (const auto& test : data) {
    if (test.is_object())
      inputs.push_back(test["input"]);
  }
  return inputs;
}

// Bytes that steer the parser: delimiters, escapes, brackets, controls and broken UTF-8.
constexpr char interesting_bytes[] = ":/\\?#@[]%.0x\t\n \x00\x7f\xc3\xa9\xe2\x80\xff\xf0";
constexpr std::string_view interesting(interesting_bytes, sizeof interesting_bytes - 1);

std::string mangle(std::string text, std::mt19937& random) {
  const int edits = 1 + static_cast<int>(random() % 4);
  for (int i = 0; i < edits; ++i) {
    const size_t at = text.empty() ? 0 : random() % (text.size() + 1);
    const char byte = interesting[random() % interesting.size()];
    switch (random() % 3) {
    case 0:
      text.insert(at, 1, byte);
      break;
    case 1:
      if (at < text.size())
        text[at] = byte;
      break;
    default:
      if (at < text.size())
        text.erase(at, 1 + random() % 3);
      break;
    }
  }
  return text;
}

std::string shown(const std::string& text) {
  return nlohmann::json(text).dump(-1, ' ', true, nlohmann::json::error_handler_t::replace);
}

TEST(UrlRobustness, MangledInputsParseOrFailAndRoundTrip) {
  std::mt19937 random(20260315);
  const std::vector<std::string> seeds = seed_inputs();
  ASSERT_FALSE(seeds.empty());
  for (int round = 0; round < 100; ++round) {
    for (const std::string& seed : seeds) {
      const std::string input = mangle(seed, random);
      auto url = Url::parse(input);
      (void)tessalytack::url::url_key(input);
      (void)tessalytack::url::address_untidiness(input);
      EXPECT_FALSE(tessalytack::metadata::domain_of_url(input).empty() && !url) << input;
      if (!url)
        continue;
      const std::string href = url->href();
      auto again = Url::parse(href);
      ASSERT_TRUE(again.has_value()) << "input " << shown(input) << " wrote " << href;
      EXPECT_EQ(again->href(), href) << "input " << shown(input);
    }
  }
}

} // namespace
