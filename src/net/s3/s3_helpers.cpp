/*
 * Supports a resumable multipart upload with four plain pieces: an MD5 digest in Base64, the code
 * taken out of an S3 error document, a JSON state file, and the XML body that completes the
 * upload. The state travels as one UploadState, written whole by the writer and checked member by
 * member when read back, so a caller gets a complete state or none. An error code can then decide
 * whether that file is deleted. Nothing is shared between calls except the file on disk; only the
 * digest object carries state, and it must be fed before it is finished.
 */
#include "net/s3/s3_helpers.hpp"

#include "base/files.hpp"
#include "html/html_escape.hpp"

#include <nlohmann/json.hpp>
#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <limits>
#include <system_error>

namespace tessalytack::net::s3 {
namespace {

using Json = nlohmann::ordered_json;

// Explicit ASCII ranges keep the answer independent of the locale, and a byte above 127 fails them
// whether char is signed or not.
bool is_code_char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.';
}

// The result is a view into the argument, so it lives no longer than that text. For "
// AccessDenied\n" first is 2 and the last kept index is 13, which gives 12 characters.
std::string_view trimmed(std::string_view text) {
  constexpr std::string_view space = " \t\r\n\f\v";
  const auto first = text.find_first_not_of(space);
  if (first == std::string_view::npos)
    return {};
  return text.substr(first, text.find_last_not_of(space) - first + 1);
}

// Reads at 64 bits first and narrows only after the range check: for a 16-bit T, 70000 gives
// nothing instead of wrapping to 4464. A negative number, a fraction or a quoted number is not
// unsigned JSON and gives nothing too.
template <class T> std::optional<T> unsigned_member(const Json& object, const char* key) {
  const auto found = object.find(key);
  if (found == object.end() || !found->is_number_unsigned())
    return std::nullopt;
  const auto value = found->get<std::uint64_t>();
  if (value > std::numeric_limits<T>::max())
    return std::nullopt;
  return static_cast<T>(value);
}

std::optional<std::string> text_member(const Json& object, const char* key) {
  const auto found = object.find(key);
  if (found == object.end() || !found->is_string())
    return std::nullopt;
  return found->get<std::string>();
}

// All or nothing: a missing member, a wrong type or one bad part rejects the whole state, so a
// damaged file is never resumed from half its values.
std::optional<UploadState> state_from(const Json& json) {
  if (!json.is_object())
    return std::nullopt;
  UploadState state;
  const auto version = unsigned_member<std::uint32_t>(json, "version");
  auto endpoint = text_member(json, "endpoint");
  auto bucket = text_member(json, "bucket");
  auto key = text_member(json, "key");
  const auto size = unsigned_member<std::uint64_t>(json, "size");
  const auto modified = unsigned_member<std::uint64_t>(json, "modified_ns");
  const auto part_size = unsigned_member<std::uint64_t>(json, "part_size");
  auto upload_id = text_member(json, "upload_id");
  const auto parts = json.find("parts");
  // The order matters: version is dereferenced only after it is known to be there. A size of 0
  // passes, since the test is for presence and not for value.
  if (!version || *version != 1 || !endpoint || !bucket || !key || !size || !modified || !part_size || !upload_id ||
      parts == json.end() || !parts->is_array())
    return std::nullopt;
  for (const Json& part : *parts) {
    if (!part.is_object())
      return std::nullopt;
    const auto number = unsigned_member<std::uint16_t>(part, "number");
    auto etag = text_member(part, "etag");
    if (!number || !etag)
      return std::nullopt;
    state.parts.push_back(DonePart{*number, std::move(*etag)});
  }
  state.endpoint = std::move(*endpoint);
  state.bucket = std::move(*bucket);
  state.key = std::move(*key);
  state.size = *size;
  state.modified_ns = *modified;
  state.part_size = *part_size;
  state.upload_id = std::move(*upload_id);
  return state;
}

} // namespace

std::string content_md5(std::string_view bytes) {
  ContentMd5 digest;
  digest.update(bytes);
  return digest.finish();
}

ContentMd5::ContentMd5() : context_(EVP_MD_CTX_new()) {
  // The constructor returns only with a context ready to hash, which is why the other methods use
  // it without a check.
  if (context_ == nullptr || EVP_DigestInit_ex(static_cast<EVP_MD_CTX*>(context_), EVP_md5(), nullptr) != 1)
    std::abort();
}

ContentMd5::~ContentMd5() { EVP_MD_CTX_free(static_cast<EVP_MD_CTX*>(context_)); }

void ContentMd5::update(std::string_view bytes) {
  EVP_DigestUpdate(static_cast<EVP_MD_CTX*>(context_), bytes.data(), bytes.size());
}

