/*
 * Tests the rules that keep page fetches away from local addresses, from the single IP address up
 * to a whole page preview. Most calls are given the address filter as an argument, and swapping it
 * shows that the filter decides what is admitted. Lookups use the system resolver, but with
 * localhost and names under .invalid, so the results do not depend on a real site.
 */
#include "net/network_guard.hpp"
#include "web/picture_urls.hpp"

#include <gmock/gmock.h>

#include <netdb.h>
#include <string>

using namespace tessalytack;
using net::IpAddress;

namespace {

// A text that does not parse is recorded as a failure and gives an empty address, so the loop over
// a table can go on to its other rows.
IpAddress ip(std::string_view text) {
  auto address = IpAddress::from_text(text);
  EXPECT_TRUE(address) << text;
  return address.value_or(IpAddress{});
}

// Reports a bad text in the same way and goes on with an empty Url instead of dereferencing a
// missing one.
url::Url parsed(std::string_view text) {
  auto address = url::Url::parse(text);
  EXPECT_TRUE(address) << text;
  return address ? *address : url::Url{};
}

// Admits one single address, the reverse of is_public_ip for it, so a test can show which filter
// was asked.
bool loopback_only(const IpAddress& address) { return address == IpAddress::v4(127, 0, 0, 1); }

TEST(AddressFilter, JudgesEachRangeAndTheAddressesThatCarryIpv4) {
  const struct {
    std::string_view address;
    bool public_;
  } cases[] = {
      {"127.0.0.1", false},
      {"10.1.2.3", false},
      {"192.168.0.1", false},
      {"169.254.169.254", false},
      {"0.0.0.0", false},
      {"224.0.0.1", false},
      {"255.255.255.255", false},
      {"100.63.255.255", true},
      {"100.64.0.0", false},
      {"100.127.255.255", false},
      {"100.128.0.0", true},
      {"172.15.0.1", true},
      {"172.31.255.255", false},
      {"172.32.0.1", true},
      {"198.17.0.1", true},
      {"198.19.0.1", false},
      {"192.0.1.1", true},
      {"192.0.0.9", false},
      {"192.0.2.1", true},
      {"198.51.100.7", true},
      {"203.0.113.5", true},
      {"192.88.99.1", true},
      {"223.255.255.255", true},
      {"::1", false},
      {"::", false},
      {"fe80::1", false},
      {"fec0::1", false},
      {"fd00::1", false},
      {"fc00::1", false},
      {"ff02::1", false},
      {"::ffff:127.0.0.1", false},
      {"::ffff:192.0.2.1", true},
      {"64:ff9b::a00:1", false},
      {"64:ff9b::c000:201", true},
      {"::192.0.2.1", false},
      {"2001:db8::1", true},
      {"2002::1", true},
      {"64:ff9b:1::1", true},
      {"[2606:4700::1111]", true},
  };
  for (const auto& [address, public_] : cases)
    EXPECT_EQ(net::is_public_ip(ip(address)), public_) << address;
}

TEST(NetworkGuard, AcceptsOnlyWebAddressesWithAPublicHost) {
  const struct {
    std::string_view url;
    bool public_;
  } cases[] = {
      {"http://192.0.2.1/", true},
      {"https://example.org/a?b#c", true},
      {"http://127.0.0.1:8080/", false},
      {"http://[::1]/", false},
      {"http://[fe80::1]/", false},
      {"http://[::ffff:127.0.0.1]/", false},
      {"http://[64:ff9b::a00:1]/", false},
      {"http://[2001:db8::1]/", true},
      {"http://0x7f000001/", false},
      {"http://127.1/", false},
      {"http://0177.0.0.1/", false},
      {"http://LOCALHOST./", false},
      {"http://box.local/", false},
      {"http://a.b.localhost/", false},
      {"http://local/", true},
      {"http://localhost.example/", true},
      {"http://mylocal/", true},
      {"ftp://192.0.2.1/", false},
      {"file:///etc/passwd", false},
      {"data:text/plain,hi", false},
      {"http://user:pw@192.0.2.1:99/", true},
  };
  for (const auto& [text, public_] : cases)
    EXPECT_EQ(net::is_public_url(parsed(text), net::is_public_ip), public_) << text;
  // This function takes raw text, so it also has to turn down what is no absolute address before a
  // host can be judged.
  EXPECT_FALSE(net::vet_capture_url("not a url"));
  EXPECT_FALSE(net::vet_capture_url("/relative/path"));
  EXPECT_TRUE(net::vet_capture_url("https://192.0.2.1/x.png"));
  EXPECT_FALSE(net::vet_capture_url("https://10.0.0.1/x.png"));
}

TEST(NetworkGuard, RedirectsAreCountedBeforeTheirTargetIsJudged) {
  const url::Url public_target = parsed("http://192.0.2.1/next");
  const url::Url local_target = parsed("http://127.0.0.1/next");
  // The limit is inclusive: with 5 allowed, a count of 5 still passes and 6 is the first to be
  // refused.
  for (std::uint64_t visited = 1; visited <= 5; ++visited)
    EXPECT_TRUE(net::redirect_policy(visited, 5, public_target, net::is_public_ip)) << visited;
  EXPECT_EQ(net::redirect_policy(6, 5, public_target, net::is_public_ip).error(), net::RedirectRefusal::TooMany);
  // Both reasons apply here, the sixth visit and a local target. TooMany wins, which shows that
  // the count is looked at first.
  EXPECT_EQ(net::redirect_policy(6, 5, local_target, net::is_public_ip).error(), net::RedirectRefusal::TooMany);
  EXPECT_EQ(net::redirect_policy(1, 5, local_target, net::is_public_ip).error(), net::RedirectRefusal::LocalAddress);
  EXPECT_EQ(net::redirect_policy(1, 5, parsed("http://[::1]/"), net::is_public_ip).error(),
            net::RedirectRefusal::LocalAddress);
}

TEST(NetworkGuard, LookupsKeepOnlyAdmittedAddresses) {
  // localhost resolves from the hosts file, so no network is needed.
  EXPECT_EQ(net::lookup_public_host("localhost", net::is_public_ip).error(), net::LookupFailure::NotPublic);
  const auto kept = net::lookup_public_host("localhost", loopback_only);
  ASSERT_TRUE(kept);
  // localhost may also resolve to ::1, which this filter drops, so whatever is kept must be
  // 127.0.0.1.
  EXPECT_THAT(*kept, ::testing::Each(IpAddress::v4(127, 0, 0, 1)));
  // The .invalid ending is reserved and belongs to no real host, so the lookup is bound to fail.
  EXPECT_EQ(net::lookup_public_host("no-such-host.invalid", net::is_public_ip).error(),
            net::LookupFailure::ResolutionFailed);

  // Refused is the answer for an address the filter rejects, Failed the one for a name that cannot
  // be resolved.
  EXPECT_EQ(net::resolve_public_addresses(parsed("http://10.0.0.1/"), net::is_public_ip).error(),
            net::FetchFailure::Refused);
  const auto unknown = net::resolve_public_addresses(parsed("http://no-such-host.invalid/"), net::is_public_ip);
  EXPECT_EQ(unknown.error(), net::FetchFailure::Failed);
  EXPECT_EQ(unknown.error().diagnostic(), "http://no-such-host.invalid/: failed");
  EXPECT_TRUE(net::resolve_public_addresses(parsed("http://192.0.2.1/"), net::is_public_ip));
  // The default filter would refuse this address; it passes only because the filter given here
  // admits it.
  EXPECT_TRUE(net::resolve_public_addresses(parsed("http://127.0.0.1/"), loopback_only));
}

TEST(NetworkGuard, PicturesOnLocalOrUnresolvableHostsAreRemoved) {
  // The first row keeps both pictures, one of them on an IPv6 host. The others lose theirs for
  // different reasons: a private address, a scheme that is not for the web, a relative path
  // without a host, and a name that does not resolve. An image that was absent from the start
  // stays absent.
  const struct {
    std::optional<std::string> image;
    std::optional<std::string> icon;
    std::optional<std::string> image_kept;
    std::optional<std::string> icon_kept;
  } cases[] = {
      {"https://192.0.2.1/a.png", "http://[2001:db8::1]/i.ico", "https://192.0.2.1/a.png",
       "http://[2001:db8::1]/i.ico"},
      {"http://10.0.0.1/a.png", "javascript:alert(1)", std::nullopt, std::nullopt},
      {"/relative.png", "http://no-such-host.invalid/i.ico", std::nullopt, std::nullopt},
      {std::nullopt, "data:image/png;base64,AAAA", std::nullopt, std::nullopt},
  };
  for (const auto& each : cases) {
    records::PagePreview preview{
        .title = "kept", .image_url = each.image, .favicon_url = each.icon, .domain = "example.org"};
    // Changes the preview in place: a refused address is reset to empty, while title and domain
    // must come through untouched.
    web::keep_public_picture_urls(preview, net::is_public_ip);
    EXPECT_EQ(preview.image_url, each.image_kept) << each.image.value_or("-");
    EXPECT_EQ(preview.favicon_url, each.icon_kept) << each.icon.value_or("-");
    EXPECT_EQ(preview.title, "kept");
    EXPECT_EQ(preview.domain, "example.org");
  }
}

} // namespace
