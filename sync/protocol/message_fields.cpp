/*
 * Lets message decoders read fields by place number and get a FrameError for whatever goes wrong.
 * The typed readers share one path: value finds the required member, a free function converts it,
 * and or_malformed turns that function's error text into a FrameError. A missing member leaves
 * through TRY before any conversion is tried. The key check and the message opening at the end
 * serve both the pair and the sync messages.
 */
#include "sync/protocol/message_fields.hpp"

#include "base/try.hpp"

namespace tessalytack::sync::wire {

std::expected<Fields, FrameError> Fields::open(const json::Value& message, std::span<const std::string_view> names,
                                               json::RecordForms forms) {
  return Fields(TRY(or_malformed(json::Record::open(message, names, forms))));
}

std::expected<const json::Value*, FrameError> Fields::value(std::size_t place) const {
  return or_malformed(record_.required(place));
}

std::expected<std::uint32_t, FrameError> Fields::u32(std::size_t place) const {
  return or_malformed(json::read_u32(*TRY(value(place))));
}

std::expected<std::uint64_t, FrameError> Fields::u64(std::size_t place) const {
  return or_malformed(json::read_u64(*TRY(value(place))));
}

std::expected<bool, FrameError> Fields::boolean(std::size_t place) const {
  return or_malformed(json::read_bool(*TRY(value(place))));
}

std::expected<std::string, FrameError> Fields::text(std::size_t place) const {
  return or_malformed(json::read_text(*TRY(value(place))));
}

std::expected<Uuid, FrameError> Fields::uuid(std::size_t place) const {
  return or_malformed(json::read_uuid(*TRY(value(place))));
}

std::expected<VersionVector, FrameError> Fields::vector(std::size_t place) const {
  return or_malformed(read_vector(*TRY(value(place))));
}

std::expected<WireErrorCode, FrameError> Fields::code(std::size_t place) const {
  return or_malformed(read_wire_error_code(*TRY(value(place))));
}

std::expected<const json::Array*, FrameError> Fields::array(std::size_t place) const {
  const json::Value* field = TRY(value(place));
  // Checked here because the caller gets a pointer to the array inside the parsed value, not a
  // copy; it holds only while that tree lives.
  if (field->array() == nullptr)
    return std::unexpected(
        FrameError::malformed(std::string("expected an array, found ") + std::string(field->kind_name())));
  return field->array();
}

std::expected<void, FrameError> check_message_keys(const json::Value& message,
                                                   std::span<const std::string_view> allowed, std::string_view tag) {
  // members() is dereferenced untested, so the message must already be known to be an object.
  return check_known_keys(*message.members(), allowed, tag);
}

std::expected<WireErrorCode, std::string> read_wire_error_code(const json::Value& value) {
  auto name = json::read_name(value);
  if (!name)
    return std::unexpected(std::move(name).error());
  return wire_error_code_from_text(*name);
}

void open_message(json::Writer& writer, std::string_view tag) {
  writer.begin_object();
  writer.key("t");
  writer.text(tag);
}

} // namespace tessalytack::sync::wire
