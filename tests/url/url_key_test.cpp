#include "url/url_key.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace {

using tessalytack::url::address_untidiness;
using tessalytack::url::is_tracking_parameter;
using tessalytack::url::url_key;

struct KeyCase {
  const char* address;
  std::optional<std::string> key;
};

TEST(UrlKey, NormalisesAddresses) {
  const KeyCase cases[] = {
      {"  https://WWW.Example.COM/Guide/?utm_source=news&b=2&a=1#intro  ", "example.com/Guide?a=1&b=2"},
      {"http://example.com", "example.com"},
      {"https://example.com:443/#top", "example.com"},
      {"http://example.com:8080/docs//", "example.com:8080/docs"},
      {"https://example.com:80/", "example.com:80"},
      {"https://www2.example.com/", "www2.example.com"},
      {"https://www.www.example.com/", "www.example.com"},
      {"http://example.com/a/../b/", "example.com/b"},
      {"https://example.com/a%2fb", "example.com/a%2fb"},
      {"https://shop.example/item?id=7&ID=7&fbclid=x&q=a%20b", "shop.example/item?ID=7&id=7&q=a+b"},
      {"https://example.com/search?q=%7e&flag", "example.com/search?flag=&q=%7E"},
      {"https://example.com/?UTM_Source=a&gclid=b", "example.com"},
      {"https://example.com/?utm=1&a=2&a=1", "example.com?a=1&a=2&utm=1"},
      {"https://example.com/?", "example.com"},
      {"https://example.com/?&&", "example.com"},
      {"http://[::1]:3000/", "[::1]:3000"},
      {"http://0x7f.1/", "127.0.0.1"},
      {"https://Bücher.example/Straße", "xn--bcher-kva.example/Stra%C3%9Fe"},
      {"https://user:secret@example.com/a", "example.com/a"},
      {"https://user@example.com/a", "example.com/a"},
      {"https://example.com/a/", "example.com/a"},
      {"http://www.example.com/a#x", "example.com/a"},
      {"http:\\\\example.com\\a\\b", "example.com/a/b"},
      {"\u00a0\u3000https://example.com/x\u2003", "example.com/x"},
      {"https://example.com/?q=a+b", "example.com?q=a+b"},
      {"https://example.com/?q=a%20b", "example.com?q=a+b"},
      {"https://example.com/?utm_id=3&q=a%20b", "example.com?q=a+b"},
      {"https://example.com/?b=%C3%A9&b=z&a", "example.com?a=&b=z&b=%C3%A9"},
      {"https://example.com/?x=%FF", "example.com?x=%EF%BF%BD"},
      {"ftp://example.com/file", std::nullopt},
      {"mailto:someone", std::nullopt},
      {"example.com/page", std::nullopt},
      {"http://", std::nullopt},
      {"", std::nullopt},
      {"   ", std::nullopt},
      {"https://exa mple.com/", std::nullopt},
      {"http://[::1/", std::nullopt},
      {"http://example.com:65536/", std::nullopt},
      {"http://xn--a.ß/", std::nullopt},
  };
  for (const KeyCase& c : cases)
    EXPECT_EQ(url_key(c.address), c.key) << c.address;
}

TEST(UrlKey, SurvivesHostileInput) {
  const std::string long_path = "https://example.com/" + std::string(100 * 1024, 'a');
  EXPECT_EQ(url_key(long_path)->size(), std::string("example.com/").size() + 100 * 1024);
  const std::string long_query = "https://example.com/?" + std::string(100 * 1024, '&') + "a=%zz";
  EXPECT_EQ(url_key(long_query), "example.com?a=%25zz");
  EXPECT_EQ(url_key("https://example.com/\xff\xfe"), "example.com/%EF%BF%BD%EF%BF%BD");
  EXPECT_EQ(url_key("https://ex\tam\nple.com/a\rb"), "example.com/ab");
  EXPECT_EQ(url_key(std::string("https://exa\0mple.com/", 21)), std::nullopt);
}

TEST(UrlKey, TrackingParameters) {
  const std::pair<const char*, bool> cases[] = {
      {"utm_", true},    {"utm_source", true}, {"UTM_Medium", true}, {"utm", false},   {"gclid", true},
      {"GCLID", true},   {"gclid_x", false},   {"dclid", true},      {"yclid", true},  {"fbclid", true},
      {"gbraid", true},  {"wbraid", true},     {"mc_eid", true},     {"mc_cid", true}, {"igshid", true},
      {"msclkid", true}, {"msclkids", false},  {"clid", false},      {"id", false},    {"", false},
      {"ütm_x", false},  {"q", false},
  };
  for (const auto& [name, tracking] : cases)
    EXPECT_EQ(is_tracking_parameter(name), tracking) << name;
}

TEST(UrlKey, Untidiness) {
  const std::pair<const char*, std::uint64_t> cases[] = {
      {"https://example.com/a", 0},
      {"https://example.com/a#", 1},
      {"http://www.example.com/a?utm_source=x#top", 4},
      {"http://example.com/?gclid=1&utm_medium=2", 2},
      {"  https://www.example.com/", 1},
      {"no address", tessalytack::url::unparsable_untidiness},
  };
  for (const auto& [address, score] : cases)
    EXPECT_EQ(address_untidiness(address), score) << address;
  EXPECT_EQ(address_untidiness("no address"), 18446744073709551615ull);
}

} // namespace
