// Refreshing 200 feeds of 50 posts on 50 loopback hosts (127.0.0.2 and up), cold and then with
// every feed answering 304, by the program's refresh and by Debian's newsboat (`newsboat -x
// reload`) against the same farm in the same run. Each refresh runs in a process of its own, so
// that its wall time, CPU time (user + system) and peak resident memory are measured the same way
// for both: the farm serves from another process. Then the first page of posts with 250,000 cached
// posts, for all posts, unread posts and a two-word search, beside the bare floor of the same
// page read by a plain SQLite statement (for the search, also the match over every post without
// the search index).
//
// Limits: the program keeps at most 4 requests in flight and one host at least 1 s apart;
// newsboat is set to 4 reload threads and has no per-host spacing, so its wall time is not bound
// by the spacing and only CPU and memory compare like for like.
//
// Usage: bench_feed_refresh [FEEDS [POSTS [HOSTS]]]   (default 200 50 50; newsboat must be on PATH)
#include "peak_memory.hpp"

#include "base/try.hpp"
#include "db/rows.hpp"
#include "db/transaction.hpp"
#include "events/event_sink.hpp"
#include "feeds/feed_cache_file.hpp"
#include "feeds/feed_items.hpp"
#include "feeds/feed_refresh.hpp"
#include "feeds/followed_feeds.hpp"
#include "io/runtime.hpp"
#include "library_db/db_state.hpp"
#include "library_state/library_connection.hpp"
#include "offline/library_effects.hpp"

#include "tests/support/http_server.hpp"
#include "tests/support/library_schema.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace tessalytack;
using Clock = std::chrono::steady_clock;

struct Sizes {
  int feeds = 200;
  int posts = 50;
  int hosts = 50;
};

bool loopback(const net::IpAddress& address) { return address.is_v4 && address.bytes[0] == 127; }

std::string feed_body(int feed, int posts) {
  std::string items;
  for (int n = 0; n < posts; ++n)
    items += fmt::format("<item><guid isPermaLink=\"false\">feed{0}-post{1}</guid><title>Post {1} of feed {0} about "
                         "gardens and caf\xC3\xA9s</title><link>https://site{0}.example/posts/{1}.html</link>"
                         "<pubDate>Mon, 04 May 2026 {2:02}:{3:02}:00 GMT</pubDate><description>A short summary of "
                         "post {1}, with &lt;em&gt;some&lt;/em&gt; markup and a few more words to read.</description>"
                         "</item>\n",
                         feed, n, n % 24, n % 60);
  return fmt::format("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<rss version=\"2.0\"><channel><title>Feed {0}"
                     "</title><link>https://site{0}.example/</link><description>Bench feed {0}</description>\n{1}"
                     "</channel></rss>\n",
                     feed, items);
}

// The farm's own process: one server per host, each answering its feeds with an ETag and a
// Last-Modified, and 304 to a request that names either. Writes the feed addresses, one a line,
// then serves until its standard input closes.
[[noreturn]] void serve_farm(const Sizes& sizes, int out, int in) {
  std::vector<std::unique_ptr<testing::HttpServer>> servers;
  std::vector<std::string> bodies;
  for (int feed = 0; feed < sizes.feeds; ++feed)
    bodies.push_back(feed_body(feed, sizes.posts));
  static std::atomic<std::uint64_t> answered{0}, not_modified{0};
  static constexpr std::string_view etag = "\"v1\"";
  static constexpr std::string_view modified = "Mon, 04 May 2026 23:59:00 GMT";
  for (int host = 0; host < sizes.hosts; ++host) {
    servers.push_back(std::make_unique<testing::HttpServer>(
        testing::HttpServerOptions{.address = fmt::format("127.0.0.{}", host + 2)}));
    servers.back()->route("GET", "/feed/*", [&bodies](const testing::HttpRequest& request) {
      ++answered;
      if (request.header("If-None-Match") == etag || request.header("If-Modified-Since") == modified) {
        ++not_modified;
        return testing::HttpResponse{.status = 304, .headers = {{"ETag", std::string(etag)}}};
      }
      const int feed = std::atoi(request.path().substr(6).c_str());
      return testing::HttpResponse{.headers = {{"Content-Type", "application/rss+xml"},
                                               {"ETag", std::string(etag)},
                                               {"Last-Modified", std::string(modified)}},
                                   .body = bodies.at(static_cast<std::size_t>(feed))};
    });
    servers.back()->route("GET", "/counts", [](const testing::HttpRequest&) {
      return testing::HttpResponse{.body = fmt::format("{} {}", answered.load(), not_modified.load())};
    });
  }
  std::string lines;
  for (int feed = 0; feed < sizes.feeds; ++feed)
    lines += servers[static_cast<std::size_t>(feed % sizes.hosts)]->url(fmt::format("/feed/{}", feed)) + "\n";
  lines += servers[0]->url("/counts") + "\n\n";
  (void)!write(out, lines.data(), lines.size());
  close(out);
  char byte;
  while (read(in, &byte, 1) > 0) {
  }
  _exit(0);
}

