/*
 * Builds the feedback report's text and sends feedback, both by passing the stored service facts
 * and the app's runtime on to the shell's feedback functions.
 */
#include "commands/shell/feedback_commands.hpp"

#include "io/transfers.hpp"

#include <cstdlib>

namespace tessalytack::commands {

std::expected<std::string, error::CommandError> feedback_report(std::shared_ptr<shell::FeedbackService> service,
                                                                std::shared_ptr<shell::updates::Updates> updates,
                                                                std::string language) {
  std::optional<std::string> home;
  // getenv answers null when HOME is not set, and home then stays without a value. Environment
  // text can hold any bytes, so it is made valid UTF-8 before it goes into the report.
  if (const char* value = std::getenv("HOME"))
    home = shell::utf8_made_valid(value);
  // No capture channel runs in this program yet: the report says so.
  const shell::CaptureFacts capture;
  return shell::feedback_report_text(capture, service->version,
                                     shell::feedback_install_facts(service->webkit_version, updates->updater_off()),
                                     language, home);
}

std::expected<void, error::CommandError> send_feedback(const App& app, std::shared_ptr<shell::FeedbackService> service,
                                                       shell::Feedback feedback) {
  return shell::send_feedback(app.runtime().transfers(), *service, feedback);
}

} // namespace tessalytack::commands
