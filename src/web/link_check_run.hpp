// Link-check runs over the whole library or over chosen bookmarks, one at a time, stoppable and
// resumable. A run checks at most a few links at once and never two of one host at once, spaces
// the checks of a host, tries the answers that look passing once more after a pause, watches for
// the computer itself going offline, tells its progress as `link-check` and hands its results to
// a writer thread of its own in batches, so that the run never waits for the database.
// The Checker is the program's one coordinator of runs; any thread.
#pragma once

#include "events/event_sink.hpp"
#include "jobs/coordinator.hpp"
#include "net/link_probe.hpp"
#include "web/link_check_records.hpp"

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tessalytack::io {
class Runtime;
}
namespace tessalytack::library_db {
class DbState;
}

namespace tessalytack::web {

// What a run tells the page while it goes on, and how it ended.
struct LinkCheckProgress {
  LinkCheckState state = LinkCheckState::idle;
  std::uint32_t done = 0;
  std::uint32_t total = 0;
  std::optional<std::uint32_t> eta_seconds{};
  // The writer stored at least one batch since the previous progress.
  bool written = false;
  // Only in the last progress of a run that failed.
  std::optional<std::string> error{};

  bool operator==(const LinkCheckProgress&) const = default;
};

constexpr auto json_form(std::type_identity<LinkCheckProgress>) {
  using P = LinkCheckProgress;
  return records::record<P>("LinkCheckProgress", records::field("state", &P::state), records::field("done", &P::done),
                            records::field("total", &P::total), records::field("eta_seconds", &P::eta_seconds),
                            records::field("written", &P::written), records::field("error", &P::error));
}

// Seconds left at this run's own pace, once it checked more than ten links and until the last;
// the bookmarks counted before the run (a resumed check) do not speed it up.
[[nodiscard]] std::optional<std::uint32_t> link_check_eta(std::uint64_t start_done, std::uint64_t done,
                                                          std::uint64_t total, double elapsed_seconds);

// The run's side of progress and result batches: a batch goes to the writer at 50 records, or
// when it waited more than a second; progress goes out at most every 250 ms, only as jobs finish.
class LinkCheckRecorder {
public:
  using Clock = std::chrono::steady_clock;
  struct Outlets {
    std::function<void(std::vector<LinkCheckRecord>)> send;
    std::function<void(const LinkCheckProgress&)> publish;
    // The writer's count of stored batches.
    std::function<std::uint64_t()> written;
    std::function<Clock::time_point()> now;
  };

  LinkCheckRecorder(std::uint64_t start_done, std::uint64_t total, Clock::time_point started, Outlets outlets);

  // `finished` is the run's count of jobs done; no record for a job that waits for its retry.
  void record(std::uint64_t finished, std::optional<LinkCheckRecord> record);
  // Sends what is left.
  void flush();
  [[nodiscard]] std::uint32_t done() const;

private:
  std::uint64_t start_done_;
  std::uint64_t total_;
  std::uint64_t done_;
  Clock::time_point started_;
  Clock::time_point last_flush_;
  Clock::time_point last_event_;
  std::uint64_t last_written_ = 0;
  std::vector<LinkCheckRecord> batch_;
  Outlets outlets_;
};

// A run's offline suspicion: a streak of network failures over at least a few sites (for the link
// check a host and port) raises it; what answered lately and the sites found ok most recently are
// then tried.
class OfflineWatch {
public:
  OfflineWatch(std::uint64_t offline_after, std::vector<url::Url> known_good, std::size_t offline_sites = 3)
      : offline_after_(offline_after), offline_sites_(offline_sites), known_good_(std::move(known_good)) {}

  enum class Step : std::uint8_t { go_on, probe, offline };
  enum class Failure : std::uint8_t { none, no_site, network };

  // After a finished check of `address`. `probe`: try probe_list(), then report with answered().
  [[nodiscard]] Step after(const url::Url& address, const net::LinkProbe& probe);
  // The same for a run with sites of its own: `answered` is the address a server answered for,
  // when one did.
  [[nodiscard]] Step after(std::string_view site, Failure failure, const url::Url* answered);
  // Newest answers first, then the known-good addresses; three at most.
  [[nodiscard]] std::vector<url::Url> probe_list() const;
  // A probe answered: the suspicion is gone.
  void answered() { reset(); }
  // Network failures in a row now.
  [[nodiscard]] std::uint64_t streak() const { return streak_; }

private:
  void reset();

  std::uint64_t offline_after_;
  std::size_t offline_sites_;
  std::vector<url::Url> known_good_;
  std::uint64_t streak_ = 0;
  std::uint64_t no_site_ = 0;
  std::vector<std::string> streak_hosts_;
  std::vector<url::Url> recent_;
};

// One address of each of the three sites most recently found ok by a link check, newest first.
[[nodiscard]] std::expected<std::vector<url::Url>, db::DbError> known_good_addresses(db::Connection& connection);

class Checker {
public:
  struct Options {
    net::LinkCheckLimits limits = net::link_check_limits;
    // The system's resolver unless set (tests).
    net::NameResolver resolve{};
  };

  explicit Checker(io::Runtime& runtime) : Checker(runtime, Options{}) {}
  Checker(io::Runtime& runtime, Options options) : runtime_(runtime), options_(std::move(options)) {}
  Checker(const Checker&) = delete;
  Checker& operator=(const Checker&) = delete;

  // Chooses the bookmarks and starts a run that reports to `events`, without waiting for it. A
  // run already active makes this a no-op that succeeds. Ids given: those live bookmarks, by id,
  // remembered for a resume; none: the whole library, never-checked and longest-unchecked first,
  // and with `resume` either the ids of the last unfinished check or the bookmarks not current
  // since the interrupted whole-library check began. Fails with the database's text. Blocks.
  [[nodiscard]] std::expected<void, std::string> start(std::shared_ptr<library_db::DbState> state,
                                                       events::EventSink& events,
                                                       std::optional<std::vector<std::int64_t>> ids, bool resume);
  // Raises the active run's stop signal; it ends by itself.
  void stop();
  [[nodiscard]] bool is_running() const;
  // The last progress a run published, kept after it ended.
  [[nodiscard]] std::optional<LinkCheckProgress> progress() const;
  void set_progress(const LinkCheckProgress& progress);
  // The library file was replaced: results still arriving are dropped unwritten, the progress and
  // the remembered ids are forgotten, and the run is stopped.
  void library_replaced();
  [[nodiscard]] bool discarding() const { return runs_.discarding(); }
  // The program ends: stops the run and waits until it ended. Later starts do nothing.
  void shut_down();
  // Waits until no run is active.
  void wait_until_idle();

  // For the run only: a run that finished forgets the ids it was given.
  void forget_ids();
  [[nodiscard]] const Options& options() const { return options_; }
  // Replaces the address filter of the checks (a driven window's tests admit their loopback
  // servers). Before the first start.
  void admit_addresses(net::AddressFilter filter) { options_.limits.address_filter = filter; }
  [[nodiscard]] io::Runtime& runtime() const { return runtime_; }

private:
  io::Runtime& runtime_;
  // Constant once the first run started.
  Options options_;
  jobs::Coordinator runs_;
  std::mutex ids_mutex_;
  std::optional<std::vector<std::int64_t>> remembered_;
  jobs::ProgressRecord<std::optional<LinkCheckProgress>> progress_{runs_};
};

// The report get_link_check answers: the database's summary with the live run's state, progress
// and estimate while a run is active or its last progress was not idle.
[[nodiscard]] LinkCheckReport with_live_progress(LinkCheckReport summary, const Checker& checker);

} // namespace tessalytack::web
