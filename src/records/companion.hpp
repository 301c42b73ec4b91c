// The records of the companion channel: the envelope of a socket request, the browser
// extension's messages, the browser contacts kept in the settings and the capture status the
// page reads. Every reader refuses a key given twice. Plain values; any thread.
#pragma once

#include "records/json_form.hpp"
#include "records/quick_search.hpp"

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace tessalytack::records {

// A JSON value carried as it came, duplicates and all, to be read later by its own reader.
struct AnyJson {
  Json value;
  bool operator==(const AnyJson&) const = default;
};

// Reading takes any kind of JSON value and ignores the context, so a key repeated inside it is not
// refused here. That check falls to the reader that later takes the value apart.
template <> struct Codec<AnyJson> {
  static Json write(const AnyJson& any) { return any.value; }
  static ReadResult<AnyJson> read(const Json& value, const ReadContext&) { return AnyJson{value}; }
};

// ---- Envelope: one request on the capture socket ----

struct Envelope {
  std::optional<std::string> caller;
  AnyJson message;
  bool operator==(const Envelope&) const = default;
};

constexpr auto json_form(std::type_identity<Envelope>) {
  // The refusal covers the envelope's own keys, so a second "caller" or "message" fails the read.
  // What lies within the message is left to read_extension_message.
  return record<Envelope>("Envelope", field("caller", &Envelope::caller), field("message", &Envelope::message))
      .refusing_repeated_keys();
}

// ---- Message: what the browser extension asks, tagged by `type` ----

struct MessageHello {
  // Optional in every message, so the number can be missing without the type losing that fact.
  // Nothing in these records compares it with a supported protocol; whoever handles the message
  // has to.
  std::optional<std::uint32_t> protocol;
  std::optional<std::string> version;
  std::optional<std::string> browser;
  bool operator==(const MessageHello&) const = default;
};

struct MessageCapture {
  std::optional<std::uint32_t> protocol;
  std::optional<std::string> version;
  std::optional<std::string> browser;
  // Unlike title, this and url are not optional and have no default rule below, so a capture has
  // to carry both.
  std::string request_id;
  std::string url;
  std::optional<std::string> title;
  bool reading = false;
  bool operator==(const MessageCapture&) const = default;
};

struct MessageSearch {
  std::optional<std::uint32_t> protocol;
  std::string query;
  // The starting value is also what a search without a filter keeps, since the field is marked as
  // defaulted.
  Filter filter{FilterAll{}};
  bool operator==(const MessageSearch&) const = default;
};

struct MessageShow {
  std::optional<std::uint32_t> protocol;
  bool operator==(const MessageShow&) const = default;
};

struct MessageLookup {
  std::optional<std::uint32_t> protocol;
  std::string url;
  bool operator==(const MessageLookup&) const = default;
};

constexpr auto json_form(std::type_identity<MessageHello>) {
  using M = MessageHello;
  return record<M>("MessageHello", field("protocol", &M::protocol), field("version", &M::version),
                   field("browser", &M::browser))
      .refusing_repeated_keys();
}
constexpr auto json_form(std::type_identity<MessageCapture>) {
  using M = MessageCapture;
  // Only reading has the default rule: a capture that leaves it out is read with false.
  return record<M>("MessageCapture", field("protocol", &M::protocol), field("version", &M::version),
                   field("browser", &M::browser), field("request_id", &M::request_id), field("url", &M::url),
                   field("title", &M::title), field("reading", &M::reading, Rule::defaulted))
      .refusing_repeated_keys();
}
constexpr auto json_form(std::type_identity<MessageSearch>) {
  using M = MessageSearch;
  // With both fields defaulted, a message holding nothing but its type is a valid search: an empty
  // query under FilterAll.
  return record<M>("MessageSearch", field("protocol", &M::protocol), field("query", &M::query, Rule::defaulted),
                   field("filter", &M::filter, Rule::defaulted))
      .refusing_repeated_keys();
}
constexpr auto json_form(std::type_identity<MessageShow>) {
  return record<MessageShow>("MessageShow", field("protocol", &MessageShow::protocol)).refusing_repeated_keys();
}
constexpr auto json_form(std::type_identity<MessageLookup>) {
  using M = MessageLookup;
  return record<M>("MessageLookup", field("protocol", &M::protocol), field("url", &M::url)).refusing_repeated_keys();
}

// A type of its own rather than an alias, so that json_form can be chosen for Message by name. The
// order of the alternatives matters, because the tag words below are matched to them by position.
struct Message : std::variant<MessageHello, MessageCapture, MessageSearch, MessageShow, MessageLookup> {
  using variant::variant;
};

constexpr auto json_form(std::type_identity<Message>) {
  // "hello" stands for alternative 0, MessageHello, and "lookup" for alternative 4, MessageLookup.
  // A new message needs its type and its word at the same place in both lists, or a tag would
  // select another message's fields.
  return tagged<Message>("Message", "type", "hello", "capture", "search", "show", "lookup");
}

// ---- Browser contacts, the setting `capture_connections` ----

enum class Browser { chrome, edge, firefox, safari };
// Must equal the number of enumerators above. It sizes by_browser and bounds the loop that writes
// it, so a fifth browser with the count still 4 would index past the end of the array.
inline constexpr std::size_t kBrowserCount = 4;

constexpr auto json_form(std::type_identity<Browser>) {
  // Words stand in enumerator order. The same table gives the keys of the stored contacts, so
  // changing a word makes settings saved under the old one unreadable.
  return enumeration<Browser>("chrome", "edge", "firefox", "safari");
}

// The browser named by an extension's own free text; any other text is no browser.
[[nodiscard]] std::optional<Browser> browser_named(std::string_view text);

struct Contact {
  // Kept as text and not checked to be a date when read.
  std::string last_seen;
  std::optional<std::string> extension_version;
  std::optional<std::uint32_t> protocol;
  bool operator==(const Contact&) const = default;
};

constexpr auto json_form(std::type_identity<Contact>) {
  return record<Contact>("Contact", field("last_seen", &Contact::last_seen),
                         field("extension_version", &Contact::extension_version), field("protocol", &Contact::protocol))
      .refusing_repeated_keys();
}

struct LastCapture {
  std::string at;
  // Just a starting value: the field has no default rule, so chrome is never assumed for a stored
  // capture that lacks its browser.
  Browser browser = Browser::chrome;
  bool operator==(const LastCapture&) const = default;
};

constexpr auto json_form(std::type_identity<LastCapture>) {
  return record<LastCapture>("LastCapture", field("at", &LastCapture::at), field("browser", &LastCapture::browser))
      .refusing_repeated_keys();
}

// At most one contact per browser, indexed by the browser; written as an object keyed by the
// browser words in their declared order.
struct BrowserContacts {
  std::array<std::optional<Contact>, kBrowserCount> by_browser{};

  // Gives the slot, which may be empty, so callers test it before use. The index is not checked:
  // the argument has to be one of the declared enumerators, such as safari for slot 3.
  std::optional<Contact>& operator[](Browser browser) { return by_browser[static_cast<std::size_t>(browser)]; }
  const std::optional<Contact>& operator[](Browser browser) const {
    return by_browser[static_cast<std::size_t>(browser)];
  }
  bool operator==(const BrowserContacts&) const = default;
};

// Has its own codec because the keys are browser words rather than fixed fields, and a browser
// without a contact is left out instead of being written as null.
template <> struct Codec<BrowserContacts> {
  static Json write(const BrowserContacts& contacts);
  static ReadResult<BrowserContacts> read(const Json& value, const ReadContext& context);
};

struct CaptureContacts {
  BrowserContacts browsers;
  std::optional<LastCapture> last_capture;
  bool operator==(const CaptureContacts&) const = default;
};

constexpr auto json_form(std::type_identity<CaptureContacts>) {
  using C = CaptureContacts;
  // An empty object is readable and gives no contacts and no last capture.
  return record<C>("CaptureContacts", field("browsers", &C::browsers, Rule::defaulted),
                   field("last_capture", &C::last_capture))
      .refusing_repeated_keys();
}

// ---- Capture status, what the page reads of the channel ----

enum class CaptureChannelState { connected, lost, incompatible, failing, none };
enum class RegistrationProblem { channel, registration, host_missing };
enum class HostSystem { windows, linux_system, macos };

constexpr auto json_form(std::type_identity<CaptureChannelState>) {
  // These words are what the page receives. They are paired with the enumerators by position, so
  // reordering one list alone would report a wrong state without any error.
  return enumeration<CaptureChannelState>("connected", "lost", "incompatible", "failing", "none");
}
constexpr auto json_form(std::type_identity<RegistrationProblem>) {
  return enumeration<RegistrationProblem>("channel", "registration", "host_missing");
}
constexpr auto json_form(std::type_identity<HostSystem>) {
  // The enumerator is linux_system because some compilers predefine linux as a macro; the written
  // word is still "linux".
  return enumeration<HostSystem>("windows", "linux", "macos");
}

// A Contact flattened together with its browser, for the page. The protocol is called
// extension_protocol here, apart from the protocol of the whole CaptureStatus.
struct CaptureConnection {
  Browser browser = Browser::chrome;
  std::string last_seen;
  std::optional<std::string> extension_version;
  std::optional<std::uint32_t> extension_protocol;
  // Both flags are plain stored values: nothing here derives them from extension_protocol or
  // last_seen, so the code that fills the record must set them.
  bool compatible = false;
  bool recent = false;
  bool operator==(const CaptureConnection&) const = default;
};

constexpr auto json_form(std::type_identity<CaptureConnection>) {
  using C = CaptureConnection;
  return record<C>("CaptureConnection", field("browser", &C::browser), field("last_seen", &C::last_seen),
                   field("extension_version", &C::extension_version),
                   field("extension_protocol", &C::extension_protocol), field("compatible", &C::compatible),
                   field("recent", &C::recent))
      .refusing_repeated_keys();
}

struct CaptureStatus {
  CaptureChannelState state = CaptureChannelState::none;
  // A list, not slots by browser: each entry names its own browser, and the type itself does not
  // prevent two entries for the same one.
  std::vector<CaptureConnection> browsers;
  std::optional<LastCapture> last_capture;
  // Absent is distinct from 0, so a missing count cannot be mistaken for zero days.
  std::optional<std::int64_t> days_silent;
  std::optional<RegistrationProblem> problem;
  std::optional<std::string> detail;
  std::uint32_t protocol = 0;
  HostSystem system = HostSystem::linux_system;
  bool operator==(const CaptureStatus&) const = default;
};

constexpr auto json_form(std::type_identity<CaptureStatus>) {
  using S = CaptureStatus;
  return record<S>("CaptureStatus", field("state", &S::state), field("browsers", &S::browsers),
                   field("last_capture", &S::last_capture), field("days_silent", &S::days_silent),
                   field("problem", &S::problem), field("detail", &S::detail), field("protocol", &S::protocol),
                   field("system", &S::system))
      .refusing_repeated_keys();
}

// ---- Readers, one per record that comes in from outside ----

// The request line: one JSON text, white space around it allowed.
[[nodiscard]] ReadResult<Envelope> read_envelope(std::string_view line);
// The envelope's message, duplicates kept from the line's document.
[[nodiscard]] ReadResult<Message> read_extension_message(const Json& message);
// The text of the setting `capture_connections`.
[[nodiscard]] ReadResult<CaptureContacts> read_capture_contacts(std::string_view text);

} // namespace tessalytack::records
