/*
 * Passes calls on to the shared PendingOpens and wraps what comes back as a success; no path here
 * returns an error.
 */
#include "commands/shell/open_request_commands.hpp"

#include "share_queue/share_queue.hpp"

namespace tessalytack::commands {

std::expected<Json, error::CommandError> take_pending_opens(std::shared_ptr<open_requests::PendingOpens> pending) {
  return open_requests::to_json(pending->take());
}

std::expected<void, error::CommandError> set_list_open(std::shared_ptr<open_requests::PendingOpens> pending,
                                                       bool open) {
  pending->set_list_open(open);
  return {};
}

std::expected<std::uint32_t, error::CommandError>
next_list_ticket(std::shared_ptr<open_requests::PendingOpens> pending) {
  return pending->next_ticket();
}

std::expected<bool, error::CommandError> share_intake_ready(const App& app) {
  // Only the presence of the queue counts: a lookup that finds none is the answer false, not a
  // failure.
  return app.states().find<share_queue::Queue>() != nullptr;
}

} // namespace tessalytack::commands
