// Hex and byte helpers for the sync wire suites, and a random source of fixed bytes. Test thread.
#pragma once

#include "sync/crypto/primitives.hpp"
#include "sync/protocol/hex_digit.hpp"

#include <algorithm>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>

namespace tessalytack::testing {

inline sync::crypto::Bytes from_hex(std::string_view hex) {
  auto digit = [](char c) -> int {
    const int value = sync::hex_value(c);
    // Throwing makes a mistyped constant fail its test instead of turning into wrong bytes.
    if (value < 0)
      throw std::invalid_argument("not hex");
    return value;
  };
  sync::crypto::Bytes out;
  // The first digit of a pair is the high half: "1f" gives 1 * 16 + 15 = 31.
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
    out.push_back(static_cast<std::uint8_t>(digit(hex[i]) * 16 + digit(hex[i + 1])));
  return out;
}

template <std::size_t N> std::array<std::uint8_t, N> hex_array(std::string_view hex) {
  sync::crypto::Bytes bytes = from_hex(hex);
  // The size must be checked before the copy, because out has room for exactly N bytes.
  if (bytes.size() != N)
    throw std::invalid_argument("wrong length");
  std::array<std::uint8_t, N> out;
  std::copy(bytes.begin(), bytes.end(), out.begin());
  return out;
}

inline std::string to_hex(sync::crypto::ByteView bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (std::uint8_t b : bytes) {
    out.push_back(kDigits[b >> 4]);
    out.push_back(kDigits[b & 15]);
  }
  return out;
}

template <std::size_t N> std::array<std::uint8_t, N> filled(std::uint8_t value) {
  std::array<std::uint8_t, N> out;
  out.fill(value);
  return out;
}

// Hands out 0, 1, 2, ... (mod 256) from a given start, or fails when told to.
class CountingRandom final : public sync::crypto::RandomSource {
public:
  explicit CountingRandom(std::uint8_t start = 1, bool fails = false) : next_(start), fails_(fails) {}
  bool fill(std::span<std::uint8_t> out) override {
    // A failing source leaves both out and next_ as they were.
    if (fails_)
      return false;
    // The count runs on across calls: from start 1, two fills of two bytes give 1, 2 and then 3,
    // 4. After 255 the unsigned byte wraps to 0.
    for (auto& b : out)
      b = next_++;
    return true;
  }

private:
  std::uint8_t next_;
  bool fails_;
};

} // namespace tessalytack::testing
