/*
 * Runs picture fetching end to end against a local HTTP server, then the slot gate by itself. In
 * the fixture tests a route is set up, an address is asked for, and the outcome is compared with
 * the file left in the cache folder and with the requests the server counted. A picture file, a
 * "miss" marker or neither tells how a download ended, and the request count tells whether the
 * cache or a joined build answered instead. Routes have to exist before their address is asked
 * for, since a download may start at once. The gate tests need no network: they call take and
 * release directly and read the order in which the callbacks ran.
 */
#include "pictures/picture_fetch.hpp"

#include "pictures/picture_gate.hpp"
#include "pictures/picture_samples.hpp"
#include "support/http_server.hpp"
#include "support/temp_env.hpp"
#include "support/test_pictures.hpp"
#include "support/test_runtime.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <future>
#include <thread>

namespace tessalytack::pictures {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::HttpResponse;
using testing::HttpServer;

bool loopback_or_public(const net::IpAddress& address) {
  return address == net::IpAddress::v4(127, 0, 0, 1) || address == net::IpAddress::v4(127, 0, 0, 2) ||
         net::is_public_ip(address);
}

// Swaps the address filter alone, so the size, redirect and time limits met by the tests are those
// of picture_fetch_limits.
net::FetchLimits test_limits() {
  net::FetchLimits limits = net::picture_fetch_limits;
  limits.address_filter = loopback_or_public;
  return limits;
}

std::string text_of(const testing::Bytes& bytes) { return {bytes.begin(), bytes.end()}; }

// 200 pixels wide, more than the 96 an icon is stored at, so the icon test can see that the
// picture was made smaller.
const std::string a_png = text_of(testing::png_of(testing::solid(200, 100, 3, 10, 20, 30)));

// A file that cannot be opened gives an empty string, the same as an empty file. Where an empty
// marker is expected, its existence has to be checked separately.
std::string file_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

class PictureFetch : public ::testing::Test {
protected:
  PictureBuilds& builds = *testing::test_picture_builds();
  // Declared before cache, whose initialiser uses it: members are built in declaration order and
  // destroyed in reverse.
  testing::TempDir dir;
  HttpServer server;
  std::shared_ptr<PictureCache> cache =
      std::make_shared<PictureCache>(dir / "thumbs", dir / "library.db", std::nullopt, test_limits());

  // Turns the callback into a future. The promise sits in a shared pointer because the callback
  // may run after this function has returned, and because a lambda holding a promise itself could
  // not be copied. The callback must run no more than once, as a second set_value throws. The wait
  // limits how long the request stays open before it hears Unavailable; passing nullopt makes it a
  // background request.
  std::future<PictureOutcome> ask(const std::string& address, PictureKind kind,
                                  std::optional<std::chrono::milliseconds> wait = 3000ms) {
    auto promise = std::make_shared<std::promise<PictureOutcome>>();
    auto future = promise->get_future();
    fetch_picture(testing::test_runtime(), builds, wait, cache, address, kind,
                  [promise](PictureOutcome outcome) { promise->set_value(std::move(outcome)); });
    return future;
  }

  // The 20 s bound lies far above the 3 s wait that ask passes on, so reaching it means the
  // callback was lost, not that the download was slow. EXPECT is used because ASSERT cannot stand
  // in a function that returns a value.
  PictureOutcome fetch(const std::string& address, PictureKind kind = PictureKind::Preview) {
    auto future = ask(address, kind);
    EXPECT_EQ(future.wait_for(20s), std::future_status::ready);
    return future.get();
  }

