// What pairing and rekeying compose: the pairing commitment, the transcripts, the exchange keys
// (held in a one-use holder), the six-digit pairing code, the sealed library key, and the five
// signed statements with signing and checking. Pure functions; any thread.
#pragma once

#include "sync/crypto/primitives.hpp"

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace tessalytack::sync::crypto {

using SealedKey = std::array<std::uint8_t, 48>;

struct HandshakeParty {
  DeviceId device{};
  PublicKey signing{};
  PublicKey ephemeral{};
};

enum class ExchangeKind { Pairing, Rekey };

// SHA-256 of the label, the pending device, the hub, the pending device's signing and ephemeral keys.
[[nodiscard]] Digest pair_commitment(const HandshakeParty& pending, const DeviceId& hub);

// SHA-256 over both parties (the one that offers first) and, for a pairing, the commitment.
[[nodiscard]] Digest handshake_transcript(ExchangeKind kind, const HandshakeParty& first, const HandshakeParty& second);

// The pair key or rekey key of one exchange. The sealed library key uses a fixed nonce, which is
// safe only while every exchange key seals once: the holder refuses a second seal.
class ExchangeKey {
public:
  explicit ExchangeKey(const Key32& key) : key_(key) {}
  ExchangeKey(ExchangeKey&& other) noexcept;
  ExchangeKey& operator=(ExchangeKey&& other) noexcept;
  ExchangeKey(const ExchangeKey&) = delete;
  ExchangeKey& operator=(const ExchangeKey&) = delete;
  ~ExchangeKey();

  [[nodiscard]] bool spent() const { return spent_; }

private:
  friend std::expected<SealedKey, CryptoError> seal_library_key(ExchangeKey& key, std::uint32_t epoch,
                                                                const DeviceId& recipient, const Key32& library_key);
  friend std::expected<Key32, CryptoError> open_library_key(const ExchangeKey& key, std::uint32_t epoch,
                                                            const DeviceId& recipient, const SealedKey& sealed);
  Key32 key_{};
  bool spent_ = false;
};

// HKDF-SHA256 with the transcript as salt and the shared secret as key.
[[nodiscard]] ExchangeKey handshake_key(ExchangeKind kind, const Key32& shared_secret, const Digest& transcript);

// Below 1,000,000; shown as six digits.
[[nodiscard]] std::uint32_t pairing_code(const Key32& shared_secret, const Digest& pairing_transcript);
[[nodiscard]] std::string pairing_code_text(std::uint32_t code);

// The library key sealed for one recipient and epoch: 32 bytes of ciphertext and the tag.
// `Spent` when this exchange key has sealed before.
[[nodiscard]] std::expected<SealedKey, CryptoError>
seal_library_key(ExchangeKey& key, std::uint32_t epoch, const DeviceId& recipient, const Key32& library_key);
[[nodiscard]] std::expected<Key32, CryptoError> open_library_key(const ExchangeKey& key, std::uint32_t epoch,
                                                                 const DeviceId& recipient, const SealedKey& sealed);

// Statements. The account id of the relay hello ends with one 0x00 byte and carries no length, so
// an id that holds 0x00 could sign the statement of another account: such an id is `BadAccountId`.
[[nodiscard]] std::expected<Bytes, CryptoError>
relay_hello_statement(std::string_view account_id, const Key32& challenge_nonce, const DeviceId& device);
[[nodiscard]] Bytes pair_offer_statement(const DeviceId& pending, const DeviceId& hub, const Digest& commitment,
                                         const PublicKey& pending_signing);
[[nodiscard]] Bytes pair_accept_statement(const DeviceId& pending, const PublicKey& pending_signing,
                                          const Digest& commitment, const HandshakeParty& hub);
[[nodiscard]] Bytes rekey_offer_statement(const DeviceId& asking, const DeviceId& hub,
                                          const PublicKey& asking_ephemeral, const PublicKey& asking_signing);
[[nodiscard]] Bytes rekey_accept_statement(const Digest& rekey_transcript);
// The hub's roster: its id, the epoch it signs at, then each entry's 16-byte id and 32-byte key in
// roster order (`entries` is that concatenation, 48 bytes an entry).
[[nodiscard]] Bytes roster_statement(const DeviceId& hub, std::uint32_t epoch, ByteView entries);

[[nodiscard]] Signature sign_statement(const SigningKey& key, ByteView statement);
// `BadSignature` when the signature does not verify under the key.
[[nodiscard]] std::expected<void, CryptoError> verify_statement(const PublicKey& key, ByteView statement,
                                                                const Signature& signature);
[[nodiscard]] std::expected<Signature, CryptoError> sign_relay_hello(const SigningKey& key, std::string_view account_id,
                                                                     const Key32& challenge_nonce,
                                                                     const DeviceId& device);

} // namespace tessalytack::sync::crypto
