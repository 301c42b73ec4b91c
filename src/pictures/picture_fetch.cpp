/*
 * Turns an address into a stored thumbnail or a recorded miss through a chain of callbacks.
 * fetch_picture joins the Build under the same flight key or creates one; the build waits at the
 * gate, looks in the cache, checks the address, downloads, gives the download slot back, makes the
 * thumbnail in a thumbnail slot, stores it and finishes. finish takes the build out of the
 * in-flight map and answers its watchers. The builds of one PictureBuilds share its gate,
 * thumbnail slots, map and request counter, and the callbacks hold a shared_ptr to their build,
 * which keeps it alive between steps.
 */
#include "pictures/picture_fetch.hpp"

#include "io/transfers.hpp"
#include "net/network_guard.hpp"
#include "net/page_client.hpp"
#include "pictures/picture_gate.hpp"
#include "pictures/thumbnail.hpp"
#include "url/url.hpp"
#include "values/white_space.hpp"

#include <boost/asio/steady_timer.hpp>

#include <algorithm>
#include <atomic>
#include <deque>
#include <unordered_map>

namespace tessalytack::pictures {

namespace {

using Priority = PriorityCell;

// Far above what the request counter reaches in practice, so a request with a waiting caller
// outranks those without: waiting request 5 gets 2^62 + 5 and goes before background request 900.
constexpr std::uint64_t waiting_bonus = std::uint64_t{1} << 62;
// Time limits at the gate, set by the request that creates the build; a caller that joins later
// does not change them.
constexpr auto gate_wait_background = std::chrono::seconds(600);
constexpr auto gate_wait_waiting = std::chrono::seconds(30);

// Runs `fire` once `after` has passed, on the io threads. The timer keeps itself alive.
void after_delay(io::Runtime& runtime, std::chrono::milliseconds after, std::move_only_function<void()> fire) {
  auto timer = std::make_shared<boost::asio::steady_timer>(runtime.io_executor(), after);
  timer->async_wait([timer, fire = std::move(fire)](const boost::system::error_code& error) mutable {
    if (!error) {
      fire();
    }
  });
}

// ---- Thumbnail slots: at most 2 thumbnails are made at once.

struct ThumbnailSlots {
  std::mutex mutex;
  std::size_t free = 2;                              // guarded by mutex
  std::deque<std::move_only_function<void()>> queue; // guarded by mutex
};

// Runs work at once on the caller's thread or queues it. Work that starts must lead to one
// give_back_thumbnail_slot, or the slot is lost.
void with_thumbnail_slot(ThumbnailSlots& s, std::move_only_function<void()> work) {
  {
    const std::lock_guard lock(s.mutex);
    if (s.free == 0) {
      s.queue.push_back(std::move(work));
      return;
    }
    --s.free;
  }
  work();
}

void give_back_thumbnail_slot(ThumbnailSlots& s) {
  // A slot passes straight to the oldest queued work without free being raised, so a newcomer
  // cannot take it in between. The work runs after the lock is let go.
  std::move_only_function<void()> next;
  {
    const std::lock_guard lock(s.mutex);
    if (s.queue.empty()) {
      ++s.free;
      return;
    }
    next = std::move(s.queue.front());
    s.queue.pop_front();
  }
  next();
}

// ---- Builds.

enum class BuildState { Queued, Started, Done };

// One caller's claim to an answer. The build's end and the wait's timer may both try to answer;
// the exchange lets the first through, so done runs at most once.
struct Watcher {
  std::atomic<bool> answered{false};
  PictureDone done;

