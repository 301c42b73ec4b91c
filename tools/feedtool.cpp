// feedtool parse FILE BASE_URL: parses a feed document as the program does and prints the result
// as JSON, for checking a real feed by hand. Exit status 0 when the feed parsed, 1 when the body
// was refused (the JSON then holds "error"), 2 for a usage or file error.
#include "feeds/parse.hpp"
#include "url/url.hpp"

#include <nlohmann/json.hpp>

#include <fstream>
#include <iostream>
#include <iterator>
#include <optional>
#include <string>

namespace {

using tessalytack::feeds::FeedParseError;
using tessalytack::feeds::ParsedFeed;
using tessalytack::feeds::ParsedItem;
using Json = nlohmann::ordered_json;

template <class T> Json optional_json(const std::optional<T>& value) { return value ? Json(*value) : Json(nullptr); }

Json item_json(const ParsedItem& item) {
  Json out;
  out["key"] = item.key;
  out["title"] = item.title;
  out["excerpt"] = item.excerpt;
  out["url"] = optional_json(item.url);
  out["author"] = optional_json(item.author);
  out["content_html"] = optional_json(item.content_html);
  out["thumbnail_url"] = optional_json(item.thumbnail_url);
  out["published_at"] = optional_json(item.published_at);
  out["full"] = item.full;
  return out;
}

Json feed_json(const ParsedFeed& feed) {
  Json out;
  out["title"] = optional_json(feed.title);
  out["site_url"] = optional_json(feed.site_url);
  out["icon_url"] = optional_json(feed.icon_url);
  out["description"] = optional_json(feed.description);
  out["language"] = optional_json(feed.language);
  out["ttl"] = optional_json(feed.ttl);
  out["items"] = Json::array();
  for (const ParsedItem& item : feed.items)
    out["items"].push_back(item_json(item));
  return out;
}

} // namespace

int main(int argc, char** argv) {
  if (argc != 4 || std::string(argv[1]) != "parse") {
    std::cerr << "usage: feedtool parse FILE BASE_URL\n";
    return 2;
  }
  std::ifstream file(argv[2], std::ios::binary);
  if (!file) {
    std::cerr << "feedtool: cannot read " << argv[2] << "\n";
    return 2;
  }
  const std::string body{std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
  const auto base = tessalytack::url::Url::parse(argv[3]);
  if (!base) {
    std::cerr << "feedtool: the base address is no URL: " << argv[3] << "\n";
    return 2;
  }
  const auto parsed = tessalytack::feeds::parse_feed(body, *base);
  if (!parsed) {
    std::cout << Json{{"error", parsed.error() == FeedParseError::TooLarge ? "too_large" : "unparsable"}}.dump(2)
              << "\n";
    return 1;
  }
  // Invalid UTF-8 never leaves the parser, but a dump must not abort on it either.
  std::cout << feed_json(*parsed).dump(2, ' ', false, Json::error_handler_t::replace) << "\n";
  return 0;
}
