// A preview refresh of 10,000 bookmarks over 500 sites, each site a loopback server of its own
// (127.0.1.x and 127.0.2.x) answering every page after 5 ms with a picture and a site name, so that
// every bookmark changes: the run's wall time beside the least time three fetches at once allow
// and beside the same fetches made bare (three at a time, no run); the events the page would get
// and their rate; the peak resident memory of the run; and the time the library lock is held for
// the stores, beside the same number of plain SQLite updates.
#include "db/rows.hpp"
#include "library_db/db_state.hpp"
#include "offline/library_effects.hpp"
#include "peak_memory.hpp"
#include "web/preview_refresh_run.hpp"

#include "tests/support/http_server.hpp"
#include "tests/support/library_schema.hpp"
#include "tests/support/temp_env.hpp"
#include "tests/support/test_runtime.hpp"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace {

using namespace tessalytack;
using namespace std::chrono_literals;
using Steady = std::chrono::steady_clock;

constexpr int kSites = 500;
constexpr int kPerSite = 20;
constexpr auto kAnswerDelay = 5ms;

bool loopback(const net::IpAddress& address) { return address.is_v4 && address.bytes[0] == 127; }

double seconds_since(Steady::time_point start) { return std::chrono::duration<double>(Steady::now() - start).count(); }

// Counts the events and writes each payload out as the bridge to the page does.
class CountingSink final : public events::EventSink {
public:
  void emit(events::EventName event, events::Json payload) override {
    bytes_ += payload.dump().size();
    if (event == events::EventName::bookmark_changed) {
      ++changed_;
      return;
    }
    ++progress_;
    if (event == events::EventName::preview_refresh && payload["state"] != "running") {
      {
        const std::lock_guard lock(mutex_);
        ended_ = true;
      }
      ended_changed_.notify_all();
    }
  }
  void wait_end() {
    std::unique_lock lock(mutex_);
    ended_changed_.wait(lock, [this] { return ended_; });
  }
  std::uint64_t progress() const { return progress_; }
  std::uint64_t changed() const { return changed_; }
  std::uint64_t bytes() const { return bytes_; }

private:
  std::atomic<std::uint64_t> progress_ = 0;
  std::atomic<std::uint64_t> changed_ = 0;
  std::atomic<std::uint64_t> bytes_ = 0;
  std::mutex mutex_;
  std::condition_variable ended_changed_;
  bool ended_ = false;
};

std::string site_address(int site) {
  return "127.0." + std::to_string(1 + site / 250) + "." + std::to_string(1 + site % 250);
}

// The same pages fetched with no run around them, three at a time.
double bare_fetches(web::PreviewFetcher& fetcher, const std::vector<std::string>& urls) {
  std::mutex mutex;
  std::condition_variable changed;
  std::size_t next = 0;
  std::size_t done = 0;
  const auto start = Steady::now();
  std::function<void()> launch = [&] {
    std::size_t index = 0;
    {
      const std::lock_guard lock(mutex);
      if (next == urls.size())
        return;
      index = next++;
    }
    fetcher.fetch(urls[index], [&](web::PreviewFetchResult) {
      // The next fetch first: the waiting thread may return as soon as the count is full.
      launch();
      const std::lock_guard lock(mutex);
      ++done;
      changed.notify_all();
    });
  };
  for (int i = 0; i < 3; ++i)
    launch();
  std::unique_lock lock(mutex);
  changed.wait(lock, [&] { return done == urls.size(); });
  return seconds_since(start);
}

// The stores of the run one after another with the lock taken for each, as the run takes it, and
// the plain SQLite update of the same columns.
void lock_time(library_db::DbState& state, const std::vector<std::int64_t>& ids, const std::vector<std::string>& urls) {
  double held = 0;
  for (std::size_t i = 0; i < ids.size(); ++i) {
    const records::PagePreview preview{.title = std::nullopt,
                                       .description = "Again " + std::to_string(i),
                                       .image_url = "http://" + site_address(0) + "/again.png",
                                       .favicon_url = std::nullopt,
                                       .site_name = "Again"};
    const auto start = Steady::now();
    auto connection = *state.conn();
    (void)web::write_fetched_previews(*connection, ids[i], urls[i], preview);
    held += seconds_since(start);
  }
  auto connection = *state.conn();
  const auto start = Steady::now();
  for (std::size_t i = 0; i < ids.size(); ++i) {
    (void)db::execute(*connection, "BEGIN IMMEDIATE");
    (void)db::execute(*connection, "UPDATE bookmarks SET image_url = ?1, site_name = ?2 WHERE id = ?3",
                      "http://x/bare.png", "Bare", ids[i]);
    (void)db::execute(*connection, "COMMIT");
  }
  const double bare = seconds_since(start);
  std::printf("library lock held for %zu stores: %.2f s in all, %.3f ms each (bare UPDATE in its own transaction "
              "%.3f ms each)\n",
              ids.size(), held, held * 1000 / double(ids.size()), bare * 1000 / double(ids.size()));
}

} // namespace