  // Two downloads from the server's host, which hold both of its slots until their answers'
  // delays ran out; returns once the server saw both.
  std::pair<std::future<PictureOutcome>, std::future<PictureOutcome>>
  hold_both_host_slots(std::chrono::milliseconds first, std::chrono::milliseconds second) {
    server.route("GET", "/busy-1.png", HttpResponse{.body = a_png, .delay = first});
    server.route("GET", "/busy-2.png", HttpResponse{.body = a_png, .delay = second});
    // Two different addresses, so that the second request starts a download of its own and does
    // not join the first.
    std::pair held{ask(server.url("/busy-1.png"), PictureKind::Preview),
                   ask(server.url("/busy-2.png"), PictureKind::Preview)};
    // Polls for at most 400 times 5 ms, 2 s, and then returns even if a request is missing; the
    // callers therefore assert the count themselves. The count covers all requests of this server,
    // so call this before anything else is asked of it.
    for (int i = 0; i < 400 && server.requests().size() < 2; ++i) {
      std::this_thread::sleep_for(5ms);
    }
    return held;
  }

  // The kind defaults to Preview as in fetch, so marker(address) names the file that a plain
  // fetch(address) would leave.
  fs::path marker(const std::string& address, PictureKind kind = PictureKind::Preview) const {
    return picture_file_name(cache->folder(), picture_key(address), kind, "miss");
  }
};

TEST_F(PictureFetch, APictureIsFetchedMadeSmallAndStored) {
  server.route("GET", "/icon.png", HttpResponse{.body = a_png});
  const std::string address = server.url("/icon.png");
  const auto outcome = fetch(address, PictureKind::Icon);
  const fs::path expected = picture_file_name(cache->folder(), picture_key(address), PictureKind::Icon, "png");
  ASSERT_EQ(outcome, PictureOutcome(PictureFound{expected, PictureFormat::Png}));
  const std::string stored_bytes = file_text(expected);
  const auto stored = decode_picture(testing::Bytes(stored_bytes.begin(), stored_bytes.end()));
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->raster.width, 96u);
  // Asked again, the cache answers without a download.
  EXPECT_EQ(fetch(address, PictureKind::Icon), outcome);
  // Still the one request of the first fetch: the second answer came from the stored file.
  EXPECT_EQ(server.requests().size(), 1u);
}

TEST_F(PictureFetch, EachWayADownloadEndsLeavesItsTrace) {
  // 5,242,880 bytes. A body of exactly this length is still accepted, and one byte more is
  // refused.
  constexpr std::size_t limit = 5 * 1024 * 1024;
  std::string exactly = a_png;
  exactly.resize(limit, '\0'); // bytes after the picture's end are not read by the decoder
  std::string one_more = exactly + "x";
  // Routes /hop0 to /hop6, each pointing to the next. The last one leads to /hop7, which has no
  // route, so a fetch that followed all seven would end in a different way.
  for (int i = 0; i < 7; ++i) {
    server.route("GET", "/hop" + std::to_string(i),
                 HttpResponse{.status = 302, .headers = {{"Location", "/hop" + std::to_string(i + 1)}}});
  }
  // The rows fall into three groups. Pictures within the limit are found and leave no marker.
  // Answers that settle the matter, such as a body too large, a body that is no picture, a 404 or
  // a redirect without a target, leave an empty marker. The statuses 408, 429 and 503 and the
  // overlong redirect chain leave nothing on disk.
  const struct {
    const char* path;
    HttpResponse response;
    bool found;
    std::optional<std::string> marker; // the marker's content, none when no marker is left
  } cases[] = {
      {"/ok", {.body = a_png}, true, std::nullopt},
      {"/exactly", {.body = exactly}, true, std::nullopt},
      {"/one-more", {.body = one_more}, false, ""},
      {"/announced",
       {.headers = {{"Content-Length", std::to_string(6 * 1024 * 1024)}}, .body = std::string(6 * 1024 * 1024, 'x')},
       false,
       ""},
      {"/not-a-picture", {.body = "<html>hello</html>"}, false, ""},
      {"/gone", {.status = 404}, false, ""},
      {"/moved-nowhere", {.status = 302}, false, ""},
      {"/slow-down", {.status = 429}, false, std::nullopt},
      {"/timeout", {.status = 408}, false, std::nullopt},
      {"/unavailable", {.status = 503}, false, std::nullopt},
      {"/hop0", {}, false, std::nullopt}, // seven redirects: more than five
  };
  for (const auto& c : cases) {
    // The /hop0 row carries an empty response, which would replace the redirect set up above.
    // Taking four characters of a shorter path such as "/ok" just gives the whole path.
    if (std::string_view(c.path).substr(0, 4) != "/hop") {
      server.route("GET", c.path, c.response);
    }
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    const std::string address = server.url(c.path);
    const auto outcome = fetch(address);
    EXPECT_EQ(std::holds_alternative<PictureFound>(outcome), c.found);
    // This check tells "no marker" from "empty marker"; comparing the content alone could not, as
    // both read as an empty string.
    EXPECT_EQ(fs::exists(marker(address)), c.marker.has_value());
    if (c.marker && fs::exists(marker(address))) {
      EXPECT_EQ(file_text(marker(address)), *c.marker);
    }
  }
}

