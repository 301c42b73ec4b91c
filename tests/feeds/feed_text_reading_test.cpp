// The body reading that posts take their text and pictures from: what tricky bodies give, and the
// reading equal to the document tree's on every body of the feed fixtures and on many generated
// bodies.
#include "feeds/feed_document.hpp"
#include "feeds/feed_text.hpp"
#include "feeds/feed_text_reading.hpp"

#include "support/temp_env.hpp"
#include "url/percent_encode.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <ostream>
#include <random>
#include <string>
#include <vector>

namespace tessalytack::feeds {
namespace {

const url::Url base = *url::Url::parse("https://blog.example/posts/one.html");

// The quotes keep an empty value apart from a missing one in a failure message: the first prints
// as "" and the second as none.
std::string shown(const std::optional<std::string>& text) { return text ? "\"" + *text + "\"" : "none"; }

} // namespace

// GoogleTest finds this printer by argument-dependent lookup, which does not look into unnamed
// namespaces. That is why the unnamed namespace closes before it and opens again after it. Moved
// inside, it would be passed over, and a failed comparison would no longer show the text and
// pictures in this form.
void PrintTo(const BodyReading& reading, std::ostream* out) {
  *out << "{text \"" << reading.text << "\", images [";
  for (const BodyImage& image : reading.images)
    *out << " {src " << shown(image.src) << ", width " << shown(image.width) << ", height " << shown(image.height)
         << "}";
  *out << " ]}";
}

namespace {

// Holds read_body to the tree reading, which serves as the reference, by comparing whole readings
// with ==. The checks are EXPECT, so a mismatch is reported with its body and the remaining bodies
// are still tried.
void expect_same_as_tree(std::string_view html) {
  EXPECT_EQ(read_body(html, true), read_body_by_tree(html, true)) << html;
  // Reading without pictures is compared separately, because agreement with the flag set says
  // nothing about the text read with it off.
  EXPECT_EQ(read_body(html, false), read_body_by_tree(html, false)) << html;
}

// Some cases follow from HTML's parsing rules. In "&notit;" the longest known name is "not", which
// needs no semicolon, so "it;" stays as text. Text straight inside a table row is moved in front
// of the table, which gives "stray cell". In the script holding "<!-- <script>", the first end tag
// closes the inner script, and the element runs on to the second.
TEST(BodyReading, TrickyBodiesGiveTheirTextAndFirstPicture) {
  // A case that names no image gets nullopt from the member's initialiser, so it also claims that
  // its body yields no picture. To add a body with a usable picture, give the full resolved
  // address as the third value.
  const struct {
    std::string html, text;
    std::optional<std::string> image{};
  } cases[] = {
      // Entities, named and numeric, with and without their semicolon.
      {"caf&eacute; &amp; &lt;tea&gt; &#233;&#xE9; &copy 2024 &notit; &amp", "café & <tea> éé © 2024 ¬it; &"},
      {"&#0;x&#128;&#xD800;&#x110000;", "\xEF\xBF\xBDx\u20AC\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"AT&T && a&b", "AT&T && a&b"},
      // Hidden text.
      {"a<script>if (a < b && c) document.write('<p>x</p>')</script>b", "ab"},
      {"a<script><!-- <script>x</script> --></script>b", "ab"},
      {"a<style>p > b { color: red }</style>b<template><p>t</p></template>c", "ab c"},
      {"<SCRIPT type=x>hidden</SCRIPT >shown", "shown"},
      // CDATA is a comment in HTML: it ends at the first ">".
      {"<![CDATA[one > two]]>three", "two]]>three"},
      {"a<!-- <p>no</p> -->b<!---->c<!-- a -- b -->d", "abcd"},
      {"a<!-->b", "ab"},
      {"a<?php echo 1 ?>b<!doctype html>c", "abc"},
      // Lists and blocks.
      {"<ul><li>one<li>two<ol><li>inner</ol></ul>after", "one two innerafter"},
      {"<dl><dt>term<dd>meaning</dl>", "term meaning"},
      {"<p>a<div>b</div>c</p>d", "a bc d"}, // the stray end tag makes an empty p,
      {"x</p>y</br>z", "x y z"},
      {"</p>lead", "lead"},
      {"<h1>one<h2>two</h1>three", "one twothree"},
      {"<div/>a<span/>b", "ab"},
      // Broken markup.
      {"<b>bold <i>both</b> italic</i> plain", "bold both italic plain"},
      {"<a href=x>one<a href=y>two</a>", "onetwo"},
      {"<p><b>x<p>y", "x y"},
      {"a < b > c <3 <", "a < b > c <3 <"},
      {"<p title=\"a>b\" class='c>d'>text", "text"},
      {"<img src=\"a.png\" alt=unquoted>tail<unclosed", "tail", "https://blog.example/posts/a.png"},
      {"<table><tr><td>cell</td>stray</tr></table>", "stray cell"},
      {"<select><p>option text</select>", "option text"},
      {"<textarea><p>raw</p></textarea>", "<p>raw</p>"},
      {"<title>T &amp; U</title>body", "T & Ubody"},
      {"<svg><p>out</p><![CDATA[in]]></svg>", "out"},
      // Non-ASCII and line ends.
      {"<p>Grüße</p><p>日本語\r\nテキスト</p>", "Grüße 日本語 テキスト"},
      {"bad\xFF byte", "bad\xFF byte"},
      // Pictures: trackers and addresses that are no web address are passed over.
      {"<img src=t.gif width=1><img src=\"javascript:x\"><IMG SRC='pic.png?a=1&amp;b=2' HEIGHT=40>", "",
       "https://blog.example/posts/pic.png?a=1&b=2"},
      {"<p><img height=\" 1 \" src=a.png><img src=b.png width=10></p>", "", "https://blog.example/posts/b.png"},
      {"<img alt=none><img src=\"\">", "", std::nullopt},
      // "<" belongs to an attribute's name; the repeated name is dropped.
      {"<img sr<img sr<img src>after", "after", std::nullopt},
      {"<img sr<img src=x.png sr<img src=y.png>", "", "https://blog.example/posts/x.png"},
  };
  // Each body is tried three ways. The expected text and picture are written out by hand, so a
  // mistake shared by the quick reading and the tree still fails here, although the comparison of
  // the two would pass.
  for (const auto& c : cases) {
    EXPECT_EQ(html_to_text(c.html), c.text) << c.html;
    // This goes through the public picture lookup, so it covers choosing and resolving as well as
    // reading. In the row with "t.gif", the one-pixel picture and the javascript address are
    // passed over, then "&amp;" in the third address is decoded before resolving, giving
    // "pic.png?a=1&b=2".
    EXPECT_EQ(first_content_image(c.html, base), c.image) << c.html;
    expect_same_as_tree(c.html);
  }
}

// The document parser turns a numeric reference with more digits than its counter holds into
// bytes that are not UTF-8; what the reading hands on must still be UTF-8.
TEST(BodyReading, NumericReferencesPastTheParsersCounterStillReadAsUtf8) {
  // The overlong references stand in each place a reading takes bytes from or passes through:
  // plain text, the value of an attribute that is not kept, and the src and width of a picture.
  // Some are decimal and some hexadecimal, and some lack a plain ending.
  for (const std::string_view html :
       {"famp;;&#5555555555555x6&.n", "<p title=\"&#11111111111111111111169;\">a&#x1234567890ABCDEF;b</p>",
        "<img src=\"https://p.example/&#99999999999999;.png\" width=\"&#5555555555555;\">"}) {
    // The exact characters are not pinned and the tree is not consulted here. The claim is just
    // that the output is valid UTF-8, with pictures asked for and without.
    for (const bool with_images : {false, true}) {
      const BodyReading reading = read_body(html, with_images);
      EXPECT_TRUE(url::is_valid_utf8(reading.text)) << html;
      for (const BodyImage& image : reading.images) {
        EXPECT_TRUE(url::is_valid_utf8(image.src.value_or(""))) << html;
        EXPECT_TRUE(url::is_valid_utf8(image.width.value_or(""))) << html;
      }
      // The loop above checks nothing when the list is empty. This count makes sure that the
      // picture was really read, so its src and width did go through the UTF-8 checks.
      if (with_images && html.starts_with("<img")) {
        EXPECT_EQ(reading.images.size(), 1u) << html;
      }
    }
  }
}

// Comparing read_body with the tree cannot show which way a reading was made. This test therefore
// calls the quick reading directly and requires a result for markup that is common in posts:
// links, nested lists, figures, preformatted text, a script, a comment and loose ampersands.
TEST(BodyReading, OrdinaryBodiesAreReadWithoutTheTree) {
  const std::string bodies[] = {
      "<p>Paragraph 1 of the story, with a <a href=\"/link/1?a=1&amp;b=2\">relative link</a>, an <img "
      "src=\"pics/1.png\" width=\"300\"> picture and words.</p>\n",
      "<div class=\"post\"><h2>Title</h2><p>Caf&eacute; &amp; <em>tea</em> &#8211; <strong>now</strong>"
      "</p><ul><li>one</li><li>two<ul><li>inner</li></ul></li></ul><blockquote><p>Quote</p></blockquote>"
      "<pre><code>x &lt; y</code></pre><figure><img src='a.jpg' alt=\"A\"/><figcaption>A</figcaption></figure>"
      "<script>track()</script><!-- more --></div>",
      "AT&T and Q&A, <br/>line<br>break</br>",
  };
  for (const std::string& body : bodies) {
    const auto quick = read_body_quickly(body, true);
    // ASSERT rather than EXPECT, because the next line dereferences the result. A refusal ends the
    // test here, so the bodies after it are not tried.
    ASSERT_TRUE(quick) << body;
    EXPECT_EQ(*quick, read_body_by_tree(body, true)) << body;
  }
}

// Every text of every entry of the feed fixtures.
std::vector<std::string> fixture_texts() {
  // Directory iteration has no fixed order, so the order of these texts can differ between
  // machines. Repeated texts are kept.
  std::vector<std::string> texts;
  // Titles, descriptions and summaries share the optional TextConstruct type and go through this
  // helper. Content bodies and author names are optional strings and are added directly below.
  const auto add = [&](const std::optional<TextConstruct>& text) {
    if (text)
      texts.push_back(text->content);
  };
  // A missing folder makes the iterator throw, which fails the test instead of leaving the list
  // short.
  for (const char* folder : {"feed-corpus", "feed-samples"})
    for (const auto& entry : std::filesystem::recursive_directory_iterator(testing::fixtures_dir() / folder)) {
      // The recursive iterator also yields the directories it walks through, and those cannot be
      // read as files.
      if (!entry.is_regular_file())
        continue;
      // The comparison below is exact, so a fixture named with ".XML" or another ending is left
      // out.
      const std::string extension = entry.path().extension().string();
      std::string body = testing::read_file(entry.path());
      // Starting from an error lets a file with another extension take the same way out as a feed
      // that cannot be read: neither branch assigns a document, and the check below skips it.
      std::expected<FeedDocument, DocumentError> document = std::unexpected(DocumentError::unparsable);
      // The last argument of the JSON parse turns exceptions off. Malformed JSON then reaches
      // read_json_feed as a discarded value instead of ending the whole collection with a throw.
      if (extension == ".xml")
        document = read_xml_feed(body, base, 500);
      else if (extension == ".json")
        document = read_json_feed(nlohmann::json::parse(body, nullptr, false), 500);
      // Unreadable feeds are skipped without a failure. If a change made many of them unreadable,
      // it would show up in the size check of the test that uses this list.
      if (!document)
        continue;
      // The feed's own title and description are taken along with the entries. Text that was not
      // meant as HTML is useful here too, since both readings have to agree on any string.
      add(document->title);
      add(document->description);
      for (const FeedEntry& item : document->entries) {
        add(item.title);
        add(item.summary);
        // An entry can have content without a body, so both levels are checked before the body is
        // dereferenced.
        if (item.content && item.content->body)
          texts.push_back(*item.content->body);
        for (const FeedPerson& person : item.authors)
          if (person.name)
            texts.push_back(*person.name);
      }
    }
  return texts;
}

TEST(BodyReading, EqualsTheTreeOnEveryFixtureText) {
  const std::vector<std::string> texts = fixture_texts();
  // Without a lower bound the loop would pass on an empty or nearly empty list, for instance after
  // the fixtures moved or stopped parsing.
  ASSERT_GT(texts.size(), 500U);
  for (const std::string& text : texts)
    expect_same_as_tree(text);
}

// Bodies put together from pieces of well-formed and broken markup, the same ones every run.
TEST(BodyReading, EqualsTheTreeOnGeneratedBodies) {
  // Markup the quick reading follows, and markup that needs the tree, mixed into a quarter of the
  // bodies.
  static const std::vector<std::string> pieces{"<p>",
                                               "</p>",
                                               "<div>",
                                               "</div>",
                                               "<ul>",
                                               "</ul>",
                                               "<ol>",
                                               "</ol>",
                                               "<li>",
                                               "</li>",
                                               "<dl>",
                                               "<dt>",
                                               "<dd>",
                                               "</dd>",
                                               "<h2>",
                                               "</h2>",
                                               "<h3 id=x>",
                                               "</h3>",
                                               "<blockquote>",
                                               "</blockquote>",
                                               "<pre>\n",
                                               "</pre>",
                                               "<section>",
                                               "</section>",
                                               "<figure>",
                                               "<figcaption>",
                                               "</figure>",
                                               "<br>",
                                               "<br/>",
                                               "</br>",
                                               "<hr>",
                                               "<b>",
                                               "</b>",
                                               "<i>",
                                               "</i>",
                                               "<em>",
                                               "</em>",
                                               "<strong>",
                                               "</strong>",
                                               "<a href=\"/x?a=1&amp;b\">",
                                               "</a>",
                                               "<span>",
                                               "</span>",
                                               "<span/>",
                                               "</abbr>",
                                               "<o:p>",
                                               "</o:p>",
                                               "<custom-tag data-x='>'>",
                                               "</custom-tag>",
                                               "<img src=\"p.png\">",
                                               "<img src=q.jpg width=1>",
                                               "<img SRC='r.gif' height=\"20\"/>",
                                               "<IMG src=&quot;>",
                                               "<img src=\"a&#x41;&lt;b\" src=second>",
                                               "<img src=\"line\r\nend\">",
                                               "<img width=1 src>",
                                               "<script>var a = '<p>';</script>",
                                               "<style>p{}</style>",
                                               "<!-- note -->",
                                               "<![CDATA[x > y]]>",
                                               "<meta charset=utf-8>",
                                               "<link rel=x>",
                                               "</img>",
                                               "</hr>",
                                               "</script>",
                                               "</address>",
                                               "<address>",
                                               "word ",
                                               " two words ",
                                               "caf\xC3\xA9 ",
                                               "\xE6\x97\xA5\xE6\x9C\xAC ",
                                               "&amp;",
                                               "&lt;b&gt;",
                                               "&nbsp;",
                                               "&eacute;",
                                               "&#8217;",
                                               "&#x201C;",
                                               "&copy",
                                               "& ",
                                               "AT&T ",
                                               "Q&A",
                                               "&amp ",
                                               "&apos;",
                                               "&hellip;",
                                               "&#x1F600;",
                                               "<",
                                               "a<b",
                                               "\r\n",
                                               "\t",
                                               "<!doctype html>",
                                               "</ p>",
                                               "<p class=\"a\"/>",
                                               "</>",
                                               "<?x?>"};
  // These cover tables, whose stray text is moved, raw text elements, foreign content, document
  // tags, unusual references, a control character and a byte that is not UTF-8. Many are half of a
  // pair, so they open elements that stay open or close ones that were never opened.
  static const std::vector<std::string> rare_pieces{"<table>",
                                                    "<td>",
                                                    "</table>",
                                                    "<template>",
                                                    "</template>",
                                                    "<textarea>",
                                                    "</textarea>",
                                                    "<title>",
                                                    "</title>",
                                                    "<select>",
                                                    "<option>",
                                                    "</select>",
                                                    "<svg>",
                                                    "</svg>",
                                                    "<body>",
                                                    "</body>",
                                                    "</html>",
                                                    "<noscript>",
                                                    "</noscript>",
                                                    "&bogus;",
                                                    "&notit; ",
                                                    "&#128;",
                                                    "&#0;",
                                                    "\x01",
                                                    "\xFF",
                                                    "<!-->",
                                                    "<script><!--</script>",
                                                    "<button>",
                                                    "</form>",
                                                    "<nobr>",
                                                    "<ruby><rt>",
                                                    "<img sr<img sr<img src>",
                                                    "<img alt alt src=q.png>"};
  // The fixed seed makes a failing body come back on the next run. The engine's numbers are set by
  // the C++ standard but those of the distributions are not, so another standard library may build
  // other bodies. Adding or moving a piece also changes the bodies that follow from the seed.
  std::mt19937 random(20240312);
  // Both bounds are inclusive here and in the two distributions below. A body thus has 1 to 40
  // pieces, and the index ranges must end at size() - 1 to stay inside their lists.
  std::uniform_int_distribution<std::size_t> length(1, 40);
  std::uniform_int_distribution<std::size_t> pick(0, pieces.size() - 1);
  std::uniform_int_distribution<std::size_t> pick_rare(0, rare_pieces.size() - 1);
  for (int round = 0; round < 4000; ++round) {
    std::string html;
    // The length is drawn once and n counts down. In every fourth round a rare piece goes in where
    // n is a multiple of 8: a body of 20 pieces gets two, at 16 and 8, and one shorter than 8 gets
    // none. At least seven common pieces follow each rare one, so its effect on later markup is
    // tested. Pieces also join up: "<" before "word " begins a tag that runs on to the next ">".
    for (std::size_t n = length(random); n > 0; --n)
      html += round % 4 == 0 && n % 8 == 0 ? rare_pieces[pick_rare(random)] : pieces[pick(random)];
    expect_same_as_tree(html);
  }
}

} // namespace
} // namespace tessalytack::feeds
