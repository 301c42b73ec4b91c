// What the running program does with a second start handed over to it: queue the first open
// request among its arguments, tell the page, and decide whether to raise the window.
// Any thread; PendingOpens guards itself.
#pragma once

#include "events/event_sink.hpp"
#include "open_requests.hpp"

#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace tessalytack::shell {

// Stores the request when none waits and sends `open-request` in any case. True only when it was
// stored while the page's list dialog is not showing. Without `pending` the request is dropped.
[[nodiscard]] bool deliver_open_request(open_requests::PendingOpens* pending, events::EventSink& events,
                                        open_requests::PendingOpen request);

struct WindowRaise {
  std::optional<std::string> token;
};

// `argv` has the program path first. Nothing when the window is to be left alone.
[[nodiscard]] std::optional<WindowRaise>
on_second_instance(std::span<const std::string> argv, std::string_view working_folder,
                   const std::function<bool(open_requests::PendingOpen)>& deliver);

} // namespace tessalytack::shell
