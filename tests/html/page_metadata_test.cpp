/*
 * Runs small HTML strings through the metadata extraction, the icon size parser and the meta
 * refresh reader, and compares the results with literal values. The metadata cases go through
 * extracted(), which fills a new PagePreview per call, so no case sees fields left by another.
 * Relative addresses are resolved against the one shared page URL, so changing its host or path
 * changes the expected addresses in the picture, icon and refresh tables. Two further tests use
 * very large or deeply nested input to check that extraction still returns and what it keeps.
 */
#include "html/meta_refresh.hpp"
#include "html/page_metadata.hpp"

#include <gmock/gmock.h>

#include <string>

using namespace tessalytack;
using std::nullopt;
using std::optional;
using std::string;

namespace {

// The path has a directory and a query on purpose: "pic.png" must become /articles/pic.png,
// dropping both "one" and "?x=1", while "/tw.png" starts at the host's root.
const url::Url page = *url::Url::parse("https://www.example.org/articles/one?x=1");

records::PagePreview extracted(std::string_view html, optional<string> favicon = nullopt) {
  // The favicon and domain are set before extraction because it works on a preview the caller has
  // already begun; the favicon acts as the fallback that the page's own icons compete with.
  records::PagePreview preview{.favicon_url = std::move(favicon), .domain = "example.org"};
  html::extract_page_metadata(html, page, preview);
  return preview;
}

// Order in the document decides, not the kind of tag: twitter:title wins over a later og:title and
// title element. A blank meta value is passed over, but a blank first title element ends the
// search among title elements, so "Later" is not used. Values are trimmed only at the ends, which
// keeps the inner line break, and meta names are matched by exact case.
TEST(PageMetadata, TitleAndDescriptionComeFromTheFirstSourceInTheDocument) {
  const struct {
    string html;
    optional<string> title;
    optional<string> description;
  } cases[] = {
      {"<meta name=twitter:title content='Tw'><meta property=og:title content='Og'><title>T</title>", "Tw", nullopt},
      {"<meta property=og:title content='  '><meta name=twitter:title content=' Second '>", "Second", nullopt},
      {"<title>  Line one\n line two </title>", "Line one\n line two", nullopt},
      {"<title> </title><title>Later</title>", nullopt, nullopt},
      {"<title>Fish &amp; chips</title><meta name=description content='Plain'>", "Fish & chips", "Plain"},
      {"<meta name=twitter:description content=Tw><meta property=og:description content=Og>", nullopt, "Tw"},
      {"<meta name=Description content=case-sensitive-name>", nullopt, nullopt},
  };
  for (const auto& each : cases) {
    const auto preview = extracted(each.html);
    EXPECT_EQ(preview.title, each.title) << each.html;
    EXPECT_EQ(preview.description, each.description) << each.html;
  }
}

TEST(PageMetadata, SiteNameIsOneShortLineThatIsNotJustTheAddress) {
  const string sixty(60, 'n');
  const struct {
    string html;
    optional<string> site_name;
  } cases[] = {
      {"<meta property=og:site_name content='The\n  Daily\tPaper'>", "The Daily Paper"},
      {"<meta property=og:site_name content='" + sixty + "'>", sixty},
      {"<meta property=og:site_name content='" + string(59, 'n') + " xy'>", string(59, 'n') + "\xE2\x80\xA6"},
      {"<meta property=og:site_name content='WWW.EXAMPLE.ORG'><meta name=application-name content=App>", "App"},
      {"<meta property=og:site_name content='www.www.example.org'>", nullopt},
      {"<meta name=apple-mobile-web-app-title content=Apple>", "Apple"},
      {"<meta property=og:site_name content='\xC3\xA9" + string(60, 'e') + "'>",
       "\xC3\xA9" + string(59, 'e') + "\xE2\x80\xA6"},
  };
  for (const auto& each : cases)
    EXPECT_EQ(extracted(each.html).site_name, each.site_name) << each.html;
}

// A candidate that is not a web address is skipped, so the javascript: one gives way to
// twitter:image. In JSON-LD a block that fails to parse does not stop the next one, but a url of
// the wrong type does block contentUrl. Plain img tags count only inside article or main, with a
// width of at least 300: "300px" passes, while 299, "100%", "300.5" and "300 px" do not.
TEST(PageMetadata, PictureIsTheFirstCandidateThatResolvesToAWebAddress) {
  const struct {
    string html;
    optional<string> image;
  } cases[] = {
      {"<meta property=og:image content='javascript:alert(1)'><meta name=twitter:image content='/tw.png'>",
       "https://www.example.org/tw.png"},
      {"<meta property=og:image content='data:image/png;base64,AA'>", nullopt},
      {"<meta property=og:image content='pic.png'>", "https://www.example.org/articles/pic.png"},
      {"<meta property=og:image content='//cdn.example.net/a.png'>", "https://cdn.example.net/a.png"},
      {"<meta property=og:image:secure_url content='https://s/a.png'><meta property=og:image content='/b.png'>",
       "https://s/a.png"},
      {"<link rel=image_src href='/src.png'>", "https://www.example.org/src.png"},
      {"<div itemscope><img itemprop=image src='/item.png'></div>", "https://www.example.org/item.png"},
      {R"(<script type="application/ld+json">{"@graph":[{"name":"x"},{"image":{"url":"/graph.png"}}]}</script>)",
       "https://www.example.org/graph.png"},
      {R"(<script type="application/ld+json">{broken</script><script type="application/ld+json">)"
       R"([{"image":["/first.png"]}]</script>)",
       "https://www.example.org/first.png"},
      {R"(<script type="application/ld+json">{"image":{"url":5,"contentUrl":"/c.png"}}</script>)", nullopt},
      {R"(<script type="application/ld+json">{"image":{"contentUrl":"/c.png"}}</script>)",
       "https://www.example.org/c.png"},
      {R"(<script type="application/ld+json">{"image":"  "}</script>)", nullopt},
      {"<article><img src=/small.png width=299><img src=/big.png width=300px></article>",
       "https://www.example.org/big.png"},
      {"<main><img src=/a.png width='100%'><img src=/b.png width=300.5><img src=/c.png width='300 px'>"
       "<img src=/d.png width=+></main>",
       nullopt},
      {"<div><img src=/outside.png width=900></div>", nullopt},
  };
  for (const auto& each : cases)
    EXPECT_EQ(extracted(each.html).image_url, each.image) << each.html;
}

// Without a fallback the highest score wins and the earlier link wins a tie, as with the svg file
// and sizes=ANY. An apple-touch-icon beats a 64x32 icon. With a fallback set, an icon of unstated
// size loses to it, while a 32x32 or a touch icon replaces it.
TEST(PageMetadata, IconIsTheBestScoredLinkAndAFallbackYieldsOnlyToLargeOnes) {
  const string service = "https://icons.example.net/s2/favicons?domain=example.org&sz=128";
  const struct {
    string html;
    optional<string> fallback;
    optional<string> icon;
  } cases[] = {
      {"<link rel=icon href=/16.ico><link rel=icon sizes='16x16 32x32' href=/32.png>", nullopt,
       "https://www.example.org/32.png"},
      {"<link rel=icon sizes=64x32 href=/64.png><link rel=apple-touch-icon href=/apple.png>", nullopt,
       "https://www.example.org/apple.png"},
      {"<link rel=icon href=/logo.svg><link rel=icon sizes=ANY href=/any.png>", nullopt,
       "https://www.example.org/logo.svg"},
      {"<link rel=icon href=/logo.SVG><link rel='shortcut icon' href=/s.ico>", nullopt,
       "https://www.example.org/logo.SVG"},
      {"<link rel='Shortcut Icon' href=/s.ico>", nullopt, "https://www.example.org/s.ico"},
      {"<link rel=icon href=' '><link rel=icon href='javascript:x'>", nullopt, nullopt},
      {"<link rel=icon href=/16.ico>", service, service},
      {"<link rel=icon sizes=32x32 href=/32.png>", service, "https://www.example.org/32.png"},
      {"<link rel=apple-touch-icon-precomposed href=/pre.png>", service, "https://www.example.org/pre.png"},
  };
  for (const auto& each : cases)
    EXPECT_EQ(extracted(each.html, each.fallback).favicon_url, each.icon) << each.html;
  // The largest entry wins, and "any" counts as 512.
  EXPECT_EQ(html::best_icon_size("16x16 any 48X48"), 512U);
  // Unusable entries are dropped singly: "x16" has no width and 4294967296 does not fit 32 bits,
  // which leaves 24.
  EXPECT_EQ(html::best_icon_size("x16 4294967296x1 +24x24"), 24U);
  EXPECT_EQ(html::best_icon_size(""), nullopt);
}

TEST(PageMetadata, BrokenAndHostileInputsGiveAbsentFieldsAndKeepWhatTheCallerSet) {
  // Brackets that are never closed, so a parser recursing once per level would go 200000 calls
  // deep before finding the error.
  const string deep = string(200000, '[');
  const string cases[] = {
      "",
      "not html at all \x01\x02",
      "{\"json\": true}",
      "<meta property=og:title content>",
      string(100000, '<') + "div",
      [] {
        string nested;
        for (int i = 0; i < 400000; ++i)
          nested += "<div>";
        return nested;
      }(),
      [] {
        string formatting;
        for (int i = 0; i < 700000; ++i)
          formatting += "<b>";
        return formatting;
      }(),
      "<script type='application/ld+json'>" + deep + "</script>",
      "<script type='application/ld+json'>" +
          [] {
            string value;
            // The closing braces added below match these 10000 openings, so the JSON is well
            // formed and its depth is the only difficulty.
            for (int i = 0; i < 10000; ++i)
              value += "{\"@graph\":";
            return value + "1" + string(10000, '}');
          }() +
          "</script>",
  };
  for (const string& html : cases) {
    // The favicon and domain must come back unchanged, since the page offers nothing to replace
    // them.
    const auto preview = extracted(html, "https://icons.example.net/keep");
    EXPECT_EQ(preview.title, nullopt) << html.substr(0, 40);
    EXPECT_EQ(preview.image_url, nullopt);
    EXPECT_EQ(preview.site_name, nullopt);
    EXPECT_EQ(preview.favicon_url, "https://icons.example.net/keep");
    EXPECT_EQ(preview.domain, "example.org");
  }
}

TEST(PageMetadata, APageNestedTooDeeplyIsReadUpToTheLimit) {
  string html = "<head><title>Deep</title></head><body>";
  // Each round leaves a span and a p without end tags, so the limit is passed long before the late
  // picture tag. The title comes earlier and is still read.
  for (size_t i = 0; i < 100000; ++i)
    html += "<span><p><img src=x.png><svg><path/></svg>";
  html += "<meta property=og:image content=/late.png>";
  const auto preview = extracted(html);
  EXPECT_EQ(preview.title, "Deep");
  EXPECT_EQ(preview.image_url, nullopt);
  // Tags that close themselves or are closed do not count towards the limit.
  string shallow = "<title>Shallow</title>";
  // The div inside the comment and the one inside the script string are text, not tags; counting
  // them would add 10000 unclosed elements over the 5000 rounds.
  for (size_t i = 0; i < 5000; ++i)
    shallow += "<li><p><br><svg><path/></svg><div></div><!-- <div> --><script>if (a<b) x = '<div>';</script>";
  shallow += "<meta property=og:image content=/late.png>";
  EXPECT_EQ(extracted(shallow).image_url, "https://www.example.org/late.png");
}

// A delay of 10 is followed and 11 is not. The first refresh tag decides alone: a delay of 20
// gives no target even though a later tag has 0. A comma may separate delay and address, and
// "url=" is optional, so "0;urlx" is read as the relative address "urlx". A missing or malformed
// delay, such as "1.2.3", gives no target.
TEST(MetaRefresh, FollowsOnlyTheFirstShortRefreshToAWebAddress) {
  const struct {
    string html;
    optional<string> target;
  } cases[] = {
      {"<meta http-equiv=refresh content='0; url=https://other.example/'>", "https://other.example/"},
      {"<meta http-equiv=REFRESH content=\"5; URL='next.html'\">", "https://www.example.org/articles/next.html"},
      {"<meta http-equiv=refresh content='10;url=/ten'>", "https://www.example.org/ten"},
      {"<meta http-equiv=refresh content='11;url=/eleven'>", nullopt},
      {"<meta http-equiv=refresh content='1.5, /plain'>", "https://www.example.org/plain"},
      {"<meta http-equiv=refresh content='1.2.3;url=/x'>", nullopt},
      {"<meta http-equiv=refresh content='url=/no-delay'>", nullopt},
      {"<meta http-equiv=refresh content='0'>", nullopt},
      {"<meta http-equiv=refresh content='0;url=javascript:alert(1)'>", nullopt},
      {"<meta http-equiv=refresh content='0;urlx'>", "https://www.example.org/articles/urlx"},
      {"<meta http-equiv=' refresh ' content='0;url=/a'><meta http-equiv=refresh content='0;url=/b'>",
       "https://www.example.org/a"},
      {"<meta http-equiv=refresh content='20;url=/a'><meta http-equiv=refresh content='0;url=/b'>", nullopt},
      {"<meta http-equiv=refreshed content='0;url=/a'>", nullopt},
  };
  for (const auto& each : cases) {
    const auto target = html::follow_meta_refresh(each.html, page);
    EXPECT_EQ(target ? optional<string>(target->href()) : nullopt, each.target) << each.html;
  }
}

} // namespace