TEST_F(PictureFetch, AnAnswerTooSlowLeavesATimeoutMarker) {
  net::FetchLimits limits = test_limits();
  limits.total_timeout = 300ms;
  // The limits go in through the cache's constructor, so the fixture's cache is replaced before
  // the first request. At 300 ms the download gives up well before the 3 s wait of ask is over, so
  // the outcome stems from the download's own timeout and the marker can be read right after it.
  cache = std::make_shared<PictureCache>(dir / "thumbs", dir / "library.db", std::nullopt, limits);
  server.route("GET", "/slow.png", HttpResponse{.body = a_png, .delay = 3s});
  const std::string address = server.url("/slow.png");
  EXPECT_EQ(fetch(address), PictureOutcome(PictureUnavailable{}));
  EXPECT_EQ(file_text(marker(address)), "timeout");
}

TEST_F(PictureFetch, RefusedAddressesLeaveARefusedMarker) {
  HttpServer elsewhere(testing::HttpServerOptions{.address = "127.0.0.3"}); // outside the test filter
  elsewhere.route("GET", "/a.png", HttpResponse{.body = a_png});
  // Four reasons for a refusal: a scheme that is not fetched, text that is no address, an address
  // without a host, and a host outside the filter.
  for (const std::string& address : {std::string("ftp://example.com/a.png"), std::string("not an address"),
                                     std::string("http://"), elsewhere.url("/a.png")}) {
    SCOPED_TRACE(address);
    EXPECT_EQ(fetch(address), PictureOutcome(PictureRefused{}));
    EXPECT_EQ(file_text(marker(address)), "refused");
    // A fresh refusal answers at once from the marker.
    EXPECT_EQ(fetch(address), PictureOutcome(PictureRefused{}));
  }
  // The filter acts before a request is sent: the second server has a picture ready and is never
  // asked for it.
  EXPECT_TRUE(elsewhere.requests().empty());
}

TEST_F(PictureFetch, SpacesAroundAnAddressAreTrimmedForTheFetchNotTheKey) {
  server.route("GET", "/a.png", HttpResponse{.body = a_png});
  const std::string address = "  " + server.url("/a.png") + "\n";
  const auto outcome = fetch(address);
  // The expected name is derived from the untrimmed text, so the same address with and without the
  // spaces has two keys and two files.
  EXPECT_EQ(outcome, PictureOutcome(PictureFound{
                         picture_file_name(cache->folder(), picture_key(address), PictureKind::Preview, "jpg"),
                         PictureFormat::Jpeg}));
  ASSERT_EQ(server.requests().size(), 1u);
  EXPECT_EQ(server.requests()[0].target, "/a.png");
}

