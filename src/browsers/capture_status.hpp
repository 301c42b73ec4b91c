// The browsers whose extension has been in touch and the capture status computed from them at
// the time of asking. Pure functions over plain values; any thread.
#pragma once

#include "records/companion.hpp"
#include "values/timestamp.hpp"

#include <cstdint>
#include <optional>
#include <string>

namespace tessalytack::browsers {

// The channel protocol this program speaks.
inline constexpr std::uint32_t kChannelProtocol = 2;

// What is wrong with the channel or the native-messaging registration, and why.
struct ChannelProblem {
  records::RegistrationProblem kind = records::RegistrationProblem::channel;
  std::string text;
};

// Replaces the browser's contact with one seen at `now`; what it reported before is not kept.
void record_contact(records::CaptureContacts& contacts, records::Browser browser,
                    const std::optional<std::string>& extension_version, std::optional<std::uint32_t> protocol,
                    const std::string& now);

[[nodiscard]] records::CaptureStatus capture_status(const records::CaptureContacts& contacts,
                                                    const std::optional<ChannelProblem>& problem, values::UtcTime now);

} // namespace tessalytack::browsers
