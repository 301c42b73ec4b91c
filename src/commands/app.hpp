// The application handle that command bodies may take as their parameter `app`: the event sink
// of the page, the managed states and the way to end the program. Made once by whoever
// delivers calls (the desktop bridge, the tt tool, tests) and kept until every task has ended.
// Any thread, except exit().
#pragma once

#include "commands/dispatch.hpp"
#include "commands/events.hpp"
#include "commands/states.hpp"
#include "library/starter_previews.hpp"
#include "web/preview_fetch.hpp"

#include <functional>

namespace tessalytack::commands {

class App {
public:
  App(EventSink& sink, States& states) : sink_(sink), states_(states) {}
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  [[nodiscard]] Emitter events() const { return Emitter(sink_); }
  [[nodiscard]] EventSink& sink() const { return sink_; }
  [[nodiscard]] States& states() const { return states_; }

  // Ends the application with `status` the way the shell ends it; nothing where no shell runs.
  // Main thread only.
  void exit(int status) const {
    if (exit_)
      exit_(status);
  }
  // Set once before the first call.
  void on_exit(std::function<void(int)> exit) { exit_ = std::move(exit); }

  // How a saved link's page preview is fetched: the guarded fetch of the program, unless replaced
  // before the first call (tests aim it at their own loopback server).
  [[nodiscard]] const library::PreviewFetch& preview_fetch() const { return preview_fetch_; }
  void set_preview_fetch(library::PreviewFetch fetch) { preview_fetch_ = std::move(fetch); }

private:
  EventSink& sink_;
  States& states_;
  std::function<void(int)> exit_;
  library::PreviewFetch preview_fetch_ = web::fetch_preview;
};

} // namespace tessalytack::commands