TEST_F(PictureFetch, RequestsForOneAddressShareOneBuild) {
  // The delay keeps the build running while the later requests arrive. Without it they could be
  // answered from the finished file, and joining would go untested.
  server.route("GET", "/slow.png", HttpResponse{.body = a_png, .delay = 300ms});
  const std::string address = server.url("/slow.png");
  // A request without a wait starts the build and is told Unavailable; the check sits in the
  // callback because no future follows this request.
  fetch_picture(
      testing::test_runtime(), builds, std::nullopt, cache, address, PictureKind::Preview, [](PictureOutcome o) {
        EXPECT_EQ(o, PictureOutcome(PictureUnavailable{})) << "a request that does not wait hears nothing more";
      });
  auto first = ask(address, PictureKind::Preview);
  auto second = ask(address, PictureKind::Preview);
  ASSERT_EQ(first.wait_for(20s), std::future_status::ready);
  ASSERT_EQ(second.wait_for(20s), std::future_status::ready);
  const auto outcome = first.get();
  EXPECT_TRUE(std::holds_alternative<PictureFound>(outcome));
  EXPECT_EQ(second.get(), outcome);
  // One download served all three requests, the background one included.
  EXPECT_EQ(server.requests().size(), 1u);
}

TEST_F(PictureFetch, APageRequestRaisesTheBackgroundBuildItJoins) {
  server.route("GET", "/x.png", HttpResponse{.body = a_png});
  server.route("GET", "/y.png", HttpResponse{.body = a_png});
  // Both of this host's slots taken by downloads that end one after the other.
  auto [short_busy, long_busy] = hold_both_host_slots(300ms, 1s);
  // From here one slot comes free after about 300 ms while the other stays taken until 1 s. The
  // two builds below thus pass through a single slot one after the other, and the server's log
  // shows which went first.
  ASSERT_EQ(server.requests().size(), 2u);
  // Two background builds wait, the newer one first in line, until the page asks for the older.
  const auto ignore = [](PictureOutcome) {};
  fetch_picture(testing::test_runtime(), builds, std::nullopt, cache, server.url("/x.png"), PictureKind::Preview,
                ignore);
  fetch_picture(testing::test_runtime(), builds, std::nullopt, cache, server.url("/y.png"), PictureKind::Preview,
                ignore);
  // Joins the build already waiting for /x.png and raises its priority. The long wait lets the
  // request outlast the queue for a slot.
  auto page = ask(server.url("/x.png"), PictureKind::Preview, 20s);
  ASSERT_EQ(page.wait_for(20s), std::future_status::ready);
  EXPECT_TRUE(std::holds_alternative<PictureFound>(page.get()));
  // Nobody waits for /y.png, so the end of its build can be seen only by its file, polled for up
  // to 4 s.
  const fs::path y = picture_file_name(cache->folder(), picture_key(server.url("/y.png")), PictureKind::Preview, "jpg");
  for (int i = 0; i < 400 && !fs::exists(y); ++i) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(fs::exists(y));
  // Lets both held downloads finish before the fixture takes the server down.
  ASSERT_EQ(long_busy.wait_for(20s), std::future_status::ready);
  ASSERT_EQ(short_busy.wait_for(20s), std::future_status::ready);
  std::vector<std::string> order;
  for (const auto& request : server.requests()) {
    order.push_back(request.path());
  }
  ASSERT_EQ(order.size(), 4u);
  // The first two entries are the busy downloads, whose order is not fixed, so only what follows
  // them is compared.
  EXPECT_EQ(std::vector<std::string>(order.begin() + 2, order.end()), (std::vector<std::string>{"/x.png", "/y.png"}))
      << "the raised build takes the first free slot, though the other is newer";
}

