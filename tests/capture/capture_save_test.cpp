// The one save of links from outside on a temporary library: the address check, the receipts that
// make a repeated request harmless, the restore from the trash, the reading list, the assistant's
// source name, and what the announcement sends and fetches afterwards.
#include "capture/capture_save.hpp"
#include "commands/saved_link_events.hpp"

#include "base/guarded.hpp"
#include "db/rows.hpp"
#include "feeds/feed_discovery.hpp"
#include "library/bookmarks/bookmark_reads.hpp"
#include "library/edits_fixture.hpp"
#include "support/command_library.hpp"
#include "support/http_server.hpp"
#include "support/must.hpp"
#include "web/preview_fetch.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <string>
#include <thread>

namespace tessalytack::capture {
namespace {

using namespace std::chrono_literals;
using commands::Json;
using library::BookmarkSource;
using testing::HttpRequest;
using testing::HttpResponse;
using testing::HttpServer;

bool loopback_or_public(const net::IpAddress& address) {
  return address == net::IpAddress::v4(127, 0, 0, 1) || net::is_public_ip(address);
}

// Each test holds the library's connection lock from construction on and saves through it
// directly. A test that wants a preview stored must give the lock up with connection_.reset(), and
// from then on it can only watch the events and its own fields.
class CaptureSave : public testing::CommandLibrary, public ::testing::Test {
public:
  CaptureSave() {
    // The hook notes the address and then makes a real fetch, passing on only the preview part of
    // the result. Tests read fetched_ right after announcing, with no wait, so they count on the
    // hook being called before announce_saved_link returns.
    app_.set_preview_fetch([this](std::string url, std::move_only_function<void(records::PagePreview)> done) {
      fetched_.push_back(url);
      fetcher_.fetch(std::move(url),
                     [done = std::move(done)](web::PreviewFetchResult fetched) mutable { done(fetched.preview); });
    });
  }

  // Dereferences the optional and then the guard, so it may be called only while connection_ is
  // held; after connection_.reset() it is undefined behaviour.
  db::Connection& db() { return **connection_; }

  Locked<db::Connection> take_connection() { return MUST(state_->conn()); }

  static CaptureRequest request(std::string url, std::optional<std::string> request_id = std::nullopt,
                                bool reading = false) {
    return CaptureRequest{.url = std::move(url), .request_id = std::move(request_id), .reading = reading};
  }

  std::expected<CaptureOutcome, CaptureError> save(const CaptureRequest& asked,
                                                   BookmarkSource source = BookmarkSource::chrome) {
    return save_captured_link(db(), asked, source);
  }

  // Saves, announces as a capture does once the lock is let go, and hands back what was saved.
  CaptureOutcome save_and_announce(const CaptureRequest& asked) {
    // A failed save is reported here and yields an empty outcome, so announce_saved_link is not
    // reached with a missing value.
    auto saved = save(asked);
    EXPECT_TRUE(saved) << (saved ? "" : saved.error().message);
    if (!saved)
      return {};
    commands::announce_saved_link(app_, state_, *saved);
    return *saved;
  }

  // `set` is SQL assignment text for further columns, for example
  // deleted_at='2024-02-01T00:00:00.000Z' for a link in the trash.
  std::int64_t add(const std::string& url, const std::string& title, const std::string& set = "") {
    return testing::add_bookmark_row(db(), url, title, set);
  }

  records::Bookmark get(std::int64_t id) { return MUST(library::bookmark_by_id(db(), id)); }
  std::int64_t count(const std::string& sql) { return MUST(db::query_value<std::int64_t>(db(), sql)); }

  // The kinds of the `bookmark-changed` events sent so far.
  std::vector<std::string> changes() {
    std::vector<std::string> kinds;
    // take() empties the sink, so a second call reports only what was sent after the first. An
    // event with another name fails the test.
    for (const auto& [name, payload] : sink_.take()) {
      EXPECT_EQ(name, "bookmark-changed");
      kinds.push_back(payload["kind"].get<std::string>());
    }
    return kinds;
  }

