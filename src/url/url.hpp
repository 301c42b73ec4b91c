// A parsed URL, as web browsers parse and write it: special schemes (http, https, ws, wss,
// ftp, file) and all others, relative references against a base, IDNA hosts, IPv4 and IPv6.
// A Url is a plain value; parsing is pure and may run on any thread.
#pragma once

#include "url/host.hpp"
#include "url/parse_error.hpp"

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace tessalytack::url {

class QueryEncoder;

class Url {
public:
  // An empty value for parse_into to fill; it is no URL until then.
  Url() = default;

  // Parses input (UTF-8; invalid sequences read as U+FFFD), relative to base when given.
  // The query is encoded as UTF-8 unless an encoder for the document's charset is given.
  [[nodiscard]] static std::expected<Url, ParseError> parse(std::string_view input, const Url* base = nullptr,
                                                            const QueryEncoder* encoder = nullptr);

  // Back to the empty value, keeping the buffers' capacity.
  void clear();

  // The whole URL in its serialised form.
  [[nodiscard]] std::string href() const;
  // The same URL with its user name and password left out.
  [[nodiscard]] Url without_credentials() const;
  // The URL without its fragment.
  [[nodiscard]] std::string href_without_fragment() const;
  // The serialised origin: "scheme://host[:port]" for special non-file URLs (and blob: URLs of
  // them), "null" for every other URL.
  [[nodiscard]] std::string origin() const;

  // Lower-case, without the ":".
  std::string_view scheme() const { return scheme_; }
  bool is_special() const { return special_; }
  // Percent-encoded as in the serialised URL.
  std::string_view username() const { return username_; }
  std::string_view password() const { return password_; }
  HostType host_type() const { return host_type_; }
  bool has_host() const { return host_type_ != HostType::none; }
  // The serialised host (IPv6 in brackets); empty when the host is empty or absent.
  std::string_view host() const { return host_; }
  // Absent when the URL names no port or names its scheme's default port.
  std::optional<std::uint16_t> port() const {
    return port_ < 0 ? std::nullopt : std::optional<std::uint16_t>(static_cast<std::uint16_t>(port_));
  }
  // The serialised path: segments each after a "/", or the whole opaque path.
  std::string_view path() const { return path_; }
  // A path that is not made of segments, as in mailto:x or data:text/plain,x.
  bool has_opaque_path() const { return opaque_path_; }
  // Without the "?" / "#"; absent when the URL has none (an empty one is present).
  std::optional<std::string_view> query() const {
    return has_query_ ? std::optional<std::string_view>(query_) : std::nullopt;
  }
  std::optional<std::string_view> fragment() const {
    return has_fragment_ ? std::optional<std::string_view>(fragment_) : std::nullopt;
  }

private:
  friend class Parser;
  void serialise(std::string& out, bool with_fragment) const;

  std::string scheme_;
  std::string username_;
  std::string password_;
  std::string host_;
  std::string path_;
  std::string query_;
  std::string fragment_;
  std::int32_t port_ = -1;
  HostType host_type_ = HostType::none;
  bool special_ = false;
  bool opaque_path_ = false;
  bool has_query_ = false;
  bool has_fragment_ = false;
};

// Parses into an existing value, reusing its buffers: the allocation-light form for hot
// paths that parse many addresses. On failure url holds no URL.
[[nodiscard]] std::expected<void, ParseError> parse_into(Url& url, std::string_view input, const Url* base = nullptr,
                                                         const QueryEncoder* encoder = nullptr);

// The default port of a special scheme, or -1.
[[nodiscard]] int default_port(std::string_view scheme);

} // namespace tessalytack::url
