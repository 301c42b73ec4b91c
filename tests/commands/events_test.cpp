// The emitter's names and payloads, the events' text forms and the script that carries them to the
// page, and the thinning of frequent progress reports.
#include "commands/body_answer.hpp"
#include "commands/events.hpp"
#include "commands/headless.hpp"
#include "records/json_form.hpp"

#include <gtest/gtest.h>

#include <set>

namespace tessalytack::commands {
namespace {

using namespace std::chrono_literals;

// Pins the way from a changed record to the page. An Emitter turns changes and notices into named
// JSON events, read back here from a recording sink; bookmark_change_events and
// bookmark_change_texts build the same events as values and as finished text; event_script wraps
// such a text into the script that hands it over. The helpers make bookmarks with predictable or
// deliberately difficult contents. A separate test drives the progress thinner with a clock it
// sets by hand.
records::Bookmark bookmark(std::int64_t id, std::int64_t revision) {
  records::Bookmark b;
  b.id = id;
  b.revision = revision;
  b.url = "https://example.org/" + std::to_string(id);
  return b;
}

TEST(Events, BookmarkChangesGoOutAsOneOrManyOrNothing) {
  RecordingSink sink;
  const Emitter events(sink);
  // An empty batch sends nothing at all, not an empty list.
  events.bookmark_changes({});
  EXPECT_TRUE(sink.take().empty());

  const std::vector<records::ChangeEvent> one = {change_updated(bookmark(4, 9))};
  events.bookmark_changes(one);
  // take() also empties the sink, so each step below sees just its own events.
  auto seen = sink.take();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].first, "bookmark-changed");
  EXPECT_EQ(seen[0].second["kind"], "updated");
  EXPECT_EQ(seen[0].second["id"], 4);
  EXPECT_EQ(seen[0].second["revision"], 9);
  EXPECT_EQ(seen[0].second["bookmark"]["url"], "https://example.org/4");
  // Json keeps keys in insertion order, so this fixes the order in which they are written, not
  // just their presence.
  std::vector<std::string> keys;
  for (const auto& [key, value] : seen[0].second.items())
    keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"kind", "id", "revision", "bookmark"}));

  // The second number is the revision the bookmark had; the event carries the next one, so
  // change_deleted(1, 3) goes out with revision 4. More than one change becomes a single event
  // with a list under the plural name.
  const std::vector<records::ChangeEvent> gone = {change_deleted(1, 3), change_deleted(2, 7), change_deleted(5, 1)};
  events.bookmark_changes(gone);
  seen = sink.take();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].first, "bookmarks-changed");
  EXPECT_EQ(seen[0].second, Json::parse(R"([{"kind":"deleted","id":1,"revision":4,"bookmark":null},
    {"kind":"deleted","id":2,"revision":8,"bookmark":null},{"kind":"deleted","id":5,"revision":2,"bookmark":null}])"));

  events.bookmark_changed(change_created(bookmark(6, 1)));
  EXPECT_EQ(sink.take().at(0).second["kind"], "created");
}

// Bookmarks whose texts need every kind of escape, and one whose text is not UTF-8.
std::vector<records::Bookmark> awkward_bookmarks(std::size_t count) {
  std::vector<records::Bookmark> bookmarks;
  for (std::size_t i = 0; i < count; ++i) {
    records::Bookmark b = bookmark(static_cast<std::int64_t>(i) + 1, 3);
    // Holds quotes, a backslash, a newline, a tab, a control byte, the line separator U+2028 and
    // letters outside ASCII, which a writer may treat in different ways.
    b.title = "\"Quay\" \\ caf\xc3\xa9\n\t\x01 \xe2\x80\xa8 港町";
    // The byte 0xff occurs in no valid UTF-8, so both ways of writing have to deal with it and
    // must do so alike.
    b.description = "bad \xff byte";
    b.tags = std::vector<std::string>{"a", "b\"c"};
    // Five bookmarks give 0, 0.25, 0.5, 0.75 and 1, so fractions and whole numbers stored as
    // floating point are both written.
    b.reading_progress = 0.25 * static_cast<double>(i);
    bookmarks.push_back(std::move(b));
  }
  return bookmarks;
}

// An empty text means the event carries its payload as a value, which is unambiguous because no
// JSON value is written as an empty string.
std::string written(const Event& event) {
  return event.text.empty() ? records::compact_json(event.payload) : event.text;
}