  // The first `bookmark-changed` of kind "updated", waited for up to ten seconds.
  std::optional<Json> next_update() {
    // 500 looks with 20 ms between them make the ten seconds. The wait is needed because the
    // preview is stored in the background, not by the announcement itself.
    for (int wait = 0; wait < 500; ++wait) {
      // Events that do not match are taken and dropped, so changes() cannot see them afterwards.
      for (const auto& [name, payload] : sink_.take())
        if (name == "bookmark-changed" && payload["kind"] == "updated")
          return payload;
      std::this_thread::sleep_for(20ms);
    }
    return std::nullopt;
  }

  HttpServer server_;
  web::PreviewFetcher fetcher_{testing::test_runtime(), {.address_filter = loopback_or_public}};
  std::vector<std::string> fetched_;
  // Held by the test for the whole test: the announcements take no lock, and the preview task's
  // store is only awaited where the test lets it go first.
  std::optional<Locked<db::Connection>> connection_{take_connection()};
};

TEST_F(CaptureSave, AnnouncesWhatEachKindOfSaveChanged) {
  // The new link's page is not there, so its preview brings nothing to store.
  const std::string fresh = server_.url("/new");
  // The spaces around the address check the trimming: what is stored and what is fetched must both
  // be the bare address.
  const CaptureOutcome created = save_and_announce(request("  " + fresh + "  ", "r1"));
  EXPECT_TRUE(created.created);
  EXPECT_EQ(created.outcome, "created");
  EXPECT_EQ(created.bookmark->url, fresh);
  EXPECT_EQ(created.bookmark->source, "chrome");
  EXPECT_EQ(created.bookmark->triaged_at, std::nullopt);
  EXPECT_EQ(changes(), std::vector<std::string>{"created"});
  EXPECT_EQ(fetched_, std::vector<std::string>{fresh});

  const std::int64_t kept = add("https://example.org/kept", "Kept");
  const CaptureOutcome existing = save_and_announce(request("https://example.org/kept"));
  EXPECT_EQ(existing.outcome, "existing");
  // With no flag set there is nothing to announce, and the size check on fetched_ at the end shows
  // that no preview was asked for either.
  EXPECT_FALSE(existing.created || existing.restored || existing.reading_changed);
  EXPECT_EQ(existing.bookmark_id, kept);
  EXPECT_TRUE(changes().empty());

  // Asking for the reading list changes a bookmark that is not on it, once.
  const CaptureOutcome listed = save_and_announce(request("https://example.org/kept", std::nullopt, true));
  EXPECT_EQ(listed.outcome, "existing");
  EXPECT_TRUE(listed.reading && listed.reading_changed);
  EXPECT_TRUE(listed.bookmark->reading_at);
  // The row starts at revision 1 and joining the reading list adds one.
  EXPECT_EQ(listed.bookmark->revision, 2);
  EXPECT_EQ(changes(), std::vector<std::string>{"updated"});
  const CaptureOutcome again = save_and_announce(request("https://example.org/kept", std::nullopt, true));
  EXPECT_TRUE(again.reading);
  EXPECT_FALSE(again.reading_changed);
  EXPECT_TRUE(changes().empty());

  // A link in the trash comes back into the inbox, announced as created and not fetched again.
  const std::int64_t trashed = add("https://example.org/old", "Old", "deleted_at='2024-02-01T00:00:00.000Z'");
  const CaptureOutcome restored = save_and_announce(request("https://example.org/old", "r2"));
  EXPECT_TRUE(restored.restored);
  EXPECT_FALSE(restored.created);
  // A restore answers "created" as well, so the two flags above are what tell it from a new link.
  EXPECT_EQ(restored.outcome, "created");
  EXPECT_EQ(restored.bookmark_id, trashed);
  EXPECT_EQ(restored.bookmark->title, "Old");
  EXPECT_EQ(restored.bookmark->deleted_at, std::nullopt);
  EXPECT_EQ(restored.bookmark->triaged_at, std::nullopt);
  EXPECT_EQ(changes(), std::vector<std::string>{"created"});
  // Still only the address of the first save, so neither the existing link nor the restored one
  // was fetched.
  EXPECT_EQ(fetched_.size(), 1U);
  EXPECT_EQ(count("SELECT count(*) FROM capture_receipts WHERE request_id='r2' AND outcome='created'"), 1);
}

TEST_F(CaptureSave, ARepeatedRequestAnswersItsFirstResultAndWritesNothing) {
  const CaptureOutcome first = MUST(save(request("https://example.org/a", "same", true)));
  const CaptureOutcome second = MUST(save(request("https://example.org/a", "same", true)));
  EXPECT_EQ(second.outcome, "created");
  EXPECT_EQ(second.bookmark_id, first.bookmark_id);
  // The word "created" comes from the first save, while the flags tell what this call did, which
  // is nothing. That is what keeps the announcement below silent.
  EXPECT_FALSE(second.created || second.restored || second.reading_changed);
  EXPECT_TRUE(second.reading);
  EXPECT_EQ(second.bookmark->revision, first.bookmark->revision);
  EXPECT_EQ(count("SELECT count(*) FROM bookmarks"), 1);
  EXPECT_EQ(count("SELECT count(*) FROM capture_receipts"), 1);
  commands::announce_saved_link(app_, state_, second);
  EXPECT_TRUE(changes().empty());

  // An id is bound to the address it was first used with. Reusing it for another link gives 409
  // and saves nothing, rather than answering with the wrong bookmark.
  const auto conflict = save(request("https://example.org/b", "same"));
  ASSERT_FALSE(conflict);
  EXPECT_EQ(conflict.error(), (CaptureError{"This request_id was already used for another link",
                                            "request_id_conflict",
                                            409,
                                            error::ErrorCode::conflict,
                                            {}}));
  EXPECT_EQ(count("SELECT count(*) FROM bookmarks"), 1);

  // The receipt outlives its bookmark: the link is not saved again.
  MUST(db::execute(db(), "DELETE FROM bookmarks WHERE id=?1", first.bookmark_id));
  const CaptureOutcome gone = MUST(save(request("https://example.org/a", "same")));
  // Only the id survives, taken from the receipt, so code that gets an outcome must check
  // `bookmark` before reading it.
  EXPECT_EQ(gone.bookmark, std::nullopt);
  EXPECT_EQ(gone.bookmark_id, first.bookmark_id);
  EXPECT_EQ(gone.outcome, "created");
  EXPECT_EQ(count("SELECT count(*) FROM bookmarks"), 0);
  commands::announce_saved_link(app_, state_, gone);
  EXPECT_TRUE(changes().empty());
}

TEST_F(CaptureSave, ChecksTheAddressAndTheRequestIdBeforeAnythingIsWritten) {
  const std::string invalid_id = "Invalid request_id";
  const std::string not_a_link = "Not a valid link";
  const std::string unsupported = "Only HTTP and HTTPS links are supported";
  // This prefix has 20 characters, so the cases add 8172 letters to reach 8192, the longest
  // address accepted, and 8173 to reach 8193, which is refused as unsupported.
  const std::string long_path = "https://example.org/";
  const struct {
    std::string url;
    // An absent id is allowed, but an empty one is refused. 128 characters pass and 129 do not.
    std::optional<std::string> request_id;
    std::optional<std::string> refusal; // none: saved
    std::optional<error::ErrorDetail> detail = std::nullopt;
  } cases[] = {
      {"https://example.org/1", "", invalid_id},
      {"https://example.org/2", std::string(128, 'r'), std::nullopt},
      {"https://example.org/3", std::string(129, 'r'), invalid_id},
      {long_path + std::string(8192 - long_path.size(), 'a'), std::nullopt, std::nullopt},
      {long_path + std::string(8193 - long_path.size(), 'a'), std::nullopt, unsupported,
       error::ErrorDetail::unsupported_url},
      {"ftp://example.org/file", std::nullopt, unsupported, error::ErrorDetail::unsupported_url},
      {"file:///etc/passwd", std::nullopt, unsupported, error::ErrorDetail::unsupported_url},
      {"mailto:a@example.org", std::nullopt, unsupported, error::ErrorDetail::unsupported_url},
      {"https:", std::nullopt, not_a_link, error::ErrorDetail::invalid_url},
      {"not a link", std::nullopt, not_a_link, error::ErrorDetail::invalid_url},
      {"", std::nullopt, not_a_link, error::ErrorDetail::invalid_url},
      // A bad address is refused before its request id is looked at.
      {"ftp://example.org/x", "", unsupported, error::ErrorDetail::unsupported_url},
  };
  // Ends at 2: the address with the 128-character id and the one of 8192 characters.
  std::int64_t saved = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url.substr(0, 40) + " / " + c.request_id.value_or("-").substr(0, 10));
    const auto result = save(request(c.url, c.request_id));
    if (!c.refusal) {
      ASSERT_TRUE(result) << result.error().message;
      EXPECT_EQ(result->bookmark->url, c.url);
      ++saved;
      continue;
    }
    ASSERT_FALSE(result);
    // The refusals share one code and the status 400. The detail separates an unsupported address
    // from an invalid one, and a bad request id has none.
    EXPECT_EQ(result.error(),
              (CaptureError{*c.refusal, "invalid_request", 400, error::ErrorCode::invalid_request, c.detail}));
  }
  EXPECT_EQ(count("SELECT count(*) FROM bookmarks"), saved);
  // Two links were saved but only one carried a request id, and the refused requests left no
  // receipt.
  EXPECT_EQ(count("SELECT count(*) FROM capture_receipts"), 1);
}

