// The fixed numbers of the ZIP format that the writer and the reader share, and a small
// little-endian record builder. Constants and a plain value; any thread.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

namespace tessalytack::archive::zip_format {

// Stored low byte first, so 0x04034b50 lies in the file as the bytes 50 4B 03 04, which begin with
// the letters PK.
inline constexpr std::uint32_t kLocalHeaderSignature = 0x04034b50;
inline constexpr std::uint32_t kDataDescriptorSignature = 0x08074b50;
inline constexpr std::uint32_t kCentralHeaderSignature = 0x02014b50;
inline constexpr std::uint32_t kEndSignature = 0x06054b50;
inline constexpr std::uint32_t kZip64EndSignature = 0x06064b50;
inline constexpr std::uint32_t kZip64LocatorSignature = 0x07064b50;
inline constexpr std::uint16_t kZip64ExtraTag = 0x0001;

// Bits of an entry's general flag word: the reader refuses an entry with either encryption bit,
// the writer sets only the other two.
inline constexpr std::uint16_t kFlagEncrypted = 0x0001;
inline constexpr std::uint16_t kFlagDataDescriptor = 0x0008;
inline constexpr std::uint16_t kFlagStrongEncryption = 0x0040;
inline constexpr std::uint16_t kFlagUtf8 = 0x0800;

inline constexpr std::uint16_t kMethodStored = 0;
inline constexpr std::uint16_t kMethodDeflated = 8;
inline constexpr std::uint16_t kVersionDeflate = 20;
inline constexpr std::uint16_t kVersionZip64 = 45;
// The host system is the high byte of the made-by field, which leaves the low byte free for a
// version number.
inline constexpr std::uint16_t kMadeByUnix = 3 << 8;

// 1980-01-01 00:00:00, the smallest DOS time.
inline constexpr std::uint16_t kDosTime = 0;
// The day is in bits 0 to 4, the month in bits 5 to 8 and the years since 1980 above them, so this
// is 33.
inline constexpr std::uint16_t kDosDate = (1 << 5) | 1;

// In a 32-bit size or offset this means that the ZIP64 value counts, so a real value this large
// needs ZIP64 too.
inline constexpr std::uint32_t kMax32 = 0xFFFFFFFF;

// Only the fixed parts are counted; names, extra fields and comments come on top.
inline constexpr std::size_t kLocalHeaderBytes = 30;
inline constexpr std::size_t kCentralHeaderBytes = 46;
inline constexpr std::size_t kEndBytes = 22;
inline constexpr std::size_t kZip64EndBytes = 56;
inline constexpr std::size_t kZip64LocatorBytes = 20;

class LittleEndian {
public:
  void u16(std::uint16_t value) { put(value, 2); }
  void u32(std::uint32_t value) { put(value, 4); }
  void u64(std::uint64_t value) { put(value, 8); }
  void text(std::string_view text) { bytes_.insert(bytes_.end(), text.begin(), text.end()); }
  void append(std::span<const std::uint8_t> bytes) { bytes_.insert(bytes_.end(), bytes.begin(), bytes.end()); }
  std::span<const std::uint8_t> bytes() const { return bytes_; }

private:
  // Lowest byte first: 0x0403 with a count of 2 appends 03, then 04.
  void put(std::uint64_t value, int count) {
    for (int i = 0; i < count; ++i)
      bytes_.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
  }
  std::vector<std::uint8_t> bytes_;
};

inline std::uint16_t read16(const std::uint8_t* at) { return static_cast<std::uint16_t>(at[0] | (at[1] << 8)); }
// Each byte is widened before its shift, since a promoted int would overflow when a high byte
// moves up by 24. Four bytes must be readable.
inline std::uint32_t read32(const std::uint8_t* at) {
  return static_cast<std::uint32_t>(at[0]) | (static_cast<std::uint32_t>(at[1]) << 8) |
         (static_cast<std::uint32_t>(at[2]) << 16) | (static_cast<std::uint32_t>(at[3]) << 24);
}
inline std::uint64_t read64(const std::uint8_t* at) {
  return static_cast<std::uint64_t>(read32(at)) | (static_cast<std::uint64_t>(read32(at + 4)) << 32);
}

} // namespace tessalytack::archive::zip_format
