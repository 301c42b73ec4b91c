/*
 * Writes a parsed Url back to text and derives its origin and default port. href and
 * href_without_fragment share serialise, which joins the stored parts as they are, so these must
 * already be encoded.
 */
#include "url/url.hpp"

namespace tessalytack::url {

// Compares exactly, so the scheme must be lower-case; "file" gets -1 although it is special.
int default_port(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws")
    return 80;
  if (scheme == "https" || scheme == "wss")
    return 443;
  if (scheme == "ftp")
    return 21;
  return -1;
}

void Url::clear() {
  // clear() keeps each buffer's capacity, which parse_into relies on.
  scheme_.clear();
  username_.clear();
  password_.clear();
  host_.clear();
  path_.clear();
  query_.clear();
  fragment_.clear();
  port_ = -1;
  host_type_ = HostType::none;
  special_ = false;
  opaque_path_ = false;
  has_query_ = false;
  has_fragment_ = false;
}

void Url::serialise(std::string& out, bool with_fragment) const {
  out.append(scheme_);
  out.push_back(':');
  // Tests the type, not the string: a host that is present but empty still needs its "//".
  if (host_type_ != HostType::none) {
    out.append("//");
    if (!username_.empty() || !password_.empty()) {
      out.append(username_);
      if (!password_.empty()) {
        out.push_back(':');
        out.append(password_);
      }
      out.push_back('@');
    }
    out.append(host_);
    if (port_ >= 0) {
      out.push_back(':');
      out.append(std::to_string(port_));
    }
  } else if (!opaque_path_ && path_.starts_with("//")) {
    // Without "/." a path beginning with an empty segment would read back as a host.
    out.append("/.");
  }
  out.append(path_);
  // The flag, not the text, decides, so an empty query keeps its "?".
  if (has_query_) {
    out.push_back('?');
    out.append(query_);
  }
  if (with_fragment && has_fragment_) {
    out.push_back('#');
    out.append(fragment_);
  }
}

std::string Url::href() const {
  std::string out;
  serialise(out, true);
  return out;
}

std::string Url::href_without_fragment() const {
  std::string out;
  serialise(out, false);
  return out;
}

Url Url::without_credentials() const {
  Url copy = *this;
  copy.username_.clear();
  copy.password_.clear();
  return copy;
}

std::string Url::origin() const {
  if (scheme_ == "blob") {
    auto inner = Url::parse(path_);
    if (inner && (inner->scheme_ == "http" || inner->scheme_ == "https"))
      return inner->origin();
    return "null";
  }
  if (!special_ || scheme_ == "file")
    return "null";
  std::string out = scheme_;
  out.append("://");
  out.append(host_);
  if (port_ >= 0) {
    out.push_back(':');
    out.append(std::to_string(port_));
  }
  return out;
}

} // namespace tessalytack::url
