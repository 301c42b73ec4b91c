#include "net/fetch_settings.hpp"

#include <sys/socket.h>

#include <algorithm>
#include <cstdint>
#include <string_view>

namespace tessalytack::net {

namespace {

// Every connection curl opens, to each resolved address in turn, passes the filter here; a refused
// address makes curl try the next one.
curl_socket_t open_guarded_socket(void* data, curlsocktype, curl_sockaddr* address) {
  auto& guard = *static_cast<ConnectionGuard*>(data);
  const auto ip = IpAddress::from_sockaddr(&address->addr);
  if (!ip || !guard.filter(*ip)) {
    ++guard.refused;
    return CURL_SOCKET_BAD;
  }
  ++guard.allowed;
  return socket(address->family, address->socktype, address->protocol);
}

} // namespace

void guard_connections(CURL* easy, ConnectionGuard& guard) {
  curl_easy_setopt(easy, CURLOPT_OPENSOCKETFUNCTION, open_guarded_socket);
  curl_easy_setopt(easy, CURLOPT_OPENSOCKETDATA, &guard);
}

bool http_library_ready() {
  static const bool ready = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
  return ready;
}

void apply_fetch_limits(CURL* easy, const FetchLimits& limits, ConnectionGuard& guard,
                        std::chrono::milliseconds remaining) {
  guard.filter = limits.address_filter;
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
  // Redirects are followed by the caller, hop by hop, so that each target passes the guard first.
  curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(easy, CURLOPT_AUTOREFERER, 0L);
  // A proxy, configured or from the environment, would make the connection out of the guard's sight.
  curl_easy_setopt(easy, CURLOPT_PROXY, "");
  curl_easy_setopt(easy, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(
      easy, CURLOPT_CONNECTTIMEOUT_MS,
      static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(limits.connect_timeout).count()));
  curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, static_cast<long>(std::max<std::int64_t>(1, remaining.count())));
  guard_connections(easy, guard);
}

void set_document_get(CURL* easy, const FetchLimits& limits, ConnectionGuard& guard,
                      std::chrono::milliseconds remaining, const DocumentGet& get) {
  apply_fetch_limits(easy, limits, guard, remaining);
  curl_easy_setopt(easy, CURLOPT_URL, get.address.c_str());
  curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);
  curl_easy_setopt(easy, CURLOPT_USERAGENT, get.user_agent.c_str());
  curl_easy_setopt(easy, CURLOPT_HTTPHEADER, get.headers);
  curl_easy_setopt(easy, CURLOPT_ACCEPT_ENCODING, "");
  if (get.trusted_roots) {
    // Copied by the library, so the blob may go at once.
    curl_blob roots{.data = const_cast<char*>(get.trusted_roots->data()),
                    .len = get.trusted_roots->size(),
                    .flags = CURL_BLOB_COPY};
    curl_easy_setopt(easy, CURLOPT_CAINFO_BLOB, &roots);
  }
}

size_t BodyIntake::take(std::string_view chunk) {
  const std::uint64_t room = cap - std::min<std::uint64_t>(cap, body.size());
  const std::size_t kept = static_cast<std::size_t>(std::min<std::uint64_t>(chunk.size(), room));
  // Grown by doubling, but never past the cap: the string's own growth would hold up to twice the
  // cap for a body that just passes half of it, and it doubles whatever smaller size is reserved.
  if (body.size() + kept > body.capacity()) {
    const auto wanted = static_cast<std::size_t>(
        std::min<std::uint64_t>(cap, std::max<std::uint64_t>(body.size() + kept, 2 * body.capacity())));
    if (wanted < 2 * body.capacity()) {
      std::string grown;
      grown.reserve(wanted);
      grown.append(body);
      body.swap(grown);
    } else {
      body.reserve(wanted);
    }
  }
  body.append(chunk.substr(0, kept));
  if (chunk.size() > room) {
    truncated = true;
    stopped = true;
    return 0;
  }
  return chunk.size();
}

std::optional<std::string> response_header(CURL* easy, const char* name) {
  curl_header* header = nullptr;
  if (curl_easy_header(easy, name, 0, CURLH_HEADER, -1, &header) != CURLHE_OK || header == nullptr)
    return std::nullopt;
  const std::string_view value = header->value;
  if (!std::ranges::all_of(value, [](char c) { return c == '\t' || (c >= 32 && c <= 126); }))
    return std::nullopt;
  const auto first = value.find_first_not_of(" \t");
  if (first == std::string_view::npos)
    return std::string();
  return std::string(value.substr(first, value.find_last_not_of(" \t") - first + 1));
}

long response_status(CURL* easy) {
  long status = 0;
  curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
  return status;
}

FetchFailure transfer_failure(CURLcode code, CURL* easy, const ConnectionGuard* guard, const char* error_buffer,
                              const url::Url* at) {
  FetchFailure::Kind kind = FetchFailure::Failed;
  if (code == CURLE_OPERATION_TIMEDOUT)
    kind = FetchFailure::Timeout;
  else if (code == CURLE_ABORTED_BY_CALLBACK)
    kind = FetchFailure::Cancelled;
  else if (guard != nullptr && guard->refused > 0 && guard->allowed == 0)
    kind = FetchFailure::Refused;
  FetchFailure failure = at != nullptr ? FetchFailure(kind, *at) : FetchFailure(kind);
  if (code == CURLE_PEER_FAILED_VERIFICATION || code == CURLE_SSL_ISSUER_ERROR)
    failure.cause = FetchFailure::Cause::untrusted_certificate;
  // The library's own buffer says more than the code's name, and never holds the whole address.
  failure.text = error_buffer != nullptr && error_buffer[0] != '\0' ? std::string(error_buffer)
                                                                    : std::string(curl_easy_strerror(code));
  long connect_code = 0;
  curl_easy_getinfo(easy, CURLINFO_HTTP_CONNECTCODE, &connect_code);
  failure.proxy_tunnel = connect_code >= 300;
  curl_off_t connected_at = 0;
  curl_easy_getinfo(easy, CURLINFO_CONNECT_TIME_T, &connected_at);
  failure.while_connecting = code == CURLE_COULDNT_CONNECT || code == CURLE_COULDNT_RESOLVE_HOST ||
                             code == CURLE_COULDNT_RESOLVE_PROXY ||
                             (code == CURLE_OPERATION_TIMEDOUT && connected_at == 0);
  // Over TLS the connection is ready once the handshake is done; a plain one once it is made.
  curl_off_t secured_at = 0;
  curl_easy_getinfo(easy, CURLINFO_APPCONNECT_TIME_T, &secured_at);
  const char* scheme = nullptr;
  curl_easy_getinfo(easy, CURLINFO_SCHEME, &scheme);
  const bool secure = scheme != nullptr && (std::string_view(scheme) == "https" || std::string_view(scheme) == "HTTPS");
  failure.while_setting_up = failure.while_connecting || (secure && secured_at == 0);
  return failure;
}

} // namespace tessalytack::net
