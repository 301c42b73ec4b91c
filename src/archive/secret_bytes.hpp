// Fixed-size byte buffers for key material: private keys, derived keys, shared secrets. They
// are overwritten with zeros when dropped, so no copy of a key outlives its use. Plain values;
// any thread.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

namespace tessalytack::archive {

// Zeros that the compiler may not leave out.
void wipe(void* bytes, std::size_t size);

template <std::size_t N> class SecretBytes {
public:
  SecretBytes() = default;
  explicit SecretBytes(std::span<const std::uint8_t, N> bytes) {
    for (std::size_t i = 0; i < N; ++i)
      bytes_[i] = bytes[i];
  }
  SecretBytes(const SecretBytes&) = default;
  SecretBytes& operator=(const SecretBytes&) = default;
  ~SecretBytes() { wipe(bytes_.data(), N); }

  std::uint8_t* data() { return bytes_.data(); }
  const std::uint8_t* data() const { return bytes_.data(); }
  static constexpr std::size_t size() { return N; }
  std::span<std::uint8_t, N> span() { return bytes_; }
  std::span<const std::uint8_t, N> span() const { return bytes_; }

  friend bool operator==(const SecretBytes&, const SecretBytes&) = default;

private:
  std::array<std::uint8_t, N> bytes_{};
};

} // namespace tessalytack::archive
