// The text and link rules of feed posts, each as a table of inputs and what they give.
#include "feeds/feed_dates.hpp"
#include "feeds/feed_text.hpp"
#include "feeds/parse.hpp"
#include "html/text_paragraphs.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace tessalytack::feeds {
namespace {

// Meant for literals known to be valid addresses, since the parse result is dereferenced without a
// check.
url::Url address(std::string_view text) { return *url::Url::parse(text); }

// White space runs become one space and the ends are trimmed, so the space that the first "<p>"
// would make is not seen in "One Two". Inline tags such as "<b>" join their neighbours, and a
// dropped script, style or template leaves no gap: "xz".
TEST(HtmlToText, JoinsWordsAndDropsMarkupScriptsAndStyles) {
  const struct {
    std::string html, text;
  } cases[] = {
      {"  plain\t text\n here ", "plain text here"},
      {"a\u00a0b", "a b"}, // no-break space is white space
      {"<p>One</p><p>Two</p>", "One Two"},
      {"in<b>line</b>", "inline"},
      {"a<br>b<li>c</li>", "a b c"},
      {"x<script>var y = 1;</script><style>p{}</style><template>t</template>z", "xz"},
      {"caf&eacute; &amp; &lt;tea&gt;&nbsp;time", "café & <tea> time"},
      {"<div><h2>Head</h2><p>body</p></div>", "Head body"},
      {"<h2>Head</h2>tail", "Headtail"}, // only an element's start makes a space
      {"", ""},
  };
  for (const auto& c : cases)
    EXPECT_EQ(html_to_text(c.html), c.text) << c.html;
}

TEST(TitleText, UndoesMarkupEscapedTwice) {
  // Decoding once gives "<b>News</b>", which is still markup. It takes a second reading to leave
  // the bare word.
  EXPECT_EQ(title_text("&lt;b&gt;News&lt;/b&gt;"), "News");
  // Decoding once already gives the final text. Its loose ampersands form no references, so
  // reading it again must leave them as they are.
  EXPECT_EQ(title_text("AT&amp;T &amp; friends"), "AT&T & friends");
  EXPECT_EQ(title_text("Plain title"), "Plain title");
}

// The limit counts characters and includes the ellipsis, so at most max - 1 characters of the text
// remain. With a limit of 12, "one two three four five" is first held to "one two thr" and then
// goes back to the space at 7. In "héllo wörld and more" the first 11 characters end right before
// a space, so the second word stays whole.
TEST(ShortenText, CutsAtAWordInTheSecondHalfAndNeverPassesTheLimit) {
  // With no space to go back to, the word is cut at the length itself: 599 letters and the
  // ellipsis make 600 characters.
  const std::string long_word(700, 'a');
  const struct {
    std::string text;
    std::size_t max;
    std::string shortened;
  } cases[] = {
      {"short", 10, "short"},
      {"exactly ten", 11, "exactly ten"},
      {long_word, 600, std::string(599, 'a') + "\u2026"},
      {"one two three four five", 12, "one two\u2026"},  // space at byte 7 > 11 / 2
      {"a bcdefghijklmnop", 10, "a bcdefgh\u2026"},      // space in the first half: cut at the length
      {"héllo wörld and more", 12, "héllo wörld\u2026"}, // counts characters, not bytes
      {"word   spaced   text", 10, "word\u2026"},        // trailing white space goes
  };
  for (const auto& c : cases) {
    const std::string out = shorten_text(c.text, c.max);
    EXPECT_EQ(out, c.shortened) << c.text;
  }
}

// The split is on two adjacent "\n". In "\r\n\r\n" a "\r" stands between them, so the text stays
// one paragraph. A third "\n" is trimmed from the next block, and a block of white space gives no
// paragraph. Quotes are left alone, while an "&" that already begins an entity is escaped again.
TEST(TextParagraphs, WrapsBlocksBetweenBlankLinesAndEscapesMarkup) {
  const struct {
    std::string text, html;
  } cases[] = {
      {"one\n\ntwo\n\nthree", "<p>one</p><p>two</p><p>three</p>"},
      {"one\n\n\ntwo", "<p>one</p><p>two</p>"},
      {"a & b < c > d \"q\" 'a'", "<p>a &amp; b &lt; c &gt; d \"q\" 'a'</p>"},
      {"&amp; stays escaped", "<p>&amp;amp; stays escaped</p>"},
      {"line\nbreak kept", "<p>line\nbreak kept</p>"},
      {"crlf\r\n\r\nnot split", "<p>crlf\r\n\r\nnot split</p>"},
      {" \n\n \t ", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(html::text_paragraphs_html(c.text), c.html) << c.text;
    // The feed function has to give the same HTML as the general one, so one table serves both.
    EXPECT_EQ(text_to_paragraphs(c.text), c.html);
  }
}

// The link comes back in its normalised form, with the host in lower case and quotes in the query
// as %22. An empty href gives nothing, although by URL rules it would resolve to the base itself.
TEST(AbsoluteHttpLink, ResolvesAndKeepsOnlyHttpAndHttps) {
  const url::Url base = address("https://example.org/blog/post.html");
  const struct {
    std::string href;
    std::optional<std::string> link;
  } cases[] = {
      {"/a.png", "https://example.org/a.png"},
      {"  other.html ", "https://example.org/blog/other.html"},
      {"http://Other.TEST/x", "http://other.test/x"},
      {"javascript:alert(1)", std::nullopt},
      {"data:image/png;base64,AAAA", std::nullopt},
      {"mailto:someone@example.org", std::nullopt},
      {"", std::nullopt},
      {"http://[bad", std::nullopt},
      {"/q?a=\"b\"", "https://example.org/q?a=%22b%22"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(absolute_http_link(base, c.href), c.link) << c.href;
}

TEST(FindAttributeValue, FindsValuesOnlyInsideTags) {
  const struct {
    std::string html;
    // The three numbers are byte offsets: where the name starts, where the value starts, and one
    // past the value's end. In the first case "src" starts at 5, the quote is at 9 and "a.png"
    // fills 10 to 15. An unclosed quote runs to the end of the text, and a name without "=" is
    // passed over for a later one.
    std::optional<AttributeValue> found;
  } cases[] = {
      {"<img src=\"a.png\">", AttributeValue{5, 10, 15}},
      {"<img src='a.png'>", AttributeValue{5, 10, 15}},
      {"<img src = a.png>", AttributeValue{5, 11, 16}},
      {"<img/src=a>", AttributeValue{5, 9, 10}},
      {"src=a.png", std::nullopt},        // nothing before the name
      {"text src=a <b>", std::nullopt},   // outside any tag
      {"<img data-src=x>", std::nullopt}, // part of another name
      {"<img src=\"open", AttributeValue{5, 10, 14}},
      {"<img src=   ", std::nullopt},
      {"<img src src=x>", AttributeValue{9, 13, 14}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(find_attribute_value(c.html, 0, "src"), c.found) << c.html;
}

// The new address replaces just the value, so the tag's case and quoting stay as written, even
// without quotes. An apostrophe becomes %27, which keeps it from ending a value in single quotes.
// Fragments and addresses with their own scheme stay byte for byte.
TEST(AbsoluteBodyLinks, ResolvesRelativeValuesAndLeavesTheRest) {
  const url::Url base = address("https://news.example/2024/article.html");
  const struct {
    std::string body, rewritten;
  } cases[] = {
      {"<img src=\"/a.png\">", "<img src=\"https://news.example/a.png\">"},
      {"<a href=\"#top\">t</a>", "<a href=\"#top\">t</a>"},
      {"<a href=\"mailto:x@y.z\">m</a>", "<a href=\"mailto:x@y.z\">m</a>"},
      {"<img src=\"data:image/png;base64,AA\">", "<img src=\"data:image/png;base64,AA\">"},
      {"<img src=\"http://cdn.example/b.png\">", "<img src=\"http://cdn.example/b.png\">"},
      {"<a href=\"page?a=1&amp;b=2\">q</a>", "<a href=\"https://news.example/2024/page?a=1&b=2\">q</a>"},
      {"<a href=\" rel \">x</a>", "<a href=\"https://news.example/2024/rel\">x</a>"},
      {"<a href=\"it's\">x</a>", "<a href=\"https://news.example/2024/it%27s\">x</a>"},
      {"<A HREF=up.html>x</A> src=not.html", "<A HREF=https://news.example/2024/up.html>x</A> src=not.html"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(absolute_body_links(c.body, base), c.rewritten) << c.body;
}

TEST(CutHtml, CutsAtACharacterBoundaryAndNeverInsideATag) {
  EXPECT_EQ(cut_html("abcdef", 10), "abcdef");
  // Eight bytes would end inside the img tag, after "abc<img ", so the cut goes back to before its
  // "<".
  EXPECT_EQ(cut_html("abc<img src=x>def", 8), "abc");
  // The limit falls between tags, so nothing is taken back. The open "<b>" is left without an end
  // tag.
  EXPECT_EQ(cut_html("ab<b>cd</b>", 7), "ab<b>cd");
  EXPECT_EQ(cut_html("aé", 2), "a"); // é is two bytes
  // The euro sign fills bytes 1 to 3 and the limit takes in two of them, so the whole character
  // goes.
  EXPECT_EQ(cut_html("a€b", 3), "a");
}

// One dimension of 1 is enough to pass a picture over, and blanks around the number do not hide
// it. A width of 10 is kept, so the value is not matched by its first digit.
TEST(FirstContentImage, PassesOverTrackingPixels) {
  const url::Url base = address("https://site.example/post/");
  const struct {
    std::string html;
    std::optional<std::string> image;
  } cases[] = {
      {"<p><img src=\"pic.jpg\"></p>", "https://site.example/post/pic.jpg"},
      {"<img src=\"t.gif\" width=\" 1 \"><img src=\"/real.png\">", "https://site.example/real.png"},
      {"<img src=\"t.gif\" height=\"1\"><img src=\"b.png\" width=\"10\">", "https://site.example/post/b.png"},
      {"<img src=\"javascript:x\"><img src=\"ok.png\">", "https://site.example/post/ok.png"},
      {"<img alt=\"no src\">", std::nullopt},
      {"no markup", std::nullopt},
  };
  for (const auto& c : cases)
    EXPECT_EQ(first_content_image(c.html, base), c.image) << c.html;
}

// A given media type decides alone: "/a.jpg" sent as video/mp4 is no image. Without a type the
// path's ending counts, in either case and without the query or fragment, as in "/a.JPEG?w=100#x".
TEST(MediaImageLink, UsesTheMediaTypeElseTheFileEnding) {
  const url::Url base = address("https://site.example/feed");
  const struct {
    MediaContent content;
    std::optional<std::string> image;
  } cases[] = {
      {{"/a.jpg", "image/jpeg"}, "https://site.example/a.jpg"},
      {{"/a.jpg", "video/mp4"}, std::nullopt},
      {{"/a.jpg", std::nullopt}, "https://site.example/a.jpg"},
      {{"/a.JPEG?w=100#x", std::nullopt}, "https://site.example/a.JPEG?w=100#x"},
      {{"/clip.mp4", std::nullopt}, std::nullopt},
      {{"/photo", "image"}, std::nullopt}, // a media type needs its subtype
      {{std::nullopt, "image/png"}, std::nullopt},
  };
  for (const auto& c : cases)
    EXPECT_EQ(media_image_link(c.content, base), c.image) << c.content.address.value_or("(none)");
}

// Underscores become hyphens and letters become lower case. The refused tags have a first part
// that is too long, too short or holds a digit, an empty part after the hyphen, or a later part of
// 12 letters.
TEST(NormalisedLanguage, KeepsOnlyWellFormedTags) {
  const struct {
    std::string text;
    std::optional<std::string> tag;
  } cases[] = {
      {"en_US", "en-us"},    {"zh-Hant-TW", "zh-hant-tw"}, {" de ", "de"},       {"english", std::nullopt},
      {"en-", std::nullopt}, {"e-n", std::nullopt},        {"x1", std::nullopt}, {"en-verylongpart", std::nullopt},
  };
  for (const auto& c : cases)
    EXPECT_EQ(normalised_language(c.text), c.tag) << c.text;
}

// Times are moved to UTC: 15:04:05 at -0700 gives 22:04:05. PDT counts as seven hours even in
// January, and a date without a zone is taken as UTC. Fractions are cut to milliseconds, so
// .123456 gives .123. February 30 is refused, not carried into March.
TEST(ParseFeedDate, ReadsTheStrictAndTheLenientForms) {
  const struct {
    std::string text;
    std::optional<std::string> timestamp;
  } cases[] = {
      {"Mon, 02 Jan 2006 15:04:05 -0700", "2006-01-02T22:04:05.000Z"},
      {"Mon, 02 Jan 2006 15:04:05 GMT", "2006-01-02T15:04:05.000Z"},
      {"2 Jan 06 15:04 EST", "2006-01-02T20:04:00.000Z"},
      {"Tuesday, 3 January 2006 1:02:03 PDT", "2006-01-03T08:02:03.000Z"},
      {"Sun Jan  4 16:29:06 2004", "2004-01-04T16:29:06.000Z"},
      {"03 Jan 2006", "2006-01-03T00:00:00.000Z"},
      {"2006-01-02T15:04:05Z", "2006-01-02T15:04:05.000Z"},
      {"2006-01-02T15:04:05.123456+02:00", "2006-01-02T13:04:05.123Z"},
      {"2006-01-02 15:04:05", "2006-01-02T15:04:05.000Z"},
      {"2006-01-02T15:04-0500", "2006-01-02T20:04:00.000Z"},
      {"2006-01-02", "2006-01-02T00:00:00.000Z"},
      {"20060102", "2006-01-02T00:00:00.000Z"},
      {"2004-02-30T00:00:00Z", std::nullopt},
      {"9999-01-01T00:00:00Z", std::nullopt}, // beyond what a timestamp holds
      {"yesterday", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    const auto parsed = parse_feed_date(c.text);
    // The formatter runs just when a date was read, so a refused text stays empty and compares
    // equal to nullopt.
    EXPECT_EQ(parsed.transform(values::format_timestamp), c.timestamp) << c.text;
  }
}

} // namespace
} // namespace tessalytack::feeds
