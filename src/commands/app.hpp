// The application handle that command bodies may take as their parameter `app`: the event sink
// of the page, the managed states, the runtime the calls run on and the way to end the program.
// Made once by whoever delivers calls (the desktop bridge, the tt tool, tests) and kept until
// every task has ended. Any thread, except exit().
#pragma once

#include "commands/dispatch.hpp"
#include "commands/events.hpp"
#include "commands/states.hpp"
#include "io/limit.hpp"
#include "io/runtime.hpp"
#include "io/scope.hpp"
#include "library/bookmarks/bookmark_writes.hpp"
#include "web/preview_fetch.hpp"

#include <cstdint>
#include <functional>
#include <string>

namespace tessalytack::commands {

// How a saved link's page preview is fetched: `done` gets the preview (an empty one when the page
// could not be read), on any thread, or is destroyed uncalled when the program ends first.
using PreviewFetch = std::function<void(std::string url, std::move_only_function<void(records::PagePreview)> done)>;

class App {
public:
  // The program's task pool has at least eight threads (program::runtime_sizes), so bodies parked
  // on the network leave at least half of them to the other commands.
  static constexpr std::uint32_t kNetworkWaits = 4;

  // Command bodies run as tasks of `runtime`, which must outlive the handle.
  App(events::EventSink& sink, States& states, io::Runtime& runtime)
      : sink_(sink), states_(states), runtime_(runtime), fetcher_(runtime) {}
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  [[nodiscard]] Emitter events() const { return Emitter(sink_); }
  [[nodiscard]] events::EventSink& sink() const { return sink_; }
  [[nodiscard]] States& states() const { return states_; }
  [[nodiscard]] io::Runtime& runtime() const { return runtime_; }

  // Ends the application with `status` the way the shell ends it; nothing where no shell runs.
  // Main thread only.
  void exit(int status) const {
    if (exit_)
      exit_(status);
  }
  // Set once before the first call.
  void on_exit(std::function<void(int)> exit) { exit_ = std::move(exit); }

  // The guarded fetch of the program, unless replaced before the first call (tests aim it at their
  // own loopback server).
  [[nodiscard]] const PreviewFetch& preview_fetch() const { return preview_fetch_; }
  void set_preview_fetch(PreviewFetch fetch) { preview_fetch_ = std::move(fetch); }

  // The slots of the task bodies that wait on the network while holding their thread
  // (as_network_task): a call waits for one without a thread.
  [[nodiscard]] io::Limit& network_waits() const { return network_waits_; }

  // What work started for a call hands back after the call answered goes out through this
  // token, so nothing reaches the sink once the handle is gone.
  [[nodiscard]] io::Token deliveries() const { return deliveries_.token(); }

private:
  events::EventSink& sink_;
  States& states_;
  io::Runtime& runtime_;
  std::function<void(int)> exit_;
  web::PreviewFetcher fetcher_;
  PreviewFetch preview_fetch_ = [this](std::string url, std::move_only_function<void(records::PagePreview)> done) {
    fetcher_.fetch(std::move(url), [done = std::move(done)](web::PreviewFetchResult fetched) mutable {
      done(std::move(fetched.preview));
    });
  };
  // A call still waiting for a slot when the handle goes is dropped, which rejects it.
  mutable io::Limit network_waits_{kNetworkWaits};
  // Last, so that it closes first.
  io::Scope deliveries_;
};

} // namespace tessalytack::commands
