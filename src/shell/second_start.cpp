/*
 * Handles the arguments of a second start: the first one that parses as an open request goes to
 * the deliver callback, whose answer helps decide whether the window is raised. An autostart
 * launch still delivers its request but never raises the window.
 */
#include "shell/second_start.hpp"

#include "main_args.hpp"
#include "shell/single_instance_names.hpp"

namespace tessalytack::shell {

bool deliver_open_request(open_requests::PendingOpens* pending, events::EventSink& events,
                          open_requests::PendingOpen request) {
  if (!pending)
    return false;
  // Read before the push and the event, so the answer reflects the page's state before it was told
  // of this request.
  const bool list_open = pending->list_open();
  const bool stored = pending->push(std::move(request));
  events.emit(events::EventName::open_request, nullptr);
  return stored && !list_open;
}

std::optional<WindowRaise> on_second_instance(std::span<const std::string> argv, std::string_view working_folder,
                                              const std::function<bool(open_requests::PendingOpen)>& deliver) {
  bool found = false;
  bool taken = false;
  if (argv.size() >= 2) {
    for (const std::string& argument : argv.subspan(1)) {
      if (auto request = open_requests::parse_open_argument(argument, std::string(working_folder))) {
        found = true;
        taken = deliver(std::move(*request));
        break;
      }
    }
  }
  if (started_by_autostart(argv))
    return std::nullopt;
  if (found && !taken)
    return std::nullopt;
  return WindowRaise{activation_token_in(argv)};
}

} // namespace tessalytack::shell
