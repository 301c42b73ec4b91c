/*
 * Turns a shared secret into a one-use key that carries the library key to another device, and
 * composes the byte strings the two devices sign on the way. For a pairing, the commitment goes
 * into the transcript, the transcript salts both the exchange key and the six-digit code, and the
 * exchange key seals the library key. A rekey takes the same path under its own labels, without
 * commitment or code. Both sides must pass the parties in the same order, or their salts differ
 * and so do their keys.
 */
#include "sync/crypto/handshake.hpp"

#include "base/try.hpp"
#include "sync/crypto/labels.hpp"

#include <sodium.h>

#include <algorithm>

#include <fmt/format.h>

namespace tessalytack::sync::crypto {
namespace {

// Shifts rather than copying memory, so the byte order is the same on every host: 258 gives 00 00
// 01 02.
std::array<std::uint8_t, 4> be32(std::uint32_t value) {
  return {static_cast<std::uint8_t>(value >> 24), static_cast<std::uint8_t>(value >> 16),
          static_cast<std::uint8_t>(value >> 8), static_cast<std::uint8_t>(value)};
}

// Ties the sealed key to its epoch and recipient: 25 label bytes, 4 epoch bytes and 16 id bytes,
// 45 in all. Sealing and opening both build it here, so opening with another epoch or id fails at
// the tag.
Bytes library_key_associated(std::uint32_t epoch, const DeviceId& recipient) {
  return joined({bytes_of(LIBRARY_KEY_LABEL), be32(epoch), recipient});
}

} // namespace

Digest pair_commitment(const HandshakeParty& pending, const DeviceId& hub) {
  return sha256(joined({bytes_of(PAIR_COMMIT_LABEL), pending.device, hub, pending.signing, pending.ephemeral}));
}

Digest handshake_transcript(ExchangeKind kind, const HandshakeParty& first, const HandshakeParty& second) {
  if (kind == ExchangeKind::Rekey)
    return sha256(joined({bytes_of(REKEY_TRANSCRIPT_LABEL), first.device, first.signing, first.ephemeral, second.device,
                          second.signing, second.ephemeral}));
  // The first party must be the pending device here, since its keys are the ones committed to.
  Digest commitment = pair_commitment(first, second.device);
  return sha256(joined({bytes_of(PAIR_TRANSCRIPT_LABEL), first.device, first.signing, first.ephemeral, second.device,
                        second.signing, second.ephemeral, commitment}));
}

// The spent flag travels with the key, so a move cannot make a used key sealable again. The source
// is marked spent as well, so sealing with it gives `Spent` instead of using the zeroed key.
ExchangeKey::ExchangeKey(ExchangeKey&& other) noexcept : key_(other.key_), spent_(other.spent_) {
  sodium_memzero(other.key_.data(), other.key_.size());
  other.spent_ = true;
}

ExchangeKey& ExchangeKey::operator=(ExchangeKey&& other) noexcept {
  // Without this test a self-move would wipe the key it should keep.
  if (this != &other) {
    key_ = other.key_;
    spent_ = other.spent_;
    sodium_memzero(other.key_.data(), other.key_.size());
    other.spent_ = true;
  }
  return *this;
}

ExchangeKey::~ExchangeKey() { sodium_memzero(key_.data(), key_.size()); }

ExchangeKey handshake_key(ExchangeKind kind, const Key32& shared_secret, const Digest& transcript) {
  // The pairing key and the pairing code share salt and secret; only the label separates them, so
  // the displayed code is not a piece of the key.
  std::string_view label = kind == ExchangeKind::Pairing ? PAIR_KEY_LABEL : REKEY_KEY_LABEL;
  return ExchangeKey(hkdf_sha256_32(transcript, shared_secret, bytes_of(label)));
}

std::uint32_t pairing_code(const Key32& shared_secret, const Digest& pairing_transcript) {
  Bytes four = hkdf_sha256(pairing_transcript, shared_secret, bytes_of(PAIR_CODE_LABEL), 4);
  std::uint32_t value = (std::uint32_t{four[0]} << 24) | (std::uint32_t{four[1]} << 16) |
                        (std::uint32_t{four[2]} << 8) | std::uint32_t{four[3]};
  // The bytes 00 1e 84 85 make 2,000,005, which leaves 5 and is shown as 000005.
  return value % 1'000'000;
}

std::string pairing_code_text(std::uint32_t code) { return fmt::format("{:06}", code % 1'000'000); }

std::expected<SealedKey, CryptoError> seal_library_key(ExchangeKey& key, std::uint32_t epoch, const DeviceId& recipient,
                                                       const Key32& library_key) {
  if (key.spent_)
    return std::unexpected(CryptoError::Spent);
  // Set before the work starts, so the key stays spent even if building the associated data
  // throws.
  key.spent_ = true;
  SealedKey out{};
  // The library key is copied into bytes 0 to 31 and encrypted there, which leaves the caller's
  // array unchanged; the tag then fills bytes 32 to 47.
  std::copy(library_key.begin(), library_key.end(), out.begin());
  Tag16 tag = aead_seal_in_place(key.key_, Nonce12{}, library_key_associated(epoch, recipient),
                                 std::span<std::uint8_t>(out.data(), 32));
  std::copy(tag.begin(), tag.end(), out.begin() + 32);
  return out;
}

std::expected<Key32, CryptoError> open_library_key(const ExchangeKey& key, std::uint32_t epoch,
                                                   const DeviceId& recipient, const SealedKey& sealed) {
  Key32 out;
  std::copy(sealed.begin(), sealed.begin() + 32, out.begin());
  Tag16 tag;
  std::copy(sealed.begin() + 32, sealed.end(), tag.begin());
  if (!aead_open_in_place(key.key_, Nonce12{}, library_key_associated(epoch, recipient), out, tag))
    return std::unexpected(CryptoError::DoesNotOpen);
  return out;
}

std::expected<Bytes, CryptoError> relay_hello_statement(std::string_view account_id, const Key32& challenge_nonce,
                                                        const DeviceId& device) {
  if (account_id.find('\0') != std::string_view::npos)
    return std::unexpected(CryptoError::BadAccountId);
  // A named variable, because the view needs an address that stays valid until the pieces are
  // copied.
  const std::uint8_t end = 0x00;
  return joined({bytes_of(RELAY_HELLO_LABEL), bytes_of(account_id), ByteView(&end, 1), challenge_nonce, device});
}

Bytes pair_offer_statement(const DeviceId& pending, const DeviceId& hub, const Digest& commitment,
                           const PublicKey& pending_signing) {
  return joined({bytes_of(PAIR_OFFER_LABEL), pending, hub, commitment, pending_signing});
}

// The pending device's ephemeral key appears only through the commitment, while the hub's own is
// given in full.
Bytes pair_accept_statement(const DeviceId& pending, const PublicKey& pending_signing, const Digest& commitment,
                            const HandshakeParty& hub) {
  return joined(
      {bytes_of(PAIR_ACCEPT_LABEL), pending, pending_signing, commitment, hub.device, hub.signing, hub.ephemeral});
}

Bytes rekey_offer_statement(const DeviceId& asking, const DeviceId& hub, const PublicKey& asking_ephemeral,
                            const PublicKey& asking_signing) {
  return joined({bytes_of(REKEY_OFFER_LABEL), asking, hub, asking_ephemeral, asking_signing});
}

// The transcript already covers both parties' ids and keys, so 26 label bytes and 32 digest bytes
// are enough.
Bytes rekey_accept_statement(const Digest& rekey_transcript) {
  return joined({bytes_of(REKEY_ACCEPT_LABEL), rekey_transcript});
}

// The entries are the only part of varying length and stand last, after 40 fixed bytes, so no
// length field is needed. Two entries give 40 + 96 = 136 bytes.
Bytes roster_statement(const DeviceId& hub, std::uint32_t epoch, ByteView entries) {
  return joined({bytes_of(ROSTER_LABEL), hub, be32(epoch), entries});
}

Signature sign_statement(const SigningKey& key, ByteView statement) { return key.sign(statement); }

std::expected<void, CryptoError> verify_statement(const PublicKey& key, ByteView statement,
                                                  const Signature& signature) {
  if (!ed25519_verify(key, statement, signature))
    return std::unexpected(CryptoError::BadSignature);
  return {};
}

std::expected<Signature, CryptoError> sign_relay_hello(const SigningKey& key, std::string_view account_id,
                                                       const Key32& challenge_nonce, const DeviceId& device) {
  Bytes statement = TRY(relay_hello_statement(account_id, challenge_nonce, device));
  return sign_statement(key, statement);
}

} // namespace tessalytack::sync::crypto
