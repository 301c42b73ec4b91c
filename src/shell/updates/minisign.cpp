/*
 * Reads a minisign public key and checks signature files against it, using libsodium. Both readers
 * split the text into lines, decode the base64 ones and take fields from fixed byte positions, so
 * each length is checked before a field is read. verify_minisign then goes from shape to key id to
 * data signature to global signature, and hands out the trusted comment only when all have passed.
 */
#include "shell/updates/minisign.hpp"

#include "base/lines.hpp"

#include <sodium.h>

#include <algorithm>
#include <vector>

namespace tessalytack::shell::updates {
namespace {

constexpr std::string_view kUntrusted = "untrusted comment: ";
// The space at the end belongs to the prefix: verify_minisign cuts exactly this length, and the
// global signature covers only the text after it.
constexpr std::string_view kTrusted = "trusted comment: ";

bool sodium_ready() {
  // Initialised once, at the first call, even with several threads; sodium_init gives 1 when the
  // library was already set up, which is fine too.
  static const bool ready = sodium_init() >= 0;
  return ready;
}

SignatureFailure malformed(std::string text) { return {SignatureProblem::malformed, std::move(text)}; }

// The lines of a signature file, without empty ones at its end.
std::vector<std::string_view> signature_lines(std::string_view text) {
  std::vector<std::string_view> lines = lines_of(text);
  // Only empty lines at the end go. One in the middle still counts and makes the line count wrong
  // for the callers.
  while (!lines.empty() && lines.back().empty())
    lines.pop_back();
  return lines;
}

// `signature` must point at 64 readable bytes: no length is passed for it, so callers check the
// size first.
bool verifies(const unsigned char* signature, std::string_view message, const MinisignKey& key) {
  return crypto_sign_verify_detached(signature, reinterpret_cast<const unsigned char*>(message.data()), message.size(),
                                     key.public_key.data()) == 0;
}

} // namespace

std::expected<std::string, std::string> decode_base64(std::string_view text) {
  if (!sodium_ready())
    return std::unexpected("the signature library could not start");
  // Three bytes for each full group of four characters, and three to spare: a signature line of
  // 100 characters gets room for 78 and is cut to its 74 afterwards.
  std::string bytes(text.size() / 4 * 3 + 3, '\0');
  std::size_t length = 0;
  const char* end = nullptr;
  // With an end pointer given, libsodium stops at the first foreign character without failing, so
  // the comparison with the text's end is what refuses trailing characters.
  if (sodium_base642bin(reinterpret_cast<unsigned char*>(bytes.data()), bytes.size(), text.data(), text.size(), nullptr,
                        &length, &end, sodium_base64_VARIANT_ORIGINAL) != 0 ||
      end != text.data() + text.size())
    return std::unexpected("not base64");
  bytes.resize(length);
  return bytes;
}

std::expected<MinisignKey, std::string> read_minisign_key(std::string_view text) {
  std::vector<std::string_view> lines = signature_lines(text);
  if (!lines.empty() && lines.front().starts_with(kUntrusted))
    lines.erase(lines.begin());
  if (lines.size() != 1)
    return std::unexpected("the public key is not one base64 line");
  auto bytes = decode_base64(lines.front());
  // 42 bytes are 2 of algorithm, 8 of key id and 32 of key, hence the offsets 2 and 10 below.
  if (!bytes || bytes->size() != 42 || !bytes->starts_with("Ed"))
    return std::unexpected("the public key is not a minisign Ed25519 key");
  MinisignKey key;
  std::copy_n(bytes->data() + 2, 8, key.key_id.begin());
  std::copy_n(bytes->data() + 10, 32, key.public_key.begin());
  return key;
}

std::expected<std::string, SignatureFailure> verify_minisign(std::string_view data, std::string_view signature_file,
                                                             const MinisignKey& key) {
  if (!sodium_ready())
    return std::unexpected(malformed("the signature library could not start"));
  const std::vector<std::string_view> lines = signature_lines(signature_file);
  // A signature without its trusted comment and global signature is not accepted: the comment
  // names the version, and only the global signature keeps it from being swapped.
  if (lines.size() != 4 || !lines[0].starts_with(kUntrusted) || !lines[2].starts_with(kTrusted))
    return std::unexpected(malformed("the signature is not a signature file with a trusted comment"));
  auto signature = decode_base64(lines[1]);
  // 74 bytes: 2 of algorithm, 8 of key id, 64 of signature.
  if (!signature || signature->size() != 74)
    return std::unexpected(malformed("the signature line is not a minisign signature"));
  const std::string_view algorithm = std::string_view(*signature).substr(0, 2);
  if (algorithm != "Ed" && algorithm != "ED")
    return std::unexpected(malformed("the signature uses an unknown algorithm"));
  // The id is only a label that tells a wrong key from changed data; the proof is the verification
  // below.
  if (!std::equal(key.key_id.begin(), key.key_id.end(), signature->begin() + 2,
                  [](std::uint8_t a, char b) { return a == static_cast<std::uint8_t>(b); }))
    return std::unexpected(SignatureFailure{SignatureProblem::other_key, "the signature was made with another key"});
  const auto* signature_bytes = reinterpret_cast<const unsigned char*>(signature->data() + 10);

  std::string hashed;
  std::string_view signed_message = data;
  if (algorithm == "ED") {
    // 64 bytes, the length of BLAKE2b-512. "ED" signs this hash, "Ed" the data itself.
    // signed_message then views `hashed`, which must live until the check is done.
    hashed.resize(crypto_generichash_BYTES_MAX);
    crypto_generichash(reinterpret_cast<unsigned char*>(hashed.data()), hashed.size(),
                       reinterpret_cast<const unsigned char*>(data.data()), data.size(), nullptr, 0);
    signed_message = hashed;
  }
  if (!verifies(signature_bytes, signed_message, key))
    return std::unexpected(
        SignatureFailure{SignatureProblem::does_not_verify, "the signature does not match the data"});

  const std::string_view comment = lines[2].substr(kTrusted.size());
  auto global = decode_base64(lines[3]);
  if (!global || global->size() != crypto_sign_BYTES)
    return std::unexpected(malformed("the global signature is not a signature"));
  // The 64 raw signature bytes followed directly by the comment's text, without algorithm, key id
  // or prefix; anything else would not match what minisign signed.
  std::string covered(signature->data() + 10, crypto_sign_BYTES);
  covered += comment;
  if (!verifies(reinterpret_cast<const unsigned char*>(global->data()), covered, key))
    return std::unexpected(
        SignatureFailure{SignatureProblem::does_not_verify, "the trusted comment does not match its signature"});
  return std::string(comment);
}

} // namespace tessalytack::shell::updates