  void answer(PictureOutcome outcome) {
    if (!answered.exchange(true)) {
      done(std::move(outcome));
    }
  }
};

struct Build;

struct InFlight {
  std::mutex mutex;
  std::unordered_map<std::string, std::shared_ptr<Build>> builds; // guarded by mutex
};

} // namespace

struct PictureBuilds::Shared {
  PictureGate gate;
  ThumbnailSlots thumbnails;
  InFlight in_flight;
  std::atomic<std::uint64_t> requests{1};
};

PictureBuilds::PictureBuilds() : shared_(std::make_unique<Shared>()) {}

PictureBuilds::~PictureBuilds() = default;

namespace {

// What a download came to before the thumbnail.
struct Downloaded {
  std::string bytes;
};
using Download = std::variant<Downloaded, PictureMissed, UnrecordedFailure>;

Download sort_answer(const net::PageAnswer& answer) {
  if (!answer) {
    const net::FetchFailure& failure = answer.error();
    // Tested before while_connecting, so that a refusal is recorded at whatever stage it came.
    if (failure == net::FetchFailure::Refused) {
      return PictureMissed{MissReason::Refused};
    }
    // A host that cannot be reached now may be reachable later: nothing is recorded.
    if (failure.while_connecting || failure == net::FetchFailure::Failed) {
      return UnrecordedFailure{};
    }
    return PictureMissed{MissReason::Timeout};
  }
  const net::PageResponse& response = *answer;
  const auto status = response.status;
  if (status >= 200 && status <= 299) {
    if (response.announced_too_long || response.truncated) {
      return PictureMissed{MissReason::Plain};
    }
    if (response.broke_off) {
      return *response.broke_off == net::FetchFailure::Timeout ? Download(PictureMissed{MissReason::Timeout})
                                                               : Download(UnrecordedFailure{});
    }
    return Downloaded{response.body};
  }
  // These two ask for a later try, so they must be caught before the range below, which would
  // record a miss that lasts a week.
  if (status == 408 || status == 429) {
    return UnrecordedFailure{};
  }
  if (status >= 300 && status <= 499) {
    return PictureMissed{MissReason::Plain};
  }
  return UnrecordedFailure{};
}

// A 404 or a refusal counts as success, since the answer was clear; a timeout or an unrecorded
// failure does not.
bool counts_as_success(const Download& download) {
  if (const auto* miss = std::get_if<PictureMissed>(&download)) {
    return miss->reason != MissReason::Timeout;
  }
  return std::holds_alternative<Downloaded>(download);
}

PictureOutcome outcome_of_lookup(const CachedPicture& cached) {
  if (const auto* found = std::get_if<PictureFound>(&cached)) {
    return *found;
  }
  if (const auto* miss = std::get_if<PictureMissed>(&cached); miss && miss->reason == MissReason::Refused) {
    return PictureRefused{};
  }
  return PictureUnavailable{};
}

// One address's way from the gate to its outcome. It must be owned by a shared_ptr, since the
// steps call shared_from_this. The state moves from Queued to Started to Done, or straight to Done
// when the gate gives no slot.
struct Build : std::enable_shared_from_this<Build> {
  Build(io::Runtime& r, PictureBuilds::Shared& b, std::shared_ptr<PictureCache> c, url::Url u, std::string k,
        PictureKind pk, Priority p, std::string flight)
      : runtime(r), builds(b), cache(std::move(c)), address(std::move(u)), key(std::move(k)), kind(pk),
        priority(std::move(p)), flight_key(std::move(flight)) {
    // Lower case, so that the gate counts HOST and host as one.
    host = std::string(address.host());
    std::ranges::transform(host, host.begin(),
                           [](char ch) { return ch >= 'A' && ch <= 'Z' ? char(ch - 'A' + 'a') : ch; });
  }

  io::Runtime& runtime;
  PictureBuilds::Shared& builds;
  const std::shared_ptr<PictureCache> cache;
  const url::Url address;
  const std::string key;
  const PictureKind kind;
  // Shared with the gate's queue, so that raise_to can lift a request already waiting there.
  const Priority priority;
  const std::string flight_key;
  std::string host;
  std::atomic<bool> holds_slot{false};

  std::mutex mutex;
  BuildState state = BuildState::Queued;          // guarded by mutex
  PictureOutcome outcome = PictureUnavailable{};  // guarded by mutex
  std::vector<std::shared_ptr<Watcher>> watchers; // guarded by mutex

  void start(std::chrono::milliseconds gate_wait) {
    builds.gate.take(runtime, host, priority, gate_wait, [self = shared_from_this()](bool granted) {
      if (!granted) {
        return self->finish(PictureUnavailable{});
      }
      self->holds_slot = true;
      self->started();
    });
  }

  void release() {
    if (holds_slot.exchange(false)) {
      builds.gate.release(host);
    }
  }

