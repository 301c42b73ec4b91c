#include "url/form_urlencoded.hpp"
#include "url/query_encoder.hpp"
#include "url/url.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

using tessalytack::url::FormPair;
using tessalytack::url::HostType;
using tessalytack::url::ParseError;
using tessalytack::url::Url;

TEST(UrlParse, RefusesBadInputWithItsReason) {
  const std::pair<std::string, ParseError> cases[] = {
      {"", ParseError::missing_scheme},
      {"   \t\n", ParseError::missing_scheme},
      {"example.com/page", ParseError::missing_scheme},
      {"http://", ParseError::missing_host},
      {"https://user@/", ParseError::missing_host},
      {"http://[::1/", ParseError::invalid_ipv6},
      {"http://[1:2:3:4:5:6:7:8:9]/", ParseError::invalid_ipv6},
      {"http://[::ffff:1.2.3.256]/", ParseError::invalid_ipv6},
      {"http://example.com:65536/", ParseError::invalid_port},
      {"http://example.com:99999999999999999999/", ParseError::invalid_port},
      {"http://example.com:8o/", ParseError::invalid_port},
      {"http://exa mple.com/", ParseError::invalid_domain},
      {"http://a<b/", ParseError::invalid_domain},
      {"http://%zz/", ParseError::invalid_domain},
      {"sc://a b/", ParseError::invalid_host},
      {"http://1.2.3.4.5/", ParseError::invalid_ipv4},
      {"http://0x100000000/", ParseError::invalid_ipv4},
      {"http://xn--a.ß/", ParseError::invalid_domain},
      {"http://\xff\xfe/", ParseError::invalid_domain},
      {std::string("http://a\0b/", 11), ParseError::invalid_domain},
  };
  for (const auto& [input, error] : cases) {
    auto url = Url::parse(input);
    ASSERT_FALSE(url.has_value()) << input << " parsed as " << url->href();
    EXPECT_EQ(url.error(), error) << input;
  }
}

// Inputs far larger than any real address, in the shapes that make naive parsers slow.
TEST(UrlParse, HugeInputsEnd) {
  const size_t size = 100 * 1024;
  std::string dots = "file:///C:";
  for (size_t i = 0; i < size / 3; ++i)
    dots += "/a";
  for (size_t i = 0; i < size / 3; ++i)
    dots += "/..";
  EXPECT_EQ(Url::parse(dots)->href(), "file:///C:/");
  // Every "@" but the last belongs to the user name.
  EXPECT_EQ(Url::parse("http://" + std::string(size, '@') + "h/")->username().size(), (size - 1) * 3);
  std::string idn = "http://";
  for (size_t i = 0; i < size / 8; ++i)
    idn += "\xc3\xa9.";
  EXPECT_TRUE(Url::parse(idn).has_value());
  EXPECT_FALSE(Url::parse("http://[" + std::string(size, ':') + "]/").has_value());
  EXPECT_FALSE(Url::parse("http://h:" + std::string(size, '9') + "/").has_value());
  EXPECT_EQ(Url::parse("http://h/?" + std::string(size, '%'))->query()->size(), size);
}

TEST(UrlParse, Components) {
  auto url = Url::parse("HTTPS://us%65r:p@ss@WWW.Example.com:8443/a/./b/../c?q=1 2#f g");
  ASSERT_TRUE(url.has_value());
  EXPECT_EQ(url->scheme(), "https");
  EXPECT_TRUE(url->is_special());
  EXPECT_EQ(url->username(), "us%65r");
  EXPECT_EQ(url->password(), "p%40ss");
  EXPECT_EQ(url->host_type(), HostType::domain);
  EXPECT_EQ(url->host(), "www.example.com");
  EXPECT_EQ(url->port(), 8443);
  EXPECT_EQ(url->path(), "/a/c");
  EXPECT_EQ(url->query(), "q=1%202");
  EXPECT_EQ(url->fragment(), "f%20g");
  EXPECT_EQ(url->href(), "https://us%65r:p%40ss@www.example.com:8443/a/c?q=1%202#f%20g");
  EXPECT_EQ(url->href_without_fragment(), "https://us%65r:p%40ss@www.example.com:8443/a/c?q=1%202");
  EXPECT_EQ(url->origin(), "https://www.example.com:8443");

  auto mail = Url::parse("mailto:Someone@Example.com");
  ASSERT_TRUE(mail.has_value());
  EXPECT_FALSE(mail->has_host());
  EXPECT_TRUE(mail->has_opaque_path());
  EXPECT_EQ(mail->query(), std::nullopt);
  EXPECT_EQ(mail->origin(), "null");
}

