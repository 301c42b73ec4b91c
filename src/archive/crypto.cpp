/*
 * Gives the archive code its primitives over three libraries: SHA-256 and HKDF through OpenSSL,
 * Argon2id through libargon2, and X25519, XChaCha20-Poly1305 and Base64 through libsodium.
 * Failures that depend on the input come back as false or nullopt, while a hash context that
 * cannot be set up aborts. Where a function writes to a span or pointer, the caller provides the
 * room beforehand. The X25519, sealing, opening and Base64 decoding functions call ensure_sodium
 * before they use the library.
 */
#include "archive/crypto.hpp"

#include "archive/random_source.hpp"
#include "base/sodium.hpp"

#include <argon2.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/params.h>
#include <sodium.h>

#include <cstdlib>
#include <memory>

namespace tessalytack::archive {

namespace {

class SystemRandom final : public RandomSource {
public:
  void fill(std::span<std::uint8_t> bytes) override { system_random_bytes(bytes); }
};

} // namespace

// sodium_memzero is not dropped by the optimizer, as a plain memset before a buffer's release may
// be.
void wipe(void* bytes, std::size_t size) { sodium_memzero(bytes, size); }

RandomSource& system_random() {
  // Built on the first call, once even when threads race; every caller shares this object.
  static SystemRandom source;
  return source;
}

// A constructor has no result to report failure with, and the other methods use the context
// unchecked, so failure ends the program here.
Sha256::Sha256() : context_(EVP_MD_CTX_new()) {
  if (context_ == nullptr || EVP_DigestInit_ex(static_cast<EVP_MD_CTX*>(context_), EVP_sha256(), nullptr) != 1)
    std::abort();
}

Sha256::~Sha256() { EVP_MD_CTX_free(static_cast<EVP_MD_CTX*>(context_)); }

// May be called repeatedly; the digest covers the pieces joined in call order.
void Sha256::update(std::span<const std::byte> bytes) {
  EVP_DigestUpdate(static_cast<EVP_MD_CTX*>(context_), bytes.data(), bytes.size());
}

// Ends the hash: OpenSSL needs a new initialization before the context can be used again, so call
// this once per object, last.
std::array<std::uint8_t, 32> Sha256::finish() {
  std::array<std::uint8_t, 32> digest{};
  unsigned length = 0;
  EVP_DigestFinal_ex(static_cast<EVP_MD_CTX*>(context_), digest.data(), &length);
  return digest;
}

std::array<std::uint8_t, 32> sha256(Bytes bytes) {
  Sha256 digest;
  digest.update(std::as_bytes(bytes));
  return digest.finish();
}

std::string lower_hex(Bytes bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string text;
  text.reserve(bytes.size() * 2);
  for (const std::uint8_t byte : bytes) {
    // High half first: 0xA7 becomes "a7".
    text.push_back(kHex[byte >> 4]);
    text.push_back(kHex[byte & 0x0F]);
  }
  return text;
}

bool hkdf_sha256(Bytes key_material, Bytes salt, Bytes info, std::span<std::uint8_t> out) {
  struct KdfFree {
    void operator()(EVP_KDF* kdf) const { EVP_KDF_free(kdf); }
    void operator()(EVP_KDF_CTX* context) const { EVP_KDF_CTX_free(context); }
  };
  const std::unique_ptr<EVP_KDF, KdfFree> kdf(EVP_KDF_fetch(nullptr, OSSL_KDF_NAME_HKDF, nullptr));
  if (!kdf)
    return false;
  // Declared after kdf and so freed before it.
  const std::unique_ptr<EVP_KDF_CTX, KdfFree> context(EVP_KDF_CTX_new(kdf.get()));
  if (!context)
    return false;
  // A writable array because OpenSSL's constructor takes a char*; the length 0 passed below makes
  // it measure the string itself.
  char digest[] = "SHA256";
  // OpenSSL takes the buffers as non-const void pointers; it only reads them.
  auto octets = [](const char* name, Bytes bytes) {
    return OSSL_PARAM_construct_octet_string(name, const_cast<std::uint8_t*>(bytes.data()), bytes.size());
  };
  // An empty salt or info is left out: OpenSSL refuses an empty octet string, and HKDF reads an
  // absent salt as HashLen zeros, which HMAC treats as the empty key.
  std::array<OSSL_PARAM, 5> params{};
  // Five slots fit the digest, key, salt, info and end marker. With salt and info both empty, the
  // marker lands at index 2.
  std::size_t count = 0;
  params[count++] = OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0);
  params[count++] = octets(OSSL_KDF_PARAM_KEY, key_material);
  if (!salt.empty())
    params[count++] = octets(OSSL_KDF_PARAM_SALT, salt);
  if (!info.empty())
    params[count++] = octets(OSSL_KDF_PARAM_INFO, info);
  params[count] = OSSL_PARAM_construct_end();
  // HKDF yields at most 255 blocks of 32 bytes, so asking for more than 8160 bytes gives false.
  return EVP_KDF_derive(context.get(), out.data(), out.size(), params.data()) == 1;
}