  void started() {
    {
      const std::lock_guard lock(mutex);
      state = BuildState::Started;
    }
    runtime.run_blocking([self = shared_from_this()] {
      const CachedPicture cached =
          lookup_cached_picture(self->cache->folder(), self->key, self->kind, self->runtime.clock().utc_now());
      // The picture may have been stored while this build queued. A recorded miss ends the build
      // as well, without a download.
      if (!std::holds_alternative<NothingCached>(cached)) {
        self->release();
        return self->finish(outcome_of_lookup(cached));
      }
      if (const auto vetted = net::resolve_public_addresses(self->address, self->cache->limits().address_filter);
          !vetted) {
        return self->downloaded(vetted.error() == net::FetchFailure::Refused
                                    ? Download(PictureMissed{MissReason::Refused})
                                    : Download(UnrecordedFailure{}));
      }
      const net::PageClient* client = self->cache->client();
      if (!client) {
        return self->downloaded(UnrecordedFailure{});
      }
      client->read_body(self->runtime.transfers(), self->address,
                        [self](net::PageAnswer answer) { self->downloaded(sort_answer(answer)); });
    });
  }

  void downloaded(Download download) {
    // The slot goes back before the thumbnail work, so that slow decoding does not hold up other
    // downloads.
    release();
    cache->note_fetch_outcome(counts_as_success(download), runtime.clock().steady_now());
    if (auto* bytes = std::get_if<Downloaded>(&download)) {
      return with_thumbnail_slot(builds.thumbnails, [self = shared_from_this(),
                                                     bytes = std::move(bytes->bytes)]() mutable {
        // with_thumbnail_slot may run this on the thread that brought the download, or on one that
        // gave back a slot, so the decoding moves to a blocking thread.
        self->runtime.run_blocking([self, bytes = std::move(bytes)] {
          auto thumbnail =
              make_thumbnail({reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()}, self->kind);
          // Given back whether or not a thumbnail came, and before the store, since only the
          // making is limited.
          give_back_thumbnail_slot(self->builds.thumbnails);
          const FetchResult result = thumbnail
                                         ? FetchResult(FetchedPicture{std::move(thumbnail->bytes), thumbnail->format})
                                         : FetchResult(PictureMissed{MissReason::Plain});
          self->finish(store_fetch_result(self->cache->folder(), self->key, self->kind, result));
        });
      });
    }
    runtime.run_blocking([self = shared_from_this(), download = std::move(download)] {
      const FetchResult result = std::holds_alternative<PictureMissed>(download)
                                     ? FetchResult(std::get<PictureMissed>(download))
                                     : FetchResult(UnrecordedFailure{});
      self->finish(store_fetch_result(self->cache->folder(), self->key, self->kind, result));
    });
  }

  // The entry goes before the outcome is told, so that a later request starts a new build whose
  // lookup finds what this one stored.
  void finish(PictureOutcome final_outcome) {
    {
      InFlight& flights = builds.in_flight;
      const std::lock_guard lock(flights.mutex);
      // Compared by pointer so that only this build's own entry is removed, not a successor's
      // under the same key.
      if (const auto it = flights.builds.find(flight_key); it != flights.builds.end() && it->second.get() == this) {
        flights.builds.erase(it);
      }
    }
    std::vector<std::shared_ptr<Watcher>> told;
    {
      const std::lock_guard lock(mutex);
      // State, outcome and the emptied list change under one lock: watch either gets its watcher
      // into told or sees Done. The callbacks run after it, so one that asks for the picture again
      // does not meet a held mutex.
      state = BuildState::Done;
      outcome = final_outcome;
      told.swap(watchers);
    }
    for (const auto& watcher : told) {
      watcher->answer(final_outcome);
    }
  }

