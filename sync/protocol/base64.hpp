// Standard base64 (RFC 4648 section 4: "+" and "/", "=" padding) for the byte fields of the sync
// wire and of the library's stored sync state; read only in canonical form. Any thread.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tessalytack::sync {

void append_base64(std::string& out, std::span<const std::uint8_t> bytes);
[[nodiscard]] std::string base64_text(std::span<const std::uint8_t> bytes);

// Refuses a character outside the alphabet, missing or extra padding and unused bits that are
// not zero, so every byte string has exactly one accepted text.
[[nodiscard]] std::expected<std::vector<std::uint8_t>, std::string> decode_base64(std::string_view text);

// As decode_base64, then exactly `size` bytes, else "<n> bytes, expected <size>".
[[nodiscard]] std::expected<std::vector<std::uint8_t>, std::string> decode_base64_exact(std::string_view text,
                                                                                        std::size_t size);

template <std::size_t N>
[[nodiscard]] std::expected<std::array<std::uint8_t, N>, std::string> decode_base64_array(std::string_view text) {
  auto bytes = decode_base64_exact(text, N);
  if (!bytes)
    return std::unexpected(std::move(bytes).error());
  std::array<std::uint8_t, N> out{};
  for (std::size_t i = 0; i < N; ++i)
    out[i] = (*bytes)[i];
  return out;
}

} // namespace tessalytack::sync
