// Feed bodies through parse_feed: each dialect, the encodings, the repair of stray ampersands, the
// post rules and the limits, and bodies built to hurt a parser.
#include "feeds/parse.hpp"

#include "support/http_server.hpp"
#include "support/temp_env.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <ostream>
#include <string>

using namespace std::string_literals;

namespace tessalytack::feeds {
namespace {

const url::Url feed_url = *url::Url::parse("https://example.org/feed.xml");

std::string shown(const std::optional<std::string>& text) { return text ? "\"" + *text + "\"" : "none"; }

} // namespace

void PrintTo(const ParsedItem& item, std::ostream* out) {
  *out << "{key \"" << item.key << "\", title \"" << item.title << "\", excerpt \"" << item.excerpt << "\", url "
       << shown(item.url) << ", author " << shown(item.author) << ", content_html " << shown(item.content_html)
       << ", thumbnail_url " << shown(item.thumbnail_url) << ", published_at " << shown(item.published_at) << ", full "
       << item.full << "}";
}

void PrintTo(const ParsedFeed& feed, std::ostream* out) {
  *out << "{title " << shown(feed.title) << ", site_url " << shown(feed.site_url) << ", icon_url "
       << shown(feed.icon_url) << ", description " << shown(feed.description) << ", language " << shown(feed.language)
       << ", ttl " << (feed.ttl ? std::to_string(*feed.ttl) : "none") << ", items [";
  for (const ParsedItem& item : feed.items) {
    *out << "\n  ";
    PrintTo(item, out);
  }
  *out << "]}";
}

namespace {

ParsedFeed parsed(std::string_view body, const url::Url& base = feed_url) {
  auto feed = parse_feed(body, base);
  EXPECT_TRUE(feed.has_value()) << body.substr(0, 200);
  return feed.value_or(ParsedFeed{});
}

std::string rss_items(std::string_view items, std::string_view channel = "") {
  return "<?xml version=\"1.0\"?><rss version=\"2.0\" xmlns:content=\"http://purl.org/rss/1.0/modules/content/\" "
         "xmlns:media=\"http://search.yahoo.com/mrss/\" xmlns:dc=\"http://purl.org/dc/elements/1.1/\"><channel>" +
         std::string(channel) + std::string(items) + "</channel></rss>";
}

std::string words(int count) {
  std::string out;
  for (int i = 0; i < count; ++i)
    out += i == 0 ? "word" : " word";
  return out;
}

TEST(ParseFeed, ReadsEachDialect) {
  const struct {
    std::string name, body;
    ParsedFeed feed;
  } cases[] = {
      {"RSS 2.0",
       rss_items("<item><title>First &amp; best</title><link>https://example.org/1</link><guid isPermaLink=\"false\"> "
                 "g-1 </guid><pubDate>Mon, 02 Jan 2006 15:04:05 GMT</pubDate><description>Short</description>"
                 "<content:encoded><![CDATA[<p>Body <img src=\"/i.png\"></p>]]></content:encoded>"
                 "<dc:creator>Ann</dc:creator></item>",
                 "<title>Site</title><link>https://example.org/</link><description>About &lt;b&gt;it&lt;/b&gt;"
                 "</description><language>en_US</language><ttl>60</ttl><image><url>/logo.png</url></image>"),
       {.items = {{.key = "g-1",
                   .title = "First & best",
                   .excerpt = "Short",
                   .url = "https://example.org/1",
                   .author = "Ann",
                   .content_html = "<p>Body <img src=\"https://example.org/i.png\"></p>",
                   .thumbnail_url = "https://example.org/i.png",
                   .published_at = "2006-01-02T15:04:05.000Z"}},
        .title = "Site",
        .site_url = "https://example.org/",
        .icon_url = "https://example.org/logo.png",
        .description = "About it",
        .language = "en-us",
        .ttl = 60}},
      {"RSS 0.91 without guid: the link is the key",
       "<rss version=\"0.91\"><channel><title>Old</title><item><title>T</title><link>http://example.org/a</link>"
       "</item></channel></rss>",
       {.items = {{.key = "http://example.org/a", .title = "T", .url = "http://example.org/a"}}, .title = "Old"}},
      {"RSS 1.0",
       "<rdf:RDF xmlns:rdf=\"http://www.w3.org/1999/02/22-rdf-syntax-ns#\" xmlns=\"http://purl.org/rss/1.0/\" "
       "xmlns:dc=\"http://purl.org/dc/elements/1.1/\"><channel rdf:about=\"https://example.org/\"><title>R</title>"
       "<link>https://example.org/</link><dc:language>de</dc:language></channel>"
       "<item rdf:about=\"https://example.org/r1\"><title>One</title><link>https://example.org/r1</link>"
       "<dc:date>2003-12-31T10:14:55-08:00</dc:date></item></rdf:RDF>",
       {.items = {{.key = "https://example.org/r1",
                   .title = "One",
                   .url = "https://example.org/r1",
                   .published_at = "2003-12-31T18:14:55.000Z"}},
        .title = "R",
        .site_url = "https://example.org/",
        .language = "de"}},
      {"Atom 1.0",
       "<feed xmlns=\"http://www.w3.org/2005/Atom\" xml:lang=\"fr-CA\"><title type=\"html\">A &lt;i&gt;feed&lt;/i&gt;"
       "</title><subtitle>Sub</subtitle><link rel=\"self\" href=\"https://example.org/feed.xml\"/>"
       "<link href=\"https://example.org/home\"/><logo>/logo.png</logo><icon>/icon.png</icon>"
       "<author><name>Feed Author</name></author><entry><id>urn:a:1</id><title>E</title>"
       "<link rel=\"alternate\" href=\"/e1\"/><summary>line one\n\nline &lt;two&gt;</summary>"
       "<updated>2020-05-06T07:08:09Z</updated></entry></feed>",
       {.items = {{.key = "urn:a:1",
                   .title = "E",
                   .excerpt = "line one line <two>",
                   .url = "https://example.org/e1",
                   .author = "Feed Author",
                   .content_html = "<p>line one</p><p>line &lt;two&gt;</p>",
                   .published_at = "2020-05-06T07:08:09.000Z"}},
        .title = "A feed",
        .site_url = "https://example.org/home",
        .icon_url = "https://example.org/icon.png",
        .description = "Sub",
        .language = "fr-ca"}},
      {"a single Atom entry",
       "<entry xmlns=\"http://www.w3.org/2005/Atom\"><id>only</id><title>Alone</title>"
       "<content type=\"xhtml\"><div xmlns=\"http://www.w3.org/1999/xhtml\"><p>Hi <b>there</b></p></div></content>"
       "<published>2021-01-01T00:00:00+01:00</published></entry>",
       {.items = {{.key = "only",
                   .title = "Alone",
                   .excerpt = "Hi there",
                   .content_html = "<p>Hi <b>there</b></p>",
                   .published_at = "2020-12-31T23:00:00.000Z"}}}},
      {"JSON Feed 1.1",
       R"({"version":"https://jsonfeed.org/version/1.1","title":"J","home_page_url":"https://example.org/j",
           "favicon":"/fav.ico","icon":"/big.png","language":"en",
           "items":[{"id":"1","url":"https://example.org/j/1","title":"One","content_html":"<p>x</p>",
                     "image":"/img/a.png","date_published":"2024-02-03T04:05:06Z","authors":[{"name":"Jo"}]},
                    {"url":"https://example.org/j/2","content_text":"Plain\n\ntext","banner_image":"/b.png"},
                    {"id":3,"title":"Three","summary":"S","image":"https://cdn.example/3.png"}]})",
       {.items = {{.key = "1",
                   .title = "One",
                   .excerpt = "x",
                   .url = "https://example.org/j/1",
                   .author = "Jo",
                   .content_html = "<p>x</p>",
                   .thumbnail_url = "https://example.org/img/a.png",
                   .published_at = "2024-02-03T04:05:06.000Z"},
                  {.key = "https://example.org/j/2",
                   .title = "Plain text",
                   .excerpt = "Plain text",
                   .url = "https://example.org/j/2",
                   .content_html = "<p>Plain</p><p>text</p>",
                   .thumbnail_url = "https://example.org/b.png"},
                  {.key = "3",
                   .title = "Three",
                   .excerpt = "S",
                   .content_html = "<p>S</p>",
                   .thumbnail_url = "https://cdn.example/3.png"}},
        .title = "J",
        .site_url = "https://example.org/j",
        .icon_url = "https://example.org/fav.ico",
        .language = "en"}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(parsed(c.body), c.feed) << c.name;
}

TEST(ParseFeed, ResolvesAgainstXmlBase) {
  const ParsedFeed feed =
      parsed("<feed xmlns=\"http://www.w3.org/2005/Atom\" xml:base=\"https://base.example/dir/\">"
             "<link href=\"home\"/><entry xml:base=\"posts/\"><id>x</id><link href=\"p1.html\"/>"
             "<content type=\"html\">&lt;img src=\"pic.png\"&gt;&lt;a href=\"../up\"&gt;u&lt;/a&gt;</content>"
             "</entry></feed>");
  EXPECT_EQ(feed.site_url, "https://base.example/dir/home");
  ASSERT_EQ(feed.items.size(), 1u);
  EXPECT_EQ(feed.items[0].url, "https://base.example/dir/posts/p1.html");
  EXPECT_EQ(feed.items[0].content_html,
            "<img src=\"https://base.example/dir/posts/pic.png\"><a href=\"https://base.example/dir/up\">u</a>");
  EXPECT_EQ(feed.items[0].thumbnail_url, "https://base.example/dir/posts/pic.png");
}

TEST(ParseFeed, ReadsTextsAsTheirMarkupSays) {
  const struct {
    std::string name, body, title, excerpt;
  } cases[] = {
      {"CDATA",
       rss_items("<item><guid>c</guid><title><![CDATA[Fish & <b>Chips</b>]]></title>"
                 "<description><![CDATA[<p>A &amp; B</p>]]></description></item>"),
       "Fish & Chips", "A & B"},
      {"HTML entities the XML does not declare",
       rss_items("<item><guid>n</guid><title>a&nbsp;b &copy; c</title><description>x&hellip;</description></item>"),
       "a b © c", "x…"},
      {"markup escaped twice",
       rss_items("<item><guid>t</guid><title>&amp;lt;b&amp;gt;News&amp;lt;/b&amp;gt;</title>"
                 "</item>"),
       "News", ""},
  };
  for (const auto& c : cases) {
    const ParsedFeed feed = parsed(c.body);
    ASSERT_EQ(feed.items.size(), 1u) << c.name;
    EXPECT_EQ(feed.items[0].title, c.title) << c.name;
    EXPECT_EQ(feed.items[0].excerpt, c.excerpt) << c.name;
  }
}

TEST(ParseFeed, ReadsEachEncoding) {
  const auto utf16le = [](std::string_view ascii) {
    std::string out = "\xFF\xFE";
    for (const char c : ascii) {
      out.push_back(c);
      out.push_back('\0');
    }
    return out;
  };
  const auto utf16be_without_mark = [](std::string_view ascii) {
    std::string out;
    for (const char c : ascii) {
      out.push_back('\0');
      out.push_back(c);
    }
    return out;
  };
  const struct {
    std::string name, body, title;
  } cases[] = {
      {"windows-1252 bytes labelled ISO-8859-1",
       "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?><rss><channel><title>\x93quoted\x94 caf\xE9</title>"
       "</channel></rss>",
       "\u201cquoted\u201d café"},
      {"UTF-16LE with a byte order mark",
       utf16le("<?xml version=\"1.0\" encoding=\"UTF-16\"?><rss><channel><title>Wide</title></channel></rss>"), "Wide"},
      {"UTF-16BE without a mark", utf16be_without_mark("<rss><channel><title>Big</title></channel></rss>"), "Big"},
      {"UTF-8 with a mark", "\xEF\xBB\xBF<rss><channel><title>caf\xC3\xA9</title></channel></rss>", "café"},
      {"a declared KOI8-R",
       "<?xml version=\"1.0\" encoding=\"koi8-r\"?><rss><channel><title>\xF0\xD2\xC9"
       "</title></channel></rss>",
       "\u041f\u0440\u0438"},
      {"undeclared bytes that are no UTF-8", "<rss><channel><title>na\xEFve</title></channel></rss>", "naïve"},
      {"a UTF-8 text cut inside a character",
       "<?xml version=\"1.0\" encoding=\"utf-8\"?><rss><channel><title>caf\xC3</title></channel></rss>", "caf\uFFFD"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(parsed(c.body).title, c.title) << c.name;

  // A body that ends in the middle of a character after its root.
  EXPECT_EQ(parsed("<rss><channel><title>t</title></channel></rss>\n\xE2\x82").title, "t");
}

TEST(ParseFeed, RepairsStrayAmpersandsWhereTheEncodingAllowsIt) {
  const struct {
    std::string name, body;
    std::optional<std::string> title;
  } cases[] = {
      {"a bare ampersand", "<rss><channel><title>Fish & Chips</title></channel></rss>", "Fish & Chips"},
      {"references kept, broken ones repaired",
       "<rss><channel><title>&nbsp;&#169;&#; &#x; &; &x-y.z_1;</title></channel></rss>", "©&#; &#x; &; &x-y.z_1;"},
      {"CDATA and comments untouched",
       "<rss><channel><!-- a & b --><title><![CDATA[x & y]]> & z</title></channel></rss>", "x & y & z"},
      {"windows-1252 is patched",
       "<?xml version=\"1.0\" encoding=\"windows-1252\"?><rss><channel><title>A & B"
       "</title></channel></rss>",
       "A & B"},
      {"an unknown label is patched",
       "<?xml version=\"1.0\" encoding=\"x-nonsense\"?><rss><channel><title>A & B"
       "</title></channel></rss>",
       "A & B"},
      // Left unpatched; the XML reader takes a bare "&" as it stands.
      {"ISO-2022-JP is not patched",
       "<?xml version=\"1.0\" encoding=\"ISO-2022-JP\"?><rss><channel><title>A & B"
       "</title></channel></rss>",
       "A & B"},
      {"nor is UTF-16",
       "\xFF\xFE<\0r\0s\0s\0>\0<\0c\0h\0a\0n\0n\0e\0l\0>\0<\0t\0i\0t\0l\0e\0>\0&\0<\0/\0t\0i\0t\0l\0e\0>"
       "\0<\0/\0c\0h\0a\0n\0n\0e\0l\0>\0<\0/\0r\0s\0s\0>\0"s,
       "&"},
  };
  for (const auto& c : cases) {
    const auto feed = parse_feed(c.body, feed_url);
    if (c.title) {
      ASSERT_TRUE(feed.has_value()) << c.name;
      EXPECT_EQ(feed->title, c.title) << c.name;
    } else {
      EXPECT_EQ(feed, std::unexpected(FeedParseError::Unparsable)) << c.name;
    }
  }
  EXPECT_EQ(find_stray_ampersand("a &amp; b & c", 0), 10u);
  EXPECT_EQ(find_stray_ampersand("<?pi & ?>&", 0), 9u);
  EXPECT_EQ(find_stray_ampersand("<!-- & unclosed", 0), std::nullopt);
  EXPECT_EQ(find_stray_ampersand("&" + std::string(31, 'a') + ";", 0), std::nullopt);
  EXPECT_EQ(find_stray_ampersand("&" + std::string(32, 'a') + ";", 0), 0u); // a name of 32 bytes is too long
}

TEST(ParseFeed, GivesEntriesWithoutIdsTheSameKeyEachTime) {
  const std::string body = rss_items("<item><title>No id one</title></item><item><title>No id two</title></item>"
                                     "<item><description>Only text</description></item>");
  const ParsedFeed first = parsed(body);
  const ParsedFeed second = parsed(body);
  ASSERT_EQ(first.items.size(), 3u);
  EXPECT_EQ(first, second);
  EXPECT_NE(first.items[0].key, first.items[1].key);
  EXPECT_NE(first.items[1].key, first.items[2].key);
  EXPECT_FALSE(first.items[0].key.empty());
}

TEST(ParseFeed, KeepsTheFirstOfEqualKeysAndAtMost500Items) {
  std::string items;
  for (int i = 0; i < 501; ++i)
    items += "<item><guid>id-" + std::to_string(i) + "</guid></item>";
  const ParsedFeed many = parsed(rss_items(items));
  ASSERT_EQ(many.items.size(), 500u);
  EXPECT_EQ(many.items.back().key, "id-499");

  const ParsedFeed same = parsed(rss_items("<item><guid> x </guid><title>first</title></item>"
                                           "<item><guid>x</guid><title>second</title></item>"));
  ASSERT_EQ(same.items.size(), 1u);
  EXPECT_EQ(same.items[0].title, "first");
}

TEST(ParseFeed, ChoosesFeedFieldsByTheirRules) {
  EXPECT_EQ(
      parsed(rss_items("", "<link>https://example.org/feed.xml</link><link>https://example.org/</link>")).site_url,
      std::nullopt);
  EXPECT_EQ(parsed(rss_items("", "<link>javascript:alert(1)</link><link>/home</link>")).site_url,
            "https://example.org/home");
  EXPECT_EQ(parsed("<feed xmlns=\"http://www.w3.org/2005/Atom\"><logo>/l.png</logo></feed>").icon_url,
            "https://example.org/l.png");
  EXPECT_EQ(parsed(rss_items("", "<title>  </title><language>english</language>")),
            (ParsedFeed{.title = std::nullopt, .language = std::nullopt}));
}

TEST(ParseFeed, FallsBackForTitlesAndCountsWordsForFullText) {
  const ParsedFeed feed = parsed(rss_items("<item><guid>a</guid><description>Hello world</description></item>"
                                           "<item><guid>b</guid><link>https://example.org/b</link></item>"
                                           "<item><guid isPermaLink=\"false\">c</guid></item>"
                                           "<item><guid>d</guid><title>149</title><content:encoded>" +
                                           words(149) +
                                           "</content:encoded></item><item><guid>e</guid><title>150</title>"
                                           "<content:encoded>" +
                                           words(150) + "</content:encoded></item>"));
  ASSERT_EQ(feed.items.size(), 5u);
  EXPECT_EQ(feed.items[0].title, "Hello world");
  EXPECT_EQ(feed.items[1].title, "https://example.org/b");
  EXPECT_EQ(feed.items[2].title, "c");
  EXPECT_FALSE(feed.items[3].full);
  EXPECT_TRUE(feed.items[4].full);
}

// Readings that real feeds need, each with its document in tests/fixtures/feed-readings.
TEST(ParseFeed, ReadsWhatRealFeedsWrite) {
  const auto parsed = [](const char* name) {
    const std::string body = testing::read_file(testing::fixtures_dir() / "feed-readings" / name);
    auto feed = parse_feed(body, feed_url);
    EXPECT_TRUE(feed) << name;
    return feed ? *feed : ParsedFeed{};
  };

  // A picture named by its medium alone is a thumbnail.
  const ParsedFeed media = parsed("media-medium-image.xml");
  ASSERT_EQ(media.items.size(), 1u);
  EXPECT_EQ(media.items[0].thumbnail_url, "https://cdn.photos.example/harbour/large");

  // A title, subtitle or summary of a type that is no text stays text ("News" and "Good" are
  // well-formed base64); only the content is base64.
  const ParsedFeed typed = parsed("atom-title-unknown-type.xml");
  EXPECT_EQ(typed.title, "News");
  EXPECT_EQ(typed.description, "Daily notes");
  ASSERT_EQ(typed.items.size(), 1u);
  EXPECT_EQ(typed.items[0].title, "Good");
  EXPECT_EQ(typed.items[0].excerpt, "Read <me>");
  EXPECT_EQ(typed.items[0].content_html, "<p>Body</p>");

  // Inline XML in an Atom 0.3 summary is markup, not text with its tags.
  const ParsedFeed old = parsed("atom03-inline-summary.xml");
  ASSERT_EQ(old.items.size(), 1u);
  EXPECT_EQ(old.items[0].excerpt, "The roses are out.");
  ASSERT_TRUE(old.items[0].content_html);
  EXPECT_NE(old.items[0].content_html->find("<b>roses</b>"), std::string::npos) << *old.items[0].content_html;

  // An icon's own xml:base holds for its address.
  EXPECT_EQ(parsed("atom-icon-xml-base.xml").icon_url, "https://static.example/assets/favicon.png");
}

TEST(ParseFeed, PicksThumbnailsInOrder) {
  const struct {
    std::string name, item;
    std::optional<std::string> thumbnail;
  } cases[] = {
      {"media thumbnail first",
       "<media:content url=\"/c.jpg\" type=\"image/jpeg\"/><media:thumbnail url=\"/t.jpg\"/>"
       "<description>&lt;img src=\"/d.png\"&gt;</description>",
       "https://example.org/t.jpg"},
      {"a group's thumbnail",
       "<media:group><media:content url=\"/v.mp4\" type=\"video/mp4\"/>"
       "<media:thumbnail url=\"/g.jpg\"/></media:group>",
       "https://example.org/g.jpg"},
      {"a video whose address ends in .jpg is no picture", "<media:content url=\"/x.jpg\" type=\"video/mp4\"/>",
       std::nullopt},
      {"the same address without a type is", "<media:content url=\"/x.jpg\"/>", "https://example.org/x.jpg"},
      {"an enclosure of type image/JPEG", "<enclosure url=\"/e.jpg\" type=\"image/JPEG\"/>",
       "https://example.org/e.jpg"},
      {"not one of type Image/jpeg", "<enclosure url=\"/e.jpg\" type=\"Image/jpeg\"/>", std::nullopt},
      {"a tracking pixel is passed over",
       "<description>&lt;img src=\"/px.gif\" width=\"1\"&gt;&lt;img src=\"/real.jpg\"&gt;</description>",
       "https://example.org/real.jpg"},
      {"no javascript: picture", "<media:thumbnail url=\"javascript:alert(1)\"/>", std::nullopt},
      {"no data: picture", "<description>&lt;img src=\"data:image/png;base64,AAAA\"&gt;</description>", std::nullopt},
  };
  for (const auto& c : cases) {
    const ParsedFeed feed = parsed(rss_items("<item><guid>x</guid>" + c.item + "</item>"));
    ASSERT_EQ(feed.items.size(), 1u) << c.name;
    EXPECT_EQ(feed.items[0].thumbnail_url, c.thumbnail) << c.name;
  }
}

TEST(ParseFeed, KeepsUnsafeAndOddLinksOutOfPosts) {
  const ParsedFeed feed = parsed(rss_items("<item><guid>j</guid><link>javascript:alert(1)</link></item>"
                                           "<item><guid>d</guid><link>data:text/html,hi</link></item>"
                                           "<item><guid>q</guid><link>/say?\"hi\"</link>"
                                           "<description>&lt;a href='/x?\"q\"'&gt;x&lt;/a&gt;</description></item>"));
  ASSERT_EQ(feed.items.size(), 3u);
  EXPECT_EQ(feed.items[0].url, std::nullopt);
  EXPECT_EQ(feed.items[1].url, std::nullopt);
  EXPECT_EQ(feed.items[2].url, "https://example.org/say?%22hi%22");
  EXPECT_EQ(feed.items[2].content_html, "<a href='https://example.org/x?%22q%22'>x</a>");
}

TEST(ParseFeed, CutsLongBodiesBeforeATag) {
  // Multi-byte text up to the cut, then a tag across it.
  std::string body(524'280, 'a');
  body += "\xC3\xA9<img src=\"https://example.org/big.png\">";
  body += std::string(600'000 - body.size(), 'b');
  const ParsedFeed feed =
      parsed(rss_items("<item><guid>long</guid><content:encoded><![CDATA[" + body + "]]></content:encoded></item>"));
  ASSERT_EQ(feed.items.size(), 1u);
  EXPECT_EQ(feed.items[0].content_html, std::string(524'280, 'a') + "\xC3\xA9");
}

TEST(ParseFeed, StripsControlCharactersFromEveryText) {
  const ParsedFeed feed = parsed(rss_items("<item><guid>k&#1;</guid><title>Bell\x07 and\ttab</title>"
                                           "<description>a\x01"
                                           "b</description><author>x\x1f</author></item>",
                                           "<title>Feed\x0b</title>"));
  ASSERT_EQ(feed.items.size(), 1u);
  EXPECT_EQ(feed.title, "Feed");
  EXPECT_EQ(feed.items[0].title, "Bell and tab");
  EXPECT_EQ(feed.items[0].key, "k");
  EXPECT_EQ(feed.items[0].content_html, "ab");
  EXPECT_EQ(feed.items[0].author, "x");
}

TEST(ParseFeed, RefusesWhatItCannotRead) {
  const std::string padded_feed = [] {
    std::string feed = "<rss><channel><title>big</title></channel></rss>";
    return feed + std::string(kMaxFeedBytes - feed.size(), ' ');
  }();
  EXPECT_TRUE(parse_feed(padded_feed, feed_url).has_value());
  EXPECT_EQ(parse_feed(padded_feed + " ", feed_url), std::unexpected(FeedParseError::TooLarge));

  const struct {
    std::string name, body;
  } unparsable[] = {
      {"nothing to read", std::string(8192, ' ') + "<rss><channel/></rss>"},
      {"plain text", "just words"},
      {"a web page", "<!DOCTYPE html><html><head><title>x</title></head></html>"},
      {"mismatched tags", "<rss><channel><title>x</channel></title></rss>"},
      {"a cut document", "<rss><channel><title>x</title>"},
      {"JSON Feed version 2", R"({"version":"https://jsonfeed.org/version/2","items":[]})"},
      {"JSON without a version", R"({"items":[]})"},
      {"malformed JSON", R"({"version":"https://jsonfeed.org/version/1",)"},
      {"an empty body", ""},
  };
  for (const auto& c : unparsable)
    EXPECT_EQ(parse_feed(c.body, feed_url), std::unexpected(FeedParseError::Unparsable)) << c.name;
}

TEST(ParseFeed, NeverExpandsOrFetchesEntities) {
  testing::HttpServer server;
  server.route("*", "/*", testing::HttpResponse{.body = "fetched"});
  std::string laughs = "<?xml version=\"1.0\"?><!DOCTYPE rss [<!ENTITY lol \"lol\">";
  for (int level = 1; level <= 9; ++level) {
    laughs += "<!ENTITY lol" + std::to_string(level) + " \"";
    for (int i = 0; i < 10; ++i)
      laughs += "&lol" + (level == 1 ? std::string() : std::to_string(level - 1)) + ";";
    laughs += "\">";
  }
  laughs += "]><rss><channel><title>&lol9;</title></channel></rss>";
  const ParsedFeed bomb = parsed(laughs);
  EXPECT_EQ(bomb.title, "&lol9;");

  const ParsedFeed external =
      parsed("<?xml version=\"1.0\"?><!DOCTYPE rss [<!ENTITY net SYSTEM \"" + server.url("/entity") +
             "\"><!ENTITY file SYSTEM \"file:///etc/hostname\"><!ENTITY % dtd SYSTEM \"" + server.url("/dtd") +
             "\"> %dtd;]><rss><channel><title>&net;&file;</title></channel></rss>");
  EXPECT_EQ(external.title, "&net;&file;");
  EXPECT_TRUE(server.requests().empty());
}

TEST(ParseFeed, SurvivesDeepNesting) {
  std::string deep_xml = rss_items("<item><guid>deep</guid><description>");
  deep_xml.resize(deep_xml.size() - std::string("</channel></rss>").size());
  for (int i = 0; i < 100'000; ++i)
    deep_xml += "<a>";
  for (int i = 0; i < 100'000; ++i)
    deep_xml += "</a>";
  deep_xml += "</description></item></channel></rss>";
  ASSERT_LE(deep_xml.size(), kMaxFeedBytes);
  EXPECT_EQ(parsed(deep_xml).items.size(), 1u);

  std::string deep_json = R"({"version":"https://jsonfeed.org/version/1","items":[{"id":"j","x":)";
  deep_json += std::string(100'000, '[') + std::string(100'000, ']') + "}]}";
  EXPECT_EQ(parsed(deep_json).items.size(), 1u);
}

TEST(LooksLikeFeed, TellsFeedsFromPages) {
  const auto utf16le = [](std::string_view ascii) {
    std::string out;
    for (const char c : ascii) {
      out.push_back(c);
      out.push_back('\0');
    }
    return out;
  };
  const struct {
    std::string body;
    bool feed;
  } cases[] = {
      {"\xEF\xBB\xBF \n<?xml version=\"1.0\"?><!-- c --><RSS version=\"2.0\">", true},
      {utf16le("<feed xmlns=\"http://www.w3.org/2005/Atom\">"), true},
      {"<rdf:RDF xmlns:rdf=\"x\">", true},
      {R"({"version": "https://jsonfeed.org/version/1.1", "items": []})", true},
      {R"({"version": "1.1", "items": []})", false},
      {"<!DOCTYPE html><html><body>", false},
      {"<?xml version=\"1.0\"", false},
      {"plain", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(looks_like_feed(c.body), c.feed) << c.body;
}

} // namespace
} // namespace tessalytack::feeds
