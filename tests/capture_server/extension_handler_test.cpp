// The extension's messages answered on a temporary library, byte for byte: the protocol check, the
// browser contacts and their stored copy, captures, searches, look-ups, the window, the size bound
// of every answer, and what the answer asks the program to announce afterwards.
#include "capture_server/extension_handler.hpp"

#include "browsers/channel_state.hpp"
#include "commands/capture/capture_commands.hpp"
#include "db/rows.hpp"
#include "library/bookmarks/bookmark_reads.hpp"
#include "library/edits_fixture.hpp"
#include "library_db/settings.hpp"
#include "support/command_library.hpp"
#include "support/must.hpp"
#include "values/rfc3339.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tessalytack::capture_server {
namespace {

using commands::Json;

// The time passed with every message, so that the contact times in the stored text can be spelled
// out in advance.
const values::UtcTime kNow = *values::parse_rfc3339("2024-05-10T12:00:00.000Z");

// Answers a hello with protocol 1 and a show whose protocol is missing or null. A protocol that is
// no number, such as "2" in quotes, gives "Unknown message" instead.
constexpr std::string_view kMismatch =
    R"({"code":"incompatible_protocol","message":"Tessaly Tack and the extension versions do not match","ok":false,)"
    R"("protocol":2,"version":"0.1.0"})";

// The contacts live twice, in channel_ and as a setting in the library, and the helpers read both
// so that a test can compare them. Each helper takes its locks and lets them go before it returns,
// so none may be called from inside the work given to with_db.
class ExtensionHandler : public testing::CommandLibrary, public ::testing::Test {
public:
  ExtensionHandler() { states_.manage(channel_); }

  // The message answered as the capture server answers it: under the connection lock, then the
  // contacts lock.
  ExtensionOutcome handle(std::string_view message) {
    auto connection = MUST(state_->conn());
    auto contacts = MUST(channel_->contacts());
    return handle_extension_message(*connection, *contacts, Json::parse(message), kNow);
  }

  std::string answer_of(std::string_view message) { return records::compact_json(handle(message).answer); }

  // Returns a copy made while the lock is held, so the caller can read it without the lock.
  records::CaptureContacts contacts() { return *MUST(channel_->contacts()); }

  std::string stored_contacts() {
    auto connection = MUST(state_->conn());
    return library_db::read_setting(*connection, browsers::kContactsSetting).value_or("none");
  }

  // Plain `auto` returns by value, so a field of a bookmark is copied out before the lock ends.
  // The work must not return a pointer or view into something the connection owns.
  template <class F> auto with_db(F work) {
    auto connection = MUST(state_->conn());
    return work(*connection);
  }