bool argon2id(Bytes password, Bytes salt, Bytes secret, Bytes associated_data, const Argon2Costs& costs,
              std::span<std::uint8_t> out) {
  // Zeroed, so the allocation callbacks are null and libargon2 uses its own allocator.
  argon2_context context{};
  context.out = out.data();
  // Argon2 hashes the output length in, so a shorter output is not a prefix of a longer one.
  context.outlen = static_cast<std::uint32_t>(out.size());
  // libargon2 takes non-const pointers but leaves the inputs as they are (no ARGON2_FLAG_CLEAR_*).
  context.pwd = const_cast<std::uint8_t*>(password.data());
  context.pwdlen = static_cast<std::uint32_t>(password.size());
  context.salt = const_cast<std::uint8_t*>(salt.data());
  context.saltlen = static_cast<std::uint32_t>(salt.size());
  context.secret = secret.empty() ? nullptr : const_cast<std::uint8_t*>(secret.data());
  context.secretlen = static_cast<std::uint32_t>(secret.size());
  context.ad = associated_data.empty() ? nullptr : const_cast<std::uint8_t*>(associated_data.data());
  context.adlen = static_cast<std::uint32_t>(associated_data.size());
  context.t_cost = costs.iterations;
  context.m_cost = costs.memory_kib;
  // Lanes change the result, threads only the speed.
  context.lanes = costs.parallelism;
  context.threads = costs.parallelism;
  context.version = ARGON2_VERSION_13;
  context.flags = ARGON2_DEFAULT_FLAGS;
  // Argon2 checks the costs here. It wants at least 8 KiB per lane, so 4 lanes with 16 KiB are
  // refused.
  return argon2_ctx(&context, Argon2_id) == ARGON2_OK;
}

std::array<std::uint8_t, 32> x25519_public(std::span<const std::uint8_t, 32> private_key) {
  ensure_sodium();
  std::array<std::uint8_t, 32> public_key{};
  // libsodium clamps a copy of the scalar, leaving the caller's private key as it was.
  crypto_scalarmult_curve25519_base(public_key.data(), private_key.data());
  return public_key;
}

std::optional<SecretBytes<32>> x25519_shared(std::span<const std::uint8_t, 32> private_key,
                                             std::span<const std::uint8_t, 32> public_key) {
  ensure_sodium();
  SecretBytes<32> shared;
  // libsodium answers -1 for an all-zero result: a low-order public key.
  if (crypto_scalarmult_curve25519(shared.data(), private_key.data(), public_key.data()) != 0)
    return std::nullopt;
  return shared;
}

// Writes the ciphertext followed by the tag, so `out` needs plain.size() + kAeadTagBytes: 48 bytes
// for a 32-byte key. A nonce must not be used twice under one key.
void aead_seal(std::span<const std::uint8_t, 32> key, std::span<const std::uint8_t, 24> nonce, Bytes plain,
               Bytes associated_data, std::uint8_t* out) {
  ensure_sodium();
  crypto_aead_xchacha20poly1305_ietf_encrypt(out, nullptr, plain.data(), plain.size(), associated_data.data(),
                                             associated_data.size(), nullptr, nonce.data(), key.data());
}

bool aead_open(std::span<const std::uint8_t, 32> key, std::span<const std::uint8_t, 24> nonce, Bytes sealed,
               Bytes associated_data, std::uint8_t* out) {
  ensure_sodium();
  // Input of just the tag is long enough and can open to an empty text.
  if (sealed.size() < kAeadTagBytes)
    return false;
  // The tag is checked before decryption, so false means no plaintext was written. On success
  // `out` receives sealed.size() - kAeadTagBytes bytes.
  return crypto_aead_xchacha20poly1305_ietf_decrypt(out, nullptr, nullptr, sealed.data(), sealed.size(),
                                                    associated_data.data(), associated_data.size(), nonce.data(),
                                                    key.data()) == 0;
}

std::string base64_encode(Bytes bytes) {
  // The length counts a terminating zero: 32 bytes need 45, leaving 44 characters after pop_back.
  std::string text(sodium_base64_encoded_len(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(text.data(), text.size(), bytes.data(), bytes.size(), sodium_base64_VARIANT_ORIGINAL);
  text.pop_back(); // the terminating zero
  return text;
}

std::optional<std::vector<std::uint8_t>> base64_decode(std::string_view text) {
  ensure_sodium();
  // An upper bound, cut to the real length at the end: 44 characters reserve 36 bytes and may
  // decode to 32. Empty text succeeds with no bytes, so callers check the length they need.
  std::vector<std::uint8_t> bytes(text.size() / 4 * 3 + 3);
  std::size_t length = 0;
  const char* end = nullptr;
  // Without characters to ignore, libsodium refuses white space, missing or extra padding and
  // non-zero trailing bits; the whole text must be consumed.
  if (sodium_base642bin(bytes.data(), bytes.size(), text.data(), text.size(), nullptr, &length, &end,
                        sodium_base64_VARIANT_ORIGINAL) != 0 ||
      end != text.data() + text.size())
    return std::nullopt;
  bytes.resize(length);
  return bytes;
}

} // namespace tessalytack::archive
