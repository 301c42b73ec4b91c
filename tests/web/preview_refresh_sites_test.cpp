// Bookmarks added to a running refresh wait for their site's fetch in flight: a site is never
// fetched twice at once, also when an import adds to it mid-run.
#include "web/preview_refresh_run.hpp"

#include "library_db/db_state.hpp"
#include "offline/library_effects.hpp"

#include "support/library_schema.hpp"
#include "support/must.hpp"
#include "support/temp_env.hpp"
#include "support/test_runtime.hpp"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <set>

using namespace tessalytack;
using namespace std::chrono_literals;

namespace {

// Discards each event, since the test reads its results from the held fetches and the progress
// count.
class Silent final : public events::EventSink {
public:
  void emit(events::EventName, events::Json) override {}
};

// Every fetch waits until the test answers it.
struct HeldFetches {
  // Guards pending, which the fetch callback fills while the test waits on it or empties it.
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::pair<std::string, web::PreviewDone>> pending;

  // The returned callback captures this, so the object must outlive the refresher that holds it;
  // the test declares it first for that reason.
  web::PageFetch fetch() {
    return [this](std::string url, web::PreviewDone done) {
      {
        const std::lock_guard lock(mutex);
        pending.emplace_back(std::move(url), std::move(done));
      }
      changed.notify_all();
    };
  }
  // Returns once at least count fetches are held, without removing them. After ten seconds it
  // records a failure and still returns what is there, so the caller's comparison shows which
  // addresses came.
  std::set<std::string> wait_for(std::size_t count) {
    std::unique_lock lock(mutex);
    EXPECT_TRUE(changed.wait_for(lock, 10s, [&] { return pending.size() >= count; }));
    std::set<std::string> urls;
    for (const auto& [url, done] : pending)
      urls.insert(url);
    return urls;
  }
  void answer_all() {
    std::vector<std::pair<std::string, web::PreviewDone>> taken;
    {
      const std::lock_guard lock(mutex);
      // The callbacks are taken out under the lock but run after it is released: an answer may
      // start the next fetch, which locks this same non-recursive mutex.
      taken.swap(pending);
    }
    for (auto& [url, done] : taken)
      done({.preview = {}, .outcome = web::PreviewFetchOutcome::NotPage});
  }
};

TEST(PreviewRefreshSites, AnAddedBookmarkWaitsForItsSitesFetchInFlight) {
  tessalytack::testing::TempDir dir;
  const auto state = library_db::db_state_new(tessalytack::testing::open_fresh_library(dir / "library.db"),
                                              std::make_shared<offline::LibraryEffects>(),
                                              tessalytack::testing::test_runtime().make_serial());
  std::int64_t first = 0;
  std::int64_t same_site = 0;
  std::int64_t other_site = 0;
  {
    auto connection = MUST(state->conn());
    first = tessalytack::testing::insert_link_row(*connection, "https://a.example/1");
    same_site = tessalytack::testing::insert_link_row(*connection, "https://www.a.example/2");
    other_site = tessalytack::testing::insert_link_row(*connection, "https://c.example/3");
  }
  HeldFetches fetches;
  Silent sink;
  web::Refresher refresher(tessalytack::testing::test_runtime(), {.fetch = fetches.fetch()});
  MUST(refresher.start(state, sink, web::RefreshSelection(std::vector<std::int64_t>{first}), false));
  // Makes sure the first fetch is in flight, so the next start meets a run that still has this
  // site busy.
  fetches.wait_for(1);
  MUST(refresher.start(state, sink, web::RefreshSelection(std::vector<std::int64_t>{same_site, other_site}), true));
  // Both were taken into the run together: the other site starts, the same site waits.
  EXPECT_EQ(fetches.wait_for(2), (std::set<std::string>{"https://a.example/1", "https://c.example/3"}));
  fetches.answer_all();
  // answer_all emptied the list, so a count of one can only be met by a new fetch. The www host
  // counts as the same site as a.example, which is why this address was held back until now.
  EXPECT_EQ(fetches.wait_for(1), std::set<std::string>{"https://www.a.example/2"});
  fetches.answer_all();
  refresher.wait_until_idle();
  EXPECT_EQ(refresher.progress().done, 3U);
  refresher.shut_down();
}

} // namespace