TEST_F(CaptureSave, KeepsTheAddressAsWrittenAndGivesANewLinkWhatTheRequestHolds) {
  const CaptureOutcome capitals = MUST(save(request("HTTP://Example.ORG/Page")));
  EXPECT_EQ(capitals.bookmark->url, "HTTP://Example.ORG/Page");

  CaptureRequest spaces = request("https://example.org/spaces");
  // A title of spaces counts as none, and the address takes its place.
  spaces.title = "   ";
  EXPECT_EQ(MUST(save(spaces)).bookmark->title, "https://example.org/spaces");

  MUST(db::execute(db(), "INSERT INTO collections (uid, name, created_at) VALUES ('c1', 'Work', "
                         "'2024-01-01T00:00:00.000Z')"));
  // Must be read before the next insert on this connection, which would replace it.
  const std::int64_t work = db().last_insert_rowid();
  const CaptureRequest typed{.url = "https://example.org/typed",
                             .title = "Typed",
                             .collection_id = work,
                             .tags = std::vector<std::string>{"Read Later"},
                             .description = "About the page",
                             .image_url = "  https://cdn.example.org/a.png "};
  const records::Bookmark made = *MUST(save(typed, BookmarkSource::app)).bookmark;
  EXPECT_EQ(made.title, "Typed");
  EXPECT_EQ(made.collection_id, work);
  EXPECT_EQ(made.tags, std::vector<std::string>{"read later"});
  EXPECT_EQ(made.description, "About the page");
  EXPECT_EQ(made.image_url, "https://cdn.example.org/a.png");
  EXPECT_EQ(made.domain, "example.org");
  EXPECT_EQ(made.source, "app");

  // A picture address that is no web link, and a blank description, are left out.
  for (const char* picture : {"javascript:alert(1)", "data:image/png;base64,AAAA", "not a link"}) {
    // The picture text is part of the address, so each round makes a new bookmark. A repeated
    // address would find an existing one, which ignores the request's metadata.
    CaptureRequest odd{
        .url = "https://example.org/odd/" + std::string(picture), .description = " \t ", .image_url = picture};
    const records::Bookmark saved = *MUST(save(odd, BookmarkSource::app)).bookmark;
    // The bad picture is dropped and the link still saved, unlike a bad address, which refuses the
    // whole request.
    EXPECT_EQ(saved.image_url, std::nullopt) << picture;
    EXPECT_EQ(saved.description, std::nullopt) << picture;
  }

  // An existing bookmark keeps its own title, collection, tags and metadata.
  const std::int64_t kept = add("https://example.org/kept", "Kept");
  CaptureRequest other = typed;
  other.url = "https://example.org/kept";
  EXPECT_EQ(MUST(save(other, BookmarkSource::app)).outcome, "existing");
  const records::Bookmark unchanged = get(kept);
  EXPECT_EQ(unchanged.title, "Kept");
  EXPECT_EQ(unchanged.collection_id, std::nullopt);
  EXPECT_EQ(unchanged.tags, std::vector<std::string>{});
  EXPECT_EQ(unchanged.description, std::nullopt);
  EXPECT_EQ(unchanged.revision, 1);
  // The address with a trailing slash is another link.
  EXPECT_TRUE(MUST(save(request("https://example.org/kept/"))).created);
}