  std::shared_ptr<browsers::ChannelState> channel_ = std::make_shared<browsers::ChannelState>();
};

TEST_F(ExtensionHandler, AnswersEachKindOfMessageByteForByte) {
  // On an empty library these rows get the ids 1, 2 and 3, so the first newly captured link is 4.
  // The answers below depend on it.
  with_db([](db::Connection& db) {
    testing::add_bookmark_row(db, "https://example.org/a", "A title");
    testing::add_bookmark_row(db, "https://example.org/trashed", "Trashed", "deleted_at='2024-02-01T00:00:00.000Z'");
    testing::add_bookmark_row(db, "https://example.org/gone", "Gone", "deleted_at='2024-02-01T00:00:00.000Z'");
  });
  const struct {
    const char* name;
    std::string_view message;
    std::string_view answer;
    // Expected where a message that could be read names a known browser: "firefox" counts,
    // "Chrome" with a capital does not, and a refused protocol 1 still counts.
    bool status = false;
    bool window = false;
  } cases[] = {
      {"hello, protocol 2", R"({"type":"hello","protocol":2,"version":"1.4","browser":"firefox"})",
       R"({"name":"Tessaly Tack","ok":true,"protocol":2,"version":"0.1.0"})", true},
      {"hello, protocol 1", R"({"type":"hello","protocol":1,"browser":"chrome"})", kMismatch, true},
      {"hello, an unknown browser", R"({"type":"hello","protocol":2,"browser":"Chrome"})",
       R"({"name":"Tessaly Tack","ok":true,"protocol":2,"version":"0.1.0"})"},
      {"show", R"({"protocol":2,"type":"show"})", R"({"ok":true})", false, true},
      {"show without protocol", R"({"type":"show"})", kMismatch},
      {"show, protocol null", R"({"type":"show","protocol":null})", kMismatch},
      {"capture without browser",
       R"({"type":"capture","protocol":2,"request_id":"r1","url":" https://example.org/new "})",
       R"({"bookmark_id":4,"ok":true,"outcome":"created"})"},
      {"capture from edge for reading",
       R"({"type":"capture","protocol":2,"browser":"edge","version":"1.4","request_id":"r2",)"
       R"("url":"https://example.org/a","reading":true})",
       R"({"bookmark_id":1,"ok":true,"outcome":"existing","reading":true})", true},
      {"capture of a trashed link",
       R"({"type":"capture","protocol":2,"request_id":"r3","url":"https://example.org/trashed"})",
       R"({"bookmark_id":2,"ok":true,"outcome":"created","restored":true})"},
      {"a request id used for another link",
       R"({"type":"capture","protocol":2,"request_id":"r1","url":"https://example.org/b"})",
       R"({"code":"request_id_conflict","message":"This request_id was already used for another link","ok":false})"},
      {"capture of no web link", R"({"type":"capture","protocol":2,"request_id":"r4","url":"ftp://example.org/"})",
       R"({"code":"invalid_request","message":"Only HTTP and HTTPS links are supported","ok":false})"},
      {"lookup with spaces", R"({"type":"lookup","protocol":2,"url":"  https://example.org/a\t"})",
       R"({"ok":true,"saved":true})"},
      {"lookup of a link in the trash", R"({"type":"lookup","protocol":2,"url":"https://example.org/gone"})",
       R"({"ok":true,"saved":false})"},
      {"search, a filter with an extra member",
       R"({"type":"search","protocol":2,"query":"example.org/new","filter":{"kind":"Inbox","colour":"red"}})",
       R"({"counts":{"all":1,"collections":[],"favorites":0,"inbox":1},"items":[{"collection_id":null,)"
       R"("created_at":"$created","domain":"example.org","favorite":false,"id":4,"inbox":true,)"
       R"("title":"https://example.org/new","url":"https://example.org/new"}],"more":false,"ok":true})"},
      {"not a message", R"({"type":"hello","protocol":"2","browser":"firefox"})",
       R"({"code":"invalid_request","message":"Unknown message","ok":false})"},
  };
  // The cases share one library and must run in this order: the capture with r1 makes bookmark 4,
  // which the later conflict and search refer to.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const ExtensionOutcome outcome = handle(c.message);
    std::string expected(c.answer);
    // The save time is not known in advance, so the eight characters of the mark are replaced by
    // the time read from bookmark 4. Answers without the mark are compared as they are.
    if (const auto at = expected.find("$created"); at != std::string::npos)
      expected.replace(at, 8,
                       with_db([](db::Connection& db) { return MUST(library::bookmark_by_id(db, 4)).created_at; }));
    EXPECT_EQ(records::compact_json(outcome.answer), expected);
    EXPECT_EQ(outcome.status_may_have_changed, c.status);
    EXPECT_EQ(outcome.show_window, c.window);
    // A saved link is handed on exactly when the answer names a bookmark, which leaves out
    // refusals, look-ups and searches.
    EXPECT_EQ(outcome.saved.has_value(), outcome.answer.contains("bookmark_id"));
  }

  // The capture that named no browser is the extension's, and recorded no contact.
  EXPECT_EQ(with_db([](db::Connection& db) { return MUST(library::bookmark_by_id(db, 4)).source; }), "extension");
  const std::string at = "2024-05-10T12:00:00.000Z";
  // Chrome is listed though its protocol 1 was refused, with a null version because its hello gave
  // none. The last capture is edge's, since the other captures named no browser.
  const std::string stored = R"({"browsers":{"chrome":{"last_seen":")" + at +
                             R"(","extension_version":null,"protocol":1},"edge":{"last_seen":")" + at +
                             R"(","extension_version":"1.4","protocol":2},"firefox":{"last_seen":")" + at +
                             R"(","extension_version":"1.4","protocol":2}},"last_capture":{"at":")" + at +
                             R"(","browser":"edge"}})";
  EXPECT_EQ(stored_contacts(), stored);
  EXPECT_EQ(records::to_json_text(contacts()), stored);
}

