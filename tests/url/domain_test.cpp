#include "metadata/domain.hpp"

#include <gtest/gtest.h>

namespace {

using tessalytack::metadata::domain_of_url;

TEST(DomainOfUrl, HostWithoutLeadingWww) {
  const std::pair<const char*, const char*> cases[] = {
      {"https://WWW.Example.COM:8443/path/x?q=1#frag", "example.com"},
      {"https://www.www.example.com/", "www.example.com"},
      {"https://www2.example.com/", "www2.example.com"},
      {"https://wwwexample.com/", "wwwexample.com"},
      {"https://m.example.com/", "m.example.com"},
      {"https://example.com./", "example.com."},
      {"http://192.168.0.1:8080/", "192.168.0.1"},
      {"http://0300.0250.0.1/", "192.168.0.1"},
      {"http://[::1]/", "[::1]"},
      {"http://[2001:DB8:0:0:0:0:0:1]/", "[2001:db8::1]"},
      {"https://www.Bücher.example/", "xn--bcher-kva.example"},
      {"http://user:pw@www.example.com/", "example.com"},
      {"http://www./", ""},
      {"sc://WWW.Example.ORG/x", "example.org"},
      {"\t https://example.com \n", "example.com"},
      {"example.com/page", "unknown"},
      {"", "unknown"},
      {"mailto:someone@example.com", "unknown"},
      {"file:///etc/hosts", "unknown"},
      {"http://", "unknown"},
      {"http://exa mple.com/", "unknown"},
      {"https://[::1/", "unknown"},
  };
  for (const auto& [url, domain] : cases)
    EXPECT_EQ(domain_of_url(url), domain) << url;
}

} // namespace
