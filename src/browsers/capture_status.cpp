/*
 * Turns the recorded browser contacts and an optional channel problem into one status value.
 * record_contact fills the record that capture_status later reads; neither keeps state of its own,
 * and the caller passes in the time. A problem outranks whatever the contacts say; without one,
 * the state follows from how recent and how compatible they are.
 */
#include "browsers/capture_status.hpp"

#include "values/rfc3339.hpp"

#include <algorithm>
#include <chrono>

namespace tessalytack::browsers {

namespace {

using records::Browser;
using records::CaptureChannelState;

// Three days. A contact exactly 259,200 seconds old no longer counts as recent, because the
// comparison is strict.
constexpr std::chrono::seconds kRecent{259'200};
constexpr std::int64_t kSecondsPerDay = 86'400;

} // namespace

void record_contact(records::CaptureContacts& contacts, Browser browser,
                    const std::optional<std::string>& extension_version, std::optional<std::uint32_t> protocol,
                    const std::string& now) {
  contacts.browsers[browser] = records::Contact{now, extension_version, protocol};
}

records::CaptureStatus capture_status(const records::CaptureContacts& contacts,
                                      const std::optional<ChannelProblem>& problem, values::UtcTime now) {
  records::CaptureStatus status;
  status.protocol = kChannelProtocol;
  status.last_capture = contacts.last_capture;
  std::optional<values::UtcTime> latest;
  for (std::size_t index = 0; index < records::kBrowserCount; ++index) {
    const auto browser = static_cast<Browser>(index);
    const auto& contact = contacts.browsers[browser];
    // Safari's extension speaks to this program only on macOS.
    if (!contact || browser == Browser::safari)
      continue;
    // A time that cannot be read leaves the browser in the list but not recent, and adds nothing
    // to `latest`.
    const auto seen = values::parse_rfc3339(contact->last_seen);
    if (seen)
      latest = latest ? std::max(*latest, *seen) : *seen;
    // A time in the future counts as recent.
    const bool recent = seen && std::chrono::duration_cast<std::chrono::seconds>(now - *seen) < kRecent;
    // A contact that gave no protocol number compares unequal and so is incompatible.
    status.browsers.push_back({browser, contact->last_seen, contact->extension_version, contact->protocol,
                               contact->protocol == kChannelProtocol, recent});
  }
  const auto any = [&](auto test) { return std::ranges::any_of(status.browsers, test); };
  if (problem) {
    status.state = CaptureChannelState::failing;
    status.problem = problem->kind;
    status.detail = problem->text;
  } else if (status.browsers.empty()) {
    status.state = CaptureChannelState::none;
  } else if (any([](const records::CaptureConnection& each) { return each.recent && !each.compatible; })) {
    // One recent browser with another protocol decides the state, even when a second recent one is
    // compatible.
    status.state = CaptureChannelState::incompatible;
  } else if (any([](const records::CaptureConnection& each) { return each.recent; })) {
    status.state = CaptureChannelState::connected;
  } else {
    status.state = CaptureChannelState::lost;
    // Whole days, rounded down: 300,000 seconds of silence give 3. Without a readable time the
    // count is not filled in.
    if (latest)
      status.days_silent = std::chrono::duration_cast<std::chrono::seconds>(now - *latest).count() / kSecondsPerDay;
  }
  return status;
}

} // namespace tessalytack::browsers
