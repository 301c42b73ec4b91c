/*
 * Prepares a feedback message and its optional report, posts them as JSON and turns what comes
 * back into the program's own errors. Lengths are counted in code points through decode, which
 * also lets text be cut and replaced without splitting a character. Both forms of send_feedback
 * build the same post through feedback_post, so a message is checked before anything goes out.
 * They then differ only in waiting for the answer or handing it to a callback. feedback_failure
 * explains a transfer that brought no answer, feedback_answer one that did.
 */
#include "shell/feedback.hpp"

#include "net/service.hpp"
#include "net/status_phrase.hpp"
#include "shell/package_kind.hpp"
#include "shell/system_facts.hpp"
#include "values/white_space.hpp"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <filesystem>

namespace tessalytack::shell {
namespace {

using error::CommandError;
using error::ErrorCode;
using error::ErrorDetail;

constexpr auto kConnectTimeout = std::chrono::seconds(5);
constexpr auto kTotalTimeout = std::chrono::seconds(15);

// The code points of UTF-8 text with the byte each begins at (and the end as the last offset).
struct Decoded {
  std::vector<UChar32> points;
  std::vector<std::size_t> offsets;
};

// Point i covers the bytes from offsets[i] up to offsets[i + 1], so offsets has one element more
// than points. For "aé" the offsets are 0, 1 and 3. A malformed sequence becomes U+FFFD in points,
// while its offsets still lead to the original bytes.
Decoded decode(std::string_view text) {
  Decoded decoded;
  const auto* bytes = reinterpret_cast<const uint8_t*>(text.data());
  const auto length = static_cast<int32_t>(text.size());
  for (int32_t at = 0; at < length;) {
    decoded.offsets.push_back(static_cast<std::size_t>(at));
    UChar32 c = 0;
    U8_NEXT(bytes, at, length, c);
    decoded.points.push_back(c < 0 ? 0xFFFD : c);
  }
  decoded.offsets.push_back(text.size());
  return decoded;
}

// Changes only A to Z, so the bytes of other characters stay intact.
std::string ascii_lower(std::string_view text) {
  std::string lower(text);
  for (char& c : lower)
    if (c >= 'A' && c <= 'Z')
      c = static_cast<char>(c - 'A' + 'a');
  return lower;
}

// For a message that has to change before it can be sent, in contrast to network, which is for
// trouble on the way or at the service.
CommandError refused(std::optional<ErrorDetail> detail, std::string_view message) {
  return error::command_error_new(ErrorCode::invalid_request, detail, message);
}

CommandError network(ErrorDetail detail, std::string_view message) {
  return error::command_error_new(ErrorCode::network, detail, message);
}

} // namespace

// Counts code points, not bytes or visible characters: é as a single code point is 1, as e with a
// combining accent 2.
std::size_t scalar_count(std::string_view text) { return decode(text).points.size(); }

// Returns a view into the given text, which must outlive it. Cutting "aéb" to 2 ends at
// offsets[2], which is byte 3, and gives "aé".
std::string_view cut_to_scalars(std::string_view text, std::size_t count) {
  const Decoded decoded = decode(text);
  if (decoded.points.size() <= count)
    return text;
  return text.substr(0, decoded.offsets[count]);
}

// Works in two passes: the home folder becomes ~ wherever it occurs, then words with a link become
// <link>. With the home /home/me, /home/me/app turns into ~/app.
std::string scrub_report_text(std::string_view text, const std::optional<std::string>& home) {
  std::string homeless;
  // A very short home such as / is passed over, since it would turn every slash into ~.
  if (home && home->size() >= 4) {
    const Decoded in = decode(text);
    const Decoded wanted = decode(*home);
    const std::size_t n = wanted.points.size();
    for (std::size_t i = 0; i < in.points.size();) {
      // The length check comes first, so the comparison does not read past the last point.
      bool match = i + n <= in.points.size();
      // Compares by simple lower case, one code point against one, so a path in other capitals is
      // found too.
      for (std::size_t k = 0; match && k < n; ++k)
        match = u_tolower(in.points[i + k]) == u_tolower(wanted.points[k]);
      if (match) {
        homeless += '~';
        i += n;
      } else {
        // Copies the original bytes and not the decoded point, so malformed text passes through
        // unchanged.
        homeless += text.substr(in.offsets[i], in.offsets[i + 1] - in.offsets[i]);
        ++i;
      }
    }
  } else {
    homeless = text;
  }
  std::string scrubbed;
  std::string_view rest = homeless;
  // Only the space separates words. Each word but the first gets its space back, so runs of spaces
  // survive, while a line end or tab counts as part of its word.
  for (bool first = true;; first = false) {
    const std::size_t end = rest.find(' ');
    const std::string_view word = rest.substr(0, end);
    if (!first)
      scrubbed += ' ';
    const std::string lower = ascii_lower(word);
    const bool link = lower.find("http://") != std::string::npos || lower.find("https://") != std::string::npos ||
                      lower.find("www.") != std::string::npos;
    // The whole word goes, along with whatever is attached to the link.
    scrubbed += link ? std::string_view("<link>") : word;
    if (end == std::string_view::npos)
      break;
    rest.remove_prefix(end + 1);
  }
  return scrubbed;
}

bool looks_like_email(std::string_view address) {
  const Decoded decoded = decode(address);
  if (decoded.points.size() > 254)
    return false;
  for (UChar32 c : decoded.points)
    if (values::is_white_space(static_cast<char32_t>(c)))
      return false;
  const std::size_t at = address.find('@');
  if (at == std::string_view::npos || at == 0)
    return false;
  const std::string_view domain = address.substr(at + 1);
  if (domain.find('@') != std::string_view::npos)
    return false;
  const std::size_t dot = domain.rfind('.');
  if (dot == std::string_view::npos || dot == 0)
    return false;
  return scalar_count(domain.substr(dot + 1)) >= 2;
}

std::vector<std::string> feedback_install_facts(std::string_view webkit_version, bool updater_off) {
  std::vector<std::string> lines = {system_summary(), "WebKitGTK " + std::string(webkit_version)};
  if (running_appimage()) {
    lines.push_back("Installed: AppImage");
  } else {
    std::error_code error;
    const std::filesystem::path program = std::filesystem::read_symlink("/proc/self/exe", error);
    // If the link cannot be read, the line is left out and the report still goes ahead.
    if (!error)
      lines.push_back("Installed: " + installed_package(program.string()));
  }
  lines.push_back(updater_off ? "Updates: pacman (AUR), the built-in updater is off" : "Updates: built-in updater");
  return lines;
}

// The first line carries the version, and each later one brings its own line break in front, so
// the text ends without one.
std::string feedback_report_text(const CaptureFacts& capture, std::string_view version,
                                 const std::vector<std::string>& install_facts, std::string_view language,
                                 const std::optional<std::string>& home) {
  std::string report = "Tessaly Tack " + std::string(version);
  auto line = [&report](std::string_view text) {
    report += '\n';
    report += text;
  };
  // Install facts and the capture detail can hold paths or links, so both are scrubbed; the other
  // lines are put in as they are.
  for (const std::string& fact : install_facts)
    line(scrub_report_text(fact, home));
  line("Language: " + std::string(language));
  line("Capture: " + capture.state + (capture.problem ? " (" + *capture.problem + ")" : std::string()));
  if (capture.detail)
    line("Detail: " + scrub_report_text(*capture.detail, home));
  line("Protocol: " + std::to_string(capture.protocol));
  // A version or protocol that is not known shows as a question mark.
  for (const CaptureBrowser& browser : capture.browsers)
    line(browser.name + ": extension " + browser.extension_version.value_or("?") + ", protocol " +
         (browser.protocol ? std::to_string(*browser.protocol) : std::string("?")) + ", last seen " +
         browser.last_seen);
  return report;
}

// Checks message, email and report in that order and returns the first refusal. The message is
// sent trimmed, and its length is counted after trimming.
std::expected<std::string, CommandError> build_feedback_payload(const Feedback& feedback, std::string_view version,
                                                                std::string_view system) {
  const std::string_view message = values::trim_white_space(feedback.message);
  if (message.empty())
    return std::unexpected(refused(ErrorDetail::empty_message, "The message is empty"));
  if (scalar_count(message) > 5000)
    return std::unexpected(refused(ErrorDetail::message_too_long, "The message is longer than 5000 characters"));
  // A missing email and a blank one are the same: no error, and null in the body.
  const std::string_view email = feedback.email ? values::trim_white_space(*feedback.email) : std::string_view();
  if (!email.empty() && !looks_like_email(email))
    return std::unexpected(refused(ErrorDetail::invalid_email, "The email address does not look right"));
  // A blank report counts as none and is sent as null. One with content is counted and sent
  // untrimmed.
  const bool has_report = feedback.report && !values::trim_white_space(*feedback.report).empty();
  if (has_report && scalar_count(*feedback.report) > 10000)
    return std::unexpected(refused(std::nullopt, "The report is too long"));

  // The numeric value of the kind is the index here, so this order must match the enum, and a new
  // kind needs its own entry.
  const std::string_view kinds[] = {"bug", "idea", "question"};
  // Version, system and language are cut to fit instead of refused, as the person cannot correct
  // them. The cuts fall between code points because dump throws on text that is not valid UTF-8.
  nlohmann::ordered_json body = {
      {"kind", kinds[static_cast<std::size_t>(feedback.kind)]},
      {"message", message},
      {"email", email.empty() ? nlohmann::ordered_json(nullptr) : nlohmann::ordered_json(email)},
      {"report", has_report ? nlohmann::ordered_json(*feedback.report) : nlohmann::ordered_json(nullptr)},
      {"app_version", cut_to_scalars(version, 40)},
      {"os", cut_to_scalars(system, 100)},
      {"language", cut_to_scalars(feedback.language, 10)},
      {"source", "app"},
  };
  return body.dump();
}

CommandError feedback_failure(const net::FetchFailure& failure, bool system_proxy) {
  // Asked before while_connecting, so a failure with both flags set is put down to the proxy.
  if (failure.proxy_tunnel)
    return network(ErrorDetail::proxy_failed, failure.text);
  // Whether a system proxy is set matters only here, where it may be why no connection came about.
  if (failure.while_connecting)
    return network(system_proxy ? ErrorDetail::no_connection_or_system_proxy : ErrorDetail::no_connection,
                   failure.text);
  return network(ErrorDetail::service_failed, failure.text);
}

// Any 2xx is success, whatever the body. A 400 is traced to a field when the body names one; a 400
// that names none falls through to the general failure at the end, like other statuses.
std::expected<void, CommandError> feedback_answer(long status, std::string_view body) {
  if (status >= 200 && status <= 299)
    return {};
  if (status == 429)
    return std::unexpected(network(ErrorDetail::too_many_messages, "Too many messages in the last hour"));
  if (status == 407)
    return std::unexpected(network(ErrorDetail::proxy_failed, "The proxy asks for a sign-in"));
  if (status == 400) {
    // The body may be anything, so it is parsed without exceptions and its type is checked before
    // the field is read.
    const nlohmann::json answer = nlohmann::json::parse(body, nullptr, false);
    if (answer.is_object() && answer.contains("field") && answer["field"].is_string()) {
      if (answer["field"] == "email")
        return std::unexpected(refused(ErrorDetail::invalid_email, "The service refused the email address"));
      if (answer["field"] == "message")
        return std::unexpected(refused(ErrorDetail::message_too_long, "The service refused the message"));
    }
  }
  return std::unexpected(network(ErrorDetail::service_failed, "The feedback service answered " +
                                                                  std::to_string(status) + " " +
                                                                  std::string(net::status_phrase(status))));
}

namespace {

struct FeedbackPost {
  net::Service service;
  net::Request request;
};

// The post of a message that passed the checks, or why it cannot be sent.
std::expected<FeedbackPost, CommandError> feedback_post(const FeedbackService& service, const Feedback& feedback) {
  const std::string_view version = service.version;
  // Built before the host is looked at, so a faulty message is reported as such even in a build
  // without a service.
  auto body = build_feedback_payload(feedback, version, system_summary());
  if (!body)
    return std::unexpected(body.error());
  if (service.host.empty())
    return std::unexpected(
        error::command_error_new(ErrorCode::internal, std::nullopt, "this build has no feedback service"));
  std::string host = service.host;
  // Trailing slashes go, so the path added below does not begin with a double one.
  while (host.ends_with('/'))
    host.pop_back();
  return FeedbackPost{.service = {.host = host,
                                  .connect_timeout = kConnectTimeout,
                                  .total_timeout = kTotalTimeout,
                                  .user_agent = "TessalyTack/" + std::string(cut_to_scalars(version, 40)),
                                  .authority = service.authority},
                      .request = {.address = host + "/functions/v1/feedback",
                                  .post_body = std::move(*body),
                                  .content_type = "application/json"}};
}

} // namespace

// Blocks the calling thread until the answer or a failure is there.
std::expected<void, CommandError> send_feedback(io::Transfers& transfers, const FeedbackService& service,
                                                const Feedback& feedback) {
  auto post = feedback_post(service, feedback);
  if (!post)
    return std::unexpected(post.error());
  auto answer = net::send_and_wait(transfers, post->service, std::move(post->request));
  if (!answer)
    return std::unexpected(feedback_failure(answer.error(), system_proxy(service.desktop_proxy)));
  return feedback_answer(answer->status, answer->body);
}

// Returns without waiting. A message that cannot be sent calls done at once, on the caller's
// thread and before this function returns; otherwise done runs from the callback of the transfer.
void send_feedback(io::Transfers& transfers, const FeedbackService& service, const Feedback& feedback,
                   FeedbackDone done) {
  auto post = feedback_post(service, feedback);
  if (!post)
    return done(std::unexpected(post.error()));
  // Read here, on the caller's thread: the answer arrives on an io thread, which reads no file.
  const bool proxy = system_proxy(service.desktop_proxy);
  // The callback owns done and the proxy flag and refers to neither service nor feedback, since it
  // can run after this function has returned.
  net::send(transfers, post->service, std::move(post->request),
            [done = std::move(done), proxy](net::Answer answer) mutable {
              if (!answer)
                return done(std::unexpected(feedback_failure(answer.error(), proxy)));
              done(feedback_answer(answer->status, answer->body));
            });
}

} // namespace tessalytack::shell
