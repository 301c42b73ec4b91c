// The bookmark file reader on files in the shapes that browsers and bookmark managers write, and
// on the broken and hostile input that reaches it.
#include "transfer/bookmark_file.hpp"

#include "support/temp_env.hpp"

#include <gmock/gmock.h>

#include <chrono>
#include <random>
#include <string>
#include <vector>

namespace tessalytack::transfer {

// GoogleTest finds PrintTo by the namespace of its argument, so it has to stand beside FileLink
// and not in the unnamed namespace below. It shapes the text of failed comparisons only.
void PrintTo(const FileLink& link, std::ostream* out) {
  *out << link.url << " \"" << link.title << "\" path:";
  // Brackets show where each name ends, since folder names may contain blanks.
  for (const auto& name : link.collection_path)
    *out << " [" << name << "]";
  *out << " tags:";
  for (const auto& tag : link.tags)
    *out << " [" << tag << "]";
  *out << " at " << link.created_at.value_or("none");
}

void PrintTo(const SkippedAddress& skipped, std::ostream* out) {
  *out << skip_reason_text(skipped.reason) << " " << skipped.address;
}

namespace {

using namespace std::chrono;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// 2023-11-15T00:00:00Z: a day after the fixtures' dates.
const values::UtcTime kNow = sys_days(2023y / November / 15);

// Reads against the fixed kNow and not the computer's clock, because the reader drops dates too
// far in the future. The fixtures' dates would otherwise depend on the day the test runs.
BookmarkFile read_fixture(const char* name) {
  return parse_bookmark_file(testing::read_file(testing::fixtures_dir() / "bookmarks" / name), kNow);
}

// Keeps the tables below short. The order is address, title, folder path from the outside in,
// tags, then the creation time or nullopt.
FileLink link(std::string url, std::string title, std::vector<std::string> path, std::vector<std::string> tags,
              std::optional<std::string> at) {
  return {std::move(url), std::move(title), std::move(path), std::move(tags), std::move(at)};
}

TEST(BookmarkFile, ReadsTheFilesBrowsersWrite) {
  const struct {
    const char* fixture;
    std::vector<FileLink> links;
    // What the reader leaves out, each with its reason. Of a repeated address the first link stays
    // and the later one is listed here.
    std::vector<SkippedAddress> skipped;
  } cases[] = {
      // Marked toolbar and unfiled folders: neither is part of any path, at any depth.
      {"firefox.html",
       {link("https://example.org/a?x=1&y=2", "Article & more", {"Reading"}, {"news", "web"},
             "2023-11-14T22:13:20.000Z"),
        link("https://example.org/deep", "Deep link", {"Reading", "Deep"}, {}, "2023-11-14T22:13:21.000Z"),
        link("https://toolbar.example/", "Toolbar link", {}, {}, "2023-11-14T22:13:22.000Z"),
        link("https://dev.example/", "Dev link", {"Dev"}, {}, "2023-11-14T22:13:23.000Z"),
        link("https://dev.example/blog", "Dev blog (feed)", {"Dev"}, {}, std::nullopt),
        link("https://unfiled.example/", "Unfiled link", {}, {}, "2023-11-14T22:13:24.000Z")},
       {{"place:parent=menu________&sort=12", SkipReason::not_web},
        {"javascript:alert(1)", SkipReason::not_web},
        {"https://example.org/a?x=1&y=2", SkipReason::repeated}}},
      // Only the toolbar is marked: every link's outermost folder is left out, marked or not.
      {"chrome.html",
       {link("https://bar.example/", "On the bar", {}, {}, "2023-11-14T22:13:20.000Z"),
        link("HTTPS://Tools.Example/Path", "Tools", {"Dev", "Tools"}, {}, "2023-11-14T22:13:20.000Z"),
        link("https://read.example/", "Читать 読む", {"Reading"}, {}, "2023-11-14T22:13:20.000Z"),
        link("https://phone.example/", "From the phone", {}, {}, "2023-11-14T22:13:20.000Z")},
       {}},
      // Flat, with tag lists and dates in milliseconds, microseconds and RFC 3339.
      {"manager.html",
       {link("https://tagged.example/", "Tagged in milliseconds", {}, {"news", "web"}, "2023-11-14T22:13:20.123Z"),
        link("https://micro.example/", "In microseconds", {}, {}, "2023-11-14T22:13:20.123Z"),
        link("https://rfc.example/", "RFC 3339 date", {}, {"straße"}, "2023-02-28T11:00:00.000Z"),
        link("https://rfc.example", "Without a trailing slash", {}, {}, std::nullopt)},
       {{"example.com", SkipReason::invalid}, {"", SkipReason::invalid}}},
      // No outer list, no dates, a folder whose name is only white space.
      {"safari.html",
       {link("https://fav.example/", "Favourite", {"Favourites"}, {}, std::nullopt),
        link("https://later.example/", "Read later", {"Reading List"}, {}, std::nullopt),
        link("https://nameless.example/", "In a folder without name", {"Reading List"}, {}, std::nullopt),
        link("https://loose.example/", "Loose at the top", {}, {}, std::nullopt)},
       {}},
  };
  for (const auto& c : cases) {
    const BookmarkFile file = read_fixture(c.fixture);
    EXPECT_EQ(file.links, c.links) << c.fixture;
    EXPECT_EQ(file.skipped, c.skipped) << c.fixture;
  }
}

TEST(BookmarkFile, FoldersBelowTheThirdBecomeTagsAheadOfTheLinksOwn) {
  // Five folders deep: A, B and C make the path, D and E become the tags "d" and "e". The link's
  // own "Own,d" comes after them in lower case, and its "d" is already there, so the result is d,
  // e, own. The second link follows a heading that has no list, which must not become its folder.
  const auto file = parse_bookmark_file(R"(<DL><p>
<DT><H3>A</H3><DL><p><DT><H3>B</H3><DL><p><DT><H3>C</H3><DL><p><DT><H3>D</H3><DL><p><DT><H3>E</H3><DL><p>
<DT><A HREF="https://deep.example/" TAGS="Own,d">Deep</A>
</DL><p></DL><p></DL><p></DL><p></DL><p>
<DT><H3>Unused heading</H3>
<DT><A HREF="https://after.example/">After</A>
</DL><p>)",
                                        kNow);
  EXPECT_THAT(file.links,
              ElementsAre(link("https://deep.example/", "Deep", {"A", "B", "C"}, {"d", "e", "own"}, std::nullopt),
                          link("https://after.example/", "After", {}, {}, std::nullopt)));
}

TEST(BookmarkFile, BrokenAndHostileInput) {
  // Fills the address up to exactly 8192 characters: the prefix has 18, so 8174 letters follow.
  // That length is still accepted, and the one "b" added in the last case makes 8193, which is
  // invalid.
  const std::string long_path(8192 - std::string("https://x.example/").size(), 'a');
  const struct {
    const char* what;
    // The case with other schemes uses R"x( as its opening because its text contains )" after
    // void(0, which would end a plain raw string early.
    std::string text;
    std::vector<FileLink> links;
    std::vector<SkippedAddress> skipped;
  } cases[] = {
      {"empty", "", {}, {}},
      {"no links", "<h1>Bookmarks</h1><dl><dt><h3>Empty</h3><dl></dl></dl>", {}, {}},
      {"unclosed a",
       R"(<DL><DT><A HREF="https://one.example/">First<DT><A HREF="https://two.example/">Second</DL>)",
       {link("https://one.example/", "First", {}, {}, std::nullopt),
        link("https://two.example/", "Second", {}, {}, std::nullopt)},
       {}},
      {"raw & and markup in titles",
       R"(<DT><A HREF="https://amp.example/?a=1&b=2&amp;c=3">Tom & Jerry <b>bold</b>
  &lt;i&gt;</A>)",
       {link("https://amp.example/?a=1&b=2&c=3", "Tom & Jerry bold <i>", {}, {}, std::nullopt)},
       {}},
      {"spaces around the address",
       "<A HREF=\"  https://space.example/ \n\">x</A>",
       {link("https://space.example/", "x", {}, {}, std::nullopt)},
       {}},
      {"other schemes",
       R"x(<A HREF="javascript:void(0)">j</A><A HREF="place:sort=8">p</A><A HREF="file:///etc/passwd">f</A>)x"
       R"x(<A HREF="data:text/html,x">d</A><A HREF="ftp://ftp.example/">f</A><A HREF="/relative">r</A>)x",
       {},
       {{"javascript:void(0)", SkipReason::not_web},
        {"place:sort=8", SkipReason::not_web},
        {"file:///etc/passwd", SkipReason::not_web},
        {"data:text/html,x", SkipReason::not_web},
        {"ftp://ftp.example/", SkipReason::not_web},
        {"/relative", SkipReason::invalid}}},
      {"address length",
       "<A HREF=\"https://x.example/" + long_path + "\">8192</A><A HREF=\"https://x.example/" + long_path +
           "b\">8193</A>",
       {link("https://x.example/" + long_path, "8192", {}, {}, std::nullopt)},
       {{"https://x.example/" + long_path + "b", SkipReason::invalid}}},
  };
  for (const auto& c : cases) {
    const BookmarkFile file = parse_bookmark_file(c.text, kNow);
    EXPECT_EQ(file.links, c.links) << c.what;
    EXPECT_EQ(file.skipped, c.skipped) << c.what;
  }
}

