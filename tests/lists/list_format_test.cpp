#include "shared_lists/list_format.hpp"
#include "support/temp_env.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <string>

namespace tessalytack::shared_lists {
namespace {

using Json = nlohmann::ordered_json;
using enum ListReadErrorKind;

Json link(std::string url) { return Json{{"type", "link"}, {"url", std::move(url)}}; }
Json feed(std::string url) { return Json{{"type", "feed"}, {"url", std::move(url)}}; }

Json list_with(Json items) {
  return Json{{"format", "tessaly"}, {"app", "tack"},      {"kind", "list"},
              {"version", "1.0"},    {"title", "Reading"}, {"items", std::move(items)}};
}

Json one_link_list() { return list_with(Json::array({link("https://example.com/a")})); }

std::string nested(int depth) {
  // The top-level object is level 1; each array inside adds one.
  std::string text = R"({"format":"tessaly","app":"tack","kind":"list","version":"1.0","title":"t","items":[)";
  text += R"({"type":"link","url":"https://example.com/","x":)";
  for (int i = 3; i < depth; ++i)
    text += '[';
  text += "0";
  for (int i = 3; i < depth; ++i)
    text += ']';
  text += "}]}";
  return text;
}

std::expected<ListDocument, ListReadError> read(const Json& list) { return parse_list(list.dump()); }

ListReadErrorKind error_of(const std::expected<ListDocument, ListReadError>& read) {
  EXPECT_FALSE(read.has_value());
  return read ? unreadable : read.error().kind;
}

TEST(ParseList, RefusesWhatIsNotAListOfThisApp) {
  auto with = [](const char* key, Json value) {
    Json list = one_link_list();
    list[key] = std::move(value);
    return list.dump();
  };
  std::string exact(kMaxListBytes, ' ');
  const std::string body = one_link_list().dump();
  exact.replace(0, body.size(), body);
  std::string sections_201 =
      R"({"format":"tessaly","app":"tack","kind":"list","version":"1.0","title":"t","sections":[)";
  for (int i = 0; i < 201; ++i)
    sections_201 += i == 0 ? "{}" : ",{}";
  sections_201 += "]}";
  Json items_5001 = Json::array();
  for (int i = 0; i < 5000; ++i)
    items_5001.push_back(i);
  items_5001.push_back(link("https://example.com/"));

  const struct {
    const char* name;
    std::string text;
    ListReadErrorKind expected;
  } cases[] = {
      {"one byte over the limit", std::string(kMaxListBytes + 1, ' '), too_big},
      {"only the byte order mark", "\xEF\xBB\xBF", not_a_list},
      {"invalid UTF-8 in a string",
       R"({"format":"tessaly","title":")"
       "\xC3\x28"
       R"("})",
       not_a_list},
      {"trailing text", body + " x", not_a_list},
      {"not an object", "[1]", not_a_list},
      {"depth 128", nested(128), not_a_list},
      {"app in capitals", with("app", "Tack"), not_a_list},
      {"another app", with("app", "notes"), other_app},
      {"another kind", with("kind", "album"), needs_newer_app},
      {"kind in capitals", with("kind", "List"), not_a_list},
      {"version 01.0", with("version", "01.0"), not_a_list},
      {"version 1.00", with("version", "1.00"), not_a_list},
      {"version 10.1", with("version", "10.1"), needs_newer_app},
      {"version 2.0", with("version", "2.0"), needs_newer_app},
      {"version 0.9", with("version", "0.9"), not_a_list},
      {"version 1", with("version", "1"), not_a_list},
      {"version 1.0.0", with("version", "1.0.0"), not_a_list},
      {"a five-digit minor", with("version", "1.10000"), not_a_list},
      {"a major of ten digits", with("version", "1000000000.0"), needs_newer_app},
      {"a title of spaces", with("title", "    "), not_a_list},
      {"no format",
       [] {
         Json list = one_link_list();
         list.erase("format");
         return list.dump();
       }(),
       not_a_list},
      {"sections as an object", with("sections", Json::object()), not_a_list},
      {"a section that is no object", with("sections", Json::array({1})), not_a_list},
      {"items as a string", with("items", "x"), not_a_list},
      {"201 sections", sections_201, too_big},
      {"5,001 elements", list_with(items_5001).dump(), too_big},
      {"empty items", list_with(Json::array()).dump(), empty},
      {"items null", with("items", nullptr), empty},
  };
  for (const auto& each : cases)
    EXPECT_EQ(error_of(parse_list(each.text)), each.expected) << each.name;

  EXPECT_TRUE(parse_list(exact)) << "exactly the limit";
  EXPECT_TRUE(parse_list(nested(127))) << "depth 127";
  const auto other = read([] {
    Json list = one_link_list();
    list["app"] = "notes";
    return list;
  }());
  EXPECT_EQ(list_read_error_message(other.error()), "This list is for Tessaly app \"notes\"");
}

