// The small pieces the bucket client shares: the Content-MD5 value, the error code of an S3
// error document, the state file of a resumable multipart upload, and the temporary name of a
// download. Plain functions; any thread (the file ones block).
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tessalytack::net::s3 {

// The MD5 digest in standard Base64 with padding: 24 characters.
[[nodiscard]] std::string content_md5(std::string_view bytes);

// The same value taken piece by piece, so that a body is hashed while it is read.
class ContentMd5 {
public:
  ContentMd5();
  ~ContentMd5();
  ContentMd5(const ContentMd5&) = delete;
  ContentMd5& operator=(const ContentMd5&) = delete;

  void update(std::string_view bytes);
  // Once; the value as content_md5 gives it.
  [[nodiscard]] std::string finish();

private:
  void* context_;
};

// The trimmed text of the first <Code> after "<Error", when it is 1 to 64 ASCII letters, digits
// and dots. A plain text search: nothing is decoded.
[[nodiscard]] std::optional<std::string> parse_s3_error(std::string_view body);

struct DonePart {
  std::uint16_t number = 0;
  // Exactly as the bucket sent it, quotes included.
  std::string etag;
  bool operator==(const DonePart&) const = default;
};

struct UploadState {
  std::uint32_t version = 1;
  std::string endpoint;
  std::string bucket;
  std::string key;
  std::uint64_t size = 0;
  std::uint64_t modified_ns = 0;
  std::uint64_t part_size = 0;
  std::string upload_id;
  std::vector<DonePart> parts;
  bool operator==(const UploadState&) const = default;
};

// None when the file cannot be read, does not parse, misses a key or has another version.
[[nodiscard]] std::optional<UploadState> read_upload_state(const std::filesystem::path& path);
// Pretty-printed, through a temporary file flushed to the disk and renamed over the target. The
// failure's text otherwise.
[[nodiscard]] std::expected<void, std::string> write_upload_state(const std::filesystem::path& path,
                                                                  const UploadState& state);
// Failures are ignored.
void remove_upload_state(const std::filesystem::path& path);
// Removes the state when the code says the bucket forgot the upload or refused its parts.
void forget_upload_on_code(const std::optional<std::string>& code, const std::filesystem::path& path);

// The same folder, the file name with ".part" after it.
[[nodiscard]] std::filesystem::path partial_path(const std::filesystem::path& destination);

// The multipart completion's body: each part's number and entity tag, ascending, the tags
// escaped as XML text.
[[nodiscard]] std::string completion_body(const std::vector<DonePart>& parts);

} // namespace tessalytack::net::s3