struct Measure {
  double wall_ms = 0;
  double cpu_ms = 0;
  double peak_mib = 0;
  int status = 0;
};

// Runs `work` in a child process and measures it from here.
template <class Work> Measure in_child(Work work) {
  std::fflush(stdout);
  const auto start = Clock::now();
  const pid_t child = fork();
  if (child == 0)
    _exit(work());
  int status = 0;
  rusage usage{};
  wait4(child, &status, 0, &usage);
  const auto ms = [](const timeval& time) { return static_cast<double>(time.tv_sec) * 1e3 + time.tv_usec / 1e3; };
  return Measure{.wall_ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count(),
                 .cpu_ms = ms(usage.ru_utime) + ms(usage.ru_stime),
                 .peak_mib = static_cast<double>(usage.ru_maxrss) / 1024.0,
                 .status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status)};
}

class NoEvents final : public events::EventSink {
public:
  void emit(events::EventName, events::Json) override {}
};

// One refresh of every feed as the program runs it, in this process.
int program_refresh(const std::filesystem::path& folder) {
  const SystemClock clock;
  io::Runtime runtime(clock, {.io_threads = 2,
                              .blocking_threads = 8,
                              .task_threads = std::max<std::size_t>(8, std::thread::hardware_concurrency())});
  auto connection = library_state::open_library_connection(folder / "tessalytack.db", db::OpenMode::ReadWrite);
  if (!connection)
    return 2;
  auto library = library_db::db_state_new(std::move(*connection), std::make_shared<offline::LibraryEffects>(),
                                          runtime.make_serial());
  auto opened = feeds::open_feed_cache(folder);
  if (!opened)
    return 3;
  feeds::FeedCache cache(folder / "feeds.db", std::move(opened->connection));
  net::FetchLimits limits = net::feed_limits;
  limits.address_filter = loopback;
  feeds::FeedRefresher refresher(runtime, {.limits = limits});
  NoEvents events;
  const auto ran = refresher.run(*library, cache, {.kind = feeds::RefreshScope::all}, events);
  runtime.stop();
  return ran ? 0 : 4;
}

int follow_feeds(const std::filesystem::path& folder, const std::vector<std::string>& addresses) {
  db::Connection connection = testing::open_fresh_library(folder / "tessalytack.db");
  for (const std::string& address : addresses)
    if (!feeds::insert_feed(connection, address, std::nullopt, feeds::FeedDestination::feeds))
      return 2;
  return feeds::open_feed_cache(folder) ? 0 : 3;
}

int newsboat_reload(const std::filesystem::path& folder) {
  const std::string urls = (folder / "urls").string(), cache = (folder / "cache.db").string(),
                    config = (folder / "config").string();
  setenv("HOME", folder.c_str(), 1);
  const int null = open("/dev/null", O_RDWR);
  dup2(null, 0);
  dup2(null, 1);
  execlp("newsboat", "newsboat", "-u", urls.c_str(), "-c", cache.c_str(), "-C", config.c_str(), "-x", "reload",
         static_cast<char*>(nullptr));
  return 127;
}