TEST_F(CaptureSave, AnAssistantsNewLinkRecordsItsClientName) {
  const CaptureOutcome made = MUST(save_mcp_link(db(), "https://example.org/tool", "From a tool", "Claude"));
  EXPECT_TRUE(made.created);
  EXPECT_EQ(made.bookmark->source, "mcp");
  EXPECT_EQ(made.bookmark->source_name, "Claude");
  EXPECT_EQ(made.bookmark->title, "From a tool");

  const std::int64_t kept = add("https://example.org/kept", "Kept", "source_name='Someone'");
  // "Cursor" is ignored for a link that is already there, so the name stored first stays.
  const CaptureOutcome existing = MUST(save_mcp_link(db(), "https://example.org/kept", std::nullopt, "Cursor"));
  EXPECT_EQ(existing.outcome, "existing");
  EXPECT_EQ(get(kept).source_name, "Someone");
  EXPECT_EQ(count("SELECT count(*) FROM capture_receipts"), 0);
}

TEST_F(CaptureSave, APreviewFetchedAfterAnEditKeepsTheEditedTitle) {
  // The gate holds the page back until the edit below is in the database, which fixes the order of
  // edit and preview without any sleeping. A shared future can be copied into the route handler
  // and waited on there more than once.
  std::promise<void> edited;
  std::shared_future<void> gate = edited.get_future().share();
  server_.route("GET", "/page", [gate](const HttpRequest&) {
    gate.wait();
    return HttpResponse{.body = "<title>Fetched title</title><meta name=description content='Fetched text'>"
                                "<meta property=og:site_name content='Fetched site'>"};
  });
  const CaptureOutcome saved = save_and_announce(request(server_.url("/page")));
  ASSERT_TRUE(saved.created);
  EXPECT_EQ(changes(), std::vector<std::string>{"created"});
  // Written directly, with the revision raised by hand from 1 to 2.
  MUST(db::execute(db(), "UPDATE bookmarks SET title='Edited', revision=revision+1 WHERE id=?1", saved.bookmark_id));
  // The preview cannot be stored while the test holds the lock, so without this next_update would
  // run out of time. db() must not be called from here on.
  connection_.reset();
  edited.set_value();

  const auto update = next_update();
  ASSERT_TRUE(update);
  const Json& stored = (*update)["bookmark"];
  EXPECT_EQ(stored["title"], "Edited");
  EXPECT_EQ(stored["description"], "Fetched text");
  EXPECT_EQ(stored["site_name"], "Fetched site");
  // 1 at the save, 2 after the edit, 3 after the preview was stored in a single step.
  EXPECT_EQ(stored["revision"], 3);
}

TEST_F(CaptureSave, APageLookedAtRecentlyIsNotFetchedAgain) {
  // The cache must be in place before the announcement, which is the step that would otherwise
  // fetch the page.
  auto cache = std::make_shared<feeds::LinkPreviewCache>();
  states_.manage(cache);
  const std::string url = "https://example.org/looked-at";
  cache->remember(url, feeds::LinkPreview{.url = url, .metadata = {.title = "Seen title", .description = "Seen text"}},
                  testing::test_runtime().clock().steady_now());
  const CaptureOutcome saved = save_and_announce(request(url));
  connection_.reset();
  const auto update = next_update();
  ASSERT_TRUE(update);
  // The request gave no title, so unlike an edited one it is replaced by the page's.
  EXPECT_EQ((*update)["bookmark"]["title"], "Seen title");
  EXPECT_EQ((*update)["bookmark"]["description"], "Seen text");
  EXPECT_TRUE(fetched_.empty());
  EXPECT_EQ(saved.bookmark_id, (*update)["id"]);
}

} // namespace
} // namespace tessalytack::capture
