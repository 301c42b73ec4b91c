// Feedback from the person to the feedback service: the system report the page may show and send
// along, the checks a message must pass, the posted body and how each answer reads to the page.
// Pure parts any thread; send_feedback waits for the service (a task thread).
#pragma once

#include "error/command_error.hpp"
#include "net/fetch_failure.hpp"
#include "records/json_form.hpp"
#include "shell/system_facts.hpp"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tessalytack::io {
class Transfers;
}

namespace tessalytack::shell {

enum class FeedbackKind : std::uint8_t { bug, idea, question };

struct Feedback {
  FeedbackKind kind = FeedbackKind::idea;
  std::string message{};
  std::optional<std::string> email{};
  std::optional<std::string> report{};
  std::string language{};
};

constexpr auto json_form(std::type_identity<FeedbackKind>) {
  return records::enumeration<FeedbackKind>("bug", "idea", "question");
}

constexpr auto json_form(std::type_identity<Feedback>) {
  return records::record<Feedback>(
      "Feedback", records::field("kind", &Feedback::kind), records::field("message", &Feedback::message),
      records::field("email", &Feedback::email), records::field("report", &Feedback::report),
      records::field("language", &Feedback::language));
}

// What the report says of the capture channel.
struct CaptureBrowser {
  std::string name;
  std::optional<std::string> extension_version;
  std::optional<std::uint32_t> protocol;
  std::string last_seen;
};
struct CaptureFacts {
  std::string state = "none";
  std::optional<std::string> problem;
  std::optional<std::string> detail;
  std::uint32_t protocol = 0;
  std::vector<CaptureBrowser> browsers;
};

// Unicode scalar values in UTF-8 text.
[[nodiscard]] std::size_t scalar_count(std::string_view text);
// The first `count` scalar values.
[[nodiscard]] std::string_view cut_to_scalars(std::string_view text, std::size_t count);

// The home folder (4 bytes or more, letter case aside) as "~", and every word with a web address
// in it as "<link>".
[[nodiscard]] std::string scrub_report_text(std::string_view text, const std::optional<std::string>& home);

[[nodiscard]] bool looks_like_email(std::string_view address);

// Lines 2 to 5 of the report: the system, the web view, the installation, the updates.
[[nodiscard]] std::vector<std::string> feedback_install_facts(std::string_view webkit_version, bool updater_off);

[[nodiscard]] std::string feedback_report_text(const CaptureFacts& capture, std::string_view version,
                                               const std::vector<std::string>& install_facts, std::string_view language,
                                               const std::optional<std::string>& home);

// The checks, then the body's JSON with its eight keys in order.
[[nodiscard]] std::expected<std::string, error::CommandError>
build_feedback_payload(const Feedback& feedback, std::string_view version, std::string_view system);

// The feedback settings of this run: the service (TESSALYTACK_FEEDBACK_HOST), the program's
// version and the web view's, which the shell fills in before the first command.
struct FeedbackService {
  // "https://host"; the post goes to its path "/functions/v1/feedback".
  std::string host{};
  std::string version{};
  std::string webkit_version = "unknown";
  // PEM text of an authority trusted instead of the system's (tests).
  std::string authority{};
  // Whether the desktop's settings name a proxy; the shell fills it in too.
  DesktopProxy desktop_proxy{};
};

// Checks and posts the message; null when the service took it, else the error record. Waits for
// the service.
[[nodiscard]] std::expected<void, error::CommandError>
send_feedback(io::Transfers& transfers, const FeedbackService& service, const Feedback& feedback);

using FeedbackDone = std::move_only_function<void(std::expected<void, error::CommandError>)>;

// The same without waiting: the outcome goes to `done`, on an io thread, or on the caller's when
// the message is refused at once; `done` must not block, and is destroyed uncalled when the
// transfers close first. Whether the desktop has a proxy of its own is read before the post.
void send_feedback(io::Transfers& transfers, const FeedbackService& service, const Feedback& feedback,
                   FeedbackDone done);

// How a failed post or an answer reads to the page.
[[nodiscard]] error::CommandError feedback_failure(const net::FetchFailure& failure, bool system_proxy);
[[nodiscard]] std::expected<void, error::CommandError> feedback_answer(long status, std::string_view body);

} // namespace tessalytack::shell
