// The public feed parser corpus (tests/fixtures/feed-corpus): every document goes through the
// parser, and a chosen case of each dialect rule gives what its description means.
#include "feeds/parse.hpp"

#include "support/temp_env.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace tessalytack::feeds {
namespace {

// Passed as the base address of every document in both tests. It is dereferenced without a check
// while the program starts, so the literal must remain a valid URL.
const url::Url corpus_base = *url::Url::parse("http://example.test/feed.xml");

std::filesystem::path corpus_dir() { return testing::fixtures_dir() / "feed-corpus"; }

// Looks for broken promises and not for particular values: whatever a document contains, the
// number of posts and the size of their content stay within the parser's limits, and post and
// thumbnail links are absolute http or https addresses.
TEST(FeedCorpus, EveryDocumentParsesOrIsRefused) {
  std::vector<std::filesystem::path> files;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(corpus_dir()))
    if (entry.is_regular_file() && entry.path().extension() == ".xml")
      files.push_back(entry.path());
  // If the fixtures are missing, the test stops here with a clear cause and not at the final share
  // check, where 0 > 0 would fail as well.
  ASSERT_FALSE(files.empty());
  // Compared at the end with nine tenths of the files, in whole numbers: 15 files give 15 * 9 / 10
  // = 13, so at least 14 would have to parse.
  std::size_t parsed = 0;
  for (const auto& path : files) {
    const std::string body = testing::read_file(path);
    const auto feed = parse_feed(body, corpus_base);
    // Being refused is a permitted outcome, but only with this one error. The document is then
    // left out of the count and its items are not looked at.
    if (!feed) {
      EXPECT_EQ(feed.error(), FeedParseError::Unparsable) << path;
      continue;
    }
    ++parsed;
    EXPECT_LE(feed->items.size(), kMaxFeedItems) << path;
    for (const ParsedItem& item : feed->items) {
      // A post without content counts as zero bytes, and the limit is measured in bytes, not
      // characters.
      EXPECT_LE(item.content_html.value_or("").size(), kMaxContentBytes) << path;
      for (const auto& link : {item.url, item.thumbnail_url}) {
        // Both links are optional and a missing one is fine; the scheme is checked only where the
        // parser gave an address.
        if (link) {
          EXPECT_TRUE(link->starts_with("http://") || link->starts_with("https://")) << path << ": " << *link;
        }
      }
    }
  }
  // Most of the corpus is well formed; the refused ones are the broken documents.
  EXPECT_GT(parsed, files.size() * 9 / 10);
}

// The value a case looks at: a feed field, or a field of the first post.
std::optional<std::string> field(const ParsedFeed& feed, std::string_view name) {
  // Feed fields are compared before any post is touched, so they can be asked for in a feed that
  // has none.
  if (name == "title")
    return feed.title;
  if (name == "site_url")
    return feed.site_url;
  if (name == "icon_url")
    return feed.icon_url;
  if (name == "description")
    return feed.description;
  if (name == "language")
    return feed.language;
  // Turned into text so that it fits the table's string values; a missing number stays missing and
  // does not become "0".
  if (name == "ttl")
    return feed.ttl.transform([](std::uint32_t ttl) { return std::to_string(ttl); });
  // Lets a case state how many posts there are. A feed with none gives "0" and not a missing
  // value.
  if (name == "items")
    return std::to_string(feed.items.size());
  // The names below read the first post, and calling front() on an empty list would be undefined
  // behaviour.
  if (feed.items.empty())
    return std::nullopt;
  const ParsedItem& item = feed.items.front();
  if (name == "item.key")
    return item.key;
  if (name == "item.title")
    return item.title;
  if (name == "item.excerpt")
    return item.excerpt;
  if (name == "item.url")
    return item.url;
  if (name == "item.author")
    return item.author;
  if (name == "item.content_html")
    return item.content_html;
  if (name == "item.thumbnail_url")
    return item.thumbnail_url;
  if (name == "item.published_at")
    return item.published_at;
  // A misspelled name in the table is recorded as a failure here. Without that, the returned
  // nullopt would look like a field that is rightly absent and could satisfy a case that expects
  // none.
  ADD_FAILURE() << "no field " << name;
  return std::nullopt;
}

