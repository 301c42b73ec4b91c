// The 30-byte body header in front of every peer body, and sealing and opening sync bodies with
// ChaCha20-Poly1305 under a frame key derived per body from the library key of an epoch, the
// sender's stream and the sender. Pure functions; any thread.
#pragma once

#include "sync/crypto/primitives.hpp"

#include <cstdint>
#include <expected>
#include <optional>
#include <variant>

namespace tessalytack::sync::crypto {

inline constexpr std::size_t kBodyHeaderLen = 30;
inline constexpr std::size_t kSealOverhead = kBodyHeaderLen + 16;
inline constexpr std::uint8_t kBodyVersion = 1;
inline constexpr std::uint8_t kKindSealed = 1;
inline constexpr std::uint8_t kKindPair = 2;

struct BodyHeader {
  std::uint8_t version = kBodyVersion;
  std::uint8_t kind = kKindSealed;
  std::uint32_t epoch = 0;
  StreamId stream{};
  std::uint64_t sequence = 0;

  [[nodiscard]] std::array<std::uint8_t, kBodyHeaderLen> bytes() const;
  // The fields of the first 30 bytes, whatever they hold; none when fewer bytes are given.
  [[nodiscard]] static std::optional<BodyHeader> read(ByteView body);
};

// For whom a body is sealed (and to whom a relay frame goes), always 16 bytes on the wire.
struct FrameTarget {
  struct None {};
  struct Everyone {};
  std::variant<None, Everyone, DeviceId> to;

  [[nodiscard]] static FrameTarget none() { return {None{}}; }
  [[nodiscard]] static FrameTarget everyone() { return {Everyone{}}; }
  [[nodiscard]] static FrameTarget device(const DeviceId& id) { return {id}; }
  [[nodiscard]] DeviceId bytes() const;
  // Sixteen 0x00 are no device and sixteen 0xFF every device; anything else is that device.
  [[nodiscard]] static FrameTarget from_bytes(const DeviceId& bytes);
  bool operator==(const FrameTarget&) const = default;
};

struct OpenedBody {
  StreamId stream{};
  std::uint64_t sequence = 0;
  std::uint32_t epoch = 0;
  std::uint8_t kind = 0;
  Bytes plaintext;
};

// HKDF-SHA256: salt the stream id, key the library key, info the label, the epoch and the sender.
[[nodiscard]] Key32 frame_key(const Key32& library_key, std::uint32_t epoch, const StreamId& stream,
                              const DeviceId& sender);

// Header, ciphertext and tag: 46 bytes more than the plaintext.
[[nodiscard]] Bytes seal_body(const Key32& library_key, const BodyHeader& header, const DeviceId& sender,
                              const FrameTarget& target, ByteView plaintext);

// Opens a body sealed for exactly `target`: `NotSealed` for what is not a sealed body at all,
// `DoesNotOpen` when the tag does not verify.
[[nodiscard]] std::expected<OpenedBody, CryptoError> open_body_to(const Key32& library_key, const DeviceId& sender,
                                                                  const FrameTarget& target, ByteView body);

// What a receiver calls: sealed for this device, or else for every device.
[[nodiscard]] std::expected<OpenedBody, CryptoError> open_body(const Key32& library_key, const DeviceId& sender,
                                                               const DeviceId& own, ByteView body);

} // namespace tessalytack::sync::crypto
