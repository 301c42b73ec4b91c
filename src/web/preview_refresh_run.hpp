// Preview refresh runs: the pages of many bookmarks fetched again, what changed in their previews
// stored, one run at a time. A run fetches a few pages at once and never two of one site at once
// (a leading "www." aside), tells the page its progress as `preview-refresh` and every changed
// bookmark as `bookmark-changed`, ends as offline when the network is gone, and hands the
// bookmarks it could not fetch to a link check once it ends. Later starts either only answer the
// running run's progress or add their bookmarks to it. The Refresher is the program's one
// coordinator of runs; any thread.
#pragma once

#include "events/event_sink.hpp"
#include "jobs/coordinator.hpp"
#include "library_db/db_state.hpp"
#include "records/json_form.hpp"
#include "web/link_check_run.hpp"
#include "web/preview_fetch.hpp"
#include "web/preview_refresh_targets.hpp"

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tessalytack::io {
class Runtime;
}
namespace tessalytack::jobs {
class Run;
}

namespace tessalytack::web {

enum class PreviewRefreshState : std::uint8_t { idle, running, done, stopped, offline };

constexpr auto json_form(std::type_identity<PreviewRefreshState>) {
  return records::enumeration<PreviewRefreshState>("idle", "running", "done", "stopped", "offline");
}

struct PreviewRefreshProgress {
  // When the run started, as a library timestamp; none before the first run.
  std::optional<std::string> started_at{};
  PreviewRefreshState state = PreviewRefreshState::idle;
  // Bookmarks of the run whose work finished, and those accepted into it so far.
  std::uint32_t done = 0;
  std::uint32_t total = 0;
  std::uint32_t updated = 0;
  std::uint32_t unchanged = 0;
  std::uint32_t failed = 0;
  // The failed bookmarks in the order they finished; only in the last progress of a run that
  // ended done.
  std::vector<std::int64_t> check_ids{};

  bool operator==(const PreviewRefreshProgress&) const = default;
};

constexpr auto json_form(std::type_identity<PreviewRefreshProgress>) {
  using P = PreviewRefreshProgress;
  return records::record<P>("PreviewRefreshProgress", records::field("started_at", &P::started_at),
                            records::field("state", &P::state), records::field("done", &P::done),
                            records::field("total", &P::total), records::field("updated", &P::updated),
                            records::field("unchanged", &P::unchanged), records::field("failed", &P::failed),
                            records::field("check_ids", &P::check_ids));
}

struct PreviewRefreshLimits {
  // Fetches of one run at once.
  std::size_t max_in_flight = 3;
  // Network failures in a row, over at least `offline_sites` sites, that make the run test the
  // network.
  std::uint64_t offline_after = 5;
  std::size_t offline_sites = 3;
  // How often the link check of the failed bookmarks asks whether a check still runs.
  std::chrono::nanoseconds link_check_poll = std::chrono::seconds(2);
};

inline constexpr PreviewRefreshLimits preview_refresh_limits{};

// The site a target's fetches take turns on: its host without every leading "www.", in ASCII
// lower case; an address without a host is a site of its own.
[[nodiscard]] std::string refresh_group_key(std::string_view url, std::int64_t id);

// A page's preview as the refresh fetches it: `done` gets the outcome on any thread, or is
// destroyed uncalled when the program ends first.
using PageFetch = std::function<void(std::string url, PreviewDone done)>;

// One run: its queue, its inbox of added bookmarks and its counts.
class RefreshRun;

class Refresher {
public:
  struct Options {
    PreviewRefreshLimits limits = preview_refresh_limits;
    PageFetch fetch{};
    // Where the bookmarks a run could not fetch are checked; none: they are not.
    std::shared_ptr<Checker> checker{};
  };

  Refresher(io::Runtime& runtime, Options options) : runtime_(runtime), options_(std::move(options)) {}
  Refresher(const Refresher&) = delete;
  Refresher& operator=(const Refresher&) = delete;

  // Chooses the bookmarks of the selection and starts a run that reports to `events`, without
  // waiting for it; answers its first progress. While a run is active: with `append` its
  // bookmarks not yet in it join it, without only its progress is answered. Fails with the
  // database's text. Blocks.
  [[nodiscard]] std::expected<PreviewRefreshProgress, std::string> start(std::shared_ptr<library_db::DbState> state,
                                                                         events::EventSink& events,
                                                                         const RefreshSelection& selection,
                                                                         bool append);
  // Raises the active run's stop signal; it ends by itself once its fetches in flight finished.
  void stop();
  [[nodiscard]] bool is_running() const;
  // The last progress published, kept after a run ended; the idle one before the first run.
  [[nodiscard]] PreviewRefreshProgress progress() const;
  void set_progress(const PreviewRefreshProgress& progress);
  // The library file was replaced: the run writes and tells nothing more and is stopped, and the
  // progress is idle again.
  void library_replaced();
  [[nodiscard]] bool discarding() const { return runs_.discarding(); }
  // The program ends: stops the run and waits until it and the link check it was handing its
  // failures to are gone. Later starts do nothing.
  void shut_down();
  // Waits until no run is active and no link check waits to be started.
  void wait_until_idle();

  // For the run only: its end frees the slot, tells the last progress and hands on its failures
  // and the bookmarks added too late.
  void run_ended(jobs::Coordinator::Ticket ticket, const std::shared_ptr<RefreshRun>& run, PreviewRefreshProgress last,
                 std::shared_ptr<library_db::DbState> state, events::EventSink& events);
  [[nodiscard]] const Options& options() const { return options_; }
  [[nodiscard]] io::Runtime& runtime() const { return runtime_; }

private:
  // Starts the run begun under `control`, which it releases first.
  std::expected<PreviewRefreshProgress, std::string>
  launch(jobs::Coordinator::Lock& control, std::shared_ptr<RefreshRun> run, std::vector<RefreshTarget> targets);
  // A run active from now on; with the control lock held.
  std::shared_ptr<RefreshRun> begin_run(const jobs::Coordinator::Lock& control,
                                        std::shared_ptr<library_db::DbState> state, events::EventSink& events);
  void restart_with(std::vector<std::int64_t> ids, std::shared_ptr<library_db::DbState> state,
                    events::EventSink& events);
  void check_links_after(std::vector<std::int64_t> ids, std::shared_ptr<library_db::DbState> state,
                         events::EventSink& events);

  io::Runtime& runtime_;
  const Options options_;
  // Its control lock is taken before the progress lock, never together with the connection lock.
  jobs::Coordinator runs_;
  // A start chose its bookmarks and has not yet told its first progress; under the control lock.
  bool launching_ = false;
  // The link checks waiting for the checker to be free, stopped by shut_down(); under the
  // control lock.
  std::vector<std::weak_ptr<jobs::Run>> hand_overs_;
  jobs::ProgressRecord<PreviewRefreshProgress> progress_{runs_};
};

} // namespace tessalytack::web
