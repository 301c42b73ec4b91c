// AWS Signature Version 4 in its query-string (presigned) form, as S3 takes it: the payload is
// declared unsigned, and the headers a request must carry besides the host are signed in. Pure;
// any thread. The secret never leaves this file's functions except inside the signature.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tessalytack::net::s3 {

// Every byte but the unreserved ones (letters, digits, "-", ".", "_", "~") as "%XX"; "/" is kept
// when `keep_slash`.
[[nodiscard]] std::string uri_encode(std::string_view text, bool keep_slash);

struct Presign {
  std::string method;
  // "http" or "https".
  std::string scheme;
  // The Host header the library sends: the host, and ":" and the port when not the default.
  std::string authority;
  // Already encoded, exactly as sent.
  std::string path;
  // Names and values as they are meant, not encoded.
  std::vector<std::pair<std::string, std::string>> query;
  // Lower-case names, besides the host.
  std::vector<std::pair<std::string, std::string>> headers;
  std::string region;
  std::string key_id;
  std::string secret;
  std::chrono::sys_seconds at;
  std::chrono::seconds expires{3600};
};

// The whole address to send, the signature last.
[[nodiscard]] std::string presigned_url(const Presign& request);

} // namespace tessalytack::net::s3
