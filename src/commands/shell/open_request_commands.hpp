// The commands of open requests and list downloads that need only a small state: the waiting
// open request, the page's list-open flag, the download tickets and whether shared links are
// taken in. Main thread; they answer at once.
#pragma once

#include "commands/app.hpp"
#include "commands/dispatch.hpp"
#include "error/command_error.hpp"
#include "open_requests.hpp"

#include <cstdint>
#include <expected>
#include <memory>

namespace tessalytack::commands {

// Takes the waiting request out, so a second call answers null.
[[nodiscard]] std::expected<Json, error::CommandError>
take_pending_opens(std::shared_ptr<open_requests::PendingOpens> pending);

[[nodiscard]] std::expected<void, error::CommandError>
set_list_open(std::shared_ptr<open_requests::PendingOpens> pending, bool open);

// 1, 2, 3, … for the rest of the process; never 0.
[[nodiscard]] std::expected<std::uint32_t, error::CommandError>
next_list_ticket(std::shared_ptr<open_requests::PendingOpens> pending);

// Whether a share queue is registered, so that links shared from outside reach the library.
[[nodiscard]] std::expected<bool, error::CommandError> share_intake_ready(const App& app);

} // namespace tessalytack::commands
