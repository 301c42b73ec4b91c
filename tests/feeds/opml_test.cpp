// Feed lists as OPML: the reader on written cases and on real files (Debian's liferea-data, the
// output of newsboat -e), the writer against a golden file, and the import and export commands on
// a real library file and feed cache.
#include "feeds/opml.hpp"

#include "commands/file_dialogs.hpp"
#include "commands/headless.hpp"
#include "db/rows.hpp"
#include "feeds/feed_cache_file.hpp"
#include "feeds/feed_store.hpp"
#include "feeds/followed_feeds.hpp"
#include "library_db/db_state.hpp"
#include "offline/library_effects.hpp"

#include "support/child_process.hpp"
#include "support/chosen_files.hpp"
#include "support/command_library.hpp"
#include "support/file_modes.hpp"
#include "support/library_schema.hpp"
#include "support/must.hpp"
#include "support/temp_env.hpp"
#include "support/test_runtime.hpp"

#include <gmock/gmock.h>

#include <fstream>
#include <regex>

namespace tessalytack::feeds {

// Found by the test framework next to the record.
void PrintTo(const OpmlOutline& outline, std::ostream* out) {
  *out << "{" << outline.url << " | " << outline.feed_title.value_or("-") << " | " << outline.name.value_or("-")
       << (outline.unreadable ? " | unreadable" : "") << "}";
}

namespace {

using commands::CallAnswer;
using commands::Json;

OpmlOutline feed(std::string url, std::optional<std::string> title = std::nullopt,
                 std::optional<std::string> name = std::nullopt) {
  return OpmlOutline{.url = std::move(url), .feed_title = std::move(title), .name = std::move(name)};
}

std::string opml(std::string_view body) {
  return "<?xml version=\"1.0\"?><opml version=\"2.0\"><body>" + std::string(body) + "</body></opml>";
}

TEST(OpmlReader, OutlinesAtAnyDepthWithTheirOwnAttributeRules) {
  const struct {
    std::string_view what;
    std::string content;
    std::vector<OpmlOutline> outlines;
  } cases[] = {
      {"folders are flattened, names and prefixes read without case",
       opml("<outline text='Folder'><!-- a comment --><x:OUTLINE X:XMLURL=' https://a.example/feed ' TITLE='A' "
            "htmlUrl='https://a.example/' type='atom'/><outline text='Inner'><outline xmlUrl='https://b.example/' "
            "text='B'/></outline></outline>"),
       {feed("https://a.example/feed", "A"), feed("https://b.example/", "B")}},
      {"a title that is the address itself or blank gives way to the text",
       opml("<outline title='https://c.example/' text='C' xmlUrl='https://c.example/'/>"
            "<outline title='  ' text='D' xmlUrl='https://d.example/'/>"),
       {feed("https://c.example/", "C"), feed("https://d.example/", "D")}},
      {"the person's name, and the last of a repeated attribute",
       opml("<outline xmlUrl='https://e.example/1' xmlUrl='https://e.example/2' tessalyName='Mine'/>"),
       {feed("https://e.example/2", std::nullopt, "Mine")}},
      {"character references and the five entities, line ends and tabs as spaces",
       opml("<outline text='K&#xE4;llkod &amp; &#246;&lt;&gt;&quot;&apos;' title=\"a\tb\r\nc\" "
            "xmlUrl='https://f.example/?a=1&amp;b=2'/>"),
       {feed("https://f.example/?a=1&b=2", "a b c")}},
      {"an unknown entity drops only its attribute, and is never expanded",
       "<!DOCTYPE opml [<!ENTITY big \"Huge\"> <!ENTITY more \"&big;&big;\">]><opml><body>"
       "<outline title='&more;' text='Plain' xmlUrl='https://g.example/'/></body></opml>",
       {feed("https://g.example/", "Plain")}},
      {"an outline without an address is no feed",
       opml("<outline text='Folder'/><outline xmlUrl='' text='Empty'/><outline xmlUrl='https://h.example/'/>"),
       {feed("https://h.example/")}},
      {"damage after two outlines keeps those two",
       opml("<outline xmlUrl='https://i.example/1'/><outline xmlUrl='https://i.example/2'/><outline xmlUrl=oops/>"
            "<outline xmlUrl='https://i.example/3'/>"),
       {feed("https://i.example/1"), feed("https://i.example/2")}},
      {"a file without feeds", "<OPML version='1.0'><HEAD/><body></body></OPML>", {}},
  };
  for (const auto& each : cases) {
    const auto read = parse_opml(each.content);
    ASSERT_TRUE(read) << each.what;
    EXPECT_EQ(*read, each.outlines) << each.what;
  }
  // A bare "&" in an address drops the address: the outline is kept apart, as unreadable.
  const auto bare = parse_opml(opml("<outline text='Q' xmlUrl='https://j.example/?a=1&b=2'/>"));
  ASSERT_TRUE(bare);
  EXPECT_EQ(*bare,
            (std::vector<OpmlOutline>{
                {.url = "https://j.example/?a=1&b=2", .feed_title = "Q", .name = std::nullopt, .unreadable = true}}));

  for (const std::string_view not_opml : {
           std::string_view("<!doctype html><html><head><meta charset=utf-8></head><body><p>Hi</p></body></html>"),
           std::string_view("<html><body><p>A page about &lt;opml&gt;</p></body></html>"),
           std::string_view(R"({"feeds": ["https://k.example/"]})"),
           std::string_view("<opml><body><outline text=broken xmlUrl='https://l.example/'/></body></opml>"),
           std::string_view(""),
       })
    EXPECT_FALSE(parse_opml(not_opml)) << not_opml;
}

// The xmlUrl values a file holds, found by a pattern rather than a reader.
std::size_t addresses_in(const std::string& text) {
  static const std::regex address(R"(xmlUrl="[^"]+")");
  return static_cast<std::size_t>(std::distance(std::sregex_iterator(text.begin(), text.end(), address), {}));
}

TEST(OpmlReader, ReadsTheFeedListsThatLifereaShips) {
  const std::filesystem::path folder = "/usr/share/liferea/opml";
  ASSERT_TRUE(std::filesystem::is_directory(folder)) << "the Debian package liferea-data is not installed";
  std::size_t files = 0;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) {
    const std::string text = testing::read_file(entry.path());
    const auto read = parse_opml(text);
    ASSERT_TRUE(read) << entry.path();
    EXPECT_EQ(read->size(), addresses_in(text)) << entry.path();
    EXPECT_TRUE(std::ranges::none_of(*read, &OpmlOutline::unreadable)) << entry.path();
    ++files;
  }
  EXPECT_GE(files, 2u);
  const auto read = parse_opml(testing::read_file(folder / "feedlist_bg.opml"));
  ASSERT_TRUE(read);
  const std::vector<OpmlOutline>& bulgarian = *read;
  EXPECT_THAT(bulgarian, ::testing::Contains(::testing::Field(
                             &OpmlOutline::url, "http://news.netinfo.bg/ni_gennews.php?p=2&c=10&last=1")));
  EXPECT_THAT(bulgarian, ::testing::Contains(::testing::Field(&OpmlOutline::feed_title,
                                                              "\u041d\u0435\u0442\u0418\u043d\u0444\u043e - "
                                                              "\u041d\u043e\u0432\u0438\u043d\u0438")));
}

values::UtcTime at(std::chrono::sys_days day, std::chrono::seconds time) { return values::UtcTime(day + time); }

TEST(OpmlWriter, WritesTheProgramsLayoutByteForByte) {
  using namespace std::chrono;
  const std::vector<FeedSummary> feeds{
      {.uid = "1",
       .url = "https://news.example.com/feed?a=1&b=2",
       .title = "Mine & <yours>",
       .feed_title = "The \"Daily\" 'News'",
       .site_url = "https://news.example.com/"},
      {.uid = "2",
       .url = "https://b.example.org/atom",
       .feed_title = "Tab\tline\nreturn\r\x07"
                     "bell"},
      {.uid = "3", .url = "https://c.example.net/rss", .title = ""},
      {.uid = "4", .url = "https://d.example.net/feed"},
  };
  const values::UtcTime monday = at(sys_days{December / 7 / 2026}, hours(9) + minutes(5) + seconds(3));
  EXPECT_EQ(rfc2822_utc(monday), "Mon, 7 Dec 2026 09:05:03 +0000");
  EXPECT_EQ(build_opml_document(opml_rows(feeds), monday),
            testing::read_file(testing::fixtures_dir() / "opml" / "export.opml"));
  EXPECT_EQ(build_opml_document({}, at(sys_days{January / 1 / 2026}, seconds(0))),
            testing::read_file(testing::fixtures_dir() / "opml" / "empty.opml"));
}

using SaveDialog = testing::ChosenFiles;

class OpmlCommands : public ::testing::Test, protected testing::CommandLibrary {
protected:
  std::shared_ptr<FeedCache> cache_ =
      std::make_shared<FeedCache>(dir_ / "feeds.db", std::move(open_feed_cache(dir_.path())->connection));
  std::shared_ptr<SaveDialog> dialog_ = std::make_shared<SaveDialog>();

  OpmlCommands() {
    states_.manage(cache_);
    states_.manage<commands::FileDialogs>(dialog_);
  }

  CallAnswer call(std::string_view name, Json args = Json::object()) {
    return commands::call_command(dispatcher_, name, std::move(args));
  }
  CallAnswer import(std::string content) { return call("import_opml", {{"content", std::move(content)}}); }
  std::vector<std::string> sent() {
    std::vector<std::string> texts;
    for (const auto& [name, payload] : sink_.take())
      texts.push_back(name == "import-progress" ? name + " " + payload.dump() : name);
    return texts;
  }
  std::string uid_of(std::string_view url) {
    auto connection = MUST(state_->conn());
    return MUST(db::query_value<std::string>(*connection, "SELECT uid FROM feeds WHERE url = ?1", url));
  }
  // The person's names and the cache's titles, in the list's order.
  std::vector<std::string> followed() {
    std::vector<std::string> rows;
    for (const Json& feed : call("list_feeds").value)
      rows.push_back(feed["url"].get<std::string>() + " | " + feed["title"].dump() + " | " + feed["feed_title"].dump());
    return rows;
  }
};

TEST_F(OpmlCommands, ImportFollowsNewFeedsReportsTheRestAndTellsItsProgress) {
  ASSERT_TRUE(call("subscribe_feed", {{"url", "https://known.example/feed"}, {"destination", "inbox"}}).resolved);
  (void)sink_.take();
  const CallAnswer report = import(opml("<outline text='Folder'>"
                                        "<outline text='News' xmlUrl='https://news.example/rss' tessalyName='Mine'/>"
                                        "<outline xmlUrl='HTTPS://KNOWN.example/feed'/>"
                                        "<outline xmlUrl='https://news.example/rss' text='Again'/>"
                                        "<outline title='Files' xmlUrl='ftp://files.example/feed'/>"
                                        "<outline xmlUrl='not an address'/>"
                                        "<outline text='Here' xmlUrl='http://localhost/feed'/>"
                                        "<outline text='Bare' xmlUrl='https://q.example/?a=1&b=2'/>"
                                        "</outline>"));
  ASSERT_TRUE(report.resolved) << report.value.dump();
  EXPECT_EQ(report.value,
            (Json{{"added", 1},
                  {"existing", 2},
                  {"skipped",
                   {{{"title", "Files"}, {"url", "ftp://files.example/feed"}, {"reason", "invalid_url"}},
                    {{"title", "not an address"}, {"url", "not an address"}, {"reason", "invalid_url"}},
                    {{"title", "Here"}, {"url", "http://localhost/feed"}, {"reason", "refused"}},
                    {{"title", "Bare"}, {"url", "https://q.example/?a=1&b=2"}, {"reason", "invalid_url"}}}}}));
  std::vector<std::string> expected;
  for (int done = 1; done <= 7; ++done)
    expected.push_back("import-progress " + Json{{"done", done}, {"total", 7}}.dump());
  expected.push_back("feeds-changed");
  EXPECT_EQ(sent(), expected);
  EXPECT_EQ(followed(), (std::vector<std::string>{"https://news.example/rss | \"Mine\" | \"News\"",
                                                  "https://known.example/feed | null | null"}));
}

TEST_F(OpmlCommands, TooLargeOrNotOpmlIsRefusedAndADatabaseFailureFollowsNothing) {
  std::string exact = opml("<outline xmlUrl='https://a.example/'/>");
  exact.insert(exact.size() - std::string_view("</body></opml>").size(),
               "<!--" + std::string(kMaxOpmlBytes - exact.size() - 7, '-') + "-->");
  ASSERT_EQ(exact.size(), kMaxOpmlBytes);
  EXPECT_EQ(import(exact).value["added"], 1);
  EXPECT_EQ(import(exact + " ").value,
            (Json{{"code", "invalid_request"}, {"message", "An OPML file is at most 5 MB"}}));
  EXPECT_EQ(import("<html><body>no feeds</body></html>").value,
            (Json{{"code", "invalid_request"}, {"message", "Not an OPML file"}}));
  (void)sink_.take();

  {
    auto connection = MUST(state_->conn());
    MUST(db::execute(*connection, "CREATE TEMP TRIGGER second_feed_fails BEFORE INSERT ON main.feeds "
                                  "WHEN (SELECT count(*) FROM main.feeds) >= 2 "
                                  "BEGIN SELECT RAISE(ABORT, 'no second feed'); END"));
  }
  const CallAnswer failed =
      import(opml("<outline xmlUrl='https://b.example/'/><outline xmlUrl='https://c.example/'/>"));
  EXPECT_FALSE(failed.resolved);
  EXPECT_EQ(followed(), std::vector<std::string>{"https://a.example/ | null | null"});
}

TEST_F(OpmlCommands, ExportWritesTheListWhereThePersonChoseAndImportBringsTheNamesBack) {
  ASSERT_TRUE(
      call("subscribe_feed", {{"url", "https://one.example/feed"}, {"title", "First & best"}, {"destination", "feeds"}})
          .resolved);
  ASSERT_TRUE(call("subscribe_feed", {{"url", "https://two.example/atom"}, {"destination", "feeds"}}).resolved);
  {
    auto connection = MUST(cache_->connection.lock());
    MUST(set_feed_title_if_missing(*connection, {{uid_of("https://two.example/atom"), "Two's own"}}));
  }
  dialog_->choice = dir_ / "list.opml";
  {
    // The list of what the person follows is theirs alone, whatever the umask.
    const testing::ScopedUmask umask(022);
    EXPECT_EQ(call("export_opml").value, (Json{{"outcome", "saved"}, {"file_name", "list.opml"}, {"count", 2}}));
  }
  EXPECT_EQ(testing::mode_bits(dir_ / "list.opml"), 0600u);
  ASSERT_EQ(dialog_->asked.size(), 1u);
  EXPECT_EQ(dialog_->asked[0].filter_name, "OPML");
  EXPECT_EQ(dialog_->asked[0].extension, "opml");
  EXPECT_EQ(dialog_->asked[0].more_extensions, std::vector<std::string>{"xml"});
  EXPECT_THAT(dialog_->asked[0].file_name,
              ::testing::MatchesRegex(R"(tessaly-tack-feeds-[0-9]{4}-[0-9]{2}-[0-9]{2}[.]opml)"));

  // Into another library, which follows neither.
  testing::TempDir other;
  auto state =
      library_db::db_state_new(testing::open_fresh_library(other / "library.db"),
                               std::make_shared<offline::LibraryEffects>(), testing::test_runtime().make_serial());
  auto cache = std::make_shared<FeedCache>(other / "feeds.db", std::move(open_feed_cache(other.path())->connection));
  commands::RecordingSink sink;
  commands::States states;
  states.manage(state);
  states.manage(cache);
  commands::App app{sink, states, testing::test_runtime()};
  const commands::Dispatcher dispatcher{commands::command_table(), app};
  const CallAnswer imported =
      commands::call_command(dispatcher, "import_opml", {{"content", testing::read_file(dir_ / "list.opml")}});
  EXPECT_EQ(imported.value, (Json{{"added", 2}, {"existing", 0}, {"skipped", Json::array()}}));
  std::vector<std::string> rows;
  for (const Json& feed : commands::call_command(dispatcher, "list_feeds", Json::object()).value)
    rows.push_back(feed["url"].get<std::string>() + " | " + feed["title"].dump() + " | " + feed["feed_title"].dump());
  EXPECT_EQ(rows, (std::vector<std::string>{"https://one.example/feed | \"First & best\" | \"First & best\"",
                                            "https://two.example/atom | null | \"Two's own\""}));
}

TEST_F(OpmlCommands, ACancelledDialogWritesNothing) {
  ASSERT_TRUE(call("subscribe_feed", {{"url", "https://one.example/feed"}, {"destination", "feeds"}}).resolved);
  dialog_->choice.reset();
  EXPECT_EQ(call("export_opml").value, (Json{{"outcome", "cancelled"}}));
  for (const auto& entry : std::filesystem::directory_iterator(dir_.path()))
    EXPECT_THAT(entry.path().extension().string(), ::testing::Not(::testing::AnyOf(".opml", ".tmp")));
}

TEST_F(OpmlCommands, ImportsWhatNewsboatExports) {
  testing::TempDir home;
  {
    std::ofstream urls(home / "urls");
    urls << "https://example.com/feed.xml \"tech\" \"~Example & Co\"\n"
            "https://blog.example.org/atom?a=1&b=2\n"
            "http://localhost/x.rss\n";
  }
  const testing::ChildResult exported =
      testing::run_child({.argv = {"newsboat", "-u", (home / "urls").string(), "-c", (home / "cache.db").string(), "-C",
                                   "/dev/null", "-e"},
                          .env = {{"HOME", home.path().string()}},
                          .timeout = std::chrono::seconds(30)});
  ASSERT_EQ(exported.exit_code, 0) << exported.err;
  EXPECT_EQ(
      import(exported.out).value,
      (Json{{"added", 2},
            {"existing", 0},
            {"skipped",
             {{{"title", "http://localhost/x.rss"}, {"url", "http://localhost/x.rss"}, {"reason", "refused"}}}}}));
  EXPECT_EQ(followed(), (std::vector<std::string>{"https://blog.example.org/atom?a=1&b=2 | null | null",
                                                  "https://example.com/feed.xml | null | \"Example & Co\""}));
}

} // namespace
} // namespace tessalytack::feeds