// Sets down how the dialects are brought to one form. Dates come out in UTC with milliseconds,
// plain text content is escaped and wrapped in a paragraph, while markup is kept as markup, and a
// link inside content is resolved against the base address in force at that point.
TEST(FeedCorpus, DialectCasesMeanWhatTheirDescriptionsSay) {
  // A value of nullopt means that the field must be absent. The two guid cases show the
  // difference: a guid that serves as a link becomes the post's address, and one marked as not a
  // permalink leaves the address empty. The UTF-16 cases ask only for the number of posts, which
  // is enough to show that the document was decoded and parsed.
  const struct {
    std::string file, field;
    std::optional<std::string> value;
  } cases[] = {
      // RSS 2.0 and 0.9x
      {"wellformed/rss/channel_title.xml", "title", "Example feed"},
      {"wellformed/rss/channel_link.xml", "site_url", "http://example.com/"},
      {"wellformed/rss/channel_description_escaped_markup.xml", "description", "Example description"},
      {"wellformed/rss/channel_ttl.xml", "ttl", "60"},
      {"wellformed/rss/channel_image_url.xml", "icon_url", "http://example.org/url"},
      {"wellformed/rss/item_guid.xml", "item.key", "http://guid.example.com/"},
      {"wellformed/rss/item_guid_guidislink.xml", "item.url", "http://guid.example.com/"},
      {"wellformed/rss/item_guid_not_permalink.xml", "item.url", std::nullopt},
      {"wellformed/rss/item_link.xml", "item.url", "http://example.com/"},
      {"wellformed/rss/item_content_encoded.xml", "item.content_html", "<p>Example content</p>"},
      {"wellformed/rss/item_xhtml_body.xml", "item.content_html", "<p>Example content</p>"},
      {"wellformed/rss/item_description_naked_markup.xml", "item.excerpt", "Example description"},
      {"wellformed/rss/item_enclosure_url.xml", "item.thumbnail_url", "http://example.com/"},
      {"wellformed/rss/item_dc_creator.xml", "item.author", "Example editor"},
      {"wellformed/rss/item_author_map_author_detail_name.xml", "item.author", "Example editor"},
      {"wellformed/rss/item_pubDate.xml", "item.published_at", "2004-01-01T19:48:21.000Z"},
      {"wellformed/rss/rss_version_091_netscape.xml", "items", "0"},
      {"wellformed/media-rss/item_media_title1.xml", "item.title", "bar"},
      {"wellformed/media-rss/media_thumbnail.xml", "item.thumbnail_url", "http://example.com/thumbnail.jpg"},
      // RSS 1.0 and 0.90
      {"wellformed/rdf/rdf_channel_title.xml", "title", "Example feed"},
      {"wellformed/rdf/rdf_item_rdf_about.xml", "item.key", "http://example.org/1"},
      {"wellformed/rdf/rss090_item_title.xml", "item.title", "Item title"},
      {"wellformed/rss/item_dc_date.xml", "item.published_at", "2003-12-31T10:14:55.000Z"},
      {"wellformed/lang/channel_dc_language.xml", "language", "en"},
      // Atom 1.0 and 0.3
      {"wellformed/atom10/feed_title.xml", "title", "Example Atom"},
      {"wellformed/atom10/feed_icon.xml", "icon_url", "http://example.com/favicon.ico"},
      {"wellformed/atom10/feed_logo.xml", "icon_url", "http://example.com/logo.jpg"},
      {"wellformed/atom10/entry_id.xml", "item.key", "http://example.com/"},
      {"wellformed/atom10/entry_link_alternate_map_link_3.xml", "item.url", "http://www.example.com/alternate"},
      {"wellformed/atom10/entry_content_text_plain.xml", "item.content_html", "<p>Example Atom</p>"},
      {"wellformed/atom10/entry_content_inline_markup.xml", "item.content_html", "Example <b>Atom</b>"},
      // Only Atom 1.0 content carries base64; a summary of another type is text as written, where
      // the suite expects it decoded.
      {"wellformed/atom10/entry_content_base64.xml", "item.content_html", "Example <b>Atom</b>"},
      {"wellformed/atom10/entry_summary_base64.xml", "item.content_html", "<p>RXhhbXBsZSA8Yj5BdG9tPC9iPg==</p>"},
      {"wellformed/atom10/entry_title_escaped_markup.xml", "item.title", "Example Atom"},
      // Atom 0.3 content without a type is plain text, decoded from base64 here.
      {"wellformed/atom/entry_content_mode_base64.xml", "item.content_html", "<p>Example &lt;b&gt;Atom&lt;/b&gt;</p>"},
      {"wellformed/atom/feed_tagline.xml", "description", "Example Atom"},
      {"wellformed/atom/entry_modified.xml", "item.published_at", "2004-01-01T19:48:21.000Z"},
      {"wellformed/lang/feed_xml_lang_underscore.xml", "language", "en-us"},
      // Base addresses
      {"wellformed/base/entry_content_xml_base_inherit_2.xml", "item.content_html",
       "Example <a href=\"http://example.com/parent/test.html\">test</a>"},
      // Encodings and entities
      {"encoding/euc-kr.xml", "title", "\ub144"},
      {"encoding/utf-16le-bom.xml", "items", "0"},
      {"encoding/utf-16be-autodetect.xml", "items", "0"},
      {"wellformed/amp/amp01.xml", "item.title", "&"},
  };
  // Each row names one field of one document, so a document can appear in several rows and is
  // parsed afresh each time.
  for (const auto& c : cases) {
    // The file's bytes are handed over as they are, so recognising the encoding, as in the EUC-KR
    // and UTF-16 cases, is left to the parser.
    const auto feed = parse_feed(testing::read_file(corpus_dir() / c.file), corpus_base);
    // Fatal, because the next line dereferences the result. A refused document therefore ends the
    // test, whereas a wrong value is recorded and the remaining cases still run.
    ASSERT_TRUE(feed.has_value()) << c.file;
    EXPECT_EQ(field(*feed, c.field), c.value) << c.file << " " << c.field;
  }
}

} // namespace
} // namespace tessalytack::feeds
