/*
 * Answers one message from the browser extension. The sender's contact is recorded first, then the
 * protocol is compared, and only a matching message reaches answer_kind, which does the work for
 * its kind. The answer is then cut to the size limit, and the contacts are stored last, so that
 * one write covers both the contact and a capture. What the caller may still have to act on, such
 * as showing the window, travels in ExtensionOutcome.
 */
#include "capture_server/extension_handler.hpp"

#include "browsers/capture_status.hpp"
#include "browsers/channel_state.hpp"
#include "interface/app_context.hpp"
#include "library/search/quick_search.hpp"
#include "records/answer_budget.hpp"

#include <numeric>
#include <string>
#include <type_traits>
#include <utility>

namespace tessalytack::capture_server {
namespace {

using records::Browser;

constexpr std::string_view kProductName = "Tessaly Tack";

std::string program_version() { return std::string(interface::build_app_context().app.version); }

// Carries this program's protocol and version next to the error, so that the receiver can compare
// them with its own.
Answer protocol_mismatch() {
  Answer answer = error_reply("incompatible_protocol", "Tessaly Tack and the extension versions do not match");
  answer["protocol"] = browsers::kChannelProtocol;
  answer["version"] = program_version();
  return answer;
}

// A capture without a recognised browser is still saved, under the general `extension` source.
library::BookmarkSource source_of(std::optional<Browser> browser) {
  if (!browser)
    return library::BookmarkSource::extension;
  switch (*browser) {
  case Browser::chrome:
    return library::BookmarkSource::chrome;
  case Browser::edge:
    return library::BookmarkSource::edge;
  case Browser::firefox:
    return library::BookmarkSource::firefox;
  case Browser::safari:
    return library::BookmarkSource::safari;
  }
  return library::BookmarkSource::extension;
}

// What the kinds have in common: their protocol number, and for hello and capture the version
// text and the browser they name.
struct Sender {
  std::optional<std::uint32_t> protocol;
  std::optional<std::string> version;
  std::optional<Browser> browser;
};

Sender sender_of(const records::Message& message) {
  return std::visit(
      []<class M>(const M& kind) {
        Sender sender{kind.protocol, std::nullopt, std::nullopt};
        // The other kinds leave version and browser empty, so a search, show or lookup neither
        // records a contact nor causes the contacts to be stored.
        if constexpr (std::is_same_v<M, records::MessageHello> || std::is_same_v<M, records::MessageCapture>) {
          sender.version = kind.version;
          if (kind.browser)
            sender.browser = records::browser_named(*kind.browser);
        }
        return sender;
      },
      static_cast<const records::Message::variant&>(message));
}

Answer captured(db::Connection& connection, records::CaptureContacts& contacts, const records::MessageCapture& capture,
                std::optional<Browser> browser, const std::string& now, ExtensionOutcome& outcome) {
  // Collection, tags, description and picture stay unset, so a new bookmark from here starts
  // without them.
  const capture::CaptureRequest request{
      .url = capture.url, .title = capture.title, .request_id = capture.request_id, .reading = capture.reading};
  auto saved = capture::save_captured_link(connection, request, source_of(browser));
  if (!saved)
    return error_reply(saved.error().error, saved.error().message);
  Answer answer{{"bookmark_id", saved->bookmark_id}, {"ok", true}, {"outcome", saved->outcome}};
  if (saved->restored)
    answer["restored"] = true;
  if (saved->reading)
    answer["reading"] = true;
  // A repeated request counts as a capture too, since it is answered as a success; a refused one
  // has returned above.
  if (browser)
    contacts.last_capture = records::LastCapture{now, *browser};
  // Moved last, because the answer above is built from it.
  outcome.saved = std::move(*saved);
  return answer;
}

// T only has to convert to Answer, which lets the search and the lookup share this step.
template <class T> Answer answered_or_database_error(std::expected<T, db::DbError> result) {
  if (!result)
    return error_reply("database_error", result.error().message);
  return std::move(*result);
}

Answer answer_kind(db::Connection& connection, records::CaptureContacts& contacts, const records::Message& message,
                   std::optional<Browser> browser, const std::string& now, ExtensionOutcome& outcome) {
  return std::visit(
      [&]<class M>(const M& kind) -> Answer {
        if constexpr (std::is_same_v<M, records::MessageHello>) {
          return Answer{{"name", kProductName},
                        {"ok", true},
                        {"protocol", browsers::kChannelProtocol},
                        {"version", program_version()}};
        } else if constexpr (std::is_same_v<M, records::MessageCapture>) {
          return captured(connection, contacts, kind, browser, now, outcome);
        } else if constexpr (std::is_same_v<M, records::MessageSearch>) {
          return answered_or_database_error(library::quick_search(connection, kind.query, kind.filter));
        } else if constexpr (std::is_same_v<M, records::MessageShow>) {
          // Only sets a flag: the ok answer means that the request was taken, not that a window
          // has appeared.
          outcome.show_window = true;
          return Answer{{"ok", true}};
        } else {
          // A kind added to the variant stops the build here instead of being treated as a lookup.
          static_assert(std::is_same_v<M, records::MessageLookup>);
          return answered_or_database_error(library::url_exists_live(connection, kind.url));
        }
      },
      static_cast<const records::Message::variant&>(message));
}

// The list under `key` of `object` taken out, when it is one.
Answer::array_t take_list(Answer& object, std::string_view key) {
  // A missing key or a value of another type gives an empty list and leaves the object alone. A
  // list that is taken leaves [] behind, so a later measurement of the object still counts the
  // brackets.
  const auto found = object.find(key);
  if (found == object.end() || !found->is_array())
    return {};
  Answer::array_t list = std::move(found->get_ref<Answer::array_t&>());
  *found = Answer::array();
  return list;
}

// Adds one byte per value for its comma. Values of 10 and 20 bytes count as 32 although they need
// 31, so the sum errs on the large side.
std::size_t listed_size(std::span<const Answer> values) {
  return std::accumulate(values.begin(), values.end(), std::size_t{0}, [](std::size_t total, const Answer& v) {
    return total + records::compact_json(v).size() + 1;
  });
}

} // namespace

ExtensionOutcome handle_extension_message(db::Connection& connection, records::CaptureContacts& contacts,
                                          const records::Message& message, values::UtcTime now) {
  ExtensionOutcome outcome;
  const Sender sender = sender_of(message);
  const std::string now_text = values::format_timestamp(now);
  // Recorded before the protocol check, so that an extension of another version shows too.
  if (sender.browser)
    browsers::record_contact(contacts, *sender.browser, sender.version, sender.protocol, now_text);
  // A message without a protocol number is unequal too. On a mismatch nothing is saved or
  // searched, but the contact recorded above remains.
  if (sender.protocol != browsers::kChannelProtocol)
    outcome.answer = protocol_mismatch();
  else
    outcome.answer = answer_kind(connection, contacts, message, sender.browser, now_text, outcome);
  // Applies to error answers as well; an answer below the limit passes through unchanged.
  fit_extension_answer(outcome.answer);
  // Comes after answer_kind so that a new `last_capture` is stored too. A captured bookmark is
  // already committed by then, so a failed write here does not undo it. Without a browser the
  // contacts have not changed.
  if (sender.browser) {
    // The live contacts stay as recorded; the stored copy catches up at the next message.
    (void)browsers::save_contacts(contacts, connection);
    outcome.status_may_have_changed = true;
  }
  return outcome;
}

ExtensionOutcome handle_extension_message(db::Connection& connection, records::CaptureContacts& contacts,
                                          const records::Json& message, values::UtcTime now) {
  const auto read = records::read_extension_message(message);
  // A message that cannot be read records no contact, even if it names a browser.
  if (!read) {
    ExtensionOutcome refused;
    refused.answer = unknown_message();
    return refused;
  }
  return handle_extension_message(connection, contacts, *read, now);
}

// Shortens the two lists and nothing else. Items go first and may use all that the rest of the
// answer leaves free; collections get what remains after them.
void fit_extension_answer(Answer& answer) {
  if (records::compact_json(answer).size() < kMaxExtensionAnswer)
    return;
  Answer::array_t items = take_list(answer, "items");
  Answer::array_t collections;
  const auto counts = answer.find("counts");
  if (counts != answer.end() && counts->is_object())
    collections = take_list(*counts, "collections");
  // Set before the frame is measured, so that its own bytes are counted.
  answer["more"] = true;
  // The largest size still below the limit.
  constexpr std::size_t budget = kMaxExtensionAnswer - 1;
  // Both lists are out of the answer here, so this is the size of everything around them.
  std::size_t frame = records::compact_json(answer).size();
  // Shrinking cuts from the end, so the first items are the ones kept.
  items.resize(records::fit_in_budget(std::span<const Answer>(items), frame, budget));
  // With a frame of 100 bytes and kept items of 500, the collections start at 600 against the same
  // budget.
  frame += listed_size(items);
  collections.resize(records::fit_in_budget(std::span<const Answer>(collections), frame, budget));
  answer["items"] = std::move(items);
  if (counts != answer.end() && counts->is_object())
    (*counts)["collections"] = std::move(collections);
}

} // namespace tessalytack::capture_server