std::string counts(const std::string& address) {
  const std::string command = "curl -s " + address;
  std::string text;
  if (FILE* pipe = popen(command.c_str(), "r")) {
    char buffer[64];
    while (std::fgets(buffer, sizeof buffer, pipe) != nullptr)
      text += buffer;
    pclose(pipe);
  }
  return text;
}

void report(std::string_view name, const Measure& measure, const std::string& served) {
  fmt::print("{:<26} wall {:>8.0f} ms   cpu {:>7.0f} ms   peak {:>6.1f} MiB   exit {}   farm (answered, 304): {}\n",
             name, measure.wall_ms, measure.cpu_ms, measure.peak_mib, measure.status, served);
}

// The first page of posts in a cache of 250,000, by the program's query and by a plain statement.
void first_pages(const std::filesystem::path& folder) {
  constexpr int kPosts = 250'000;
  std::filesystem::create_directories(folder / "big");
  auto opened = feeds::open_feed_cache(folder / "big");
  if (!opened)
    return;
  db::Connection& cache = opened->connection;
  {
    auto transaction = *db::Transaction::begin(cache, db::TransactionBehavior::Immediate);
    for (int n = 0; n < kPosts; ++n)
      (void)db::execute(
          cache,
          "INSERT INTO feed_items (feed_uid, key, url, title, excerpt, published_at, fetched_at, read_at) "
          "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?6, ?7)",
          fmt::format("feed-{}", n % 200), fmt::format("k{}", n),
          fmt::format("https://site{}.example/posts/{}.html", n % 200, n),
          fmt::format("Post {} about {} and {}", n, n % 7 == 0 ? "gardens" : "kitchens",
                      n % 11 == 0 ? "cafés" : "streets"),
          "A short summary with a few words to read.",
          fmt::format("2026-{:02}-{:02}T{:02}:{:02}:00.000Z", 1 + n % 12, 1 + n % 28, n % 24, n % 60),
          // One post in five unread, spread over every month.
          n % 5 == 0 ? std::optional<std::string>() : std::optional<std::string>("2026-06-01T00:00:00.000Z"));
    (void)transaction.commit();
  }
  // The search's floor is the statement the program sends, written by hand: the candidates from
  // the search index, the folding match as the exact filter. Beside it, the same match over every
  // post without the index, as the search ran before the index.
  const struct {
    std::string_view name;
    feeds::FeedItemQuery query;
    std::string_view floor;
    std::string_view without_index;
  } pages[] = {
      {"all", {.limit = 50}, "", ""},
      {"unread", {.unread_only = true, .limit = 50}, " WHERE read_at IS NULL", ""},
      {"search 'gardens cafés'",
       {.search = "gardens cafés", .limit = 50},
       " WHERE id IN (SELECT rowid FROM feed_items_search WHERE feed_items_search MATCH '\"gardens\" AND "
       "\"cafés\"') AND zq_feed_match('gardens', title, excerpt) AND zq_feed_match('cafés', title, excerpt)",
       " WHERE zq_feed_match('gardens', title, excerpt) AND zq_feed_match('cafés', title, excerpt)"},
  };
  for (const auto& page : pages) {
    const auto time = [](auto&& work) {
      double best = 1e18;
      for (int round = 0; round < 5; ++round) {
        const auto start = Clock::now();
        work();
        best = std::min(best, std::chrono::duration<double, std::milli>(Clock::now() - start).count());
      }
      return best;
    };
    std::size_t rows = 0;
    const double ours = time([&] { rows = feeds::query_feed_items(cache, page.query)->rows.size(); });
    const auto plain = [&](std::string_view where) {
      const std::string sql =
          fmt::format("SELECT id, feed_uid, url, title, author, excerpt, thumbnail_url, published_at, fetched_at, "
                      "read_at IS NOT NULL, full, bookmark_uid FROM feed_items{} ORDER BY COALESCE(published_at, "
                      "fetched_at) DESC, id DESC LIMIT 51",
                      where);
      return time(
          [&] { (void)db::query_rows(cache, sql, [](const db::Row& row) { return row.get<std::int64_t>(0); }); });
    };
    const double floor = plain(page.floor);
    fmt::print("first page, {:<22} {:>3} posts   ours {:>7.2f} ms   plain SQLite {:>7.2f} ms   ({:.1f}x)", page.name,
               rows, ours, floor, ours / floor);
    if (!page.without_index.empty())
      fmt::print("   every post matched, no index {:>7.2f} ms", plain(page.without_index));
    fmt::print("\n");
  }
}

} // namespace

