/*
 * Seals and opens frame bodies made of a 30-byte header, the ciphertext and a 16-byte tag. The
 * header's epoch and stream, with the sender, select the key; its sequence gives the nonce;
 * header, sender and target are authenticated beside the text. Sender and target are not in the
 * body, so the opener must supply the same ones. The caller must not seal two different bodies
 * with the same library key, epoch, stream, sender and sequence, since both would use one key and
 * nonce.
 */
#include "sync/crypto/sealing.hpp"

#include "sync/crypto/labels.hpp"

#include <algorithm>

namespace tessalytack::sync::crypto {
namespace {

// Fills from the last byte backwards, as the low byte comes off first: 258 at width 4 gives 00 00
// 01 02. Bits beyond the width are dropped.
void put_be(std::uint8_t* out, std::uint64_t value, int width) {
  for (int i = width - 1; i >= 0; --i) {
    out[i] = static_cast<std::uint8_t>(value & 0xff);
    value >>= 8;
  }
}

std::uint64_t get_be(const std::uint8_t* in, int width) {
  std::uint64_t value = 0;
  for (int i = 0; i < width; ++i)
    value = (value << 8) | in[i];
  return value;
}

// Four zero bytes, then the sequence as the header carries it.
Nonce12 body_nonce(ByteView header) {
  Nonce12 nonce{};
  // Header bytes 22 to 29 land in nonce bytes 4 to 11. The target plays no part in key or nonce,
  // so frames to different targets on one stream still need different sequences.
  std::copy(header.begin() + 22, header.begin() + 30, nonce.begin() + 4);
  return nonce;
}

// The header exactly as sent, the sender, the target.
std::array<std::uint8_t, 62> associated_data(ByteView header, const DeviceId& sender, const FrameTarget& target) {
  // 30 + 16 + 16 bytes; the copies below write all 62, so the array needs no initial value.
  std::array<std::uint8_t, 62> out;
  std::copy(header.begin(), header.begin() + 30, out.begin());
  std::copy(sender.begin(), sender.end(), out.begin() + 30);
  DeviceId to = target.bytes();
  std::copy(to.begin(), to.end(), out.begin() + 46);
  return out;
}

} // namespace

// Version at 0, kind at 1, epoch at 2, stream at 6 and sequence at 22. Nonce and associated data
// rely on these offsets.
std::array<std::uint8_t, kBodyHeaderLen> BodyHeader::bytes() const {
  std::array<std::uint8_t, kBodyHeaderLen> out{};
  out[0] = version;
  out[1] = kind;
  put_be(out.data() + 2, epoch, 4);
  std::copy(stream.begin(), stream.end(), out.begin() + 6);
  put_be(out.data() + 22, sequence, 8);
  return out;
}

// Checks the length alone; version and kind are judged in open_body_to.
std::optional<BodyHeader> BodyHeader::read(ByteView body) {
  if (body.size() < kBodyHeaderLen)
    return std::nullopt;
  BodyHeader header;
  header.version = body[0];
  header.kind = body[1];
  header.epoch = static_cast<std::uint32_t>(get_be(body.data() + 2, 4));
  std::copy(body.begin() + 6, body.begin() + 22, header.stream.begin());
  header.sequence = get_be(body.data() + 22, 8);
  return header;
}

// A target that is neither everyone nor a device stays all zeros, which from_bytes reads back as
// none.
DeviceId FrameTarget::bytes() const {
  DeviceId out{};
  if (std::holds_alternative<Everyone>(to))
    out.fill(0xff);
  else if (const DeviceId* id = std::get_if<DeviceId>(&to))
    out = *id;
  return out;
}

// The all-zero and all-0xff patterns are reserved, so a device id of either form would not come
// back as a device.
FrameTarget FrameTarget::from_bytes(const DeviceId& bytes) {
  if (std::all_of(bytes.begin(), bytes.end(), [](std::uint8_t b) { return b == 0x00; }))
    return none();
  if (std::all_of(bytes.begin(), bytes.end(), [](std::uint8_t b) { return b == 0xff; }))
    return everyone();
  return device(bytes);
}

Key32 frame_key(const Key32& library_key, std::uint32_t epoch, const StreamId& stream, const DeviceId& sender) {
  std::array<std::uint8_t, 4> epoch_bytes;
  put_be(epoch_bytes.data(), epoch, 4);
  Bytes info = joined({bytes_of(FRAME_LABEL), epoch_bytes, sender});
  return hkdf_sha256_32(stream, library_key, info);
}

Bytes seal_body(const Key32& library_key, const BodyHeader& header, const DeviceId& sender, const FrameTarget& target,
                ByteView plaintext) {
  Key32 key = frame_key(library_key, header.epoch, header.stream, sender);
  auto head = header.bytes();
  Bytes out(kSealOverhead + plaintext.size());
  std::copy(head.begin(), head.end(), out.begin());
  std::copy(plaintext.begin(), plaintext.end(), out.begin() + kBodyHeaderLen);
  std::span<std::uint8_t> text(out.data() + kBodyHeaderLen, plaintext.size());
  Tag16 tag = aead_seal_in_place(key, body_nonce(head), associated_data(head, sender, target), text);
  std::copy(tag.begin(), tag.end(), out.end() - 16);
  return out;
}

std::expected<OpenedBody, CryptoError> open_body_to(const Key32& library_key, const DeviceId& sender,
                                                    const FrameTarget& target, ByteView body) {
  // The order matters: the empty test guards body[0], and the header length test guards body[1].
  // The last test ensures there is room for the tag.
  if (body.empty() || body[0] != kBodyVersion || body.size() < kBodyHeaderLen ||
      (body[1] != kKindSealed && body[1] != kKindPair) || body.size() < kSealOverhead)
    return std::unexpected(CryptoError::NotSealed);
  BodyHeader header = *BodyHeader::read(body);
  // The header is still unverified here, but a changed epoch or stream leads to another key, and
  // the tag check then fails.
  Key32 key = frame_key(library_key, header.epoch, header.stream, sender);
  ByteView head = body.first(kBodyHeaderLen);
  // The plaintext field holds ciphertext until it is decrypted in place below, and is returned
  // only if the tag verifies.
  OpenedBody opened{header.stream, header.sequence, header.epoch, header.kind,
                    Bytes(body.begin() + kBodyHeaderLen, body.end() - 16)};
  Tag16 tag;
  std::copy(body.end() - 16, body.end(), tag.begin());
  if (!aead_open_in_place(key, body_nonce(head), associated_data(head, sender, target), opened.plaintext, tag))
    return std::unexpected(CryptoError::DoesNotOpen);
  return opened;
}

std::expected<OpenedBody, CryptoError> open_body(const Key32& library_key, const DeviceId& sender, const DeviceId& own,
                                                 ByteView body) {
  auto mine = open_body_to(library_key, sender, FrameTarget::device(own), body);
  // Only a failed tag is worth a second try with the everyone target; `NotSealed` does not depend
  // on the target. A body meant for another device fails both tries and gives `DoesNotOpen`.
  if (mine.has_value() || mine.error() != CryptoError::DoesNotOpen)
    return mine;
  return open_body_to(library_key, sender, FrameTarget::everyone(), body);
}

} // namespace tessalytack::sync::crypto
