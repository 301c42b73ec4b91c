/*
 * Reduces a web address to a key for comparing links and scores how untidy an address is.
 * url_key_into trims and parses the address, then appends host, port, path and the sorted query
 * pairs; url_key wraps it with a fresh string. address_untidiness parses on its own and counts
 * features that the key mostly drops. Both work in one per-thread Scratch, so each call overwrites
 * what the last one left there.
 */
#include "url/url_key.hpp"

#include "url/form_urlencoded.hpp"
#include "url/url.hpp"

#include <unicode/utf8.h>

#include <algorithm>
#include <array>
#include <vector>

namespace tessalytack::url {

namespace {

bool is_white_space(UChar32 c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// Removes Unicode White_Space from both ends.
std::string_view trim_white_space(std::string_view text) {
  const auto* data = reinterpret_cast<const uint8_t*>(text.data());
  auto length = static_cast<int32_t>(text.size());
  int32_t start = 0;
  while (start < length) {
    int32_t next = start;
    UChar32 c = 0;
    U8_NEXT(data, next, length, c);
    // An ill-formed sequence decodes to a negative value, which is not white space, so trimming
    // stops there.
    if (!is_white_space(c))
      break;
    start = next;
  }
  int32_t end = length;
  while (end > start) {
    int32_t previous = end;
    UChar32 c = 0;
    // start bounds the backward read, so text of white space alone ends as an empty view.
    U8_PREV(data, start, previous, c);
    if (!is_white_space(c))
      break;
    end = previous;
  }
  return text.substr(static_cast<size_t>(start), static_cast<size_t>(end - start));
}

std::string_view without_www(std::string_view host) { return host.starts_with("www.") ? host.substr(4) : host; }

// Buffers kept per thread so that keying many addresses reuses their capacity.
struct Scratch {
  url::Url parsed;
  std::vector<url::FormPair> pairs;
  // Points into pairs, so it must be refilled after each parse and pairs left unchanged while it
  // is in use.
  std::vector<const url::FormPair*> order;
};

Scratch& scratch() {
  thread_local Scratch instance;
  return instance;
}

bool has_tracking_parameter(std::string_view query, std::vector<url::FormPair>& pairs) {
  const size_t count = url::parse_form_urlencoded_into(query, pairs);
  // Looks at the first count entries only, as those are the ones parsed from this query.
  return std::any_of(pairs.begin(), pairs.begin() + static_cast<std::ptrdiff_t>(count),
                     [](const url::FormPair& pair) { return is_tracking_parameter(pair.name); });
}

} // namespace

bool is_tracking_parameter(std::string_view name) {
  // The shortest match is "utm_", four characters long.
  if (name.size() <= 3)
    return false;
  std::array<char, 8> lower{};
  const size_t kept = std::min(name.size(), lower.size());
  for (size_t i = 0; i < kept; ++i) {
    const char c = name[i];
    lower[i] = c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
  }
  // Eight characters suffice: "UTM_Source" gives "utm_sour", which has the prefix. Names that pass
  // the length check below are held whole, so the list is matched in full.
  const std::string_view head(lower.data(), kept);
  if (head.starts_with("utm_"))
    return true;
  if (name.size() > 7)
    return false;
  static constexpr std::array<std::string_view, 10> names{"gclid",  "dclid",  "yclid",  "fbclid", "gbraid",
                                                          "wbraid", "mc_eid", "mc_cid", "igshid", "msclkid"};
  return std::find(names.begin(), names.end(), head) != names.end();
}

bool url_key_into(std::string_view address, std::string& out) {
  out.clear();
  Scratch& buffers = scratch();
  url::Url& parsed = buffers.parsed;
  if (!url::parse_into(parsed, trim_white_space(address)))
    return false;
  if ((parsed.scheme() != "http" && parsed.scheme() != "https") || !parsed.has_host())
    return false;
  // The parser has lower-cased the host of these schemes already.
  out.append(without_www(parsed.host()));
  if (const auto port = parsed.port()) {
    out.push_back(':');
    out.append(std::to_string(*port));
  }
  std::string_view path = parsed.path();
  // Removes every trailing slash, so the root path "/" becomes empty and the key is the bare host.
  while (path.ends_with('/'))
    path.remove_suffix(1);
  out.append(path);

  const size_t count = url::parse_form_urlencoded_into(parsed.query().value_or(""), buffers.pairs);
  auto& order = buffers.order;
  order.clear();
  for (size_t i = 0; i < count; ++i) {
    if (!is_tracking_parameter(buffers.pairs[i].name))
      order.push_back(&buffers.pairs[i]);
  }
  // Byte order: std::string compares its chars as unsigned.
  std::sort(order.begin(), order.end(), [](const url::FormPair* a, const url::FormPair* b) {
    // Equal names are ordered by value, so the key does not depend on the order of repeated
    // parameters; duplicates stay.
    return a->name != b->name ? a->name < b->name : a->value < b->value;
  });
  for (const url::FormPair* pair : order) {
    // Compares pointers, not contents, so a duplicate of the first pair still gets "&". With no
    // pairs left, no "?" is written.
    out.push_back(pair == order.front() ? '?' : '&');
    url::append_form_encoded(out, pair->name);
    out.push_back('=');
    url::append_form_encoded(out, pair->value);
  }
  return true;
}

std::optional<std::string> url_key(std::string_view address) {
  std::string key;
  if (!url_key_into(address, key))
    return std::nullopt;
  return key;
}

std::uint64_t address_untidiness(std::string_view address) {
  Scratch& buffers = scratch();
  url::Url& parsed = buffers.parsed;
  if (!url::parse_into(parsed, address))
    return unparsable_untidiness;
  std::uint64_t score = 0;
  score += parsed.scheme() == "http";
  score += parsed.host().starts_with("www.");
  score += parsed.fragment().has_value();
  score += has_tracking_parameter(parsed.query().value_or(""), buffers.pairs);
  return score;
}

} // namespace tessalytack::url
