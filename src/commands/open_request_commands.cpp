/*
 * Passes calls on to the shared PendingOpens and hands out list tickets.
 */
#include "commands/open_request_commands.hpp"

#include <atomic>

namespace tessalytack::commands {

std::expected<Json, error::CommandError> take_pending_opens(std::shared_ptr<open_requests::PendingOpens> pending) {
  return open_requests::to_json(pending->take());
}

std::expected<void, error::CommandError> set_list_open(std::shared_ptr<open_requests::PendingOpens> pending,
                                                       bool open) {
  pending->set_list_open(open);
  return {};
}

std::expected<std::uint32_t, error::CommandError> next_list_ticket() {
  // The first ticket is 1, as fetch_add gives the old value. From 4294967295 the sum wraps to 0,
  // and the loop draws again and gets 1.
  static std::atomic<std::uint32_t> counter{0};
  std::uint32_t ticket = 0;
  // After four billion tickets the counter wraps; 0 stays the page's "no ticket".
  while (ticket == 0)
    ticket = counter.fetch_add(1) + 1;
  return ticket;
}

} // namespace tessalytack::commands