// Finalizing ends the context and nothing here starts it again, so no update may follow.
std::string ContentMd5::finish() {
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int length = 0;
  EVP_DigestFinal_ex(static_cast<EVP_MD_CTX*>(context_), digest.data(), &length);
  // The 16 digest bytes make six Base64 groups, 24 characters with "==" at the end, and
  // EVP_EncodeBlock adds a terminating NUL: 25 in all. The count it returns leaves the NUL out.
  std::array<unsigned char, 25> text{};
  const int written = EVP_EncodeBlock(text.data(), digest.data(), static_cast<int>(length));
  return std::string(reinterpret_cast<const char*>(text.data()), static_cast<std::size_t>(written));
}

std::optional<std::string> parse_s3_error(std::string_view body) {
  // The tag is left open so that attributes on the element do not hide it.
  const auto error = body.find("<Error");
  if (error == std::string_view::npos)
    return std::nullopt;
  const auto open = body.find("<Code>", error);
  if (open == std::string_view::npos)
    return std::nullopt;
  // Six is the length of "<Code>". In "<Error><Code>NoSuchUpload</Code>" open is 7, start is 13
  // and close is 25.
  const auto start = open + 6;
  const auto close = body.find("</Code>", start);
  if (close == std::string_view::npos)
    return std::nullopt;
  const std::string_view code = trimmed(body.substr(start, close - start));
  if (code.empty() || code.size() > 64 || !std::ranges::all_of(code, is_code_char))
    return std::nullopt;
  return std::string(code);
}

std::optional<UploadState> read_upload_state(const std::filesystem::path& path) {
  auto text = files::read(path);
  if (!text)
    return std::nullopt;
  // With exceptions turned off, malformed text comes back as a discarded value, tested next,
  // instead of throwing.
  const Json json = Json::parse(*text, nullptr, false);
  if (json.is_discarded())
    return std::nullopt;
  return state_from(json);
}

std::expected<void, std::string> write_upload_state(const std::filesystem::path& path, const UploadState& state) {
  // Starts as an explicit array so that a state without parts is stored as [], which state_from
  // accepts; a default value would be null and be rejected.
  Json parts = Json::array();
  for (const DonePart& part : state.parts)
    parts.push_back(Json{{"number", part.number}, {"etag", part.etag}});
  const Json json{{"version", state.version},     {"endpoint", state.endpoint},
                  {"bucket", state.bucket},       {"key", state.key},
                  {"size", state.size},           {"modified_ns", state.modified_ns},
                  {"part_size", state.part_size}, {"upload_id", state.upload_id},
                  {"parts", std::move(parts)}};
  std::string text;
  // dump throws when a string is not valid UTF-8. The target has not been touched by then, so an
  // earlier state file survives the failure.
  try {
    text = json.dump(2);
  } catch (const nlohmann::json::exception& failed) {
    return std::unexpected(std::string(failed.what()));
  }
  if (auto written = files::replace(path, text); !written)
    return std::unexpected(written.error().describe());
  return {};
}

void remove_upload_state(const std::filesystem::path& path) {
  // Passing an error code selects the overload that reports instead of throwing. A file that is
  // already gone is no error to it.
  std::error_code ignored;
  std::filesystem::remove(path, ignored);
}

void forget_upload_on_code(const std::optional<std::string>& code, const std::filesystem::path& path) {
  // With no code, or with another one such as "SlowDown", the state stays, so the upload can still
  // be resumed.
  if (code && (*code == "InvalidPart" || *code == "InvalidPartOrder" || *code == "NoSuchUpload"))
    remove_upload_state(path);
}

std::filesystem::path partial_path(const std::filesystem::path& destination) {
  std::filesystem::path partial = destination;
  // Appends to the name itself: "a.tar.gz" becomes "a.tar.gz.part". The /= operator would make a
  // path below it instead.
  partial += ".part";
  return partial;
}

// Parts are written in the order of the vector and nothing here sorts them, so the caller must
// hold them in ascending order, as S3 requires.
std::string completion_body(const std::vector<DonePart>& parts) {
  std::string body = "<CompleteMultipartUpload xmlns=\"http://s3.amazonaws.com/doc/2006-03-01/\">";
  for (const DonePart& part : parts) {
    body += "<Part><PartNumber>";
    body += std::to_string(part.number);
    body += "</PartNumber><ETag>";
    html::append_html_escaped(body, part.etag, html::EscapeFor::xml_text);
    body += "</ETag></Part>";
  }
  body += "</CompleteMultipartUpload>";
  return body;
}

} // namespace tessalytack::net::s3