TEST_F(PictureFetch, BuildsOfAnotherProgramTakeNoSlotOfThisOne) {
  server.route("GET", "/other.png", HttpResponse{.body = a_png});
  // Both of this host's slots taken among the shared builds, for longer than the wait below.
  auto [first, second] = hold_both_host_slots(2s, 2s);
  ASSERT_EQ(server.requests().size(), 2u);
  // A waiting request that found no slot would hear Unavailable after its wait.
  PictureBuilds others;
  std::promise<PictureOutcome> promise;
  fetch_picture(testing::test_runtime(), others, 500ms, cache, server.url("/other.png"), PictureKind::Preview,
                [&promise](PictureOutcome outcome) { promise.set_value(std::move(outcome)); });
  auto other = promise.get_future();
  ASSERT_EQ(other.wait_for(20s), std::future_status::ready);
  EXPECT_TRUE(std::holds_alternative<PictureFound>(other.get()));
  // The 2 s delays stay below the 3 s wait of ask, so the downloads that held the slots still
  // deliver their pictures.
  EXPECT_TRUE(std::holds_alternative<PictureFound>(first.get()));
  EXPECT_TRUE(std::holds_alternative<PictureFound>(second.get()));
}

TEST_F(PictureFetch, FiveUnreachableHostsPauseFetching) {
  // A port that was listening and is no longer: every connection is refused.
  std::string unreachable;
  {
    HttpServer gone;
    unreachable = gone.url("/a.png");
  }
  // The query makes five different addresses, so each fetch has to try a connection of its own.
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(fetch(unreachable + "?" + std::to_string(i)), PictureOutcome(PictureUnavailable{}));
    EXPECT_FALSE(fs::exists(marker(unreachable + "?" + std::to_string(i)))) << "nothing recorded: tried again later";
  }
  server.route("GET", "/a.png", HttpResponse{.body = a_png});
  // This server is up and has the picture, yet the sixth fetch is turned away before any request
  // goes out.
  EXPECT_EQ(fetch(server.url("/a.png")), PictureOutcome(PictureUnavailable{}));
  EXPECT_TRUE(server.requests().empty());
}

TEST_F(PictureFetch, RefreshingABookmarksPicturesBuildsWhatIsMissing) {
  server.route("GET", "/image.png", HttpResponse{.body = a_png});
  server.route("GET", "/icon.png", HttpResponse{.body = a_png});
  // A blank image address and a missing icon ask for nothing; the count of two requests at the end
  // would show a download started by this call.
  refresh_thumbnail(testing::test_runtime(), &builds, cache, std::string(" \t"), std::nullopt);
  refresh_thumbnail(testing::test_runtime(), &builds, cache, server.url("/image.png"), server.url("/icon.png"));
  const fs::path image =
      picture_file_name(cache->folder(), picture_key(server.url("/image.png")), PictureKind::Preview, "jpg");
  const fs::path icon =
      picture_file_name(cache->folder(), picture_key(server.url("/icon.png")), PictureKind::Icon, "png");
  // Refreshing hands back no result, so the files themselves are polled, for up to 10 s.
  for (int i = 0; i < 400 && !(fs::exists(image) && fs::exists(icon)); ++i) {
    std::this_thread::sleep_for(25ms);
  }
  EXPECT_TRUE(fs::exists(image));
  EXPECT_TRUE(fs::exists(icon));
  EXPECT_EQ(server.requests().size(), 2u);
}

// The gate on its own: slots by count and host, the order of waiters, and giving up.
struct GateAnswers {
  // A refusal at the end of a wait does not come from a call of the test, so the lists may change
  // on another thread while the test reads them.
  std::mutex mutex;
  std::vector<std::string> granted;
  std::vector<std::string> refused;

  // The returned function keeps a plain pointer to this object, which therefore has to outlive the
  // answers still to come.
  std::move_only_function<void(bool)> record(std::string name) {
    return [this, name = std::move(name)](bool ok) {
      const std::lock_guard lock(mutex);
      (ok ? granted : refused).push_back(name);
    };
  }
  // Returns a copy, so a caller can index it without the lock. Two calls give two separate
  // vectors, and iterators from them must not be mixed.
  std::vector<std::string> grants() {
    const std::lock_guard lock(mutex);
    return granted;
  }
};

