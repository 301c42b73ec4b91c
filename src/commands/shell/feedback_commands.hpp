// The feedback commands: the system report the page shows before sending, and the sending.
// Both run as tasks: the report reads files, package databases and may run rpm; the post waits
// for the service.
#pragma once

#include "commands/app.hpp"
#include "error/command_error.hpp"
#include "shell/feedback.hpp"
#include "shell/updates/updates.hpp"

#include <expected>
#include <memory>
#include <string>

namespace tessalytack::commands {

[[nodiscard]] std::expected<std::string, error::CommandError>
feedback_report(std::shared_ptr<shell::FeedbackService> service, std::shared_ptr<shell::updates::Updates> updates,
                std::string language);
[[nodiscard]] std::expected<void, error::CommandError>
send_feedback(const App& app, std::shared_ptr<shell::FeedbackService> service, shell::Feedback feedback);

} // namespace tessalytack::commands