TEST(ParseList, ReadsTheHeaderAndTheOptionalMembers) {
  Json list = one_link_list();
  list["title"] = std::string(200, 'x');
  list["language"] = "EN-us";
  list["updated"] = "2023-02-29";
  list["id"] = "my-list";
  list["author"] = Json{{"name", " Ann "}, {"url", "ftp://x"}};
  list["homepage"] = "https://Example.COM/";
  list["license"] = 5;
  const auto document = read(list);
  ASSERT_TRUE(document);
  EXPECT_EQ(document->title, std::string(120, 'x'));
  EXPECT_EQ(document->version, "1.0");
  EXPECT_EQ(document->language, "EN-us");
  EXPECT_EQ(document->updated, std::nullopt);
  EXPECT_EQ(document->id, "my-list");
  EXPECT_EQ(document->author_name, "Ann");
  EXPECT_EQ(document->author_url, std::nullopt);
  EXPECT_EQ(document->homepage, "https://Example.COM/");
  EXPECT_EQ(document->license, std::nullopt);
  ASSERT_EQ(document->links.size(), 1U);
  EXPECT_EQ(document->links[0].position, 0U);
  EXPECT_TRUE(document->links[0].sections.empty());
  EXPECT_EQ(document->sections, 0U);

  // The byte order mark reads like its absence; a later key wins.
  const auto marked = parse_list("\xEF\xBB\xBF" + one_link_list().dump());
  ASSERT_TRUE(marked);
  EXPECT_EQ(marked->links, read(one_link_list())->links);
  std::string twice = one_link_list().dump();
  twice.insert(twice.size() - 1, R"(,"title":"Later")");
  EXPECT_EQ(parse_list(twice)->title, "Later");
  EXPECT_EQ(parse_updated_date("2024-02-29"), "2024-02-29");
  EXPECT_EQ(parse_updated_date("2024-2-09"), std::nullopt);
  EXPECT_FALSE(is_language_tag("en_GB"));
  EXPECT_TRUE(is_language_tag("zh-Hant-TW"));
}

TEST(ParseList, CountsNewerDetailsOnlyInANewerMinorVersion) {
  Json list = one_link_list();
  list["extra"] = 1;
  list["items"][0]["colour"] = "red";
  list["sections"] = Json::array({Json{{"name", "S"}, {"more", true}, {"items", Json::array()}}});
  EXPECT_EQ(read(list)->skipped_details, 0U);
  EXPECT_FALSE(read(list)->newer);
  list["version"] = "1.1";
  EXPECT_EQ(read(list)->skipped_details, 3U);
  EXPECT_TRUE(read(list)->newer);
  EXPECT_EQ(read(list)->version, "1.1");
}

