/*
 * Maps browser words to Browser values, converts BrowserContacts to and from a JSON object, and
 * starts the readers that refuse repeated keys. One word table serves both directions, and a
 * word's position in it is both the enumerator's value and the slot in by_browser.
 */
#include "records/companion.hpp"

#include "records/json_document.hpp"

namespace tessalytack::records {

namespace {

constexpr auto kBrowserWords = form_of<Browser>.words;

} // namespace

std::optional<Browser> browser_named(std::string_view text) {
  const auto index = word_index(text, kBrowserWords);
  if (!index)
    return std::nullopt;
  // The cast relies on words and enumerators sharing one order: "firefox" is word 2 and
  // Browser::firefox is 2.
  return static_cast<Browser>(*index);
}

Json Codec<BrowserContacts>::write(const BrowserContacts& contacts) {
  Json out = Json::object();
  // Empty slots write no key, so no contacts at all give an empty object.
  for (std::size_t index = 0; index < kBrowserCount; ++index)
    if (const auto& contact = contacts.by_browser[index])
      out[std::string(kBrowserWords[index])] = to_json(*contact);
  return out;
}

ReadResult<BrowserContacts> Codec<BrowserContacts>::read(const Json& value, const ReadContext& context) {
  if (!value.is_object())
    return std::unexpected(invalid_type(describe(value), "a map"));
  BrowserContacts contacts;
  for (auto it = value.begin(); it != value.end(); ++it) {
    // A key that names no browser makes the whole value unreadable.
    const std::size_t index = TRY(word_index(std::string_view(it.key()), kBrowserWords));
    auto& slot = contacts.by_browser[index];
    // A filled slot means this browser's key came earlier in the object. Where repeats are
    // allowed, the later contact replaces the earlier one.
    if (slot && context.refuse_repeated_keys)
      return std::unexpected(duplicate_field(it.key()));
    slot = TRY(Codec<Contact>::read(it.value(), context));
  }
  return contacts;
}

ReadResult<Envelope> read_envelope(std::string_view line) {
  return read_json_text<Envelope>(line, RepeatedKeys::refused);
}

ReadResult<Message> read_extension_message(const Json& message) {
  return read_json<Message>(message, RepeatedKeys::refused);
}

ReadResult<CaptureContacts> read_capture_contacts(std::string_view text) {
  return read_json_text<CaptureContacts>(text, RepeatedKeys::refused);
}

} // namespace tessalytack::records
