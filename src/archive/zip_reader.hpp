// A strict ZIP reader of our own over zlib, for archives that come back from a bucket or a
// folder: the central directory must be whole and agree with itself and with each local header,
// names are UTF-8 or else code page 437, only stored and deflated entries are read, and an
// entry's bytes are checked against its declared size and CRC-32 as they are read. Blocking;
// one thread at a time per reader.
#pragma once

#include "base/io_error.hpp"

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <vector>

namespace tessalytack::archive {

struct ZipEntryInfo {
  std::string name; // decoded to UTF-8
  std::string raw_name;
  std::uint16_t made_by = 0;
  std::uint16_t flags = 0;
  std::uint16_t method = 0;
  std::uint32_t crc = 0;
  std::uint64_t compressed_size = 0;
  std::uint64_t size = 0;
  std::uint64_t header_at = 0;
  std::uint32_t external_attributes = 0;

  // By the Unix file type in the external attributes, for entries made on Unix.
  [[nodiscard]] bool is_symbolic_link() const;
};

// What reading an entry's bytes can meet: data that fails the integrity checks (CRC-32, size,
// the compressed stream), or the file's own read failure.
struct ZipReadError {
  enum class Kind : std::uint8_t { invalid_data, io } kind = Kind::invalid_data;
  std::string reason;
};

class ZipEntryReader;

class ZipReader {
public:
  // `Io` failures open the file; everything after is the reader's text.
  struct OpenError {
    bool io = false;
    IoError io_error{};
    std::string reason{};
  };

  [[nodiscard]] static std::expected<ZipReader, OpenError> open(const std::filesystem::path& path);

  ZipReader(ZipReader&&) noexcept;
  ZipReader& operator=(ZipReader&&) = delete;
  ~ZipReader();

  const std::vector<ZipEntryInfo>& entries() const { return entries_; }

  // Checks the entry's local header against the central directory.
  [[nodiscard]] std::expected<ZipEntryReader, std::string> open_entry(std::size_t index) const;

private:
  ZipReader(int fd, std::filesystem::path path, std::uint64_t file_size);
  [[nodiscard]] std::expected<void, std::string> read_directory();
  [[nodiscard]] std::expected<void, std::string> read_at(std::uint64_t at, std::span<std::uint8_t> out) const;

  int fd_ = -1;
  std::filesystem::path path_;
  std::uint64_t file_size_ = 0;
  std::uint64_t directory_at_ = 0;
  std::vector<ZipEntryInfo> entries_;
};

// The uncompressed bytes of one entry; reading past its declared size is invalid data.
class ZipEntryReader {
public:
  ZipEntryReader(ZipEntryReader&&) noexcept;
  ZipEntryReader& operator=(ZipEntryReader&&) = delete;
  ~ZipEntryReader();

  // Up to out.size() bytes; 0 once the entry ended and its size and CRC-32 checked.
  [[nodiscard]] std::expected<std::size_t, ZipReadError> read(std::span<std::byte> out);

private:
  friend class ZipReader;
  struct Inflater;
  ZipEntryReader(int fd, const ZipEntryInfo& entry, std::uint64_t data_at);
  std::expected<std::size_t, ZipReadError> fill_input();
  std::expected<std::size_t, ZipReadError> check_end();

  int fd_;
  std::uint16_t method_;
  std::uint32_t expected_crc_;
  std::uint64_t size_;
  std::uint64_t data_at_;
  std::uint64_t compressed_left_;
  std::uint64_t produced_ = 0;
  std::uint32_t crc_ = 0;
  bool ended_ = false;
  std::vector<std::uint8_t> input_;
  std::size_t input_at_ = 0;
  std::size_t input_end_ = 0;
  std::unique_ptr<Inflater> inflater_;
};

// Code page 437, as ZIP readers decode names without the UTF-8 flag.
[[nodiscard]] std::string decode_cp437(std::string_view bytes);

} // namespace tessalytack::archive