TEST(ParseList, TakesItemsAndCountsWhatItDrops) {
  Json tags = Json::array({" News ", "news", "NEWS", 7});
  for (int i = 0; i < 25; ++i)
    tags.push_back("t" + std::to_string(i));
  Json first = link("https://Example.com/page?utm_source=x");
  first["tags"] = tags;
  first["title"] = "First";
  Json second = link("https://example.com/page");
  second["tags"] = Json::array({"extra"});
  const std::string zwj_title = std::string(499, 'a') + "\U0001F469\u200D\U0001F4BB";
  Json third = link("https://user:secret@example.org/x");
  third["title"] = zwj_title;
  Json flagged = link("https://example.net/");
  flagged["title"] = std::string(498, 'a') + "\U0001F3F4\U000E0067\U000E0062\U000E0077\U000E006C\U000E0073\U000E007F";
  Json list = list_with(
      Json::array({link("ftp://example.com/"), link("https://"), link("https://example.com/" + std::string(3000, 'a')),
                   Json{{"type", "link"}}, 5, Json{{"type", "post"}}, Json{{"type", "LINK"}},
                   link("https://example.com/a b"), feed("https://example.com/feed"), feed("https://example.com/feed"),
                   feed("https://192.168.1.4/feed"), link("https://example.com/feed"), third, flagged}));
  list["sections"] =
      Json::array({Json{{"name", "One"}, {"items", Json::array({first})}},
                   Json{{"name", "Two"}, {"items", Json::array({second})}}, Json{{"name", "  "}, {"items", nullptr}}});
  const auto document = read(list);
  ASSERT_TRUE(document);
  EXPECT_EQ(document->sections, 2U);
  EXPECT_EQ(document->not_web, 1U);
  EXPECT_EQ(document->invalid, 4U) << "no host, too long, no url, a feed on the local network";
  EXPECT_EQ(document->skipped_items, 3U);
  EXPECT_EQ(document->repeated, 2U);
  ASSERT_EQ(document->links.size(), 5U);
  const ListLink& merged = document->links[0];
  EXPECT_EQ(merged.url, "https://Example.com/page?utm_source=x");
  EXPECT_EQ(merged.sections, (std::vector<std::string>{"One", "Two"}));
  ASSERT_EQ(merged.tags.size(), 20U);
  EXPECT_EQ(merged.tags[0], "news");
  EXPECT_EQ(merged.tags[19], "t18");
  EXPECT_EQ(document->links[1].url, "https://example.com/a%20b");
  EXPECT_EQ(document->links[1].position, 1U);
  EXPECT_EQ(document->feeds.size(), 1U);
  EXPECT_EQ(document->feeds[0].position, 2U);
  EXPECT_EQ(document->links[2].url, "https://example.com/feed") << "links and feeds are compared apart";
  EXPECT_EQ(document->links[3].url, "https://example.org/x");
  EXPECT_EQ(document->links[3].title, std::string(499, 'a') + "\U0001F469") << "the joiner cut at the limit goes";
  EXPECT_EQ(document->links[4].title, std::string(498, 'a') + "\U0001F3F4") << "a flag cut in two keeps its black flag";
}

TEST(ParseList, ReadsItemsOfOnlyNumbers) {
  const auto document = read(list_with(Json::array({1, 2})));
  ASSERT_TRUE(document);
  EXPECT_TRUE(document->links.empty());
  EXPECT_EQ(document->skipped_items, 2U);
}

// The fixture the list fuzz target starts from: a file as a person would share it, with sections,
// a link met twice, one not on the web and an item of another type.
TEST(ParseList, ReadsASharedFile) {
  const auto document = parse_list(testing::read_file(testing::fixtures_dir() / "lists" / "reading.tvin"));
  ASSERT_TRUE(document.has_value());
  EXPECT_EQ(document->title, "Reading for the winter");
  EXPECT_EQ(document->author_name, "A. Reader");
  EXPECT_EQ(document->updated, "2026-11-30");
  EXPECT_EQ(document->sections, 2U);
  ASSERT_EQ(document->links.size(), 4U);
  const ListLink& twice = document->links[0];
  EXPECT_EQ(twice.url, "https://essays.example.com/on-slowness");
  EXPECT_EQ(twice.sections, (std::vector<std::string>{"Essays", "Tools"}));
  EXPECT_EQ(twice.tags, (std::vector<std::string>{"essay", "time", "long read", "again"}));
  EXPECT_EQ(document->links[2].title, "Ünïcode tables 表");
  EXPECT_TRUE(document->links[3].sections.empty());
  ASSERT_EQ(document->feeds.size(), 2U);
  EXPECT_EQ(document->feeds[0].section, "Essays");
  EXPECT_EQ(document->repeated, 1U);
  EXPECT_EQ(document->not_web, 1U);
  EXPECT_EQ(document->skipped_items, 1U);
}

} // namespace
} // namespace tessalytack::shared_lists