// Guards the reader against input whose depth could exhaust the stack if each list cost a nested
// call. Links past the depth limit are dropped silently and do not appear among the skipped
// addresses.
TEST(BookmarkFile, ListsNestedTensOfThousandsDeepAreReadUpToTheLimit) {
  std::string text = "<DL><p>";
  for (int i = 0; i < 30'000; ++i) {
    text += "<DT><H3>F" + std::to_string(i) + "</H3><DL><p>";
    // At this point F0 to F4 are open, so the link has five folders around it: three for its path
    // and two for its tags.
    if (i == 4)
      text += R"(<DT><A HREF="https://shallow.example/">Shallow</A>)";
  }
  // Lies inside all 30,000 folders, far past the limit, and is expected in neither result.
  text += R"(<DT><A HREF="https://bottom.example/">Bottom</A>)";
  for (int i = 0; i < 30'000; ++i)
    text += "</DL><p>";
  const auto file = parse_bookmark_file(text, kNow);
  EXPECT_THAT(file.links,
              ElementsAre(link("https://shallow.example/", "Shallow", {"F0", "F1", "F2"}, {"f3", "f4"}, std::nullopt)));
  EXPECT_THAT(file.skipped, IsEmpty());
}

TEST(BookmarkFile, CreationTimes) {
  // The size of a number tells its unit: 1700000000 in seconds, with three more digits in
  // milliseconds and with six more in microseconds, gives the same time. Fractions are cut and not
  // rounded, so ...999999 microseconds ends in .999. A written date needs its offset:
  // 12:00:00.5-02:30 is 14:30:00.5 in UTC, and the same form without an offset is refused.
  const struct {
    const char* value;
    // nullopt stands for a value that is no usable date. The accepted range starts at 631152000,
    // the first second of 1990, and ends one day after kNow, at 1700092800. One second outside
    // either end is refused, as is a number that does not fit in 64 bits.
    std::optional<std::string> at;
  } cases[] = {
      {"1700000000", "2023-11-14T22:13:20.000Z"},
      {" +1700000000 ", "2023-11-14T22:13:20.000Z"},
      {"1700000000000", "2023-11-14T22:13:20.000Z"},
      {"1700000000000000", "2023-11-14T22:13:20.000Z"},
      {"1700000000999999", "2023-11-14T22:13:20.999Z"},
      {"2024-02-29 12:00:00+01:00", std::nullopt},
      {"2023-11-14T12:00:00.5-02:30", "2023-11-14T14:30:00.500Z"},
      {"2023-11-14t12:00:00z", "2023-11-14T12:00:00.000Z"},
      {"631152000", "1990-01-01T00:00:00.000Z"},
      {"631151999", std::nullopt},
      {"0", std::nullopt},
      {"-5", std::nullopt},
      // A day after now is the last accepted time; two days after is not.
      {"1700092800", "2023-11-16T00:00:00.000Z"},
      {"1700092801", std::nullopt},
      {"1700179200", std::nullopt},
      {"99999999999", std::nullopt},
      {"9223372036854775807", std::nullopt},
      {"9223372036854775808", std::nullopt},
      {"2023-02-29T00:00:00Z", std::nullopt},
      {"2023-11-14T12:00:00", std::nullopt},
      {"yesterday", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases)
    EXPECT_EQ(bookmark_add_date(c.value, kNow), c.at) << c.value;
  // The same text a year later, when that time is no longer in the future.
  EXPECT_EQ(bookmark_add_date("2024-02-29 12:00:00+01:00", sys_days(2025y / January / 1)), "2024-02-29T11:00:00.000Z");
}

// The one-pass reader against the tree walk: the same file wherever it reads, and where it gives
// up the tree reads. `quick` says whether the one pass should read that text itself.
TEST(BookmarkFile, TheOnePassReadsAsTheTreeDoes) {
  // Carries a date and tags, while b has neither, so both kinds pass through each shape below.
  // Where a case uses one of them twice, the second must come out as repeated in both readers.
  const std::string a = R"(<A HREF="https://a.example/" ADD_DATE="1700000000" TAGS="x,y">A</A>)";
  const std::string b = R"(<A HREF="https://b.example/">B</A>)";
  // 450 folders with one link at the bottom, deeper than the one pass follows, so this text has to
  // fall back to the tree.
  std::string deep;
  for (int i = 0; i < 450; ++i)
    deep += "<DT><H3>D" + std::to_string(i) + "</H3><DL><p>";
  deep += "<DT>" + a;
  std::string generated = "<!DOCTYPE NETSCAPE-Bookmark-file-1>\n<DL><p>\n";
  // Names outside ASCII and names with character references, so decoding is tried in folders,
  // titles and tags alike.
  const char* words[] = {"港町", "Ärger", "news", "Читать", "a&amp;b", "x &lt;y&gt;"};
  for (int top = 0; top < 5; ++top) {
    generated += "<DT><H3 ADD_DATE=\"1600000000\">" + std::string(words[top % 6]) + "</H3>\n<DL><p>\n";
    for (int middle = 0; middle < 4; ++middle) {
      generated += "<DT><H3>M" + std::to_string(middle) + "</H3>\n<DL><p>\n";
      for (int low = 0; low < 5; ++low) {
        generated += "<DT><H3>" + std::string(words[(low + middle) % 6]) + "</H3>\n<DL><p>\n";
        for (int i = 0; i < 50; ++i) {
          // Numbers the links from 0 to 4999 across all folders: the last one is ((4 * 4 + 3) * 5
          // + 4) * 50 + 49 = 4999. Address, date, tags and title are derived from it, so a mix-up
          // between two links shows in the comparison.
          const int n = ((top * 4 + middle) * 5 + low) * 50 + i;
          generated += "<DT><A HREF=\"https://site" + std::to_string(n % 97) + ".example/p/" +
                       std::to_string(n % 4900) + "?q=1&amp;r=2\" ADD_DATE=\"" + std::to_string(1600000000 + n) +
                       "\" TAGS=\"" + words[n % 6] + "," + words[(n / 7) % 6] + "\">" + words[n % 6] + " " +
                       std::to_string(n) + "</A>\n";
          // Every tenth link gets a description without an end tag, which the next DT has to
          // close.
          if (n % 10 == 0)
            generated += "<DD>About " + std::to_string(n) + "\n";
        }
        generated += "</DL><p>\n";
      }
      generated += "</DL><p>\n";
    }
    generated += "</DL><p>\n";
  }
  generated += "</DL><p>\n";

  // Several cases are close pairs on either side of the one pass's limits. "&copy=2" inside an
  // address stays as written by the HTML rules and is read in one pass, whereas "&copy 2023" in
  // text is a reference and goes to the tree. A change that moves a text from one side to the
  // other has to change its flag here.
  const struct {
    const char* what;
    std::string text;
    // False means the one pass must decline the text, not that the text is refused: the links
    // still have to equal the tree's.
    bool quick;
  } cases[] = {
      {"a heading beside its list", "<DL><H3>F</H3><DL><DT>" + a + "</DL></DL>", true},
      {"a closed dt before the list", "<DL><DT><H3>F</H3></DT><DL><DT>" + a + "</DL></DL>" + b, true},
      {"a p between heading and list", "<DL><DT><H3>F</H3><p><DL><p><DT>" + a + "</DL><p></DL>", true},
      {"descriptions", "<DL><DT>" + a + "<DD>about\nit<DT><H3>G</H3><DL><DT>" + b + "</DL></DL>", true},
      {"stray end tags", "</p><DL></DT><DT>" + a + "</p></DD></DL></DL><DT>" + b, true},
      {"a heading without list", "<DL><DT><H3>Lost</H3><DT>" + a + "<DL><DT>" + b + "</DL></DL>", true},
      {"a heading left pending at the top", "<H3>Top</H3><DL><DT>" + a + "</DL><H3>Next</H3><p>" + b, true},
      {"unclosed dt and p",
       "<DL><p><DT><H3>A</H3><DL><p><DT>" + a + "<DT><H3>B</H3><DL><p><DT>" + b + "</DL><p></DL><p><DT>" + a + "</DL>",
       true},
      {"head elements and separators",
       "<HTML><META HTTP-EQUIV=\"x\"></META><Title>T &amp; t</Title><H1>B</H1><HR><DL>" + a + "<HR></DL></HTML>", true},
      {"references and line breaks",
       "<DT><A HREF=\"https://r.example/?a=1&amp;b=&#50;&#x33;\r\n\" TAGS=\"&quot;q&quot;,&apos;s&#39;\">"
       "T&lt;i&gt; &#233;&#x1F600;\r\nnext\rline</A>",
       true},
      {"attribute forms",
       "<DL><DT><H3 FOLDED PERSONAL_TOOLBAR_FOLDER=\"true\">Bar</H3><DL><dt><a href='https://s.example/' "
       "HREF=\"https://second.example/\" add_date=1700000000 tags = 'p , q'>S</a></DL></DL>",
       true},
      {"comments and a doctype", "<!DOCTYPE NETSCAPE-Bookmark-file-1><!-- a <b> comment -->" + a, true},
      {"a generated file", generated, true},
      {"nesting past the one pass's depth", deep, false},
      {"markup in a title", "<DT><A HREF=\"https://m.example/\">Tom <b>bold</b></A>", false},
      {"raw ampersands that stay", "<DT><A HREF=\"https://m.example/?a=1&b=2&amp=3&\">Tom & Jerry &</A>", true},
      {"a raw ampersand before a name", "<DT><A HREF=\"https://m.example/\">Q&A</A>", false},
      {"a name after a raw ampersand in an address", "<DT><A HREF=\"https://m.example/?a&copy\">c</A>", false},
      {"an old reference name before =", "<DT><A HREF=\"https://m.example/?a=1&copy=2\">c</A>", true},
      {"an old reference name in text", "<DT><A HREF=\"https://m.example/\">&copy 2023</A>", false},
      {"a control by reference", "<DT><A HREF=\"https://m.example/\">&#128;&#0;</A>", false},
      {"an unclosed link", "<DL><DT><A HREF=\"https://one.example/\">First<DT>" + b + "</DL>", false},
      {"an odd comment", "<!-->" + a, false},
      {"a byte-order mark", "\xEF\xBB\xBF" + a, false},
      {"a NUL", a + std::string(1, '\0') + b, false},
      {"C0 controls and DEL in a title",
       "<DT><A HREF=\"https://m.example/\">a\x01"
       "b\x1F c\x7F d</A>",
       false},
      {"a control in a folder name", "<DL><DT><H3>F\x0B</H3><DL><DT>" + a + "</DL></DL>", false},
      {"bytes that are not UTF-8", "<DT><A HREF=\"https://u.example/\">\xC3(</A>", false},
      {"another element", "<DL><DT><UL><LI>" + a + "</UL></DL>", false},
      {"a self-closing tag", "<DL/><DT>" + a, false},
  };
  // The tree walk is the measure for the other two calls. Checking has_value() against the flag
  // matters because the comparison of links alone would also pass if the one pass gave up on
  // everything and the tree did all the work.
  const auto expect_same = [](const std::string& what, std::string_view text, bool quick) {
    const BookmarkFile tree = parse_bookmark_file_by_tree(text, kNow);
    const auto one_pass = parse_bookmark_file_quickly(text, kNow);
    EXPECT_EQ(one_pass.has_value(), quick) << what;
    const BookmarkFile read = parse_bookmark_file(text, kNow);
    EXPECT_EQ(read.links, tree.links) << what;
    EXPECT_EQ(read.skipped, tree.skipped) << what;
  };
  for (const auto& c : cases)
    expect_same(c.what, c.text, c.quick);
  // The browsers' own files must stay on the one-pass side, since they are the ordinary input.
  for (const char* name : {"chrome.html", "firefox.html", "manager.html", "safari.html"})
    expect_same(name, testing::read_file(testing::fixtures_dir() / "bookmarks" / name), true);
}

// A text handed over is let go once read; what is read of it is what its view gives, whichever
// reader answers: also for short addresses (kept inside their string) repeated with white space
// around them, and for a toolbar folder the one pass had read before it gave up.
TEST(BookmarkFile, AHandedTextReadsAsTheTree) {
  // 300 links over 40 addresses, so each address comes seven or eight times. As 40 is even, an
  // address has the blank in front either each time or not at all: a0 always, a1 never.
  std::string short_ones = "<DL><DT><H3>F</H3><DL>";
  for (int i = 0; i < 300; ++i)
    short_ones += "<DT><A HREF=\"" + std::string(i % 2 == 0 ? " " : "") + "http://a" + std::to_string(i % 40) +
                  ".b/\">" + std::to_string(i) + "</A>";
  short_ones += "</DL></DL>";
  // The marked Bar folder and the link in Dev come first. The bold markup in the last title then
  // makes the one pass give up, after it has already met the toolbar mark. What it had read by
  // then must not leak into the tree's answer.
  const std::string toolbar_then_markup =
      "<DL><DT><H3 PERSONAL_TOOLBAR_FOLDER=\"true\">Bar</H3><DL><DT><H3>Dev</H3><DL><DT><A "
      "HREF=\"https://d.example/\">D</A></DL></DL><DT><H3>Other</H3><DL><DT><A HREF=\"https://o.example/\">O "
      "<b>bold</b></A></DL></DL>";
  std::vector<std::pair<std::string, std::string>> texts = {{"short addresses", short_ones},
                                                            {"toolbar, then markup", toolbar_then_markup}};
  // The fixtures go through the same comparison, so the entry point that takes over its text is
  // also tried on whole files.
  for (const char* name : {"chrome.html", "firefox.html", "manager.html", "safari.html"})
    texts.emplace_back(name, testing::read_file(testing::fixtures_dir() / "bookmarks" / name));
  for (const auto& [what, text] : texts) {
    const BookmarkFile tree = parse_bookmark_file_by_tree(text, kNow);
    const BookmarkFile read = parse_bookmark_text(text, kNow);
    EXPECT_EQ(read.links, tree.links) << what;
    EXPECT_EQ(read.skipped, tree.skipped) << what;
  }
  const BookmarkFile short_read = parse_bookmark_text(short_ones, kNow);
  // Stops the test here on a wrong count, because the next checks index into the list. Of the 300
  // links, 40 are first uses and the other 260 are repeats.
  ASSERT_EQ(short_read.links.size(), 40u);
  EXPECT_EQ(short_read.links[0].url, "http://a0.b/");
  EXPECT_EQ(short_read.skipped.size(), 260u);
  // The first repeat is link 40, written with a blank in front. The address is reported without
  // it, just as it was kept for the link.
  EXPECT_EQ(short_read.skipped[0], (SkippedAddress{"http://a0.b/", SkipReason::repeated}));
  const BookmarkFile marked = parse_bookmark_text(toolbar_then_markup, kNow);
  // Bar is the toolbar, so only "Dev" is left of the first path. With the toolbar alone marked,
  // the outermost folder of every link is dropped, so the link in "Other" has an empty path.
  ASSERT_EQ(marked.links.size(), 2u);
  EXPECT_THAT(marked.links[0].collection_path, ElementsAre("Dev"));
  EXPECT_THAT(marked.links[1].collection_path, IsEmpty());
}

// Files put together from pieces of bookmark markup, broken markup and stray bytes, the same ones
// every run: whichever reader answers, the links are those of the tree.
TEST(BookmarkFile, EqualsTheTreeOnGeneratedFiles) {
  // Each piece is well formed or nearly so, but they are joined at random. Lists close before they
  // open, headings go without a list, and the same two addresses keep coming back as repeats.
  static const std::vector<std::string> pieces{
      "<DL><p>\n",
      "</DL><p>\n",
      "<DT><H3 ADD_DATE=\"1600000000\">Folder</H3>\n",
      "<DT><H3>Sub</H3>",
      "<DT><A HREF=\"https://a.example/\" ADD_DATE=\"1600000000\">A</A>\n",
      "<DT><A HREF=\"https://b.example/?x=1&amp;y\" TAGS=\"p,q\">B &amp; b</A>",
      "<DD>About it\n",
      "<p>",
      "</p>",
      "<HR>",
      "<!-- c -->",
      "\r\n",
      " ",
      "</DT>",
      "</DD>"};
  // Pieces of the kind that make the one pass give up, such as controls, odd references, bytes
  // that are not UTF-8 and unknown elements. The NUL is built with a length because a string made
  // from the literal "\0" would be empty.
  static const std::vector<std::string> rare_pieces{
      "\x01",  "\x7F",  "\x0B",    std::string(1, '\0'), "&#0;", "&#128;", "<b>", "</A>", "<A HREF=x>", "\xC3(", "<UL>",
      "<DL/>", "&copy", "\xC2\x85"};
  // A fixed seed repeats the same files on each run, so a failure can be reproduced. The standard
  // leaves the algorithm of uniform_int_distribution open, so another standard library may produce
  // a different set.
  std::mt19937 random(20261217);
  std::uniform_int_distribution<std::size_t> length(1, 30);
  std::uniform_int_distribution<std::size_t> pick(0, pieces.size() - 1);
  std::uniform_int_distribution<std::size_t> pick_rare(0, rare_pieces.size() - 1);
  for (int round = 0; round < 3000; ++round) {
    std::string text;
    // Rare pieces go only into every third round, and there only where the countdown n is a
    // multiple of 5: at most six in a text of 30 pieces and none in one shorter than 5. The other
    // rounds stay free of them, so the one pass also gets texts it can finish.
    for (std::size_t n = length(random); n > 0; --n)
      text += round % 3 == 0 && n % 5 == 0 ? rare_pieces[pick_rare(random)] : pieces[pick(random)];
    const BookmarkFile tree = parse_bookmark_file_by_tree(text, kNow);
    const BookmarkFile read = parse_bookmark_file(text, kNow);
    // Prints the whole generated text on failure, which is all that is needed to turn it into a
    // case of its own.
    EXPECT_EQ(read.links, tree.links) << text;
    EXPECT_EQ(read.skipped, tree.skipped) << text;
  }
}

} // namespace
} // namespace tessalytack::transfer
