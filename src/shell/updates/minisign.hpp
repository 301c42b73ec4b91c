// The signature check of downloaded updates: minisign's Ed25519 signatures, plain or over the
// BLAKE2b-512 hash of the data, read from the signature file's text. A signature counts only when
// it carries the key id of our public key, its signature verifies over the data, and the global
// signature verifies over the signature together with the trusted comment, so neither the data
// nor the comment can be changed. Pure; any thread.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace tessalytack::shell::updates {

struct MinisignKey {
  std::array<std::uint8_t, 8> key_id{};
  std::array<std::uint8_t, 32> public_key{};
};

enum class SignatureProblem : std::uint8_t {
  // Not the signature file's four lines, or not base64 where base64 belongs.
  malformed,
  // Made with another key than ours.
  other_key,
  // The data or the trusted comment does not match the signature.
  does_not_verify,
};

struct SignatureFailure {
  SignatureProblem problem;
  std::string text;
};

// The public key: the base64 line of a minisign public key file, or the whole file's text.
[[nodiscard]] std::expected<MinisignKey, std::string> read_minisign_key(std::string_view text);

// The trusted comment of a signature file that verifies `data` with `key`.
[[nodiscard]] std::expected<std::string, SignatureFailure>
verify_minisign(std::string_view data, std::string_view signature_file, const MinisignKey& key);

// Standard base64 (with padding) decoded; nothing for any other text.
[[nodiscard]] std::expected<std::string, std::string> decode_base64(std::string_view text);

} // namespace tessalytack::shell::updates