TEST_F(ExtensionHandler, ADatabaseFailureDuringASearchIsAnswered) {
  // Takes away a table the search reads, so the failure comes from the database itself and not
  // from the message.
  with_db([](db::Connection& db) { MUST(db.execute_batch("DROP TABLE bookmarks_search")); });
  const Json answer = handle(R"({"type":"search","protocol":2,"query":"anything"})").answer;
  EXPECT_EQ(answer["code"], "database_error");
  EXPECT_EQ(answer["ok"], false);
  EXPECT_NE(answer["message"].get<std::string>().find("bookmarks_search"), std::string::npos) << answer.dump();
  // Just code, message and ok: no half-finished list of items goes out with the failure.
  EXPECT_EQ(answer.size(), 3U);
}

TEST_F(ExtensionHandler, ASearchAnswerStaysBelowAMebibyte) {
  with_db([](db::Connection& db) {
    // One transaction for all the rows; without it each insert would be committed on its own,
    // which is far slower.
    MUST(db.execute_batch("BEGIN"));
    // Each name is 94 letters and a six-digit number from 100000 to 119999, 100 bytes in all. The
    // names alone make 2,000,000 bytes, well over a mebibyte, so the list has to be cut.
    for (int i = 0; i < 20'000; ++i)
      MUST(db::execute(db,
                       "INSERT INTO collections (uid, name, created_at) VALUES (?1, ?2, '2024-01-01T00:00:00.000Z')",
                       "c" + std::to_string(i), std::string(94, 'n') + std::to_string(100'000 + i)));
    for (int i = 0; i < 60; ++i)
      testing::add_bookmark_row(db, "https://example.org/" + std::to_string(i), "Page " + std::to_string(i));
    MUST(db.execute_batch("COMMIT"));
  });
  const Json answer = handle(R"({"type":"search","protocol":2})").answer;
  const std::string line = records::compact_json(answer);
  EXPECT_LT(line.size(), kMaxExtensionAnswer);
  // Close to the bound: the cut leaves no more room than one collection takes.
  EXPECT_GT(line.size(), kMaxExtensionAnswer - 200);
  EXPECT_EQ(answer["more"], true);
  EXPECT_EQ(answer["items"].size(), 50U);
  const Json& collections = answer["counts"]["collections"];
  ASSERT_GT(collections.size(), 1000U);
  EXPECT_LT(collections.size(), 20'000U);
  EXPECT_EQ(collections[0]["name"].get<std::string>().size(), 100U);
  EXPECT_EQ(answer["counts"]["all"], 60);
}

TEST_F(ExtensionHandler, TheProgramAnnouncesTheSavedLinkAndTheStatusOnceTheLocksAreGone) {
  // handle has let both locks go by the time it returns, so the announcement can get at the
  // library and the contacts itself.
  const ExtensionOutcome saved =
      handle(R"({"type":"capture","protocol":2,"browser":"firefox","request_id":"r","url":"https://example.org/n"})");
  commands::announce_extension_outcome(app_, state_, *channel_, saved);
  const auto seen = sink_.take();
  // A fatal check, since the entries are read by index. The bookmark event comes before the status
  // event.
  ASSERT_EQ(seen.size(), 2U);
  EXPECT_EQ(seen[0].first, "bookmark-changed");
  EXPECT_EQ(seen[0].second["kind"], "created");
  EXPECT_EQ(seen[1].first, "capture-status");
  EXPECT_EQ(seen[1].second["last_capture"]["browser"], "firefox");
  // In the event the browsers are a list with the name inside each entry, not an object keyed by
  // name as in the stored text.
  EXPECT_EQ(seen[1].second["browsers"][0]["browser"], "firefox");

  // A repeat from no named browser changes nothing and tells nothing.
  const ExtensionOutcome repeated =
      handle(R"({"type":"capture","protocol":2,"request_id":"r","url":"https://example.org/n"})");
  commands::announce_extension_outcome(app_, state_, *channel_, repeated);
  EXPECT_TRUE(sink_.take().empty());
}

} // namespace
} // namespace tessalytack::capture_server
