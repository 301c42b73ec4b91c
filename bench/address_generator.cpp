/*
 * Builds each address from left to right with one seeded random engine, deciding on scheme, host,
 * port, path, query and fragment by percentage draws. A small share is instead one of two fixed
 * texts without a web scheme. All draws advance the same engine, so adding, removing or reordering
 * one shifts everything drawn after it, and timings over the new addresses no longer compare with
 * earlier ones.
 */
#include "address_generator.hpp"

#include <array>
#include <random>
#include <string_view>

namespace tessalytack::bench {

namespace {

constexpr std::array<std::string_view, 12> sites{"example.com",      "news.example.org",   "blog.example.net",
                                                 "docs.example.io",  "shop.example.co.uk", "wiki.example.de",
                                                 "video.example.tv", "cdn.example.com",    "forum.example.fr",
                                                 "Bücher.example",   "straße.example",     "пример.рф"};
constexpr std::array<std::string_view, 12> words{
    "guide", "2024", "article", "How-To", "products", "item", "search", "a%20b", "index.html", "Straße", "docs", "..",
};
constexpr std::array<std::string_view, 10> parameters{"utm_source", "utm_medium", "id",   "q",    "page",
                                                      "ref",        "fbclid",     "sort", "lang", "gclid"};
constexpr std::array<std::string_view, 6> values{"news", "42", "a+b", "%7E", "caf%C3%A9", ""};

} // namespace

std::vector<std::string> generate_addresses(std::size_t count, std::uint32_t seed) {
  std::mt19937 random(seed);
  // The standard fixes the output of mt19937, so a plain remainder gives the same picks with any
  // standard library, which its distributions do not promise. The list must not be empty.
  const auto pick = [&](const auto& list) { return list[random() % list.size()]; };
  const auto chance = [&](unsigned percent) { return random() % 100 < percent; };
  std::vector<std::string> addresses;
  addresses.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    std::string address;
    if (chance(3)) {
      address = chance(50) ? "mailto:someone@example.com" : "example.com/no-scheme";
      addresses.push_back(std::move(address));
      continue;
    }
    if (chance(5))
      address += "  ";
    address += chance(80) ? "https://" : "http://";
    if (chance(3)) {
      address += chance(50) ? "192.168.1.20" : "[2001:db8:0:0::1]";
    } else {
      if (chance(40))
        address += chance(90) ? "www." : "WWW.";
      address += pick(sites);
    }
    if (chance(5))
      address += ":8080";
    // Zero to four segments; with none, the draw below can still put a slash after the host.
    const unsigned segments = random() % 5;
    for (unsigned s = 0; s < segments; ++s) {
      address += '/';
      address += pick(words);
    }
    if (chance(30))
      address += '/';
    if (chance(45)) {
      // One to four pairs, each name drawn on its own, so a name can come twice in one address.
      const unsigned pairs = 1 + random() % 4;
      for (unsigned p = 0; p < pairs; ++p) {
        address += p == 0 ? '?' : '&';
        address += pick(parameters);
        address += '=';
        address += pick(values);
      }
    }
    if (chance(15)) {
      address += '#';
      address += pick(words);
    }
    addresses.push_back(std::move(address));
  }
  return addresses;
}

} // namespace tessalytack::bench
