// A streaming ZIP writer of our own over zlib: entries are stored or deflated (level 6) as they
// come, each followed by a data descriptor, so nothing is held whole and nothing is rewritten.
// Every entry is made by Unix with a fixed DOS time (1980-01-01 00:00); ZIP64 sizes on request,
// ZIP64 offsets and end records once the archive needs them. One thread at a time.
#pragma once

#include "archive/output_file.hpp"
#include "base/io_error.hpp"

#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tessalytack::archive {

enum class ZipMethod : std::uint8_t { stored, deflated };

inline constexpr std::uint32_t kRegularFileMode = 0100644;
inline constexpr std::uint32_t kExecutableFileMode = 0100755;
// From this size on an entry needs the large (ZIP64) form.
inline constexpr std::uint64_t kZip64EntryBytes = 0xFFFFFFFF;

struct ZipEntryOptions {
  ZipMethod method = ZipMethod::deflated;
  std::uint32_t unix_mode = kRegularFileMode;
  // ZIP64 sizes; an entry of 4,294,967,295 bytes or more without it fails when it ends.
  bool large = false;
  // The UTF-8 flag on every name, also on one that is plain ASCII.
  bool flag_utf8 = false;
};

// The writer's own failures: a name it cannot write, an entry too large for its form, a
// compressor that failed, or the sink's failure while an entry was closed.
struct ZipError {
  std::string reason;
};

class ZipWriter {
public:
  explicit ZipWriter(ByteSink& sink);
  ~ZipWriter();
  ZipWriter(const ZipWriter&) = delete;
  ZipWriter& operator=(const ZipWriter&) = delete;

  // Ends the entry before, if any, and writes the new one's local header.
  [[nodiscard]] std::expected<void, ZipError> start_entry(std::string_view name, const ZipEntryOptions& options);
  // Bytes of the current entry.
  [[nodiscard]] std::expected<void, IoError> write(std::span<const std::byte> bytes);
  [[nodiscard]] std::expected<void, IoError> write(std::string_view text) {
    return write(std::as_bytes(std::span(text.data(), text.size())));
  }
  // A whole entry given at once: compressed in memory first, so its local header carries the
  // checksum and sizes and no data descriptor follows. Not in the large form.
  [[nodiscard]] std::expected<void, ZipError> add_entry(std::string_view name, std::span<const std::byte> bytes,
                                                        const ZipEntryOptions& options);
  // Ends the last entry and writes the central directory; the sink is left to its owner to flush.
  [[nodiscard]] std::expected<void, ZipError> finish();

  // Bytes given to the sink so far.
  std::uint64_t offset() const { return offset_; }

private:
  struct Entry {
    std::string name;
    ZipEntryOptions options;
    std::uint32_t crc = 0;
    std::uint64_t compressed = 0;
    std::uint64_t size = 0;
    std::uint64_t header_at = 0;
    // Checksum and sizes follow the data instead of standing in the local header.
    bool described = true;
  };
  struct Deflater;

  std::expected<void, ZipError> end_entry();
  std::expected<void, IoError> put(std::span<const std::uint8_t> bytes);
  std::expected<void, IoError> deflate_into_sink(std::span<const std::byte> bytes, bool finish);

  ByteSink& sink_;
  std::uint64_t offset_ = 0;
  std::vector<Entry> entries_;
  bool open_ = false;
  bool finished_ = false;
  std::unique_ptr<Deflater> deflater_;
};

} // namespace tessalytack::archive