TEST(Events, ChangeTextsAreTheChangeValuesWrittenOut) {
  // Covers no event, the single form, and lists of two and more.
  for (const std::size_t count : {0u, 1u, 2u, 5u}) {
    const std::vector<Event> values = bookmark_change_events(awkward_bookmarks(count));
    const std::vector<Event> texts = bookmark_change_texts(awkward_bookmarks(count));
    ASSERT_EQ(texts.size(), values.size()) << count;
    for (std::size_t i = 0; i < texts.size(); ++i) {
      EXPECT_EQ(texts[i].name, values[i].name);
      // The text takes the payload's place, so filling both would leave two versions of one event.
      EXPECT_TRUE(texts[i].payload.is_null());
      EXPECT_EQ(texts[i].text, written(values[i])) << count;
    }
  }
}

TEST(Events, TheScriptCarriesTheMessageAsAStringLiteralOfItsText) {
  const auto changes = bookmark_change_events(awkward_bookmarks(3));
  const Json payloads[] = {nullptr, Json::array(), changes.front().payload,
                           Json{{"text", "\"</script>\" \\u2028 \xe2\x80\xa8 \x7f"}, {"n", -1.5}}};
  for (const Json& payload : payloads)
    for (const events::EventName name : {events::EventName::bookmarks_changed, events::EventName::import_progress}) {
      const Json message{{"tessaly", "event"}, {"event", events::event_name(name)}, {"payload", payload}};
      // Written twice on purpose: the inner call gives the message as JSON text, the outer one
      // quotes that text as a string literal, so {"a":1} becomes "{\"a\":1}". The typeof test in
      // the script makes it do nothing in a page that has not defined the function.
      const std::string literal = records::compact_json(Json(records::compact_json(message)));
      EXPECT_EQ(event_script(name, records::compact_json(payload)),
                "typeof __tessalyDeliverEvent === 'function' && __tessalyDeliverEvent(" + literal + ")");
    }
  // A text written otherwise may hold raw white space between its values; it is escaped too.
  const std::string spaced = "[1,\n\t\"a\\\"b\"]";
  // Built by hand because parsing and writing the payload again would drop the white space that
  // has to be carried through.
  const std::string message = R"({"tessaly":"event","event":"import-progress","payload":)" + spaced + "}";
  EXPECT_EQ(event_script(events::EventName::import_progress, spaced),
            "typeof __tessalyDeliverEvent === 'function' && __tessalyDeliverEvent(" +
                records::compact_json(Json(message)) + ")");
}

TEST(Events, EveryEventHasItsOwnKebabCaseName) {
  std::set<std::string_view> names;
  // Casts each index below the count, so the enumerators must stay consecutive from zero.
  for (std::size_t i = 0; i < events::kEventCount; ++i) {
    const std::string_view name = events::event_name(static_cast<events::EventName>(i));
    EXPECT_TRUE(names.insert(name).second) << name;
    EXPECT_EQ(name.find('_'), std::string_view::npos) << name;
  }
  RecordingSink sink;
  const Emitter events(sink);
  events.library_invalidated();
  events.duplicates_changed();
  events.open_request();
  events.close_to_background();
  events.library_status(library_state::StatusOpening{});
  const auto seen = sink.take();
  ASSERT_EQ(seen.size(), 5u);
  EXPECT_EQ(seen[0], (std::pair<std::string, Json>{"library-invalidated", nullptr}));
  EXPECT_EQ(seen[1], (std::pair<std::string, Json>{"duplicates-changed", nullptr}));
  EXPECT_EQ(seen[2], (std::pair<std::string, Json>{"open-request", nullptr}));
  EXPECT_EQ(seen[3], (std::pair<std::string, Json>{"close-to-background", nullptr}));
  EXPECT_EQ(seen[4], (std::pair<std::string, Json>{"library-status", Json{{"state", "opening"}}}));
}

TEST(Events, ThinningLetsOneReportThroughPer100MillisecondsUnlessItMustBeSent) {
  std::chrono::steady_clock::time_point now{};
  // The clock is a lambda that reads now by reference, so the test moves time without sleeping.
  ProgressThinner thinner([&] { return now; });
  using Report = ProgressThinner::Report;
  // The report at 0 passes as the first one, and 50 and 99 are too early; exactly 100 is enough. A
  // must_send report passes and restarts the interval: after the one at 150, the report at 205 is
  // held back because just 55 ms have gone by, and 250 passes.
  const struct {
    std::chrono::milliseconds at;
    Report report;
    bool through;
  } steps[] = {
      {0ms, Report::may_skip, true},   {50ms, Report::may_skip, false},  {99ms, Report::may_skip, false},
      {100ms, Report::may_skip, true}, {150ms, Report::must_send, true}, {205ms, Report::may_skip, false},
      {250ms, Report::may_skip, true}, {251ms, Report::must_send, true}, {1000ms, Report::may_skip, true},
  };
  for (const auto& step : steps) {
    now = std::chrono::steady_clock::time_point{} + step.at;
    EXPECT_EQ(thinner.let_through(step.report), step.through) << step.at.count();
  }
}

} // namespace
} // namespace tessalytack::commands
