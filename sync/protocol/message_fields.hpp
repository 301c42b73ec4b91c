// Reading the fields of one wire message out of its parsed object, each refusal a `Malformed`
// with the reader's text; the shared steps of the peer decoders. Any thread.
#pragma once

#include "sync/protocol/changes.hpp"
#include "sync/protocol/frame_error.hpp"
#include "sync/protocol/json/record.hpp"
#include "sync/protocol/json/value.hpp"
#include "sync/protocol/json/writer.hpp"
#include "sync/protocol/wire_error_code.hpp"

#include <array>
#include <expected>
#include <span>
#include <string>
#include <string_view>

namespace tessalytack::sync::wire {

template <typename T> std::expected<T, FrameError> or_malformed(std::expected<T, std::string> read) {
  if (!read)
    return std::unexpected(FrameError::malformed(std::move(read).error()));
  return std::move(*read);
}

// The members of one message by their place in its declaration, which the caller keeps alive.
class Fields {
public:
  [[nodiscard]] static std::expected<Fields, FrameError> open(const json::Value& message,
                                                              std::span<const std::string_view> names,
                                                              json::RecordForms forms = json::RecordForms::ObjectOnly);

  [[nodiscard]] std::expected<const json::Value*, FrameError> value(std::size_t place) const;
  [[nodiscard]] std::expected<std::uint32_t, FrameError> u32(std::size_t place) const;
  [[nodiscard]] std::expected<std::uint64_t, FrameError> u64(std::size_t place) const;
  [[nodiscard]] std::expected<bool, FrameError> boolean(std::size_t place) const;
  [[nodiscard]] std::expected<std::string, FrameError> text(std::size_t place) const;
  [[nodiscard]] std::expected<Uuid, FrameError> uuid(std::size_t place) const;
  [[nodiscard]] std::expected<VersionVector, FrameError> vector(std::size_t place) const;
  [[nodiscard]] std::expected<WireErrorCode, FrameError> code(std::size_t place) const;
  [[nodiscard]] std::expected<const json::Array*, FrameError> array(std::size_t place) const;
  // An optional member: absent and null read as none.
  [[nodiscard]] const json::Value* optional(std::size_t place) const { return record_.optional(place); }

  template <std::size_t N>
  [[nodiscard]] std::expected<std::array<std::uint8_t, N>, FrameError> bytes(std::size_t place) const {
    auto field = value(place);
    if (!field)
      return std::unexpected(std::move(field).error());
    return or_malformed(json::read_byte_array<N>(**field));
  }

private:
  explicit Fields(json::Record record) : record_(std::move(record)) {}
  json::Record record_;
};

// A peer message's first checks after its tag chose the variant: only "t" and the variant's own
// names (`allowed` holds "t" first) may appear.
[[nodiscard]] std::expected<void, FrameError>
check_message_keys(const json::Value& message, std::span<const std::string_view> allowed, std::string_view tag);

// A name of the wire error codes: a string or the one-member object form; unknown names read as
// `unknown`.
[[nodiscard]] std::expected<WireErrorCode, std::string> read_wire_error_code(const json::Value& value);

// {"t":"<tag>", then the caller's members, closed by the caller.
void open_message(json::Writer& writer, std::string_view tag);

} // namespace tessalytack::sync::wire