  // A caller that waits: told the outcome, or Unavailable when no slot came within `wait`.
  void watch(std::chrono::milliseconds wait, PictureDone done) {
    auto watcher = std::make_shared<Watcher>();
    watcher->done = std::move(done);
    {
      const std::lock_guard lock(mutex);
      if (state != BuildState::Done) {
        watchers.push_back(watcher);
        // wait covers only the time in the queue. A caller that joins a started build gets no
        // timer and hears its outcome however long that takes.
        if (state == BuildState::Queued) {
          after_delay(runtime, wait, [self = shared_from_this(), watcher] {
            {
              const std::lock_guard lock(self->mutex);
              if (self->state != BuildState::Queued) {
                return;
              }
            }
            // The watcher stays in the list; finish calls it again later and that call has no
            // effect.
            watcher->answer(PictureUnavailable{});
          });
        }
        return;
      }
    }
    watcher->answer(outcome);
  }
};

// Raises the cell but never lowers it. A failed exchange reloads seen, and the loop ends once the
// cell holds priority or more: a cell at 7 becomes 9 for priority 9 and stays 7 for priority 5.
void raise_to(std::atomic<std::uint64_t>& cell, std::uint64_t priority) {
  std::uint64_t seen = cell.load();
  while (seen < priority && !cell.compare_exchange_weak(seen, priority)) {
  }
}

bool parsed_for_fetch(const std::expected<url::Url, url::ParseError>& parsed) {
  return parsed && (parsed->scheme() == "http" || parsed->scheme() == "https") && parsed->has_host() &&
         !parsed->host().empty();
}

} // namespace

void fetch_picture(io::Runtime& runtime, PictureBuilds& builds, std::optional<std::chrono::milliseconds> wait,
                   std::shared_ptr<PictureCache> cache, std::string address, PictureKind kind, PictureDone done) {
  if (cache->fetching_paused(runtime.clock().steady_now())) {
    return done(PictureUnavailable{});
  }
  std::string key = picture_key(address);
  auto parsed = url::Url::parse(values::trim_white_space(address));
  if (!parsed_for_fetch(parsed)) {
    return runtime.run_blocking([cache, key = std::move(key), kind, done = std::move(done)]() mutable {
      (void)store_fetch_result(cache->folder(), key, kind, PictureMissed{MissReason::Refused});
      done(PictureRefused{});
    });
  }
  // Folder and kind are part of the key so that two caches, or the icon and the preview of one
  // address, do not share a build.
  std::string flight_key = cache->folder().string() + "|" + key + "|" + std::string(picture_kind_text(kind));
  PictureBuilds::Shared& shared = builds.shared();
  // Each request that gets here takes the next number, joining ones too, so the newest ranks
  // highest among its sort.
  const std::uint64_t priority = shared.requests.fetch_add(1) + (wait ? waiting_bonus : 0);
  std::shared_ptr<Build> build;
  bool started = false;
  {
    InFlight& flights = shared.in_flight;
    const std::lock_guard lock(flights.mutex);
    if (const auto it = flights.builds.find(flight_key); it != flights.builds.end()) {
      build = it->second;
      raise_to(*build->priority, priority);
    } else {
      build = std::make_shared<Build>(runtime, shared, cache, std::move(*parsed), std::move(key), kind,
                                      std::make_shared<std::atomic<std::uint64_t>>(priority), flight_key);
      flights.builds.emplace(std::move(flight_key), build);
      started = true;
    }
  }
  // Watch before the build can finish, so that a quick build's outcome is not missed.
  if (wait) {
    build->watch(*wait, std::move(done));
  }
  if (started) {
    build->start(wait ? gate_wait_waiting : gate_wait_background);
  }
  if (!wait) {
    done(PictureUnavailable{});
  }
}

void refresh_thumbnails(io::Runtime& runtime, PictureBuilds& builds, std::shared_ptr<PictureCache> cache,
                        std::vector<std::pair<std::string, PictureKind>> pictures) {
  // The lookups read files, hence the blocking thread. runtime and builds are held by reference
  // and must outlive the task.
  runtime.run_blocking([&runtime, &builds, cache = std::move(cache), pictures = std::move(pictures)] {
    for (const auto& [address, kind] : pictures) {
      const CachedPicture cached =
          lookup_cached_picture(cache->folder(), picture_key(address), kind, runtime.clock().utc_now());
      if (std::holds_alternative<NothingCached>(cached)) {
        fetch_picture(runtime, builds, std::nullopt, cache, address, kind, [](PictureOutcome) {});
      }
    }
  });
}

void refresh_thumbnail(io::Runtime& runtime, PictureBuilds* builds, std::shared_ptr<PictureCache> cache,
                       const std::optional<std::string>& image_url, const std::optional<std::string>& favicon_url) {
  if (!builds || !cache) {
    return;
  }
  std::vector<std::pair<std::string, PictureKind>> pictures;
  // Pointers keep the pairs from copying the texts; an empty optional is skipped by the test
  // below.
  for (const auto& [url, kind] :
       {std::pair{&image_url, PictureKind::Preview}, std::pair{&favicon_url, PictureKind::Icon}}) {
    if (*url && !values::trim_white_space(**url).empty()) {
      pictures.emplace_back(**url, kind);
    }
  }
  if (!pictures.empty()) {
    refresh_thumbnails(runtime, *builds, std::move(cache), std::move(pictures));
  }
}

} // namespace tessalytack::pictures