// The cell is shared between test and gate: storing a new value reorders a waiter already in line,
// without taking it out and adding it again.
PriorityCell cell(std::uint64_t value) { return std::make_shared<std::atomic<std::uint64_t>>(value); }

TEST(PictureGate, CountsHostsAndOrdersWaiters) {
  PictureGate gate;
  GateAnswers answers;
  auto& runtime = testing::test_runtime();
  // i / 2 gives each host two slots: slot0 and slot1 go to h0, up to slot6 and slot7 for h3. That
  // fills the total of eight and the limit of two per host together.
  for (int i = 0; i < 8; ++i) {
    gate.take(runtime, "h" + std::to_string(i / 2), cell(1), 60s, answers.record("slot" + std::to_string(i)));
  }
  // Checked right after the loop: take calls back before it returns when a slot is free.
  EXPECT_EQ(answers.grants().size(), 8u);
  const auto background = cell(10);
  gate.take(runtime, "a", cell(10), 60s, answers.record("older background"));
  gate.take(runtime, "a", background, 60s, answers.record("newer background"));
  gate.take(runtime, "a", cell(10), 60s, answers.record("newest background"));
  // Has a higher priority than the background waiters, but h0 already holds two slots, so its turn
  // depends on h0 and not on its rank.
  gate.take(runtime, "h0", cell(1u << 30), 60s, answers.record("third of h0"));
  EXPECT_EQ(gate.load().in_use, 8u) << "a ninth waits";
  EXPECT_EQ(gate.load().waiting, 4u);
  // A page request joins the newer background build and raises it above every other.
  background->store(std::uint64_t{1} << 62);
  // The first release goes to the raised waiter at 2^62. For the second, "third of h0" at 2^30 is
  // passed over because its host is full, which leaves the two waiters at 10.
  gate.release("h3");
  gate.release("h3");
  ASSERT_EQ(answers.grants().size(), 10u);
  EXPECT_EQ(answers.grants()[8], "newer background");
  EXPECT_EQ(answers.grants()[9], "newest background") << "between equal priorities the newer";
  // "a" and h0 hold two slots each: their waiters stay, while another host is admitted.
  gate.release("h2");
  // Seven of eight slots are in use now, and still neither waiter can move.
  EXPECT_EQ(answers.grants().size(), 10u);
  gate.take(runtime, "b", cell(1), 60s, answers.record("from b"));
  EXPECT_EQ(answers.grants().back(), "from b");
  // Brings h0 down to one slot, so its waiter is admitted at last.
  gate.release("h0");
  EXPECT_EQ(answers.grants().back(), "third of h0");
  gate.release("a");
  EXPECT_EQ(answers.grants().back(), "older background");
  EXPECT_EQ(gate.load().waiting, 0u);
}

TEST(PictureGate, AWaiterGivesUpAtItsLimit) {
  PictureGate gate;
  GateAnswers answers;
  auto& runtime = testing::test_runtime();
  gate.take(runtime, "a", cell(1), 60s, answers.record("one"));
  gate.take(runtime, "a", cell(1), 60s, answers.record("two"));
  // Six of the eight slots are free, so it is the limit of two per host that makes this one wait.
  gate.take(runtime, "a", cell(1), 50ms, answers.record("impatient"));
  for (int i = 0; i < 200 && gate.load().waiting > 0; ++i) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(gate.load().waiting, 0u);
  {
    const std::lock_guard lock(answers.mutex);
    EXPECT_EQ(answers.refused, std::vector<std::string>{"impatient"});
  }
  gate.release("a");
  // Had the waiter stayed in line after giving up, it would have been handed the slot and the
  // count would still be 2.
  EXPECT_EQ(gate.load().in_use, 1u) << "the freed slot had nobody waiting";
}

} // namespace
} // namespace tessalytack::pictures