int main(int argc, char** argv) {
  Sizes sizes;
  if (argc > 1)
    sizes.feeds = std::atoi(argv[1]);
  if (argc > 2)
    sizes.posts = std::atoi(argv[2]);
  if (argc > 3)
    sizes.hosts = std::clamp(std::atoi(argv[3]), 1, 250);
  std::signal(SIGPIPE, SIG_IGN);

  // The farm first, while this process has no thread, so that the fork is clean.
  int addresses_pipe[2], hold_pipe[2];
  if (pipe(addresses_pipe) != 0 || pipe(hold_pipe) != 0)
    return 1;
  std::fflush(stdout);
  if (fork() == 0) {
    close(addresses_pipe[0]);
    close(hold_pipe[1]);
    serve_farm(sizes, addresses_pipe[1], hold_pipe[0]);
  }
  close(addresses_pipe[1]);
  close(hold_pipe[0]);
  std::string text;
  char buffer[4096];
  for (ssize_t got; (got = read(addresses_pipe[0], buffer, sizeof buffer)) > 0;)
    text.append(buffer, static_cast<std::size_t>(got));
  std::vector<std::string> addresses;
  for (std::size_t at = 0, end; (end = text.find('\n', at)) != std::string::npos && end > at; at = end + 1)
    addresses.push_back(text.substr(at, end - at));
  const std::string counts_address = addresses.back();
  addresses.pop_back();

  const std::filesystem::path folder =
      std::filesystem::temp_directory_path() / fmt::format("tt-feed-refresh-bench-{}", getpid());
  std::filesystem::create_directories(folder / "ours");
  std::filesystem::create_directories(folder / "newsboat");
  {
    std::ofstream urls(folder / "newsboat" / "urls");
    for (const std::string& address : addresses)
      urls << address << "\n";
    std::ofstream config(folder / "newsboat" / "config");
    config << "reload-threads 4\nshow-read-feeds yes\n";
  }
  fmt::print("{} feeds of {} posts on {} hosts\n", addresses.size(), sizes.posts, sizes.hosts);
  if (in_child([&] { return follow_feeds(folder / "ours", addresses); }).status != 0)
    return 1;

  std::string before = counts(counts_address);
  const auto served = [&] {
    const std::string now = counts(counts_address);
    unsigned a0 = 0, n0 = 0, a1 = 0, n1 = 0;
    std::sscanf(before.c_str(), "%u %u", &a0, &n0);
    std::sscanf(now.c_str(), "%u %u", &a1, &n1);
    before = now;
    return fmt::format("{}, {}", a1 - a0, n1 - n0);
  };
  const Measure cold = in_child([&] { return program_refresh(folder / "ours"); });
  report("ours, cold", cold, served());
  const Measure warm = in_child([&] { return program_refresh(folder / "ours"); });
  report("ours, all 304", warm, served());
  const Measure peer_cold = in_child([&] { return newsboat_reload(folder / "newsboat"); });
  report("newsboat -x reload, cold", peer_cold, served());
  // newsboat sends its validators only from its third reload on.
  const Measure peer_second = in_child([&] { return newsboat_reload(folder / "newsboat"); });
  report("newsboat, second reload", peer_second, served());
  const Measure peer_warm = in_child([&] { return newsboat_reload(folder / "newsboat"); });
  report("newsboat, all 304", peer_warm, served());
  fmt::print("cpu ours/newsboat: cold {:.2f}, all 304 {:.2f}; peak ours/newsboat: cold {:.2f}, all 304 {:.2f}\n",
             cold.cpu_ms / peer_cold.cpu_ms, warm.cpu_ms / peer_warm.cpu_ms, cold.peak_mib / peer_cold.peak_mib,
             warm.peak_mib / peer_warm.peak_mib);

  close(hold_pipe[1]);
  wait(nullptr);
  first_pages(folder);
  std::filesystem::remove_all(folder);
  return 0;
}