TEST(UrlParse, HostTypes) {
  const std::tuple<const char*, HostType, const char*> cases[] = {
      {"http://0x7F.1/", HostType::ipv4, "127.0.0.1"},
      {"http://[0:0::1]/", HostType::ipv6, "[::1]"},
      {"sc://Opaque%20Host/", HostType::opaque, "Opaque%20Host"},
      {"file:///etc", HostType::empty, ""},
      {"file://localhost/etc", HostType::empty, ""},
      {"sc:path", HostType::none, ""},
  };
  for (const auto& [input, type, host] : cases) {
    auto url = Url::parse(input);
    ASSERT_TRUE(url.has_value()) << input;
    EXPECT_EQ(url->host_type(), type) << input;
    EXPECT_EQ(url->host(), host) << input;
  }
}

TEST(UrlParse, ResolvesAgainstBase) {
  auto base = Url::parse("https://example.com/dir/page?x#y");
  ASSERT_TRUE(base.has_value());
  const std::pair<const char*, const char*> cases[] = {
      {"other", "https://example.com/dir/other"}, {"../up", "https://example.com/up"},
      {"/root", "https://example.com/root"},      {"//cdn.example/x", "https://cdn.example/x"},
      {"?q", "https://example.com/dir/page?q"},   {"#z", "https://example.com/dir/page?x#z"},
      {"", "https://example.com/dir/page?x"},     {"http://other.example", "http://other.example/"},
  };
  for (const auto& [input, href] : cases) {
    auto url = Url::parse(input, &*base);
    ASSERT_TRUE(url.has_value()) << input;
    EXPECT_EQ(url->href(), href) << input;
  }
}

TEST(UrlParse, ParseIntoReusesAndClearsOnFailure) {
  Url url;
  ASSERT_TRUE(parse_into(url, "https://example.com/a?b#c"));
  EXPECT_EQ(url.href(), "https://example.com/a?b#c");
  ASSERT_TRUE(parse_into(url, "sc:x"));
  EXPECT_EQ(url.href(), "sc:x");
  EXPECT_FALSE(parse_into(url, "http://[::"));
  EXPECT_EQ(url.scheme(), "");
  EXPECT_FALSE(url.has_host());
}

TEST(UrlParse, LegacyQueryEncoding) {
  auto shift_jis = tessalytack::url::QueryEncoder::for_label(" Shift_JIS ");
  ASSERT_TRUE(shift_jis.has_value());
  auto url = Url::parse("https://example.jp/?q=日本#日本", nullptr, &*shift_jis);
  ASSERT_TRUE(url.has_value());
  // "{" (0x7B, the second byte of 本) is no query byte to encode.
  EXPECT_EQ(url->query(), "q=%93%FA%96{");
  EXPECT_EQ(url->fragment(), "%E6%97%A5%E6%9C%AC");
  // Non-special schemes keep UTF-8 queries whatever the document's charset.
  auto other = Url::parse("sc://h/?日", nullptr, &*shift_jis);
  ASSERT_TRUE(other.has_value());
  EXPECT_EQ(other->query(), "%E6%97%A5");
  EXPECT_EQ(tessalytack::url::QueryEncoder::for_label("x-no-such-charset").error(), ParseError::unsupported_charset);
}

TEST(FormUrlencoded, ParsesAndSerialises) {
  const std::vector<FormPair> parsed = tessalytack::url::parse_form_urlencoded("a=1&&b=x+y%26z&c&=v&d=%zz&e=%FF&a=2=3");
  const std::vector<FormPair> expected = {{"a", "1"},   {"b", "x y&z"},        {"c", ""},   {"", "v"},
                                          {"d", "%zz"}, {"e", "\xEF\xBF\xBD"}, {"a", "2=3"}};
  EXPECT_EQ(parsed, expected);
  EXPECT_EQ(tessalytack::url::serialise_form_urlencoded(expected), "a=1&b=x+y%26z&c=&=v&d=%25zz&e=%EF%BF%BD&a=2%3D3");
  EXPECT_EQ(tessalytack::url::serialise_form_urlencoded({{"*-._~!", "é ü"}}), "*-._%7E%21=%C3%A9+%C3%BC");
  EXPECT_EQ(tessalytack::url::serialise_form_urlencoded({}), "");
}

} // namespace
