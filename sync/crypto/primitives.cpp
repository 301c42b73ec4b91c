/*
 * Puts libsodium behind functions on fixed-width arrays, so that the types settle key, nonce and
 * tag sizes. Failures that depend on the data or the random source come back as an error or false,
 * while a breached size limit aborts the program. HKDF is built on the HMAC function here, and key
 * agreement runs from a random source through an EphemeralKey into the bare X25519 call. The key
 * classes wipe their secrets on destruction, and moving an EphemeralKey also wipes the source.
 */
#include "sync/crypto/primitives.hpp"

#include "base/sodium.hpp"

#include <sodium.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>

namespace tessalytack::sync::crypto {
namespace {

// Invariants that inputs of the stated widths cannot break: a breach is a bug, so stop.
[[noreturn]] void broken(const char* what) {
  std::fprintf(stderr, "Tessaly Tack: %s\n", what);
  std::abort();
}

// libsodium declares its buffers non-null even when empty; an empty span may hold a null pointer.
std::uint8_t* nonnull(std::span<std::uint8_t> bytes, std::uint8_t& spare) {
  // The spare byte belongs to the caller, so its address outlives this call; the length passed
  // along stays zero, so nothing is read or written through it.
  return bytes.empty() ? &spare : bytes.data();
}
const std::uint8_t* nonnull(ByteView bytes, const std::uint8_t& spare) { return bytes.empty() ? &spare : bytes.data(); }

class SystemRandom final : public RandomSource {
public:
  bool fill(std::span<std::uint8_t> out) override {
    // This source has no failure to report, so x25519_generate reaches `NoRandom` only with
    // another RandomSource.
    system_random_bytes(out);
    return true;
  }
};

} // namespace

std::string_view crypto_error_text(CryptoError error) {
  // There is no default case, so a compiler that warns about unhandled enumerators can point here
  // when CryptoError grows.
  switch (error) {
  case CryptoError::NotSealed:
    return "not a sealed body";
  case CryptoError::DoesNotOpen:
    return "does not open";
  case CryptoError::BadSignature:
    return "bad signature";
  case CryptoError::BadKey:
    return "bad key";
  case CryptoError::NoRandom:
    return "the system random source failed";
  case CryptoError::Spent:
    return "exchange key already used";
  case CryptoError::BadAccountId:
    return "the account id holds a zero byte";
  }
  return "crypto failure";
}

RandomSource& system_random() {
  // Built on the first call, which C++ makes safe across threads; it holds no data, so all callers
  // can share it.
  static SystemRandom source;
  return source;
}

Bytes joined(std::initializer_list<ByteView> pieces) {
  // The total is counted first so that the appends fit into one allocation.
  std::size_t size = 0;
  for (ByteView piece : pieces)
    size += piece.size();
  Bytes out;
  out.reserve(size);
  for (ByteView piece : pieces)
    out.insert(out.end(), piece.begin(), piece.end());
  return out;
}

Digest sha256(ByteView message) {
  ensure_sodium();
  Digest out;
  static_assert(sizeof(Digest) == crypto_hash_sha256_BYTES, "SHA-256 is 32 bytes");
  crypto_hash_sha256(out.data(), message.data(), message.size());
  return out;
}

Digest hmac_sha256(ByteView key, ByteView message) {
  ensure_sodium();
  crypto_auth_hmacsha256_state state;
  // The multi-part calls accept a key of any length, where the one-shot call wants exactly 32
  // bytes. HKDF needs that, as its salt may be a 16-byte stream id.
  crypto_auth_hmacsha256_init(&state, key.data(), key.size());
  crypto_auth_hmacsha256_update(&state, message.data(), message.size());
  Digest out;
  crypto_auth_hmacsha256_final(&state, out.data());
  // The state is derived from the key, so it is cleared like one.
  sodium_memzero(&state, sizeof state);
  return out;
}

Bytes hkdf_sha256(ByteView salt, ByteView input_key, ByteView info, std::size_t length) {
  constexpr std::size_t hash_len = 32;
  // The block counter is a single byte starting at 1, so block 256 would wrap it to zero.
  if (length > 255 * hash_len)
    broken("HKDF-SHA256 gives up to 8160 bytes");
  // An absent salt is HashLen zero bytes; HMAC pads a shorter key with zeros, so an empty key is
  // the same thing.
  Digest prk = hmac_sha256(salt, input_key);
  Bytes out;
  out.reserve(length);
  Digest block{};
  std::size_t block_len = 0;
  // Each round hashes the previous block, the info and the counter; in the first round block_len
  // is 0, so no previous block goes in. A length of 40 takes two rounds, 32 bytes and then 8, and
  // a length of 4 keeps only the start of one block.
  for (std::uint8_t counter = 1; out.size() < length; ++counter) {
    ensure_sodium();
    crypto_auth_hmacsha256_state state;
    crypto_auth_hmacsha256_init(&state, prk.data(), prk.size());
    crypto_auth_hmacsha256_update(&state, block.data(), block_len);
    crypto_auth_hmacsha256_update(&state, info.data(), info.size());
    crypto_auth_hmacsha256_update(&state, &counter, 1);
    crypto_auth_hmacsha256_final(&state, block.data());
    sodium_memzero(&state, sizeof state);
    block_len = hash_len;
    std::size_t take = std::min(hash_len, length - out.size());
    out.insert(out.end(), block.begin(), block.begin() + static_cast<std::ptrdiff_t>(take));
  }
  sodium_memzero(prk.data(), prk.size());
  sodium_memzero(block.data(), block.size());
  return out;
}

Key32 hkdf_sha256_32(ByteView salt, ByteView input_key, ByteView info) {
  Bytes bytes = hkdf_sha256(salt, input_key, info, 32);
  Key32 out;
  std::copy(bytes.begin(), bytes.end(), out.begin());
  // A vector frees its memory without clearing it, so the key bytes are wiped once copied.
  sodium_memzero(bytes.data(), bytes.size());
  return out;
}

Tag16 aead_seal_in_place(const Key32& key, const Nonce12& nonce, ByteView associated, std::span<std::uint8_t> text) {
  ensure_sodium();
  if (text.size() > crypto_aead_chacha20poly1305_ietf_MESSAGEBYTES_MAX)
    broken("a body under the AEAD limit");
  Tag16 tag;
  unsigned long long tag_len = 0;
  std::uint8_t spare = 0;
  std::uint8_t* data = nonnull(text, spare);
  // Input and output are the same buffer, which works because the ciphertext is exactly as long as
  // the text and the tag is kept apart.
  crypto_aead_chacha20poly1305_ietf_encrypt_detached(data, tag.data(), &tag_len, data, text.size(),
                                                     nonnull(associated, spare), associated.size(), nullptr,
                                                     nonce.data(), key.data());
  return tag;
}

bool aead_open_in_place(const Key32& key, const Nonce12& nonce, ByteView associated, std::span<std::uint8_t> text,
                        const Tag16& tag) {
  ensure_sodium();
  // libsodium checks the tag before it writes anything.
  std::uint8_t spare = 0;
  // An empty text still has its tag checked, over the associated data alone.
  std::uint8_t* data = nonnull(text, spare);
  return crypto_aead_chacha20poly1305_ietf_decrypt_detached(data, nullptr, data, text.size(), tag.data(),
                                                            nonnull(associated, spare), associated.size(), nonce.data(),
                                                            key.data()) == 0;
}

EphemeralKey::EphemeralKey(EphemeralKey&& other) noexcept
    : secret_(other.secret_), public_(other.public_), live_(other.live_) {
  // Moving an array copies it, so the source would still hold the secret without this wipe.
  other.wipe();
}

EphemeralKey& EphemeralKey::operator=(EphemeralKey&& other) noexcept {
  if (this != &other) {
    secret_ = other.secret_;
    public_ = other.public_;
    live_ = other.live_;
    other.wipe();
  }
  return *this;
}

EphemeralKey::~EphemeralKey() { wipe(); }

// The public key is left in place; only the secret and the right to use it go.
void EphemeralKey::wipe() {
  sodium_memzero(secret_.data(), secret_.size());
  live_ = false;
}

EphemeralKey EphemeralKey::from_private(const Key32& secret) {
  ensure_sodium();
  EphemeralKey key;
  // The bytes are stored as given, since libsodium clamps its own copy of the scalar in each
  // multiplication.
  key.secret_ = secret;
  crypto_scalarmult_base(key.public_.data(), key.secret_.data());
  key.live_ = true;
  return key;
}

std::expected<EphemeralKey, CryptoError> x25519_generate(RandomSource& random) {
  Key32 secret;
  if (!random.fill(secret))
    return std::unexpected(CryptoError::NoRandom);
  EphemeralKey key = EphemeralKey::from_private(secret);
  sodium_memzero(secret.data(), secret.size());
  return key;
}

std::expected<Key32, CryptoError> x25519_shared_secret(EphemeralKey&& key, const PublicKey& peer) {
  // An rvalue reference moves nothing by itself. This move empties the caller's key whatever the
  // outcome, even when the peer key is refused, and the local copy is wiped on return.
  EphemeralKey used = std::move(key);
  if (!used.live_)
    return std::unexpected(CryptoError::BadKey);
  return x25519(used.secret_, peer);
}

std::expected<Key32, CryptoError> x25519(const Key32& scalar, const PublicKey& u) {
  ensure_sodium();
  Key32 out;
  // A low-order peer key gives zero for any scalar, so accepting the result would mean a secret
  // that does not depend on the private key.
  if (crypto_scalarmult(out.data(), scalar.data(), u.data()) != 0)
    return std::unexpected(CryptoError::BadKey);
  return out;
}

SigningKey SigningKey::from_seed(const Key32& seed) {
  ensure_sodium();
  SigningKey key;
  key.seed_ = seed;
  // libsodium's 64-byte secret key is the seed followed by the public key, which is why both it
  // and the seed are wiped in the destructor.
  crypto_sign_seed_keypair(key.public_.data(), key.secret_.data(), seed.data());
  return key;
}

SigningKey::~SigningKey() {
  sodium_memzero(seed_.data(), seed_.size());
  sodium_memzero(secret_.data(), secret_.size());
}

Signature SigningKey::sign(ByteView message) const {
  Signature out;
  // No ensure_sodium is needed, because a SigningKey can only originate from from_seed, which has
  // already called it.
  crypto_sign_detached(out.data(), nullptr, message.data(), message.size(), secret_.data());
  return out;
}

bool ed25519_verify(const PublicKey& key, ByteView message, const Signature& signature) {
  ensure_sodium();
  return crypto_sign_verify_detached(signature.data(), message.data(), message.size(), key.data()) == 0;
}

} // namespace tessalytack::sync::crypto
