// The answers to the browser extension's messages: hello, capture, search, show and lookup, with
// the protocol check and the record of which browser was in touch and when. Blocking pool only,
// with the library's connection lock and then the channel's contacts lock held; what the outcome
// asks for afterwards (the saved link, the status, the window) is done once both are let go.
#pragma once

#include "capture/capture_save.hpp"
#include "capture_server/request.hpp"
#include "db/connection.hpp"
#include "records/companion.hpp"
#include "values/timestamp.hpp"

#include <cstddef>
#include <optional>

namespace tessalytack::capture_server {

// Every answer to the extension stays below this many bytes of compact JSON: browsers drop a
// native message above 1 MiB, and the socket's client reads an answer line of at most that.
inline constexpr std::size_t kMaxExtensionAnswer = 1'048'576;

struct ExtensionOutcome {
  // Only after a successful capture, for the announcement.
  std::optional<capture::CaptureOutcome> saved;
  Answer answer;
  // The message named a browser, so its contact was recorded.
  bool status_may_have_changed = false;
  // A show message that passed the protocol check.
  bool show_window = false;
};

// Never fails: every failure is an answer. A message that names a browser records its contact
// before the protocol check and stores the contacts afterwards (a failed store is ignored).
[[nodiscard]] ExtensionOutcome handle_extension_message(db::Connection& connection, records::CaptureContacts& contacts,
                                                        const records::Message& message, values::UtcTime now);

// The same for the envelope's message as it came: one that does not read as a message is answered
// "Unknown message" and records nothing.
[[nodiscard]] ExtensionOutcome handle_extension_message(db::Connection& connection, records::CaptureContacts& contacts,
                                                        const records::Json& message, values::UtcTime now);

// Cuts a search answer that would reach kMaxExtensionAnswer: its items first get what fits, then
// its collections, and `more` says that something was left out. Smaller answers stay as they are.
void fit_extension_answer(Answer& answer);

} // namespace tessalytack::capture_server