int main() {
  std::vector<std::unique_ptr<tessalytack::testing::HttpServer>> servers;
  for (int site = 0; site < kSites; ++site) {
    auto server = std::make_unique<tessalytack::testing::HttpServer>(
        tessalytack::testing::HttpServerOptions{.address = site_address(site)});
    server->route(
        "GET", "/*",
        tessalytack::testing::HttpResponse{.headers = {{"Content-Type", "text/html; charset=utf-8"}},
                                           .body = "<head><title>Page</title><meta property='og:site_name' "
                                                   "content='Site'><meta property='og:image' content='/p.png'></head>",
                                           .delay = kAnswerDelay});
    servers.push_back(std::move(server));
  }
  tessalytack::testing::TempDir dir;
  auto state = library_db::db_state_new(tessalytack::testing::open_fresh_library(dir / "library.db"),
                                        std::make_shared<offline::LibraryEffects>(),
                                        tessalytack::testing::test_runtime().make_serial());
  std::vector<std::int64_t> ids;
  std::vector<std::string> urls;
  {
    auto connection = *state->conn();
    (void)db::execute(*connection, "BEGIN");
    for (int page = 0; page < kPerSite; ++page)
      for (int site = 0; site < kSites; ++site) {
        urls.push_back(servers[std::size_t(site)]->url("/" + std::to_string(page)));
        ids.push_back(tessalytack::testing::insert_link_row(*connection, urls.back()));
      }
    (void)db::execute(*connection, "COMMIT");
  }

  web::PreviewFetcher fetcher(tessalytack::testing::test_runtime(), {.address_filter = loopback});
  auto refresher =
      std::make_shared<web::Refresher>(tessalytack::testing::test_runtime(),
                                       web::Refresher::Options{.limits = web::preview_refresh_limits,
                                                               .fetch =
                                                                   [&fetcher](std::string url, web::PreviewDone done) {
                                                                     fetcher.fetch(std::move(url), std::move(done));
                                                                   },
                                                               .checker = nullptr});
  CountingSink sink;
  bench::restart_peak_memory();
  const auto start = Steady::now();
  if (auto started = refresher->start(state, sink, web::RefreshSelection(web::Scope::all), false); !started) {
    std::printf("the refresh did not start: %s\n", started.error().c_str());
    return 1;
  }
  sink.wait_end();
  const double run = seconds_since(start);
  const auto peak = bench::peak_memory_bytes();
  refresher->shut_down();
  const web::PreviewRefreshProgress last = refresher->progress();
  const std::uint64_t events = sink.progress() + sink.changed();
  std::printf("preview refresh, %d bookmarks on %d sites answering in %lld ms: %.2f s (three at once allow %.2f s, "
              "bare fetches three at a time %.2f s); updated %u, unchanged %u, failed %u\n",
              kSites * kPerSite, kSites, static_cast<long long>(kAnswerDelay.count()), run,
              double(kSites * kPerSite) * std::chrono::duration<double>(kAnswerDelay).count() / 3,
              bare_fetches(fetcher, urls), last.updated, last.unchanged, last.failed);
  std::printf("events: %llu (preview-refresh %llu, bookmark-changed %llu), %.0f per second, %.1f MiB of JSON; "
              "peak RSS %.1f MiB\n",
              static_cast<unsigned long long>(events), static_cast<unsigned long long>(sink.progress()),
              static_cast<unsigned long long>(sink.changed()), double(events) / run, double(sink.bytes()) / (1 << 20),
              double(peak) / (1 << 20));
  lock_time(*state, ids, urls);
  return 0;
}
